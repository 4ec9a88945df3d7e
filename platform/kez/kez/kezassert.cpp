/* The framework's assertion handler slot and its default. */
#include "kezassert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{

struct Handler {
  KezAssertionHandler func;
  gpointer user_data;
};

std::atomic<Handler *> installed_handler{nullptr};

// Set while a thread reports, so an assertion raised by the reporting itself aborts at once.
thread_local bool reporting = false;

} // namespace

void kez_assertion_set_handler(KezAssertionHandler handler, gpointer user_data)
{
  Handler *next = handler ? new Handler{handler, user_data} : nullptr;
  // The old record is leaked on purpose: another thread may be reading it right now.
  installed_handler.exchange(next);
}

void kez_assertion_message_expr(const char *domain, const char *file, int line, const char *func,
                                const char *expr)
{
  if (reporting)
    abort();
  reporting = true;
  gchar *message = g_strdup_printf("assertion failed: (%s)", expr ? expr : "");
  Handler *handler = installed_handler.load();
  if (handler) {
    handler->func(domain, file, line, func, message, handler->user_data);
  } else {
    gchar *text = g_strdup_printf("%s:ERROR:%s:%d:%s: %s", domain ? domain : "<no domain>", file,
                                  line, func ? func : "?", message);
    // Printed first: the log may be the very thing that failed.
    fprintf(stderr, "**\n%s\n", text);
    fflush(stderr);
    g_log(domain, G_LOG_LEVEL_CRITICAL, "%s", text);
    g_free(text);
  }
  g_free(message);
  abort();
}
