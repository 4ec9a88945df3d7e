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
#include "sipauth.h"
#include "sipdialogmsg.h"

namespace
{

// Every helper below addresses this one instance, so records, state() and dlg() all refer to
// dialog 0. A test that needs a fresh call resets this same instance instead of moving to the next
// one.
const FsmAddr kDlg0{FSMSPEC_SipDialog, 0};
// Used as our offer, as the far end's answer and as its offer, so a test can compare a delivered
// body byte for byte with what it put in.
const char *const kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\n"
                         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// Value that ties a response to a request the dialog sent. uv is SIPDIALOG_UV_DIALOG for INVITE,
// BYE, CANCEL and offers, and the slot number for INFO and REFER; sip_tu_seq takes it out again.
int32_t cookie(int uv, int ind = 0)
{
  return sip_tu_cookie(TU_DIALOG, ind, uv);
}

// A response to a request text with the given status and extra header lines.
std::string responseTo(const std::string &request, int status, const char *reason,
                       const std::string &extra = "", const char *toTag = "bobtag",
                       const char *body = nullptr)
{
  // The response is derived from the dialog's own request text, so Via, Call-ID, CSeq and From
  // match it by construction. The rest of the function edits the encoded text. Lines passed in
  // extra must each end with CRLF.
  auto req = parseSipText(request);
  auto rsp = std::make_unique<SipMsg>();
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(SipMsg_createResponse(rsp.get(), req.get(), status, reason));
  std::string text = encodeSipMsg(rsp.get());
  // Headers end with an empty line; put the extra lines and the To tag in before it.
  size_t end = text.find("\r\n\r\n");
  // The +2 keeps the CRLF of the last header but drops the empty line, so further header lines can
  // simply be appended.
  std::string head = text.substr(0, end + 2);
  // A null toTag leaves To as the request had it. A tag that is already there is kept too, so an
  // in-dialog request does not get a second one.
  if (toTag) {
    // The leading CRLF ties the match to a line start. The search for the end of the line starts
    // at to + 2, or it would find that same CRLF again.
    size_t to = head.find("\r\nTo: ");
    size_t eol = head.find("\r\n", to + 2);
    if (head.substr(to, eol - to).find(";tag=") == std::string::npos)
      head.insert(eol, std::string(";tag=") + toTag);
  }
  // The encoded Content-Length counts the body before editing. It is cut out with its CRLF and
  // written again at the end from the real body size; this relies on the encoder having written
  // the header.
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
  // Gives an empty string when the header is absent, so a test can compare with "" directly. The
  // name must be spelled and cased exactly as the message has it.
  std::string out;
  size_t end = msg.find("\r\n\r\n");
  // Matches only at line starts and before the empty line, so text in a body is not taken for a
  // header. Resuming at p + 2 moves past the current match to the next header of the same name.
  for (size_t p = msg.find("\r\n" + name + ": "); p != std::string::npos && p < end;
       p = msg.find("\r\n" + name + ": ", p + 2)) {
    // Skips CRLF, the name, the colon and the space: for "Via" that is 3 + 4 = 7 characters after
    // p.
    size_t v = p + name.size() + 4;
    if (!out.empty())
      out += ", ";
    out += msg.substr(v, msg.find("\r\n", v) - v);
  }
  return out;
}

// With no CRLF the whole text comes back, and an empty text gives an empty line. A missing answer
// therefore shows up as a failed comparison and not as a crash.
std::string startLine(const std::string &msg)
{
  return msg.substr(0, msg.find("\r\n"));
}

// Fixture that plays the user, the transaction layer and the far end around one dialog. A test
// builds SIP text, wraps it in the message a neighbour would send, then checks the state name and
// the messages recorded in recs. The set-up helpers run in order: configure, then callOut or
// callIn, then the answer and the ACK. connectOut and connectIn bundle these steps for tests that
// begin with a confirmed call.
class SipDialogTest : public SipCallHarness
{
protected:
  void SetUp() override
  {
    // The row with FSM_SPEC_NONE ends the table and has to stay last. The table is static, so it
    // remains valid after SetUp returns.
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    start(cfg);
    // These switches take no instance, so they are set again for each test and no test depends on
    // what an earlier one left.
    SipMsg_setAllowed("UPDATE", true);
    SipMsg_setAllowed("REFER", false);
  }

  // Server type 2 has no behaviour flags; 0 (the bridge's) always re-INVITEs.
  void configure(int32_t serverType = 2, int32_t ipType = 0)
  {
    // Everything not set here stays zero. The addresses name instance 0 of each double, so what
    // the dialog sends to its neighbours ends up there. An ipType of -1 is how one test leaves the
    // dialog without a usable own address.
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
    // A failing ASSERT only leaves configure; the calling helper goes on. The state checks in
    // those helpers then report the consequence.
    ASSERT_EQ(got(SIP_Config_Cnf).size(), 1u);
    ASSERT_EQ(state(), "Ready");
    // Drops the records of the set-up. As callOut and callIn both come through here, each round of
    // a table-driven test starts counting from nothing.
    clear();
  }

  std::string state() { return stateOf(FSMSPEC_SipDialog, 0); }
  // Direct view of the instance's private data, for facts that no message shows, such as the
  // cleared stackID, bReferAnswered or the stored INVITE.
  SipDialogPriv *dlg() { return static_cast<SipDialogPriv *>(instData(FSMSPEC_SipDialog, 0)); }

  // The requests the dialog sent, in order, as text.
  std::vector<std::string> sent(const char *method = nullptr)
  {
    // Two message kinds count as sending: SIPUA_Trans_Req for requests that open a transaction,
    // and SIPTrans_200_Ack_Req for the ACK of a 2xx. The method is compared together with the
    // space after it at the very start of the line, so only the whole word matches; a null method
    // takes them all.
    std::vector<std::string> v;
    for (const CallRec &r : recs)
      if ((r.msgId == SIPUA_Trans_Req || r.msgId == SIPTrans_200_Ack_Req) &&
          (!method || startLine(r.sip).rfind(std::string(method) + " ", 0) == 0))
        v.push_back(r.sip);
    return v;
  }
  // Empty when nothing was sent, which lets tests state "no such request" as a comparison with "".
  std::string lastSent(const char *method)
  {
    auto v = sent(method);
    return v.empty() ? std::string() : v.back();
  }
  // Responses the dialog gave, as "status reason" lines.
  std::vector<std::string> answers()
  {
    // Each entry is the full message text, so callers can also look at headers and body. Repeats
    // of a 2xx are sent as SIPTrans_200_Ok_Req and are not included; the retransmission tests
    // count those separately.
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

  // The two ids belong to opposite directions. A request from the far end has a transId, which the
  // dialog must name in its answer, and a tuCookie of -1. A response has the cookie of the
  // dialog's own request and a transId of -1. The ACK of a 2xx belongs to no transaction here and
  // has -1 for both.
  void transMsg(uint32_t msgId, const std::string &text, int32_t transId, int32_t tuCookie,
                bool secure = false)
  {
    auto m = parseSipText(text);
    // The message is filled in place by the lambda; SipMsg_copy puts the parsed message into the
    // record, so m need only live until this call returns.
    sendBuilt<SipTransMsg>(FSMSPEC_SipUa, msgId, kDlg0, [&](SipTransMsg *t) {
      t->transId = transId;
      t->tuCookie = tuCookie;
      SipMsg_copy(&t->msg, m.get());
      t->bSecure = secure;
    });
  }
  // Pass the slot number as uv for answers to INFO and REFER; the default fits the requests that
  // belong to the dialog itself.
  void respond(const std::string &text, int uv = SIPDIALOG_UV_DIALOG)
  {
    auto m = parseSipText(text);
    // The status picks the message kind: 180 goes as SIPTrans_Prov_Cnf, while 200 or 487 goes as
    // SIPTrans_Cnf.
    transMsg(SipMsg_statusCode(m.get()) < 200 ? SIPTrans_Prov_Cnf : SIPTrans_Cnf, text, -1,
             cookie(uv));
  }
  void request(const std::string &text, int32_t transId)
  {
    transMsg(SIPTrans_Ind, text, transId, -1);
  }
  // Reports that a request failed without any response from the far end. uv selects the request
  // just as in respond().
  void transRej(int uv, int32_t cause)
  {
    SipTransRej r{-1, cookie(uv), cause, {}};
    send(FSMSPEC_SipUa, SIPTrans_Rej, kDlg0, r);
  }
  void fromUa(uint32_t msgId)
  {
    // The second value is the stackID, which the tests expect back in confirmations as 3, and the
    // third is the cookie.
    SipApiHeaderMsg h{SipApiHeader{7, 3, 99}, 0};
    send(FSMSPEC_SipUa, msgId, kDlg0, h);
  }
  // A null body leaves the zeroed record as it is, which means "no body". For the answer to a
  // far-end offer, cookieValue has to be the transId of that offer, such as 60; for other messages
  // the default will do.
  void fromUaBody(uint32_t msgId, const char *body, int32_t cookieValue = 99)
  {
    auto b = zeroed<SipUaBodyMsg>();
    b->hdr = SipApiHeader{7, 3, cookieValue};
    if (body)
      SIPUTILS_setBody(&b->body, body, uint32_t(strlen(body)), "application/sdp", "");
    send(FSMSPEC_SipUa, msgId, kDlg0, *b);
  }

  // Our INVITE is out; returns its text.
  std::string callOut(const char *to = "sip:bob@example.com", int32_t serverType = 2)
  {
    // Configures first, so the dialog must be in Ready; after an earlier call send
    // SIP_Reset_To_Idle_Req before this. The Call-ID and the local tag set here are fixed, and
    // tests that write far-end requests by hand for an outgoing call repeat them.
    configure(serverType);
    auto r = zeroed<SipUaInviteReq>();
    r->hdr = SipApiHeader{7, 3, 99};
    g_strlcpy(r->displayName, "Alice", sizeof r->displayName);
    g_strlcpy(r->from, "sip:alice@example.com", sizeof r->from);
    g_strlcpy(r->to, to, sizeof r->to);
    g_strlcpy(r->requestUri, to, sizeof r->requestUri);
    g_strlcpy(r->contact, "sip:alice@192.0.2.10:5060", sizeof r->contact);
    g_strlcpy(r->callId, "abc123@192.0.2.10", sizeof r->callId);
    g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
    // Must be set, since the zero left by zeroed() would be the index of a dialog. The value comes
    // back in the rejection, where the tests expect -1.
    r->referringDialog = -1;
    SIPUTILS_setBody(&r->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
    send(FSMSPEC_SipUa, SIPUA_Invite_Req, kDlg0, *r);
    EXPECT_EQ(state(), "Invite_Sent");
    return lastSent("INVITE");
  }

  // An outgoing call that reached Connected; returns the INVITE.
  std::string connectOut(const std::string &extra200 = "", int32_t serverType = 2)
  {
    // Unlike connectIn it leaves the records in place, so a test that counts requests calls
    // clear() afterwards. Without an Allow line in extra200 the far end has not announced UPDATE,
    // and later offers go out as re-INVITE.
    std::string inv = callOut("sip:bob@example.com", serverType);
    respond(responseTo(inv, 200, "OK",
                       "Contact: <sip:bob@192.0.2.20:5060>\r\nRecord-Route: "
                       "<sip:proxy.example.com;lr>\r\n" +
                           extra200,
                       "bobtag", kSdp));
    EXPECT_EQ(state(), "OK_Wait_Cnf_Ack");
    // The 200 alone does not confirm the call: the dialog waits in OK_Wait_Cnf_Ack until the user
    // has taken the answer, and only then sends the ACK and becomes Connected.
    fromUaBody(SIPUA_Invite_Cnf_Ack, nullptr);
    EXPECT_EQ(state(), "Connected");
    return inv;
  }

  // To has no tag yet, as this INVITE opens the dialog. The branch z9hG4bKin1 and CSeq 7 are
  // repeated by the CANCEL texts below and CSeq 7 by the ACK, so a change here has to be made
  // there as well. Lines in extra end with a newline.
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
    // With allocate false the dialog is left in Wait_Dialog_Alloc, where no session owns it yet.
    // That is the starting point for a refusal by the stack or an early CANCEL.
    configure();
    auto m = parseSipText(inviteText(extra));
    sendBuilt<SipUaRecvInviteReq>(FSMSPEC_SipUa, SIPUA_Recv_Invite_Req, kDlg0,
                                  [&](SipUaRecvInviteReq *r) {
                                    // This transId returns as the cookie of the invite indication,
                                    // and the allocation and the answer below carry the same 21.
                                    r->transId = 21;
                                    r->dialogIndex = 0;
                                    SipMsg_copy(&r->invite, m.get());
                                    g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
                                    // A stackID of -1 says that the INVITE replaces no existing
                                    // call.
                                    r->replaced = SipApiHeader{-1, -1, 0};
                                  });
    EXPECT_EQ(state(), "Wait_Dialog_Alloc");
    if (!allocate)
      return;
    // The stack's reply gives the call session 4 and names the INVITE by its cookie 21. Only after
    // it does the dialog wait for the user's answer.
    SipUaDialogAllocated a{SipApiHeader{-1, 4, 21}, 0};
    send(FSMSPEC_SipStack, SIPUA_Dialog_Allocated, kDlg0, a);
    EXPECT_EQ(state(), "Wait_Invite_Res");
  }

  // An incoming INVITE with an SDP body handed to dialog 0.
  void callInWithBody(const std::string &body);
  // Ends in Wait_Ok_Ack, where the 200 is repeated until an ACK arrives. Tests that advance the
  // clock from here see those repeats.
  void answerIn()
  {
    auto a = zeroed<SipUaInviteRes>();
    a->hdr = SipApiHeader{8, 4, 21};
    g_strlcpy(a->contact, "sip:alice@192.0.2.10:5060", sizeof a->contact);
    SIPUTILS_setBody(&a->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
    send(FSMSPEC_SipUa, SIPUA_Invite_Res, kDlg0, *a);
    EXPECT_EQ(state(), "Wait_Ok_Ack");
  }

  // A request from the far end inside the call made by callIn: the Call-ID is that call's and both
  // tags are present. The branch is made from method and number, e.g. z9hG4bKINFO10, so each new
  // pair is a new transaction. Since the INVITE had CSeq 7, new requests start at 8, while the ACK
  // repeats the number of the INVITE it confirms.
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

  // Clears the records at the end, so tests count only what follows the ACK.
  void connectIn()
  {
    callIn();
    answerIn();
    transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 7), -1, -1);
    EXPECT_EQ(state(), "Connected");
    clear();
  }
};

// Follows one outgoing call from the INVITE until the instance is free again, checking both the
// text on the wire and what the user is told at each step.
TEST_F(SipDialogTest, OutgoingCallIsConfirmedAcknowledgedAndHungUp)
{
  std::string inv = callOut();
  EXPECT_EQ(startLine(inv), "INVITE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(header(inv, "From"), "\"Alice\" <sip:alice@example.com>;tag=alicetag");
  EXPECT_EQ(header(inv, "Call-ID"), "abc123@192.0.2.10");
  // Our numbering starts at 100. The ACK repeats the number of the INVITE, and the BYE later takes
  // the next one, 101.
  EXPECT_EQ(header(inv, "CSeq"), "100 INVITE");
  EXPECT_EQ(header(inv, "Contact"), "<sip:alice@192.0.2.10:5060;transport=tcp>");
  EXPECT_EQ(header(inv, "Session-Expires"), "500");
  EXPECT_NE(header(inv, "Via").find(";branch=z9hG4bK"), std::string::npos);
  auto *tr = last(SIPUA_Trans_Req)->as<SipUaTransReq>();
  // The cookie in the request is what respond() uses by default; if the two differed, the dialog
  // would not connect the responses below with its INVITE.
  EXPECT_EQ(sip_tu_seq(tr->tuCookie), SIPDIALOG_UV_DIALOG);
  EXPECT_EQ(tr->bKeepRoute, 0);

  // This Contact has no port while the one in the 200 has 5060. The request URI of the ACK
  // therefore shows that the target comes from the final answer.
  respond(responseTo(inv, 180, "Ringing", "Contact: <sip:bob@192.0.2.20>\r\n"));
  EXPECT_EQ(state(), "Recvd_Prov");
  ASSERT_NE(last(SIPUA_Prov_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_Prov_Ind)->as<SipUaProvInd>()->status, 180);

  // The caller builds its route from Record-Route in reverse order: p2, p1 in the answer becomes
  // Route p1, p2 in the ACK and in the BYE.
  respond(
      responseTo(inv, 200, "OK",
                 "Contact: <sip:bob@192.0.2.20:5060>\r\nRecord-Route: "
                 "<sip:p2.example.com;lr>, <sip:p1.example.com;lr>\r\nAllow: INVITE, UPDATE\r\n",
                 "bobtag", kSdp));
  auto *cnf = last(SIPUA_Invite_Cnf);
  ASSERT_NE(cnf, nullptr);
  EXPECT_EQ(cnf->as<SipUaInviteCnf>()->hdr.stackID, 3);
  EXPECT_EQ(std::string(SipBody_text(&cnf->as<SipUaInviteCnf>()->body)), kSdp);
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
  // The user gets the confirmation as soon as the BYE is sent, before the far end has answered.
  EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
  std::string bye = lastSent("BYE");
  EXPECT_EQ(startLine(bye), "BYE sip:bob@192.0.2.20:5060 SIP/2.0");
  EXPECT_EQ(header(bye, "CSeq"), "101 BYE");
  EXPECT_EQ(header(bye, "Route"), "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>");
  EXPECT_EQ(state(), "Bye_Sent");
  respond(responseTo(bye, 200, "OK", "", nullptr));
  // Still one: the answer to the BYE leads to the termination indication and not to a second
  // confirmation.
  EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
  ASSERT_NE(last(SIPUA_Term_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_Term_Ind)->as<SipUaTermInd>()->hdr.stackID, 3);
  EXPECT_EQ(state(), "Terminated");
  // The instance stays in Terminated until the user side has acknowledged the end. Only then does
  // it go back to Ready and give up its stackID.
  send(FSMSPEC_SipUa, SIPUA_Term_Res, kDlg0, nullptr, 0);
  EXPECT_EQ(state(), "Ready");
  EXPECT_EQ(dlg()->hdr.stackID, -1);
}

// The far end's call through ringing, answer, ACK and BYE. The Allow line given to callIn lists
// REFER, which the user learns as bReferAllowed once the call is confirmed.
TEST_F(SipDialogTest, IncomingCallIsAnsweredAcknowledgedAndEndedByFarEnd)
{
  callIn("User-Agent: BRASOLIN/769 (QOV 4.0)\nAllow: INVITE, UPDATE, REFER\n");
  auto *ind = last(SIPUA_Invite_Ind);
  ASSERT_NE(ind, nullptr);
  auto *v = ind->as<SipUaInviteInd>();
  EXPECT_STREQ(v->from, "sip:bob@example.com");
  EXPECT_STREQ(v->display, "Bob");
  EXPECT_EQ(v->dialogRef, 0);
  // The user sees the INVITE's transaction as a cookie and returns it in the answer; the 200 below
  // must go to that same transaction.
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

  // The BYE is answered 200 at once, without waiting for the user. The dialog then stays in
  // Wait_Bye_Res until the user's response lets it terminate.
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
  // The first 200 was sent just before this point as SIPTrans_Res and is not among the repeats, so
  // the times below are offsets from it.
  uint32_t start = now();
  // 3300 steps of 10 ms cover 33 s, one second more than the give-up time, so a repeat after 32 s
  // would show up.
  for (int i = 0; i < 3300; i++)
    advance(10);
  std::vector<uint32_t> at;
  for (const CallRec *r : got(SIPTrans_200_Ok_Req))
    at.push_back(r->atMs - start);
  // The gaps are 500, 1000, 2000 and 4000 ms and then stay at 4000: 500 + 1000 = 1500, + 2000 =
  // 3500, + 4000 = 7500. The next one would be due at 35500, after the give-up.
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
  // An Expires of 30 s gives 30 + 10 = 40 s, hence 40000 ms; without the header the limit is
  // 190000 ms. The reset is needed because the round before ends in Canceled_Wait_Bye_Res.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    callIn(c.extra);
    // Stops one 10 ms step short of the limit to prove that the dialog is still ringing, then
    // takes the last step.
    advance(c.ms - 10);
    EXPECT_EQ(state(), "Wait_Invite_Res");
    advance(10);
    EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 408 Request Timout");
    ASSERT_NE(last(SIPUA_Bye_Ind), nullptr);
    EXPECT_EQ(last(SIPUA_Bye_Ind)->as<SipReasonMsg>()->reason.status, 408u);
    EXPECT_EQ(state(), "Canceled_Wait_Bye_Res");
  }
}

// Both outcomes of a CANCEL: the far end gives up with 487, or its 200 was already on the way and
// the call has to be taken down properly.
TEST_F(SipDialogTest, HangUpWhileRingingCancelsAndCleansUpACrossing200)
{
  struct Case {
    const char *name;
    bool crossing200;
  } cases[] = {{"487", false}, {"crossing 200", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    std::string inv = callOut();
    respond(responseTo(inv, 180, "Ringing"));
    clear();
    fromUa(SIPUA_Bye_Req);
    EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
    std::string cancel = lastSent("CANCEL");
    // A CANCEL is matched to its INVITE by the same CSeq number and the same top Via branch, so
    // neither may be made anew.
    EXPECT_EQ(header(cancel, "CSeq"), "100 CANCEL");
    EXPECT_EQ(header(cancel, "Via"), header(inv, "Via"));
    EXPECT_EQ(state(), "Cancel_Sent");
    if (c.crossing200) {
      // The late 200 set up a call at the far end, so it needs an ACK and then a BYE. The tag and
      // the target of that BYE can only come from this 200, as the 180 had no Contact.
      respond(responseTo(inv, 200, "OK", "Contact: <sip:bob@192.0.2.20>\r\n", "bobtag", kSdp));
      EXPECT_EQ(header(lastSent("ACK"), "CSeq"), "100 ACK");
      std::string bye = lastSent("BYE");
      EXPECT_EQ(startLine(bye), "BYE sip:bob@192.0.2.20 SIP/2.0");
      EXPECT_EQ(header(bye, "To"), "<sip:bob@example.com>;tag=bobtag");
      EXPECT_EQ(state(), "Cleanup_Bye_Sent");
      // The answers to CANCEL and BYE arrive with the same cookie as those to the INVITE. Only the
      // message itself tells the dialog which request was answered.
      respond(responseTo(cancel, 200, "OK", "", nullptr));
      respond(responseTo(bye, 200, "OK", "", nullptr));
    } else {
      // The 200 to the CANCEL does not end the call. The INVITE is still open, and its own final
      // answer, the 487, is what terminates the dialog.
      respond(responseTo(cancel, 200, "OK", "", nullptr));
      EXPECT_EQ(state(), "Canceled_Wait_Inv_Resp");
      respond(responseTo(inv, 487, "Request Terminated"));
      // The ACK of a failure response belongs to the INVITE transaction in SIP, so the dialog
      // sends none.
      EXPECT_EQ(lastSent("ACK"), "");
    }
    EXPECT_EQ(state(), "Terminated");
    // The user heard of the hang-up once and nothing else.
    EXPECT_EQ(got(SIPUA_Bye_Cnf).size(), 1u);
    EXPECT_EQ(last(SIPUA_Invite_Rej), nullptr);
    EXPECT_NE(last(SIPUA_Term_Ind), nullptr);
  }
}

// Without a Contact there is no address for later requests, so the user is not told of an answer.
// The 2xx is still acknowledged, and a BYE ends the call that the far end believes to be up.
TEST_F(SipDialogTest, TwoHundredWithoutContactIsAcknowledgedAndEnded)
{
  std::string inv = callOut();
  respond(responseTo(inv, 200, "OK", "", "bobtag", kSdp));
  EXPECT_EQ(last(SIPUA_Invite_Cnf), nullptr);
  EXPECT_NE(lastSent("ACK"), "");
  std::string bye = lastSent("BYE");
  ASSERT_NE(bye, "");
  EXPECT_EQ(state(), "Cleanup_Bye_Sent");
  respond(responseTo(bye, 200, "OK", "", nullptr));
  EXPECT_EQ(state(), "Terminated");
}

TEST_F(SipDialogTest, FailureResponsesGiveTheirCauses)
{
  // cause is the reason code given to the user: 486 and 600 both give 9, 404 and 503 give 7, and
  // 421 gives 13. ext tells which required extension a 421 named. dialogEvent is set when
  // Allow-Events lists "dialog", so the two 486 rows differ in that alone.
  struct Case {
    int status;
    const char *reason;
    const char *extra;
    int32_t cause;
    int32_t ext;
    bool dialogEvent;
  } cases[] = {
      {486, "Busy Here", "Allow-Events: presence, dialog\r\n", 9, 0, true},
      {486, "Busy Here", "", 9, 0, false},
      {600, "Busy Everywhere", "", 9, 0, false},
      {404, "Not Found", "", 7, 0, false},
      {421, "Extension Required", "Require: com.brasolin.sdp.duo.enable\r\n", 13, 1, false},
      {421, "Extension Required", "Require: com.brasolin.sdp.bfcp.udp\r\n", 13, 2, false},
      {503, "Service Unavailable", "", 7, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    std::string inv = callOut();
    respond(responseTo(inv, c.status, c.reason, c.extra));
    auto *j = last(SIPUA_Invite_Rej);
    ASSERT_NE(j, nullptr);
    auto *r = j->as<SipInviteRej>();
    EXPECT_EQ(r->reason.cause, c.cause);
    EXPECT_EQ(r->reason.status, uint32_t(c.status));
    EXPECT_EQ(r->ext421, c.ext);
    EXPECT_EQ(r->bDialogEvent, c.dialogEvent);
    // The -1 that callOut put into the request comes back unchanged, so the user side can tell
    // that no referring call is involved.
    EXPECT_EQ(r->referringDialog, -1);
    EXPECT_EQ(state(), "Terminated");
  }
}

TEST_F(SipDialogTest, RequestsDuringRingingAreAnswered)
{
  callIn();
  clear();
  // An UPDATE with a body is an offer, and the one in the INVITE exchange is still open, hence
  // 491. The same method without a body changes no media and is answered 200.
  request(inDialog("UPDATE", 8, "", kSdp), 30);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 491 Request Pending");
  request(inDialog("UPDATE", 9), 31);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 200 OK");
  request(inDialog("INFO", 10), 32);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 500 Server Internal Error");
  EXPECT_EQ(state(), "Wait_Invite_Res");
}

TEST_F(SipDialogTest, CancelOfAnIncomingCallCarriesItsReason)
{
  // With no Reason header the user gets 487 with its standard text. In the last row the Q.850
  // value comes first and is passed over for the SIP one, so status 600 and the text "Busy" are
  // reported. A cause of 200 means that someone else answered and gives 8 where the other rows
  // give 7.
  struct Case {
    const char *reason;
    int32_t cause;
    uint32_t status;
    const char *text;
  } cases[] = {
      {"", 7, 487, "Request Terminated"},
      {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n", 8, 200,
       "Call completed elsewhere"},
      {"Reason: Q.850;cause=16, SIP;cause=600;text=\"Busy\"\n", 7, 600, "Busy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    callIn();
    clear();
    std::string cancel = "CANCEL sip:alice@192.0.2.10:5060 SIP/2.0\n"
                         "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKin1\n"
                         "From: \"Bob\" <sip:bob@example.com>;tag=bobtag\n"
                         "To: <sip:alice@example.com>\nCall-ID: in42@192.0.2.20\n"
                         "CSeq: 7 CANCEL\n" +
                         std::string(c.reason) + "Content-Length: 0\n\n";
    request(cancel, 40);
    auto a = answers();
    // Two transactions are closed here, in this order: the INVITE with 487 and then the CANCEL
    // itself with 200.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(startLine(a[0]), "SIP/2.0 487 Request Terminated");
    EXPECT_EQ(startLine(a[1]), "SIP/2.0 200 OK");
    auto *b = last(SIPUA_Bye_Ind);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->as<SipReasonMsg>()->reason.cause, c.cause);
    EXPECT_EQ(b->as<SipReasonMsg>()->reason.status, c.status);
    EXPECT_STREQ(b->as<SipReasonMsg>()->reason.text, c.text);
    EXPECT_EQ(state(), "Canceled_Wait_Bye_Res");
  }
}

// A caller who cancels at once, before the dialog is set up: the CANCEL waits for it and is then
// answered as during ringing, never refused.
TEST_F(SipDialogTest, CancelBeforeTheDialogIsSetUpIsAnsweredOnceItIs)
{
  callIn("", false);
  clear();
  request("CANCEL sip:alice@192.0.2.10:5060 SIP/2.0\n"
          "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKin1\n"
          "From: \"Bob\" <sip:bob@example.com>;tag=bobtag\n"
          "To: <sip:alice@example.com>\nCall-ID: in42@192.0.2.20\n"
          "CSeq: 7 CANCEL\nContent-Length: 0\n\n",
          40);
  // Nothing may go out yet. The CANCEL is held, and the allocation sent below sets off both
  // answers.
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(state(), "Wait_Dialog_Alloc");
  SipUaDialogAllocated a{SipApiHeader{-1, 4, 21}, 0};
  send(FSMSPEC_SipStack, SIPUA_Dialog_Allocated, kDlg0, a);
  auto sent = answers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(startLine(sent[0]), "SIP/2.0 487 Request Terminated");
  EXPECT_EQ(startLine(sent[1]), "SIP/2.0 200 OK");
  EXPECT_NE(last(SIPUA_Bye_Ind), nullptr);
  EXPECT_EQ(state(), "Canceled_Wait_Bye_Res");
}

TEST_F(SipDialogTest, NoSessionForAnIncomingCallIsAnsweredBusy)
{
  callIn("", false);
  auto d = zeroed<SipUaInviteDny>();
  // There is no session, so the stackID is -1 and the refusal is tied to the INVITE by cookie 21
  // and dialogRef 0. The status and text given in the reason become the response on the wire.
  d->hdr = SipApiHeader{-1, -1, 21};
  d->dialogRef = 0;
  SIPUTILS_setRejectReason(&d->reason, 9, 486, "Busy Here");
  send(FSMSPEC_SipUa, SIPUA_Invite_Dny, kDlg0, *d);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 486 Busy Here");
  EXPECT_EQ(state(), "Terminated");
}

// RFC 4028: who refreshes decides whether we send a refresh at half the interval.
TEST_F(SipDialogTest, SessionTimerFromTheAnswer)
{
  // With 1800 s agreed, the refresher acts at half of it, 900 s, and the other side only watches
  // for the interval to run out at 1800 s. Each window opens 4 s before that mark. A missing
  // refresher parameter counts as uac, which is us, since we sent the INVITE.
  struct Case {
    const char *se;
    uint32_t fromMs, toMs; // window of the timer's expiry
    bool weRefresh;
  } cases[] = {
      {"Session-Expires: 1800;refresher=uas\r\n", 1796000, 1800000, false},
      {"Session-Expires: 1800\r\n", 896000, 900000, true},
      {"Session-Expires: 1800;refresher=uac\r\n", 896000, 900000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.se);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    // The Allow line matters: it lets the refresh go out as an UPDATE, which the checks below look
    // for.
    connectOut(std::string(c.se) + "Supported: timer\r\nAllow: INVITE, ACK, BYE, UPDATE\r\n");
    clear();
    uint32_t t0 = now();
    // Goes to one second before the window and checks that neither a refresh nor an expiry came
    // early. The loop then moves on in 1 s steps to the end of the window, e.g. from 895000 to
    // 900000 ms.
    advance(c.fromMs - 1000);
    EXPECT_EQ(sent("UPDATE").size(), 0u);
    EXPECT_EQ(last(SIPUA_Internal_Exception), nullptr);
    for (uint32_t t = now() - t0; t < c.toMs; t += 1000)
      advance(1000);
    if (c.weRefresh) {
      ASSERT_EQ(sent("UPDATE").size(), 1u);
      std::string up = lastSent("UPDATE");
      EXPECT_EQ(header(up, "Session-Expires"), "1800;refresher=uac");
      EXPECT_EQ(header(up, "Require"), "timer");
      EXPECT_EQ(header(up, "Content-Length"), "0");
      EXPECT_EQ(state(), "Update_Sent");
      // The refresh's answer is not the user's business.
      respond(responseTo(up, 200, "OK", "Session-Expires: 1800;refresher=uac\r\n"));
      // The user did not ask for this update, so its answer must not be reported as one; the
      // dialog just returns to Connected.
      EXPECT_EQ(last(SIPUA_Update_Cnf), nullptr);
      EXPECT_EQ(state(), "Connected");
    } else {
      EXPECT_EQ(sent("UPDATE").size(), 0u);
      ASSERT_NE(last(SIPUA_Internal_Exception), nullptr);
      EXPECT_EQ(last(SIPUA_Internal_Exception)->as<SipCodeMsg>()->code, 0);
    }
  }
}

TEST_F(SipDialogTest, TooSmallIntervalIsRetriedWithTheFarEndsMinimum)
{
  // The INVITE offers 500 s, which is below the 1800 s the far end demands. The dialog repeats it
  // on its own with the new value, the next CSeq and a new branch, and the user hears nothing of
  // it.
  std::string inv = callOut();
  respond(responseTo(inv, 422, "Session Interval Too Small", "Min-SE: 1800\r\n"));
  auto invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(header(invites[1], "CSeq"), "101 INVITE");
  EXPECT_EQ(header(invites[1], "Session-Expires"), "1800");
  EXPECT_EQ(header(invites[1], "Min-SE"), "1800");
  EXPECT_NE(header(invites[1], "Via"), header(invites[0], "Via"));
  EXPECT_EQ(last(SIPUA_Invite_Rej), nullptr);
  EXPECT_EQ(state(), "Invite_Sent");
  // This 422 names no minimum, so there is no value to try again with. It goes to the user as a
  // rejection with cause 6.
  respond(responseTo(invites[1], 422, "Session Interval Too Small"));
  ASSERT_NE(last(SIPUA_Invite_Rej), nullptr);
  EXPECT_EQ(last(SIPUA_Invite_Rej)->as<SipInviteRej>()->reason.cause, 6);
}

// Glare: a 491 to our re-INVITE is retried after 2.1 to 4 s by the caller, before 2 s by the
// callee.
TEST_F(SipDialogTest, RequestPendingIsRetriedAfterTheBackOff)
{
  struct Case {
    bool caller;
    uint32_t minMs, maxMs;
  } cases[] = {{true, 2100, 4000}, {false, 0, 1990}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caller);
    // The wait is drawn from a range, so one round says little; five rounds give a value outside
    // the range more chance to show.
    for (int round = 0; round < 5; round++) {
      send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
      if (c.caller)
        connectOut();
      else
        connectIn();
      clear();
      fromUaBody(SIPUA_Update_Req, kSdp);
      std::string re = lastSent("INVITE");
      ASSERT_NE(re, "");
      respond(responseTo(re, 491, "Request Pending"));
      // The 491 is kept from the user, because the offer is still going to be sent. The dialog is
      // back in Connected while it waits.
      EXPECT_EQ(last(SIPUA_Update_Rej), nullptr);
      EXPECT_EQ(state(), "Connected");
      uint32_t t0 = now();
      // Bounded at 5 s, beyond the longest allowed wait of 4 s, so a retry that never comes fails
      // the test and does not hang it.
      while (sent("INVITE").size() < 2 && now() - t0 < 5000)
        advance(10);
      ASSERT_EQ(sent("INVITE").size(), 2u);
      uint32_t waited = now() - t0;
      EXPECT_GE(waited, c.minMs);
      EXPECT_LE(waited, c.maxMs);
      EXPECT_EQ(state(), "Update_Sent");
    }
  }
}

// Glare lost to the far end: its offer arrives while ours waits out the back-off. Ours is dropped,
// and the stack hears it refused before it hears the new offer, or its update would wait forever.
TEST_F(SipDialogTest, OfferDroppedForTheFarEndsOfferIsReportedRefused)
{
  connectIn();
  fromUaBody(SIPUA_Update_Req, kSdp);
  std::string re = lastSent("INVITE");
  ASSERT_NE(re, "");
  respond(responseTo(re, 491, "Request Pending"));
  EXPECT_EQ(last(SIPUA_Update_Rej), nullptr);
  EXPECT_EQ(state(), "Connected");
  // From here on the first sending of our INVITE is no longer counted, so the last check for zero
  // INVITEs speaks about the retry alone.
  clear();
  request(inDialog("INVITE", 8, "", kSdp), 60);
  ASSERT_NE(last(SIPUA_Update_Ind), nullptr);
  auto rej = got(SIPUA_Update_Rej);
  ASSERT_EQ(rej.size(), 1u);
  // recs is in order of arrival. The loop stops at the first of the two messages, and that one
  // must be the refusal.
  bool rejFirst = false;
  for (const CallRec &r : recs)
    if (r.msgId == SIPUA_Update_Rej || r.msgId == SIPUA_Update_Ind) {
      rejFirst = r.msgId == SIPUA_Update_Rej;
      break;
    }
  EXPECT_TRUE(rejFirst);
  EXPECT_EQ(state(), "Recv_NewSdp");
  // 60 is the transId of the far end's re-INVITE. The answer has to carry it for the 200 to reach
  // that transaction.
  fromUaBody(SIPUA_Update_Res, kSdp, 60);
  transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 8), -1, -1);
  EXPECT_EQ(state(), "Connected");
  // The dropped offer is not sent after all.
  for (int i = 0; i < 500; i++)
    advance(10);
  EXPECT_EQ(sent("INVITE").size(), 0u);
  EXPECT_EQ(got(SIPUA_Update_Rej).size(), 1u);
}

// Our offer made while the far end's waits for our answer (each side sent one at once): it is
// sent once that exchange is over, answered or refused, never lost unanswered.
TEST_F(SipDialogTest, OfferMadeWhileAnsweringIsSentAfterTheAnswer)
{
  // The exchanges end at different points: an accepted re-INVITE with its ACK, an accepted UPDATE
  // with the 200, and a refused re-INVITE with the 488. Our waiting offer may go out at that point
  // and not before.
  struct Case {
    const char *method;
    bool accept;
  } cases[] = {{"INVITE", true}, {"UPDATE", true}, {"INVITE", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.accept ? " accepted" : " refused"));
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    connectIn();
    request(inDialog(c.method, 8, "", kSdp), 60);
    ASSERT_NE(last(SIPUA_Update_Ind), nullptr);
    EXPECT_EQ(state(), "Recv_NewSdp");
    fromUaBody(SIPUA_Update_Req, kSdp);
    // The offer is neither sent nor refused while the dialog is in Recv_NewSdp; it is held.
    EXPECT_EQ(sent("INVITE").size(), 0u);
    EXPECT_EQ(last(SIPUA_Update_Rej), nullptr);
    if (c.accept)
      fromUaBody(SIPUA_Update_Res, kSdp, 60);
    else
      fromUa(SIPUA_Update_Dny);
    EXPECT_EQ(startLine(lastAnswer()),
              c.accept ? "SIP/2.0 200 OK" : "SIP/2.0 488 RE-INVITE Not Accepted at this time");
    // For a re-INVITE the 200 is not enough. Sending our offer before the ACK would overlap two
    // INVITE exchanges, so the test first checks that nothing went out.
    if (c.accept && std::string(c.method) == "INVITE") {
      EXPECT_EQ(sent("INVITE").size(), 0u);
      transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 8), -1, -1);
    }
    auto offers = sent("INVITE");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(header(offers[0], "Content-Type"), "application/sdp");
    EXPECT_EQ(state(), "Update_Sent");
    respond(responseTo(offers[0], 200, "OK", "", "bobtag", kSdp));
    EXPECT_NE(last(SIPUA_Update_Cnf), nullptr);
  }
}

TEST_F(SipDialogTest, OffersThatCrossAreRefusedWithRequestPending)
{
  connectOut();
  clear();
  fromUaBody(SIPUA_Update_Req, kSdp);
  EXPECT_EQ(state(), "Update_Sent");
  // Written out here because inDialog() has the Call-ID of the incoming call, and this call is
  // ours. CSeq 1 is fine, as each side numbers its own requests.
  std::string reinv = "INVITE sip:alice@192.0.2.10:5060 SIP/2.0\n"
                      "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKre1\n"
                      "From: <sip:bob@example.com>;tag=bobtag\n"
                      "To: \"Alice\" <sip:alice@example.com>;tag=alicetag\n"
                      "Call-ID: abc123@192.0.2.10\nCSeq: 1 INVITE\n"
                      "Contact: <sip:bob@192.0.2.20:5060>\nContent-Length: 0\n\n";
  request(reinv, 50);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 491 Request Pending");
  // Our own offer is not disturbed by the refusal and still waits for its answer.
  EXPECT_EQ(state(), "Update_Sent");
}

TEST_F(SipDialogTest, IncomingReinviteIsAnsweredAndAcknowledged)
{
  connectIn();
  request(inDialog("INVITE", 8, "", kSdp), 60);
  auto *u = last(SIPUA_Update_Ind);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->as<SipUaOfferMsg>()->hdr.cookie, 60);
  EXPECT_EQ(state(), "Recv_NewSdp");
  fromUaBody(SIPUA_Update_Res, kSdp, 60);
  std::string ok = lastAnswer();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(header(ok, "CSeq"), "8 INVITE");
  // We answer this re-INVITE and are therefore its uas, so the 200 names us as the side that
  // refreshes.
  EXPECT_EQ(header(ok, "Session-Expires"), "500;refresher=uas");
  EXPECT_EQ(state(), "RecvNewSdp_Wait_Ack");
  // The far end may put a body into the ACK. It must reach the user with the acknowledgement and
  // not be dropped.
  transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 8, "", kSdp), -1, -1);
  ASSERT_NE(last(SIPUA_Update_Res_Ack), nullptr);
  EXPECT_EQ(std::string(SipBody_text(&last(SIPUA_Update_Res_Ack)->as<SipUaBodyOnly>()->body)),
            kSdp);
  EXPECT_EQ(state(), "Connected");
}

// The repeats follow the same times as those of the first 200, but the outcome differs: the code
// is 0 and not 6, and the dialog remains Connected because the call itself had been confirmed
// before.
TEST_F(SipDialogTest, ReinviteWhoseAckNeverComesIsGivenUpAfter32Seconds)
{
  connectIn();
  request(inDialog("INVITE", 8, "", kSdp), 60);
  fromUaBody(SIPUA_Update_Res, kSdp, 60);
  uint32_t start = now();
  for (int i = 0; i < 3300; i++)
    advance(10);
  std::vector<uint32_t> at;
  for (const CallRec *r : got(SIPTrans_200_Ok_Req))
    at.push_back(r->atMs - start);
  std::vector<uint32_t> want = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  EXPECT_EQ(at, want);
  ASSERT_NE(last(SIPUA_Internal_Exception), nullptr);
  EXPECT_EQ(last(SIPUA_Internal_Exception)->as<SipCodeMsg>()->code, 0);
  EXPECT_EQ(state(), "Connected");
}

TEST_F(SipDialogTest, OutgoingOfferGoesAsUpdateWhenAllowedElseAsReinvite)
{
  struct Case {
    const char *allow;
    int32_t serverType;
    const char *method;
  } cases[] = {{"Allow: INVITE, ACK, BYE, UPDATE\r\n", 2, "UPDATE"},
               {"Allow: INVITE, ACK, BYE\r\n", 2, "INVITE"},
               // A server type that always re-INVITEs ignores the far end's UPDATE.
               {"Allow: INVITE, ACK, BYE, UPDATE\r\n", 0, "INVITE"}};
  // An outgoing request takes the next number after INVITE 100, so the offer is 101 whichever
  // method is chosen.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " type " << c.serverType);
    send(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req, kDlg0, nullptr, 0);
    connectOut(c.allow, c.serverType);
    clear();
    fromUaBody(SIPUA_Update_Req, kSdp);
    auto v = sent(c.method);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(header(v[0], "CSeq"), std::string("101 ") + c.method);
    EXPECT_EQ(startLine(v[0]), std::string(c.method) + " sip:bob@192.0.2.20:5060 SIP/2.0");
    respond(responseTo(v[0], 200, "OK", "Contact: <sip:bob@192.0.2.20:5060>\r\n", "bobtag", kSdp));
    ASSERT_NE(last(SIPUA_Update_Cnf), nullptr);
    // An UPDATE is over with its 200. A re-INVITE also needs an ACK, and the dialog holds that
    // back until the user has acknowledged the answer.
    if (std::string(c.method) == "INVITE") {
      EXPECT_EQ(state(), "Update_Sent");
      fromUaBody(SIPUA_Update_Cnf_Ack, nullptr);
      EXPECT_EQ(header(lastSent("ACK"), "CSeq"), "101 ACK");
    }
    EXPECT_EQ(state(), "Connected");
  }
}

// One REFER at a time waits for the user. While it does, a further one gets 480 with a Retry-After
// of 10 s, and one without Refer-To gets 400. The user's response, sent after that, makes room for
// the next.
TEST_F(SipDialogTest, SecondReferWhileOneAwaitsTheUserIsRefused)
{
  connectIn();
  request(inDialog("REFER", 8, "Refer-To: <sip:carol@example.com>\n"), 70);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 202 Accepted");
  auto *ri = last(SIPUA_Refer_Ind);
  ASSERT_NE(ri, nullptr);
  EXPECT_STREQ(ri->as<SipUaReferInd>()->referTo, "sip:carol@example.com");
  request(inDialog("REFER", 9, "Refer-To: <sip:dave@example.com>\n"), 71);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 480 Temporarily Unavailable");
  EXPECT_EQ(header(lastAnswer(), "Retry-After"), "10");
  request(inDialog("REFER", 10), 72);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 400 Bad Request, missing Refer-To");
  fromUa(SIPUA_Refer_Res);
  request(inDialog("REFER", 11, "Refer-To: <sip:dave@example.com>\n"), 73);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 202 Accepted");
}

TEST_F(SipDialogTest, RequestsBeyondTheIncomingTableAreAnsweredWithRetryAfter)
{
  connectIn();
  // Five INFOs with CSeq 10 to 14 and transIds 80 to 84 fill the table. None is answered yet,
  // because the answer is the user's to give.
  for (int i = 0; i < 5; i++)
    request(inDialog("INFO", 10 + i, "", "x=1\r\n"), 80 + i);
  EXPECT_EQ(got(SIP_Info_Ind).size(), 5u);
  EXPECT_TRUE(answers().empty());
  request(inDialog("INFO", 20, "", "x=1\r\n"), 90);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 500 Server Internal Error");
  EXPECT_NE(header(lastAnswer(), "Retry-After"), "");
  EXPECT_EQ(got(SIP_Info_Ind).size(), 5u);
  // The user's answer frees an entry.
  auto res = zeroed<SipUaBodyMsg>();
  // Cookie 82 is the third INFO: 80 + 2 by transId and 10 + 2 = 12 by CSeq. Answers may thus be
  // given in any order and still find their request.
  res->hdr = SipApiHeader{8, 4, 82};
  send(FSMSPEC_SipUa, SIPUA_Info_Res, kDlg0, *res);
  EXPECT_EQ(last(SIPTrans_Res)->as<SipTransMsg>()->transId, 82);
  EXPECT_EQ(header(lastAnswer(), "CSeq"), "12 INFO");
  // The rest are answered when the call ends.
  request(inDialog("BYE", 30), 91);
  fromUa(SIPUA_Bye_Res);
  EXPECT_EQ(state(), "Terminated");
  // 80, 81, 83 and 84 are still open at the end, which makes four. 82 was answered by the user and
  // 90 was refused at once.
  int n481 = 0;
  for (auto &a : answers())
    n481 += startLine(a) == "SIP/2.0 481 Call/Transaction Does Not Exist";
  EXPECT_EQ(n481, 4);
}

// The limit covers INFO and REFER together: with five INFOs open, a REFER is refused with the same
// cause 3 and never reaches the wire.
TEST_F(SipDialogTest, OutgoingRequestsBeyondFiveOpenAreRefusedToTheUser)
{
  connectOut();
  clear();
  for (int i = 0; i < 6; i++)
    fromUaBody(SIPUA_Info_Req, "x=1\r\n");
  EXPECT_EQ(sent("INFO").size(), 5u);
  ASSERT_EQ(got(SIPUA_Info_Rej).size(), 1u);
  EXPECT_EQ(last(SIPUA_Info_Rej)->as<SipReasonMsg>()->reason.cause, 3);
  auto refer = zeroed<SipUaReferReq>();
  refer->hdr = SipApiHeader{7, 3, 99};
  g_strlcpy(refer->referTo, "sip:carol@example.com", sizeof refer->referTo);
  send(FSMSPEC_SipUa, SIPUA_Refer_Req, kDlg0, *refer);
  EXPECT_EQ(sent("REFER").size(), 0u);
  ASSERT_NE(last(SIPUA_Refer_Rej), nullptr);
  EXPECT_EQ(last(SIPUA_Refer_Rej)->as<SipReasonMsg>()->reason.cause, 3);

  // Answers free their slots; a refusal of the far end reaches the user with its status.
  auto infos = sent("INFO");
  // The last argument is the slot: the first INFO took slot 0 and the second slot 1. Either kind
  // of final answer, 200 or 415, releases the slot.
  respond(responseTo(infos[0], 200, "OK", "", "bobtag"), sip_tu_seq(cookie(0)));
  EXPECT_EQ(got(SIPUA_Info_Cnf).size(), 1u);
  respond(responseTo(infos[1], 415, "Unsupported Media Type", "", "bobtag"), 1);
  EXPECT_EQ(last(SIPUA_Info_Rej)->as<SipReasonMsg>()->reason.status, 415u);
  refer->isFocus = 1;
  send(FSMSPEC_SipUa, SIPUA_Refer_Req, kDlg0, *refer);
  std::string r = lastSent("REFER");
  // isfocus is a parameter of the address and therefore stands inside the angle brackets.
  EXPECT_EQ(header(r, "Refer-To"), "<sip:carol@example.com;isfocus>");
  // The slot of the REFER is read from the request just sent and not assumed. A failure without a
  // response gives cause 4, apart from the 3 for a full table.
  transRej(sip_tu_seq(last(SIPUA_Trans_Req)->as<SipUaTransReq>()->tuCookie), 1);
  EXPECT_EQ(last(SIPUA_Refer_Rej)->as<SipReasonMsg>()->reason.cause, 4);
}

TEST_F(SipDialogTest, ReferProgressArrivesByNotify)
{
  connectOut();
  clear();
  auto refer = zeroed<SipUaReferReq>();
  refer->hdr = SipApiHeader{7, 3, 99};
  g_strlcpy(refer->referTo, "sip:carol@example.com", sizeof refer->referTo);
  send(FSMSPEC_SipUa, SIPUA_Refer_Req, kDlg0, *refer);
  std::string r = lastSent("REFER");
  respond(responseTo(r, 202, "Accepted"),
          sip_tu_seq(last(SIPUA_Trans_Req)->as<SipUaTransReq>()->tuCookie));
  EXPECT_NE(last(SIPUA_Refer_Cnf), nullptr);
  // Remains set while the far end may still report on the transfer, and is cleared by the NOTIFY
  // that ends the subscription.
  EXPECT_EQ(dlg()->bReferAnswered, 1);
  // Builds a NOTIFY for our outgoing call, hence the Call-ID of callOut. The state argument is a
  // complete header line, or empty to leave the header out.
  auto notify = [&](int cseq, const char *state, const char *frag) {
    return std::string("NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\n"
                       "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKn") +
           std::to_string(cseq) +
           "\nFrom: <sip:bob@example.com>;tag=bobtag\n"
           "To: <sip:alice@example.com>;tag=alicetag\nCall-ID: abc123@192.0.2.10\n"
           "CSeq: " +
           std::to_string(cseq) + " NOTIFY\nEvent: refer\n" + state +
           "Content-Type: message/sipfrag\nContent-Length: " + std::to_string(strlen(frag)) +
           "\n\n" + frag;
  };
  // Without a Subscription-State the NOTIFY is refused with 400 and its progress is not passed on
  // to the user.
  request(notify(1, "", "SIP/2.0 100 Trying\r\n"), 100);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 400 Bad Request");
  EXPECT_EQ(last(SIPUA_NotifyRefer_Ind), nullptr);
  request(notify(2, "Subscription-State: active;expires=60\n", "SIP/2.0 180 Ringing\r\n"), 101);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 200 OK");
  ASSERT_NE(last(SIPUA_NotifyRefer_Ind), nullptr);
  EXPECT_EQ(last(SIPUA_NotifyRefer_Ind)->as<SipUaNotifyReferInd>()->status, 180);
  EXPECT_EQ(dlg()->bReferAnswered, 1);
  request(notify(3, "Subscription-State: terminated;reason=noresource\n", "SIP/2.0 200 OK\r\n"),
          102);
  // The status the user gets comes from the status line in the body, not from the NOTIFY itself:
  // first 180 and now 200.
  EXPECT_EQ(last(SIPUA_NotifyRefer_Ind)->as<SipUaNotifyReferInd>()->status, 200);
  EXPECT_EQ(dlg()->bReferAnswered, 0);
}

TEST_F(SipDialogTest, TransferProgressOfTheUserGoesOutAsNotify)
{
  connectIn();
  auto f = zeroed<SipUaSipFragReq>();
  f->hdr = SipApiHeader{8, 4, 21};
  strcpy(f->fragment, "SIP/2.0 180 Ringing");
  // The length is given apart from the text, so both must be set again whenever the fragment
  // changes.
  f->length = int32_t(strlen(f->fragment));
  f->status = 180;
  send(FSMSPEC_SipUa, SIPUA_SipFrag_Req, kDlg0, *f);
  std::string n = lastSent("NOTIFY");
  EXPECT_EQ(header(n, "Event"), "refer");
  EXPECT_EQ(header(n, "Subscription-State"), "active;expires=60");
  EXPECT_EQ(header(n, "Content-Type"), "message/sipfrag");
  EXPECT_NE(n.find("\r\n\r\nSIP/2.0 180 Ringing"), std::string::npos);
  // A provisional status keeps the subscription active for another 60 s; a final one ends it, as
  // nothing more is to be reported.
  f->status = 200;
  strcpy(f->fragment, "SIP/2.0 200 OK");
  f->length = int32_t(strlen(f->fragment));
  send(FSMSPEC_SipUa, SIPUA_SipFrag_Req, kDlg0, *f);
  EXPECT_EQ(header(lastSent("NOTIFY"), "Subscription-State"), "terminated;reason=noresource");
}

TEST_F(SipDialogTest, StaleAndUnexpectedInputLeavesTheDialogSound)
{
  connectIn();
  // A timer expiry from before the call, a response for no request, junk from the user.
  uint32_t uv = 12345;
  // The value belongs to no timer of this call, so these expiries must be ignored. Acting on them
  // would end or refresh a healthy call.
  send(FSMSPEC_SipUa, SIP_Ringing_Timeout, kDlg0, uv);
  send(FSMSPEC_SipUa, SIP_Retrans_Timeout, kDlg0, uv);
  send(FSMSPEC_SipUa, SIP_Session_Timeout, kDlg0, uv);
  // 7 and 9 lie outside the five slots, numbered from 0, and must not be used as an index. The
  // messages after them arrive with no payload at all, for a dialog that has nothing open.
  respond(responseTo(inDialog("INFO", 3), 200, "OK"), 7);
  transRej(9, 1);
  send(FSMSPEC_SipUa, SIPUA_Update_Res, kDlg0, nullptr, 0);
  send(FSMSPEC_SipUa, SIPUA_Info_Dny, kDlg0, nullptr, 0);
  send(FSMSPEC_SipUa, SIPTrans_Ind, kDlg0, nullptr, 0);
  EXPECT_EQ(state(), "Connected");
  // Shows that the dialog still serves requests after all this; a method it does not handle gets
  // 500.
  request(inDialog("OPTIONS", 9), 110);
  EXPECT_EQ(startLine(lastAnswer()), "SIP/2.0 500 Server Internal Error");
}

// A 401 is answered once with credentials; refused credentials end the call, no loop.
TEST_F(SipDialogTest, ChallengedInviteIsSentAgainOnceWithCredentials)
{
  auto user = std::make_unique<SipAuthUser>();
  SIPAUTH_initUser(user.get());
  SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS] = {};
  table[0].used = 1;
  strcpy(table[0].user, "alice");
  strcpy(table[0].password, "secret");
  ASSERT_TRUE(SIPAUTH_setCredentialTable(user.get(), table));
  ASSERT_TRUE(SIPAUTH_setCredentials(user.get(), "alice", "secret", "192.0.2.10"));
  // The registered user is a plain pointer that is not tied to the fixture, so it is taken back at
  // the end of the test, before user is destroyed.
  SIPAUTH_setStackUser(user.get());
  std::string inv = callOut();
  // A challenge brings the request together with the response, because the resent request is the
  // old one with credentials added.
  auto challenge = [&](const std::string &req, const char *extra) {
    std::string rsp = responseTo(req, 401, "Unauthorized", extra);
    auto rq = parseSipText(req);
    auto rs = parseSipText(rsp);
    sendBuilt<SipTransAuthChallenge>(FSMSPEC_SipUa, SIPTrans_Auth_Challenge, kDlg0,
                                     [&](SipTransAuthChallenge *c) {
                                       c->transId = -1;
                                       c->tuCookie = cookie(SIPDIALOG_UV_DIALOG);
                                       SipMsg_copy(&c->request, rq.get());
                                       SipMsg_copy(&c->response, rs.get());
                                     });
  };
  challenge(inv, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\"\r\n");
  auto invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(header(invites[1], "CSeq"), "101 INVITE");
  std::string auth = header(invites[1], "Authorization");
  EXPECT_NE(auth.find("Digest"), std::string::npos);
  EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
  // The repeated INVITE is a transaction of its own: next CSeq, new branch.
  EXPECT_NE(header(invites[1], "Via"), header(invites[0], "Via"));
  EXPECT_EQ(last(SIPUA_Invite_Rej), nullptr);
  // The resent INVITE is the one a CANCEL now answers.
  EXPECT_EQ(header(dlg() ? encodeSipMsg(&dlg()->invite) : "", "CSeq"), "101 INVITE");

  // The nonce is new, yet no third INVITE may follow. The 401 is handed to the user as a final
  // rejection.
  challenge(invites[1], "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abd\"\r\n");
  EXPECT_EQ(sent("INVITE").size(), 2u);
  ASSERT_NE(last(SIPUA_Invite_Rej), nullptr);
  EXPECT_EQ(last(SIPUA_Invite_Rej)->as<SipInviteRej>()->reason.cause, 7);
  EXPECT_EQ(last(SIPUA_Invite_Rej)->as<SipInviteRej>()->reason.status, 401u);
  EXPECT_EQ(state(), "Terminated");
  SIPAUTH_setStackUser(nullptr);
}

// SipUa resends a proxy-challenged INVITE itself; the CANCEL follows the resent one.
TEST_F(SipDialogTest, CancelFollowsAnInviteResentByTheUserAgent)
{
  std::string inv = callOut();
  std::string resent = inv;
  // 16 is the length of "CSeq: 100 INVITE", so exactly that text is exchanged.
  resent.replace(resent.find("CSeq: 100 INVITE"), 16, "CSeq: 101 INVITE");
  // Replaces the branch up to the end of the Via line, so it has to be the last parameter there.
  size_t b = resent.find("branch=") + 7;
  resent.replace(b, resent.find("\r\n", b) - b, "z9hG4bKresent");
  // The message tells the dialog the new number only. The new branch can be learned solely from
  // the Via of the 180 that follows, and the CANCEL needs both.
  SipUaSetCSeq s{101, cookie(SIPDIALOG_UV_DIALOG)};
  send(FSMSPEC_SipUa, SIPUA_Set_CSeq, kDlg0, s);
  respond(responseTo(resent, 180, "Ringing"));
  fromUa(SIPUA_Bye_Req);
  std::string cancel = lastSent("CANCEL");
  EXPECT_EQ(header(cancel, "CSeq"), "101 CANCEL");
  EXPECT_NE(header(cancel, "Via").find("branch=z9hG4bKresent"), std::string::npos);
}

TEST_F(SipDialogTest, NoUsableOwnAddressFailsTheCallLikeAViaFailure)
{
  // The request is filled by hand because callOut configures a usable address and expects the
  // INVITE to go out.
  configure(2, -1);
  auto r = zeroed<SipUaInviteReq>();
  r->hdr = SipApiHeader{7, 3, 99};
  g_strlcpy(r->from, "sip:alice@example.com", sizeof r->from);
  g_strlcpy(r->to, "sip:bob@example.com", sizeof r->to);
  g_strlcpy(r->requestUri, "sip:bob@example.com", sizeof r->requestUri);
  g_strlcpy(r->contact, "sip:alice@192.0.2.10:5060", sizeof r->contact);
  g_strlcpy(r->callId, "abc123@192.0.2.10", sizeof r->callId);
  g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
  send(FSMSPEC_SipUa, SIPUA_Invite_Req, kDlg0, *r);
  EXPECT_EQ(sent("INVITE").size(), 0u);
  ASSERT_NE(last(SIPUA_Invite_Rej), nullptr);
  EXPECT_EQ(last(SIPUA_Invite_Rej)->as<SipInviteRej>()->reason.cause, 0);
  EXPECT_EQ(state(), "Terminated");
}

// Updates held back until the ACK: beyond the list's capacity they are refused at once, the
// rest are taken up once the call is confirmed.
TEST_F(SipDialogTest, UpdatesWhileWaitingForTheAckAreKeptOrRefused)
{
  callIn();
  answerIn();
  clear();
  // No bodies, so these are not offers. The transIds run from 200 to 232, one per request.
  for (int i = 0; i < 33; i++)
    request(inDialog("UPDATE", 8 + i), 200 + i);
  auto refused = answers();
  ASSERT_FALSE(refused.empty());
  for (auto &a : refused) {
    EXPECT_EQ(startLine(a), "SIP/2.0 500 Server Internal Error");
    EXPECT_NE(header(a, "Retry-After"), "");
  }
  // The test asks for at least 30 kept and at least one refused, and leaves the exact capacity
  // open.
  size_t kept = 33 - refused.size();
  EXPECT_GE(kept, 30u);
  transMsg(SIPTrans_200_Ack_Ind, inDialog("ACK", 7), -1, -1);
  EXPECT_EQ(state(), "Connected");
  // Each kept UPDATE (no offer) is answered 200 now.
  EXPECT_EQ(answers().size(), 33u);
}

// The far end's Allow-Events go to event notification, cut (not overrun) beyond 256 bytes.
TEST_F(SipDialogTest, AllowEventsOfTheAnswerReachEventNotification)
{
  std::string inv = callOut();
  std::string many;
  // With the leading "dialog" this makes 31 names. Stored with an end mark each they take 7 + 10 *
  // 16 + 20 * 17 = 507 bytes, well over the room there is.
  for (int i = 0; i < 30; i++)
    many += std::string(i ? ", " : "") + "event-package-" + std::to_string(i);
  respond(responseTo(inv, 486, "Busy Here", "Allow-Events: dialog, " + many + "\r\n"));
  auto *e = last(SipEvNotify_Event_Cap_Ind);
  ASSERT_NE(e, nullptr);
  auto *c = e->as<SipEventCapInd>();
  // The names lie one after the other, each with its own terminator, so a plain string comparison
  // sees the first.
  EXPECT_STREQ(c->names, "dialog");
  EXPECT_GT(c->count, 1);
  EXPECT_LT(c->count, 31);
  // Walks count names by their lengths. The sum must stay within the buffer, which also shows that
  // the last name was stored with its terminator.
  size_t used = 0;
  for (int i = 0; i < c->count; i++)
    used += strlen(c->names + used) + 1;
  EXPECT_LE(used, sizeof c->names);
}

} // namespace

namespace
{

// An SDP of at least `size` bytes: a long candidate list, as large ICE offers carry.
std::string bigSdp(size_t size)
{
  std::string s = kSdp;
  // Overshoots by less than one candidate line, which is 57 characters plus the digits of i. The
  // modulo keeps the ports between 10000 and 59999.
  for (int i = 0; s.size() < size; i++)
    s += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2.10 " +
         std::to_string(10000 + i % 50000) + " typ host\r\n";
  return s;
}

std::string invite(const std::string &body)
{
  // Same headers as inviteText(), but with a body. The length is taken from the body itself, since
  // one byte off would cut it or leave the parser waiting for more.
  std::string text = "INVITE sip:alice@192.0.2.10:5060 SIP/2.0\n"
                     "Via: SIP/2.0/TCP 192.0.2.20:5060;branch=z9hG4bKin1\n"
                     "From: \"Bob\" <sip:bob@example.com>;tag=bobtag\n"
                     "To: <sip:alice@example.com>\n"
                     "Call-ID: in42@192.0.2.20\n"
                     "CSeq: 7 INVITE\n"
                     "Contact: <sip:bob@192.0.2.20:5060>\n"
                     "Max-Forwards: 70\n"
                     "Content-Type: application/sdp\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\n\n" + body;
  return text;
}

} // namespace

// Unlike callIn it does not configure, so the test has to do that first, and it stops before a
// session is allocated. It is defined down here because it needs invite().
void SipDialogTest::callInWithBody(const std::string &body)
{
  auto m = parseSipText(invite(body));
  // Makes sure the text was parsed whole before the dialog sees it, so a body cut later is the
  // work of the dialog and not of the set-up.
  ASSERT_EQ(m->contentLength, body.size());
  sendBuilt<SipUaRecvInviteReq>(FSMSPEC_SipUa, SIPUA_Recv_Invite_Req, kDlg0,
                                [&](SipUaRecvInviteReq *r) {
                                  r->transId = 21;
                                  r->dialogIndex = 0;
                                  SipMsg_copy(&r->invite, m.get());
                                  g_strlcpy(r->localTag, "alicetag", sizeof r->localTag);
                                  r->replaced = SipApiHeader{-1, -1, 0};
                                });
}

// An offer of exactly `size` bytes: candidates, then padding in an attribute of its own.
std::string sdpOfSize(size_t size)
{
  // The 200 bytes held back leave room for the overshoot of one candidate line, about 62, and for
  // the 8 + 2 bytes around the padding. size must be at least 200, or the subtraction wraps
  // around.
  std::string body = bigSdp(size - 200);
  body += "a=x-pad:";
  // Fills up to two bytes short of size; the closing CRLF supplies those.
  body.append(size - body.size() - 2, 'x');
  body += "\r\n";
  EXPECT_EQ(body.size(), size);
  return body;
}

// Any body the transport takes arrives whole (a 40 KB offer with long ICE and codec lists, the
// largest); one over the limit is answered 413 and nothing reaches the user, never cut.
class SipDialogBodySize : public SipDialogTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(SipDialogBodySize, IncomingInviteBodyArrivesWholeUpToTheLimitAndIsRefusedOverIt)
{
  // Ties the record to the framing at compile time: whatever the decoder lets through fits, with
  // one byte to spare. Changing one limit alone stops the build.
  static_assert(SIP_BODY_MAX == SIP_PARTIAL_DECODER_BODY_MAX + 1, "records hold what is framed");
  const size_t size = GetParam();
  const std::string body = sdpOfSize(size);
  configure();
  callInWithBody(body);
  auto *ind = last(SIPUA_Invite_Ind);
  // A larger body is refused by the framing and cannot be held by a message record.
  ASSERT_NE(ind, nullptr);
  const SIP_BODY &b = ind->as<SipUaInviteInd>()->body;
  EXPECT_EQ(b.length, size);
  // Compared by explicit length, so a cut or altered body fails even if its length field is right.
  EXPECT_EQ(std::string(SipBody_text(&b), b.length), body);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(state(), "Wait_Dialog_Alloc");
}

// One realistic large size and the largest permitted one, where an error by one byte would show.
INSTANTIATE_TEST_SUITE_P(Sizes, SipDialogBodySize,
                         ::testing::Values(size_t(40000), size_t(SIP_BODY_LENGTH_MAX)));
