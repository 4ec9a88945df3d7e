/*
 * Gives every widget test its surroundings and turns logged criticals and warnings into test
 * failures. SetUp swaps in the log handler and builds the stage and the manager; add() then ties
 * an actor to both. Events are built in one place and either sent straight to an actor or offered
 * to the stage's capture phase first. TearDown undoes the set-up, with the log handler put back
 * last.
 */
#include "zunaui_test_fixture.h"

#include "zunaui-threads.h"
#include "zunaui-win32-resource-provider.h"

// Runs before the first test of each suite, so in a process with several suites zunaui_init is
// called again and has to report success each time.
void ZunauiFixture::SetUpTestSuite() {
  zunaui_threads_record_main_thread();
  ASSERT_EQ(zunaui_init(nullptr, nullptr), CLUTTER_INIT_SUCCESS);
}

// A critical or a warning that the test did not announce with g_test_expect_message fails it:
// they mark faults (a dangling actor, a broken precondition) that leave the test's own checks
// green. Teardown counts too, so a view that falls apart when destroyed is caught.
static void fail_on_warning(const gchar *domain, GLogLevelFlags level, const gchar *message,
                            gpointer) {
  // The level is a bit mask that can carry further flags, so the bits are tested instead of
  // comparing for equality.
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    ADD_FAILURE() << "unexpected " << ((level & G_LOG_LEVEL_CRITICAL) ? "critical" : "warning")
                  << " from " << (domain ? domain : "(no domain)") << ": " << message;
  g_log_default_handler(domain, level, message, nullptr);
}

void ZunauiFixture::SetUp() {
  // Installed first, so that faults while the stage and the manager are being built count as well.
  previous_log_handler_ = g_log_set_default_handler(fail_on_warning, nullptr);
  stage = clutter_stage_new();
  manager = zunaui_resource_manager_new();
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  g_object_set(manager, "resource-provider", provider, nullptr);
  // The manager's property keeps its own reference; this drops the one from the constructor.
  g_object_unref(provider);
}

void ZunauiFixture::TearDown() {
  // The actors go while the manager they took their resources from is still referenced here.
  clutter_actor_destroy(stage);
  g_object_unref(manager);
  g_log_set_default_handler(previous_log_handler_, nullptr);
}

ClutterActor *ZunauiFixture::add(ClutterActor *actor) {
  clutter_actor_add_child(stage, actor);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(actor), manager);
  return actor;
}

ClutterActor *ZunauiFixture::named(ClutterActor *parent, const std::string &name) {
  for (ClutterActor *c = clutter_actor_get_first_child(parent); c;
       c = clutter_actor_get_next_sibling(c))
    if (clutter_actor_get_name(c) && name == clutter_actor_get_name(c))
      return c;
  ADD_FAILURE() << "no child " << name;
  return nullptr;
}

ClutterActorBox ZunauiFixture::box_of(ClutterActor *actor) {
  ClutterActorBox box;
  clutter_actor_get_allocation_box(actor, &box);
  return box;
}

void ZunauiFixture::allocate(ClutterActor *actor, gfloat x, gfloat y, gfloat w, gfloat h) {
  // The fixed position and size make a later relayout arrive at the same box instead of the
  // actor's natural size.
  clutter_actor_set_position(actor, x, y);
  clutter_actor_set_size(actor, w, h);
  ClutterActorBox box = {x, y, x + w, y + h};
  clutter_actor_allocate(actor, &box, CLUTTER_ALLOCATION_NONE);
}

static ClutterEvent *pointer_event(ClutterActor *stage, ClutterEventType type,
                                   ClutterActor *source, guint button, gfloat x, gfloat y) {
  ClutterEvent *event = clutter_event_new(type);
  clutter_event_set_stage(event, CLUTTER_STAGE(stage));
  clutter_event_set_source(event, source);
  clutter_event_set_coords(event, x, y);
  // Clutter accepts a button only on these two types; on a motion the call would log a critical
  // and so fail the test. The caller frees the event.
  if (type == CLUTTER_BUTTON_PRESS || type == CLUTTER_BUTTON_RELEASE)
    clutter_event_set_button(event, button);
  return event;
}

gboolean ZunauiFixture::send(ClutterActor *target, ClutterEventType type, ClutterActor *source,
                             guint button, gfloat x, gfloat y, ClutterInputDevice *device) {
  ClutterEvent *event = pointer_event(stage, type, source, button, x, y);
  if (device)
    clutter_event_set_device(event, device);
  gboolean handled = clutter_actor_event(target, event, FALSE);
  clutter_event_free(event);
  return handled;
}

gboolean ZunauiFixture::send_through_stage(ClutterEventType type, ClutterActor *source, gfloat x,
                                           gfloat y, guint button) {
  ClutterEvent *event = pointer_event(stage, type, source, button, x, y);
  gboolean handled = clutter_actor_event(stage, event, TRUE);
  // A capture handler that takes the event keeps it from the source, as in real delivery.
  if (!handled)
    handled = clutter_actor_event(source, event, FALSE);
  clutter_event_free(event);
  return handled;
}

void ZunauiFixture::spin(guint ms) {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(ms, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop *>(l));
    // The timeout removes itself, so it cannot fire again on a loop that has been released.
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}
