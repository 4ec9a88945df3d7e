/* KezLogRecord: one log line with its time, writer, context and level. */
#pragma once

#include "kezlogrecord.gen.h"

G_BEGIN_DECLS

/* Record and interest levels; a higher number is more detailed. AUDIT is a record level only. */
enum {
  KEZ_LOG_RECORD_AUDIT = -1,
  KEZ_LOG_RECORD_NONE = 0,
  KEZ_LOG_RECORD_FATAL = 100,
  KEZ_LOG_RECORD_ERROR = 200,
  KEZ_LOG_RECORD_WARNING = 300,
  KEZ_LOG_RECORD_INFO = 400,
  KEZ_LOG_RECORD_DEBUG = 500,
  KEZ_LOG_RECORD_TRACE = 600,
};

/* Returns: (transfer full): the level's name ("WARNING"), or "<UNKNOWN>"; free with g_free. */
KEZ_API gchar *kez_log_record_format_level(gint level);

G_END_DECLS
