// Incoming calls of the signed-in persona: the calls that ring and wait for the user's answer,
// their alerts, and the answer, dismissal or rejection the user chooses. The framework's calls
// arrive through the main thread's dispatcher, the alerts' calls from their windows: all of them
// on the main thread.
#pragma once

#include "controller_interfaces.h"
#include "rux_controls.h"
#include "rux_notifications.h"

#include "cxxkez.h"

#include <list>
#include <memory>

namespace Rux
{
class IncomingConferenceController : public IIncomingConferenceControl,
                                     public IConferenceListenerProvider,
                                     public Kez::ConferenceListenerBase,
                                     public Kez::ConferenceStatusListenerBase
{
public:
  // Reason given to the framework when the user rejects a call.
  static constexpr auto kRejectReason = Kez::ConferenceStatusListenerEndedReason::UserRejected;

  // dispatch: the frame, which takes answered and internally made calls (may be null).
  // dispatcher: the main thread's, through which both listeners are called.
  IncomingConferenceController(IConferenceDispatchControl *dispatch, Kez::Dispatcher *dispatcher);
  ~IncomingConferenceController() override;

  // The alert factory; may stay unset (no alerts then).
  void set_ui(IIncomingConferenceUI *ui) { ui_ = ui; }
  // The contact list whose saved names name the callers (borrowed; may stay unset).
  void set_saved_names(IMyContactsControl *names) { names_ = names; }
  // The calls ringing now, oldest first (borrowed).
  std::list<const Kez::Conference *> pending() const;

  // IIncomingConferenceControl: false when the call no longer waits for an answer.
  bool answer(Kez::Conference *conference) override;
  void dismiss(Kez::Conference *conference) override;
  bool reject(Kez::Conference *conference) override;

  // IConferenceListenerProvider
  Kez::ConferenceListener *get_conference_listener() override;

  // Kez::ConferenceListenerBase
  void on_incoming_conference(Kez::Conference *conference) override;
  void on_internally_created_conference(Kez::Conference *conference) override;
  void on_incoming_im_conference(Kez::ImConference *conference) override;
  // Also the status listener's: a pending call ended before the user answered.
  void on_conference_ended(Kez::Conference *conference,
                           Kez::ConferenceStatusListenerEndedReason reason,
                           const std::string &reason_phrase) override;
  void on_conference_starting(Kez::Conference *) override {}

  // Kez::ConferenceStatusListenerBase: only the end of a call matters here.
  void on_conference_ringing(Kez::Conference *) override {}
  void on_incoming_transfer(Kez::Conference *, Kez::Conference *) override {}
  void on_conference_started(Kez::Conference *) override {}
  void on_conference_incoming_hold(Kez::Conference *) override {}
  void on_conference_outgoing_hold(Kez::Conference *) override {}
  void on_conference_incoming_resume(Kez::Conference *) override {}
  void on_conference_outgoing_resume(Kez::Conference *) override {}
  void on_send_media_started(Kez::Conference *) override {}
  void on_send_presentation_denied(Kez::Conference *) override {}
  void on_send_presentation_started(Kez::Conference *) override {}
  void on_send_presentation_stopped(Kez::Conference *) override {}
  void on_conference_refer_status(Kez::Conference *,
                                  Kez::ConferenceStatusListenerReferStatus) override
  {
  }
  void on_conference_updated(Kez::Conference *) override {}
  void on_audio_only_update(Kez::Conference *, bool, bool) override {}
  void on_microphone_mute(Kez::Conference *, bool) override {}
  void on_camera_mute(Kez::Conference *, bool) override {}
  void on_farend_microphone_mute(Kez::Conference *, bool) override {}
  void on_farend_camera_mute(Kez::Conference *, bool) override {}
  void on_speaker_mute(Kez::Conference *, bool) override {}
  void on_speaker_level_change(Kez::Conference *, int) override {}
  void on_update_presentation_window_list(Kez::WindowInfoList *) override {}
  void on_fecc_enable(Kez::Conference *, bool) override {}

private:
  // The pending copy of that call, taken out of the list; null when it does not wait.
  std::unique_ptr<Kez::Conference> take_pending(const Kez::Conference *conference);
  Kez::ConferenceStatusListener *status_listener();

  IConferenceDispatchControl *dispatch_;
  IIncomingConferenceUI *ui_ = nullptr;
  IMyContactsControl *names_ = nullptr;
  std::list<std::unique_ptr<Kez::Conference>> pending_;
};
} // namespace Rux
