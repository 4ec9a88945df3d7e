/*
 * Formats a message once, then writes it to a standard stream and, for the non-fatal reporters, to
 * GLib's default log domain. The entry points all go through report(), whose returned text the
 * caller frees; yv_fatal passes it to the assertion instead.
 */
#include "yvreport.h"

#include <cstdio>
#include <cstdlib>

namespace
{

gchar *report(FILE *out, char tag, const char *fn, GLogLevelFlags level, const char *file, int line,
              const char *format, va_list args)
{
  gchar *text = g_strdup_vprintf(format, args);
  fprintf(out, "%c %s(%d) %s\n", tag, file, line, text);
  // Flushed now, so the line is out before a log call or assertion that may end the process.
  fflush(out);
  // Level 0, as yv_fatal passes, means no log record.
  if (level)
    g_log(nullptr, level, "%s:  %s [%d] %s", fn, file, line, text);
  return text;
}

} // namespace

void yv_info(const char *pFile, int iLine, const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  g_free(report(stdout, 'I', "yv_info", G_LOG_LEVEL_DEBUG, pFile, iLine, pFormat, args));
  va_end(args);
}

void yv_error(const char *pFile, int iLine, const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  g_free(report(stderr, 'E', "yv_error", G_LOG_LEVEL_WARNING, pFile, iLine, pFormat, args));
  va_end(args);
}

void yv_fatal(const char *pFile, int iLine, const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  gchar *text = report(stderr, 'F', "yv_fatal", GLogLevelFlags(0), pFile, iLine, pFormat, args);
  va_end(args);
  g_assertion_message("yvc", pFile, iLine, "yv_fatal", text);
  abort(); // g_assertion_message does not return unless tests mark it non-fatal
}
