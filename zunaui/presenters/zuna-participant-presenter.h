// Hears a call's participants and tells each participant's video streams on the stage whose
// they are and whether they are simulcast streams.
#pragma once

#include "kezconferenceparticipantlistener.h"

G_BEGIN_DECLS

typedef struct _ZunaStreamManager ZunaStreamManager;

#define ZUNA_TYPE_PARTICIPANT_PRESENTER (zuna_participant_presenter_get_type())
#define ZUNA_PARTICIPANT_PRESENTER(obj)                                                            \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_PARTICIPANT_PRESENTER, ZunaParticipantPresenter))
#define ZUNA_IS_PARTICIPANT_PRESENTER(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_PARTICIPANT_PRESENTER))
typedef struct _ZunaParticipantPresenter ZunaParticipantPresenter;
typedef struct _ZunaParticipantPresenterClass ZunaParticipantPresenterClass;
typedef struct _ZunaParticipantPresenterPrivate ZunaParticipantPresenterPrivate;
struct _ZunaParticipantPresenter {
  KezConferenceParticipantListener parent_instance;
  ZunaParticipantPresenterPrivate *priv;
};
struct _ZunaParticipantPresenterClass {
  KezConferenceParticipantListenerClass parent_class;
};
GType zuna_participant_presenter_get_type(void);

// @stream_manager: where the stage's video streams are registered by stream id (kept);
// @dispatcher: where the framework queues the participant events (the GUI thread's).
// Returns: (transfer full).
ZunaParticipantPresenter *zuna_participant_presenter_new(ZunaStreamManager *stream_manager,
                                                         KezDispatcher *dispatcher);

G_END_DECLS
