#include "fsm_test_fixture.h"

#include <atomic>
#include <thread>

namespace
{

using Events = std::vector<std::string>;

TEST_F(FsmTest, MessagesPostedBeforeStartupRunAfterEveryResetTask)
{
  g_fsmInitSends = true; // what a resetTask sends to its own process runs first
  start();
  // Posted before the start-up idle has created the instances.
  ASSERT_TRUE(sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr));
  EXPECT_EQ(g_fsmResets, 0);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 2; }));
  // Species in module and index order (SipDialog 0x40004, SipUa 0x40005, SipStack 0x40007),
  // instances from 0.
  EXPECT_EQ(g_fsmResetOrder,
            (Events{"SipDialog-0", "SipDialog-1", "SipDialog-2", "SipUa-0", "SipStack-0"}));
  EXPECT_EQ(g_fsmEvents, (Events{"SipUa-0 SIP_Prov_Ind [I] SipStack-0",
                                 "SipStack-0 SIP_Config_Req [ ] G2FSM-0"}));
  stop();
  EXPECT_EQ(g_fsmDestructs, 5);
}

// One queued message and everything its job sends within the process run before the
// next queued message; quick self messages come first, the last one sent first.
TEST_F(FsmTest, RunToCompletionOrderWithQuickSelfMessages)
{
  start();
  g_fsmHook = [](FsmContext *ctx) {
    if (ctx->specId == FSMSPEC_SipStack && ctx->msgId == SIP_Config_Req) {
      fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipUa, 0, nullptr);
      fsm_sendMsg(ctx, SIP_Config_Req, FSMSPEC_SipDialog, 2, nullptr);
      fsm_sendQuickSelfMsg(ctx, SIP_Log_Cmd, nullptr);
      fsm_sendQuickSelfMsg(ctx, SIP_Prov_Ind, nullptr);
    }
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  sys_sendFarMsg(SIP_Invite_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 6; }));
  EXPECT_EQ(g_fsmEvents, (Events{
                             "SipStack-0 SIP_Config_Req [ ] G2FSM-0",
                             "SipStack-0 SIP_Prov_Ind [I] SipStack-0",
                             "SipStack-0 SIP_Log_Cmd [I] SipStack-0",
                             "SipUa-0 SIP_Int_Config_Req [I] SipStack-0",
                             "SipDialog-2 SIP_Config_Req [I] SipStack-0",
                             "SipStack-0 SIP_Invite_Req [ ] G2FSM-0",
                         }));
}

// A process source runs a bounded batch of queued messages per dispatch, so that another
// source of its priority (a media socket) is served between batches; the order stays.
TEST_F(FsmTest, QueuedMessagesRunInBoundedBatchesBetweenOtherSources)
{
  start();
  ASSERT_TRUE(pump([] { return g_fsmResets > 0; }));
  drain();
  g_fsmEvents.clear();
  const size_t kMessages = 3 * FSM_DISPATCH_BATCH + 10;
  for (size_t i = 0; i < kMessages; i++)
    ASSERT_TRUE(sys_sendFarMsg(i % 2 ? SIP_Invite_Req : SIP_Config_Req, FSMSPEC_SipStack, 0,
                               FSMSPEC_G2FSM, 0, nullptr));
  std::vector<size_t> seen; // messages run when the other source ran
  GSource *other = g_idle_source_new();
  g_source_set_priority(other, FSM_SOURCE_PRIORITY);
  g_source_set_callback(
      other,
      [](gpointer p) -> gboolean {
        static_cast<std::vector<size_t> *>(p)->push_back(g_fsmEvents.size());
        return G_SOURCE_CONTINUE;
      },
      &seen, nullptr);
  g_source_attach(other, context_);
  for (int i = 0; i < 5; i++)
    g_main_context_iteration(context_, FALSE);
  g_source_destroy(other);
  g_source_unref(other);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<size_t>(seen.begin(), seen.begin() + 4),
            (std::vector<size_t>{FSM_DISPATCH_BATCH, 2 * FSM_DISPATCH_BATCH, 3 * FSM_DISPATCH_BATCH,
                                 kMessages}));
  ASSERT_EQ(g_fsmEvents.size(), kMessages);
  for (size_t i = 0; i < kMessages; i++)
    ASSERT_EQ(g_fsmEvents[i], i % 2 ? "SipStack-0 SIP_Invite_Req [ ] G2FSM-0"
                                    : "SipStack-0 SIP_Config_Req [ ] G2FSM-0")
        << i;
}

// The connection handler's process is another queue, even on the same main context.
TEST_F(FsmTest, MessageBetweenProcessesGoesThroughTheQueue)
{
  start();
  g_fsmHook = [](FsmContext *ctx) {
    if (ctx->specId == FSMSPEC_connhandler && ctx->msgId == SIP_Config_Req) {
      fsm_sendMsg(ctx, SIP_Config_Cnf, FSMSPEC_SipTrnsp, 0, nullptr);
      fsm_sendMsg(ctx, SIP_Config_Rej, FSMSPEC_connhandler, 0, nullptr);
    }
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_connhandler, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 3; }));
  EXPECT_EQ(g_fsmEvents, (Events{
                             "connhandler-0 SIP_Config_Req [ ] G2FSM-0",
                             "connhandler-0 SIP_Config_Rej [I] connhandler-0",
                             "SipTrnsp-0 SIP_Config_Cnf [ ] connhandler-0",
                         }));
}

// A job that iterates the main context lets queued messages run inside it; the
// interrupted message is still its own afterwards and is freed once.
TEST_F(FsmTest, JobIteratingTheContextRunsQueuedMessagesInside)
{
  start();
  bool nestedDone = false, restored = false;
  g_fsmHook = [&](FsmContext *ctx) {
    if (ctx->specId != FSMSPEC_SipStack || ctx->msgId != SIP_Config_Req)
      return;
    MsgBuf *mine = ctx->pMsg;
    sys_sendFarMsg(SIP_Int_Config_Req, FSMSPEC_SipUa, 0, FSMSPEC_G2FSM, 0, nullptr);
    for (int i = 0; i < 10 && g_fsmEvents.size() < 2; i++)
      g_main_context_iteration(fsm_getMainContext(ctx), FALSE);
    nestedDone = g_fsmEvents.size() == 2;
    restored = ctx->pMsg == mine && ctx->msgId == SIP_Config_Req &&
               ctx->specId == FSMSPEC_SipStack && ctx->srcSpec == FSMSPEC_G2FSM && ctx->bHeld;
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                 sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 8));
  ASSERT_TRUE(pump([&] { return nestedDone; }));
  EXPECT_TRUE(restored);
  EXPECT_EQ(g_fsmEvents, (Events{"SipStack-0 SIP_Config_Req [ ] G2FSM-0",
                                 "SipUa-0 SIP_Int_Config_Req [ ] G2FSM-0"}));
}

struct BadAddr {
  const char *what;
  uint32_t spec;
  int32_t ind;
};

const BadAddr kBadAddrs[] = {
    {"past HighInd", FSMSPEC_SipDialog, 3},
    {"instance -1", FSMSPEC_SipStack, -1},
    {"unconfigured SipTest", FSMSPEC_SipTest, 0},
    {"unconfigured FSM_TIMER", FSMSPEC_FSM_TIMER, 0},
    {"species index past its module", 0x40020u, 0},
    {"module 12", 0xc0000u, 0},
    {"no species", FSM_SPEC_NONE, 0},
};

TEST_F(FsmTest, MessagesToInvalidAddressesAreFreedAndLogged)
{
  start();
  drain();
  for (const BadAddr &b : kBadAddrs) {
    SCOPED_TRACE(b.what);
    logs().clear();
    // From outside, with a buffer that must not leak.
    MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 32);
    EXPECT_FALSE(sys_sendFarMsg(SIP_Config_Req, b.spec, b.ind, FSMSPEC_G2FSM, 0, pBuf));
    EXPECT_TRUE(
        loggedPrefix(G_LOG_LEVEL_WARNING, "F sys_sendFarMsg: Destination address is not valid."));
    // From inside a job, forwarding the current message.
    bool sent = true;
    g_fsmHook = [&](FsmContext *ctx) {
      sent = fsm_sendMsg(ctx, SIP_Bye_Req, b.spec, b.ind, ctx->pMsg);
    };
    sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipUa, 0, FSMSPEC_G2FSM, 0, nullptr);
    drain();
    g_fsmHook = nullptr;
    EXPECT_FALSE(sent);
    EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING,
                             "F fsm_sendMsgWithPriority: Invalid destination address:"));
    // Back to Idle for the next round.
    sys_sendFarMsg(SIP_Reset_To_Idle_Req, FSMSPEC_SipUa, 0, FSMSPEC_G2FSM, 0, nullptr);
    drain();
  }
  for (auto &e : g_fsmEvents)
    EXPECT_EQ(e.find("SIP_Bye_Req"), std::string::npos) << e;
}

TEST_F(FsmTest, SendingTheCurrentMessageOnHandsItOver)
{
  start();
  MsgBuf *seen[2] = {};
  g_fsmHook = [&](FsmContext *ctx) {
    if (ctx->specId == FSMSPEC_SipStack) {
      seen[0] = ctx->pMsg;
      strcpy(static_cast<char *>(MsgBuf_getData(ctx->pMsg)), "payload");
      fsm_sendMsg(ctx, SIP_Invite_Req, FSMSPEC_SipUa, 0, ctx->pMsg);
      EXPECT_EQ(ctx->pMsg, nullptr);
    } else if (ctx->msgId == SIP_Invite_Req) {
      seen[1] = ctx->pMsg;
      EXPECT_STREQ(static_cast<char *>(MsgBuf_getData(ctx->pMsg)), "payload");
    }
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipUa, 0, FSMSPEC_G2FSM, 0, nullptr); // SipUa to Ready
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                 sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 16));
  ASSERT_TRUE(pump([&] { return seen[1] != nullptr && seen[0] != nullptr; }));
  EXPECT_EQ(seen[0], seen[1]); // the same buffer, freed once by the runtime (ASan checks)
}

TEST_F(FsmTest, KeepTwiceIsReportedAndAKeptBufferIsReturnedByItsOwner)
{
  start();
  g_fsmHook = [](FsmContext *ctx) {
    fsm_keepMsgBuf(ctx);
    fsm_keepMsgBuf(ctx);
    fsm_returnMsgBuf(ctx, ctx->pMsg);
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "F keepMsgBuf called twice,or buffer already sent"));
}

TEST_F(FsmTest, ReturningAnotherSpeciesBufferIsRefused)
{
  start();
  MsgBuf *foreign = sys_getBuf(FsmAddr{FSMSPEC_SipUa, 0}, 8);
  g_fsmHook = [&](FsmContext *ctx) { fsm_returnMsgBuf(ctx, foreign); };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "F Pool return other FSMs buffer or return twice. self: "
                                        "(262151-SipStack:0) dest: (262149-SipUa)"));
  EXPECT_EQ(foreign->magic, MSGBUF_MAGIC); // not freed
  sys_freeBuf(foreign);
}

TEST_F(FsmTest, UnhandledMessagesReachTheCommonStateThenTheReport)
{
  start();
  // Idle does not handle SIP_Bye_Req; Common does not either.
  sys_sendFarMsg(SIP_Bye_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  // Common handles SIP_Reset_To_Idle_Req for every state.
  sys_sendFarMsg(SIP_Reset_To_Idle_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  // Ignored in Common: no report.
  sys_sendFarMsg(SIP_Reset_To_Idle_Cnf, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  // A species without Common reports directly (Portalloc is never entered, Active records).
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
  drain();
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "E UNEXPECTED MESSAGE!: SIP_Bye_Req (SipStack(0))"));
  EXPECT_FALSE(loggedPrefix(G_LOG_LEVEL_DEBUG, "E UNEXPECTED MESSAGE!: SIP_Reset_To_Idle_Cnf"));
  EXPECT_EQ(g_fsmEvents, Events{"SipStack-0 SIP_Reset_To_Idle_Req [ ] G2FSM-0"});
}

// Eight threads post while the protocol thread runs its own main loop.
TEST_F(FsmTest, CrossThreadPostsArriveExactlyOnceInPerThreadOrder)
{
  constexpr int kThreads = 8, kPerThread = 2000;
  GMainLoop *loop = g_main_loop_new(context_, FALSE);
  start();
  std::vector<int> next(kThreads, 0);
  std::atomic<int> total{0};
  std::atomic<int> errors{0};
  g_fsmHook = [&](FsmContext *ctx) {
    total++;
    if (ctx->msgId == SIP_Config_Req)
      return;
    auto *p = static_cast<int32_t *>(MsgBuf_getData(ctx->pMsg));
    if (ctx->pMsg->size != 8 || p[0] < 0 || p[0] >= kThreads || p[1] != next[p[0]])
      errors++;
    else
      next[p[0]]++;
  };
  // SipStack to Ready first, so that every later message reaches the hook.
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  std::thread protocol([&] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context_);
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++)
    posters.emplace_back([t] {
      for (int i = 0; i < kPerThread; i++) {
        MsgBuf *b = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 8);
        auto *p = static_cast<int32_t *>(MsgBuf_getData(b));
        p[0] = t;
        p[1] = i;
        sys_sendFarMsg(SIP_Invite_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, b);
      }
    });
  for (auto &th : posters)
    th.join();
  gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (total.load() < kThreads * kPerThread + 1 && g_get_monotonic_time() < end)
    g_usleep(1000);
  // Stop on the protocol thread, then end its loop.
  g_main_context_invoke(
      context_,
      [](gpointer p) -> gboolean {
        fsm_stop();
        g_main_loop_quit(static_cast<GMainLoop *>(p));
        return G_SOURCE_REMOVE;
      },
      loop);
  protocol.join();
  started_ = false;
  g_main_loop_unref(loop);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(total.load(), kThreads * kPerThread + 1);
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(next[t], kPerThread);
}

// A burst of posts wakes the context once; a post that comes while the loop sleeps in its
// poll must still wake it, burst after burst.
TEST_F(FsmTest, EveryBurstOfPostsWakesTheSleepingLoop)
{
  constexpr int kBursts = 300, kPerBurst = 5;
  GMainLoop *loop = g_main_loop_new(context_, FALSE);
  start();
  std::atomic<int> handled{0};
  g_fsmHook = [&](FsmContext *) { handled++; };
  // SipStack to Ready first, so that every later message reaches the hook.
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  std::thread protocol([&] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context_);
  });
  int late = 0;
  for (int b = 0; b < kBursts && late == 0; b++) {
    // Now and then the loop has surely gone to sleep before the burst.
    if (b % 10 == 0)
      g_usleep(2000);
    for (int i = 0; i < kPerBurst; i++)
      sys_sendFarMsg(SIP_Invite_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
    gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (handled.load() < 1 + (b + 1) * kPerBurst && g_get_monotonic_time() < end)
      g_usleep(50);
    late += handled.load() < 1 + (b + 1) * kPerBurst;
  }
  g_main_context_invoke(
      context_,
      [](gpointer p) -> gboolean {
        fsm_stop();
        g_main_loop_quit(static_cast<GMainLoop *>(p));
        return G_SOURCE_REMOVE;
      },
      loop);
  protocol.join();
  started_ = false;
  g_main_loop_unref(loop);
  EXPECT_EQ(late, 0);
}

TEST_F(FsmTest, AfterStopSendsAreFreedAndLoggedAndQueuedMessagesFreed)
{
  start();
  drain();
  // Queued, never dispatched: freed by the stop (the leak checker sees any loss).
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                 sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 100));
  stop();
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 10);
  EXPECT_FALSE(sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, pBuf));
  EXPECT_FALSE(sys_postMsg(nullptr, SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                           sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 10)));
  EXPECT_TRUE(
      loggedPrefix(G_LOG_LEVEL_WARNING, "F sys_sendFarMsg: Destination address is not valid."));
  EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING, "sys_postMsg: "));
  drain();
  EXPECT_TRUE(g_fsmEvents.empty());
}

} // namespace
