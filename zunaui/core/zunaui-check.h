// The widgets' refusal of a bad call: GLib's classic failed-check critical naming the
// expression, then return (with the value given, if any).
#pragma once

#include <glib.h>

#define ZUNAUI_CHECK(expr, ...)                                                         \
  do {                                                                                  \
    if (!(expr)) {                                                                      \
      g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, #expr); \
      return __VA_ARGS__;                                                               \
    }                                                                                   \
  } while (0)
