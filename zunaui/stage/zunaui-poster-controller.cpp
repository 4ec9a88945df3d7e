// Posters are borrowed from the stage; each one's "destroy" removes it from the list.

#include "zunaui-poster-controller.h"

#include <cmath>

namespace {

// Keeps a sorted list of poster actors and a pointer to the one on show. Adding inserts by
// importance value and hides the newcomer unless nothing was shown before; removing the shown one
// hands over to the head of the list, and "poster-changed" then tells the listener, with NULL once
// the list is empty. The list holds no references, so a "destroy" handler on each poster takes it
// off before its memory goes, and dispose has to disconnect those handlers again.
enum { SIGNAL_POSTER_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

}  // namespace

struct _ZunauiPosterController {
  GObject parent_instance;
  GList *posters;  // ascending importance value
  // Borrowed, and on the list whenever it is set. It need not be the head: a poster added in front
  // of it later waits its turn.
  ClutterActor *current;
};

G_DEFINE_TYPE(ZunauiPosterController, zunaui_poster_controller, G_TYPE_OBJECT)

static gint compare_importance(gconstpointer a, gconstpointer b) {
  g_assert(ZUNAUI_IS_POSTER(const_cast<gpointer>(a)) && ZUNAUI_IS_POSTER(const_cast<gpointer>(b)));
  gint ia = zunaui_poster_get_importance(ZUNAUI_POSTER(const_cast<gpointer>(a)));
  gint ib = zunaui_poster_get_importance(ZUNAUI_POSTER(const_cast<gpointer>(b)));
  // Compared rather than subtracted, so values far apart cannot overflow into the wrong sign.
  return ia < ib ? -1 : ia > ib ? 1 : 0;
}

static void on_poster_destroy(ClutterActor *actor, gpointer data) {
  zunaui_poster_controller_remove(ZUNAUI_POSTER_CONTROLLER(data), actor);
}

// Does not hide the poster shown before: the caller has done that or has taken it off the list. An
// empty list gives NULL, and the signal goes out all the same.
static void make_first_current(ZunauiPosterController *self) {
  self->current = self->posters ? static_cast<ClutterActor *>(self->posters->data) : nullptr;
  if (self->current)
    clutter_actor_show(self->current);
  g_signal_emit(self, signals[SIGNAL_POSTER_CHANGED], 0, self->current);
}

static void zunaui_poster_controller_dispose(GObject *object) {
  auto *self = ZUNAUI_POSTER_CONTROLLER(object);
  // The handlers carry a bare pointer to the controller, so they go before it does. The posters
  // themselves are left alone, and a second dispose finds an empty list.
  for (GList *l = self->posters; l; l = l->next)
    g_signal_handlers_disconnect_by_func(l->data, reinterpret_cast<gpointer>(on_poster_destroy),
                                         self);
  g_clear_pointer(&self->posters, g_list_free);
  self->current = nullptr;
  G_OBJECT_CLASS(zunaui_poster_controller_parent_class)->dispose(object);
}

static void zunaui_poster_controller_class_init(ZunauiPosterControllerClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_poster_controller_dispose;
  signals[SIGNAL_POSTER_CHANGED] =
      g_signal_new("poster-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 1, ZUNAUI_TYPE_POSTER);
}

static void zunaui_poster_controller_init(ZunauiPosterController *) {}

ZunauiPosterController *zunaui_poster_controller_new(void) {
  return ZUNAUI_POSTER_CONTROLLER(g_object_new(ZUNAUI_TYPE_POSTER_CONTROLLER, nullptr));
}

gboolean zunaui_poster_controller_add(ZunauiPosterController *controller, ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_POSTER(actor))
    return FALSE;
  if (g_list_find(controller->posters, actor))
    return TRUE;
  // In front of the first poster of equal or greater importance value.
  GList *l = controller->posters;
  // Adding 20 to 10, 20, 30 stops at the old 20, giving 10, new 20, old 20, 30. Running off the
  // end leaves `l` NULL, which appends.
  while (l && compare_importance(l->data, actor) < 0)
    l = l->next;
  controller->posters = g_list_insert_before(controller->posters, l, actor);
  g_signal_connect(actor, "destroy", G_CALLBACK(on_poster_destroy), controller);
  // With 20 shown, adding 10 makes 10 the head, but 20 stays up and 10 is hidden. Adding 30
  // instead leaves 20 as head and falls through, which shows 20 again and repeats the signal for
  // it.
  if (controller->current && controller->posters->data != controller->current) {
    clutter_actor_hide(actor);
    return TRUE;
  }
  // The new poster is hidden too unless it comes first: only the current one shows.
  if (controller->current)
    clutter_actor_hide(controller->current);
  clutter_actor_hide(actor);
  make_first_current(controller);
  return TRUE;
}

gboolean zunaui_poster_controller_remove(ZunauiPosterController *controller,
                                         ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_POSTER(actor))
    return FALSE;
  GList *link = g_list_find(controller->posters, actor);
  if (!link)
    return FALSE;
  g_signal_handlers_disconnect_by_func(actor, reinterpret_cast<gpointer>(on_poster_destroy),
                                       controller);
  controller->posters = g_list_delete_link(controller->posters, link);
  if (actor == controller->current)
    make_first_current(controller);
  return TRUE;
}

void zunaui_poster_controller_remove_category(ZunauiPosterController *controller,
                                              ZunaPosterCategory categories) {
  g_return_if_fail(ZUNAUI_IS_POSTER_CONTROLLER(controller));
  // Destroying a poster changes the list: pick the matching ones first.
  GList *doomed = nullptr;
  // The references keep each poster's memory valid for the remove call after its destruction,
  // which finds nothing if "destroy" already did the work. Prepending reverses the order, so a
  // shown head goes last.
  for (GList *l = controller->posters; l; l = l->next)
    if (zunaui_poster_get_category(ZUNAUI_POSTER(l->data)) & categories)
      doomed = g_list_prepend(doomed, g_object_ref(l->data));
  for (GList *l = doomed; l; l = l->next) {
    clutter_actor_destroy(CLUTTER_ACTOR(l->data));
    zunaui_poster_controller_remove(controller, CLUTTER_ACTOR(l->data));
  }
  g_list_free_full(doomed, g_object_unref);
}

ClutterActor *zunaui_poster_controller_get_current(ZunauiPosterController *controller) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER_CONTROLLER(controller), nullptr);
  return controller->current;
}

void zunaui_poster_controller_allocate(ZunauiPosterController *controller,
                                       const ClutterActorBox *box, ClutterAllocationFlags flags) {
  g_return_if_fail(ZUNAUI_IS_POSTER_CONTROLLER(controller));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  for (GList *l = controller->posters; l; l = l->next) {
    auto *actor = static_cast<ClutterActor *>(l->data);
    gfloat w, h;
    clutter_actor_get_preferred_size(actor, nullptr, nullptr, &w, &h);
    ClutterActorBox place;
    // In an 800 by 600 box a 300 by 700 poster gets x 250 and y -50, raised to 0 so that its top
    // stays in view. Hidden posters are placed too.
    place.x1 = std::floor((W - w) * 0.5f);
    place.y1 = std::floor((H - h) * 0.5f);
    if (place.y1 <= 0)
      place.y1 = 0;
    place.x2 = place.x1 + w;
    place.y2 = place.y1 + h;
    clutter_actor_allocate(actor, &place, flags);
  }
}
