// The sign-in state machine, its input checks and texts, and the hand-over of the framework's
// reports and of retries to the main thread.
#include "login_controller.h"

#include "shell_support.h"
#include "string_table.h"

#include <glib.h>

#include <array>
#include <map>

namespace Rux
{
namespace
{
constexpr int kInfo = 400;
constexpr int kDebug = 500;
constexpr size_t kMaxCredentialBytes = 63;
// on_login_failure raises NON_RETRY_FAILURE for this reason and RETRY_FAILURE for the others,
// because a retry would only present the same stored credentials again.
constexpr auto kWrongCredentials = Kez::LoginListenerFailure::ServerAccessDenied;

// Indexed by the state's value, so the order must follow the state constants; a misplaced entry
// would make the log name the wrong state.
constexpr std::array<const char *, 7> kStateNames{
    "NO_STATE",        "LOGGED_OUT", "LOGGED_IN", "MANUAL_LOGGING_IN",
    "AUTO_LOGGING_IN", "CANCELLING", "WAIT"};
// Indexed by LoginEvent. Entry 4 carries two names because cancel_retry and sign_out both raise
// USER_CANCEL.
constexpr std::array<const char *, 7> kEventNames{
    "STARTUP",    "LOGGED_IN", "RETRY_FAILRUE", "NON_RETRY_FAILURE", "USER_CANCEL/USER_SIGN_OUT",
    "SIGNED_OUT", "LOGIN"};

// Rows: states LOGGED_OUT to WAIT; columns: events. NO_STATE and the starred cells are decided
// in next_state.
constexpr int X = NO_STATE;
// Not a state but a marker that next_state replaces with WAIT or LOGGED_OUT, so it must stay
// different from the state values.
constexpr int kAutomaticCell = -1;
// Read as kTable[state - LOGGED_OUT][event]. X means that the event does not fit the state;
// transition then settles on a real state. A RETRY_FAILURE (column 2) in AUTO_LOGGING_IN gives
// WAIT, while in MANUAL_LOGGING_IN it gives LOGGED_OUT, so no retry follows from there.
constexpr int kTable[6][7] = {
    /* LOGGED_OUT */ {X, X, LOGGED_OUT, LOGGED_OUT, X, LOGGED_OUT, MANUAL_LOGGING_IN},
    /* LOGGED_IN */ {X, X, kAutomaticCell, LOGGED_OUT, CANCELLING, LOGGED_OUT, X},
    /* MANUAL_LOGGING_IN */ {X, LOGGED_IN, LOGGED_OUT, LOGGED_OUT, CANCELLING, X, X},
    /* AUTO_LOGGING_IN */ {X, LOGGED_IN, WAIT, LOGGED_OUT, CANCELLING, X, AUTO_LOGGING_IN},
    /* CANCELLING */ {X, LOGGED_IN, LOGGED_OUT, LOGGED_OUT, X, LOGGED_OUT, X},
    /* WAIT */ {X, X, X, X, LOGGED_OUT, X, AUTO_LOGGING_IN},
};

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data)
{
  // GLib's C code calls this function and an exception must not unwind through it, so a failing
  // call ends here as a warning.
  try {
    static_cast<Posted *>(data)->fn();
  } catch (const std::exception &e) {
    g_warning("sign-in request failed: %s", e.what());
  } catch (...) {
    g_warning("sign-in request failed");
  }
  // Makes the call run once; removing the source also triggers the destroy notify set in
  // queue_on_main, which deletes the Posted.
  return G_SOURCE_REMOVE;
}

// Queued behind what is already waiting on the main context, also from the main thread itself.
void queue_on_main(std::function<void()> fn)
{
  GSource *source = g_idle_source_new();
  // Idle sources start at the lower G_PRIORITY_DEFAULT_IDLE. At the default priority the calls are
  // not held up by idle work, and sources of equal priority run in the order they were attached,
  // so reports keep their sequence.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{std::move(fn)},
                        [](gpointer data) { delete static_cast<Posted *>(data); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach; dropping ours leaves it to free the
  // source.
  g_source_unref(source);
}

// The text behind id serves as a printf format: it may hold one %s for the server and no other
// conversion, since no further argument is passed.
Glib::ustring format_with_server(unsigned id, const std::string &server)
{
  const Glib::ustring format = string_resource(id);
  gchar *text = g_strdup_printf(format.c_str(), server.c_str());
  Glib::ustring result(text);
  g_free(text);
  return result;
}
} // namespace

const char *login_state_name(int state)
{
  return state >= 0 && state < int(kStateNames.size()) ? kStateNames[state]
                                                       : "<unrecognized state>";
}

const char *login_event_name(int event)
{
  return event >= 0 && event < int(kEventNames.size()) ? kEventNames[event]
                                                       : "<unrecognized event>";
}

// Cleared by the controller's destructor on the main thread, where every posted call runs.
struct LoginController::Alive {
  // Null once the controller is going away. Queued calls hold shared_ptr copies of this struct, so
  // they can still read the pointer after the controller is deleted.
  LoginController *self;
};

// One persona's login listener: its reports go to the main thread and reach the controller
// while that persona's session is still the current one.
class LoginController::SessionListener : public Kez::LoginListenerBase
{
public:
  SessionListener(std::shared_ptr<Alive> alive, unsigned session)
      : alive_(std::move(alive)), session_(session)
  {
  }
  void on_login_progress(Kez::LoginListenerProgress code, const std::string &server) override
  {
    // Captured by value: the lambda runs from the main loop after this call has returned, when the
    // caller's string may no longer exist.
    forward([code, server](LoginController &c) { c.on_login_progress(code, server); });
  }
  void on_login_success() override
  {
    forward([](LoginController &c) { c.on_login_success(); });
  }
  void on_login_failure(Kez::LoginListenerFailure reason, const std::string &phrase) override
  {
    forward([reason, phrase](LoginController &c) { c.on_login_failure(reason, phrase); });
  }
  void on_sign_out() override
  {
    forward([](LoginController &c) { c.on_sign_out(); });
  }

private:
  void forward(std::function<void(LoginController &)> report)
  {
    // Both checks happen on delivery, not on queueing, because the controller can go away or a new
    // sign-in can begin while the call waits in the queue. Capturing report by reference is enough
    // inside, as deliver calls it before returning.
    queue_on_main([alive = alive_, session = session_, report = std::move(report)] {
      if (LoginController *c = alive->self)
        c->deliver(session, [c, &report] { report(*c); });
    });
  }

  std::shared_ptr<Alive> alive_;
  unsigned session_;
};

LoginController::LoginController(Settings::IAllSettings &read, Settings::ILoginWrite &write,
                                 ILoginWaitStrategy &wait)
    : read_(read), write_(write), wait_(wait), logger_(Kez::Logger::the_logger()),
      alive_(std::make_shared<Alive>(Alive{this}))
{
}

LoginController::~LoginController()
{
  alive_->self = nullptr;
}

int LoginController::next_state(int state, LoginEvent event, bool automatic,
                                const std::function<bool()> &stored_valid)
{
  const int e = int(event);
  if (e < 0 || e > int(LoginEvent::LOGIN))
    return NO_STATE;
  // Any valid event leaves NO_STATE, not just STARTUP. The stored configuration is read only when
  // automatic sign-in is on, since && stops at the first false operand.
  if (state == NO_STATE)
    return automatic && stored_valid && stored_valid() ? AUTO_LOGGING_IN : LOGGED_OUT;
  if (state < LOGGED_OUT || state > WAIT)
    return NO_STATE;
  const int target = kTable[state - LOGGED_OUT][e];
  if (target == kAutomaticCell)
    return automatic ? WAIT : LOGGED_OUT;
  return target;
}

bool LoginController::stored_config_valid()
{
  std::unique_ptr<Kez::BootstrapConfig> config(read_.get_bootstrap_config());
  Glib::ustring message;
  // The text is thrown away because only a yes or no is needed here; retry_sign_in checks again
  // and shows the user the reason.
  return config && validate(*config, message);
}

void LoginController::log_change(int from, int to, LoginEvent event)
{
  LogStatement(*logger_, kDebug) << "LoginController: Changing state from "
                                 << login_state_name(from) << " to " << login_state_name(to)
                                 << " on event " << login_event_name(int(event));
}

void LoginController::transition(LoginEvent event)
{
  // Held from reading state_ to writing it, so two events on different threads cannot both start
  // from the same old state.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int from = state_;
  const int to = next_state(from, event, automatic_, [this] { return stored_config_valid(); });
  log_change(from, to, event);
  state_ = to;
  // Only an event that does not fit a real state goes on from here. LOGGED_IN arriving in WAIT,
  // for instance, gives NO_STATE, and session_signed_in() then decides between LOGGED_IN and
  // LOGGED_OUT; the log shows both steps.
  if (to != NO_STATE || from == NO_STATE)
    return;
  // An event the state did not expect: follow the persona, so the windows match what it does.
  const int settled = session_signed_in() ? LOGGED_IN : LOGGED_OUT;
  log_change(NO_STATE, settled, event);
  state_ = settled;
}

// The first failed check decides the text, and message stays untouched on success. An empty
// password passes.
bool LoginController::validate(const Kez::BootstrapConfig &config, Glib::ustring &message)
{
  const std::string user = config.user.get();
  const std::string password = config.password.get();
  // Returns false so that each check can return it directly; the audit line is written only for
  // checks that supply a notice.
  auto refuse = [&](unsigned id, const char *notice) {
    if (notice)
      LogStatement(*logger_, LogStatement::kAudit) << "\tUser notification:" << notice;
    message = string_resource(id);
    return false;
  };
  if (user.empty())
    return refuse(12416, nullptr);
  if (user.find('@') != std::string::npos)
    return refuse(12469, "Login failed - @ is not allowed as part the username");
  // The limit counts bytes: 63 pass and 64 are refused, so 32 two-byte UTF-8 characters are
  // already too many.
  if (user.size() > kMaxCredentialBytes)
    return refuse(12472, "Login failed - Username is too long. Maximum number of characters "
                         "allowed is 63");
  if (password.size() > kMaxCredentialBytes)
    return refuse(12473, "Login failed - Password is too long. Maximum number of characters "
                         "allowed is 63");
  // A domain is required only when an internal or external server is named; with neither, it may
  // stay empty.
  const bool server =
      !config.internal_server.get().empty() || !config.external_server.get().empty();
  if (server && config.domain.get().empty())
    return refuse(12417, nullptr);
  return true;
}

void LoginController::load_remember_options()
{
  bool user = false, password = false, automatic = false;
  read_.get_remember_options(user, password, automatic);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  remember_user_ = user;
  // Each option depends on the one before it: stored values of true, false, true load as true,
  // false, false. set_remember_options applies the same rule, so automatic sign-in cannot be on
  // without a remembered name and password.
  remember_password_ = user && password;
  automatic_ = remember_password_ && automatic;
}

void LoginController::start()
{
  transition(LoginEvent::STARTUP);
  if (get_state() == AUTO_LOGGING_IN)
    retry_sign_in();
}

void LoginController::retry_sign_in()
{
  std::unique_ptr<Kez::BootstrapConfig> config(read_.get_bootstrap_config());
  Glib::ustring message;
  if (!config || !validate(*config, message)) {
    // The stored sign-in went away or changed while we waited: nothing left to retry.
    if (message.empty())
      message = string_resource(12428);
    // From AUTO_LOGGING_IN this leads to LOGGED_OUT. WAIT has no cell for it, so there transition
    // settles by whether the persona is signed in.
    transition(LoginEvent::NON_RETRY_FAILURE);
    wait_.reset();
    if (ui_listener_)
      ui_listener_->on_sign_in_failed(message);
    return;
  }
  begin_sign_in(*config);
}

void LoginController::sign_in(const Kez::BootstrapConfig &config)
{
  // The user's own sign-in ends any wait for an automatic one.
  ++retry_generation_;
  // Bumping the generation comes on top of this because the waiting thread may already have posted
  // its retry, which cancel cannot take back.
  wait_.cancel();
  begin_sign_in(config);
}

void LoginController::begin_sign_in(const Kez::BootstrapConfig &config)
{
  Glib::ustring message;
  if (!validate(config, message)) {
    if (ui_listener_)
      ui_listener_->on_sign_in_failed(message);
    return;
  }
  // Refused input returns above without touching the state. The table picks the kind of sign-in:
  // LOGGED_OUT leads to MANUAL_LOGGING_IN, while AUTO_LOGGING_IN (from start) and WAIT (from a
  // retry) lead to AUTO_LOGGING_IN, where a later failure may be retried.
  transition(LoginEvent::LOGIN);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Kept until the outcome is known: on_login_success stores them if the user wants that. They
    // are set before start_session so that a report finds the values of its own sign-in.
    user_ = config.user.get();
    password_ = config.password.get();
    domain_ = config.domain.get();
    initial_presence_ = config.initial_presence.get();
  }
  start_session(config);
  if (ui_listener_)
    ui_listener_->on_sign_in_started();
}

void LoginController::cancel_retry()
{
  ++retry_generation_;
  transition(LoginEvent::USER_CANCEL);
  wait_.cancel();
  if (ui_listener_)
    ui_listener_->on_sign_in_cancelled();
}

void LoginController::sign_out()
{
  ++retry_generation_;
  wait_.cancel();
  // From LOGGED_IN or a sign-in under way this gives CANCELLING; the SIGNED_OUT report that
  // follows the end of the session then gives LOGGED_OUT.
  transition(LoginEvent::USER_CANCEL);
  end_session();
}

int LoginController::get_state()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return state_;
}

bool LoginController::remembers_user_name()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return remember_user_;
}

bool LoginController::remembers_password()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return remember_password_;
}

bool LoginController::signs_in_automatically()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return automatic_;
}

void LoginController::set_remember_options(bool username, bool password, bool automatic)
{
  bool stored_password, stored_automatic;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    remember_user_ = username;
    remember_password_ = stored_password = username && password;
    automatic_ = stored_automatic = stored_password && automatic;
  }
  // Written after lock_ is released, from local copies, so that other threads asking for the state
  // do not wait for the settings.
  write_.store_remember_options(username, stored_password, stored_automatic);
}

Glib::ustring LoginController::get_user_name()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // user_ is filled as soon as a sign-in begins, so the state check keeps a name that is not yet
  // accepted from being given out.
  return state_ == LOGGED_IN ? Glib::ustring(user_) : Glib::ustring();
}

Glib::ustring LoginController::get_domain()
{
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return state_ == LOGGED_IN ? Glib::ustring(domain_) : Glib::ustring();
}

bool LoginController::is_logged_in()
{
  return get_state() == LOGGED_IN;
}

Glib::ustring LoginController::progress_text(Kez::LoginListenerProgress code,
                                             const std::string &server)
{
  switch (code) {
  case Kez::LoginListenerProgress::Provisioning:
    return format_with_server(12388, server);
  case Kez::LoginListenerProgress::Registration:
    return format_with_server(12389, server);
  default:
    return "Internal Error, unspecified";
  }
}

Glib::ustring LoginController::failure_text(Kez::LoginListenerFailure reason)
{
  using F = Kez::LoginListenerFailure;
  static const std::map<F, unsigned> ids{{F::RegistrationError, 12357},
                                         {F::NetworkConnectionError, 12376},
                                         {F::InternalConfigurationError, 12378},
                                         {F::ServerAccessDenied, 12377},
                                         {F::TerminatedByServer, 12410},
                                         {F::ResponseTimedOut, 12409},
                                         {F::RejectedByServerApplication, 12411},
                                         {F::ServerNotFound, 12408},
                                         {F::DnsLookupFailed, 12427},
                                         {F::UnableToFindDns, 12460},
                                         {F::Standby, 12463},
                                         {F::ProvisioningNotReceived, 12470}};
  const auto found = ids.find(reason);
  // Reasons without an entry share the general text 12428, which retry_sign_in also shows when
  // there is no stored configuration.
  return string_resource(found == ids.end() ? 12428 : found->second);
}

void LoginController::on_login_progress(Kez::LoginListenerProgress code, const std::string &server)
{
  const Glib::ustring text = progress_text(code, server);
  // Where a sign-in got to is the first thing asked of a log when it fails.
  LogStatement(*logger_, kInfo) << "LoginController: " << text.raw();
  if (ui_listener_)
    ui_listener_->on_sign_in_progress(text);
}

void LoginController::on_login_success()
{
  transition(LoginEvent::LOGGED_IN);
  Glib::ustring user, password;
  bool remember_user, remember_password;
  int presence;
  {
    // Copies everything in one locked step, so the store call below runs without the lock and
    // works on values that belong together.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    user = user_;
    password = password_;
    remember_user = remember_user_;
    remember_password = remember_user_ && remember_password_;
    presence = remember_user ? initial_presence_ : 0;
    password_.clear();
  }
  // A null pointer is passed for what the user did not ask to keep.
  write_.store_login(remember_user ? &user : nullptr, remember_password ? &password : nullptr,
                     presence);
  // The next wait then begins with the shortest delay again instead of continuing the series.
  wait_.reset();
  if (login_ui_)
    login_ui_->show_stored_credentials();
  if (ui_listener_)
    ui_listener_->on_signed_in();
}

void LoginController::on_login_failure(Kez::LoginListenerFailure reason, const std::string &)
{
  std::lock_guard<std::mutex> failure(failure_lock_);
  transition(reason == kWrongCredentials ? LoginEvent::NON_RETRY_FAILURE
                                         : LoginEvent::RETRY_FAILURE);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A retry does not need this copy, since retry_sign_in reads the stored configuration afresh.
    password_.clear();
  }
  const Glib::ustring text = failure_text(reason);
  if (get_state() == WAIT) {
    // Marks this wait. Any later sign-in, cancel, sign-out or new wait raises the counter, so a
    // retry posted by this one no longer matches and does nothing.
    const unsigned generation = ++retry_generation_;
    wait_.start([this, generation] {
      // The waiting thread only asks; the retry runs on the main thread unless the wait was
      // ended meanwhile.
      post_to_main([this, generation] {
        if (generation == retry_generation_ && get_state() == WAIT)
          retry_sign_in();
      });
    });
    if (ui_listener_)
      ui_listener_->on_sign_in_retry_wait(text);
  } else if (ui_listener_) {
    ui_listener_->on_sign_in_failed(text);
  }
}

void LoginController::on_sign_out()
{
  transition(LoginEvent::SIGNED_OUT);
  if (ui_listener_)
    ui_listener_->on_signed_out();
}

std::unique_ptr<Kez::LoginListenerBase> LoginController::make_session_listener()
{
  // Raising session_ here makes the listeners handed out earlier stale at once: after the second
  // call, reports carrying session 1 are dropped in deliver.
  return std::make_unique<SessionListener>(alive_, ++session_);
}

void LoginController::deliver(unsigned session, const std::function<void()> &report)
{
  if (session != session_) {
    LogStatement(*logger_, kDebug) << "LoginController: Dropping a report of an earlier sign-in";
    return;
  }
  report();
}

void LoginController::stop_reports()
{
  // Meant for the derived class's destructor: by the time the base destructor clears the pointer,
  // start_session and the other overrides are already gone.
  ++retry_generation_;
  alive_->self = nullptr;
}

void LoginController::post_to_main(std::function<void()> fn)
{
  // alive is copied into the queued call because fn usually captures this, which may be deleted
  // before the call runs.
  queue_on_main([alive = alive_, fn = std::move(fn)] {
    if (alive->self)
      fn();
  });
}
} // namespace Rux
