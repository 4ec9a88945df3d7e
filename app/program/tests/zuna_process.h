// Starting zuna in a home of its own under the test's X server, running its tools there,
// watching its main window and reading its log from outside.
#pragma once

#include "kez_command.h"
#include "kez_dde_wait.h"
#include "kez_test_time.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace ZunaTesting
{
namespace fs = std::filesystem;
using kez_test::command_ok;
using kez_test::output_of;
using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class ZunaProcessTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/zuna-instance-XXXXXX";
    home = mkdtemp(tmpl);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "lock");
  }
  void TearDown() override
  {
    if (first > 0) {
      kill(first, SIGKILL);
      waitpid(first, nullptr, 0);
    }
    fs::remove_all(home);
  }

  std::vector<std::string> environment(const std::vector<std::string> &extra = {}) const
  {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
      env.emplace_back(*e);
    for (const std::string &s :
         {"XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_DIRS=" + (home / "xdg").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "ZUNA_GLOBAL_LOCK_DIR=" + (home / "lock").string(), std::string("ZUNA_TEST_NO_MODAL=1")})
      env.push_back(s);
    // An extra entry replaces the inherited one of its name (the first of a name wins);
    // "-NAME" removes it.
    for (const std::string &x : extra) {
      const bool remove = !x.empty() && x[0] == '-';
      const std::string name = remove ? x.substr(1) + "=" : x.substr(0, x.find('=') + 1);
      std::erase_if(env,
                    [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
      if (!remove)
        env.push_back(x);
    }
    return env;
  }

  static std::string bin(const std::string &name)
  {
    const char *dir = g_getenv("KEZ_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
  }

  static std::vector<char *> pointers(std::vector<std::string> &v)
  {
    std::vector<char *> p;
    for (auto &s : v)
      p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  ToolRun run(std::vector<std::string> args, const std::vector<std::string> &extra_env = {}) const
  {
    kez_test::give_dde_time(args);
    args[0] = bin(args[0]);
    auto env = environment(extra_env);
    auto argv = pointers(args);
    auto envp = pointers(env);
    gchar *out = nullptr, *err = nullptr;
    gint status = -1;
    ToolRun r;
    if (g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                     &err, &status, nullptr))
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
  }

  // extra_env as for environment(); a name alone ("NAME=" ) leaves that variable empty.
  void start_first(std::vector<std::string> args, const std::vector<std::string> &extra_env = {})
  {
    args.insert(args.begin(), bin("zuna"));
    auto env = environment(extra_env);
    auto argv = pointers(args);
    auto envp = pointers(env);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                              nullptr, &pid, nullptr));
    first = pid;
    // Ready once it serves the instance commands.
    const fs::path socket = home / "run/BRASOLIN/dde-Zuna";
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < end && !fs::exists(socket))
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(socket)) << "the first instance did not start";
  }

  // Waits for the first instance to end; its exit status, or -1 when it did not end in time.
  int wait_first(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(first, &status, WNOHANG) == first) {
        first = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  static bool window_visible()
  {
    return !output_of("xdotool search --onlyvisible --classname Rux_AppFrame").empty();
  }

  static bool wait_visible(bool want)
  {
    // Generous for a loaded machine: the answer normally comes within milliseconds.
    for (int i = 0; i < 600; i++) {
      if (window_visible() == want)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string audit_log() const
  {
    std::ifstream in(home / "data/BRASOLIN/Zuna/2.0/Logs/Audit.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Kept as a test artefact when ZUNA_SHOTS names a folder.
  void screenshot(const char *name)
  {
    const char *dir = g_getenv("ZUNA_SHOTS");
    if (!dir)
      return;
    fs::create_directories(dir);
    const std::string id = output_of("xdotool search --onlyvisible --classname Rux_AppFrame");
    ASSERT_FALSE(id.empty());
    const std::string path = std::string(dir) + "/" + name + ".png";
    EXPECT_TRUE(command_ok("import -window " + id.substr(0, id.find('\n')) + " " + path));
    EXPECT_GT(fs::file_size(path), 0u);
  }

  // Sign-in state changes go to the log as DEBUG lines of the shell.
  void log_debug_lines()
  {
    const fs::path logs = home / "data/BRASOLIN/Zuna/2.0/Logs";
    fs::create_directories(logs);
    std::ofstream(logs / "Logs.ini") << "[Default]\r\nLevel=DEBUG\r\n";
  }

  std::string default_log() const
  {
    std::ifstream in(home / "data/BRASOLIN/Zuna/2.0/Logs/Default.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool wait_for_log(const std::string &text)
  {
    for (int i = 0; i < 1200; i++) {
      if (default_log().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A stored account with automatic sign-in on.
  void store_automatic_sign_in()
  {
    for (auto [name, value] : {std::pair{"Username", "alice"},
                               {"Domain", "sim.zuna.test"},
                               {"RememberUsername", "1"},
                               {"RememberPassword", "1"},
                               {"AutoSignIn", "On"}})
      ASSERT_EQ(run({"zuna-settings", "set", name, value}).status, 0) << name;
  }

  fs::path home;
  pid_t first = -1;
};
} // namespace ZunaTesting
