// ruxenc_h263: codes each I420 buffer into one H.263 (or H.263-1998) picture through the
// encoder codec object and pushes the whole coded picture as one buffer.
#include "ruxh263codec.h"

#include "h263codec.h"
#include "h263enc.h"

#include <gst/video/video.h>

#include <cstring>

GST_DEBUG_CATEGORY_STATIC(rux_h263enc_debug);
#define GST_CAT_DEFAULT rux_h263enc_debug

using namespace kez_h263;

enum {
  PROP_0,
  PROP_PLUSTYPE,
  PROP_BITRATE,
  PROP_FRAMERATE,
  PROP_FORCED_INTRA_PERIOD,
  PROP_RATECONTROL_MODE,
  PROP_TARGET_MPI,
  PROP_FIXED_QUANT,
  PROP_TARGET_BUFFER_LEVEL,
  PROP_MIN_Q,
  PROP_MAX_Q,
  PROP_GOB_EVERY = 12,
};

struct RuxH263Enc {
  GstElement parent;
  GstPad *sinkpad, *srcpad;
  GMutex lock; // the private state below, between property writes and the streaming thread
  H263EncoderInstance *enc;
  h263enc_dynamic_params params;
  guint bitrate;   // bit/s
  guint framerate; // pictures per second
  guint caps_rate; // the sink caps' pictures per second, 0 when unknown
  gint width, height;
  gboolean restart;
  GstClockTime stamps[4]; // newest first
  guint since_restart;
  gboolean plustype;
};

struct RuxH263EncClass {
  GstElementClass parent_class;
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 16, 1280 ], "
                    "height = (int) [ 16, 768 ], framerate = (fraction) [ 0, MAX ]"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h263, variant = (string) itu, h263version = (string) { h263, h263p "
                    "}, width = (int) [ 16, 1280 ], height = (int) [ 16, 768 ], "
                    "framerate = (fraction) [ 0, MAX ]"));

G_DEFINE_TYPE(RuxH263Enc, rux_h263enc, GST_TYPE_ELEMENT)

static RuxH263Enc *self_of(gpointer p)
{
  return reinterpret_cast<RuxH263Enc *>(p);
}

// Bits per picture = bitrate / frame rate; caps below one picture a second count as one.
static void update_bpp(RuxH263Enc *s)
{
  const guint64 bpp = s->bitrate / (s->framerate ? s->framerate : 1);
  s->params.bits_per_picture = static_cast<gint32>(MIN(bpp, static_cast<guint64>(G_MAXINT32)));
}

static void rux_h263enc_set_property(GObject *object, guint id, const GValue *value,
                                     GParamSpec *pspec)
{
  RuxH263Enc *s = self_of(object);
  bool plustype_refused = false;
  g_mutex_lock(&s->lock);
  switch (id) {
  case PROP_PLUSTYPE: {
    GstState state = GST_STATE_NULL;
    gst_element_get_state(GST_ELEMENT(s), &state, nullptr, GST_SECOND);
    if (state == GST_STATE_NULL)
      s->plustype = g_value_get_boolean(value);
    else
      plustype_refused = true;
    break;
  }
  case PROP_BITRATE:
    s->bitrate = g_value_get_uint(value) * 1000;
    update_bpp(s);
    break;
  case PROP_FORCED_INTRA_PERIOD:
    s->params.forced_intra_period = g_value_get_int(value);
    break;
  case PROP_RATECONTROL_MODE:
    s->params.ratecontrol_mode = g_value_get_int(value);
    break;
  case PROP_TARGET_MPI:
    s->params.target_mpi = g_value_get_int(value);
    break;
  case PROP_FIXED_QUANT:
    s->params.fixed_quant = g_value_get_int(value);
    break;
  case PROP_TARGET_BUFFER_LEVEL:
    s->params.target_buffer_level = g_value_get_int(value);
    break;
  case PROP_MIN_Q:
    s->params.min_q = g_value_get_int(value);
    break;
  case PROP_MAX_Q:
    s->params.max_q = g_value_get_int(value);
    break;
  case PROP_GOB_EVERY:
    s->params.gob_every = g_value_get_int(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  h263enc_set_params(s->enc, &s->params);
  s->restart = TRUE;
  g_mutex_unlock(&s->lock);
  if (plustype_refused)
    GST_WARNING_OBJECT(s, "Cannot reconfigure 'plustype' for H.263 encoder unless in NULL state.");
}

static void rux_h263enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxH263Enc *s = self_of(object);
  g_mutex_lock(&s->lock);
  h263enc_get_params(s->enc, &s->params);
  switch (id) {
  case PROP_PLUSTYPE:
    g_value_set_boolean(value, s->plustype);
    break;
  case PROP_BITRATE:
    g_value_set_uint(value, s->bitrate / 1000);
    break;
  case PROP_FRAMERATE:
    g_value_set_uint(value, s->framerate);
    break;
  case PROP_FORCED_INTRA_PERIOD:
    g_value_set_int(value, s->params.forced_intra_period);
    break;
  case PROP_RATECONTROL_MODE:
    g_value_set_int(value, s->params.ratecontrol_mode);
    break;
  case PROP_TARGET_MPI:
    g_value_set_int(value, s->params.target_mpi);
    break;
  case PROP_FIXED_QUANT:
    g_value_set_int(value, s->params.fixed_quant);
    break;
  case PROP_TARGET_BUFFER_LEVEL:
    g_value_set_int(value, s->params.target_buffer_level);
    break;
  case PROP_MIN_Q:
    g_value_set_int(value, s->params.min_q);
    break;
  case PROP_MAX_Q:
    g_value_set_int(value, s->params.max_q);
    break;
  case PROP_GOB_EVERY:
    g_value_set_int(value, s->params.gob_every);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&s->lock);
}

static gboolean rux_h263enc_sink_set_caps(RuxH263Enc *s, GstCaps *caps)
{
  g_return_val_if_fail(caps, FALSE);
  g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
    return FALSE;
  const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  g_mutex_lock(&s->lock);
  const gboolean plus = s->plustype;
  const int max_w = plus ? 1280 : 704, max_h = plus ? 768 : 576;
  // Sizes the core would refuse picture by picture are refused here, once.
  const bool standard = h263_source_format(w, h) != 7;
  if (w > max_w || h > max_h || (!standard && (!plus || (w & 3) || (h & 3)))) {
    g_mutex_unlock(&s->lock);
    GST_ELEMENT_WARNING(s, STREAM, FORMAT, (nullptr),
                        ("%dx%d: %s", w, h, h263enc_error_name(H263_ENC_ERR_CPF_NOT_ALLOWED)));
    return FALSE;
  }
  s->width = w;
  s->height = h;
  const int n = GST_VIDEO_INFO_FPS_N(&info), d = GST_VIDEO_INFO_FPS_D(&info);
  s->framerate = d > 0 && n > 0 ? static_cast<guint>(n / d) : 0;
  s->caps_rate = s->framerate;
  update_bpp(s);
  h263enc_set_params(s->enc, &s->params);
  g_mutex_unlock(&s->lock);
  GstCaps *out =
      gst_caps_new_simple("video/x-h263", "variant", G_TYPE_STRING, "itu", "h263version",
                          G_TYPE_STRING, plus ? "h263p" : "h263", "width", G_TYPE_INT, w, "height",
                          G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, n, d > 0 ? d : 1, nullptr);
  const gboolean ok = gst_pad_set_caps(s->srcpad, out);
  gst_caps_unref(out);
  return ok;
}

static gboolean rux_h263enc_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH263Enc *s = self_of(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h263enc_sink_set_caps(s, caps);
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

static void reestimate_rate(RuxH263Enc *s)
{
  for (const GstClockTime t : s->stamps)
    if (!GST_CLOCK_TIME_IS_VALID(t))
      return;
  const gint64 d =
      (static_cast<gint64>(s->stamps[0]) - static_cast<gint64>(s->stamps[3])) / 1000000;
  const float rate = static_cast<float>(3000.0L / (static_cast<long double>(d) + 1e-8L));
  GST_LOG_OBJECT(s, "current instantaneous framerate into encoder: %f", rate);
  const float f = static_cast<float>(s->framerate);
  if (0.7f * f > rate || rate > 1.1f * f) {
    // At most 30, or the caps' rate when that is higher: a 60 fps source whose timestamps
    // once stalled would otherwise stay at 30, at twice the bits per picture.
    const float top = static_cast<float>(MAX(30u, s->caps_rate));
    const float r = rate < 2 ? 2 : (rate > top ? top : rate);
    GST_LOG_OBJECT(s, "updating encoder with re-estimate framerate: %f (was: %d)", r, s->framerate);
    const guint was = s->framerate;
    s->framerate = static_cast<guint>(r);
    // New parameters restart the rate control's budget: not again for the same rate, which
    // a rate beyond the bound would otherwise do with every picture.
    if (s->framerate != was) {
      update_bpp(s);
      h263enc_set_params(s->enc, &s->params);
    }
  }
}

static GstFlowReturn rux_h263enc_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH263Enc *s = self_of(parent);
  g_mutex_lock(&s->lock);
  for (int i = 3; i > 0; i--)
    s->stamps[i] = s->stamps[i - 1];
  s->stamps[0] = GST_BUFFER_PTS(buf);
  reestimate_rate(s);
  const int w = s->width, h = s->height;
  const gsize need = static_cast<gsize>(w) * h + 2 * static_cast<gsize>(w / 2) * (h / 2);
  if (w <= 0 || h <= 0 || gst_buffer_get_size(buf) < need) {
    g_mutex_unlock(&s->lock);
    GST_WARNING_OBJECT(s,
                       "GST_BUFFER_SIZE(buf) = %" G_GSIZE_FORMAT
                       ", a picture needs %" G_GSIZE_FORMAT "; dropped",
                       gst_buffer_get_size(buf), need);
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  // The core wants planes with stride = width; GStreamer's I420 rows may be padded.
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w),
                            static_cast<guint>(h));
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) {
    g_mutex_unlock(&s->lock);
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  guint8 *packed = static_cast<guint8 *>(g_malloc(need));
  const int cw = w / 2, ch = h / 2;
  guint8 *planes[3] = {packed, packed + static_cast<gsize>(w) * h,
                       packed + static_cast<gsize>(w) * h + static_cast<gsize>(cw) * ch};
  for (int p = 0; p < 3; p++) {
    const int pw = p ? cw : w, ph = p ? ch : h;
    const auto *src = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int y = 0; y < ph; y++)
      std::memcpy(planes[p] + static_cast<gsize>(y) * pw, src + static_cast<gsize>(y) * stride,
                  static_cast<gsize>(pw));
  }
  gst_video_frame_unmap(&frame);
  if (s->restart || s->since_restart > static_cast<guint>(s->params.forced_intra_period)) {
    h263enc_restart(s->enc);
    s->restart = FALSE;
    s->since_restart = 0;
  }
  guint8 *bits = nullptr;
  int bytes = 0;
  const int r = h263enc_encode(s->enc, w, h, planes[0], planes[1], planes[2], &bits, &bytes);
  g_mutex_unlock(&s->lock);
  g_free(packed);
  GstFlowReturn flow = GST_FLOW_OK;
  if (r != 0) {
    // The picture is lost; the element keeps running.
    GST_ELEMENT_WARNING(s, STREAM, ENCODE, (nullptr), ("H263ENC: %s", h263enc_error_name(r)));
  } else if (bytes == 0) {
    GST_DEBUG_OBJECT(s, "H.263 encoder produced bitstream of zero length. Not pushing buffer.");
  } else {
    GstBuffer *out = gst_buffer_new_allocate(nullptr, static_cast<gsize>(bytes), nullptr);
    gst_buffer_fill(out, 0, bits, static_cast<gsize>(bytes));
    gst_buffer_copy_into(
        out, buf,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
        static_cast<gsize>(-1));
    flow = gst_pad_push(s->srcpad, out);
    if (flow != GST_FLOW_OK) {
      GST_WARNING_OBJECT(s, "gst_pad_push returned %s. padname = %s", gst_flow_get_name(flow),
                         GST_PAD_NAME(s->srcpad));
    } else {
      g_mutex_lock(&s->lock);
      s->since_restart++;
      g_mutex_unlock(&s->lock);
    }
    if (flow == GST_FLOW_FLUSHING && GST_STATE(s) != GST_STATE_PLAYING) {
      GST_WARNING_OBJECT(s, "not in PLAYING while pushing out a buffer. Assuming shutdown, and "
                            "returning gracefully");
      flow = GST_FLOW_OK;
    }
  }
  std::free(bits);
  gst_buffer_unref(buf);
  return flow;
}

static gboolean rux_h263enc_src_pad_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH263Enc *s = self_of(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "rtcp-pli")) {
    GST_INFO_OBJECT(s, "Received PLI. Will force intra...");
    g_mutex_lock(&s->lock);
    s->restart = TRUE;
    g_mutex_unlock(&s->lock);
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

static GstStateChangeReturn rux_h263enc_change_state(GstElement *element, GstStateChange transition)
{
  RuxH263Enc *s = self_of(element);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    g_mutex_lock(&s->lock);
    s->since_restart = 0;
    if (s->enc) {
      g_mutex_lock(&rux_h263_codec_lock);
      h263codec_delete(s->enc);
      g_mutex_unlock(&rux_h263_codec_lock);
      s->enc = nullptr;
      GST_DEBUG_OBJECT(s, "H.263 encoder destroyed.");
    }
    g_mutex_unlock(&s->lock);
  }
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_h263enc_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    g_mutex_lock(&s->lock);
    s->since_restart = 0;
    g_assert(s->enc == nullptr);
    g_mutex_lock(&rux_h263_codec_lock);
    s->enc = h263enc_create(s->plustype);
    g_mutex_unlock(&rux_h263_codec_lock);
    h263enc_set_params(s->enc, &s->params);
    s->restart = TRUE;
    g_mutex_unlock(&s->lock);
    if (!s->enc) {
      GST_ELEMENT_ERROR(s, LIBRARY, INIT, (nullptr), ("the H.263 encoder could not be created"));
      return GST_STATE_CHANGE_FAILURE;
    }
    GST_DEBUG_OBJECT(s, "H.263 encoder created, with plustype = %d", s->plustype);
  }
  return ret;
}

// May run more than once: the codec is gone after the first.
static void rux_h263enc_dispose(GObject *object)
{
  RuxH263Enc *s = self_of(object);
  if (s->enc) {
    g_mutex_lock(&rux_h263_codec_lock);
    h263codec_delete(s->enc);
    g_mutex_unlock(&rux_h263_codec_lock);
    s->enc = nullptr;
  }
  G_OBJECT_CLASS(rux_h263enc_parent_class)->dispose(object);
}

static void rux_h263enc_finalize(GObject *object)
{
  RuxH263Enc *s = self_of(object);
  g_mutex_clear(&s->lock);
  G_OBJECT_CLASS(rux_h263enc_parent_class)->finalize(object);
}

static void rux_h263enc_class_init(RuxH263EncClass *klass)
{
  GObjectClass *g = G_OBJECT_CLASS(klass);
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h263enc_debug, "ruxenc_h263", 0, "BRASOLIN TELECOM H.263 encoder");
  g->set_property = rux_h263enc_set_property;
  g->get_property = rux_h263enc_get_property;
  g->dispose = rux_h263enc_dispose;
  g->finalize = rux_h263enc_finalize;
  e->change_state = rux_h263enc_change_state;
  // Names with '_' are not canonical, so GLib keeps its own copy of each name.
  const auto rw =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  g_object_class_install_property(
      g, PROP_PLUSTYPE,
      g_param_spec_boolean("plustype", "Plustype",
                           "Toggles using H.263-1998 (a.k.a. H.263+). Default false.", FALSE, rw));
  g_object_class_install_property(g, PROP_BITRATE,
                                  g_param_spec_uint("bitrate", "Bitrate",
                                                    "Target bitrate (in kbits/second)", 1,
                                                    G_MAXUINT, 384, rw));
  g_object_class_install_property(
      g, PROP_FRAMERATE,
      g_param_spec_uint("framerate", "Framerate", "Current video framerate", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(g, PROP_RATECONTROL_MODE,
                                  g_param_spec_int("ratecontrol_mode", "Ratecontrol_mode",
                                                   "Toggles ratecontrol on(1) / off(0). Default 1.",
                                                   0, 1, 1, rw));
  g_object_class_install_property(
      g, PROP_FORCED_INTRA_PERIOD,
      g_param_spec_int("forced_intra_period", "Forced intra period",
                       "Specifies the maximum number of frames between full intra-coded frames.", 0,
                       G_MAXINT, 132, rw));
  g_object_class_install_property(
      g, PROP_TARGET_MPI,
      g_param_spec_int("target_mpi", "Target_MPI",
                       "Target picture frame rate fraction (e.g. 30 / target_mpi) (default=1)", 1,
                       4, 1, rw));
  g_object_class_install_property(g, PROP_FIXED_QUANT,
                                  g_param_spec_int("fixed_quant", "Fixed_quant",
                                                   "Specifies a fixed quantization level.", 1, 31,
                                                   20, rw));
  g_object_class_install_property(g, PROP_TARGET_BUFFER_LEVEL,
                                  g_param_spec_int("target_buffer_level", "Target_buffer_level",
                                                   "The target bit buffer level (?).", 1, 2, 2,
                                                   rw));
  g_object_class_install_property(
      g, PROP_MIN_Q,
      g_param_spec_int("min_q", "Min_q", "Minimum quantization parameter to use.", 1, 31, 1, rw));
  g_object_class_install_property(
      g, PROP_MAX_Q,
      g_param_spec_int("max_q", "Max_q", "Maximum quantization parameter to use.", 1, 31, 31, rw));
  g_object_class_install_property(
      g, PROP_GOB_EVERY,
      g_param_spec_int("gob_every", "GOB_every",
                       "Group of blocks - specifies the number of lines in a GOB.", 1, 4, 2, rw));
  gst_element_class_add_static_pad_template(e, &sink_template);
  gst_element_class_add_static_pad_template(e, &src_template);
  gst_element_class_set_static_metadata(e, "BRASOLIN TELECOM H.263 encoder", "Encoder/Video",
                                        "H.263 Encoder", "BRASOLIN Telecom");
}

static void rux_h263enc_init(RuxH263Enc *s)
{
  g_mutex_init(&s->lock);
  s->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  s->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(s->srcpad, rux_h263enc_src_pad_event);
  gst_pad_set_event_function(s->sinkpad, rux_h263enc_sink_event);
  gst_pad_set_chain_function(s->sinkpad, rux_h263enc_chain);
  gst_element_add_pad(GST_ELEMENT(s), s->sinkpad);
  gst_element_add_pad(GST_ELEMENT(s), s->srcpad);
  s->restart = TRUE;
  s->since_restart = 0;
  for (GstClockTime &t : s->stamps)
    t = GST_CLOCK_TIME_NONE;
  s->params = h263enc_initial_params();
  s->bitrate = 256000;
  s->framerate = 30;
  update_bpp(s);
}
