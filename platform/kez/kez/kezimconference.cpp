/* KezImConference: one chat with one contact. */
#include "kezimconference.h"

#include "kezassert.h"
#include "kezimconference.priv.h"
#include "kezuriutil.h"

namespace
{

// Results whose id the sending thread had not stored yet, kept until it does.
constexpr size_t kEarlyResults = 32;

KezConferenceImListener *take_listener(KezImConferencePrivate *priv)
{
  g_mutex_lock(&priv->lock);
  KezConferenceImListener *listener =
      priv->listener ? KEZ_CONFERENCE_IM_LISTENER(g_object_ref(priv->listener)) : NULL;
  g_mutex_unlock(&priv->lock);
  return listener;
}

void deliver(KezImConference *self, KezImMessage *message, gboolean delivered)
{
  KezConferenceImListener *listener = take_listener(self->priv);
  if (listener) {
    kez_conference_im_listener_message_sent(listener, self, message, delivered);
    g_object_unref(listener);
  }
}

void on_send_result(KezCallAgent *, gint id, gboolean delivered, const gchar *, gpointer data)
{
  auto *self = KEZ_IM_CONFERENCE(data);
  KezImConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->lock);
  auto it = priv->pending.find(id);
  if (it == priv->pending.end()) {
    // Another chat's result, a repeated one, or ours before its id was stored.
    priv->early.emplace_back(id, delivered);
    if (priv->early.size() > kEarlyResults)
      priv->early.pop_front();
    g_mutex_unlock(&priv->lock);
    return;
  }
  KezImMessage *message = it->second;
  priv->pending.erase(it);
  g_mutex_unlock(&priv->lock);
  deliver(self, message, delivered);
  g_object_unref(message);
}

} // namespace

void kez_im_conference_init_hook(KezImConference *self)
{
  g_mutex_init(&self->priv->lock);
}

void kez_im_conference_constructed_hook(KezImConference *self)
{
  KezImConferencePrivate *priv = self->priv;
  KEZ_ASSERT(priv->call_agent);
  priv->result_id = g_signal_connect(priv->call_agent, "im-message-send-result",
                                     G_CALLBACK(on_send_result), self);
}

void kez_im_conference_finalize_hook(KezImConference *self)
{
  KezImConferencePrivate *priv = self->priv;
  if (priv->call_agent && priv->result_id)
    g_signal_handler_disconnect(priv->call_agent, priv->result_id);
  for (auto &entry : priv->pending)
    g_object_unref(entry.second);
  priv->pending.clear();
  if (priv->listener)
    g_object_unref(priv->listener);
  priv->listener = NULL;
  g_mutex_clear(&priv->lock);
}

void kez_im_conference_set_im_listener(KezImConference *conference,
                                       KezConferenceImListener *listener)
{
  g_return_if_fail(KEZ_IS_IM_CONFERENCE(conference));
  KezImConferencePrivate *priv = conference->priv;
  if (listener)
    g_object_ref(listener);
  g_mutex_lock(&priv->lock);
  KezConferenceImListener *old = priv->listener;
  priv->listener = listener;
  g_mutex_unlock(&priv->lock);
  if (old)
    g_object_unref(old);
}

void kez_im_conference_send_message(KezImConference *conference, KezImMessage *message)
{
  g_return_if_fail(KEZ_IS_IM_CONFERENCE(conference));
  if (!message)
    return;
  KezImConferencePrivate *priv = conference->priv;
  gint id = kez_call_agent_im_message_send(priv->call_agent, priv->contact, message);
  if (id < 0)
    return;
  g_mutex_lock(&priv->lock);
  for (auto it = priv->early.begin(); it != priv->early.end(); ++it) {
    if (it->first != id)
      continue;
    // The result came before the id was back from the agent.
    gboolean delivered = it->second;
    priv->early.erase(it);
    g_mutex_unlock(&priv->lock);
    deliver(conference, message, delivered);
    return;
  }
  priv->pending[id] = KEZ_IM_MESSAGE(g_object_ref(message));
  g_mutex_unlock(&priv->lock);
}

gboolean kez_im_conference_is_remote_uri(KezImConference *conference, const gchar *uri)
{
  g_return_val_if_fail(KEZ_IS_IM_CONFERENCE(conference), FALSE);
  gchar *contact_uri = NULL;
  if (conference->priv->contact)
    g_object_get(conference->priv->contact, "uri", &contact_uri, NULL);
  gboolean same = kez_uri_util_same_address(uri, contact_uri);
  g_free(contact_uri);
  return same;
}

void kez_im_conference_incoming_message(KezImConference *conference, KezImMessage *message)
{
  g_return_if_fail(KEZ_IS_IM_CONFERENCE(conference));
  KezConferenceImListener *listener = take_listener(conference->priv);
  if (!listener)
    return;
  kez_conference_im_listener_message_received(listener, conference, message);
  g_object_unref(listener);
}
