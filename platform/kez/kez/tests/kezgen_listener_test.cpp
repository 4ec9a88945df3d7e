// Listener classes: no-op defaults, overridden slots, queuing twins and their replay.
#include <gtest/gtest.h>

#include "kezgen_listener.priv.h"
// The dispatcher's queue is looked at directly, to see the events exactly as the twins built them.
#define KEZ_COMPILATION
#include "kezdispatcher.h"

#include <string>
#include <vector>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace
{

// The events the twins handed to the dispatcher, in order.
std::vector<GValueArray *> queued;

// Moves the waiting events into queued, which then owns them until TearDown frees them. try_pop
// returns NULL on an empty queue instead of blocking, and that ends the loop. The queue reference
// obtained here is given back.
void take_events(KezDispatcher *dispatcher)
{
  GAsyncQueue *queue = kez_dispatcher_ref_queue(dispatcher);
  while (gpointer event = g_async_queue_try_pop(queue))
    queued.push_back(static_cast<GValueArray *>(event));
  g_async_queue_unref(queue);
}

// A subclass that records the calls it overrides; the other slots keep the no-op.
std::vector<std::string> calls;

// As GObject requires, the parent comes first, so a pointer to this structure is also a valid
// KezTestListener pointer.
struct RecordingListener {
  KezTestListener parent;
};
struct RecordingListenerClass {
  KezTestListenerClass parent;
};

// A type name can be registered only once in a process, so the result is kept in a static and
// reused by later tests.
GType recording_listener_get_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecordingListenerClass);
    info.instance_size = sizeof(RecordingListener);
    // Overrides on_ended and on_level. The remaining slots keep what was copied from the parent
    // class.
    info.class_init = [](gpointer klass, gpointer) {
      KezTestListenerClass *k = static_cast<KezTestListenerClass *>(klass);
      k->on_ended = [](KezTestListener *, KezTestPeer *peer, KezTestReason reason,
                       const gchar *phrase) {
        calls.push_back("ended " + std::string(G_OBJECT_TYPE_NAME(peer)) + " " +
                        std::to_string(reason) + " " + (phrase ? phrase : "(null)"));
      };
      k->on_level = [](KezTestListener *, gint level) {
        calls.push_back("level " + std::to_string(level));
      };
    };
    type = g_type_register_static(kez_test_listener_get_type(), "RecordingListener", &info,
                                  GTypeFlags(0));
  }
  return type;
}

class ListenerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    calls.clear();
    dispatcher = kez_dispatcher_new();
    peer = kez_test_peer_new();
  }
  // Frees the events before the fixture's own references go. An event holds references to its
  // listener and its object arguments, so a listener the test has already released may be
  // destroyed in this loop.
  void TearDown() override
  {
    for (GValueArray *e : queued)
      g_value_array_free(e);
    queued.clear();
    g_object_unref(peer);
    g_object_unref(dispatcher);
  }
  KezDispatcher *dispatcher;
  KezTestPeer *peer;
};

// Calls the four operations directly, then queues two through their twins. Replay must return TRUE
// for these as well: the result says that the event fitted a slot, not that the slot did
// something.
TEST_F(ListenerTest, BaseClassIgnoresEveryCallAndEveryReplay)
{
  KezTestListener *l = kez_test_listener_new(dispatcher);
  kez_test_listener_on_started(l, peer);
  kez_test_listener_on_ended(l, peer, KEZ_TEST_REASON_BUSY, "busy");
  kez_test_listener_on_flags(l, peer, TRUE, FALSE);
  kez_test_listener_on_level(l, 3);
  kez_test_listener_event_on_started(l, peer);
  kez_test_listener_event_on_level(l, 3);
  take_events(dispatcher);
  ASSERT_EQ(queued.size(), 2u);
  for (GValueArray *e : queued)
    EXPECT_TRUE(kez_test_listener_replay_event(l, e));
  EXPECT_TRUE(calls.empty());
  g_object_unref(l);
}

TEST_F(ListenerTest, TwinBuildsTheEventAndReplayCallsTheSlot)
{
  KezTestListener *l = KEZ_TEST_LISTENER(
      g_object_new(recording_listener_get_type(), "dispatcher", dispatcher, NULL));
  gchar *phrase = g_strdup("Busy Here");
  kez_test_listener_event_on_ended(l, peer, KEZ_TEST_REASON_BUSY, phrase);
  g_free(phrase); // the event carries its own copy
  kez_test_listener_event_on_level(l, -7);
  EXPECT_TRUE(calls.empty()); // nothing runs until the replay

  take_events(dispatcher);
  ASSERT_EQ(queued.size(), 2u);
  GValueArray *e = queued[0];
  // The five values are the listener, the slot index, the peer, the reason and the phrase. The
  // index 1 selects on_ended, and on_level with its single argument makes an event of three
  // values.
  ASSERT_EQ(e->n_values, 5u);
  EXPECT_EQ(g_value_get_object(&e->values[0]), (gpointer)l);
  EXPECT_EQ(g_value_get_int(&e->values[1]), 1);
  EXPECT_EQ(g_value_get_object(&e->values[2]), (gpointer)peer);
  EXPECT_EQ(G_VALUE_TYPE(&e->values[3]), G_TYPE_INT); // enums travel as int
  // KEZ_TEST_REASON_BUSY has the value 3, which also appears in the text recorded by the replay.
  EXPECT_EQ(g_value_get_int(&e->values[3]), 3);
  EXPECT_STREQ(g_value_get_string(&e->values[4]), "Busy Here");
  EXPECT_EQ(queued[1]->n_values, 3u);

  for (GValueArray *ev : queued)
    EXPECT_TRUE(kez_test_listener_replay_event(l, ev));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "ended KezTestPeer 3 Busy Here");
  EXPECT_EQ(calls[1], "level -7");
  g_object_unref(l);
}

// Takes a valid on_level event and changes its index in place, leaving one int argument behind it.
// Index 4 names no slot, and index 1 is on_ended, which expects a peer, a reason and a phrase.
// Replay has to return FALSE before it calls a slot, since a call with mismatched arguments would
// read values that are not there.
TEST_F(ListenerTest, ReplayRefusesEventsThatDoNotFit)
{
  KezTestListener *l = KEZ_TEST_LISTENER(
      g_object_new(recording_listener_get_type(), "dispatcher", dispatcher, NULL));
  kez_test_listener_event_on_level(l, 1);
  take_events(dispatcher);
  ASSERT_EQ(queued.size(), 1u);
  GValueArray *e = queued[0];
  g_value_set_int(&e->values[1], 4); // past the last slot
  EXPECT_FALSE(kez_test_listener_replay_event(l, e));
  g_value_set_int(&e->values[1], 1); // a slot whose arguments differ
  EXPECT_FALSE(kez_test_listener_replay_event(l, e));
  EXPECT_TRUE(calls.empty());
  // The event in queued still refers to the listener, so this is not necessarily the last
  // reference; TearDown drops the event's.
  g_object_unref(l);
}

TEST(ListenerDeath, TwinWithoutDispatcherIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezTestListener *l = kez_test_listener_new(NULL);
  // The pattern matches the asserted expression, so a crash for another reason would not satisfy
  // the test. The abort happens in a child process, and the listener here is still released
  // normally.
  EXPECT_DEATH(kez_test_listener_event_on_level(l, 1), "assertion failed: \\(dispatcher\\)");
  g_object_unref(l);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
