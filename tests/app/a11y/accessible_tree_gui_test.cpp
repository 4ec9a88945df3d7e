// A screen reader's questions: with a private session bus and an accessibility bus of the
// test's own, an assistive-technology client walks every window the user reaches — the
// signed-in main window on both tabs, each settings page, the incoming-call alert, the call
// window, the tray icon's menu, and the chat window (through uiprobe) — asking every object for its
// name, role, states, extents, children and actions. The program must answer all of it and live on,
// with no critical logged; drawn controls must have a role, and buttons a name.
#include "a11y_session.h"
#include "kez_test_time.h"
#include "kez_tray_host.h"
#include "uiprobe_probe.h"
#include "zuna_process.h"

#include <csignal>

using namespace ZunaTesting;

namespace
{
constexpr char kCaller[] = "sim-caller@sim.zuna.test";

using A11yTesting::Answer;

class AccessibleTree : public ZunaProcessTest
{
protected:
  void SetUp() override
  {
    ZunaProcessTest::SetUp();
    // Children inherit the buses' addresses: the program, uiprobe and the client.
    ASSERT_TRUE(session_.start(home));
  }
  void TearDown() override
  {
    ZunaProcessTest::TearDown();
    session_.stop();
  }

  static Answer client(pid_t pid, const std::string &args) { return A11yTesting::ask(pid, args); }

  // Walks pid's whole tree; the walk is kept as a test artefact when ZUNA_SHOTS names a folder.
  // With `expected`, the walk is repeated until every one of those lines shows in it.
  Answer walk(pid_t pid, const std::string &what, int min_objects,
              const std::vector<std::string> &expected = {})
  {
    SCOPED_TRACE(what);
    const auto complete = [&](const Answer &a) {
      for (const std::string &line : expected)
        if (a.out.find(line) == std::string::npos)
          return false;
      return a.objects() >= min_objects;
    };
    // The application registers with the bus shortly after its first window, and a window
    // just shown may still be filling.
    Answer a;
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(10s);
    while (true) {
      a = client(pid, "walk");
      if ((a.status != 1 && (a.status != 0 || complete(a))) ||
          std::chrono::steady_clock::now() > end)
        break;
      std::this_thread::sleep_for(100ms);
    }
    for (const std::string &line : expected)
      EXPECT_NE(a.out.find(line), std::string::npos) << line << "\n" << a.out;
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_GE(a.objects(), min_objects) << a.out;
    EXPECT_EQ(a.problems(), "") << a.out;
    if (const char *dir = g_getenv("ZUNA_SHOTS")) {
      fs::create_directories(dir);
      std::ofstream(fs::path(dir) / ("a11y-" + what + ".txt")) << a.out;
    }
    return a;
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
      if (!output_of("xdotool search --onlyvisible " + search).empty())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  A11yTesting::Session session_;
};

TEST_F(AccessibleTree, EveryWindowOfTheSignedInProgramAnswersEveryQuestion)
{
  log_debug_lines();
  store_automatic_sign_in();
  // A notification area for the icon, whose menu is walked too.
  kez_test::TrayHost tray((home / "trayer.log").string());
  ASSERT_TRUE(tray.start()) << "trayer did not take the tray";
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
  // The pop-up is a notification that reads who calls.
  walk(first, "incoming-alert", 10,
       {std::string("notification 'Incoming call from:'"), std::string("description='") + kCaller});
  // The alert's drawn Answer button, pressed as a screen reader user would.
  press(first, "Answer");
  ASSERT_TRUE(wait_for_log("Changing state")) << default_log();
  // The call's stage paints its controls itself: each is there with its role and name, the
  // infobar shows the caller.
  walk(first, "call-window", 10,
       {"push button 'Selfview'", "toggle button 'Microphone' states=checkable,enabled",
        "push button 'End conference'", "toggle button 'Keypad'",
        std::string("label '") + kCaller + "'"});
  ASSERT_TRUE(alive()) << errors();
  // The microphone muted through its button reads as pressed in.
  press(first, "Microphone");
  walk(first, "call-muted", 10, {"toggle button 'Microphone' states=checkable,checked,enabled"});
  // Hung up through the stage's drawn button, as a screen reader's user would: the stage's
  // poster says so.
  press(first, "End conference");
  walk(first, "call-ended", 10, {"label 'Call ended'"});

  // The call is a row of the recent calls, named as the list shows it.
  press(first, "Recent calls");
  walk(first, "main-recent-calls-after-call", 10,
       {std::string("list item '") + kCaller + "' states=enabled,focusable,selectable,"});
  ASSERT_TRUE(alive()) << errors();

  // The icon's menu, opened with a right click as a user does, then left with its first item.
  ASSERT_TRUE(tray.wait_for_icons(1)) << "the icon embeds in the tray";
  ASSERT_TRUE(kez_test::click_window(tray.icons().at(0), 3));
  walk(first, "tray-menu", 10, {"menu item 'Open Zuna' states=enabled,", "menu item 'Exit'"});
  press(first, "Open Zuna");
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
  std::ofstream(data) << R"({"show": false,
      "own": {"display_name": "Me", "uri": "sip:me@sim.zuna.test"},
      "remote": {"display_name": "Bob", "uri": "sip:1234@sim.zuna.test"}})";
  uiprobe_test::Probe probe({"chat", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  probe.send(
      R"(feed {"op": "message_received", "args": [{"kind": "plain", "body": "hello www.zuna.test"}], "thread": true})");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"feed\"}")) << probe.seen;
  probe.send(R"(feed {"op": "show", "args": [true]})");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"feed\"}")) << probe.seen;
  probe.send("settle");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"settle\"}")) << probe.seen;
  walk(probe.pid(), "chat", 10);
  probe.send("quit");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}")) << probe.seen;
  EXPECT_EQ(probe.wait(), 0);
  const std::string errors = probe.error_text();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}
} // namespace
