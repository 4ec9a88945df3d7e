/* In-memory directory back ends. Request numbers: -1 done at once, -2 nothing to do it on. */
#include "kezstubdirectory.h"

#include <random>

#include "kezassert.h"
#include "kezmycontactsparts.h"
#include "kezstubcallagent.h"
#include "kezstubdirectory.priv.h"
#include "kezuriutil.h"
#include "kezxmlutil.h"

namespace
{

template <typename T> void replace_ref(T **slot, T *value)
{
  if (value)
    g_object_ref(value);
  T *old = *slot;
  *slot = value;
  if (old)
    g_object_unref(old);
}

// ---- phonebook searcher ----

gint pb_simple_search(KezPhonebookSearcher *self, const gchar *, gint, gint)
{
  KezStubPhonebookSearcherPrivate *priv = KEZ_STUB_PHONEBOOK_SEARCHER(self)->priv;
  static std::mt19937 rng{std::random_device{}()};
  static GMutex rng_lock;
  g_mutex_lock(&rng_lock);
  gint id = (gint)(rng() & 0x7fffffff);
  g_mutex_unlock(&rng_lock);
  if (!priv->listener)
    return id;
  const gchar *doc = kez_stub_call_agent_canned_search_response();
  KezPbContactGroup *group =
      kez_pb_contact_group_new_from_phonebook_result_xml(doc, (gint)strlen(doc) + 1);
  if (group) {
    gint offset = 0;
    g_object_get(group, "offset", &offset, NULL);
    kez_phonebook_search_listener_on_search_result(priv->listener, id, group, offset,
                                                   kez_pb_contact_group_get_contacts_size(group));
    g_object_unref(group);
  } else {
    kez_phonebook_search_listener_on_search_failed(priv->listener, id, 2);
  }
  return id;
}

gint pb_detailed_search(KezPhonebookSearcher *, const gchar *)
{
  return -1;
}

void pb_assign(KezPhonebookSearcher *self, KezPhonebookSearchListener *listener)
{
  replace_ref(&KEZ_STUB_PHONEBOOK_SEARCHER(self)->priv->listener, listener);
}

// ---- presence back end ----

KezStubPresenceBackendPrivate *pres(gpointer self)
{
  return KEZ_STUB_PRESENCE_BACKEND(self)->priv;
}

gboolean get_bool(gpointer object, const gchar *name)
{
  gboolean v = FALSE;
  g_object_get(object, name, &v, NULL);
  return v;
}

KezPresenceContext *pres_status(KezPresenceBackend *self)
{
  KezPresenceContext *c = pres(self)->published;
  return c ? KEZ_PRESENCE_CONTEXT(g_object_ref(c)) : NULL;
}

gint pres_publish(KezPresenceBackend *self, KezPresenceContext *context)
{
  auto *listener = (KezPresencePublishedListener *)g_weak_ref_get(&pres(self)->published_listener);
  if (!listener)
    return -2;
  if (get_bool(self, "allow-publish")) {
    replace_ref(&pres(self)->published, context);
    kez_presence_published_listener_on_publish_success(listener, -1);
  } else {
    kez_presence_published_listener_on_publish_failure(listener, -1, "Not allowed");
  }
  g_object_unref(listener);
  return -1;
}

gint pres_subscribe_or_end(KezPresenceBackend *self, const gchar *uri, gboolean query)
{
  auto *listener =
      (KezPresenceSubscriptionListener *)g_weak_ref_get(&pres(self)->subscription_listener);
  if (!listener)
    return -2;
  if (get_bool(self, "allow-subscribe")) {
    kez_presence_subscription_listener_on_subscribe_success(listener, -1, uri);
    if (query) {
      KezPresenceContext *c = kez_presence_context_new(uri, 1, "test");
      kez_presence_subscription_listener_on_query_returned(listener, -1, uri, c);
      g_object_unref(c);
    }
  } else {
    kez_presence_subscription_listener_on_subscribe_failure(listener, -1, uri, "Not allowed");
  }
  g_object_unref(listener);
  return -1;
}

gint pres_query(KezPresenceBackend *self, const gchar *uri)
{
  return pres_subscribe_or_end(self, uri, TRUE);
}

gint pres_end(KezPresenceBackend *self, const gchar *uri)
{
  return pres_subscribe_or_end(self, uri, FALSE);
}

void pres_assign_published(KezPresenceBackend *self, KezPresencePublishedListener *l)
{
  g_weak_ref_set(&pres(self)->published_listener, l);
}

void pres_assign_subscription(KezPresenceBackend *self, KezPresenceSubscriptionListener *l)
{
  g_weak_ref_set(&pres(self)->subscription_listener, l);
}

// ---- my contacts ----

KezMyContactsStubBackendPrivate *mc(gpointer self)
{
  return KEZ_MY_CONTACTS_STUB_BACKEND(self)->priv;
}

void presence_action(KezMyContactsStubBackendPrivate *priv, KezPbContact *contact, bool on)
{
  if (priv->presence_enabled)
    kez_my_contacts::subscribe(priv->presence, contact, on);
}

gint _kez_my_contacts_stub_backend_find_contact_index(KezMyContactsStubBackendPrivate *priv,
                                                      const gchar *uri)
{
  return kez_my_contacts::index_of(priv->contacts, uri);
}

// The first contact of that address (a new reference), or NULL.
KezPbContact *_kez_my_contacts_stub_backend_find_contact(KezMyContactsStubBackendPrivate *priv,
                                                         const gchar *uri)
{
  const gint i = _kez_my_contacts_stub_backend_find_contact_index(priv, uri);
  return i < 0 ? NULL : kez_pb_contact_group_get_contact(priv->contacts, i);
}

void mc_set_listener(KezMyContactsBackend *self, KezMyContactsListener *l)
{
  replace_ref(&mc(self)->listener, l);
}

void mc_set_presence(KezMyContactsBackend *self, KezPresenceBackend *backend)
{
  kez_my_contacts::replace_presence(&mc(self)->presence, backend,
                                    KEZ_PRESENCE_SUBSCRIPTION_LISTENER(self));
}

gint mc_add(KezMyContactsBackend *self, KezPbContact *contact)
{
  KEZ_ASSERT(contact);
  KezMyContactsStubBackendPrivate *priv = mc(self);
  kez_my_contacts::fill_missing_id(contact);
  kez_pb_contact_group_add_contact(priv->contacts, contact);
  presence_action(priv, contact, true);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_added(priv->listener, contact, -1);
  return -1;
}

gint finish_delete(KezMyContactsStubBackendPrivate *priv, KezPbContact *removed)
{
  if (!removed)
    return -2;
  presence_action(priv, removed, false);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_deleted(priv->listener, removed, -1);
  g_object_unref(removed);
  return -1;
}

gint mc_delete_by_id(KezMyContactsBackend *self, const gchar *id)
{
  KezMyContactsStubBackendPrivate *priv = mc(self);
  return finish_delete(priv, kez_pb_contact_group_remove_contact_by_id(priv->contacts, id));
}

gint mc_delete_by_uri(KezMyContactsBackend *self, const gchar *uri)
{
  KezMyContactsStubBackendPrivate *priv = mc(self);
  gint i = _kez_my_contacts_stub_backend_find_contact_index(priv, uri);
  if (i < 0)
    return -2;
  return finish_delete(priv, kez_pb_contact_group_remove_contact_by_index(priv->contacts, i));
}

gint finish_edit(KezMyContactsStubBackendPrivate *priv, KezPbContact *old, KezPbContact *contact)
{
  if (!old)
    return -2;
  presence_action(priv, old, false);
  presence_action(priv, contact, true);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_updated(priv->listener, contact, -1);
  g_object_unref(old);
  return -1;
}

gint mc_edit_by_id(KezMyContactsBackend *self, const gchar *id, KezPbContact *contact)
{
  KEZ_ASSERT(id);
  KEZ_ASSERT(contact);
  KezMyContactsStubBackendPrivate *priv = mc(self);
  kez_my_contacts::fill_missing_id(contact);
  return finish_edit(priv, kez_pb_contact_group_swap_contact_by_id(priv->contacts, id, contact),
                     contact);
}

gint mc_edit_by_uri(KezMyContactsBackend *self, const gchar *uri, KezPbContact *contact)
{
  KEZ_ASSERT(uri);
  KEZ_ASSERT(contact);
  KezMyContactsStubBackendPrivate *priv = mc(self);
  gint i = _kez_my_contacts_stub_backend_find_contact_index(priv, uri);
  if (i < 0)
    return -2;
  kez_my_contacts::fill_missing_id(contact);
  return finish_edit(priv, kez_pb_contact_group_swap_contact_by_index(priv->contacts, i, contact),
                     contact);
}

gint mc_request(KezMyContactsBackend *self)
{
  KezMyContactsStubBackendPrivate *priv = mc(self);
  if (priv->listener)
    kez_my_contacts_listener_on_contacts_returned(priv->listener, priv->contacts, -1);
  return -1;
}

KezPbContactGroup *mc_cached(KezMyContactsBackend *self)
{
  return KEZ_PB_CONTACT_GROUP(g_object_ref(mc(self)->contacts));
}

gboolean mc_is_enabled(KezMyContactsBackend *self)
{
  return mc(self)->presence_enabled;
}

void mc_enable(KezMyContactsBackend *self, gboolean on)
{
  KezMyContactsStubBackendPrivate *priv = mc(self);
  priv->presence_enabled = on;
  kez_my_contacts::subscribe_all(priv->presence, priv->contacts, on);
}

void mc_on_subscribe_success(KezPresenceSubscriptionListener *, gint, const gchar *) {}

void mc_on_presence_updated(KezPresenceSubscriptionListener *self, gint, const gchar *uri,
                            KezPresenceContext *context)
{
  KezMyContactsStubBackendPrivate *priv = mc(self);
  KezPbContact *c = _kez_my_contacts_stub_backend_find_contact(priv, uri);
  if (!c)
    return;
  kez_my_contacts::show_presence(c, context, priv->listener);
  g_object_unref(c);
}

void mc_on_subscribe_failure(KezPresenceSubscriptionListener *self, gint id, const gchar *uri,
                             const gchar *)
{
  kez_my_contacts::show_failure(self, id, uri, mc_on_presence_updated);
}

void mc_on_query_returned(KezPresenceSubscriptionListener *, gint, const gchar *,
                          KezPresenceContext *)
{
}

// ---- recent calls ----

KezRecentCallsStubBackendPrivate *rc(gpointer self)
{
  return KEZ_RECENT_CALLS_STUB_BACKEND(self)->priv;
}

void rc_set_listener(KezRecentCallsBackend *self, KezRecentCallsListener *l)
{
  replace_ref(&rc(self)->listener, l);
}

gint rc_request(KezRecentCallsBackend *self)
{
  if (rc(self)->listener)
    kez_recent_calls_listener_on_recent_calls_returned(rc(self)->listener, rc(self)->cache, -1);
  return -1;
}

KezRecentCalls *rc_cached(KezRecentCallsBackend *self)
{
  return KEZ_RECENT_CALLS(g_object_ref(rc(self)->cache));
}

gint rc_store(KezRecentCallsBackend *self, KezRecentCalls *calls)
{
  KEZ_ASSERT(calls == rc(self)->cache);
  if (rc(self)->listener)
    kez_recent_calls_listener_on_recent_calls_stored_success(rc(self)->listener, -1);
  return -1;
}

void rc_clear(KezRecentCallsBackend *self)
{
  kez_recent_calls_clear(rc(self)->cache);
}

void _kez_recent_calls_stub_backend_recent_calls_changed_cb(KezRecentCalls *calls, gpointer self)
{
  KEZ_ASSERT(calls == rc(self)->cache);
  kez_recent_calls_backend_store_recent_calls(KEZ_RECENT_CALLS_BACKEND(self), calls);
  if (rc(self)->listener)
    kez_recent_calls_listener_on_recent_calls_updated(rc(self)->listener, calls);
}

} // namespace

void kez_stub_phonebook_searcher_phonebook_searcher_iface_init(KezPhonebookSearcherInterface *iface)
{
  iface->phonebook_simple_search = pb_simple_search;
  iface->phonebook_detailed_search = pb_detailed_search;
  iface->assign_phonebook_search_listener = pb_assign;
}

void kez_stub_phonebook_searcher_dispose_hook(KezStubPhonebookSearcher *self)
{
  replace_ref<KezPhonebookSearchListener>(&self->priv->listener, NULL);
}

void kez_stub_presence_backend_presence_backend_iface_init(KezPresenceBackendInterface *iface)
{
  iface->get_presence_status = pres_status;
  iface->publish_presence = pres_publish;
  iface->subscribe_to_presence_updates = pres_query;
  iface->end_presence_subscription = pres_end;
  iface->query_presence = pres_query;
  iface->assign_published_listener = pres_assign_published;
  iface->assign_subsription_listener = pres_assign_subscription;
}

void kez_stub_presence_backend_init_hook(KezStubPresenceBackend *self)
{
  g_weak_ref_init(&self->priv->published_listener, NULL);
  g_weak_ref_init(&self->priv->subscription_listener, NULL);
}

void kez_stub_presence_backend_constructed_hook(KezStubPresenceBackend *self)
{
  KezPresenceContext *initial = NULL;
  g_object_get(self, "initial", &initial, NULL);
  self->priv->published = initial; // the reference g_object_get gave
}

void kez_stub_presence_backend_dispose_hook(KezStubPresenceBackend *self)
{
  replace_ref<KezPresenceContext>(&self->priv->published, NULL);
  g_weak_ref_set(&self->priv->published_listener, NULL);
  g_weak_ref_set(&self->priv->subscription_listener, NULL);
}

void kez_stub_presence_backend_finalize_hook(KezStubPresenceBackend *self)
{
  g_weak_ref_clear(&self->priv->published_listener);
  g_weak_ref_clear(&self->priv->subscription_listener);
}

GString *kez_stub_presence_backend_write_serialize(KezStubPresenceBackend *, GString *buffer)
{
  return buffer;
}

void kez_my_contacts_stub_backend_my_contacts_backend_iface_init(
    KezMyContactsBackendInterface *iface)
{
  iface->set_my_contacts_listener = mc_set_listener;
  iface->set_presence_backend = mc_set_presence;
  iface->add_contact = mc_add;
  iface->delete_contact_by_id = mc_delete_by_id;
  iface->delete_contact_by_uri = mc_delete_by_uri;
  iface->edit_contact_by_id = mc_edit_by_id;
  iface->edit_contact_by_uri = mc_edit_by_uri;
  iface->request_my_contacts = mc_request;
  iface->get_cached_contacts = mc_cached;
  iface->is_presence_enabled = mc_is_enabled;
  iface->enable_presence = mc_enable;
}

void kez_my_contacts_stub_backend_presence_subscription_listener_iface_init(
    KezPresenceSubscriptionListenerInterface *iface)
{
  iface->on_subscribe_success = mc_on_subscribe_success;
  iface->on_subscribe_failure = mc_on_subscribe_failure;
  iface->on_presence_updated = mc_on_presence_updated;
  iface->on_query_returned = mc_on_query_returned;
}

void kez_my_contacts_stub_backend_init_hook(KezMyContactsStubBackend *self)
{
  self->priv->contacts = kez_pb_contact_group_new();
}

void kez_my_contacts_stub_backend_dispose_hook(KezMyContactsStubBackend *self)
{
  KezMyContactsStubBackendPrivate *priv = self->priv;
  if (priv->presence)
    mc_set_presence(KEZ_MY_CONTACTS_BACKEND(self), NULL);
  replace_ref<KezMyContactsListener>(&priv->listener, NULL);
  replace_ref<KezPbContactGroup>(&priv->contacts, NULL);
}

void kez_recent_calls_stub_backend_recent_calls_backend_iface_init(
    KezRecentCallsBackendInterface *iface)
{
  iface->set_recent_calls_listener = rc_set_listener;
  iface->request_recent_calls = rc_request;
  iface->get_cached_recent_calls = rc_cached;
  iface->store_recent_calls = rc_store;
  iface->clear = rc_clear;
}

void kez_recent_calls_stub_backend_init_hook(KezRecentCallsStubBackend *self)
{
  self->priv->cache = kez_recent_calls_new(128);
  self->priv->changed_id =
      g_signal_connect(self->priv->cache, "changed",
                       G_CALLBACK(_kez_recent_calls_stub_backend_recent_calls_changed_cb), self);
}

void kez_recent_calls_stub_backend_dispose_hook(KezRecentCallsStubBackend *self)
{
  KezRecentCallsStubBackendPrivate *priv = self->priv;
  if (priv->cache && priv->changed_id)
    g_signal_handler_disconnect(priv->cache, priv->changed_id);
  priv->changed_id = 0;
  replace_ref<KezRecentCalls>(&priv->cache, NULL);
  replace_ref<KezRecentCallsListener>(&priv->listener, NULL);
}
