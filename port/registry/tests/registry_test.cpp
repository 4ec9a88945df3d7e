#include "registry.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <ctime>
#include <unistd.h>

#include "kez_temp_files.h"

using namespace Port::Registry;
namespace fs = std::filesystem;

namespace
{
// GLib caches the user folders on first use, so the environment is set before any test runs.
// Removed when the tests end.
const KezTempDir g_home("zuna-registry");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "xdg").string().append(":/nowhere").c_str(), 1);
  return root;
}();

const std::string kKey = "Software\\BRASOLIN\\Zuna\\2.0";

class Registry : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fs::remove_all(g_root / "config");
    fs::remove_all(g_root / "xdg");
  }
  static void write_text(const fs::path &p, const std::string &text)
  {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read_text(const fs::path &p)
  {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
}  // namespace

TEST_F(Registry, HivePaths)
{
  EXPECT_EQ(hive_file(Hive::CurrentUser), (g_root / "config/BRASOLIN/user.reg").string());
  EXPECT_EQ(hive_file(Hive::LocalMachine), (g_root / "xdg/BRASOLIN/machine.reg").string());
}

TEST_F(Registry, ValueShapes)
{
  struct Case { const char *stored; bool ok; Value want; };
  const Case cases[] = {
    {"sz:hello", true, Value::sz("hello")},
    {"sz:", true, Value::sz("")},
    {"dword:0", true, Value::dword(0)},
    {"dword:4294967295", true, Value::dword(0xffffffffu)},
    {"dword:4294967296", false, {}},
    {"dword:-1", false, {}},
    {"dword:", false, {}},
    {"dword:12x", false, {}},
    {"binary:AAEC", true, Value::binary({0, 1, 2})},
    {"binary:", true, Value::binary({})},
    {"binary:A", false, {}},
    {"binary:AA=A", false, {}},
    {"SZ:x", false, {}},
    {"hello", false, {}},
  };
  for (const Case &c : cases) {
    auto v = parse_value(c.stored);
    ASSERT_EQ(v.has_value(), c.ok) << c.stored;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.stored;
      EXPECT_EQ(format_value(*v), c.stored);
    }
  }
  auto e = parse_value("expand_sz:%HOME%\\x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, Value::Type::ExpandSz);
  EXPECT_EQ(e->text, "%HOME%\\x");  // never expanded
}

TEST_F(Registry, WriteReadDeleteAndFormat)
{
  ASSERT_TRUE(write_key(kKey, {{"Username", Value::sz("alice\nx\\y")},
                               {"Presence", Value::dword(3)},
                               {"Password", Value::binary({1, 2, 255})}}));
  Values v;
  ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_EQ(v["Username"], Value::sz("alice\nx\\y"));
  EXPECT_EQ(v["Presence"], Value::dword(3));
  EXPECT_EQ(v["Password"], Value::binary({1, 2, 255}));

  const std::string text = read_text(hive_file(Hive::CurrentUser));
  EXPECT_NE(text.find("[Software\\BRASOLIN\\Zuna\\2.0]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Presence=dword:3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Password=binary:AQL/\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(hive_file(Hive::CurrentUser)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(g_root / "config/BRASOLIN").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // Only the named values change; nullopt deletes.
  ASSERT_TRUE(write_key(kKey, {{"Presence", std::nullopt}}));
  v.clear();
  ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_EQ(v.count("Presence"), 0u);
  EXPECT_EQ(v.count("Username"), 1u);

  ASSERT_TRUE(write_key(kKey + "\\a@b", {{"Ringtone", Value::dword(1)}}));
  ASSERT_TRUE(delete_tree(kKey));
  EXPECT_FALSE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_FALSE(read_key(Hive::CurrentUser, kKey + "\\a@b", &v));
}

TEST_F(Registry, RefusesNamesAndTextItCannotStore)
{
  std::string error;
  for (const char *name : {"", "a=b", "[x", " lead", "a\nb"})
    EXPECT_FALSE(write_key(kKey, {{name, Value::dword(1)}}, &error)) << name;
  EXPECT_FALSE(write_key("a]b", {{"x", Value::dword(1)}}, &error));
  EXPECT_FALSE(write_key(kKey, {{"x", Value::sz(std::string("a\0b", 3))}}, &error));
  EXPECT_FALSE(write_key(kKey, {{"x", Value::sz("\xff")}}, &error));
  EXPECT_FALSE(fs::exists(hive_file(Hive::CurrentUser)));
}

TEST_F(Registry, MachineHiveReadOnlyAndMalformedUserFileKeptAside)
{
  write_text(hive_file(Hive::LocalMachine), "[" + kKey + "]\nAutoSignIn=sz:Off\n");
  Values v;
  ASSERT_TRUE(read_key(Hive::LocalMachine, kKey, &v));
  EXPECT_EQ(v["AutoSignIn"], Value::sz("Off"));

  // A read leaves even a file with nothing well-formed in it alone.
  write_text(hive_file(Hive::CurrentUser), "not a key file\n\x01");
  v.clear();
  EXPECT_FALSE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_EQ(read_text(hive_file(Hive::CurrentUser)), "not a key file\n\x01");

  // A save over a malformed file keeps it aside and writes a fresh store.
  ASSERT_TRUE(write_key(kKey, {{"Presence", Value::dword(2)}}));
  ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_EQ(v["Presence"], Value::dword(2));
  std::vector<fs::path> kept;
  for (const auto &e : fs::directory_iterator(g_root / "config/BRASOLIN"))
    if (e.path().filename().string().rfind("user.reg.bad-", 0) == 0)
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), "not a key file\n\x01");
}

namespace
{
struct Warnings
{
  std::vector<std::string> lines;
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField *fields, gsize n,
                                gpointer self)
  {
    for (gsize i = 0; i < n; i++)
      if (std::string(fields[i].key) == "MESSAGE")
        static_cast<Warnings *>(self)->lines.emplace_back(
          static_cast<const char *>(fields[i].value));
    return g_log_writer_default(level, fields, n, nullptr);
  }
};

// Modification time of a file in nanoseconds.
int64_t mtime_ns(const fs::path &p)
{
  struct stat st{};
  if (stat(p.c_str(), &st) != 0)
    return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets a file's modification time an hour back, so that any rewrite shows.
void age(const fs::path &p)
{
  struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

int bad_copies()
{
  int n = 0;
  for (const auto &e : fs::directory_iterator(g_root / "config/BRASOLIN"))
    n += e.path().filename().string().rfind("user.reg.bad-", 0) == 0;
  return n;
}
}  // namespace

// One damaged line costs only itself: the account and the stored password survive, the log names
// the line, never its text, and a read leaves the file as it is. The next save writes only
// well-formed lines back and keeps a copy of the file as it was.
TEST_F(Registry, BadLineDropsOnlyItself)
{
  static Warnings warnings;
  g_log_set_writer_func(&Warnings::write, &warnings, nullptr);  // once per process
  struct Case { const char *name, *bad; std::vector<std::string> gone; const char *moved_to; };
  const Case cases[] = {
    {"garbage line", "secret\x01pass\n", {}, nullptr},
    {"value without a name", "=sz:secret\n", {}, nullptr},
    {"cut short before its '='", "secretPasswo\n", {}, nullptr},
    // Values under a damaged header keep their own group, never the one above.
    {"damaged header", "[Other\nTurnServer=sz:secret\n", {"TurnServer"}, "Other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    warnings.lines.clear();
    const std::string original = "# kept\n[" + kKey +
                                 "]\nUsername=sz:alice\nDomain=sz:example.org\n" + c.bad + "[" +
                                 kKey + "]\nPassword=binary:AQL/\nPresence=dword:2\n";
    const fs::path file = hive_file(Hive::CurrentUser);
    write_text(file, original);
    age(file);
    const int64_t before = mtime_ns(file);
    Values v;
    ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
    EXPECT_EQ(v["Username"], Value::sz("alice"));
    EXPECT_EQ(v["Domain"], Value::sz("example.org"));
    EXPECT_EQ(v["Password"], Value::binary({1, 2, 255}));
    EXPECT_EQ(v["Presence"], Value::dword(2));
    for (const auto &name : c.gone)
      EXPECT_EQ(v.count(name), 0u) << name;
    if (c.moved_to) {
      Values moved;
      ASSERT_TRUE(read_key(Hive::CurrentUser, c.moved_to, &moved));
      EXPECT_EQ(moved["TurnServer"], Value::sz("secret"));
    }
    EXPECT_EQ(read_text(file), original);
    EXPECT_EQ(mtime_ns(file), before);
    EXPECT_EQ(bad_copies(), 0);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("malformed lines 5"), std::string::npos) << warnings.lines[0];
    EXPECT_EQ(warnings.lines[0].find("secret"), std::string::npos) << warnings.lines[0];
    // The same damage read again is not reported again.
    ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
    EXPECT_EQ(warnings.lines.size(), 1u);

    // A save writes well-formed lines only; the original is kept byte for byte.
    ASSERT_TRUE(write_key(kKey, {{"Presence", Value::dword(3)}}));
    const std::string now = read_text(file);
    EXPECT_EQ(now.find("secret") != std::string::npos, c.moved_to != nullptr) << now;
    std::map<std::string, Values> keys;
    EXPECT_TRUE(parse_store(now, &keys));
    EXPECT_EQ(keys[kKey]["Password"], Value::binary({1, 2, 255}));
    int copies = 0;
    for (const auto &e : fs::directory_iterator(g_root / "config/BRASOLIN"))
      if (e.path().filename().string().rfind("user.reg.bad-", 0) == 0) {
        copies++;
        EXPECT_EQ(read_text(e.path()), original);
      }
    EXPECT_EQ(copies, 1);
    ASSERT_EQ(warnings.lines.size(), 2u);
    EXPECT_NE(warnings.lines[1].find("malformed lines 5"), std::string::npos) << warnings.lines[1];
    EXPECT_EQ(warnings.lines[1].find("secret"), std::string::npos) << warnings.lines[1];

    // A read of the clean file finds nothing to report.
    ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
    EXPECT_EQ(warnings.lines.size(), 2u);
  }
}

// A save that changes nothing leaves the file alone (a replacement waits for the disk twice, and
// the exit stores the window places stored moments before); a save that changes a value, or
// one over a damaged line whose value stays the same, still replaces it.
TEST_F(Registry, SaveThatChangesNothingLeavesTheFileAlone)
{
  const fs::path file = hive_file(Hive::CurrentUser);
  ASSERT_TRUE(
    write_key(kKey, {{"VideoWindowLeft", Value::dword(10)}, {"Presence", Value::dword(2)}}));
  const std::string stored = read_text(file);
  struct Case { const char *name; Changes changes; bool rewritten; };
  const Case cases[] = {
    {"same values", {{"VideoWindowLeft", Value::dword(10)}, {"Presence", Value::dword(2)}}, false},
    {"one of them", {{"Presence", Value::dword(2)}}, false},
    {"deleting what is absent", {{"Ringtone", std::nullopt}}, false},
    {"a changed value", {{"VideoWindowLeft", Value::dword(11)}}, true},
    {"a new value", {{"VideoWindowTop", Value::dword(0)}}, true},
    {"a deleted value", {{"Presence", std::nullopt}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, stored);
    age(file);
    const int64_t before = mtime_ns(file);
    ASSERT_TRUE(write_key(kKey, c.changes));
    EXPECT_EQ(mtime_ns(file) != before, c.rewritten);
    EXPECT_EQ(read_text(file) != stored, c.rewritten);
  }
  // The damaged line goes with the next save even when its values are those stored.
  write_text(file, stored + "garbage\x01\n");
  ASSERT_TRUE(write_key(kKey, {{"Presence", Value::dword(2)}}));
  EXPECT_EQ(read_text(file), stored);
  EXPECT_EQ(bad_copies(), 1);
}

// An account's group header cut short costs only that line: the account's values stay in a group
// of their own (the name the header still shows, or "Damaged\line N" when that would merge them
// into another key), through reads, which leave the file alone, and through the next save.
TEST_F(Registry, CutGroupHeaderKeepsItsValues)
{
  struct Case { const char *name; std::string header, group; };
  const Case cases[] = {
    {"cut inside the account name", "[" + kKey + "\\alice@exam", kKey + "\\alice@exam"},
    {"lost its bracket only", "[" + kKey + "\\alice@example.org", kKey + "\\alice@example.org"},
    {"cut to the key above", "[" + kKey, "Damaged\\line 4"},
    {"nothing usable left", "[\x01", "Damaged\\line 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string original = "[" + kKey + "]\nUsername=sz:alice\nDomain=sz:example.org\n" +
                                 c.header + "\nPassword=binary:AQL/\nRingtone=dword:2\n[" + kKey +
                                 "\\bob@example.org]\nRingtone=dword:1\n";
    const fs::path file = hive_file(Hive::CurrentUser);
    write_text(file, original);
    age(file);
    const int64_t before = mtime_ns(file);
    for (int pass = 0; pass < 2; pass++) {  // as read, then after a save
      SCOPED_TRACE(pass ? "after a save" : "as read");
      Values v;
      ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
      EXPECT_EQ(v, (Values{{"Username", Value::sz("alice")},
                           {"Domain", Value::sz(pass ? "example.com" : "example.org")}}));
      v.clear();
      ASSERT_TRUE(read_key(Hive::CurrentUser, c.group, &v));
      EXPECT_EQ(v, (Values{{"Password", Value::binary({1, 2, 255})},
                           {"Ringtone", Value::dword(2)}}));
      v.clear();
      ASSERT_TRUE(read_key(Hive::CurrentUser, kKey + "\\bob@example.org", &v));
      EXPECT_EQ(v, (Values{{"Ringtone", Value::dword(1)}}));
      if (pass == 0) {
        EXPECT_EQ(read_text(file), original);
        EXPECT_EQ(mtime_ns(file), before);
        EXPECT_EQ(bad_copies(), 0);
        ASSERT_TRUE(write_key(kKey, {{"Domain", Value::sz("example.com")}}));
        EXPECT_EQ(bad_copies(), 1);
        std::map<std::string, Values> keys;
        EXPECT_TRUE(parse_store(read_text(file), &keys));
      }
    }
  }
}

TEST_F(Registry, UnknownValueShapesReadAsAbsent)
{
  write_text(hive_file(Hive::CurrentUser),
             "[" + kKey + "]\nA=dword:x\nB=sz:ok\nC=qq:1\nD=binary:@@@@\n");
  Values v;
  ASSERT_TRUE(read_key(Hive::CurrentUser, kKey, &v));
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["B"], Value::sz("ok"));
}

// A writer killed at any moment leaves either the old or the new file, never a torn one.
TEST_F(Registry, KilledWriterLeavesWholeStore)
{
  ASSERT_TRUE(write_key(kKey, {{"Gen", Value::dword(0)}, {"Pad", Value::sz(std::string(3000, 'a'))}}));
  std::mt19937 rng(48);
  for (int round = 0; round < 200; round++) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint32_t gen = 1;; gen++)
        write_key(kKey, {{"Gen", Value::dword(gen)},
                         {"Pad", Value::sz(std::string(3000, char('a' + gen % 26)))}});
    }
    usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::map<std::string, Values> keys;
    std::ifstream in(hive_file(Hive::CurrentUser), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(parse_store(data, &keys)) << "round " << round;
    const Values &v = keys[kKey];
    ASSERT_EQ(v.count("Gen"), 1u);
    ASSERT_EQ(v.at("Pad").text,
              std::string(3000, char('a' + (v.at("Gen").number ? v.at("Gen").number % 26 : 0))));
  }
}
