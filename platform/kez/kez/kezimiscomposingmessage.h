/* KezImIsComposingMessage: the is-typing indication of RFC 3994 (not shown in a chat). */
#pragma once

#include "kezimiscomposingmessage.gen.h"
#include "kezimmessage.h"

G_BEGIN_DECLS

/* The user stopped typing; @content_type (nullable) is announced when given. */
KEZ_API KezImIsComposingMessage *kez_im_is_composing_message_new_idle(const gchar *content_type);
/* The user is typing and repeats the indication within @refresh seconds. */
KEZ_API KezImIsComposingMessage *kez_im_is_composing_message_new_active(gint refresh,
                                                                        const gchar *content_type);
KEZ_API gboolean kez_im_is_composing_message_is_active(KezImIsComposingMessage *message);
KEZ_API gint kez_im_is_composing_message_get_refresh(KezImIsComposingMessage *message);
/* Returns: (transfer full) (nullable). */
KEZ_API gchar *
kez_im_is_composing_message_get_composing_content_type(KezImIsComposingMessage *message);

G_END_DECLS
