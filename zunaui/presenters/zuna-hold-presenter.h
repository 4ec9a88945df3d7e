// Lists the calls this side put on hold and resumes, joins or ends them on request; hears the
// outcome of joining calls (posters for the problems).
#pragma once

#include "kezconference.h"
#include "kezjoinlistener.h"
#include "zunaui-hold-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_HOLD_PRESENTER (zuna_hold_presenter_get_type())
#define ZUNA_HOLD_PRESENTER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_HOLD_PRESENTER, ZunaHoldPresenter))
#define ZUNA_IS_HOLD_PRESENTER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_HOLD_PRESENTER))
typedef struct _ZunaHoldPresenter ZunaHoldPresenter;
typedef struct _ZunaHoldPresenterClass ZunaHoldPresenterClass;
typedef struct _ZunaHoldPresenterPrivate ZunaHoldPresenterPrivate;
struct _ZunaHoldPresenter {
  KezJoinListener parent_instance;
  ZunaHoldPresenterPrivate *priv;
};
struct _ZunaHoldPresenterClass {
  KezJoinListenerClass parent_class;
};
GType zuna_hold_presenter_get_type(void);

// @factory: kept (one reference); @container: the stage (not kept alive); @dispatcher: where
// the framework queues the join events (the GUI thread's). Returns: (transfer full).
ZunaHoldPresenter *zuna_hold_presenter_new(ZunaViewFactory *factory, ClutterActor *container,
                                           KezDispatcher *dispatcher);
void zuna_hold_presenter_set_conference_presenter(ZunaHoldPresenter *self,
                                                  ZunaConferencePresenter *presenter);

// GUI thread. @conference is not referenced: the conference presenter holds held calls.
void zuna_hold_presenter_outgoing_hold(ZunaHoldPresenter *self, KezConference *conference);
void zuna_hold_presenter_outgoing_resume(ZunaHoldPresenter *self, KezConference *conference);

G_END_DECLS
