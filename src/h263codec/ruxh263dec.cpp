// ruxdec_h263: decodes one coded H.263 picture per buffer through the decoder codec object
// and pushes one I420 buffer per decoded picture; tracks whether the decoder is "happy".
#include "ruxh263codec.h"

#include "h263codec.h"

#include <gst/video/video.h>

#include <cstring>

GST_DEBUG_CATEGORY_STATIC(rux_h263dec_debug);
#define GST_CAT_DEFAULT rux_h263dec_debug

using namespace kez_h263;

enum { PROP_0, PROP_ERROR_STATE, PROP_HAPPY };

struct RuxH263Dec {
  GstElement parent;
  GstPad *sinkpad, *srcpad;
  H263DecoderInstance *dec;
  gint error_state; // under the object lock
  guint64 buffers_in;
  guint64 pictures_out;
  guint64 lost_packets;
  gint width, height;
  gint aspect_w, aspect_h;
  GstEvent *pending_segment; // held until the source pad has caps
};

struct RuxH263DecClass {
  GstElementClass parent_class;
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h263, variant = (string) itu"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 16, 1280 ], "
                    "height = (int) [ 16, 768 ], framerate = (fraction) [ 0, MAX ]"));

G_DEFINE_TYPE(RuxH263Dec, rux_h263dec, GST_TYPE_ELEMENT)

static RuxH263Dec *self_of(gpointer p)
{
  return reinterpret_cast<RuxH263Dec *>(p);
}

static const char *error_name(int code)
{
  static const char *const names[] = {
      "decoding failed (H263_DEC_ERR_BAD_PSC)",
      "decoding failed (H263_DEC_ERR_BAD_PTYPE)",
      "decoding failed (H263_DEC_ERR_BAD_SOURCE_FORMAT)",
      "decoding failed (H263_DEC_ERR_BAD_OPPTYPE)",
      "decoding failed (H263_DEC_ERR_BAD_MPPTYPE)",
      "decoding failed (H263_DEC_ERR_BAD_CPFMT)",
      "decoding failed (H263_DEC_ERR_NO_GOB_HEADER)",
      "decoding failed (H263_DEC_ERR_BAD_GSC)",
      "decoding failed (H263_DEC_ERR_BAD_GOB_NUMBER)",
      "decoding failed (H263_DEC_ERR_TOO_BIG)",
      "decoding failed (H263_DEC_ERR_BAD_MTYPE)",
      "decoding failed (H263_DEC_ERR_BLOCKLAYER)",
      "decoding failed (H263_DEC_BAD_INTRA_DC)",
      "decoding failed (H263_DEC_ERR_MVD)",
      "decoding failed (H263_DEC_ERR_FEATURE_INCONSISTENT)",
      "decoding failed (H263_DEC_ERR_BAD_SURFACES)",
      "decoding failed (H263_DEC_ERR_MISC)",
      "decoding failed (H263_DEC_ERR_BAD_SURFACES2)",
  };
  if (code >= 1 && code <= 18)
    return names[code - 1];
  if (code == -2)
    return "decoding failed (no decoder created!)";
  if (code == -1)
    return "decoding failed (could not fetch decoder output)";
  return "decoding failed (unknown error code)";
}

static void rux_h263dec_set_state(RuxH263Dec *s, gint state)
{
  GST_OBJECT_LOCK(s);
  s->error_state = state;
  GST_OBJECT_UNLOCK(s);
  g_object_notify(G_OBJECT(s), "error-state");
  g_object_notify(G_OBJECT(s), "happy");
}

static void rux_h263dec_set_property(GObject *object, guint id, const GValue *, GParamSpec *pspec)
{
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void rux_h263dec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxH263Dec *s = self_of(object);
  switch (id) {
  case PROP_ERROR_STATE:
    GST_OBJECT_LOCK(s);
    g_value_set_boolean(value, s->error_state != 0);
    GST_OBJECT_UNLOCK(s);
    break;
  case PROP_HAPPY:
    GST_OBJECT_LOCK(s);
    g_value_set_boolean(value, s->error_state == 0);
    GST_OBJECT_UNLOCK(s);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

// Sets the source caps for a decoded picture; a size other than the sink caps' renegotiates.
static GstFlowReturn rux_h263dec_post_decode_negotiate(RuxH263Dec *s, int w, int h, int a, int b)
{
  if (a <= 0 || b <= 0)
    a = b = 1;
  gint fn = 30, fd = 1;
  if (GstCaps *sink = gst_pad_get_current_caps(s->sinkpad)) {
    const GstStructure *st = gst_caps_get_structure(sink, 0);
    gint n, d;
    if (gst_structure_get_fraction(st, "framerate", &n, &d) && d > 0)
      fn = n, fd = d;
    gst_caps_unref(sink);
  }
  s->width = w;
  s->height = h;
  s->aspect_w = a;
  s->aspect_h = b;
  GstCaps *caps =
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w,
                          "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, fn, fd,
                          "pixel-aspect-ratio", GST_TYPE_FRACTION, a, b, nullptr);
  GstFlowReturn ret = GST_FLOW_OK;
  GstCaps *current = gst_pad_get_current_caps(s->srcpad);
  if (!current || !gst_caps_is_equal(current, caps))
    if (!gst_pad_set_caps(s->srcpad, caps))
      ret = GST_FLOW_NOT_NEGOTIATED;
  if (current)
    gst_caps_unref(current);
  gst_caps_unref(caps);
  if (ret == GST_FLOW_OK && s->pending_segment) {
    gst_pad_push_event(s->srcpad, s->pending_segment);
    s->pending_segment = nullptr;
  }
  return ret;
}

static GstFlowReturn rux_h263dec_push_frame(RuxH263Dec *s, GstBuffer *in, const guint8 *y,
                                            const guint8 *u, const guint8 *v)
{
  const int w = s->width, h = s->height;
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w),
                            static_cast<guint>(h));
  GstBuffer *out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  if (!out) {
    GST_ERROR_OBJECT(s, "Downstream element returned error (%d) in gst_pad_alloc_buffer",
                     GST_FLOW_ERROR);
    return GST_FLOW_ERROR;
  }
  gst_buffer_copy_into(
      out, in, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
      0, static_cast<gsize>(-1));
  GstVideoFrame frame;
  if (gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) {
    const guint8 *src[3] = {y, u, v};
    for (int p = 0; p < 3; p++) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      auto *dst = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      for (int r = 0; r < ph; r++)
        std::memcpy(dst + static_cast<gsize>(r) * stride, src[p] + static_cast<gsize>(r) * pw,
                    static_cast<gsize>(pw));
    }
    gst_video_frame_unmap(&frame);
  }
  s->pictures_out++;
  return gst_pad_push(s->srcpad, out);
}

// The error state a decoding result leaves; returns 0 when the picture may be shown.
static int rux_h263dec_handle_errorstates(RuxH263Dec *s, int r)
{
  if (r == -3) {
    rux_h263dec_set_state(s, 0);
    GST_INFO_OBJECT(s, "The decoder was unhappy. Now it is happy");
    return 0;
  }
  if (r != 0) {
    GST_WARNING_OBJECT(s, "H263DEC: %s", error_name(r));
    if (r >= 1 && r <= 18)
      rux_h263dec_set_state(s, 1);
  }
  return r;
}

static GstFlowReturn rux_h263dec_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH263Dec *s = self_of(parent);
  s->buffers_in++;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  int w = 0, h = 0;
  int32_t par = 0, pa = 0, pb = 0;
  // The activation lock of the codec layer serialises the decoding itself.
  int r = map.size > G_MAXINT ? 10
                              : h263dec_decode(s->dec, map.data, static_cast<int>(map.size), &w, &h,
                                               nullptr, &par, &pa, &pb);
  gst_buffer_unmap(buf, &map);
  GstFlowReturn flow = GST_FLOW_OK;
  r = rux_h263dec_handle_errorstates(s, r);
  if (r == 0 && w > 0 && h > 0) {
    const gsize luma = static_cast<gsize>(w) * h, chroma = static_cast<gsize>(w / 2) * (h / 2);
    auto *y = static_cast<guint8 *>(g_malloc(luma));
    auto *u = static_cast<guint8 *>(g_malloc(chroma + 1));
    auto *v = static_cast<guint8 *>(g_malloc(chroma + 1));
    h263dec_get_picture(s->dec, y, u, v, w, h);
    const GstFlowReturn n = rux_h263dec_post_decode_negotiate(s, w, h, pa, pb);
    if (n == GST_FLOW_OK) {
      GST_OBJECT_LOCK(s);
      const gint state = s->error_state;
      GST_OBJECT_UNLOCK(s);
      if (state == 1 && s->pictures_out == 0) {
        GST_WARNING_OBJECT(s,
                           "No first frame, and errorstate=TRUE. Not displaying frame. "
                           "buf_in_count = %" G_GUINT64_FORMAT,
                           s->buffers_in);
        // Nothing can be shown until a refreshed picture comes: said again with every picture
        // held back, so that a request for it (or the answer) lost on the way is made again.
        rux_h263dec_set_state(s, 1);
      } else
        flow = rux_h263dec_push_frame(s, buf, y, u, v);
    } else {
      GST_WARNING_OBJECT(s, "Post decode negotiation failed. (returned %d)", n);
      flow = n;
    }
    g_free(y);
    g_free(u);
    g_free(v);
  }
  gst_buffer_unref(buf);
  if (flow != GST_FLOW_OK)
    GST_WARNING_OBJECT(s, "decoder returning %d", flow);
  return flow;
}

// Nothing is stored: the output caps are made after decoding.
static gboolean rux_h263dec_sink_set_caps(GstCaps *caps)
{
  g_return_val_if_fail(caps, FALSE);
  return gst_caps_get_size(caps) > 0 &&
         gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h263");
}

static gboolean rux_h263dec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH263Dec *s = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h263dec_sink_set_caps(caps);
    gst_event_unref(event);
    return ok;
  }
  case GST_EVENT_GAP:
    // What the depayloader makes of a packet the jitter buffer gave up on.
    if (s->buffers_in > 0) {
      s->lost_packets++;
      GST_INFO_OBJECT(
          s, "detected lost packet. Total of lost packets since beginning: %" G_GUINT64_FORMAT,
          s->lost_packets);
      rux_h263dec_set_state(s, 1);
    }
    gst_event_unref(event);
    return TRUE;
  case GST_EVENT_SEGMENT:
    // Caps come with the first picture; a segment must not overtake them.
    if (!gst_pad_has_current_caps(s->srcpad)) {
      gst_event_replace(&s->pending_segment, event);
      gst_event_unref(event);
      return TRUE;
    }
    return gst_pad_event_default(pad, parent, event);
  default:
    return gst_pad_event_default(pad, parent, event);
  }
}

static GstStateChangeReturn rux_h263dec_change_state(GstElement *element, GstStateChange transition)
{
  RuxH263Dec *s = self_of(element);
  auto reset = [s] {
    GST_OBJECT_LOCK(s);
    s->error_state = 0;
    GST_OBJECT_UNLOCK(s);
    s->buffers_in = 0;
    s->pictures_out = 0;
  };
  if (transition == GST_STATE_CHANGE_READY_TO_NULL)
    reset();
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_h263dec_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY)
    reset();
  return ret;
}

// May run more than once: the codec is gone after the first.
static void rux_h263dec_dispose(GObject *object)
{
  RuxH263Dec *s = self_of(object);
  g_mutex_lock(&rux_h263_codec_lock);
  h263codec_delete(s->dec);
  g_mutex_unlock(&rux_h263_codec_lock);
  s->dec = nullptr;
  gst_event_replace(&s->pending_segment, nullptr);
  G_OBJECT_CLASS(rux_h263dec_parent_class)->dispose(object);
}

static void rux_h263dec_class_init(RuxH263DecClass *klass)
{
  GObjectClass *g = G_OBJECT_CLASS(klass);
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h263dec_debug, "ruxdec_h263", 0, "BRASOLIN TELECOM H.263 decoder");
  g->set_property = rux_h263dec_set_property;
  g->get_property = rux_h263dec_get_property;
  g->dispose = rux_h263dec_dispose;
  e->change_state = rux_h263dec_change_state;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(g, PROP_ERROR_STATE,
                                  g_param_spec_boolean("error-state", "Describe: error-state",
                                                       "Details about: error-state", FALSE, ro));
  g_object_class_install_property(
      g, PROP_HAPPY,
      g_param_spec_boolean(
          "happy", "Indicates wheter or not the decoder is happy with the current decoding state",
          "Will be set to false if I-frame updates are needed, or decoding failed more "
          "fundamentally.",
          TRUE, ro));
  gst_element_class_add_static_pad_template(e, &sink_template);
  gst_element_class_add_static_pad_template(e, &src_template);
  gst_element_class_set_static_metadata(e, "BRASOLIN TELECOM H.263 decoder", "Decoder/Video",
                                        "H.263 Decoder", "BRASOLIN Telecom");
}

static void rux_h263dec_init(RuxH263Dec *s)
{
  s->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  s->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_chain_function(s->sinkpad, rux_h263dec_chain);
  gst_pad_set_event_function(s->sinkpad, rux_h263dec_sink_event);
  gst_element_add_pad(GST_ELEMENT(s), s->sinkpad);
  gst_element_add_pad(GST_ELEMENT(s), s->srcpad);
  s->width = s->height = -1;
  s->aspect_w = s->aspect_h = -1;
  g_mutex_lock(&rux_h263_codec_lock);
  s->dec = h263dec_create();
  g_mutex_unlock(&rux_h263_codec_lock);
}
