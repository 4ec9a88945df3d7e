// An incoming-call alert for the tests: fixed lines, and the choices it was given kept in order.
#pragma once

#include "alert_box.h"

#include <vector>

namespace Rux::GUI::Testing
{
class TestAlert : public AlertBoxImpl<TestAlert>
{
public:
  TestAlert(int x, int y) : AlertBoxImpl(x, y, 12348)
  {
    add_choice_buttons(answer_button, reject_button);
  }
  TextButtonComponent answer_button = alert_accept_button(12345);
  TextButtonComponent reject_button = alert_decline_button(12346);
  bool is_for_conference(const Kez::Conference *) override { return false; }
  Glib::ustring second_line() const { return "Alice"; }
  Glib::ustring third_line() const { return "alice@example.com"; }
  void on_choice(unsigned id) { choices.push_back(id); }
  std::vector<unsigned> choices;
};
} // namespace Rux::GUI::Testing
