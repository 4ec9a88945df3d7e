// The sign-in state machine: the user's sign-in, sign-out and cancel, the stored sign-in and the
// framework's reports, with input checks, user texts and automatic retries.
#pragma once

#include "login_wait.h"
#include "rux_layout.h"
#include "rux_login.h"
#include "rux_settings.h"

#include "cxxkez.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Rux
{
enum class LoginEvent {
  STARTUP = 0,
  LOGGED_IN = 1,
  RETRY_FAILURE = 2,
  NON_RETRY_FAILURE = 3,
  USER_CANCEL = 4, // also the user's sign-out
  SIGNED_OUT = 5,
  LOGIN = 6,
};

// The names the state machine's log lines use.
const char *login_state_name(int state);
const char *login_event_name(int event);

class LoginController : public ILoginControl,
                        public ILoggedInProvider,
                        public Kez::LoginListenerBase
{
public:
  // The references are kept; none is used before start().
  LoginController(Settings::IAllSettings &read, Settings::ILoginWrite &write,
                  ILoginWaitStrategy &wait);
  ~LoginController() override;

  void set_login_ui(ILoginUI *ui) { login_ui_ = ui; }
  void set_login_ui_listener(ILoginUIListener *listener) { ui_listener_ = listener; }

  // Reads the three remember options from the settings (at the frame's construction).
  void load_remember_options();
  // After the main window exists: the stored sign-in starts when automatic sign-in is on.
  void start();

  // False with the user text in message when the sign-in input cannot be used.
  bool validate(const Kez::BootstrapConfig &config, Glib::ustring &message);
  // Signs in again with the stored configuration (main thread).
  void retry_sign_in();

  // The state the table gives for event in state. automatic: automatic sign-in is on;
  // stored_valid: the stored configuration can be read and passes the checks (asked only from
  // NO_STATE).
  static int next_state(int state, LoginEvent event, bool automatic,
                        const std::function<bool()> &stored_valid);

  // ILoginControl (main thread). cancel ends a sign-in under way, cancel_retry a retry wait.
  void sign_in(const Kez::BootstrapConfig &config) override;
  void cancel() override { sign_out(); }
  void cancel_retry() override;
  void sign_out() override;
  int get_state() override;
  bool remembers_user_name() override;
  bool remembers_password() override;
  bool signs_in_automatically() override;
  void set_remember_options(bool username, bool password, bool automatic) override;

  // ILoggedInProvider (any thread)
  Glib::ustring get_user_name() override;
  Glib::ustring get_domain() override;
  bool is_logged_in() override;

  // The framework's reports of the current sign-in (main thread; see session_listener).
  void on_login_progress(Kez::LoginListenerProgress code, const std::string &server) override;
  void on_login_success() override;
  void on_login_failure(Kez::LoginListenerFailure reason, const std::string &phrase) override;
  void on_sign_out() override;

  // The user text of a failure reason.
  static Glib::ustring failure_text(Kez::LoginListenerFailure reason);
  // The user text of a progress report.
  static Glib::ustring progress_text(Kez::LoginListenerProgress code, const std::string &server);

protected:
  // Supplied by the application controller; main thread.
  virtual void start_session(const Kez::BootstrapConfig &config) = 0;
  virtual void end_session() = 0;
  // Whether the current persona is signed in, to settle the machine after an unexpected event.
  virtual bool session_signed_in() = 0;

  // The listener a new persona reports to: its reports reach the handlers above on the main
  // thread, and are dropped once a later session has begun. Main thread.
  std::unique_ptr<Kez::LoginListenerBase> make_session_listener();

  // Runs fn on the main thread, unless this controller is gone by then. Any thread.
  void post_to_main(std::function<void()> fn);
  // From now on posted reports and retries are dropped (at the start of destruction).
  void stop_reports();

private:
  class SessionListener;
  struct Alive;

  void transition(LoginEvent event);
  void log_change(int from, int to, LoginEvent event);
  bool stored_config_valid();
  void begin_sign_in(const Kez::BootstrapConfig &config);
  void deliver(unsigned session, const std::function<void()> &report);

  Settings::IAllSettings &read_;
  Settings::ILoginWrite &write_;
  ILoginWaitStrategy &wait_;
  ILoginUI *login_ui_ = nullptr;
  ILoginUIListener *ui_listener_ = nullptr;
  std::unique_ptr<Kez::Logger> logger_;

  std::mutex failure_lock_; // held for the whole handling of a failure; taken before lock_
  // Guards the members below; recursive because the checks of the stored sign-in read settings
  // that ask who is signed in.
  std::recursive_mutex lock_;
  int state_ = NO_STATE;
  std::string user_, password_, domain_;
  int initial_presence_ = -2;
  bool remember_user_ = false, remember_password_ = false, automatic_ = false;

  // Bumped whenever a pending retry must no longer run.
  std::atomic<unsigned> retry_generation_{0};
  // Main thread only.
  unsigned session_ = 0;
  std::shared_ptr<Alive> alive_;
};
} // namespace Rux
