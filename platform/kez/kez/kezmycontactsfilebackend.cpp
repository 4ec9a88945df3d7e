/* KezMyContactsFileBackend: the contact list kept in the contact-list file. */
#include "kezmycontactsfilebackend.h"

#include "kezassert.h"
#include "kezmycontactsfilebackend.priv.h"
#include "kezmycontactsparts.h"
#include "kezuriutil.h"
#include "kezxmlutil.h"

namespace
{

constexpr gint kDone = -1;
constexpr gint kNotFound = -2;
constexpr gint kNotWritten = -3;

KezMyContactsFileBackend *backend_of(gpointer self)
{
  return KEZ_MY_CONTACTS_FILE_BACKEND(self);
}

struct Locked {
  KezMyContactsFileBackendPrivate *priv;
  explicit Locked(KezMyContactsFileBackendPrivate *p) : priv(p) { g_rec_mutex_lock(&priv->lock); }
  ~Locked() { g_rec_mutex_unlock(&priv->lock); }
};

void subscribe(KezMyContactsFileBackendPrivate *priv, KezPbContact *contact, bool on)
{
  kez_my_contacts::subscribe(priv->presence, contact, on);
}

void subscribe_all(KezMyContactsFileBackendPrivate *priv, bool on)
{
  kez_my_contacts::subscribe_all(priv->presence, priv->cache, on);
}

gint index_by_uri(KezMyContactsFileBackendPrivate *priv, const gchar *uri)
{
  return kez_my_contacts::index_of(priv->cache, uri);
}

// Reads the file into the cache; a file that exists but does not read is kept aside.
void load(KezMyContactsFileBackendPrivate *priv)
{
  if (priv->cache)
    g_object_unref(priv->cache);
  priv->cache = NULL;
  gchar *contents = NULL, *reason = NULL;
  gsize length = 0;
  gboolean missing = FALSE;
  if (kez_xml_util_load_file(priv->file, &contents, &length, &missing, &reason)) {
    priv->cache = kez_xml_util_read_my_contacts(contents, (gssize)length, &reason);
    if (!priv->cache)
      kez_xml_util_keep_damaged(priv->file, contents, length, reason);
  } else if (!missing) {
    g_warning("cannot read %s (%s); the list starts empty", priv->file, reason);
  }
  g_free(contents);
  g_free(reason);
  if (!priv->cache)
    priv->cache = kez_pb_contact_group_new();
}

// Nothing is ever saved before the file was read, so a change cannot replace the stored list
// by a fragment.
void ensure_loaded(KezMyContactsFileBackendPrivate *priv)
{
  if (!priv->cache)
    load(priv);
}

gint save(KezMyContactsFileBackendPrivate *priv)
{
  return kez_pb_contact_group_save_to_my_contacts_file(priv->cache, priv->file) ? kDone
                                                                                : kNotWritten;
}

void require_methods(KezPbContact *contact)
{
  KEZ_ASSERT(contact);
  KEZ_ASSERT(kez_pb_contact_get_contact_methods_size(contact) > 0);
}

// ---------------------------------------------------------------- KezMyContactsBackend

void set_listener(KezMyContactsBackend *self, KezMyContactsListener *listener)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  if (listener)
    g_object_ref(listener);
  if (priv->listener)
    g_object_unref(priv->listener);
  priv->listener = listener;
}

void set_presence_backend(KezMyContactsBackend *self, KezPresenceBackend *backend)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  kez_my_contacts::replace_presence(&priv->presence, backend,
                                    KEZ_PRESENCE_SUBSCRIPTION_LISTENER(self));
}

gint add_contact(KezMyContactsBackend *self, KezPbContact *contact)
{
  require_methods(contact);
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  ensure_loaded(priv);
  kez_my_contacts::fill_missing_id(contact);
  kez_pb_contact_group_add_contact(priv->cache, contact);
  gint result = save(priv);
  if (priv->presence_on)
    subscribe(priv, contact, true);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_added(priv->listener, contact, result);
  return result;
}

gint finish_delete(KezMyContactsFileBackendPrivate *priv, KezPbContact *removed)
{
  gint result = save(priv);
  if (priv->presence_on)
    subscribe(priv, removed, false);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_deleted(priv->listener, removed, result);
  g_object_unref(removed);
  return result;
}

gint delete_by_id(KezMyContactsBackend *self, const gchar *id)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  ensure_loaded(priv);
  KezPbContact *removed = kez_pb_contact_group_remove_contact_by_id(priv->cache, id);
  if (!removed)
    return kNotFound;
  return finish_delete(priv, removed);
}

gint delete_by_uri(KezMyContactsBackend *self, const gchar *uri)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  ensure_loaded(priv);
  gint index = index_by_uri(priv, uri);
  if (index < 0)
    return kNotFound;
  KezPbContact *removed = kez_pb_contact_group_remove_contact_by_index(priv->cache, index);
  if (!removed)
    return kNotFound;
  return finish_delete(priv, removed);
}

gint finish_edit(KezMyContactsFileBackendPrivate *priv, KezPbContact *old, KezPbContact *contact)
{
  gint result = save(priv);
  if (priv->presence_on) {
    subscribe(priv, old, false);
    subscribe(priv, contact, true);
  }
  g_object_unref(old);
  if (priv->listener)
    kez_my_contacts_listener_on_contact_updated(priv->listener, contact, result);
  return result;
}

gint edit_by_id(KezMyContactsBackend *self, const gchar *id, KezPbContact *contact)
{
  KEZ_ASSERT(id);
  require_methods(contact);
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  ensure_loaded(priv);
  kez_my_contacts::fill_missing_id(contact);
  KezPbContact *old = kez_pb_contact_group_swap_contact_by_id(priv->cache, id, contact);
  if (!old)
    return kNotFound;
  return finish_edit(priv, old, contact);
}

gint edit_by_uri(KezMyContactsBackend *self, const gchar *uri, KezPbContact *contact)
{
  require_methods(contact);
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  ensure_loaded(priv);
  gint index = index_by_uri(priv, uri);
  if (index < 0)
    return kNotFound;
  kez_my_contacts::fill_missing_id(contact);
  KezPbContact *old = kez_pb_contact_group_swap_contact_by_index(priv->cache, index, contact);
  if (!old)
    return kNotFound;
  return finish_edit(priv, old, contact);
}

gint request_my_contacts(KezMyContactsBackend *self)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  // The subscriptions of the list being replaced end first.
  if (priv->presence_on)
    subscribe_all(priv, false);
  load(priv);
  if (priv->presence_on)
    subscribe_all(priv, true);
  if (priv->listener)
    kez_my_contacts_listener_on_contacts_returned(priv->listener, priv->cache, kDone);
  return kDone;
}

KezPbContactGroup *get_cached_contacts(KezMyContactsBackend *self)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  return priv->cache ? KEZ_PB_CONTACT_GROUP(g_object_ref(priv->cache)) : NULL;
}

gboolean is_presence_enabled(KezMyContactsBackend *self)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  return priv->presence_on;
}

void enable_presence(KezMyContactsBackend *self, gboolean on)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  priv->presence_on = on;
  subscribe_all(priv, on);
}

// ---------------------------------------------------------------- presence

void on_subscribe_success(KezPresenceSubscriptionListener *, gint, const gchar *) {}

void on_query_returned(KezPresenceSubscriptionListener *, gint, const gchar *, KezPresenceContext *)
{
}

void on_presence_updated(KezPresenceSubscriptionListener *self, gint, const gchar *uri,
                         KezPresenceContext *context)
{
  KezMyContactsFileBackendPrivate *priv = backend_of(self)->priv;
  Locked l(priv);
  if (!priv->cache)
    return;
  gint index = index_by_uri(priv, uri);
  if (index < 0)
    return;
  KezPbContact *contact = kez_pb_contact_group_get_contact(priv->cache, index);
  kez_my_contacts::show_presence(contact, context, priv->listener);
  g_object_unref(contact);
}

void on_subscribe_failure(KezPresenceSubscriptionListener *self, gint id, const gchar *uri,
                          const gchar *reason)
{
  kez_my_contacts_file_backend_on_subscribe_failure(backend_of(self), id, uri, reason);
}

} // namespace

void kez_my_contacts_file_backend_my_contacts_backend_iface_init(
    KezMyContactsBackendInterface *iface)
{
  iface->set_my_contacts_listener = set_listener;
  iface->set_presence_backend = set_presence_backend;
  iface->add_contact = add_contact;
  iface->delete_contact_by_id = delete_by_id;
  iface->delete_contact_by_uri = delete_by_uri;
  iface->edit_contact_by_id = edit_by_id;
  iface->edit_contact_by_uri = edit_by_uri;
  iface->request_my_contacts = request_my_contacts;
  iface->get_cached_contacts = get_cached_contacts;
  iface->is_presence_enabled = is_presence_enabled;
  iface->enable_presence = enable_presence;
}

void kez_my_contacts_file_backend_presence_subscription_listener_iface_init(
    KezPresenceSubscriptionListenerInterface *iface)
{
  iface->on_subscribe_success = on_subscribe_success;
  iface->on_subscribe_failure = on_subscribe_failure;
  iface->on_presence_updated = on_presence_updated;
  iface->on_query_returned = on_query_returned;
}

void kez_my_contacts_file_backend_init_hook(KezMyContactsFileBackend *self)
{
  g_rec_mutex_init(&self->priv->lock);
}

void kez_my_contacts_file_backend_finalize_hook(KezMyContactsFileBackend *self)
{
  KezMyContactsFileBackendPrivate *priv = self->priv;
  if (priv->presence)
    g_object_unref(priv->presence);
  if (priv->listener)
    g_object_unref(priv->listener);
  if (priv->cache)
    g_object_unref(priv->cache);
  g_rec_mutex_clear(&priv->lock);
}

void kez_my_contacts_file_backend_on_subscribe_failure(KezMyContactsFileBackend *self, gint id,
                                                       const gchar *uri, const gchar *)
{
  g_return_if_fail(KEZ_IS_MY_CONTACTS_FILE_BACKEND(self));
  kez_my_contacts::show_failure(KEZ_PRESENCE_SUBSCRIPTION_LISTENER(self), id, uri,
                                on_presence_updated);
}
