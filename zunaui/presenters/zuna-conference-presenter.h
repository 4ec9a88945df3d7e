// The controller of the call window: follows the framework's status events of every call the
// window shows, keeps the active call and the calls on hold, and drives the stage and the
// call chrome's presenters.
#pragma once

#include <glib-object.h>

#include "kezconference.h"
#include "kezconferencestatuslistener.h"
#include "kezdispatcher.h"
#include "zunaui-enums.h"

G_BEGIN_DECLS

typedef struct _ZunaStreamManager ZunaStreamManager;
typedef struct _ZunaHoldPresenter ZunaHoldPresenter;
typedef struct _ZunaFeccPresenter ZunaFeccPresenter;
typedef struct _ZunaInfobarPresenter ZunaInfobarPresenter;
typedef struct _ZunaKeypadPresenter ZunaKeypadPresenter;
typedef struct _ZunaInfoPresenter ZunaInfoPresenter;
typedef struct _ZunaToolbarPresenter ZunaToolbarPresenter;
typedef struct _ZunaIndicatorPresenter ZunaIndicatorPresenter;

#define ZUNA_TYPE_CONFERENCE_PRESENTER (zuna_conference_presenter_get_type())
#define ZUNA_CONFERENCE_PRESENTER(obj)                                                             \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_CONFERENCE_PRESENTER, ZunaConferencePresenter))
#define ZUNA_IS_CONFERENCE_PRESENTER(obj)                                                          \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_CONFERENCE_PRESENTER))

typedef struct _ZunaConferencePresenter ZunaConferencePresenter;
typedef struct _ZunaConferencePresenterClass ZunaConferencePresenterClass;
typedef struct _ZunaConferencePresenterPrivate ZunaConferencePresenterPrivate;

struct _ZunaConferencePresenter {
  KezConferenceStatusListener parent_instance;
  ZunaConferencePresenterPrivate *priv;
};

struct _ZunaConferencePresenterClass {
  KezConferenceStatusListenerClass parent_class;
};

// Signals: "ringing" (gboolean ringing): ringback should start or stop; "ended"
// (KezConference *conference): the last call the presenter followed has ended.
// Properties: "conference" (the active call, construct-only), "stream-manager" (write-only,
// construct-only).

GType zuna_conference_presenter_get_type(void) G_GNUC_CONST;

// Main thread. `dispatcher` is the main thread's framework dispatcher: the calls' status events
// are queued on it and reach the presenter when the main context drains it; the info presenter
// and the quality monitor get it too. The seven presenters are kept (one reference each); the
// hold, FECC, infobar, keypad, info and toolbar presenters are given a back-pointer to the new
// presenter with their zuna_*_presenter_set_conference_presenter. Shows the toolbar in state 0.
// Returns: (transfer full).
ZunaConferencePresenter *zuna_conference_presenter_new(
    ZunaStreamManager *stream_manager, KezDispatcher *dispatcher, ZunaHoldPresenter *hold,
    ZunaFeccPresenter *fecc, ZunaInfobarPresenter *infobar, ZunaKeypadPresenter *keypad,
    ZunaInfoPresenter *info, ZunaToolbarPresenter *toolbar, ZunaIndicatorPresenter *indicator);

// Puts `conference` on the stage; the call active until now goes on hold in the window.
// `starting_conference` shows the "conference starting" poster and is handed to the next
// "starting" event.
void zuna_conference_presenter_conference_activate(ZunaConferencePresenter *self,
                                                   KezConference *conference,
                                                   gboolean starting_conference);
// Returns: (transfer none) (nullable): the active call.
KezConference *zuna_conference_presenter_get_conference(ZunaConferencePresenter *self);
gboolean zuna_conference_presenter_is_held(ZunaConferencePresenter *self,
                                           KezConference *conference);
// Joins the active call, else the first held call, with the others.
void zuna_conference_presenter_conference_join_all(ZunaConferencePresenter *self);
// Stops every held call.
void zuna_conference_presenter_end_held(ZunaConferencePresenter *self);
void zuna_conference_presenter_show_join_problem(ZunaConferencePresenter *self, ZunaPoster kind);
// Kind 0: the conference information view.
void zuna_conference_presenter_overlay_show(ZunaConferencePresenter *self, gint kind);
// Kind 0: the keypad, kind 1: the camera control; the other overlay closes first.
void zuna_conference_presenter_overlay_open(ZunaConferencePresenter *self, gint kind);
void zuna_conference_presenter_close_overlays(ZunaConferencePresenter *self,
                                              gboolean reset_infobar);
void zuna_conference_presenter_set_quality_low(ZunaConferencePresenter *self, gboolean low);
// Sends one DTMF event (0 to 15) on the active call. The framework plays each tone for 100 ms
// and blocks meanwhile, so the events go out one after another, in the order asked, from a
// worker of the presenter, never on the calling thread. Without an active call: a warning,
// nothing sent.
void zuna_conference_presenter_send_dtmf(ZunaConferencePresenter *self, gint code);

G_END_DECLS
