// Fakes of the shell's interfaces for the main window's tests: every call is logged as
// "Interface.operation" with its arguments as text and whether it ran on the main thread.
#pragma once

#include "rux_controls.h"
#include "rux_dialogs.h"
#include "rux_login.h"
#include "rux_settings.h"

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Rux::Fakes
{
struct Call
{
  std::string name;
  std::vector<std::string> args;
  bool main = false;
};

// The mutex guards calls_ alone. is_main_ is settled in the constructor and afterwards only
// called, so add may run on several threads at once if the supplied function allows it.
class CallLog
{
public:
  // is_main answers whether the calling thread is the main thread; by default the thread
  // that made the log is.
  explicit CallLog(std::function<bool()> is_main = {}) : is_main_(std::move(is_main))
  {
    if (!is_main_) {
      // The id is captured by value here, on the constructing thread; asking for it inside the
      // lambda alone would compare the caller with itself and answer true everywhere.
      const auto id = std::this_thread::get_id();
      is_main_ = [id] { return std::this_thread::get_id() == id; };
    }
  }

  void add(std::string name, std::vector<std::string> args)
  {
    // Asked on the calling thread and before the lock is taken, so a supplied is_main may itself
    // read the log without deadlocking on the non-recursive mutex.
    const bool main = is_main_();
    std::lock_guard guard(lock_);
    calls_.push_back(Call{std::move(name), std::move(args), main});
  }

  // Returns a copy made under the lock, so a test can walk it while other threads go on logging;
  // calls added later do not show up in it.
  std::vector<Call> calls() const
  {
    std::lock_guard guard(lock_);
    return calls_;
  }

  // The names of the calls so far, in order.
  std::vector<std::string> names() const
  {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Call &c : calls_)
      out.push_back(c.name);
    return out;
  }

  // Matches the full logged name, interface prefix included. After stop, beep, stop on the audio
  // fake, asking for "IAudioControl.stop" gives 2, while plain "stop" gives 0.
  size_t count(const std::string &name) const
  {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const Call &c : calls_)
      n += c.name == name;
    return n;
  }

  // Drops the history so that a test can check only what follows its setup. The thread test and
  // the answers set on the fakes stay as they were.
  void clear()
  {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

private:
  std::function<bool()> is_main_;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

// Argument texts.
inline std::string arg(bool v) { return v ? "true" : "false"; }
inline std::string arg(int v) { return std::to_string(v); }
inline std::string arg(unsigned v) { return std::to_string(v); }
inline std::string arg(unsigned long v) { return std::to_string(v); }
inline std::string arg(const Glib::ustring &v) { return v.raw(); }
// Null gets a text of its own, so a missing string can be told from an empty one, which logs as an
// empty text.
inline std::string arg(const Glib::ustring *v) { return v ? v->raw() : "null"; }
inline std::string arg(const char *v) { return v ? v : "null"; }
// An object passed by pointer is logged by address and never dereferenced. A test gets the
// expected text by calling arg on the same pointer. The pointer should have the interface's type,
// since under multiple inheritance a base's address can differ from that of the whole object.
template <class T> std::string arg(T *p)
{
  // Handled apart because the text a stream writes for a null pointer differs between standard
  // libraries.
  if (!p)
    return "null";
  std::ostringstream s;
  // The cast selects the stream's address output, whatever T is; a plain char pointer would
  // otherwise print its characters.
  s << static_cast<const void *>(p);
  return s.str();
}
// Catches what has no overload above, so contacts, presence and configurations log only that they
// were passed, not their contents. It also wins over a conversion to int: a long, a double or an
// enum logs as "object", not as a number.
template <class T> std::string arg(const T &) { return "object"; }

// The fakes inherit this privately, which keeps log and log_ out of the tests' reach, and take
// over its constructor, so each is built from a CallLog alone.
class Fake
{
public:
  explicit Fake(CallLog &log) : log_(log) {}

protected:
  // Every argument becomes one std::string, in order, and no arguments give an empty vector.
  // Overloads of arg for library or framework types have to be declared above this class, as a
  // later one would not be found from this template.
  template <class... A> void log(const char *name, const A &...a) { log_.add(name, {arg(a)...}); }
  CallLog &log_;
};

class FakeAudioControl : public IAudioControl, Fake
{
public:
  using Fake::Fake;
  void play_ringtone(int index) override { log("IAudioControl.play_ringtone", index); }
  void stop() override { log("IAudioControl.stop"); }
  void play_ringback() override { log("IAudioControl.play_ringback"); }
  void beep(int type) override { log("IAudioControl.beep", type); }
};

class FakeIncomingConferenceControl : public IIncomingConferenceControl, Fake
{
public:
  using Fake::Fake;
  // Answers both answer and reject; set it to false to play a refused operation. The call is
  // logged either way.
  bool result = true;
  bool answer(Kez::Conference *c) override { log("IIncomingConferenceControl.answer", c); return result; }
  void dismiss(Kez::Conference *c) override { log("IIncomingConferenceControl.dismiss", c); }
  bool reject(Kez::Conference *c) override { log("IIncomingConferenceControl.reject", c); return result; }
};

class FakeFullscreenDuoControl : public IFullscreenDuoControl, Fake
{
public:
  using Fake::Fake;
  // share takes ownership; the test decides how to free what it was given.
  std::function<void(Kez::Conference *)> release;
  void start_presentation(Kez::Conference *c, ForeignWindow w) override
  {
    // Logged as "share", not under the method's own name, so tests must look for that text.
    // Likewise decline_presentation logs "cancel".
    log("IFullscreenDuoControl.share", c, w);
    // Runs after logging, so the address is already kept as text when the callback frees the
    // conference. With no callback set, nothing here frees it.
    if (release)
      release(c);
  }
  void decline_presentation(Kez::Conference *c) override { log("IFullscreenDuoControl.cancel", c); }
  void cancel_closed(Kez::Conference *c) override { log("IFullscreenDuoControl.cancel_closed", c); }
};

class FakeInitiateConferenceControl : public IInitiateConferenceControl, Fake
{
public:
  using Fake::Fake;
  bool result = true;
  bool call_contact(const Kez::Contact &c) override { log("IInitiateConferenceControl.call_contact", c); return result; }
  bool chat_with_contact(const Kez::Contact &c) override { log("IInitiateConferenceControl.chat_with_contact", c); return result; }
};

// All four lookups answer null, so the code under test sees every contact as unknown, even one it
// has just added. Only delete_contact and edit_contact follow result.
class FakeMyContactsControl : public IMyContactsControl, Fake
{
public:
  using Fake::Fake;
  bool result = true;
  void add_contact(const Kez::Contact &c) override { log("IMyContactsControl.add_contact", c); }
  void add_contact_with_method(const Kez::Contact &c, const Kez::ContactMethod &m) override
  {
    log("IMyContactsControl.add_contact_with_method", c, m);
  }
  bool delete_contact(const Glib::ustring &id) override { log("IMyContactsControl.delete_contact", id); return result; }
  bool edit_contact(const Glib::ustring &id, const Kez::PbContact &c) override
  {
    log("IMyContactsControl.edit_contact", id, c);
    return result;
  }
  Kez::PbContact *find_contact(const Glib::ustring &id) override { log("IMyContactsControl.find_contact", id); return nullptr; }
  Kez::PbContact *find_contact_wide(const Glib::ustring &id) override { log("IMyContactsControl.find_contact_wide", id); return nullptr; }
  Kez::PbContact *find_contact_by_address(const Glib::ustring &a) override { log("IMyContactsControl.find_contact_by_address", a); return nullptr; }
  Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &a) override { log("IMyContactsControl.find_contact_by_address_wide", a); return nullptr; }
};

// The two answers are independent fields and ignore the arguments. Neither clear nor mark_seen
// resets them, so a test that expects the count to drop sets missed_count itself.
class FakeRecentCallsControl : public IRecentCallsControl, Fake
{
public:
  using Fake::Fake;
  bool new_missed = false;
  int missed_count = 0;
  void clear() override { log("IRecentCallsControl.clear"); }
  void mark_seen() override { log("IRecentCallsControl.mark_seen"); }
  bool is_new_missed_call(const Kez::ConferenceStoryboard &s) override { log("IRecentCallsControl.is_new_missed_call", s); return new_missed; }
  int count_new_missed_calls(bool n) override { log("IRecentCallsControl.count_new_missed_calls", n); return missed_count; }
};

// Nothing is searched and no results come back; a test delivers them to the window itself. The
// text pointers log as "null" when absent, and query_presence answers 0 for any address.
class FakeSearchControl : public ISearchControl, Fake
{
public:
  using Fake::Fake;
  void search(const Glib::ustring *t) override { log("ISearchControl.search", t); }
  void call_text(const Glib::ustring *t) override { log("ISearchControl.call_text", t); }
  void load_more(unsigned first, unsigned last) override { log("ISearchControl.load_more", first, last); }
  int query_presence(const Glib::ustring &a) override { log("ISearchControl.query_presence", a); return 0; }
};

class FakePresenceControl : public IPresenceControl, Fake
{
public:
  using Fake::Fake;
  bool result = true;
  bool publish(int s) override { log("IPresenceControl.publish", s); return result; }
  Kez::PresenceContext *get_presence_status() override { log("IPresenceControl.get_presence_status"); return nullptr; }
};

// Each getter overwrites the caller's list with the field of the same kind, so a test fills the
// fields before the code under test asks.
class FakeDeviceListProvider : public IDeviceListProvider, Fake
{
public:
  using Fake::Fake;
  TextList audio_in, audio_out, video_in;
  void get_audio_input_devices(TextList &n) override { log("IDeviceListProvider.get_audio_input_devices"); n = audio_in; }
  void get_audio_output_devices(TextList &n) override { log("IDeviceListProvider.get_audio_output_devices"); n = audio_out; }
  void get_video_input_devices(TextList &n) override { log("IDeviceListProvider.get_video_input_devices"); n = video_in; }
};

class FakeConferenceDispatchControl : public IConferenceDispatchControl, Fake
{
public:
  using Fake::Fake;
  // One answer for all three operations; the logged names tell which of them was asked.
  bool result = true;
  bool dispatch_conference(Kez::Conference *c) override { log("IConferenceDispatchControl.dispatch_conference", c); return result; }
  bool open_chat(Kez::ImConference *c) override
  {
    log("IConferenceDispatchControl.open_chat", c);
    return result;
  }
  bool open_incoming_chat(Kez::ImConference *c) override
  {
    log("IConferenceDispatchControl.open_incoming_chat", c);
    return result;
  }
};

// These only log: no window appears and request_exit returns to its caller, so the test carries on
// after it.
class FakeApplicationUI : public IApplicationUI, Fake
{
public:
  using Fake::Fake;
  void show_main_window(bool s) override { log("IApplicationUI.show_main_window", s); }
  void wake_dispatcher() override { log("IApplicationUI.wake_dispatcher"); }
  void request_exit() override { log("IApplicationUI.request_exit"); }
  void reserved() override { log("IApplicationUI.reserved"); }
  void show_signed_in_layout() override { log("IApplicationUI.show_signed_in_layout"); }
};

class FakeTrayIconUI : public ITrayIconUI, Fake
{
public:
  using Fake::Fake;
  bool shown = true;  // what show_balloon answers
  void set_icon(int id) override { log("ITrayIconUI.set_icon", id); }
  void set_tooltip(const Glib::ustring &t) override { log("ITrayIconUI.set_tooltip", t); }
  void set_menu(int m, int d) override { log("ITrayIconUI.set_menu", m, d); }
  bool show_balloon(const Glib::ustring &text, const Glib::ustring &title, unsigned flags,
                    unsigned timeout) override
  {
    log("ITrayIconUI.show_balloon", text, title, flags, timeout);
    return shown;
  }
};

class FakePublishPresenceUI : public IPublishPresenceUI, Fake
{
public:
  using Fake::Fake;
  void show_presence(const Kez::PresenceContext &p) override { log("IPublishPresenceUI.show_presence", p); }
};

// Nothing is queued or shown. The dialog is logged by address, and a test that needs the later
// step must make that call on the dialog itself.
class FakeAsyncDialogFactory : public GUI::IAsyncDialogFactory, Fake
{
public:
  using Fake::Fake;
  void show_dialog_later(GUI::IModelessDialogUI *d, bool a, bool b) override
  {
    log("IAsyncDialogFactory.show_dialog_later", d, a, b);
  }
  void show_alert_later(GUI::IModelessDialogUI *d, bool f) override { log("IAsyncDialogFactory.show_alert_later", d, f); }
  void call_later(GUI::IModelessDialogUI *d) override { log("IAsyncDialogFactory.call_later", d); }
};

// Keeps only the text of the address, so the dialog may be destroyed right after it reports being
// closed.
class FakeDialogListener : public GUI::IDialogListener, Fake
{
public:
  using Fake::Fake;
  void on_dialog_closed(GUI::IModelessDialogUI *d) override { log("IDialogListener.on_dialog_closed", d); }
};

class FakeLoginControl : public ILoginControl, Fake
{
public:
  using Fake::Fake;
  // Stays as the test set it: sign_in, cancel and sign_out do not move it, so a test that plays a
  // login changes it by hand.
  int state = LOGGED_OUT;
  bool remember_user = false, remember_pass = false, automatic = false;
  void sign_in(const Kez::BootstrapConfig &c) override { log("ILoginControl.sign_in", c); }
  void cancel() override { log("ILoginControl.cancel"); }
  void cancel_retry() override { log("ILoginControl.cancel_retry"); }
  void sign_out() override { log("ILoginControl.sign_out"); }
  int get_state() override { log("ILoginControl.get_state"); return state; }
  bool remembers_user_name() override
  {
    log("ILoginControl.remembers_user_name");
    return remember_user;
  }
  bool remembers_password() override
  {
    log("ILoginControl.remembers_password");
    return remember_pass;
  }
  bool signs_in_automatically() override
  {
    log("ILoginControl.signs_in_automatically");
    return automatic;
  }
  // Logs the options without storing them. After true, true, false the log holds those three
  // texts, yet remembers_password still answers from remember_pass, false by default.
  void set_remember_options(bool u, bool p, bool a) override { log("ILoginControl.set_remember_options", u, p, a); }
};

class FakeLoginUIListener : public ILoginUIListener, Fake
{
public:
  using Fake::Fake;
  void on_sign_in_started() override { log("ILoginUIListener.on_sign_in_started"); }
  void on_sign_in_progress(const Glib::ustring &t) override { log("ILoginUIListener.on_sign_in_progress", t); }
  void on_signed_in() override { log("ILoginUIListener.on_signed_in"); }
  void on_sign_in_failed(const Glib::ustring &m) override { log("ILoginUIListener.on_sign_in_failed", m); }
  void on_sign_in_retry_wait(const Glib::ustring &m) override
  {
    log("ILoginUIListener.on_sign_in_retry_wait", m);
  }
  void on_sign_in_cancelled() override { log("ILoginUIListener.on_sign_in_cancelled"); }
  void on_signed_out() override { log("ILoginUIListener.on_signed_out"); }
};

// The settings fakes answer from a value map the test fills.
class FakeNotificationsSettings : public Settings::INotificationsRead, public Settings::INotificationsWrite, Fake
{
public:
  using Fake::Fake;
  int ringtone_index = 0;
  // The state of a fresh fake: tray notifications allowed, nothing shown while busy or in a call,
  // and the minimize notice not yet hidden.
  bool when_busy = false, when_in_call = false, tray = true, hide_min = false;
  int ringtone() override { log("INotificationsRead.ringtone"); return ringtone_index; }
  bool notifications_when_busy() override { log("INotificationsRead.notifications_when_busy"); return when_busy; }
  bool notifications_when_in_call() override { log("INotificationsRead.notifications_when_in_call"); return when_in_call; }
  bool tray_notifications() override { log("INotificationsRead.tray_notifications"); return tray; }
  bool hide_min_notification() override { log("INotificationsRead.hide_min_notification"); return hide_min; }
  bool hide_min_in_call = false;
  bool hide_min_in_call_notification() override { log("INotificationsRead.hide_min_in_call_notification"); return hide_min_in_call; }
  // Takes no value and can only switch the flag on. Reader and writer are the same object, so the
  // next read answers true until the test resets the field.
  void set_hide_min_in_call_notification() override
  {
    log("INotificationsWrite.set_hide_min_in_call_notification");
    hide_min_in_call = true;
  }
  void set_hide_min_notification() override
  {
    log("INotificationsWrite.set_hide_min_notification");
    hide_min = true;
  }
};

// Reads and writes share these fields, so what the code under test stores is what it reads back
// later. The password itself is never kept, only whether there was one.
class FakeLoginSettings : public Settings::ILoginRead, public Settings::ILoginWrite, Fake
{
public:
  using Fake::Fake;
  Glib::ustring user, internal, external, domain;
  bool password_stored = false, editable = true, advanced = true;
  // -1 stands for no stored presence; clearing the login returns to it.
  int presence = -1;
  void get_stored_account(Glib::ustring &u, bool &p, int &pr) override
  {
    log("ILoginRead.get_stored_account");
    u = user;
    p = password_stored;
    pr = presence;
  }
  // Null whatever is stored, so callers take their path for no configuration.
  Kez::BootstrapConfig *get_bootstrap_config() override { log("ILoginRead.get_bootstrap_config"); return nullptr; }
  void get_advanced_servers(Glib::ustring &i, Glib::ustring &e, Glib::ustring &d) override
  {
    log("ILoginRead.get_advanced_servers");
    i = internal;
    e = external;
    d = domain;
  }
  bool account_editable() override { log("ILoginRead.account_editable"); return editable; }
  bool advanced_allowed() override { log("ILoginRead.advanced_allowed"); return advanced; }
  void store_servers(const Glib::ustring &i, const Glib::ustring &e,
                     const Glib::ustring &d) override
  {
    log("ILoginWrite.store_servers", i, e, d);
    internal = i;
    external = e;
    domain = d;
  }
  // Forgets the account but keeps the three server fields; clear_all_login drops those as well.
  void clear_login() override
  {
    log("ILoginWrite.clear_login");
    user.clear();
    password_stored = false;
    presence = -1;
  }
  // The options are neither kept nor logged; a test can check only that the call was made.
  void store_remember_options(bool, bool, bool) override { log("ILoginWrite.store_remember_options"); }
  // A null user name means no login: the name becomes empty, the password flag false and the
  // presence -1, even if pr was 3. A name with a null password keeps the name and presence without
  // the flag.
  void store_login(const Glib::ustring *u, const Glib::ustring *p, int pr) override
  {
    log("ILoginWrite.store_login");
    user = u ? *u : Glib::ustring();
    // Tests the pointers, not the text, so an empty but non-null password counts as stored.
    password_stored = u && p;
    presence = u ? pr : -1;
  }
  void clear_all_login() override
  {
    log("ILoginWrite.clear_all_login");
    // This logs too, so one clear_all_login leaves two entries: its own, then clear_login. Tests
    // that count clear_login must allow for it.
    clear_login();
    internal.clear();
    external.clear();
    domain.clear();
  }
};

class FakeAllSettings : public Settings::IAllSettings, Fake
{
public:
  using Fake::Fake;
  // Reads come from current and defaults, while writes land in stored. A save therefore does not
  // change what the next read returns, and the test can compare before and after.
  Settings::ValueMap current, defaults, stored;
  Kez::BootstrapConfig *get_bootstrap_config() override { log("IAllSettings.get_bootstrap_config"); return nullptr; }
  void get_remember_options(bool &u, bool &p, bool &a) override
  {
    log("IAllSettings.get_remember_options");
    u = p = a = false;
  }
  void get_stored_login(Glib::ustring &u, bool &p, int &pr) override
  {
    log("IAllSettings.get_stored_login");
    u.clear();
    p = false;
    pr = -1;
  }
  // Leaves the three outputs untouched, so the caller keeps whatever it had put in them.
  void get_servers(Glib::ustring &, Glib::ustring &, Glib::ustring &) override { log("IAllSettings.get_servers"); }
  bool get_password(Glib::ustring &) override { log("IAllSettings.get_password"); return false; }
  bool user_name_editable() override { log("IAllSettings.user_name_editable"); return true; }
  bool advanced_login_visible() override { log("IAllSettings.advanced_login_visible"); return true; }
  void read_settings_values(Settings::ValueMap &v) override
  {
    log("IAllSettings.read_settings_values");
    // Merges instead of replacing: with a=1 and b=2 in v and b=3 in current, v ends as a=1 and
    // b=3.
    for (const auto &[k, x] : current)
      v[k] = x;
  }
  void read_default_values(Settings::ValueMap &v) override
  {
    log("IAllSettings.read_default_values");
    for (const auto &[k, x] : defaults)
      v[k] = x;
  }
  void store_settings_values(const Settings::ValueMap &v) override
  {
    // Logs how many values were passed, not the values. The cast picks the unsigned overload of
    // arg on every platform, whatever type size has.
    log("IAllSettings.store_settings_values", static_cast<unsigned>(v.size()));
    // Replaces the earlier save whole, so keys missing from v are gone from stored.
    stored = v;
  }
};
}  // namespace Rux::Fakes
