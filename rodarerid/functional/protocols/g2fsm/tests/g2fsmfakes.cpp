#include "g2fsmfakes.h"

#include "fakeconn_fsmtab.h"
#include "fakedns_fsmtab.h"
#include "fakeice_fsmtab.h"
#include "fakestack_fsmtab.h"
#include "fakeg2trnsp_fsmtab.h"
#include "g2fsm_fsmtab.h"

namespace
{

std::vector<FakeRec> g_recs;

// The records' copies of body texts go with them.
void clearRecs()
{
  for (FakeRec &r : g_recs)
    SipBlock_releaseRange(r.payload.data(), r.payload.size());
  g_recs.clear();
}

std::vector<std::string> g_calls;
int g_instance = 1; // the address only names the call agent

void record(FsmContext *ctx)
{
  FakeRec r;
  r.to = ctx->specId;
  r.ind = ctx->ind;
  r.msgId = ctx->msgId;
  if (ctx->pMsg) {
    auto *d = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(d, d + ctx->pMsg->size);
    SipBlock_copyRange(d, ctx->pMsg->size, r.payload.data());
  }
  g_recs.push_back(std::move(r));
}

void line(const std::string &s)
{
  g_calls.push_back(s);
}

std::string str(const char *p)
{
  return p ? p : "(null)";
}

std::string num(int32_t v)
{
  return std::to_string(v);
}

} // namespace

void FakeStack_Active(FsmContext *ctx)
{
  record(ctx);
}

void FakeDns_Active(FsmContext *ctx)
{
  record(ctx);
}

void FakeConn_Active(FsmContext *ctx)
{
  record(ctx);
}

void FakeIce_Active(FsmContext *ctx)
{
  record(ctx);
}

void FakeTrnsp_Active(FsmContext *ctx)
{
  record(ctx);
}

G2FSM_CALLBACKS recordingCallbacks()
{
  G2FSM_CALLBACKS t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  t.config_cnf = [](void *) { line("config_cnf"); };
  t.config_rej = [](void *) { line("config_rej"); };
  t.reg_status_ind = [](void *, int32_t ok, const char *r) {
    line("reg_status_ind " + num(ok) + " " + str(r));
  };
  t.invite_cnf = [](void *, int32_t id, int32_t cu, int32_t fq, const char *r, const char *s) {
    line("invite_cnf " + num(id) + " " + num(cu) + " " + num(fq) + " " + str(r) + " " + str(s));
  };
  t.invite_ind = [](void *, int32_t id, int32_t cu, int32_t fq, const char *r, const char *d,
                    int32_t n, const char *s) {
    line("invite_ind " + num(id) + " " + num(cu) + " " + num(fq) + " " + str(r) + " " + str(d) +
         " " + num(n) + " " + str(s));
  };
  t.invite_res_ack = [](void *, int32_t id, int32_t n, const char *, int32_t late, int32_t fq) {
    line("invite_res_ack " + num(id) + " " + num(n) + " " + num(late) + " " + num(fq));
  };
  t.update_cnf = [](void *, int32_t id, int32_t n, const char *, int32_t) {
    line("update_cnf " + num(id) + " " + num(n));
  };
  t.update_rej = [](void *, int32_t id) { line("update_rej " + num(id)); };
  t.update_ind = [](void *, int32_t id, int32_t n, const char *s, int32_t) {
    line("update_ind " + num(id) + " " + num(n) + " " + str(s));
  };
  t.update_res_ack = [](void *) { line("update_res_ack"); };
  t.bye_cnf = [](void *, int32_t id) { line("bye_cnf " + num(id)); };
  t.bye_ind = [](void *, int32_t id, int32_t st, const char *r) {
    line("bye_ind " + num(id) + " " + num(st) + " " + str(r));
  };
  t.invite_rej = [](void *, int32_t id, int32_t st, const char *r) {
    line("invite_rej " + num(id) + " " + num(st) + " " + str(r));
  };
  t.event_ind = [](void *, int32_t id, const char *e, const char *pe, const char *st, int32_t n,
                   const char *) {
    line("event_ind " + num(id) + " " + str(e) + " " + str(pe) + " " + str(st) + " " + num(n));
  };
  t.info_ind = [](void *, int32_t id) { line("info_ind " + num(id)); };
  t.unsubscribe_cnf = [](void *) { line("unsubscribe_cnf"); };
  t.publish_cnf = [](void *, int32_t id, const char *a) {
    line("publish_cnf " + num(id) + " " + str(a));
  };
  t.publish_rej = [](void *, int32_t id, const char *a, const char *x) {
    line("publish_rej " + num(id) + " " + str(a) + " " + str(x));
  };
  t.subscribe_cnf = [](void *, int32_t prov, int32_t id, const char *u, const char *tr, int32_t sec,
                       const char *l, const char *s) {
    line("subscribe_cnf " + num(prov) + " " + num(id) + " " + str(u) + " " + str(tr) + " " +
         num(sec) + " " + str(l) + " " + str(s));
  };
  t.notify_timeout = [](void *) { line("notify_timeout"); };
  t.subscribe_rej = [](void *, int32_t prov, int32_t id, int32_t st, const char *tg, const char *r,
                       const char *u, const char *d, int32_t at) {
    line("subscribe_rej " + num(prov) + " " + num(id) + " " + num(st) + " " + str(tg) + " " +
         str(r) + " " + str(u) + " " + str(d) + " " + num(at));
  };
  t.oosessioninfo_cnf = [](void *, int32_t id, int32_t n, const char *) {
    line("oosessioninfo_cnf " + num(id) + " " + num(n));
  };
  t.oosessioninfo_rej = [](void *, int32_t id) { line("oosessioninfo_rej " + num(id)); };
  t.internal_exception = [](void *) { line("internal_exception"); };
  t.update_req_ind = [](void *, int32_t id) { line("update_req_ind " + num(id)); };
  t.prov_ind = [](void *, int32_t id) { line("prov_ind " + num(id)); };
  t.message_cnf = [](void *, int32_t id) { line("message_cnf " + num(id)); };
  t.message_rej = [](void *, int32_t id, const char *x) {
    line("message_rej " + num(id) + " " + str(x));
  };
  t.message_ind = [](void *, const char *f, const char *ct, const char *b) {
    line("message_ind " + str(f) + " " + str(ct) + " " + str(b));
  };
  t.refer_ind = [](void *, const char *tg, int32_t id) {
    line("refer_ind " + str(tg) + " " + num(id));
  };
  t.refer_cnf = [](void *, int32_t id) { line("refer_cnf " + num(id)); };
  t.refer_rej = [](void *, int32_t id) { line("refer_rej " + num(id)); };
  t.reset_to_idle_cnf = [](void *) { line("reset_to_idle_cnf"); };
  t.instance_saved = [](void *) { line("instance_saved"); };
  t.hostbyname_result = [](void *, const char *a, int32_t n) {
    line("hostbyname_result " + str(a) + " " + num(n));
  };
  t.refer_notification = [](void *, int32_t id, int32_t st) {
    line("refer_notification " + num(id) + " " + num(st));
  };
  t.trigger_ice_update = [](void *, int32_t id, const void *, const void *) {
    line("trigger_ice_update " + num(id));
  };
  return t;
}

BridgeRig::BridgeRig()
{
  clearRecs();
  g_calls.clear();
  fsm_useManualClock(true);
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_G2FSM, &G2FSM_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_dnsresolver, &dnsresolver_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_ice_fsm, &ice_fsm_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 10}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  GMainContext *context = g_main_context_new();
  if (!fsm_start(cfg, context)) {
    g_main_context_unref(context);
    fsm_useManualClock(false);
    return;
  }
  context_ = context;
  drain();
}

BridgeRig::~BridgeRig()
{
  if (context_) {
    fsm_stop();
    g_main_context_unref(context_);
  }
  fsm_useManualClock(false);
}

void BridgeRig::drain()
{
  for (int i = 0; i < 100000 && g_main_context_iteration(context_, FALSE); i++) {
  }
}

void BridgeRig::advance(uint32_t ms)
{
  for (uint32_t done = 0; done < ms; done += 500) {
    fsm_advanceClock(ms - done < 500 ? ms - done : 500);
    drain();
  }
}

void BridgeRig::post(uint32_t fromSpec, uint32_t msgId, const void *pPayload, size_t size)
{
  MsgBuf *pBuf = nullptr;
  if (pPayload) {
    pBuf = sys_getBuf(FsmAddr{fromSpec, 0}, uint32_t(size));
    memcpy(MsgBuf_getData(pBuf), pPayload, size);
    SipBlock_copyRange(pPayload, size, MsgBuf_getData(pBuf));
  }
  sys_sendFarMsg(msgId, FSMSPEC_G2FSM, 0, fromSpec, 0, pBuf);
  drain();
}

void BridgeRig::ready()
{
  G2FSM_CALLBACKS t = recordingCallbacks();
  g2fsm_initialize(&t);
  g2fsm_save_callagent_instance(&g_instance);
  g2fsm_save_ind_data("sip:alice@example.com");
  drain();
  post(FSMSPEC_SipStack, SIP_Config_Cnf);
  g_calls.clear();
  clearRecs();
}

std::vector<FakeRec> BridgeRig::sent(uint32_t to, uint32_t msgId) const
{
  std::vector<FakeRec> out;
  for (const FakeRec &r : g_recs)
    if (r.to == to && r.msgId == msgId)
      out.push_back(r);
  return out;
}

std::vector<FakeRec> &BridgeRig::all()
{
  return g_recs;
}

std::vector<std::string> &BridgeRig::callbacks()
{
  return g_calls;
}

std::vector<std::string> BridgeRig::calls(const std::string &prefix) const
{
  std::vector<std::string> out;
  for (const std::string &c : g_calls)
    if (c.compare(0, prefix.size(), prefix) == 0)
      out.push_back(c);
  return out;
}

std::string BridgeRig::names() const
{
  std::string s;
  for (const FakeRec &r : g_recs) {
    const char *n = fsm_getMsgName(r.msgId);
    s += std::string(s.empty() ? "" : " ") + (n ? n : std::to_string(r.msgId));
  }
  for (const std::string &c : g_calls)
    s += " | " + c;
  return s;
}
