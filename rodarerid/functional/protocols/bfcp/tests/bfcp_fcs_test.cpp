// The floor control server against a recorder standing for the connection handler: Hellos and
// retransmission on the test clock, grants with revoke and the floor status to the others.
#include "bfcp_test_fixture.h"

#include <cstring>
#include <map>

namespace
{

const int32_t kConf = 4;
const int32_t kFloor = 2;

class FcsTest : public BfcpTest
{
protected:
  // Remote UDP participant: connection id = 6000 + user id.
  void addRemote(int32_t userId)
  {
    char addr[32];
    snprintf(addr, sizeof addr, "10.0.0.%d:5070", userId);
    // The connection id is derived from the user id, for example 6003 for user 3, so request() and
    // the tests can work it out without storing it.
    bfcp_fcs_add_remote_fp(6000 + userId, addr, kConf, userId, kFloor);
    drain();
  }
  // Acknowledges everything sent to every participant until nothing is left, and returns
  // per user what was sent, as (primitive, status) pairs in order.
  std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> ackAll()
  {
    // Acknowledging one message lets the server send the next one queued for that user, so a
    // single pass is not enough. Each round takes what is out and answers it, and the walk ends
    // with the first empty round. The limit of 50 keeps a server that never falls silent from
    // hanging the test.
    std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> got;
    for (int round = 0; round < 50; round++) {
      std::vector<Sent> sent = takeSent();
      if (sent.empty())
        break;
      for (const Sent &s : sent) {
        got[s.msg.userId].emplace_back(s.msg.primitive, s.msg.reqStatus);
        // Each primitive has its own acknowledgement; whatever is neither a FloorStatus nor a
        // FloorRequestStatus is answered as a Hello.
        int32_t ack = s.msg.primitive == BFCP_FLOOR_STATUS           ? BFCP_FLOOR_STATUS_ACK
                      : s.msg.primitive == BFCP_FLOOR_REQUEST_STATUS ? BFCP_FLOOR_REQ_STATUS_ACK
                                                                     : BFCP_HELLO_ACK;
        BFCP_PACKET p;
        // The transId is copied from the message, because the server compares it with the one at
        // the head of the user's queue.
        bfcp_build_simple(&p, uint32_t(ack), s.msg.confId, s.msg.userId, s.msg.transId);
        receive(FSMSPEC_bfcp_fcs, s.connId, p);
      }
    }
    return got;
  }
  void request(int32_t userId, uint16_t trans, uint16_t floorReqId = 0)
  {
    BFCPMSG m;
    BFCPMSG_build(&m, BFCP_FLOOR_REQUEST, kConf, trans, uint16_t(userId), kFloor, 0, 0, 0, 0);
    // Setting the field alone would not put it on the wire: the encoder follows attrList, which
    // ends at the first 0. Slot 1 therefore has to be filled, behind the attribute that the build
    // left in slot 0.
    if (floorReqId) {
      m.floorReqId = floorReqId;
      m.attrList[1] = BFCP_ATTR_FLOOR_REQUEST_ID;
    }
    BFCP_PACKET p;
    BFCPMSG_encode(&p, &m);
    receive(FSMSPEC_bfcp_fcs, 6000 + userId, p);
  }
};

using Seq = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(FcsTest, HelloToANewParticipantIsRetransmittedThenDropped)
{
  addRemote(1);
  EXPECT_EQ(takeRecs(CONN_Set_Data_Cb).size(), 1u);
  EXPECT_EQ(takeRecs(CONN_Bind_Conn_To_Remote).size(), 1u);
  // One millisecond short of the first Hello, which is due at 1000 ms.
  advance(999);
  EXPECT_TRUE(takeSent().empty());
  // 1 s, then 1.7, 2.4 and 3.1 s; dropped at 3.8 s.
  uint16_t trans = 0;
  // Each round steps 1 ms onto a send and then 699 ms to just before the next one: 1000, 1700,
  // 2400 and 3100 ms. That is the first send plus three retransmissions.
  for (int i = 0; i < 4; i++) {
    advance(1);
    std::vector<Sent> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].msg.primitive, BFCP_HELLO);
    EXPECT_EQ(sent[0].dest, "10.0.0.1:5070");
    EXPECT_EQ(sent[0].connId, 6001);
    if (!trans)
      trans = sent[0].msg.transId;
    // A retransmission repeats the transaction id, so a late acknowledgement of an earlier copy
    // still matches.
    EXPECT_EQ(sent[0].msg.transId, trans);
    EXPECT_EQ(trans, 0x8002);
    advance(699);
    EXPECT_TRUE(takeSent().empty());
  }
  // This reaches 3800 ms, where the Hello is given up instead of being sent a fifth time.
  advance(1);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(logCount("dropping packet for user 1, since it has been retransmitted 3 times"), 1);
}

TEST_F(FcsTest, QueuedMessageAfterADropAndOutOfOrderAcks)
{
  addRemote(1);
  advance(1000); // Hello out
  BFCP_PACKET q;
  bfcp_build_floor_query(&q, kConf, kFloor, 1, 0x10);
  receive(FSMSPEC_bfcp_fcs, 6001, q); // FloorStatus queued behind the Hello
  // Discards the first Hello, so that the next take shows only what the wrong acknowledgement
  // causes.
  takeSent();
  // A wrong acknowledgement resends the head at once.
  BFCP_PACKET ack;
  bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, 1, 0x1234);
  receive(FSMSPEC_bfcp_fcs, 6001, ack);
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_HELLO);
  // 4660 is the 0x1234 sent above in decimal.
  EXPECT_EQ(logCount("Got ACK out of order or unknown trans_id 4660?"), 1);
  // Unacknowledged: the Hello is dropped, then the FloorStatus first goes 700 ms later and
  // is dropped after two more retransmissions.
  advance(700 * 3);
  // The sends at 1700, 2400 and 3100 ms. There are still three, so the resend forced by the wrong
  // acknowledgement did not use up a retransmission.
  EXPECT_EQ(takeSent().size(), 3u);
  advance(700);
  EXPECT_TRUE(takeSent().empty());
  // The drop at 3800 ms sends nothing itself. The FloorStatus goes out at 4500, 5200 and 5900 ms
  // and is dropped at 6600 ms, so it gets three sends where the Hello had four on the timer.
  for (int i = 0; i < 3; i++) {
    advance(700);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_STATUS);
    EXPECT_EQ(sent[0].msg.reqStatus, BFCP_ACCEPTED);
    // The answer to a query reuses the query's transaction id, unlike the Hello, whose id the
    // server chose.
    EXPECT_EQ(sent[0].msg.transId, 0x10);
  }
  advance(700);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(logCount("dropping packet for user 1"), 2);
}

TEST_F(FcsTest, GrantWithRevoke)
{
  addRemote(1);
  addRemote(2);
  addRemote(3);
  advance(1000);
  ackAll(); // the one Hello, to the last participant added

  // The requester gets a FloorRequestStatus about its own request; the other participants get a
  // FloorStatus about the floor.
  request(1, 0x21);
  auto got = ackAll();
  EXPECT_EQ(got[1], (Seq{{BFCP_FLOOR_REQUEST_STATUS, BFCP_GRANTED}}));
  EXPECT_EQ(got[2], (Seq{{BFCP_FLOOR_STATUS, BFCP_GRANTED}}));
  EXPECT_EQ(got[3], (Seq{{BFCP_FLOOR_STATUS, BFCP_GRANTED}}));

  request(2, 0x22, 0x77);
  // Nothing is acknowledged yet, so this holds at most the first message for each user; later ones
  // are still queued in the server.
  std::vector<Sent> first = takeSent();
  for (const Sent &s : first) {
    if (s.msg.userId == 2 && s.msg.primitive == BFCP_FLOOR_REQUEST_STATUS) {
      EXPECT_EQ(s.msg.transId, 0x22);
      EXPECT_EQ(s.msg.floorReqId, 0xFFFF) << "first grant";
    }
    if (s.msg.userId == 1) {
      EXPECT_EQ(s.msg.primitive, BFCP_FLOOR_REQUEST_STATUS);
      EXPECT_EQ(s.msg.reqStatus, BFCP_REVOKED);
    }
  }
  // Put them back for the acknowledging walk.
  for (const Sent &s : first) {
    // takeSent has removed these messages from the recorder, and ackAll can only answer what it
    // finds there. Each one is rebuilt as the UDP send request it came from, which fits because
    // all three participants are remote UDP ones.
    CONN_UDP_SENDTO_REQ r{};
    r.connId = s.connId;
    r.len = uint32_t(s.bytes.size());
    memcpy(r.data, s.bytes.data(), s.bytes.size());
    g_strlcpy(r.dest, s.dest.c_str(), sizeof r.dest);
    RecMsg m{FSMSPEC_connhandler, CONN_Udp_SendTo_Req, {}};
    // Copies the bytes of the whole record, since r is gone at the end of each round.
    m.payload.assign(reinterpret_cast<uint8_t *>(&r), reinterpret_cast<uint8_t *>(&r) + sizeof r);
    recs().push_back(m);
  }
  got = ackAll();
  // The revoke comes before the grant for every user. User 1 hears of the revoke as a
  // FloorRequestStatus because it concerns its own request, and of the new holder as a
  // FloorStatus.
  EXPECT_EQ(got[1],
            (Seq{{BFCP_FLOOR_REQUEST_STATUS, BFCP_REVOKED}, {BFCP_FLOOR_STATUS, BFCP_GRANTED}}));
  EXPECT_EQ(got[2],
            (Seq{{BFCP_FLOOR_STATUS, BFCP_REVOKED}, {BFCP_FLOOR_REQUEST_STATUS, BFCP_GRANTED}}));
  EXPECT_EQ(got[3], (Seq{{BFCP_FLOOR_STATUS, BFCP_REVOKED}, {BFCP_FLOOR_STATUS, BFCP_GRANTED}}));

  // A query now finds the floor held; a release carries the last request's id.
  BFCP_PACKET q;
  bfcp_build_floor_query(&q, kConf, kFloor, 3, 0x30);
  receive(FSMSPEC_bfcp_fcs, 6003, q);
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  // User 2 holds the floor, so the query is answered with GRANTED; with no holder the answer is
  // ACCEPTED, as the next test shows.
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_GRANTED);
  // Clears the queues, so that the answer to the release goes out at once instead of waiting
  // behind an unacknowledged message.
  ackAll();
  BFCP_PACKET rel;
  bfcp_build_floor_release(&rel, kConf, kFloor, 2, 0x31, 0x77);
  receive(FSMSPEC_bfcp_fcs, 6002, rel);
  sent = takeSent();
  // Others may be told as well; only the first message, the one to the releasing user, is checked.
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.userId, 2);
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_RELEASED);
  EXPECT_EQ(sent[0].msg.floorReqId, 0x77);
}

TEST_F(FcsTest, QueryWithNobodyHoldingIsAccepted)
{
  addRemote(1);
  BFCP_PACKET q;
  bfcp_build_floor_query(&q, kConf, kFloor, 1, 0x30);
  receive(FSMSPEC_bfcp_fcs, 6001, q);
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_STATUS);
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_ACCEPTED);
  EXPECT_EQ(sent[0].msg.transId, 0x30);
}

TEST_F(FcsTest, UnknownUsersChangeNothing)
{
  addRemote(1);
  addRemote(2);
  // User 1 must hold the floor here; otherwise the request from user 9 would have nothing to
  // revoke and the check would prove nothing.
  request(1, 0x21);
  ackAll();
  request(9, 0x22); // not a participant: no revoke
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(logCount("FloorRequest from unknown user 9 ignored"), 1);
  BFCP_PACKET rel, ack;
  bfcp_build_floor_release(&rel, kConf, kFloor, 9, 0x23, 1);
  receive(FSMSPEC_bfcp_fcs, 6009, rel);
  bfcp_build_simple(&ack, BFCP_FLOOR_STATUS_ACK, kConf, 9, 0x24);
  receive(FSMSPEC_bfcp_fcs, 6009, ack);
  EXPECT_TRUE(takeSent().empty());
  // The request, the release and the acknowledgement each log a line ending in this text, which
  // makes three; the next check picks out the acknowledgement among them.
  EXPECT_EQ(logCount("from unknown user 9 ignored"), 3);
  EXPECT_EQ(logCount("acknowledgement from unknown user 9 ignored"), 1);
}

TEST_F(FcsTest, FullRingLogsEachRefusedMessage)
{
  addRemote(1);
  BFCP_PACKET q;
  // Nothing is acknowledged and the clock stands still, so no message leaves the queue. Ten of the
  // twelve answers fit and the last two are refused.
  for (int i = 0; i < 12; i++) {
    bfcp_build_floor_query(&q, kConf, kFloor, 1, uint16_t(0x40 + i));
    receive(FSMSPEC_bfcp_fcs, 6001, q);
  }
  EXPECT_EQ(logCount("FCS send queue of user 1 is full"), 2);
  // Only the head of the queue has been sent; the other nine accepted answers wait for its
  // acknowledgement.
  EXPECT_EQ(takeSent().size(), 1u);
}

TEST_F(FcsTest, TwoMessagesInOnePacket)
{
  addRemote(1);
  advance(1000);
  std::vector<Sent> hello = takeSent();
  ASSERT_EQ(hello.size(), 1u);
  BFCP_PACKET q;
  bfcp_build_floor_query(&q, kConf, kFloor, 1, 0x50);
  // The answer waits behind the Hello, which is still unacknowledged.
  receive(FSMSPEC_bfcp_fcs, 6001, q);
  BFCP_PACKET a, b;
  bfcp_build_simple(&a, BFCP_HELLO_ACK, kConf, 1, hello[0].msg.transId);
  // Acknowledges a FloorStatus that has not been sent yet. It matches only if the server finishes
  // the first message, and so releases the FloorStatus, before it decodes the second.
  bfcp_build_simple(&b, BFCP_FLOOR_STATUS_ACK, kConf, 1, 0x50);
  std::vector<uint8_t> both = bytesOf(a), tail = bytesOf(b);
  both.insert(both.end(), tail.begin(), tail.end());
  receive(FSMSPEC_bfcp_fcs, 6001, both);
  // The FloorStatus went out after the HelloAck and was acknowledged by the second message.
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_STATUS);
  // Long enough for several retransmissions, so silence shows that both acknowledgements were
  // accepted.
  advance(5000);
  EXPECT_TRUE(takeSent().empty());
  // Both messages are bare 12-byte headers, so 12 bytes remain after the first is decoded.
  EXPECT_EQ(logCount("FCS has reveiced a packet with more than 1 bfcp msg. (12) byte data left"),
            1);
}

TEST_F(FcsTest, StopTerminatesTcpListenersAndForgetsEverything)
{
  bfcp_fcs_config(5070);
  drain();
  std::vector<RecMsg> req = takeRecs(CONN_Connection_Req);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].as<CONN_CONNECTION_REQ>()->connId, int32_t(FSMSPEC_bfcp_fcs));
  EXPECT_EQ(req[0].as<CONN_CONNECTION_REQ>()->bServer, 1);
  EXPECT_EQ(req[0].as<CONN_CONNECTION_REQ>()->bTcp, 1);
  bfcp_fcs_call_connect("10.0.0.5", 5070, kConf, 5);
  bfcp_fcs_call_connect("10.0.0.6", 5070, kConf, 6);
  addRemote(1);
  drain();
  bfcp_fcs_stop();
  drain();
  std::vector<RecMsg> term = takeRecs(CONN_Connection_Terminate_Req);
  // Two of the three participants came in through bfcp_fcs_call_connect; the UDP one has no
  // connection to terminate.
  ASSERT_EQ(term.size(), 2u);
  EXPECT_EQ(term[0].as<CONN_TERMINATE_REQ>()->allocId, int32_t(FSMSPEC_bfcp_fcs));
  advance(10000);
  EXPECT_TRUE(takeSent().empty()) << "no Hello after stop";
  // The table is empty again: ten new participants fit, the eleventh does not.
  for (int i = 1; i <= 11; i++)
    addRemote(i);
  EXPECT_EQ(logCount("fcs_add_participant failed"), 1);
}

TEST_F(FcsTest, IncomingTcpConnectionIsAcceptedForItsParticipant)
{
  bfcp_fcs_call_connect("10.0.0.5", 5070, kConf, 5);
  drain();
  // Builds by hand the indication that the connection handler would post. The record lives inside
  // the message buffer, so it must be filled in before the send.
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_bfcp_fcs, 0}, sizeof(CONN_CONNECTION_IND));
  CONN_CONNECTION_IND *ind = static_cast<CONN_CONNECTION_IND *>(MsgBuf_getData(pBuf));
  ind->dwLocal = 1;
  ind->dwGlobal = 77;
  // The port differs from the 5070 given for the participant, and the connection is accepted all
  // the same, so the port need not match.
  NetAddr_initFromString(&ind->peer, "10.0.0.5", 40000, NET_PROTO_TCP);
  sys_sendFarMsg(CONN_Connection_Ind, FSMSPEC_bfcp_fcs, 0, FSMSPEC_connhandler, 0, pBuf);
  drain();
  std::vector<RecMsg> res = takeRecs(CONN_Connection_Res);
  ASSERT_EQ(res.size(), 1u);
  // The handler's own id for the connection comes back unchanged, while connId gives the server's
  // number for it. The first participant has 0, the number the next test receives on.
  EXPECT_EQ(res[0].as<CONN_CONNECTION_RES>()->dwGlobal, 77);
  EXPECT_EQ(res[0].as<CONN_CONNECTION_RES>()->connId, 0);
  EXPECT_EQ(logCount("FCS - got incoming connection from 10.0.0.5:40000"), 1);
}

TEST_F(FcsTest, TcpParticipantMessagesCutByTheTransport)
{
  bfcp_fcs_call_connect("10.0.0.5", 5070, kConf, 5);
  drain();
  BFCP_PACKET req;
  bfcp_build_floor_request(&req, kConf, kFloor, 5, 0x61);
  std::vector<uint8_t> b = bytesOf(req);
  // Ten bytes are less than the 12-byte header, so not even the message length can be checked yet;
  // the server has to keep them and stay silent.
  receive(FSMSPEC_bfcp_fcs, 0, std::vector<uint8_t>(b.begin(), b.begin() + 10));
  EXPECT_TRUE(takeSent().empty());
  receive(FSMSPEC_bfcp_fcs, 0, std::vector<uint8_t>(b.begin() + 10, b.end()));
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].bTcp);
  EXPECT_EQ(sent[0].connId, 0);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_REQUEST_STATUS);
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_GRANTED);
  EXPECT_EQ(sent[0].msg.transId, 0x61);
  // Over TCP nothing is retransmitted.
  advance(5000);
  EXPECT_TRUE(takeSent().empty());
  // The start of a long message followed by more than a packet holds is refused, not cut.
  std::vector<uint8_t> start = {0x20, 8, 0, 254, 0, 0, 0, 4, 0, 1, 0, 5};
  start.resize(1000, 0);
  receive(FSMSPEC_bfcp_fcs, 0, start);
  // 1000 kept bytes and 4084 new ones make 5084, more than the 4096 a packet holds. The join fails
  // and nothing is kept.
  receive(FSMSPEC_bfcp_fcs, 0, std::vector<uint8_t>(CONN_MAX_PACKET, 0xEE));
  EXPECT_EQ(logCount("refusing received data of 4084 bytes after 1000 kept"), 1);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(FcsTest, ManyStartStopCycles)
{
  // Every cycle stops the server while messages to the participants are still unacknowledged, so
  // the stop has queues and running retransmissions to clear, not just an idle table.
  for (int cycle = 0; cycle < 100; cycle++) {
    addRemote(1);
    addRemote(2);
    request(1, 0x21);
    advance(1000);
    bfcp_fcs_stop();
    drain();
    // Drops what the recorder collected, so that it does not grow over the hundred cycles.
    clearSent();
  }
  // After the cycles the whole system is taken down and brought up again, and the server is used
  // once more from a fresh start.
  stop();
  start();
  addRemote(1);
  request(1, 0x21);
}

} // namespace
