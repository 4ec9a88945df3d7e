/**
 * SECTION:element-aacldenc
 *
 * Encodes 48 kHz mono float audio to ER AAC LD (480-sample frames, 64 kbit/s), one LATM
 * AudioMuxElement with in-band StreamMuxConfig per 10 ms, or per 20 ms with two subframes when
 * the input comes in buffers of exactly 960 samples. Input of any other length is gathered
 * into whole frames; the tail waits for the next buffer.
 *
 * |[
 * gst-launch-1.0 audiotestsrc ! audioconvert ! aacldenc ! aaclddec ! fakesink
 * ]|
 */
#include "aacld_encoder.h"
#include "aacldelements.h"

#include <gst/base/gstadapter.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(ruxaacld_enc);
#define GST_CAT_DEFAULT ruxaacld_enc

#define AACLD_RAW_CAPS "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=1"
#define AACLD_LATM_CAPS "audio/MP4A-LATM,rate = (int) 90000"

static GstStaticPadTemplate enc_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_RAW_CAPS));
static GstStaticPadTemplate enc_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_LATM_CAPS));

namespace
{
constexpr gsize GST_AACLD_ENC_SAMPLELENGTH = aacld::kAacldEncFrame;
constexpr gsize kFrameBytes = GST_AACLD_ENC_SAMPLELENGTH * sizeof(float);
constexpr gsize GST_AACLD_ENC_MAX_OUTBYTES = 1100; // two subframes
} // namespace

struct _RuxAacldEnc {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  aacld::AacldEncoder *encoder;
  gint bitrate;
  /* Subframes per AudioMuxElement the encoder is configured for. */
  gint num_frames;
  /* Streaming thread only: input not yet a whole frame, and the time of the next frame. */
  GstAdapter *adapter;
  GstClockTime next_pts;
};

G_DEFINE_TYPE(RuxAacldEnc, rux_aacld_enc, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE(aacldenc, "aacldenc", GST_RANK_NONE, RUX_TYPE_AACLD_ENC);

static gboolean rux_aacld_enc_configure(RuxAacldEnc *self, gint num_frames)
{
  aacld::AacldEncConfig cfg;
  cfg.bitrate = self->bitrate;
  cfg.samplerate = 48000;
  cfg.channels = 1;
  cfg.transport = 1;
  cfg.objectType = 0;
  cfg.numSubFrames = num_frames - 1;
  if (aacld::encAacldConfigure(self->encoder, &cfg) != 1)
    return FALSE;
  self->num_frames = num_frames;
  return TRUE;
}

static GstStateChangeReturn rux_aacld_enc_change_state(GstElement *element,
                                                       GstStateChange transition)
{
  RuxAacldEnc *self = RUX_AACLD_ENC(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    if (self->encoder)
      aacld::encAacldDestroy(&self->encoder);
    self->encoder = aacld::encAacldCreate();
    if (!self->encoder || !rux_aacld_enc_configure(self, 1)) {
      GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (nullptr),
                        ("the AAC-LD encoder refuses its configuration"));
      if (self->encoder)
        aacld::encAacldDestroy(&self->encoder);
      return GST_STATE_CHANGE_FAILURE;
    }
    gst_adapter_clear(self->adapter);
    self->next_pts = GST_CLOCK_TIME_NONE;
  }
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_aacld_enc_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    if (self->encoder)
      aacld::encAacldDestroy(&self->encoder);
    gst_adapter_clear(self->adapter);
  }
  return ret;
}

/* The sink template admits one channel at 48 kHz only; the source side says the rate. */
static gboolean rux_aacld_enc_sink_set_caps(RuxAacldEnc *self)
{
  GstCaps *caps = gst_pad_get_pad_template_caps(self->srcpad);
  caps = gst_caps_make_writable(caps);
  gst_caps_set_simple(caps, "bitrate", G_TYPE_INT, self->bitrate, nullptr);
  const gboolean ok = gst_pad_set_caps(self->srcpad, caps);
  gst_caps_unref(caps);
  return ok;
}

static gboolean rux_aacld_enc_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxAacldEnc *self = RUX_AACLD_ENC(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_CAPS:
    gst_event_unref(event);
    return rux_aacld_enc_sink_set_caps(self);
  case GST_EVENT_FLUSH_STOP:
  case GST_EVENT_SEGMENT:
    gst_adapter_clear(self->adapter);
    self->next_pts = GST_CLOCK_TIME_NONE;
    break;
  default:
    break;
  }
  return gst_pad_event_default(pad, parent, event);
}

static GstFlowReturn rux_aacld_enc_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxAacldEnc *self = RUX_AACLD_ENC(parent);
  if (!GST_CLOCK_TIME_IS_VALID(self->next_pts) && GST_BUFFER_PTS_IS_VALID(buffer))
    self->next_pts = GST_BUFFER_PTS(buffer) -
                     gst_util_uint64_scale(gst_adapter_available(self->adapter) / sizeof(float),
                                           GST_SECOND, 48000);
  const gboolean discont = GST_BUFFER_IS_DISCONT(buffer);
  /* A buffer of exactly two frames with nothing pending becomes one element of two subframes;
   * anything else is coded frame by frame. */
  const gint num_frames =
      gst_buffer_get_size(buffer) == 2 * kFrameBytes && gst_adapter_available(self->adapter) == 0
          ? 2
          : 1;
  gst_adapter_push(self->adapter, buffer);
  if (num_frames != self->num_frames && !rux_aacld_enc_configure(self, num_frames)) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (nullptr),
                      ("the AAC-LD encoder refuses %d subframes", num_frames));
    return GST_FLOW_ERROR;
  }
  const gsize in_size = (gsize)num_frames * kFrameBytes;
  GstFlowReturn ret = GST_FLOW_OK;
  gboolean first = TRUE;
  while (ret == GST_FLOW_OK && gst_adapter_available(self->adapter) >= in_size) {
    float in[2 * aacld::kAacldEncFrame];
    gst_adapter_copy(self->adapter, in, 0, in_size);
    gst_adapter_flush(self->adapter, in_size);
    guint8 out[GST_AACLD_ENC_MAX_OUTBYTES];
    int outBytes = 0;
    if (!aacld::encAacldEncode(self->encoder, in, out, sizeof(out), &outBytes)) {
      GST_ELEMENT_ERROR(self, STREAM, ENCODE, (nullptr),
                        ("Error encoding frame: num_frames = %u, in_size = %u, out_bytes = %u",
                         (unsigned)num_frames, (unsigned)in_size, (unsigned)outBytes));
      return GST_FLOW_ERROR;
    }
    GstBuffer *outbuf = gst_buffer_new_allocate(nullptr, (gsize)outBytes, nullptr);
    if (!outbuf)
      return GST_FLOW_ERROR;
    gst_buffer_fill(outbuf, 0, out, (gsize)outBytes);
    GST_BUFFER_PTS(outbuf) = self->next_pts;
    GST_BUFFER_DURATION(outbuf) = (GstClockTime)num_frames * 10 * GST_MSECOND;
    if (GST_CLOCK_TIME_IS_VALID(self->next_pts))
      self->next_pts += GST_BUFFER_DURATION(outbuf);
    if (first && discont)
      GST_BUFFER_FLAG_SET(outbuf, GST_BUFFER_FLAG_DISCONT);
    first = FALSE;
    ret = gst_pad_push(self->srcpad, outbuf);
  }
  return ret;
}

static void rux_aacld_enc_finalize(GObject *object)
{
  RuxAacldEnc *self = RUX_AACLD_ENC(object);
  if (self->encoder)
    aacld::encAacldDestroy(&self->encoder);
  g_object_unref(self->adapter);
  G_OBJECT_CLASS(rux_aacld_enc_parent_class)->finalize(object);
}

static void rux_aacld_enc_class_init(RuxAacldEncClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->finalize = rux_aacld_enc_finalize;
  element_class->change_state = GST_DEBUG_FUNCPTR(rux_aacld_enc_change_state);
  gst_element_class_add_static_pad_template(element_class, &enc_sink_template);
  gst_element_class_add_static_pad_template(element_class, &enc_src_template);
  gst_element_class_set_static_metadata(
      element_class, "BRASOLIN AAC-LD Encoder", "Processing/Audio",
      "Encodes raw audio to AAC-LD with LATM wrapping", "BRASOLIN Telecom");
  GST_DEBUG_CATEGORY_INIT(ruxaacld_enc, "ruxaacld_enc", 0, "BRASOLIN AAC-LD Encoder");
}

static void rux_aacld_enc_init(RuxAacldEnc *self)
{
  self->sinkpad = gst_pad_new_from_static_template(&enc_sink_template, "sink");
  gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(rux_aacld_enc_sink_event));
  gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(rux_aacld_enc_chain));
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&enc_src_template, "src");
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  self->encoder = nullptr;
  self->bitrate = 64000;
  self->num_frames = 1;
  self->adapter = gst_adapter_new();
  self->next_pts = GST_CLOCK_TIME_NONE;
}

gboolean rux_aacld_codec_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(aacldenc, plugin) && GST_ELEMENT_REGISTER(aaclddec, plugin);
}
