// libre 1.1.0 as the reference: its codec reads what our builders write and we read what it
// writes; its UDP connection layer serves and requests against our machines, and its codec does
// the same over plain TCP. tshark then reads a capture of our traffic.
#include "bfcp_loop_fixture.h"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include "libre_side.h"
#include "pcap_writer.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// Codec both ways.

TEST(LibreCodec, OurBuildersDecodeInLibre)
{
  BFCP_PACKET p;
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 70000, 0x1234, 7);
  LibreMsg m = libre_decode(bytesOf(p));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.prim, BFCP_HELLO_ACK);
  EXPECT_EQ(m.confId, 70000u);
  EXPECT_EQ(m.tid, 7);
  EXPECT_EQ(m.userId, 0x1234);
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

  for (int prim : {BFCP_FLOOR_REQUEST_STATUS, BFCP_FLOOR_STATUS}) {
    if (prim == BFCP_FLOOR_STATUS)
      bfcp_build_floor_status(&p, 9, 2, 3, BFCP_REVOKED, 0x8005, 8);
    else
      bfcp_build_floor_request_status(&p, 9, 0x8005, 3, 2, 5, BFCP_REVOKED, 8);
    m = libre_decode(bytesOf(p));
    ASSERT_TRUE(m.ok) << prim;
    EXPECT_EQ(m.prim, prim);
    EXPECT_EQ(m.tid, 0x8005);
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
  EXPECT_EQ(m.floorIds[1], 0);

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
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    BfcpLoopTest::TearDown();
  }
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
  int serverPort = base + 3;
  spawn([=] { return libre_udp_server(serverPort, 5); });
  usleep(200 * 1000); // the child binds its socket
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
  usleep(200 * 1000);
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  bfcp_fp_config(&manager, &cbs);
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
  ASSERT_TRUE(pump([&] { return logCount("bfcp_fcs_Ready_doCONNConnectionCnf") >= 1; }));
  spawn([=] { return libre_tcp_client(listenPort, 9, 3, 5); });
  EXPECT_EQ(childResult(), 0);
  EXPECT_EQ(logCount("FCS - got incoming connection from 127.0.0.1"), 1);
  bfcp_fcs_stop();
}

// ---------------------------------------------------------------------------------
// tshark reads a capture of what our machines send and receive.

class TsharkBfcpTest : public BfcpTest
{
protected:
  void record(const std::vector<Sent> &sent, bool toServer)
  {
    for (const Sent &s : sent)
      add(s.bytes, toServer, s.bTcp);
  }
  void add(const Bytes &b, bool toServer, bool bTcp)
  {
    if (!bTcp) {
      pcap_.addUdp(toServer ? 40000 : 5070, toServer ? 5070 : 40000, b);
      standard_ += b.size() > 1 && b[1] <= 17;
      return;
    }
    uint32_t &seq = toServer ? seqUp_ : seqDown_;
    pcap_.addTcp(toServer ? 40001 : 5071, toServer ? 5071 : 40001, seq,
                 toServer ? seqDown_ : seqUp_, b);
    seq += uint32_t(b.size());
    standard_++;
  }
  PcapWriter pcap_;
  int standard_ = 0;
  uint32_t seqUp_ = 1000, seqDown_ = 5000;
};

TEST_F(TsharkBfcpTest, OurTrafficDecodesAsBfcp)
{
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  // UDP participant: Hello, FloorQuery, FloorRequest and the three acknowledgements.
  bfcp_fp_config(&manager, &cbs);
  bfcp_connect(&manager, 6000, 0, 9, 1, "127.0.0.1:5070", 5070, 3, 2, true);
  drain();
  record(takeSent(), true);
  BFCP_PACKET p;
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 9, 3, 1);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  record(takeSent(), true);
  bfcp_floor_request(6000, 2);
  drain();
  std::vector<Sent> req = takeSent();
  record(req, true);
  ASSERT_EQ(req.size(), 1u);
  bfcp_build_floor_request_status(&p, 9, req[0].msg.transId, 3, 2, 5, BFCP_GRANTED, 3);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  bfcp_build_floor_status(&p, 9, 2, 3, BFCP_REVOKED, 0x8004, 4);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  BFCPMSG m;
  BFCPMSG_build(&m, BFCP_ERROR, 9, 0x8005, 3, 0, 0, 0, 2, 0);
  BFCPMSG_encode(&p, &m);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  record(takeSent(), true);

  // Server side: a Hello to a new participant, a grant and the floor status of a query.
  bfcp_fcs_add_remote_fp(6001, "127.0.0.1:40000", 9, 8, 2);
  advance(1000);
  record(takeSent(), false);
  bfcp_build_floor_request(&p, 9, 2, 8, 0x21);
  add(bytesOf(p), true, false);
  receive(FSMSPEC_bfcp_fcs, 6001, p);
  record(takeSent(), false);

  // TCP participant.
  connectAnswer() = ConnectAnswer::Cnf;
  bfcp_call_disconnect(6000);
  bfcp_fp_config(&manager, &cbs);
  bfcp_tcp_connect(12, 0, 9, 40001, 1, "127.0.0.1", 5071, 3, 2);
  drain();
  record(takeSent(), true);
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 9, 3, 1);
  add(bytesOf(p), false, true);
  receive(FSMSPEC_bfcp_fp, int32_t(FSMSPEC_bfcp_fp), p);
  bfcp_floor_request(12, 2);
  drain();
  record(takeSent(), true);

  // And what libre writes.
  add(libre_floor_request_status(9, 7, 3, 0x55, BFCP_GRANTED, 2, 2), false, false);
  add(libre_error_with_details(9, 4, 3, 4, {0x0C, 0x0D, 0x0E}, 2), false, false);

  char path[] = "/tmp/bfcp-tshark-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(pcap_.write(path));
  std::string out = runTshark(path, "-d udp.port==5070,bfcp -d tcp.port==5071,bfcp -V");
  remove(path);
  ASSERT_NE(out.find("Binary Floor Control Protocol"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  int shown = 0;
  for (size_t pos = 0; (pos = out.find("Binary Floor Control Protocol", pos)) != std::string::npos;
       pos++)
    shown++;
  EXPECT_EQ(shown, standard_);
  EXPECT_NE(out.find("Primitive: FloorRequestStatus (4)"), std::string::npos);
  EXPECT_NE(out.find("Primitive: HelloAck (12)"), std::string::npos);
  // tshark 4.0 knows primitives up to 17 only: the acknowledgements 91 to 93 stay data, with
  // our header (version 1, the primitive, no payload) as their first bytes.
  for (const char *ack : {"205b0000", "205c0000", "205d0000"})
    EXPECT_NE(out.find(std::string("Data: ") + ack), std::string::npos) << ack;
}

} // namespace
