// A conference listener that keeps the incoming calls it is offered, never answering them.
#pragma once

#include <mutex>
#include <vector>

#include "kezconference.h"
#include "kezconferencelistener.h"

namespace kez_test
{

// Shared with the listener through its "offered" data.
struct Offered {
  std::mutex lock;
  std::vector<KezConference *> calls;
};

struct OfferedListener {
  KezConferenceListener parent;
};
struct OfferedListenerClass {
  KezConferenceListenerClass parent;
};

inline GType offered_listener_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(OfferedListenerClass);
    info.instance_size = sizeof(OfferedListener);
    info.class_init = [](gpointer klass, gpointer) {
      static_cast<KezConferenceListenerClass *>(klass)->on_incoming_conference =
          [](KezConferenceListener *l, auto c) {
            auto *offered = static_cast<Offered *>(g_object_get_data(G_OBJECT(l), "offered"));
            std::lock_guard<std::mutex> guard(offered->lock);
            offered->calls.push_back(KEZ_CONFERENCE(g_object_ref(c)));
          };
    };
    g_once_init_leave(&type,
                      g_type_register_static(KEZ_TYPE_CONFERENCE_LISTENER, "KezTestOfferedListener",
                                             &info, GTypeFlags(0)));
  }
  return type;
}

} // namespace kez_test
