/* KezLogGlibAdapter: brings GLib's log messages into the logger as records. */
#include "kezlogglibadapter.h"

#include "kezassert.h"
#include "kezlogglibadapter.priv.h"

#include <string.h>

namespace
{

void handle(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer data)
{
  KezLogGlibAdapter *self = KEZ_LOG_GLIB_ADAPTER(data);
  // Copied out as bits: user-defined levels are no enumerator of GLogLevelFlags.
  guint bits;
  memcpy(&bits, &flags, sizeof bits);
  gint level = kez_log_glib_adapter_map_level(bits);
  const gchar *context = domain ? domain : "";
  KezLogger *logger = self->priv->logger;
  if (level != KEZ_LOG_RECORD_NONE && logger && kez_logger_get_interest(logger, context) >= level) {
    KezLogRecord *record = kez_log_record_new(context, level, message ? message : "");
    kez_logger_write(logger, record);
    g_object_unref(record);
  }
  if (bits & G_LOG_FLAG_FATAL)
    g_log_default_handler(domain, flags, message, NULL);
}

} // namespace

gint kez_log_glib_adapter_map_level(guint flags)
{
  if (flags & G_LOG_LEVEL_ERROR)
    return KEZ_LOG_RECORD_FATAL;
  if (flags & G_LOG_LEVEL_CRITICAL)
    return KEZ_LOG_RECORD_ERROR;
  if (flags & G_LOG_LEVEL_WARNING)
    return KEZ_LOG_RECORD_WARNING;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    return KEZ_LOG_RECORD_INFO;
  if (flags & G_LOG_LEVEL_DEBUG)
    return KEZ_LOG_RECORD_DEBUG;
  return KEZ_LOG_RECORD_NONE;
}

void kez_log_glib_adapter_constructed_hook(KezLogGlibAdapter *self)
{
  KezLogGlibAdapterPrivate *priv = self->priv;
  KEZ_ASSERT(priv->logger);
  priv->previous_handler = g_log_set_default_handler(handle, self);
  priv->installed = TRUE;
}

void kez_log_glib_adapter_dispose_hook(KezLogGlibAdapter *self)
{
  KezLogGlibAdapterPrivate *priv = self->priv;
  if (priv->installed) {
    priv->installed = FALSE;
    g_log_set_default_handler(priv->previous_handler, NULL);
  }
  g_clear_object(&priv->logger);
}
