// The program against a kamailio started by scripts/local-kamailio.sh: `zuna /logon` with stored
// settings signs in (the binding in kamcmd's location dump, the progress texts in the log), the
// exit command signs out first and ends with 0, a wrong password ends the automatic sign-in
// without a second attempt, and a server started after the program is reached by the first retry.
#include "local_kamailio.h"

#include "kez_child_process.h"
#include "kez_free_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace signin_test;
using namespace std::chrono_literals;

namespace
{
const char kPassword[] = "Wonder-7438";
const char kDomain[] = "zuna.test";

std::string bin(const std::string &name)
{
  const char *dir = getenv("KEZ_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

class ProgramSignIn : public ::testing::Test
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
    // The login controller's state changes are DEBUG lines of the context "Client".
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

  std::vector<std::string> environment() const
  {
    return {"XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_DIRS=" + (home / "xdg").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "ZUNA_GLOBAL_LOCK_DIR=" + (home / "lock").string(),
            "ZUNA_TEST_NO_MODAL=1"};
  }

  // A tool of the build with the test's folders; its output, or "<failed: status>".
  std::string tool(const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = args;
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

  void start_zuna()
  {
    ASSERT_TRUE(zuna.start({bin("zuna"), "/logon"}, (home / "zuna.out").string(), environment()));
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
    const auto end = std::chrono::steady_clock::now() + limit;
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
    const auto end = std::chrono::steady_clock::now() + limit;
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
} // namespace

TEST_F(ProgramSignIn, StoredSettingsSignInAndTheExitCommandSignsOutFirst)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), kPassword);
  start_zuna();

  ASSERT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string signed_in = logs();
  EXPECT_NE(signed_in.find("Connecting to 127.0.0.1:" + std::to_string(kam->port()) + "..."),
            std::string::npos)
      << explain();
  EXPECT_NE(signed_in.find(std::string("Registering at ") + kDomain + "..."), std::string::npos)
      << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << "the binding stays after the exit" << explain();
  const std::string all = logs();
  EXPECT_NE(all.find(change("LOGGED_IN", "CANCELLING", "USER_CANCEL/USER_SIGN_OUT")),
            std::string::npos)
      << explain();
  EXPECT_EQ(all.find(kPassword), std::string::npos) << "the password is in a log";
}

TEST_F(ProgramSignIn, WrongPasswordEndsTheAutomaticSignInWithoutRetry)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), "not-the-password");
  start_zuna();

  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_OUT", "NON_RETRY_FAILURE"), 120s))
      << explain();
  // The first retry would come after 5 s: wait well beyond it.
  std::this_thread::sleep_for(12s);
  const std::string all = logs();
  EXPECT_EQ(count(all, "Connecting to 127.0.0.1:"), 1u) << explain();
  EXPECT_EQ(all.find("from WAIT"), std::string::npos) << explain();
  EXPECT_EQ(all.find("to LOGGED_IN"), std::string::npos) << explain();
  EXPECT_EQ(kam->ul_dump().find("AoR: alice"), std::string::npos);
  EXPECT_EQ(all.find("not-the-password"), std::string::npos) << "the password is in a log";

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
}

TEST_F(ProgramSignIn, AServerStartedLaterIsReachedByTheFirstRetry)
{
  const int port = kez_test::free_sip_port();
  ASSERT_GT(port, 0);
  store_account(port, kPassword);
  start_zuna();
  // Started 3 s after the program, and not before its first attempt failed: the first retry
  // comes 5 s after that failure. (Registering without provisioning, the framework reports the
  // sign-in before the registrar answered, so the failure may come from LOGGED_IN.)
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(wait_log(" to WAIT on event RETRY_FAILRUE", 120s)) << explain();
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain, port)) << kam->last().err;

  EXPECT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string all = logs();
  EXPECT_EQ(count(all, " to WAIT on event RETRY_FAILRUE"), 1u) << explain();
  EXPECT_EQ(count(all, change("WAIT", "AUTO_LOGGING_IN", "LOGIN")), 1u) << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << explain();
}
