/* KezPbContactGroup: contacts with nested sub-groups. */
#include "kezpbcontactgroup.h"

#include <cstring>

#include "kezassert.h"
#include "kezpbcontactgroup.priv.h"

namespace
{

template <typename T> gint index_of_id(const std::vector<T *> &list, const gchar *id)
{
  for (size_t i = 0; i < list.size(); i++) {
    gchar *element_id = NULL;
    g_object_get(list[i], "id", &element_id, NULL);
    bool same = g_strcmp0(element_id, id) == 0;
    g_free(element_id);
    if (same)
      return (gint)i;
  }
  return -1;
}

template <typename T> T *get_at(const std::vector<T *> &list, gint index)
{
  if (index < 0 || (size_t)index >= list.size())
    return NULL;
  return (T *)g_object_ref(list[index]);
}

template <typename T> T *swap_at(std::vector<T *> &list, gint index, T *element)
{
  if (index < 0 || (size_t)index >= list.size())
    return NULL;
  T *old = list[index];
  list[index] = (T *)g_object_ref(element);
  return old;
}

template <typename T> T *remove_at(std::vector<T *> &list, gint index)
{
  if (index < 0 || (size_t)index >= list.size())
    return NULL;
  T *old = list[index];
  list.erase(list.begin() + index);
  return old;
}

// The designed assertion text names the replacement "group".
#define require_replacement(sub)                                                                   \
  do {                                                                                             \
    if (!(sub))                                                                                    \
      kez_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "group");            \
  } while (0)

} // namespace

void kez_pb_contact_group_finalize_hook(KezPbContactGroup *self)
{
  for (KezPbContact *c : self->priv->contacts)
    g_object_unref(c);
  for (KezPbContactGroup *g : self->priv->groups)
    g_object_unref(g);
  self->priv->contacts.clear();
  self->priv->groups.clear();
}

gint kez_pb_contact_group_get_contacts_size(KezPbContactGroup *group)
{
  KEZ_ASSERT(group);
  return (gint)group->priv->contacts.size();
}

gint kez_pb_contact_group_get_contact_groups_size(KezPbContactGroup *group)
{
  KEZ_ASSERT(group);
  return (gint)group->priv->groups.size();
}

KezPbContact *kez_pb_contact_group_get_contact(KezPbContactGroup *group, gint index)
{
  KEZ_ASSERT(group);
  return get_at(group->priv->contacts, index);
}

KezPbContactGroup *kez_pb_contact_group_get_contact_group(KezPbContactGroup *group, gint index)
{
  KEZ_ASSERT(group);
  return get_at(group->priv->groups, index);
}

KezPbContact *kez_pb_contact_group_get_contact_by_id(KezPbContactGroup *group, const gchar *id)
{
  KEZ_ASSERT(group);
  return get_at(group->priv->contacts, index_of_id(group->priv->contacts, id));
}

KezPbContactGroup *kez_pb_contact_group_get_contact_group_by_id(KezPbContactGroup *group,
                                                                const gchar *id)
{
  KEZ_ASSERT(group);
  return get_at(group->priv->groups, index_of_id(group->priv->groups, id));
}

void kez_pb_contact_group_add_contact(KezPbContactGroup *group, KezPbContact *contact)
{
  KEZ_ASSERT(group);
  KEZ_ASSERT(contact);
  group->priv->contacts.push_back(KEZ_PB_CONTACT(g_object_ref(contact)));
}

void kez_pb_contact_group_add_contact_group(KezPbContactGroup *group, KezPbContactGroup *sub)
{
  KEZ_ASSERT(group);
  KEZ_ASSERT(sub);
  group->priv->groups.push_back(KEZ_PB_CONTACT_GROUP(g_object_ref(sub)));
}

KezPbContact *kez_pb_contact_group_swap_contact_by_index(KezPbContactGroup *group, gint index,
                                                         KezPbContact *contact)
{
  KEZ_ASSERT(group);
  KEZ_ASSERT(contact);
  return swap_at(group->priv->contacts, index, contact);
}

KezPbContactGroup *kez_pb_contact_group_swap_contact_group_by_index(KezPbContactGroup *group,
                                                                    gint index,
                                                                    KezPbContactGroup *sub)
{
  KEZ_ASSERT(group);
  require_replacement(sub);
  return swap_at(group->priv->groups, index, sub);
}

KezPbContact *kez_pb_contact_group_swap_contact_by_id(KezPbContactGroup *group, const gchar *id,
                                                      KezPbContact *contact)
{
  KEZ_ASSERT(group);
  KEZ_ASSERT(contact);
  return swap_at(group->priv->contacts, index_of_id(group->priv->contacts, id), contact);
}

KezPbContactGroup *kez_pb_contact_group_swap_contact_group_by_id(KezPbContactGroup *group,
                                                                 const gchar *id,
                                                                 KezPbContactGroup *sub)
{
  KEZ_ASSERT(group);
  require_replacement(sub);
  return swap_at(group->priv->groups, index_of_id(group->priv->groups, id), sub);
}

KezPbContact *kez_pb_contact_group_remove_contact_by_index(KezPbContactGroup *group, gint index)
{
  KEZ_ASSERT(group);
  return remove_at(group->priv->contacts, index);
}

KezPbContactGroup *kez_pb_contact_group_remove_contact_group_by_index(KezPbContactGroup *group,
                                                                      gint index)
{
  KEZ_ASSERT(group);
  return remove_at(group->priv->groups, index);
}

KezPbContact *kez_pb_contact_group_remove_contact_by_id(KezPbContactGroup *group, const gchar *id)
{
  KEZ_ASSERT(group);
  return remove_at(group->priv->contacts, index_of_id(group->priv->contacts, id));
}

KezPbContactGroup *kez_pb_contact_group_remove_contact_group_by_id(KezPbContactGroup *group,
                                                                   const gchar *id)
{
  KEZ_ASSERT(group);
  return remove_at(group->priv->groups, index_of_id(group->priv->groups, id));
}
