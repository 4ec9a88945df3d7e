/* KezLogAudioAdapter: brings the audio engine's log lines into the logger. */
#include "kezlogaudioadapter.h"

#include "kezassert.h"
#include "kezaudioenginelog.h"
#include "kezlogaudioadapter.priv.h"

namespace
{

void forward(int kez_level, const char *message, void *user_data)
{
  KEZ_ASSERT(kez_level != KEZ_LOG_RECORD_AUDIT);
  KezLogger *logger = static_cast<KezLogger *>(user_data);
  KEZ_ASSERT(logger);
  KezLogRecord *record = kez_log_record_new("Audio", kez_level, message ? message : "");
  kez_logger_write(logger, record);
  g_object_unref(record);
}

void on_new_interest_level(KezLogger *logger, gpointer)
{
  audio_set_log_level(kez_logger_get_interest(logger, "Audio"));
}

} // namespace

void kez_log_audio_adapter_constructed_hook(KezLogAudioAdapter *self)
{
  KezLogAudioAdapterPrivate *priv = self->priv;
  KEZ_ASSERT(priv->logger);
  priv->interest_handler =
      g_signal_connect(priv->logger, "new-interest-level", G_CALLBACK(on_new_interest_level), NULL);
  audio_set_log_callback(forward, priv->logger);
  priv->installed = TRUE;
}

void kez_log_audio_adapter_dispose_hook(KezLogAudioAdapter *self)
{
  KezLogAudioAdapterPrivate *priv = self->priv;
  // The engine's callback goes first, so it never reaches a released logger.
  if (priv->installed) {
    priv->installed = FALSE;
    audio_set_log_callback(NULL, NULL);
  }
  if (priv->interest_handler) {
    g_signal_handler_disconnect(priv->logger, priv->interest_handler);
    priv->interest_handler = 0;
  }
  g_clear_object(&priv->logger);
}

void kez_log_audio_adapter_set_dump_dir_path(KezLogAudioAdapter *self, const gchar *path)
{
  (void)self;
  KEZ_ASSERT(path);
  audio_set_dump_dir_path(path);
}
