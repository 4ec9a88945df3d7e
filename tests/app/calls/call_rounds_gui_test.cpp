// Round after round of a user's calls with baresip, signed in at a local kamailio under openbox:
// a call placed by typing the far party's name and ended here by closing its window, a call from
// baresip answered with the pop-up's Answer and ended by baresip, and then at once the next
// round's call. The program lives through every round (a core it leaves is kept beside the
// test's artefacts) and does not grow with the calls: its resident size after the 20th call is
// within 5 MB of that after the 2nd (20 MB in a build with AddressSanitizer, see kGrowthLimitKb).
#include "program_fixture.h"

#include "baresip.h"
#include "kez_command.h"
#include "kez_openbox.h"
#include "kez_test_time.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace signin_test;
using kez_test::command_ok;
using kez_test::output_of;
using namespace std::chrono_literals;

namespace
{
constexpr int kRounds = 20;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every allocation carries its red zones and the allocator settles over
// the first calls: the resident size grows some 0.7 MB a call for the first twenty calls while
// the live allocations grow by some 20 kB a call. The bound still tells a leak of a megabyte a
// call (the fault seen was two).
constexpr long kGrowthLimitKb = 20 * 1024;
#else
constexpr long kGrowthLimitKb = 5 * 1024;
#endif

using kez_test::first_line;

// VmRSS of a process in kB (-1 when it cannot be read).
long resident_kb(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

class CallRounds : public ProgramFixture
{
protected:
  void SetUp() override
  {
    ProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (!Baresip::available())
      GTEST_SKIP() << "baresip not installed";
    for (const char *tool : {"xdotool", "openbox", "wmctrl"})
      if (output_of(std::string("sh -c 'command -v ") + tool + "'").empty())
        GTEST_SKIP() << tool << " not installed";
    ASSERT_TRUE(wm_.start(30000)) << "openbox did not start";
    ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
    store_account(kam->port(), kPassword);
    ASSERT_NO_FATAL_FAILURE(fill_history());

    BaresipOptions o;
    o.user = "bob";
    o.domain = "127.0.0.1";
    o.bAutoAnswer = true;
    ASSERT_TRUE(bob_.start(o)) << bob_.error();
    // bob is found at the server as a registered user is: the calls typed as "bob" reach him.
    const std::string add = "kamcmd -s 'unix:" + (kam->dir() / "ctl.sock").string() +
                            "' ul.add location bob '" + bob_.contact("udp") + "' 86400 1.0 . 0 0 0";
    ASSERT_TRUE(command_ok(add)) << add;
    ASSERT_NE(kam->ul_dump().find("AoR: bob"), std::string::npos) << kam->ul_dump();

    ASSERT_TRUE(start_keeping_cores());
    ASSERT_TRUE(wait_binding(true, 120s)) << explain();
    ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
    for (int i = 0; i < 600 && main_window().empty(); i++)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(main_window().empty()) << explain();
  }

  void TearDown() override
  {
    if (zuna.running()) {
      EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
      EXPECT_EQ(zuna.wait(120000), 0) << explain();
    }
    keep_core();
    ProgramFixture::TearDown();
    bob_.stop();
    wm_.stop();
  }

  // The call history holds its 128 calls from the start: each call then takes the place of the
  // oldest, and the history's growth to its bound is not taken for what the calls leave behind.
  void fill_history()
  {
    fs::create_directories(account_folder());
    std::ofstream xml(account_folder() / "recentcalls.xml", std::ios::binary);
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RecentCalls>";
    for (long i = 0, t = 1765843200; i < 128; i++, t += 60)
      xml << "<Call><Storyboard><Direction>1</Direction><EndedReason>0</EndedReason><Initiated>"
          << t << "</Initiated><Started>" << t + 2 << "</Started><Ended>" << t + 30
          << "</Ended></Storyboard><Contact id=\"bob\"><DisplayName>bob</DisplayName>"
             "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:bob@zuna.test"
             "</Uri></ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact></Call>";
    xml << "</RecentCalls>\n";
    ASSERT_TRUE(xml.good());
  }

  // The program runs in the test's folder with core dumps on: a crash (or the sanitizer's
  // abort) leaves its core there.
  bool start_keeping_cores()
  {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {
        // A sanitizer's report ends in an abort that dumps core. Freed memory waits in a small
        // quarantine only and free pages go back to the system at once: the resident size then
        // tells what the calls keep, as it does without the sanitizer.
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
        ":abort_on_error=1:disable_coredump=0:quarantine_size_mb=8:"
        "allocator_release_to_os_interval_ms=100"};
    const fs::path here = fs::current_path();
    fs::current_path(home);
    const bool started = zuna.start({bin("zuna")}, (home / "zuna.out").string(), environment(env));
    fs::current_path(here);
    return started;
  }

  // A core the program left goes to the test's artefacts, named in the failure.
  void keep_core()
  {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(home, ec)) {
      const std::string name = e.path().filename().string();
      if (name != "core" && name.rfind("core.", 0) != 0)
        continue;
      const char *dir = getenv("ZUNA_SHOTS");
      const fs::path folder = dir ? fs::path(dir) : fs::temp_directory_path();
      fs::create_directories(folder, ec);
      const fs::path kept = folder / ("zuna-" + name);
      fs::copy_file(e.path(), kept, fs::copy_options::overwrite_existing, ec);
      ADD_FAILURE() << "zuna left a core: " << (ec ? e.path() : kept) << " (gdb " << bin("zuna")
                    << " " << kept.string() << ")";
    }
  }

  std::string explain() const
  {
    return ProgramFixture::explain() + "\n--- baresip:\n" + bob_.log();
  }

  static std::string main_window()
  {
    return first_line(output_of("xdotool search --onlyvisible --classname Rux_AppFrame"));
  }

  // The first visible window of that X class or title (a pattern of xdotool's), waited for.
  std::string wait_window(const std::string &how, const std::string &pattern,
                          std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    do {
      const std::string id =
          first_line(output_of("xdotool search --onlyvisible --" + how + " '" + pattern + "'"));
      if (!id.empty() || !zuna.running())
        return id;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }

  // Clicks the incoming-call pop-up's Answer button once the pop-up shows.
  bool answer(std::chrono::seconds limit)
  {
    const std::string window = wait_window("name", "^Incoming call from:$", limit);
    return !window.empty() && kez_test::click_alert_answer(window);
  }

  // The search field keeps the focus of the main window: what was typed last is replaced.
  // "" when the call was placed, else what failed.
  std::string place_call(const std::string &who)
  {
    const std::string window = wait_window("classname", "Rux_AppFrame", 30s);
    if (window.empty())
      return "no main window";
    if (!command_ok("xdotool windowactivate --sync " + window) &&
        !command_ok("xdotool windowfocus --sync " + window))
      return "the main window takes no focus";
    if (!command_ok("xdotool key --delay 40 ctrl+a BackSpace") ||
        !command_ok("xdotool type --delay 40 '" + who + "'") ||
        !command_ok("xdotool key --delay 40 Return"))
      return "xdotool could not type";
    return "";
  }

  // TRUE once bob heard of a call: told of it as incoming, or (answering it himself) already
  // as established, which @established then says.
  bool call_reached_bob(std::chrono::seconds limit, bool *established)
  {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return kez_test::wait_until(
        [&] {
          if (bob_.waitEvent("CALL_ESTABLISHED", 50)) {
            bob_.waitEvent("CALL_INCOMING", 0); // not left for the next call
            return *established = true;
          }
          return bob_.waitEvent("CALL_INCOMING", 0);
        },
        ms);
  }

  // The program's resident size once the call's end has gone through: the least of a few
  // readings, since memory freed a moment ago goes back to the system in steps.
  long settle_and_measure()
  {
    std::this_thread::sleep_for(1s);
    long least = -1;
    for (int i = 0; i < 5; i++) {
      const long kb = resident_kb(zuna.pid());
      if (kb > 0 && (least < 0 || kb < least))
        least = kb;
      std::this_thread::sleep_for(300ms);
    }
    return least;
  }

  kez_test::Openbox wm_;
  Baresip bob_;
};
} // namespace

TEST_F(CallRounds, TheTrialsCallsRoundAfterRoundNeitherCrashNorGrow)
{
  const std::string callee = "sip:alice@127.0.0.1:" + std::to_string(kam->port());
  std::vector<long> rss; // after each call, in kB
  std::ostringstream history;
  const auto record = [&](const char *what) {
    rss.push_back(settle_and_measure());
    history << "call " << rss.size() << " (" << what << "): " << rss.back() << " kB\n";
    std::cout << "call " << rss.size() << " (" << what << "): " << rss.back() << " kB" << std::endl;
  };
  const auto outgoing = [&](int round) {
    // Keys typed while the main window is still turning to its signed-in layout are lost:
    // typed again when no call reached bob. A call that reached him is waited for however
    // slowly it comes up on a busy machine: typing again would place a second one.
    bool reached = false, established = false;
    for (int attempt = 0; attempt < 3 && !reached; attempt++) {
      ASSERT_EQ(place_call("bob"), "") << "round " << round << explain();
      reached = call_reached_bob(20s, &established);
    }
    ASSERT_TRUE(reached) << "round " << round << ": no call reached bob" << explain();
    ASSERT_TRUE(established || bob_.waitEvent("CALL_ESTABLISHED", 60000))
        << "round " << round << ": the call to bob" << explain();
    const std::string call = wait_window("classname", "Zunaui_Frame", 30s);
    ASSERT_FALSE(call.empty()) << "round " << round << ": no call window" << explain();
    std::this_thread::sleep_for(1s); // pictures on the stage
    // The user's close of the window ends the call.
    ASSERT_TRUE(command_ok("wmctrl -i -c " + call)) << "round " << round;
    ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 60000)) << "round " << round << explain();
    record("placed, closed here");
  };

  for (int round = 1; round <= kRounds; round++) {
    // The round's call is placed a second after the last call's far end hung up.
    ASSERT_NO_FATAL_FAILURE(outgoing(round));
    ASSERT_TRUE(zuna.running()) << "round " << round << explain();

    ASSERT_TRUE(bob_.command("dial", callee) && bob_.waitEvent("CALL_RINGING", 60000))
        << "round " << round << explain();
    ASSERT_TRUE(answer(60s)) << "round " << round << ": no pop-up to answer" << explain();
    ASSERT_TRUE(bob_.waitEvent("CALL_ESTABLISHED", 60000)) << "round " << round << explain();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(bob_.command("hangup")) << "round " << round << explain();
    ASSERT_TRUE(bob_.waitEvent("CALL_CLOSED", 60000)) << "round " << round << explain();
    record("answered, ended by bob");
    ASSERT_TRUE(zuna.running()) << "round " << round << explain();
  }
  // The last round's next call.
  ASSERT_NO_FATAL_FAILURE(outgoing(kRounds + 1));
  ASSERT_TRUE(zuna.running()) << explain();

  ASSERT_GE(rss.size(), 20u);
  EXPECT_GT(rss[1], 0) << history.str();
  EXPECT_LE(rss[19] - rss[1], kGrowthLimitKb) << "the program grows with its calls:\n"
                                              << history.str();
  std::cout << history.str();
}
