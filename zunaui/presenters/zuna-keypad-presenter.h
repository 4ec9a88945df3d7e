// Shows the DTMF keypad and sends its keys on the active call through the conference
// presenter, which plays them in order away from the GUI thread.
#pragma once

#include <glib-object.h>

#include "zunaui-keypad-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_KEYPAD_PRESENTER (zuna_keypad_presenter_get_type())
G_DECLARE_FINAL_TYPE(ZunaKeypadPresenter, zuna_keypad_presenter, ZUNA, KEYPAD_PRESENTER, GObject)

// @factory: kept (one reference); @container: the stage (not kept alive).
// Returns: (transfer full).
ZunaKeypadPresenter *zuna_keypad_presenter_new(ZunaViewFactory *factory, ClutterActor *container);
void zuna_keypad_presenter_set_conference_presenter(ZunaKeypadPresenter *self,
                                                    ZunaConferencePresenter *presenter);

// GUI thread.
void zuna_keypad_presenter_show(ZunaKeypadPresenter *self);
void zuna_keypad_presenter_hide(ZunaKeypadPresenter *self);

G_END_DECLS
