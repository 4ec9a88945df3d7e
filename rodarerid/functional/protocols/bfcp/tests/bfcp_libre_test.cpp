// libre 1.1.0 as the reference: its codec reads what our builders write and we read what it
// writes; its UDP connection layer serves and requests against our machines, and its codec does
// the same over plain TCP.
#include "bfcp_loop_fixture.h"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include "libre_side.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// Codec both ways.

TEST(LibreCodec, OurBuildersDecodeInLibre)
{
  BFCP_PACKET p;
  // 70000 does not fit into 16 bits; a conference id cut to that size would come back as 4464.
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 70000, 0x1234, 7);
  LibreMsg m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.prim, BFCP_HELLO_ACK);
  EXPECT_EQ(m.confId, 70000u);
  EXPECT_EQ(m.tid, 7);
  EXPECT_EQ(m.userId, 0x1234);
  // The vectors are compared in order, so moving an entry in the builder's lists fails here even
  // when the set stays the same.
  EXPECT_EQ(m.supAttrs, (std::vector<int>{2, 3, 4, 5, 6, 10, 11, 15, 17, 16}));
  EXPECT_EQ(m.supPrims, (std::vector<int>{1, 2, 4, 7, 8, 11, 12, 13, 91, 92, 93}));

  bfcp_build_floor_request(&p, 1, 2, 3, 4);
  m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.prim, BFCP_FLOOR_REQUEST);
  EXPECT_EQ(m.floorIds, std::vector<int>{2});

  bfcp_build_floor_release(&p, 1, 2, 3, 4, 0x66);
  m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.floorReqId, 0x66);
  EXPECT_EQ(m.floorIds, std::vector<int>{2});

  // Both messages share one set of expectations, though their builders take the arguments in
  // different orders. The floor request id 5 is passed only to the FloorRequestStatus builder; for
  // FloorStatus the builder supplies it.
  for (int prim : {BFCP_FLOOR_REQUEST_STATUS, BFCP_FLOOR_STATUS}) {
    if (prim == BFCP_FLOOR_STATUS)
      bfcp_build_floor_status(&p, 9, 2, 3, BFCP_REVOKED, 0x8005, 8);
    else
      bfcp_build_floor_request_status(&p, 9, 0x8005, 3, 2, 5, BFCP_REVOKED, 8);
    m = libre_decode(bytesOf(p));
    ASSERT_TRUE(m.ok) << prim;
    EXPECT_EQ(m.prim, prim);
    EXPECT_EQ(m.tid, 0x8005);
    // Only FloorStatus names the floor in an attribute of its own; in both messages it also
    // appears inside the request status, checked below as reqStatusFloorId.
    EXPECT_EQ(m.floorIds, prim == BFCP_FLOOR_STATUS ? std::vector<int>{2} : std::vector<int>{});
    EXPECT_EQ(m.floorReqId, 5);
    EXPECT_EQ(m.overallReqId, 5);
    EXPECT_EQ(m.status, BFCP_REVOKED);
    EXPECT_EQ(m.qpos, 0);
    EXPECT_EQ(m.reqStatusFloorId, 2);
    EXPECT_EQ(m.requestedBy, 8);
  }

  bfcp_build_floor_query(&p, 9, 2, 3, 4);
  m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.prim, BFCP_FLOOR_QUERY);
  EXPECT_TRUE(m.floorIds.empty());

  BFCPMSG msg;
  BFCPMSG_build(&msg, BFCP_ERROR, 9, 4, 3, 0, 0, 0, 7, 0);
  BFCPMSG_encode(&p, &msg);
  m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.errorCode, 7);

  bfcp_build_hello(&p, 9, 3, 4);
  EXPECT_EQ(libre_decode(bytesOf(p)).prim, BFCP_HELLO);
}

// The message is returned even when decoding fails, so callers check *pOk before using it. It is
// true only if the data held exactly one message: the decode must succeed and also clear more,
// which starts as true.
BFCPMSG ourDecode(const Bytes &b, bool *pOk)
{
  BFCP_PACKET p;
  BFCP_PACKET_fill(&p, b.data(), uint32_t(b.size()), "test");
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more = true;
  *pOk = BFCPMSG_decode(&m, &more, &p) && !more;
  return m;
}

TEST(LibreCodec, LibreMessagesDecodeInOurs)
{
  bool ok;
  // The three detail bytes make the attribute 2 + 1 + 3 = 6 bytes long, padded to 8. The floor id
  // behind it is found only if the padding is skipped.
  Bytes err = libre_error_with_details(9, 4, 3, 4, {0x0C, 0x0D, 0x0E}, 2);
  ASSERT_FALSE(err.empty());
  BFCPMSG m = ourDecode(err, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.primitive, BFCP_ERROR);
  EXPECT_EQ(m.errorCode, 4);
  EXPECT_EQ(m.floorIds[0], 2) << "the attribute after the details";

  Bytes unknown = libre_request_with_unknown(9, 5, 3, 2);
  ASSERT_FALSE(unknown.empty());
  m = ourDecode(unknown, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.primitive, BFCP_FLOOR_REQUEST);
  EXPECT_EQ(m.floorIds[0], 2);
  // The unknown attribute takes up no floor slot: the next one stays zero.
  EXPECT_EQ(m.floorIds[1], 0);

  // Four floors are sent and the first three are checked; the fourth must not make the decode
  // fail.
  Bytes floors = libre_request_floors(9, 6, 3, {4, 5, 6, 7});
  ASSERT_FALSE(floors.empty());
  m = ourDecode(floors, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.floorIds[0], 4);
  EXPECT_EQ(m.floorIds[1], 5);
  EXPECT_EQ(m.floorIds[2], 6);

  Bytes frs = libre_floor_request_status(9, 7, 3, 0x55, BFCP_GRANTED, 2, 2);
  ASSERT_FALSE(frs.empty());
  m = ourDecode(frs, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.primitive, BFCP_FLOOR_REQUEST_STATUS);
  EXPECT_EQ(m.floorReqId, 0x55);
  EXPECT_EQ(m.reqStatus, BFCP_GRANTED);
  EXPECT_EQ(m.queuePos, 2);
  EXPECT_EQ(m.floorIds[0], 2);

  Bytes ack = libre_hello_ack(9, 8, 3);
  m = ourDecode(ack, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.supportedAttrs[0], 2);
  EXPECT_EQ(m.supportedPrims[4], 12);
}

// ---------------------------------------------------------------------------------
// Peers.

class LibrePeerTest : public BfcpLoopTest
{
protected:
  void TearDown() override
  {
    // Still set when a failed ASSERT left the test before childResult(). The child is killed and
    // waited for, so that it neither keeps its port nor stays behind as a zombie.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    BfcpLoopTest::TearDown();
  }
  // The child runs nothing but fn and leaves through _exit, so it never returns into the test
  // framework or runs the parent's exit handlers. The value fn returns becomes the exit code.
  void spawn(const std::function<int()> &fn)
  {
    child_ = fork();
    if (child_ == 0)
      _exit(fn());
  }
  // The child's exit code, pumping our side meanwhile; -1 when it did not end in time. With
  // clockStep, the test clock moves on that much per round (our retransmissions).
  int childResult(uint32_t clockStep = 0)
  {
    // waitpid with WNOHANG gives 0 while the child runs, so pump() goes on serving our sockets,
    // without which the child would get no answers. A child ended by a signal also counts as -1.
    int status = 0;
    bool done = pump([&] {
      if (waitpid(child_, &status, WNOHANG) == child_)
        return true;
      if (clockStep)
        fsm_advanceClock(clockStep);
      return false;
    });
    child_ = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t child_ = -1;
};

TEST_F(LibrePeerTest, LibreUdpServerGrantsOurParticipant)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  std::vector<int> ports = allocateUdp(base, 1);
  ASSERT_EQ(ports.size(), 1u);
  // Lies outside the single connection allocated from base, and freePorts() has tested all four
  // ports from base to base + 3.
  int serverPort = base + 3;
  spawn([=] { return libre_udp_server(serverPort, 5); });
  // Connecting sooner could lose the first Hello, and the test clock that would repeat it stands
  // still in this test.
  ASSERT_TRUE(waitListening(serverPort, SOCK_DGRAM));
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", serverPort);
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  bfcp_fp_config(&manager, &cbs);
  ASSERT_TRUE(bfcp_connect(&manager, ports[0], 0, 9, 1, addr, serverPort, 3, 2, true));
  ASSERT_TRUE(pump([&] { return hasReport({'C', &manager, ports[0], 3, 0}); }));
  // The floor query's answer.
  ASSERT_TRUE(pump([&] {
    for (const Report &r : reports())
      if (r.kind == 'F')
        return true;
    return false;
  }));
  // Comes after the 'C' report, since a request made before the connection is up is denied at
  // once.
  bfcp_floor_request(ports[0], 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, ports[0], 3, BFCP_GRANTED}); }));
  EXPECT_EQ(childResult(), 0);
  bfcp_call_disconnect(ports[0]);
}

TEST_F(LibrePeerTest, OurServerGrantsALibreUdpClient)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  std::vector<int> ports = allocateUdp(base, 1);
  ASSERT_EQ(ports.size(), 1u);
  int clientPort = base + 3;
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", clientPort);
  // The client's address, conference, user and floor are made known before it starts, so its first
  // message already finds its entry.
  bfcp_fcs_add_remote_fp(ports[0], addr, 9, 3, 2);
  drain();
  spawn([=] { return libre_udp_client(clientPort, ports[0], 9, 3, 5); });
  // libre does not acknowledge the grant, so our FloorStatus waits until the grant has been
  // retransmitted and dropped.
  EXPECT_EQ(childResult(20), 0);
  EXPECT_GE(logCount("dropping packet for user 3, since it has been retransmitted 3 times"), 1);
  bfcp_fcs_stop();
}

TEST_F(LibrePeerTest, LibreCodecTcpServerGrantsOurParticipant)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  int serverPort = base + 2, localPort = base + 3;
  spawn([=] { return libre_tcp_server(serverPort, 5); });
  ASSERT_TRUE(waitListening(serverPort, SOCK_STREAM));
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  bfcp_fp_config(&manager, &cbs);
  // 12 is an id chosen by the caller, not a port: unlike the UDP tests, nothing is allocated
  // beforehand, and the local port is passed in.
  ASSERT_TRUE(bfcp_tcp_connect(12, 0, 9, localPort, 1, "127.0.0.1", serverPort, 3, 2));
  ASSERT_TRUE(pump([&] { return hasReport({'C', &manager, 12, 3, 0}); }));
  ASSERT_TRUE(pump([&] {
    for (const Report &r : reports())
      if (r.kind == 'F')
        return true;
    return false;
  }));
  bfcp_floor_request(12, 2);
  ASSERT_TRUE(pump([&] { return hasReport({'R', &manager, 12, 3, BFCP_GRANTED}); }));
  EXPECT_EQ(childResult(), 0);
  bfcp_call_disconnect(12);
}

TEST_F(LibrePeerTest, OurTcpServerGrantsALibreCodecClient)
{
  int base = freePorts();
  ASSERT_GT(base, 0);
  int listenPort = base + 2;
  bfcp_fcs_config(listenPort);
  bfcp_fcs_call_connect("127.0.0.1", base + 3, 9, 3);
  // The client may start only once the listening connection is confirmed; before that its connect
  // could be refused.
  ASSERT_TRUE(pump([&] { return logCount("bfcp_fcs_Ready_doCONNConnectionCnf") >= 1; }));
  spawn([=] { return libre_tcp_client(listenPort, 9, 3, 5); });
  // No clock step is needed here: nothing in this exchange waits for a retransmission to run out.
  EXPECT_EQ(childResult(), 0);
  EXPECT_EQ(logCount("FCS - got incoming connection from 127.0.0.1"), 1);
  bfcp_fcs_stop();
}

} // namespace
