// The two alert pop-ups: an incoming call, and the offer to share a full-screen program.
#pragma once

#include "alert_box.h"
#include "rux_controls.h"

#include <cxxkez.h>

#include <memory>

namespace Rux::GUI
{
// Pop-ups made by the notification factory delete themselves once closed.
template <class T> class OwnedAlert : public AlertBoxImpl<T>
{
public:
  using AlertBoxImpl<T>::AlertBoxImpl;
  bool delete_on_close = false;

  void close() override
  {
    AlertBoxImpl<T>::close();
    if (delete_on_close && !closing_) {
      closing_ = true;
      T *self = static_cast<T *>(this);
      Glib::signal_idle().connect_once([self] { delete self; });
    }
  }

private:
  bool closing_ = false;
};

class IncomingAlertBox : public OwnedAlert<IncomingAlertBox>
{
public:
  IncomingAlertBox(int anchor_x, int anchor_y, const Kez::Conference &conference,
                   IIncomingConferenceControl *control);

  TextButtonComponent answer_button = alert_accept_button(12345);
  TextButtonComponent reject_button = alert_decline_button(12346);
  Glib::ustring caller_name, caller_address;

  bool is_for_conference(const Kez::Conference *conference) override;
  Glib::ustring second_line() const { return caller_name; }
  Glib::ustring third_line() const
  {
    return caller_address != caller_name ? caller_address : Glib::ustring();
  }
  // Answer, Reject or close: the controller gets the conference once, none afterwards.
  void on_choice(unsigned id);
  bool chosen() const { return !conference_; }

private:
  std::unique_ptr<Kez::Conference> conference_;
  // Kept after the choice, so the factory still finds the pop-up of that call.
  std::unique_ptr<Kez::Conference> identity_;
  IIncomingConferenceControl *control;
};

// The title of the program offered for sharing, as the pop-up shows it: 39 characters at most.
Glib::ustring sharing_target_title(ForeignWindow window);

class OutgoingDuoAlertBox : public OwnedAlert<OutgoingDuoAlertBox>
{
public:
  OutgoingDuoAlertBox(int anchor_x, int anchor_y, const Kez::Conference &conference,
                      ForeignWindow target, IFullscreenDuoControl *control);

  TextButtonComponent share_button = alert_accept_button(12465);
  TextButtonComponent cancel_button = alert_decline_button(12466);

  bool is_for_conference(const Kez::Conference *conference) override;
  Glib::ustring second_line() const
  {
    return target_window ? sharing_target_title(target_window) : "";
  }
  Glib::ustring third_line() const { return {}; }
  // Share hands the control a copy of its own; Cancel and close pass the pop-up's.
  void on_choice(unsigned id);

private:
  std::unique_ptr<Kez::Conference> conference_;
  std::unique_ptr<Kez::Conference> identity_;
  ForeignWindow target_window;
  IFullscreenDuoControl *duo_control;
};
}  // namespace Rux::GUI
