// Transaction timers and outcomes on the test clock, between stand-ins for the user and the
// transport.
#include <cstring>

#include "sipstack_harness.h"
#include "siptrans.h"

namespace
{

// The method goes into both the request line and the CSeq, so one builder serves for INVITE,
// OPTIONS, REGISTER, CANCEL and ACK. Called again with the same branch and number it gives a
// retransmission, or the CANCEL or ACK that belongs to an earlier INVITE.
std::string invite(const std::string &branch = "z9hG4bKinv1", const std::string &method = "INVITE",
                   int cseq = 1)
{
  return method +
         " sip:bob@192.0.2.7 SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
         branch +
         "\n"
         "Max-Forwards: 70\n"
         "From: <sip:alice@192.0.2.1>;tag=a1\n"
         "To: <sip:bob@192.0.2.7>\n"
         "Call-ID: call1@192.0.2.1\n"
         "CSeq: " +
         std::to_string(cseq) + " " + method +
         "\n"
         "Contact: <sip:alice@192.0.2.1>\n"
         "Content-Length: 0\n\n";
}

// Branch, CSeq number and method have to equal those of the request being answered, or the
// response finds no transaction. The defaults fit a plain invite(). The To tag b1 is absent from
// the request, so a test can tell that an ACK took its To from the response.
std::string response(int status, const std::string &reason,
                     const std::string &branch = "z9hG4bKinv1",
                     const std::string &method = "INVITE", int cseq = 1)
{
  return "SIP/2.0 " + std::to_string(status) + " " + reason +
         "\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
         branch +
         "\n"
         "From: <sip:alice@192.0.2.1>;tag=a1\n"
         "To: <sip:bob@192.0.2.7>;tag=b1\n"
         "Call-ID: call1@192.0.2.1\n"
         "CSeq: " +
         std::to_string(cseq) + " " + method +
         "\n"
         "Contact: <sip:bob@192.0.2.7>\n"
         "Content-Length: 0\n\n";
}

class SipTransTest : public SipStackHarness
{
protected:
  // Hides the base SetUp, so that one has to be called by hand, and before configure(), which
  // needs the harness running.
  void SetUp() override
  {
    SipStackHarness::SetUp();
    configure();
  }
  // Moves on in 100 ms steps so that every send is stamped with its own time.
  void runFor(uint32_t ms)
  {
    // Rounds up to whole steps: runFor(250) moves the clock 300 ms. Tests that stop just short of
    // a deadline therefore use multiples of 100.
    for (uint32_t t = 0; t < ms; t += 100)
      advance(100);
  }
  // Plays the transport reporting trouble with a message it had already accepted. The peer is
  // fixed as a TCP address, so this suits tests that answer sends with TcpCnf.
  void excpt(int32_t transId, int32_t cause, bool bGone)
  {
    inTrnsp([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspMsgExcpt));
      auto *e = SipPayload<SipTrnspMsgExcpt>(pBuf);
      // Fields not assigned below reach the layer as zero instead of leftover buffer contents.
      memset(static_cast<void *>(e), 0, sizeof *e);
      e->transId = transId;
      e->cause = cause;
      NetAddr_initFromStringWithPort(&e->peer, "192.0.2.7:5060", NET_PROTO_TCP);
      e->bConnectionGone = bGone;
      fsm_sendMsg(ctx, SipTrnsp_Msg_Excpt, FSMSPEC_SipTrLay, 0, pBuf);
    });
  }
  // Reads the newest transport record whatever its type, so call it directly after a send, with at
  // least one record present.
  int32_t lastTransId() const { return trnspRecs.back().as<SipTrnspSendMsgReq>()->transId; }
};

TEST_F(SipTransTest, UnansweredRequestsOverUdpBackOffAndTimeOutAt32Seconds)
{
  struct Case {
    std::string method;
    // Gaps start at 500 ms and double. For INVITE they go on doubling (8 s, then 16 s), so the
    // last send is at 15500 + 16000 = 31500. For other methods they stop growing at 4 s, which
    // gives 7500, 11500 and so on up to 31500.
    std::vector<uint32_t> sends;
  } cases[] = {
      {"INVITE", {0, 500, 1500, 3500, 7500, 15500, 31500}},
      {"OPTIONS", {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    uaRecs.clear();
    trnspRecs.clear();
    // Send times and atMs are compared as offsets from t0. Without this reset the second case
    // would see its times shifted by the whole run of the first.
    t0 = fsm_getTimeMs();
    request(invite("z9hG4bK" + c.method, c.method));
    // Stops one step before the 32 s limit, so the empty list proves that the rejection does not
    // come early; the next 100 ms step must bring it.
    runFor(31900);
    EXPECT_TRUE(ua(SIPTrans_Rej).empty());
    advance(100);
    EXPECT_EQ(sendTimes(c.method + " "), c.sends);
    auto rej = ua(SIPTrans_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0]->atMs, 32000u);
    EXPECT_EQ(rej[0]->as<SipTransRej>()->cause, SIPTRNSP_CAUSE_TIMEOUT);
    EXPECT_EQ(rej[0]->as<SipTransRej>()->tuCookie, 7);
    EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
    // Runs on past the end to show that the timeout also stopped the retransmission timer.
    runFor(2000);
    EXPECT_EQ(sendTimes(c.method + " ").size(), c.sends.size());
  }
}

TEST_F(SipTransTest, ProvisionalResponseThenSilenceTimesOut)
{
  // After a 180 the INVITE waits 180 s; a CANCEL in Proceeding shortens that to 30 s.
  for (bool bCancel : {false, true}) {
    SCOPED_TRACE(bCancel ? "cancelled" : "plain");
    uaRecs.clear();
    trnspRecs.clear();
    t0 = fsm_getTimeMs();
    // Each pass has its own branch, so nothing left from the first can match messages of the
    // second.
    std::string branch = bCancel ? "z9hG4bKc1" : "z9hG4bKp1";
    request(invite(branch));
    advance(100);
    receive(response(180, "Ringing", branch));
    ASSERT_EQ(ua(SIPTrans_Prov_Cnf).size(), 1u);
    // The wait counts from the 180, which arrives at 100 ms, not from the request: 100 + 180000 =
    // 180100.
    uint32_t expected = 100 + 180000;
    if (bCancel) {
      // A CANCEL carries the branch and CSeq number of the INVITE it cancels, yet runs as a
      // transaction of its own. It goes out at 100 ms too, so the shortened wait ends at 30100.
      request(invite(branch, "CANCEL"));
      expected = 100 + 30000;
    }
    // The clock already stands at 100, so this stops at expected - 100, one step before the
    // timeout.
    runFor(expected - 200);
    EXPECT_TRUE(ua(SIPTrans_Rej).empty());
    EXPECT_EQ(sendTimes("INVITE ").size(), 1u) << "no retransmission after a provisional";
    runFor(200);
    auto rej = ua(SIPTrans_Rej);
    // The CANCEL is sent with no cookie of its own, so the cookie alone may not tell the two
    // apart; the time does. Unanswered, the CANCEL would time out at 100 + 32000 = 32100, while
    // the clock here stands at 30200.
    std::vector<const Rec *> invRej;
    for (auto *r : rej)
      if (r->as<SipTransRej>()->tuCookie == 7 && r->atMs >= expected - 100)
        invRej.push_back(r);
    ASSERT_FALSE(invRej.empty());
    EXPECT_EQ(invRej[0]->as<SipTransRej>()->cause, SIPTRNSP_CAUSE_TIMEOUT);
    EXPECT_EQ(invRej[0]->atMs, expected);
    runFor(40000); // the CANCEL's own transaction ends too
  }
}

TEST_F(SipTransTest, NonSuccessFinalIsAcknowledgedAndEndsAfterTimerD)
{
  struct Case {
    SendAnswer transport;
    uint32_t endMs;
    // Over UDP the peer may repeat its final response, so the transaction stays 5 s to acknowledge
    // it again: two ACKs, end at 5100. TCP loses nothing, so one ACK is enough and the transaction
    // ends with the response at 100.
    size_t acks;
  } cases[] = {{SendAnswer::UdpCnf, 100 + 5000, 2}, {SendAnswer::TcpCnf, 100, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transport == SendAnswer::UdpCnf ? "udp" : "tcp");
    uaRecs.clear();
    trnspRecs.clear();
    answer = c.transport;
    t0 = fsm_getTimeMs();
    request(invite());
    advance(100);
    receive(response(486, "Busy Here"));
    auto cnf = ua(SIPTrans_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_NE(cnf[0]->sip.find("SIP/2.0 486 Busy Here"), std::string::npos);
    auto acks = sendTimes("ACK ");
    ASSERT_EQ(acks.size(), 1u);
    std::string ack;
    for (const Rec &r : trnspRecs)
      if (r.sip.rfind("ACK ", 0) == 0)
        ack = r.sip;
    // The ACK for a failure is made by the transaction, not the user. Request URI, CSeq number and
    // branch come from the INVITE, the tagged To from the response; with another branch the peer
    // could not match it to its INVITE.
    EXPECT_EQ(ack.rfind("ACK sip:bob@192.0.2.7 SIP/2.0\r\n", 0), 0u) << ack;
    EXPECT_NE(ack.find("To: <sip:bob@192.0.2.7>;tag=b1"), std::string::npos) << ack;
    EXPECT_NE(ack.find("CSeq: 1 ACK"), std::string::npos) << ack;
    EXPECT_NE(ack.find("branch=z9hG4bKinv1"), std::string::npos) << ack;
    if (c.transport == SendAnswer::UdpCnf) {
      advance(2000);
      receive(response(486, "Busy Here")); // a retransmission gets the ACK again
      EXPECT_EQ(ua(SIPTrans_Cnf).size(), 1u);
      // The clock is now at 100 + 2000 + 2900 = 5000. The end is still due at 5100, counted from
      // the first 486; had the repeated one restarted the wait, it would come at 7100.
      advance(2900);
      EXPECT_TRUE(trnsp(SipTrnsp_Trans_Term_Req).empty());
    }
    EXPECT_EQ(sendTimes("ACK ").size(), c.acks);
    advance(100);
    auto term = trnsp(SipTrnsp_Trans_Term_Req);
    ASSERT_EQ(term.size(), 1u);
    EXPECT_LE(term[0]->atMs, c.endMs);
    EXPECT_GE(term[0]->atMs, c.endMs - 100);
  }
}

TEST_F(SipTransTest, NonInviteFinalEndsAfterTimerK)
{
  struct Case {
    SendAnswer transport;
    uint32_t endMs;
  } cases[] = {{SendAnswer::UdpCnf, 100 + 5000}, {SendAnswer::TcpCnf, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transport == SendAnswer::UdpCnf ? "udp" : "tcp");
    uaRecs.clear();
    trnspRecs.clear();
    answer = c.transport;
    t0 = fsm_getTimeMs();
    request(invite("z9hG4bKk", "OPTIONS"));
    advance(100);
    receive(response(200, "OK", "z9hG4bKk", "OPTIONS"));
    ASSERT_EQ(ua(SIPTrans_Cnf).size(), 1u);
    // Over TCP the transaction has already ended at 100 ms, so there the copy finds none. Either
    // way the user must not see a second confirmation.
    receive(response(200, "OK", "z9hG4bKk", "OPTIONS")); // absorbed while Completed
    EXPECT_EQ(ua(SIPTrans_Cnf).size(), 1u);
    runFor(c.endMs - 100 + 100);
    auto term = trnsp(SipTrnsp_Trans_Term_Req);
    ASSERT_EQ(term.size(), 1u);
    EXPECT_GE(term[0]->atMs, c.endMs - 100);
    EXPECT_LE(term[0]->atMs, c.endMs);
    EXPECT_EQ(sendTimes("OPTIONS ").size(), 1u) << "no retransmission after the final";
  }
}

TEST_F(SipTransTest, ChallengeGoesUpWithTheChallengedRequest)
{
  request(invite("z9hG4bKreg", "REGISTER"));
  receive(response(401, "Unauthorized", "z9hG4bKreg", "REGISTER"));
  // A 401 takes the place of the ordinary confirmation, so a user waiting for SIPTrans_Cnf alone
  // would miss it. The challenge carries the response first and the original request second, which
  // lets the user build the request anew with credentials.
  EXPECT_TRUE(ua(SIPTrans_Cnf).empty());
  auto ch = ua(SIPTrans_Auth_Challenge);
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0]->sip.rfind("SIP/2.0 401 Unauthorized", 0), 0u);
  EXPECT_EQ(ch[0]->sip2.rfind("REGISTER sip:bob@192.0.2.7 SIP/2.0", 0), 0u);
  EXPECT_EQ(ch[0]->as<SipTransAuthChallenge>()->tuCookie, 7);
}

TEST_F(SipTransTest, ClosedConnectionResendsOnceThenLeavesItToTheTimeout)
{
  answer = SendAnswer::TcpCnf;
  request(invite());
  // Taken before the exceptions, while the INVITE is still the newest record.
  int32_t id = lastTransId();
  excpt(id, SIPTRNSP_CAUSE_CLOSED, true);
  EXPECT_EQ(sendTimes("INVITE ").size(), 2u);
  // The same exception again must neither resend nor reject. That keeps a peer that closes every
  // connection from causing an endless loop of sends; the 32 s timer is left to end the
  // transaction.
  excpt(id, SIPTRNSP_CAUSE_CLOSED, true);
  EXPECT_EQ(sendTimes("INVITE ").size(), 2u);
  EXPECT_TRUE(ua(SIPTrans_Rej).empty());
  runFor(32000);
  auto rej = ua(SIPTrans_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipTransRej>()->cause, SIPTRNSP_CAUSE_TIMEOUT);
  EXPECT_EQ(sendTimes("INVITE ").size(), 2u) << "nothing is retransmitted over TCP";
}

TEST_F(SipTransTest, TransportRejectionsReachTheUserOnce)
{
  struct Case {
    int32_t cause;
    size_t rejects;
  } cases[] = {{SIPTRNSP_CAUSE_CONNECT_FAILED, 1},
               {SIPTRNSP_CAUSE_DNS_FAILED, 1},
               {SIPTRNSP_CAUSE_CLOSED, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cause);
    uaRecs.clear();
    trnspRecs.clear();
    answer = SendAnswer::Rej;
    rejCause = c.cause;
    request(invite("z9hG4bKrej" + std::to_string(c.cause)));
    auto rej = ua(SIPTrans_Rej);
    ASSERT_EQ(rej.size(), c.rejects);
    EXPECT_EQ(rej[0]->as<SipTransRej>()->cause, c.cause);
    // 33 s is beyond the 32 s request timeout, so a timer left running after the rejection would
    // show up as a second one.
    runFor(33000);
    EXPECT_EQ(ua(SIPTrans_Rej).size(), c.rejects);
  }
}

TEST_F(SipTransTest, DnsOutOfClientsIsRetriedLater)
{
  answer = SendAnswer::Rej;
  rejCause = SIPTRNSP_CAUSE_DNS_NO_CLIENT;
  request(invite());
  EXPECT_TRUE(ua(SIPTrans_Rej).empty());
  // Changed before the clock moves, so the retry is accepted where the first send was refused.
  answer = SendAnswer::UdpCnf;
  runFor(1100);
  // The retry at 500 starts the backoff afresh, so the next send comes 500 ms later at 1000. A
  // request accepted at once would have been repeated at 500 and 1500.
  EXPECT_EQ(sendTimes("INVITE "),
            (std::vector<uint32_t>{0, 500, 1000})); // refused, retried, retransmitted
  runFor(32000);
  ASSERT_EQ(ua(SIPTrans_Rej).size(), 1u);
  EXPECT_EQ(ua(SIPTrans_Rej)[0]->as<SipTransRej>()->cause, SIPTRNSP_CAUSE_TIMEOUT);
}

TEST_F(SipTransTest, ServerRegularResendsItsLastResponse)
{
  receive(invite("z9hG4bKopt", "OPTIONS"));
  auto ind = ua(SIPTrans_Ind);
  ASSERT_EQ(ind.size(), 1u);
  int32_t id = ind[0]->as<SipTransMsg>()->transId;
  respond(id, response(100, "Trying", "z9hG4bKopt", "OPTIONS"), true);
  EXPECT_EQ(sendTimes("SIP/2.0 100").size(), 1u);
  receive(invite("z9hG4bKopt", "OPTIONS")); // retransmission
  EXPECT_EQ(sendTimes("SIP/2.0 100").size(), 2u);
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 1u);
  respond(id, response(200, "OK", "z9hG4bKopt", "OPTIONS"));
  // The stored response is replaced by each newer one: the repeated request now draws the 200, not
  // the 100.
  receive(invite("z9hG4bKopt", "OPTIONS"));
  EXPECT_EQ(sendTimes("SIP/2.0 200").size(), 2u);
  // After its final response the transaction stays 32 s to answer repeats. The checks bracket that
  // end between 31900 and 32100.
  runFor(31900);
  EXPECT_TRUE(trnsp(SipTrnsp_Trans_Term_Req).empty());
  runFor(200);
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
}

TEST_F(SipTransTest, ServerTransactionsTheUserNeverAnswers)
{
  // Non-INVITE: ends silently after 30 s. INVITE: answered 500 after 620 s.
  receive(invite("z9hG4bKsilent", "OPTIONS"));
  runFor(29900);
  EXPECT_TRUE(trnsp(SipTrnsp_Trans_Term_Req).empty());
  runFor(200);
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
  EXPECT_TRUE(trnsp(SipTrnsp_Send_Msg_Req).empty());

  trnspRecs.clear();
  t0 = fsm_getTimeMs();
  receive(invite("z9hG4bKsilentinv"));
  // One big step will do, since nothing is due to be sent before 620 s.
  advance(619000);
  EXPECT_TRUE(sendTimes("SIP/2.0 500").empty());
  advance(1000);
  auto sent = sendTimes("SIP/2.0 500");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], 620000u);
  // Same branch as the INVITE, which is how the ACK for a failure finds the server transaction.
  std::string ack = invite("z9hG4bKsilentinv", "ACK");
  receive(ack);
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 0u) << "UDP waits in Confirmed";
  advance(5000);
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
}

TEST_F(SipTransTest, ServerInviteFinalIsRetransmittedUntilAckOrTimeout)
{
  receive(invite("z9hG4bKsrv"));
  int32_t id = ua(SIPTrans_Ind)[0]->as<SipTransMsg>()->transId;
  respond(id, response(486, "Busy Here", "z9hG4bKsrv"));
  runFor(31900);
  // Here the gaps stop growing at 4 s although this is an INVITE: after 7500 comes 11500, where
  // the client side waits until 15500. The final is repeated over UDP because only an ACK shows
  // that it arrived.
  EXPECT_EQ(sendTimes("SIP/2.0 486"), (std::vector<uint32_t>{0, 500, 1500, 3500, 7500, 11500, 15500,
                                                             19500, 23500, 27500, 31500}));
  EXPECT_TRUE(trnsp(SipTrnsp_Trans_Term_Req).empty());
  runFor(200);
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
  EXPECT_TRUE(ua(SIPTrans_Rej).empty()) << "a missing ACK is not reported";
}

} // namespace
