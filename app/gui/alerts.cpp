#include "alerts.h"

#include "x11_window.h"

namespace Rux::GUI
{
namespace
{
bool same_conference(const Kez::Conference *a, const Kez::Conference *b)
{
  return a && b && *a == *b;
}
}  // namespace

IncomingAlertBox::IncomingAlertBox(int anchor_x, int anchor_y, const Kez::Conference &conference,
                                   IIncomingConferenceControl *control)
  : OwnedAlert(anchor_x, anchor_y, 12348),
    conference_(std::make_unique<Kez::Conference>(conference)),
    identity_(std::make_unique<Kez::Conference>(conference)), control(control)
{
  add_choice_buttons(answer_button, reject_button);
  // A conference without a contact leaves both texts empty.
  const Kez::Contact contact = conference_->contact.get();
  if (Kez::detail::Access::handle(&contact)) {
    utf8_to_cstring(contact.display_name.get().c_str(), caller_name);
    utf8_to_cstring(contact.uri.get().c_str(), caller_address);
  }
}

bool IncomingAlertBox::is_for_conference(const Kez::Conference *conference)
{
  return same_conference(identity_.get(), conference);
}

void IncomingAlertBox::on_choice(unsigned id)
{
  if (control) {
    switch (id) {
    case kAlertFirstId: control->answer(conference_.get()); break;
    case kAlertSecondId: control->reject(conference_.get()); break;
    case kAlertCloseId: control->dismiss(conference_.get()); break;
    default: return;
    }
  }
  conference_.reset();
}

Glib::ustring sharing_target_title(ForeignWindow window)
{
  Glib::ustring title(Port::Shell::x11_window_title(window));
  return title.length() > 39 ? title.substr(0, 39) : title;
}

OutgoingDuoAlertBox::OutgoingDuoAlertBox(int anchor_x, int anchor_y,
                                         const Kez::Conference &conference, ForeignWindow target,
                                         IFullscreenDuoControl *control)
  : OwnedAlert(anchor_x, anchor_y, 12464),
    conference_(std::make_unique<Kez::Conference>(conference)),
    identity_(std::make_unique<Kez::Conference>(conference)), target_window(target),
    duo_control(control)
{
  add_choice_buttons(share_button, cancel_button);
}

bool OutgoingDuoAlertBox::is_for_conference(const Kez::Conference *conference)
{
  return same_conference(identity_.get(), conference);
}

void OutgoingDuoAlertBox::on_choice(unsigned id)
{
  if (!duo_control)
    return;
  switch (id) {
  case kAlertFirstId:
    // The control takes a copy over; after Share the pop-up offers nothing more.
    if (conference_)
      duo_control->start_presentation(new Kez::Conference(*conference_), target_window);
    conference_.reset();
    break;
  case kAlertSecondId:
    duo_control->decline_presentation(conference_.get());
    break;
  case kAlertCloseId: duo_control->cancel_closed(conference_.get()); break;
  default: break;
  }
}
}  // namespace Rux::GUI
