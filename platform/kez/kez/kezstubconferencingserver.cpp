/* KezStubConferencingServer: answers every call to its address with relay ports in place of the
 * offered main audio and video ports. */
#include "kezstubconferencingserver.h"

#include "kezassert.h"
#include "kezbootstrapconfig.h"
#include "kezconference.h"
#include "kezconfig.h"
#include "kezmediaendpoint.h"
#include "kezprovdata.h"
#include "kezstubcallagent.h"
#include "kezstubconferencingserver.priv.h"
#include "kezstubconnectionmanager.h"
#include "kezstubtestvalues.h"

namespace
{

// Expressed in microseconds, the unit of g_get_monotonic_time. The limit applies to each sender
// separately, through its own last_intra_request_us, so a request to one client never delays a
// request to another.
constexpr gint64 kIntraRequestIntervalUs = 200 * G_TIME_SPAN_MILLISECOND;

// Each call returns a new relay that the caller owns. Audio and video, RTP and RTCP, each get
// their own, all on the same connection manager, which therefore has to be configured first and
// cleaned up last.
KezMulticastUdpRelay *make_relay(KezConnectionManager *manager)
{
  return KEZ_MULTICAST_UDP_RELAY(
      g_object_new(KEZ_TYPE_MULTICAST_UDP_RELAY, "connection-manager", manager, NULL));
}

// Makes the two nodes of one offered session and points the answer's ports at them.
void relay_session(KezMediaEndpoint *offer, KezMediaEndpoint *answer, const gchar *media_type,
                   KezMulticastUdpRelay *rtp_relay, KezMulticastUdpRelay *rtcp_relay,
                   gint *rtp_node, gint *rtcp_node)
{
  *rtp_node = *rtcp_node = 0;
  // Both getters hand over a reference, released at the end of the function. Either may be NULL:
  // an audio-only offer has no video descriptor, so both node ids stay 0, the value that
  // activation and free_nodes read as "no node".
  KezMediaSessionDescriptor *offered =
      kez_media_endpoint_get_session_descriptor_for_media_type(offer, media_type, "main");
  KezMediaSessionDescriptor *answered =
      kez_media_endpoint_get_session_descriptor_for_media_type(answer, media_type, "main");
  // The offer says where the caller receives, and the answer is where the relay's ports are
  // written, so a node is made only when both sides have the session.
  if (offered && answered) {
    gint rtp_port = 0, rtcp_port = 0;
    g_object_get(offered, "rtp-port", &rtp_port, "rtcp-port", &rtcp_port, NULL);
    *rtp_node = kez_multicast_udp_relay_create_node(rtp_relay, rtp_port);
    *rtcp_node = kez_multicast_udp_relay_create_node(rtcp_relay, rtcp_port);
    // The answer began as a copy of the offer and still names the caller's own ports. Writing in
    // each node's local port makes the caller send to the relay instead.
    g_object_set(answered, "rtp-port", kez_multicast_udp_relay_local_port(rtp_relay, *rtp_node),
                 "rtcp-port", kez_multicast_udp_relay_local_port(rtcp_relay, *rtcp_node), NULL);
  }
  if (offered)
    g_object_unref(offered);
  if (answered)
    g_object_unref(answered);
}

// Works on a client that is already off the list, so no other thread can free the same nodes
// again. The hang-up handler calls it with the mutex held; dispose calls it on the list it has
// swapped out, before the relays are closed.
void free_nodes(KezStubConferencingServerPrivate *priv, const KezStubServerClient &client)
{
  // A node id means something only to the relay that created it, so the pairs here must match
  // those made in on_incoming_call.
  const std::pair<KezMulticastUdpRelay *, gint> nodes[] = {
      {priv->audio_rtp_relay, client.audio_rtp_node},
      {priv->audio_rtcp_relay, client.audio_rtcp_node},
      {priv->video_rtp_relay, client.video_rtp_node},
      {priv->video_rtcp_relay, client.video_rtcp_node}};
  for (const auto &[relay, node] : nodes)
    if (relay && node > 0)
      kez_multicast_udp_relay_free_node(relay, node);
}

// The calling agent's task thread.
void on_incoming_call(KezCallAgent *agent, gint call_id, GObject *, KezMediaEndpoint *offer,
                      gpointer user_data)
{
  auto *self = KEZ_STUB_CONFERENCING_SERVER(user_data);
  KezStubConferencingServerPrivate *priv = self->priv;
  // The call id is stored beside the conference id for hang-ups that arrive before the caller
  // knows the conference id. The zeros mean "no node" for the four relay nodes and "never asked"
  // for the time of the last key frame request.
  KezStubServerClient client{kez_conference_allocate_a_conference_id(), call_id, 0, 0, 0, 0, 0};
  KezMediaEndpoint *answer;
  if (offer) {
    // Whatever is not changed below goes back to the caller exactly as it was offered.
    answer = kez_media_endpoint_copy(offer);
  } else {
    // A late offer names no ports to relay to: the answer carries no media.
    g_warning("conferencing server: call %d came without an offer; answered without media",
              call_id);
    answer = kez_media_endpoint_new();
    kez_media_endpoint_clear_session_descriptors(answer);
  }
  // Only main audio and main video have relays. Presentation and the h224 application session are
  // taken out, since the copied descriptors would otherwise be accepted with nothing behind them
  // to carry the data.
  kez_media_endpoint_remove_presentation(answer);
  kez_media_endpoint_remove_session_descriptor(answer, "application", "h224");
  if (offer) {
    // Runs without the lock: the client is still local to this call, and no other handler can see
    // it until it is pushed onto the list.
    relay_session(offer, answer, "audio", priv->audio_rtp_relay, priv->audio_rtcp_relay,
                  &client.audio_rtp_node, &client.audio_rtcp_node);
    relay_session(offer, answer, "video", priv->video_rtp_relay, priv->video_rtcp_relay,
                  &client.video_rtp_node, &client.video_rtcp_node);
  }

  // Listing the client and activating its nodes form one step under the lock. A hang-up on another
  // thread takes the same lock, so it finds either no client or one whose nodes are all active,
  // and cannot free a node that is activated afterwards.
  g_mutex_lock(&priv->mutex);
  priv->clients.push_back(client);
  const std::pair<KezMulticastUdpRelay *, gint> nodes[] = {
      {priv->audio_rtp_relay, client.audio_rtp_node},
      {priv->audio_rtcp_relay, client.audio_rtcp_node},
      {priv->video_rtp_relay, client.video_rtp_node},
      {priv->video_rtcp_relay, client.video_rtcp_node}};
  for (const auto &[relay, node] : nodes)
    if (node > 0)
      kez_multicast_udp_relay_activate(relay, node);
  // A reference of its own keeps the contact valid after the lock is released.
  KezContact *contact = priv->contact ? KEZ_CONTACT(g_object_ref(priv->contact)) : NULL;
  g_mutex_unlock(&priv->mutex);

  // Called after unlocking, because GMutex is not recursive and a signal handler run from these
  // calls would lock it again. The alert comes first: it passes the conference id together with
  // the call id, while the accept names the call by conference id alone.
  kez_call_agent_alert_confirm(agent, call_id, client.conference_id, contact);
  kez_call_agent_accept_incoming_call(agent, answer, client.conference_id, FALSE);
  if (contact)
    g_object_unref(contact);
  g_object_unref(answer);
}

// The hanging-up agent's task thread.
void on_remote_hangup(KezCallAgent *, gint conference_id, gint, const gchar *, gpointer user_data)
{
  auto *self = KEZ_STUB_CONFERENCING_SERVER(user_data);
  KezStubConferencingServerPrivate *priv = self->priv;
  // A hang-up before our answer reached the caller carries conference id 0: the call id
  // finds the client then.
  const gint call_id = conference_id == 0 ? kez_stub_call_agent_hangup_call_id() : 0;
  g_mutex_lock(&priv->mutex);
  gboolean found = FALSE;
  KezStubServerClient client{};
  for (auto it = priv->clients.begin(); it != priv->clients.end(); ++it) {
    // A nonzero conference id decides alone. With conference id 0 the call id is compared instead:
    // call id 7 finds the client stored with call id 7. If both are 0 nothing matches, so a
    // hang-up without any id removes nobody.
    if (conference_id != 0 ? it->conference_id == conference_id
                           : call_id != 0 && it->call_id == call_id) {
      // Copied before the erase, which destroys the element and invalidates the iterator; the loop
      // has to stop right after it for the same reason.
      client = *it;
      priv->clients.erase(it);
      found = TRUE;
      break;
    }
  }
  if (found)
    free_nodes(priv, client);
  g_mutex_unlock(&priv->mutex);
  // Not treated as an error: a second hang-up of the same call ends here, since the first one
  // already removed the client.
  if (!found)
    g_debug("conferencing server: hang-up of unknown call %d/%d ignored", call_id, conference_id);
}

// A client lost a picture: every other client that sends video is asked for a key frame, since
// the relays pass the senders' streams through unchanged. A decoder repeats its request with
// every buffer until a key frame arrives, so a sender asked within the last interval is not
// asked again. The requesting agent's task thread.
void on_incoming_intra_request(KezCallAgent *agent, gint conference_id, gpointer user_data)
{
  auto *self = KEZ_STUB_CONFERENCING_SERVER(user_data);
  KezStubConferencingServerPrivate *priv = self->priv;
  const gint64 now = g_get_monotonic_time();
  std::vector<gint> senders;
  gboolean known = FALSE;
  g_mutex_lock(&priv->mutex);
  // This pass has to finish before the next one starts. A request from an unknown call must not
  // touch any time stamp, or it would hold back a genuine request that follows.
  for (const KezStubServerClient &client : priv->clients)
    known = known || client.conference_id == conference_id;
  for (KezStubServerClient &client : priv->clients) {
    // Skips the requester itself and clients without a video node. With clients 1, 2 and 3, where
    // 3 has audio only, a request from 2 goes to 1 alone.
    if (!known || client.conference_id == conference_id || client.video_rtp_node <= 0)
      continue;
    // A sender asked at 5,000,000 us is skipped at 5,100,000 and asked again from 5,200,000 on, as
    // a difference of exactly 200,000 is no longer below the interval. The test for 0 lets the
    // first request through whatever the clock reads.
    if (client.last_intra_request_us != 0 &&
        now - client.last_intra_request_us < kIntraRequestIntervalUs)
      continue;
    // Stamped under the lock and before sending, so that a request arriving on another thread
    // meanwhile sees the new time and does not ask the same sender twice.
    client.last_intra_request_us = now;
    senders.push_back(client.conference_id);
  }
  g_mutex_unlock(&priv->mutex);
  if (!known) {
    g_debug("conferencing server: intra request of unknown call %d ignored", conference_id);
    return;
  }
  // Sent from the collected ids once the mutex is free, so handlers that run during the send can
  // take it.
  for (gint sender : senders)
    kez_call_agent_send_fur(agent, sender);
}

// The far end's hold mode as seen from here: what it only sends, the server only receives.
gint mirrored_hold_mode(gint mode)
{
  // Only 1 and 2 change places; other values, such as 3, pass through unchanged. Applying it twice
  // gives the original mode back.
  return mode == 1 ? 2 : mode == 2 ? 1 : mode;
}

void answer_session_update(KezMediaEndpoint *answer, const gchar *media_type,
                           KezMulticastUdpRelay *rtp_relay, KezMulticastUdpRelay *rtcp_relay,
                           gint rtp_node, gint rtcp_node)
{
  // The answer is a copy of the client's offer, so the hold mode read from it is the client's own
  // until the mirrored one is written over it.
  KezMediaSessionDescriptor *answered =
      kez_media_endpoint_get_session_descriptor_for_media_type(answer, media_type, "main");
  if (!answered)
    return;
  gint mode = 3;
  g_object_get(answered, "hold-mode", &mode, NULL);
  g_object_set(answered, "hold-mode", mirrored_hold_mode(mode), NULL);
  // The copied ports are the client's. They are replaced by the local ports of the nodes made when
  // the call was answered, so the client goes on sending to the same place across hold and resume.
  if (rtp_node > 0 && rtcp_node > 0)
    g_object_set(answered, "rtp-port", kez_multicast_udp_relay_local_port(rtp_relay, rtp_node),
                 "rtcp-port", kez_multicast_udp_relay_local_port(rtcp_relay, rtcp_node), NULL);
  g_object_unref(answered);
}

// A client's hold or resume: accepted with the hold mode mirrored and the same relay ports.
void on_incoming_update(KezCallAgent *agent, gint conference_id, KezMediaEndpoint *offer,
                        gpointer user_data)
{
  auto *self = KEZ_STUB_CONFERENCING_SERVER(user_data);
  KezStubConferencingServerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean found = FALSE;
  KezStubServerClient client{};
  // The client is copied out, so the answer can be built and sent without holding the lock.
  for (const KezStubServerClient &c : priv->clients)
    if (!found && c.conference_id == conference_id) {
      client = c;
      found = TRUE;
    }
  g_mutex_unlock(&priv->mutex);
  // An update without an offer is refused in the same way as one from an unknown call, as there is
  // nothing to copy an answer from.
  if (!found || !offer) {
    g_debug("conferencing server: update of unknown call %d refused", conference_id);
    kez_call_agent_reject_incoming_update(agent, conference_id);
    return;
  }
  KezMediaEndpoint *answer = kez_media_endpoint_copy(offer);
  kez_media_endpoint_remove_presentation(answer);
  kez_media_endpoint_remove_session_descriptor(answer, "application", "h224");
  // The endpoint has a hold mode besides those of its sessions, and both levels are mirrored: an
  // offer with mode 1 is answered with mode 2 here and in each main session that carries mode 1.
  gint mode = 3;
  g_object_get(answer, "hold-mode", &mode, NULL);
  g_object_set(answer, "hold-mode", mirrored_hold_mode(mode), NULL);
  answer_session_update(answer, "audio", priv->audio_rtp_relay, priv->audio_rtcp_relay,
                        client.audio_rtp_node, client.audio_rtcp_node);
  answer_session_update(answer, "video", priv->video_rtp_relay, priv->video_rtcp_relay,
                        client.video_rtp_node, client.video_rtcp_node);
  kez_call_agent_accept_incoming_update(agent, conference_id, answer);
  g_object_unref(answer);
}

// Builds the least configuration the agent needs to be found: the sign-on URI sits in sip, inside
// services, inside the prov-data, and is the key under which callers look the agent up.
void register_server(KezStubConferencingServer *self)
{
  KezConfig *config = kez_config_new();
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "sign-on-uri", KEZ_STUB_TEST_CONFERENCING_ADDRESS, NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezProvData *prov = kez_prov_data_new();
  g_object_set(prov, "services", services, NULL);
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "prov-data", prov, "local-capabilities", caps, NULL);
  KezBootstrapConfig *bootstrap = kez_bootstrap_config_new();
  g_object_set(bootstrap, "internal-server", KEZ_STUB_TEST_PROXY_DOMAIN, "encryption-policy",
               "ForceTcpNoSrtp", "user", KEZ_STUB_TEST_CONFERENCING_USER, NULL);
  gboolean ok = kez_call_agent_config(self->priv->call_agent, config, bootstrap);
  KEZ_ASSERT(ok && "the conferencing server registers");
  // Drops the local references to all six objects; from here on they live only as long as their
  // holders keep them.
  for (GObject *o : {G_OBJECT(bootstrap), G_OBJECT(caps), G_OBJECT(prov), G_OBJECT(services),
                     G_OBJECT(sip), G_OBJECT(config)})
    g_object_unref(o);
}

} // namespace

KezStubConferencingServer *kez_stub_conferencing_server_new(void)
{
  return KEZ_STUB_CONFERENCING_SERVER(g_object_new(KEZ_TYPE_STUB_CONFERENCING_SERVER, NULL));
}

// The order matters: the manager is configured before the relays that use it are made, and the
// handlers are connected before the agent is registered.
void kez_stub_conferencing_server_constructed_hook(KezStubConferencingServer *self)
{
  KezStubConferencingServerPrivate *priv = self->priv;
  auto *manager = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  // Holds the process-wide handler table while the relays use it.
  kez_connection_manager_configure(manager);
  priv->conn_manager = manager;
  priv->call_agent = KEZ_CALL_AGENT(kez_stub_call_agent_new());
  priv->audio_rtp_relay = make_relay(manager);
  priv->audio_rtcp_relay = make_relay(manager);
  priv->video_rtp_relay = make_relay(manager);
  priv->video_rtcp_relay = make_relay(manager);
  priv->contact = kez_contact_new(KEZ_STUB_TEST_CONFERENCING_ADDRESS);
  // The handlers get the server as a plain pointer without a reference. The ids are kept so that
  // dispose can disconnect them before the server goes away.
  priv->incoming_call_handler =
      g_signal_connect(priv->call_agent, "incoming-call", G_CALLBACK(on_incoming_call), self);
  priv->remote_hangup_handler =
      g_signal_connect(priv->call_agent, "remote-hangup", G_CALLBACK(on_remote_hangup), self);
  priv->intra_request_handler = g_signal_connect(priv->call_agent, "incoming-intra-request",
                                                 G_CALLBACK(on_incoming_intra_request), self);
  priv->incoming_update_handler =
      g_signal_connect(priv->call_agent, "incoming-update", G_CALLBACK(on_incoming_update), self);
  // Comes last: once registered, the agent can receive a call on another thread, and the handler
  // needs the relays, the contact and the client list to be ready.
  register_server(self);
}

// GObject may run dispose more than once, so each member is tested and cleared as it is released.
// Teardown goes in reverse: first the agent as the source of events, then the nodes, the relays
// and finally the manager.
void kez_stub_conferencing_server_dispose_hook(KezStubConferencingServer *self)
{
  KezStubConferencingServerPrivate *priv = self->priv;
  if (priv->call_agent) {
    g_signal_handler_disconnect(priv->call_agent, priv->incoming_call_handler);
    g_signal_handler_disconnect(priv->call_agent, priv->remote_hangup_handler);
    g_signal_handler_disconnect(priv->call_agent, priv->intra_request_handler);
    g_signal_handler_disconnect(priv->call_agent, priv->incoming_update_handler);
    // No far-end action may reach the server once its relays go.
    kez_stub_call_agent_close(KEZ_STUB_CALL_AGENT(priv->call_agent));
    g_clear_object(&priv->call_agent);
  }
  g_mutex_lock(&priv->mutex);
  std::vector<KezStubServerClient> left;
  // The swap leaves an empty list behind, so a repeated dispose neither warns nor frees the nodes
  // again.
  left.swap(priv->clients);
  g_mutex_unlock(&priv->mutex);
  if (!left.empty())
    g_warning("conferencing server finalised with %u calls open; their relay nodes are freed",
              (guint)left.size());
  for (const KezStubServerClient &client : left)
    free_nodes(priv, client);
  for (KezMulticastUdpRelay **relay : {&priv->audio_rtp_relay, &priv->audio_rtcp_relay,
                                       &priv->video_rtp_relay, &priv->video_rtcp_relay}) {
    if (*relay) {
      kez_multicast_udp_relay_close(*relay);
      g_clear_object(relay);
    }
  }
  g_clear_object(&priv->contact);
  // The relays were created on this manager, so it is cleaned up only after they are closed. The
  // cleanup also gives back its hold on the handler table.
  if (priv->conn_manager) {
    kez_connection_manager_cleanup(priv->conn_manager);
    g_clear_object(&priv->conn_manager);
  }
}

void kez_stub_conferencing_server_finalize_hook(KezStubConferencingServer *) {}

guint kez_stub_conferencing_server_count_clients(KezStubConferencingServer *self)
{
  g_return_val_if_fail(KEZ_IS_STUB_CONFERENCING_SERVER(self), 0);
  // Clients come and go on the agents' task threads, so the size is read under the lock. It is a
  // snapshot and may be out of date by the time the caller uses it.
  g_mutex_lock(&self->priv->mutex);
  guint n = (guint)self->priv->clients.size();
  g_mutex_unlock(&self->priv->mutex);
  return n;
}
