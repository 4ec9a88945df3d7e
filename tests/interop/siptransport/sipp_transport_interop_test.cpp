// sip-request against sipp (sip-tester) as UAS over UDP with packet loss, TCP, and TLS behind a
// socat front; exit codes, the TLS-to-TCP fall-back and SRV fail-over through dnsmasq.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dnsmasq_peer.h"
#include "kez_free_port.h"

namespace
{

// The scenario path is handed to sipp, which opens it after Proc has changed the child's
// directory, so KEZ_SOURCE_DIR should be an absolute path.
std::string srcDir()
{
  const char *s = getenv("KEZ_SOURCE_DIR");
  return std::string(s ? s : ".") + "/tests/interop/siptransport";
}

std::string tool()
{
  const char *b = getenv("KEZ_BIN_DIR");
  return std::string(b ? b : ".") + "/sip-request";
}

// A peer started by the test and stopped by its pid; ready once it holds its port.
class Proc
{
public:
  // The first argument is the program, looked up on PATH. The constructor reports failure only
  // through ready(), so callers must check it. The type must match the socket the peer opens,
  // SOCK_DGRAM or SOCK_STREAM, or the wait looks at the wrong kind of port.
  Proc(const std::vector<std::string> &args, const std::string &dir, int type, int port)
  {
    pid_ = fork();
    if (pid_ == 0) {
      // The child is a copy of the test process, so it leaves by _exit, which runs no exit
      // handlers and flushes no stdio buffers inherited from the parent.
      if (chdir(dir.c_str()) != 0)
        _exit(127);
      // Appending keeps the output of earlier peers, since all peers of one test share this log.
      FILE *f = freopen((dir + "/peer.log").c_str(), "a", stdout);
      (void)f;
      dup2(1, 2);
      std::vector<char *> argv;
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when execvp failed. The parent sees no more of it than a port that is never
      // taken.
      _exit(127);
    }
    ready_ = pid_ > 0 && kez_test::wait_port_taken(type, port);
  }
  bool ready() const { return ready_; }
  ~Proc()
  {
    if (pid_ > 0) {
      // The peer gets up to 50 waits of 100 ms, about 5 s, to end by itself. If the loop has
      // reaped it, the next waitpid returns -1 and not 0, so no SIGKILL goes to a pid that may by
      // then belong to another process.
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; i++)
        usleep(100000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
  }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct ToolRun {
  int code;
  std::string out;
};

// Standard error is merged into out, so the tests that compare the whole output also fail on a
// stray warning. A tool that could not be started or died by a signal gives code -1.
ToolRun run(const std::string &args)
{
  std::string cmd = tool() + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (!p)
    return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p))
    r.out += buf;
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class SipRequestInterop : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (system("command -v sipp >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "sipp (sip-tester) not installed";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/sipreqXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    // An empty dir_ means SetUp skipped the test or got no directory, and there is nothing to show
    // or remove. Otherwise the peers, being locals of the test body, are already stopped when the
    // directory goes.
    if (dir_.empty())
      return;
    if (HasFailure()) {
      EXPECT_EQ(system(("tail -30 " + dir_ + "/peer.log").c_str()), 0);
    }
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  // sipp on a fresh port of the transport's kind, which it returns in port. A sipp that has not
  // bound its port in time on a loaded machine is stopped and started once more on another.
  std::unique_ptr<Proc> sipp(const std::string &scenario, const std::string &transport, int &port,
                             const std::vector<std::string> &extra = {})
  {
    // The first letter of sipp's mode decides: "u1" needs a UDP port, "t1" a TCP port.
    const int type = transport[0] == 'u' ? SOCK_DGRAM : SOCK_STREAM;
    std::unique_ptr<Proc> peer;
    for (int attempt = 0; attempt < 2 && !(peer && peer->ready()); attempt++) {
      // Stops the failed sipp before the next one starts. After two failures the caller still gets
      // a non-null peer, with the failure recorded by the EXPECT below.
      peer.reset();
      port = kez_test::free_port(type);
      std::vector<std::string> a = {
          "sipp",      "-sf", srcDir() + "/" + scenario, "-t",       transport,   "-i",
          "127.0.0.1", "-p",  std::to_string(port),      "-nostdin", "-trace_err"};
      a.insert(a.end(), extra.begin(), extra.end());
      peer = std::make_unique<Proc>(a, dir_, type, port);
    }
    EXPECT_TRUE(peer->ready()) << "sipp did not take port " << port << " in two starts";
    return peer;
  }
  std::string dir_;
};

TEST_F(SipRequestInterop, SippOverUdpWithLossTcpAndTls)
{
  int udp = 0;
  // sipp drops about 20 percent of the packets, so a run may succeed only because the request is
  // sent again. Five runs make it likely that some loss is met.
  auto lossy = sipp("options_uas.xml", "u1", udp, {"-lost", "20"});
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    ToolRun r =
        run("--transport udp --timeout 40 OPTIONS sip:uas@127.0.0.1:" + std::to_string(udp));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "dest UDP 127.0.0.1:" + std::to_string(udp) + "\nfinal 200 OK\n");
  }
  int tcp = 0;
  auto stream = sipp("options_uas.xml", "t1", tcp);
  ToolRun r = run("--transport tcp --timeout 20 OPTIONS sip:uas@127.0.0.1:" + std::to_string(tcp));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "dest TCP 127.0.0.1:" + std::to_string(tcp) + "\nfinal 200 OK\n");

  // The UDP and TCP checks have already run by now, and a failure among them still counts despite
  // the skip.
  if (system("command -v socat >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "socat not installed";
  // The certificate is self-signed, so the same file serves as the CA for the tool. The IP entry
  // in subjectAltName is there because the URI names the host by address.
  std::string gen =
      "cd " + dir_ +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
      "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(system(gen.c_str()), 0);
  int tls = kez_test::free_port(SOCK_STREAM);
  // socat ends the TLS and passes plain TCP to the sipp started above. The relative names cert.pem
  // and key.pem resolve because Proc starts it in dir_.
  Proc front({"socat",
              "OPENSSL-LISTEN:" + std::to_string(tls) +
                  ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=cert.pem,key=key.pem",
              "TCP:127.0.0.1:" + std::to_string(tcp)},
             dir_, SOCK_STREAM, tls);
  ASSERT_TRUE(front.ready()) << "socat did not take port " << tls;
  r = run("--transport tls --ca " + dir_ +
          "/cert.pem --timeout 20 OPTIONS sip:uas@127.0.0.1:" + std::to_string(tls));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "dest TLS 127.0.0.1:" + std::to_string(tls) + "\nfinal 200 OK\n");
}

TEST_F(SipRequestInterop, OutcomesAndExitCodes)
{
  int busyPort = 0;
  auto busy = sipp("busy_uas.xml", "u1", busyPort);
  // Nothing is started on these two ports. TCP gets a refusal at once, while UDP gets no answer
  // and runs into the timeout, hence the different codes below.
  int refused = kez_test::free_port(SOCK_STREAM);
  int silent = kez_test::free_port(SOCK_DGRAM);
  // Exit codes expected: 3 for a final error response, 5 for a refused connection, 4 for a timeout
  // and 2 for bad arguments, among them a user without a password. An empty last leaves the output
  // unchecked.
  struct Case {
    std::string args;
    int code;
    std::string last;
  } cases[] = {
      {"--transport udp OPTIONS sip:uas@127.0.0.1:" + std::to_string(busyPort), 3,
       "final 486 Busy Here\n"},
      {"--transport tcp OPTIONS sip:uas@127.0.0.1:" + std::to_string(refused), 5, "reject 1\n"},
      {"--transport udp --timeout 3 OPTIONS sip:uas@127.0.0.1:" + std::to_string(silent), 4,
       "reject 9\n"},
      {"--transport carrier-pigeon OPTIONS sip:uas@127.0.0.1", 2, ""},
      {"OPTIONS", 2, ""},
      {"--user alice OPTIONS sip:uas@127.0.0.1", 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    if (!c.last.empty()) {
      // The sizes are unsigned: without this check, output shorter than the expected ending would
      // wrap the subtraction and make substr throw.
      ASSERT_GE(r.out.size(), c.last.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - c.last.size()), c.last) << r.out;
    }
  }
}

TEST_F(SipRequestInterop, TlsRefusedFallsBackToTcp)
{
  // Under Auto an IP literal goes to 5061 over TLS first; nothing answers TLS there, so the
  // request moves to TCP on the URI's port.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5061);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bTaken = connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(probe);
  if (bTaken)
    GTEST_SKIP() << "something listens on 127.0.0.1:5061";
  int tcp = 0;
  auto stream = sipp("options_uas.xml", "t1", tcp);
  ToolRun r = run("--transport auto --timeout 20 OPTIONS sip:uas@127.0.0.1:" + std::to_string(tcp));
  EXPECT_EQ(r.code, 0) << r.out;
  // The whole output is compared, so the order of the two attempts is checked too.
  EXPECT_EQ(r.out, "dest TLS 127.0.0.1:5061\ndest TCP 127.0.0.1:" + std::to_string(tcp) +
                       "\nfinal 200 OK\n");
}

TEST_F(SipRequestInterop, SrvFailsOverFromARefusedPort)
{
  if (system("command -v dnsmasq >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "dnsmasq not installed";
  int tcp = 0;
  auto stream = sipp("options_uas.xml", "t1", tcp);
  int refused = kez_test::free_port(SOCK_STREAM);
  // Declared before dns, so the directory outlives the dnsmasq that uses it.
  kez_test::TempDir tmp;
  dnstest::Dnsmasq dns;
  ASSERT_TRUE(dns.start(
      tmp, {"--srv-host=_sip._tcp.zuna.test,first.zuna.test," + std::to_string(refused) + ",0,0",
            "--srv-host=_sip._tcp.zuna.test,second.zuna.test," + std::to_string(tcp) + ",1,0",
            "--host-record=first.zuna.test,127.0.0.1", "--host-record=second.zuna.test,127.0.0.1"}))
      << dns.log();
  NetAddr server = dns.addr();
  // The URI carries no port, because an explicit one would bypass the SRV lookup.
  ToolRun r = run("--transport tcp --dns 127.0.0.1:" + std::to_string(NetAddr_getIpPort(&server)) +
                  " --timeout 20 OPTIONS sip:uas@zuna.test");
  EXPECT_EQ(r.code, 0) << r.out << dns.log();
  EXPECT_EQ(r.out, "dest TCP 127.0.0.1:" + std::to_string(refused) +
                       "\ndest TCP 127.0.0.1:" + std::to_string(tcp) + "\nfinal 200 OK\n");
}

} // namespace
