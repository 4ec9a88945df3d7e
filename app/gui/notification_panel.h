// The one-line strip of the header that shows the oldest pending in-window notification,
// clickable when it has an action, with a close button.
#pragma once

#include "zuna_button.h"

#include <gtkmm/fixed.h>

#include <functional>
#include <list>

namespace Rux::GUI
{
class NotificationPanel : public Gtk::Fixed
{
public:
  using Action = std::function<void(unsigned text_id)>;
  struct Record
  {
    unsigned text_id;
    Action on_click;
  };

  NotificationPanel();

  // Adds a record at the end (an id already listed gets a second record).
  void append(unsigned text_id, Action on_click = {});
  const std::list<Record> &notifications() const { return notifications_; }
  // Drops every record of the id (a notice whose matter is done with).
  void remove(unsigned text_id);
  // The strip's height: 0 without notifications, else one text line and its margins.
  int notification_height() const;

  NCButton &close_button() { return close_button_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  void on_size_allocate(Gtk::Allocation &allocation) override;
  bool on_button_press_event(GdkEventButton *event) override;
  void get_preferred_height_vfunc(int &minimum, int &natural) const override;

private:
  // Drops every record of the oldest notification; false when there is none.
  bool remove_oldest(Record &removed);
  void relayout();

  std::list<Record> notifications_;
  NCButton close_button_{FADE_PARENT_BACKGROUND | FADE_ASK_PARENT | FADE_DOUBLE_BUFFERED |
                         FADE_CENTERED};
};
}  // namespace Rux::GUI
