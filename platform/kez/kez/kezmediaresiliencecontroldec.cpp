/* KezMediaResilienceControlDec: media resilience of one receiving media session. */
#include "kezmediaresiliencecontroldec.h"

#include <string.h>

#include <memory>
#include <mutex>

#include <gst/rtp/gstrtpbuffer.h>

#include "kezassert.h"
#include "kezmediaresiliencecontrol.h"
#include "kezmediaresiliencecontroldec.priv.h"
#include "kezvevoapp.h"

/*
 * The decoder's signals arrive on streaming threads, APP packets on the RTCP thread, timer
 * expiries on the main context's thread. state_mutex is held for a whole timer expiry and a
 * whole feedback handler, so a record is built and sent with it held; controller_mutex nests
 * inside it, then the hub's mutex, then an encoder-side control's.
 */

#define MRD_LOG(self, format, ...)                                                                 \
  do {                                                                                             \
    gchar *hint_ = kez::vevo::debug_hint(self);                                                    \
    g_debug("MRD [%s:%X] " format, hint_, (self)->priv->ssrc, ##__VA_ARGS__);                      \
    g_free(hint_);                                                                                 \
  } while (0)

namespace
{

enum State { kIdle = 0, kStartPending = 1, kProbing = 2, kAcknowledged = 3 };

constexpr gint kFirstProbeMs = 1;
constexpr gint kFastRetryMs = 50;
constexpr gint kSlowRetryMs = 500;
constexpr gint kFastRetries = 3;
constexpr gint kMaxRetransmissions = 23;

void start_timer(KezMediaResilienceControlDec *self, gint ms)
{
  if (self->priv->timer)
    kez_timer_set_periodic_timeout_milli_seconds(KEZ_TIMER(self->priv->timer), ms,
                                                 KEZ_TIMER_LISTENER(self));
}

void cancel_timer(KezMediaResilienceControlDec *self)
{
  if (self->priv->timer)
    kez_timer_cancel(KEZ_TIMER(self->priv->timer));
}

// The next number of the counter probes and feedback share; wraps from 65535 to 0.
guint16 next_seq(KezMediaResilienceControlDecPrivate *priv)
{
  return priv->next_seq++;
}

/*
 * The decoder asks for the RTP time before it decodes an IDR slice, to name the IDR picture as
 * its sender does. The depayloader's last packet time is wrong for a picture whose last packet
 * was lost: such a picture goes out only with the next picture's first packet, or merged with
 * the next picture, and the sender never matches the next picture's time. The time of the last
 * packet that carried an IDR slice is the IDR picture's own: the next IDR picture comes half a
 * second later at the soonest.
 */
class IdrTimes
{
public:
  void packet(GstBuffer *buffer)
  {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
      return;
    const bool idr =
        kez::vevo::carries_idr_slice(static_cast<const guint8 *>(gst_rtp_buffer_get_payload(&rtp)),
                                     gst_rtp_buffer_get_payload_len(&rtp));
    const guint32 time = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (!idr)
      return;
    std::lock_guard lock(lock_);
    last_ = time;
    seen_ = true;
  }

  bool last(guint32 *time)
  {
    std::lock_guard lock(lock_);
    if (seen_)
      *time = last_;
    return seen_;
  }

private:
  std::mutex lock_;
  guint32 last_ = 0;
  bool seen_ = false;
};

GstPadProbeReturn on_depayloader_packet(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto &times = *static_cast<std::shared_ptr<IdrTimes> *>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    times->packet(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list); i++)
      times->packet(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void free_times_ref(gpointer data)
{
  delete static_cast<std::shared_ptr<IdrTimes> *>(data);
}

// Watches the packets a depayloader takes; the probe keeps the times alive while it may run.
struct RtpTimeWatch {
  std::shared_ptr<IdrTimes> times = std::make_shared<IdrTimes>();
  GstPad *pad = NULL;
  gulong probe = 0;

  explicit RtpTimeWatch(GstElement *depayloader)
      : pad(gst_element_get_static_pad(depayloader, "sink"))
  {
    if (pad)
      probe = gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          on_depayloader_packet, new std::shared_ptr<IdrTimes>(times), free_times_ref);
  }

  ~RtpTimeWatch()
  {
    if (pad && probe)
      gst_pad_remove_probe(pad, probe);
    if (pad)
      gst_object_unref(pad);
  }
};

// Under state_mutex.
void watch_rtp_times(KezMediaResilienceControlDecPrivate *priv, GstElement *depayloader)
{
  delete static_cast<RtpTimeWatch *>(priv->rtp_time_watch);
  priv->rtp_time_watch = depayloader ? new RtpTimeWatch(depayloader) : NULL;
}

// Under state_mutex.
void send_record(KezMediaResilienceControlDec *self, const VevoMessage *record, bool feedback)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  if (feedback && priv->sei_agreed) {
    g_mutex_lock(&priv->controller_mutex);
    gboolean taken =
        priv->controller && kez_media_resilience_control_send_h264_sei_feedback(
                                KEZ_MEDIA_RESILIENCE_CONTROL(priv->controller), record);
    g_mutex_unlock(&priv->controller_mutex);
    if (taken)
      return;
  }
  if (!priv->decoder)
    return;
  GstPad *pad = gst_element_get_static_pad(priv->decoder, "sink");
  if (!pad)
    return;
  gst_pad_push_event(
      pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, kez::vevo::app_structure_new(record)));
  gst_object_unref(pad);
}

// Under state_mutex.
void stop_vevo(KezMediaResilienceControlDec *self)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  MRD_LOG(self, "Stoping VEVO");
  priv->state = kIdle;
  if (kez::vevo::supports_vevo(priv->decoder))
    g_object_set(priv->decoder, "enable-flux", FALSE, NULL);
  if (priv->fec_decoder)
    g_object_set(priv->fec_decoder, "enabled", FALSE, NULL);
}

// Under state_mutex.
void send_probe(KezMediaResilienceControlDec *self)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  VevoMessage *probe = &priv->probe;
  memset(probe, 0, sizeof *probe);
  guint16 seq = next_seq(priv);
  priv->probe_seq = seq;
  vevo_init_probe(probe, seq);
  vevo_add_rtcp_feedback_item(probe);
  MRD_LOG(self, "Add RTCP feedback to prob seqNr: %d", seq);
  if (kez::vevo::supports_vevo(priv->decoder) && !priv->superp_disabled) {
    gint max_ref_frames = 0;
    g_object_get(priv->decoder, "max-ref-frames", &max_ref_frames, NULL);
    guint8 value = (guint8)CLAMP(max_ref_frames, 0, 255);
    vevo_add_superp_item(probe, &value);
    MRD_LOG(self, "Add SuperP with max RF: %d, to prob seqNr: %d", max_ref_frames, seq);
    vevo_add_sei_feedback_item(probe);
    MRD_LOG(self, "Add SEI feedback to prob seqNr: %d", seq);
  }
  if (priv->fec_decoder && !priv->fec_disabled) {
    guint pt = 22;
    g_object_get(self, "fec-payload-number", &pt, NULL);
    g_object_set(priv->fec_decoder, "payload-number", (gint)pt, "enabled", TRUE, NULL);
    vevo_add_fec_item(probe, (guint8)pt);
    MRD_LOG(self, "Add FEC with PT: %d to prob seqNr: %d", (gint)pt, seq);
  }
  priv->awaiting_ack = TRUE;
  MRD_LOG(self, "Send flux prob seqNr: %d", seq);
  send_record(self, probe, false);
  priv->retransmissions = 0;
  priv->state = kProbing;
  start_timer(self, kFastRetryMs);
}

// Under state_mutex.
void retransmit(KezMediaResilienceControlDec *self)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  priv->retransmissions++;
  if (priv->retransmissions > kMaxRetransmissions) {
    MRD_LOG(self, "Max retransmissions reached");
    stop_vevo(self);
    return;
  }
  MRD_LOG(self, "(decoder %p) Retransmission: %d, of flux prob seqNr: %d", (void *)priv->decoder,
          priv->retransmissions, priv->probe_seq);
  send_record(self, &priv->probe, false);
  start_timer(self, priv->retransmissions <= kFastRetries ? kFastRetryMs : kSlowRetryMs);
  priv->awaiting_ack = TRUE;
}

void on_timeout(KezTimerListener *listener)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(listener);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  if (!priv->closed) {
    cancel_timer(self);
    if (priv->state == kStartPending)
      send_probe(self);
    else if (priv->state == kProbing)
      retransmit(self);
  }
  g_mutex_unlock(&priv->state_mutex);
}

void handle_probe_ack(KezMediaResilienceControlDec *self, const VevoMessage *ack)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  if (!priv->awaiting_ack) {
    MRD_LOG(self, "Skipping received flux prob ack, seqNr: %d", ack->seq_nr);
  } else if (ack->seq_nr != priv->probe_seq) {
    MRD_LOG(self, "Skipping (too old) received flux prob ack, seqNr: %d", ack->seq_nr);
  } else {
    cancel_timer(self);
    priv->state = kAcknowledged;
    MRD_LOG(self, "(dec %p) Recv flux prob ACK, seqNr: %d", (void *)priv->decoder, ack->seq_nr);
    priv->awaiting_ack = FALSE;
    if (vevo_has_item(ack, VEVO_ITEM_SUPERP) && kez::vevo::supports_vevo(priv->decoder))
      g_object_set(priv->decoder, "enable-flux", TRUE, NULL);
    priv->sei_agreed = vevo_has_item(ack, VEVO_ITEM_SEI_FEEDBACK);
  }
  g_mutex_unlock(&priv->state_mutex);
}

// ---- the decoder's signals

void on_request_current_rtp_time(GstElement *, guint *value, gpointer data)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(data);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  GstElement *source =
      priv->rtp_time_source ? GST_ELEMENT(gst_object_ref(priv->rtp_time_source)) : NULL;
  std::shared_ptr<IdrTimes> times;
  if (priv->rtp_time_watch)
    times = static_cast<RtpTimeWatch *>(priv->rtp_time_watch)->times;
  g_mutex_unlock(&priv->state_mutex);
  guint time = 0;
  guint32 idr_time = 0;
  if (times && times->last(&idr_time)) {
    time = idr_time;
    gst_clear_object(&source);
  } else if (source) {
    // GStreamer's depayloaders keep the last packet's RTP time in "stats" as "timestamp".
    time = kez_media_resilience_control_read_rtp_uint(source, "last-rtp-time", "timestamp");
    gst_object_unref(source);
  }
  if (value)
    *value = time;
  MRD_LOG(self, "Requested current rtp time : %u", time);
}

void on_ack_nack(GstElement *, gboolean acknowledged, gint frame_number, guint timestamp,
                 gpointer data)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(data);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  VevoMessage record;
  guint16 seq = next_seq(priv);
  if (acknowledged) {
    MRD_LOG(self, "Send ACK, frame number: %d, timestamp: %u", frame_number, timestamp);
    vevo_init_ack(&record, seq, (guint16)frame_number, priv->ssrc, timestamp);
  } else {
    MRD_LOG(self, "Send NACK, frame number: %d, timestamp: %u", frame_number, timestamp);
    vevo_init_nack(&record, seq, (guint16)frame_number, priv->ssrc, timestamp);
  }
  send_record(self, &record, true);
  g_mutex_unlock(&priv->state_mutex);
}

void on_out_of_sync(GstElement *, gint frame_number, guint timestamp, gpointer data)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(data);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  VevoMessage record;
  MRD_LOG(self, "Send OUT_OF_SYNC, frame number: %d, timestamp: %u", frame_number, timestamp);
  vevo_init_out_of_sync(&record, next_seq(priv), (guint16)frame_number, priv->ssrc, timestamp);
  send_record(self, &record, true);
  g_mutex_unlock(&priv->state_mutex);
}

void on_fast_pic_update(GstElement *, gpointer data)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(data);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  VevoMessage record;
  MRD_LOG(self, "Send FAST_PIC_UPDATE");
  vevo_init_fast_picture_update(&record, next_seq(priv), priv->ssrc);
  // Over RTCP, which goes out early: in SEI it would wait behind every acknowledgement queued
  // before it, seconds at a call's start, while the picture stays frozen.
  send_record(self, &record, false);
  g_mutex_unlock(&priv->state_mutex);
}

void on_received_flux_sei(GstElement *, gpointer buffer, gpointer data)
{
  auto *self = KEZ_MEDIA_RESILIENCE_CONTROL_DEC(data);
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  MRD_LOG(self, "Recv SEI VEVO msg");
  if (!buffer || !GST_IS_BUFFER(buffer))
    return;
  GstMapInfo map;
  if (!gst_buffer_map(GST_BUFFER(buffer), &map, GST_MAP_READ))
    return;
  bool whole = kez::vevo::walk_records(map.data, map.size, [priv](const VevoMessage &r) {
    g_mutex_lock(&priv->controller_mutex);
    if (priv->controller)
      kez_media_resilience_control_recv_h264_sei_feedback(
          KEZ_MEDIA_RESILIENCE_CONTROL(priv->controller), &r);
    g_mutex_unlock(&priv->controller_mutex);
  });
  gst_buffer_unmap(GST_BUFFER(buffer), &map);
  if (!whole)
    MRD_LOG(self, "Failed to decode flux packet");
}

// Under state_mutex. Replaces the decoder; a Vevo decoder leaving loses Vevo mode and handlers.
void install_decoder(KezMediaResilienceControlDec *self, GstElement *decoder)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  if (decoder == priv->decoder)
    return;
  if (GstElement *old = priv->decoder) {
    if (kez::vevo::supports_vevo(old))
      g_object_set(old, "enable-flux", FALSE, NULL);
    for (gulong &id : priv->handlers) {
      if (id)
        g_signal_handler_disconnect(old, id);
      id = 0;
    }
    gst_object_unref(old);
  }
  priv->decoder = decoder ? GST_ELEMENT(gst_object_ref(decoder)) : NULL;
  if (kez::vevo::supports_vevo(decoder)) {
    priv->handlers[0] = g_signal_connect(decoder, "request-current-rtp-time",
                                         G_CALLBACK(on_request_current_rtp_time), self);
    priv->handlers[1] =
        g_signal_connect(decoder, "ack-nack-reference-frame", G_CALLBACK(on_ack_nack), self);
    priv->handlers[2] = g_signal_connect(decoder, "out-of-sync", G_CALLBACK(on_out_of_sync), self);
    priv->handlers[3] =
        g_signal_connect(decoder, "fast-pic-update", G_CALLBACK(on_fast_pic_update), self);
    priv->handlers[4] =
        g_signal_connect(decoder, "received-flux-sei", G_CALLBACK(on_received_flux_sei), self);
  }
}

void replace_element(GstElement **slot, GstElement *element)
{
  GstElement *old = *slot;
  *slot = element ? GST_ELEMENT(gst_object_ref(element)) : NULL;
  if (old)
    gst_object_unref(old);
}

} // namespace

void kez_media_resilience_control_dec_timer_listener_iface_init(KezTimerListenerInterface *iface)
{
  iface->on_timeout = on_timeout;
}

void kez_media_resilience_control_dec_init_hook(KezMediaResilienceControlDec *self)
{
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_init(&priv->state_mutex);
  g_mutex_init(&priv->controller_mutex);
  priv->fec_payload_number = 22;
  priv->superp_disabled = g_getenv("ZUNA_DISABLE_SP") != NULL;
  priv->fec_disabled = g_getenv("ZUNA_DISABLE_FEC") != NULL;
}

void kez_media_resilience_control_dec_constructed_hook(KezMediaResilienceControlDec *self)
{
  self->priv->timer = kez_default_timer_new(self->priv->main_context);
}

void kez_media_resilience_control_dec_finalize_hook(KezMediaResilienceControlDec *self)
{
  watch_rtp_times(self->priv, NULL);
  g_mutex_clear(&self->priv->state_mutex);
  g_mutex_clear(&self->priv->controller_mutex);
}

void kez_media_resilience_control_dec_close(KezMediaResilienceControlDec *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RESILIENCE_CONTROL_DEC(self));
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->state_mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->state_mutex);
    return;
  }
  priv->closed = TRUE;
  KezDefaultTimer *timer = priv->timer;
  priv->timer = NULL;
  g_mutex_unlock(&priv->state_mutex);
  if (timer) {
    kez_timer_cancel_close(KEZ_TIMER(timer));
    g_object_unref(timer);
  }
  kez_media_resilience_control_dec_remove_controller(self);
  g_mutex_lock(&priv->state_mutex);
  install_decoder(self, NULL);
  replace_element(&priv->rtp_time_source, NULL);
  watch_rtp_times(priv, NULL);
  replace_element(&priv->fec_decoder, NULL);
  memset(&priv->probe, 0, sizeof priv->probe);
  g_mutex_unlock(&priv->state_mutex);
}

void kez_media_resilience_control_dec_set_fec_decoder(KezMediaResilienceControlDec *self,
                                                      GstElement *fec_decoder)
{
  g_return_if_fail(KEZ_IS_MEDIA_RESILIENCE_CONTROL_DEC(self));
  g_mutex_lock(&self->priv->state_mutex);
  replace_element(&self->priv->fec_decoder, fec_decoder);
  g_mutex_unlock(&self->priv->state_mutex);
}

void kez_media_resilience_control_dec_set_controller(KezMediaResilienceControlDec *self,
                                                     KezMediaResilienceControl *controller)
{
  g_return_if_fail(KEZ_IS_MEDIA_RESILIENCE_CONTROL_DEC(self));
  g_return_if_fail(controller == NULL || KEZ_IS_MEDIA_RESILIENCE_CONTROL(controller));
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  g_mutex_lock(&priv->controller_mutex);
  GObject *old = priv->controller;
  priv->controller = controller ? G_OBJECT(g_object_ref(controller)) : NULL;
  g_mutex_unlock(&priv->controller_mutex);
  if (old)
    g_object_unref(old);
}

void kez_media_resilience_control_dec_remove_controller(KezMediaResilienceControlDec *self)
{
  kez_media_resilience_control_dec_set_controller(self, NULL);
}

void kez_media_resilience_control_dec_renegotiate(KezMediaResilienceControlDec *self,
                                                  GstElement *decoder, GstElement *depayloader,
                                                  guint32 ssrc)
{
  g_return_if_fail(KEZ_IS_MEDIA_RESILIENCE_CONTROL_DEC(self));
  KezMediaResilienceControlDecPrivate *priv = self->priv;
  MRD_LOG(self, "Renegotiating");
  g_mutex_lock(&priv->state_mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->state_mutex);
    return;
  }
  install_decoder(self, decoder);
  replace_element(&priv->rtp_time_source, depayloader);
  watch_rtp_times(priv, depayloader);
  priv->state = kIdle;
  priv->ssrc = ssrc;
  g_mutex_unlock(&priv->state_mutex);
  cancel_timer(self);
  g_mutex_lock(&priv->state_mutex);
  priv->state = kStartPending;
  start_timer(self, kFirstProbeMs);
  g_mutex_unlock(&priv->state_mutex);
}

void kez_media_resilience_control_dec_receive_rtcp_app(KezMediaResilienceControlDec *self,
                                                       const GstStructure *structure)
{
  g_return_if_fail(KEZ_IS_MEDIA_RESILIENCE_CONTROL_DEC(self));
  VevoMessage record;
  memset(&record, 0, sizeof record);
  gboolean ok = FALSE;
  if (!kez::vevo::read_app_data(structure, [&](const guint8 *data, gsize size) {
        guint count = 0;
        ok = vevo_decode_message(&record, 1, data, size, &count);
      }))
    return;
  if (!ok) {
    MRD_LOG(self, "Failed to decode flux packet");
    return;
  }
  if (record.type == VEVO_MSG_PROBE_ACK)
    handle_probe_ack(self, &record);
  else
    MRD_LOG(self, "Unhandle flux packet, msgid: %d", record.type);
}
