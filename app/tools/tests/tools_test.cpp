// The tools as a user runs them, each in a fresh settings folder.
#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "kez_test_time.h"

namespace fs = std::filesystem;

namespace
{
struct ToolRun {
  int status;
  std::string out;
};

ToolRun run(const fs::path &home, std::vector<std::string> args)
{
  const char *bin = g_getenv("KEZ_BIN_DIR");
  EXPECT_TRUE(bin) << "KEZ_BIN_DIR";
  args[0] = std::string(bin ? bin : ".") + "/" + args[0];
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar **env = g_get_environ();
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_CONFIG_DIRS", (home / "xdg").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_RUNTIME_DIR", home.c_str(), TRUE);
  gchar *out = nullptr;
  gint status = -1;
  GError *err = nullptr;
  const bool ok = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                               nullptr, &status, &err);
  g_strfreev(env);
  EXPECT_TRUE(ok) << (err ? err->message : "");
  if (err)
    g_error_free(err);
  ToolRun r{ok && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out ? out : ""};
  g_free(out);
  return r;
}
} // namespace

TEST(Tools, SettingsAndDde)
{
  char tmpl[] = "/tmp/zuna-tools-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"zuna-settings", "get", "Username"}, 1, ""},
      {{"zuna-settings", "set", "Username", "alice"}, 0, ""},
      {{"zuna-settings", "get", "Username"}, 0, "alice\n"},
      {{"zuna-settings", "set", "Presence", "3"}, 0, ""},
      {{"zuna-settings", "get", "Presence"}, 0, "3\n"},
      {{"zuna-settings", "set", "Presence", "x"}, 2, ""},
      {{"zuna-settings", "set", "Presence", "4294967296"}, 2, ""},
      {{"zuna-settings", "set", "Password", "s3cret"}, 0, ""},
      {{"zuna-settings", "get", "Password"}, 0, "s3cret\n"},
      {{"zuna-settings", "unset", "Username"}, 0, ""},
      {{"zuna-settings", "get", "Username"}, 1, ""},
      {{"zuna-settings", "get", "Nope"}, 2, ""},
      {{"zuna-settings", "get", "Ringtone"}, 2, ""}, // an account name
      {{"zuna-settings", "--account", "a@b.org", "set", "Ringtone", "2"}, 0, ""},
      {{"zuna-settings", "--account", "a@b.org", "get", "Ringtone"}, 0, "2\n"},
      {{"zuna-settings", "--account", "../x@b", "get", "Ringtone"}, 2, ""},
      {{"zuna-settings", "bootstrap", "x"}, 2, ""},
      {{"zuna-dde", "xcommand show"}, 4, "4\n"},
      {{"zuna-dde", "--timeout-ms", "x", "a"}, 64, ""},
  };
  for (const Case &c : cases) {
    const ToolRun r = run(home, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args.back();
  }

  // The sign-in settings: the password stored above shows only as set.
  run(home, {"zuna-settings", "set", "Username", "bob"});
  run(home, {"zuna-settings", "set", "EnableH224", "0"});
  const ToolRun r = run(home, {"zuna-settings", "bootstrap"});
  EXPECT_EQ(r.status, 0);
  for (const char *line :
       {"\nuser=bob\n", "\npassword=<set>\n", "\nsystem_auth=false\n", "\ninitial_presence=3\n",
        "\nenable_h224=false\n", "\nturn_server_password=<empty>\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.out.rfind("client_id=", 0), 0u);
  fs::remove_all(home);
}

// A read through the tool leaves the store file alone, even one with an account's group header
// cut short; the values under that header are still there to read.
TEST(Tools, SettingsGetLeavesTheFileAlone)
{
  char tmpl[] = "/tmp/zuna-tools-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const fs::path file = home / "config/BRASOLIN/user.reg";
  fs::create_directories(file.parent_path());
  const std::string original = "[Software\\BRASOLIN\\Zuna\\2.0]\nUsername=sz:alice\n"
                               "[Software\\BRASOLIN\\Zuna\\2.0\\alice@exam\nRingtone=dword:2\n";
  g_file_set_contents(file.c_str(), original.data(), gssize(original.size()), nullptr);
  struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  struct stat before {
  };
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  ToolRun r = run(home, {"zuna-settings", "get", "Username"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "alice\n");
  r = run(home, {"zuna-settings", "--account", "alice@exam", "get", "Ringtone"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2\n");

  struct stat after {
  };
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  gchar *now = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(file.c_str(), &now, &length, nullptr));
  EXPECT_EQ(std::string(now, length), original);
  g_free(now);
  for (const auto &e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind("user.reg.bad-", 0), std::string::npos)
        << e.path();
  fs::remove_all(home);
}

// The stored Username straight from the store file; "<unreadable>" when it does not parse.
std::string stored_username(const fs::path &home)
{
  GKeyFile *file = g_key_file_new();
  std::string out = "<unreadable>";
  if (g_key_file_load_from_file(file, (home / "config/BRASOLIN/user.reg").c_str(), G_KEY_FILE_NONE,
                                nullptr)) {
    gchar *v = g_key_file_get_value(file, "Software\\BRASOLIN\\Zuna\\2.0", "Username", nullptr);
    out = v ? v : "<absent>";
    g_free(v);
  }
  g_key_file_free(file);
  return out;
}

// A set of the Username to `v`, started apart so that it can be killed.
pid_t start_set(const fs::path &home, const std::string &tool, const std::string &v)
{
  const pid_t child = fork();
  if (child == 0) {
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (home / "xdg").c_str(), 1);
    execl(tool.c_str(), tool.c_str(), "set", "Username", v.c_str(), (char *)nullptr);
    _exit(127);
  }
  return child;
}

// Opens and renames in the store's folder, as inotify reports them, in order.
class StoreWatch
{
public:
  explicit StoreWatch(const fs::path &folder)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        ok_(fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO) >= 0)
  {
  }
  ~StoreWatch()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return ok_; }

  // Waits for an event of `mask` on the file `name`, passing over the others; false when none
  // comes within the deadline.
  bool wait_for(const std::string &name, uint32_t mask)
  {
    const gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(30000) * 1000;
    while (true) {
      while (!pending_.empty()) {
        const auto [file, m] = pending_.front();
        pending_.pop_front();
        if ((m & mask) && file == name)
          return true;
      }
      const gint64 now = g_get_monotonic_time();
      if (now >= end)
        return false;
      pollfd fd = {fd_, POLLIN, 0};
      if (poll(&fd, 1, int((end - now) / 1000) + 1) > 0)
        read_events();
    }
  }

  // Forgets every event so far (the next set waits for its own); whether one of `mask` on
  // `name` was among them.
  bool drain(const std::string &name, uint32_t mask)
  {
    read_events();
    bool seen = false;
    for (const auto &[file, m] : pending_)
      seen = seen || ((m & mask) && file == name);
    pending_.clear();
    return seen;
  }

private:
  void read_events()
  {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        if (e->len)
          pending_.emplace_back(e->name, e->mask);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_;
  bool ok_;
  std::deque<std::pair<std::string, uint32_t>> pending_;
};

// A set killed at any moment of its run leaves the old or the new value, never a damaged
// store. A whole set is mostly the program starting; writing the store takes a few
// milliseconds of it. So most kills are aimed: after the set has opened the store's lock, at
// a random moment of the time the store's write takes (its file renamed in place, and half
// as long again) or of twice the time to the set's exit (so that some sets finish). Every
// fifth set is killed anywhere in its run.
TEST(Tools, SettingsSetSurvivesKill)
{
  char tmpl[] = "/tmp/zuna-tools-kill-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  auto value = [](int i) { return std::to_string(i) + std::string(2000, char('a' + i % 26)); };
  const char *bin = g_getenv("KEZ_BIN_DIR");
  ASSERT_TRUE(bin);
  const std::string tool = std::string(bin) + "/zuna-settings";
  // How long one whole set takes here: the unaimed kills fall anywhere in it.
  const gint64 t0 = g_get_monotonic_time();
  ASSERT_EQ(run(home, {"zuna-settings", "set", "Username", value(0)}).status, 0);
  const int span_us = int(std::min<gint64>((g_get_monotonic_time() - t0) * 6 / 5, 3000000));
  StoreWatch watch(home / "config/BRASOLIN");
  ASSERT_TRUE(watch.ok()) << std::strerror(errno);
  // How long, from the lock, the write and the whole set take (the longest of three).
  // Each a new value: a set that changes nothing writes no store.
  gint64 write_us = 1000, exit_us = 1000;
  int newest = 0;
  for (int i = 0; i < 3; i++) {
    newest = 1000 + i;
    const pid_t child = start_set(home, tool, value(newest));
    ASSERT_TRUE(watch.wait_for("user.reg.lock", IN_OPEN)) << "the set took no lock";
    const gint64 locked = g_get_monotonic_time();
    ASSERT_TRUE(watch.wait_for("user.reg", IN_MOVED_TO)) << "the set wrote no store";
    write_us = std::max(write_us, g_get_monotonic_time() - locked);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    exit_us = std::max(exit_us, g_get_monotonic_time() - locked);
    watch.drain("", 0);
  }
  const int write_window_us = int(std::min<gint64>(write_us * 3 / 2, span_us));
  const int exit_window_us = int(std::min<gint64>(exit_us * 2, span_us));
  GRand *rng = g_rand_new_with_seed(48);
  int interrupted = 0, finished = 0, mid_write = 0;
  // A loaded machine can wake the test too late for every sleep aimed at the write, so some
  // rounds kill as soon as the new file is opened, and more follow until one lands in it.
  for (int i = 1; i <= 40 || (mid_write == 0 && i <= 120); i++) {
    const std::string v = value(i);
    const pid_t child = start_set(home, tool, v);
    if (i % 5 == 0) {
      g_usleep(g_rand_int_range(rng, 0, span_us));
    } else if (i % 5 == 3 || i > 40) {
      const std::string tmp = "user.reg.tmp-" + std::to_string(child);
      ASSERT_TRUE(watch.wait_for(tmp, IN_OPEN)) << "round " << i << ": no " << tmp;
    } else {
      ASSERT_TRUE(watch.wait_for("user.reg.lock", IN_OPEN)) << "round " << i;
      g_usleep(g_rand_int_range(rng, 0, i % 5 == 4 ? exit_window_us : write_window_us));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    (WIFSIGNALED(status) ? interrupted : finished)++;
    const std::string stored = stored_username(home);
    const int got = std::atoi(stored.c_str() + (stored.rfind("sz:", 0) == 0 ? 3 : 0));
    ASSERT_TRUE(got == i || got == newest) << "round " << i << " read " << stored.substr(0, 20);
    ASSERT_EQ(stored, "sz:" + value(got)) << "round " << i;
    newest = got;
    // Killed after taking the lock and before its file was renamed in place.
    const bool renamed = watch.drain("user.reg", IN_MOVED_TO);
    if (i % 5 != 0 && WIFSIGNALED(status) && !renamed)
      mid_write++;
  }
  g_rand_free(rng);
  for (const auto &entry : fs::directory_iterator(home / "config/BRASOLIN"))
    EXPECT_EQ(entry.path().filename().string().find("user.reg.bad"), std::string::npos);
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(finished, 0);
  EXPECT_GT(mid_write, 0);
  RecordProperty("mid_write", mid_write);
  RecordProperty("finished", finished);
  fs::remove_all(home);
}
