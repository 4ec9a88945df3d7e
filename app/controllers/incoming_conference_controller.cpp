#include "incoming_conference_controller.h"

#include "saved_names.h"

namespace Rux
{
IncomingConferenceController::IncomingConferenceController(IConferenceDispatchControl *dispatch,
                                                           Kez::Dispatcher *dispatcher)
    : Kez::ConferenceListenerBase(dispatcher), Kez::ConferenceStatusListenerBase(dispatcher),
      dispatch_(dispatch)
{
}

IncomingConferenceController::~IncomingConferenceController()
{
  // A call still ringing must not report its end to a listener that is gone.
  for (const auto &conference : pending_)
    conference->remove_status_listener(status_listener());
  pending_.clear();
}

Kez::ConferenceStatusListener *IncomingConferenceController::status_listener()
{
  return static_cast<Kez::ConferenceStatusListenerBase *>(this);
}

Kez::ConferenceListener *IncomingConferenceController::get_conference_listener()
{
  return static_cast<Kez::ConferenceListenerBase *>(this);
}

std::list<const Kez::Conference *> IncomingConferenceController::pending() const
{
  std::list<const Kez::Conference *> calls;
  for (const auto &conference : pending_)
    calls.push_back(conference.get());
  return calls;
}

std::unique_ptr<Kez::Conference>
IncomingConferenceController::take_pending(const Kez::Conference *conference)
{
  if (!conference)
    return nullptr;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (**it == *conference) {
      std::unique_ptr<Kez::Conference> found = std::move(*it);
      pending_.erase(it);
      return found;
    }
  }
  return nullptr;
}

void IncomingConferenceController::on_incoming_conference(Kez::Conference *conference)
{
  if (!conference)
    return;
  // The alert, the call window and the hold list name the caller from the call's contact.
  if (auto named = with_saved_name(conference->contact.get(), names_))
    conference->contact.set(named.get());
  // Without it a far-end cancel would leave the alert ringing.
  conference->add_status_listener(status_listener());
  pending_.push_back(std::make_unique<Kez::Conference>(*conference));
  if (ui_)
    ui_->show_incoming_alert(pending_.back().get());
}

void IncomingConferenceController::on_internally_created_conference(Kez::Conference *conference)
{
  if (conference && dispatch_)
    dispatch_->dispatch_internal_conference(conference);
}

void IncomingConferenceController::on_incoming_im_conference(Kez::ImConference *conference)
{
  if (conference && dispatch_)
    dispatch_->open_incoming_chat(conference);
}

void IncomingConferenceController::on_conference_ended(Kez::Conference *conference,
                                                       Kez::ConferenceStatusListenerEndedReason,
                                                       const std::string &)
{
  if (!conference)
    return;
  conference->remove_status_listener(status_listener());
  std::unique_ptr<Kez::Conference> copy = take_pending(conference);
  // Turns an unanswered call into a missed-call notice; a call no longer pending has no alert.
  if (ui_ && copy)
    ui_->remove_incoming_alert(copy.get());
}

bool IncomingConferenceController::answer(Kez::Conference *conference)
{
  std::unique_ptr<Kez::Conference> copy = take_pending(conference);
  if (!copy)
    return false;
  copy->remove_status_listener(status_listener());
  if (dispatch_)
    dispatch_->dispatch_conference(copy.get());
  // Closing the alert stops the ring tone before the call's own sound starts.
  if (ui_)
    ui_->close_alert(conference);
  copy->start();
  return true;
}

void IncomingConferenceController::dismiss(Kez::Conference *conference)
{
  // The call keeps ringing at the far end and stays pending until it ends.
  if (ui_ && conference)
    ui_->remove_incoming_alert(conference);
}

bool IncomingConferenceController::reject(Kez::Conference *conference)
{
  std::unique_ptr<Kez::Conference> copy = take_pending(conference);
  if (!copy)
    return false;
  copy->remove_status_listener(status_listener());
  if (ui_)
    ui_->remove_incoming_alert(conference);
  copy->stop_with_reason(kRejectReason, "");
  return true;
}
} // namespace Rux
