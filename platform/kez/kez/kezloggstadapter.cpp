/* KezLogGstAdapter: brings GStreamer's debug log into the logger. */
#include "kezloggstadapter.h"

#include "kezassert.h"
#include "kezloggstadapter.priv.h"

#include <string>
#include <string_view>

namespace
{

constexpr const char *kContext = "GStreamer";
// Longest text of a record: what a line buffer of 2048 bytes holds.
constexpr size_t kMaxText = 2047;

std::string_view trim(std::string_view s)
{
  while (!s.empty() && g_ascii_isspace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && g_ascii_isspace(s.back()))
    s.remove_suffix(1);
  return s;
}

// A digit 0 to 9 standing alone, or -1.
int single_digit(std::string_view s)
{
  s = trim(s);
  return s.size() == 1 && g_ascii_isdigit(s[0]) ? s[0] - '0' : -1;
}

void log_function(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                  const gchar *function, gint line, GObject *object, GstDebugMessage *message,
                  gpointer user_data)
{
  KezLogger *logger = KEZ_LOGGER(user_data);
  GstDebugLevel threshold = gst_debug_category_get_threshold(category);
  if (threshold == 0 || threshold < level)
    return;
  gint mapped = kez_log_gst_adapter_map_level(level);
  if (mapped == KEZ_LOG_RECORD_NONE || kez_logger_get_interest(logger, kContext) < mapped)
    return;
  // GStreamer logs with the object's lock held (a pad without a peer, a bin changing state):
  // the name is read as its own log function reads it, without taking that lock, or the
  // streaming thread waits on itself and the call it carries never ends.
  gchar *name = NULL;
  if (object && GST_IS_OBJECT(object))
    name = g_strdup(GST_OBJECT_NAME(object));
  const gchar *rendered = gst_debug_message_get(message);
  gchar *text = g_strdup_printf("%s [%s(%d), %s()]-> %s", name ? name : "(NULL)", file ? file : "",
                                line, function ? function : "", rendered ? rendered : "");
  g_free(name);
  if (strlen(text) > kMaxText) {
    // Cut on a character boundary so the record stays valid UTF-8 when the input was.
    const gchar *end = text + kMaxText;
    if (g_utf8_validate(text, -1, NULL))
      end = g_utf8_find_prev_char(text, end + 1);
    text[end - text] = '\0';
  }
  KezLogRecord *record = kez_log_record_new(kContext, mapped, text);
  kez_logger_write(logger, record);
  g_object_unref(record);
  g_free(text);
}

} // namespace

gint kez_log_gst_adapter_map_level(GstDebugLevel level)
{
  switch (level) {
  case GST_LEVEL_ERROR:
    return KEZ_LOG_RECORD_ERROR;
  case GST_LEVEL_WARNING:
    return KEZ_LOG_RECORD_WARNING;
  case GST_LEVEL_FIXME:
  case GST_LEVEL_INFO:
    return KEZ_LOG_RECORD_INFO;
  case GST_LEVEL_DEBUG:
    return KEZ_LOG_RECORD_DEBUG;
  case GST_LEVEL_LOG:
  case GST_LEVEL_TRACE:
    return KEZ_LOG_RECORD_TRACE;
  default:
    return KEZ_LOG_RECORD_NONE;
  }
}

void kez_log_gst_adapter_set_log_pattern(KezLogGstAdapter *self, const gchar *pattern)
{
  g_return_if_fail(KEZ_IS_LOG_GST_ADAPTER(self));
  KEZ_ASSERT(pattern);
  // GStreamer compiles category names as GLib patterns, which abort on text that is not
  // UTF-8; the pattern comes from settings a provisioning server may write.
  if (!g_utf8_validate(pattern, -1, NULL)) {
    KezLogRecord *record = kez_log_record_new(kContext, KEZ_LOG_RECORD_WARNING,
                                              "log pattern refused: it is not valid UTF-8");
    kez_logger_write(self->priv->logger, record);
    g_object_unref(record);
    return;
  }
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  std::string_view rest(pattern);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim(item.substr(0, colon)));
      int digit = single_digit(item.substr(colon + 1));
      if (!name.empty() && digit >= 0)
        gst_debug_set_threshold_for_name(name.c_str(), (GstDebugLevel)digit);
    } else if (int digit = single_digit(item); digit >= 0) {
      gst_debug_set_default_threshold((GstDebugLevel)digit);
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
}

void kez_log_gst_adapter_constructed_hook(KezLogGstAdapter *self)
{
  KezLogGstAdapterPrivate *priv = self->priv;
  KEZ_ASSERT(priv->logger);
  const gchar *env = g_getenv("GST_DEBUG");
  if (env && g_utf8_validate(env, -1, NULL))
    kez_log_gst_adapter_set_log_pattern(self, env);
  // NULL names GStreamer's own default log function.
  gst_debug_remove_log_function(NULL);
  gst_debug_remove_log_function_by_data(priv->logger);
  gst_debug_add_log_function(log_function, priv->logger, NULL);
  priv->installed = TRUE;
}

void kez_log_gst_adapter_dispose_hook(KezLogGstAdapter *self)
{
  KezLogGstAdapterPrivate *priv = self->priv;
  if (priv->installed) {
    priv->installed = FALSE;
    gst_debug_remove_log_function_by_data(priv->logger);
  }
  g_clear_object(&priv->logger);
}
