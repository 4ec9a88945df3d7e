/* KezImMessage: a chat message, one class per content type (plain text, HTML, is-composing,
 * any other). */
#pragma once

#include "kezimmessage.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full): the message object for a received @content_type (compared byte for
 * byte) and @body. */
KEZ_API KezImMessage *kez_im_message_compose_message(const gchar *content_type, const gchar *body);

G_END_DECLS
