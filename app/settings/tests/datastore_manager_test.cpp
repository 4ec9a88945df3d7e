#include "datastore_manager.h"

#include "BootstrapConfig.h"
#include "Configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kez_temp_files.h"

using namespace Rux::Settings;
namespace fs = std::filesystem;

namespace
{
// Removed when the tests end.
const KezTempDir g_home("zuna-manager");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "xdg").c_str(), 1);
  return root;
}();

class SignedIn : public Rux::ILoggedInProvider
{
public:
  Glib::ustring user, domain;
  Glib::ustring get_user_name() override { return user; }
  Glib::ustring get_domain() override { return domain; }
  bool is_logged_in() override { return !user.empty(); }
};

class Configurations : public Rux::IConfigurationProvider
{
public:
  int applied = 0;
  int provisioned_in = 0, provisioned_out = 0, user_in = 0;
  std::string provisioned_resolution;
  Kez::Configuration *get_user_configuration() override
  {
    auto *c = new Kez::Configuration();
    c->max_in_bandwidth.set(user_in);
    return c;
  }
  Kez::Configuration *get_provisioned_configuration() override
  {
    auto *c = new Kez::Configuration();
    c->max_in_bandwidth.set(provisioned_in);
    c->max_out_bandwidth.set(provisioned_out);
    c->resolution_preferences.set(provisioned_resolution);
    return c;
  }
  void apply_settings() override { ++applied; }
};

class Manager : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (const char *d : {"config", "data", "xdg"})
      fs::remove_all(g_root / d);
    std::ofstream(g_root / "machine-id") << "0123456789abcdef0011223344556677\n";
  }
  void sign_in() { who.user = "alice", who.domain = "example.org"; }
  std::unique_ptr<Kez::BootstrapConfig> bootstrap()
  {
    return std::unique_ptr<Kez::BootstrapConfig>(manager.get_bootstrap_config());
  }
  void store(const ValueMap &m) { ASSERT_TRUE(manager.product_store().save(m)); }
  void store_account(const ValueMap &m)
  {
    auto account = manager.product_store().open_account("alice", "example.org");
    ASSERT_TRUE(account && account->save(m));
  }

  SignedIn who;
  Configurations configurations;
  DatastoreManager manager{&configurations, &who, (g_root / "machine-id").string()};
};
}  // namespace

TEST_F(Manager, WindowsUserNameWins)
{
  store({{"UseWindowsUsername", 1ul}, {"Username", Glib::ustring("bob")},
         {"Password", Glib::ustring("secret")}});
  auto config = bootstrap();
  EXPECT_EQ(config->user.get(), g_get_user_name());
  EXPECT_EQ(config->password.get(), "");
  EXPECT_TRUE(config->system_auth.get());
  EXPECT_FALSE(manager.user_name_editable());

  Glib::ustring user;
  bool stored = true;
  int presence = 0;
  manager.get_stored_login(user, stored, presence);
  EXPECT_EQ(user, g_get_user_name());
  EXPECT_FALSE(stored) << "the password is not offered for a logon name";

  store({{"UseWindowsUsername", 0ul}});
  config = bootstrap();
  EXPECT_EQ(config->user.get(), "bob");
  EXPECT_EQ(config->password.get(), "secret");
  EXPECT_FALSE(config->system_auth.get());
  manager.get_stored_login(user, stored, presence);
  EXPECT_EQ(user, "bob");
  EXPECT_TRUE(stored);
}

TEST_F(Manager, Presence)
{
  struct Case { Value stored; int initial, login; };
  const Case cases[] = {{7ul, 1, 7}, {0xfffffffful, 1, -1}, {0ul, 0, 0}, {3ul, 3, 3},
                        {Value{}, 1, -1}};
  for (const auto &c : cases) {
    store({{"Presence", c.stored}});
    EXPECT_EQ(bootstrap()->initial_presence.get(), c.initial);
    Glib::ustring user;
    bool stored = false;
    int presence = 99;
    manager.get_stored_login(user, stored, presence);
    EXPECT_EQ(presence, c.login);
  }
}

TEST_F(Manager, RememberOptions)
{
  struct Case { Value auto_sign_in; bool automatic; };
  const Case cases[] = {{Value{}, true}, {Glib::ustring("OFF"), true}, {Glib::ustring("off"), false},
                        {Glib::ustring("Off"), false}, {Glib::ustring("On"), true}};
  for (const auto &c : cases) {
    store({{"AutoSignIn", c.auto_sign_in}});
    bool u = false, p = false, a = !c.automatic;
    manager.get_remember_options(u, p, a);
    EXPECT_TRUE(u);
    EXPECT_TRUE(p);
    EXPECT_EQ(a, c.automatic);
  }
  manager.store_remember_options(true, false, false);
  bool u = false, p = true, a = true;
  manager.get_remember_options(u, p, a);
  EXPECT_TRUE(u);
  EXPECT_FALSE(p);
  EXPECT_FALSE(a);
}

TEST_F(Manager, ClientIdMadeOnceAndKept)
{
  EXPECT_EQ(bootstrap()->client_id.get(), "S-1-5-21-19088743-2309737967-1122867");
  std::ofstream(g_root / "machine-id") << "ffffffffffffffffffffffffffffffff\n";
  EXPECT_EQ(bootstrap()->client_id.get(), "S-1-5-21-19088743-2309737967-1122867");
  fs::remove(g_root / "machine-id");
  store({{"ClientId", Value{}}});
  EXPECT_EQ(bootstrap()->client_id.get(), "") << "no machine id: empty, nothing stored";
}

TEST_F(Manager, EmptyPolicyKeepsDefaultEmptyDomainIsSet)
{
  const std::string policy = Kez::BootstrapConfig().encryption_policy.get();
  store({{"EncryptionPolicy", Glib::ustring("")}, {"Domain", Glib::ustring("")},
         {"TurnServerPassword", Glib::ustring("")}});
  auto config = bootstrap();
  EXPECT_EQ(config->encryption_policy.get(), policy);
  EXPECT_EQ(config->domain.get(), "");
  store({{"EncryptionPolicy", Glib::ustring("Required")}, {"Domain", Glib::ustring("example.org")},
         {"EnableH224", 0ul}, {"EnableIce", 5ul}, {"TurnServerPassword", Glib::ustring("t")}});
  config = bootstrap();
  EXPECT_EQ(config->encryption_policy.get(), "Required");
  EXPECT_EQ(config->domain.get(), "example.org");
  EXPECT_FALSE(config->enable_h224.get());
  EXPECT_TRUE(config->enable_bfcp.get());
  EXPECT_TRUE(config->enable_ice.get());
  EXPECT_TRUE(config->use_provisioning.get());
  EXPECT_FALSE(config->tls_verify.get());
  EXPECT_EQ(config->turn_server_password.get(), "t");
}

TEST_F(Manager, Ringtone)
{
  sign_in();
  for (auto [stored, read] : {std::pair{5ul, 2}, {1ul, 1}, {0ul, 0}, {2ul, 2}}) {
    store_account({{"Ringtone", stored}});
    EXPECT_EQ(manager.ringtone(), read);
  }
}

TEST_F(Manager, AccountValuesWhileSignedOut)
{
  sign_in();
  store_account({{"SpeakerMute", 1ul}, {"SpeakerVolume", 80ul}, {"Ringtone", 1ul},
                 {"TrayNotifications", 0ul}, {"AudioInputDevice", Glib::ustring("Mic")}});
  EXPECT_TRUE(manager.speaker_muted());
  EXPECT_EQ(manager.speaker_volume(), 80);
  EXPECT_FALSE(manager.tray_notifications());

  who.domain = "";  // half an account is none
  EXPECT_FALSE(manager.speaker_muted());
  EXPECT_EQ(manager.speaker_volume(), 50);
  EXPECT_EQ(manager.ringtone(), 0);
  EXPECT_TRUE(manager.tray_notifications());
  EXPECT_TRUE(manager.notifications_when_in_call());
  Glib::ustring device = "unchanged";
  manager.audio_input_device(device);
  EXPECT_EQ(device, "unchanged");
  std::string path;
  EXPECT_FALSE(manager.recent_calls_path(path));
  EXPECT_TRUE(manager.bitrate_history_path(path));
  manager.store_speaker_mute(false);
  manager.set_hide_min_in_call_notification();
  manager.store_settings_values({{"Ringtone", 0ul}});
  EXPECT_EQ(configurations.applied, 0);
  ValueMap values;
  manager.read_settings_values(values);
  EXPECT_FALSE(values.count("Ringtone"));

  sign_in();
  EXPECT_TRUE(manager.speaker_muted()) << "the signed-out write was ignored";
  EXPECT_FALSE(manager.hide_min_in_call_notification());
  EXPECT_EQ(manager.ringtone(), 1);
  manager.audio_input_device(device);
  EXPECT_EQ(device, "Mic");
  ASSERT_TRUE(manager.recent_calls_path(path));
  EXPECT_EQ(path, (g_root / "config/BRASOLIN/Zuna/2.0/alice@example.org/recentcalls.xml").string());
}

TEST_F(Manager, LoginStoreAndClear)
{
  const Glib::ustring user = "bob", password = "pw";
  manager.store_login(&user, &password, 2);
  EXPECT_EQ(configurations.applied, 1);
  Glib::ustring got;
  EXPECT_TRUE(manager.get_password(got));
  EXPECT_EQ(got, "pw");
  manager.store_login(&user, nullptr, 0);
  EXPECT_FALSE(manager.get_password(got)) << "a null password deletes the stored one";
  manager.store_login(&user, &password, 0);
  manager.store_servers("in", "ex", "example.org");
  manager.clear_login();
  bool stored = true;
  int presence = 0;
  Glib::ustring name = "x";
  manager.get_stored_login(name, stored, presence);
  EXPECT_EQ(name, "x") << "no user name stored: unchanged";
  EXPECT_FALSE(stored);
  EXPECT_EQ(presence, -1);
  Glib::ustring in, ex, domain;
  manager.get_servers(in, ex, domain);
  EXPECT_EQ(domain, "example.org");
  manager.clear_all_login();
  domain = "kept";
  manager.get_servers(in, ex, domain);
  EXPECT_EQ(domain, "kept");
}

TEST_F(Manager, WindowRects)
{
  EXPECT_EQ(manager.get_application_window_rect().right, 0);
  manager.set_application_window_rect({-1200, 10, -200, 700});
  const WindowRect r = manager.get_application_window_rect();
  EXPECT_EQ(r.left, -1200);
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.right, -200);
  EXPECT_EQ(r.bottom, 700);
  EXPECT_EQ(manager.get_video_window_rect().left, 0);

  // Stored extremes come back clamped, so that right - left cannot overflow.
  store({{"VideoWindowLeft", 0x80000000ul}, {"VideoWindowTop", 0x7ffffffful},
         {"VideoWindowRight", 0x7ffffffful}, {"VideoWindowBottom", 0x80000000ul}});
  const WindowRect v = manager.get_video_window_rect();
  EXPECT_EQ(v.left, -kWindowCoordinateLimit);
  EXPECT_EQ(v.top, kWindowCoordinateLimit);
  EXPECT_EQ(v.right, kWindowCoordinateLimit);
  EXPECT_EQ(v.bottom, -kWindowCoordinateLimit);
  EXPECT_EQ(v.right - v.left, 2 * kWindowCoordinateLimit);
}

TEST_F(Manager, SettingsDialogMaps)
{
  configurations.provisioned_in = 768;
  configurations.provisioned_out = 0;
  configurations.user_in = 512;
  sign_in();
  store_account({{"Ringtone", 2ul}, {"VideoInputDevice", Glib::ustring("Cam")}});
  ValueMap current;
  manager.read_settings_values(current);
  EXPECT_EQ(std::get<unsigned long>(current["Ringtone"]), 2ul);
  EXPECT_EQ(std::get<unsigned long>(current["NotificationsWhenInCall"]), 1ul);
  EXPECT_EQ(std::get<Glib::ustring>(current["VideoInputDevice"]), "Cam");
  EXPECT_FALSE(current.count("AudioInputDevice"));
  EXPECT_EQ(std::get<unsigned long>(current["MaxInBandwidth"]), 512ul) << "the lower of the two";

  ValueMap defaults;
  manager.read_default_values(defaults);
  EXPECT_EQ(std::get<unsigned long>(defaults["Ringtone"]), 0ul);
  EXPECT_EQ(std::get<unsigned long>(defaults["MaxInBandwidth"]), 768ul);
  EXPECT_EQ(std::get<unsigned long>(defaults["MaxOutBandwidth"]), 0ul);
  EXPECT_FALSE(defaults.count("AudioInputDevice")) << "the device list never travels in a map";

  manager.store_settings_values({{"Ringtone", 1ul}, {"Username", Glib::ustring("mallory")}});
  EXPECT_EQ(configurations.applied, 1);
  EXPECT_EQ(manager.ringtone(), 1);
  Glib::ustring user = "none";
  bool stored;
  int presence;
  manager.get_stored_login(user, stored, presence);
  EXPECT_EQ(user, "none") << "product names are not stored from the dialog";
}

TEST_F(Manager, MergeUserConfiguration)
{
  Kez::Configuration c;
  c.mtu.set(1400);
  EXPECT_FALSE(manager.merge_user_configuration(c));
  EXPECT_EQ(c.mtu.get(), 1400);
  sign_in();
  store({{"MTU", 1200ul}, {"Vevo", Glib::ustring("On")}});
  store_account({{"MaxOutBandwidth", 2048ul}});
  c.simulcast.set("On");
  ASSERT_TRUE(manager.merge_user_configuration(c));
  EXPECT_EQ(c.mtu.get(), 1200);
  EXPECT_EQ(c.vevo.get(), "On");
  EXPECT_EQ(c.max_out_bandwidth.get(), 2048);
  EXPECT_EQ(c.max_in_bandwidth.get(), 0);
  EXPECT_EQ(c.simulcast.get(), "") << "absent values clear the property";
}
