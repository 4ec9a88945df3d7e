/* KezContactMethod: one address of a person. */
#include "kezcontactmethod.h"

#include <cstring>

#include "kezassert.h"
#include "kezcontactmethod.priv.h"

namespace
{

// Works on a copy and then swaps it in, so the field ends up owning a string of its own that can
// be freed later as before. A NULL field stays NULL.
void strip(gchar **field)
{
  if (!*field)
    return;
  gchar *stripped = g_strdup(*field);
  g_strstrip(stripped);
  g_free(*field);
  *field = stripped;
}

// The duplicate and order rules use the first colon whatever precedes it.
const gchar *after_first_colon(const gchar *uri)
{
  // NULL counts as empty text, so two methods without a URI are duplicates of each other.
  if (!uri)
    return "";
  // "sip:ann" and "tel:ann" both give "ann" and so count as duplicates; "ann" without a colon is
  // used whole.
  const gchar *colon = strchr(uri, ':');
  return colon ? colon + 1 : uri;
}

} // namespace

void kez_contact_method_strip_whitespace(KezContactMethod *method)
{
  KEZ_ASSERT(method);
  KezContactMethodPrivate *priv = method->priv;
  strip(&priv->type);
  strip(&priv->protocol);
  strip(&priv->uri);
}

gchar *kez_contact_method_get_protocol_name(KezContactMethod *method)
{
  KEZ_ASSERT(method);
  KezContactMethodPrivate *priv = method->priv;
  // A colon in first place still counts: ":ann" gives an empty string, neither NULL nor the
  // protocol.
  const gchar *colon = priv->uri ? strchr(priv->uri, ':') : NULL;
  if (colon)
    return g_strndup(priv->uri, colon - priv->uri);
  if (priv->protocol && priv->protocol[0])
    return g_strdup(priv->protocol);
  if (priv->type && priv->type[0])
    return g_strdup(priv->type);
  return NULL;
}

gint kez_contact_method_sort_compare(KezContactMethod *a, KezContactMethod *b)
{
  KEZ_ASSERT(a && b);
  // The flag outranks the text: a preferred "sip:zoe" sorts before an ordinary "sip:ann".
  if (a->priv->preferred != b->priv->preferred)
    return a->priv->preferred ? -1 : 1;
  return g_ascii_strcasecmp(after_first_colon(a->priv->uri), after_first_colon(b->priv->uri));
}

gboolean kez_contact_method_duplicate_equal(KezContactMethod *a, KezContactMethod *b)
{
  KEZ_ASSERT(a && b);
  return g_ascii_strcasecmp(after_first_colon(a->priv->uri), after_first_colon(b->priv->uri)) == 0;
}
