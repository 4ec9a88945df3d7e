/* URI comparison shared by the directory services. */
#include "kezuriutil.h"

#include <cstring>

namespace
{

// Length of the scheme before the first ":", or 0 when there is none.
size_t scheme_length(const gchar *uri)
{
  if (!uri || !g_ascii_isalpha(uri[0]))
    return 0;
  size_t i = 1;
  while (g_ascii_isalnum(uri[i]) || uri[i] == '+' || uri[i] == '-' || uri[i] == '.')
    i++;
  return uri[i] == ':' ? i : 0;
}

} // namespace

gboolean kez_uri_util_has_scheme(const gchar *uri)
{
  return scheme_length(uri) > 0;
}

const gchar *kez_uri_util_after_scheme(const gchar *uri)
{
  if (!uri)
    return "";
  size_t n = scheme_length(uri);
  return n > 0 ? uri + n + 1 : uri;
}

gboolean kez_uri_util_same_address(const gchar *a, const gchar *b)
{
  return strcmp(kez_uri_util_after_scheme(a), kez_uri_util_after_scheme(b)) == 0;
}
