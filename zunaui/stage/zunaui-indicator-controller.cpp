// The list holds borrowed indicators sorted by context id; each one's "destroy" takes it out,
// so a self-destructing indicator never leaves a dangling entry.

#include "zunaui-indicator-controller.h"

#include <cmath>

// Keeps a sorted list of indicators it does not own and lays them out from the bottom up. Adding
// one destroys any other with the same context id, so ids stay distinct and the sort order is
// strict. Every way out of the list goes with disconnecting the "destroy" handler: removal does it
// for one indicator, dispose for all that remain. Allocation walks the list from its tail, so the
// highest id gets the lowest place.
struct _ZunauiIndicatorController {
  GObject parent_instance;
  GList *indicators;
};

G_DEFINE_TYPE(ZunauiIndicatorController, zunaui_indicator_controller, G_TYPE_OBJECT)

static gint compare_context(gconstpointer a, gconstpointer b) {
  gint ca = zunaui_indicator_get_context_id(ZUNAUI_INDICATOR(const_cast<gpointer>(a)));
  gint cb = zunaui_indicator_get_context_id(ZUNAUI_INDICATOR(const_cast<gpointer>(b)));
  // Equal ids have no defined order, so they stop the program here; adding clears out the old
  // holder of an id before it sorts the new one in.
  g_assert(ca != cb);
  return ca < cb ? -1 : 1;
}

// `data` is the controller, which the signal connection does not keep alive; that is why dispose
// has to disconnect this handler from each listed indicator.
static void on_indicator_destroy(ClutterActor *actor, gpointer data) {
  zunaui_indicator_controller_remove(ZUNAUI_INDICATOR_CONTROLLER(data), actor);
}

// Lets go of the indicators without destroying them, unlike reset. Dispose may run more than once;
// the list is NULL after the first run, so a second finds nothing to do.
static void zunaui_indicator_controller_dispose(GObject *object) {
  auto *self = ZUNAUI_INDICATOR_CONTROLLER(object);
  for (GList *l = self->indicators; l; l = l->next)
    g_signal_handlers_disconnect_by_func(l->data, reinterpret_cast<gpointer>(on_indicator_destroy),
                                         self);
  g_clear_pointer(&self->indicators, g_list_free);
  G_OBJECT_CLASS(zunaui_indicator_controller_parent_class)->dispose(object);
}

static void zunaui_indicator_controller_class_init(ZunauiIndicatorControllerClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_indicator_controller_dispose;
}

static void zunaui_indicator_controller_init(ZunauiIndicatorController *) {}

ZunauiIndicatorController *zunaui_indicator_controller_new(void) {
  return ZUNAUI_INDICATOR_CONTROLLER(g_object_new(ZUNAUI_TYPE_INDICATOR_CONTROLLER, nullptr));
}

gboolean zunaui_indicator_controller_add(ZunauiIndicatorController *controller,
                                         ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_INDICATOR_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_INDICATOR(actor))
    return FALSE;
  // Adding the same indicator again succeeds without a second entry or a second handler.
  if (g_list_find(controller->indicators, actor))
    return TRUE;
  gint context = zunaui_indicator_get_context_id(ZUNAUI_INDICATOR(actor));
  for (GList *l = controller->indicators; l; l = l->next) {
    if (zunaui_indicator_get_context_id(ZUNAUI_INDICATOR(l->data)) == context) {
      // Held across the destroy, which may drop the last reference: its "destroy" takes it
      // out of the list.
      auto *old = static_cast<ClutterActor *>(g_object_ref(l->data));
      clutter_actor_destroy(old);
      // Does nothing when the "destroy" handler has already taken the entry out.
      zunaui_indicator_controller_remove(controller, old);
      g_object_unref(old);
      // The node `l` points to has been freed by now, so the loop must not step on from it. No
      // other entry can hold this id.
      break;
    }
  }
  controller->indicators = g_list_insert_sorted(controller->indicators, actor, compare_context);
  g_signal_connect(actor, "destroy", G_CALLBACK(on_indicator_destroy), controller);
  return TRUE;
}

// TRUE means the indicator is not listed any more, also when it never was; FALSE is for an actor
// of another type.
gboolean zunaui_indicator_controller_remove(ZunauiIndicatorController *controller,
                                            ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_INDICATOR_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_INDICATOR(actor))
    return FALSE;
  GList *link = g_list_find(controller->indicators, actor);
  if (!link)
    return TRUE;
  // A handler left behind would outlive the entry, and dispose, which walks only the list, would
  // not find it.
  g_signal_handlers_disconnect_by_func(actor, reinterpret_cast<gpointer>(on_indicator_destroy),
                                       controller);
  controller->indicators = g_list_delete_link(controller->indicators, link);
  return TRUE;
}

void zunaui_indicator_controller_reset(ZunauiIndicatorController *controller) {
  g_return_if_fail(ZUNAUI_IS_INDICATOR_CONTROLLER(controller));
  // Takes the head afresh each round, since destroying an indicator changes the list.
  while (controller->indicators) {
    // Held across the destroy, which may drop the last reference.
    auto *indicator = static_cast<ClutterActor *>(g_object_ref(controller->indicators->data));
    clutter_actor_destroy(indicator);
    // A destroy that did not reach the handler (already in dispose) still leaves the list.
    zunaui_indicator_controller_remove(controller, indicator);
    g_object_unref(indicator);
  }
  g_assert(controller->indicators == NULL);
}

GList *zunaui_indicator_controller_get_indicators(ZunauiIndicatorController *controller,
                                                  guint *count) {
  g_return_val_if_fail(ZUNAUI_IS_INDICATOR_CONTROLLER(controller), nullptr);
  if (count)
    *count = g_list_length(controller->indicators);
  return controller->indicators;
}

void zunaui_indicator_controller_allocate(ZunauiIndicatorController *controller,
                                          const ClutterActorBox *box,
                                          ClutterAllocationFlags flags, gfloat bottom) {
  g_return_if_fail(ZUNAUI_IS_INDICATOR_CONTROLLER(controller));
  // Per side (right 0, left 1): the running bottom and the height placed last.
  gfloat bottoms[2] = {bottom, bottom}, last[2] = {0, 0};
  bool placed = false;
  gint previous = 0;
  // On one side with bottom 100, heights 20 and then 30: the first spans 80 to 100, the running
  // bottom drops by 22 to 78, and the second spans 48 to 78.
  for (GList *l = g_list_last(controller->indicators); l; l = l->prev) {
    auto *actor = static_cast<ClutterActor *>(l->data);
    // A hidden indicator takes no room and leaves no gap.
    if (!clutter_actor_is_visible(actor))
      continue;
    auto *indicator = ZUNAUI_INDICATOR(actor);
    gint context = zunaui_indicator_get_context_id(indicator);
    // Any mode other than screen-left goes to the right.
    int side = zunaui_indicator_get_mode(indicator) == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT ? 1 : 0;
    if (placed && context != previous)
      bottoms[side] -= last[side] + 2;
    gfloat w, h;
    // Only the natural size is asked for; the minimum is ignored.
    clutter_actor_get_preferred_size(actor, nullptr, nullptr, &w, &h);
    ClutterActorBox place;
    place.x1 = side == 0 ? std::floor((box->x2 - box->x1) - w) : box->x1;
    place.y1 = std::floor(bottoms[side] - h);
    place.x2 = place.x1 + w;
    place.y2 = place.y1 + h;
    clutter_actor_allocate(actor, &place, flags);
    last[side] = h;
    previous = context;
    placed = true;
  }
}
