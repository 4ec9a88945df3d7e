/* KezLogRecord: one log line with its time, writer, context and level. */
#include "kezlogrecord.h"

#include "kezlogrecord.priv.h"

#include <unistd.h>

void kez_log_record_constructed_hook(KezLogRecord *self)
{
  // Stamped here so every record, copies included, starts with its creation time and writer;
  // a copy then overwrites these with the source's.
  KezLogRecordPrivate *priv = self->priv;
  gint64 now_us = g_get_real_time();
  priv->time_sec = (gint)(now_us / G_USEC_PER_SEC);
  priv->time_usec = (gint)(now_us % G_USEC_PER_SEC);
  priv->process_id = (gint)getpid();
  priv->thread_id = (gint)gettid();
}

gchar *kez_log_record_format_level(gint level)
{
  switch (level) {
  case KEZ_LOG_RECORD_NONE:
    return g_strdup("NONE");
  case KEZ_LOG_RECORD_FATAL:
    return g_strdup("FATAL");
  case KEZ_LOG_RECORD_ERROR:
    return g_strdup("ERROR");
  case KEZ_LOG_RECORD_WARNING:
    return g_strdup("WARNING");
  case KEZ_LOG_RECORD_INFO:
    return g_strdup("INFO");
  case KEZ_LOG_RECORD_DEBUG:
    return g_strdup("DEBUG");
  case KEZ_LOG_RECORD_TRACE:
    return g_strdup("TRACE");
  case KEZ_LOG_RECORD_AUDIT:
    return g_strdup("AUDIT");
  default:
    return g_strdup("<UNKNOWN>");
  }
}
