// Shows the call-information panel and feeds it the active call's configuration and
// statistics while it is open.
#pragma once

#include "kezconferenceinfolistener.h"
#include "zunaui-info-view.h"
#include "zunaui-view-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;

#define ZUNA_TYPE_INFO_PRESENTER (zuna_info_presenter_get_type())
#define ZUNA_INFO_PRESENTER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INFO_PRESENTER, ZunaInfoPresenter))
#define ZUNA_IS_INFO_PRESENTER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INFO_PRESENTER))
typedef struct _ZunaInfoPresenter ZunaInfoPresenter;
typedef struct _ZunaInfoPresenterClass ZunaInfoPresenterClass;
typedef struct _ZunaInfoPresenterPrivate ZunaInfoPresenterPrivate;
struct _ZunaInfoPresenter {
  KezConferenceInfoListener parent_instance;
  ZunaInfoPresenterPrivate *priv;
};
struct _ZunaInfoPresenterClass {
  KezConferenceInfoListenerClass parent_class;
};
GType zuna_info_presenter_get_type(void);

// @factory: kept (one reference); @container: the stage (not kept alive).
// Returns: (transfer full).
ZunaInfoPresenter *zuna_info_presenter_new(ZunaViewFactory *factory, ClutterActor *container);
void zuna_info_presenter_set_conference_presenter(ZunaInfoPresenter *self,
                                                  ZunaConferencePresenter *presenter);

// GUI thread. Show listens to the active call's statistics; hide stops listening.
void zuna_info_presenter_show(ZunaInfoPresenter *self);
void zuna_info_presenter_hide(ZunaInfoPresenter *self);

G_END_DECLS
