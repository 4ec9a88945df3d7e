// Queued listener calls: the dispatcher base's notifications, the drain and the main-context
// hand-over.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cxxkez.h"
#include "cxxkez_test_support.h"

namespace
{

const auto *environment = cxxkez_test::start_framework();

class Counting : public Kez::DispatcherBase
{
public:
  std::atomic<int> notified{0};
  void notify_pending_events() override { ++notified; }
};

using Reason = Kez::ConferenceStatusListenerEndedReason;

// Hears only conference-ended calls, with the thread that ran each.
class Ended : public Kez::ConferenceStatusListenerBase
{
public:
  explicit Ended(Kez::Dispatcher *dispatcher) : Kez::ConferenceStatusListenerBase(dispatcher) {}
  std::mutex lock;
  std::vector<std::pair<int, std::string>> calls;
  std::vector<std::thread::id> threads;
  // The reason carries any number, as the framework's codes pass unchanged.
  void on_conference_ended(Kez::Conference *, Reason reason, const std::string &phrase) override
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      calls.emplace_back(int(reason), phrase);
      threads.push_back(std::this_thread::get_id());
    }
    if (phrase == "again")
      event_on_conference_ended(nullptr, Reason(int(reason) + 1), "queued while draining");
  }
  void on_conference_starting(Kez::Conference *) override {}
  void on_conference_ringing(Kez::Conference *) override {}
  void on_incoming_transfer(Kez::Conference *, Kez::Conference *) override {}
  void on_conference_started(Kez::Conference *) override {}
  void on_conference_incoming_hold(Kez::Conference *) override {}
  void on_conference_outgoing_hold(Kez::Conference *) override {}
  void on_conference_incoming_resume(Kez::Conference *) override {}
  void on_conference_outgoing_resume(Kez::Conference *) override {}
  void on_send_media_started(Kez::Conference *) override {}
  void on_send_presentation_denied(Kez::Conference *) override {}
  void on_send_presentation_started(Kez::Conference *) override {}
  void on_send_presentation_stopped(Kez::Conference *) override {}
  void on_conference_refer_status(Kez::Conference *,
                                  Kez::ConferenceStatusListenerReferStatus) override
  {
  }
  void on_conference_updated(Kez::Conference *) override {}
  void on_audio_only_update(Kez::Conference *, bool, bool) override {}
  void on_microphone_mute(Kez::Conference *, bool) override {}
  void on_camera_mute(Kez::Conference *, bool) override {}
  void on_farend_microphone_mute(Kez::Conference *, bool) override {}
  void on_farend_camera_mute(Kez::Conference *, bool) override {}
  void on_speaker_mute(Kez::Conference *, bool) override {}
  void on_speaker_level_change(Kez::Conference *, int) override {}
  void on_update_presentation_window_list(Kez::WindowInfoList *) override {}
  void on_fecc_enable(Kez::Conference *, bool) override {}
};

using Calls = std::vector<std::pair<int, std::string>>;

TEST(CxxkezDispatcher, QueuedCallsWaitForTheDrain)
{
  Counting dispatcher;
  EXPECT_EQ(1, dispatcher.ref_count());
  Ended listener(&dispatcher);
  EXPECT_EQ(2, dispatcher.ref_count()) << "the listener's dispatcher property";
  listener.event_on_conference_ended(nullptr, Reason(1), "first");
  listener.event_on_conference_ended(nullptr, Reason(2), "second");
  EXPECT_EQ(2, dispatcher.notified.load());
  EXPECT_TRUE(listener.calls.empty()) << "notify only wakes the consumer";
  dispatcher.dispatch_events();
  EXPECT_EQ((Calls{{1, "first"}, {2, "second"}}), listener.calls);
  dispatcher.dispatch_events();
  EXPECT_EQ(2u, listener.calls.size()) << "a second drain finds nothing";

  // A slot forwarder runs at once; only the twin queues.
  static_cast<Kez::ConferenceStatusListener &>(listener).on_conference_ended(nullptr, Reason(9),
                                                                             "now");
  EXPECT_EQ(3u, listener.calls.size());
  EXPECT_EQ(2, dispatcher.notified.load());
}

TEST(CxxkezDispatcher, CallQueuedDuringTheDrainRunsInIt)
{
  Counting dispatcher;
  Ended listener(&dispatcher);
  listener.event_on_conference_ended(nullptr, Reason(1), "again");
  listener.event_on_conference_ended(nullptr, Reason(5), "after");
  dispatcher.dispatch_events();
  EXPECT_EQ((Calls{{1, "again"}, {5, "after"}, {2, "queued while draining"}}), listener.calls);
  EXPECT_EQ(3, dispatcher.notified.load());
}

TEST(CxxkezDispatcher, PlainDispatcherNotifiesNobody)
{
  Kez::Dispatcher dispatcher;
  Ended listener(&dispatcher);
  listener.event_on_conference_ended(nullptr, Reason(1), "queued");
  EXPECT_TRUE(listener.calls.empty());
  dispatcher.dispatch_events();
  EXPECT_EQ((Calls{{1, "queued"}}), listener.calls);
}

TEST(CxxkezDispatcher, ManyThreadsEachCallOnceInTheirOrder)
{
  constexpr int threads = 8, each = 200;
  Counting dispatcher;
  Ended listener(&dispatcher);
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([&listener, t] {
      for (int i = 0; i < each; ++i)
        listener.event_on_conference_ended(nullptr, Reason(t * 1000 + i), "");
    });
  // Drains while the producers run, as a GUI thread would.
  while (dispatcher.notified.load() < threads * each)
    dispatcher.dispatch_events();
  for (auto &p : producers)
    p.join();
  dispatcher.dispatch_events();
  ASSERT_EQ(size_t(threads * each), listener.calls.size());
  std::map<int, int> next;
  for (const auto &[code, phrase] : listener.calls) {
    int t = code / 1000, i = code % 1000;
    EXPECT_EQ(next[t], i) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(size_t(threads), next.size());
}

// The program's controller: notifications become wake-ups of one main context.
class Waking : public Kez::DispatcherBase
{
public:
  explicit Waking(GMainContext *context) : waker(this, context) {}
  Kez::MainContextWaker waker;
  void notify_pending_events() override { waker.wake(); }
};

TEST(CxxkezDispatcher, WakerCoalescesABurstIntoOneDrain)
{
  GMainContext *context = g_main_context_new();
  {
    Waking dispatcher(context);
    Ended listener(&dispatcher);
    std::thread producer([&listener] {
      for (int i = 0; i < 1000; ++i)
        listener.event_on_conference_ended(nullptr, Reason(i), "");
    });
    producer.join();
    EXPECT_TRUE(listener.calls.empty()) << "the producer never drains";
    int wakeups = 0;
    std::thread::id gui;
    std::thread consumer([&] {
      gui = std::this_thread::get_id();
      g_main_context_push_thread_default(context);
      while (g_main_context_iteration(context, FALSE))
        ++wakeups;
      g_main_context_pop_thread_default(context);
    });
    consumer.join();
    EXPECT_LE(wakeups, 2);
    EXPECT_GE(wakeups, 1);
    ASSERT_EQ(1000u, listener.calls.size());
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(i, listener.calls[i].first);
    for (const auto &id : listener.threads)
      ASSERT_EQ(gui, id) << "drained on the context's thread";

    // A wake-up pending when the waker goes runs nothing.
    listener.event_on_conference_ended(nullptr, Reason(7), "left queued");
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

} // namespace
