/* KezSipCallAgent: the object and its calls (session table, offers and answers, call
 * signals). Sign-in, registration and the services are in kezsipcallagentservices.cpp. */
#include "kezsipcallagent.h"

#include <cstring>

#include "kezassert.h"
#include "kezconferencestatuslistener.h"
#include "kezcontact.h"
#include "kezdispatcherthread.h"
#include "kezlog.h"
#include "kezsdpwrapper.h"
#include "kezsipcallagentint.h"

namespace kez::sipagent
{

KezSipCallAgentPrivate *priv_of(gpointer self)
{
  return KEZ_SIP_CALL_AGENT(self)->priv;
}

const gchar *name_of(KezSipCallAgentPrivate *priv)
{
  return priv->debug_name ? priv->debug_name : "KezSipCallAgent";
}

KezCallAgent *agent_of(gpointer self)
{
  return KEZ_CALL_AGENT(self);
}

gint next_transaction_id(KezSipCallAgentPrivate *priv)
{
  return g_atomic_int_add(&priv->transaction_counter, 1);
}

namespace
{

KezSipSession fresh_session(gint conference_id, gint call_id)
{
  KezSipSession s = {};
  s.conference_id = conference_id;
  s.call_id = call_id;
  s.ice_media = g_new0(ICE_MEDIA, 1);
  s.ice_candidates = g_new0(ICE_ACTIVE_CANDIDATES, 1);
  s.ice_remote_candidates = g_new0(ICE_REMOTE_CANDIDATES, 1);
  s.sdp_version = 1;
  return s;
}

void free_session(KezSipSession *s)
{
  g_free(s->ice_media);
  g_free(s->ice_candidates);
  g_free(s->ice_remote_candidates);
  g_free(s->remote_sdp);
  *s = KezSipSession{};
}

KezSipSession copy_session(const KezSipSession &s)
{
  KezSipSession c = s;
  c.ice_media = static_cast<ICE_MEDIA *>(g_memdup2(s.ice_media, sizeof(ICE_MEDIA)));
  c.ice_candidates = static_cast<ICE_ACTIVE_CANDIDATES *>(
      g_memdup2(s.ice_candidates, sizeof(ICE_ACTIVE_CANDIDATES)));
  c.ice_remote_candidates = static_cast<ICE_REMOTE_CANDIDATES *>(
      g_memdup2(s.ice_remote_candidates, sizeof(ICE_REMOTE_CANDIDATES)));
  c.remote_sdp = g_strdup(s.remote_sdp);
  return c;
}

KezSipSession *find_by_conference(KezSipCallAgentPrivate *priv, gint conference_id)
{
  for (KezSipSession &s : priv->sessions)
    if (s.conference_id == conference_id)
      return &s;
  return NULL;
}

KezSipSession *find_last_by_call(KezSipCallAgentPrivate *priv, gint call_id)
{
  for (auto it = priv->sessions.rbegin(); it != priv->sessions.rend(); ++it)
    if (it->call_id == call_id)
      return &*it;
  return NULL;
}

void append_session(KezSipCallAgentPrivate *priv, gint conference_id, gint call_id)
{
  g_mutex_lock(&priv->mutex);
  priv->sessions.push_back(fresh_session(conference_id, call_id));
  g_mutex_unlock(&priv->mutex);
}

/* The record's version goes up by one, so every offer or answer carries a new one. */
gboolean fetch_session(KezSipCallAgentPrivate *priv, gint conference_id, KezSipSession *out)
{
  g_mutex_lock(&priv->mutex);
  KezSipSession *s = find_by_conference(priv, conference_id);
  if (s) {
    s->sdp_version++;
    *out = copy_session(*s);
  }
  g_mutex_unlock(&priv->mutex);
  return s != NULL;
}

void store_remote_sdp(KezSipSession *s, const gchar *sdp)
{
  if (!s)
    return;
  g_free(s->remote_sdp);
  s->remote_sdp = g_strdup(sdp);
}

void store_remote_sdp_by_conference(KezSipCallAgentPrivate *priv, gint conference_id,
                                    const gchar *sdp)
{
  g_mutex_lock(&priv->mutex);
  store_remote_sdp(find_by_conference(priv, conference_id), sdp);
  g_mutex_unlock(&priv->mutex);
}

void store_ice_media(KezSipCallAgentPrivate *priv, gint conference_id, const ICE_MEDIA *media)
{
  g_mutex_lock(&priv->mutex);
  KezSipSession *s = find_by_conference(priv, conference_id);
  if (s)
    memcpy(s->ice_media, media, sizeof(ICE_MEDIA));
  g_mutex_unlock(&priv->mutex);
}

KezMediaEndpoint *endpoint_from_sdp(const gchar *sdp)
{
  if (!sdp || !sdp[0])
    return NULL;
  KezSdpWrapper *wrapper = kez_sdp_wrapper_new();
  kez_sdp_wrapper_assign_from_string(wrapper, sdp);
  KezMediaEndpoint *endpoint = kez_sdp_wrapper_make_endpoint(wrapper);
  g_object_unref(wrapper);
  return endpoint;
}

void disable_floor_query_unless(KezMediaEndpoint *endpoint, gboolean allowed)
{
  if (endpoint && !allowed)
    kez_media_endpoint_disable_floor_control_floor_query(endpoint);
}

void apply_media_settings(KezSipCallAgentPrivate *priv, KezMediaEndpoint *endpoint)
{
  if (priv->own_ip)
    g_object_set(endpoint, "ip", priv->own_ip, NULL);
  g_object_set(endpoint, "enable-mns-mode", priv->enable_mns_mode, "enable-bfcp", priv->enable_bfcp,
               "default-media-candidate-type", priv->default_media_candidate_type, NULL);
  if (!priv->enable_h224)
    kez_media_endpoint_remove_session_descriptor(endpoint, "application", "h224");
}

/* An offer of the whole endpoint; with @ice_out, the wrapper's ICE media is copied out. */
gchar *build_offer(KezSipCallAgentPrivate *priv, KezMediaEndpoint *endpoint, gint version,
                   ICE_MEDIA *ice_out)
{
  KezSdpWrapper *wrapper = kez_sdp_wrapper_new();
  kez_sdp_wrapper_medialines_from_endpoint(wrapper, endpoint, TRUE, priv->enable_ice);
  kez_sdp_wrapper_sdp_from_medialines(wrapper, version, TRUE);
  gchar *sdp = g_strdup(kez_sdp_wrapper_string_from_sdp(wrapper));
  if (sdp && priv->enable_ice && ice_out)
    kez_sdp_wrapper_get_ice_media(wrapper, ice_out);
  g_object_unref(wrapper);
  return sdp;
}

gchar *build_answer(KezSipCallAgentPrivate *priv, KezMediaEndpoint *endpoint,
                    const KezSipSession &s, gboolean add_missing, gboolean presentation)
{
  KezSdpWrapper *wrapper = kez_sdp_wrapper_new();
  gchar *sdp = g_strdup(kez_sdp_wrapper_create_answer(
      wrapper, endpoint, s.remote_sdp, s.sdp_version, add_missing, presentation, priv->enable_ice));
  g_object_unref(wrapper);
  return sdp;
}

const gchar *reject_phrase(gint reason)
{
  switch (reason) {
  case 1:
    return "hung up";
  case 3:
    return "call rejected";
  case 6:
    return "encryption settings mismatch";
  case 12:
    return "busy here";
  default:
    return "unknown reason";
  }
}

// ---------------------------------------------------------------------- session operations

gint session_start(KezCallAgent *self, KezContact *contact, KezMediaEndpoint *endpoint,
                   gint conference_id, gboolean, gint replaces_conference_id)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KEZ_ASSERT(endpoint);
  append_session(priv, conference_id, -1);
  KezSipSession s;
  gboolean session_exists = fetch_session(priv, conference_id, &s);
  KEZ_ASSERT(session_exists);
  gboolean force = FALSE;
  g_object_get(endpoint, "force-media-encryption", &force, NULL);
  apply_media_settings(priv, endpoint);
  gchar *uri = NULL;
  g_object_get(contact, "uri", &uri, NULL);
  kez_log_audit_printf("Signaling", "\tSending INVITE for %s, conference %d", kez_log_string(uri),
                       conference_id);
  ICE_MEDIA ice = {};
  gchar *sdp = build_offer(priv, endpoint, s.sdp_version, &ice);
  if (sdp && priv->enable_ice)
    store_ice_media(priv, conference_id, &ice);
  gboolean sent = sdp && kez_fsm_invite_req(priv->fsm, conference_id, uri, force, sdp, priv->domain,
                                            priv->display_name, replaces_conference_id);
  if (!sent) {
    // Nothing went out: the call ends here rather than wait for an answer that cannot come.
    g_warning("%s: INVITE for conference %d not sent: %s", name_of(priv), conference_id,
              sdp ? "it does not fit the stack's request" : "no offer could be built");
    delete_session(priv, conference_id);
    kez_call_agent_emit_call_reject(self, conference_id, 5, "500: call could not be sent");
  }
  g_free(sdp);
  g_free(uri);
  free_session(&s);
  return 0;
}

gint session_end(KezCallAgent *self, gint conference_id)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) outgoing bye", name_of(priv), G_STRFUNC, conference_id);
  kez_log_audit_printf("Signaling", "\tSending BYE for conference %d", conference_id);
  kez_fsm_bye_req(priv->fsm, conference_id);
  return 0;
}

void alert_confirm(KezCallAgent *self, gint call_id, gint conference_id, KezContact *contact)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezSipSession *s = find_last_by_call(priv, call_id);
  if (s)
    s->conference_id = conference_id;
  g_mutex_unlock(&priv->mutex);
  gchar *uri = NULL;
  if (contact)
    g_object_get(contact, "uri", &uri, NULL);
  kez_fsm_alert_confirm(priv->fsm, call_id, conference_id, uri);
  g_free(uri);
}

gint accept_incoming_call(KezCallAgent *self, KezMediaEndpoint *endpoint, gint conference_id,
                          gboolean late)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezSipSession s;
  if (!fetch_session(priv, conference_id, &s))
    return conference_id;
  apply_media_settings(priv, endpoint);
  gchar *sdp;
  if (late) {
    sdp = build_offer(priv, endpoint, s.sdp_version, NULL);
  } else {
    sdp = build_answer(priv, endpoint, s, FALSE, FALSE);
    g_debug("%s: %s answering invite", name_of(priv), G_STRFUNC);
  }
  if (!sdp || !kez_fsm_invite_res(priv->fsm, conference_id, priv->force_tls_srtp, sdp)) {
    // The call cannot be answered as asked: decline it so the caller is not left ringing.
    g_warning("%s: answer for conference %d not sent: %s", name_of(priv), conference_id,
              sdp ? "it does not fit the stack's response" : "no answer could be built");
    delete_session(priv, conference_id);
    kez_fsm_invite_reject(priv->fsm, conference_id, 488, "Not Acceptable Here");
    kez_call_agent_emit_remote_hangup(self, conference_id, 488, "answer could not be sent");
  } else {
    kez_sip_call_agent_set_own_presence_to_busy(KEZ_SIP_CALL_AGENT(self));
  }
  g_free(sdp);
  free_session(&s);
  return conference_id;
}

gint reject_incoming_call(KezCallAgent *self, gint conference_id, gint reason, const gchar *)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  const gchar *phrase = reject_phrase(reason);
  gboolean found = delete_session(priv, conference_id);
  if (!found) {
    // Declined before alert_confirm bound it: the record still carries only the stack's id.
    g_mutex_lock(&priv->mutex);
    for (auto it = priv->sessions.rbegin(); it != priv->sessions.rend(); ++it) {
      if (it->call_id == conference_id && it->conference_id == -1) {
        free_session(&*it);
        priv->sessions.erase(std::next(it).base());
        break;
      }
    }
    g_mutex_unlock(&priv->mutex);
  }
  gint status = 486;
  if (!((reason >= 1 && reason <= 4) || reason == 6 || (reason >= 9 && reason <= 15))) {
    // A status of 0 is no SIP answer: decline with 603.
    g_warning("%s, unknown KezConferenceStatusListenerEndedReason", name_of(priv));
    status = 603;
  }
  kez_fsm_invite_reject(priv->fsm, conference_id, status, phrase);
  return conference_id;
}

void ack_call_confirm(KezCallAgent *, KezMediaEndpoint *, gint)
{
  g_debug("\n");
}

void refer(KezCallAgent *self, gint conference_id, KezContact *contact)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gchar *uri = NULL;
  g_object_get(contact, "uri", &uri, NULL);
  g_debug("%s: %s(%d) refering farend to %s", name_of(priv), G_STRFUNC, conference_id,
          kez_log_string(uri));
  kez_log_audit_printf("Signaling", "\tReferring conference %d to %s", conference_id,
                       kez_log_string(uri));
  kez_fsm_refer_req(priv->fsm, conference_id, uri);
  g_free(uri);
}

void refer_completed(KezCallAgent *self, gint conference_id)
{
  kez_fsm_refer_notification(priv_of(self)->fsm, conference_id, 200, "OK");
}

void refer_failed(KezCallAgent *self, gint conference_id)
{
  kez_fsm_refer_notification(priv_of(self)->fsm, conference_id, 404, "Not found");
}

/* The ICE concluding update: the concluded candidates go into every later offer of the call. */
gchar *build_ice_update(KezSipCallAgentPrivate *priv, KezMediaEndpoint *endpoint,
                        const KezSipSession &s)
{
  KezSdpWrapper *wrapper = kez_sdp_wrapper_new();
  kez_sdp_wrapper_medialines_from_endpoint(wrapper, endpoint, TRUE, TRUE);
  KEZ_ASSERT(s.ice_media);
  kez_sdp_wrapper_set_ice_media(wrapper, s.ice_media);
  kez_sdp_wrapper_set_ice_candidates(wrapper, s.ice_candidates, s.ice_remote_candidates);
  kez_sdp_wrapper_sdp_from_medialines(wrapper, s.sdp_version, TRUE);
  gchar *sdp = g_strdup(kez_sdp_wrapper_string_from_sdp(wrapper));
  g_object_unref(wrapper);
  (void)priv;
  return sdp;
}

gint update_session(KezCallAgent *self, gint conference_id, KezMediaEndpoint *endpoint,
                    gboolean introduce_presentation)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) outgoing update", name_of(priv), G_STRFUNC, conference_id);
  KezSipSession s;
  if (!fetch_session(priv, conference_id, &s))
    return 0;
  gboolean sent;
  if (!endpoint) {
    sent = kez_fsm_update_req(priv->fsm, conference_id, NULL);
  } else {
    gchar *sdp = s.ice_update_pending
                     ? build_ice_update(priv, endpoint, s)
                     : build_answer(priv, endpoint, s, TRUE, introduce_presentation);
    sent = sdp && kez_fsm_update_req(priv->fsm, conference_id, sdp);
    g_free(sdp);
  }
  if (!sent) {
    g_warning("%s: update of conference %d not sent: no offer, or it does not fit", name_of(priv),
              conference_id);
    kez_call_agent_emit_update_session_rejected(self, conference_id);
  }
  free_session(&s);
  return 0;
}

gint accept_incoming_update(KezCallAgent *self, gint conference_id, KezMediaEndpoint *endpoint)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) outgoing accept update", name_of(priv), G_STRFUNC, conference_id);
  KezSipSession s;
  if (!fetch_session(priv, conference_id, &s))
    return conference_id;
  gchar *sdp = build_answer(priv, endpoint, s, FALSE, FALSE);
  if (!sdp || !kez_fsm_update_res(priv->fsm, conference_id, sdp)) {
    // The far end hears a refusal instead of waiting for an answer that never comes.
    g_warning("%s: answer to the update of conference %d not sent: refused instead", name_of(priv),
              conference_id);
    kez_fsm_update_rej(priv->fsm, conference_id);
  }
  g_free(sdp);
  free_session(&s);
  return conference_id;
}

void reject_incoming_update(KezCallAgent *self, gint conference_id)
{
  kez_fsm_update_rej(priv_of(self)->fsm, conference_id);
}

gint send_fur(KezCallAgent *self, gint conference_id)
{
  kez_fsm_fast_update_req(priv_of(self)->fsm, conference_id);
  return conference_id;
}

// ------------------------------------------------------------------------ stack callbacks

void cb_invite_ind(KezSipCallbacks *self, gint call_id, gboolean, gboolean floor_query,
                   const gchar *remote_uri, const gchar *display_name, gint sdp_length,
                   const gchar *sdp)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  // The bridge takes one unalerted incoming call at a time, so only the newest can be its id 0.
  g_mutex_lock(&priv->mutex);
  for (KezSipSession &s : priv->sessions)
    s.bridge_id_zero = FALSE;
  priv->sessions.push_back(fresh_session(-1, call_id));
  priv->sessions.back().bridge_id_zero = TRUE;
  g_mutex_unlock(&priv->mutex);
  kez_log_audit_printf("Signaling", "\tReceived call INVITE from %s", kez_log_string(remote_uri));
  KezContact *contact = kez_contact_new(remote_uri);
  g_object_set(contact, "display-name", display_name ? display_name : "", NULL);
  if (sdp_length < 1) {
    g_debug("%s: incoming empty invite", name_of(priv));
    kez_call_agent_emit_incoming_call(agent_of(self), call_id, contact, NULL);
  } else {
    KezMediaEndpoint *endpoint = endpoint_from_sdp(sdp);
    if (!endpoint) {
      // Declined: the record goes with it.
      g_mutex_lock(&priv->mutex);
      for (auto it = priv->sessions.rbegin(); it != priv->sessions.rend(); ++it) {
        if (it->call_id == call_id && it->conference_id == -1) {
          free_session(&*it);
          priv->sessions.erase(std::next(it).base());
          break;
        }
      }
      g_mutex_unlock(&priv->mutex);
      kez_fsm_invite_reject(priv->fsm, 0, 488, "SDP is Not Acceptable Here");
    } else {
      disable_floor_query_unless(endpoint, floor_query);
      g_mutex_lock(&priv->mutex);
      store_remote_sdp(find_last_by_call(priv, call_id), sdp);
      g_mutex_unlock(&priv->mutex);
      kez_call_agent_emit_incoming_call(agent_of(self), call_id, contact, endpoint);
      g_debug("%s: %s incoming invite", name_of(priv), G_STRFUNC);
      g_object_unref(endpoint);
    }
  }
  g_object_unref(contact);
}

void cb_invite_cnf(KezSipCallbacks *self, gint conference_id, gboolean conference_unit,
                   gboolean floor_query, const gchar *remote_identity, const gchar *sdp)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezMediaEndpoint *endpoint = endpoint_from_sdp(sdp);
  g_debug("%s: %s (%d) invite confirmed from %s", name_of(priv), G_STRFUNC, conference_id,
          kez_log_string(remote_identity));
  if (endpoint) {
    store_remote_sdp_by_conference(priv, conference_id, sdp);
    disable_floor_query_unless(endpoint, floor_query);
    kez_call_agent_emit_call_confirm(agent_of(self), conference_id, endpoint, remote_identity,
                                     conference_unit);
    kez_sip_call_agent_set_own_presence_to_busy(KEZ_SIP_CALL_AGENT(self));
    g_object_unref(endpoint);
  } else {
    kez_fsm_bye_req(priv->fsm, conference_id);
    kez_fsm_fake_disc_ind(priv->fsm, conference_id, "Invalid call conf.");
    g_warning("%s, no endpoint generated from call conf", name_of(priv));
  }
}

void cb_invite_res_ack(KezSipCallbacks *self, gint conference_id, gint sdp_length, const gchar *sdp,
                       gboolean late, gboolean floor_query)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezMediaEndpoint *endpoint = NULL;
  if (late) {
    if (sdp_length >= 1) {
      endpoint = endpoint_from_sdp(sdp);
      store_remote_sdp_by_conference(priv, conference_id, sdp);
    }
    if (!endpoint) {
      g_message("%s: Disconnecting call since we must have a valid SDP in ACK when late "
                "signalling",
                name_of(priv));
      kez_fsm_bye_req(priv->fsm, conference_id);
      kez_fsm_fake_disc_ind(priv->fsm, conference_id, "invalid/missing SDP from remote");
      return;
    }
  }
  disable_floor_query_unless(endpoint, floor_query);
  kez_call_agent_emit_call_confirm_acked(agent_of(self), conference_id, endpoint);
  g_debug("%s: ********** got ACK on incoming INVITE", name_of(priv));
  if (endpoint)
    g_object_unref(endpoint);
}

void cb_update_cnf(KezSipCallbacks *self, gint conference_id, gint sdp_length, const gchar *sdp,
                   gboolean floor_query)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) update confirmed", name_of(priv), G_STRFUNC, conference_id);
  if (sdp_length <= 0) {
    g_debug("%s: failed", name_of(priv));
    return;
  }
  kez_fsm_ack_update_cnf(priv->fsm, conference_id);
  KezMediaEndpoint *endpoint = endpoint_from_sdp(sdp);
  if (endpoint) {
    disable_floor_query_unless(endpoint, floor_query);
    kez_call_agent_emit_update_session_accepted(agent_of(self), conference_id, endpoint);
    store_remote_sdp_by_conference(priv, conference_id, sdp);
    g_object_unref(endpoint);
  }
}

void cb_update_rej(KezSipCallbacks *self, gint conference_id)
{
  g_debug("%s: %s (%d) update rejected", name_of(priv_of(self)), G_STRFUNC, conference_id);
  kez_call_agent_emit_update_session_rejected(agent_of(self), conference_id);
}

void cb_update_ind(KezSipCallbacks *self, gint conference_id, gint sdp_length, const gchar *sdp,
                   gboolean floor_query)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s %s (%d) incoming update", name_of(priv), G_STRFUNC, conference_id);
  if (sdp_length <= 0) {
    kez_call_agent_emit_incoming_update(agent_of(self), conference_id, NULL);
    return;
  }
  store_remote_sdp_by_conference(priv, conference_id, sdp);
  KezMediaEndpoint *endpoint = endpoint_from_sdp(sdp);
  if (!endpoint)
    return;
  disable_floor_query_unless(endpoint, floor_query);
  kez_call_agent_emit_incoming_update(agent_of(self), conference_id, endpoint);
  g_object_unref(endpoint);
}

void cb_update_res_ack(KezSipCallbacks *self)
{
  g_debug("%s: %s", name_of(priv_of(self)), G_STRFUNC);
}

void cb_update_req_ind(KezSipCallbacks *self, gint conference_id)
{
  kez_call_agent_emit_incoming_update_req(agent_of(self), conference_id);
}

void cb_bye_cnf(KezSipCallbacks *self, gint conference_id)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) bye confirmed", name_of(priv), G_STRFUNC, conference_id);
  if (delete_session(priv, conference_id)) {
    kez_call_agent_emit_hangup_confirm(agent_of(self), conference_id);
    kez_sip_call_agent_set_own_presence_back_to_idle_status(KEZ_SIP_CALL_AGENT(self));
  }
}

// A caller that gives up before the bridge saw our alert is reported with the bridge's id 0:
// the newest incoming call. Its conference id when the conference already has it (the record
// stays for the caller to delete), else the record goes here and -1 is returned.
gint take_unalerted_call(KezSipCallAgentPrivate *priv)
{
  gint conference_id = -1;
  g_mutex_lock(&priv->mutex);
  for (auto it = priv->sessions.begin(); it != priv->sessions.end(); ++it) {
    if (!it->bridge_id_zero)
      continue;
    conference_id = it->conference_id;
    if (conference_id < 0) {
      free_session(&*it);
      priv->sessions.erase(it);
    }
    break;
  }
  g_mutex_unlock(&priv->mutex);
  return conference_id;
}

void cb_bye_ind(KezSipCallbacks *self, gint conference_id, gint status, const gchar *reason)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s (%d) incoming bye", name_of(priv), G_STRFUNC, conference_id);
  kez_log_audit_printf("Signaling", "\tReceived BYE/CANCEL for conference %d", conference_id);
  if (conference_id == 0)
    conference_id = take_unalerted_call(priv);
  if (conference_id != -1 && delete_session(priv, conference_id)) {
    kez_call_agent_emit_remote_hangup(agent_of(self), conference_id, status, reason);
    kez_sip_call_agent_set_own_presence_back_to_idle_status(KEZ_SIP_CALL_AGENT(self));
  }
}

void cb_invite_rej(KezSipCallbacks *self, gint conference_id, gint status, const gchar *reason)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gint ended = ended_reason_for_status(name_of(priv), status, reason);
  gchar *text = g_strdup_printf("%d: %s", status, reason ? reason : "");
  delete_session(priv, conference_id);
  g_debug("%s: reason: %s", name_of(priv), text);
  kez_call_agent_emit_call_reject(agent_of(self), conference_id, ended, text);
  g_free(text);
}

void cb_info_ind(KezSipCallbacks *self, gint conference_id)
{
  kez_call_agent_emit_incoming_intra_request(agent_of(self), conference_id);
}

void cb_prov_ind(KezSipCallbacks *self, gint conference_id)
{
  g_debug("%s: with userId=%d", name_of(priv_of(self)), conference_id);
  kez_call_agent_emit_alert_indication(agent_of(self), conference_id);
}

void cb_refer_ind(KezSipCallbacks *self, const gchar *target, gint conference_id)
{
  kez_log_audit_printf("Signaling", "\tCall %d has been redirected to %s by far end", conference_id,
                       kez_log_string(target));
  // The transfer is taken (202); refer_completed or refer_failed tell the outcome later.
  kez_fsm_refer_res(priv_of(self)->fsm, conference_id);
  kez_call_agent_emit_incoming_refer(agent_of(self), conference_id, target);
}

void cb_refer_cnf(KezSipCallbacks *self, gint conference_id)
{
  kez_call_agent_emit_refer_confirmed(agent_of(self), conference_id);
}

void cb_refer_rej(KezSipCallbacks *self, gint conference_id)
{
  kez_call_agent_emit_refer_rejected(agent_of(self), conference_id);
}

void cb_refer_notification(KezSipCallbacks *self, gint conference_id, gint status)
{
  g_debug("%s: %s (conference %d), status code: %d", name_of(priv_of(self)), G_STRFUNC,
          conference_id, status);
  if (status >= 300)
    kez_call_agent_emit_notify_refer_status(agent_of(self), conference_id,
                                            KEZ_CONFERENCE_STATUS_LISTENER_REFER_FAILED);
  else if (status == 200)
    kez_call_agent_emit_notify_refer_status(agent_of(self), conference_id,
                                            KEZ_CONFERENCE_STATUS_LISTENER_REFER_SUCCEEDED);
}

void cb_trigger_ice_update(KezSipCallbacks *self, gint conference_id, gpointer candidates,
                           gpointer remote_candidates)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s", name_of(priv), "_kez_sip_call_agent_trigger_ice_update");
  if (candidates && remote_candidates) {
    g_mutex_lock(&priv->mutex);
    KezSipSession *s = find_by_conference(priv, conference_id);
    if (s) {
      s->ice_update_pending = TRUE;
      memcpy(s->ice_candidates, candidates, sizeof(ICE_ACTIVE_CANDIDATES));
      memcpy(s->ice_remote_candidates, remote_candidates, sizeof(ICE_REMOTE_CANDIDATES));
    }
    g_mutex_unlock(&priv->mutex);
  }
  kez_call_agent_emit_incoming_update_req(agent_of(self), conference_id);
}

} // namespace

gboolean delete_session(KezSipCallAgentPrivate *priv, gint conference_id)
{
  g_mutex_lock(&priv->mutex);
  gboolean found = FALSE;
  for (auto it = priv->sessions.begin(); it != priv->sessions.end(); ++it) {
    if (it->conference_id == conference_id) {
      free_session(&*it);
      priv->sessions.erase(it);
      found = TRUE;
      break;
    }
  }
  g_mutex_unlock(&priv->mutex);
  return found;
}

void empty_sessions(KezSipCallAgentPrivate *priv)
{
  g_mutex_lock(&priv->mutex);
  for (KezSipSession &s : priv->sessions)
    free_session(&s);
  priv->sessions.clear();
  g_mutex_unlock(&priv->mutex);
}

gint ended_reason_for_status(const gchar *name, gint status, const gchar *reason)
{
  gint r;
  if (status < -99 || status >= 700) {
    g_debug("%s: illegal statusCode: %d\n", name, status);
    r = 4;
  } else if (status / 100 == 0) {
    r = 5;
  } else if (status < 300) {
    g_debug("%s: unexpected statusCode: %d:\n", name, status);
    r = 5;
  } else if (status < 400) {
    r = (status == 301 || status == 302) ? 4 : 9;
  } else if (status < 500) {
    switch (status) {
    case 400:
    case 401:
    case 402:
    case 405:
    case 406:
    case 407:
    case 409:
    case 415:
    case 416:
    case 420:
    case 421:
    case 422:
    case 423:
    case 481:
    case 482:
    case 483:
    case 484:
    case 485:
      r = 5;
      break;
    case 403:
      r = 8;
      break;
    case 408:
    case 480:
    case 487:
      r = 14;
      break;
    case 410:
    case 413:
    case 414:
    case 488:
    case 491:
    case 493:
      r = 4;
      break;
    case 486:
      r = g_strcmp0(reason, "encryption settings mismatch") == 0 ? 6 : 13;
      break;
    default:
      r = 9;
    }
  } else {
    switch (status) {
    case 500:
    case 501:
    case 502:
    case 504:
    case 505:
    case 513:
    case 604:
    case 606:
      r = 5;
      break;
    case 503:
    case 603:
      r = 8;
      break;
    default:
      g_debug("%s: unexpected statusCode: %d \n", name, status);
      r = 4;
    }
  }
  g_debug("%s: reason=%d", name, r);
  return r;
}

void fill_session_slots(KezCallAgentInterface *iface)
{
  iface->session_start = session_start;
  iface->session_end = session_end;
  iface->alert_confirm = alert_confirm;
  iface->accept_incoming_call = accept_incoming_call;
  iface->reject_incoming_call = reject_incoming_call;
  iface->ack_call_confirm = ack_call_confirm;
  iface->refer = refer;
  iface->refer_completed = refer_completed;
  iface->refer_failed = refer_failed;
  iface->update_session = update_session;
  iface->accept_incoming_update = accept_incoming_update;
  iface->reject_incoming_update = reject_incoming_update;
  iface->send_fur = send_fur;
}

void fill_session_callbacks(KezSipCallbacksClass *klass)
{
  klass->invite_cnf = cb_invite_cnf;
  klass->invite_ind = cb_invite_ind;
  klass->invite_res_ack = cb_invite_res_ack;
  klass->update_cnf = cb_update_cnf;
  klass->update_rej = cb_update_rej;
  klass->update_ind = cb_update_ind;
  klass->update_res_ack = cb_update_res_ack;
  klass->bye_cnf = cb_bye_cnf;
  klass->bye_ind = cb_bye_ind;
  klass->invite_rej = cb_invite_rej;
  klass->info_ind = cb_info_ind;
  klass->update_req_ind = cb_update_req_ind;
  klass->prov_ind = cb_prov_ind;
  klass->refer_ind = cb_refer_ind;
  klass->refer_cnf = cb_refer_cnf;
  klass->refer_rej = cb_refer_rej;
  klass->refer_notification = cb_refer_notification;
  klass->trigger_ice_update = cb_trigger_ice_update;
}

} // namespace kez::sipagent

using namespace kez::sipagent;

// --------------------------------------------------------------------------- the object

KezSipCallAgent *kez_sip_call_agent_new(KezFsm *fsm, KezNetworkAgent *network_agent,
                                        KezHostAddressProvider *host_address_provider)
{
  return KEZ_SIP_CALL_AGENT(g_object_new(KEZ_TYPE_SIP_CALL_AGENT, "fsm", fsm, "network-agent",
                                         network_agent, "host-address-provider",
                                         host_address_provider, NULL));
}

void kez_sip_call_agent_call_agent_iface_init(KezCallAgentInterface *iface)
{
  fill_session_slots(iface);
  fill_service_slots(iface);
}

void kez_sip_call_agent_class_init_hook(KezSipCallAgentClass *klass)
{
  auto *callbacks = KEZ_SIP_CALLBACKS_CLASS(klass);
  fill_session_callbacks(callbacks);
  fill_service_callbacks(callbacks);
}

void kez_sip_call_agent_init_hook(KezSipCallAgent *self)
{
  KezSipCallAgentPrivate *priv = self->priv;
  priv->sip_listening_port = 5060;
  priv->transaction_counter = 7;
  priv->enable_h224 = TRUE;
  priv->enable_bfcp = TRUE;
  g_cond_init(&priv->stack_cond);
  g_mutex_init(&priv->stack_mutex);
}

void kez_sip_call_agent_constructed_hook(KezSipCallAgent *self)
{
  KezSipCallAgentPrivate *priv = self->priv;
  KEZ_ASSERT(priv->fsm);
  kez_fsm_setup_callbacks(priv->fsm);
  kez_sip_call_agent_set_trace_level(self, 1);
  kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(self);
  g_debug("kez_sip_call_agent_construct");
  priv->config = NULL;
  priv->bootstrap_config = NULL;
}

void kez_sip_call_agent_dispose_hook(KezSipCallAgent *self)
{
  KezSipCallAgentPrivate *priv = self->priv;
  kez_sip_call_agent_close(self);
  if (priv->disposed)
    return;
  priv->disposed = TRUE;
  kez_object_unref_and_clear(&priv->config);
  kez_object_unref_and_clear(&priv->bootstrap_config);
  kez_object_unref_and_clear(&priv->own_presence);
  kez_object_unref_and_clear(&priv->chosen_presence);
  kez_object_unref_and_clear(&priv->opp);
}

void kez_sip_call_agent_finalize_hook(KezSipCallAgent *self)
{
  KezSipCallAgentPrivate *priv = self->priv;
  empty_sessions(priv);
  g_mutex_clear(&priv->stack_mutex);
  g_cond_clear(&priv->stack_cond);
  for (gchar **text :
       {&priv->client_id, &priv->own_ip, &priv->server_ip, &priv->boot_proxy, &priv->user,
        &priv->password, &priv->domain, &priv->display_name, &priv->tls_common_name,
        &priv->turn_server, &priv->turn_user, &priv->turn_password, &priv->presence_note})
    g_clear_pointer(text, g_free);
}
