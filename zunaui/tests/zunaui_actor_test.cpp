// Aligned allocation arithmetic, resources applied once, and the drag protocol of the stage's
// actors.

#include <gtest/gtest.h>

#include "zunaui-actor.h"
#include "zunaui_test_fixture.h"

// A concrete actor counting its resource applications.
#define TEST_TYPE_ACTOR (test_actor_get_type())
// The macro declares TestActorClass as nothing more than the parent's class struct, and makes the
// TEST_ACTOR() cast the tests use to reach the counter.
G_DECLARE_FINAL_TYPE(TestActor, test_actor, TEST, ACTOR, ZunauiActor)
struct _TestActor {
  // Must stay first: GObject casts between TestActor and ZunauiActor reinterpret the same pointer.
  ZunauiActor parent_instance;
  // Starts at 0 because GObject zero-fills new instances.
  int applied;
};
// Supplies test_actor_get_type() and declares the class_init and init functions, which have to be
// defined below under these names.
G_DEFINE_TYPE(TestActor, test_actor, ZUNAUI_TYPE_ACTOR)
static void test_actor_apply_resources(ZunauiActor *actor, ZunauiResourceManager *) {
  // Does not chain up to the parent class; it only counts how often zunaui_actor_apply_resources()
  // lets a call through.
  TEST_ACTOR(actor)->applied++;
}
static void test_actor_class_init(TestActorClass *klass) {
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = test_actor_apply_resources;
}
// Empty, but G_DEFINE_TYPE needs it to exist.
static void test_actor_init(TestActor *) {}

namespace {

// One row: the wanted size, the box to align in, one alignment per axis, the clamp flag and the
// expected result.
struct AlignCase {
  float w, h;
  ClutterActorBox box;
  ZunauiAlignment xa, ya;
  bool clamp;
  // Corners x1, y1, x2, y2, not a size: 50 wide at the far edge of 10..110 gives x1 = 110 - 50 =
  // 60.
  ClutterActorBox want;
};

TEST(ZunauiActorTest, AlignedBoxes) {
  const ZunauiAlignment N = ZUNAUI_ALIGNMENT_NEAR, C = ZUNAUI_ALIGNMENT_CENTER,
                        F = ZUNAUI_ALIGNMENT_FAR;
  const AlignCase cases[] = {
      // 101 px centred in 0..200: floor(49.5) = 49.
      {101, 10, {0, 0, 200, 100}, C, N, false, {49, 0, 150, 10}},
      {50, 20, {10, 20, 110, 120}, N, N, false, {10, 20, 60, 40}},
      {50, 20, {10, 20, 110, 120}, F, F, false, {60, 100, 110, 120}},
      {50, 20, {10, 20, 110, 120}, C, C, false, {35, 60, 85, 80}},
      // Wider than the box: cut with clamp, overhanging on the aligned side without.
      {300, 10, {0, 0, 200, 100}, N, N, true, {0, 0, 200, 10}},
      {300, 10, {0, 0, 200, 100}, N, N, false, {0, 0, 300, 10}},
      {300, 10, {0, 0, 200, 100}, F, N, false, {-100, 0, 200, 10}},
      {300, 10, {0, 0, 200, 100}, F, N, true, {0, 0, 200, 10}},
      {300, 10, {0, 0, 200, 100}, C, N, false, {-50, 0, 250, 10}},
      {300, 10, {0, 0, 200, 100}, C, N, true, {0, 0, 200, 10}},
      // Negative sizes never give an inverted box.
      {-20, -5, {0, 0, 200, 100}, N, N, false, {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    // Left unset on purpose: zunaui_aligned_box() has to fill all four fields.
    ClutterActorBox got;
    zunaui_aligned_box(c.w, c.h, &c.box, c.xa, c.ya, c.clamp, &got);
    // The trace lasts until the end of the iteration, so a failure in any of the four checks names
    // its row.
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " align " << c.xa << "," << c.ya
                                    << " clamp " << c.clamp);
    EXPECT_FLOAT_EQ(got.x1, c.want.x1);
    EXPECT_FLOAT_EQ(got.y1, c.want.y1);
    EXPECT_FLOAT_EQ(got.x2, c.want.x2);
    EXPECT_FLOAT_EQ(got.y2, c.want.y2);
  }
}

// A 50x40 draggable actor at (10, 10) in a 300x200 parent. The parent stays at the stage's origin,
// so stage and parent coordinates are the same, and the actor's position can range over 0..250 by
// 0..160.
class ZunauiActorStageTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    // Has to run first, since it provides the stage the parent is added to.
    ZunauiFixture::SetUp();
    parent = clutter_actor_new();
    clutter_actor_set_size(parent, 300, 200);
    clutter_actor_add_child(stage, parent);
    actor = CLUTTER_ACTOR(g_object_new(TEST_TYPE_ACTOR, "draggable", TRUE, nullptr));
    clutter_actor_set_position(actor, 10, 10);
    clutter_actor_set_size(actor, 50, 40);
    // Adding sinks the floating reference, so the parent owns the actor and the tests do not free
    // it.
    clutter_actor_add_child(parent, actor);
  }

  static ClutterEvent *pointer_event(ClutterEventType type, ClutterActor *stage, float x,
                                     float y) {
    // The caller owns the event and frees it with clutter_event_free(). Only button events get a
    // button number, because clutter_event_set_button() does not take other types.
    ClutterEvent *event = clutter_event_new(type);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_coords(event, x, y);
    if (type == CLUTTER_BUTTON_PRESS || type == CLUTTER_BUTTON_RELEASE)
      clutter_event_set_button(event, 1);
    return event;
  }
  gboolean send(ClutterEventType type, float x, float y) {
    ClutterEvent *event = pointer_event(type, stage, x, y);
    gboolean handled = FALSE;
    // Emitted by hand, so no picking or event queue is involved: the handler an armed actor has on
    // the stage runs before this returns. With no handler the result is FALSE.
    g_signal_emit_by_name(stage, "captured-event", event, &handled);
    clutter_event_free(event);
    return handled;
  }
  // Handlers the actor left on the stage (removed by counting them).
  guint stage_handlers() {
    // Matches on the user data alone, whatever the signal or callback. Counting disconnects, so a
    // nonzero result also ends the actor's tracking; the tests expect 0 each time.
    return g_signal_handlers_disconnect_matched(stage, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                nullptr, actor);
  }

  ClutterActor *parent = nullptr, *actor = nullptr;
};

TEST_F(ZunauiActorStageTest, ResourcesAppliedOnce) {
  // Two different managers, so the second call must be refused because the actor already has
  // resources, not because the manager is the same.
  ZunauiResourceManager *a = zunaui_resource_manager_new(), *b = zunaui_resource_manager_new();
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(actor), a);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(actor), b);
  EXPECT_EQ(TEST_ACTOR(actor)->applied, 1);
  g_object_unref(a);
  g_object_unref(b);
}

TEST_F(ZunauiActorStageTest, PreferredAlignedUsesNaturalSize) {
  ClutterActor *child = clutter_actor_new();
  clutter_actor_set_size(child, 101, 30);  // fixed natural size
  clutter_actor_add_child(stage, child);
  ClutterActorBox box = {0, 0, 200, 100};
  // Centred across: (200 - 101) / 2 = 49.5, floored to 49, and 49 + 101 = 150. Far down: 100 - 30
  // = 70, ending at 100.
  zunaui_actor_allocate_preferred_aligned(child, &box, CLUTTER_ALLOCATION_NONE,
                                          ZUNAUI_ALIGNMENT_CENTER, ZUNAUI_ALIGNMENT_FAR, FALSE);
  ClutterActorBox got;
  clutter_actor_get_allocation_box(child, &got);
  EXPECT_FLOAT_EQ(got.x1, 49);
  EXPECT_FLOAT_EQ(got.x2, 150);
  EXPECT_FLOAT_EQ(got.y1, 70);
  EXPECT_FLOAT_EQ(got.y2, 100);
}

// Handed to the signal handlers as user data, since a lambda that becomes a C callback cannot
// capture.
struct DragLog {
  int begins = 0, motions = 0, ends = 0;
  ClutterActorBox bounds{};
};

TEST_F(ZunauiActorStageTest, DragStaysInsideParent) {
  DragLog log;
  g_signal_connect(actor, "drag-begin",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *bounds, DragLog *l) -> gboolean {
                     l->begins++;
                     // Copied by value, so the test can read the bounds after the handler has
                     // returned.
                     l->bounds = *bounds;
                     // TRUE accepts the drag; RefusedDrags shows that FALSE refuses it.
                     return TRUE;
                   }),
                   &log);
  g_signal_connect(actor, "drag-end",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, DragLog *l) -> gboolean {
                     l->ends++;
                     return TRUE;
                   }),
                   &log);
  // Takes hold 10 px inside the actor on both axes. drag-begin is emitted during this call, before
  // any motion.
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 20, 20));
  EXPECT_EQ(log.begins, 1);
  // The bounds offered to the handler reach to the parent's size, 300x200, not to the last allowed
  // position.
  EXPECT_FLOAT_EQ(log.bounds.x2, 300);
  EXPECT_FLOAT_EQ(log.bounds.y2, 200);
  // Far right and down: stops where the actor's far edges meet the parent's.
  EXPECT_FALSE(send(CLUTTER_MOTION, 1000, 1000));
  gfloat x, y;
  clutter_actor_get_position(actor, &x, &y);
  // 300 - 50 = 250 and 200 - 40 = 160.
  EXPECT_FLOAT_EQ(x, 250);
  EXPECT_FLOAT_EQ(y, 160);
  // Far left and up: stops at the parent's origin.
  send(CLUTTER_MOTION, -1000, -1000);
  clutter_actor_get_position(actor, &x, &y);
  EXPECT_FLOAT_EQ(x, 0);
  EXPECT_FLOAT_EQ(y, 0);
  // A release after motion is consumed and emits drag-end once; PressReleaseWithoutMotion has the
  // opposite case.
  EXPECT_TRUE(send(CLUTTER_BUTTON_RELEASE, 5, 5));
  EXPECT_EQ(log.ends, 1);
  EXPECT_EQ(stage_handlers(), 0u);

  // With an anchor point the range moves by the anchor.
  clutter_actor_set_anchor_point(actor, 10, 5);
  // The position now names the anchor point, so the top left corner lies at (40, 45).
  clutter_actor_set_position(actor, 50, 50);
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 50, 50));
  send(CLUTTER_MOTION, 2000, 2000);
  clutter_actor_get_position(actor, &x, &y);
  // 300 - 50 + 10 = 260 and 200 - 40 + 5 = 165.
  EXPECT_FLOAT_EQ(x, 260);
  EXPECT_FLOAT_EQ(y, 165);
  // Ends the second drag, so the actor is not still armed at teardown.
  send(CLUTTER_BUTTON_RELEASE, 5, 5);
}

TEST_F(ZunauiActorStageTest, PressReleaseWithoutMotion) {
  DragLog log;
  g_signal_connect(actor, "drag-begin",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, DragLog *l) -> gboolean {
                     l->begins++;
                     return TRUE;
                   }),
                   &log);
  g_signal_connect(actor, "drag-motion",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, DragLog *l) { l->motions++; }),
                   &log);
  g_signal_connect(actor, "drag-end",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, DragLog *l) -> gboolean {
                     l->ends++;
                     return TRUE;
                   }),
                   &log);
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 20, 20));
  // A second press while armed does not connect a second handler.
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 20, 20));
  // Other events pass through an armed actor unconsumed.
  EXPECT_FALSE(send(CLUTTER_KEY_PRESS, 0, 0));
  // Without motion the release is not consumed either, so it can go on to other handlers as an
  // ordinary click.
  EXPECT_FALSE(send(CLUTTER_BUTTON_RELEASE, 20, 20));
  // Each accepted begin_drag emits drag-begin, the repeated one included.
  EXPECT_EQ(log.begins, 2);
  EXPECT_EQ(log.motions, 0);
  EXPECT_EQ(log.ends, 0);
  // A handler connected twice but removed once would be counted here.
  EXPECT_EQ(stage_handlers(), 0u);
}

TEST_F(ZunauiActorStageTest, PressHoldsThePointerUntilRelease) {
  ClutterInputDevice *pointer = clutter_device_manager_get_core_device(
      clutter_device_manager_get_default(), CLUTTER_POINTER_DEVICE);
  ASSERT_NE(pointer, nullptr);
  // Unlike send(), this goes to the actor itself and names a device, which the pointer grab needs.
  auto deliver = [&](ClutterEventType type, float x, float y) {
    ClutterEvent *event = pointer_event(type, stage, x, y);
    clutter_event_set_device(event, pointer);
    clutter_event_set_source(event, actor);
    // Where Clutter sends a held pointer's events: to the holder.
    gboolean handled = clutter_actor_event(actor, event, FALSE);
    clutter_event_free(event);
    return handled;
  };
  // The press reaches the drag through the actor's own event handling instead of a direct
  // begin_drag call, so the draggable property counts.
  EXPECT_TRUE(deliver(CLUTTER_BUTTON_PRESS, 20, 20));
  EXPECT_EQ(clutter_input_device_get_grabbed_actor(pointer), actor);
  deliver(CLUTTER_MOTION, 1000, 20);
  gfloat x, y;
  clutter_actor_get_position(actor, &x, &y);
  // x stops at 300 - 50 = 250; the pointer's y is still that of the press, so y stays 10.
  EXPECT_FLOAT_EQ(x, 250);
  EXPECT_FLOAT_EQ(y, 10);
  deliver(CLUTTER_BUTTON_RELEASE, 1000, 20);
  EXPECT_EQ(clutter_input_device_get_grabbed_actor(pointer), nullptr);
  // The actor's own handlers are counted as well as the stage's: the release must leave none in
  // either place.
  EXPECT_EQ(g_signal_handlers_disconnect_matched(actor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, actor),
            0u);
  EXPECT_EQ(stage_handlers(), 0u);

  // Not draggable: the press is not taken.
  g_object_set(actor, "draggable", FALSE, nullptr);
  EXPECT_FALSE(deliver(CLUTTER_BUTTON_PRESS, 20, 20));
  EXPECT_EQ(clutter_input_device_get_grabbed_actor(pointer), nullptr);
}

TEST_F(ZunauiActorStageTest, ArmedActorOutlivesItsStage) {
  ASSERT_TRUE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 20, 20));
  // Taken before the removal, which drops the parent's reference and would otherwise free the
  // actor.
  g_object_ref(actor);
  clutter_actor_remove_child(parent, actor);
  clutter_actor_destroy(stage);
  stage = clutter_stage_new();  // for TearDown
  // The stage the drag was armed on is already destroyed. Nothing is checked afterwards: the test
  // is that the reset gets through without it.
  zunaui_actor_reset_drag(ZUNAUI_ACTOR(actor));
  g_object_unref(actor);
}

TEST_F(ZunauiActorStageTest, RefusedDrags) {
  g_signal_connect(actor, "drag-begin",
                   G_CALLBACK(+[](ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                  ClutterActorBox *, gpointer) -> gboolean { return FALSE; }),
                   nullptr);
  EXPECT_FALSE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(actor), 20, 20));
  // A refusal must not leave the actor listening on the stage.
  EXPECT_EQ(stage_handlers(), 0u);

  // No parent will own this actor, so the test sinks the floating reference and drops it itself.
  ClutterActor *loose = CLUTTER_ACTOR(g_object_ref_sink(g_object_new(TEST_TYPE_ACTOR, nullptr)));
  // Has to be set before the call that logs; the assertion after the call fails if the warning
  // never came.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "Stageless actor cant begin_drag()!");
  EXPECT_FALSE(zunaui_actor_begin_drag(ZUNAUI_ACTOR(loose), 0, 0));
  g_test_assert_expected_messages();
  g_object_unref(loose);
}

}  // namespace
