/* Logging helpers of the framework's own objects (not exported). */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* Writes one AUDIT record through the process's logger; a NULL @context becomes "KEZ". */
void kez_log_audit(const gchar *context, const gchar *message);
void kez_log_audit_printf(const gchar *context, const gchar *format, ...) G_GNUC_PRINTF(2, 3);

/* For log arguments: the string, "<empty>" or "<null>". */
const gchar *kez_log_string(const gchar *str);

/* For log arguments: "yes" or "no". */
const gchar *kez_log_bool(gboolean flag);

/* Releases the object in *@object_ptr (if any) and sets it to NULL. */
void kez_object_unref_and_clear(gpointer object_ptr);

G_END_DECLS
