#include "duplexaudio.h"

#include <float.h>
#include <math.h>

#include "duplexaudioctrl.h"

GST_DEBUG_CATEGORY_STATIC(duplex_audiosrc_debug);
GST_DEBUG_CATEGORY_STATIC(duplex_audiosink_debug);

#define DUPLEX_CAPS                                                                                \
  "audio/x-raw, format = (string) F32LE, layout = (string) interleaved, "                          \
  "rate = (int) 48000, channels = (int) 1"

enum { PROP_0, PROP_DEVICE_NAME, PROP_GAIN, PROP_DELAY, PROP_ENABLE_AEC };

// "micdelay" and "speakerdelay", notified by the tick's report.
static GParamSpec *src_delay_pspec;
static GParamSpec *sink_delay_pspec;

struct _GstDuplexAudioSrc {
  GstAudioBaseSrc parent;
  GstDuplexAudioCtrl *ctrl;
  gchar *device_name;
  gfloat mic_gain;
  gfloat mic_delay;
  gboolean enable_aec;
};

struct _GstDuplexAudioSink {
  GstAudioBaseSink parent;
  GstDuplexAudioCtrl *ctrl;
  gchar *device_name;
  gfloat speaker_gain;
  gfloat speaker_delay;
  gfloat render_delay;
};

G_DEFINE_TYPE(GstDuplexAudioSrc, gst_duplex_audio_src, GST_TYPE_AUDIO_BASE_SRC)
G_DEFINE_TYPE(GstDuplexAudioSink, gst_duplex_audio_sink, GST_TYPE_AUDIO_BASE_SINK)
GST_ELEMENT_REGISTER_DEFINE(duplexaudiosrc, "duplexaudiosrc", GST_RANK_NONE,
                            GST_TYPE_DUPLEX_AUDIO_SRC);
GST_ELEMENT_REGISTER_DEFINE(duplexaudiosink, "duplexaudiosink", GST_RANK_NONE,
                            GST_TYPE_DUPLEX_AUDIO_SINK);

static const char *transition_name(GstStateChange t)
{
  switch (t) {
  case GST_STATE_CHANGE_NULL_TO_READY:
    return "GST_STATE_CHANGE_NULL_TO_READY";
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    return "GST_STATE_CHANGE_READY_TO_PAUSED";
  case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
    return "GST_STATE_CHANGE_PAUSED_TO_PLAYING";
  case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
    return "GST_STATE_CHANGE_PLAYING_TO_PAUSED";
  case GST_STATE_CHANGE_PAUSED_TO_READY:
    return "GST_STATE_CHANGE_PAUSED_TO_READY";
  case GST_STATE_CHANGE_READY_TO_NULL:
    return "GST_STATE_CHANGE_READY_TO_NULL";
  default:
    return "UNKNOWN STATE TRANSITION";
  }
}

// Renders the new delay only when it moved by more than 10 ms. Called with the object lock.
static void apply_render_delay(GstDuplexAudioSink *self, gfloat delay)
{
  if (fabsf(delay - self->render_delay) > 10.0f) {
    self->render_delay = delay;
    gst_base_sink_set_render_delay(GST_BASE_SINK(self), (GstClockTime)(delay * 1000000.0));
  }
}

// ---- source

static void gst_duplex_audio_src_set_property(GObject *object, guint id, const GValue *value,
                                              GParamSpec *pspec)
{
  GstDuplexAudioSrc *self = GST_DUPLEX_AUDIO_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    g_free(self->device_name);
    self->device_name = g_value_dup_string(value);
    break;
  case PROP_GAIN:
    self->mic_gain = g_value_get_float(value);
    break;
  case PROP_DELAY:
    self->mic_delay = g_value_get_float(value);
    break;
  case PROP_ENABLE_AEC:
    self->enable_aec = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_duplex_audio_src_get_property(GObject *object, guint id, GValue *value,
                                              GParamSpec *pspec)
{
  GstDuplexAudioSrc *self = GST_DUPLEX_AUDIO_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    g_value_set_string(value, self->device_name);
    break;
  case PROP_GAIN:
    g_value_set_float(value, self->mic_gain);
    break;
  case PROP_DELAY:
    g_value_set_float(value, self->mic_delay);
    break;
  case PROP_ENABLE_AEC:
    g_value_set_boolean(value, self->enable_aec);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_duplex_audio_src_finalize(GObject *object)
{
  GstDuplexAudioSrc *self = GST_DUPLEX_AUDIO_SRC(object);
  gst_duplex_audio_ctrl_forget_owner(self->ctrl, GST_ELEMENT(self));
  gst_duplex_audio_ctrl_unref(self->ctrl);
  g_free(self->device_name);
  G_OBJECT_CLASS(gst_duplex_audio_src_parent_class)->finalize(object);
}

static GstStateChangeReturn gst_duplex_audio_src_change_state(GstElement *element, GstStateChange t)
{
  GST_CAT_INFO_OBJECT(duplex_audiosrc_debug, element, "gst_duplex_audio_src: %s",
                      transition_name(t));
  return GST_ELEMENT_CLASS(gst_duplex_audio_src_parent_class)->change_state(element, t);
}

static gboolean gst_duplex_audio_src_set_clock(GstElement *element, GstClock *clock)
{
  GST_CAT_INFO_OBJECT(duplex_audiosrc_debug, element, "Give Clock to DuplexAudioControl");
  gst_duplex_audio_ctrl_set_clock(GST_DUPLEX_AUDIO_SRC(element)->ctrl, clock);
  // GStreamer 1.x keeps the element's clock in the base class; it must still be stored.
  GST_ELEMENT_CLASS(gst_duplex_audio_src_parent_class)->set_clock(element, clock);
  return TRUE;
}

static GstAudioRingBuffer *gst_duplex_audio_src_create_ringbuffer(GstAudioBaseSrc *src)
{
  GST_CAT_INFO_OBJECT(duplex_audiosrc_debug, src, "Creating DuplexAudioSrc Ringbuffer");
  return gst_duplex_audio_ctrl_new_src_ringbuffer(GST_DUPLEX_AUDIO_SRC(src)->ctrl,
                                                  GST_ELEMENT(src));
}

// Returns the delay property.
static GParamSpec *install_common(GObjectClass *oc, const char *gain_name, const char *gain_nick,
                                  const char *gain_blurb, const char *delay_name,
                                  const char *delay_nick, const char *delay_blurb)
{
  GParamFlags rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      oc, PROP_DEVICE_NAME,
      g_param_spec_string("device-name", "Device name", "Name of the sound device", nullptr, rw));
  g_object_class_install_property(
      oc, PROP_GAIN, g_param_spec_float(gain_name, gain_nick, gain_blurb, 0, 10, 1, rw));
  GParamSpec *delay =
      g_param_spec_float(delay_name, delay_nick, delay_blurb, 0, G_MAXFLOAT, 60, rw);
  g_object_class_install_property(oc, PROP_DELAY, delay);
  return delay;
}

static void gst_duplex_audio_src_class_init(GstDuplexAudioSrcClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = gst_duplex_audio_src_set_property;
  oc->get_property = gst_duplex_audio_src_get_property;
  oc->finalize = gst_duplex_audio_src_finalize;
  src_delay_pspec =
      install_common(oc, "micgain", "Microphone Gain", "The gain on the microphone signal",
                     "micdelay", "Microphone Delay",
                     "The delay from a sound is recorded, until it is available as a buffer (ms)");
  g_object_class_install_property(
      oc, PROP_ENABLE_AEC,
      g_param_spec_boolean("enable-aec", "Enable AEC", "Enabeling Acoustic Echo Cancelling", TRUE,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  ec->change_state = gst_duplex_audio_src_change_state;
  ec->set_clock = gst_duplex_audio_src_set_clock;
  GST_AUDIO_BASE_SRC_CLASS(klass)->create_ringbuffer = gst_duplex_audio_src_create_ringbuffer;
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                              gst_caps_from_string(DUPLEX_CAPS)));
  gst_element_class_set_static_metadata(ec, "Duplex Audio Source", "Source/Audio",
                                        "Audio Source ... ", "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(duplex_audiosrc_debug, "Duplex Audiosrc", 0, "Duplex Audio Src Element");
}

static void gst_duplex_audio_src_init(GstDuplexAudioSrc *self)
{
  gst_audio_base_src_set_provide_clock(GST_AUDIO_BASE_SRC(self), FALSE);
  g_object_set(self, "slave-method", GST_AUDIO_BASE_SRC_SLAVE_SKEW, nullptr);
  self->device_name = g_strdup("");
  self->mic_gain = 1.0f;
  self->mic_delay = 60.0f;
  self->enable_aec = TRUE;
  self->ctrl = gst_duplex_audio_ctrl_get();
  gst_duplex_audio_ctrl_add_src(self->ctrl, GST_ELEMENT(self));
  gst_duplex_audio_ctrl_reset_settings(self->ctrl);
}

// ---- sink

static void gst_duplex_audio_sink_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec)
{
  GstDuplexAudioSink *self = GST_DUPLEX_AUDIO_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    g_free(self->device_name);
    self->device_name = g_value_dup_string(value);
    break;
  case PROP_GAIN:
    self->speaker_gain = g_value_get_float(value);
    break;
  case PROP_DELAY:
    self->speaker_delay = g_value_get_float(value);
    GST_OBJECT_UNLOCK(self);
    // The base sink takes the object lock itself.
    apply_render_delay(self, self->speaker_delay);
    return;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_duplex_audio_sink_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec)
{
  GstDuplexAudioSink *self = GST_DUPLEX_AUDIO_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    g_value_set_string(value, self->device_name);
    break;
  case PROP_GAIN:
    g_value_set_float(value, self->speaker_gain);
    break;
  case PROP_DELAY:
    g_value_set_float(value, self->speaker_delay);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_duplex_audio_sink_finalize(GObject *object)
{
  GstDuplexAudioSink *self = GST_DUPLEX_AUDIO_SINK(object);
  gst_duplex_audio_ctrl_forget_owner(self->ctrl, GST_ELEMENT(self));
  gst_duplex_audio_ctrl_unref(self->ctrl);
  g_free(self->device_name);
  G_OBJECT_CLASS(gst_duplex_audio_sink_parent_class)->finalize(object);
}

static GstStateChangeReturn gst_duplex_audio_sink_change_state(GstElement *element,
                                                               GstStateChange t)
{
  GST_CAT_INFO_OBJECT(duplex_audiosink_debug, element, "gst_duplex_audio_sink: %s",
                      transition_name(t));
  return GST_ELEMENT_CLASS(gst_duplex_audio_sink_parent_class)->change_state(element, t);
}

static gboolean gst_duplex_audio_sink_set_clock(GstElement *element, GstClock *clock)
{
  GST_CAT_INFO_OBJECT(duplex_audiosink_debug, element, "Give Clock to DuplexAudioControl");
  gst_duplex_audio_ctrl_set_clock(GST_DUPLEX_AUDIO_SINK(element)->ctrl, clock);
  GST_ELEMENT_CLASS(gst_duplex_audio_sink_parent_class)->set_clock(element, clock);
  return TRUE;
}

static GstAudioRingBuffer *gst_duplex_audio_sink_create_ringbuffer(GstAudioBaseSink *sink)
{
  GST_CAT_INFO_OBJECT(duplex_audiosink_debug, sink, "Creating DuplexAudioSink Ringbuffer");
  return gst_duplex_audio_ctrl_new_sink_ringbuffer(GST_DUPLEX_AUDIO_SINK(sink)->ctrl,
                                                   GST_ELEMENT(sink));
}

static void gst_duplex_audio_sink_class_init(GstDuplexAudioSinkClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = gst_duplex_audio_sink_set_property;
  oc->get_property = gst_duplex_audio_sink_get_property;
  oc->finalize = gst_duplex_audio_sink_finalize;
  sink_delay_pspec = install_common(
      oc, "speakergain", "Speaker Gain", "The gain on the speaker signal", "speakerdelay",
      "Speaker Delay", "The delay from a sound is available as buffer, until it is heard (ms)");
  ec->change_state = gst_duplex_audio_sink_change_state;
  ec->set_clock = gst_duplex_audio_sink_set_clock;
  GST_AUDIO_BASE_SINK_CLASS(klass)->create_ringbuffer = gst_duplex_audio_sink_create_ringbuffer;
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                              gst_caps_from_string(DUPLEX_CAPS)));
  gst_element_class_set_static_metadata(ec, "Duplex Audio Sink", "Sink/Audio", "Audio Sink ... ",
                                        "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(duplex_audiosink_debug, "Duplex Audiosink", 0,
                          "Duplex Audio Sink Element");
}

static void gst_duplex_audio_sink_init(GstDuplexAudioSink *self)
{
  gst_audio_base_sink_set_provide_clock(GST_AUDIO_BASE_SINK(self), FALSE);
  g_object_set(self, "slave-method", GST_AUDIO_BASE_SINK_SLAVE_NONE, nullptr);
  self->device_name = g_strdup("");
  self->speaker_gain = 1.0f;
  self->speaker_delay = 60.0f;
  self->render_delay = 0.0f;
  self->ctrl = gst_duplex_audio_ctrl_get();
  gst_duplex_audio_ctrl_add_sink(self->ctrl, GST_ELEMENT(self));
  gst_duplex_audio_ctrl_reset_settings(self->ctrl);
  apply_render_delay(self, self->speaker_delay);
}

// ---- the control's tick

void gst_duplex_audio_copy_device_name(GstElement *element, char *out, gsize size)
{
  const gchar *name = nullptr;
  GST_OBJECT_LOCK(element);
  if (GST_IS_DUPLEX_AUDIO_SRC(element))
    name = GST_DUPLEX_AUDIO_SRC(element)->device_name;
  else if (GST_IS_DUPLEX_AUDIO_SINK(element))
    name = GST_DUPLEX_AUDIO_SINK(element)->device_name;
  g_strlcpy(out, name ? name : "", size);
  GST_OBJECT_UNLOCK(element);
}

void gst_duplex_audio_report_delay(GstElement *element, gfloat delay_ms)
{
  GParamSpec *pspec = nullptr;
  bool changed = false;
  if (GST_IS_DUPLEX_AUDIO_SRC(element)) {
    GstDuplexAudioSrc *src = GST_DUPLEX_AUDIO_SRC(element);
    GST_OBJECT_LOCK(src);
    changed = src->mic_delay != delay_ms;
    src->mic_delay = delay_ms;
    GST_OBJECT_UNLOCK(src);
    pspec = src_delay_pspec;
  } else if (GST_IS_DUPLEX_AUDIO_SINK(element)) {
    GstDuplexAudioSink *sink = GST_DUPLEX_AUDIO_SINK(element);
    GST_OBJECT_LOCK(sink);
    changed = sink->speaker_delay != delay_ms;
    sink->speaker_delay = delay_ms;
    GST_OBJECT_UNLOCK(sink);
    apply_render_delay(sink, delay_ms);
    pspec = sink_delay_pspec;
  }
  if (changed)
    g_object_notify_by_pspec(G_OBJECT(element), pspec);
}
