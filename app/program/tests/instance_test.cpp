// Two zuna processes on one X display: the second hands over to the first or gives way, the
// first ends on the exit command, and a display with too old an OpenGL stops start-up.
#include "zuna_process.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Instances = ZunaTesting::ZunaProcessTest;
using kez_test::command_ok;
using kez_test::output_of;
using ZunaTesting::ToolRun;

TEST_F(Instances, SecondStartHandsOverAndExitEndsTheFirst)
{
  start_first({"/logon"});
  EXPECT_TRUE(wait_visible(false)) << "started hidden with /logon";

  ToolRun second = run({"zuna", "/logon"});
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_visible(false)) << "a start at logon changes nothing";

  second = run({"zuna"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(wait_visible(true)) << "the running instance shows itself";

  const ToolRun exit_command = run({"zuna-dde", "xcommand exit"});
  EXPECT_EQ(exit_command.out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
  const std::string audit = audit_log();
  EXPECT_NE(audit.find("Starting application - version 4.0 dev build 7438\n"), std::string::npos)
      << audit;
  const std::string last = "Ending application\n\n";
  ASSERT_GE(audit.size(), last.size());
  EXPECT_EQ(audit.substr(audit.size() - last.size()), last) << audit;
}

TEST_F(Instances, TooOldOpenGlStopsStartUp)
{
  const ToolRun r = run({"zuna"}, {"MESA_GL_VERSION_OVERRIDE=1.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("zuna: For video display Zuna requires support for OpenGL version 1.2 "
                       "or higher.\nThis system currently only supports OpenGL version 1.1.\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(window_visible());
  EXPECT_FALSE(fs::exists(home / "data/BRASOLIN/Zuna/2.0/Logs/Audit.log")) << "nothing started";
}

TEST_F(Instances, UnknownOpenGlVersionGoesOnWithAWarningInTheLog)
{
  // No display to ask: start-up goes on, the main window cannot be made, and the program ends.
  const ToolRun r = run({"zuna"}, {"DISPLAY="});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(home / "data/BRASOLIN/Zuna/2.0/Logs/Default.log", std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("OpenGL version not known"), std::string::npos) << log;
  EXPECT_NE(audit_log().find("Ending application"), std::string::npos) << audit_log();
}

TEST_F(Instances, WindowPlacedFromTheStoreAndSavedOnExit)
{
  // Top-left off the desktop (-1000, 100): moved to (0, 0) with its size kept.
  for (auto [name, value] : {std::pair{"ApplicationWindowLeft", "4294966296"},
                             {"ApplicationWindowTop", "100"},
                             {"ApplicationWindowRight", "4294966796"},
                             {"ApplicationWindowBottom", "700"}})
    ASSERT_EQ(run({"zuna-settings", "set", name, value}).status, 0);
  start_first({});
  ASSERT_TRUE(wait_visible(true));
  const std::string geometry =
      output_of("xdotool search --onlyvisible --classname Rux_AppFrame getwindowgeometry --shell");
  EXPECT_NE(geometry.find("X=0\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Y=0\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("WIDTH=500\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=600\n"), std::string::npos) << geometry;

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowLeft"}).out, "0\n");
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowRight"}).out, "500\n");
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowBottom"}).out, "600\n");
}

namespace
{
constexpr uid_t kOtherUser = 65534; // nobody

// A zuna started asynchronously, its stderr kept, its message box found by its pid.
struct Started {
  GPid pid = 0;
  int err = -1;

  std::string window() const
  {
    const std::string id = output_of("xdotool search --onlyvisible --pid " + std::to_string(pid));
    return id.substr(0, id.find('\n'));
  }
  std::string wait_window() const
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(std::chrono::seconds(60));
    std::string id;
    while ((id = window()).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    return id;
  }
  // Its exit status once it ended (-1 when it did not in time) and what it wrote to stderr.
  int wait(std::string *text)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(std::chrono::seconds(60));
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    pid = 0;
    char buf[4096];
    for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;)
      text->append(buf, size_t(n));
    close(err);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class TwoUsers : public Instances
{
protected:
  void SetUp() override
  {
    Instances::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "starting as a second user needs root";
    // The global lock folder is shared like /tmp; the second user has a home of its own.
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(home / "lock", fs::perms::all | fs::perms::sticky_bit);
    other = home / "other";
    for (const char *d : {"", "run", "config", "data"}) {
      fs::create_directories(other / d);
      ASSERT_EQ(chown((other / d).c_str(), kOtherUser, kOtherUser), 0);
    }
    fs::permissions(other / "run", fs::perms::owner_all);
  }
  void TearDown() override
  {
    if (second.pid > 0) {
      kill(second.pid, SIGKILL);
      waitpid(second.pid, nullptr, 0);
    }
    Instances::TearDown();
  }

  // zuna with message boxes shown; as the other user when other_user is set.
  Started start(bool other_user, const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> args;
    std::vector<std::string> env_extra = {"-ZUNA_TEST_NO_MODAL"};
    if (other_user) {
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      for (const std::string &e :
           {"HOME=" + other.string(), "XDG_CONFIG_HOME=" + (other / "config").string(),
            "XDG_DATA_HOME=" + (other / "data").string(),
            "XDG_RUNTIME_DIR=" + (other / "run").string()})
        env_extra.push_back(e);
    }
    env_extra.insert(env_extra.end(), extra.begin(), extra.end());
    args.push_back(bin("zuna"));
    auto env = environment(env_extra);
    auto argv = pointers(args);
    auto envp = pointers(env);
    Started s;
    EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(),
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &s.pid,
                                         nullptr, nullptr, &s.err, nullptr));
    return s;
  }

  // The message box of a start that does not go on: its title, and its text on stderr.
  void expect_message_box(Started &s, const std::string &text, int status)
  {
    const std::string id = s.wait_window();
    ASSERT_FALSE(id.empty()) << "no message box";
    EXPECT_EQ(output_of("xdotool getwindowname " + id), "BRASOLIN Zuna\n");
    if (const char *dir = g_getenv("ZUNA_SHOTS")) {
      fs::create_directories(dir);
      command_ok("import -window " + id + " " + dir + "/message-" + std::to_string(status) +
                 ".png");
    }
    // OK spans the bottom of the box; a click there answers it (no window manager to focus it).
    const std::string geometry = output_of("xdotool getwindowgeometry --shell " + id);
    const auto number = [&](const char *name) {
      const size_t at = geometry.find(name);
      return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + strlen(name));
    };
    const int width = number("WIDTH="), height = number("HEIGHT=");
    EXPECT_TRUE(command_ok(("xdotool mousemove --window " + id + " " + std::to_string(width / 2) +
                            " " + std::to_string(height - 20) + " click 1")
                               .c_str()));
    std::string err;
    EXPECT_EQ(s.wait(&err), status);
    EXPECT_NE(err.find(text), std::string::npos) << err;
  }

  fs::path other;
  Started second;
};
} // namespace

// The first user starts under a strict umask; the second user's start is told the program runs
// under another account, and once the first has ended the second user can run it, whereupon
// the first user is told the same.
TEST_F(TwoUsers, EachUserIsToldAboutTheOther)
{
  const mode_t old_mask = umask(077);
  start_first({});
  umask(old_mask);
  const std::string another = "zuna: BRASOLIN Zuna is already running under another user account";
  Started s = start(true);
  expect_message_box(s, another, 0);

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  ASSERT_EQ(wait_first(60s), 0);

  second = start(true, {"ZUNA_TEST_NO_MODAL=1"});
  const fs::path socket = other / "run/BRASOLIN/dde-Zuna";
  const auto end = std::chrono::steady_clock::now() + kez_test::scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < end && !fs::exists(socket))
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(socket)) << "the other user's instance did not start";
  Started mine = start(false);
  expect_message_box(mine, another, 0);
}

// A start that can take no lock at all says so in a message box.
TEST_F(TwoUsers, NoLockShowsAMessageBox)
{
  Started s = start(false, {"ZUNA_GLOBAL_LOCK_DIR=" + (home / "missing").string()});
  expect_message_box(s, "zuna: BRASOLIN Zuna cannot start: cannot open ", 1);
}
