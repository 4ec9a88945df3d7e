// Dispatcher, dispatcher thread and the listeners' queuing twins.
#include <gtest/gtest.h>

#include "kezconferencelistener.h"
#include "kezconferencestatuslistener.h"
#include "kezdispatcherthread.h"
#include "kezjoinlistener.h"
#include "kezsipcallbacks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace
{

// What the recording subclasses saw, in order, and on which thread.
std::mutex calls_mutex;
// Shared by the replaying thread and the test thread, hence the mutex. Entry i of call_threads
// belongs to entry i of this vector.
std::vector<std::string> calls;
std::vector<GThread *> call_threads;

// Both vectors grow under one lock, which keeps their indexes matched when calls come from another
// thread.
void record(std::string call)
{
  std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
  call_threads.push_back(g_thread_self());
}

// Makes a NULL string visible in the recorded text; building a std::string from a null pointer
// would be undefined.
std::string text(const gchar *s)
{
  return s ? s : "(null)";
}

// Subclasses that record the slots they override; the others keep the no-op.
struct RecSip {
  // The parent instance has to be the first member: GObject treats a pointer to the subclass as a
  // pointer to its parent.
  KezSipCallbacks parent;
};
struct RecSipClass {
  KezSipCallbacksClass parent;
};
// Registers the type on first use. g_once_init_enter lets one thread in while type is still 0 and
// makes others wait for g_once_init_leave, so the name "TestRecSip" is registered once even if
// threads race here.
GType rec_sip_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecSipClass);
    info.instance_size = sizeof(RecSip);
    // Runs when the class is first created, after GObject has copied the parent's class structure,
    // so slots not assigned here keep the parent's functions. The lambdas capture nothing, which
    // lets them convert to plain function pointers.
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezSipCallbacksClass *>(klass);
      k->hostbyname_result = [](KezSipCallbacks *, const gchar *host, gint n) {
        record("hostbyname " + text(host) + " " + std::to_string(n));
      };
      k->invite_ind = [](KezSipCallbacks *, gint a1, gboolean a2, gboolean a3, const gchar *a4,
                         const gchar *a5, gint a6, const gchar *a7) {
        record("invite_ind " + std::to_string(a1) + " " + std::to_string(a2) + " " +
               std::to_string(a3) + " " + text(a4) + " " + text(a5) + " " + std::to_string(a6) +
               " " + text(a7));
      };
      // Pointers are recorded as decimal numbers, so a value that lost bits on its way through the
      // queue would show up in the comparison. NULL is recorded as 0.
      k->trigger_ice_update = [](KezSipCallbacks *, gint id, gpointer a, gpointer b) {
        record("ice " + std::to_string(id) + " " + std::to_string((guintptr)a) + " " +
               std::to_string((guintptr)b));
      };
      k->refer_notification = [](KezSipCallbacks *, gint a, gint b) {
        record("refer " + std::to_string(a) + " " + std::to_string(b));
      };
    };
    g_once_init_leave(&type, g_type_register_static(kez_sip_callbacks_get_type(), "TestRecSip",
                                                    &info, GTypeFlags(0)));
  }
  return type;
}

struct RecStatus {
  KezConferenceStatusListener parent;
};
struct RecStatusClass {
  KezConferenceStatusListenerClass parent;
};
GType rec_status_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecStatusClass);
    info.instance_size = sizeof(RecStatus);
    // Three slots are overridden. The object arguments are recorded by their GObject type name,
    // which also proves that the pointer still refers to a live object at replay.
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceStatusListenerClass *>(klass);
      k->on_conference_ended = [](KezConferenceStatusListener *, KezConference *c, gint reason,
                                  const gchar *phrase) {
        // The middle field is 1 when somebody besides the test holds a reference during the call.
        // The test keeps one reference of its own, so a 1 shows that the queued event holds
        // another.
        record("ended " + std::string(G_OBJECT_TYPE_NAME(c)) + " " +
               std::to_string(G_OBJECT(c)->ref_count > 1) + " " + std::to_string(reason) + " " +
               text(phrase));
      };
      k->on_update_presentation_window_list = [](KezConferenceStatusListener *,
                                                 KezWindowInfoList *list) {
        record("windows " + std::string(list ? G_OBJECT_TYPE_NAME(list) : "(null)"));
      };
      k->on_speaker_level_change = [](KezConferenceStatusListener *, KezConference *, gint l) {
        record("level " + std::to_string(l));
      };
    };
    g_once_init_leave(&type, g_type_register_static(kez_conference_status_listener_get_type(),
                                                    "TestRecStatus", &info, GTypeFlags(0)));
  }
  return type;
}

class DispatcherTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The threadsafe style starts the child of a death test by running the test binary again
    // instead of continuing from a bare fork, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The records are globals and outlive a test, so each test has to start from empty ones.
    calls.clear();
    call_threads.clear();
  }
};

TEST_F(DispatcherTest, TwinsCarryEveryArgumentTypeIntact)
{
  KezDispatcher *dispatcher = kez_dispatcher_new();
  KezSipCallbacks *sip =
      KEZ_SIP_CALLBACKS(g_object_new(rec_sip_get_type(), "dispatcher", dispatcher, NULL));
  KezConferenceStatusListener *status = KEZ_CONFERENCE_STATUS_LISTENER(
      g_object_new(rec_status_get_type(), "dispatcher", dispatcher, NULL));
  // Stand-ins for a conference and a window list: any object travels as itself.
  GObject *conference = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  GObject *windows = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));

  gchar *phrase = g_strdup("busy here");
  // The top bit is set and the two halves differ, so a trip through a 32-bit or signed type would
  // change the number. Cut to 32 bits it would be 0x76543210.
  const guintptr big = (guintptr)G_GUINT64_CONSTANT(0xfedcba9876543210);
  kez_sip_callbacks_event_hostbyname_result(sip, "sip.example", -7);
  // Covers the limits of gint, both boolean values, a NULL string between other arguments and a
  // string with non-ASCII UTF-8. An argument swapped or dropped by the twin changes the recorded
  // line.
  kez_sip_callbacks_event_invite_ind(sip, G_MAXINT, TRUE, FALSE, "sip:a@b", NULL, G_MININT,
                                     "\xc3\xa9t\xc3\xa9");
  kez_sip_callbacks_event_trigger_ice_update(sip, 3, (gpointer)big, NULL);
  kez_conference_status_listener_event_on_conference_ended(status, (KezConference *)conference, 12,
                                                           phrase);
  kez_conference_status_listener_event_on_update_presentation_window_list(
      status, (KezWindowInfoList *)windows);
  // Strings are copied: the caller's buffer may change before the replay.
  phrase[0] = 'X';
  g_free(phrase);
  // This drops the test's reference before the replay, so from here the queued event has to keep
  // the window list alive. The conference is kept until after the replay instead, for the
  // reference count check in its slot.
  g_object_unref(windows);
  // The twins must only queue; a call recorded at this point would have run on the caller's stack.
  EXPECT_TRUE(calls.empty());

  // A plain dispatcher has no thread of its own, so the queue is replayed here. The two listeners
  // share it, and the expected list therefore shows one common order across both of them.
  kez_dispatcher_dispatch_events(dispatcher);
  std::vector<std::string> expected = {
      "hostbyname sip.example -7",
      "invite_ind 2147483647 1 0 sip:a@b (null) -2147483648 \xc3\xa9t\xc3\xa9",
      "ice 3 " + std::to_string(big) + " 0",
      "ended GObject 1 12 busy here",
      "windows GObject",
  };
  EXPECT_EQ(calls, expected);
  g_object_unref(conference);
  g_object_unref(sip);
  g_object_unref(status);
  g_object_unref(dispatcher);
}

TEST_F(DispatcherTest, EventsThatFitNoOperationAreDropped)
{
  KezDispatcher *dispatcher = kez_dispatcher_new();
  KezSipCallbacks *sip =
      KEZ_SIP_CALLBACKS(g_object_new(rec_sip_get_type(), "dispatcher", dispatcher, NULL));
  GObject *stranger = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  // Builds an event by hand in the layout the twins use: the listener first, then the operation's
  // index, then the arguments. Appending copies a GValue, so each source value is unset afterwards
  // to release what it holds. The array is not freed here, since the dispatcher takes it over in
  // kez_dispatcher_add_event.
  auto event = [](GType type, gpointer listener, std::vector<GValue> args) {
    GValueArray *e = g_value_array_new(0);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, type);
    g_value_set_object(&v, listener);
    g_value_array_append(e, &v);
    g_value_unset(&v);
    for (GValue &a : args) {
      g_value_array_append(e, &a);
      g_value_unset(&a);
    }
    return e;
  };
  auto int_value = [](gint i) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, i);
    return v;
  };
  auto string_value = [](const char *s) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, s);
    return v;
  };
  // Past the last operation, wrong argument count, wrong argument type, no index, unknown type.
  kez_dispatcher_add_event(dispatcher, event(G_TYPE_OBJECT, sip, {int_value(40)}));
  // Index 38 is refer_notification, which takes two ints, as the last event below shows. This
  // event has one int too few; the next has a string in place of the second int.
  kez_dispatcher_add_event(dispatcher, event(G_TYPE_OBJECT, sip, {int_value(38), int_value(1)}));
  kez_dispatcher_add_event(
      dispatcher, event(G_TYPE_OBJECT, sip, {int_value(38), int_value(1), string_value("x")}));
  kez_dispatcher_add_event(dispatcher, event(G_TYPE_OBJECT, sip, {}));
  kez_dispatcher_add_event(dispatcher, event(G_TYPE_OBJECT, stranger, {int_value(0)}));
  // And one that fits, to show the queue goes on.
  kez_dispatcher_add_event(dispatcher,
                           event(G_TYPE_OBJECT, sip, {int_value(38), int_value(1), int_value(2)}));
  kez_dispatcher_dispatch_events(dispatcher);
  // Exactly one entry proves both halves: the five bad events reached no slot, and none of them
  // stopped the replay before the good one.
  EXPECT_EQ(calls, std::vector<std::string>{"refer 1 2"});
  g_object_unref(stranger);
  g_object_unref(sip);
  g_object_unref(dispatcher);
}

TEST_F(DispatcherTest, BaseListenersIgnoreEveryReplayedCall)
{
  KezDispatcher *dispatcher = kez_dispatcher_new();
  KezJoinListener *join = kez_join_listener_new(dispatcher);
  KezConferenceListener *conf = kez_conference_listener_new(dispatcher);
  kez_join_listener_event_notify_hold_problem(join);
  kez_join_listener_event_notify_join_successful(join);
  // NULL for both the conference and the phrase has to survive queuing as well as the replay.
  kez_conference_listener_event_on_conference_ended(conf, NULL, 3, NULL);
  // This is the direct call, not the queuing twin, so the base class's no-op runs at once. The
  // test has no expectations; it passes by getting to its end without a crash.
  kez_join_listener_notify_problem_calling_mcu(join);
  kez_dispatcher_dispatch_events(dispatcher);
  g_object_unref(join);
  g_object_unref(conf);
  g_object_unref(dispatcher);
}

TEST_F(DispatcherTest, TwinWithoutDispatcherIsAProgrammingError)
{
  KezJoinListener *join = kez_join_listener_new(NULL);
  // The statement runs in a child process, so the abort leaves this process and its listener
  // intact, and the listener still has to be released below.
  EXPECT_DEATH(kez_join_listener_event_notify_hold_problem(join), "assertion failed.*dispatcher");
  g_object_unref(join);
}

// 8 producers on one dispatcher thread: each producer's events arrive in its own order, all on
// the dispatcher's thread, none lost; 100 rounds.
TEST_F(DispatcherTest, OrderUnderEightProducersOnADispatcherThread)
{
  for (int round = 0; round < 100; round++) {
    calls.clear();
    call_threads.clear();
    KezDispatcherThread *thread = kez_dispatcher_thread_new();
    KezSipCallbacks *sip = KEZ_SIP_CALLBACKS(
        g_object_new(rec_sip_get_type(), "dispatcher", KEZ_DISPATCHER(thread), NULL));
    std::vector<std::thread> producers;
    constexpr int kPerProducer = 50;
    for (int p = 0; p < 8; p++)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; i++)
          kez_sip_callbacks_event_refer_notification(sip, p, i);
      });
    // Joining first guarantees that the 8 * 50 = 400 events are queued before the close begins; an
    // event added during the close would make the count below uncertain.
    for (auto &t : producers)
      t.join();
    // Closing right after the last add still replays everything before it returns.
    kez_dispatcher_thread_close(thread);
    // Closing a second time must do no harm, so each round closes twice.
    kez_dispatcher_thread_close(thread);
    // The records can be read without the mutex from here on, as the replay is over once the close
    // has returned.
    ASSERT_EQ(calls.size(), 8u * kPerProducer);
    // next[p] is the number expected next from producer p. Events of different producers may
    // interleave freely: "refer 2 0", "refer 5 0", "refer 2 1" passes, while "refer 2 1" before
    // "refer 2 0" fails.
    std::vector<int> next(8, 0);
    for (const std::string &c : calls) {
      int p = 0, i = 0;
      ASSERT_EQ(sscanf(c.c_str(), "refer %d %d", &p, &i), 2);
      EXPECT_EQ(i, next[p]++);
    }
    for (GThread *t : call_threads)
      EXPECT_EQ(t, call_threads.front());
    // Together with the loop above this shows that the replay ran on a single thread and that it
    // was not the test's own.
    EXPECT_NE(call_threads.front(), g_thread_self());
    g_object_unref(sip);
    g_object_unref(thread);
  }
}

TEST_F(DispatcherTest, ProvideAndCloseOnlyTouchDispatcherThreads)
{
  KezJoinListener *join = kez_join_listener_new(NULL);
  // The listener has no dispatcher, so this call gives it a dispatcher thread. The second call
  // must find that one and leave it in place, which the pointer comparison checks.
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(join);
  KezDispatcher *provided = NULL;
  g_object_get(join, "dispatcher", &provided, NULL);
  ASSERT_TRUE(KEZ_IS_DISPATCHER_THREAD(provided));
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(join);
  KezDispatcher *again = NULL;
  g_object_get(join, "dispatcher", &again, NULL);
  EXPECT_EQ(again, provided);
  kez_dispatcher_thread_maybe_close(join);
  // g_object_get returned a new reference each time, so the same object is released twice here,
  // besides the reference the listener holds.
  g_object_unref(again);
  g_object_unref(provided);
  g_object_unref(join);

  // A plain dispatcher is left alone: its events wait for their owner's drain.
  KezDispatcher *plain = kez_dispatcher_new();
  KezSipCallbacks *sip =
      KEZ_SIP_CALLBACKS(g_object_new(rec_sip_get_type(), "dispatcher", plain, NULL));
  // Had this closed or drained the plain dispatcher, the event queued next could not wait for the
  // explicit dispatch below.
  kez_dispatcher_thread_maybe_close(sip);
  kez_sip_callbacks_event_refer_notification(sip, 1, 1);
  EXPECT_TRUE(calls.empty());
  kez_dispatcher_dispatch_events(plain);
  EXPECT_EQ(calls.size(), 1u);
  g_object_unref(sip);
  g_object_unref(plain);
}

// A listener whose last reference is the event itself, holding the dispatcher thread's last
// reference: the release happens on the dispatcher's own thread and must not hang or crash.
TEST_F(DispatcherTest, LastReferenceDroppedDuringReplay)
{
  KezDispatcherThread *thread = kez_dispatcher_thread_new();
  KezSipCallbacks *sip = KEZ_SIP_CALLBACKS(
      g_object_new(rec_sip_get_type(), "dispatcher", KEZ_DISPATCHER(thread), NULL));
  g_object_unref(thread);
  // The event has to be queued before the test lets go of the listener, because the event's
  // reference is then the last one. Releasing first would destroy the listener and, with it, the
  // dispatcher thread.
  kez_sip_callbacks_event_refer_notification(sip, 7, 7);
  g_object_unref(sip);
  // The test no longer has a reference through which it could close the thread, so it polls for
  // the result, for at most 200 * 10 ms = 2 seconds. The inner block frees the mutex before the
  // sleep; otherwise the replaying thread could not record its call.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(calls_mutex);
      if (!calls.empty())
        break;
    }
    g_usleep(10000);
  }
  std::lock_guard lock(calls_mutex);
  EXPECT_EQ(calls, std::vector<std::string>{"refer 7 7"});
}

} // namespace
