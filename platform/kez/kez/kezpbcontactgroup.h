/* KezPbContactGroup: contacts with nested sub-groups (the contact list, or one page of search
 * results). Lookups by id compare the element's id byte for byte. */
#pragma once

#include "kezpbcontactgroup.gen.h"

G_BEGIN_DECLS

KEZ_API gint kez_pb_contact_group_get_contacts_size(KezPbContactGroup *group);
KEZ_API gint kez_pb_contact_group_get_contact_groups_size(KezPbContactGroup *group);
/* Returns: (transfer full) (nullable): the element, NULL for a bad index or unknown id. */
KEZ_API KezPbContact *kez_pb_contact_group_get_contact(KezPbContactGroup *group, gint index);
KEZ_API KezPbContactGroup *kez_pb_contact_group_get_contact_group(KezPbContactGroup *group,
                                                                  gint index);
KEZ_API KezPbContact *kez_pb_contact_group_get_contact_by_id(KezPbContactGroup *group,
                                                             const gchar *id);
KEZ_API KezPbContactGroup *kez_pb_contact_group_get_contact_group_by_id(KezPbContactGroup *group,
                                                                        const gchar *id);
/* Append (a reference is taken); no duplicate check. */
KEZ_API void kez_pb_contact_group_add_contact(KezPbContactGroup *group, KezPbContact *contact);
KEZ_API void kez_pb_contact_group_add_contact_group(KezPbContactGroup *group,
                                                    KezPbContactGroup *sub);
/* Put @contact (@sub) in place of the element at @index (with @id). Returns: (transfer full)
 * (nullable): the element that was there, NULL (nothing changed) when there is none. */
KEZ_API KezPbContact *kez_pb_contact_group_swap_contact_by_index(KezPbContactGroup *group,
                                                                 gint index, KezPbContact *contact);
KEZ_API KezPbContactGroup *
kez_pb_contact_group_swap_contact_group_by_index(KezPbContactGroup *group, gint index,
                                                 KezPbContactGroup *sub);
KEZ_API KezPbContact *kez_pb_contact_group_swap_contact_by_id(KezPbContactGroup *group,
                                                              const gchar *id,
                                                              KezPbContact *contact);
KEZ_API KezPbContactGroup *kez_pb_contact_group_swap_contact_group_by_id(KezPbContactGroup *group,
                                                                         const gchar *id,
                                                                         KezPbContactGroup *sub);
/* Take the element out. Returns: (transfer full) (nullable): it, with the list's reference. */
KEZ_API KezPbContact *kez_pb_contact_group_remove_contact_by_index(KezPbContactGroup *group,
                                                                   gint index);
KEZ_API KezPbContactGroup *
kez_pb_contact_group_remove_contact_group_by_index(KezPbContactGroup *group, gint index);
KEZ_API KezPbContact *kez_pb_contact_group_remove_contact_by_id(KezPbContactGroup *group,
                                                                const gchar *id);
KEZ_API KezPbContactGroup *kez_pb_contact_group_remove_contact_group_by_id(KezPbContactGroup *group,
                                                                           const gchar *id);

G_END_DECLS

#include "kezxmlutil.h"
