/* The framework's assertion: programming errors stop the process with their location. */
#pragma once

#include <glib.h>

#include "kezapi.h"

G_BEGIN_DECLS

/*
 * Receives a failed assertion before the process aborts. @message is the whole text
 * ("assertion failed: (expr)"); @domain is the module's log domain and may be NULL.
 * The process aborts when the handler returns.
 */
typedef void (*KezAssertionHandler)(const char *domain, const char *file, int line,
                                    const char *func, const char *message, gpointer user_data);

/*
 * Installs the process-wide handler (NULL restores the default, which prints and logs).
 * Stands in for GLib's assertion hook, which the GLib we build against does not offer.
 */
KEZ_API void kez_assertion_set_handler(KezAssertionHandler handler, gpointer user_data);

/* Reports the failed expression @expr and aborts; called by KEZ_ASSERT only. */
KEZ_API G_NORETURN void kez_assertion_message_expr(const char *domain, const char *file, int line,
                                                   const char *func, const char *expr);

G_END_DECLS

/*
 * KEZ_ASSERT(expr): a programming error when @expr is false. Never use it on data from the
 * network or a file; such input is checked and refused with an error instead.
 */
#define KEZ_ASSERT(expr)                                                                           \
  do {                                                                                             \
    if (G_LIKELY(expr)) {                                                                          \
    } else                                                                                         \
      kez_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, #expr);              \
  } while (0)
