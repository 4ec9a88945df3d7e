/* KezMediaSessionInfo: what one media session sends and receives, as a value. */
#pragma once

#include "kezmediasessioninfo.gen.h"
#include "kezmediasessiontype.h"
#include "kezvideoformat.h"

G_BEGIN_DECLS

typedef struct _KezMediaSession KezMediaSession;

/* Returns: (transfer full): what @session sends and receives now. Video sessions add their
 * frame sizes and rates. */
KEZ_API KezMediaSessionInfo *kez_media_session_provide_info(KezMediaSession *session);

G_END_DECLS
