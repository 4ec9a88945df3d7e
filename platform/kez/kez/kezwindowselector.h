/* KezWindowSelector: the shareable windows, reported to the program's listener. */
#pragma once

#include "kezwindowselector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full); without @list_provider the windows come from the window source. */
KEZ_API KezWindowSelector *kez_window_selector_new(KezConferenceStatusListener *listener,
                                                   KezWindowListProvider *list_provider);
/* Fills a new list and queues it to the listener's on_update_presentation_window_list. */
KEZ_API void kez_window_selector_request_window_list(KezWindowSelector *self);

G_END_DECLS
