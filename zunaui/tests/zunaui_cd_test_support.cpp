// Framework-side stand-ins for the conference presenters' tests.

#include "zunaui_cd_test_support.h"

namespace
{

// Adds no state to its parent; the subclass exists so that its class_init can fill the
// notify_pending_events slot.
struct MainContextDispatcher {
  KezDispatcher parent;
};
struct MainContextDispatcherClass {
  KezDispatcherClass parent;
};

gboolean drain(gpointer data)
{
  kez_dispatcher_dispatch_events(KEZ_DISPATCHER(data));
  return G_SOURCE_REMOVE;
}

void notify_pending_events(KezDispatcher *dispatcher)
{
  // The idle source holds its own reference, dropped by g_object_unref when the source goes, so
  // the dispatcher stays alive until the drain has run even if its owner lets go first.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, g_object_ref(dispatcher), g_object_unref);
}

GType main_context_dispatcher_get_type()
{
  static gsize type = 0;
  // One thread registers the type; others arriving meanwhile wait here.
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(MainContextDispatcherClass);
    info.instance_size = sizeof(MainContextDispatcher);
    info.class_init = [](gpointer klass, gpointer) {
      static_cast<KezDispatcherClass *>(klass)->notify_pending_events = notify_pending_events;
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_DISPATCHER, "CdMainContextDispatcher",
                                                    &info, GTypeFlags(0)));
  }
  return type;
}

} // namespace

namespace cdtest
{

KezDispatcher *main_context_dispatcher_new()
{
  return KEZ_DISPATCHER(g_object_new(main_context_dispatcher_get_type(), NULL));
}

} // namespace cdtest
