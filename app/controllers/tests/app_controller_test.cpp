// The application controller: sessions on the framework's simulated back end, the upgrade
// version check and the auto-start entry (read back by GIO's own desktop-entry parser).
#include "app_controller.h"
#include "shell_support.h"
#include "signin_support.h"

#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Rux;
using namespace SigninTest;
namespace fs = std::filesystem;

namespace
{
std::string g_home;

const auto *g_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateHome("zuna-signin", g_home));

class FakeApplicationUI : public IApplicationUI
{
public:
  std::atomic<int> wakes{0}, exits{0};
  void show_main_window(bool) override {}
  void wake_dispatcher() override { ++wakes; }
  void request_exit() override { ++exits; }
  void reserved() override {}
  void show_signed_in_layout() override {}
};

class FakeDispatch : public IConferenceDispatchControl
{
public:
  bool accept = false;
  int conferences = 0, chats = 0;
  bool dispatch_conference(Kez::Conference *) override
  {
    ++conferences;
    return accept;
  }
  bool open_chat(Kez::ImConference *) override
  {
    ++chats;
    return accept;
  }
  bool open_incoming_chat(Kez::ImConference *) override { return accept; }
};

// The Exec value as a desktop-entry reader sees it (string escapes undone).
std::string exec_of(const std::string &desktop_file)
{
  GKeyFile *file = g_key_file_new();
  std::string exec = "<unreadable>";
  if (g_key_file_load_from_file(file, desktop_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar *value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    exec = value ? value : "<none>";
    g_free(value);
  }
  g_key_file_free(file);
  return exec;
}
} // namespace

TEST(UpgradeVersion, ComparedNumberByNumber)
{
  const std::pair<const char *, bool> cases[] = {
      {"4.0.1.7438", false},
      {"4.0.1.7439", true},
      {"4.1.0.0", true},
      {"5.0.0.0", true},
      {"4.0.0.9999", false},
      {"3.9.9.9999", false},
      {"4-0-1-7439", true},
      {"4.0.1", false},
      {"", false},
      {"four", false},
      {"4.0.1.x", false},
      {"4.0.1.", false},
      {"-1.0.0.0", false},
      {" 5.0.0.0", false},
      {"4..0.1.7439", false},
      {"4.0.1.7439 beta", true},
      {"4294967295.0.0.0", true},
      {"4294967296.0.0.0", false},
      {"4.0.1.99999999999999999999", false},
  };
  for (const auto &[offered, newer] : cases)
    EXPECT_EQ(is_newer_version(offered), newer) << offered;
}

TEST(Autostart, CommandQuotesThePathUnlessItIsQuoted)
{
  EXPECT_EQ(autostart_command("/usr/bin/zuna"), "\"/usr/bin/zuna\" /logon");
  EXPECT_EQ(autostart_command("\"/opt/zuna/zuna\""), "\"/opt/zuna/zuna\" /logon");
  EXPECT_EQ(autostart_command("/opt/my \"z\" $x/zuna"), "\"/opt/my \\\"z\\\" \\$x/zuna\" /logon");
}

TEST(Autostart, EntryStartsTheProgramAtLogOnAndIsRemoved)
{
  const std::string config = g_home + "/autostart-test";
  const std::string file = config + "/autostart/zuna.desktop";
  // Paths a desktop entry must escape; the program must exist for GIO to accept the entry.
  for (const std::string name : {"zuna", "my zuna", "\"zuna\" $HOME \\ `x`"}) {
    const std::string program = g_home + "/bin/" + name;
    fs::create_directories(g_home + "/bin");
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(set_autostart(true, program, config)) << name;
    GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << name;
    gchar **argv = nullptr;
    ASSERT_TRUE(
        g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
    ASSERT_EQ(g_strv_length(argv), 2u);
    EXPECT_EQ(argv[0], program);
    EXPECT_STREQ(argv[1], "/logon");
    g_strfreev(argv);
    g_object_unref(info);
  }
  // The plain path shows the designed line.
  ASSERT_TRUE(set_autostart(true, g_home + "/bin/zuna", config));
  EXPECT_EQ(exec_of(file), "\"" + g_home + "/bin/zuna\" /logon");
  EXPECT_EQ(std::distance(fs::directory_iterator(config + "/autostart"), fs::directory_iterator()),
            1)
      << "replaced in place, no temporary file left";

  // A percent sign is doubled: a single one would start a field code.
  ASSERT_TRUE(set_autostart(true, "/opt/100%/zuna", config));
  EXPECT_EQ(exec_of(file), "\"/opt/100%%/zuna\" /logon");

  ASSERT_TRUE(set_autostart(true, g_home + "/bin/zuna", config));
  EXPECT_FALSE(set_autostart(true, g_home + "/bin/zu\nna", config)) << "no line breaks";
  EXPECT_EQ(exec_of(file), "\"" + g_home + "/bin/zuna\" /logon") << "the old entry stays";
  EXPECT_TRUE(set_autostart(false, "", config));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(set_autostart(false, "", config)) << "removing what is not there";

  // The installed program by default: this test runs from the build folder, so none is written
  // and an entry there stays.
  EXPECT_FALSE(set_autostart(true, "", config));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(set_autostart(true, g_home + "/bin/zuna", config));
  EXPECT_FALSE(set_autostart(true, "", config));
  EXPECT_EQ(exec_of(file), "\"" + g_home + "/bin/zuna\" /logon");
}

class AppControllerTest : public ::testing::Test
{
protected:
  AppControllerTest()
  {
    controller = std::make_unique<AppController>(&dispatch, nullptr, nullptr, &clock,
                                                 g_home + "/machine-id");
    controller->set_application_ui(&app_ui);
    controller->set_login_ui(&ui);
    controller->set_login_ui_listener(&ui);
    controller->start();
  }
  ~AppControllerTest() override
  {
    controller.reset();
    pump();
  }
  bool signed_in()
  {
    return pump_until([&] { return ui.has("signed in"); });
  }

  LogRecorder log;
  FakeClock clock;
  FakeUI ui;
  FakeApplicationUI app_ui;
  FakeDispatch dispatch;
  std::unique_ptr<AppController> controller;
};

TEST_F(AppControllerTest, SignInAndOutOnTheSimulatedBackEnd)
{
  controller->sign_in(*make_config("alice", "pw-not-logged", "sim.zuna.test"));
  EXPECT_EQ(controller->get_state(), MANUAL_LOGGING_IN);
  ASSERT_TRUE(signed_in());
  EXPECT_EQ(controller->get_state(), LOGGED_IN);
  ASSERT_NE(controller->persona(), nullptr);
  EXPECT_EQ(controller->persona()->get_state(), Kez::PersonaState::Started);
  EXPECT_EQ(controller->get_user_name(), "alice");
  EXPECT_TRUE(Kez::StubFactory::is_stub_factory(controller->factory()));

  controller->sign_out();
  EXPECT_EQ(controller->get_state(), CANCELLING);
  ASSERT_TRUE(pump_until([&] { return ui.has("signed out"); }));
  EXPECT_EQ(controller->get_state(), LOGGED_OUT);
  EXPECT_EQ(log.matching("LoginController: Changing state").size(), 5u);
  EXPECT_TRUE(log.matching("pw-not-logged").empty());
}

TEST_F(AppControllerTest, SigningInAgainReplacesPersonaAndFactory)
{
  controller->sign_in(*make_config("alice", "pw", "sim.zuna.test"));
  ASSERT_TRUE(signed_in());
  Kez::Persona earlier(*controller->persona()); // a reference of our own
  const int before = earlier.ref_count();
  controller->sign_out();
  ASSERT_TRUE(pump_until([&] { return ui.has("signed out"); }));
  ui.calls.clear();
  controller->sign_in(*make_config("bob", "pw", "sim.zuna.test"));
  ASSERT_TRUE(signed_in());
  EXPECT_NE(*controller->persona(), earlier);
  EXPECT_LT(earlier.ref_count(), before) << "the controller let go of the earlier persona";
  EXPECT_EQ(earlier.ref_count(), 1);
  EXPECT_EQ(controller->get_user_name(), "bob");
}

TEST_F(AppControllerTest, DelegatesStoreFirstAndWorkWithoutAPersona)
{
  EXPECT_FALSE(controller->call_contact(Kez::Contact("sip:bob@sim.zuna.test")));
  EXPECT_FALSE(controller->chat_with_contact(Kez::Contact("sip:bob@sim.zuna.test")));
  Glib::ustring url;
  EXPECT_FALSE(controller->is_upgrade_available(url));
  TextList names{"stale"};
  controller->get_audio_input_devices(names);
  EXPECT_TRUE(names.empty());

  controller->set_camera_mute(true); // nobody signed in: no account to store it for
  EXPECT_FALSE(controller->is_camera_mute());

  controller->sign_in(*make_config("alice", "pw", "sim.zuna.test"));
  ASSERT_TRUE(signed_in());
  controller->set_microphone_mute(true);
  controller->set_speaker_level(30);
  EXPECT_TRUE(controller->is_microphone_mute()) << "asked of the persona";
  EXPECT_TRUE(controller->settings().microphone_muted());
  EXPECT_EQ(controller->get_speaker_level(), 30);
  EXPECT_EQ(controller->settings().speaker_volume(), 30);
  dispatch.accept = false;
  EXPECT_FALSE(controller->call_contact(Kez::Contact("sip:bob@sim.zuna.test")));
  EXPECT_EQ(dispatch.conferences, 1);
  EXPECT_FALSE(controller->is_upgrade_available(url)) << "the simulated server offers none";

  controller->notify_pending_events();
  EXPECT_EQ(app_ui.wakes, 1);
  controller->on_exit_request();
  EXPECT_EQ(app_ui.exits, 1);
}

TEST_F(AppControllerTest, SignOutOfAPersonaThatStoppedOnItsOwnStillEnds)
{
  controller->sign_in(*make_config("alice", "pw", "sim.zuna.test"));
  ASSERT_TRUE(signed_in());
  controller->persona()->close(); // stopped without a report
  ASSERT_EQ(controller->persona()->get_state(), Kez::PersonaState::Stopped);
  controller->sign_out();
  EXPECT_EQ(controller->get_state(), CANCELLING);
  ASSERT_TRUE(pump_until([&] { return ui.has("signed out"); }));
  EXPECT_EQ(controller->get_state(), LOGGED_OUT);
}

// Run from the build folder, "On" writes no entry (the installed program's own is checked by
// the install test); "Off" removes one an installed copy wrote.
TEST_F(AppControllerTest, StoredAutoStartFollowsTheSettings)
{
  const std::string entry = g_home + "/config/autostart/zuna.desktop";
  controller->sign_in(*make_config("alice", "pw", "sim.zuna.test"));
  ASSERT_TRUE(signed_in());
  controller->settings().store_settings_values({{"AutoStartAtLogon", Glib::ustring("On")}});
  EXPECT_FALSE(fs::exists(entry)) << "written for a program in its build folder";
  // An entry an installed copy wrote: "On" leaves it, "Off" removes it.
  ASSERT_TRUE(set_autostart(true, "/usr/bin/zuna"));
  controller->settings().store_settings_values({{"AutoStartAtLogon", Glib::ustring("On")}});
  EXPECT_EQ(exec_of(entry), "\"/usr/bin/zuna\" /logon");
  controller->settings().store_settings_values({{"AutoStartAtLogon", Glib::ustring("Off")}});
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(set_autostart(true, "/usr/bin/zuna"));
  controller->sign_out();
  ASSERT_TRUE(pump_until([&] { return ui.has("signed out"); }));
  controller->apply_settings(); // nobody signed in: the entry stays as it is
  EXPECT_TRUE(fs::exists(entry));
}

// The framework opens the account's contacts and recent calls as the sign-in succeeds, before
// anyone counts as signed in: a real factory gets the files of the account being signed in.
TEST_F(AppControllerTest, ARealFactoryGetsTheFilesOfTheAccountBeingSignedIn)
{
  g_unsetenv("ZUNA_STUB_BACKEND");
  ScopeGuard stub([] { g_setenv("ZUNA_STUB_BACKEND", "1", TRUE); });
  // Nobody answers at port 9 of the loopback: the sign-in never succeeds here.
  controller->sign_in(*make_config("carol", "pw", "files.zuna.test", "127.0.0.1:9"));
  ASSERT_TRUE(Kez::SipFactory::is_sip_factory(controller->factory()));
  auto *sip = static_cast<Kez::SipFactory *>(controller->factory());
  const std::string account = g_home + "/config/BRASOLIN/Zuna/2.0/carol@files.zuna.test/";
  EXPECT_EQ(sip->recent_calls_file.get(), account + "recentcalls.xml");
  EXPECT_EQ(sip->my_contacts_file.get(), account + "mycontacts.xml");
  EXPECT_EQ(sip->bitrate_history_file.get(), g_home + "/data/BRASOLIN/Zuna/2.0/bitratehistory.xml");

  // Changed settings while the sign-in runs keep the account's files.
  controller->apply_settings();
  EXPECT_EQ(sip->recent_calls_file.get(), account + "recentcalls.xml");
  controller->sign_out();
}
