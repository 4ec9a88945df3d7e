// Shows the far-end camera control panel and turns its buttons into camera commands on the
// active call, when that call offers camera control.
#pragma once

#include <glib-object.h>

#include "zunaui-fecc-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_FECC_PRESENTER (zuna_fecc_presenter_get_type())
G_DECLARE_FINAL_TYPE(ZunaFeccPresenter, zuna_fecc_presenter, ZUNA, FECC_PRESENTER, GObject)

// @factory: kept (one reference); @container: the stage (not kept alive).
// Returns: (transfer full).
ZunaFeccPresenter *zuna_fecc_presenter_new(ZunaViewFactory *factory, ClutterActor *container);
void zuna_fecc_presenter_set_conference_presenter(ZunaFeccPresenter *self,
                                                  ZunaConferencePresenter *presenter);

// GUI thread.
void zuna_fecc_presenter_show(ZunaFeccPresenter *self);
void zuna_fecc_presenter_hide(ZunaFeccPresenter *self);
// @direction: 0 left, 1 right, 2 up, 3 down, 4 zoom in, 5 zoom out (other values: left).
// Returns 1 when the command went to the active call, 0 when there is no call or it offers no
// camera control.
gint zuna_fecc_presenter_start(ZunaFeccPresenter *self, guint direction);
// Returns 1 when the stop went to the active call, else 0.
gint zuna_fecc_presenter_stop(ZunaFeccPresenter *self);

G_END_DECLS
