// ruxdec_h264b: the baseline H.264 decoder element, with the Vevo reports of the receiving
// side and the health properties the call's decoder monitor watches.
#include <gst/video/video.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "gstruxh264decb.h"
#include "gstruxh264fractal-marshal.h"
#include "gstruxh264fractal.h"
#include "h264f_decoder.h"

GST_DEBUG_CATEGORY_STATIC(rux_h264decb_debug);
#define GST_CAT_DEFAULT rux_h264decb_debug

namespace
{

enum {
  SIGNAL_REQUEST_CURRENT_RTP_TIME,
  SIGNAL_ACK_NACK_REFERENCE_FRAME,
  SIGNAL_OUT_OF_SYNC,
  SIGNAL_FAST_PIC_UPDATE,
  SIGNAL_RECEIVED_FLUX_SEI,
  LAST_SIGNAL
};

enum {
  PROP_0,
  PROP_ERROR_STATE,
  PROP_HAPPY,
  PROP_WIDTH,
  PROP_HEIGHT,
  PROP_ENABLE_FLUX,
  PROP_MAX_REF_FRAMES,
  PROP_MAX_REF_MB,
  PROP_DUMP_INPUT,
};

constexpr guint64 kFastPicUpdateInterval = 500000000;
// An out-of-sync report asks the sender for a picture, as a fast picture update does: one goes
// out at most this long after any request (three in a second, four where the pictures that
// carry them bunch on a busy machine); fast picture updates keep their own pace. A picture
// completes out of sync with every frame until the sender's repair arrives, a round trip
// later: reporting each one sent 10 to 20 requests a second under loss, and each that arrived
// after the repair had left asked for another.
constexpr guint64 kPictureRequestInterval = 400000000;
// In flux mode a loss is the sender's to repair from an acknowledged reference, which takes a
// round trip and a few pictures, and meanwhile the core goes on completing concealed pictures.
// A decoder that has completed no picture for this long while its slices fail has nothing
// left to predict from and asks for an intra picture: the picture is frozen already. That is
// how a lost IDR picture of a new size shows (its parameter sets reuse the old numbers), and
// the freeze lasts this long plus a round trip and the jitter buffer.
constexpr guint64 kFluxStallInterval = 200000000;

guint signals[LAST_SIGNAL];

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw,format = (string) I420,width = (int) [ 16, 1920 ],"
                    "height = (int) [ 16, 1088 ],framerate = (fraction) [ 0, MAX ]"));
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h264,stream-format = (string) byte-stream"));

} // namespace

struct RuxH264DecBPrivate {
  H264fDecoder *dec_handle = nullptr;
  H264fFrameComplete frame_info{};
  guint32 out_width = 0, out_height = 0;
  guint32 out_par_n = 0, out_par_d = 0;
  gboolean frame_complete = FALSE;
  gboolean enable_vevo = FALSE;
  gboolean error_state = FALSE;
  guint64 buf_in_count = 0;
  guint64 frames_out = 0;
  guint32 idr_rtp_time = 0;
  guint32 last_in_sync_lt_frame_num = 0;
  gint32 caps_width = -1, caps_height = -1;
  guint32 caps_par_n = 0, caps_par_d = 0;
  guint64 last_fast_pic_update = 0;
  guint64 last_picture_request = GST_CLOCK_TIME_NONE; // element clock time of the last request
  guint64 last_picture_complete = 0;                  // element clock time; flux mode's stall watch
  // Parameter sets or an IDR slice came and no picture has completed since: a new sequence
  // whose pictures the core withholds until its IDR picture completes.
  gboolean sequence_pending = FALSE;
  FILE *dump_file = nullptr;
  gchar *dump_location = nullptr;
  // The segment last seen on the sink pad; an equal one is an update and stops here.
  GstSegment segment;
  gboolean have_segment = FALSE;
  // A segment waits for the src caps, which come with the first picture.
  GstEvent *pending_segment = nullptr;
  std::vector<guint8> scratch;
  GstFlowReturn result = GST_FLOW_OK;
  GstBuffer *current = nullptr;
};

struct _RuxH264DecB {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  RuxH264DecBPrivate *priv;
};

G_DEFINE_TYPE(RuxH264DecB, rux_h264decb, GST_TYPE_ELEMENT)

void rux_h264decb_notify_state(GstElement *element)
{
  g_return_if_fail(G_IS_OBJECT(element));
  g_object_notify(G_OBJECT(element), "error-state");
  g_object_notify(G_OBJECT(element), "happy");
}

void rux_h264decb_split_nal_units(const guint8 *data, gsize size,
                                  void (*unit)(const guint8 *, gsize, guint, gpointer),
                                  gpointer user)
{
  if (size == 0)
    return;
  gsize zeros = 0;
  while (zeros + 1 < size && data[zeros] == 0)
    zeros++;
  if (zeros == 0 || data[zeros] != 0x01) {
    unit(data, size, 0, user);
    return;
  }
  gsize start = zeros + 1;
  guint start_len = static_cast<guint>(start);
  while (start < size) {
    // Emulation prevention keeps 00 00 01 out of a unit, so it always starts the next one.
    gsize next = start;
    while (next + 2 < size && !(data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 1))
      next++;
    const bool found = next + 2 < size;
    gsize end = found ? next : size;
    while (found && end > start && data[end - 1] == 0)
      end--;
    if (end > start)
      unit(data + start, end - start, start_len, user);
    if (!found)
      break;
    start_len = static_cast<guint>(next + 3 - end);
    start = next + 3;
  }
}

namespace
{

RuxH264DecB *self_of(void *context)
{
  return static_cast<RuxH264DecB *>(context);
}

void rux_h264decb_set_error_state(RuxH264DecB *self, gboolean value)
{
  self->priv->error_state = value;
  if (!self->priv->enable_vevo)
    rux_h264decb_notify_state(GST_ELEMENT(self));
}

// Under the object lock. TRUE when a picture request may go out at @now, which then counts as
// the last one.
bool take_picture_request_turn(RuxH264DecBPrivate *priv, guint64 now)
{
  if (priv->last_picture_request != GST_CLOCK_TIME_NONE &&
      now - priv->last_picture_request < kPictureRequestInterval)
    return false;
  priv->last_picture_request = now;
  return true;
}

void rux_h264decb_request_fast_pic_update(RuxH264DecB *self)
{
  RuxH264DecBPrivate *priv = self->priv;
  gboolean emit = TRUE;
  GST_OBJECT_LOCK(self);
  GstClock *clock = GST_ELEMENT_CLOCK(self);
  if (clock) {
    const guint64 now = gst_clock_get_internal_time(clock);
    // A frozen picture is asked for at its own pace; the reports wait for it.
    if (now - priv->last_fast_pic_update >= kFastPicUpdateInterval)
      priv->last_fast_pic_update = priv->last_picture_request = now;
    else
      emit = FALSE;
  }
  GST_OBJECT_UNLOCK(self);
  GST_DEBUG_OBJECT(self, "Fast picture update %s", emit ? "asked for" : "held back");
  if (emit)
    g_signal_emit(self, signals[SIGNAL_FAST_PIC_UPDATE], 0);
}

guint64 element_clock_time(RuxH264DecB *self)
{
  GST_OBJECT_LOCK(self);
  GstClock *clock = GST_ELEMENT_CLOCK(self);
  const guint64 now = clock ? gst_clock_get_internal_time(clock) : 0;
  GST_OBJECT_UNLOCK(self);
  return now;
}

// Flux mode: a slice that cannot be decoded long after the last complete picture. A slice
// past the IDR picture of a new sequence (@type 1) that still completes nothing means that
// IDR picture was lost: no repair from a reference can follow it, so it is asked for at once.
void rux_h264decb_watch_flux_stall(RuxH264DecB *self, int type)
{
  RuxH264DecBPrivate *priv = self->priv;
  if (!priv->enable_vevo)
    return;
  const guint64 now = element_clock_time(self);
  if ((type == 1 && priv->sequence_pending) ||
      now - priv->last_picture_complete >= kFluxStallInterval)
    rux_h264decb_request_fast_pic_update(self);
}

gint32 report_error_cb(void *context, gint32 severity, const char *, gint32, const char *text)
{
  RuxH264DecB *self = self_of(context);
  // Parameter sets named that never came: they came with an IDR picture that was lost, and
  // nothing decodes before the next one.
  if (text && (strcmp(text, h264f_error_message(RUX_H264_INVALID_PPS_REFERENCED)) == 0 ||
               strcmp(text, h264f_error_message(RUX_H264_INVALID_SPS_REFERENCED)) == 0))
    self->priv->sequence_pending = TRUE;
  if (severity == 2) {
    GST_ERROR_OBJECT(self, "Decoder core reported: %s", text);
    GST_ELEMENT_ERROR(self, STREAM, DECODE, (NULL), ("%s", text));
  } else {
    GST_INFO_OBJECT(self, "Decoder core reported: %s", text);
  }
  return severity;
}

void rux_h264decb_report_reference_state(RuxH264DecB *self, const H264fFrameComplete *frame)
{
  RuxH264DecBPrivate *priv = self->priv;
  if (frame->long_term) {
    const gboolean ack = frame->in_sync ? TRUE : FALSE;
    if (ack)
      priv->last_in_sync_lt_frame_num = frame->frame_num;
    g_signal_emit(self, signals[SIGNAL_ACK_NACK_REFERENCE_FRAME], 0, ack, frame->frame_num,
                  priv->idr_rtp_time);
  } else if (!frame->in_sync) {
    // The next picture still out of sync once the interval has passed asks again.
    bool emit = true;
    GST_OBJECT_LOCK(self);
    if (GstClock *clock = GST_ELEMENT_CLOCK(self))
      emit = take_picture_request_turn(priv, gst_clock_get_internal_time(clock));
    GST_OBJECT_UNLOCK(self);
    if (emit)
      g_signal_emit(self, signals[SIGNAL_OUT_OF_SYNC], 0,
                    static_cast<gint>(priv->last_in_sync_lt_frame_num), priv->idr_rtp_time);
    else
      GST_DEBUG_OBJECT(self, "Out-of-sync report held back");
  }
}

void report_frame_complete_cb(void *context, const H264fFrameComplete *frame)
{
  RuxH264DecB *self = self_of(context);
  RuxH264DecBPrivate *priv = self->priv;
  priv->frame_complete = TRUE;
  priv->frame_info = *frame;
  priv->out_width = frame->width - frame->crop_left - frame->crop_right;
  priv->out_height = frame->height - frame->crop_top - frame->crop_bottom;
  priv->out_par_n = static_cast<guint16>(frame->sar_width);
  priv->out_par_d = static_cast<guint16>(frame->sar_height);
  GST_DEBUG_OBJECT(self,
                   "Received callback about complete frame, %ux%u (longterm = %d, in sync = %d)",
                   priv->out_width, priv->out_height, frame->long_term, frame->in_sync);
  priv->last_picture_complete = element_clock_time(self);
  priv->sequence_pending = FALSE;
  if (priv->enable_vevo)
    rux_h264decb_report_reference_state(self, frame);
}

void reference_ack_cb(void *context, guint32 frame_num, gint32 ack)
{
  RuxH264DecB *self = self_of(context);
  GST_DEBUG_OBJECT(self, "Send %s for frame_num %u", ack ? "ACK" : "NACK", frame_num);
  if (self->priv->enable_vevo)
    g_signal_emit(self, signals[SIGNAL_ACK_NACK_REFERENCE_FRAME], 0, ack ? TRUE : FALSE,
                  static_cast<gint>(frame_num), self->priv->idr_rtp_time);
}

void received_sei_user_data_cb(void *context, const guint8 *bytes, guint32 size)
{
  RuxH264DecB *self = self_of(context);
  GST_DEBUG_OBJECT(self, "Received SEI user data of %u bytes", size);
  if (size == 0)
    return;
  GstBuffer *buffer = gst_buffer_new_memdup(bytes, size);
  g_signal_emit(self, signals[SIGNAL_RECEIVED_FLUX_SEI], 0, buffer);
  gst_buffer_unref(buffer);
}

GstFlowReturn rux_h264decb_negotiate(RuxH264DecB *self, gint width, gint height, guint par_n,
                                     guint par_d)
{
  RuxH264DecBPrivate *priv = self->priv;
  if (width == priv->caps_width && height == priv->caps_height && par_n == priv->caps_par_n &&
      par_d == priv->caps_par_d)
    return GST_FLOW_OK;
  gint fps_n = 30, fps_d = 1;
  GstCaps *sink_caps = gst_pad_get_current_caps(self->sinkpad);
  if (sink_caps) {
    GstStructure *s = gst_caps_get_structure(sink_caps, 0);
    gint w, h;
    // The stream's own size wins over what the sender announced.
    if ((gst_structure_get_int(s, "width", &w) && w != width) ||
        (gst_structure_get_int(s, "height", &h) && h != height))
      GST_INFO_OBJECT(self, "Decoded size %dx%d differs from the sink caps: renegotiating", width,
                      height);
    if (!gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d) || fps_d == 0) {
      fps_n = 30;
      fps_d = 1;
    }
    gst_caps_unref(sink_caps);
  }
  priv->caps_width = width;
  priv->caps_height = height;
  priv->caps_par_n = par_n;
  priv->caps_par_d = par_d;
  g_object_notify(G_OBJECT(self), "width");
  g_object_notify(G_OBJECT(self), "height");
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                      GST_TYPE_FRACTION, fps_n, fps_d, NULL);
  if (par_n != 0 && par_d != 0)
    gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, par_n, par_d, NULL);
  gchar *text = gst_caps_to_string(caps);
  GST_INFO_OBJECT(self, "Set new src caps: %s", text);
  g_free(text);
  GstFlowReturn ret = GST_FLOW_OK;
  if ((gst_pad_is_linked(self->srcpad) && !gst_pad_peer_query_accept_caps(self->srcpad, caps)) ||
      !gst_pad_set_caps(self->srcpad, caps))
    ret = GST_FLOW_NOT_NEGOTIATED;
  gst_caps_unref(caps);
  if (ret == GST_FLOW_OK && priv->pending_segment) {
    gst_pad_push_event(self->srcpad, priv->pending_segment);
    priv->pending_segment = nullptr;
  }
  priv->last_fast_pic_update = 0;
  priv->last_picture_request = GST_CLOCK_TIME_NONE;
  priv->last_in_sync_lt_frame_num = 0;
  return ret;
}

GstFlowReturn rux_h264decb_push_frame(RuxH264DecB *self, const H264fFrameComplete *f, GstBuffer *in)
{
  RuxH264DecBPrivate *priv = self->priv;
  const guint8 *y = f->y, *cb = f->cb, *cr = f->cr;
  guint w = f->width, h = f->height;
  if (f->crop_left || f->crop_right || f->crop_top || f->crop_bottom) {
    w = f->width - f->crop_left - f->crop_right;
    h = f->height - f->crop_top - f->crop_bottom;
    y += static_cast<gsize>(f->crop_top) * f->stride + f->crop_left;
    const gsize chroma = static_cast<gsize>(f->crop_top) * f->chroma_stride / 2 + f->crop_left / 2;
    cb += chroma;
    cr += chroma;
    GST_DEBUG_OBJECT(self, "Cropping output %ux%u -> %ux%u", f->width, f->height, w, h);
  }
  // The 1.x layout of the picture (row strides rounded up to 4 bytes).
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
  GstBuffer *out = gst_buffer_new_allocate(NULL, GST_VIDEO_INFO_SIZE(&info), NULL);
  if (!out) {
    GST_ERROR_OBJECT(self, "Downstream element returned error (%d) in gst_pad_alloc_buffer",
                     GST_FLOW_ERROR);
    return GST_FLOW_ERROR;
  }
  gst_buffer_copy_into(
      out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_MARKER);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_WRITE);
  const guint8 *planes[3] = {y, cb, cr};
  const gint src_strides[3] = {f->stride, f->chroma_stride, f->chroma_stride};
  for (int p = 0; p < 3; p++) {
    const guint pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    guint8 *dst = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    const gint dst_stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
    for (guint r = 0; r < ph; r++)
      memcpy(dst + static_cast<gsize>(r) * dst_stride,
             planes[p] + static_cast<gsize>(r) * src_strides[p], pw);
  }
  gst_buffer_unmap(out, &map);
  priv->frames_out++;
  GST_DEBUG_OBJECT(self, "Pushing decoded frame");
  return gst_pad_push(self->srcpad, out);
}

// One NAL unit through the core and, when it completed a picture, out on the src pad.
void decode_unit(const guint8 *data, gsize size, guint start_len, gpointer user)
{
  RuxH264DecB *self = static_cast<RuxH264DecB *>(user);
  RuxH264DecBPrivate *priv = self->priv;
  if (size > G_MAXINT32)
    return;
  const int type = data[0] & 0x1f;
  GST_DEBUG_OBJECT(self, "Decode NAL Unit (type %d, size %u, start code size %u)", type,
                   static_cast<guint>(size + start_len), start_len);
  if (type == 5) {
    guint32 rtp_time = 0;
    g_signal_emit(self, signals[SIGNAL_REQUEST_CURRENT_RTP_TIME], 0, &rtp_time);
    priv->idr_rtp_time = rtp_time;
  }
  if (type == 5 || type == 7 || type == 8)
    priv->sequence_pending = TRUE;
  // The core rewrites the unit in place.
  priv->scratch.assign(data, data + size);
  H264fNalUnit nal = {priv->scratch.data(), static_cast<int32_t>(size)};
  int32_t picture_ok = 0;
  if (!rux_h264_dec_decode_nal(priv->dec_handle, &nal, &picture_ok)) {
    rux_h264decb_set_error_state(self, TRUE);
    GST_WARNING_OBJECT(self, "Decoding of received data failed");
    // In flux mode nobody watches the happiness, and a picture that cannot be decoded is
    // neither acknowledged nor reported out of sync: without this the sender would never hear
    // that a lost IDR picture left us with nothing to predict from.
    rux_h264decb_watch_flux_stall(self, type);
    return;
  }
  GST_DEBUG_OBJECT(self, "NAL Unit decoded (%u bytes (%u start code))",
                   static_cast<guint>(size + start_len), start_len);
  if (!priv->frame_complete) {
    // The core withholds its pictures until an IDR picture completes (say a new sequence whose
    // IDR picture lost a slice); its verdict is then all that tells the sender to send one.
    if (!picture_ok && !priv->error_state) {
      GST_INFO_OBJECT(self, "Flipping decoder happiness: happy -> unhappy (no picture shown)");
      rux_h264decb_set_error_state(self, TRUE);
    }
    // A concealed IDR picture may leave the core content while it withholds everything.
    if (!picture_ok || (type == 1 && priv->sequence_pending))
      rux_h264decb_watch_flux_stall(self, type);
    GST_DEBUG_OBJECT(self, "Waiting for complete frame");
    return;
  }
  GST_DEBUG_OBJECT(self, "Decoded frame %" G_GUINT64_FORMAT " (error state %d, happy %d)",
                   priv->frames_out, priv->error_state, picture_ok);
  if (priv->error_state == (picture_ok != 0)) {
    GST_INFO_OBJECT(self, "Flipping decoder happiness: %s -> %s",
                    priv->error_state ? "unhappy" : "happy", picture_ok ? "happy " : "unhappy");
    rux_h264decb_set_error_state(self, !priv->error_state);
  }
  GstFlowReturn ret = rux_h264decb_negotiate(self, priv->out_width, priv->out_height,
                                             priv->out_par_n, priv->out_par_d);
  if (ret != GST_FLOW_OK) {
    GST_WARNING_OBJECT(self, "Post decode negotiation failed.");
    priv->result = ret;
    return;
  }
  if (priv->error_state && priv->frames_out == 0) {
    GST_WARNING_OBJECT(self,
                       "No first frame, and error-state=TRUE. Not displaying. buf_in_count = "
                       "%" G_GUINT64_FORMAT,
                       priv->buf_in_count);
    if (priv->enable_vevo)
      rux_h264decb_request_fast_pic_update(self);
    return;
  }
  ret = rux_h264decb_push_frame(self, &priv->frame_info, priv->current);
  priv->frame_complete = FALSE;
  if (ret != GST_FLOW_OK)
    priv->result = ret;
}

GstFlowReturn rux_h264decb_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH264DecB *self = RUX_H264_DECB(parent);
  RuxH264DecBPrivate *priv = self->priv;
  priv->buf_in_count++;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  GST_OBJECT_LOCK(self);
  if (priv->dump_file) {
    if (fwrite(map.data, 1, map.size, priv->dump_file) != map.size || fflush(priv->dump_file) != 0)
      GST_WARNING_OBJECT(self, "Failed dumping input buffer to file");
  }
  GST_OBJECT_UNLOCK(self);
  priv->result = GST_FLOW_OK;
  if (!priv->dec_handle) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, (NULL), ("No decoder core"));
    priv->result = GST_FLOW_ERROR;
  } else if (map.size > 0) {
    priv->current = buf;
    rux_h264decb_split_nal_units(map.data, map.size, decode_unit, self);
    priv->current = nullptr;
  }
  gst_buffer_unmap(buf, &map);
  if (!priv->enable_vevo)
    rux_h264decb_notify_state(GST_ELEMENT(self));
  gst_buffer_unref(buf);
  return priv->result;
}

gboolean rux_h264decb_sink_set_caps(GstPad *, GstCaps *caps)
{
  return caps && gst_caps_is_fixed(caps) &&
         gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
}

gboolean rux_h264decb_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264DecB *self = RUX_H264_DECB(parent);
  RuxH264DecBPrivate *priv = self->priv;
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h264decb_sink_set_caps(pad, caps);
    gst_event_unref(event);
    return ok;
  }
  case GST_EVENT_SEGMENT: {
    const GstSegment *segment;
    gst_event_parse_segment(event, &segment);
    if (priv->have_segment && gst_segment_is_equal(segment, &priv->segment)) {
      gst_event_unref(event);
      return TRUE;
    }
    gst_segment_copy_into(segment, &priv->segment);
    priv->have_segment = TRUE;
    if (priv->caps_width < 0) {
      gst_clear_event(&priv->pending_segment);
      priv->pending_segment = event;
      return TRUE;
    }
    return gst_pad_push_event(self->srcpad, event);
  }
  case GST_EVENT_FLUSH_STOP:
    priv->have_segment = FALSE;
    return gst_pad_event_default(pad, parent, event);
  default:
    return gst_pad_event_default(pad, parent, event);
  }
}

void reset_counters(RuxH264DecBPrivate *priv)
{
  priv->error_state = FALSE;
  priv->buf_in_count = 0;
  priv->frames_out = 0;
  priv->idr_rtp_time = 0;
  priv->last_in_sync_lt_frame_num = 0;
  priv->sequence_pending = FALSE;
}

GstStateChangeReturn rux_h264decb_change_state(GstElement *element, GstStateChange transition)
{
  RuxH264DecB *self = RUX_H264_DECB(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->priv->dec_handle) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, (NULL), ("The decoder core could not be created"));
    return GST_STATE_CHANGE_FAILURE;
  }
  if (transition == GST_STATE_CHANGE_READY_TO_NULL)
    reset_counters(self->priv);
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_h264decb_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY)
    reset_counters(self->priv);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    self->priv->have_segment = FALSE;
    gst_clear_event(&self->priv->pending_segment);
  }
  return ret;
}

// Called with the object lock held.
void set_dump_input_location(RuxH264DecB *self, const gchar *path)
{
  RuxH264DecBPrivate *priv = self->priv;
  if (priv->dump_file) {
    if (fclose(priv->dump_file) != 0)
      GST_WARNING_OBJECT(self, "Failed closing old file %s", priv->dump_location);
    priv->dump_file = nullptr;
  }
  g_clear_pointer(&priv->dump_location, g_free);
  if (!path)
    return;
  priv->dump_file = fopen(path, "wb");
  if (!priv->dump_file) {
    GST_WARNING_OBJECT(self, "Cannot open file %s to dump input", path);
    return;
  }
  priv->dump_location = g_strdup(path);
}

void rux_h264decb_set_property(GObject *object, guint prop_id, const GValue *value,
                               GParamSpec *pspec)
{
  RuxH264DecB *self = RUX_H264_DECB(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
  case PROP_ENABLE_FLUX:
    self->priv->enable_vevo = g_value_get_boolean(value);
    break;
  case PROP_DUMP_INPUT:
    set_dump_input_location(self, g_value_get_string(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

void rux_h264decb_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  RuxH264DecB *self = RUX_H264_DECB(object);
  RuxH264DecBPrivate *priv = self->priv;
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
  case PROP_ERROR_STATE:
    g_value_set_boolean(value, priv->error_state);
    break;
  case PROP_HAPPY:
    g_value_set_boolean(value, !priv->error_state);
    break;
  case PROP_WIDTH:
    g_value_set_int(value, priv->caps_width);
    break;
  case PROP_HEIGHT:
    g_value_set_int(value, priv->caps_height);
    break;
  case PROP_ENABLE_FLUX:
    g_value_set_boolean(value, priv->enable_vevo);
    break;
  case PROP_MAX_REF_FRAMES:
    g_value_set_uint(value, 16);
    break;
  case PROP_MAX_REF_MB:
    g_value_set_uint(value, 130560);
    break;
  case PROP_DUMP_INPUT:
    g_value_set_string(value, priv->dump_location);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(self);
}

void rux_h264decb_dispose(GObject *object)
{
  RuxH264DecB *self = RUX_H264_DECB(object);
  RuxH264DecBPrivate *priv = self->priv;
  if (priv) {
    if (priv->dec_handle)
      rux_h264_dec_destroy(priv->dec_handle);
    priv->dec_handle = nullptr;
    GST_OBJECT_LOCK(self);
    set_dump_input_location(self, nullptr);
    GST_OBJECT_UNLOCK(self);
    gst_clear_event(&priv->pending_segment);
  }
  G_OBJECT_CLASS(rux_h264decb_parent_class)->dispose(object);
}

void rux_h264decb_finalize(GObject *object)
{
  RuxH264DecB *self = RUX_H264_DECB(object);
  delete self->priv;
  self->priv = nullptr;
  G_OBJECT_CLASS(rux_h264decb_parent_class)->finalize(object);
}

} // namespace

static void rux_h264decb_class_init(RuxH264DecBClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h264decb_debug, "ruxdec_h264b", 0, "BRASOLIN TELECOM H.264 decoder");
  gobject_class->set_property = rux_h264decb_set_property;
  gobject_class->get_property = rux_h264decb_get_property;
  gobject_class->dispose = rux_h264decb_dispose;
  gobject_class->finalize = rux_h264decb_finalize;
  element_class->change_state = rux_h264decb_change_state;

  const GParamFlags ro = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const GParamFlags rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(gobject_class, PROP_ERROR_STATE,
                                  g_param_spec_boolean("error-state", "Describe: error-state",
                                                       "Details about: error-state", FALSE, ro));
  g_object_class_install_property(
      gobject_class, PROP_HAPPY,
      g_param_spec_boolean("happy", "Describe: happy", "Details about: happy", TRUE, ro));
  g_object_class_install_property(
      gobject_class, PROP_WIDTH,
      g_param_spec_int("width", "Width", "Video output width", 16, G_MAXINT, G_MAXINT, ro));
  g_object_class_install_property(
      gobject_class, PROP_HEIGHT,
      g_param_spec_int("height", "Height", "Video output height", 16, G_MAXINT, G_MAXINT, ro));
  g_object_class_install_property(
      gobject_class, PROP_ENABLE_FLUX,
      g_param_spec_boolean("enable-flux", "Enable VEvo", "Enable VEvo", FALSE, rw));
  g_object_class_install_property(gobject_class, PROP_MAX_REF_FRAMES,
                                  g_param_spec_uint("max-ref-frames", "max total refenece frames",
                                                    "max total refenece frames", 1, 16, 16, ro));
  g_object_class_install_property(
      gobject_class, PROP_MAX_REF_MB,
      g_param_spec_uint("max-ref-mb", "max total macro blocks used in all refenece frames",
                        "max total macro blocks used in all refenece frames", 0, 130560, 130560,
                        ro));
  g_object_class_install_property(gobject_class, PROP_DUMP_INPUT,
                                  g_param_spec_string("dump-input", "Dump Input",
                                                      "Location of file to dump H.264 input stream",
                                                      NULL, rw));

  const GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_REQUEST_CURRENT_RTP_TIME] =
      g_signal_new("request-current-rtp-time", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264DecBClass, request_current_rtp_time), NULL, NULL,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  signals[SIGNAL_ACK_NACK_REFERENCE_FRAME] =
      g_signal_new("ack-nack-reference_frame", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264DecBClass, ack_nack_reference_frame), NULL, NULL,
                   gst_ruxh264fractal_marshal_VOID__BOOLEAN_INT_UINT, G_TYPE_NONE, 3,
                   G_TYPE_BOOLEAN, G_TYPE_INT, G_TYPE_UINT);
  signals[SIGNAL_OUT_OF_SYNC] = g_signal_new(
      "out-of-sync", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(RuxH264DecBClass, out_of_sync), NULL,
      NULL, gst_ruxh264fractal_marshal_VOID__INT_UINT, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_UINT);
  signals[SIGNAL_FAST_PIC_UPDATE] =
      g_signal_new("fast-pic-update", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264DecBClass, fast_pic_update), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_RECEIVED_FLUX_SEI] =
      g_signal_new("received-flux-sei", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264DecBClass, received_flux_sei), NULL, NULL,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "BRASOLIN TELECOM H.264 decoder",
                                        "Decoder/Video",
                                        "H.264 Decoder, optimized especially for x86-64 "
                                        "architectures",
                                        "BRASOLIN Telecom video team");
}

static void rux_h264decb_init(RuxH264DecB *self)
{
  self->priv = new RuxH264DecBPrivate();
  gst_segment_init(&self->priv->segment, GST_FORMAT_UNDEFINED);
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, rux_h264decb_chain);
  gst_pad_set_event_function(self->sinkpad, rux_h264decb_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  H264fDecoderParams params = {};
  params.max_width = RUX_H264_DECB_MAX_WIDTH;
  params.max_height = RUX_H264_DECB_MAX_HEIGHT;
  params.context = self;
  params.report_error_cb = report_error_cb;
  params.report_frame_complete_cb = report_frame_complete_cb;
  params.received_sei_user_data_cb = received_sei_user_data_cb;
  params.reference_ack_cb = reference_ack_cb;
  self->priv->dec_handle = rux_h264_dec_create(&params);
  if (self->priv->dec_handle)
    GST_INFO_OBJECT(self, "Decoder created with parameters: max_width = %u, max_height = %u",
                    RUX_H264_DECB_MAX_WIDTH, RUX_H264_DECB_MAX_HEIGHT);
  else
    GST_ERROR_OBJECT(self, "Could not create the decoder core");
}
