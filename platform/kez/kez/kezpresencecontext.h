/* KezPresenceContext: one presentity's presence (status -2 to 4, a note, open or closed). */
#pragma once

#include "kezpresencecontext.gen.h"

G_BEGIN_DECLS

KEZ_API gboolean kez_presence_context_is_open(KezPresenceContext *context);
/* The PIDF document of @context. Returns: (transfer full) (nullable): NULL (with a warning)
 * for a status that cannot be written (FAILED, UNKNOWN, closed but not OFFLINE). */
KEZ_API gchar *kez_presence_context_to_simple_presence_document(KezPresenceContext *context);
/* Reads a PIDF document of @length bytes (trailing NULs allowed). Returns: (transfer full)
 * (nullable): the context, NULL when @text is NULL or empty or does not read as presence. */
KEZ_API KezPresenceContext *
kez_presence_context_new_from_simple_presence_document(const gchar *text, gint length);

G_END_DECLS
