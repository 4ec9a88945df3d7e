/*
 * Checks the exact trace text the runtime writes for a species whose trace flags are set. Each
 * test starts the runtime, sets flags, sends messages from outside and compares what was written.
 * Output arrives by two routes: task, state, timer and buffer lines go to stdout, which gtest
 * captures, while send and receive lines go to the debug log that the fixture collects. The order
 * between the two routes is therefore not checked, only the order within each.
 */
#include "fsm_test_fixture.h"

namespace
{

// Renders an address with %p so that expected lines can name buffers whose addresses differ from
// run to run.
std::string ptr(const void *p)
{
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

// Picks the trace lines out of the captured log in their original order; other debug messages and
// other levels are dropped.
std::vector<std::string> debugLines()
{
  std::vector<std::string> out;
  for (auto &l : FsmTest::logs())
    if (l.level == G_LOG_LEVEL_DEBUG && l.text.rfind("fsm-", 0) == 0)
      out.push_back(l.text);
  return out;
}

using Lines = std::vector<std::string>;

TEST_F(FsmTest, TraceLinesOfTasksStatesSendsReceivesAndTimers)
{
  start();
  // The lower-case name is accepted for SipStack. The flags are set before the context is first
  // iterated, so the resetTask lines, which appear during the pump below, are traced as well.
  EXPECT_TRUE(fsm_setSpecTrace("sipstack", 0x0080 | 0x0100 | 0x0600 | 0x3000 | 0x4000));
  uint32_t timerId = 0;
  g_fsmHook = [&](FsmContext *ctx) {
    // The hook is shared by the species, so other machines must leave before they add sends or
    // timers of their own.
    if (ctx->specId != FSMSPEC_SipStack)
      return;
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipUa, 0, nullptr);
    // A tick is 10 ms, so 150 ticks are traced as 1.50 sec. The timer is stopped in the same job
    // and never expires.
    timerId = fsm_startTimer(ctx, 150, SIP_Retrans_Timeout, 0);
    fsm_stopTimer(ctx, timerId);
  };
  testing::internal::CaptureStdout();
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  // The two events are SIP_Config_Req at SipStack and SIP_Int_Config_Req at SipUa.
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 2; }));
  g_fsmHook = nullptr;
  // Stopping has to come before the captured text is fetched, since the expected output ends with
  // the destructTask lines.
  stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "fsm-A: SipStack-0 resetTask start\n"
                 "fsm-A: SipStack-0 resetTask end\n"
                 "fsm-T: SipStack-0 startTimer SIP_Retrans_Timeout 1.50 sec\n"
                 "fsm-T: SipStack-0 stopTimer " +
                     std::to_string(timerId) +
                     "\n"
                     "fsm-X: SipStack-0 Idle->Ready SIP_Config_Req\n"
                     "fsm-A: SipStack-0 destructTask start\n"
                     "fsm-A: SipStack-0 destructTask end\n");
  // SipUa is not traced: its receive does not show.
  EXPECT_EQ(debugLines(), (Lines{"fsm-R: SipStack-0 <- G2FSM-0 [ ] SIP_Config_Req",
                                 "fsm-S: SipStack-0 -> SipUa-0  SIP_Int_Config_Req"}));
}

TEST_F(FsmTest, TraceLinesOfBuffers)
{
  start();
  // Lets the start-up work run before capturing begins, so that only the buffer handling is
  // compared.
  drain();
  EXPECT_TRUE(fsm_setSpecTrace("SipStack", 0x0800 | 0x0600 | 0x3000));
  MsgBuf *got = nullptr, *cur = nullptr;
  g_fsmHook = [&](FsmContext *ctx) {
    // The self-sent message reaches the hook too, in Ready; without this check it would overwrite
    // cur and got and send again.
    if (ctx->msgId != SIP_Config_Req)
      return;
    cur = ctx->pMsg;
    // Keeping the buffer makes the hook responsible for returning it, so the expected output has
    // one return for SIP_Config_Req.
    fsm_keepMsgBuf(ctx);
    fsm_returnMsgBuf(ctx, ctx->pMsg);
    got = fsm_getBuf(ctx, 12);
    // Sending gives the buffer away. The hook does not return it; its return is traced after
    // SIP_Reset_To_Idle_Cnf has been handled.
    fsm_sendQuickSelfMsg(ctx, SIP_Reset_To_Idle_Cnf, got);
  };
  testing::internal::CaptureStdout();
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 2; }));
  drain();
  g_fsmHook = nullptr;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "fsm-P: SipStack-0 Keep msg buffer\n"
                 "fsm-P: SipStack-0 returnMsgBuf SIP_Config_Req [" +
                     ptr(cur) + "]\nfsm-P: SipStack-0 getBuf(12)(12)[" + ptr(got) +
                     "]\n"
                     "fsm-P: SipStack-0 returnMsgBuf SIP_Reset_To_Idle_Cnf [" +
                     ptr(got) + "]\n");
  EXPECT_EQ(
      debugLines(),
      (Lines{"fsm-R: SipStack-0 <- G2FSM-0 [ ] SIP_Config_Req [" + ptr(cur) + "]",
             "fsm-S: SipStack-0 -> SipStack-0  SIP_Reset_To_Idle_Cnf [" + ptr(got) + "]",
             "fsm-R: SipStack-0 <- SipStack-0 [I] SIP_Reset_To_Idle_Cnf [" + ptr(got) + "]"}));
}

TEST_F(FsmTest, TraceFlagsOfAnUnknownSpeciesAreRefused)
{
  start();
  EXPECT_FALSE(fsm_setSpecTrace("NoSuchSpecies", 0xffff));
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "Could not find the SPECIE for fsm: NoSuchSpecies"));
}

} // namespace

namespace
{

static_assert(std::is_same_v<decltype(SpecDesc::traceFlags), std::atomic<uint16_t>> &&
                  std::is_same_v<decltype(SpecDesc::traceInst), std::atomic<uint16_t>>,
              "trace flags are written from other threads while the protocol thread reads them");

// Trace levels change from another thread while the machines run; the last setting
// holds for the next message.
TEST_F(FsmTest, TraceFlagsSetFromAnotherThreadWhileMachinesRun)
{
  start();
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
  std::atomic<bool> done{false};
  std::thread setter([&] {
    // Only the parity of i counts: even rounds clear the flags, odd ones set receive tracing, so
    // wrapping at 65536 is harmless.
    for (uint16_t i = 0; !done; i++)
      fsm_setSpecTrace("SipStack", (i & 1) ? FSM_TRACE_RECV : 0);
  });
  for (int i = 0; i < 200; i++) {
    sys_sendFarMsg(SIP_Log_Cmd, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
    drain();
  }
  done = true;
  // The other writer must have ended before the final settings, or a late write could replace
  // them.
  setter.join();
  fsm_setSpecTrace("SipStack", 0);
  // Drops the unpredictable number of lines from the concurrent phase, so the checks below see
  // just their own message.
  logs().clear();
  sys_sendFarMsg(SIP_Log_Cmd, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  drain();
  EXPECT_TRUE(debugLines().empty());
  fsm_setSpecTrace("SipStack", FSM_TRACE_RECV);
  sys_sendFarMsg(SIP_Log_Cmd, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  drain();
  EXPECT_EQ(debugLines(), (Lines{"fsm-R: SipStack-0 <- G2FSM-0 [ ] SIP_Log_Cmd"}));
}

} // namespace
