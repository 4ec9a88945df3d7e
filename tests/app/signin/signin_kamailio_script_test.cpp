// scripts/local-kamailio.sh against real peers: the server it starts takes a digest REGISTER
// from sipp and shows the binding in kamcmd's location dump, refuses a wrong password, keeps
// the password out of command lines, logs and readable files, and stop ends the process.
#include "local_kamailio.h"

#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kez_test_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace signin_test;

namespace
{
// A password that db_text would split at ':' were it not escaped.
const char kPassword[] = "pa:ss\\w0rd";
const char kDomain[] = "zuna.test";

// The process runs (a zombie has ended: its reaper may be slow).
bool running(pid_t pid)
{
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return kill(pid, 0) == 0 && close != std::string::npos && stat[close + 2] != 'Z';
}

fs::path scenario(const char *name)
{
  const char *src = getenv("KEZ_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests/app/signin" / name;
}

// One REGISTER transaction pair of the scenario from sipp; its exit code (0: as scripted).
int sipp_register(const fs::path &home, const char *file, int port, const std::string &password,
                  std::string *log)
{
  const int local = kez_test::free_port(SOCK_DGRAM);
  kez_test::ChildProcess sipp;
  const std::string out = (home / "sipp.log").string();
  // sipp writes its error files into the working folder: keep them in ours.
  const std::vector<std::string> argv = {"sipp",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-sf",
                                         scenario(file).string(),
                                         "-s",
                                         "alice",
                                         "-au",
                                         "alice",
                                         "-ap",
                                         password,
                                         "-set",
                                         "domain",
                                         kDomain,
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(local),
                                         "-m",
                                         "1",
                                         "-nostdin",
                                         "-timeout",
                                         "30",
                                         "-timeout_error",
                                         "-trace_err",
                                         "-error_file",
                                         (home / "sipp.err").string()};
  if (!sipp.start(argv, out))
    return -1;
  const int rc = sipp.wait(60000);
  *log = slurp(out) + slurp(home / "sipp.err");
  return rc;
}

class LocalKamailioScript : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (access("/usr/sbin/kamailio", X_OK) != 0)
      GTEST_SKIP() << "kamailio not installed";
    ASSERT_FALSE(home.path().empty());
    kam = std::make_unique<LocalKamailio>(home.path());
  }
  kez_test::TempDir home;
  std::unique_ptr<LocalKamailio> kam;
};
} // namespace

TEST_F(LocalKamailioScript, DigestRegisterShowsTheBindingAndStopEndsTheServer)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().out << kam->last().err;
  const pid_t pid = std::stoi(kam->state("pid"));
  const fs::path dir = kam->dir();
  ASSERT_TRUE(running(pid));

  std::string log;
  EXPECT_EQ(sipp_register(home.path(), "register.xml", kam->port(), kPassword, &log), 0)
      << log << kam->log();
  const std::string dump = kam->ul_dump();
  EXPECT_NE(dump.find("AoR: alice"), std::string::npos) << dump;

  // The password stays in the server's private folder.
  struct stat st {
  };
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *f : {"kamailio.cfg", "db/subscriber", "kamailio.log"}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(stat((dir / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  EXPECT_EQ(stat(kam->state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(slurp(dir / "kamailio.cfg").find("w0rd"), std::string::npos);
  EXPECT_EQ(kam->log().find("w0rd"), std::string::npos);
  const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("kamailio"), std::string::npos);
  EXPECT_EQ(cmdline.find("w0rd"), std::string::npos);

  const ScriptRun second = kam->run("start bob other");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("a server runs already (127.0.0.1:" + std::to_string(kam->port())),
            std::string::npos)
      << second.err;

  const ScriptRun stopped = kam->stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(running(pid)) << "the server still runs";
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(kam->state_file()));
}

TEST_F(LocalKamailioScript, WrongPasswordIsRefused)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  std::string log;
  EXPECT_EQ(sipp_register(home.path(), "register_refused.xml", kam->port(), "pa:ss", &log), 0)
      << log << kam->log();
  EXPECT_EQ(kam->ul_dump().find("alice"), std::string::npos);
}

TEST_F(LocalKamailioScript, BadArgumentsAndAStaleStateFile)
{
  struct Case {
    const char *args;
    int status;
    const char *err;
  };
  for (const Case &c : std::vector<Case>{
           {"", 2, "usage: "},
           {"start alice", 2, "usage: "},
           {"start 'al ice' secret", 1, "is not a plain SIP user name"},
           {"start alice secret 'a b'", 1, "is not a host name"},
           {"start alice ''", 1, "the password is empty"},
           {"stop", 0, "no server is running"},
       }) {
    SCOPED_TRACE(c.args);
    const ScriptRun r = kam->run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(kam->state_file()));
  }
  // A server that ended by itself leaves its state behind: the next start goes ahead.
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  const pid_t pid = std::stoi(kam->state("pid"));
  const fs::path dir = kam->dir();
  // kamailio ends its worker processes before itself: slow on a loaded machine. Now and then
  // one of them stays past the whole wait (once in a two-core run); the group then goes as the
  // script's own stop ends it.
  const auto ended = [pid] { return !running(pid); };
  kill(pid, SIGTERM);
  if (!kez_test::wait_until(ended, 10000)) {
    kill(-pid, SIGKILL);
    kez_test::wait_until(ended, 10000);
  }
  ASSERT_FALSE(running(pid)) << "kamailio did not end\n" << kam->log();
  // The next one at a port asked for.
  const int port = kez_test::free_sip_port();
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain, port)) << kam->last().err;
  EXPECT_EQ(kam->port(), port);
  EXPECT_FALSE(fs::exists(dir)) << "the ended server's folder is left";
  EXPECT_NE(std::stoi(kam->state("pid")), pid);
  kam->stop();
  const ScriptRun bad = kam->run("start alice secret", "", "LOCAL_KAMAILIO_PORT=5060x");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("LOCAL_KAMAILIO_PORT=5060x is not a port number"), std::string::npos)
      << bad.err;
}
