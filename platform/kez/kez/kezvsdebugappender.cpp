/* KezVsDebugAppender: one line per record on standard error, where a debugger's output was. */
#include "kezvsdebugappender.h"

#include "kezvsdebugappender.priv.h"

#include <cstdio>
#include <string>

namespace
{

// A line buffer of 10240 bytes, terminator included.
constexpr size_t kMaxLine = 10239;

void write(KezLogAppender *appender, KezLogRecord *record)
{
  (void)appender;
  gchar *line = kez_vs_debug_appender_format(record);
  // One call per line, so lines of concurrent writers do not interleave.
  fputs(line, stderr);
  g_free(line);
}

} // namespace

void kez_vs_debug_appender_log_appender_iface_init(KezLogAppenderInterface *iface)
{
  iface->write = write;
}

gchar *kez_vs_debug_appender_format(KezLogRecord *record)
{
  g_return_val_if_fail(KEZ_IS_LOG_RECORD(record), NULL);
  gchar *context = NULL, *message = NULL;
  gint level = 0;
  g_object_get(record, "context", &context, "level", &level, "message", &message, NULL);
  std::string text = message ? message : "";
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  gchar *level_name = kez_log_record_format_level(level);
  std::string line =
      std::string(level_name) + " - " + (context ? context : "(null)") + " - " + text + "\n";
  g_free(level_name);
  g_free(context);
  g_free(message);
  if (line.size() > kMaxLine)
    line.resize(kMaxLine);
  return g_strdup(line.c_str());
}
