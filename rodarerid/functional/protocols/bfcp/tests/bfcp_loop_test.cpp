// Our participant against our server through the real connection handler on 127.0.0.1, over
// UDP and over TCP.
#include "bfcp_loop_fixture.h"

namespace
{

// Both ends live in one runtime, so each step names one of them by its own port: serverPort with
// clientAddr as target for the server, clientPort with serverAddr for the participant. The reports
// checked here carry clientPort as connection id, and conference 4, user 3 and floor 2 have to
// agree on both sides.
TEST_F(BfcpLoopTest, ParticipantAndServerOverUdp)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  std::vector<int> ports = allocateUdp(base, 2);
  ASSERT_EQ(ports.size(), 2u);
  int serverPort = ports[0], clientPort = ports[1];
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

  // Without this the floor report of the connection phase would still be in the list.
  reports().clear();
  bfcp_floor_request(clientPort, 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, clientPort, 3, BFCP_GRANTED}); }));
  // No pump here: the floor status has to be in by the time the grant is reported.
  EXPECT_TRUE(hasReport({'F', &manager, clientPort, 3, BFCP_RELEASED}));
  // Acknowledged: nothing is retransmitted either way.
  int sends = logCount("FCS Sending UDP BFCP packet");
  advance(5000);
  drain();
  EXPECT_EQ(logCount("FCS Sending UDP BFCP packet"), sends);

  // Released: the server's answer is acknowledged (over UDP a release is not reported).
  bfcp_floor_release(clientPort, 2);
  // Log lines are counted from the start of the test and not cleared in between, so a single 91 is
  // not enough; the wait needs a second one.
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
  // The server has to be ready before bfcp_tcp_connect, since a TCP connect needs a listener in
  // place.
  ASSERT_TRUE(bfcp_fcs_config(listenPort));
  ASSERT_TRUE(bfcp_fcs_call_connect("127.0.0.1", clientPort, 4, 3));
  ASSERT_TRUE(pump([&] { return logCount("bfcp_fcs_Ready_doCONNConnectionCnf") >= 1; }));
  BFCP_FP_CALLBACKS fpCbs = callbacks();
  bfcp_fp_config(&manager, &fpCbs);
  // The connection id is a chosen number, 12, and not the local port as over UDP; the reports
  // below carry it.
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
