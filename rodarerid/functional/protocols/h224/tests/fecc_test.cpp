// The far-end camera control service: actions, continue timing, received requests and
// capabilities, two services talking to each other, and start/stop cycles.
#include "h224_test_util.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace H224Stack;

namespace
{

// One end of a call as the service's callbacks see it. Its address is the callback user pointer,
// so a Peer must keep its place and outlive its service.
struct Peer {
  FeccService *s = nullptr;
  std::deque<Bytes> sent;
  int capsCalls = 0;
  // Minus one marks values not yet reported, which the checks can tell from the 0 and 1 that the
  // callback delivers.
  int caps[3] = {-1, -1, -1};
};

void onSend(const uint8_t *p, uint32_t n, void *pUser)
{
  // The octets are copied, so the queue does not depend on the buffer behind p.
  static_cast<Peer *>(pUser)->sent.emplace_back(p, p + n);
}

void onCaps(int pan, int tilt, int zoom, void *pUser)
{
  Peer *peer = static_cast<Peer *>(pUser);
  peer->capsCalls++;
  peer->caps[0] = pan, peer->caps[1] = tilt, peer->caps[2] = zoom;
}

class FeccTest : public H224TestBase
{
protected:
  void SetUp() override
  {
    H224TestBase::SetUp();
    for (Peer &p : peers_)
      p.s = ruxfecc_new(context_, onSend, onCaps, nullptr, &p);
  }
  void TearDown() override
  {
    // The services go before the base class drops its reference to the context they were made
    // with. The free takes the pointer's address and must leave it null.
    for (Peer &p : peers_) {
      ruxfecc_stop_service(p.s);
      ruxfecc_free(&p.s);
      EXPECT_EQ(p.s, nullptr);
    }
    H224TestBase::TearDown();
  }
  // The H.281 content of the FECC frames sent so far by peer 0, taken out of its queue.
  std::vector<Bytes> takeFecc(Peer &p)
  {
    // Octet 7 is the client and the H.281 content starts after nine header octets, so the 12-octet
    // pan-right start yields 01 C0 00. Client-management frames are discarded, because the whole
    // queue is cleared, and the length test keeps f[7] within the frame.
    std::vector<Bytes> out;
    for (const Bytes &f : p.sent)
      if (f.size() > 9 && f[7] == 0x01)
        out.emplace_back(f.begin() + 9, f.end());
    p.sent.clear();
    return out;
  }
  // Delivers queued frames both ways until both queues are empty.
  void exchange()
  {
    // The round limit ends the loop even if the two services kept answering each other.
    for (int round = 0; round < 20 && (!peers_[0].sent.empty() || !peers_[1].sent.empty());
         round++) {
      for (int i = 0; i < 2; i++) {
        std::deque<Bytes> q;
        // Taking the queue out first means each frame is delivered once, whatever the receiver
        // sends meanwhile. Answers of peer 1 to peer 0 still go out in this round, while those of
        // peer 0 wait for the next.
        q.swap(peers_[i].sent);
        for (const Bytes &f : q)
          ruxfecc_receive_buffer(peers_[1 - i].s, f.data(), uint32_t(f.size()));
      }
    }
  }
  Peer peers_[2];
};

TEST_F(FeccTest, PanRightStartContinuesAndStops)
{
  Peer &a = peers_[0];
  // The six arguments are pairs of axis and direction for pan, tilt and zoom. Pan and right set
  // 0x80 and 0x40, giving the 0xC0 checked below.
  ruxfecc_start_action(a.s, 1, 1, 0, 0, 0, 0); // starts the service too
  ASSERT_GE(a.sent.size(), 2u);
  // The client list must precede the first action on the wire.
  EXPECT_EQ(a.sent[0], frameOf(0, {0x01, 0x00, 0x01, 0x01}));
  EXPECT_EQ(a.sent[1],
            (Bytes{0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0xC0, 0x00}));
  a.sent.clear();
  ruxfecc_start_action(a.s, 1, 1, 0, 0, 0, 0); // the same values: nothing new
  EXPECT_TRUE(takeFecc(a).empty());
  h224_advanceClock(200);
  // A running action repeats as a continue every 50 ms, so 200 ms bring four. Continues carry no
  // timeout octet and are two octets long, against three for a start.
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>(4, Bytes{0x02, 0xC0})));
  ruxfecc_stop_action(a.s);
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>{Bytes{0x03, 0xC0}}));
  h224_advanceClock(500);
  EXPECT_TRUE(takeFecc(a).empty());
  // After a stop the same values start again.
  ruxfecc_start_action(a.s, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>{Bytes{0x01, 0xC0, 0x00}}));
  // A different action needs no stop first: a new start goes out in place of a stop and start
  // pair.
  ruxfecc_start_action(a.s, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>{Bytes{0x01, 0x20, 0x00}}));
  h224_advanceClock(50);
  // Exactly one continue, with the new motion 0x20, shows that the timer of the pan action does
  // not run on beside the new one.
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>{Bytes{0x02, 0x20}}));
}

TEST_F(FeccTest, StopServiceEndsTheMoveAndALaterStopActionOnlyLogs)
{
  Peer &a = peers_[0];
  ruxfecc_start_service(a.s);
  ruxfecc_start_action(a.s, 0, 0, 0, 0, 1, 1);
  a.sent.clear();
  ruxfecc_stop_service(a.s);
  h224_advanceClock(500);
  // The queue was emptied before the stop, so this also shows that stopping the service sends no
  // stop-action frame of its own.
  EXPECT_TRUE(a.sent.empty());
  ruxfecc_stop_action(a.s);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_EQ(logCount("ruxfecc_stop_action: the service is not started"), 1);
  // The call is refused before it reaches the engine, which would otherwise have counted and
  // logged a dropped packet.
  EXPECT_EQ(logCount("pkt while not ready"), 0);
  // Restarting lists the camera client once, and the remembered action is gone.
  ruxfecc_start_service(a.s);
  EXPECT_EQ(a.sent.front(), frameOf(0, {0x01, 0x00, 0x01, 0x01}));
  a.sent.clear();
  ruxfecc_start_action(a.s, 0, 0, 0, 0, 1, 1);
  // Zoom and in give 0x08 + 0x04 = 0x0C. Had the old action been remembered, these equal values
  // would have sent nothing.
  EXPECT_EQ(takeFecc(a), (std::vector<Bytes>{Bytes{0x01, 0x0C, 0x00}}));
}

TEST_F(FeccTest, TwoServicesExchangeListsAndCapabilities)
{
  Peer &a = peers_[0], &b = peers_[1];
  ruxfecc_start_service(a.s);
  // The list sent by a is still in its queue; nothing moves between the peers until exchange()
  // runs.
  EXPECT_FALSE(ruxfecc_has_client_list(b.s));
  ruxfecc_start_service(b.s);
  exchange();
  EXPECT_TRUE(ruxfecc_has_client_list(a.s));
  EXPECT_TRUE(ruxfecc_has_client_list(b.s));
  // A caps command from a reaches b, whose 0x1F answer reaches a's callback.
  Bytes cmd = frameOf(0, {0x02, 0xFF, 0x01});
  ruxfecc_receive_buffer(b.s, cmd.data(), uint32_t(cmd.size()));
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent.front(), frameOf(0, {0x02, 0x00, 0x01, 0x1F}));
  exchange();
  EXPECT_EQ(a.capsCalls, 1);
  // The answer 0x1F names no video source, so the callback reports no pan, tilt or zoom. Zero
  // differs from the initial -1, which proves that the values were written.
  EXPECT_EQ(a.caps[0], 0);
  EXPECT_EQ(a.caps[1], 0);
  EXPECT_EQ(a.caps[2], 0);
  // Nothing further is asked on the timers: neither side lists extra capabilities.
  h224_advanceClock(8000);
  EXPECT_TRUE(a.sent.empty());
  EXPECT_TRUE(b.sent.empty());

  // A move from a is announced at b.
  testing::internal::CaptureStdout();
  ruxfecc_start_action(a.s, 0, 0, 1, 1, 0, 0);
  exchange();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Received FECC action\n");
  EXPECT_EQ(logCount("rx(): received ACTION tilt up"), 1);
  // This shorter text also matches the tilt-up line, so a count of one means that no other action
  // was logged.
  EXPECT_EQ(logCount("rx(): received ACTION"), 1);
  ruxfecc_stop_action(a.s);
  exchange();
}

TEST_F(FeccTest, MalformedCapabilitiesAreDropped)
{
  Peer &a = peers_[0];
  ruxfecc_start_service(a.s);
  // The source octet 0x70 opens a name, but "ab" has no closing zero, so the whole message is
  // refused and the callback is not called.
  Bytes caps = frameOf(0, {0x02, 0x00, 0x01, 0x1F, 0x70, 'a', 'b'});
  ruxfecc_receive_buffer(a.s, caps.data(), uint32_t(caps.size()));
  EXPECT_EQ(a.capsCalls, 0);
  EXPECT_EQ(logCount("rx_caps(): malformed capabilities frame"), 1);
  // Source 7 is named "cam", ends its name with a zero, and has 0xE0 as its abilities: 0x80 pan,
  // 0x40 tilt and 0x20 zoom.
  Bytes named = frameOf(0, {0x02, 0x00, 0x01, 0x1F, 0x74, 'c', 'a', 'm', 0, 0xE0});
  ruxfecc_receive_buffer(a.s, named.data(), uint32_t(named.size()));
  EXPECT_EQ(a.capsCalls, 1);
  EXPECT_EQ(a.caps[0], 1);
  EXPECT_EQ(a.caps[1], 1);
  EXPECT_EQ(a.caps[2], 1);
}

TEST_F(FeccTest, ClientListOnlyAfterTheFarEndsMessage)
{
  Peer &a = peers_[0];
  ruxfecc_start_service(a.s);
  // A list command asks for our list and says nothing of the far end's clients.
  Bytes cmd = frameOf(0, {0x01, 0xFF});
  ruxfecc_receive_buffer(a.s, cmd.data(), uint32_t(cmd.size()));
  EXPECT_FALSE(ruxfecc_has_client_list(a.s));
  // A list with a count of zero is still a list, so having one does not mean that the far end has
  // a camera client.
  Bytes list = frameOf(0, {0x01, 0x00, 0x00});
  ruxfecc_receive_buffer(a.s, list.data(), uint32_t(list.size()));
  EXPECT_TRUE(ruxfecc_has_client_list(a.s));
}

TEST_F(FeccTest, FreeOfNothingAndManyCycles)
{
  FeccService *none = nullptr;
  ruxfecc_free(&none);
  ruxfecc_free(nullptr);
  for (int i = 0; i < 100; i++) {
    Peer p;
    p.s = ruxfecc_new(context_, onSend, onCaps, nullptr, &p);
    ruxfecc_start_service(p.s);
    ruxfecc_start_action(p.s, 1, 0, 0, 0, 0, 0);
    // Sixty milliseconds take the action past its first 50 ms continue, so each cycle stops the
    // service with a repeating timer in use.
    h224_advanceClock(60);
    ruxfecc_stop_service(p.s);
    ruxfecc_free(&p.s);
  }
}

TEST_F(FeccTest, RealTimersRunOnTheContext)
{
  // Without the test clock the continue timer is a GLib source on the given context.
  h224_useManualClock(false);
  Peer p;
  p.s = ruxfecc_new(context_, onSend, onCaps, nullptr, &p);
  ruxfecc_start_action(p.s, 1, 1, 0, 0, 0, 0);
  // Throws away the list and the start, so the next FECC frame the loop finds must come from the
  // timer.
  takeFecc(p);
  gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (takeFecc(p).empty() && g_get_monotonic_time() < end)
    g_main_context_iteration(context_, TRUE);
  EXPECT_LT(g_get_monotonic_time(), end);
  ruxfecc_stop_service(p.s);
  ruxfecc_free(&p.s);
  // Dispatches whatever is still ready after the free, so a source left behind for the service
  // would run here.
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

// The timers on a context that another thread iterates, while this thread drives the service
// and feeds it frames: the engine's lock keeps both sides consistent and teardown safe.
TEST(FeccThreads, TimersOnAnotherThread)
{
  GMainContext *pContext = g_main_context_new();
  std::atomic<bool> bQuit{false};
  std::thread loop([&] {
    g_main_context_push_thread_default(pContext);
    while (!bQuit)
      g_main_context_iteration(pContext, TRUE);
    g_main_context_pop_thread_default(pContext);
  });
  struct Counter {
    // Frames are sent from this thread by the calls below and from the loop thread by the timers,
    // so the counts need a lock.
    std::mutex lock;
    int continues = 0;
    int frames = 0;
  } counter;
  auto send = [](const uint8_t *p, uint32_t n, void *pUser) {
    Counter *c = static_cast<Counter *>(pUser);
    std::lock_guard<std::mutex> lock(c->lock);
    c->frames++;
    // Nine header octets and a two-octet request make 11. The length is tested first, so p[9] is
    // read only in a frame that has it.
    c->continues += n == 11 && p[9] == 0x02;
  };
  FeccService *s = ruxfecc_new(pContext, send, onCaps, nullptr, &counter);
  // Entry 0x81 is the camera client, 0x01, with the extra-capabilities bit 0x80.
  Bytes list = frameOf(0, {0x01, 0x00, 0x01, 0x81});
  for (int i = 0; i < 20; i++) {
    // The direction flips each round, since repeating equal values would send no new start. After
    // a service stop, the next call starts the service again.
    ruxfecc_start_action(s, 1, i & 1, 0, 0, 0, 0);
    ruxfecc_receive_buffer(s, list.data(), uint32_t(list.size()));
    if (i % 5 == 4)
      ruxfecc_stop_service(s);
  }
  ruxfecc_start_action(s, 0, 0, 1, 1, 0, 0);
  gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  for (;;) {
    {
      // The lock is held for the check alone and released before the sleep, or send would be
      // blocked while this thread waits.
      std::lock_guard<std::mutex> lock(counter.lock);
      if (counter.continues >= 2 || g_get_monotonic_time() > end)
        break;
    }
    g_usleep(1000);
  }
  ruxfecc_stop_action(s);
  ruxfecc_stop_service(s);
  // The loop thread is still iterating here, so the free is exercised against a live context
  // rather than an idle one.
  ruxfecc_free(&s);
  // The flag is set before the wakeup. The loop may be blocked in an iteration without a ready
  // source, and once woken it must find the flag set, or the join would hang.
  bQuit = true;
  g_main_context_wakeup(pContext);
  loop.join();
  g_main_context_unref(pContext);
  std::lock_guard<std::mutex> lock(counter.lock);
  EXPECT_GE(counter.continues, 2);
}

} // namespace
