// Calls through the real SipStack, SipUa, sessions and dialogs, between doubles of the stack's
// user and of the transaction layer: both directions set up, confirmed and ended, and the
// eleventh incoming call refused busy.
#include <gtest/gtest.h>

#include <string>

#include "double_trlay_fsmtab.h"
#include "double_user_fsmtab.h"
#include "sipcall_doubles.h"
#include "sipdialog_fsmtab.h"
#include "sipsession_fsmtab.h"
#include "sipstack.h"
#include "sipstack_fsmtab.h"
#include "sipevnotify_fsmtab.h"
#include "sipoosessioninfo_fsmtab.h"
#include "sipreg_fsmtab.h"
#include "sipservice_fsmtab.h"
#include "sipua_fsmtab.h"

namespace
{

const FsmAddr kStack{FSMSPEC_SipStack, 0};
const FsmAddr kUa{FSMSPEC_SipUa, 0};
const char *const kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\n"
                         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// Matches the name only after a line break and before a colon and space, so the start line is
// never hit and the first such header wins. The skip is the name plus four characters: for "From"
// it is 8, covering CR, LF, the name, the colon and the space. A missing header gives an empty
// string.
std::string header(const std::string &msg, const std::string &name)
{
  size_t p = msg.find("\r\n" + name + ": ");
  if (p == std::string::npos)
    return "";
  p += name.size() + 4;
  return msg.substr(p, msg.find("\r\n", p) - p);
}

// Without a line break find gives npos and the whole text comes back, so an empty message gives an
// empty start line.
std::string startLine(const std::string &msg)
{
  return msg.substr(0, msg.find("\r\n"));
}

// Drives the real stack from both ends: G2FSM plays the user and SipTrLay the transaction layer,
// so no socket is involved. Helpers build SIP text as the far end would send it and pick the
// stack's own messages out of the records.
class SipCallTest : public SipCallHarness
{
protected:
  void SetUp() override
  {
    // Sessions have 10 in the last field and dialogs 11; the busy test offers exactly ten calls
    // before the one it expects to be refused. The FSM_SPEC_NONE row ends the table.
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_G2FSM, &G2FSM_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipSession, &SipSession_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
        {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
        {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 4}},
        {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipOoSessionInfo,
         &SipOoSessionInfo_specOps,
         FSM_PROC_MAIN,
         {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    start(cfg);
    auto c = zeroed<SIPConfigReq>();
    c->serverType = 0;
    strcpy(c->tlsCipherList, "ALL:@STRENGTH");
    c->bHasMac = 1;
    c->numProfiles = 1;
    SIPConfigProfile &p = c->profile[0];
    p.bSet = 1;
    p.addressType = 0;
    p.registrar.expires = 3600;
    strcpy(p.registrar.loginName, "alice");
    strcpy(p.registrar.password, "secret");
    p.sipPort = 5060;
    p.tlsPort = 5061;
    NetAddr_initFromStringWithPort(&p.ifAddrV4, "192.0.2.10:5060", NET_PROTO_UDP);
    p.defaultTransport = SIP_DEFAULT_TRNSP_TCP;
    p.maxRegistrations = 1;
    c->extOptions[0] = 0;
    c->extOptions[1] = 1;
    c->extOptionCount = 2;
    c->connectTimeout = 10;
    c->bConnectTimeout = 1;
    send(FSMSPEC_G2FSM, SIP_Config_Req, kStack, *c);
    // The transaction layer double sends a SIP_Config_Cnf too, but only messages received by a
    // double are recorded, so this one was addressed to a double and not to the stack.
    ASSERT_NE(last(SIP_Config_Cnf), nullptr) << "the stack did not confirm its configuration";
    // Drops the set-up traffic, so that last, got and the reverse searches see only what the test
    // itself causes.
    clear();
  }

  // Plays a message arriving from the network. A response needs the cookie the stack put into its
  // request; a new request answers nothing and is passed with -1.
  void toUa(uint32_t msgId, const std::string &text, int32_t cookie, int32_t transId)
  {
    auto m = parseSipText(text);
    sendBuilt<SipTransMsg>(FSMSPEC_SipTrLay, msgId, kUa, [&](SipTransMsg *t) {
      t->transId = transId;
      t->tuCookie = cookie;
      NetAddr_initFromStringWithPort(&t->remote, "192.0.2.20:5060", NET_PROTO_TCP);
      NetAddr_initFromStringWithPort(&t->local, "192.0.2.10:5060", NET_PROTO_TCP);
      SipMsg_copy(&t->msg, m.get());
    });
  }

  // The last request the stack gave the transaction layer, with its cookie.
  std::string lastRequest(const char *method, int32_t *pCookie = nullptr)
  {
    // Searches backwards for the newest match. The ACK to a 200 arrives under its own message id,
    // so both ids are looked at, and the space after the method makes the whole word match. The
    // cookie is left untouched when nothing is found.
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
      if ((it->msgId == SIPTrans_Req || it->msgId == SIPTrans_200_Ack_Req) &&
          startLine(it->sip).rfind(std::string(method) + " ", 0) == 0) {
        if (pCookie)
          *pCookie = it->as<SipTransMsg>()->tuCookie;
        return it->sip;
      }
    return "";
  }

  // Provisional and final responses are searched together, so the result is whichever the stack
  // sent last.
  std::string lastResponse()
  {
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
      if (it->msgId == SIPTrans_Res || it->msgId == SIPTrans_Prov_Res)
        return it->sip;
    return "";
  }

  // Via, From, Call-ID and CSeq are copied because a response is matched to its request by them.
  // The extra text must consist of whole header lines, each with its line break. Without a body
  // there is no Content-Type and the length is 0.
  static std::string responseTo(const std::string &request, const std::string &status,
                                const std::string &extra, const char *body = nullptr)
  {
    std::string b = body ? body : "";
    std::string to = header(request, "To");
    // An INVITE that opens a call has no To tag yet, so the far end adds its own here; a BYE
    // within the dialog already carries one and keeps it.
    if (to.find(";tag=") == std::string::npos)
      to += ";tag=bobtag";
    return "SIP/2.0 " + status + "\r\nVia: " + header(request, "Via") +
           "\r\nFrom: " + header(request, "From") + "\r\nTo: " + to +
           "\r\nCall-ID: " + header(request, "Call-ID") + "\r\nCSeq: " + header(request, "CSeq") +
           "\r\n" + extra + (b.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  }

  // The missing To tag makes this a new call rather than a request within one. The branch is built
  // from the Call-ID, so calls with different ids also get different transactions.
  std::string invite(const std::string &callId)
  {
    return "INVITE sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bK" +
           callId +
           "\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=bobtag\r\n"
           "To: <sip:alice@example.com>\r\n"
           "Call-ID: " +
           callId +
           "\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:bob@192.0.2.20:5060;transport=tcp>\r\n"
           "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
  }

  // Builds a request from the far end within the call opened by invite: same Call-ID and From tag,
  // plus the stack's tag in To. localTag_ must be set first. The method is part of the branch,
  // which keeps an ACK and a BYE of one call apart.
  std::string inDialog(const char *method, const std::string &callId, int cseq)
  {
    return std::string(method) +
           " sip:alice@192.0.2.10:5060;transport=tcp SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bK" +
           method + callId +
           "\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=bobtag\r\n"
           "To: <sip:alice@example.com>;tag=" +
           localTag_ +
           "\r\n"
           "Call-ID: " +
           callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContent-Length: 0\r\n\r\n";
  }

  // The tag the stack chose for its side, taken from its first response to the INVITE and needed
  // by inDialog.
  std::string localTag_;
};

TEST_F(SipCallTest, OutgoingCallIsConfirmedAndHungUp)
{
  auto r = zeroed<SipInviteReq>();
  // The values are userID, stackID and cookie. The stackID is -1 because no session exists yet;
  // the confirmation brings the real one, which the later requests must use.
  r->hdr = SipApiHeader{41, -1, 7};
  strcpy(r->localAor, "sip:alice@example.com");
  strcpy(r->destination, "sip:bob@192.0.2.20");
  strcpy(r->displayName, "Alice");
  SIPUTILS_setBody(&r->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
  r->referringDialog = -1;
  send(FSMSPEC_G2FSM, SIP_Invite_Req, kStack, *r);
  int32_t cookie = 0;
  std::string inv = lastRequest("INVITE", &cookie);
  ASSERT_NE(inv, "") << "no INVITE reached the transaction layer";
  EXPECT_EQ(startLine(inv), "INVITE sip:bob@192.0.2.20 SIP/2.0");
  EXPECT_NE(header(inv, "From").find(";tag="), std::string::npos);
  EXPECT_NE(header(inv, "Call-ID"), "");
  EXPECT_NE(header(inv, "Contact").find("sip:alice@192.0.2.10:5060"), std::string::npos);

  // The 180 and the 200 answer the same INVITE, so both carry its cookie and the same transaction
  // id.
  toUa(SIPTrans_Prov_Cnf, responseTo(inv, "180 Ringing", ""), cookie, 3);
  ASSERT_NE(last(SIP_Prov_Ind), nullptr);
  EXPECT_EQ(last(SIP_Prov_Ind)->as<SipProvInd>()->hdr.userID, 41);
  toUa(SIPTrans_Cnf,
       responseTo(inv, "200 OK", "Contact: <sip:bob@192.0.2.20:5060;transport=tcp>\r\n", kSdp),
       cookie, 3);
  auto *cnf = last(SIP_Invite_Cnf);
  ASSERT_NE(cnf, nullptr) << "the 200 did not reach the user";
  EXPECT_EQ(cnf->as<SipInviteCnf>()->hdr.userID, 41);
  EXPECT_EQ(std::string(SipBody_text(&cnf->as<SipInviteCnf>()->body)), kSdp);
  int32_t stackID = cnf->as<SipInviteCnf>()->hdr.stackID;

  SipBodyMsg ack{};
  ack.hdr = SipApiHeader{41, stackID, 7};
  send(FSMSPEC_G2FSM, SIP_Invite_Cnf_Ack, kStack, ack);
  std::string a = lastRequest("ACK");
  ASSERT_NE(a, "");
  EXPECT_EQ(startLine(a), "ACK sip:bob@192.0.2.20:5060;transport=tcp SIP/2.0");

  SipByeMsg bye{};
  bye.hdr = SipApiHeader{41, stackID, 7};
  send(FSMSPEC_G2FSM, SIP_Bye_Req, kStack, bye);
  // The user's confirmation is expected before the far end's 200 to the BYE has been fed in.
  EXPECT_NE(last(SIP_Bye_Cnf), nullptr);
  // Overwrites the INVITE's cookie, because the 200 below has to answer the BYE.
  std::string b = lastRequest("BYE", &cookie);
  ASSERT_NE(b, "");
  toUa(SIPTrans_Cnf, responseTo(b, "200 OK", ""), cookie, 4);
  // The session is free again.
  auto *stack = static_cast<SipStackPriv *>(instData(FSMSPEC_SipStack, 0));
  // stackID indexes the session table, and a slot whose own stackID is -1 holds no call.
  EXPECT_EQ(stack->pSessions[stackID].stackID, -1);
  EXPECT_EQ(stateOf(FSMSPEC_SipSession, stackID), "Ready");
}

TEST_F(SipCallTest, IncomingCallIsAnsweredAndEndedByTheFarEnd)
{
  toUa(SIPTrans_Ind, invite("in1@192.0.2.20"), -1, 5);
  auto *ind = last(SIP_Invite_Ind);
  ASSERT_NE(ind, nullptr) << "the INVITE did not reach the user";
  auto *v = ind->as<SipInviteInd>();
  EXPECT_STREQ(v->from, "sip:bob@example.com");
  EXPECT_EQ(std::string(SipBody_text(&v->body)), kSdp);
  // v points into the payload's heap storage, which stays in place when recs grows and moves its
  // elements. It can be used after further messages, whereas ind cannot.
  int32_t stackID = v->hdr.stackID;
  ASSERT_GE(stackID, 0);

  // The user names the call 51 here; the stack has to hand that number back in the later
  // SIP_Bye_Ind.
  SipApiHeaderMsg alert{SipApiHeader{51, stackID, v->hdr.cookie}, 0};
  send(FSMSPEC_G2FSM, SIP_Alert_Req, kStack, alert);
  EXPECT_EQ(startLine(lastResponse()), "SIP/2.0 180 Ringing");
  std::string to = header(lastResponse(), "To");
  // The five skipped characters are ";tag=". The far end's ACK and BYE need this tag to address
  // the dialog.
  localTag_ = to.substr(to.find(";tag=") + 5);

  auto res = zeroed<SipInviteRes>();
  res->hdr = SipApiHeader{51, stackID, v->hdr.cookie};
  strcpy(res->localAddr, "sip:alice@example.com");
  SIPUTILS_setBody(&res->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
  send(FSMSPEC_G2FSM, SIP_Invite_Res, kStack, *res);
  std::string ok = lastResponse();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_NE(header(ok, "Contact").find("sip:alice@192.0.2.10:5060"), std::string::npos);

  // The ACK to a 200 is outside the INVITE's transaction, hence the id -1, but it repeats the
  // INVITE's CSeq number 1. The BYE is a new request and takes 2.
  toUa(SIPTrans_200_Ack_Ind, inDialog("ACK", "in1@192.0.2.20", 1), -1, -1);
  ASSERT_NE(last(SIP_Invite_Res_Ack), nullptr) << "the ACK did not reach the user";

  toUa(SIPTrans_Ind, inDialog("BYE", "in1@192.0.2.20", 2), -1, 6);
  EXPECT_EQ(startLine(lastResponse()), "SIP/2.0 200 OK");
  ASSERT_NE(last(SIP_Bye_Ind), nullptr);
  EXPECT_EQ(last(SIP_Bye_Ind)->as<SipByeMsg>()->hdr.userID, 51);
  SipApiHeaderMsg byeRes{SipApiHeader{51, stackID, 0}, 0};
  send(FSMSPEC_G2FSM, SIP_Bye_Res, kStack, byeRes);
  // Checked after the user's SIP_Bye_Res, the last step of the call.
  auto *stack = static_cast<SipStackPriv *>(instData(FSMSPEC_SipStack, 0));
  EXPECT_EQ(stack->pSessions[stackID].stackID, -1);
}

TEST_F(SipCallTest, EleventhIncomingCallIsRefusedBusy)
{
  // None of these calls is answered or ended, so each keeps its session. The loop gives Call-IDs
  // many0 to many9 and transaction ids 10 to 19.
  for (int i = 0; i < 10; i++)
    toUa(SIPTrans_Ind, invite("many" + std::to_string(i) + "@192.0.2.20"), -1, 10 + i);
  EXPECT_EQ(got(SIP_Invite_Ind).size(), 10u);
  toUa(SIPTrans_Ind, invite("eleventh@192.0.2.20"), -1, 30);
  // The count stays at ten, which shows that the user never hears of the refused call.
  EXPECT_EQ(got(SIP_Invite_Ind).size(), 10u);
  std::string busy = lastResponse();
  EXPECT_EQ(startLine(busy), "SIP/2.0 486 Busy Here");
  // Ties the 486 to the last INVITE and not to one of the ten waiting calls.
  EXPECT_EQ(header(busy, "Call-ID"), "eleventh@192.0.2.20");
}

} // namespace
