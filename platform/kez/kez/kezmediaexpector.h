/* KezMediaExpector: reports silence when a counter stops changing for four seconds. */
#pragma once

#include "keztimer.h"
#include "kezmediaexpector.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): an idle expector reporting to @listener about @counter. */
KEZ_API KezMediaExpector *kez_media_expector_new(KezMediaFlowListener *listener, KezTimer *timer,
                                                 KezCounter *counter, const gchar *media_type,
                                                 const gchar *label);

/* Takes the counter's value as the starting point and checks it every second. */
KEZ_API void kez_media_expector_start(KezMediaExpector *self);

G_END_DECLS
