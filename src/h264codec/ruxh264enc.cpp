// ruxenc_h264: encodes I420 pictures with the Olvara Video baseline encoder and pushes one
// buffer per NAL unit; "rtcp-pli" (or a force-key-unit request) asks for an intra picture,
// answered at most once per 500 ms, and "frame-skipped" tells when rate control dropped a
// picture.
#include "ruxh264codec.h"

#include "olv_alg.h"
#include "olv_enc.h"

#include <gst/video/video.h>

#include <cstring>
#include <new>

#include "ruxkeyframelimiter.h"

// Turns raw pictures into H.264 on the streaming thread. The caps event sizes the buffers and
// makes the encoder; each picture is then copied without row padding and handed to one synchronous
// encode call, which pushes NAL units downstream from inside its callback. The callback returns
// nothing, so the result of its pushes comes back through a field of the element. Settings live in
// one parameter struct under the object lock: property writes, caps and timestamps change it, and
// a copy goes to the encoder before a picture is coded. Key-frame requests from downstream reach
// the pictures through a limiter under the same lock.
GST_DEBUG_CATEGORY_STATIC(rux_h264enc_debug);
#define GST_CAT_DEFAULT rux_h264enc_debug

// GObject reserves property id 0, so the real ids start at 1.
enum {
  PROP_0,
  PROP_BITRATE,
  PROP_FRAMERATE,
  PROP_MAX_MBPS,
  PROP_MAX_STATIC_MBPS,
  PROP_INTRARATE,
  PROP_BYTE_STREAM,
  PROP_LEVEL,
  PROP_QI,
  PROP_QP,
  PROP_QPLT,
  PROP_QMIN,
  PROP_QMAX,
  PROP_SKIP_FRAMES,
  PROP_MAX_BYTES_PER_PACKET,
};

enum { SIGNAL_FRAME_SKIPPED, SIGNAL_LAST };
static guint rux_h264enc_signals[SIGNAL_LAST];

// GObject allocates and zero-fills this memory without running a C++ constructor: pointers start
// null, have_caps starts FALSE, and members that need more get it in rux_h264enc_init.
struct RuxH264Enc {
  // Must stay the first member: self_of relies on the element and this struct having the same
  // address.
  GstElement parent;
  GstPad *sinkpad, *srcpad;
  // Made once in rux_h264enc_init and passed as parent to each encoder instance, so it has to
  // outlive enc.
  IALG_Handle tables;
  // Null until caps arrive. It can also be null after caps were accepted, which the chain function
  // reports.
  IALG_Handle enc;
  H264BPENC_OLV_Params params; // the master copy, sent before every picture
  H264BPENC_OLV_Status status;
  gint force_intra;               // atomic: an intra picture the element itself needs
  RuxKeyFrameLimiter key_limiter; // the far ends' requests, under the object lock
  GstClockTime ts_current, ts_previous;
  // out is out_raw rounded up to a 16-byte boundary; out_raw is the pointer to free.
  guint8 *out_raw, *out;
  guint8 *packed; // the picture without row padding
  GstVideoInfo info;
  // TRUE once set_caps has run to its end, so a failure halfway leaves the chain function refusing
  // buffers.
  gboolean have_caps;
  // Borrowed from the chain function for the length of one encode call.
  GstBuffer *current_in;
  GstBufferFlags first_flags; // DISCONT and GAP go with the first NAL unit only
  // Written by _nal_cb, read by the chain function after the encode call.
  GstFlowReturn flow;
};

struct RuxH264EncClass {
  GstElementClass parent_class;
  // Slot for a default handler of "frame-skipped"; class_init registers its offset with the
  // signal.
  void (*frame_skipped)(RuxH264Enc *enc, GstBuffer *buffer, GstPad *pad);
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 16, MAX ], "
                    "height = (int) [ 16, MAX ], framerate = (fraction) [ 0, MAX ]"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, width = (int) [ 16, MAX ], height = (int) [ 16, MAX ], "
                    "framerate = (fraction) [ 0, MAX ], stream-format = (string) byte-stream, "
                    "alignment = (string) nal"));

// Also generates rux_h264enc_parent_class, through which dispose chains up.
G_DEFINE_TYPE(RuxH264Enc, rux_h264enc, GST_TYPE_ELEMENT)

static RuxH264Enc *self_of(gpointer p)
{
  return reinterpret_cast<RuxH264Enc *>(p);
}

// Stores the value in the master copy; the encoder sees it when the chain function sends its next
// copy. The casts to 8 and 16 bits lose nothing, because GObject first holds the value to the
// range given in class_init.
static void rux_h264enc_set_property(GObject *object, guint id, const GValue *value,
                                     GParamSpec *pspec)
{
  RuxH264Enc *s = self_of(object);
  H264BPENC_OLV_Params &p = s->params;
  GST_OBJECT_LOCK(s);
  switch (id) {
  case PROP_BITRATE:
    p.bitrate = static_cast<uint16_t>(g_value_get_uint(value));
    break;
  case PROP_MAX_MBPS:
    p.maxMbps = g_value_get_uint(value);
    break;
  case PROP_MAX_STATIC_MBPS:
    p.maxStaticMbps = g_value_get_uint(value);
    break;
  case PROP_INTRARATE:
    p.intraPeriod = static_cast<uint16_t>(g_value_get_uint(value));
    break;
  case PROP_BYTE_STREAM:
    p.byteStream = g_value_get_boolean(value) ? 1 : 0;
    break;
  // The property accepts up to 255, but 31 is the highest level stored: setting 40 reads back as
  // 31.
  case PROP_LEVEL: {
    const guint v = g_value_get_uint(value);
    p.levelIdc = static_cast<uint8_t>(v > 31 ? 31 : v);
    break;
  }
  case PROP_QI:
    p.qi = static_cast<uint8_t>(g_value_get_uint(value));
    break;
  case PROP_QP:
    p.qpP = static_cast<uint8_t>(g_value_get_uint(value));
    break;
  case PROP_QPLT:
    p.qplt = static_cast<uint8_t>(g_value_get_uint(value));
    break;
  case PROP_QMIN:
    p.qmin = static_cast<uint8_t>(g_value_get_uint(value));
    break;
  case PROP_QMAX:
    p.qmax = static_cast<uint8_t>(g_value_get_uint(value));
    break;
  case PROP_SKIP_FRAMES:
    p.skipFrames = g_value_get_boolean(value) ? 1 : 0;
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    p.maxSliceBytes = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(s);
}

static void rux_h264enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxH264Enc *s = self_of(object);
  const H264BPENC_OLV_Params &p = s->params;
  GST_OBJECT_LOCK(s);
  switch (id) {
  case PROP_BITRATE:
    g_value_set_uint(value, p.bitrate);
    break;
  // Read-only, so the setter has no case for it; the value comes from the caps and later from
  // reestimate_rate.
  case PROP_FRAMERATE:
    g_value_set_uint(value, p.frameRate);
    break;
  case PROP_MAX_MBPS:
    g_value_set_uint(value, p.maxMbps);
    break;
  case PROP_MAX_STATIC_MBPS:
    g_value_set_uint(value, p.maxStaticMbps);
    break;
  case PROP_INTRARATE:
    g_value_set_uint(value, p.intraPeriod);
    break;
  case PROP_BYTE_STREAM:
    g_value_set_boolean(value, p.byteStream != 0);
    break;
  case PROP_LEVEL:
    g_value_set_uint(value, p.levelIdc);
    break;
  case PROP_QI:
    g_value_set_uint(value, p.qi);
    break;
  case PROP_QP:
    g_value_set_uint(value, p.qpP);
    break;
  case PROP_QPLT:
    g_value_set_uint(value, p.qplt);
    break;
  case PROP_QMIN:
    g_value_set_uint(value, p.qmin);
    break;
  case PROP_QMAX:
    g_value_set_uint(value, p.qmax);
    break;
  case PROP_SKIP_FRAMES:
    g_value_set_boolean(value, p.skipFrames != 0);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    g_value_set_uint(value, p.maxSliceBytes);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  GST_OBJECT_UNLOCK(s);
}

// Called by the encoder for each coded NAL unit during an encode call.
namespace
{
// Copies one NAL unit into a buffer of its own and pushes it at once, on the thread that is inside
// the chain function's encode call.
void _nal_cb(const uint8_t *data, uint32_t length, int last, void *context)
{
  RuxH264Enc *s = self_of(context);
  // After a failed push the picture's remaining units are dropped here, so the first error is the
  // one the chain function returns.
  if (s->flow != GST_FLOW_OK)
    return;
  GstBuffer *out = gst_buffer_new_allocate(nullptr, length, nullptr);
  if (!out) {
    s->flow = GST_FLOW_ERROR;
    GST_WARNING_OBJECT(s, "gst_pad_alloc_buffer returned %s. buffersize = %d",
                       gst_flow_get_name(s->flow), static_cast<int>(length));
    return;
  }
  gst_buffer_fill(out, 0, data, length);
  // Offset 0 with size -1 covers the whole input, so its duration is copied along with its
  // timestamps; no memory is.
  gst_buffer_copy_into(out, s->current_in, GST_BUFFER_COPY_TIMESTAMPS, 0, static_cast<gsize>(-1));
  // Assigns all flags at once, so it has to come before the marker is set.
  GST_BUFFER_FLAGS(out) = s->first_flags;
  if (last)
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_MARKER);
  // The push takes over the reference to out whatever it returns, so nothing is left to release on
  // failure.
  GstFlowReturn r = gst_pad_push(s->srcpad, out);
  if (r == GST_FLOW_OK) {
    s->first_flags = static_cast<GstBufferFlags>(s->first_flags &
                                                 ~(GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_GAP));
  } else {
    GST_WARNING_OBJECT(s, "gst_pad_push returned %s. padname = %s", gst_flow_get_name(r),
                       GST_PAD_NAME(s->srcpad));
    // A flushing pad outside PLAYING is taken for a shutdown: the result becomes OK, the chain
    // function reports no error, and later units of the picture are still tried.
    if (r == GST_FLOW_FLUSHING && GST_STATE(s) != GST_STATE_PLAYING) {
      GST_WARNING_OBJECT(s, "not in PLAYING while pushing out a buffer. Assuming shutdown, and "
                            "returning gracefully");
      r = GST_FLOW_OK;
    }
  }
  s->flow = r;
}
} // namespace

// Rebuilds what depends on the picture size. FALSE from the checks at the top leaves the element
// as it was; once the old encoder is deleted, a failure leaves have_caps FALSE and buffers are
// refused until good caps arrive.
static gboolean rux_h264enc_sink_set_caps(RuxH264Enc *s, GstCaps *caps)
{
  g_return_val_if_fail(caps != nullptr, FALSE);
  g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);
  GstVideoInfo info;
  const GstStructure *st = gst_caps_get_structure(caps, 0);
  gint fn = 0, fd = 0;
  // Caps without a frame rate are refused, and the check on fd protects the division below.
  if (!gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
      !gst_structure_get_fraction(st, "framerate", &fn, &fd) || fd <= 0)
    return FALSE;
  const gint w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  // The encoder's width and height are 16 bits wide, while the pad templates set no upper limit.
  if (w > G_MAXUINT16 || h > G_MAXUINT16)
    return FALSE;
  olv_alg_delete(s->enc);
  s->enc = nullptr;
  s->have_caps = FALSE;
  GST_OBJECT_LOCK(s);
  // Whole frames per second, rounded down and then capped to fit 8 bits: 30000/1001 gives 29.
  const gint rate = fn / fd;
  s->params.frameRate = static_cast<uint8_t>(rate > 255 ? 255 : rate);
  s->params.width = static_cast<uint16_t>(w);
  s->params.height = static_cast<uint16_t>(h);
  gint pn, pd;
  if (gst_structure_get_fraction(st, "pixel-aspect-ratio", &pn, &pd)) {
    s->params.sarWidth = pn;
    s->params.sarHeight = pd;
  } else {
    // -1 in both fields records that the caps give no pixel aspect ratio.
    s->params.sarWidth = s->params.sarHeight = -1;
  }
  s->params.outBufSize = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 3 / 2;
  GST_OBJECT_UNLOCK(s);
  GstCaps *out =
      gst_caps_new_simple("video/x-h264", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
                          "framerate", GST_TYPE_FRACTION, fn, fd, "stream-format", G_TYPE_STRING,
                          "byte-stream", "alignment", G_TYPE_STRING, "nal", nullptr);
  // Done without the object lock: setting caps sends an event downstream, and code reached from
  // there may call back into this element.
  const gboolean ok = gst_pad_set_caps(s->srcpad, out);
  gst_caps_unref(out);
  if (!ok)
    return FALSE;
  const gsize raw = static_cast<gsize>(w) * static_cast<gsize>(h) * 3 / 2;
  g_free(s->out_raw);
  g_free(s->packed);
  // g_try_malloc returns null where g_malloc would abort. The 15 spare bytes pay for the rounding
  // below, which skips at most that many: address 40 becomes (40 + 15) & ~15 = 48.
  s->out_raw = static_cast<guint8 *>(g_try_malloc(raw + 15));
  s->packed = static_cast<guint8 *>(g_try_malloc(raw + 16));
  if (!s->out_raw || !s->packed) {
    g_free(s->out_raw);
    g_free(s->packed);
    s->out_raw = s->out = s->packed = nullptr;
    return FALSE;
  }
  s->out =
      reinterpret_cast<guint8 *>((reinterpret_cast<guintptr>(s->out_raw) + 15) & ~guintptr(15));
  s->info = info;
  s->enc = olv_alg_create_with_parent(&H264BPENC_OLV_IALG.ialg, s->tables,
                                      reinterpret_cast<const IALG_Params *>(&s->params));
  // A failed creation does not refuse the caps; the chain function then posts an element error for
  // each buffer.
  if (s->enc) {
    s->status = {};
    s->status.size = sizeof(s->status);
    olv_alg_control(s->enc, H264BPENC_OLV_CMD_DEFAULT_STATUS, &s->status);
  }
  s->have_caps = TRUE;
  return TRUE;
}

// The frame rate the timestamps show; the encoder hears of it when it strays far.
static void reestimate_rate(RuxH264Enc *s, GstClockTime ts)
{
  s->ts_current = ts;
  // Leaves out the first picture, missing timestamps and steps of zero or backwards, which also
  // keeps the unsigned subtraction from wrapping.
  if (GST_CLOCK_TIME_IS_VALID(ts) && GST_CLOCK_TIME_IS_VALID(s->ts_previous) &&
      ts > s->ts_previous) {
    const guint64 ms = (ts - s->ts_previous) / 1000000;
    // The tiny addend avoids a division by zero when pictures are less than 1 ms apart; the huge
    // rate that gives is cut to 60 below.
    float rate = 1000.0f / (static_cast<float>(ms) + 1e-8f);
    GST_INFO_OBJECT(s, "current instantaneous framerate into encoder: %f", rate);
    GST_OBJECT_LOCK(s);
    const int was = s->params.frameRate;
    // At 25 the band is 17.5 to 27.5: a step of 40 ms (25) changes nothing, a step of 100 ms sets
    // the rate to 10.
    if (rate < 0.7f * was || rate > 1.1f * was) {
      rate = rate < 1.0f ? 1.0f : (rate > 60.0f ? 60.0f : rate);
      s->params.frameRate = static_cast<uint8_t>(rate);
      GST_OBJECT_UNLOCK(s);
      GST_INFO_OBJECT(s, "updating encoder with re-estimate framerate: %f (was: %d)", rate, was);
    } else {
      GST_OBJECT_UNLOCK(s);
    }
  }
  // Stored even when invalid, so a picture without a timestamp also keeps the next one from being
  // measured.
  s->ts_previous = ts;
}

// Takes ownership of buf, so each return path releases it. Trouble with the element ends in a flow
// error; a picture that cannot be read is dropped and the stream goes on.
static GstFlowReturn rux_h264enc_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH264Enc *s = self_of(parent);
  if (!s->have_caps) {
    gst_buffer_unref(buf);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (!s->enc) {
    GST_ELEMENT_ERROR(s, LIBRARY, INIT, (nullptr), ("the H.264 encoder could not be created"));
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  reestimate_rate(s, GST_BUFFER_PTS(buf));
  GST_OBJECT_LOCK(s);
  // The copy lets the encode call run without the object lock. _nal_cb pushes downstream from
  // inside that call, and a key-frame request coming back on the same thread needs the lock, which
  // is not recursive.
  H264BPENC_OLV_Params params = s->params;
  GST_OBJECT_UNLOCK(s);
  if (olv_alg_control(s->enc, H264BPENC_OLV_CMD_SET_PARAMS, &params) != 0) {
    GST_ELEMENT_ERROR(s, STREAM, ENCODE, (nullptr), ("H264BPENC_control failed."));
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  GstVideoFrame frame;
  // A buffer shorter than the negotiated picture is dropped, though its timestamp has already
  // counted in reestimate_rate.
  if (gst_buffer_get_size(buf) < GST_VIDEO_INFO_SIZE(&s->info) ||
      !gst_video_frame_map(&frame, &s->info, buf, GST_MAP_READ)) {
    GST_WARNING_OBJECT(s, "GST_BUFFER_SIZE(buf) = %d", static_cast<int>(gst_buffer_get_size(buf)));
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  const int w = params.width, h = params.height;
  // Y, U and V lie back to back: at 176x144, U starts at 25344 and V at 25344 + 6336 = 31680, for
  // 38016 bytes in all.
  guint8 *planes[3] = {s->packed, s->packed + w * h, s->packed + w * h + (w / 2) * (h / 2)};
  for (int p = 0; p < 3; p++) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    const auto *src = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    // The stride can exceed the plane's width, so rows are copied one at a time.
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int r = 0; r < ph; r++)
      std::memcpy(planes[p] + static_cast<gsize>(r) * pw, src + static_cast<gsize>(r) * stride,
                  static_cast<gsize>(pw));
  }
  // The encoder reads the packed copy, so the input can be unmapped already; buf itself is still
  // needed for its timestamps.
  gst_video_frame_unmap(&frame);
  const H264BPENC_OLV_InArgs in = {planes[0], planes[1], planes[2]};
  GST_OBJECT_LOCK(s);
  // Asked before force_intra is looked at, so the limiter is consulted even when the element
  // itself wants an intra picture.
  const bool requested = s->key_limiter.due(GST_BUFFER_PTS(buf));
  GST_OBJECT_UNLOCK(s);
  // ANDing with 0 reads the flag and clears it in one atomic step, so one setting forces one
  // picture.
  const gint force = g_atomic_int_and(reinterpret_cast<guint *>(&s->force_intra), 0u) || requested;
  s->current_in = buf;
  s->first_flags = static_cast<GstBufferFlags>(GST_BUFFER_FLAGS(buf) &
                                               (GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_GAP));
  s->flow = GST_FLOW_OK;
  const int r = olv_alg_process_enc<H264BPENC_OLV_Fxns>(s->enc, &in, s->out,
                                                        static_cast<uint8_t>(force ? 1 : 0));
  s->current_in = nullptr;
  const GstFlowReturn flow = s->flow;
  // A failed push skips the status, the signal and the limiter's update. An encoder error, by
  // contrast, is logged and does not change the flow result.
  if (flow == GST_FLOW_OK) {
    if (r != 0)
      GST_WARNING_OBJECT(s, "H264BPENC_encode failed (code = %s).",
                         r == OLV_BPENC_ERR_BITSTREAM_BUFFER_OVERFLOW
                             ? "OLV_BPENC_ERR_BITSTREAM_BUFFER_OVERFLOW"
                             : "OLV_BPENC_ERR_UNKNOWN");
    olv_alg_control(s->enc, H264BPENC_OLV_CMD_GET_STATUS, &s->status);
    if (s->status.skipped) {
      GST_LOG_OBJECT(s, "The encoder skipped a frame");
      // Emitted without the object lock, so a handler can read or set properties, which take it.
      g_signal_emit(s, rux_h264enc_signals[SIGNAL_FRAME_SKIPPED], 0, buf, s->sinkpad);
    } else {
      GST_LOG_OBJECT(s, "Encoded frame %d [%d] (%d bytes)", s->status.frameNum, s->status.isP,
                     s->status.bytes);
      if (!s->status.isP) {
        GST_OBJECT_LOCK(s);
        // Told of a coded intra picture whether or not it was asked for. The time is the picture's
        // timestamp, so the spacing runs in stream time, not by the wall clock.
        s->key_limiter.sent(GST_BUFFER_PTS(buf));
        GST_OBJECT_UNLOCK(s);
      }
    }
  }
  gst_buffer_unref(buf);
  return flow;
}

static gboolean rux_h264enc_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264Enc *s = self_of(parent);
  // The caps event ends here: set_caps sends H.264 caps of its own, and forwarding this event
  // would announce raw video downstream.
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h264enc_sink_set_caps(s, caps);
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

static gboolean rux_h264enc_src_pad_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264Enc *s = self_of(parent);
  const GstStructure *st = gst_event_get_structure(event);
  // Some events carry no structure, so st is checked before its name is.
  const bool pli = GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && st &&
                   gst_structure_has_name(st, "rtcp-pli");
  if (pli || gst_video_event_is_force_key_unit(event)) {
    GST_INFO_OBJECT(s, "Received PLI. Will force intra...");
    GST_OBJECT_LOCK(s);
    // This notes the request and the chain function acts on it at a later picture. The event is
    // consumed and goes no further upstream.
    s->key_limiter.request();
    GST_OBJECT_UNLOCK(s);
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

// GObject may run dispose more than once, so pointers are cleared as they are released. The
// encoder goes before the tables it was created with.
static void rux_h264enc_dispose(GObject *object)
{
  RuxH264Enc *s = self_of(object);
  olv_alg_delete(s->enc);
  s->enc = nullptr;
  olv_alg_delete(s->tables);
  s->tables = nullptr;
  g_free(s->out_raw);
  g_free(s->packed);
  s->out_raw = s->out = s->packed = nullptr;
  G_OBJECT_CLASS(rux_h264enc_parent_class)->dispose(object);
}

static void rux_h264enc_class_init(RuxH264EncClass *klass)
{
  GObjectClass *g = G_OBJECT_CLASS(klass);
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h264enc_debug, "ruxenc_h264", 0, "BRASOLIN TELECOM H.264 encoder");
  g->set_property = rux_h264enc_set_property;
  g->get_property = rux_h264enc_get_property;
  g->dispose = rux_h264enc_dispose;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  // None of these is a construct property, so GObject does not write the defaults given here into
  // the element. The real starting values come from rux_h264enc_init, and the two have to be kept
  // in step.
  auto uint_prop = [g](guint id, const char *name, const char *nick, const char *blurb, guint lo,
                       guint hi, guint def, GParamFlags flags) {
    g_object_class_install_property(g, id,
                                    g_param_spec_uint(name, nick, blurb, lo, hi, def, flags));
  };
  uint_prop(PROP_BITRATE, "bitrate", "Bitrate", "Target video bitrate (in kbps)", 1, 65535, 384,
            rw);
  uint_prop(PROP_FRAMERATE, "framerate", "Framerate", "Current video framerate", 0, 255, 30, ro);
  uint_prop(PROP_MAX_MBPS, "max-mbps", "Max Mbps", "Maximum allowed dynamic macroblocks per second",
            0, G_MAXUINT32, 0, rw);
  uint_prop(PROP_MAX_STATIC_MBPS, "max-static-mbps", "Max static Mbps",
            "Maximum allowed static macroblocks per second", 0, G_MAXUINT32, 0, rw);
  uint_prop(PROP_INTRARATE, "intrarate", "Intrarate",
            "Number of frames between every intra frame. 0 = disable", 0, 65535, 0, rw);
  uint_prop(PROP_LEVEL, "level", "Level", "Level indicator. 13 = Level 1.3", 1, 255, 13, rw);
  g_object_class_install_property(
      g, PROP_BYTE_STREAM,
      g_param_spec_boolean("byte-stream", "Byte Stream",
                           "Whether to output byte stream (AKA NAL start codes) (H.264 Annex B)",
                           TRUE, rw));
  uint_prop(PROP_QI, "qi", "QI", "Forced quantization parameter for I frames", 12, 51, 23, rw);
  uint_prop(PROP_QP, "qp", "QP",
            "Forced quantization parameter for the first P frame after an I/IDR frame", 12, 51, 23,
            rw);
  uint_prop(PROP_QPLT, "qplt", "QpLT",
            "Forced quantization parameter for the long-term reference frame", 12, 51, 23, rw);
  uint_prop(PROP_QMIN, "qmin", "Qmin", "Minimum quantization parameter", 12, 51, 23, rw);
  uint_prop(PROP_QMAX, "qmax", "Qmax", "Maximum quantization parameter", 12, 51, 51, rw);
  g_object_class_install_property(
      g, PROP_SKIP_FRAMES,
      g_param_spec_boolean("skip-frames", "SkipFrames",
                           "Whether rate control should skip frames to meet target bit rate", TRUE,
                           rw));
  uint_prop(PROP_MAX_BYTES_PER_PACKET, "max-bytes-per-packet", "MaxBytesPerPacket",
            "Max number of bytes per packet generated", 1, 1344, 1344, rw);
  rux_h264enc_signals[SIGNAL_FRAME_SKIPPED] =
      g_signal_new("frame-skipped", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264EncClass, frame_skipped), nullptr, nullptr,
                   g_cclosure_marshal_generic, G_TYPE_NONE, 2, GST_TYPE_BUFFER, GST_TYPE_PAD);
  gst_element_class_set_static_metadata(e, "BRASOLIN TELECOM H.264 encoder", "Encoder/Video",
                                        "H.264 Encoder, SSEx optimized based on Olvara Video",
                                        "BRASOLIN Telecom");
  gst_element_class_add_static_pad_template(e, &sink_template);
  gst_element_class_add_static_pad_template(e, &src_template);
}

static void rux_h264enc_init(RuxH264Enc *s)
{
  s->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  s->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_chain_function(s->sinkpad, rux_h264enc_chain);
  gst_pad_set_event_function(s->sinkpad, rux_h264enc_sink_event);
  gst_pad_set_event_function(s->srcpad, rux_h264enc_src_pad_event);
  // Placement new runs the constructor that GObject's allocation does not, before a pad can
  // deliver a request.
  new (&s->key_limiter) RuxKeyFrameLimiter();
  gst_element_add_pad(GST_ELEMENT(s), s->sinkpad);
  gst_element_add_pad(GST_ELEMENT(s), s->srcpad);
  // The size holds until caps bring the real one. This assignment overwrites the whole struct, so
  // the fields below have to be set after it.
  s->params = H264BPENC_OLV_default_params(352, 288);
  s->params.maxMbps = 0;
  s->params.maxStaticMbps = 0;
  s->params.nalCallback = _nal_cb;
  s->params.nalContext = s;
  s->force_intra = 1; // the first picture is intra
  s->ts_current = s->ts_previous = GST_CLOCK_TIME_NONE;
  s->tables = olv_alg_create(&H264BPENC_OLV_SHARED_IALG, nullptr);
}
