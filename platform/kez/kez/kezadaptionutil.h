/* Helpers the bitrate adaption policies share. */
#pragma once

#include <math.h>

#include <glib-object.h>

#include "kezmediasessiontype.h"

namespace kez::adaption
{

// A new copy of the session type's media type and label (empty texts for missing ones).
inline void session_type_names(KezMediaSessionType *type, gchar **media_type, gchar **label)
{
  *media_type = NULL;
  *label = NULL;
  if (type)
    g_object_get(type, "media-type", media_type, "label", label, NULL);
  if (!*media_type)
    *media_type = g_strdup("");
  if (!*label)
    *label = g_strdup("");
}

inline gboolean is_main_label(KezMediaSessionType *type)
{
  gchar *media_type, *label;
  session_type_names(type, &media_type, &label);
  gboolean main = g_ascii_strcasecmp(label, "main") == 0;
  g_free(media_type);
  g_free(label);
  return main;
}

// floor(x + 0.5) of the single-precision product @value × @factor.
inline gint round_product(gint value, gfloat factor)
{
  gfloat product = (gfloat)value * factor;
  return (gint)floor((double)product + 0.5);
}

// The single-precision product @value × @factor, truncated.
inline gint truncate_product(gint value, gfloat factor)
{
  gfloat product = (gfloat)value * factor;
  return (gint)product;
}

} // namespace kez::adaption
