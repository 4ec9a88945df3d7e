/* KezImConference: one chat with one contact. */
#include "kezimconference.h"

#include <cstring>

#include "kezassert.h"
#include "kezimconference.priv.h"
#include "kezimiscomposingmessage.h"
#include "kezimplaintextmessage.h"
#include "kezuriutil.h"

namespace
{

// Results whose id the sending thread had not stored yet, kept until it does.
constexpr size_t kEarlyResults = 32;
// Incoming messages kept for a chat whose window has not taken them yet.
constexpr size_t kUnheardMessages = 64;

KezConferenceImListener *take_listener(KezImConferencePrivate *priv)
{
  g_mutex_lock(&priv->lock);
  KezConferenceImListener *listener =
      priv->listener ? KEZ_CONFERENCE_IM_LISTENER(g_object_ref(priv->listener)) : NULL;
  g_mutex_unlock(&priv->lock);
  return listener;
}

GQuark failure_quark()
{
  static GQuark quark = g_quark_from_static_string("kez-im-failure-reason");
  return quark;
}

// A failed message carries the reason its last sending gave, for the listener to show.
void deliver(KezImConference *self, KezImMessage *message, gboolean delivered, const gchar *reason)
{
  if (!delivered)
    g_object_set_qdata_full(G_OBJECT(message), failure_quark(), g_strdup(reason ? reason : ""),
                            g_free);
  KezConferenceImListener *listener = take_listener(self->priv);
  if (listener) {
    kez_conference_im_listener_message_sent(listener, self, message, delivered);
    g_object_unref(listener);
  }
}

gboolean is_text_plain(KezImMessage *message)
{
  gchar *type = kez_im_message_get_transport_mime_type(message);
  gboolean plain = type && strcmp(type, "text/plain") == 0;
  g_free(type);
  return plain;
}

gboolean send(KezImConference *self, KezImMessage *message);

void on_send_result(KezCallAgent *, gint id, gboolean delivered, const gchar *text, gpointer data)
{
  auto *self = KEZ_IM_CONFERENCE(data);
  KezImConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->lock);
  auto it = priv->pending.find(id);
  if (it == priv->pending.end()) {
    // Another chat's result, a repeated one, or ours before its id was stored.
    priv->early.emplace_back(id, delivered, text ? text : "");
    if (priv->early.size() > kEarlyResults)
      priv->early.pop_front();
    g_mutex_unlock(&priv->lock);
    return;
  }
  KezImMessage *message = it->second;
  priv->pending.erase(it);
  gboolean went_plain = priv->plain_ids.erase(id) > 0;
  // 415: the peer does not take that format. Text/plain is the one every peer of RFC 3428
  // accepts, so a message goes again as such, and later ones go so from the start.
  gboolean unsupported = !delivered && text && strncmp(text, "415", 3) == 0;
  gboolean composing = KEZ_IS_IM_IS_COMPOSING_MESSAGE(message);
  gboolean again =
      unsupported && !composing && !went_plain && kez_im_message_is_displayable(message);
  if (unsupported && composing)
    priv->no_composing = TRUE;
  if (again)
    priv->plain_only = TRUE;
  g_mutex_unlock(&priv->lock);
  if (!again || !send(self, message))
    deliver(self, message, delivered, text);
  g_object_unref(message);
}

// Sends @message as the peer takes it; FALSE when the agent refused it. The pending entry
// keeps @message itself, whatever went out.
gboolean send(KezImConference *self, KezImMessage *message)
{
  KezImConferencePrivate *priv = self->priv;
  g_mutex_lock(&priv->lock);
  gboolean skip = priv->no_composing && KEZ_IS_IM_IS_COMPOSING_MESSAGE(message);
  gboolean plain = priv->plain_only && kez_im_message_is_displayable(message);
  g_mutex_unlock(&priv->lock);
  if (skip)
    return TRUE;
  KezImMessage *wire = KEZ_IM_MESSAGE(g_object_ref(message));
  if (plain && !is_text_plain(message)) {
    gchar *text = kez_im_message_get_plain_text(message);
    if (text) {
      g_object_unref(wire);
      wire = KEZ_IM_MESSAGE(kez_im_plain_text_message_new(text));
    }
    g_free(text);
  }
  gboolean went_plain = is_text_plain(wire);
  gint id = kez_call_agent_im_message_send(priv->call_agent, priv->contact, wire);
  g_object_unref(wire);
  if (id < 0)
    return FALSE;
  g_mutex_lock(&priv->lock);
  for (auto it = priv->early.begin(); it != priv->early.end(); ++it) {
    if (std::get<0>(*it) != id)
      continue;
    // The result came before the id was back from the agent.
    gboolean delivered = std::get<1>(*it);
    std::string reason = std::get<2>(*it);
    priv->early.erase(it);
    g_mutex_unlock(&priv->lock);
    deliver(self, message, delivered, reason.c_str());
    return TRUE;
  }
  priv->pending[id] = KEZ_IM_MESSAGE(g_object_ref(message));
  if (went_plain)
    priv->plain_ids.insert(id);
  g_mutex_unlock(&priv->lock);
  return TRUE;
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
  for (KezImMessage *message : priv->unheard)
    g_object_unref(message);
  priv->unheard.clear();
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
  std::deque<KezImMessage *> unheard;
  if (listener)
    unheard.swap(priv->unheard);
  g_mutex_unlock(&priv->lock);
  if (old)
    g_object_unref(old);
  // What came before the chat had a listener, the message that opened it first.
  for (KezImMessage *message : unheard) {
    kez_conference_im_listener_message_received(listener, conference, message);
    g_object_unref(message);
  }
}

void kez_im_conference_send_message(KezImConference *conference, KezImMessage *message)
{
  g_return_if_fail(KEZ_IS_IM_CONFERENCE(conference));
  if (!message)
    return;
  send(conference, message);
}

gchar *kez_im_conference_get_failure_reason(KezImConference *conference, KezImMessage *message)
{
  g_return_val_if_fail(KEZ_IS_IM_CONFERENCE(conference), NULL);
  if (!message)
    return NULL;
  return g_strdup(
      static_cast<const gchar *>(g_object_get_qdata(G_OBJECT(message), failure_quark())));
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
  KezImConferencePrivate *priv = conference->priv;
  g_mutex_lock(&priv->lock);
  KezConferenceImListener *listener =
      priv->listener ? KEZ_CONFERENCE_IM_LISTENER(g_object_ref(priv->listener)) : NULL;
  if (!listener && message) {
    // Kept for the listener to come (the chat window of a new conversation).
    priv->unheard.push_back(KEZ_IM_MESSAGE(g_object_ref(message)));
    if (priv->unheard.size() > kUnheardMessages) {
      g_object_unref(priv->unheard.front());
      priv->unheard.pop_front();
    }
  }
  g_mutex_unlock(&priv->lock);
  if (!listener)
    return;
  kez_conference_im_listener_message_received(listener, conference, message);
  g_object_unref(listener);
}
