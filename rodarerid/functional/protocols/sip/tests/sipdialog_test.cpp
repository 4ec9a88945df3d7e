// SipDialog between doubles of SipUa, SipTrLay, SipStack and SipEvNotify, on the manual clock:
// call set-up both ways, hang-up, CANCEL, timers, offers, session timers, REFER, INFO.
#include <gtest/gtest.h>

#include <string>

#include "double_evnotify_fsmtab.h"
#include "double_stack_fsmtab.h"
#include "double_trlay_fsmtab.h"
#include "double_ua_fsmtab.h"
#include "serverprops.h"
#include "sipcall_doubles.h"
#include "sipdialog.h"
#include "sipdialog_fsmtab.h"
#include "sipdialogmsg.h"

namespace
{

const FsmAddr kDlg0{FSMSPEC_SipDialog, 0};
const char *const kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\n"
                         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

int32_t cookie(int uv, int ind = 0)
{
  return sip_tu_cookie(SIP_TU_DIALOG, ind, uv);
}

// A response to a request text with the given status and extra header lines.
std::string responseTo(const std::string &request, int status, const char *reason,
                       const std::string &extra = "", const char *toTag = "bobtag",
                       const char *body = nullptr)
{
  auto req = parseSipText(request);
  auto rsp = std::make_unique<SipMsg>();
  EXPECT_TRUE(SipMsg_createResponse(rsp.get(), req.get(), status, reason));
  std::string text = encodeSipMsg(rsp.get());
  // Headers end with an empty line; put the extra lines and the To tag in before it.
  size_t end = text.find("\r\n\r\n");
  std::string head = text.substr(0, end + 2);
  if (toTag) {
    size_t to = head.find("\r\nTo: ");
    size_t eol = head.find("\r\n", to + 2);
    if (head.substr(to, eol - to).find(";tag=") == std::string::npos)
      head.insert(eol, std::string(";tag=") + toTag);
  }
  size_t cl = head.find("Content-Length: ");
  head.erase(cl, head.find("\r\n", cl) + 2 - cl);
  std::string b = body ? body : "";
  std::string ex = extra;
  if (!b.empty())
    ex += "Content-Type: application/sdp\r\n";
  return head + ex + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// Every value of the header, joined by ", ".
std::string header(const std::string &msg, const std::string &name)
{
  std::string out;
  size_t end = msg.find("\r\n\r\n");
  for (size_t p = msg.find("\r\n" + name + ": "); p != std::string::npos && p < end;
       p = msg.find("\r\n" + name + ": ", p + 2)) {
    size_t v = p + name.size() + 4;
    if (!out.empty())
      out += ", ";
    out += msg.substr(v, msg.find("\r\n", v) - v);
  }
  return out;
}

std::string startLine(const std::string &msg)
{
  return msg.substr(0, msg.find("\r\n"));
}

class SipDialogTest : public SipCallHarness
{
protected:
  void SetUp() override
  {
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    start(cfg);
    SipMsg_setAllowed("UPDATE", true);
    SipMsg_setAllowed("REFER", false);
  }

  void configure(int32_t serverType = 0, int32_t ipType = 0)
  {
    auto c = zeroed<SIPIntConfig>();
    c->stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
    c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
    c->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
    c->evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
    c->profile.bSet = 1;
    c->profile.addressType = ipType;
    c->profile.sipPort = 5060;
    c->profile.tlsPort = 5061;
    NetAddr_initFromStringWithPort(&c->profile.ifAddrV4, "192.0.2.10:0", NET_PROTO_UDP);
    c->profile.defaultTransport = SIP_DEFAULT_TRNSP_TCP;
    serverprops_for_type(&c->serverProps, serverType, nullptr);
    send(FSMSPEC_SipUa, SIP_Int_Config_Req, kDlg0, *c);
    ASSERT_EQ(got(SIP_Config_Cnf).size(), 1u);
    ASSERT_EQ(state(), "Ready");
    clear();
  }

  std::string state() { return stateOf(FSMSPEC_SipDialog, 0); }
  SipDialogPriv *dlg() { return static_cast<SipDialogPriv *>(instData(FSMSPEC_SipDialog, 0)); }

  // The requests the dialog sent, in order, as text.
  std::vector<std::string> sent(const char *method = nullptr)
  {
    std::vector<std::string> v;
    for (const CallRec &r : recs)
      if ((r.msgId == SIPUA_Trans_Req || r.msgId == SIPTrans_200_Ack_Req) &&
          (!method || startLine(r.sip).rfind(std::string(method) + " ", 0) == 0))
        v.push_back(r.sip);
    return v;
  }
  std::string lastSent(const char *method)
  {
    auto v = sent(method);
    return v.empty() ? std::string() : v.back();
  }
  // Responses the dialog gave, as "status reason" lines.
  std::vector<std::string> answers()
  {
    std::vector<std::string> v;
    for (const CallRec &r : recs)
      if (r.msgId == SIPTrans_Res || r.msgId == SIPTrans_Prov_Res)
        v.push_back(r.sip);
    return v;
  }
  std::string lastAnswer()
  {
    auto v = answers();
    return v.empty() ? std::string() : v.back();
  }

  void transMsg(uint32_t msgId, const std::string &text, int32_t transId, int32_t tuCookie,
                bool secure = false)
  {
    auto m = parseSipText(text);
    auto t = zeroed<SipTransMsg>();
    t->transId = transId;
    t->tuCookie = tuCookie;
    SipMsg_copy(&t->msg, m.get());
    t->bSecure = secure;
    send(FSMSPEC_SipUa, msgId, kDlg0, *t);
  }
  void respond(const std::string &text, int uv = SIPDIALOG_UV_DIALOG)
  {
    auto m = parseSipText(text);
    transMsg(SipMsg_statusCode(m.get()) < 200 ? SIPTrans_Prov_Cnf : SIPTrans_Cnf, text, -1,
             cookie(uv));
  }
  void request(const std::string &text, int32_t transId)
  {
    transMsg(SIPTrans_Ind, text, transId, -1);
  }
  void transRej(int uv, int32_t cause)
  {
    SipTransRej r{-1, cookie(uv), cause, {}};
    send(FSMSPEC_SipUa, SIPTrans_Rej, kDlg0, r);
  }
  void fromUa(uint32_t msgId)
  {
    SipApiHeaderMsg h{SipApiHeader{7, 3, 99}, 0};
    send(FSMSPEC_SipUa, msgId, kDlg0, h);
  }
  void fromUaBody(uint32_t msgId, const char *body, int32_t cookieValue = 99)
  {
    auto b = zeroed<SipUaBodyMsg>();
    b->hdr = SipApiHeader{7, 3, cookieValue};
    if (body)
      SIPUTILS_setBody(&b->body, body, uint32_t(strlen(body)), "application/sdp", "");
    send(FSMSPEC_SipUa, msgId, kDlg0, *b);
  }

  // Our INVITE is out; returns its text.
  std::string callOut(const char *to = "sip:bob@example.com")
  {
    configure();
    auto r = zeroed<SipUaInviteReq>();
    r->hdr = SipApiHeader{7, 3, 99};
    g_strlcpy(r->displayName, "Alice", sizeof r->displayName);
    g_strlcpy(r->from, "sip:alice@example.com", sizeof r->from);
    g_strlcpy(r->to, to, sizeof r->to);
    g_strlcpy(r->requestUri, to, sizeof r->requestUri);
    g_strlcpy(r->contact, "sip:alice@192.0.2.10:5060", sizeof r->contact);
    g_strlcpy(r->callId, "abc123@192.0.2.10", sizeof r->callId);
    g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
    r->referringDialog = -1;
    SIPUTILS_setBody(&r->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
    send(FSMSPEC_SipUa, SIPUA_Invite_Req, kDlg0, *r);
    EXPECT_EQ(state(), "Invite_Sent");
    return lastSent("INVITE");
  }

  // An outgoing call that reached Connected; returns the INVITE.
  std::string connectOut(const std::string &extra200 = "")
  {
    std::string inv = callOut();
    respond(responseTo(inv, 200, "OK",
                       "Contact: <sip:bob@192.0.2.20:5060>\r\nRecord-Route: "
                       "<sip:proxy.example.com;lr>\r\n" +
                           extra200,
                       "bobtag", kSdp));
    EXPECT_EQ(state(), "OK_Wait_Cnf_Ack");
    fromUaBody(SIPUA_Invite_Cnf_Ack, nullptr);
    EXPECT_EQ(state(), "Connected");
    return inv;
  }

  std::string inviteText(const std::string &extra = "")
  {
    return "INVITE sip:alice@192.0.2.10:5060 SIP/2.0\n"
           "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKin1\n"
           "From: \"Bob\" <sip:bob@example.com>;tag=bobtag\n"
           "To: <sip:alice@example.com>\n"
           "Call-ID: in42@192.0.2.20\n"
           "CSeq: 7 INVITE\n"
           "Contact: <sip:bob@192.0.2.20:5060>\n"
           "Max-Forwards: 70\n" +
           extra + "Content-Length: 0\n\n";
  }

  // An incoming INVITE handed to dialog 0, allocated to a session.
  void callIn(const std::string &extra = "", bool allocate = true)
  {
    configure();
    auto m = parseSipText(inviteText(extra));
    auto r = zeroed<SipUaRecvInviteReq>();
    r->transId = 21;
    r->dialogIndex = 0;
    SipMsg_copy(&r->invite, m.get());
    g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
    r->replaced = SipApiHeader{-1, -1, 0};
    send(FSMSPEC_SipUa, SIPUA_Recv_Invite_Req, kDlg0, *r);
    EXPECT_EQ(state(), "Wait_Dialog_Alloc");
    if (!allocate)
      return;
    SipUaDialogAllocated a{SipApiHeader{-1, 4, 21}, 0};
    send(FSMSPEC_SipStack, SIPUA_Dialog_Allocated, kDlg0, a);
    EXPECT_EQ(state(), "Wait_Invite_Res");
  }

  void answerIn()
  {
    auto a = zeroed<SipUaInviteRes>();
    a->hdr = SipApiHeader{8, 4, 21};
    g_strlcpy(a->contact, "sip:alice@192.0.2.10:5060", sizeof a->contact);
    SIPUTILS_setBody(&a->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
    send(FSMSPEC_SipUa, SIPUA_Invite_Res, kDlg0, *a);
    EXPECT_EQ(state(), "Wait_Ok_Ack");
  }

  std::string inDialog(const char *method, int cseq, const std::string &extra = "",
                       const char *body = nullptr)
  {
    std::string b = body ? body : "";
    return std::string(method) +
           " sip:alice@192.0.2.10:5060 SIP/2.0\n"
           "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bK" +
           method + std::to_string(cseq) +
           "\nFrom: <sip:bob@example.com>;tag=bobtag\n"
           "To: <sip:alice@example.com>;tag=alicetag\n"
           "Call-ID: in42@192.0.2.20\n"
           "CSeq: " +
           std::to_string(cseq) + " " + method +
           "\n"
           "Contact: <sip:bob@192.0.2.20:5060>\n" +
           extra + (b.empty() ? "" : "Content-Type: application/sdp\n") +
           "Content-Length: " + std::to_string(b.size()) + "\n\n" + b;
  }

  void connectIn()
  {
    callIn();
    answerIn();
    transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 7), -1, -1);
    EXPECT_EQ(state(), "Connected");
    clear();
  }
};

TEST_F(SipDialogTest, OutgoingCallIsConfirmedAcknowledgedAndHungUp)
{
  std::string inv = callOut();
  EXPECT_EQ(startLine(inv), "INVITE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(header(inv, "From"), "\"Alice\" <sip:alice@example.com>;tag=alicetag");
  EXPECT_EQ(header(inv, "Call-ID"), "abc123@192.0.2.10");
  EXPECT_EQ(header(inv, "CSeq"), "100 INVITE");
  EXPECT_EQ(header(inv, "Contact"), "<sip:alice@192.0.2.10:5060;transport=tcp>");
  EXPECT_EQ(header(inv, "Session-Expires"), "500");
  EXPECT_NE(header(inv, "Via").find(";branch=z9hG4bK"), std::string::npos);
  auto *tr = last(SIPUA_Trans_Req)->as<SipUaTransReq>();
  EXPECT_EQ(sip_tu_seq(tr->tuCookie), SIPDIALOG_UV_DIALOG);
  EXPECT_EQ(tr->bKeepRoute, 0);

  respond(responseTo(inv, 180, "Ringing", "Contact: <sip:bob@192.0.2.20>\r\n"));
  EXPECT_EQ(state(), "Recvd_Prov");
  ASSERT_NE(last(SIPUA_Prov_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_Prov_Ind)->as<SipUaProvInd>()->status, 180);

  respond(
      responseTo(inv, 200, "OK",
                 "Contact: <sip:bob@192.0.2.20:5060>\r\nRecord-Route: "
                 "<sip:p2.example.com;lr>, <sip:p1.example.com;lr>\r\nAllow: INVITE, UPDATE\r\n",
                 "bobtag", kSdp));
  auto *cnf = last(SIPUA_Invite_Cnf);
  ASSERT_NE(cnf, nullptr);
  EXPECT_EQ(cnf->as<SipUaInviteCnf>()->hdr.stackID, 3);
  EXPECT_EQ(std::string(cnf->as<SipUaInviteCnf>()->body.content), kSdp);
  EXPECT_STREQ(cnf->as<SipUaInviteCnf>()->contact, "sip:bob@192.0.2.20:5060");
  EXPECT_EQ(state(), "OK_Wait_Cnf_Ack");

  fromUaBody(SIPUA_Invite_Cnf_Ack, nullptr);
  EXPECT_EQ(state(), "Connected");
  std::string ack = lastSent("ACK");
  EXPECT_EQ(startLine(ack), "ACK sip:bob@192.0.2.20:5060 SIP/2.0");
  EXPECT_EQ(header(ack, "CSeq"), "100 ACK");
  EXPECT_EQ(header(ack, "Route"), "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>");
  EXPECT_EQ(header(ack, "To"), "<sip:bob@example.com>;tag=bobtag");

  clear();
  fromUa(SIPUA_Bye_Req);
  EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
  std::string bye = lastSent("BYE");
  EXPECT_EQ(startLine(bye), "BYE sip:bob@192.0.2.20:5060 SIP/2.0");
  EXPECT_EQ(header(bye, "CSeq"), "101 BYE");
  EXPECT_EQ(header(bye, "Route"), "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>");
  EXPECT_EQ(state(), "Bye_Sent");
  respond(responseTo(bye, 200, "OK", "", nullptr));
  EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
  ASSERT_NE(last(SIPUA_Term_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_Term_Ind)->as<SipUaTermInd>()->hdr.stackID, 3);
  EXPECT_EQ(state(), "Terminated");
  send(FSMSPEC_SipUa, SIPUA_Term_Res, kDlg0, nullptr, 0);
  EXPECT_EQ(state(), "Ready");
  EXPECT_EQ(dlg()->hdr.stackID, -1);
}

TEST_F(SipDialogTest, IncomingCallIsAnsweredAcknowledgedAndEndedByFarEnd)
{
  callIn("User-Agent: BRASOLIN/769 (QOV 4.0)\nAllow: INVITE, UPDATE, REFER\n");
  auto *ind = last(SIPUA_Invite_Ind);
  ASSERT_NE(ind, nullptr);
  auto *v = ind->as<SipUaInviteInd>();
  EXPECT_STREQ(v->from, "sip:bob@example.com");
  EXPECT_STREQ(v->display, "Bob");
  EXPECT_EQ(v->dialogRef, 0);
  EXPECT_EQ(v->hdr.cookie, 21);
  EXPECT_EQ(v->uaClass.kind, 1);
  EXPECT_EQ(v->replaced.stackID, -1);

  fromUa(SIPUA_Alert_Req);
  std::string ringing = lastAnswer();
  EXPECT_EQ(startLine(ringing), "SIP/2.0 180 Ringing");
  EXPECT_EQ(header(ringing, "To"), "<sip:alice@example.com>;tag=alicetag");

  answerIn();
  std::string ok = lastAnswer();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(header(ok, "Contact"), "<sip:alice@192.0.2.10:5060;transport=tcp>");
  EXPECT_NE(ok.find(kSdp), std::string::npos);
  EXPECT_EQ(last(SIPTrans_Res)->as<SipTransMsg>()->transId, 21);

  transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 7), -1, -1);
  EXPECT_EQ(state(), "Connected");
  ASSERT_NE(last(SIPUA_Invite_Res_Ack), nullptr);
  EXPECT_EQ(last(SIPUA_Invite_Res_Ack)->as<SipUaOfferMsg>()->bReferAllowed, 1);

  request(inDialog("BYE", 8), 33);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 200 OK");
  ASSERT_NE(last(SIPUA_Bye_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_Bye_Ind)->as<SipReasonMsg>()->reason.cause, 8);
  EXPECT_EQ(state(), "Wait_Bye_Res");
  fromUa(SIPUA_Bye_Res);
  EXPECT_EQ(state(), "Terminated");
  EXPECT_NE(last(SIPUA_Term_Ind), nullptr);
}

// The 2xx is repeated at 0.5, 1, 2, 4, 4 ... s intervals until the ACK, and given up at 32 s.
TEST_F(SipDialogTest, TwoHundredIsRetransmittedDoublingToT2UntilGivenUp)
{
  callIn();
  answerIn();
  uint32_t start = now();
  for (int i = 0; i < 3300; i++)
    advance(10);
  std::vector<uint32_t> at;
  for (const CallRec *r : got(SIPTrans_200_Ok_Req))
    at.push_back(r->atMs - start);
  std::vector<uint32_t> want = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  EXPECT_EQ(at, want);
  ASSERT_NE(last(SIPUA_Internal_Exception), nullptr);
  EXPECT_EQ(last(SIPUA_Internal_Exception)->as<SipCodeMsg>()->code, 6);
  EXPECT_EQ(last(SIPUA_Internal_Exception)->atMs - start, 32000u);
}

TEST_F(SipDialogTest, RingingTimesOutAfterExpiresPlusTenOr190Seconds)
{
  struct Case {
    const char *extra;
    uint32_t ms;
  } cases[] = {{"", 190000}, {"Expires: 30\n", 40000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    callIn(c.extra);
    advance(c.ms - 10);
    EXPECT_EQ(state(), "Wait_Invite_Res");
    advance(10);
    EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 408 Request Timout");
    ASSERT_NE(last(SIPUA_Bye_Ind), nullptr);
    EXPECT_EQ(last(SIPUA_Bye_Ind)->as<SipReasonMsg>()->reason.status, 408u);
    EXPECT_EQ(state(), "Canceled_Wait_Bye_Res");
  }
}

} // namespace
