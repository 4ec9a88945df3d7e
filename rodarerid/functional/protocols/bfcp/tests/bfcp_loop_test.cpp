// Our participant against our server through the real connection handler on 127.0.0.1, over
// UDP and over TCP. Timers run on the FSM test clock; only socket traffic takes real time.
#include "bfcp_test_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "sockhandler.h"

extern const SpecOps connhandler_specOps;

namespace
{

bool portFree(int port, int type)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0)
    return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Even base of four ports free for UDP and TCP.
int freePorts()
{
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; attempt++) {
    int base = 20000 + int(rng() % 20000) * 2;
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++)
      ok = portFree(base + i, SOCK_DGRAM) && portFree(base + i, SOCK_STREAM);
    if (ok)
      return base;
  }
  return -1;
}

std::vector<TurnAllocResult> s_allocated;
bool s_allocDone = false;

void onAlloc(void *, const TurnAllocResult *pList)
{
  for (const TurnAllocResult *p = pList; p; p = p->pNext)
    s_allocated.push_back(*p);
  s_allocDone = true;
}

class BfcpLoopTest : public BfcpTest
{
protected:
  const FsmCfgEntry *config() override
  {
    static const int32_t node0[] = {0};
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fcs, &bfcp_fcs_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fp, &bfcp_fp_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    return cfg;
  }
  // Iterates the context (socket traffic) until pred holds; false after five seconds.
  bool pump(const std::function<bool()> &pred)
  {
    gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!pred()) {
      if (g_get_monotonic_time() > end)
        return false;
      g_main_context_iteration(context_, FALSE);
      g_usleep(500);
    }
    return true;
  }
  bool hasReport(const Report &r) const
  {
    for (const Report &x : reports())
      if (x == r)
        return true;
    return false;
  }
};

TEST_F(BfcpLoopTest, ParticipantAndServerOverUdp)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  s_allocated.clear();
  s_allocDone = false;
  ConnCallbacks cbs{onAlloc, nullptr};
  ASSERT_TRUE(connhandler_allocate_turn_socket(nullptr, &cbs, 1, 2, base, base + 4));
  ASSERT_TRUE(pump([] { return s_allocDone; }));
  ASSERT_EQ(s_allocated.size(), 2u);
  int serverPort = s_allocated[0].connId, clientPort = s_allocated[1].connId;
  char serverAddr[32], clientAddr[32];
  snprintf(serverAddr, sizeof serverAddr, "127.0.0.1:%d", serverPort);
  snprintf(clientAddr, sizeof clientAddr, "127.0.0.1:%d", clientPort);

  int manager = 0;
  bfcp_fcs_add_remote_fp(serverPort, clientAddr, 4, 3, 2);
  BFCP_FP_CALLBACKS fpCbs = callbacks();
  bfcp_fp_config(&manager, &fpCbs);
  ASSERT_TRUE(bfcp_connect(&manager, clientPort, 0, 4, 1, serverAddr, serverPort, 3, 2, true));
  // Hello, HelloAck, FloorQuery, FloorStatus ACCEPTED.
  ASSERT_TRUE(pump([&] { return hasReport({'F', &manager, clientPort, 3, BFCP_ACCEPTED}); }));
  EXPECT_TRUE(hasReport({'C', &manager, clientPort, 3, 0}));
  // The server's own Hello a second later is answered.
  advance(1000);
  ASSERT_TRUE(pump([&] { return logCount(" bfcp FCS received ACK") >= 1; }));

  reports().clear();
  bfcp_floor_request(clientPort, 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, clientPort, 3, BFCP_GRANTED}); }));
  EXPECT_TRUE(hasReport({'F', &manager, clientPort, 3, BFCP_RELEASED}));
  // Acknowledged: nothing is retransmitted either way.
  int sends = logCount("FCS Sending UDP BFCP packet");
  advance(5000);
  drain();
  EXPECT_EQ(logCount("FCS Sending UDP BFCP packet"), sends);

  // Released: the server's answer is acknowledged (over UDP a release is not reported).
  bfcp_floor_release(clientPort, 2);
  ASSERT_TRUE(pump([&] { return logCount(" bfcp FCS received ACK: 91 ") >= 2; }));
  EXPECT_EQ(logCount("fcs_handle_floor_release"), 1);
  bfcp_call_disconnect(clientPort);
  bfcp_fcs_stop();
  drain();
  EXPECT_EQ(refs(), 0);
}

TEST_F(BfcpLoopTest, ParticipantAndServerOverTcp)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  int listenPort = base + 2, clientPort = base + 3;
  int manager = 0;
  ASSERT_TRUE(bfcp_fcs_config(listenPort));
  ASSERT_TRUE(bfcp_fcs_call_connect("127.0.0.1", clientPort, 4, 3));
  ASSERT_TRUE(pump([&] { return logCount("bfcp_fcs_Ready_doCONNConnectionCnf") >= 1; }));
  BFCP_FP_CALLBACKS fpCbs = callbacks();
  bfcp_fp_config(&manager, &fpCbs);
  ASSERT_TRUE(bfcp_tcp_connect(12, 0, 4, clientPort, 1, "127.0.0.1", listenPort, 3, 2));
  ASSERT_TRUE(pump([&] { return hasReport({'C', &manager, 12, 3, 0}); }));
  EXPECT_TRUE(pump([&] { return logCount("FCS - got incoming connection from 127.0.0.1") >= 1; }));
  // Hello, HelloAck, FloorQuery, FloorStatus ACCEPTED.
  ASSERT_TRUE(pump([&] { return hasReport({'F', &manager, 12, 3, BFCP_ACCEPTED}); }));

  reports().clear();
  bfcp_floor_request(12, 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, 12, 3, BFCP_GRANTED}); }));
  bfcp_floor_release(12, 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, 12, 3, BFCP_RELEASED}); }));
  bfcp_call_disconnect(12);
  bfcp_fcs_stop();
  drain();
  EXPECT_EQ(refs(), 0);
}

} // namespace
