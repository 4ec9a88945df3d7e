/* KezLogger: the process-wide logger that filters records and feeds the appenders. */
#include "kezlogger.h"

#include "kezassert.h"
#include "kezlogaudioadapter.h"
#include "kezlogglibadapter.h"
#include "kezloggstadapter.h"
#include "kezlogger.priv.h"
#include "kezlogrecord.priv.h"

#include <algorithm>

namespace
{

// The process's logger and the stored GStreamer pattern. LOCK: globals_lock
GMutex globals_lock;
KezLogger *the_logger = NULL;
gchar *gst_log_pattern = NULL;
KezLogGlibAdapter *glib_adapter = NULL;
KezLogGstAdapter *gst_adapter = NULL;
KezLogAudioAdapter *audio_adapter = NULL;

// Set while this thread is inside kez_logger_write: a record written from an appender (or
// from an assertion report raised there) would otherwise wait forever on the logger's mutex.
thread_local bool writing = false;

} // namespace

void kez_logger_init_hook(KezLogger *self)
{
  g_rw_lock_init(&self->priv->interest_lock);
  self->priv->default_interest = KEZ_LOG_RECORD_NONE;
}

void kez_logger_dispose_hook(KezLogger *self)
{
  KezLoggerPrivate *priv = self->priv;
  std::vector<KezLogAppender *> appenders;
  g_mutex_lock(&priv->mutex);
  appenders.swap(priv->appenders);
  g_mutex_unlock(&priv->mutex);
  for (KezLogAppender *a : appenders)
    g_object_unref(a);
  g_rw_lock_writer_lock(&priv->interest_lock);
  priv->interests.clear();
  g_rw_lock_writer_unlock(&priv->interest_lock);
}

void kez_logger_finalize_hook(KezLogger *self)
{
  g_rw_lock_clear(&self->priv->interest_lock);
}

void kez_logger_initialize(void)
{
  g_mutex_lock(&globals_lock);
  KEZ_ASSERT(the_logger == NULL);
  the_logger = kez_logger_new();
  glib_adapter = kez_log_glib_adapter_new(the_logger);
  audio_adapter = kez_log_audio_adapter_new(the_logger);
  g_mutex_unlock(&globals_lock);
}

void kez_logger_on_gst_initialized(void)
{
  g_mutex_lock(&globals_lock);
  KEZ_ASSERT(the_logger != NULL);
  KezLogGstAdapter *old = gst_adapter;
  gst_adapter = kez_log_gst_adapter_new(the_logger);
  // A stored pattern wins over GST_DEBUG, which the adapter applied when it was made.
  if (gst_log_pattern)
    kez_log_gst_adapter_set_log_pattern(gst_adapter, gst_log_pattern);
  g_mutex_unlock(&globals_lock);
  if (old)
    g_object_unref(old);
}

void kez_logger_set_audio_dump_dir_path(const gchar *path)
{
  KEZ_ASSERT(path);
  g_mutex_lock(&globals_lock);
  if (audio_adapter)
    kez_log_audio_adapter_set_dump_dir_path(audio_adapter, path);
  g_mutex_unlock(&globals_lock);
}

KezLogger *kez_logger_the_logger(void)
{
  g_mutex_lock(&globals_lock);
  KezLogger *logger = the_logger ? KEZ_LOGGER(g_object_ref(the_logger)) : NULL;
  g_mutex_unlock(&globals_lock);
  return logger;
}

void kez_logger_set_gst_log_pattern(const gchar *pattern)
{
  g_mutex_lock(&globals_lock);
  KEZ_ASSERT(gst_log_pattern == NULL);
  gst_log_pattern = g_strdup(pattern);
  g_mutex_unlock(&globals_lock);
}

void kez_logger_uninitialize(void)
{
  g_mutex_lock(&globals_lock);
  KezLogAudioAdapter *audio = audio_adapter;
  KezLogGstAdapter *gst = gst_adapter;
  KezLogGlibAdapter *glib = glib_adapter;
  KezLogger *logger = the_logger;
  audio_adapter = NULL;
  gst_adapter = NULL;
  glib_adapter = NULL;
  the_logger = NULL;
  g_mutex_unlock(&globals_lock);
  // Released outside the lock and in this order: an appender's release may log.
  if (audio)
    g_object_unref(audio);
  if (gst)
    g_object_unref(gst);
  if (glib)
    g_object_unref(glib);
  if (logger)
    g_object_unref(logger);
  // The pattern last, so that nothing stored during the releases outlives the shutdown.
  g_mutex_lock(&globals_lock);
  g_clear_pointer(&gst_log_pattern, g_free);
  g_mutex_unlock(&globals_lock);
}

void kez_logger_set_default_interest(KezLogger *self, gint lev)
{
  g_return_if_fail(KEZ_IS_LOGGER(self));
  KEZ_ASSERT(lev >= KEZ_LOG_RECORD_NONE);
  g_rw_lock_writer_lock(&self->priv->interest_lock);
  self->priv->default_interest = lev;
  g_rw_lock_writer_unlock(&self->priv->interest_lock);
  kez_logger_emit_new_interest_level(self);
}

gint kez_logger_get_default_interest(KezLogger *self)
{
  g_return_val_if_fail(KEZ_IS_LOGGER(self), KEZ_LOG_RECORD_NONE);
  g_rw_lock_reader_lock(&self->priv->interest_lock);
  gint lev = self->priv->default_interest;
  g_rw_lock_reader_unlock(&self->priv->interest_lock);
  return lev;
}

void kez_logger_set_interest(KezLogger *self, const gchar *context, gint lev)
{
  g_return_if_fail(KEZ_IS_LOGGER(self));
  g_return_if_fail(context != NULL);
  KEZ_ASSERT(lev >= KEZ_LOG_RECORD_NONE);
  g_rw_lock_writer_lock(&self->priv->interest_lock);
  self->priv->interests[context] = lev;
  g_rw_lock_writer_unlock(&self->priv->interest_lock);
  kez_logger_emit_new_interest_level(self);
}

gint kez_logger_get_interest(KezLogger *self, const gchar *context)
{
  g_return_val_if_fail(KEZ_IS_LOGGER(self), KEZ_LOG_RECORD_NONE);
  KezLoggerPrivate *priv = self->priv;
  g_rw_lock_reader_lock(&priv->interest_lock);
  gint lev = priv->default_interest;
  if (context) {
    auto it = priv->interests.find(std::string_view(context));
    if (it != priv->interests.end())
      lev = it->second;
  }
  g_rw_lock_reader_unlock(&priv->interest_lock);
  return lev;
}

void kez_logger_add_appender(KezLogger *self, KezLogAppender *appender)
{
  g_return_if_fail(KEZ_IS_LOGGER(self));
  g_return_if_fail(KEZ_IS_LOG_APPENDER(appender));
  g_mutex_lock(&self->priv->mutex);
  self->priv->appenders.push_back(KEZ_LOG_APPENDER(g_object_ref(appender)));
  g_mutex_unlock(&self->priv->mutex);
}

void kez_logger_remove_appender(KezLogger *self, KezLogAppender *appender)
{
  g_return_if_fail(KEZ_IS_LOGGER(self));
  KezLoggerPrivate *priv = self->priv;
  KezLogAppender *removed = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = std::find(priv->appenders.begin(), priv->appenders.end(), appender);
  if (it != priv->appenders.end()) {
    removed = *it;
    priv->appenders.erase(it);
  }
  g_mutex_unlock(&priv->mutex);
  if (removed)
    g_object_unref(removed);
}

void kez_logger_write(KezLogger *self, KezLogRecord *record)
{
  g_return_if_fail(KEZ_IS_LOGGER(self));
  KEZ_ASSERT(record);
  KezLogRecordPrivate *rec = record->priv;
  gint level = rec->level;
  if (level == KEZ_LOG_RECORD_NONE)
    return;
  if (level != KEZ_LOG_RECORD_AUDIT && kez_logger_get_interest(self, rec->context) < level)
    return;
  if (writing)
    return;
  writing = true;
  g_mutex_lock(&self->priv->mutex);
  for (KezLogAppender *appender : self->priv->appenders)
    kez_log_appender_write(appender, record);
  g_mutex_unlock(&self->priv->mutex);
  writing = false;
}
