// Small readers shared by the value-type tests.
#pragma once

#include <glib-object.h>

#include <string>

namespace kez_test
{

// The text, "(null)" for NULL; frees it.
inline std::string take(gchar *s)
{
  std::string out = s ? s : "(null)";
  g_free(s);
  return out;
}

inline gint get_int(gpointer object, const char *property)
{
  gint value = 0;
  g_object_get(object, property, &value, NULL);
  return value;
}

inline std::string get_string(gpointer object, const char *property)
{
  gchar *value = NULL;
  g_object_get(object, property, &value, NULL);
  return take(value);
}

} // namespace kez_test
