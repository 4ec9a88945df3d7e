/**
 * SECTION:element-aaclddec
 *
 * Decodes LATM AudioMuxElements (one per buffer, in-band StreamMuxConfig) of AAC-LD or AAC LC
 * into mono float audio. A buffer that fails to decode is dropped, the decoder starts again
 * from silence and the next output is marked as a discontinuity.
 */
#include "aacld_decoder.h"
#include "aacldelements.h"

#include <vector>

GST_DEBUG_CATEGORY_STATIC(ruxaacld_dec);
#define GST_CAT_DEFAULT ruxaacld_dec

#define AACLD_LATM_CAPS "audio/MP4A-LATM,rate = (int) 90000"
#define AACLD_PCM_CAPS "audio/x-raw,format=F32LE,layout=interleaved,rate=(int)[1,MAX],channels=1"

static GstStaticPadTemplate dec_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_LATM_CAPS));
static GstStaticPadTemplate dec_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_PCM_CAPS));

namespace
{
constexpr int kMaxSamples = 2880;
constexpr int kMinSamples = 480;
} // namespace

struct _RuxAacldDec {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  aacld::AacldDecoder *decoder;
  gboolean discont;
  gint bitrate;
  gint rate;
};

G_DEFINE_TYPE(RuxAacldDec, rux_aacld_dec, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE(aaclddec, "aaclddec", GST_RANK_NONE, RUX_TYPE_AACLD_DEC);

static gboolean rux_aacld_dec_sink_set_caps(RuxAacldDec *self)
{
  GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                                      G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, self->rate,
                                      "channels", G_TYPE_INT, 1, nullptr);
  const gboolean ok = gst_pad_set_caps(self->srcpad, caps);
  gst_caps_unref(caps);
  return ok;
}

static GstStateChangeReturn rux_aacld_dec_change_state(GstElement *element,
                                                       GstStateChange transition)
{
  RuxAacldDec *self = RUX_AACLD_DEC(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    if (self->decoder)
      aacld::decAacldDestroy(&self->decoder);
    self->decoder = aacld::decAacldCreate();
    self->discont = FALSE;
    aacld::AacldDecConfig cfg;
    cfg.bitrate = self->bitrate;
    cfg.samplerate = 48000;
    cfg.channels = 1;
    cfg.transport = 1;
    if (!self->decoder || !aacld::decAacldReset(self->decoder) ||
        !aacld::decAacldConfigure(self->decoder, &cfg)) {
      GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (nullptr),
                        ("the AAC-LD decoder refuses its configuration"));
      if (self->decoder)
        aacld::decAacldDestroy(&self->decoder);
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_aacld_dec_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL)
    if (self->decoder)
      aacld::decAacldDestroy(&self->decoder);
  return ret;
}

static gboolean rux_aacld_dec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxAacldDec *self = RUX_AACLD_DEC(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    gst_event_unref(event);
    return rux_aacld_dec_sink_set_caps(self);
  }
  return gst_pad_event_default(pad, parent, event);
}

static GstFlowReturn rux_aacld_dec_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxAacldDec *self = RUX_AACLD_DEC(parent);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  /* One call per subframe; a stereo stream's second channel has room but is not output. */
  std::vector<float> left(kMaxSamples), right(kMaxSamples);
  int total = 0, status = 0;
  do {
    float step[2][aacld::kAacldPointerStreamSamples];
    float *out[2] = {step[0], step[1]};
    int count = 0;
    status = aacld::decAacldDecode(self->decoder, map.data, map.size, out, &count, 0);
    if (count > 0 && total + count <= kMaxSamples) {
      std::copy(step[0], step[0] + count, left.begin() + total);
      total += count;
    } else if (count > 0) {
      status = 0;
    }
  } while (status == 2);
  gst_buffer_unmap(buffer, &map);

  if (status != 1 || total < kMinSamples) {
    GST_WARNING_OBJECT(self, "Error decoding. status = %d", status);
    gst_buffer_unref(buffer);
    aacld::decAacldReset(self->decoder);
    self->discont = TRUE;
    return GST_FLOW_OK;
  }
  aacld::AacldDecConfig info;
  if (aacld::decAacldInfo(self->decoder, &info) && info.samplerate > 0 &&
      info.samplerate != self->rate) {
    self->rate = info.samplerate;
    rux_aacld_dec_sink_set_caps(self);
  }
  GstBuffer *outbuf = gst_buffer_new_allocate(nullptr, (gsize)total * sizeof(float), nullptr);
  if (!outbuf) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  gst_buffer_fill(outbuf, 0, left.data(), (gsize)total * sizeof(float));
  gst_buffer_copy_into(outbuf, buffer,
                       (GstBufferCopyFlags)(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
                       (gsize)-1);
  gst_buffer_unref(buffer);
  if (self->discont) {
    GST_BUFFER_FLAG_SET(outbuf, GST_BUFFER_FLAG_DISCONT);
    self->discont = FALSE;
  }
  return gst_pad_push(self->srcpad, outbuf);
}

static void rux_aacld_dec_finalize(GObject *object)
{
  RuxAacldDec *self = RUX_AACLD_DEC(object);
  if (self->decoder)
    aacld::decAacldDestroy(&self->decoder);
  G_OBJECT_CLASS(rux_aacld_dec_parent_class)->finalize(object);
}

static void rux_aacld_dec_class_init(RuxAacldDecClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->finalize = rux_aacld_dec_finalize;
  element_class->change_state = GST_DEBUG_FUNCPTR(rux_aacld_dec_change_state);
  gst_element_class_add_static_pad_template(element_class, &dec_sink_template);
  gst_element_class_add_static_pad_template(element_class, &dec_src_template);
  gst_element_class_set_static_metadata(element_class, "BRASOLIN AAC-LD Decoder",
                                        "Processing/Audio", "VUZ", "VUZ");
  GST_DEBUG_CATEGORY_INIT(ruxaacld_dec, "ruxaacld_dec", 0, "BRASOLIN AAC-LD Decoder");
}

static void rux_aacld_dec_init(RuxAacldDec *self)
{
  self->sinkpad = gst_pad_new_from_static_template(&dec_sink_template, "sink");
  gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(rux_aacld_dec_sink_event));
  gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(rux_aacld_dec_chain));
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&dec_src_template, "src");
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  self->decoder = nullptr;
  self->discont = FALSE;
  self->bitrate = 64000;
  self->rate = 48000;
}
