/* KezPscpRecvController: the receive side of simulcast video and its PSCP requests. */
#include "kezpscprecvcontroller.h"

#include <vector>

#include "kezgstutil.h"
#include "kezpscprecvcontroller.priv.h"
#include "kezvideoformat.h"

struct KezPscpStreamContext {
  GstPad *req_sink_pad = NULL; // own reference
  gint spatial_id = -1;
  gint temporal_id = -1;
  gboolean active = FALSE;
};

struct KezPscpSpatialContext {
  gint id;
  GWeakRef spatial_info; // the decoder's object for this layer; clears itself when it dies
  KezSimulcastSpatialCapability *capability;
};

namespace
{

constexpr guint kAppStart = 1;
constexpr guint kAppStop = 2;

// Pads and decoders are handed to GStreamer only after the mutex is released: a decoder
// reacting at once must be able to call back.
struct Deferred {
  std::vector<GstPad *> stopped_pads;
  GObject *request_decoder = NULL;

  void run(GstElement *decoder)
  {
    for (GstPad *pad : stopped_pads) {
      gst_pad_send_event(pad,
                         gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                              gst_structure_new_empty("stop-simulcast-stream")));
      gst_object_unref(pad);
    }
    stopped_pads.clear();
    if (request_decoder) {
      if (decoder)
        g_signal_emit_by_name(decoder, "request-decoder", request_decoder);
      g_clear_object(&request_decoder);
    }
  }
};

KezPscpSpatialContext *spatial_context_new(gint id)
{
  auto *ctx = new KezPscpSpatialContext;
  ctx->id = id;
  g_weak_ref_init(&ctx->spatial_info, NULL);
  ctx->capability = kez_simulcast_spatial_capability_new();
  g_object_set(ctx->capability, "id", id, NULL);
  return ctx;
}

void spatial_context_free(KezPscpSpatialContext *ctx)
{
  g_weak_ref_clear(&ctx->spatial_info);
  g_object_unref(ctx->capability);
  delete ctx;
}

// LOCK: mutex.
KezPscpSpatialContext *find_spatial(KezPscpRecvControllerPrivate *priv, gint id)
{
  for (KezPscpSpatialContext *ctx : priv->spatial_list) {
    if (ctx->id == id)
      return ctx;
  }
  return NULL;
}

// LOCK: mutex.
KezPscpSpatialContext *find_or_create_spatial(KezPscpRecvControllerPrivate *priv, gint id)
{
  KezPscpSpatialContext *ctx = find_spatial(priv, id);
  if (!ctx) {
    ctx = spatial_context_new(id);
    priv->spatial_list.push_front(ctx);
  }
  return ctx;
}

// LOCK: mutex.
std::list<KezPscpSpatialContext *>::iterator
find_spatial_by_decoder(KezPscpRecvControllerPrivate *priv, GObject *spatial_decoder)
{
  for (auto it = priv->spatial_list.begin(); it != priv->spatial_list.end(); ++it) {
    GObject *held = G_OBJECT(g_weak_ref_get(&(*it)->spatial_info));
    if (held)
      g_object_unref(held);
    if (held && held == spatial_decoder)
      return it;
  }
  return priv->spatial_list.end();
}

// LOCK: mutex.
KezPscpStreamContext *find_or_create_stream(KezPscpRecvControllerPrivate *priv, guint ssrc)
{
  auto it = priv->stream_table.find(ssrc);
  if (it != priv->stream_table.end())
    return it->second;
  auto *ctx = new KezPscpStreamContext;
  priv->stream_table[ssrc] = ctx;
  return ctx;
}

// LOCK: mutex.
void send_app(KezPscpRecvControllerPrivate *priv, guint ssrc, guint subtype)
{
  if (!priv->rtp_session) {
    g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "priv->rtp_session");
    return;
  }
  KezStructureWrapper *app = kez_structure_wrapper_new();
  GstStructure *s =
      gst_structure_new("application/x-rtp-source-app", "ssrc", G_TYPE_UINT, ssrc, "name",
                        G_TYPE_STRING, "PSCP", "subtype", G_TYPE_UINT, subtype, NULL);
  kez_structure_wrapper_set_structure(app, s);
  gst_structure_free(s);
  if (!kez_rtp_session_send_app(priv->rtp_session, app))
    g_warning("PSCP: could not send subtype %u for SSRC %u", subtype, ssrc);
  g_object_unref(app);
}

// LOCK: mutex.
void start_stream(KezPscpRecvControllerPrivate *priv, guint ssrc, KezPscpStreamContext *stream)
{
  stream->active = TRUE;
  send_app(priv, ssrc, kAppStart);
}

// LOCK: mutex.
void stop_stream(KezPscpRecvControllerPrivate *priv, guint ssrc, KezPscpStreamContext *stream,
                 Deferred &deferred)
{
  if (!stream->active)
    return;
  stream->active = FALSE;
  send_app(priv, ssrc, kAppStop);
  if (stream->req_sink_pad)
    deferred.stopped_pads.push_back(GST_PAD(gst_object_ref(stream->req_sink_pad)));
}

// LOCK: mutex. Makes @ctx's layer the one decoded, asking the decoder for it once it exists.
void link_layer(KezPscpRecvControllerPrivate *priv, KezPscpSpatialContext *ctx, Deferred &deferred)
{
  if (ctx->id == priv->current_spatial_id)
    return;
  priv->current_spatial_id = ctx->id;
  deferred.request_decoder = G_OBJECT(g_weak_ref_get(&ctx->spatial_info));
}

GstElement *ref_decoder(KezPscpRecvControllerPrivate *priv)
{
  return priv->simulcast_decoder ? GST_ELEMENT(gst_object_ref(priv->simulcast_decoder)) : NULL;
}

// An SDES item as a number; a missing item or one that is not a whole number counts as -1.
gint read_item(const GstStructure *s, const gchar *field)
{
  gint value = -1;
  if (gst_structure_get_int(s, field, &value))
    return value;
  const gchar *text = gst_structure_get_string(s, field);
  gint64 parsed = -1;
  if (text && g_ascii_string_to_signed(text, 10, G_MININT, G_MAXINT, &parsed, NULL))
    return (gint)parsed;
  return -1;
}

void kez_pscp_recv_controller_on_spatial_decoder_added(KezPscpRecvController *self, gint sid,
                                                       GObject *spatial_decoder,
                                                       GstElement *decoder)
{
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezPscpSpatialContext *ctx = find_or_create_spatial(priv, sid);
  GObject *held = G_OBJECT(g_weak_ref_get(&ctx->spatial_info));
  if (held) {
    g_warning("PSCP: layer %d already has a spatial decoder; the new one replaces it", sid);
    g_object_unref(held);
  }
  g_weak_ref_set(&ctx->spatial_info, spatial_decoder);
  const gboolean current = sid == priv->current_spatial_id;
  g_mutex_unlock(&priv->mutex);
  if (current)
    g_signal_emit_by_name(decoder, "request-decoder", spatial_decoder);
}

void kez_pscp_recv_controller_on_temporal_to_spatial_link(KezPscpRecvController *self,
                                                          guint sink_id, gint sid,
                                                          GObject *spatial_decoder,
                                                          GstElement *decoder)
{
  KezPscpRecvControllerPrivate *priv = self->priv;
  Deferred deferred;
  g_mutex_lock(&priv->mutex);
  auto it = find_spatial_by_decoder(priv, spatial_decoder);
  if (it == priv->spatial_list.end()) {
    g_debug("PSCP: sink %u linked to layer %d before its spatial decoder was reported", sink_id,
            sid);
  } else if ((*it)->id != sid) {
    g_warning("PSCP: sink %u linked to layer %d, whose spatial decoder is layer %d's", sink_id, sid,
              (*it)->id);
  } else if (sid != priv->current_spatial_id && sid == priv->requested_spatial_id) {
    link_layer(priv, *it, deferred);
  }
  g_mutex_unlock(&priv->mutex);
  deferred.run(decoder);
}

void kez_pscp_recv_controller_on_spatial_decoder_removed(KezPscpRecvController *self,
                                                         GObject *spatial_decoder, GstElement *)
{
  KezPscpRecvControllerPrivate *priv = self->priv;
  KezPscpSpatialContext *gone = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = find_spatial_by_decoder(priv, spatial_decoder);
  if (it != priv->spatial_list.end()) {
    gone = *it;
    priv->spatial_list.erase(it);
  }
  g_mutex_unlock(&priv->mutex);
  if (gone)
    spatial_context_free(gone);
}

} // namespace

void kez_pscp_recv_controller_init_hook(KezPscpRecvController *self)
{
  self->priv->requested_spatial_id = 0;
  self->priv->current_spatial_id = -1;
}

void kez_pscp_recv_controller_dispose_hook(KezPscpRecvController *self)
{
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *decoder = priv->simulcast_decoder;
  priv->simulcast_decoder = NULL;
  KezRtpSession *rtp_session = priv->rtp_session;
  priv->rtp_session = NULL;
  std::map<guint, KezPscpStreamContext *> streams;
  streams.swap(priv->stream_table);
  std::list<KezPscpSpatialContext *> spatials;
  spatials.swap(priv->spatial_list);
  g_mutex_unlock(&priv->mutex);
  if (decoder)
    g_signal_handlers_disconnect_by_data(decoder, self);
  for (auto &entry : streams) {
    if (entry.second->req_sink_pad) {
      if (decoder)
        gst_element_release_request_pad(decoder, entry.second->req_sink_pad);
      gst_object_unref(entry.second->req_sink_pad);
    }
    delete entry.second;
  }
  for (KezPscpSpatialContext *ctx : spatials)
    spatial_context_free(ctx);
  if (rtp_session)
    g_object_unref(rtp_session);
  if (decoder)
    gst_object_unref(decoder);
}

void kez_pscp_recv_controller_set_rtp_session(KezPscpRecvController *self,
                                              KezRtpSession *rtp_session)
{
  g_return_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self));
  g_return_if_fail(KEZ_IS_RTP_SESSION(rtp_session));
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  const gboolean already = priv->rtp_session != NULL;
  if (!already)
    priv->rtp_session = KEZ_RTP_SESSION(g_object_ref(rtp_session));
  g_mutex_unlock(&priv->mutex);
  if (already)
    g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "priv->rtp_session == NULL");
}

KezElementWrapper *kez_pscp_recv_controller_create_decoder(KezPscpRecvController *self,
                                                           const gchar *name)
{
  g_return_val_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self), NULL);
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  const gboolean already = priv->simulcast_decoder != NULL;
  g_mutex_unlock(&priv->mutex);
  g_return_val_if_fail(!already, NULL);
  GstElement *decoder = kez_element_factory_make("ruxdec_h264simulcastbin", name);
  if (!decoder) {
    g_warning("no element \"ruxdec_h264simulcastbin\": simulcast video cannot be decoded");
    return NULL;
  }
  gst_object_ref_sink(decoder);
  g_object_set(decoder, "use-sink-pad-map", TRUE, NULL);
  // The decoder's streaming threads may still signal while the controller goes: the handlers
  // hold the controller for the call and are cut off once it is disposed.
  g_signal_connect_object(decoder, "on-temporal-to-spatial-link",
                          G_CALLBACK(kez_pscp_recv_controller_on_temporal_to_spatial_link), self,
                          G_CONNECT_SWAPPED);
  g_signal_connect_object(decoder, "on-spatial-decoder-added",
                          G_CALLBACK(kez_pscp_recv_controller_on_spatial_decoder_added), self,
                          G_CONNECT_SWAPPED);
  g_signal_connect_object(decoder, "on-spatial-decoder-removed",
                          G_CALLBACK(kez_pscp_recv_controller_on_spatial_decoder_removed), self,
                          G_CONNECT_SWAPPED);
  g_mutex_lock(&priv->mutex);
  priv->simulcast_decoder = GST_ELEMENT(gst_object_ref(decoder));
  g_mutex_unlock(&priv->mutex);
  return wrap_element(decoder);
}

gboolean kez_pscp_recv_controller_request_pad_and_link(KezPscpRecvController *self, guint ssrc,
                                                       KezPadWrapper *wrapper)
{
  g_return_val_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self), FALSE);
  g_return_val_if_fail(KEZ_IS_PAD_WRAPPER(wrapper), FALSE);
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *decoder = ref_decoder(priv);
  auto known = priv->stream_table.find(ssrc);
  const gboolean has_pad = known != priv->stream_table.end() && known->second->req_sink_pad;
  g_mutex_unlock(&priv->mutex);
  if (!decoder) {
    g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "priv->simulcast_decoder");
    return FALSE;
  }
  // A stream arriving under a second payload type keeps its first pad.
  if (has_pad) {
    g_warning("PSCP: SSRC %u already has a decoder pad; the new stream is not linked", ssrc);
    gst_object_unref(decoder);
    return FALSE;
  }
  gchar *name = g_strdup_printf("sink_%u", ssrc);
  GstPad *sinkpad = gst_element_request_pad_simple(decoder, name);
  g_free(name);
  if (!sinkpad) {
    g_warning("PSCP: the simulcast decoder gave no pad for SSRC %u", ssrc);
    gst_object_unref(decoder);
    return FALSE;
  }
  GstPad *pad = GST_PAD(kez_pad_wrapper_get_pad(wrapper));
  GstPadLinkReturn linked = pad ? gst_pad_link(pad, sinkpad) : GST_PAD_LINK_REFUSED;
  if (pad)
    gst_object_unref(pad);
  gboolean stored = FALSE;
  if (linked == GST_PAD_LINK_OK) {
    g_mutex_lock(&priv->mutex);
    KezPscpStreamContext *ctx = find_or_create_stream(priv, ssrc);
    if (!ctx->req_sink_pad) {
      ctx->req_sink_pad = sinkpad;
      stored = TRUE;
    }
    g_mutex_unlock(&priv->mutex);
  } else {
    g_warning("PSCP: could not link SSRC %u to the simulcast decoder (%s)", ssrc,
              gst_pad_link_get_name(linked));
  }
  if (!stored) {
    gst_element_release_request_pad(decoder, sinkpad);
    gst_object_unref(sinkpad);
  }
  gst_object_unref(decoder);
  return stored;
}

void kez_pscp_recv_controller_release_pad(KezPscpRecvController *self, guint ssrc)
{
  g_return_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self));
  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *decoder = ref_decoder(priv);
  KezPscpStreamContext *ctx = NULL;
  auto it = priv->stream_table.find(ssrc);
  if (it != priv->stream_table.end()) {
    ctx = it->second;
    priv->stream_table.erase(it);
  }
  g_mutex_unlock(&priv->mutex);
  if (ctx && ctx->req_sink_pad) {
    if (decoder)
      gst_element_release_request_pad(decoder, ctx->req_sink_pad);
    gst_object_unref(ctx->req_sink_pad);
  }
  delete ctx;
  if (decoder)
    gst_object_unref(decoder);
}

void kez_pscp_recv_controller_update_sdes(KezPscpRecvController *self, guint ssrc,
                                          KezStructureWrapper *sdes)
{
  g_return_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self));
  g_return_if_fail(KEZ_IS_STRUCTURE_WRAPPER(sdes));
  const GstStructure *s = kez_structure_wrapper_get_structure(sdes);
  if (!s)
    return;
  const gint sid = read_item(s, "PSCP_spatial_id");
  const gint tid = read_item(s, "PSCP_temporal_id");
  const gint width = read_item(s, "PSCP_width");
  const gint height = read_item(s, "PSCP_height");
  const gchar *spatial_name = gst_structure_get_string(s, "PSCP_spatial_name");

  KezPscpRecvControllerPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (sid >= 0) {
    KezPscpSpatialContext *ctx = find_or_create_spatial(priv, sid);
    KezVideoFormat *format = kez_video_format_new();
    g_object_set(format, "width", width, "height", height, NULL);
    g_object_set(ctx->capability, "format", format, "name", spatial_name, NULL);
    g_object_unref(format);
  }
  KezPscpStreamContext *stream = find_or_create_stream(priv, ssrc);
  stream->spatial_id = sid;
  stream->temporal_id = tid;
  // Every resolution's base layer, and everything of the requested one.
  if (sid == priv->requested_spatial_id || tid == 0)
    start_stream(priv, ssrc, stream);
  GstElement *decoder = sid >= 0 ? ref_decoder(priv) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (decoder) {
    g_signal_emit_by_name(decoder, "set-sink-pad-group", ssrc, sid);
    gst_object_unref(decoder);
  }
}

KezSimulcastSpatialCapabilityList *
kez_pscp_recv_controller_get_spatial_capabilities(KezPscpRecvController *self)
{
  g_return_val_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self), NULL);
  KezPscpRecvControllerPrivate *priv = self->priv;
  KezSimulcastSpatialCapabilityList *list = NULL;
  g_mutex_lock(&priv->mutex);
  for (KezPscpSpatialContext *ctx : priv->spatial_list) {
    if (!list)
      list = kez_simulcast_spatial_capability_list_new();
    // Copies: later SDES change the controller's own records.
    KezSimulcastSpatialCapability *copy = kez_simulcast_spatial_capability_copy(ctx->capability);
    kez_simulcast_spatial_capability_list_append(list, copy);
    g_object_unref(copy);
  }
  g_mutex_unlock(&priv->mutex);
  return list;
}

gboolean kez_pscp_recv_controller_set_spatial_capability(KezPscpRecvController *self,
                                                         KezSimulcastSpatialCapability *capability)
{
  g_return_val_if_fail(KEZ_IS_PSCP_RECV_CONTROLLER(self), FALSE);
  g_return_val_if_fail(capability, FALSE);
  gint id = -1;
  g_object_get(capability, "id", &id, NULL);
  KezPscpRecvControllerPrivate *priv = self->priv;
  Deferred deferred;
  g_mutex_lock(&priv->mutex);
  KezPscpSpatialContext *ctx = find_spatial(priv, id);
  if (!ctx || ctx->id == -1) {
    g_mutex_unlock(&priv->mutex);
    return FALSE;
  }
  // The current layer is always the requested one once any is current.
  if (id == priv->current_spatial_id || id == priv->requested_spatial_id) {
    g_mutex_unlock(&priv->mutex);
    return TRUE;
  }
  priv->requested_spatial_id = id;
  for (auto &entry : priv->stream_table) {
    KezPscpStreamContext *stream = entry.second;
    if (stream->spatial_id != id && stream->temporal_id != 0)
      stop_stream(priv, entry.first, stream, deferred);
    else
      start_stream(priv, entry.first, stream);
  }
  link_layer(priv, ctx, deferred);
  GstElement *decoder = ref_decoder(priv);
  g_mutex_unlock(&priv->mutex);
  deferred.run(decoder);
  if (decoder)
    gst_object_unref(decoder);
  return TRUE;
}
