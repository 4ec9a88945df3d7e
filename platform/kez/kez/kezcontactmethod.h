/* KezContactMethod: one address of a person, with its kind and protocol, and the rules that
 * order a contact's methods and find duplicates. */
#pragma once

#include "kezcontactmethod.gen.h"

G_BEGIN_DECLS

/* Removes leading and trailing white space from type, protocol and uri, in place. */
KEZ_API void kez_contact_method_strip_whitespace(KezContactMethod *method);
/* Returns: (transfer full) (nullable): the URI's text before its first ":", else the protocol
 * when not empty, else the type when not empty, else NULL. */
KEZ_API gchar *kez_contact_method_get_protocol_name(KezContactMethod *method);
/* Preferred methods first; then the URIs after their scheme, ASCII case-insensitively. */
KEZ_API gint kez_contact_method_sort_compare(KezContactMethod *a, KezContactMethod *b);
/* TRUE when the URIs are equal after their first ":", ASCII case-insensitively. */
KEZ_API gboolean kez_contact_method_duplicate_equal(KezContactMethod *a, KezContactMethod *b);

G_END_DECLS
