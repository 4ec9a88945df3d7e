// Matching of received messages to transactions, slot limits and the layer's own answers.
#include <cstring>

#include "sipintconfig.h"
#include "sipstack_harness.h"
#include "siptrlay.h"

namespace
{

// An empty toTag leaves the parameter out altogether, as in a request that opens a dialog. The
// text is used both as received from the peer and as the user's own request.
std::string req(const std::string &method, const std::string &branch, int cseq = 1,
                const std::string &toTag = "", const std::string &callId = "c1@192.0.2.7")
{
  return method +
         " sip:alice@192.0.2.1 SIP/2.0\n"
         "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=" +
         branch +
         "\n"
         "Max-Forwards: 70\n"
         "From: <sip:bob@192.0.2.7>;tag=b1\n"
         "To: <sip:alice@192.0.2.1>" +
         (toTag.empty() ? "" : ";tag=" + toTag) +
         "\n"
         "Call-ID: " +
         callId +
         "\n"
         "CSeq: " +
         std::to_string(cseq) + " " + method +
         "\n"
         "Contact: <sip:bob@192.0.2.7>\n"
         "Content-Length: 0\n\n";
}

// Call-ID and CSeq number are fixed, so this answers just those requests that req() builds with
// its defaults for both. It also serves in both directions: as the user's answer and as a response
// from the peer.
std::string resp(int status, const std::string &branch, const std::string &method = "INVITE",
                 const std::string &toTag = "a9")
{
  return "SIP/2.0 " + std::to_string(status) +
         " X\n"
         "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=" +
         branch +
         "\n"
         "From: <sip:bob@192.0.2.7>;tag=b1\n"
         "To: <sip:alice@192.0.2.1>;tag=" +
         toTag +
         "\n"
         "Call-ID: c1@192.0.2.7\n"
         "CSeq: 1 " +
         method +
         "\n"
         "Contact: <sip:alice@192.0.2.1>\n"
         "Content-Length: 0\n\n";
}

class SipTrLayTest : public SipStackHarness
{
protected:
  void SetUp() override
  {
    SipStackHarness::SetUp();
    configure();
  }
  // Gives the newest indication, so save the id before receiving another request. At least one
  // indication must be there.
  int32_t lastIndId() const { return ua(SIPTrans_Ind).back()->as<SipTransMsg>()->transId; }
};

TEST_F(SipTrLayTest, RetransmittedInviteFindsItsTransaction)
{
  receive(req("INVITE", "z9hG4bKr1"));
  receive(req("INVITE", "z9hG4bKr1"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 1u);
  // Same branch from another sent-by is another transaction.
  std::string other = req("INVITE", "z9hG4bKr1");
  // Both addresses are 14 characters long, and the one with the port occurs just in the Via, so
  // From, To and Contact stay as they were.
  other.replace(other.find("192.0.2.7:5060"), 14, "192.0.2.8:5060");
  receive(other);
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 2u);
  auto res = trnsp(SipTrnsp_Recv_Msg_Res);
  ASSERT_EQ(res.size(), 3u);
  // A repeated request is answered to the transport with the id of the existing transaction,
  // though the user hears nothing of it. The third message, from another sent-by, gets a new id.
  EXPECT_EQ(res[0]->as<SipTrnspRecvMsgRes>()->transId, res[1]->as<SipTrnspRecvMsgRes>()->transId);
  EXPECT_EQ(res[0]->as<SipTrnspRecvMsgRes>()->localSocketId, 3);
  EXPECT_NE(res[0]->as<SipTrnspRecvMsgRes>()->transId, res[2]->as<SipTrnspRecvMsgRes>()->transId);
}

TEST_F(SipTrLayTest, AcksForTwoHundredAndForFailuresGoDifferentWays)
{
  receive(req("INVITE", "z9hG4bKa1"));
  int32_t id = lastIndId();
  respond(id, resp(486, "z9hG4bKa1"));
  receive(req("ACK", "z9hG4bKa1", 1, "a9")); // non-2xx: hop-by-hop, same branch
  EXPECT_TRUE(ua(SIPTrans_200_Ack_Ind).empty());
  // No 2xx was sent in this test. The layer goes by the match alone: an ACK that finds no
  // transaction is taken as one for a 2xx and handed to the user with id -1.
  receive(req("ACK", "z9hG4bKnew", 1, "a9")); // 2xx: end-to-end, new branch
  auto ind = ua(SIPTrans_200_Ack_Ind);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0]->as<SipTransMsg>()->transId, -1);
  EXPECT_EQ(ind[0]->sip.rfind("ACK ", 0), 0u);
}

TEST_F(SipTrLayTest, LateTwoHundredReachesTheUserOutsideTransactions)
{
  answer = SendAnswer::TcpCnf;
  request(req("INVITE", "z9hG4bKout"));
  receive(resp(200, "z9hG4bKout"));
  ASSERT_EQ(ua(SIPTrans_Cnf).size(), 1u);
  // The user has to see this repeat, because the ACK for a 2xx is the user's to send; if it was
  // lost, the peer goes on repeating its 200.
  receive(resp(200, "z9hG4bKout")); // retransmission after the transaction ended
  auto ok = ua(SIPTrans_200_Ok_Ind);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]->as<SipTransMsg>()->transId, -1);
  receive(resp(180, "z9hG4bKgone")); // any other stray response is dropped
  // The count covers the whole test, so it also shows that the late 200 above was not denied.
  EXPECT_EQ(trnsp(SipTrnsp_Recv_Msg_Dny).size(), 1u);
}

TEST_F(SipTrLayTest, RequestsWithoutTheCookieAreKeyedTheOldWay)
{
  // A branch that does not begin with z9hG4bK is not promised to be unique, so the transaction has
  // to be recognised by other header fields as well.
  receive(req("INVITE", "oldbranch1"));
  receive(req("INVITE", "oldbranch1"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 1u);
  // Saved now, because the next two INVITEs become the newest indications.
  int32_t id = lastIndId();
  // A different CSeq or Call-ID is another request.
  receive(req("INVITE", "oldbranch1", 2));
  receive(req("INVITE", "oldbranch1", 1, "", "c2@192.0.2.7"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 3u);
  // The ACK of the failure carries the To tag we answered with.
  respond(id, resp(486, "oldbranch1", "INVITE", "t77"));
  // Same branch, CSeq number and Call-ID as the answered INVITE, so the To tag alone keeps it from
  // matching, and it goes up as an ACK for a 2xx.
  receive(req("ACK", "oldbranch1", 1, "other"));
  EXPECT_EQ(ua(SIPTrans_200_Ack_Ind).size(), 1u) << "a foreign To tag is not this transaction's";
  receive(req("ACK", "oldbranch1", 1, "t77"));
  EXPECT_EQ(ua(SIPTrans_200_Ack_Ind).size(), 1u);
  advance(5000); // Confirmed on UDP ends after 5 s
  // One end and not three: the other two INVITEs share the branch but are still unanswered, so the
  // matching ACK must have reached the right transaction.
  EXPECT_EQ(trnsp(SipTrnsp_Trans_Term_Req).size(), 1u);
}

TEST_F(SipTrLayTest, SlotsAreKeptForCallControlAndBusyPeersAreAskedToRetry)
{
  // With 16 of the 25 slots taken a new OPTIONS is turned away, while INVITEs may still use the
  // remaining 9.
  for (int i = 0; i < 16; i++)
    receive(req("INVITE", "z9hG4bKfill" + std::to_string(i)));
  ASSERT_EQ(ua(SIPTrans_Ind).size(), 16u);
  receive(req("OPTIONS", "z9hG4bKopt"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 16u);
  auto busy = trnsp(SipTrnsp_Send_Msg_Req);
  ASSERT_EQ(busy.size(), 1u);
  // The 503 is sent with id -1, outside any transaction, since there is no slot to hold one.
  EXPECT_EQ(busy[0]->as<SipTrnspSendMsgReq>()->transId, -1);
  EXPECT_EQ(busy[0]->sip.rfind("SIP/2.0 503 ", 0), 0u) << busy[0]->sip;
  EXPECT_NE(busy[0]->sip.find("Retry-After: 5"), std::string::npos);
  // Numbers 16 to 24 are the 9 INVITEs that bring the table to 25.
  for (int i = 16; i < 25; i++)
    receive(req("INVITE", "z9hG4bKfill" + std::to_string(i)));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 25u);
  receive(req("INVITE", "z9hG4bKfull"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 25u);
  EXPECT_EQ(trnsp(SipTrnsp_Send_Msg_Req).size(), 2u);
  // SIP does not allow a response to an ACK, so the count of sends must stay at 2.
  receive(req("ACK", "z9hG4bKfullack", 1, "x")); // never answered, even with no slot
  EXPECT_EQ(trnsp(SipTrnsp_Send_Msg_Req).size(), 2u);
  // The user's own request finds no slot either and is refused with cause 2.
  request(req("INVITE", "z9hG4bKmine"), 42);
  auto rej = ua(SIPTrans_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipTransRej>()->cause, 2);
  EXPECT_EQ(rej[0]->as<SipTransRej>()->tuCookie, 42);
}

TEST_F(SipTrLayTest, RequestsDuringConfigurationAreAnswered480)
{
  // The notice goes to the layer with no buffer. From here until the transport confirms a
  // configuration, new requests are refused.
  inUa([](FsmContext *ctx) {
    fsm_sendMsg(ctx, SIP_Config_Notice_Req, FSMSPEC_SipTrLay, 0, nullptr);
  });
  ASSERT_EQ(ua(SIP_Config_Notice_Cnf).size(), 1u);
  receive(req("OPTIONS", "z9hG4bKcfg"));
  EXPECT_TRUE(ua(SIPTrans_Ind).empty());
  auto sent = trnsp(SipTrnsp_Send_Msg_Req);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->sip.rfind("SIP/2.0 480 Configuration in Progess\r\n", 0), 0u);
  // The wait asked for is 30 s, against 5 s when the table is full.
  EXPECT_NE(sent[0]->sip.find("Retry-After: 30"), std::string::npos);
  configure(); // the transport's confirmation ends it
  receive(req("OPTIONS", "z9hG4bKcfg2"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 1u);
}

TEST_F(SipTrLayTest, ResetTakesEveryTransactionAndTheTransportToIdle)
{
  receive(req("INVITE", "z9hG4bKres"));
  ASSERT_EQ(ua(SIPTrans_Ind).size(), 1u);
  inUa([](FsmContext *ctx) {
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipTrLay, 0, nullptr);
  });
  EXPECT_EQ(trnsp(SIP_Reset_To_Idle_Req).size(), 1u);
  ASSERT_EQ(ua(SIP_Reset_To_Idle_Cnf).size(), 1u);
  // Idle again: a new configuration is taken and the old transaction is gone.
  configure();
  // Same branch as before the reset. Had the old transaction survived, this would pass for a
  // retransmission and never reach the user.
  receive(req("INVITE", "z9hG4bKres"));
  EXPECT_EQ(ua(SIPTrans_Ind).size(), 1u);
  // 24 is the first slot a fresh table gives out, so the old transaction's slot was given back.
  EXPECT_EQ(ua(SIPTrans_Ind)[0]->as<SipTransMsg>()->transId, 24);
}

TEST_F(SipTrLayTest, NewConfigurationWaitsForTheLastTransaction)
{
  receive(req("OPTIONS", "z9hG4bKcfgwait"));
  ASSERT_EQ(ua(SIPTrans_Ind).size(), 1u);
  inUa([](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SIPIntConfig));
    auto *c = SipPayload<SIPIntConfig>(pBuf);
    // Apart from the three addresses, the whole configuration is zero.
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
    c->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
    c->trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrLay, 0, pBuf);
  });
  // With a transaction open the request is held back: it is neither confirmed to the user nor
  // passed on to the transport.
  EXPECT_TRUE(ua(SIP_Config_Cnf).empty());
  EXPECT_TRUE(trnsp(SIP_Int_Config_Req).empty());
  // An OPTIONS the user leaves unanswered ends after 30 s. That frees the last slot, and the held
  // configuration then goes on its way.
  advance(30000); // the unanswered OPTIONS ends
  EXPECT_EQ(trnsp(SIP_Int_Config_Req).size(), 1u);
  EXPECT_EQ(ua(SIP_Config_Cnf).size(), 1u);
}

TEST_F(SipTrLayTest, TableKeepsItsListsConsistent)
{
  SipTransAddrs tab;
  // Has to come before any other call on the table, which is an uninitialised local until then.
  sipTrLayInitTable(&tab);
  auto inv = parseSipText(req("INVITE", "z9hG4bKt"));
  auto bye = parseSipText(req("BYE", "z9hG4bKt2"));
  int32_t a = sipTrLayAlloc(&tab, inv.get(), true);
  int32_t b = sipTrLayAlloc(&tab, bye.get(), true);
  EXPECT_EQ(a, 24); // the free list starts at the last slot
  EXPECT_EQ(sipTrLayMatch(&tab, inv.get(), true), a);
  EXPECT_EQ(sipTrLayMatch(&tab, inv.get(), false), -1) << "server keys match only incoming";
  EXPECT_TRUE(sipTrLayFree(&tab, a));
  // Freeing a slot twice is refused. Otherwise it would be put on the free list again and could be
  // given to two transactions.
  EXPECT_FALSE(sipTrLayFree(&tab, a));
  EXPECT_EQ(sipTrLayMatch(&tab, inv.get(), true), -1);
  EXPECT_EQ(sipTrLayMatch(&tab, bye.get(), true), b);
  EXPECT_EQ(tab.iInUseCount, 1);
  // Two taken and one returned leaves 1 in use and 24 free, 25 in all; the refused second free
  // changed neither count.
  EXPECT_EQ(tab.iFreeCount, 24);
  auto noVia = parseSipText("OPTIONS sip:a@192.0.2.1 SIP/2.0\nFrom: <sip:b@h>;tag=1\nTo: <sip:a@h>\n"
                        "Call-ID: x\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
  // Without a Via there is no branch or sent-by to build a key from, so the allocation fails and
  // must not use up a slot.
  EXPECT_EQ(sipTrLayAlloc(&tab, noVia.get(), true), -1);
  EXPECT_EQ(tab.iInUseCount, 1);
}

} // namespace
