// Registration and dispatch of the view interfaces: each public function calls the slot of the
// instance's interface as it is, unchecked, as the contract says.

#include "zunaui-view.h"

G_DEFINE_INTERFACE(ZunaView, zuna_view, G_TYPE_OBJECT)

static void zuna_view_default_init(ZunaViewInterface *) {}

void zuna_view_show(ZunaView *self)
{
  ZUNA_VIEW_GET_IFACE(self)->show(self);
}

void zunaui_view_add_to_container(ClutterActor *view, ClutterActor *container)
{
  g_return_if_fail(CLUTTER_IS_ACTOR(view));
  g_return_if_fail(CLUTTER_IS_ACTOR(container));
  if (clutter_actor_get_parent(view) == container)
    return;
  if (ClutterActor *parent = clutter_actor_get_parent(view)) {
    g_object_ref(view);
    clutter_actor_remove_child(parent, view);
    clutter_actor_add_child(container, view);
    g_object_unref(view);
    return;
  }
  clutter_actor_add_child(container, view);
}

void zunaui_view_remove_from_container(ClutterActor *view, ClutterActor *container)
{
  g_return_if_fail(CLUTTER_IS_ACTOR(view));
  if (container && clutter_actor_get_parent(view) == container)
    clutter_actor_remove_child(container, view);
}
