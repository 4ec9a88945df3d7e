// The floor participant against a recorder standing for the connection handler: Hellos,
// floor query, requests and their retransmission, reports and their routing per connection.
#include "bfcp_test_fixture.h"

namespace
{

const int32_t kConn = 5000;
const char *const kServer = "10.0.0.2:5070";
const int32_t kConf = 9;
const int32_t kUser = 7;
const int32_t kFloor = 2;

// The tests drive the participant in three ways: API calls followed by drain(), packets handed to
// receive(), and steps of the clock through advance(). takeSent() empties the record as it returns
// it, so a message not looked at after one step turns up in the next comparison.
class FpTest : public BfcpTest
{
protected:
  // A null pUser stands for userA_. The ASSERTs end only this helper when they fail, not the test
  // that called it. On return the first Hello is still in the record.
  void connectUdp(void *pUser = nullptr, int32_t connId = kConn, bool bQuery = true)
  {
    if (!pUser)
      pUser = &userA_;
    BFCP_FP_CALLBACKS cbs = callbacks();
    ASSERT_TRUE(bfcp_fp_config(pUser, &cbs));
    ASSERT_TRUE(bfcp_connect(pUser, connId, 0, kConf, 1, kServer, 5070, kUser, kFloor, bQuery));
    drain();
  }
  // Connected and acknowledged, with nothing sent left to look at.
  void connectedUdp()
  {
    // Besides the Hello, the HelloAck brings out a floor query and a 'C' report; all are cleared
    // at the end. Tests starting here have just under 30 s of clock time before another Hello
    // mixes with what they send.
    connectUdp();
    BFCP_PACKET ack;
    bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, kUser, 1);
    receive(FSMSPEC_bfcp_fp, kConn, ack);
    // The Hello timer still runs at one second once; the next one is 30 s later.
    advance(1000);
    clearSent();
    reports().clear();
  }
  // Keeps the order, so one comparison checks the kind, number and order of the messages.
  // Asserting on it first also guards the later access to sent[0].
  static std::vector<int32_t> primitives(const std::vector<Sent> &sent)
  {
    std::vector<int32_t> v;
    for (const Sent &s : sent)
      v.push_back(s.msg.primitive);
    return v;
  }
  // Only the addresses matter: they are passed as pUser and come back in the reports, which tells
  // the two users apart.
  int userA_ = 0, userB_ = 0;
};

TEST_F(FpTest, UdpHellosUntilTheFirstHelloAckThenEveryThirtySeconds)
{
  connectUdp();
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_HELLO);
  EXPECT_EQ(sent[0].dest, kServer);
  EXPECT_EQ(sent[0].connId, kConn);
  EXPECT_EQ(sent[0].msg.userId, kUser);
  EXPECT_EQ(sent[0].msg.confId, uint32_t(kConf));
  EXPECT_EQ(takeRecs(CONN_Set_Data_Cb).size(), 1u);
  ASSERT_EQ(takeRecs(CONN_Bind_Conn_To_Remote).size(), 1u);

  // Stopping one millisecond short and then stepping one more pins the interval to exactly 1000
  // ms.
  advance(999);
  EXPECT_TRUE(takeSent().empty());
  advance(1);
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_HELLO});
  advance(1000);
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_HELLO});

  BFCP_PACKET ack;
  bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, kUser, 3);
  receive(FSMSPEC_bfcp_fp, kConn, ack);
  // A report holds its kind, the user pointer, the connection id, the user id and a value. The
  // kinds are 'C' for connected, 'R' for the outcome of a request and 'F' for a floor status.
  EXPECT_EQ(reports(), (std::vector<Report>{{'C', &userA_, kConn, kUser, 0}}));
  sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_QUERY});
  // 12 bytes are the bare BFCP common header, so the query names no floor.
  EXPECT_EQ(sent[0].bytes.size(), 12u);

  advance(1000); // the timer already running
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_HELLO});
  // Counted from the Hello just sent, not from the HelloAck: 29999 ms pass in silence and the next
  // millisecond brings the Hello.
  advance(29999);
  EXPECT_TRUE(takeSent().empty());
  advance(1);
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_HELLO});

  receive(FSMSPEC_bfcp_fp, kConn, ack); // a later HelloAck reports nothing
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(FpTest, NoFloorQueryWhenNotAllowed)
{
  connectUdp(&userA_, kConn, false);
  // Drops the first Hello, so that the check for nothing sent covers just the reaction to the
  // HelloAck.
  clearSent();
  BFCP_PACKET ack;
  bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, kUser, 3);
  receive(FSMSPEC_bfcp_fp, kConn, ack);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(FpTest, UnansweredFloorRequestIsSentFourTimesThenDenied)
{
  connectedUdp();
  bfcp_floor_request(kConn, kFloor);
  drain();
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_REQUEST});
  uint16_t trans = sent[0].msg.transId;
  EXPECT_EQ(sent[0].msg.floorIds[0], kFloor);
  // With the first send at 0 s, the rounds see the repeats at 2, 4 and 6 s. All carry the first
  // transaction id, which marks them as the same request.
  for (int i = 1; i <= 3; i++) {
    advance(1999);
    EXPECT_TRUE(takeSent().empty()) << i;
    advance(1);
    sent = takeSent();
    ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_REQUEST}) << i;
    EXPECT_EQ(sent[0].msg.transId, trans);
  }
  EXPECT_TRUE(reports().empty());
  // The fourth expiry, at 8 s, sends nothing more and gives up. The user sees BFCP_DENIED, the
  // same value a refusal would give.
  advance(2000);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, kUser, BFCP_DENIED}}));
}

TEST_F(FpTest, GrantedRequestIsReportedAndAcknowledged)
{
  connectedUdp();
  bfcp_floor_request(kConn, kFloor);
  drain();
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  BFCP_PACKET frs;
  // The status answers under the request's own transaction id and brings the floor request id
  // 0x44, which the release further down has to repeat.
  bfcp_build_floor_request_status(&frs, kConf, sent[0].msg.transId, kUser, kFloor, 0x44,
                                  BFCP_PENDING, kUser);
  receive(FSMSPEC_bfcp_fp, kConn, frs);
  EXPECT_TRUE(reports().empty()) << "PENDING is only acknowledged";
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_FLOOR_REQ_STATUS_ACK});

  // sent still holds the request here, because the acknowledgement above was read into a
  // temporary.
  bfcp_build_floor_request_status(&frs, kConf, sent[0].msg.transId, kUser, kFloor, 0x44,
                                  BFCP_GRANTED, kUser);
  receive(FSMSPEC_bfcp_fp, kConn, frs);
  // One grant makes two reports, and the comparison fixes their order: the floor status first,
  // with BFCP_RELEASED, then the request's outcome.
  EXPECT_EQ(reports(), (std::vector<Report>{{'F', &userA_, kConn, kUser, BFCP_RELEASED},
                                            {'R', &userA_, kConn, kUser, BFCP_GRANTED}}));
  sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_REQ_STATUS_ACK});
  // Bytes 8 and 9 of the header hold the transaction id, high byte first: 0x12 and 0x34 would give
  // 0x1234. It is read from the packet because sent has been overwritten by now.
  EXPECT_EQ(sent[0].msg.transId, frs.data[9] | (frs.data[8] << 8));
  // Ten seconds outlast the whole 8 s retransmission schedule and stay below the 30 s at which a
  // Hello would be sent.
  advance(10000);
  EXPECT_TRUE(takeSent().empty()) << "no retransmission";

  // The release carries the granted floor request id.
  reports().clear();
  bfcp_floor_release(kConn, kFloor);
  drain();
  sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_RELEASE});
  EXPECT_EQ(sent[0].msg.floorReqId, 0x44);
}

TEST_F(FpTest, RevokedFloorStatusReportsAckThenStatus)
{
  connectedUdp();
  BFCP_PACKET fs;
  bfcp_build_floor_status(&fs, kConf, kFloor, kUser, BFCP_REVOKED, 0x8005, 3);
  receive(FSMSPEC_bfcp_fp, kConn, fs);
  // A single FloorStatus with BFCP_REVOKED gives both reports, the request's outcome before the
  // floor status. The acknowledgement below echoes its transaction id 0x8005.
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, kUser, BFCP_REVOKED},
                                            {'F', &userA_, kConn, kUser, BFCP_REVOKED}}));
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_STATUS_ACK});
  EXPECT_EQ(sent[0].msg.transId, 0x8005);

  // Error is acknowledged with 92, a Hello answered with a HelloAck.
  BFCP_PACKET err, hello;
  BFCPMSG m;
  BFCPMSG_build(&m, BFCP_ERROR, kConf, 0x8006, kUser, 0, 0, 0, 2, 0);
  BFCPMSG_encode(&err, &m);
  receive(FSMSPEC_bfcp_fp, kConn, err);
  bfcp_build_hello(&hello, kConf, kUser, 0x8007);
  receive(FSMSPEC_bfcp_fp, kConn, hello);
  EXPECT_EQ(primitives(takeSent()), (std::vector<int32_t>{BFCP_ERROR_ACK, BFCP_HELLO_ACK}));
}

TEST_F(FpTest, ReleaseWhileRequestIsRetransmitted)
{
  connectedUdp();
  bfcp_floor_request(kConn, kFloor);
  drain();
  // The id has to be kept now, since takeSent() empties the record and the later repeats are
  // compared with it.
  uint16_t trans = takeSent()[0].msg.transId;
  bfcp_floor_release(kConn, kFloor);
  drain();
  // The release is reported at once, without waiting for an answer from the server.
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, kUser, BFCP_RELEASED}}));
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_RELEASE});
  EXPECT_NE(sent[0].msg.transId, trans);
  // The pending retransmission goes on as releases under the request's id.
  for (int i = 0; i < 3; i++) {
    advance(2000);
    sent = takeSent();
    ASSERT_EQ(primitives(sent), std::vector<int32_t>{BFCP_FLOOR_RELEASE});
    EXPECT_EQ(sent[0].msg.transId, trans);
  }
  // The request's schedule ends as usual after three repeats, but the outcome is a second
  // BFCP_RELEASED instead of BFCP_DENIED.
  advance(2000);
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, kUser, BFCP_RELEASED},
                                            {'R', &userA_, kConn, kUser, BFCP_RELEASED}}));
}

TEST_F(FpTest, SecondRequestWhilePendingIsDeniedOnce)
{
  connectedUdp();
  bfcp_floor_request(kConn, kFloor);
  // Both calls are made before drain(), so the second is handled while the first is unanswered.
  // The single report belongs to the second; the first has been sent and stays pending.
  bfcp_floor_request(kConn, kFloor);
  drain();
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, kUser, BFCP_DENIED}}));
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_FLOOR_REQUEST});
}

TEST_F(FpTest, TwoMessagesInOneDatagramAndMalformedData)
{
  connectedUdp();
  BFCP_PACKET a, b;
  bfcp_build_floor_status(&a, kConf, kFloor, kUser, BFCP_GRANTED, 0x8010, 3);
  bfcp_build_hello(&b, kConf, kUser, 0x8011);
  std::vector<uint8_t> both = bytesOf(a);
  std::vector<uint8_t> tail = bytesOf(b);
  both.insert(both.end(), tail.begin(), tail.end());
  receive(FSMSPEC_bfcp_fp, kConn, both);
  EXPECT_EQ(primitives(takeSent()), (std::vector<int32_t>{BFCP_FLOOR_STATUS_ACK, BFCP_HELLO_ACK}));
  // The 12 bytes in the log are the Hello left over once the FloorStatus has been taken; a Hello
  // without attributes is just the header.
  EXPECT_EQ(logCount("FP has reveiced a packet with more than 1 bfcp msg. (12) byte data left"), 1);

  // A message that does not decode is neither acted on nor acknowledged.
  std::vector<uint8_t> bad = bytesOf(a);
  // Byte 13 follows the 12-byte header and the first attribute's type byte, so it is that
  // attribute's length; 0x40 claims 64 bytes.
  bad[13] = 0x40; // FLOOR-ID length past the payload
  reports().clear();
  receive(FSMSPEC_bfcp_fp, kConn, bad);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(logCount("does not decode"), 1);

  // Data longer than the connection handler hands over is refused, not cut.
  std::vector<uint8_t> big(5000, 0x20);
  receive(FSMSPEC_bfcp_fp, kConn, big);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(logCount("refusing received data of 5000 bytes"), 1);
}

TEST_F(FpTest, DisconnectOfAnotherConnectionChangesNothing)
{
  connectedUdp();
  bfcp_call_disconnect(kConn + 1);
  drain();
  EXPECT_EQ(logCount("bfcp_fp disconnecting unknown conn: expected 5000, got 5001"), 1);
  // The Hello arriving on schedule proves that the connection and its timer survived the
  // disconnect meant for 5001.
  advance(30000);
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_HELLO});
  bfcp_call_disconnect(kConn);
  drain();
  EXPECT_EQ(refs(), 0);
  // Two Hello periods without a packet show that the timer ended with the connection.
  advance(60000);
  EXPECT_TRUE(takeSent().empty());
  // Back in Idle a request is denied at once.
  BFCP_FP_CALLBACKS cbs = callbacks();
  // The disconnect ended the registration, so the callbacks are given again; otherwise the denial
  // would have nobody to go to.
  bfcp_fp_config(&userA_, &cbs);
  bfcp_floor_request(kConn, kFloor);
  drain();
  // The user id is -1 because the ended connection's id is not kept. The single entry also shows
  // that neither disconnect made a report.
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, kConn, -1, BFCP_DENIED}}));
  EXPECT_EQ(logCount("Cannot request floor before we have connected to FCS"), 1);
}

TEST_F(FpTest, ReportsReachTheCallbacksOfTheirConnection)
{
  connectUdp(&userA_, kConn);
  connectUdp(&userB_, kConn + 10); // the second call takes the participant over
  EXPECT_EQ(refs(), 2);
  BFCP_PACKET fs;
  bfcp_build_floor_status(&fs, kConf, kFloor, kUser, BFCP_GRANTED, 0x8003, 3);
  receive(FSMSPEC_bfcp_fp, kConn + 10, fs);
  // The older connection still gets its report although the participant now belongs to the newer
  // one: routing follows the connection a message came in on.
  receive(FSMSPEC_bfcp_fp, kConn, fs);
  EXPECT_EQ(reports(), (std::vector<Report>{{'F', &userB_, kConn + 10, kUser, BFCP_GRANTED},
                                            {'F', &userA_, kConn, kUser, BFCP_GRANTED}}));
  receive(FSMSPEC_bfcp_fp, 4242, fs);
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(logCount("no callbacks registered for connection 4242"), 1);

  // Each call's disconnect ends its own registration and reference.
  bfcp_call_disconnect(kConn);
  drain();
  EXPECT_EQ(refs(), 1);
  receive(FSMSPEC_bfcp_fp, kConn, fs);
  EXPECT_EQ(reports().size(), 2u);
  bfcp_call_disconnect(kConn + 10);
  drain();
  EXPECT_EQ(refs(), 0);
}

TEST_F(FpTest, CallbacksNotGivenAreSkipped)
{
  // Only the floor status callback is given. The HelloAck and the revocation would otherwise also
  // make a 'C' and an 'R' report, so the one 'F' at the end shows that null entries are passed
  // over.
  BFCP_FP_CALLBACKS cbs{nullptr, nullptr, nullptr, onFloorStatus, nullptr, nullptr};
  bfcp_fp_config(&userA_, &cbs);
  bfcp_connect(&userA_, kConn, 0, kConf, 1, kServer, 5070, kUser, kFloor, true);
  drain();
  BFCP_PACKET ack, fs;
  bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, kUser, 1);
  receive(FSMSPEC_bfcp_fp, kConn, ack);
  bfcp_build_floor_status(&fs, kConf, kFloor, kUser, BFCP_REVOKED, 0x8003, 3);
  receive(FSMSPEC_bfcp_fp, kConn, fs);
  EXPECT_EQ(reports(), (std::vector<Report>{{'F', &userA_, kConn, kUser, BFCP_REVOKED}}));
}

TEST_F(FpTest, TcpModeConnectsSendsWithoutAcknowledgements)
{
  // Has to be set before connecting, since the recorder answers the connection request with it
  // while drain() runs.
  connectAnswer() = ConnectAnswer::Cnf;
  BFCP_FP_CALLBACKS cbs = callbacks();
  bfcp_fp_config(&userA_, &cbs);
  ASSERT_TRUE(bfcp_tcp_connect(33, 0, kConf, 5072, 1, "10.0.0.2", 5070, kUser, kFloor));
  drain();
  std::vector<RecMsg> req = takeRecs(CONN_Connection_Req);
  ASSERT_EQ(req.size(), 1u);
  const CONN_CONNECTION_REQ *r = req[0].as<CONN_CONNECTION_REQ>();
  // Over TCP two ids are in play: packets travel under FSMSPEC_bfcp_fp, while the API calls and
  // the reports use the caller's 33.
  EXPECT_EQ(r->connId, int32_t(FSMSPEC_bfcp_fp));
  EXPECT_EQ(r->localPort, 5072);
  EXPECT_EQ(r->bTcp, 1);
  EXPECT_EQ(r->bServer, 0);
  EXPECT_EQ(NetAddr_getIpPort(&r->remote), 5070);
  // Over TCP the confirmed connection is enough for the 'C' report; no HelloAck has come in yet.
  EXPECT_EQ(reports(), (std::vector<Report>{{'C', &userA_, 33, kUser, 0}}));
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].bTcp);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_HELLO);

  // Every HelloAck triggers a floor query; statuses are not acknowledged.
  BFCP_PACKET ack, fs;
  bfcp_build_simple(&ack, BFCP_HELLO_ACK, kConf, kUser, 1);
  receive(FSMSPEC_bfcp_fp, int32_t(FSMSPEC_bfcp_fp), ack);
  receive(FSMSPEC_bfcp_fp, int32_t(FSMSPEC_bfcp_fp), ack);
  EXPECT_EQ(primitives(takeSent()), (std::vector<int32_t>{BFCP_FLOOR_QUERY, BFCP_FLOOR_QUERY}));
  bfcp_build_floor_status(&fs, kConf, kFloor, kUser, BFCP_REVOKED, 0x8003, 3);
  receive(FSMSPEC_bfcp_fp, int32_t(FSMSPEC_bfcp_fp), fs);
  EXPECT_TRUE(takeSent().empty());
  // Checks the last report only. Over UDP the same status ends with the 'F' report, here with 'R'.
  EXPECT_EQ(reports().back(), (Report{'R', &userA_, 33, kUser, BFCP_REVOKED}));

  // A message cut by TCP waits for its rest; two in one read are both handled.
  reports().clear();
  bfcp_build_floor_status(&fs, kConf, kFloor, kUser, BFCP_GRANTED, 0x8004, 3);
  std::vector<uint8_t> whole = bytesOf(fs);
  const int32_t tcpConn = int32_t(FSMSPEC_bfcp_fp);
  // The first 3 bytes are less than a header, so not even the length is known; the next 17
  // complete the header but not the payload. The third read brings the remainder and a whole
  // second copy, which makes two reports.
  receive(FSMSPEC_bfcp_fp, tcpConn, std::vector<uint8_t>(whole.begin(), whole.begin() + 3));
  receive(FSMSPEC_bfcp_fp, tcpConn, std::vector<uint8_t>(whole.begin() + 3, whole.begin() + 20));
  EXPECT_TRUE(reports().empty());
  std::vector<uint8_t> rest(whole.begin() + 20, whole.end());
  rest.insert(rest.end(), whole.begin(), whole.end());
  receive(FSMSPEC_bfcp_fp, tcpConn, rest);
  EXPECT_EQ(reports(), (std::vector<Report>{{'F', &userA_, 33, kUser, BFCP_GRANTED},
                                            {'F', &userA_, 33, kUser, BFCP_GRANTED}}));
  EXPECT_EQ(logCount("does not decode"), 0);

  // A send failure denies the outstanding request and returns to Idle.
  reports().clear();
  bfcp_floor_request(33, kFloor);
  drain();
  EXPECT_EQ(primitives(takeSent()), std::vector<int32_t>{BFCP_FLOOR_REQUEST});
  // Plays the connection handler refusing a packet. The denial comes at once, without the 8 s of
  // repeats a lost request takes over UDP.
  sys_sendFarMsg(CONN_Packet_Send_Rej, FSMSPEC_bfcp_fp, 0, FSMSPEC_connhandler, 0, nullptr);
  drain();
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &userA_, 33, kUser, BFCP_DENIED}}));
  EXPECT_EQ(takeRecs(CONN_Connection_Terminate_Req).size(), 1u);
  EXPECT_EQ(logCount("bfcp_fp TCP packet send failed"), 1);
  // Long enough for repeats of the request and for Hellos, so the silence shows that no timer is
  // left running.
  advance(60000);
  EXPECT_TRUE(takeSent().empty());
  bfcp_call_disconnect(33);
  drain();
  EXPECT_EQ(refs(), 0);
}

} // namespace
