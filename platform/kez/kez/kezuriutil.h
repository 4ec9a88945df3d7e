/* URI comparison shared by the directory services: which contact, chat or presence a URI
 * names. */
#pragma once

#include <glib.h>

#include "kezapi.h"

G_BEGIN_DECLS

/*
 * The part of @uri after its scheme: the text after the first ":" when what stands before it is
 * an RFC 3986 scheme (a letter, then letters, digits, "+", "-" or "."), else the whole text.
 * Returns: (transfer none): a pointer into @uri; "" for NULL.
 */
KEZ_API const gchar *kez_uri_util_after_scheme(const gchar *uri);

/* Whether @a and @b name the same address: their parts after the scheme are equal byte for
 * byte (sip:ann, h323:ann and ann match; sip:Ann does not). NULL counts as "". */
KEZ_API gboolean kez_uri_util_same_address(const gchar *a, const gchar *b);

/* Whether @uri starts with an RFC 3986 scheme and a ":". */
KEZ_API gboolean kez_uri_util_has_scheme(const gchar *uri);

G_END_DECLS
