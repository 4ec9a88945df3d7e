#include "datastore.h"
#include "dataprotect.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kez_temp_files.h"

using namespace Rux::Settings;
namespace fs = std::filesystem;
using Port::Registry::Hive;

namespace
{
// Removed when the tests end.
const KezTempDir g_home("zuna-settings");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "xdg").c_str(), 1);
  return root;
}();

const std::string kKey = "Software\\BRASOLIN\\Zuna\\2.0";

class Datastore : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (const char *d : {"config", "data", "xdg"})
      fs::remove_all(g_root / d);
  }
  static void write_text(const fs::path &p, const std::string &text)
  {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  RegistryDatastore store{"BRASOLIN", "Zuna"};
};

Glib::ustring text_of(const Value &v)
{
  auto *t = std::get_if<Glib::ustring>(&v);
  return t ? *t : Glib::ustring("<not text>");
}
}  // namespace

TEST_F(Datastore, Tables)
{
  EXPECT_EQ(product_value_table().size(), 38u);
  EXPECT_EQ(account_value_table().size(), 18u);
  EXPECT_EQ(account_value_table().at("RecentCallsSeen"), ValueKind::Number);
  EXPECT_EQ(product_value_table().at("Password"), ValueKind::ProtectedText);
  EXPECT_EQ(product_value_table().at("TurnServerPassword"), ValueKind::Text);
  EXPECT_EQ(store.key(), kKey);
}

TEST_F(Datastore, KindsAreCheckedOnRead)
{
  write_text(g_root / "config/BRASOLIN/user.reg",
             "[" + kKey + "]\nPresence=sz:3\nUsername=dword:5\nDomain=expand_sz:%D%\n"
             "Password=sz:plain\nMTU=dword:1400\nNotInTable=sz:x\n");
  ValueMap v = store.read_all();
  EXPECT_EQ(v.size(), 38u);
  EXPECT_TRUE(is_empty(v["Presence"]));
  EXPECT_TRUE(is_empty(v["Username"]));
  EXPECT_EQ(text_of(v["Domain"]), "%D%");  // unexpanded
  EXPECT_TRUE(is_empty(v["Password"]));     // a password is never read from plain text
  EXPECT_EQ(std::get<unsigned long>(v["MTU"]), 1400u);
  EXPECT_EQ(v.count("NotInTable"), 0u);
}

TEST_F(Datastore, SaveWritesDeletesAndIgnores)
{
  ASSERT_TRUE(store.save({{"Username", Glib::ustring("alice")}, {"Presence", 2ul},
                          {"Password", Glib::ustring("pässword")}, {"Unknown", 1ul}}));
  ValueMap v = store.read_all();
  EXPECT_EQ(text_of(v["Username"]), "alice");
  EXPECT_EQ(std::get<unsigned long>(v["Presence"]), 2u);
  EXPECT_EQ(text_of(v["Password"]), "pässword");
  Port::Registry::Values raw;
  ASSERT_TRUE(Port::Registry::read_key(Hive::CurrentUser, kKey, &raw));
  EXPECT_EQ(raw.count("Unknown"), 0u);
  EXPECT_EQ(raw["Password"].type, Port::Registry::Value::Type::Binary);

  // An empty value deletes; a name left out stays; a text in a number's place deletes it.
  ASSERT_TRUE(store.save({{"Username", Value{}}, {"Presence", Glib::ustring("x")}}));
  v = store.read_all();
  EXPECT_TRUE(is_empty(v["Username"]));
  EXPECT_TRUE(is_empty(v["Presence"]));
  EXPECT_EQ(text_of(v["Password"]), "pässword");

  // Numbers beyond 32 bits are refused, never cut.
  EXPECT_FALSE(store.save({{"MTU", 0x100000000ul}}));
  EXPECT_TRUE(is_empty(store.read_all()["MTU"]));
}

TEST_F(Datastore, FailedProtectionDeletesStoredPassword)
{
  ASSERT_TRUE(store.save({{"Password", Glib::ustring("old")}}));
  fs::remove(Port::DataProtect::key_file());
  fs::create_directory(Port::DataProtect::key_file());  // the key cannot be read or made
  EXPECT_FALSE(store.save({{"Password", Glib::ustring("new")}}));
  Port::Registry::Values raw;
  ASSERT_TRUE(Port::Registry::read_key(Hive::CurrentUser, kKey, &raw));
  EXPECT_EQ(raw.count("Password"), 0u);
}

TEST_F(Datastore, ForeignPasswordReadsAsAbsent)
{
  ASSERT_TRUE(store.save({{"Password", Glib::ustring("mine")}}));
  fs::remove(Port::DataProtect::key_file());  // as if copied from another user or machine
  EXPECT_TRUE(is_empty(store.read_all()["Password"]));
}

// One corrupt line in the middle of the file keeps the account and its stored password.
TEST_F(Datastore, CorruptLineKeepsAccountAndPassword)
{
  ASSERT_TRUE(store.save({{"Username", Glib::ustring("alice")},
                          {"Domain", Glib::ustring("example.org")},
                          {"Password", Glib::ustring("pässword")},
                          {"Presence", 2ul}}));
  const fs::path file = g_root / "config/BRASOLIN/user.reg";
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t middle = text.find("Password=");
  ASSERT_NE(middle, std::string::npos) << text;
  text.insert(middle, "\x01\x02 half-written line\n");
  write_text(file, text);

  ValueMap v = store.read_all();
  EXPECT_EQ(text_of(v["Username"]), "alice");
  EXPECT_EQ(text_of(v["Domain"]), "example.org");
  EXPECT_EQ(text_of(v["Password"]), "pässword");
  EXPECT_EQ(std::get<unsigned long>(v["Presence"]), 2u);
}

TEST_F(Datastore, MachineFillsWhatTheUserLacksButNeverAccounts)
{
  write_text(g_root / "xdg/BRASOLIN/machine.reg",
             "[" + kKey + "]\nAutoSignIn=sz:Off\nDomain=sz:corp\n"
             "[" + kKey + "\\alice@example.org]\nRingtone=dword:2\n");
  ValueMap v = store.read_all();
  EXPECT_EQ(text_of(v["AutoSignIn"]), "Off");
  ASSERT_TRUE(store.save({{"AutoSignIn", Glib::ustring("On")}}));
  v = store.read_all();
  EXPECT_EQ(text_of(v["AutoSignIn"]), "On");
  EXPECT_EQ(text_of(v["Domain"]), "corp");
  // Entries holding a value are left as they are.
  ValueMap given{{"Domain", Glib::ustring("mine")}};
  store.load(given);
  EXPECT_EQ(text_of(given["Domain"]), "mine");

  auto account = store.open_account("alice", "example.org");
  ASSERT_TRUE(account);
  EXPECT_TRUE(is_empty(account->read_all()["Ringtone"]));
  ASSERT_TRUE(account->save({{"Ringtone", 1ul}, {"Username", Glib::ustring("not here")}}));
  EXPECT_EQ(std::get<unsigned long>(account->read_all()["Ringtone"]), 1u);
  Port::Registry::Values raw;
  ASSERT_TRUE(Port::Registry::read_key(Hive::CurrentUser, kKey + "\\alice@example.org", &raw));
  EXPECT_EQ(raw.size(), 1u);
}

TEST_F(Datastore, FoldersAndAccountNames)
{
  EXPECT_EQ(store.local_folder(), (g_root / "data/BRASOLIN/Zuna/2.0").string());
  EXPECT_EQ(store.local_folder("Logs"), (g_root / "data/BRASOLIN/Zuna/2.0/Logs").string());
  EXPECT_TRUE(fs::is_directory(g_root / "data/BRASOLIN/Zuna/2.0/Logs"));
  EXPECT_EQ(store.roaming_folder("a\\b"), (g_root / "config/BRASOLIN/Zuna/2.0/a/b").string());
  EXPECT_EQ(store.local_folder(".."), "");
  EXPECT_EQ(store.local_folder("a\\..\\..\\x"), "");

  auto account = store.open_account("alice", "example.org");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->roaming_folder(),
            (g_root / "config/BRASOLIN/Zuna/2.0/alice@example.org").string());
  struct Case { const char *user, *domain; bool ok; };
  for (const Case &c : {Case{"bob", "b.org", true}, Case{"..", "b.org", false},
                        Case{"a/b", "c", false}, Case{"a", "..", false}, Case{"", "c", false},
                        Case{"a]", "c", false}, Case{"a\\b", "c", false}})
    EXPECT_EQ(store.open_account(c.user, c.domain) != nullptr, c.ok) << c.user << "@" << c.domain;

  ASSERT_TRUE(store.save({{"Username", Glib::ustring("x")}}));
  ASSERT_TRUE(account->save({{"Ringtone", 1ul}}));
  ASSERT_TRUE(store.remove_all());
  EXPECT_TRUE(is_empty(store.read_all()["Username"]));
  EXPECT_TRUE(is_empty(account->read_all()["Ringtone"]));
  EXPECT_FALSE(fs::exists(g_root / "data/BRASOLIN"));
  EXPECT_FALSE(fs::exists(g_root / "config/BRASOLIN/Zuna"));
  EXPECT_TRUE(fs::exists(g_root / "config/BRASOLIN/user.reg"));  // the maker folder is not empty
}

TEST_F(Datastore, ClientIdMadeOnceFromMachineId)
{
  EXPECT_EQ(client_id_from_machine_id("0000000100000002ffffffff00000000\n"),
            "S-1-5-21-1-2-4294967295");
  EXPECT_EQ(client_id_from_machine_id("xyz"), "");
  EXPECT_EQ(client_id_from_machine_id(std::string(33, 'a')), "");

  EXPECT_EQ(ensure_client_id(store, (g_root / "missing").string()), "");
  EXPECT_TRUE(is_empty(store.read_all()["ClientId"]));

  const fs::path id_file = g_root / "machine-id";
  write_text(id_file, "0000000a0000000b0000000c0000000d\n");
  EXPECT_EQ(ensure_client_id(store, id_file), "S-1-5-21-10-11-12");
  write_text(id_file, "0000000f0000000f0000000f0000000f\n");
  EXPECT_EQ(ensure_client_id(store, id_file), "S-1-5-21-10-11-12");  // stored once
  EXPECT_EQ(text_of(store.read_all()["ClientId"]), "S-1-5-21-10-11-12");
}
