// What the windows call of the controllers and of the frame. Conferences are passed as the
// caller's wrapper: a callee that keeps one makes its own copy.
#pragma once

#include "rux_types.h"

#include <string>

namespace Rux
{
class IInitiateConferenceControl
{
public:
  virtual ~IInitiateConferenceControl() = default;
  virtual bool call_contact(const Kez::Contact &contact) = 0;
  virtual bool chat_with_contact(const Kez::Contact &contact) = 0;
};

class IIncomingConferenceControl
{
public:
  virtual ~IIncomingConferenceControl() = default;
  virtual bool answer(Kez::Conference *conference) = 0;
  virtual void dismiss(Kez::Conference *conference) = 0;
  virtual bool reject(Kez::Conference *conference) = 0;
};

class IFullscreenDuoControl
{
public:
  virtual ~IFullscreenDuoControl() = default;
  // Takes ownership of the conference wrapper.
  virtual void start_presentation(Kez::Conference *conference, ForeignWindow window) = 0;
  virtual void decline_presentation(Kez::Conference *conference) = 0;
  virtual void cancel_closed(Kez::Conference *conference) = 0;
};

class IAudioControl
{
public:
  virtual ~IAudioControl() = default;
  virtual void play_ringtone(int index) = 0;
  virtual void stop() = 0;
  // The tone of an outgoing call that rings at the far end; replaces a ring tone.
  virtual void play_ringback() = 0;
  virtual void beep(int type) = 0;
};

class IMyContactsControl
{
public:
  virtual ~IMyContactsControl() = default;
  virtual void add_contact(const Kez::Contact &contact) = 0;
  virtual void add_contact_with_method(const Kez::Contact &contact,
                                       const Kez::ContactMethod &method) = 0;
  virtual bool delete_contact(const Glib::ustring &contact_id) = 0;
  virtual bool edit_contact(const Glib::ustring &contact_id, const Kez::PbContact &contact) = 0;
  // The find operations return a new wrapper the caller deletes, or null.
  virtual Kez::PbContact *find_contact(const Glib::ustring &contact_id) = 0;
  virtual Kez::PbContact *find_contact_wide(const Glib::ustring &contact_id) = 0;
  virtual Kez::PbContact *find_contact_by_address(const Glib::ustring &address) = 0;
  virtual Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &address) = 0;
  // The name the user saved for the party at this address; empty when none is saved.
  virtual std::string saved_name(const std::string &address)
  {
    (void)address;
    return {};
  }
};

class IRecentCallsControl
{
public:
  virtual ~IRecentCallsControl() = default;
  virtual void clear() = 0;
  virtual void mark_seen() = 0;
  virtual bool is_new_missed_call(const Kez::ConferenceStoryboard &call) = 0;
  virtual int count_new_missed_calls(bool new_only) = 0;
};

class ISearchControl
{
public:
  virtual ~ISearchControl() = default;
  virtual void search(const Glib::ustring *text) = 0;
  virtual void call_text(const Glib::ustring *text) = 0;
  virtual void load_more(unsigned first, unsigned last) = 0;
  virtual int query_presence(const Glib::ustring &address) = 0;
};

class IPresenceControl
{
public:
  virtual ~IPresenceControl() = default;
  virtual bool publish(int status) = 0;
  // A new wrapper the caller deletes, or null.
  virtual Kez::PresenceContext *get_presence_status() = 0;
};

class IDeviceListProvider
{
public:
  virtual ~IDeviceListProvider() = default;
  virtual void get_audio_input_devices(TextList &names) = 0;
  virtual void get_audio_output_devices(TextList &names) = 0;
  virtual void get_video_input_devices(TextList &names) = 0;
};

// Implemented by the frame. A chat is an instant-message conference, not a call.
class IConferenceDispatchControl
{
public:
  virtual ~IConferenceDispatchControl() = default;
  virtual bool dispatch_conference(Kez::Conference *conference) = 0;
  // A call the framework made itself (the multi-party call of a join): shown as one starting.
  virtual bool dispatch_internal_conference(Kez::Conference *conference)
  {
    return dispatch_conference(conference);
  }
  virtual bool open_chat(Kez::ImConference *conference) = 0;
  virtual bool open_incoming_chat(Kez::ImConference *conference) = 0;
};

// Implemented by the frame; callable from any thread.
class IApplicationUI
{
public:
  virtual ~IApplicationUI() = default;
  virtual void show_main_window(bool show) = 0;
  virtual void wake_dispatcher() = 0;
  virtual void request_exit() = 0;
  virtual void reserved() = 0;
  virtual void show_signed_in_layout() = 0;
};

// The frame's notification-area icon.
class ITrayIconUI
{
public:
  virtual ~ITrayIconUI() = default;
  virtual void set_icon(int icon_id) = 0;
  virtual void set_tooltip(const Glib::ustring &text) = 0;
  virtual void set_menu(int menu_id, int default_command) = 0;
  virtual bool show_balloon(const Glib::ustring &text, const Glib::ustring &title,
                            unsigned info_flags, unsigned timeout_ms) = 0;
};

// Shows the user's own presence (the profile panel).
class IPublishPresenceUI
{
public:
  virtual ~IPublishPresenceUI() = default;
  virtual void show_presence(const Kez::PresenceContext &presence) = 0;
};

// The outcome of the user's own presence publication; called on framework threads.
class IPublishedPresenceListener
{
public:
  virtual ~IPublishedPresenceListener() = default;
  virtual void on_own_presence(const Kez::PresenceContext *presence) = 0;
  virtual void on_publish_failure(const Kez::PresenceContext *current,
                                  const Kez::PresenceContext *failed,
                                  const Glib::ustring &reason) = 0;
};
}  // namespace Rux
