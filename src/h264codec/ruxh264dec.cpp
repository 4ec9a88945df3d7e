// ruxdec_h264: feeds H.264 NAL units to the Olvara Video baseline decoder and pushes every
// finished picture as I420; "error-state" and "happy" tell the call whether a fresh intra
// picture is needed.
#include "ruxh264codec.h"

#include "gstruxh264decb.h"
#include "gstruxh264fractal.h"
#include "h264dec_ialg.h"

#include <gst/video/video.h>

#include <cstring>

GST_DEBUG_CATEGORY_STATIC(rux_h264dec_debug);
#define GST_CAT_DEFAULT rux_h264dec_debug

enum { PROP_0, PROP_ERROR_STATE, PROP_HAPPY };

struct RuxH264Dec {
  GstElement parent;
  GstPad *sinkpad, *srcpad;
  IALG_Handle tables;
  IALG_Handle dec;
  H264BPDEC_Params params;
  H264BPDEC_Status status;
  // Under the object lock.
  gboolean error_state;
  guint64 buffers_in;
  guint64 pictures_out;
  guint64 lost_packets;
  // Output format last negotiated.
  gint width, height;
  guint32 num_units_in_tick, time_scale;
  gint par_n, par_d;
  gint overscan;
  GstEvent *pending_segment; // held until the source pad has caps
  GstBuffer *current_in;
  GstBuffer *last_in; // flags and times of the last input, for a picture finished at EOS
  GstFlowReturn flow;
};

struct RuxH264DecClass {
  GstElementClass parent_class;
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, width = (int) [ 16, 1280 ], height = (int) [ 16, 768 ], "
                    "framerate = (fraction) [ 0, MAX ], stream-format = (string) byte-stream, "
                    "alignment = (string) { nal, au }"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 16, 1280 ], "
                    "height = (int) [ 16, 768 ], framerate = (fraction) [ 0, MAX ]"));

G_DEFINE_TYPE(RuxH264Dec, rux_h264dec, GST_TYPE_ELEMENT)

static RuxH264Dec *self_of(gpointer p)
{
  return reinterpret_cast<RuxH264Dec *>(p);
}

static void set_error_state(RuxH264Dec *s, gboolean value)
{
  GST_OBJECT_LOCK(s);
  s->error_state = value;
  GST_OBJECT_UNLOCK(s);
  rux_h264decb_notify_state(GST_ELEMENT(s));
}

static gboolean error_state_of(RuxH264Dec *s)
{
  GST_OBJECT_LOCK(s);
  const gboolean v = s->error_state;
  GST_OBJECT_UNLOCK(s);
  return v;
}

static void rux_h264dec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxH264Dec *s = self_of(object);
  switch (id) {
  case PROP_ERROR_STATE:
    g_value_set_boolean(value, error_state_of(s));
    break;
  case PROP_HAPPY:
    g_value_set_boolean(value, !error_state_of(s));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

static GstFlowReturn negotiate(RuxH264Dec *s, const H264BPDEC_Picture &pic)
{
  if (pic.width == s->width && pic.height == s->height && pic.sar_width == s->par_n &&
      pic.sar_height == s->par_d && pic.num_units_in_tick == s->num_units_in_tick &&
      pic.time_scale == s->time_scale && pic.overscan_appropriate_flag == s->overscan &&
      gst_pad_has_current_caps(s->srcpad))
    return GST_FLOW_OK;
  gint fn = 30, fd = 1;
  if (GstCaps *sink = gst_pad_get_current_caps(s->sinkpad)) {
    const GstStructure *st = gst_caps_get_structure(sink, 0);
    gint n, d;
    if (st && gst_structure_get_fraction(st, "framerate", &n, &d) && d > 0)
      fn = n, fd = d;
    gst_caps_unref(sink);
  }
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, pic.width, "height", G_TYPE_INT, pic.height,
                                      "framerate", GST_TYPE_FRACTION, fn, fd, nullptr);
  if (pic.sar_width > 0 && pic.sar_height > 0)
    gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, pic.sar_width,
                        pic.sar_height, nullptr);
  const gboolean ok = gst_pad_set_caps(s->srcpad, caps);
  gst_caps_unref(caps);
  if (!ok)
    return GST_FLOW_NOT_NEGOTIATED;
  s->width = pic.width;
  s->height = pic.height;
  s->par_n = pic.sar_width;
  s->par_d = pic.sar_height;
  s->num_units_in_tick = pic.num_units_in_tick;
  s->time_scale = pic.time_scale;
  s->overscan = pic.overscan_appropriate_flag;
  if (s->pending_segment) {
    gst_pad_push_event(s->srcpad, s->pending_segment);
    s->pending_segment = nullptr;
  }
  return GST_FLOW_OK;
}

static GstFlowReturn rux_h264dec_push_frame(RuxH264Dec *s, const H264BPDEC_Picture &pic)
{
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(pic.width),
                            static_cast<guint>(pic.height));
  GstBuffer *out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  if (!out) {
    GST_WARNING_OBJECT(s, "Downstream element returned error (%d) in gst_pad_alloc_buffer",
                       GST_FLOW_ERROR);
    return GST_FLOW_ERROR;
  }
  gst_buffer_copy_into(
      out, s->current_in,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
      static_cast<gsize>(-1));
  GstVideoFrame frame;
  if (gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) {
    const uint8_t *src[3] = {pic.y, pic.cb, pic.cr};
    const int strides[3] = {pic.luma_stride, pic.chroma_stride, pic.chroma_stride};
    for (int p = 0; p < 3; p++) {
      const int w = static_cast<int>(GST_VIDEO_FRAME_COMP_WIDTH(&frame, p));
      const int h = static_cast<int>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p));
      auto *dst = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      const int ds = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      for (int r = 0; r < h; r++)
        std::memcpy(dst + static_cast<gsize>(r) * ds, src[p] + static_cast<gsize>(r) * strides[p],
                    static_cast<gsize>(w));
    }
    gst_video_frame_unmap(&frame);
  }
  GST_OBJECT_LOCK(s);
  s->pictures_out++;
  GST_OBJECT_UNLOCK(s);
  return gst_pad_push(s->srcpad, out);
}

// Every picture the decoder has ready after one NAL unit.
static void take_pictures(RuxH264Dec *s)
{
  for (;;) {
    H264BPDEC_Picture pic = {};
    pic.size = sizeof(pic);
    pic.immediate = 1;
    olv_alg_control(s->dec, H264BPDEC_GET_PICTURE, &pic);
    if (!pic.returned) {
      GST_DEBUG_OBJECT(s, "Waiting for complete frame");
      return;
    }
    GST_INFO_OBJECT(s, "Decoded frame %d, %d bits, all macroblocks in frame decoded correct: %d",
                    s->status.pictures, s->status.nal_bits, pic.complete);
    if (s->status.slice_type == 2)
      GST_INFO_OBJECT(s,
                      "An I-slice was found in frame %d \n AllMBsCorrectlyDecoded: %d \n "
                      "OverscanAppropriate: %d \n VideoFullRangeFlag: %d \n Frame size (w x h): "
                      "%d x %d \n Pixel aspect(w x h): %d / %d \n Framerate: %d / %d",
                      s->status.pictures, pic.complete, pic.overscan_appropriate_flag,
                      pic.video_full_range_flag, pic.width, pic.height, pic.sar_width,
                      pic.sar_height, static_cast<int>(pic.time_scale),
                      static_cast<int>(pic.num_units_in_tick));
    if (s->status.slice_type == 2 && pic.complete && error_state_of(s)) {
      set_error_state(s, FALSE);
      GST_INFO_OBJECT(s, "The decoder was unhappy. Now it is happy");
    }
    if (s->flow != GST_FLOW_OK)
      continue; // drain the decoder, push nothing more
    const GstFlowReturn n = negotiate(s, pic);
    if (n != GST_FLOW_OK) {
      GST_WARNING_OBJECT(s, "Post H264BPDEC_decode negotiation failed.");
      s->flow = n;
      continue;
    }
    GST_OBJECT_LOCK(s);
    const gboolean error = s->error_state;
    const guint64 pushed = s->pictures_out, received = s->buffers_in;
    GST_OBJECT_UNLOCK(s);
    if (!error) {
      s->flow = rux_h264dec_push_frame(s, pic);
    } else if (pushed == 0) {
      GST_WARNING_OBJECT(s,
                         "No first frame, and error-state=TRUE. Not displaying. buf_in_count = "
                         "%" G_GUINT64_FORMAT,
                         received);
    } else {
      GST_WARNING_OBJECT(s, "forced to show incomplete frame. buf_in_count = %" G_GUINT64_FORMAT,
                         received);
      s->flow = rux_h264dec_push_frame(s, pic);
    }
  }
}

static void decode_unit(const guint8 *data, gsize size, guint start_len, gpointer user)
{
  RuxH264Dec *s = self_of(user);
  const int32_t r = size > G_MAXINT32
                        ? OLV_BPDEC_ERR_INSUFFICIENT_BITS
                        : olv_alg_process_dec(s->dec, data, static_cast<int32_t>(size));
  if (r != 0) {
    set_error_state(s, TRUE);
    if (r >= OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_REFERENCED &&
        r <= OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_ID)
      GST_DEBUG_OBJECT(s, "H264BPDEC_decode failed (code = %s).", olv_bpdec_error_name(r));
    else
      GST_WARNING_OBJECT(s, "H264BPDEC_decode failed (code = %s).", olv_bpdec_error_name(r));
  }
  GST_DEBUG_OBJECT(s, "NAL Unit decoded (%d bytes (%d start code))",
                   static_cast<int>(size + start_len), static_cast<int>(start_len));
  olv_alg_control(s->dec, H264BPDEC_GET_STATUS, &s->status);
  take_pictures(s);
}

static GstFlowReturn rux_h264dec_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH264Dec *s = self_of(parent);
  GST_OBJECT_LOCK(s);
  s->buffers_in++;
  GST_OBJECT_UNLOCK(s);
  if (!s->dec) {
    GST_ELEMENT_ERROR(s, LIBRARY, INIT, (nullptr), ("the H.264 decoder could not be created"));
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  s->current_in = buf;
  s->flow = GST_FLOW_OK;
  rux_h264decb_split_nal_units(map.data, map.size, decode_unit, s);
  gst_buffer_unmap(buf, &map);
  s->current_in = nullptr;
  if (!s->last_in)
    s->last_in = gst_buffer_new();
  gst_buffer_copy_into(
      s->last_in, buf,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
      static_cast<gsize>(-1));
  rux_h264decb_notify_state(GST_ELEMENT(s));
  gst_buffer_unref(buf);
  if (s->flow != GST_FLOW_OK)
    GST_WARNING_OBJECT(s, "decoder returning %d", s->flow);
  return s->flow;
}

// The output caps are made from the first decoded picture; the sink caps are only checked.
static gboolean rux_h264dec_sink_set_caps(GstCaps *caps)
{
  if (!caps || !gst_caps_is_fixed(caps))
    return FALSE;
  return gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
}

static gboolean rux_h264dec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264Dec *s = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS: {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h264dec_sink_set_caps(caps);
    gst_event_unref(event);
    return ok;
  }
  case GST_EVENT_GAP: {
    // What the depayloader makes of a packet the jitter buffer gave up on.
    GST_OBJECT_LOCK(s);
    const bool counted = s->buffers_in > 0;
    guint64 lost = s->lost_packets;
    if (counted)
      lost = ++s->lost_packets;
    GST_OBJECT_UNLOCK(s);
    if (counted) {
      GST_INFO_OBJECT(
          s, "detected lost packet. Total of lost packets since beginning: %" G_GUINT64_FORMAT,
          lost);
      set_error_state(s, TRUE);
    }
    gst_event_unref(event);
    return TRUE;
  }
  case GST_EVENT_EOS:
    // An end-of-stream unit finishes a picture whose last slices never came, so it is shown
    // before EOS instead of being lost; it carries the last input's times.
    if (s->dec && s->last_in) {
      static const guint8 end_of_stream[] = {0x0b};
      s->current_in = s->last_in;
      s->flow = GST_FLOW_OK;
      decode_unit(end_of_stream, sizeof end_of_stream, 3, s);
      s->current_in = nullptr;
      gst_buffer_replace(&s->last_in, nullptr);
    }
    return gst_pad_event_default(pad, parent, event);
  case GST_EVENT_FLUSH_STOP:
    gst_buffer_replace(&s->last_in, nullptr);
    return gst_pad_event_default(pad, parent, event);
  case GST_EVENT_SEGMENT:
    // Caps come with the first picture; the segment follows them.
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

static GstStateChangeReturn rux_h264dec_change_state(GstElement *element, GstStateChange t)
{
  RuxH264Dec *s = self_of(element);
  auto reset = [s] {
    GST_OBJECT_LOCK(s);
    s->error_state = FALSE;
    s->buffers_in = 0;
    s->pictures_out = 0;
    GST_OBJECT_UNLOCK(s);
  };
  if (t == GST_STATE_CHANGE_READY_TO_NULL)
    reset();
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_h264dec_parent_class)->change_state(element, t);
  if (t == GST_STATE_CHANGE_NULL_TO_READY)
    reset();
  return ret;
}

static void rux_h264dec_dispose(GObject *object)
{
  RuxH264Dec *s = self_of(object);
  olv_alg_delete(s->dec);
  s->dec = nullptr;
  olv_alg_delete(s->tables);
  s->tables = nullptr;
  gst_event_replace(&s->pending_segment, nullptr);
  gst_buffer_replace(&s->last_in, nullptr);
  G_OBJECT_CLASS(rux_h264dec_parent_class)->dispose(object);
}

static void rux_h264dec_class_init(RuxH264DecClass *klass)
{
  GObjectClass *g = G_OBJECT_CLASS(klass);
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h264dec_debug, "ruxdec_h264", 0, "BRASOLIN TELECOM H.264 decoder");
  g->get_property = rux_h264dec_get_property;
  g->dispose = rux_h264dec_dispose;
  e->change_state = rux_h264dec_change_state;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(g, PROP_ERROR_STATE,
                                  g_param_spec_boolean("error-state", "Describe: error-state",
                                                       "Details about: error-state", FALSE, ro));
  g_object_class_install_property(
      g, PROP_HAPPY,
      g_param_spec_boolean("happy", "Describe: happy", "Details about: happy", TRUE, ro));
  gst_element_class_set_static_metadata(e, "BRASOLIN TELECOM H.264 decoder", "Decoder/Video",
                                        "H.264 Decoder, SSEx optimized based on Olvara Video",
                                        "BRASOLIN Telecom");
  gst_element_class_add_static_pad_template(e, &sink_template);
  gst_element_class_add_static_pad_template(e, &src_template);
}

static void rux_h264dec_init(RuxH264Dec *s)
{
  s->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  s->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_chain_function(s->sinkpad, rux_h264dec_chain);
  gst_pad_set_event_function(s->sinkpad, rux_h264dec_sink_event);
  // Depayloaders and parsers leave size and rate out of their caps.
  GST_PAD_SET_ACCEPT_INTERSECT(s->sinkpad);
  gst_element_add_pad(GST_ELEMENT(s), s->sinkpad);
  gst_element_add_pad(GST_ELEMENT(s), s->srcpad);
  s->width = s->height = -1;
  s->par_n = s->par_d = -1;
  s->params.size = sizeof(s->params);
  s->params.maxWidthMB = 80;
  s->params.maxMB = 3840; // 1280x768, the largest picture the caps allow
  s->params.maxReferenceBuf = 7168000;
  s->tables = olv_alg_create(&H264BPDEC_OLV_SHARED_IALG, nullptr);
  s->dec = olv_alg_create_with_parent(&H264BPDEC_OLV_IALG.ialg, s->tables,
                                      reinterpret_cast<const IALG_Params *>(&s->params));
  if (s->dec)
    olv_alg_control(s->dec, H264BPDEC_CLEAR_STATUS, &s->status);
}
