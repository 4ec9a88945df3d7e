// Puts a short-lived status indicator on the stage whenever a mute or quality state changes.
#pragma once

#include <glib-object.h>

#include "zunaui-view-factory.h"

G_BEGIN_DECLS

#define ZUNA_TYPE_INDICATOR_PRESENTER (zuna_indicator_presenter_get_type())
G_DECLARE_FINAL_TYPE(ZunaIndicatorPresenter, zuna_indicator_presenter, ZUNA, INDICATOR_PRESENTER,
                     GObject)

// @factory: kept (one reference); @container: the stage (not kept alive).
// Returns: (transfer full).
ZunaIndicatorPresenter *zuna_indicator_presenter_new(ZunaViewFactory *factory,
                                                     ClutterActor *container);

// GUI thread. Each shows one new indicator when the value differs from the last one reported
// (all start FALSE).
void zuna_indicator_presenter_set_camera_muted(ZunaIndicatorPresenter *self, gboolean muted);
void zuna_indicator_presenter_set_microphone_muted(ZunaIndicatorPresenter *self, gboolean muted);
void zuna_indicator_presenter_set_farend_microphone_muted(ZunaIndicatorPresenter *self,
                                                          gboolean muted);
void zuna_indicator_presenter_set_speaker_muted(ZunaIndicatorPresenter *self, gboolean muted);
void zuna_indicator_presenter_set_quality_low(ZunaIndicatorPresenter *self, gboolean low);

G_END_DECLS
