/*
 * Runs sipp's built-in UAC scenario against Responder in this process, so that the codec has to
 * decode requests written by another SIP implementation. The responder starts first, because its
 * port goes into the sipp command line, and is stopped before its lists are compared. sipp's exit
 * status shows whether the replies satisfied the scenario, and the recorded methods and failures
 * show what was decoded.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "responder.h"
#include "sipmsg.h"

namespace
{

// Binds to port 0, so the kernel picks an unused loopback port, and reads the number back with
// getsockname. Returns 0 if either call fails.
int freeTcpPort()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

TEST(SippInterop, UacScenarioCompletesOverTcp)
{
  if (system("command -v sipp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "sipp (sip-tester) not installed";
  SipMsg_setDecodeWarnings(false);
  Responder responder;
  ASSERT_TRUE(responder.start());
  char dir[] = "/tmp/sippXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Two calls, one after the other, over the one TCP connection sipp keeps.
  std::string cmd = "cd " + std::string(dir) +
                    " && timeout 30 sipp -sn uac -t t1 -nostdin -m 2 -l 1 -i 127.0.0.1 -p " +
                    std::to_string(freeTcpPort()) + " -timeout 20s -timeout_error " +
                    "-trace_err -trace_screen 127.0.0.1:" + std::to_string(responder.port()) +
                    " >" + dir + "/out.txt 2>&1";
  int status = system(cmd.c_str());
  responder.stop();
  std::string log = std::string("cat ") + dir + "/*.log " + dir + "/out.txt 2>/dev/null | tail -40";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "sipp exit status " << status;
    EXPECT_EQ(system(log.c_str()), 0);
  }
  // The -m 2 in the command gives two rounds of INVITE, ACK and BYE; -l 1 allows one call at a
  // time, so the rounds cannot interleave.
  std::vector<std::string> expected = {"INVITE", "ACK", "BYE", "INVITE", "ACK", "BYE"};
  EXPECT_EQ(responder.methods(), expected);
  // The streamed part runs only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(responder.failures().empty()) << responder.failures().front();
  EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

} // namespace
