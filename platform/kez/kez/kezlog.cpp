/* Logging helpers of the framework's own objects. */
#include "kezlog.h"

#include "kezlogger.h"

void kez_log_audit(const gchar *context, const gchar *message)
{
  KezLogger *logger = kez_logger_the_logger();
  if (!logger)
    return; // before start-up or after shutdown there is nowhere to write
  KezLogRecord *record =
      kez_log_record_new(context ? context : "KEZ", KEZ_LOG_RECORD_AUDIT, message);
  kez_logger_write(logger, record);
  g_object_unref(record);
  g_object_unref(logger);
}

void kez_log_audit_printf(const gchar *context, const gchar *format, ...)
{
  va_list args;
  va_start(args, format);
  gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  kez_log_audit(context, message);
  g_free(message);
}

const gchar *kez_log_string(const gchar *str)
{
  if (!str)
    return "<null>";
  return *str ? str : "<empty>";
}

const gchar *kez_log_bool(gboolean flag)
{
  return flag ? "yes" : "no";
}

void kez_object_unref_and_clear(gpointer object_ptr)
{
  GObject **slot = static_cast<GObject **>(object_ptr);
  if (slot && *slot) {
    GObject *object = *slot;
    *slot = NULL;
    g_object_unref(object);
  }
}
