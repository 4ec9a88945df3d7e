// SipStack between stand-ins for its user, SipUa, the ten sessions and the out-of-session
// processes: configuration, session allocation and routing, reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fsm.h"
#include "serverprops.h"
#include "sipstack.h"
#include "sipstack_fsmtab.h"
#include "sipstack_standins.h"
#include "standin_dialog_fsmtab.h"
#include "standin_evnotify_fsmtab.h"
#include "standin_oos_fsmtab.h"
#include "standin_service_fsmtab.h"
#include "standin_session_fsmtab.h"
#include "standin_trnsp_fsmtab.h"
#include "standin_ua_fsmtab.h"
#include "standin_user_fsmtab.h"

namespace
{

constexpr uint32_t kRunMsg = SIP_Reg_Activate;

struct Rec {
  FsmAddr to;
  FsmAddr from;
  uint32_t msgId;
  std::vector<uint8_t> payload;
  template <typename T> const T *as() const
  {
    EXPECT_GE(payload.size(), sizeof(T));
    return reinterpret_cast<const T *>(payload.data());
  }
};

std::vector<Rec> g_recs;
bool g_uaRejectsConfig = false;
bool g_sessionRejectsConfig = false;
// When false the sessions stay silent on configuration, which holds SipStack in Wait_Session_Cfg.
bool g_sessionsAnswerConfig = true;

void standin(FsmContext *ctx)
{
  if (ctx->msgId == kRunMsg && ctx->pMsg && ctx->pMsg->size == sizeof(void *)) {
    (**static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg)))(ctx);
    // Closure messages are the test's own plumbing, so they leave no record.
    return;
  }
  Rec r{{ctx->specId, ctx->ind}, {ctx->srcSpec, ctx->srcInd}, ctx->msgId, {}};
  if (ctx->pMsg) {
    auto *d = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(d, d + ctx->pMsg->size);
    SipBlock_copyRange(d, ctx->pMsg->size, r.payload.data());
  }
  g_recs.push_back(std::move(r));
  bool bUa = ctx->specId == FSMSPEC_SipUa, bSession = ctx->specId == FSMSPEC_SipSession;
  if (!bUa && !bSession)
    return;
  // SipUa answers in every case; the switch silences only the sessions. Which flag decides between
  // confirmation and refusal depends on who is asked.
  if (ctx->msgId == SIP_Int_Config_Req && (bUa || g_sessionsAnswerConfig)) {
    bool bRej = bUa ? g_uaRejectsConfig : g_sessionRejectsConfig;
    fsm_sendMsg(ctx, bRej ? SIP_Config_Rej : SIP_Config_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  } else if (ctx->msgId == SIP_Reset_To_Idle_Req) {
    // Confirmed even while the sessions withhold their configuration answers, so a reset out of
    // Wait_Session_Cfg can complete.
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
  }
}

} // namespace

// This handler and the seven after it only forward; standin tells the species apart by
// ctx->specId.
void Standin_user_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_ua_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_session_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_oos_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_service_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_evnotify_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_trnsp_Active(FsmContext *ctx)
{
  standin(ctx);
}
void Standin_dialog_Active(FsmContext *ctx)
{
  standin(ctx);
}

namespace
{

// A configuration that SipStack accepts, used as the starting point from which tests change a
// field or two.
SIPConfigReq baseConfig()
{
  SIPConfigReq c;
  // Fields not set below, such as option slots beyond the count, are then equal in any two
  // results, as the comparison tests need.
  memset(static_cast<void *>(&c), 0, sizeof c);
  c.serverType = 0;
  strcpy(c.tlsCipherList, "ALL:@STRENGTH");
  strcpy(c.trustedCaFile, "/home/u/.local/share/zuna/zuna.pem");
  c.bHasMac = 1;
  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c};
  memcpy(c.macAddr, mac, 6);
  c.numProfiles = 1;
  SIPConfigProfile &p = c.profile[0];
  // Without this flag the whole configuration is refused, as RefusedConfigurations shows.
  p.bSet = 1;
  p.registrar.expires = 3600;
  strcpy(p.registrar.loginName, "alice");
  strcpy(p.registrar.password, "secret");
  p.sipPort = 5060;
  p.tlsPort = 5061;
  NetAddr_initFromStringWithPort(&p.ifAddrV4, "192.0.2.10:0", NET_PROTO_UDP);
  p.defaultTransport = SIP_DEFAULT_TRNSP_UDP;
  strcpy(p.outboundProxy[0], "sip:proxy.example.com");
  p.maxRegistrations = 1;
  c.extOptions[0] = 0;
  c.extOptions[1] = 1;
  c.extOptionCount = 2;
  c.connectTimeout = 20;
  c.bConnectTimeout = 1;
  c.bCryptoSupport = 1;
  return c;
}

class SipStackTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // These globals outlive the fixture object, so a setting left by one test would otherwise
    // reach the next.
    g_recs.clear();
    g_uaRejectsConfig = g_sessionRejectsConfig = false;
    g_sessionsAnswerConfig = true;
    context_ = g_main_context_new();
    fsm_useManualClock(true);
    // Ten sessions but eleven dialogs: dialog 10 can bring in a call when all sessions are taken.
    // SipTrLay is not started and appears only as an address in the configuration.
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_G2FSM, &G2FSM_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipSession, &SipSession_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
        {FSMSPEC_SipOoSessionInfo,
         &SipOoSessionInfo_specOps,
         FSM_PROC_MAIN,
         {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 11}},
        {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    ASSERT_TRUE(fsm_start(cfg, context_));
    // Gives the runtime up to 200 turns to create the instance, so a failed start ends in the
    // assertion below and not in an endless wait.
    for (int i = 0; i < 200 && !stack(); i++)
      g_main_context_iteration(context_, FALSE);
    ASSERT_NE(stack(), nullptr);
  }

  void TearDown() override
  {
    // The runtime was started on context_, so it is stopped before the reference is given up.
    fsm_stop();
    fsm_useManualClock(false);
    g_main_context_unref(context_);
  }

  // The live data of the instance, not a copy: a value read here reflects the state after the last
  // send. Null until the runtime has created it.
  SipStackPriv *stack() const
  {
    SysGlobalData *rt = sys_getGlobalData();
    SpecDesc *d = rt ? sys_getSpecDesc(rt, FSMSPEC_SipStack) : nullptr;
    return d && d->pInst ? static_cast<SipStackPriv *>(d->pInst[0].pInstData) : nullptr;
  }

  // Asks the state table for the name of the current state. It has no null checks, so it relies on
  // SetUp having found the instance.
  std::string state()
  {
    SpecDesc *d = sys_getSpecDesc(sys_getGlobalData(), FSMSPEC_SipStack);
    return d->pOps->stateName(d->pOps->stateIdOfJob(stack()));
  }

  // Sends msgId with the payload to SipStack from the given stand-in.
  void send(FsmAddr from, uint32_t msgId, const void *pData = nullptr, size_t size = 0)
  {
    // The flag, the closure and the payload stay on the callers' stacks, so this function has to
    // wait here until the closure has run.
    bool done = false;
    std::function<void(FsmContext *)> fn = [&](FsmContext *ctx) {
      MsgBuf *pBuf = nullptr;
      // Without data the message goes out with no buffer at all, as for a reset or a release.
      if (pData) {
        pBuf = fsm_getBuf(ctx, uint32_t(size));
        memcpy(MsgBuf_getData(pBuf), pData, size);
        SipBlock_copyRange(pData, size, MsgBuf_getData(pBuf));
      }
      fsm_sendMsg(ctx, msgId, FSMSPEC_SipStack, 0, pBuf);
      done = true;
    };
    auto *pfn = &fn;
    MsgBuf *pBuf = sys_getBuf(from, sizeof pfn);
    memcpy(MsgBuf_getData(pBuf), &pfn, sizeof pfn);
    ASSERT_TRUE(sys_sendFarMsg(kRunMsg, from.specId, from.ind, from.specId, from.ind, pBuf));
    for (int i = 0; i < 1000 && !done; i++)
      g_main_context_iteration(context_, FALSE);
    ASSERT_TRUE(done);
    // Drains the answers and whatever they set off, so a test can check records and state as soon
    // as this returns.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  // The payload is copied byte for byte, so T has to be exactly the structure that belongs to
  // msgId.
  template <typename T> void fromUser(uint32_t msgId, const T &payload)
  {
    send(kUser, msgId, &payload, sizeof payload);
  }
  // The dialog number must be from 0 to 10, the instances started in SetUp.
  template <typename T> void fromDialog(uint32_t msgId, const T &payload, int32_t dialog = 0)
  {
    send(FsmAddr{FSMSPEC_SipDialog, dialog}, msgId, &payload, sizeof payload);
  }

  // Returns copies, which stay valid after g_recs is cleared. It filters by species only; where
  // the instance matters, the caller checks to.ind.
  std::vector<Rec> to(uint32_t spec, uint32_t msgId) const
  {
    std::vector<Rec> out;
    for (const Rec &r : g_recs)
      if (r.to.specId == spec && r.msgId == msgId)
        out.push_back(r);
    return out;
  }

  // Takes SipStack to Ready and drops the records, so later counts start from zero.
  void configure(const SIPConfigReq &c = baseConfig())
  {
    fromUser(SIP_Config_Req, c);
    ASSERT_EQ(to(FSMSPEC_G2FSM, SIP_Config_Cnf).size(), 1u);
    ASSERT_EQ(state(), "Ready");
    g_recs.clear();
  }

  // Places an outgoing call and returns the header as SipStack passed it on, with the stackID it
  // assigned. User 3 gets cookie 103. All fields are -1 when no session received the call.
  SipApiHeader invite(int32_t userID)
  {
    SipApiHeaderMsg m{{userID, -1, 100 + userID}, 0};
    fromUser(SIP_Invite_Req, m);
    auto v = to(FSMSPEC_SipSession, SIP_Invite_Req);
    if (v.empty())
      return SipApiHeader{-1, -1, -1};
    SipApiHeader h = v.back().as<SipApiHeaderMsg>()->hdr;
    // The stackID is the index of the session instance, and release() depends on this.
    EXPECT_EQ(v.back().to.ind, h.stackID);
    // Earlier records are lost here, so checks on them must come before the call. The early return
    // above keeps them.
    g_recs.clear();
    return h;
  }

  // Frees the session for a new call; a changed configuration that was held back is applied once
  // the last one is released.
  void release(int32_t index) { send(FsmAddr{FSMSPEC_SipSession, index}, SIPSession_Release); }

  static constexpr FsmAddr kUser{FSMSPEC_G2FSM, 0};
  GMainContext *context_ = nullptr;
};

// The request and the confirmations run through to the end inside one send, so the whole sequence
// can be checked afterwards.
TEST_F(SipStackTest, ConfigurationGoesToUaThenEachSessionThenConfirms)
{
  fromUser(SIP_Config_Req, baseConfig());
  ASSERT_EQ(state(), "Ready");
  std::vector<std::pair<uint32_t, int32_t>> order;
  for (const Rec &r : g_recs)
    if (r.msgId == SIP_Int_Config_Req || r.msgId == SIP_Config_Cnf)
      order.emplace_back(r.to.specId, r.to.ind);
  // One request to SipUa, ten to the sessions and one confirmation to the user make twelve.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order[0], std::make_pair(uint32_t(FSMSPEC_SipUa), 0));
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(order[size_t(i) + 1], std::make_pair(uint32_t(FSMSPEC_SipSession), i));
  EXPECT_EQ(order[11], std::make_pair(uint32_t(FSMSPEC_G2FSM), 0));

  auto ua = to(FSMSPEC_SipUa, SIP_Int_Config_Req);
  const SIPIntConfig *c = ua[0].as<SIPIntConfig>();
  EXPECT_EQ(c->stackAddr.specId, uint32_t(FSMSPEC_SipStack));
  EXPECT_EQ(c->uaAddr.specId, uint32_t(FSMSPEC_SipUa));
  EXPECT_EQ(c->trLayAddr.specId, uint32_t(FSMSPEC_SipTrLay));
  EXPECT_EQ(c->trnspAddr.specId, uint32_t(FSMSPEC_SipTrnsp));
  EXPECT_EQ(c->serviceAddr.specId, uint32_t(FSMSPEC_SipService));
  EXPECT_EQ(c->evNotifyAddr.specId, uint32_t(FSMSPEC_SipEvNotify));
  EXPECT_STREQ(c->profile.outboundProxy[0], "sip:proxy.example.com");
  EXPECT_STREQ(c->profile.registrar.password, "secret");
  EXPECT_EQ(c->profile.sipPort, 5060);
  EXPECT_STREQ(c->tlsCipherList, "ALL:@STRENGTH");
  EXPECT_EQ(c->extOptionCount, 2);
  EXPECT_EQ(c->connectTimeout, 20);
  // Server type 0 gives these two properties; ServerProps.TypeTable lists the rest.
  EXPECT_TRUE(serverprops_test(&c->serverProps, LOCALPORT_IN_CONTACT));
  EXPECT_EQ(c->serverProps.flags[MAX_OUTSTANDING_INFO], 3);
  ASSERT_TRUE(c->bInstanceValid);
  // The text form of a UUID has 36 characters, plus the terminator.
  char uuid[37];
  ASSERT_TRUE(SIPUTILS_instanceUuid(uuid, "001B213A4B5C"));
  // The instance is a quoted URN in angle brackets. Its UUID comes from the MAC written as twelve
  // hex digits without separators.
  EXPECT_EQ(std::string(c->instance), "\"<urn:uuid:" + std::string(uuid) + ">\"");
}

// The MAC bytes stay filled in, so the flag alone decides that no instance is made.
TEST_F(SipStackTest, NoInstanceWithoutMac)
{
  SIPConfigReq c = baseConfig();
  c.bHasMac = 0;
  fromUser(SIP_Config_Req, c);
  auto v = to(FSMSPEC_SipUa, SIP_Int_Config_Req);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(v[0].as<SIPIntConfig>()->bInstanceValid);
}

// The first two cases are refused because of their content, the last two because a neighbour
// refuses. All run on one SipStack, so each must end in Idle for the next to start cleanly.
TEST_F(SipStackTest, RefusedConfigurations)
{
  struct Case {
    const char *name;
    std::function<void(SIPConfigReq &)> edit;
    bool uaRejects, sessionRejects;
    std::string endState;
  };
  const Case cases[] = {
      {"two profiles", [](SIPConfigReq &c) { c.numProfiles = 2; }, false, false, "Idle"},
      {"no profile set", [](SIPConfigReq &c) { c.profile[0].bSet = 0; }, false, false, "Idle"},
      {"SipUa refuses", [](SIPConfigReq &) {}, true, false, "Idle"},
      {"a session refuses", [](SIPConfigReq &) {}, false, true, "Idle"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    g_recs.clear();
    g_uaRejectsConfig = k.uaRejects;
    g_sessionRejectsConfig = k.sessionRejects;
    SIPConfigReq c = baseConfig();
    k.edit(c);
    fromUser(SIP_Config_Req, c);
    // Only a minimum is checked, because ten sessions refuse in the last case and the number of
    // refusals passed on is not fixed here.
    EXPECT_GE(to(FSMSPEC_G2FSM, SIP_Config_Rej).size(), 1u);
    EXPECT_TRUE(to(FSMSPEC_G2FSM, SIP_Config_Cnf).empty());
    EXPECT_EQ(state(), k.endState);
  }
}

TEST_F(SipStackTest, ConfigWhileApplyingIsRefusedAndResetAnswersIt)
{
  // Keeps the first configuration open, so that the second request arrives while it is still being
  // applied.
  g_sessionsAnswerConfig = false;
  fromUser(SIP_Config_Req, baseConfig());
  ASSERT_EQ(state(), "Wait_Session_Cfg");
  fromUser(SIP_Config_Req, baseConfig());
  // The records are not cleared in this test, so the counts add up: one refusal here, two after
  // the reset.
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Config_Rej).size(), 1u);
  // The reset leaves the first configuration without its confirmation: it is refused.
  send(kUser, SIP_Reset_To_Idle_Req);
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Config_Rej).size(), 2u);
  EXPECT_EQ(to(FSMSPEC_SipUa, SIP_Reset_To_Idle_Req).size(), 1u);
  EXPECT_EQ(to(FSMSPEC_SipSession, SIP_Reset_To_Idle_Req).size(), 10u);
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Reset_To_Idle_Cnf).size(), 1u);
  EXPECT_EQ(state(), "Idle");
}

// Calls the comparison directly. True means the received configuration differs in a way that
// matters and has to be applied.
TEST_F(SipStackTest, CompareConfigTable)
{
  struct Case {
    const char *name;
    std::function<void(SIPConfigReq &)> edit;
    bool bNew;
  };
  // Besides the identical pair, three rows expect no difference: option slot 5 lies beyond the
  // count of 2, the keep-alive interval is not compared, and the second proxy matters only with
  // outbound enabled.
  const Case cases[] = {
      {"identical", [](SIPConfigReq &) {}, false},
      {"server type", [](SIPConfigReq &c) { c.serverType = 3; }, true},
      {"mac", [](SIPConfigReq &c) { c.macAddr[5] ^= 1; }, true},
      {"ca file", [](SIPConfigReq &c) { strcpy(c.trustedCaFile, "/other.pem"); }, true},
      {"options", [](SIPConfigReq &c) { c.extOptions[1] = 2; }, true},
      {"unused option slot", [](SIPConfigReq &c) { c.extOptions[5] = 9; }, false},
      {"connect timeout off, value changed",
       [](SIPConfigReq &c) {
         // The base has the timeout on at 20, so this row changes both the flag and the value.
         c.bConnectTimeout = 0;
         c.connectTimeout = 10;
       },
       true},
      {"crypto", [](SIPConfigReq &c) { c.bCryptoSupport = 0; }, true},
      {"password", [](SIPConfigReq &c) { strcpy(c.profile[0].registrar.password, "x"); }, true},
      {"expires", [](SIPConfigReq &c) { c.profile[0].registrar.expires = 600; }, true},
      {"keep-alive only", [](SIPConfigReq &c) { c.profile[0].registrar.keepAliveInterval = 30; },
       false},
      {"sip port", [](SIPConfigReq &c) { c.profile[0].sipPort = 5070; }, true},
      {"interface",
       [](SIPConfigReq &c) {
         NetAddr_initFromStringWithPort(&c.profile[0].ifAddrV4, "192.0.2.11:0", NET_PROTO_UDP);
       },
       true},
      {"transport", [](SIPConfigReq &c) { c.profile[0].defaultTransport = 2; }, true},
      {"max regs", [](SIPConfigReq &c) { c.profile[0].maxRegistrations = 2; }, true},
      {"proxy 0", [](SIPConfigReq &c) { strcpy(c.profile[0].outboundProxy[0], "sip:o"); }, true},
      {"proxy 1 without outbound",
       [](SIPConfigReq &c) { strcpy(c.profile[0].outboundProxy[1], "sip:o"); }, false},
      {"outbound enabled", [](SIPConfigReq &c) { c.bOutboundEnabled = 1; }, true},
      {"address type", [](SIPConfigReq &c) { c.profile[0].addressType = 2; }, true},
  };
  const LogModule *log = yv_log_getModule("SipStack");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh pair for each row keeps one edit from leaking into the next.
    SIPConfigReq stored = baseConfig(), recv = baseConfig();
    k.edit(recv);
    EXPECT_EQ(sipstack_compare_config(&stored, &recv, log), k.bNew);
  }
  // With outbound on both sides every proxy up to the first empty pair counts.
  SIPConfigReq stored = baseConfig(), recv = baseConfig();
  stored.bOutboundEnabled = recv.bOutboundEnabled = 1;
  // Now the second proxy is set on one side only, which counts as a difference; setting the same
  // text on the other side removes it.
  strcpy(recv.profile[0].outboundProxy[1], "sip:second");
  EXPECT_TRUE(sipstack_compare_config(&stored, &recv, log));
  strcpy(stored.profile[0].outboundProxy[1], "sip:second");
  EXPECT_FALSE(sipstack_compare_config(&stored, &recv, log));
}

TEST_F(SipStackTest, EqualConfigInReadyConfirmsAtOnce)
{
  configure();
  fromUser(SIP_Config_Req, baseConfig());
  // configure() cleared the records, so this confirmation belongs to the second request. SipUa is
  // not asked again, since nothing has changed.
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Config_Cnf).size(), 1u);
  EXPECT_TRUE(to(FSMSPEC_SipUa, SIP_Int_Config_Req).empty());
  EXPECT_EQ(state(), "Ready");
}

// A changed configuration is held while calls are up. With two calls, releasing the first must
// change nothing, and releasing the second applies it.
TEST_F(SipStackTest, ChangedConfigDuringCallWaitsForTheLastCall)
{
  configure();
  SipApiHeader a = invite(1), b = invite(2);
  SIPConfigReq c = baseConfig();
  c.profile[0].sipPort = 5070;
  fromUser(SIP_Config_Req, c);
  // The user has no confirmation yet, as the request is only stored.
  EXPECT_TRUE(to(FSMSPEC_G2FSM, SIP_Config_Cnf).empty());
  EXPECT_TRUE(to(FSMSPEC_SipUa, SIP_Int_Config_Req).empty());
  release(a.stackID);
  EXPECT_TRUE(to(FSMSPEC_SipUa, SIP_Int_Config_Req).empty());
  release(b.stackID);
  auto v = to(FSMSPEC_SipUa, SIP_Int_Config_Req);
  ASSERT_EQ(v.size(), 1u);
  // The port shows that the held configuration was applied and not the old one again.
  EXPECT_EQ(v[0].as<SIPIntConfig>()->profile.sipPort, 5070);
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Config_Cnf).size(), 1u);
  EXPECT_EQ(state(), "Ready");
}

// Calls 1 and 2 take sessions 0 and 1. Once 0 is released, call 3 gets 0 and not 2, so the lowest
// free index wins.
TEST_F(SipStackTest, SessionsAllocateLowestFreeAndEleventhCallIsRejected)
{
  configure();
  EXPECT_EQ(invite(1).stackID, 0);
  EXPECT_EQ(invite(2).stackID, 1);
  release(0);
  SipApiHeader h = invite(3);
  EXPECT_EQ(h.stackID, 0);
  EXPECT_EQ(h.userID, 3);
  EXPECT_EQ(h.cookie, 103);
  // Calls 4 to 11 take sessions 2 to 9, hence i - 2. Eleven calls less one release leave all ten
  // sessions busy.
  for (int i = 4; i <= 11; i++)
    EXPECT_EQ(invite(i).stackID, i - 2);
  SipApiHeaderMsg m{{12, -1, 0}, 0};
  fromUser(SIP_Invite_Req, m);
  EXPECT_TRUE(to(FSMSPEC_SipSession, SIP_Invite_Req).empty());
  auto rej = to(FSMSPEC_G2FSM, SIP_Invite_Rej);
  ASSERT_EQ(rej.size(), 1u);
  const SipInviteRej *r = rej[0].as<SipInviteRej>();
  EXPECT_EQ(r->hdr.userID, 12);
  // Cause 10 is the value for no free session; before configuration it is 3. The status is 0
  // because no SIP response is involved.
  EXPECT_EQ(r->reason.cause, 10);
  EXPECT_EQ(r->reason.status, 0u);
  EXPECT_EQ(r->referringDialog, 0);
}

TEST_F(SipStackTest, EleventhIncomingCallIsAnswered486)
{
  configure();
  // Dialogs 0 to 9 each bring one call with neither a userID nor a stackID, and the sessions are
  // handed out in the same order.
  for (int i = 0; i < 10; i++) {
    SipApiHeaderMsg ind{{-1, -1, 50 + i}, 0};
    fromDialog(SIPUA_Invite_Ind, ind, i);
  }
  auto v = to(FSMSPEC_SipSession, SIPUA_Invite_Ind);
  ASSERT_EQ(v.size(), 10u);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(v[size_t(i)].to.ind, i);
  SipApiHeaderMsg ind{{-1, -1, 77}, 0};
  fromDialog(SIPUA_Invite_Ind, ind, 10);
  // Still ten, as the records were not cleared: the eleventh indication reached no session.
  EXPECT_EQ(to(FSMSPEC_SipSession, SIPUA_Invite_Ind).size(), 10u);
  auto dny = to(FSMSPEC_SipUa, SIPUA_Invite_Dny);
  ASSERT_EQ(dny.size(), 1u);
  const SipUaInviteDny *d = dny[0].as<SipUaInviteDny>();
  // The refusal goes to SipUa and not back to the dialog, so this field has to name the dialog
  // that it concerns.
  EXPECT_EQ(d->dialogRef, 10);
  EXPECT_EQ(d->reason.cause, 9);
  EXPECT_EQ(d->reason.status, 486u);
  EXPECT_STREQ(d->reason.text, "Busy Here");
}

// configure() is left out on purpose of the case: SipStack is still in Idle and refuses the call
// itself.
TEST_F(SipStackTest, CallBeforeConfigurationIsRejectedWithCause3)
{
  SipApiHeaderMsg m{{5, -1, 0}, 0};
  fromUser(SIP_Invite_Req, m);
  auto rej = to(FSMSPEC_G2FSM, SIP_Invite_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0].as<SipInviteRej>()->reason.cause, 3);
}

TEST_F(SipStackTest, UserRequestsFindTheirSession)
{
  configure();
  SipApiHeader h = invite(7);
  // By userID when the user does not know the stackID yet.
  SipApiHeaderMsg alert{{7, -1, 0}, 0};
  fromUser(SIP_Alert_Req, alert);
  auto v = to(FSMSPEC_SipSession, SIP_Alert_Req);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].to.ind, h.stackID);
  // The request came with -1; SipStack fills in the stackID it found, so the session gets a
  // complete header.
  EXPECT_EQ(v[0].as<SipApiHeaderMsg>()->hdr.stackID, h.stackID);

  // Unknown call: a BYE is confirmed so the user can finish; anything else is dropped.
  g_recs.clear();
  // Neither user 99 nor session 7 belongs to a call here, since only session 0 is in use.
  SipApiHeaderMsg bye{{99, 7, 4}, 0};
  fromUser(SIP_Bye_Req, bye);
  auto cnf = to(FSMSPEC_G2FSM, SIP_Bye_Cnf);
  ASSERT_EQ(cnf.size(), 1u);
  // Pins the exact size, so a change of the structure shows up here.
  EXPECT_EQ(cnf[0].payload.size(), 16u);
  EXPECT_EQ(cnf[0].as<SipApiHeaderMsg>()->hdr.userID, 99);
  EXPECT_EQ(cnf[0].as<SipApiHeaderMsg>()->hdr.cookie, 4);
  // The same unknown header with a request other than BYE reaches no session.
  fromUser(SIP_Info_Req, bye);
  EXPECT_TRUE(to(FSMSPEC_SipSession, SIP_Info_Req).empty());
}

TEST_F(SipStackTest, IndicationForUnknownSessionIsDropped)
{
  configure();
  SipApiHeader h = invite(1);
  SipApiHeaderMsg ind{{1, h.stackID, 0}, 0};
  fromDialog(SIPUA_Invite_Cnf, ind);
  ASSERT_EQ(to(FSMSPEC_SipSession, SIPUA_Invite_Cnf).size(), 1u);
  EXPECT_EQ(to(FSMSPEC_SipSession, SIPUA_Invite_Cnf)[0].to.ind, h.stackID);
  g_recs.clear();
  // Not the last allocated session: another call must never get it.
  for (int32_t stackID : {-1, 3, 10, 1000}) {
    SipApiHeaderMsg bad{{1, stackID, 0}, 0};
    fromDialog(SIPUA_Bye_Ind, bad);
  }
  EXPECT_TRUE(to(FSMSPEC_SipSession, SIPUA_Bye_Ind).empty());
}

// An incoming call has no userID until the user answers. The response finds the call by stackID
// and leaves the userID behind for later requests.
TEST_F(SipStackTest, InviteResNamesTheIncomingCall)
{
  configure();
  SipApiHeaderMsg ind{{-1, -1, 31}, 0};
  fromDialog(SIPUA_Invite_Ind, ind);
  auto v = to(FSMSPEC_SipSession, SIPUA_Invite_Ind);
  ASSERT_EQ(v.size(), 1u);
  const SipApiHeader h = v[0].as<SipApiHeaderMsg>()->hdr;
  EXPECT_EQ(h.userID, -1);
  EXPECT_EQ(h.stackID, 0);
  // The user picks its id 42 here and names the call by stackID 0 and the cookie of the
  // indication.
  SipApiHeaderMsg res{{42, 0, 31}, 0};
  fromUser(SIP_Invite_Res, res);
  EXPECT_EQ(to(FSMSPEC_SipSession, SIP_Invite_Res).size(), 1u);
  EXPECT_EQ(stack()->pSessions[0].userID, 42);
  // Now the user's own id finds it.
  SipApiHeaderMsg info{{42, -1, 0}, 0};
  fromUser(SIP_Info_Req, info);
  EXPECT_EQ(to(FSMSPEC_SipSession, SIP_Info_Req).size(), 1u);
}

TEST_F(SipStackTest, ServerType4DropsGruuAndTakesRegisterRedirect)
{
  SIPConfigReq c = baseConfig();
  c.serverType = SIP_SERVER_TYPE_MS;
  // The GRUU option sits in the middle, so its removal must close the gap: three options become
  // two, with 1 and 5 in their old order.
  c.extOptions[0] = 1;
  c.extOptions[1] = SIP_EXT_OPTION_GRUU;
  c.extOptions[2] = 5;
  c.extOptionCount = 3;
  configure(c);
  SipRegisterRedirectInd redir{};
  strcpy(redir.redirectUri, "sip:edge.example.com;transport=tls");
  // configure() dropped its records, so the SipUa request found below can only come from this
  // redirect.
  send(FsmAddr{FSMSPEC_SipUa, 0}, SIP_Register_Redirect_Ind, &redir, sizeof redir);
  auto v = to(FSMSPEC_SipUa, SIP_Int_Config_Req);
  ASSERT_EQ(v.size(), 1u);
  const SIPIntConfig *ic = v[0].as<SIPIntConfig>();
  EXPECT_STREQ(ic->profile.outboundProxy[0], "sip:edge.example.com;transport=tls");
  ASSERT_EQ(ic->extOptionCount, 2);
  EXPECT_EQ(ic->extOptions[0], 1);
  EXPECT_EQ(ic->extOptions[1], 5);
  EXPECT_TRUE(serverprops_test(&ic->serverProps, MS_GRUU10));
  EXPECT_EQ(state(), "Ready");
  // Any session configuration sent along must name the redirect target too, or sessions and SipUa
  // would use different proxies.
  for (const Rec &r : to(FSMSPEC_SipSession, SIP_Int_Config_Req))
    EXPECT_STREQ(r.as<SIPIntConfig>()->profile.outboundProxy[0],
                 "sip:edge.example.com;transport=tls");
}

// With server type 0 the redirect target is kept and the override is switched on, but no new
// configuration goes out.
TEST_F(SipStackTest, RegisterRedirectOtherServerTypesOnlyStored)
{
  configure();
  SipRegisterRedirectInd redir{};
  strcpy(redir.redirectUri, "sip:edge.example.com");
  send(FsmAddr{FSMSPEC_SipUa, 0}, SIP_Register_Redirect_Ind, &redir, sizeof redir);
  EXPECT_TRUE(to(FSMSPEC_SipUa, SIP_Int_Config_Req).empty());
  EXPECT_EQ(stack()->overrideOutboundProxy, 1);
  EXPECT_STREQ(stack()->redirectProxy, "sip:edge.example.com");
}

TEST_F(SipStackTest, RegisterCarriesConfigPending)
{
  // Sends a registration with the given flag and returns the flag that SipUa received, or -1
  // unless exactly one registration arrived.
  auto registerPending = [&](uint8_t given) {
    g_recs.clear();
    SipRegisterReq r{};
    r.config_pending = given;
    fromUser(SIP_Register_Req, r);
    auto v = to(FSMSPEC_SipUa, SIP_Register_Req);
    return v.size() == 1 ? int(v[0].as<SipRegisterReq>()->config_pending) : -1;
  };
  EXPECT_EQ(registerPending(0), 1); // not configured yet
  configure();
  EXPECT_EQ(registerPending(0), 0);
  // The call keeps the changed server type from being applied, so the registration must report a
  // pending configuration.
  invite(1);
  SIPConfigReq c = baseConfig();
  c.serverType = 1;
  fromUser(SIP_Config_Req, c); // held back by the call
  EXPECT_EQ(registerPending(0), 1);
  EXPECT_EQ(registerPending(1), 1);
}

TEST_F(SipStackTest, ReferNotifyBecomesSipFrag)
{
  configure();
  SipReferNotifyReq r{};
  r.hdr = SipApiHeader{3, 0, 9};
  r.dialogRef = 4;
  r.status = 180;
  strcpy(r.reason, "Ringing");
  fromUser(SIP_ReferNotify_Req, r);
  auto v = to(FSMSPEC_SipUa, SIPUA_SipFrag_Req);
  ASSERT_EQ(v.size(), 1u);
  const SipUaSipFragReq *f = v[0].as<SipUaSipFragReq>();
  // The status line is built from status and reason. "SIP/2.0 " is 8 characters, "180 " is 4 and
  // "Ringing" is 7, which gives the length 19 without a terminator.
  EXPECT_STREQ(f->fragment, "SIP/2.0 180 Ringing");
  EXPECT_EQ(f->length, 19);
  EXPECT_EQ(f->status, 180);
  EXPECT_EQ(f->dialogRef, 4);
  EXPECT_EQ(f->hdr.cookie, 9);
}

TEST_F(SipStackTest, OutOfSessionAndServiceRouting)
{
  SipApiHeaderMsg m{{1, -1, 0}, 0};
  // Sent before configure(), which shows that out-of-session information is passed on in both
  // directions while SipStack is still in Idle.
  fromUser(SIP_Oosessioninfo_Req, m);
  EXPECT_EQ(to(FSMSPEC_SipOoSessionInfo, SIP_Oosessioninfo_Req).size(), 1u);
  send(FsmAddr{FSMSPEC_SipOoSessionInfo, 0}, SIP_Oosessioninfo_Cnf, &m, sizeof m);
  EXPECT_EQ(to(FSMSPEC_G2FSM, SIP_Oosessioninfo_Cnf).size(), 1u);
  configure();
  fromUser(SIP_Service_Req, m);
  EXPECT_EQ(to(FSMSPEC_SipService, SIP_Service_Req).size(), 1u);
  // No presence user is ever set: service answers go nowhere.
  send(FsmAddr{FSMSPEC_SipService, 0}, SIP_Service_Cnf, &m, sizeof m);
  EXPECT_TRUE(to(FSMSPEC_G2FSM, SIP_Service_Cnf).empty());
  send(kUser, SIP_Log_Cmd, &m, sizeof m);
  EXPECT_EQ(to(FSMSPEC_SipTrnsp, SIP_Log_Cmd).size(), 1u);
}

TEST_F(SipStackTest, EventNotificationConversions)
{
  configure();
  // The sender of a subscription or publication becomes the event user.
  const FsmAddr eventUser{FSMSPEC_SipSession, 3};
  SipApiHeaderMsg m{{7, 8, 9}, 0};
  send(eventUser, SIP_Subscribe_Req, &m, sizeof m);
  auto sub = to(FSMSPEC_SipEvNotify, SipEvNotify_Subscribe_Req);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].as<SipApiHeaderMsg>()->hdr.userID, 7);
  // The publication comes from the user, which makes it the event user for all answers in the
  // table below.
  fromUser(SIP_Publish_Req, m);
  EXPECT_EQ(to(FSMSPEC_SipEvNotify, SipEvNotify_Publish_Req).size(), 1u);
  fromUser(SIP_Un_Subscribe_Req, m);
  EXPECT_EQ(to(FSMSPEC_SipEvNotify, SipEvNotify_Un_Subscribe_Req).size(), 1u);
  const FsmAddr ev{FSMSPEC_SipEvNotify, 0};
  // Each pair is the id that SipEvNotify sends and the id under which the user must receive it.
  // The header has to survive the change, hence the cookie check.
  const struct {
    uint32_t from, to;
  } ups[] = {{SipEvNotify_Subscribe_Cnf, SIP_Subscribe_Cnf},
             {SipEvNotify_Subscribe_Rej, SIP_Subscribe_Rej},
             {SipEvNotify_Un_Subscribe_Cnf, SIP_Un_Subscribe_Cnf},
             {SipEvNotify_Publish_Cnf, SIP_Publish_Cnf},
             {SipEvNotify_Publish_Rej, SIP_Publish_Rej},
             {SipEvNotify_Event_Ind, SIP_Event_Ind}};
  for (const auto &u : ups) {
    SCOPED_TRACE(fsm_getMsgName(u.from));
    g_recs.clear();
    send(ev, u.from, &m, sizeof m);
    // The last sender of a publication (the user) is the event user now.
    auto v = to(FSMSPEC_G2FSM, u.to);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].as<SipApiHeaderMsg>()->hdr.cookie, 9);
  }
}

TEST_F(SipStackTest, ConsoleSetsTheRedirectProxy)
{
  // Builds a console command as a 4-byte argument count followed by the arguments, each with its
  // terminator. "301override" and "on" give 4 + 12 + 3 = 19 bytes.
  auto cmd = [&](std::vector<std::string> args) {
    std::vector<char> req(4);
    int32_t n = int32_t(args.size());
    memcpy(req.data(), &n, 4);
    for (const std::string &a : args)
      req.insert(req.end(), a.c_str(), a.c_str() + a.size() + 1);
    send(kUser, FSM_DEBUG_CMD_MSG, req.data(), req.size());
  };
  cmd({"301proxy", "sip:manual.example.com"});
  cmd({"301override", "on"});
  EXPECT_STREQ(stack()->redirectProxy, "sip:manual.example.com");
  EXPECT_EQ(stack()->overrideOutboundProxy, 1);
  // A word other than on or off must leave the setting as it was.
  cmd({"301override", "maybe"});
  EXPECT_EQ(stack()->overrideOutboundProxy, 1);
  SIPConfigReq c = baseConfig();
  c.serverType = SIP_SERVER_TYPE_MS;
  configure(c);
  cmd({"301override", "off"});
  EXPECT_EQ(stack()->overrideOutboundProxy, 0);
}

// Needs no runtime, so it is a plain TEST. Each row lists the flags that are on; a flag that is
// missing from the row must be off.
TEST(ServerProps, TypeTable)
{
  struct Case {
    int32_t type;
    std::vector<int> on;
    int maxInfo;
  };
  const Case cases[] = {
      {0, {LOCALPORT_IN_CONTACT, ALWAYS_REINVITE, DISALLOW_UPDATE, USE_ICE}, 3},
      {9, {LOCALPORT_IN_CONTACT, ALWAYS_REINVITE, DISALLOW_UPDATE, USE_ICE}, 3},
      {1, {NO_REQUIRE_TIMER, ALWAYS_REINVITE, DISALLOW_UPDATE}, 3},
      {2, {}, 3},
      {4,
       {EPID, CONTACT_PROXY_REPLACES, MS_KEEPALIVE, MS_SERVICE_PRESENCE, NO_REQUIRE_TIMER,
        ALWAYS_REINVITE, ADD_RESPONSE_SIGNATURE, MS_GRUU10},
       3},
      {5, {PING_KEEPALIVE, NORTEL_PROXY_REQUIRE, ALWAYS_REINVITE, DISALLOW_UPDATE}, 1},
      {7, {USE_ICE}, 3},
      {8, {}, 3},
      {10,
       {ALWAYS_SUPPORTED_REPLACES, NO_NOTIFY_ON_REFERS, ALWAYS_REINVITE, SESSIONTIMER_UNAWARE},
       3},
      {11, {}, 3},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    ServerProps p;
    serverprops_for_type(&p, k.type, nullptr);
    EXPECT_EQ(p.flags[MAX_OUTSTANDING_INFO], k.maxInfo);
    // Starts at 2, so flags 0 and 1 are outside this loop; MAX_OUTSTANDING_INFO is checked by its
    // value above.
    for (int i = 2; i < SIP_SERVER_PROPS_COUNT; i++) {
      bool want = std::find(k.on.begin(), k.on.end(), i) != k.on.end();
      EXPECT_EQ(serverprops_test(&p, i), want) << i;
    }
  }
  ServerProps p;
  serverprops_for_type(&p, 6, nullptr);
  char text[256];
  serverprops_print(&p, text, sizeof text);
  // Each name is followed by a comma and a space, the last one too, and a line feed ends the text.
  EXPECT_STREQ(text, "MAX_OUTSTANDING_INFO, USE_ICE, \n");
}

} // namespace
