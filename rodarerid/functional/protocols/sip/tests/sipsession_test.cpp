// SipSession between doubles of SipStack and SipUa: set-up checks, own Contact, the INFO
// limit, incoming calls and transfers, release.
#include <gtest/gtest.h>

#include <string>

#include "double_stack_fsmtab.h"
#include "double_ua_fsmtab.h"
#include "serverprops.h"
#include "sipcall_doubles.h"
#include "sipsession.h"
#include "sipsession_fsmtab.h"

namespace
{

// The tests address one session instance directly, so the messages from both doubles go to
// instance 0, whose state and data are then inspected.
const FsmAddr kSession0{FSMSPEC_SipSession, 0};

// The defaults describe a plain UDP set-up with encryption support and an outbound proxy. Each
// test changes just the settings it is about.
struct CfgOpts {
  int32_t transport = SIP_DEFAULT_TRNSP_UDP;
  uint8_t crypto = 1;
  int32_t ipType = 0;
  const char *proxy = "sip:proxy.example.com";
};

// Only SipSession is the real machine here. The stack and the UA are doubles, so a test plays both
// neighbours by sending in their name and then looks at the messages the session sent out.
class SipSessionTest : public SipCallHarness
{
protected:
  void SetUp() override
  {
    // The table is static, so it outlives SetUp. The FSM_SPEC_NONE row closes it.
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipSession, &SipSession_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    start(cfg);
  }

  // A failed ASSERT in here leaves only this helper and not the calling test, which then runs on
  // with a session that may not be Ready.
  void configure(const CfgOpts &o = CfgOpts())
  {
    auto c = zeroed<SIPIntConfig>();
    c->stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
    c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
    c->profile.bSet = 1;
    c->profile.addressType = o.ipType;
    c->profile.sipPort = 5060;
    c->profile.tlsPort = 5061;
    // Port 0 leaves the address without a port of its own. The port in the Contact comes from
    // sipPort or tlsPort, depending on the transport.
    NetAddr_initFromStringWithPort(&c->profile.ifAddrV4, "192.0.2.10:0", NET_PROTO_UDP);
    c->profile.defaultTransport = o.transport;
    g_strlcpy(c->profile.outboundProxy[0], o.proxy, sizeof c->profile.outboundProxy[0]);
    c->bCryptoSupport = o.crypto;
    serverprops_for_type(&c->serverProps, 0, nullptr);
    send(FSMSPEC_SipStack, SIP_Int_Config_Req, kSession0, *c);
    ASSERT_EQ(got(SIP_Config_Cnf).size(), 1u);
    ASSERT_EQ(stateOf(FSMSPEC_SipSession, 0), "Ready");
    // Set-up messages are dropped, so got() and last() see only what the test itself causes.
    clear();
  }

  void call(const char *from, const char *to = "sip:bob@example.com", bool secure = false)
  {
    auto r = zeroed<SipInviteReq>();
    r->hdr = SipApiHeader{7, 0, 99};
    g_strlcpy(r->localAor, from, sizeof r->localAor);
    g_strlcpy(r->destination, to, sizeof r->destination);
    r->bSecure = secure;
    // -1 says that no transfer led to this call. A rejection hands the same value back, which the
    // encryption test checks.
    r->referringDialog = -1;
    // The length counts the line end: "v=0" plus CR and LF makes 5 bytes, the body length expected
    // at the UA.
    SIPUTILS_setBody(&r->body, "v=0\r\n", 5, "application/sdp", "");
    send(FSMSPEC_SipStack, SIP_Invite_Req, kSession0, *r);
  }

  // The UA never answers the INVITE in this helper, so the tests using it start with the request
  // just passed on.
  void connectOutgoing()
  {
    configure();
    call("sip:alice@example.com");
    ASSERT_NE(last(SIPUA_Invite_Req), nullptr);
    clear();
  }
};

TEST_F(SipSessionTest, OutgoingCallCarriesAddressesAndOwnContact)
{
  configure();
  call("Alice <sip:alice@example.com>");
  auto *r = last(SIPUA_Invite_Req);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->to.specId, uint32_t(FSMSPEC_SipUa));
  // The display name and angle brackets are gone from the From address. The Contact keeps the user
  // part alice but replaces example.com with the session's own address and port.
  auto *u = r->as<SipUaInviteReq>();
  EXPECT_STREQ(u->from, "sip:alice@example.com");
  EXPECT_STREQ(u->to, "sip:bob@example.com");
  EXPECT_STREQ(u->requestUri, "sip:bob@example.com");
  EXPECT_STREQ(u->contact, "sip:alice@192.0.2.10:5060");
  EXPECT_EQ(u->hdr.userID, 7);
  EXPECT_EQ(u->body.length, 5u);
  EXPECT_EQ(stateOf(FSMSPEC_SipSession, 0), "Active");
}

// Encryption: refused before anything is sent when the transport cannot carry it.
TEST_F(SipSessionTest, SecureCallByTransportAndCrypto)
{
  // A secure call is refused with cause 11 only when encryption is supported and the transport is
  // UDP or TCP. With crypto 0 the secure wish does not block the call, which goes out over UDP.
  // TLS and AUTO put port 5061 in the Contact of a secure call, and TLS does so for an ordinary
  // call as well.
  struct Case {
    bool secure;
    uint8_t crypto;
    int32_t transport;
    int32_t rejCause; // -1: placed
    const char *contact;
  } cases[] = {
      {true, 0, SIP_DEFAULT_TRNSP_UDP, -1, "sip:alice@192.0.2.10:5060"},
      {true, 1, SIP_DEFAULT_TRNSP_UDP, 11, nullptr},
      {true, 1, SIP_DEFAULT_TRNSP_TCP, 11, nullptr},
      {true, 1, SIP_DEFAULT_TRNSP_TLS, -1, "sip:alice@192.0.2.10:5061"},
      {true, 1, SIP_DEFAULT_TRNSP_AUTO, -1, "sip:alice@192.0.2.10:5061"},
      {false, 1, SIP_DEFAULT_TRNSP_UDP, -1, "sip:alice@192.0.2.10:5060"},
      {false, 1, SIP_DEFAULT_TRNSP_TLS, -1, "sip:alice@192.0.2.10:5061"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.secure << int(c.crypto) << c.transport);
    CfgOpts o;
    o.crypto = c.crypto;
    o.transport = c.transport;
    // The previous case may have left the session Active with its old settings, and configure()
    // expects it to end up Ready, so each round resets first.
    send(FSMSPEC_SipStack, SIP_Reset_To_Idle_Req, kSession0, nullptr, 0);
    configure(o);
    call("sip:alice@example.com", "sip:bob@example.com", c.secure);
    if (c.rejCause >= 0) {
      EXPECT_EQ(last(SIPUA_Invite_Req), nullptr);
      auto *j = last(SIP_Invite_Rej);
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(j->as<SipInviteRej>()->reason.cause, c.rejCause);
      EXPECT_EQ(j->as<SipInviteRej>()->referringDialog, -1);
      // A refused call must also give the session back, or the instance would stay taken by a call
      // that was never placed.
      EXPECT_NE(last(SIPSession_Release), nullptr);
      EXPECT_EQ(stateOf(FSMSPEC_SipSession, 0), "Ready");
    } else {
      auto *r = last(SIPUA_Invite_Req);
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->as<SipUaInviteReq>()->contact, c.contact);
    }
  }
}

TEST_F(SipSessionTest, LocalAddressWithoutHostAndUndecodableAddresses)
{
  // A user without a host gets the proxy's host, or the own address without a port when no proxy
  // is set. Address type -1 leaves no own address and refuses even a complete From, because the
  // Contact still needs one. An undecodable local address gives cause 7; an undecodable or empty
  // destination gives cause 1.
  struct Case {
    const char *proxy;
    int32_t ipType;
    const char *from;
    const char *to;
    const char *wantFrom; // null: refused
    int32_t cause;
  } cases[] = {
      {"sip:proxy.example.com", 0, "alice@", "sip:bob@example.com", "sip:alice@proxy.example.com",
       -1},
      {"", 0, "alice@", "sip:bob@example.com", "sip:alice@192.0.2.10", -1},
      // No usable own address: never 127.0.0.1 in From or Contact.
      {"", -1, "alice@", "sip:bob@example.com", nullptr, 0},
      {"sip:proxy.example.com", -1, "sip:alice@example.com", "sip:bob@example.com", nullptr, 0},
      {"", 0, "sip:<alice", "sip:bob@example.com", nullptr, 7},
      {"", 0, "sip:alice@example.com", "sip:<bob", nullptr, 1},
      {"", 0, "sip:alice@example.com", "", nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.to << " type " << c.ipType);
    CfgOpts o;
    o.proxy = c.proxy;
    o.ipType = c.ipType;
    send(FSMSPEC_SipStack, SIP_Reset_To_Idle_Req, kSession0, nullptr, 0);
    configure(o);
    call(c.from, c.to);
    if (c.wantFrom) {
      auto *r = last(SIPUA_Invite_Req);
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->as<SipUaInviteReq>()->from, c.wantFrom);
    } else {
      EXPECT_EQ(last(SIPUA_Invite_Req), nullptr);
      auto *j = last(SIP_Invite_Rej);
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(j->as<SipInviteRej>()->reason.cause, c.cause);
      EXPECT_EQ(stateOf(FSMSPEC_SipSession, 0), "Ready");
    }
  }
}

TEST_F(SipSessionTest, FourthInfoWaitsForAnAnswer)
{
  connectOutgoing();
  SipApiHeader h{7, 0, 99};
  auto info = zeroed<SipUaBodyOnly>();
  info->hdr = h;
  // None of the four requests is answered in between, so three reach the UA and fill the limit,
  // and the fourth comes straight back to the user with cause 10.
  for (int i = 0; i < 4; i++)
    send(FSMSPEC_SipStack, SIP_Info_Req, kSession0, *info);
  EXPECT_EQ(got(SIPUA_Info_Req).size(), 3u);
  ASSERT_EQ(got(SIP_Info_Rej).size(), 1u);
  EXPECT_EQ(last(SIP_Info_Rej)->as<SipReasonMsg>()->reason.cause, 10);
  // One confirmation frees one place, so the next INFO passes and the total at the UA rises from 3
  // to 4.
  send(FSMSPEC_SipUa, SIPUA_Info_Cnf, kSession0, h);
  EXPECT_EQ(got(SIP_Info_Cnf).size(), 1u);
  send(FSMSPEC_SipStack, SIP_Info_Req, kSession0, *info);
  EXPECT_EQ(got(SIPUA_Info_Req).size(), 4u);
}

TEST_F(SipSessionTest, IncomingCallWithReplacesAndRelease)
{
  configure();
  auto ind = zeroed<SipUaInviteInd>();
  ind->hdr = SipApiHeader{-1, 0, 17};
  g_strlcpy(ind->from, "sip:bob@example.com;tag=1", sizeof ind->from);
  // The value 4 serves as a marker: it must come back in the allocation message and again in the
  // later refusal.
  ind->dialogRef = 4;
  // User 3 and stack 2 differ, so the checks below would notice if the session swapped the two
  // identifiers.
  ind->replaced = SipApiHeader{3, 2, 5};
  ind->secure = 1;
  ind->bReferAllowed = 1;
  send(FSMSPEC_SipStack, SIPUA_Invite_Ind, kSession0, *ind);
  auto *a = last(SIPUA_Dialog_Allocated);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<SipUaDialogAllocated>()->dialogRef, 4);
  auto *i = last(SIP_Invite_Ind);
  ASSERT_NE(i, nullptr);
  auto *v = i->as<SipInviteInd>();
  EXPECT_EQ(v->bHasReplaces, 1);
  EXPECT_EQ(v->replaced.stackID, 2);
  EXPECT_EQ(v->replaced.userID, 3);
  EXPECT_EQ(v->bReferAllowed, 1);
  EXPECT_EQ(v->bSecure, 1);
  EXPECT_EQ(stateOf(FSMSPEC_SipSession, 0), "Active");

  // The user's refusal names the dialog that holds the INVITE.
  auto dny = zeroed<SipInviteDny>();
  // The user now gives its own identifier, 8, where the indication carried -1. The message sets no
  // dialog reference, so the session has to supply the 4 it stored from the incoming INVITE.
  dny->hdr = SipApiHeader{8, 0, 17};
  SIPUTILS_setRejectReason(&dny->reason, 0, 486, "Busy Here");
  send(FSMSPEC_SipStack, SIP_Invite_Dny, kSession0, *dny);
  auto *d = last(SIPUA_Invite_Dny);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->as<SipUaInviteDny>()->dialogRef, 4);
  EXPECT_EQ(d->as<SipUaInviteDny>()->reason.status, 486u);

  SipUaTermInd t{SipApiHeader{8, 0, 17}, 0};
  send(FSMSPEC_SipUa, SIPUA_Term_Ind, kSession0, t);
  EXPECT_NE(last(SIPSession_Release), nullptr);
  EXPECT_EQ(stateOf(FSMSPEC_SipSession, 0), "Ready");
  // The instance data is read directly because no message shows it. Both fields must be back at
  // -1, so that the next call on this instance does not inherit the old stack or dialog.
  auto *s = static_cast<SipSession *>(instData(FSMSPEC_SipSession, 0));
  EXPECT_EQ(s->stackID, -1);
  EXPECT_EQ(s->dialogRef, -1);
}

TEST_F(SipSessionTest, UpdateRefusalCodesMapToReasons)
{
  connectOutgoing();
  // Code 2 is the one reported as a SIP status, 500 with cause 0. The others give cause 6 and
  // status 0. Codes 1 and 42 have no text of their own and leave it empty, so an unfamiliar code
  // still produces a refusal.
  struct Case {
    int32_t code, cause;
    uint32_t status;
    const char *text;
  } cases[] = {{0, 6, 0, "Response timed-out"},
               {2, 0, 500, "Too Early, need to finish Invite first"},
               {3, 6, 0, "Remotedly Rejected"},
               {1, 6, 0, ""},
               {42, 6, 0, ""}};
  for (const Case &c : cases) {
    SipCodeMsg m{SipApiHeader{7, 0, 99}, c.code};
    send(FSMSPEC_SipUa, SIPUA_Update_Rej, kSession0, m);
    auto *r = last(SIP_Update_Rej);
    ASSERT_NE(r, nullptr);
    auto *b = r->as<SipByeMsg>();
    EXPECT_EQ(b->reason.cause, c.cause) << c.code;
    EXPECT_EQ(b->reason.status, c.status) << c.code;
    EXPECT_STREQ(b->reason.text, c.text) << c.code;
  }
}

TEST_F(SipSessionTest, TransferTargetsThatDoNotDecodeAreRefused)
{
  connectOutgoing();
  auto req = zeroed<SipReferReq>();
  req->hdr = SipApiHeader{7, 0, 99};
  // The angle bracket is never closed, so the address cannot be decoded. The user is told with
  // cause 7 and nothing goes to the UA.
  g_strlcpy(req->referTo, "sip:<carol", sizeof req->referTo);
  send(FSMSPEC_SipStack, SIP_Refer_Req, kSession0, *req);
  EXPECT_EQ(last(SIPUA_Refer_Req), nullptr);
  ASSERT_NE(last(SIP_Refer_Rej), nullptr);
  EXPECT_EQ(last(SIP_Refer_Rej)->as<SipReferRej>()->reason.cause, 7);

  g_strlcpy(req->referTo, "sip:carol@example.com", sizeof req->referTo);
  // The refused attempt leaves the call usable: the same request with a good target now passes.
  // Its referredBy is filled by the session from the local address given when the call was placed.
  send(FSMSPEC_SipStack, SIP_Refer_Req, kSession0, *req);
  auto *r = last(SIPUA_Refer_Req);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->as<SipUaReferReq>()->referTo, "sip:carol@example.com");
  EXPECT_STREQ(r->as<SipUaReferReq>()->referredBy, "sip:alice@example.com");

  auto ind = zeroed<SipUaReferInd>();
  ind->hdr = SipApiHeader{7, 0, 31};
  g_strlcpy(ind->referTo, "<<", sizeof ind->referTo);
  send(FSMSPEC_SipUa, SIPUA_Refer_Ind, kSession0, *ind);
  // For a transfer asked for by the far end, the refusal goes back to the UA, and the user never
  // hears of it.
  ASSERT_NE(last(SIPUA_Refer_Rej), nullptr);
  EXPECT_EQ(last(SIPUA_Refer_Rej)->as<SipReasonMsg>()->reason.cause, 7);
  EXPECT_EQ(last(SIP_Refer_Ind), nullptr);

  g_strlcpy(ind->referTo, "sip:carol@example.com;isfocus?Replaces=abc%40h", sizeof ind->referTo);
  send(FSMSPEC_SipUa, SIPUA_Refer_Ind, kSession0, *ind);
  auto *i = last(SIP_Refer_Ind);
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->as<SipReferInd>()->referTo, "sip:carol@example.com");
  // The target is split at the first semicolon. The second part keeps that semicolon, the question
  // mark and the %40 escape unchanged, so appending it to the address restores the original text.
  EXPECT_STREQ(i->as<SipReferInd>()->referToParams, ";isfocus?Replaces=abc%40h");
}

} // namespace
