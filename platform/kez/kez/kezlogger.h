/* KezLogger: the process-wide logger that filters records and feeds the appenders. */
#pragma once

#include "kezlogger.gen.h"
#include "kezlogappender.h"
#include "kezlogrecord.h"

G_BEGIN_DECLS

/* Creates the process's logger; once per process (asserts "the_logger == NULL"). */
KEZ_API void kez_logger_initialize(void);

/* Returns: (transfer full): the process's logger; call between initialize and uninitialize. */
KEZ_API KezLogger *kez_logger_the_logger(void);

/* Stores @pattern for GStreamer's start-up; once per process (asserts "gst_log_pattern == NULL").
 */
KEZ_API void kez_logger_set_gst_log_pattern(const gchar *pattern);

/*
 * Called once GStreamer is initialised: brings GStreamer's debug log into the logger and
 * applies the stored pattern (asserts "the_logger != NULL").
 */
KEZ_API void kez_logger_on_gst_initialized(void);

/* Hands @path to the audio engine as the folder of its debug dumps (asserts "path"). */
KEZ_API void kez_logger_set_audio_dump_dir_path(const gchar *path);

/* Releases the audio, GStreamer and GLib adapters, then the logger and the stored pattern. */
KEZ_API void kez_logger_uninitialize(void);

/* Sets the interest of contexts without one of their own; emits "new-interest-level". */
KEZ_API void kez_logger_set_default_interest(KezLogger *self, gint lev);
KEZ_API gint kez_logger_get_default_interest(KezLogger *self);

/* Sets @context's interest, replacing an earlier one; emits "new-interest-level". */
KEZ_API void kez_logger_set_interest(KezLogger *self, const gchar *context, gint lev);

/* @context's interest, or the default interest when it has none (or is NULL). Any thread. */
KEZ_API gint kez_logger_get_interest(KezLogger *self, const gchar *context);

/* Appends @appender (the logger takes a reference); the same appender may be added twice. */
KEZ_API void kez_logger_add_appender(KezLogger *self, KezLogAppender *appender);

/* Removes the first entry of @appender and releases that reference; absent: nothing. */
KEZ_API void kez_logger_remove_appender(KezLogger *self, KezLogAppender *appender);

/*
 * Passes @record to every appender in order when it passes: AUDIT always, NONE never,
 * otherwise when its context's interest is at least its level. Any thread; the record is
 * borrowed. An appender writing to the logger from its own write is dropped, not deadlocked.
 */
KEZ_API void kez_logger_write(KezLogger *self, KezLogRecord *record);

G_END_DECLS
