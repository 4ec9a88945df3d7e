// Drives the call toolbar: mirrors the framework's mute and volume state on the view and turns
// the toolbar's buttons into requests on the active call.
#pragma once

#include <glib-object.h>

#include "zunaui-toolbar-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_TOOLBAR_PRESENTER (zuna_toolbar_presenter_get_type())
G_DECLARE_FINAL_TYPE(ZunaToolbarPresenter, zuna_toolbar_presenter, ZUNA, TOOLBAR_PRESENTER, GObject)

// @factory: kept (one reference); @container: the stage the view is made in (not kept alive).
// Returns: (transfer full).
ZunaToolbarPresenter *zuna_toolbar_presenter_new(ZunaViewFactory *factory, ClutterActor *container);
// The conference presenter whose active call the toolbar's requests go to (not referenced).
void zuna_toolbar_presenter_set_conference_presenter(ZunaToolbarPresenter *self,
                                                     ZunaConferencePresenter *presenter);

// GUI thread, from the conference presenter.
void zuna_toolbar_presenter_show(ZunaToolbarPresenter *self);
// 0 no call on the stage, 1 call active, 2 call held by the far end.
void zuna_toolbar_presenter_set_state(ZunaToolbarPresenter *self, gint state);
void zuna_toolbar_presenter_set_camera_muted(ZunaToolbarPresenter *self, gboolean muted);
void zuna_toolbar_presenter_set_microphone_muted(ZunaToolbarPresenter *self, gboolean muted);
void zuna_toolbar_presenter_set_speaker_muted(ZunaToolbarPresenter *self, gboolean muted);
// @volume: 0 to 100; anything above is refused with a warning.
void zuna_toolbar_presenter_speaker_volume(ZunaToolbarPresenter *self, guint volume);

G_END_DECLS
