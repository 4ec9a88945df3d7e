#include "ruxaudioconvert.h"

#include <gst/audio/audio.h>
#include <string.h>

#include <initializer_list>

#include "fir.h"

GST_DEBUG_CATEGORY_STATIC(rux_audioconvert_debug);
#define GST_CAT_DEFAULT rux_audioconvert_debug

#define FRAME_SIZE_MS 5
#define WORK_SAMPLES 5760

#define CONVERT_CAPS                                                                               \
  "audio/x-raw, format = (string) F32LE, layout = (string) interleaved, "                          \
  "rate = (int) { 32000, 48000 }, channels = (int) [ 1, 2 ]; "                                     \
  "audio/x-raw, format = (string) S16LE, layout = (string) interleaved, "                          \
  "rate = (int) { 8000, 16000, 32000, 48000 }, channels = (int) [ 1, 2 ]"

using namespace audiodsp;

struct _RuxAudioconvert {
  GstBaseTransform parent;
  decimator *dec;
  interpolator *interp;
  int mode; // 0 copy, 1 decimate, 2 interpolate
  int in_rate, out_rate;
  int in_width, out_width;
  int in_channels, out_channels;
  float *in_work;
  float *out_work;
  // LOCK: object lock. The caps last set and their formats: the base class asks for a size
  // with these very caps for every buffer, which then need no parsing.
  GstCaps *in_caps, *out_caps;
  GstAudioInfo in_info, out_info;
};

G_DEFINE_TYPE(RuxAudioconvert, rux_audioconvert, GST_TYPE_BASE_TRANSFORM)
GST_ELEMENT_REGISTER_DEFINE(ruxaudioconvert, "ruxaudioconvert", GST_RANK_NONE,
                            RUX_TYPE_AUDIOCONVERT);

static gboolean rux_audioconvert_start(GstBaseTransform *trans)
{
  RuxAudioconvert *self = RUX_AUDIOCONVERT(trans);
  self->dec = decimator_create();
  self->interp = interpolator_create();
  if (!self->dec || !self->interp)
    return FALSE;
  decimator_init(self->dec, 0, 480);
  interpolator_init(self->interp, 0, 480);
  return TRUE;
}

static gboolean rux_audioconvert_stop(GstBaseTransform *trans)
{
  RuxAudioconvert *self = RUX_AUDIOCONVERT(trans);
  if (self->dec)
    decimator_free(self->dec);
  if (self->interp)
    interpolator_free(self->interp);
  self->dec = nullptr;
  self->interp = nullptr;
  GST_OBJECT_LOCK(self);
  gst_clear_caps(&self->in_caps);
  gst_clear_caps(&self->out_caps);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

static GstCaps *rux_audioconvert_transform_caps(GstBaseTransform *, GstPadDirection, GstCaps *,
                                                GstCaps *filter)
{
  GstCaps *caps = gst_caps_from_string(CONVERT_CAPS);
  if (filter) {
    GstCaps *i = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = i;
  }
  return caps;
}

static int ratio_code(int high, int low)
{
  switch (high * 10 / low) {
  case 15:
    return 1;
  case 20:
    return 2;
  case 30:
    return 3;
  case 40:
    return 4;
  case 60:
    return 5;
  default:
    return -1;
  }
}

static gboolean rux_audioconvert_set_caps(GstBaseTransform *trans, GstCaps *incaps,
                                          GstCaps *outcaps)
{
  RuxAudioconvert *self = RUX_AUDIOCONVERT(trans);
  GST_DEBUG_OBJECT(self, "incaps %p, outcaps %p", incaps, outcaps);
  GstAudioInfo in, out;
  if (!gst_audio_info_from_caps(&in, incaps) || !gst_audio_info_from_caps(&out, outcaps)) {
    GST_WARNING_OBJECT(self, "failed to get rate from caps");
    return FALSE;
  }
  int in_width = GST_AUDIO_INFO_WIDTH(&in), out_width = GST_AUDIO_INFO_WIDTH(&out);
  if ((in_width != 16 && in_width != 32) || (out_width != 16 && out_width != 32)) {
    GST_WARNING_OBJECT(self, "wrong width from caps");
    return FALSE;
  }
  int in_rate = GST_AUDIO_INFO_RATE(&in), out_rate = GST_AUDIO_INFO_RATE(&out);
  int mode = in_rate > out_rate ? 1 : in_rate < out_rate ? 2 : 0;
  int frame = in_rate / 1000 * FRAME_SIZE_MS;
  if (mode) {
    int code = mode == 1 ? ratio_code(in_rate, out_rate) : ratio_code(out_rate, in_rate);
    if (code < 0) {
      GST_WARNING_OBJECT(self, "wrong rate_factor");
      return FALSE;
    }
    if (mode == 1)
      decimator_init(self->dec, code, frame);
    else
      interpolator_init(self->interp, code, frame);
  }
  self->mode = mode;
  self->in_rate = in_rate;
  self->out_rate = out_rate;
  self->in_width = in_width;
  self->out_width = out_width;
  self->in_channels = GST_AUDIO_INFO_CHANNELS(&in);
  self->out_channels = GST_AUDIO_INFO_CHANNELS(&out);
  GST_OBJECT_LOCK(self);
  gst_caps_replace(&self->in_caps, incaps);
  gst_caps_replace(&self->out_caps, outcaps);
  self->in_info = in;
  self->out_info = out;
  GST_OBJECT_UNLOCK(self);
  gst_base_transform_set_passthrough(trans, gst_caps_is_equal(incaps, outcaps));
  return TRUE;
}

static gboolean rux_audioconvert_transform_size(GstBaseTransform *trans, GstPadDirection direction,
                                                GstCaps *caps, gsize size, GstCaps *othercaps,
                                                gsize *othersize)
{
  GST_LOG_OBJECT(trans, "asked to transform size %d in direction %s", (int)size,
                 direction == GST_PAD_SINK ? "SINK" : "SRC");
  // The same formula from whichever side is given: asked from the source side it answers
  // the input size that produces @size.
  RuxAudioconvert *self = RUX_AUDIOCONVERT(trans);
  GstAudioInfo from, to;
  bool known = false;
  GST_OBJECT_LOCK(self);
  if (caps && caps == self->in_caps && othercaps == self->out_caps) {
    from = self->in_info;
    to = self->out_info;
    known = true;
  } else if (caps && caps == self->out_caps && othercaps == self->in_caps) {
    from = self->out_info;
    to = self->in_info;
    known = true;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known &&
      (!gst_audio_info_from_caps(&from, caps) || !gst_audio_info_from_caps(&to, othercaps)))
    return FALSE;
  guint64 n = size / (GST_AUDIO_INFO_WIDTH(&from) / 8) / GST_AUDIO_INFO_CHANNELS(&from);
  n = n * 1000 / GST_AUDIO_INFO_RATE(&from) * GST_AUDIO_INFO_RATE(&to) / 1000;
  *othersize = n * (GST_AUDIO_INFO_WIDTH(&to) / 8) * GST_AUDIO_INFO_CHANNELS(&to);
  return TRUE;
}

static GstFlowReturn rux_audioconvert_transform(GstBaseTransform *trans, GstBuffer *inbuf,
                                                GstBuffer *outbuf)
{
  RuxAudioconvert *self = RUX_AUDIOCONVERT(trans);
  GstMapInfo in, out;
  if (!gst_buffer_map(inbuf, &in, GST_MAP_READ))
    return GST_FLOW_ERROR;
  if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) {
    gst_buffer_unmap(inbuf, &in);
    return GST_FLOW_ERROR;
  }
  int in_bps = self->in_width / 8, out_bps = self->out_width / 8;
  int n_in = (int)(in.size / in_bps / self->in_channels);
  int n_out = (int)(out.size / out_bps / self->out_channels);
  int in_ms = n_in / (self->in_rate / 1000);
  int out_ms = n_out / (self->out_rate / 1000);
  bool fits = in_ms == out_ms && in_ms >= FRAME_SIZE_MS &&
              n_in * self->in_channels <= WORK_SAMPLES && n_out <= WORK_SAMPLES;
  if (!fits || in_ms % FRAME_SIZE_MS != 0) {
    GST_WARNING_OBJECT(self,
                       "audioconvert: received an incompatible buffer length (%d ms, %d ms "
                       "excess @ %d ms resolution). Outputting silence.",
                       in_ms, in_ms % FRAME_SIZE_MS, FRAME_SIZE_MS);
    memset(out.data, 0, out.size);
    gst_buffer_unmap(inbuf, &in);
    gst_buffer_unmap(outbuf, &out);
    return GST_FLOW_OK;
  }
  int total_in = n_in * self->in_channels;
  float *x = self->in_work;
  if (self->in_width == 16) {
    const gint16 *s = (const gint16 *)in.data;
    for (int i = 0; i < total_in; i++)
      x[i] = s[i] * (1.0f / 32767.0f);
  } else {
    memcpy(x, in.data, total_in * sizeof(float));
  }
  if (self->in_channels == 2)
    for (int i = 0; i < n_in; i++)
      x[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;

  float *y = self->out_work;
  if (self->mode == 0) {
    memcpy(y, x, n_in * sizeof(float));
  } else {
    int in_frame = self->in_rate / 1000 * FRAME_SIZE_MS;
    int out_frame = self->out_rate / 1000 * FRAME_SIZE_MS;
    for (int b = 0; b < in_ms / FRAME_SIZE_MS; b++) {
      if (self->mode == 1)
        decimator_process(self->dec, x + b * in_frame, y + b * out_frame);
      else
        interpolator_process(self->interp, x + b * in_frame, y + b * out_frame);
    }
  }
  for (int i = 0; i < n_out; i++) {
    for (int c = 0; c < self->out_channels; c++) {
      int k = i * self->out_channels + c;
      if (self->out_width == 32) {
        ((float *)out.data)[k] = y[i];
      } else {
        // Saturate: a sample beyond full scale must not wrap around.
        float v = y[i] * 32767.0f;
        v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
        ((gint16 *)out.data)[k] = (gint16)v;
      }
    }
  }
  gst_buffer_unmap(inbuf, &in);
  gst_buffer_unmap(outbuf, &out);
  return GST_FLOW_OK;
}

static void rux_audioconvert_finalize(GObject *object)
{
  RuxAudioconvert *self = RUX_AUDIOCONVERT(object);
  rux_audioconvert_stop(GST_BASE_TRANSFORM(self));
  g_free(self->in_work);
  g_free(self->out_work);
  G_OBJECT_CLASS(rux_audioconvert_parent_class)->finalize(object);
}

static void rux_audioconvert_class_init(RuxAudioconvertClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *bt = GST_BASE_TRANSFORM_CLASS(klass);
  oc->finalize = rux_audioconvert_finalize;
  bt->start = rux_audioconvert_start;
  bt->stop = rux_audioconvert_stop;
  bt->transform_caps = rux_audioconvert_transform_caps;
  bt->transform_size = rux_audioconvert_transform_size;
  bt->set_caps = rux_audioconvert_set_caps;
  bt->transform = rux_audioconvert_transform;
  for (const char *name : {"sink", "src"})
    gst_element_class_add_pad_template(
        ec, gst_pad_template_new(name, g_str_equal(name, "sink") ? GST_PAD_SINK : GST_PAD_SRC,
                                 GST_PAD_ALWAYS, gst_caps_from_string(CONVERT_CAPS)));
  gst_element_class_set_static_metadata(
      ec, "BRASOLIN Audio Converter and Resampler", "Processing/Audio",
      "Converting and Resampling to and from 48, 16 and 8 KHz, int and float", "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(rux_audioconvert_debug, "rux_audioconvert", 0, "rux_audioconvert");
}

static void rux_audioconvert_init(RuxAudioconvert *self)
{
  self->in_work = (float *)g_malloc0(WORK_SAMPLES * sizeof(float));
  self->out_work = (float *)g_malloc0(WORK_SAMPLES * sizeof(float));
}
