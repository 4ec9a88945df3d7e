/*
 * Runs the socket handler and a recording client on a private main context, driven from the test's
 * own thread. Messages to the client land in recs and log lines in logs, both static because plain
 * callbacks fill them. Nothing moves unless pump() or spin() iterates the context, so every wait
 * goes through one of them.
 */
#include "sock_test_client.h"

#include "yvos_log.h"

#include <cstring>

std::vector<SockRec> SockTest::recs;
std::function<void(FsmContext *, MsgBuf *)> SockTest::hook;
std::vector<std::string> SockTest::logs;

void SockTestClient_Active(FsmContext *ctx)
{
  MsgBuf *pMsg = ctx->pMsg;
  if (ctx->msgId == SOCKTEST_RUN_MSG && ctx->srcSpec == FSMSPEC_SipTest) {
    // The message holds a pointer to the function, not the function itself. Such messages return
    // early and are not recorded.
    auto *pFn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(pMsg));
    (*pFn)(ctx);
    return;
  }
  SockRec r;
  r.msgId = ctx->msgId;
  r.src = FsmAddr{ctx->srcSpec, ctx->srcInd};
  const uint8_t *p = static_cast<const uint8_t *>(MsgBuf_getData(pMsg));
  r.payload.assign(p, p + pMsg->size);
  // Recorded before the hook runs, so the hook already finds the message in recs.
  SockTest::recs.push_back(r);
  if (SockTest::hook)
    SockTest::hook(ctx, pMsg);
}

namespace
{

void captureLog(const gchar *, GLogLevelFlags, const gchar *msg, gpointer)
{
  SockTest::logs.push_back(msg);
}

} // namespace

const FsmCfgEntry *SockTest::config()
{
  static const int32_t node0[] = {0};
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  return cfg;
}

void SockTest::SetUp()
{
  recs.clear();
  logs.clear();
  hook = nullptr;
  handler_ =
      g_log_set_handler(YV_LOG_DOMAIN, GLogLevelFlags(G_LOG_LEVEL_MASK), captureLog, nullptr);
  context_ = g_main_context_new();
  ASSERT_TRUE(fsm_start(config(), context_));
  // Let the instances come up.
  spin(20);
}

void SockTest::TearDown()
{
  // Cleared before the stop, so that a message handled during shutdown cannot call into a finished
  // test.
  hook = nullptr;
  fsm_stop();
  spin(10);
  g_main_context_unref(context_);
  g_log_remove_handler(YV_LOG_DOMAIN, handler_);
}

void SockTest::inJob(const std::function<void(FsmContext *)> &fn)
{
  bool done = false;
  std::function<void(FsmContext *)> wrapped = [&](FsmContext *ctx) {
    fn(ctx);
    done = true;
  };
  // Only this address is posted, so wrapped has to stay alive until the job has run; the pump
  // below waits for done.
  auto *pFn = &wrapped;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_SipTest, 0}, sizeof pFn);
  memcpy(MsgBuf_getData(pBuf), &pFn, sizeof pFn);
  ASSERT_TRUE(sys_postMsg(nullptr, SOCKTEST_RUN_MSG, FSMSPEC_SipTest, 0, FSMSPEC_SipTest, 0, pBuf));
  ASSERT_TRUE(pump([&] { return done; }));
}

bool SockTest::pump(const std::function<bool()> &pred, int timeoutMs)
{
  gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  while (!pred()) {
    if (g_get_monotonic_time() > end)
      return false;
    // Iterates without blocking, so the predicate and the deadline are checked again; it sleeps
    // only when there was nothing to dispatch.
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(200);
  }
  return true;
}

void SockTest::spin(int ms)
{
  gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(200);
  }
}

int SockTest::waitFor(uint32_t msgId, int n, int timeoutMs)
{
  int found = -1;
  pump(
      [&] {
        int seen = 0;
        for (size_t i = 0; i < recs.size(); i++) {
          // seen advances only on a matching id. With ids A, B, A and n = 1, the search for A
          // gives index 2.
          if (recs[i].msgId == msgId && seen++ == n) {
            found = int(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

int SockTest::count(uint32_t msgId) const
{
  int n = 0;
  for (const SockRec &r : recs)
    n += r.msgId == msgId;
  return n;
}

bool SockTest::logged(const std::string &prefix) const
{
  for (const std::string &l : logs)
    if (l.rfind(prefix, 0) == 0)
      return true;
  return false;
}

NetAddr loopback(int port, NetProto proto)
{
  NetAddr a;
  NetAddr_initAsIPv4(&a, 0x7f000001u, port, proto);
  return a;
}
