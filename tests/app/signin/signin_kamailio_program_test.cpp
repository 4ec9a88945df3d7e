// The program against a kamailio started by scripts/local-kamailio.sh: `zuna /logon` with stored
// settings signs in (the binding in kamcmd's location dump, the progress texts in the log), the
// exit command signs out first and ends with 0, a wrong password ends the automatic sign-in
// without a second attempt, and a server started after the program is reached by the first retry.
// Signed in, the exit from the tray menu and by "xcommand exit" each end the program, sign-out
// included, within a second of the command: with no call, right after a call with baresip has
// ended, and during one (baresip then sees the call end).
#include "program_fixture.h"

#include "baresip.h"
#include "ipc.h"
#include "kez_command.h"
#include "kez_free_port.h"
// XTest's header needs Xlib's types, which the tray host's header undefines after use.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "kez_tray_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

using namespace signin_test;
using namespace std::chrono_literals;

namespace
{
class ProgramSignIn : public ProgramFixture
{
};
} // namespace

TEST_F(ProgramSignIn, StoredSettingsSignInAndTheExitCommandSignsOutFirst)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), kPassword);
  start_zuna();

  ASSERT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string signed_in = logs();
  EXPECT_NE(signed_in.find("Connecting to 127.0.0.1:" + std::to_string(kam->port()) + "..."),
            std::string::npos)
      << explain();
  EXPECT_NE(signed_in.find(std::string("Registering at ") + kDomain + "..."), std::string::npos)
      << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << "the binding stays after the exit" << explain();
  const std::string all = logs();
  EXPECT_NE(all.find(change("LOGGED_IN", "CANCELLING", "USER_CANCEL/USER_SIGN_OUT")),
            std::string::npos)
      << explain();
  EXPECT_EQ(all.find(kPassword), std::string::npos) << "the password is in a log";
}

TEST_F(ProgramSignIn, WrongPasswordEndsTheAutomaticSignInWithoutRetry)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), "not-the-password");
  start_zuna();

  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_OUT", "NON_RETRY_FAILURE"), 120s))
      << explain();
  // The first retry would come after 5 s: wait well beyond it.
  std::this_thread::sleep_for(12s);
  const std::string all = logs();
  EXPECT_EQ(count(all, "Connecting to 127.0.0.1:"), 1u) << explain();
  EXPECT_EQ(all.find("from WAIT"), std::string::npos) << explain();
  EXPECT_EQ(all.find("to LOGGED_IN"), std::string::npos) << explain();
  EXPECT_EQ(kam->ul_dump().find("AoR: alice"), std::string::npos);
  EXPECT_EQ(all.find("not-the-password"), std::string::npos) << "the password is in a log";

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
}

TEST_F(ProgramSignIn, AServerStartedLaterIsReachedByTheFirstRetry)
{
  const int port = kez_test::free_sip_port();
  ASSERT_GT(port, 0);
  store_account(port, kPassword);
  start_zuna();
  // Started 3 s after the program, and not before its first attempt failed: the first retry
  // comes 5 s after that failure. (Registering without provisioning, the framework reports the
  // sign-in before the registrar answered, so the failure may come from LOGGED_IN.)
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(wait_log(" to WAIT on event RETRY_FAILRUE", 120s)) << explain();
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain, port)) << kam->last().err;

  EXPECT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string all = logs();
  EXPECT_EQ(count(all, " to WAIT on event RETRY_FAILRUE"), 1u) << explain();
  EXPECT_EQ(count(all, change("WAIT", "AUTO_LOGGING_IN", "LOGIN")), 1u) << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << explain();
}

namespace
{
// What a user waits for, from the exit command to the end of the program.
constexpr std::chrono::milliseconds kExitBound{1000};

// Every thread of the program at this moment, for a failure message. The process is stopped
// first, so the stacks show what held the exit however long gdb takes to attach (seconds on a
// loaded machine); /proc's view of each thread (name, state, kernel wait) is read at once.
std::string thread_stacks(pid_t pid)
{
  if (kill(pid, SIGSTOP) != 0)
    return std::string("<not stopped: ") + strerror(errno) + ">";
  std::string text;
  std::error_code ec;
  for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = slurp(t.path() / "comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    const std::string stat = slurp(t.path() / "stat");
    const size_t paren = stat.rfind(')');
    const std::string state = paren != std::string::npos && paren + 2 < stat.size()
                                  ? stat.substr(paren + 2, 1)
                                  : "?";
    text += t.path().filename().string() + " \"" + name + "\" " + state + " " +
            slurp(t.path() / "wchan") + "\n";
  }
  text += kez_test::output_of("timeout 120 gdb -nx -batch -p " + std::to_string(pid) +
                              " -ex \"thread apply all bt\"");
  kill(pid, SIGCONT);
  return text;
}

// Milliseconds from `from` until the program ended (its exit code in `code`), polled every
// millisecond; -1 when it still runs after `limit`. Once past the bound the threads' stacks go
// to `stacks`; the time the program stood stopped for them is not counted.
long long ms_until_exit(kez_test::ChildProcess &zuna, std::chrono::steady_clock::time_point from,
                        std::chrono::milliseconds limit, int *code, std::string *stacks)
{
  using Clock = std::chrono::steady_clock;
  Clock::duration stopped{};
  while (zuna.running()) {
    const Clock::duration waited = Clock::now() - from - stopped;
    if (waited > limit)
      return -1;
    if (stacks->empty() && waited > kExitBound) {
      const Clock::time_point start = Clock::now();
      *stacks = thread_stacks(zuna.pid());
      stopped += Clock::now() - start;
    }
    std::this_thread::sleep_for(1ms);
  }
  *code = zuna.wait(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from - stopped)
      .count();
}

enum class ExitBy { kTrayMenu, kDdeCommand };
// What the program was doing when told to exit: nothing, a call with baresip just ended (a
// second after its hang-up), or that call still up.
enum class Calls { kNone, kEnded, kUp };

class ProgramExit : public ProgramFixture,
                    public ::testing::WithParamInterface<std::tuple<ExitBy, Calls>>
{
protected:
  void TearDown() override
  {
    bob.stop();
    ProgramFixture::TearDown();
  }

  // baresip calls the program, which answers with its pop-up's Answer button; the call is
  // up and its media flow for a few seconds.
  void take_a_call()
  {
    if (!Baresip::available())
      GTEST_SKIP() << "baresip not installed";
    BaresipOptions o;
    o.user = "bob";
    o.domain = "127.0.0.1";
    ASSERT_TRUE(bob.start(o)) << bob.error();
    ASSERT_TRUE(bob.command("dial", "sip:alice@127.0.0.1:" + std::to_string(kam->port())))
        << explain();
    ASSERT_TRUE(bob.waitEvent("CALL_RINGING", 60000)) << explain();
    ASSERT_TRUE(answer_alert(kez_test::scaled(60s))) << "no pop-up to answer" << explain();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 60000)) << explain();
    std::this_thread::sleep_for(3s);
  }

  // Clicks the incoming-call pop-up's Answer button once the pop-up shows.
  bool answer_alert(std::chrono::milliseconds limit)
  {
    using kez_test::output_of;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string window;
    while (window.empty() && std::chrono::steady_clock::now() < end) {
      window = kez_test::first_line(
          output_of("xdotool search --onlyvisible --name '^Incoming call from:$'"));
      if (window.empty())
        std::this_thread::sleep_for(200ms);
    }
    if (window.empty())
      return false;
    return kez_test::click_alert_answer(window);
  }

  std::string explain() const { return ProgramFixture::explain() + "\n--- baresip:\n" + bob.log(); }

  Baresip bob;
};
} // namespace

// The figure is wall time from the command to the end of the process, never stretched by the
// test's time scale: what a user waits for. The sign-out still reaches the server.
TEST_P(ProgramExit, SignedInTheExitEndsWithinOneSecond)
{
  kez_test::TrayHost tray((home / "trayer.log").string());
  if (std::get<0>(GetParam()) == ExitBy::kTrayMenu) {
    ASSERT_TRUE(tray.start()) << "trayer did not take the tray";
  }
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), kPassword);
  // A sanitizer build scans the whole heap for leaks when the process ends, seconds that are
  // the instrument's and not the program's: that scan is left out here (the other program
  // tests keep it). Without it the slow unwinder the GUI tests run on (for the suppressions of
  // that scan) only records where each block was freed: every free of the teardown and of the
  // libraries' exit handlers paid for it, 0.3 to 0.5 s of the sanitizer's in an exit with a call.
  const char *asan = getenv("ASAN_OPTIONS");
  start_zuna({std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
              "detect_leaks=0:fast_unwind_on_malloc=1"});
  ASSERT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  // Signed in and settled: the sign-in's own traffic (subscriptions, publications) is done.
  std::this_thread::sleep_for(2s);
  const Calls calls = std::get<1>(GetParam());
  if (calls != Calls::kNone) {
    take_a_call();
    if (IsSkipped() || HasFatalFailure())
      return;
  }
  if (calls == Calls::kEnded) {
    ASSERT_TRUE(bob.command("hangup")) << explain();
    ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 30000)) << explain();
    std::this_thread::sleep_for(1s);
  }

  const ExitBy by = std::get<0>(GetParam());
  std::chrono::steady_clock::time_point from;
  if (by == ExitBy::kTrayMenu) {
    ASSERT_TRUE(tray.wait_for_icons(1)) << "the icon embeds in the tray";
    const std::vector<unsigned long> icons = tray.icons();
    ASSERT_EQ(icons.size(), 1u);
    // Open the menu and move to "Exit", its second item; the clock starts with the Return key.
    ASSERT_TRUE(kez_test::click_window(icons[0], 3));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(std::system("xdotool key --delay 100 Down Down"), 0);
    std::this_thread::sleep_for(200ms);
    // The Return key from this process, as the keyboard gives it: the clock starts as it goes
    // out. Started by xdotool, a tool's start (0.1 to 0.4 s on a loaded machine) was counted.
    kez_test::XConnection x;
    ASSERT_NE(x.get(), nullptr);
    const KeyCode enter = XKeysymToKeycode(x.get(), XK_Return);
    from = std::chrono::steady_clock::now();
    ASSERT_TRUE(XTestFakeKeyEvent(x.get(), enter, True, 0));
    ASSERT_TRUE(XTestFakeKeyEvent(x.get(), enter, False, 0));
    XFlush(x.get());
  } else {
    // The command as zuna-dde sends it, from this process: the figure is the program's, not
    // the start of a tool (zuna-dde itself is run by the sign-in test above).
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    from = std::chrono::steady_clock::now();
    EXPECT_EQ(Rux::DDE::Client(Rux::IPC::kService)
                  .execute(Rux::IPC::kExitCommand, int(kez_test::deadline_ms(10000))),
              0);
  }
  int code = -1;
  std::string stacks;
  const long long ms = ms_until_exit(zuna, from, kez_test::scaled(60s), &code, &stacks);
  ASSERT_GE(ms, 0) << "the program still runs\n--- its threads a second after the command:\n"
                   << stacks << explain();
  RecordProperty("exit_ms", std::to_string(ms));
  std::printf("exit took %lld ms\n", ms);
  EXPECT_EQ(code, 0) << explain();
  EXPECT_LE(ms, kExitBound.count())
      << "from the exit command to the end of the program\n--- its threads a second after the "
         "command:\n"
      << stacks << explain();
  EXPECT_TRUE(wait_binding(false, 5s)) << "the binding stays after the exit" << explain();
  EXPECT_NE(logs().find(change("LOGGED_IN", "CANCELLING", "USER_CANCEL/USER_SIGN_OUT")),
            std::string::npos)
      << explain();
  // The call the sign-out ended reached its far end.
  if (calls == Calls::kUp) {
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << explain();
  }
}

INSTANTIATE_TEST_SUITE_P(
    By, ProgramExit,
    ::testing::Combine(::testing::Values(ExitBy::kTrayMenu, ExitBy::kDdeCommand),
                       ::testing::Values(Calls::kNone, Calls::kEnded, Calls::kUp)),
    [](const ::testing::TestParamInfo<std::tuple<ExitBy, Calls>> &info) {
      const Calls calls = std::get<1>(info.param);
      return std::string(std::get<0>(info.param) == ExitBy::kTrayMenu ? "TrayMenu" : "DdeCommand") +
             (calls == Calls::kEnded ? "AfterACall"
              : calls == Calls::kUp  ? "DuringACall"
                                     : "");
    });
