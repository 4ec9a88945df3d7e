/* KezMediaSessionType: a kind of media session by media type and label. */
#pragma once

#include "kezmediasessiontype.gen.h"

G_BEGIN_DECLS

/* ("audio", "main"), ("video", "main"), ("video", "presentation") and ("application", "h224"). */
KEZ_API KezMediaSessionType *kez_media_session_type_audio(void);
KEZ_API KezMediaSessionType *kez_media_session_type_video(void);
KEZ_API KezMediaSessionType *kez_media_session_type_duo(void);
KEZ_API KezMediaSessionType *kez_media_session_type_h224(void);

G_END_DECLS
