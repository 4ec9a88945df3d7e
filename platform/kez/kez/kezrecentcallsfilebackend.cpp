/* KezRecentCallsFileBackend: the call history kept in the recent-calls file. */
#include "kezrecentcallsfilebackend.h"

#include "kezassert.h"
#include "kezrecentcallsfilebackend.priv.h"
#include "kezxmlutil.h"

namespace
{

constexpr gint kMaxCalls = 128;
constexpr gint kStored = -1;
constexpr gint kNotStored = -2;

KezRecentCallsFileBackendPrivate *priv_of(gpointer self)
{
  return KEZ_RECENT_CALLS_FILE_BACKEND(self)->priv;
}

struct Locked {
  KezRecentCallsFileBackendPrivate *priv;
  explicit Locked(KezRecentCallsFileBackendPrivate *p) : priv(p) { g_rec_mutex_lock(&priv->lock); }
  ~Locked() { g_rec_mutex_unlock(&priv->lock); }
};

KezRecentCallsListener *take_listener(KezRecentCallsFileBackendPrivate *priv)
{
  Locked l(priv);
  return priv->listener ? KEZ_RECENT_CALLS_LISTENER(g_object_ref(priv->listener)) : NULL;
}

// Reads the file once: calls added before (by the conference manager) stay in front of the
// stored ones, so nothing is lost.
void load(KezRecentCallsFileBackendPrivate *priv)
{
  gchar *contents = NULL, *reason = NULL;
  gsize length = 0;
  gboolean missing = FALSE;
  KezRecentCalls *read = NULL;
  if (kez_xml_util_load_file(priv->file, &contents, &length, &missing, &reason)) {
    read = kez_xml_util_read_recent_calls(contents, (gssize)length, kMaxCalls, &reason);
    if (!read)
      kez_xml_util_keep_damaged(priv->file, contents, length, reason);
  } else if (!missing) {
    g_warning("cannot read %s (%s); the list keeps its calls", priv->file, reason);
  }
  g_free(contents);
  g_free(reason);
  if (read) {
    kez_recent_calls_append_older(priv->cache, read);
    g_object_unref(read);
  }
  priv->loaded = TRUE;
}

void set_listener(KezRecentCallsBackend *self, KezRecentCallsListener *listener)
{
  KezRecentCallsFileBackendPrivate *priv = priv_of(self);
  Locked l(priv);
  if (listener)
    g_object_ref(listener);
  if (priv->listener)
    g_object_unref(priv->listener);
  priv->listener = listener;
}

gint request_recent_calls(KezRecentCallsBackend *self)
{
  KezRecentCallsFileBackendPrivate *priv = priv_of(self);
  {
    // Once read, the list is what the file holds and more (every change is written, and a
    // failed write keeps it here). Reading the file again would put copies in place of the
    // calls still running, whose end would then reach no list and never be stored.
    Locked l(priv);
    if (!priv->loaded)
      load(priv);
  }
  KezRecentCallsListener *listener = take_listener(priv);
  if (listener) {
    kez_recent_calls_listener_on_recent_calls_returned(listener, priv->cache, kStored);
    g_object_unref(listener);
  }
  return kStored;
}

KezRecentCalls *get_cached_recent_calls(KezRecentCallsBackend *self)
{
  return KEZ_RECENT_CALLS(g_object_ref(priv_of(self)->cache));
}

gint store_recent_calls(KezRecentCallsBackend *self, KezRecentCalls *calls)
{
  KezRecentCallsFileBackendPrivate *priv = priv_of(self);
  KEZ_ASSERT(calls == priv->cache);
  gint result = kNotStored;
  {
    // Saves from several threads go one at a time, each writing the list as it is then.
    Locked l(priv);
    if (priv->file && priv->file[0]) {
      if (!priv->loaded)
        load(priv);
      result = kez_recent_calls_save_to_recent_calls_file(calls, priv->file) ? kStored : kNotStored;
    }
  }
  KezRecentCallsListener *listener = take_listener(priv);
  if (listener) {
    if (result == kStored)
      kez_recent_calls_listener_on_recent_calls_stored_success(listener, result);
    else
      kez_recent_calls_listener_on_recent_calls_stored_failure(listener, result);
    g_object_unref(listener);
  }
  return result;
}

void clear(KezRecentCallsBackend *self)
{
  KezRecentCallsFileBackendPrivate *priv = priv_of(self);
  {
    // Clearing means the stored calls go too: read them first so they cannot come back.
    Locked l(priv);
    if (!priv->loaded)
      load(priv);
  }
  kez_recent_calls_clear(priv->cache);
}

void _kez_recent_calls_file_backend_recent_calls_changed_cb(KezRecentCalls *calls, gpointer self)
{
  KezRecentCallsFileBackendPrivate *priv = priv_of(self);
  KEZ_ASSERT(calls == priv->cache);
  kez_recent_calls_backend_store_recent_calls(KEZ_RECENT_CALLS_BACKEND(self), calls);
  KezRecentCallsListener *listener = take_listener(priv);
  if (listener) {
    kez_recent_calls_listener_on_recent_calls_updated(listener, calls);
    g_object_unref(listener);
  }
}

} // namespace

void kez_recent_calls_file_backend_recent_calls_backend_iface_init(
    KezRecentCallsBackendInterface *iface)
{
  iface->set_recent_calls_listener = set_listener;
  iface->request_recent_calls = request_recent_calls;
  iface->get_cached_recent_calls = get_cached_recent_calls;
  iface->store_recent_calls = store_recent_calls;
  iface->clear = clear;
}

void kez_recent_calls_file_backend_init_hook(KezRecentCallsFileBackend *self)
{
  g_rec_mutex_init(&self->priv->lock);
  self->priv->cache = kez_recent_calls_new(kMaxCalls);
}

void kez_recent_calls_file_backend_constructed_hook(KezRecentCallsFileBackend *self)
{
  self->priv->changed_id =
      g_signal_connect(self->priv->cache, "changed",
                       G_CALLBACK(_kez_recent_calls_file_backend_recent_calls_changed_cb), self);
}

void kez_recent_calls_file_backend_finalize_hook(KezRecentCallsFileBackend *self)
{
  KezRecentCallsFileBackendPrivate *priv = self->priv;
  g_signal_handler_disconnect(priv->cache, priv->changed_id);
  g_object_unref(priv->cache);
  if (priv->listener)
    g_object_unref(priv->listener);
  g_rec_mutex_clear(&priv->lock);
}
