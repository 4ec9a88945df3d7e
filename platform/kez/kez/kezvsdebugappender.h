/* KezVsDebugAppender: one line per record on standard error, where a debugger's output was. */
#pragma once

#include "kezlogappender.h"
#include "kezvsdebugappender.gen.h"

G_BEGIN_DECLS

/*
 * Returns: (transfer full): "LEVEL - context - message\n" for @record, trailing newlines of the
 * message removed, cut to 10239 bytes.
 */
KEZ_API gchar *kez_vs_debug_appender_format(KezLogRecord *record);

G_END_DECLS
