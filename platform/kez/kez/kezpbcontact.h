/* KezPbContact: a person in the contact list, a search result or the recent calls, with the
 * clean-up of its contact methods. */
#pragma once

#include "kezpbcontact.gen.h"

G_BEGIN_DECLS

KEZ_API gint kez_pb_contact_get_contact_methods_size(KezPbContact *contact);
/* Returns: (transfer full) (nullable): the method at @index, NULL when out of range. */
KEZ_API KezContactMethod *kez_pb_contact_get_contact_method(KezPbContact *contact, gint index);
/* Appends @method (a reference is taken). */
KEZ_API void kez_pb_contact_add_contact_method(KezPbContact *contact, KezContactMethod *method);
/* Strips, drops non-SIP methods that are not preferred (unless that would drop all), drops
 * duplicates and sorts. */
KEZ_API void kez_pb_contact_trim_contact_methods(KezPbContact *contact);

G_END_DECLS
