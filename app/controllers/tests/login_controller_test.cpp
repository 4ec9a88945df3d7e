// The sign-in state machine on doubles of the settings, the windows and the wait's clock.
#include "login_controller.h"
#include "signin_support.h"
#include "string_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace Rux;
using namespace SigninTest;

namespace
{
using Failure = Kez::LoginListenerFailure;
using Progress = Kez::LoginListenerProgress;

// Registered before main so that googletest sets the environment up before the first test and
// takes it down after the last. googletest owns the object.
const auto *g_framework = ::testing::AddGlobalTestEnvironment(new Framework);

// Stands for the stored settings on both the reading and the writing side. Tests set the fields
// for what is read, and the two recorded kinds of write go into writes as text in the order they
// were made.
class FakeSettings : public Settings::IAllSettings, public Settings::ILoginWrite
{
public:
  std::unique_ptr<Kez::BootstrapConfig> stored;
  bool remember_user = false, remember_password = false, automatic = false;
  std::vector<std::string> writes;

  // Each reader gets a copy of its own, and null when nothing is stored. The stored value is
  // looked at again on every call, so a test can replace or remove it while a controller is
  // waiting to retry.
  Kez::BootstrapConfig *get_bootstrap_config() override
  {
    return stored ? stored->copy() : nullptr;
  }
  void get_remember_options(bool &u, bool &p, bool &a) override
  {
    u = remember_user;
    p = remember_password;
    a = automatic;
  }
  void get_stored_login(Glib::ustring &, bool &, int &) override {}
  void get_servers(Glib::ustring &, Glib::ustring &, Glib::ustring &) override {}
  bool get_password(Glib::ustring &) override { return false; }
  bool user_name_editable() override { return true; }
  bool advanced_login_visible() override { return true; }
  void read_settings_values(Settings::ValueMap &) override {}
  void read_default_values(Settings::ValueMap &) override {}
  void store_settings_values(const Settings::ValueMap &) override {}

  void store_servers(const Glib::ustring &, const Glib::ustring &, const Glib::ustring &) override
  {
  }
  void clear_login() override {}
  // The flags become digits in the order user, password, automatic: true, false, false is recorded
  // as "remember 100".
  void store_remember_options(bool u, bool p, bool a) override
  {
    writes.push_back("remember " + std::to_string(u) + std::to_string(p) + std::to_string(a));
  }
  // A null user or password means that it is not to be kept and is recorded as "none", which sets
  // it apart from an empty text. The presence number comes last.
  void store_login(const Glib::ustring *user, const Glib::ustring *password, int presence) override
  {
    writes.push_back("login " + (user ? user->raw() : "none") + " " +
                     (password ? password->raw() : "none") + " " + std::to_string(presence));
  }
  void clear_all_login() override {}
};

// The controller with the session operations recorded instead of a framework sign-in.
class Controller : public LoginController
{
public:
  // The same settings object is passed as reader and as writer, so what the controller stores and
  // what it reads meet in one place.
  Controller(FakeSettings &settings, ILoginWaitStrategy &wait)
      : LoginController(settings, settings, wait)
  {
  }
  int sessions_started = 0;
  int sessions_ended = 0;
  std::string last_user;
  // The answer to session_signed_in(). The controller needs it when an event has no cell in the
  // table and it has to settle on a state.
  bool persona_signed_in = false;
  std::unique_ptr<Kez::LoginListenerBase> listener;
  std::vector<std::thread::id> session_threads;

  using LoginController::make_session_listener;

protected:
  // Makes a listener as a session would, so that tests can report through it from other threads.
  // The assignment destroys the listener of the session before; a test that still needs that one
  // has to move it out first. The thread is noted to show where sessions are started.
  void start_session(const Kez::BootstrapConfig &config) override
  {
    session_threads.push_back(std::this_thread::get_id());
    ++sessions_started;
    last_user = config.user.get();
    listener = make_session_listener();
  }
  void end_session() override { ++sessions_ended; }
  bool session_signed_in() override { return persona_signed_in; }
};

class LoginControllerTest : public ::testing::Test
{
protected:
  // One double takes both roles, the sign-in window and the listener of its events, so ui.calls
  // has the calls of both in one order.
  void SetUp() override
  {
    controller.set_login_ui(&ui);
    controller.set_login_ui_listener(&ui);
  }
  // Runs what is still queued on the main context while the controller and the doubles it uses
  // exist.
  void TearDown() override { pump(); }

  // start comes first because it takes the machine from NO_STATE to LOGGED_OUT, and only from
  // there does a LOGIN lead to MANUAL_LOGGING_IN.
  void sign_in_manually(const std::string &password = "pw")
  {
    controller.start();
    auto config = make_config("alice", password, "example.com");
    controller.sign_in(*config);
  }
  // To be called before start(), since the stored sign-in and the automatic option count when the
  // machine leaves NO_STATE. Setting the fields is not enough: load_remember_options brings the
  // flags into the controller.
  void use_automatic_sign_in()
  {
    settings.stored = make_config("alice", "pw", "example.com");
    settings.remember_user = settings.remember_password = settings.automatic = true;
    controller.load_remember_options();
  }
  std::vector<std::string> changes() { return log.matching("LoginController: Changing state"); }

  // The order matters: the wait uses the clock, and the controller uses the settings and the wait.
  // Declared last, the controller is destroyed first, while all of these still exist.
  LogRecorder log;
  FakeSettings settings;
  FakeClock clock;
  SimpleLoginWait wait{&clock};
  FakeUI ui;
  Controller controller{settings, wait};
};
} // namespace

TEST(LoginTable, EveryCell)
{
  // One-letter names keep the table readable as a grid. N marks a cell without a transition; the
  // controller handles such an event by settling on the persona's state.
  enum {
    N = NO_STATE,
    O = LOGGED_OUT,
    I = LOGGED_IN,
    M = MANUAL_LOGGING_IN,
    A = AUTO_LOGGING_IN,
    C = CANCELLING,
    W = WAIT
  };
  // Columns: STARTUP, LOGGED_IN, RETRY_FAILRUE, NON_RETRY_FAILURE, USER_CANCEL/USER_SIGN_OUT,
  // SIGNED_OUT, LOGIN; automatic sign-in off (in LOGGED_IN + RETRY_FAILRUE it matters).
  const std::map<int, std::array<int, 7>> table{
      {LOGGED_OUT, {N, N, O, O, N, O, M}},        {LOGGED_IN, {N, N, O, O, C, O, N}},
      {MANUAL_LOGGING_IN, {N, I, O, O, C, N, N}}, {AUTO_LOGGING_IN, {N, I, W, O, C, N, A}},
      {CANCELLING, {N, I, O, O, N, O, N}},        {WAIT, {N, N, N, N, O, N, A}},
  };
  // Given as the check of the stored sign-in for every state but NO_STATE. Merely calling it fails
  // the test, so the table proves both the next state and that the settings are not read
  // needlessly.
  auto never = [] {
    ADD_FAILURE() << "the stored sign-in is read only from NO_STATE";
    return true;
  };
  for (const auto &[state, row] : table)
    for (int e = 0; e < 7; ++e) {
      EXPECT_EQ(LoginController::next_state(state, LoginEvent(e), false, never), row[e])
          << login_state_name(state) << " on " << login_event_name(e);
      // Turning automatic sign-in on changes one cell of the table: a failure worth retrying while
      // signed in leads to WAIT instead of LOGGED_OUT. AUTO_LOGGING_IN goes to WAIT on that event
      // with either setting.
      const int automatic = state == LOGGED_IN && e == int(LoginEvent::RETRY_FAILURE) ? W : row[e];
      EXPECT_EQ(LoginController::next_state(state, LoginEvent(e), true, never), automatic)
          << login_state_name(state) << " on " << login_event_name(e) << " (automatic)";
    }
  // From NO_STATE every event signs in automatically only when it is on and the stored
  // sign-in passes the checks.
  for (int e = 0; e < 7; ++e) {
    EXPECT_EQ(LoginController::next_state(N, LoginEvent(e), true, [] { return true; }), A);
    EXPECT_EQ(LoginController::next_state(N, LoginEvent(e), true, [] { return false; }), O);
    EXPECT_EQ(LoginController::next_state(N, LoginEvent(e), false, [] { return true; }), O);
  }
  // Numbers that are no state, below and above the range, lead to NO_STATE for a LOGIN, again
  // without a look at the stored sign-in.
  for (int bad : {-1, 7, 100})
    EXPECT_EQ(LoginController::next_state(bad, LoginEvent::LOGIN, true, never), N) << bad;
  EXPECT_STREQ(login_state_name(7), "<unrecognized state>");
  EXPECT_STREQ(login_event_name(7), "<unrecognized event>");
  // The spelling is part of the text as it is logged, so it is compared as it stands.
  EXPECT_STREQ(login_event_name(2), "RETRY_FAILRUE");
}

// Each row breaks one rule or, where it breaks several, shows which is reported first. An empty
// password passes, and so does an empty domain as long as no server is named; with either server
// given, the domain is required.
TEST_F(LoginControllerTest, ValidateChecksInOrder)
{
  struct Case {
    std::string user, password, domain, internal, external;
    std::optional<unsigned> refused; // string id, none when it passes
  };
  const std::string u63(63, 'u'), p63(63, 'p');
  const std::string e32;
  // The limit of 63 counts bytes of UTF-8 and not characters: these 32 letters take 2 bytes each,
  // 64 in all, and are refused as too long.
  std::string accents;
  for (int i = 0; i < 32; ++i)
    accents += "\xc3\xa9"; // 32 characters, 64 bytes
  const Case cases[] = {
      {"", "pw", "d", "", "", 12416},
      {u63, p63, "d", "", "", std::nullopt},
      {u63 + "u", "pw", "d", "", "", 12472},
      {accents, "pw", "d", "", "", 12472},
      {"a@b", "pw", "d", "", "", 12469},
      {"@" + u63, std::string(70, 'p'), "d", "", "", 12469},
      {"alice", p63 + "p", "d", "", "", 12473},
      {"alice", "pw", "", "sip.example.com", "", 12417},
      {"alice", "pw", "", "", "edge.example.com", 12417},
      {"alice", "pw", "", "", "", std::nullopt},
      {"alice", "", "example.com", "sip.example.com", "edge.example.com", std::nullopt},
  };
  for (const Case &c : cases) {
    auto config = make_config(c.user, c.password, c.domain, c.internal, c.external);
    // A text put in beforehand shows that validate writes the message only when it refuses.
    Glib::ustring message = "untouched";
    const bool passed = controller.validate(*config, message);
    EXPECT_EQ(passed, !c.refused) << c.user;
    EXPECT_EQ(message, c.refused ? string_resource(*c.refused) : Glib::ustring("untouched"))
        << c.user;
  }
  EXPECT_EQ(string_resource(12472), "username is too long");
  EXPECT_EQ(string_resource(12469), "'@' not allowed in username");
  EXPECT_EQ(string_resource(12417), "Please provide domain in the Advanced dialog!");
  // The counts show the order of the checks. The name of "@" and 63 letters is 64 bytes long and
  // comes with a password of 70, yet it is reported for the '@' alone. That makes two reports for
  // '@', two for long names and one for a long password.
  EXPECT_EQ(log.matching("\tUser notification:Login failed - @ is not allowed as part the username")
                .size(),
            2u);
  EXPECT_EQ(log.matching("\tUser notification:Login failed - Username is too long. Maximum "
                         "number of characters allowed is 63")
                .size(),
            2u);
  EXPECT_EQ(log.matching("\tUser notification:Login failed - Password is too long. Maximum "
                         "number of characters allowed is 63")
                .size(),
            1u);
  // validate only checks; none of the rows may have started a session.
  EXPECT_EQ(controller.sessions_started, 0);
}

TEST_F(LoginControllerTest, ManualSignInThenSignOutLogsEveryChangeOnce)
{
  sign_in_manually();
  EXPECT_EQ(controller.get_state(), MANUAL_LOGGING_IN);
  EXPECT_EQ(controller.sessions_started, 1);
  // The name is given out only after success, although the session already has it.
  EXPECT_EQ(controller.get_user_name(), "") << "not signed in yet";
  controller.on_login_success();
  EXPECT_EQ(controller.get_state(), LOGGED_IN);
  EXPECT_EQ(controller.get_user_name(), "alice");
  EXPECT_EQ(controller.get_domain(), "example.com");
  // Signing out takes two steps: sign_out ends the session and leads to CANCELLING, and only the
  // report on_sign_out leads to LOGGED_OUT.
  controller.sign_out();
  EXPECT_EQ(controller.get_state(), CANCELLING);
  EXPECT_EQ(controller.sessions_ended, 1);
  controller.on_sign_out();
  EXPECT_EQ(controller.get_state(), LOGGED_OUT);
  controller.on_sign_out(); // no change of state, still one line
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "LoginController: Changing state from NO_STATE to LOGGED_OUT on event "
                           "STARTUP",
                           "LoginController: Changing state from LOGGED_OUT to MANUAL_LOGGING_IN "
                           "on event LOGIN",
                           "LoginController: Changing state from MANUAL_LOGGING_IN to LOGGED_IN "
                           "on event LOGGED_IN",
                           "LoginController: Changing state from LOGGED_IN to CANCELLING on "
                           "event USER_CANCEL/USER_SIGN_OUT",
                           "LoginController: Changing state from CANCELLING to LOGGED_OUT on "
                           "event SIGNED_OUT",
                           "LoginController: Changing state from LOGGED_OUT to LOGGED_OUT on "
                           "event SIGNED_OUT",
                       }));
  // The repeated sign-out report reaches the UI again, although the state stays LOGGED_OUT, so
  // "signed out" appears twice.
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"started", "show stored", "signed in", "signed out",
                                                "signed out"}));
}

// An event without a cell first leads to NO_STATE and from there to the state that matches the
// persona, LOGGED_IN or LOGGED_OUT. That is two logged changes for each event and four for the two
// sent here.
TEST_F(LoginControllerTest, UnexpectedEventSettlesOnThePersonasState)
{
  sign_in_manually();
  controller.on_login_success();
  log.clear();
  // A second success while signed in: the table has no cell for it.
  controller.persona_signed_in = true;
  controller.on_login_success();
  EXPECT_EQ(controller.get_state(), LOGGED_IN);
  controller.persona_signed_in = false;
  controller.on_login_success();
  EXPECT_EQ(controller.get_state(), LOGGED_OUT);
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "LoginController: Changing state from LOGGED_IN to NO_STATE on event "
                           "LOGGED_IN",
                           "LoginController: Changing state from NO_STATE to LOGGED_IN on event "
                           "LOGGED_IN",
                           "LoginController: Changing state from LOGGED_IN to NO_STATE on event "
                           "LOGGED_IN",
                           "LoginController: Changing state from NO_STATE to LOGGED_OUT on event "
                           "LOGGED_IN",
                       }));
}

// The user name is stored only when it is to be remembered, and the password only together with
// the name. The case with a password but no user therefore stores neither, and its presence is 0.
TEST_F(LoginControllerTest, SuccessStoresWhatIsRemembered)
{
  struct Case {
    bool user, password;
    std::string stored;
  };
  for (const Case &c :
       {Case{true, true, "login alice secret 1"}, Case{true, false, "login alice none 1"},
        Case{false, true, "login none none 0"}}) {
    FakeSettings s;
    FakeClock k;
    SimpleLoginWait w(&k);
    Controller ctl(s, w);
    ctl.set_remember_options(c.user, c.password, true);
    ctl.start();
    ctl.sign_in(*make_config("alice", "secret", "example.com"));
    ctl.on_login_success();
    ASSERT_EQ(s.writes.size(), 2u);
    // The first write is the one of set_remember_options; the sign-in data follow only on success.
    EXPECT_EQ(s.writes[1], c.stored);
  }
  // Remember options are normalised before they are kept and stored.
  controller.set_remember_options(false, true, true);
  controller.set_remember_options(true, false, true);
  controller.set_remember_options(true, true, true);
  // An option falls away when the one it rests on is off: 0,1,1 becomes 000 because nothing is
  // kept without the user, and 1,0,1 becomes 100 because automatic sign-in needs the password.
  EXPECT_EQ(settings.writes,
            (std::vector<std::string>{"remember 000", "remember 100", "remember 111"}));
  EXPECT_TRUE(controller.signs_in_automatically());
}

// Numbers outside the known reasons, such as 0 and 99, get the same text as 7, so a failure always
// has something to show.
TEST_F(LoginControllerTest, Texts)
{
  const std::map<int, std::string> failures{
      {1, "due to registration failure.\nIf the problem persists contact IT support."},
      {2, "No network.\nCheck connectivity."},
      {3, "due to technical problems.\nTry logging in again later.\nIf the problem persists "
          "contact IT support."},
      {4, "Wrong username, domain, and/or password.\nCheck spelling and Caps lock."},
      {5, "Connection terminated by server.\nTry logging in again."},
      {6, "Server did not respond in time"},
      {7, "Internal Error"},
      {8, "Connection rejected by server.\nTry logging in again later."},
      {9, "Unable to connect to server"},
      {10, "Could not find server in DNS"},
      {11, "Could not find DNS\nCheck network connection"},
      {12, "Computer entering standby"},
      {13, "Did not receive provisioning in time"},
      {0, "Internal Error"},
      {99, "Internal Error"},
  };
  for (const auto &[reason, text] : failures)
    EXPECT_EQ(LoginController::failure_text(Failure(reason)), text) << reason;
  EXPECT_EQ(LoginController::progress_text(Progress::Provisioning, "sip.example.com"),
            "Connecting to sip.example.com...");
  EXPECT_EQ(LoginController::progress_text(Progress::Registration, "sip.example.com"),
            "Registering at sip.example.com...");
  EXPECT_EQ(LoginController::progress_text(Progress(2), "sip.example.com"),
            "Internal Error, unspecified");
  // The server name is inserted as it is. Percent signs in it must not be taken for format
  // directives.
  EXPECT_EQ(LoginController::progress_text(Progress::Provisioning, "%s%n"),
            "Connecting to %s%n...");
}

TEST_F(LoginControllerTest, AutomaticSignInAtStart)
{
  use_automatic_sign_in();
  controller.start();
  EXPECT_EQ(controller.get_state(), AUTO_LOGGING_IN);
  EXPECT_EQ(controller.sessions_started, 1);
  EXPECT_EQ(controller.last_user, "alice");

  // A stored sign-in that fails the checks is not tried.
  FakeSettings s;
  // The '@' in the stored user name fails the same check as in a typed one, so start ends in
  // LOGGED_OUT without a session.
  s.stored = make_config("alice@example.com", "pw", "example.com");
  s.remember_user = s.remember_password = s.automatic = true;
  SimpleLoginWait w(&clock);
  Controller ctl(s, w);
  ctl.load_remember_options();
  ctl.start();
  EXPECT_EQ(ctl.get_state(), LOGGED_OUT);
  EXPECT_EQ(ctl.sessions_started, 0);
}

// The reason of a failure decides between the two ways out of AUTO_LOGGING_IN: denied access goes
// to LOGGED_OUT and never asks the clock for a delay, while a network error goes to WAIT and
// starts a second session after one delay of 5.
TEST_F(LoginControllerTest, WrongCredentialsAreNotRetriedOtherFailuresAre)
{
  use_automatic_sign_in();
  controller.start();
  controller.on_login_failure(Failure::ServerAccessDenied, "Forbidden");
  EXPECT_EQ(controller.get_state(), LOGGED_OUT);
  EXPECT_TRUE(ui.has("failed " + LoginController::failure_text(Failure::ServerAccessDenied)));
  pump();
  EXPECT_TRUE(clock.delays().empty());
  EXPECT_EQ(controller.sessions_started, 1);

  FakeSettings s;
  s.stored = make_config("alice", "pw", "example.com");
  s.remember_user = s.remember_password = s.automatic = true;
  // A clock of its own, so that the list of delays holds only what this second controller asked
  // for.
  FakeClock k;
  SimpleLoginWait w(&k);
  Controller ctl(s, w);
  ctl.set_login_ui_listener(&ui);
  ctl.load_remember_options();
  ctl.start();
  ctl.on_login_failure(Failure::NetworkConnectionError, "no route");
  EXPECT_EQ(ctl.get_state(), WAIT);
  EXPECT_TRUE(ui.has("retrying No network.\nCheck connectivity."));
  ASSERT_TRUE(pump_until([&] { return ctl.sessions_started == 2; }));
  EXPECT_EQ(k.delays(), std::vector<int>{5});
  EXPECT_EQ(ctl.get_state(), AUTO_LOGGING_IN);
}

// Each failure starts one more session, so failure i is followed by session i + 1 and eight
// failures lead to nine sessions. The delays grow up to 240 and stay there.
TEST_F(LoginControllerTest, RetryDelaysGrowAndSuccessStartsOver)
{
  use_automatic_sign_in();
  controller.start();
  for (int i = 1; i <= 8; ++i) {
    controller.on_login_failure(Failure::ServerNotFound, "unreachable");
    ASSERT_TRUE(pump_until([&] { return controller.sessions_started == i + 1; })) << i;
  }
  EXPECT_EQ(clock.delays(), (std::vector<int>{5, 10, 20, 40, 60, 120, 240, 240}));
  // The waiting thread only asks: every session starts on the main thread.
  for (const auto &id : controller.session_threads)
    EXPECT_EQ(id, std::this_thread::get_id());
  controller.on_login_success();
  // Works only because automatic sign-in is on: without it a failure while signed in would lead to
  // LOGGED_OUT. The success before it has reset the delays, so the tenth session comes after 5 and
  // not after 240.
  controller.on_login_failure(Failure::Standby, "na"); // signed in: back to waiting, from the start
  EXPECT_EQ(controller.get_state(), WAIT);
  ASSERT_TRUE(pump_until([&] { return controller.sessions_started == 10; }));
  EXPECT_EQ(clock.delays().back(), 5);
}

// Three ways out of WAIT, each with a new wait and controller on the holding clock. Signing out
// and cancelling lead to LOGGED_OUT, while a new sign-in starts its session at once.
TEST_F(LoginControllerTest, WaitEndsPromptlyOnSignOutCancelAndManualSignIn)
{
  FakeClock holding(true);
  use_automatic_sign_in();
  for (int how = 0; how < 3; ++how) {
    SimpleLoginWait w(&holding);
    Controller ctl(settings, w);
    ctl.set_login_ui_listener(&ui);
    ctl.load_remember_options();
    ctl.start();
    ctl.on_login_failure(Failure::NetworkConnectionError, "");
    ASSERT_EQ(ctl.get_state(), WAIT);
    const auto begin = std::chrono::steady_clock::now();
    if (how == 0) {
      ctl.sign_out();
      EXPECT_EQ(ctl.get_state(), LOGGED_OUT);
    } else if (how == 1) {
      ctl.cancel_retry();
      EXPECT_EQ(ctl.get_state(), LOGGED_OUT);
      EXPECT_TRUE(ui.has("waiting stopped"));
    } else {
      ctl.sign_in(*make_config("bob", "pw", "example.com"));
      EXPECT_EQ(ctl.last_user, "bob");
    }
    // The holding clock only lets go when cancelled; a missed wake-up would take 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << how;
    // Gives a retry that was queued before the wait ended the chance to run. The count is then 1
    // after sign-out and cancel, and 2 after the new sign-in, where a leftover retry would make it
    // 3.
    pump();
    EXPECT_EQ(ctl.sessions_started, how == 2 ? 2 : 1) << "no retry after the wait ended";
  }
}

TEST_F(LoginControllerTest, RetryWithoutStoredSignInEndsSignedOut)
{
  use_automatic_sign_in();
  controller.start();
  controller.on_login_failure(Failure::NetworkConnectionError, "");
  // Removed only when the controller is already in WAIT. The retry reads the stored sign-in again,
  // finds none and reports a failure instead of starting a session.
  settings.stored.reset(); // the user forgot the stored sign-in meanwhile
  ASSERT_TRUE(pump_until([&] { return controller.get_state() != WAIT; }));
  EXPECT_EQ(controller.get_state(), LOGGED_OUT);
  EXPECT_EQ(controller.sessions_started, 1);
  EXPECT_TRUE(ui.has("failed Internal Error"));
}

TEST_F(LoginControllerTest, ReportsOfAnEarlierPersonaAreDropped)
{
  sign_in_manually();
  // The first listener is moved out because the next start_session assigns over it. It stays alive
  // here to report late, as a thread of the earlier session might.
  std::unique_ptr<Kez::LoginListenerBase> earlier = std::move(controller.listener);
  controller.sign_in(*make_config("alice", "pw", "example.com")); // a new session
  ASSERT_EQ(controller.sessions_started, 2);
  log.clear();

  // Reports come on framework threads; they are handled on the main thread.
  std::thread([&] {
    static_cast<Kez::LoginListener &>(*earlier).on_login_progress(Progress::Provisioning,
                                                                  "old.example.com");
    static_cast<Kez::LoginListener &>(*earlier).on_login_failure(Failure::ServerNotFound, "late");
  }).join();
  // The thread has been joined, so both reports are queued by now, and pumping handles them. One
  // line is logged for each dropped report, without the text it carried.
  pump();
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(ui.has("failed Unable to connect to server"));
  EXPECT_EQ(log.matching("LoginController: Dropping a report of an earlier sign-in").size(), 2u);
  EXPECT_TRUE(log.matching("old.example.com").empty());

  // Lets the success below end in LOGGED_IN even if it meets a state without a cell for it, since
  // the controller then asks whether the persona is signed in.
  controller.persona_signed_in = true;

  std::thread([&] {
    static_cast<Kez::LoginListener &>(*controller.listener)
        .on_login_progress(Progress::Registration, "sip.example.com");
    static_cast<Kez::LoginListener &>(*controller.listener).on_login_success();
  }).join();
  pump();
  EXPECT_EQ(controller.get_state(), LOGGED_IN);
  const auto main_thread = std::this_thread::get_id();
  for (const auto &id : ui.threads)
    EXPECT_EQ(id, main_thread);
  EXPECT_TRUE(ui.has("progress Registering at sip.example.com..."));
  // The log tells where a sign-in got to.
  EXPECT_EQ(log.matching("LoginController: Registering at sip.example.com...").size(), 1u);
}

TEST_F(LoginControllerTest, PasswordNeverReachesTheLog)
{
  const std::string password = "Tr0ub4dor&3-unique";
  use_automatic_sign_in();
  // Replaces the stored sign-in before start reads it; the flags set by the helper stay as they
  // are.
  settings.stored = make_config("alice", password, "example.com");
  controller.start();
  controller.on_login_failure(Failure::NetworkConnectionError, "");
  ASSERT_TRUE(pump_until([&] { return controller.sessions_started == 2; }));
  // The password has 18 characters, so with 60 more it is 78 long and over the limit of 63. It
  // still contains the original, so one search covers both.
  controller.sign_in(*make_config("alice", password + std::string(60, 'x'), "example.com"));
  controller.on_login_success();
  // An empty log would let the search below pass without proving anything.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(log.matching(password).empty());
}
