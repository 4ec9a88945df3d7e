#include "fsm_test_fixture.h"

namespace
{

struct Expiry {
  uint32_t msgId, srcSpec, size, value;
  int32_t srcInd;
  uint32_t atMs; // fsm_getTimeMs() when it ran
  std::thread::id thread;
};

class FsmTimerTest : public FsmTest
{
protected:
  void SetUp() override
  {
    FsmTest::SetUp();
    start();
    // SipStack to Ready, where every message reaches the hook.
    sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
    ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
    g_fsmHook = [this](FsmContext *ctx) {
      if (pending_) {
        pending_(ctx);
        pending_ = nullptr;
        return;
      }
      uint32_t value = *static_cast<uint32_t *>(MsgBuf_getData(ctx->pMsg));
      expiries_.push_back({ctx->msgId, ctx->srcSpec, ctx->pMsg->size, value, ctx->srcInd,
                           fsm_getTimeMs(), std::this_thread::get_id()});
      if (onExpiry_)
        onExpiry_(ctx, value);
    };
  }
  void TearDown() override
  {
    fsm_useManualClock(false);
    FsmTest::TearDown();
  }
  // Runs fn inside a job of SipStack-0.
  void inJob(std::function<void(FsmContext *)> fn)
  {
    pending_ = std::move(fn);
    sys_sendFarMsg(SIP_Log_Cmd, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
    ASSERT_TRUE(pump([this] { return !pending_; }));
  }

  std::vector<uint32_t> values() const
  {
    std::vector<uint32_t> v;
    for (const Expiry &e : expiries_)
      v.push_back(e.value);
    return v;
  }

  std::function<void(FsmContext *)> pending_;
  std::function<void(FsmContext *, uint32_t value)> onExpiry_;
  std::vector<Expiry> expiries_;
};

using Values = std::vector<uint32_t>;

// Values name the timers by their length in milliseconds.
TEST_F(FsmTimerTest, TestClockExpiresTimersInOrderAsItAdvances)
{
  fsm_useManualClock(true);
  uint32_t t0 = fsm_getTimeMs();
  inJob([](FsmContext *ctx) {
    fsm_startTimer(ctx, 100, SIP_Retrans_Timeout, 1000);
    fsm_startTimer(ctx, 50, SIP_Retrans_Timeout, 500);
    fsm_startTimer(ctx, 3200, SIP_Session_Timeout, 32000);
  });
  g_usleep(20 * 1000); // real time passing moves nothing
  drain();
  EXPECT_EQ(fsm_getTimeMs(), t0);
  EXPECT_TRUE(expiries_.empty());

  struct Step {
    uint32_t advanceMs;
    Values expected; // everything expired so far
  };
  const Step steps[] = {{499, {}},
                        {1, {500}},
                        {499, {500}},
                        {1, {500, 1000}},
                        {30999, {500, 1000}},
                        {1, {500, 1000, 32000}},
                        {100000, {500, 1000, 32000}}};
  uint32_t elapsed = 0;
  for (const Step &s : steps) {
    fsm_advanceClock(s.advanceMs);
    elapsed += s.advanceMs;
    EXPECT_EQ(fsm_getTimeMs() - t0, elapsed);
    EXPECT_EQ(values(), s.expected) << "after " << elapsed << " ms";
  }
  ASSERT_EQ(expiries_.size(), 3u);
  EXPECT_EQ(expiries_[0].msgId, uint32_t(SIP_Retrans_Timeout));
  EXPECT_EQ(expiries_[0].srcSpec, 0x00001u);
  EXPECT_EQ(expiries_[2].msgId, uint32_t(SIP_Session_Timeout));
  for (const Expiry &e : expiries_)
    EXPECT_EQ(e.atMs - t0, e.value) << "the clock reads the due time at each expiry";
}

// One long advance: each expiry runs before the clock moves on, so a timer restarted
// by an expiry (a doubling retransmission) fires within the same span, and one stopped
// by an earlier expiry does not.
TEST_F(FsmTimerTest, TestClockRunsEachExpiryBeforeTheNext)
{
  fsm_useManualClock(true);
  uint32_t t0 = fsm_getTimeMs();
  uint32_t doomed = 0;
  onExpiry_ = [&](FsmContext *ctx, uint32_t value) {
    if (value >= 500 && value <= 4000) // each doubles; the 8 s one is due after the span
      fsm_startTimer(ctx, value / 10 * 2, SIP_Retrans_Timeout, value * 2);
    if (value == 1000)
      fsm_stopTimer(ctx, doomed);
  };
  inJob([&](FsmContext *ctx) {
    fsm_startTimer(ctx, 50, SIP_Retrans_Timeout, 500);
    doomed = fsm_startTimer(ctx, 200, SIP_Ringing_Timeout, 7);
    fsm_startTimer(ctx, 0, SIP_Session_Timeout, 0);
  });
  fsm_advanceClock(10000);
  EXPECT_EQ(values(), (Values{0, 500, 1000, 2000, 4000}));
  const uint32_t due[] = {0, 500, 1500, 3500, 7500};
  for (size_t i = 0; i < expiries_.size() && i < 5; i++)
    EXPECT_EQ(expiries_[i].atMs - t0, due[i]);
  EXPECT_EQ(fsm_getTimeMs() - t0, 10000u);
  fsm_advanceClock(5500);
  EXPECT_EQ(values(), (Values{0, 500, 1000, 2000, 4000, 8000}));
}

TEST_F(FsmTimerTest, TestClockStopsTimersAndMovesPendingOnesBetweenClocks)
{
  uint32_t stopped = sys_startTimer(10, SIP_Retrans_Timeout, FSMSPEC_SipStack, 0, 1);
  sys_startTimer(1000, SIP_Retrans_Timeout, FSMSPEC_SipStack, 0, 2); // 10 s, real clock
  fsm_useManualClock(true);
  sys_stopTimer(stopped);
  fsm_advanceClock(9000);
  EXPECT_TRUE(expiries_.empty());
  fsm_advanceClock(1100);
  EXPECT_EQ(values(), (Values{2}));

  // Back on the real clock a pending timer keeps the time it had left.
  sys_startTimer(3, SIP_Retrans_Timeout, FSMSPEC_SipStack, 0, 3);
  fsm_advanceClock(10);
  fsm_useManualClock(false);
  EXPECT_EQ(values(), (Values{2}));
  ASSERT_TRUE(pump([this] { return expiries_.size() == 2; }));
  EXPECT_EQ(values(), (Values{2, 3}));
  // With the clock off an advance changes nothing.
  fsm_advanceClock(1000);
  EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING, "fsm_advanceClock:"));
}

// Another thread iterates the context: the advance runs there and returns when done.
TEST_F(FsmTimerTest, TestClockAdvanceFromAThreadThatDoesNotIterate)
{
  fsm_useManualClock(true);
  GMainLoop *pLoop = g_main_loop_new(context_, FALSE);
  std::thread::id loopThread;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    g_main_loop_run(pLoop);
  });
  sys_startTimer(50, SIP_Retrans_Timeout, FSMSPEC_SipStack, 0, 500);
  sys_startTimer(100, SIP_Retrans_Timeout, FSMSPEC_SipStack, 0, 1000);
  while (!g_main_loop_is_running(pLoop))
    g_usleep(1000);
  fsm_advanceClock(600);
  EXPECT_EQ(values(), (Values{500}));
  fsm_advanceClock(400);
  EXPECT_EQ(values(), (Values{500, 1000}));
  g_main_loop_quit(pLoop);
  runner.join();
  g_main_loop_unref(pLoop);
  for (const Expiry &e : expiries_)
    EXPECT_EQ(e.thread, loopThread);
}

TEST_F(FsmTimerTest, ExpiryCarriesTheUserValueFromFsmTimer)
{
  uint32_t id = 0;
  inJob([&](FsmContext *ctx) { id = fsm_startTimer(ctx, 1, SIP_Retrans_Timeout, 0xfeedbeef); });
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(pump([this] { return expiries_.size() == 1; }));
  EXPECT_EQ(expiries_[0].msgId, uint32_t(SIP_Retrans_Timeout));
  EXPECT_EQ(expiries_[0].srcSpec, 0x00001u);
  EXPECT_EQ(expiries_[0].srcInd, 0);
  EXPECT_EQ(expiries_[0].size, 4u);
  EXPECT_EQ(expiries_[0].value, 0xfeedbeefu);
}

TEST_F(FsmTimerTest, ZeroTicksExpireAtTheNextIteration)
{
  inJob([](FsmContext *ctx) { fsm_startTimer(ctx, 0, SIP_Session_Timeout, 7); });
  // One iteration dispatches the time-out (posting the expiry), the next the message.
  for (int i = 0; i < 4 && expiries_.empty(); i++)
    g_main_context_iteration(context_, FALSE);
  ASSERT_EQ(expiries_.size(), 1u);
  EXPECT_EQ(expiries_[0].value, 7u);
}

TEST_F(FsmTimerTest, StoppedBeforeExpiryNothingArrives)
{
  uint32_t id = 0;
  inJob([&](FsmContext *ctx) { id = fsm_startTimer(ctx, 2, SIP_Retrans_Timeout, 1); });
  inJob([&](FsmContext *ctx) {
    fsm_stopTimer(ctx, id);
    fsm_stopTimer(ctx, 0); // ignored
  });
  EXPECT_FALSE(pump([this] { return !expiries_.empty(); }, 100));
}

// The expiry is queued already when the owner stops the timer: it still arrives, and
// the machine must accept it late.
TEST_F(FsmTimerTest, StoppedAfterExpiryStillDelivers)
{
  uint32_t id = 0;
  inJob([&](FsmContext *ctx) { id = fsm_startTimer(ctx, 1, SIP_Retrans_Timeout, 5); });
  g_usleep(30 * 1000);
  // One iteration: the process queue is empty, so only the expired time-out runs and
  // queues its message.
  g_main_context_iteration(context_, FALSE);
  ASSERT_TRUE(expiries_.empty());
  sys_stopTimer(id);
  ASSERT_TRUE(pump([this] { return expiries_.size() == 1; }));
  EXPECT_EQ(expiries_[0].value, 5u);
}

TEST_F(FsmTimerTest, TimersFromAnotherThreadAndPendingAtStop)
{
  uint32_t id = 0;
  std::thread([&] { id = sys_startTimer(1, SIP_Ringing_Timeout, FSMSPEC_SipStack, 0, 3); }).join();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pump([this] { return expiries_.size() == 1; }));
  EXPECT_EQ(expiries_[0].value, 3u);
  // A long timer left pending is cancelled by the stop (nothing leaks, nothing fires later).
  EXPECT_NE(sys_startTimer(100000, SIP_Ringing_Timeout, FSMSPEC_SipStack, 0, 4), 0u);
  stop();
  EXPECT_EQ(sys_startTimer(1, SIP_Ringing_Timeout, FSMSPEC_SipStack, 0, 4), 0u);
  EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING, "sys_startTimer:"));
}

} // namespace
