/* KezCallAgentPresenceBackend: presence over the call agent. */
#include "kezcallagentpresencebackend.h"

#include "kezassert.h"
#include "kezcallagentpresencebackend.priv.h"

namespace
{

KezCallAgentPresenceBackendPrivate *priv_of(gpointer self)
{
  return KEZ_CALL_AGENT_PRESENCE_BACKEND(self)->priv;
}

// The agent's -1 becomes -2, so a caller can tell our refusals from request ids.
gint mapped(gint result)
{
  return result >= 0 ? result : result - 1;
}

KezPresenceContext *get_presence_status(KezPresenceBackend *self)
{
  return kez_call_agent_get_presence_status(priv_of(self)->agent);
}

gint publish_presence(KezPresenceBackend *self, KezPresenceContext *context)
{
  return mapped(kez_call_agent_publish_presence(priv_of(self)->agent, context));
}

gint subscribe_to_presence_updates(KezPresenceBackend *self, const gchar *uri)
{
  return mapped(kez_call_agent_subscribe_presence(priv_of(self)->agent, uri));
}

gint end_presence_subscription(KezPresenceBackend *self, const gchar *uri)
{
  return mapped(kez_call_agent_end_presence_subscription(priv_of(self)->agent, uri));
}

gint query_presence(KezPresenceBackend *self, const gchar *uri)
{
  return mapped(kez_call_agent_subscribe_presence_query(priv_of(self)->agent, uri));
}

void assign_published_listener(KezPresenceBackend *self, KezPresencePublishedListener *listener)
{
  g_weak_ref_set(&priv_of(self)->published_listener, listener);
}

void assign_subsription_listener(KezPresenceBackend *self,
                                 KezPresenceSubscriptionListener *listener)
{
  g_weak_ref_set(&priv_of(self)->subscription_listener, listener);
}

// Each handler holds the listener for the length of the call; a finalised one is skipped.
void on_publish_result(KezCallAgent *, gint id, gboolean success, const gchar *reason,
                       gpointer self)
{
  KezCallAgentPresenceBackendPrivate *priv = priv_of(self);
  KEZ_ASSERT(priv);
  auto *listener =
      static_cast<KezPresencePublishedListener *>(g_weak_ref_get(&priv->published_listener));
  if (!listener)
    return;
  if (success)
    kez_presence_published_listener_on_publish_success(listener, id);
  else
    kez_presence_published_listener_on_publish_failure(listener, id, reason);
  g_object_unref(listener);
}

KezPresenceSubscriptionListener *subscription_listener(gpointer self)
{
  KezCallAgentPresenceBackendPrivate *priv = priv_of(self);
  KEZ_ASSERT(priv);
  return static_cast<KezPresenceSubscriptionListener *>(
      g_weak_ref_get(&priv->subscription_listener));
}

void on_subscribe_result(KezCallAgent *, gint id, const gchar *uri, gboolean success,
                         const gchar *reason, gpointer self)
{
  KezPresenceSubscriptionListener *listener = subscription_listener(self);
  if (!listener)
    return;
  if (success)
    kez_presence_subscription_listener_on_subscribe_success(listener, id, uri);
  else
    kez_presence_subscription_listener_on_subscribe_failure(listener, id, uri, reason);
  g_object_unref(listener);
}

void on_notify(KezCallAgent *, gint id, const gchar *uri, KezPresenceContext *context,
               gpointer self)
{
  KezPresenceSubscriptionListener *listener = subscription_listener(self);
  if (!listener)
    return;
  kez_presence_subscription_listener_on_presence_updated(listener, id, uri, context);
  g_object_unref(listener);
}

void on_notify_query(KezCallAgent *, gint id, const gchar *uri, KezPresenceContext *context,
                     gpointer self)
{
  KezPresenceSubscriptionListener *listener = subscription_listener(self);
  if (!listener)
    return;
  kez_presence_subscription_listener_on_query_returned(listener, id, uri, context);
  g_object_unref(listener);
}

} // namespace

void kez_call_agent_presence_backend_presence_backend_iface_init(KezPresenceBackendInterface *iface)
{
  iface->get_presence_status = get_presence_status;
  iface->publish_presence = publish_presence;
  iface->subscribe_to_presence_updates = subscribe_to_presence_updates;
  iface->end_presence_subscription = end_presence_subscription;
  iface->query_presence = query_presence;
  iface->assign_published_listener = assign_published_listener;
  iface->assign_subsription_listener = assign_subsription_listener;
}

void kez_call_agent_presence_backend_constructed_hook(KezCallAgentPresenceBackend *self)
{
  KezCallAgentPresenceBackendPrivate *priv = self->priv;
  KEZ_ASSERT(priv->agent);
  g_weak_ref_init(&priv->published_listener, NULL);
  g_weak_ref_init(&priv->subscription_listener, NULL);
  priv->handler_ids[0] =
      g_signal_connect(priv->agent, "publish-presence-result", G_CALLBACK(on_publish_result), self);
  priv->handler_ids[1] = g_signal_connect(priv->agent, "subscribe-presence-result",
                                          G_CALLBACK(on_subscribe_result), self);
  priv->handler_ids[2] =
      g_signal_connect(priv->agent, "notify-presence", G_CALLBACK(on_notify), self);
  priv->handler_ids[3] =
      g_signal_connect(priv->agent, "notify-query-presence", G_CALLBACK(on_notify_query), self);
}

void kez_call_agent_presence_backend_finalize_hook(KezCallAgentPresenceBackend *self)
{
  KezCallAgentPresenceBackendPrivate *priv = self->priv;
  g_weak_ref_clear(&priv->published_listener);
  g_weak_ref_clear(&priv->subscription_listener);
  if (priv->agent)
    for (gulong &id : priv->handler_ids)
      if (id)
        g_signal_handler_disconnect(priv->agent, id);
}
