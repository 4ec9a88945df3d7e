/*
 * Provides a bare Clutter actor whose allocation and painting are passed on to hooks or to a
 * layout manager, so layouts can be tested without a real widget. A test creates it with
 * host_new() and fills in the HostData from host_data(); the actor's own methods read that data on
 * every call.
 */
#include "zunaui_test_host.h"

#include <utility>

namespace zunaui_test
{

namespace
{

struct Host {
  // Must stay first, since GObject treats a pointer to the instance as a pointer to its parent.
  ClutterActor parent_instance;
  HostData *data;
};
struct HostClass {
  ClutterActorClass parent_class;
};

GType host_get_type();

ZunauiLayoutManager *layout_of(HostData *data)
{
  // When the hook is set its answer stands, even a null one, and it is asked anew for each
  // allocation and paint.
  return data->current_layout ? data->current_layout() : data->layout;
}

void host_allocate(ClutterActor *actor, const ClutterActorBox *box, ClutterAllocationFlags flags)
{
  // Only the host's own box: elements no layout places stay unallocated.
  clutter_actor_set_allocation(actor, box, flags);
  HostData *data = host_data(actor);
  // Children are placed relative to the host, so 20, 10 to 220, 50 becomes 0, 0 to 200, 40.
  ClutterActorBox inner = {0, 0, box->x2 - box->x1, box->y2 - box->y1};
  if (data->allocate)
    data->allocate(inner, flags);
  else if (ZunauiLayoutManager *layout = layout_of(data))
    zunaui_layout_manager_allocate(layout, &inner, flags);
}

void host_paint(ClutterActor *actor)
{
  // The parent's paint is not called, so children appear only if the layout paints them.
  if (ZunauiLayoutManager *layout = layout_of(host_data(actor)))
    zunaui_layout_manager_paint(layout);
}

void host_dispose(GObject *object)
{
  HostData *data = host_data(CLUTTER_ACTOR(object));
  // Dispose may run more than once; the owner's clean-up only the first time. What the hooks
  // reach may go with it, so a disposed host neither lays out nor paints.
  auto dispose = std::move(data->dispose);
  *data = HostData();
  if (dispose)
    dispose();
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->dispose(object);
}

void host_finalize(GObject *object)
{
  // Freed here and not in dispose, because host_data() is still used on a disposed host.
  delete reinterpret_cast<Host *>(object)->data;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GType host_get_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(HostClass);
    info.class_init = [](gpointer klass, gpointer) {
      CLUTTER_ACTOR_CLASS(klass)->allocate = host_allocate;
      CLUTTER_ACTOR_CLASS(klass)->paint = host_paint;
      G_OBJECT_CLASS(klass)->dispose = host_dispose;
      G_OBJECT_CLASS(klass)->finalize = host_finalize;
    };
    info.instance_size = sizeof(Host);
    info.instance_init = [](GTypeInstance *instance, gpointer) {
      // GObject allocates instances without running C++ constructors, so the data is created here
      // by hand.
      reinterpret_cast<Host *>(instance)->data = new HostData;
    };
    type = g_type_register_static(CLUTTER_TYPE_ACTOR, "ZunauiTestHost", &info,
                                  static_cast<GTypeFlags>(0));
  }
  return type;
}

} // namespace

ClutterActor *host_new()
{
  return CLUTTER_ACTOR(g_object_new(host_get_type(), nullptr));
}

HostData *host_data(ClutterActor *host)
{
  g_return_val_if_fail(G_TYPE_CHECK_INSTANCE_TYPE(host, host_get_type()), nullptr);
  return reinterpret_cast<Host *>(host)->data;
}

} // namespace zunaui_test
