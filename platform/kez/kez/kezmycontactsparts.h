// What the contact-list back ends (the file's and the simulated one) do the same way: a
// contact's address, its id, its presence subscription and the presence shown on it.
#pragma once

#include "kezassert.h"
#include "kezmycontactsbackend.h"
#include "kezpresencesubscriptionlistener.h"
#include "kezuriutil.h"

namespace kez_my_contacts
{

// The contact's address, which its presence is kept under: the URI of its first method.
inline gchar *first_uri(KezPbContact *contact)
{
  KezContactMethod *method = kez_pb_contact_get_contact_method(contact, 0);
  KEZ_ASSERT(method);
  gchar *uri = NULL;
  g_object_get(method, "uri", &uri, NULL);
  g_object_unref(method);
  KEZ_ASSERT(uri);
  return uri;
}

// The index of the first contact of that address in the group, or -1.
inline gint index_of(KezPbContactGroup *group, const gchar *uri)
{
  for (gint i = 0; i < kez_pb_contact_group_get_contacts_size(group); i++) {
    KezPbContact *contact = kez_pb_contact_group_get_contact(group, i);
    gchar *cur_uri = first_uri(contact);
    gboolean same = kez_uri_util_same_address(cur_uri, uri);
    g_free(cur_uri);
    g_object_unref(contact);
    if (same)
      return i;
  }
  return -1;
}

// A contact without an id takes its address as one.
inline void fill_missing_id(KezPbContact *contact)
{
  gchar *id = NULL;
  g_object_get(contact, "id", &id, NULL);
  if (!id || !id[0]) {
    gchar *uri = first_uri(contact);
    g_object_set(contact, "id", uri, NULL);
    g_free(uri);
  }
  g_free(id);
}

// The contact's presence subscription started or ended; nothing without a presence module.
inline void subscribe(KezPresenceBackend *presence, KezPbContact *contact, bool on)
{
  if (!presence)
    return;
  gchar *uri = first_uri(contact);
  if (on)
    kez_presence_backend_subscribe_to_presence_updates(presence, uri);
  else
    kez_presence_backend_end_presence_subscription(presence, uri);
  g_free(uri);
}

inline void subscribe_all(KezPresenceBackend *presence, KezPbContactGroup *group, bool on)
{
  if (!group || !presence)
    return;
  for (gint i = 0; i < kez_pb_contact_group_get_contacts_size(group); i++) {
    KezPbContact *contact = kez_pb_contact_group_get_contact(group, i);
    subscribe(presence, contact, on);
    g_object_unref(contact);
  }
}

// The presence module in *slot replaced by backend: the old one stops telling self of
// presence, the new one starts.
inline void replace_presence(KezPresenceBackend **slot, KezPresenceBackend *backend,
                             KezPresenceSubscriptionListener *self)
{
  if (backend)
    g_object_ref(backend);
  if (*slot) {
    kez_presence_backend_assign_subsription_listener(*slot, NULL);
    g_object_unref(*slot);
  }
  *slot = backend;
  if (backend)
    kez_presence_backend_assign_subsription_listener(backend, self);
}

// The contact's new presence, told to the listener when there is one.
inline void show_presence(KezPbContact *contact, KezPresenceContext *context,
                          KezMyContactsListener *listener)
{
  g_object_set(contact, "presence", context, NULL);
  if (listener)
    kez_my_contacts_listener_on_contact_presence_updated(listener, contact);
}

// A subscription that failed: the contact's presence becomes FAILED, through updated.
inline void show_failure(KezPresenceSubscriptionListener *self, gint id, const gchar *uri,
                         void (*updated)(KezPresenceSubscriptionListener *, gint, const gchar *,
                                         KezPresenceContext *))
{
  KezPresenceContext *failed =
      kez_presence_context_new(uri, KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED, "");
  updated(self, id, uri, failed);
  g_object_unref(failed);
}

} // namespace kez_my_contacts
