// Drives the infobar: shows or hides it, offers camera control when the call has it, and turns
// its info, keypad and camera-control toggles into overlays of the conference presenter.
#pragma once

#include <glib-object.h>

#include "zunaui-infobar-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_INFOBAR_PRESENTER (zuna_infobar_presenter_get_type())
G_DECLARE_FINAL_TYPE(ZunaInfobarPresenter, zuna_infobar_presenter, ZUNA, INFOBAR_PRESENTER, GObject)

// @factory: kept (one reference); @container: the stage (not kept alive).
// Returns: (transfer full).
ZunaInfobarPresenter *zuna_infobar_presenter_new(ZunaViewFactory *factory, ClutterActor *container);
void zuna_infobar_presenter_set_conference_presenter(ZunaInfobarPresenter *self,
                                                     ZunaConferencePresenter *presenter);

// GUI thread.
void zuna_infobar_presenter_show(ZunaInfobarPresenter *self);
void zuna_infobar_presenter_hide(ZunaInfobarPresenter *self);
void zuna_infobar_presenter_set_fecc_enabled(ZunaInfobarPresenter *self, gboolean enabled);
void zuna_infobar_presenter_reset_toggles(ZunaInfobarPresenter *self);
// Opens the keypad when closed and closes it when open; returns the new state.
gboolean zuna_infobar_presenter_keypad_toggle(ZunaInfobarPresenter *self);
// Opens camera control when closed and closes it when open; returns the new state.
gboolean zuna_infobar_presenter_fecc_toggle(ZunaInfobarPresenter *self);

G_END_DECLS
