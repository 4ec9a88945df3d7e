/* KezWindowSelector: the shareable windows, reported to the program's listener. */
#include "kezwindowselector.h"

#include "kezgstprobewindowlistprovider.h"
#include "kezwindowselector.priv.h"

// Gets the shareable windows from a list provider and passes them to the listener on request.
// Construction puts in a probing provider when none is set, and each request then reads both
// properties afresh, so a replaced provider or listener counts from the next request on.
void kez_window_selector_constructed_hook(KezWindowSelector *self)
{
  if (self->priv->list_provider)
    return;
  KezGstProbeWindowListProvider *provider = kez_gst_probe_window_list_provider_new();
  g_object_set(self, "list-provider", provider, NULL);
  g_object_unref(provider);
}

KezWindowSelector *kez_window_selector_new(KezConferenceStatusListener *listener,
                                           KezWindowListProvider *list_provider)
{
  return KEZ_WINDOW_SELECTOR(g_object_new(KEZ_TYPE_WINDOW_SELECTOR, "listener", listener,
                                          "list-provider", list_provider, NULL));
}

void kez_window_selector_request_window_list(KezWindowSelector *self)
{
  g_return_if_fail(KEZ_IS_WINDOW_SELECTOR(self));
  KezWindowInfoList *list = kez_window_info_list_new();
  KezWindowListProvider *provider = NULL;
  KezConferenceStatusListener *listener = NULL;
  // Returns new references, hence the unref in each branch. Without a provider the listener still
  // gets a list, an empty one; without a listener the filled list is dropped.
  g_object_get(self, "list-provider", &provider, "listener", &listener, NULL);
  if (provider) {
    kez_window_list_provider_fill_window_list(provider, list);
    g_object_unref(provider);
  }
  if (listener) {
    kez_conference_status_listener_event_on_update_presentation_window_list(listener, list);
    g_object_unref(listener);
  }
  g_object_unref(list);
}
