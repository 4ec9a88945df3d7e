// The program `zuna` in a home of its own (folders, log settings), its tools run there, and the
// local kamailio of scripts/local-kamailio.sh beside it: what the program's sign-in and call
// tests share.
#pragma once

#include "local_kamailio.h"

#include "kez_child_process.h"
#include "kez_dde_wait.h"
#include "kez_test_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace signin_test
{
using namespace std::chrono_literals;

inline constexpr char kPassword[] = "Wonder-7438";
inline constexpr char kDomain[] = "zuna.test";

inline std::string bin(const std::string &name)
{
  const char *dir = getenv("KEZ_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

inline size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

class ProgramFixture : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (access("/usr/sbin/kamailio", X_OK) != 0)
      GTEST_SKIP() << "kamailio not installed";
    ASSERT_FALSE(tmp.path().empty());
    home = tmp.path();
    fs::create_directories(home / "lock");
    kam = std::make_unique<LocalKamailio>(home);
    // The controllers' state changes are DEBUG lines.
    const fs::path logs = home / "data/BRASOLIN/Zuna/2.0/Logs";
    fs::create_directories(logs);
    std::ofstream(logs / "Logs.ini", std::ios::binary)
        << "[Default]\r\nLevel=DEBUG\r\nMaxFileSize=2000000\r\nMaxGenerations=2\r\n"
           "KeepPrevSessions=1\r\n\r\n[SIP]\r\nLevel=WARNING\r\n\r\n[GStreamer]\r\n"
           "Level=WARNING\r\nLogPattern=*:2\r\n";
  }
  void TearDown() override
  {
    if (zuna.running())
      ADD_FAILURE() << "zuna still runs at the end; its output:\n" << slurp(home / "zuna.out");
    zuna.stop();
  }

  // The program's environment; extra entries are added after the test's own.
  std::vector<std::string> environment(const std::vector<std::string> &extra = {}) const
  {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_DIRS=" + (home / "xdg").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "ZUNA_GLOBAL_LOCK_DIR=" + (home / "lock").string(),
                                    "ZUNA_TEST_NO_MODAL=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // A tool of the build with the test's folders; its output, or "<failed: status>".
  std::string tool(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = args;
    kez_test::give_dde_time(argv);
    argv[0] = bin(argv[0]);
    kez_test::ChildProcess p;
    const fs::path out = home / "tool.out";
    if (!p.start(argv, out.string(), environment()))
      return "<not started>";
    const int status = p.wait(60000);
    const std::string text = slurp(out);
    return status == 0 ? text : "<failed: " + std::to_string(status) + "> " + text;
  }

  // The sign-in settings of the account, as a user stores them with zuna-settings.
  void store_account(int port, const std::string &password)
  {
    const std::map<std::string, std::string> values = {
        {"Username", "alice"},
        {"Password", password},
        {"Domain", kDomain},
        {"InternalXrn", "127.0.0.1:" + std::to_string(port)},
        {"Provisioning", "0"},
        {"Register", "1"},
        {"EncryptionPolicy", "ForceTcpNoSrtp"},
    };
    for (const auto &[name, value] : values)
      ASSERT_EQ(tool({"zuna-settings", "set", name, value}), "") << name;
  }

  void start_zuna(const std::vector<std::string> &extra_env = {})
  {
    ASSERT_TRUE(
        zuna.start({bin("zuna"), "/logon"}, (home / "zuna.out").string(), environment(extra_env)));
  }

  // The account's folder of the signed-in user.
  fs::path account_folder() const
  {
    return home / "config/BRASOLIN/Zuna/2.0" / (std::string("alice@") + kDomain);
  }

  // Every log file of the run, one after the other.
  std::string logs() const
  {
    std::string text;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(home / "data/BRASOLIN/Zuna/2.0/Logs", ec))
      if (e.path().extension() != ".ini")
        text += slurp(e.path());
    return text;
  }

  // Waits until the logs hold the text (the log is written on a thread of its own).
  bool wait_log(const std::string &text, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (logs().find(text) != std::string::npos)
        return true;
      if (!zuna.running())
        return logs().find(text) != std::string::npos;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  bool wait_binding(bool present, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if ((kam->ul_dump().find("AoR: alice") != std::string::npos) == present)
        return true;
      // A program that ended registers nothing more.
      if (present && !zuna.running())
        return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string explain() const
  {
    return "\n--- zuna output:\n" + slurp(home / "zuna.out") + "\n--- logs:\n" + logs() +
           "\n--- kamailio:\n" + kam->log();
  }

  // "LoginController: Changing state from A to B on event E"
  static std::string change(const std::string &from, const std::string &to, const std::string &on)
  {
    return "LoginController: Changing state from " + from + " to " + to + " on event " + on;
  }

  kez_test::TempDir tmp;
  fs::path home;
  std::unique_ptr<LocalKamailio> kam;
  kez_test::ChildProcess zuna;
};
} // namespace signin_test
