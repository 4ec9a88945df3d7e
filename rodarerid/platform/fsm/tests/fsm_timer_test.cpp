#include "fsm_test_fixture.h"

namespace
{

struct Expiry {
  uint32_t msgId, srcSpec, size, value;
  int32_t srcInd;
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
      expiries_.push_back({ctx->msgId, ctx->srcSpec, ctx->pMsg->size,
                           *static_cast<uint32_t *>(MsgBuf_getData(ctx->pMsg)), ctx->srcInd});
    };
  }
  // Runs fn inside a job of SipStack-0.
  void inJob(std::function<void(FsmContext *)> fn)
  {
    pending_ = std::move(fn);
    sys_sendFarMsg(SIP_Log_Cmd, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
    ASSERT_TRUE(pump([this] { return !pending_; }));
  }

  std::function<void(FsmContext *)> pending_;
  std::vector<Expiry> expiries_;
};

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
