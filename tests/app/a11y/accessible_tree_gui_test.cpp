// A screen reader's questions: with a private session bus and an accessibility bus of the
// test's own, an assistive-technology client walks every window the user reaches — the
// signed-in main window on both tabs, each settings page, the incoming-call alert, the call
// window, and the chat window (through uiprobe) — asking every object for its name, role,
// states, extents, children and actions. The program must answer all of it and live on, with
// no critical logged; drawn controls must have a role, and buttons a name.
#include "uiprobe_probe.h"
#include "zuna_process.h"

#include <csignal>
#include <fcntl.h>

using namespace ZunaTesting;

namespace
{
constexpr char kCaller[] = "sim-caller@sim.zuna.test";

struct Answer {
  int status = -1;
  std::string out;
};

// A dbus-daemon of the test's own, at a socket in the test's folder; stopped by its pid.
class Bus
{
public:
  bool start(const std::string &config_option, const fs::path &socket)
  {
    address = "unix:path=" + socket.string();
    std::vector<std::string> args{"dbus-daemon", config_option, "--nofork", "--address=" + address};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << (error ? error->message : "");
      g_clear_error(&error);
      return false;
    }
    for (int i = 0; i < 200 && !fs::exists(socket); i++)
      std::this_thread::sleep_for(50ms);
    return fs::exists(socket);
  }
  ~Bus()
  {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string address;

private:
  GPid pid_ = 0;
};

class AccessibleTree : public ZunaProcessTest
{
protected:
  void SetUp() override
  {
    ZunaProcessTest::SetUp();
    ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "python3 (Debian's, with python3-gi) missing";
    ASSERT_TRUE(session_.start("--session", home / "session-bus"));
    // The accessibility bus as at-spi-bus-launcher runs it; its registry daemon is started by
    // the bus and ends with it.
    ASSERT_TRUE(a11y_.start("--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                            home / "a11y-bus"));
    // Children inherit these: the program, uiprobe and the client.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", session_.address.c_str(), TRUE);
    g_setenv("AT_SPI_BUS_ADDRESS", a11y_.address.c_str(), TRUE);
    g_unsetenv("NO_AT_BRIDGE");
    g_unsetenv("GTK_A11Y");
  }

  static std::string client_path()
  {
    const char *dir = g_getenv("KEZ_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/tests/app/a11y/a11y_client.py";
  }

  // The client's answer about process pid (arguments quoted by the shell's rules).
  static Answer client(pid_t pid, const std::string &args)
  {
    const std::string command =
        "/usr/bin/python3 " + client_path() + " " + std::to_string(pid) + " " + args;
    Answer a;
    gchar *out = nullptr;
    gint status = -1;
    if (g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr))
      a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    a.out = out ? out : "";
    g_free(out);
    return a;
  }

  // Walks pid's whole tree; the walk is kept as a test artefact when ZUNA_SHOTS names a folder.
  void walk(pid_t pid, const std::string &what, int min_objects)
  {
    SCOPED_TRACE(what);
    // The application registers with the bus shortly after its first window.
    Answer a;
    for (int i = 0; i < 100; i++) {
      a = client(pid, "walk");
      if (a.status != 1)
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(a.status, 0) << a.out;
    const size_t at = a.out.rfind("objects ");
    ASSERT_NE(at, std::string::npos) << a.out;
    EXPECT_GE(std::atoi(a.out.c_str() + at + 8), min_objects) << a.out;
    std::string problems;
    for (size_t p = a.out.find("problem:"); p != std::string::npos;
         p = a.out.find("problem:", p + 1))
      problems += a.out.substr(p, a.out.find('\n', p) - p) + "\n";
    EXPECT_EQ(problems, "") << a.out;
    if (const char *dir = g_getenv("ZUNA_SHOTS")) {
      fs::create_directories(dir);
      std::ofstream(fs::path(dir) / ("a11y-" + what + ".txt")) << a.out;
    }
  }

  void press(pid_t pid, const std::string &name)
  {
    const Answer a = client(pid, "press '" + name + "'");
    ASSERT_EQ(a.status, 0) << name << ": " << a.out;
  }

  // The program with its errors into a file of the test's: GLib writes criticals there.
  void start_program()
  {
    std::vector<std::string> args{
        "/bin/sh", "-c", "exec \"$0\" 2>\"" + (home / "zuna.err").string() + "\"", bin("zuna")};
    auto env = environment({"ZUNA_STUB_BACKEND=1", std::string("ZUNA_STUB_CALLER=") + kCaller});
    auto argv = pointers(args);
    auto envp = pointers(env);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                              nullptr, &pid, nullptr));
    first = pid;
  }

  bool alive() const
  {
    int status = 0;
    return first > 0 && waitpid(first, &status, WNOHANG) == 0;
  }

  std::string errors() const
  {
    std::ifstream in(home / "zuna.err", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static bool wait_window(const std::string &search)
  {
    for (int i = 0; i < 600; i++) {
      if (!command_output("xdotool search --onlyvisible " + search).empty())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Bus session_, a11y_;
};

TEST_F(AccessibleTree, EveryWindowOfTheSignedInProgramAnswersEveryQuestion)
{
  log_debug_lines();
  store_automatic_sign_in();
  start_program();
  ASSERT_TRUE(wait_for_log("Changing state from AUTO_LOGGING_IN to LOGGED_IN")) << default_log();
  ASSERT_TRUE(wait_visible(true));
  std::this_thread::sleep_for(500ms);

  walk(first, "main-my-contacts", 10);
  ASSERT_TRUE(alive()) << errors();
  press(first, "Recent calls");
  std::this_thread::sleep_for(300ms);
  walk(first, "main-recent-calls", 10);
  press(first, "My contacts");
  ASSERT_TRUE(alive()) << errors();

  // The settings dialog runs modally: the questions are answered from its own loop.
  press(first, "Settings");
  ASSERT_TRUE(wait_window("--name '^Settings$'")) << "no settings dialog";
  std::this_thread::sleep_for(300ms);
  for (int page = 0; page < 5; page++) {
    const Answer selected = client(first, "select 'list box' " + std::to_string(page));
    ASSERT_EQ(selected.status, 0) << selected.out;
    std::this_thread::sleep_for(200ms);
    walk(first, "settings-page-" + std::to_string(page), 20);
  }
  press(first, "Cancel");
  ASSERT_TRUE(alive()) << errors();

  ASSERT_EQ(kill(first, SIGUSR1), 0);
  ASSERT_TRUE(wait_window("--name '^Incoming call from:$'")) << "no alert\n" << default_log();
  std::this_thread::sleep_for(300ms);
  walk(first, "incoming-alert", 10);
  // The alert's drawn Answer button, pressed as a screen reader user would.
  press(first, "Answer");
  ASSERT_TRUE(wait_for_log("Changing state")) << default_log();
  std::this_thread::sleep_for(2s);
  walk(first, "call-window", 10);
  ASSERT_TRUE(alive()) << errors();

  ASSERT_EQ(kill(first, SIGUSR2), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0) << errors();
  EXPECT_EQ(errors().find("CRITICAL"), std::string::npos) << errors();
}

TEST_F(AccessibleTree, TheChatWindowAnswersEveryQuestion)
{
  // The GUI font of the other uiprobe tests.
  const char *source = g_getenv("KEZ_SOURCE_DIR");
  g_setenv("XDG_CONFIG_HOME", (std::string(source ? source : ".") + "/app/gui/tests/xdg").c_str(),
           TRUE);
  const std::string data = (home / "chat.json").string();
  std::ofstream(data) << R"({"own": {"display_name": "Me", "uri": "sip:me@sim.zuna.test"},
      "remote": {"display_name": "Bob", "uri": "sip:1234@sim.zuna.test"}})";
  uiprobe_test::Probe probe({"chat", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  probe.send(
      R"(feed {"op": "message_received", "args": [{"kind": "plain", "body": "hello www.zuna.test"}], "thread": true})");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"feed\"}")) << probe.seen;
  walk(probe.pid(), "chat", 10);
  probe.send("quit");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}")) << probe.seen;
  EXPECT_EQ(probe.wait(), 0);
  const std::string errors = probe.error_text();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}
} // namespace
