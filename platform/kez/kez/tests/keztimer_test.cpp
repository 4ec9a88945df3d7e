// Main-loop runner, main-context wrapper and timers.
#include <gtest/gtest.h>

#include "kezdefaultmainlooprunner.h"
#include "kezdefaulttimer.h"
#include "kezdefaulttimer.priv.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// A timer listener that counts its expiries and the thread they ran on.
struct Counter {
  GObject parent;
  std::atomic<int> *count;
  std::atomic<GThread *> *thread;
};
struct CounterClass {
  GObjectClass parent;
};
GType counter_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CounterClass);
    info.instance_size = sizeof(Counter);
    GType id = g_type_register_static(G_TYPE_OBJECT, "TestCounter", &info, GTypeFlags(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      static_cast<KezTimerListenerInterface *>(g_iface)->on_timeout = [](KezTimerListener *l) {
        Counter *c = reinterpret_cast<Counter *>(l);
        c->count->fetch_add(1);
        if (c->thread)
          c->thread->store(g_thread_self());
      };
    };
    g_type_add_interface_static(id, kez_timer_listener_get_type(), &iface);
    g_once_init_leave(&type, id);
  }
  return type;
}

KezTimerListener *make_counter(std::atomic<int> *count, std::atomic<GThread *> *thread = NULL)
{
  Counter *c = static_cast<Counter *>(g_object_new(counter_get_type(), NULL));
  c->count = count;
  c->thread = thread;
  return KEZ_TIMER_LISTENER(c);
}

class TimerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    runner = kez_default_main_loop_runner_new();
    wrapper = kez_main_loop_runner_get_main_context(KEZ_MAIN_LOOP_RUNNER(runner));
  }
  void TearDown() override
  {
    g_object_unref(wrapper);
    kez_default_main_loop_runner_close(runner);
    g_object_unref(runner);
  }
  KezDefaultMainLoopRunner *runner = NULL;
  KezMainContextWrapper *wrapper = NULL;
};

TEST_F(TimerTest, RunnerHandsOutWrappersOfItsOneContext)
{
  KezMainContextWrapper *other =
      kez_main_loop_runner_get_main_context(KEZ_MAIN_LOOP_RUNNER(runner));
  EXPECT_NE(other, wrapper);
  GMainContext *a = kez_main_context_wrapper_get_main_context(wrapper);
  GMainContext *b = kez_main_context_wrapper_get_main_context(other);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, g_main_context_default());
  g_main_context_unref(a);
  g_main_context_unref(b);
  g_object_unref(other);
  kez_default_main_loop_runner_close(runner);
  kez_default_main_loop_runner_close(runner); // second close returns at once
}

TEST_F(TimerTest, FiresOnTheRunnersThreadUntilCancelled)
{
  std::atomic<int> count{0};
  std::atomic<GThread *> thread{NULL};
  KezTimerListener *listener = make_counter(&count, &thread);
  KezDefaultTimer *timer = kez_default_timer_new(wrapper);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 5, listener);
  while (count < 3)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(thread.load(), g_thread_self());
  kez_timer_cancel(KEZ_TIMER(timer));
  kez_default_timer_flush(timer);
  int after = count;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count.load(), after);

  // Restarting replaces the listener: only the new one is called.
  std::atomic<int> second{0};
  KezTimerListener *other = make_counter(&second);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 5, listener);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 5, other);
  kez_default_timer_flush(timer);
  after = count;
  while (second < 2)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count.load(), after);

  // After close nothing starts again.
  kez_timer_cancel_close(KEZ_TIMER(timer));
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 1, other);
  kez_default_timer_flush(timer);
  after = second;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(second.load(), after);
  g_object_unref(timer);
  g_object_unref(listener);
  g_object_unref(other);
}

// The period the timer's source was started with, read from the source on its context.
gint64 period_us(KezDefaultTimer *timer, KezMainContextWrapper *wrapper)
{
  GMainContext *context = kez_main_context_wrapper_get_main_context(wrapper);
  g_mutex_lock(&timer->priv->mutex);
  GSource *source = timer->priv->source;
  bool attached = source && g_source_get_context(source) == context;
  gint64 period = attached ? g_source_get_ready_time(source) - g_get_monotonic_time() : -1;
  g_mutex_unlock(&timer->priv->mutex);
  g_main_context_unref(context);
  return period;
}

TEST_F(TimerTest, SecondsAreThousandsOfMilliseconds)
{
  std::atomic<int> count{0};
  KezTimerListener *listener = make_counter(&count);
  KezDefaultTimer *timer = kez_default_timer_new(wrapper);
  kez_timer_set_periodic_timeout_seconds(KEZ_TIMER(timer), 2, listener);
  gint64 by_seconds = period_us(timer, wrapper);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 2000, listener);
  gint64 by_ms = period_us(timer, wrapper);
  EXPECT_NEAR(by_seconds, 2 * G_USEC_PER_SEC, 100000);
  EXPECT_NEAR(by_ms, 2 * G_USEC_PER_SEC, 100000);
  kez_default_timer_close(timer);
  EXPECT_EQ(count.load(), 0);
  g_object_unref(timer);
  g_object_unref(listener);
}

// The context is changed while the timer runs: cancel must stop the source on the old
// context, and must not touch a source of the new one that happens to share its number.
TEST_F(TimerTest, ContextChangedWhileRunningCancelStopsTheRealSource)
{
  KezDefaultMainLoopRunner *runner_b = kez_default_main_loop_runner_new();
  KezMainContextWrapper *wrapper_b =
      kez_main_loop_runner_get_main_context(KEZ_MAIN_LOOP_RUNNER(runner_b));
  GMainContext *context_b = kez_main_context_wrapper_get_main_context(wrapper_b);
  // Bystanders on the new context, numbered as the first sources of a context are.
  std::vector<GSource *> bystanders;
  for (int i = 0; i < 8; i++) {
    GSource *s = g_timeout_source_new_seconds(3600);
    g_source_set_callback(
        s, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, NULL, NULL);
    g_source_attach(s, context_b);
    bystanders.push_back(s);
  }

  std::atomic<int> count{0};
  std::atomic<GThread *> thread{NULL};
  KezTimerListener *listener = make_counter(&count, &thread);
  KezDefaultTimer *timer = kez_default_timer_new(wrapper);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 2, listener);
  while (count < 2)
    std::this_thread::sleep_for(1ms);
  GThread *thread_a = thread;

  g_object_set(timer, "main-context", wrapper_b, NULL);
  kez_timer_cancel(KEZ_TIMER(timer));
  std::this_thread::sleep_for(10ms); // an expiry running on the old context finishes
  int after = count;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count.load(), after) << "the old source still fires";
  for (GSource *s : bystanders)
    EXPECT_FALSE(g_source_is_destroyed(s));

  // Started again, it runs on the new context.
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 2, listener);
  while (count < after + 2)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(thread.load(), thread_a);
  kez_default_timer_close(timer);
  kez_default_timer_flush(timer);
  after = count;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count.load(), after);
  for (GSource *s : bystanders) {
    EXPECT_FALSE(g_source_is_destroyed(s));
    g_source_destroy(s);
    g_source_unref(s);
  }
  g_object_unref(timer);
  g_object_unref(listener);
  g_main_context_unref(context_b);
  g_object_unref(wrapper_b);
  kez_default_main_loop_runner_close(runner_b);
  g_object_unref(runner_b);
}

// A timer that leaves a slot of its interface empty.
struct HalfTimer {
  GObject parent;
};
struct HalfTimerClass {
  GObjectClass parent;
};
GType half_timer_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(HalfTimerClass);
    info.instance_size = sizeof(HalfTimer);
    GType id = g_type_register_static(G_TYPE_OBJECT, "TestHalfTimer", &info, GTypeFlags(0));
    GInterfaceInfo iface = {};
    g_type_add_interface_static(id, kez_timer_get_type(), &iface);
    g_once_init_leave(&type, id);
  }
  return type;
}

TEST(TimerInterface, MissingSlotIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GObject *half = G_OBJECT(g_object_new(half_timer_get_type(), NULL));
  EXPECT_DEATH(kez_timer_cancel(KEZ_TIMER(half)), "assertion failed: \\(ifa->cancel\\)");
  g_object_unref(half);
}

TEST_F(TimerTest, ListenerGoneTimerKeepsTicking)
{
  std::atomic<int> count{0};
  KezTimerListener *listener = make_counter(&count);
  KezDefaultTimer *timer = kez_default_timer_new(wrapper);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 2, listener);
  while (count < 1)
    std::this_thread::sleep_for(1ms);
  g_object_unref(listener);
  KezTimerListener *read = NULL;
  g_object_get(timer, "listener", &read, NULL);
  EXPECT_EQ(read, nullptr);
  std::this_thread::sleep_for(20ms);
  kez_timer_cancel(KEZ_TIMER(timer));
  kez_default_timer_flush(timer);
  g_object_unref(timer);
}

TEST(DefaultContextTimer, FiresCancelsAndRestartsOnTheDefaultContext)
{
  std::atomic<int> count{0};
  KezTimerListener *listener = make_counter(&count);
  KezDefaultTimer *timer = kez_default_timer_new(NULL);
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 1, listener);
  gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (count < 2 && g_get_monotonic_time() < deadline)
    g_main_context_iteration(NULL, TRUE);
  EXPECT_GE(count.load(), 2);
  // Restart never trips over the old source; cancel really removes it.
  kez_timer_set_periodic_timeout_seconds(KEZ_TIMER(timer), 2, listener);
  kez_timer_cancel(KEZ_TIMER(timer));
  kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 1, listener);
  kez_timer_cancel(KEZ_TIMER(timer));
  int after = count;
  deadline = g_get_monotonic_time() + 30000;
  while (g_get_monotonic_time() < deadline)
    g_main_context_iteration(NULL, FALSE);
  EXPECT_EQ(count.load(), after);
  g_object_unref(timer);
  g_object_unref(listener);
}

// 8 threads restart, cancel and close timers on one runner, 100 rounds.
TEST_F(TimerTest, RestartAndCancelFromEightThreads)
{
  std::atomic<int> count{0};
  KezTimerListener *listener = make_counter(&count);
  for (int round = 0; round < 100; round++) {
    KezDefaultTimer *timer = kez_default_timer_new(wrapper);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; i++) {
          if ((i + t) % 3 == 0)
            kez_timer_cancel(KEZ_TIMER(timer));
          else
            kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(timer), 1 + i % 2, listener);
        }
      });
    for (auto &th : threads)
      th.join();
    kez_default_timer_close(timer);
    kez_default_timer_flush(timer);
    int after = count;
    kez_default_timer_flush(timer);
    EXPECT_EQ(count.load(), after);
    g_object_unref(timer);
  }
  g_object_unref(listener);
}

} // namespace
