/* KezMediaSession: one negotiated medium of a call, from grabber to wire and back. */
#include "kezmediasession.h"

#include <vector>

#include "kezaccumulatedstats.h"
#include "kezassert.h"
#include "kezbuffercounter.h"
#include "kezconference.h"
#include "kezconferencestreammanager.h"
#include "kezdefaulttimer.h"
#include "kezfecc.h"
#include "kezgrabber.h"
#include "kezgstutil.h"
#include "kezhold.h"
#include "kezmainpipeline.h"
#include "kezmediasession.priv.h"
#include "kezmediasessioninfo.h"
#include "kezmediasessiontype.h"
#include "kezpropertymonitor.h"
#include "kezsimulcastvideostreaminfo.h"
#include "kezstreamlistener.h"
#include "kezudpconnectionmanager.h"
#include "kezvideoformat.h"

// The receive side as the protocol thread sees it: replaced whole, never changed in place.
struct KezMediaSessionReceiveTargets {
  gint rtp_conn_id = -1;
  gint rtcp_conn_id = -1;
  GstElement *rtp_udpsrc = NULL; // references
  GstElement *rtcp_udpsrc = NULL;
  bool closed = false;
  ~KezMediaSessionReceiveTargets()
  {
    gst_clear_object(&rtp_udpsrc);
    gst_clear_object(&rtcp_udpsrc);
  }
};

namespace
{

// Room of a pooled receive buffer; a longer datagram gets a buffer of its own.
const guint kReceiveBufferSize = 1600;

// Publishes what recv_data delivers to from the session's current fields.
void publish_receive_targets(KezMediaSessionPrivate *priv, bool closed)
{
  auto targets = std::make_shared<KezMediaSessionReceiveTargets>();
  targets->rtp_conn_id = priv->rtp_conn_id;
  targets->rtcp_conn_id = priv->rtcp_conn_id;
  if (priv->rtp_udpsrc)
    targets->rtp_udpsrc = GST_ELEMENT(gst_object_ref(priv->rtp_udpsrc));
  if (priv->rtcp_udpsrc)
    targets->rtcp_udpsrc = GST_ELEMENT(gst_object_ref(priv->rtcp_udpsrc));
  targets->closed = closed;
  priv->receive_targets.store(std::move(targets), std::memory_order_release);
}

GstBufferPool *make_receive_pool()
{
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  // No upper bound: the protocol thread never waits for a buffer.
  gst_buffer_pool_config_set_params(config, NULL, kReceiveBufferSize, 0, 0);
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE))
    gst_clear_object(&pool);
  return pool;
}

// The datagram's own copy, in a pooled buffer when it fits.
GstBuffer *receive_buffer_of(KezMediaSessionPrivate *priv, gconstpointer data, gsize length)
{
  GstBuffer *buffer = NULL;
  if (priv->receive_pool && length <= kReceiveBufferSize &&
      gst_buffer_pool_acquire_buffer(priv->receive_pool, &buffer, NULL) == GST_FLOW_OK) {
    gst_buffer_fill(buffer, 0, data, length);
    gst_buffer_set_size(buffer, (gssize)length);
    return buffer;
  }
  return gst_buffer_new_memdup(data, length);
}

// Datagrams of one connection lost to its socket's buffers, when the manager knows.
void add_dropped(KezConnectionManager *manager, gint connection_id, guint64 *sent,
                 guint64 *received)
{
  guint64 s = 0, r = 0;
  if (KEZ_IS_UDP_CONNECTION_MANAGER(manager) &&
      kez_udp_connection_manager_get_dropped_datagrams(KEZ_UDP_CONNECTION_MANAGER(manager),
                                                       connection_id, &s, &r)) {
    *sent += s;
    *received += r;
  }
}

// References of the receivers, taken under the receivers mutex.
struct ReceiverRefs {
  std::vector<KezMediaReceiver *> receivers;
  ~ReceiverRefs()
  {
    for (KezMediaReceiver *r : receivers)
      g_object_unref(r);
  }
};

void collect_receivers(KezMediaSessionPrivate *priv, ReceiverRefs &refs)
{
  g_mutex_lock(&priv->receivers_mutex);
  if (priv->media_receiver_list) {
    gint n = kez_media_receiver_list_size(priv->media_receiver_list);
    for (gint i = 0; i < n; i++)
      refs.receivers.push_back(kez_media_receiver_list_get_at(priv->media_receiver_list, i));
  }
  g_mutex_unlock(&priv->receivers_mutex);
}

KezMediaReceiver *first_receiver(KezMediaSessionPrivate *priv)
{
  KezMediaReceiver *r = NULL;
  g_mutex_lock(&priv->receivers_mutex);
  if (priv->media_receiver_list && kez_media_receiver_list_size(priv->media_receiver_list) > 0)
    r = kez_media_receiver_list_get_at(priv->media_receiver_list, 0);
  g_mutex_unlock(&priv->receivers_mutex);
  return r;
}

GObject *conference_of(KezMediaSessionPrivate *priv)
{
  return G_OBJECT(g_weak_ref_get(&priv->conference_ref));
}

gchar *name_with_suffix(KezMediaSessionPrivate *priv, const char *base)
{
  return g_strdup_printf("%s_%d_%s_%s", base, priv->session_id,
                         priv->media_type ? priv->media_type : "", priv->label ? priv->label : "");
}

GstElement *make(const gchar *factory, const gchar *name)
{
  GstElement *element = kez_element_factory_make(factory, name);
  KEZ_ASSERT(element);
  return element;
}

// The session's own elements (not the receivers') whose names match.
void search_own_bins(KezMediaSessionPrivate *priv, KezElementFinder *finder, const gchar *pattern)
{
  if (priv->receive_bin)
    kez_element_finder_search_and_add(finder, GST_BIN(priv->receive_bin), pattern);
  if (priv->sender)
    kez_media_sender_search_encoders_bin(priv->sender, finder, pattern);
  if (priv->send_bin)
    kez_element_finder_search_and_add(finder, GST_BIN(priv->send_bin), pattern);
}

GstElement *find_own_element(KezMediaSessionPrivate *priv, const gchar *name)
{
  KezElementFinder *finder = kez_element_finder_new();
  search_own_bins(priv, finder, name);
  GstElement *e = kez_element_finder_get_single_element(finder);
  g_object_unref(finder);
  return e;
}

// "v/m" for the main video session: the first letters of the media type and the label.
gchar *debug_hint(KezMediaSessionPrivate *priv)
{
  if (!priv->media_type || !*priv->media_type || !priv->label || !*priv->label)
    return NULL;
  return g_strdup_printf("%c/%c", priv->media_type[0], priv->label[0]);
}

void attach_connections(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  g_object_get(priv->local_media_session_descriptor, "rtp-conn-id", &priv->rtp_conn_id,
               "rtcp-conn-id", &priv->rtcp_conn_id, NULL);
  if (!priv->connection_manager)
    return;
  kez_connection_manager_set_data_handler(priv->connection_manager, priv->rtp_conn_id,
                                          KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
  kez_connection_manager_set_data_handler(priv->connection_manager, priv->rtcp_conn_id,
                                          KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
}

void bind_conn_to_remote(KezMediaSessionPrivate *priv)
{
  gchar *rtp_ip = NULL, *rtcp_ip = NULL;
  gint rtp_port = 0, rtcp_port = 0;
  g_object_get(priv->remote_media_session_descriptor, "rtp-ip", &rtp_ip, "rtp-port", &rtp_port,
               "rtcp-ip", &rtcp_ip, "rtcp-port", &rtcp_port, NULL);
  if (rtcp_port == 0) {
    // RTCP on the next port, as RTP/AVP has it, rather than on port 0.
    g_warning("Remote RTCP port zero.");
    rtcp_port = rtp_port + 1;
  }
  if (priv->connection_manager && rtp_port > 0) {
    kez_connection_manager_bind_conn_to_remote(priv->connection_manager, priv->rtp_conn_id, rtp_ip,
                                               rtp_port);
    kez_connection_manager_bind_conn_to_remote(priv->connection_manager, priv->rtcp_conn_id,
                                               rtcp_ip && *rtcp_ip ? rtcp_ip : rtp_ip, rtcp_port);
  }
  g_free(rtp_ip);
  g_free(rtcp_ip);
}

// Under the session mutex; for one SRTP element.
void update_srtp_element_unlocked(KezMediaSessionPrivate *priv, GstElement *srtp_element)
{
  KEZ_ASSERT(srtp_element);
  gboolean decoder = g_strcmp0(GST_ELEMENT_NAME(srtp_element), "srtp_decoder") == 0;
  KezMediaSessionDescriptor *descriptor =
      decoder ? priv->remote_media_session_descriptor : priv->local_media_session_descriptor;
  gchar *key = NULL;
  if (descriptor)
    g_object_get(descriptor, "encryption-key", &key, NULL);
  g_object_set(srtp_element, "crypto-settings", key, NULL);
  g_free(key);
  if (decoder && descriptor)
    g_atomic_int_set(&priv->srtp_keys_pending, FALSE);
}

// Until the far end's description arrives nothing tells protected packets from plain ones:
// passed on undecrypted they would reach the depayloaders and decoders as garbage.
GstPadProbeReturn drop_while_keys_pending(GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *priv = static_cast<KezMediaSessionPrivate *>(data);
  if (!g_atomic_int_get(&priv->srtp_keys_pending))
    return GST_PAD_PROBE_OK;
  if (g_atomic_int_add(&priv->srtp_pending_dropped, 1) == 0)
    g_message("MS [%d] dropping received packets until the far end's keys are known",
              priv->session_id);
  return GST_PAD_PROBE_DROP;
}

void on_send_buffer(GstElement *, guint socket_id, gpointer buffer_ptr, gpointer data)
{
  KezMediaSession *self = KEZ_MEDIA_SESSION(data);
  KezMediaSessionPrivate *priv = self->priv;
  KezConnectionManager *transport = priv->transport;
  if (!transport)
    return;
  GstBuffer *buffer = GST_BUFFER(buffer_ptr);
  if ((gint)socket_id == priv->rtp_conn_id) {
    if (g_atomic_int_add(&priv->rtp_buffers_sent, 1) == 0)
      g_debug("Sending the first rtp buffer in media_session %s_%s_%d on socket_id %d",
              priv->media_type, priv->label, priv->session_id, socket_id);
  } else if ((gint)socket_id == priv->rtcp_conn_id) {
    if (g_atomic_int_add(&priv->rtcp_buffers_sent, 1) == 0)
      g_debug("Sending the first rtcp buffer in media_session %s_%s_%d on socket_id %d",
              priv->media_type, priv->label, priv->session_id, socket_id);
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return;
  kez_connection_manager_send_data(transport, (gint)socket_id, map.data, (guint)map.size);
  gst_buffer_unmap(buffer, &map);
}

// An expector that watches @property of @object as a counter.
KezMediaExpector *make_expector_for_property(KezMediaSessionPrivate *priv, GObject *object,
                                             const char *property)
{
  KEZ_ASSERT(priv->media_flow_listener);
  KezPropertyMonitor *monitor = kez_property_monitor_new(object, property);
  KezMediaExpector *expector = kez_media_expector_new(
      priv->media_flow_listener, priv->timer, KEZ_COUNTER(monitor), priv->media_type, priv->label);
  g_object_unref(monitor);
  return expector;
}

void add_silence_detector_to_udpsrc(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  if (!priv->media_flow_listener)
    return;
  KezDataHandler *handler = kez_pad_prober_get_data_handler(priv->receive_buffer_probe);
  KezBufferCounter *counter = KEZ_IS_BUFFER_COUNTER(handler) ? KEZ_BUFFER_COUNTER(handler) : NULL;
  KEZ_ASSERT(counter);
  KEZ_ASSERT(priv->media_expector == NULL);
  priv->media_expector = make_expector_for_property(priv, G_OBJECT(counter), "buffer-count");
  g_object_unref(handler);
  kez_pad_prober_inject_on_element(priv->receive_buffer_probe, priv->rtp_udpsrc, "src");
}

KezMediaReceiver *create_media_receiver(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  KezMediaReceiver *receiver = kez_media_receiver_new(priv->main_context);
  GObject *conference = conference_of(priv);
  g_object_set(receiver, "local-media-session-descriptor", priv->local_media_session_descriptor,
               "remote-media-session-descriptor", priv->remote_media_session_descriptor,
               "session-id", priv->session_id, "media-type", priv->media_type, "label", priv->label,
               "main-pipeline", priv->main_pipeline, "conference", conference, "fecc", priv->fecc,
               NULL);
  kez_media_receiver_set_rtp_session(receiver, priv->rtp_session);
  KezMediaResilienceControlDec *control = NULL;
  g_object_get(receiver, "media-resilience-control-dec", &control, NULL);
  // The decoder-side control comes with its own type; until then the receiver has none.
  if (control) {
    gchar *hint = debug_hint(priv);
    if (hint)
      g_object_set(control, "debug-hint", hint, NULL);
    g_free(hint);
    GstElement *fec = find_own_element(priv, "fec_decoder");
    KEZ_ASSERT(fec);
    kez_media_resilience_control_dec_set_fec_decoder(control, fec);
    gst_object_unref(fec);
    if (conference) {
      KezMediaResilienceControl *mrc = kez_conference_get_mrc((KezConference *)conference);
      KEZ_ASSERT(mrc);
      kez_media_resilience_control_dec_set_controller(control, mrc);
      g_object_unref(mrc);
    }
    g_object_unref(control);
  }
  if (conference)
    g_object_unref(conference);
  if (g_strcmp0(priv->media_type, "audio") == 0) {
    if (priv->sink_mute)
      kez_media_receiver_mute_sink(receiver);
    else
      kez_media_receiver_unmute_sink(receiver);
    kez_media_receiver_set_sink_level(receiver, priv->sink_level);
  }
  return receiver;
}

void make_and_link_and_play_udp_receive_bin(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  attach_connections(self);
  gchar *name = name_with_suffix(priv, "udp_receive_bin");
  priv->receive_bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name)));
  g_free(name);
  kez_main_pipeline_add_clock(priv->main_pipeline, priv->receive_bin);
  priv->rtp_udpsrc = make("ruxudpsrc", "rtp_udpsrc");
  priv->rtcp_udpsrc = make("ruxudpsrc", "rtcp_udpsrc");
  g_object_set(priv->rtp_udpsrc, "socket-id", (guint)MAX(priv->rtp_conn_id, 0), NULL);
  g_object_set(priv->rtcp_udpsrc, "socket-id", (guint)MAX(priv->rtcp_conn_id, 0), NULL);
  gst_bin_add_many(GST_BIN(priv->receive_bin), priv->rtp_udpsrc, priv->rtcp_udpsrc, NULL);
  GstElement *fec_decoder = make("ruxrtpfecdecoder", "fec_decoder");
  gst_bin_add(GST_BIN(priv->receive_bin), fec_decoder);
  gboolean result = gst_element_link(priv->rtp_udpsrc, fec_decoder);
  KEZ_ASSERT(result);
  GstElement *srtp_decoder = make("ruxsrtpdecoder", "srtp_decoder");
  g_object_set(srtp_decoder, "packet-type", 0u, NULL);
  g_atomic_int_set(&priv->srtp_keys_pending, TRUE);
  update_srtp_element_unlocked(priv, srtp_decoder);
  GstPad *decoder_sink = gst_element_get_static_pad(srtp_decoder, "sink");
  gst_pad_add_probe(decoder_sink,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    drop_while_keys_pending, priv, NULL);
  gst_object_unref(decoder_sink);
  gst_bin_add(GST_BIN(priv->receive_bin), srtp_decoder);
  result = gst_element_link(fec_decoder, srtp_decoder);
  KEZ_ASSERT(result);
  GstPad *target = gst_element_get_static_pad(srtp_decoder, "src");
  gst_element_add_pad(priv->receive_bin, gst_ghost_pad_new("rtp_src", target));
  gst_object_unref(target);
  target = gst_element_get_static_pad(priv->rtcp_udpsrc, "src");
  gst_element_add_pad(priv->receive_bin, gst_ghost_pad_new("rtcp_src", target));
  gst_object_unref(target);
  kez_main_pipeline_add_element(priv->main_pipeline, priv->receive_bin);
  GstPad *rtp_src = gst_element_get_static_pad(priv->receive_bin, "rtp_src");
  GstPad *rtcp_src = gst_element_get_static_pad(priv->receive_bin, "rtcp_src");
  kez_rtp_session_link_rtp_recv_sink(priv->rtp_session, rtp_src);
  kez_rtp_session_link_rtcp_recv_sink(priv->rtp_session, rtcp_src);
  gst_object_unref(rtp_src);
  gst_object_unref(rtcp_src);
  lock_and_play_element(priv->receive_bin);
  publish_receive_targets(priv, false);
  add_silence_detector_to_udpsrc(self);
  if (!priv->multi_stream) {
    KezMediaReceiver *receiver = create_media_receiver(self);
    g_mutex_lock(&priv->receivers_mutex);
    kez_media_receiver_list_append(priv->media_receiver_list, receiver);
    g_mutex_unlock(&priv->receivers_mutex);
    if (priv->stream_listener)
      kez_stream_listener_on_stream_added(KEZ_STREAM_LISTENER(priv->stream_listener),
                                          kez_media_receiver_get_id(receiver), "");
    g_object_unref(receiver);
  }
}

// Under the session mutex, released around the RTP session's links.
void make_and_link_and_play_udp_send_bin(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  attach_connections(self);
  publish_receive_targets(priv, priv->closed);
  bind_conn_to_remote(priv);
  gchar *name = name_with_suffix(priv, "udp_send_bin");
  priv->send_bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name)));
  g_free(name);
  kez_main_pipeline_add_clock(priv->main_pipeline, priv->send_bin);
  GstElement *srtp_encoder = make("ruxsrtpencoder", "srtp_encoder");
  g_object_set(srtp_encoder, "packet-type", 0u, NULL);
  update_srtp_element_unlocked(priv, srtp_encoder);
  gst_bin_add(GST_BIN(priv->send_bin), srtp_encoder);
  GstElement *fec_encoder = make("ruxrtpfecencoder", "fec_encoder");
  gst_bin_add(GST_BIN(priv->send_bin), fec_encoder);
  gboolean result = gst_element_link(srtp_encoder, fec_encoder);
  KEZ_ASSERT(result);
  name = name_with_suffix(priv, "rtp_udpsink");
  priv->rtp_udpsink = make("ruxudpsink", name);
  g_free(name);
  name = name_with_suffix(priv, "rtcp_udpsink");
  priv->rtcp_udpsink = make("ruxudpsink", name);
  g_free(name);
  for (GstElement *sink : {priv->rtp_udpsink, priv->rtcp_udpsink})
    g_object_set(sink, "async", FALSE, "sync", FALSE, NULL);
  g_object_set(priv->rtp_udpsink, "socket-id", (guint)MAX(priv->rtp_conn_id, 0), NULL);
  g_object_set(priv->rtcp_udpsink, "socket-id", (guint)MAX(priv->rtcp_conn_id, 0), NULL);
  priv->transport = priv->connection_manager
                        ? KEZ_CONNECTION_MANAGER(g_object_ref(priv->connection_manager))
                        : NULL;
  priv->rtp_send_handler =
      g_signal_connect(priv->rtp_udpsink, "send-buffer", G_CALLBACK(on_send_buffer), self);
  priv->rtcp_send_handler =
      g_signal_connect(priv->rtcp_udpsink, "send-buffer", G_CALLBACK(on_send_buffer), self);
  priv->rtp_buffers_sent = 0;
  priv->rtcp_buffers_sent = 0;
  gst_bin_add_many(GST_BIN(priv->send_bin), priv->rtp_udpsink, priv->rtcp_udpsink, NULL);
  result = gst_element_link(fec_encoder, priv->rtp_udpsink);
  KEZ_ASSERT(result);
  GstPad *target = gst_element_get_static_pad(srtp_encoder, "sink");
  gst_element_add_pad(priv->send_bin, gst_ghost_pad_new("rtp_sink", target));
  gst_object_unref(target);
  target = gst_element_get_static_pad(priv->rtcp_udpsink, "sink");
  gst_element_add_pad(priv->send_bin, gst_ghost_pad_new("rtcp_sink", target));
  gst_object_unref(target);
  kez_main_pipeline_add_element(priv->main_pipeline, priv->send_bin);
  GstPad *rtp_sink = gst_element_get_static_pad(priv->send_bin, "rtp_sink");
  GstPad *rtcp_sink = gst_element_get_static_pad(priv->send_bin, "rtcp_sink");
  g_mutex_unlock(&priv->mutex);
  kez_rtp_session_link_rtp_send_src(priv->rtp_session, rtp_sink);
  kez_rtp_session_link_rtcp_send_src(priv->rtp_session, rtcp_sink);
  g_mutex_lock(&priv->mutex);
  gst_object_unref(rtp_sink);
  gst_object_unref(rtcp_sink);
  lock_and_play_element(priv->send_bin);
}

// Under the session mutex.
void wire_encoder_resilience(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  KezMediaResilienceControlEnc *control = NULL;
  g_object_get(priv->sender, "media-resilience-control-enc", &control, NULL);
  if (!control)
    return; // comes with the encoder-side control's own type
  gchar *hint = debug_hint(priv);
  if (hint)
    g_object_set(control, "debug-hint", hint, NULL);
  g_free(hint);
  if (priv->media_type && *priv->media_type)
    g_object_set(control, "media_type", priv->media_type, NULL);
  GstElement *fec = find_own_element(priv, "fec_encoder");
  KEZ_ASSERT(fec);
  kez_media_resilience_control_enc_set_fec_encoder(control, fec);
  gst_object_unref(fec);
  GObject *conference = conference_of(priv);
  if (conference) {
    KezMediaResilienceControl *mrc = kez_conference_get_mrc((KezConference *)conference);
    KEZ_ASSERT(mrc);
    kez_media_resilience_control_enc_set_controller(control, mrc);
    g_object_unref(mrc);
  }
  if (conference)
    g_object_unref(conference);
  g_object_unref(control);
}

gint remote_rtp_port(KezMediaSessionPrivate *priv)
{
  gint port = 0;
  if (priv->remote_media_session_descriptor)
    g_object_get(priv->remote_media_session_descriptor, "rtp-port", &port, NULL);
  return port;
}

// Under the session mutex.
void maybe_make_send(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  gchar *prefix =
      g_strdup_printf("%s_%d_%s_%s", "", priv->session_id, priv->media_type ? priv->media_type : "",
                      priv->label ? priv->label : "");
  kez_media_sender_make_bin(priv->sender, prefix);
  g_free(prefix);
  // A declined media line (port 0) gets no send side at all.
  if (remote_rtp_port(priv) <= 0)
    return;
  if (!priv->send_bin) {
    make_and_link_and_play_udp_send_bin(self);
    wire_encoder_resilience(self);
  } else {
    bind_conn_to_remote(priv);
  }
  if (priv->media_expector)
    kez_media_expector_start(priv->media_expector);
}

// Sending only while the far end's line is send-receive: a held call (either side) sends nothing.
bool sending_enabled(KezMediaSessionPrivate *priv)
{
  gint remote_mode = 0;
  g_object_get(priv->remote_media_session_descriptor, "hold-mode", &remote_mode, NULL);
  return remote_mode == 3 && remote_rtp_port(priv) > 0;
}

// Under the session mutex, released around the sender's linking.
void decide_media_source(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  gint pt = -1;
  if (sending_enabled(priv)) {
    gint n = kez_media_session_descriptor_get_codec_count(priv->remote_media_session_descriptor);
    for (gint i = 0; i < n && pt == -1; i++) {
      KezCodec *codec =
          kez_media_session_descriptor_get_codec(priv->remote_media_session_descriptor, i);
      pt = kez_media_sender_switch_accommodate(priv->sender, codec);
      g_object_unref(codec);
    }
  }
  if (pt == -1) {
    g_mutex_unlock(&priv->mutex);
    kez_media_sender_unlink_media_source(priv->sender);
    g_mutex_lock(&priv->mutex);
    return;
  }
  priv->send_pt = pt;
  KezGrabberDescriptor *descriptor =
      priv->grabber_descriptor ? KEZ_GRABBER_DESCRIPTOR(g_object_ref(priv->grabber_descriptor))
                               : NULL;
  g_mutex_unlock(&priv->mutex);
  if (descriptor && kez_media_sender_is_media_source_linked(priv->sender)) {
    gint wanted = 0;
    g_object_get(descriptor, "grabber-type", &wanted, NULL);
    if (kez_media_sender_get_grabber_type(priv->sender) != wanted)
      kez_media_sender_unlink_media_source(priv->sender);
  }
  kez_media_sender_link_media_source(priv->sender, priv->session_id, descriptor, priv->fecc);
  if (descriptor)
    g_object_unref(descriptor);
  g_mutex_lock(&priv->mutex);
  if (g_strcmp0(priv->media_type, "video") == 0)
    kez_media_sender_update_max_bitrate(priv->sender, priv->max_bitrate_out);
}

// Under the session mutex.
void update_send_side(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  if (!priv->remote_media_session_descriptor || !priv->sender)
    return;
  GstClock *clock = kez_main_pipeline_get_clock(priv->main_pipeline);
  maybe_make_send(self);
  kez_media_sender_update_encoders_bin(priv->sender, priv->remote_media_session_descriptor, clock);
  if (clock)
    gst_object_unref(clock);
  g_mutex_unlock(&priv->mutex);
  kez_media_sender_link_bin_to_rtp_bin(priv->sender);
  g_mutex_lock(&priv->mutex);
  decide_media_source(self);
  KezGrabberDescriptor *descriptor =
      priv->grabber_descriptor ? KEZ_GRABBER_DESCRIPTOR(g_object_ref(priv->grabber_descriptor))
                               : NULL;
  g_mutex_unlock(&priv->mutex);
  kez_media_sender_reconfigure_grabber(priv->sender, descriptor);
  if (descriptor)
    g_object_unref(descriptor);
  g_mutex_lock(&priv->mutex);
}

// Caller holds the receivers mutex.
KezMediaReceiver *receiver_of_ssrc_locked(KezMediaSessionPrivate *priv, guint ssrc)
{
  KezMediaReceiverList *list = priv->media_receiver_list;
  if (!list)
    return NULL;
  gint n = kez_media_receiver_list_size(list);
  if (!priv->multi_stream)
    return n == 1 ? kez_media_receiver_list_get_at(list, 0) : NULL;
  for (gint i = 0; i < n; i++) {
    KezMediaReceiver *r = kez_media_receiver_list_get_at(list, i);
    if (kez_media_receiver_contains_ssrc(r, ssrc))
      return r;
    g_object_unref(r);
  }
  return NULL;
}

// Caller holds the receivers mutex.
KezMediaReceiver *receiver_of_cname_locked(KezMediaSession *self, const gchar *cname, bool *created)
{
  KezMediaSessionPrivate *priv = self->priv;
  KezMediaReceiverList *list = priv->media_receiver_list;
  *created = false;
  if (!list)
    return NULL;
  gint n = kez_media_receiver_list_size(list);
  if (!priv->multi_stream)
    return n == 1 ? kez_media_receiver_list_get_at(list, 0) : NULL;
  for (gint i = 0; i < n; i++) {
    KezMediaReceiver *r = kez_media_receiver_list_get_at(list, i);
    gchar *own = NULL;
    g_object_get(r, "cname", &own, NULL);
    bool match = g_strcmp0(own, cname) == 0;
    g_free(own);
    if (match)
      return r;
    g_object_unref(r);
  }
  KezMediaReceiver *r = create_media_receiver(self);
  g_object_set(r, "cname", cname, NULL);
  g_debug("MS [%d] create new media reciever id: %d, for: \"%s\"", priv->session_id,
          kez_media_receiver_get_id(r), cname);
  kez_media_receiver_list_append(list, r);
  *created = true;
  return r;
}

// ---- RTCP listener, on rtpbin threads

void on_rr_received(KezRtcpListener *listener, KezRtpRemoteReceiveStats *stats)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(listener)->priv;
  GObject *conference = conference_of(priv);
  if (!conference)
    return;
  KezMediaSessionType *type = kez_media_session_type_new(priv->media_type, priv->label);
  kez_conference_dispatch_rr((KezConference *)conference, stats, type);
  g_object_unref(type);
  g_object_unref(conference);
}

void on_sdes_received(KezRtcpListener *listener, KezStructureWrapper *sdes, guint ssrc)
{
  KezMediaSession *self = KEZ_MEDIA_SESSION(listener);
  KezMediaSessionPrivate *priv = self->priv;
  const GstStructure *s = kez_structure_wrapper_get_structure(sdes);
  if (!s)
    return;
  const gchar *cname = gst_structure_get_string(s, "cname");
  if (cname) {
    g_debug("MS [%d] sdes cname: \"%s\", %u", priv->session_id, cname, ssrc);
    bool created = false;
    g_mutex_lock(&priv->receivers_mutex);
    KezMediaReceiver *receiver = receiver_of_cname_locked(self, cname, &created);
    gint stream_id = -1;
    if (receiver) {
      kez_media_receiver_on_sdes(receiver, sdes, ssrc);
      stream_id = kez_media_receiver_get_id(receiver);
      g_object_unref(receiver);
    }
    g_mutex_unlock(&priv->receivers_mutex);
    if (receiver && priv->stream_listener) {
      KezStreamListener *listener = KEZ_STREAM_LISTENER(priv->stream_listener);
      if (created)
        kez_stream_listener_on_stream_added(listener, stream_id, cname);
      kez_stream_listener_on_stream_updated(listener, stream_id, cname,
                                            gst_structure_get_string(s, "name"));
    }
  } else {
    g_debug("MS [%d] sdes NO cname, %u", priv->session_id, ssrc);
  }
  const gchar *mute = gst_structure_get_string(s, "mute");
  if (mute)
    kez_media_session_on_rtcp_far_end_mute(self, g_strcmp0(mute, "on") == 0);
}

void on_app_received(KezRtcpListener *listener, KezStructureWrapper *app, guint ssrc)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(listener)->priv;
  g_debug("MS app: %08X [%s-%s]", ssrc, priv->media_type, priv->label);
  if (kez_media_resilience_control_handle_rtcp_app(app) ==
      KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_SENDER) {
    if (priv->sender)
      kez_media_sender_on_app(priv->sender, app);
    return;
  }
  g_mutex_lock(&priv->receivers_mutex);
  KezMediaReceiver *receiver = receiver_of_ssrc_locked(priv, ssrc);
  if (receiver) {
    kez_media_receiver_on_app(receiver, app);
    g_object_unref(receiver);
  }
  g_mutex_unlock(&priv->receivers_mutex);
}

void on_bye_received(KezRtcpListener *listener, guint ssrc, gboolean)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(listener)->priv;
  g_debug("MS [%d] bye %u", priv->session_id, ssrc);
  g_mutex_lock(&priv->receivers_mutex);
  KezMediaReceiver *receiver = receiver_of_ssrc_locked(priv, ssrc);
  if (!receiver) {
    g_debug("MS [%d] bye NO receiver, %u", priv->session_id, ssrc);
    g_mutex_unlock(&priv->receivers_mutex);
    return;
  }
  kez_media_receiver_remove_ssrc(receiver, ssrc);
  bool close_it = priv->multi_stream && !kez_media_receiver_has_ssrc(receiver);
  if (close_it) {
    gint id = kez_media_receiver_get_id(receiver);
    g_debug("MS [%d] closing receiver %d, as no active ssrc's", priv->session_id, id);
    if (priv->stream_listener)
      kez_stream_listener_on_stream_removed(KEZ_STREAM_LISTENER(priv->stream_listener), id);
    kez_media_receiver_close(receiver);
    kez_media_receiver_list_remove(priv->media_receiver_list, receiver);
  }
  g_mutex_unlock(&priv->receivers_mutex);
  g_object_unref(receiver);
}

// ---- RTP listener

void pad_added(KezRtpListener *listener, KezPadWrapper *pad_wrapper, guint ssrc, guint pt)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(listener)->priv;
  g_debug("MS [%d] incoming media detected %u %u", priv->session_id, ssrc, pt);
  GstPad *pad = GST_PAD(kez_pad_wrapper_get_pad(pad_wrapper));
  g_mutex_lock(&priv->receivers_mutex);
  KezMediaReceiver *receiver = receiver_of_ssrc_locked(priv, ssrc);
  if (receiver) {
    kez_media_receiver_pad_added(receiver, pad, ssrc, pt);
    g_object_unref(receiver);
  } else {
    g_debug("MS [%d] NO!! receiver for incoming %u", priv->session_id, ssrc);
  }
  g_mutex_unlock(&priv->receivers_mutex);
  if (pad)
    gst_object_unref(pad);
}

KezCapsWrapper *request_pt_map(KezRtpListener *listener, guint pt)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(listener)->priv;
  g_mutex_lock(&priv->mutex);
  KezCodec *codec = priv->local_media_session_descriptor
                        ? kez_media_session_descriptor_get_codec_by_payload_number(
                              priv->local_media_session_descriptor, (gint)pt)
                        : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!codec) {
    g_debug("MS [%d] Received unknown (unsignaled) payloadtype %u", priv->session_id, pt);
    return NULL;
  }
  gchar *media = NULL, *mime = NULL;
  gint clock_rate = 0, bitrate = 0;
  g_object_get(codec, "media-type", &media, "clock-rate", &clock_rate, "bitrate", &bitrate,
               "mime-type", &mime, NULL);
  GstCaps *caps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media ? media : "",
                          "clock-rate", G_TYPE_INT, clock_rate, "bitrate", G_TYPE_INT, bitrate,
                          "encoding-name", G_TYPE_STRING, mime ? mime : "", NULL);
  g_free(media);
  g_free(mime);
  g_object_unref(codec);
  return wrap_caps(caps);
}

void on_pt_type_changed(KezRtpListener *listener, guint pt)
{
  kez_media_session_set_recv_pt_used(KEZ_MEDIA_SESSION(listener), (gint)pt);
}

// ---- datagrams from the connection manager, on the protocol thread

// Without the session mutex: an update of the send side (a re-INVITE rebuilding it) must
// never hold up reception, of this call or of any other on the protocol thread.
void recv_data(KezConnectionManagerDataHandler *handler, gint connection_id, gpointer data,
               gint length)
{
  KezMediaSessionPrivate *priv = KEZ_MEDIA_SESSION(handler)->priv;
  if (length < 0 || (length > 0 && !data))
    return;
  // The reference keeps the sources alive through the delivery, whatever replaces it.
  std::shared_ptr<const KezMediaSessionReceiveTargets> targets =
      priv->receive_targets.load(std::memory_order_acquire);
  if (!targets || targets->closed)
    return;
  GstElement *target = NULL;
  gint *counter = NULL;
  const char *what = NULL;
  if (connection_id == targets->rtp_conn_id && targets->rtp_udpsrc) {
    target = targets->rtp_udpsrc;
    counter = &priv->rtp_buffers_received;
    what = "rtp";
  } else if (connection_id == targets->rtcp_conn_id && targets->rtcp_udpsrc) {
    target = targets->rtcp_udpsrc;
    counter = &priv->rtcp_buffers_received;
    what = "rtcp";
  }
  if (!target)
    return;
  static guint receive_buffer_signal = g_signal_lookup("receive-buffer", G_OBJECT_TYPE(target));
  g_signal_emit(target, receive_buffer_signal, 0, receive_buffer_of(priv, data, (gsize)length));
  if (g_atomic_int_add(counter, 1) == 0)
    g_debug("Got the first %s buffer in media_session %s_%s_%d on conn_id %d", what,
            priv->media_type, priv->label, priv->session_id, connection_id);
}

void close_sequence(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  g_debug("MS [%d] closing media session", priv->session_id);
  if (priv->main_pipeline)
    kez_main_pipeline_remove_media_session(priv->main_pipeline, priv->session_id);
  if (priv->rtp_session) {
    kez_rtp_session_unregister_rtp_listener(priv->rtp_session, KEZ_RTP_LISTENER(self));
    kez_rtp_session_unregister_rtcp_listener(priv->rtp_session, KEZ_RTCP_LISTENER(self));
  }
  // Stop and unlink the transport; BYE goes out while the send bin still carries RTCP.
  if (priv->sender)
    kez_media_sender_unlink_media_source(priv->sender);
  if (priv->rtp_session)
    kez_rtp_session_send_bye(priv->rtp_session, TRUE);
  if (priv->receive_bin)
    stop_element(priv->receive_bin);
  if (priv->sender)
    kez_media_sender_change_state_to_null(priv->sender);
  if (priv->send_bin)
    stop_element(priv->send_bin);
  if (priv->rtp_session) {
    if (priv->receive_bin) {
      GstPad *rtp_src = gst_element_get_static_pad(priv->receive_bin, "rtp_src");
      GstPad *rtcp_src = gst_element_get_static_pad(priv->receive_bin, "rtcp_src");
      kez_rtp_session_unlink_rtp_recv_sink(priv->rtp_session, rtp_src);
      kez_rtp_session_unlink_rtcp_recv_sink(priv->rtp_session, rtcp_src);
      gst_object_unref(rtp_src);
      gst_object_unref(rtcp_src);
    }
    if (priv->sender)
      kez_media_sender_unlink_rtp(priv->sender);
    if (priv->send_bin) {
      GstPad *rtp_sink = gst_element_get_static_pad(priv->send_bin, "rtp_sink");
      GstPad *rtcp_sink = gst_element_get_static_pad(priv->send_bin, "rtcp_sink");
      kez_rtp_session_unlink_rtp_send_src(priv->rtp_session, rtp_sink);
      kez_rtp_session_unlink_rtcp_send_src(priv->rtp_session, rtcp_sink);
      gst_object_unref(rtp_sink);
      gst_object_unref(rtcp_sink);
    }
  }
  // The receivers.
  g_mutex_lock(&priv->receivers_mutex);
  if (priv->media_receiver_list) {
    while (kez_media_receiver_list_size(priv->media_receiver_list) > 0) {
      KezMediaReceiver *r = kez_media_receiver_list_get_at(priv->media_receiver_list, 0);
      if (priv->stream_listener)
        kez_stream_listener_on_stream_removed(KEZ_STREAM_LISTENER(priv->stream_listener),
                                              kez_media_receiver_get_id(r));
      kez_media_receiver_close(r);
      kez_media_receiver_list_remove(priv->media_receiver_list, r);
      g_object_unref(r);
    }
  }
  g_mutex_unlock(&priv->receivers_mutex);
  // The UDP side.
  if (priv->connection_manager) {
    if (priv->rtp_send_handler)
      g_signal_handler_disconnect(priv->rtp_udpsink, priv->rtp_send_handler);
    if (priv->rtcp_send_handler)
      g_signal_handler_disconnect(priv->rtcp_udpsink, priv->rtcp_send_handler);
    priv->rtp_send_handler = priv->rtcp_send_handler = 0;
    kez_connection_manager_clear_data_handler(priv->connection_manager, priv->rtp_conn_id,
                                              KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
    kez_connection_manager_clear_data_handler(priv->connection_manager, priv->rtcp_conn_id,
                                              KEZ_CONNECTION_MANAGER_DATA_HANDLER(self));
    g_debug("Closing UDP in media_session %s_%s_%d:\npriv->rtp_buffers_sent = %d\n"
            "priv->rtcp_buffers_sent = %d\npriv->rtp_buffers_received = %d\n"
            "priv->rtcp_buffers_received = %d\n",
            priv->media_type, priv->label, priv->session_id, priv->rtp_buffers_sent,
            priv->rtcp_buffers_sent, priv->rtp_buffers_received, priv->rtcp_buffers_received);
  }
  KezConnectionManager *transport = priv->transport;
  priv->transport = NULL;
  if (transport)
    g_object_unref(transport);
  if (priv->sender)
    kez_media_sender_remove_bin_from_main_pipeline(priv->sender);
  if (priv->main_pipeline) {
    if (priv->send_bin)
      kez_main_pipeline_remove_element(priv->main_pipeline, priv->send_bin);
    if (priv->receive_bin)
      kez_main_pipeline_remove_element(priv->main_pipeline, priv->receive_bin);
  }
  if (priv->sender)
    kez_media_sender_close(priv->sender);
  if (priv->timer)
    kez_timer_cancel_close(priv->timer);
  g_mutex_lock(&priv->mutex);
  g_clear_object(&priv->grabber_descriptor);
  g_clear_object(&priv->fecc);
  g_clear_object(&priv->connection_manager);
  KezMediaSender *sender = priv->sender;
  priv->sender = NULL;
  g_clear_object(&priv->timer);
  g_clear_object(&priv->media_expector);
  priv->send_pt = -1;
  g_mutex_unlock(&priv->mutex);
  if (sender)
    g_object_unref(sender);
  if (priv->rtp_session) {
    kez_rtp_session_close(priv->rtp_session);
    g_clear_object(&priv->rtp_session);
  }
  g_clear_object(&priv->stream_listener);
}

} // namespace

void kez_media_session_rtcp_listener_iface_init(KezRtcpListenerInterface *iface)
{
  iface->on_rr_received = on_rr_received;
  iface->on_sdes_received = on_sdes_received;
  iface->on_app_received = on_app_received;
  iface->on_bye_received = on_bye_received;
}

void kez_media_session_rtp_listener_iface_init(KezRtpListenerInterface *iface)
{
  iface->pad_added = pad_added;
  iface->request_pt_map = request_pt_map;
  iface->on_pt_type_changed = on_pt_type_changed;
}

void kez_media_session_connection_manager_data_handler_iface_init(
    KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = recv_data;
}

void kez_media_session_init_hook(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  g_weak_ref_init(&priv->conference_ref, NULL);
  g_mutex_init(&priv->receivers_mutex);
  priv->sink_level = 50;
  priv->send_pt = -1;
  priv->last_dtmf_code = -1;
  priv->receive_pool = make_receive_pool();
}

void kez_media_session_finalize_hook(KezMediaSession *self)
{
  KezMediaSessionPrivate *priv = self->priv;
  gst_clear_object(&priv->send_bin);
  gst_clear_object(&priv->receive_bin);
  g_clear_object(&priv->stream_listener);
  g_weak_ref_clear(&priv->conference_ref);
  g_mutex_clear(&priv->receivers_mutex);
  priv->receive_targets.store(nullptr);
  if (priv->receive_pool) {
    gst_buffer_pool_set_active(priv->receive_pool, FALSE);
    gst_clear_object(&priv->receive_pool);
  }
}

void kez_media_session_custom_set_property(KezMediaSession *self, guint prop_id,
                                           const GValue *value)
{
  // The drop counts come from the connections; what is set is ignored.
  if (prop_id == KEZ_MEDIA_SESSION_PROP_CONFERENCE)
    g_weak_ref_set(&self->priv->conference_ref, g_value_get_object(value));
}

void kez_media_session_custom_get_property(KezMediaSession *self, guint prop_id, GValue *value)
{
  KezMediaSessionPrivate *priv = self->priv;
  if (prop_id == KEZ_MEDIA_SESSION_PROP_CONFERENCE) {
    g_value_take_object(value, g_weak_ref_get(&priv->conference_ref));
    return;
  }
  if (prop_id != KEZ_MEDIA_SESSION_PROP_DATAGRAMS_DROPPED_SENDING &&
      prop_id != KEZ_MEDIA_SESSION_PROP_DATAGRAMS_DROPPED_RECEIVING)
    return;
  g_mutex_lock(&priv->mutex);
  KezConnectionManager *manager =
      priv->connection_manager ? KEZ_CONNECTION_MANAGER(g_object_ref(priv->connection_manager))
                               : NULL;
  gint rtp = priv->rtp_conn_id, rtcp = priv->rtcp_conn_id;
  g_mutex_unlock(&priv->mutex);
  if (manager) {
    guint64 sent = 0, received = 0;
    add_dropped(manager, rtp, &sent, &received);
    add_dropped(manager, rtcp, &sent, &received);
    g_object_unref(manager);
    priv->dropped_sending = (gint)MIN(sent, (guint64)G_MAXINT);
    priv->dropped_receiving = (gint)MIN(received, (guint64)G_MAXINT);
  }
  g_value_set_int(value, prop_id == KEZ_MEDIA_SESSION_PROP_DATAGRAMS_DROPPED_SENDING
                             ? priv->dropped_sending.load()
                             : priv->dropped_receiving.load());
}

KezMediaSession *kez_media_session_new(gboolean multi_stream, KezMainContextWrapper *main_context,
                                       GObject *conference,
                                       KezConnectionManager *connection_manager,
                                       KezMainPipeline *main_pipeline,
                                       KezMediaSessionDescriptor *local_descriptor, gint session_id,
                                       KezMediaFlowListener *media_flow_listener)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(main_pipeline) && local_descriptor, NULL);
  KezMediaSession *self = KEZ_MEDIA_SESSION(g_object_new(
      KEZ_TYPE_MEDIA_SESSION, "multi-stream", multi_stream, "main-context", main_context,
      "conference", conference, "connection-manager", connection_manager, "main-pipeline",
      main_pipeline, "local-media-session-descriptor", local_descriptor, "session-id", session_id,
      "media-flow-listener", media_flow_listener, NULL));
  KezMediaSessionPrivate *priv = self->priv;
  KezRtpManager *rtp_manager = NULL;
  g_object_get(main_pipeline, "rtp-manager", &rtp_manager, NULL);
  KEZ_ASSERT(rtp_manager);
  priv->rtp_session = kez_rtp_manager_create_session(rtp_manager, multi_stream);
  g_object_unref(rtp_manager);
  if (conference)
    priv->stream_listener =
        G_OBJECT(kez_conference_get_stream_manager((KezConference *)conference));
  // Only a stream listener is told of the streams.
  if (priv->stream_listener && !KEZ_IS_STREAM_LISTENER(priv->stream_listener)) {
    g_warning("MS [%d] the call's stream manager is not a stream listener", session_id);
    g_clear_object(&priv->stream_listener);
  }
  gchar *media_type = NULL, *label = NULL;
  g_object_get(local_descriptor, "media-type", &media_type, "label", &label, NULL);
  g_object_set(self, "media-type", media_type, "label", label, NULL);
  g_free(media_type);
  g_free(label);
  priv->sender = kez_media_sender_new(main_context);
  kez_media_sender_set_rtp_session(priv->sender, priv->rtp_session);
  g_object_set(priv->sender, "main-pipeline", main_pipeline, NULL);
  priv->fecc = G_OBJECT(kez_fecc_new(main_context, (KezConference *)conference));
  KezBufferCounter *counter = kez_buffer_counter_new(main_context);
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(counter));
  g_object_set(self, "receive-buffer-probe", prober, NULL);
  g_object_unref(prober);
  g_object_unref(counter);
  priv->timer = KEZ_TIMER(kez_default_timer_new(main_context));
  KezMediaReceiverList *receivers = kez_media_receiver_list_new();
  g_object_set(self, "media-receiver-list", receivers, NULL);
  g_object_unref(receivers);
  make_and_link_and_play_udp_receive_bin(self);
  kez_main_pipeline_add_media_session(main_pipeline, session_id, G_OBJECT(self));
  kez_rtp_session_register_rtcp_listener(priv->rtp_session, KEZ_RTCP_LISTENER(self));
  kez_rtp_session_register_rtp_listener(priv->rtp_session, KEZ_RTP_LISTENER(self));
  return self;
}

void kez_media_session_close(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean was_closed = self->priv->closed;
  self->priv->closed = TRUE;
  if (!was_closed)
    publish_receive_targets(self->priv, true);
  g_mutex_unlock(&self->priv->mutex);
  if (!was_closed)
    close_sequence(self);
}

void kez_media_session_update_local_session_descriptor(KezMediaSession *self,
                                                       KezMediaSessionDescriptor *descriptor)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  g_object_set(self, "local-media-session-descriptor", descriptor, NULL);
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_update_local_session_descriptor(r, descriptor);
}

void kez_media_session_update_remote_session_descriptor(KezMediaSession *self,
                                                        KezMediaSessionDescriptor *descriptor)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  KezMediaSessionPrivate *priv = self->priv;
  g_object_set(self, "remote-media-session-descriptor", descriptor, NULL);
  if (priv->sender)
    g_object_set(priv->sender, "remote-media-session-descriptor", descriptor, NULL);
  g_mutex_lock(&priv->mutex);
  if (!priv->closed)
    update_send_side(self);
  g_mutex_unlock(&priv->mutex);
}

void kez_media_session_update_srtp_elements(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  KezElementFinder *finder = kez_media_session_search_bins_for_name(self, "srtp_*");
  g_mutex_lock(&self->priv->mutex);
  kez_element_finder_for_each(
      finder,
      [](GstElement *e, gpointer data) {
        update_srtp_element_unlocked(static_cast<KezMediaSessionPrivate *>(data), e);
      },
      self->priv);
  g_mutex_unlock(&self->priv->mutex);
  g_object_unref(finder);
}

static void check_audio(KezMediaSession *self)
{
  KEZ_ASSERT(strcmp(self->priv->media_type, "audio") == 0);
}

void kez_media_session_mute_sink(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  check_audio(self);
  self->priv->sink_mute = TRUE;
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_mute_sink(r);
}

void kez_media_session_unmute_sink(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  check_audio(self);
  self->priv->sink_mute = FALSE;
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_unmute_sink(r);
}

void kez_media_session_set_sink_level(KezMediaSession *self, gint level)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  check_audio(self);
  self->priv->sink_level = level;
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_set_sink_level(r, level);
}

void kez_media_session_maybe_link_renderer(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_maybe_link_renderer(r);
}

void kez_media_session_maybe_unlink_renderer(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_maybe_unlink_renderer(r);
}

void kez_media_session_renderer_pad_arrived(KezMediaSession *self, gint stream_id, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  KezMediaReceiver *receiver = kez_media_session_get_media_receiver_by_id(self, stream_id);
  if (!receiver) {
    kez_main_pipeline_release_renderer_pad(self->priv->main_pipeline, pad);
    return;
  }
  kez_media_receiver_renderer_pad_arrived(receiver, pad);
  if (self->priv->stream_listener)
    kez_stream_listener_on_stream_setup_finished(KEZ_STREAM_LISTENER(self->priv->stream_listener),
                                                 stream_id);
  g_object_unref(receiver);
}

void kez_media_session_update_decoder_monitor_policy(KezMediaSession *self, GObject *policy)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_update_decoder_monitor_policy(r, policy);
}

gint kez_media_session_get_grabber_type(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), 0);
  return self->priv->sender ? kez_media_sender_get_grabber_type(self->priv->sender) : 0;
}

gboolean kez_media_session_match_media_type(KezMediaSession *self, const gchar *media_type,
                                            const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), FALSE);
  return g_strcmp0(self->priv->media_type, media_type) == 0 &&
         g_strcmp0(self->priv->label, label) == 0;
}

gboolean kez_media_session_match_session_id(KezMediaSession *self, gint id)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), FALSE);
  return self->priv->session_id == id;
}

GstElement *kez_media_session_get_active_encoder(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  return self->priv->sender ? kez_media_sender_get_active_encoder(self->priv->sender) : NULL;
}

GstElement *kez_media_session_get_active_decoder(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaReceiver *r = first_receiver(self->priv);
  if (!r)
    return NULL;
  GstElement *decoder = kez_media_receiver_get_active_decoder(r);
  g_object_unref(r);
  return decoder;
}

gchar *kez_media_session_get_active_encoder_name(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezCodec *codec = priv->remote_media_session_descriptor && priv->send_pt >= 0
                        ? kez_media_session_descriptor_get_codec_by_payload_number(
                              priv->remote_media_session_descriptor, priv->send_pt)
                        : NULL;
  g_mutex_unlock(&priv->mutex);
  gchar *name = NULL;
  if (codec) {
    g_object_get(codec, "encoding-name", &name, NULL);
    g_object_unref(codec);
  }
  return name;
}

gchar *kez_media_session_get_active_decoder_name(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaReceiver *r = first_receiver(self->priv);
  if (!r)
    return NULL;
  KezCodec *codec = kez_media_receiver_get_active_codec(r);
  g_object_unref(r);
  gchar *name = NULL;
  if (codec) {
    g_object_get(codec, "encoding-name", &name, NULL);
    g_object_unref(codec);
  }
  return name;
}

static KezVideoFormat *video_format_of(GstElement *element, const char *pad_name)
{
  if (!element)
    return NULL;
  GstPad *static_pad = gst_element_get_static_pad(element, pad_name);
  KEZ_ASSERT(static_pad != NULL);
  GstCaps *caps = gst_pad_get_current_caps(static_pad);
  gst_object_unref(static_pad);
  gst_object_unref(element);
  if (!caps)
    return NULL;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  gboolean success = gst_structure_get_int(s, "width", &width);
  success = success && gst_structure_get_int(s, "height", &height);
  gst_caps_unref(caps);
  if (!success)
    return NULL; // caps from elsewhere need not carry a size
  KezVideoFormat *format = kez_video_format_new();
  g_object_set(format, "width", width, "height", height, NULL);
  return format;
}

KezVideoFormat *kez_media_session_get_active_send_video_format(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  return video_format_of(kez_media_session_get_active_encoder(self), "sink");
}

KezVideoFormat *kez_media_session_get_active_recv_video_format(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  return video_format_of(kez_media_session_get_active_decoder(self), "src");
}

KezStreamInfo *kez_media_session_get_active_recv_stream_info(KezMediaSession *self, gint stream_id)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaSessionPrivate *priv = self->priv;
  // A multi-stream receiver goes with its BYE on the protocol thread, possibly just after the
  // caller found the session: that is no fault, only no stream.
  KezMediaReceiver *receiver = kez_media_session_get_media_receiver_by_id(self, stream_id);
  if (!receiver)
    return NULL;
  gchar *codec_name = NULL;
  KezCodec *codec = kez_media_receiver_get_active_codec(receiver);
  if (codec) {
    g_object_get(codec, "encoding-name", &codec_name, NULL);
    g_object_unref(codec);
  }
  KezStreamInfo *info;
  if (g_strcmp0(priv->media_type, "video") == 0) {
    GObject *video;
    if (g_strcmp0(codec_name, "H264s") == 0) {
      KezSimulcastSpatialCapabilityList *layers =
          kez_media_receiver_get_simulcast_spatial_capabilities(receiver);
      video = G_OBJECT(kez_simulcast_video_stream_info_new());
      g_object_set(video, "spatial-capabilities", layers, NULL);
      if (layers)
        g_object_unref(layers);
    } else {
      video = G_OBJECT(kez_video_stream_info_new());
    }
    KezVideoFormat *format =
        video_format_of(kez_media_receiver_get_active_decoder(receiver), "src");
    g_object_set(video, "format", format, "frame-rate",
                 kez_media_receiver_get_decoded_sample_rate(receiver), NULL);
    if (format)
      g_object_unref(format);
    info = KEZ_STREAM_INFO(video);
  } else {
    info = kez_stream_info_new();
  }
  KezAccumulatedReceiveStats *stats = kez_media_receiver_get_receive_stats(receiver);
  KezMediaSessionType *type = kez_media_session_type_new(priv->media_type, priv->label);
  gchar *crypto_suite = kez_media_session_get_recv_crypto_suite(self);
  g_object_set(info, "rtp-stats", stats, "type", type, "crypto-suite", crypto_suite, "codec-name",
               codec_name, NULL);
  g_free(crypto_suite);
  g_object_unref(type);
  if (stats)
    g_object_unref(stats);
  g_free(codec_name);
  g_object_unref(receiver);
  return info;
}

KezElementFinder *kez_media_session_search_bins_for_name(KezMediaSession *self,
                                                         const gchar *pattern)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaSessionPrivate *priv = self->priv;
  KezElementFinder *finder = kez_element_finder_new();
  g_mutex_lock(&priv->mutex);
  ReceiverRefs refs;
  collect_receivers(priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_search_decoder_bins(r, finder, pattern);
  search_own_bins(priv, finder, pattern);
  g_mutex_unlock(&priv->mutex);
  return finder;
}

GstElement *kez_media_session_get_single_element_by_name(KezMediaSession *self,
                                                         const gchar *pattern)
{
  KezElementFinder *finder = kez_media_session_search_bins_for_name(self, pattern);
  if (!finder)
    return NULL;
  GstElement *e = kez_element_finder_get_single_element(finder);
  g_object_unref(finder);
  return e;
}

void kez_media_session_set_recv_pt_used(KezMediaSession *self, gint payload_type)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  ReceiverRefs refs;
  collect_receivers(self->priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    kez_media_receiver_set_recv_pt_used(r, payload_type);
}

gint kez_media_session_get_recv_pt_used(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), -1);
  KezMediaReceiver *r = first_receiver(self->priv);
  if (!r)
    return -1;
  gint pt = kez_media_receiver_get_recv_pt_used(r);
  g_object_unref(r);
  return pt;
}

void kez_media_session_set_send_pt_used(KezMediaSession *self, gint payload_type)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->send_pt = payload_type;
  g_mutex_unlock(&self->priv->mutex);
}

gint kez_media_session_get_send_pt_used(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), -1);
  g_mutex_lock(&self->priv->mutex);
  gint pt = self->priv->send_pt;
  g_mutex_unlock(&self->priv->mutex);
  return pt;
}

gfloat kez_media_session_get_decoded_sample_rate(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), 0);
  KezMediaReceiver *r = first_receiver(self->priv);
  if (!r)
    return 0;
  gfloat rate = kez_media_receiver_get_decoded_sample_rate(r);
  g_object_unref(r);
  return rate;
}

gfloat kez_media_session_get_encoded_sample_rate(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), 0);
  return self->priv->sender ? kez_media_sender_get_encoded_sample_rate(self->priv->sender) : 0;
}

void kez_media_session_set_dtmf_code(KezMediaSession *self, gint code)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->last_dtmf_code = code;
  g_mutex_unlock(&self->priv->mutex);
}

gint kez_media_session_get_last_dtmf_code(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), -1);
  g_mutex_lock(&self->priv->mutex);
  gint code = self->priv->last_dtmf_code;
  g_mutex_unlock(&self->priv->mutex);
  return code;
}

void kez_media_session_on_srtp_decryption_failure(KezMediaSession *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  GObject *conference = conference_of(self->priv);
  if (conference)
    kez_conference_on_media_session_decryption_failure((KezConference *)conference,
                                                       self->priv->media_type, self->priv->label);
  if (conference)
    g_object_unref(conference);
}

void kez_media_session_on_rtcp_far_end_mute(KezMediaSession *self, gboolean mute)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  KezMediaSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  bool changed = priv->farend_mute != mute;
  priv->farend_mute = mute;
  g_mutex_unlock(&priv->mutex);
  if (!changed)
    return;
  GObject *conference = conference_of(priv);
  if (conference)
    kez_conference_on_media_session_farend_mute((KezConference *)conference, priv->media_type,
                                                priv->label, mute);
  if (conference)
    g_object_unref(conference);
}

gboolean kez_media_session_is_farend_mute(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean mute = self->priv->farend_mute;
  g_mutex_unlock(&self->priv->mutex);
  return mute;
}

KezAccumulatedStats *kez_media_session_provide_local_stats(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaSessionPrivate *priv = self->priv;
  KezAccumulatedReceiveStatsList *list = kez_accumulated_receive_stats_list_new();
  ReceiverRefs refs;
  collect_receivers(priv, refs);
  for (KezMediaReceiver *r : refs.receivers) {
    KezAccumulatedReceiveStats *stats = kez_media_receiver_update_receive_stats(r);
    if (stats) {
      kez_accumulated_receive_stats_list_append(list, stats);
      g_object_unref(stats);
    }
  }
  KezAccumulatedSendStats *send =
      priv->sender ? kez_media_sender_get_send_stats(priv->sender) : NULL;
  KezAccumulatedStats *result = kez_accumulated_stats_create(send, list);
  if (send)
    g_object_unref(send);
  g_object_unref(list);
  if (result) {
    KezMediaSessionType *type = kez_media_session_type_new(priv->media_type, priv->label);
    g_object_set(result, "type", type, NULL);
    g_object_unref(type);
  }
  return result;
}

static gchar *crypto_suite_of(KezMediaSession *self, bool local)
{
  KezMediaSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezMediaSessionDescriptor *d =
      local ? priv->local_media_session_descriptor : priv->remote_media_session_descriptor;
  if (d)
    g_object_ref(d);
  g_mutex_unlock(&priv->mutex);
  if (!d)
    return NULL;
  gchar *suite = kez_media_session_descriptor_get_crypto_suite(d);
  g_object_unref(d);
  return suite;
}

gchar *kez_media_session_get_send_crypto_suite(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  return crypto_suite_of(self, true);
}

gchar *kez_media_session_get_recv_crypto_suite(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  return crypto_suite_of(self, false);
}

void kez_media_session_set_send_mtu(KezMediaSession *self, gint mtu)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION(self));
  if (self->priv->sender)
    g_object_set(self->priv->sender, "mtu", mtu, NULL);
}

KezMediaReceiver *kez_media_session_get_media_receiver_by_id(KezMediaSession *self, gint stream_id)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), NULL);
  KezMediaSessionPrivate *priv = self->priv;
  if (priv->closed)
    return NULL;
  ReceiverRefs refs;
  collect_receivers(priv, refs);
  for (KezMediaReceiver *r : refs.receivers)
    if (kez_media_receiver_get_id(r) == stream_id)
      return KEZ_MEDIA_RECEIVER(g_object_ref(r));
  return NULL;
}

gboolean kez_media_session_has_stream_id(KezMediaSession *self, gint stream_id)
{
  KezMediaReceiver *r = kez_media_session_get_media_receiver_by_id(self, stream_id);
  if (r)
    g_object_unref(r);
  return r != NULL;
}

gint kez_media_session_fecc_start(KezMediaSession *self, gint action)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), 0);
  KEZ_ASSERT(self->priv->fecc);
  return kez_fecc_start_action((KezFecc *)self->priv->fecc, action);
}

gint kez_media_session_fecc_stop(KezMediaSession *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION(self), 0);
  KEZ_ASSERT(self->priv->fecc);
  return kez_fecc_stop_action((KezFecc *)self->priv->fecc);
}
