/**
 * SECTION:element-ruxpacketloss
 *
 * Conceals lost audio frames. The element delays 48 kHz mono float audio by 5 ms; when a
 * GAP event says that audio is missing after the last buffer, it synthesises up to four 10 ms
 * frames from the recent signal (pitch repetition with smooth loop points, fading from 20 ms
 * of loss on) and pushes them in the gap, cross-fading in and out of the real signal.
 * Buffers that are not whole 10 ms frames pass unconcealed.
 *
 * |[
 * gst-launch-1.0 audiotestsrc samplesperbuffer=480 ! audio/x-raw,format=F32LE,rate=48000,channels=1
 * ! ruxpacketloss ! fakesink
 * ]|
 */
#include "ruxpacketloss.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(rux_packet_loss_debug);
#define GST_CAT_DEFAULT rux_packet_loss_debug

#define RUX_PACKETLOSS_CAPS "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved"

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUX_PACKETLOSS_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RUX_PACKETLOSS_CAPS));

namespace
{
constexpr gsize kFrameBytes = 1920; /* 10 ms of 48 kHz float mono */
constexpr GstClockTime kFrameTime = 10 * GST_MSECOND;
constexpr gint kMaxFrames = 4;
/* Beyond this the stream's time really jumped back; the buffer keeps its time. */
constexpr GstClockTime kMaxRestamp = 200 * GST_MSECOND;
} // namespace

struct _RuxPacketLoss {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  /* Streaming thread only (buffers and serialised events share it). */
  audiodsp::PacketLossState *state;
  GstClockTime last_time;
  GstClockTime last_duration;
  gboolean concealed;
};

G_DEFINE_TYPE(RuxPacketLoss, rux_packet_loss, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE(ruxpacketloss, "ruxpacketloss", GST_RANK_NONE, RUX_TYPE_PACKET_LOSS);

static GstFlowReturn rux_packet_loss_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer);
static gboolean rux_packet_loss_sink_event(GstPad *pad, GstObject *parent, GstEvent *event);

static GstStateChangeReturn rux_packet_loss_change_state(GstElement *element,
                                                         GstStateChange transition)
{
  RuxPacketLoss *self = RUX_PACKET_LOSS(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    self->last_time = GST_CLOCK_TIME_NONE;
    self->last_duration = GST_CLOCK_TIME_NONE;
    self->concealed = FALSE;
  }
  return GST_ELEMENT_CLASS(rux_packet_loss_parent_class)->change_state(element, transition);
}

static void rux_packet_loss_finalize(GObject *object)
{
  RuxPacketLoss *self = RUX_PACKET_LOSS(object);
  audiodsp::packetloss_destroy(self->state);
  G_OBJECT_CLASS(rux_packet_loss_parent_class)->finalize(object);
}

static void rux_packet_loss_class_init(RuxPacketLossClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->finalize = rux_packet_loss_finalize;
  element_class->change_state = rux_packet_loss_change_state;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "BRASOLIN Packetloss Concealer",
                                        "Processing/Audio", "Conceals packetloss",
                                        "BRASOLIN Telecom");
  GST_DEBUG_CATEGORY_INIT(rux_packet_loss_debug, "ruxpacketloss", 0, "packet-loss concealment");
}

static void rux_packet_loss_init(RuxPacketLoss *self)
{
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, rux_packet_loss_chain);
  gst_pad_set_event_function(self->sinkpad, rux_packet_loss_sink_event);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  self->state = audiodsp::packetloss_create(48, 2);
  if (self->state)
    audiodsp::packetloss_configure(self->state, 3, 48);
  self->last_time = GST_CLOCK_TIME_NONE;
  self->last_duration = GST_CLOCK_TIME_NONE;
  self->concealed = FALSE;
}

static GstFlowReturn rux_packet_loss_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  (void)pad;
  RuxPacketLoss *self = RUX_PACKET_LOSS(parent);
  const gsize size = gst_buffer_get_size(buffer);
  const gsize frames = size / kFrameBytes;
  if (self->state && size > 0 && size % kFrameBytes == 0) {
    buffer = gst_buffer_make_writable(buffer);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
      float *samples = reinterpret_cast<float *>(map.data);
      for (gsize i = 0; i < frames; ++i) {
        float *ch[1] = {samples + 480 * i};
        audiodsp::packetloss_process(self->state, ch, 48, 10, 0, 1, 0);
      }
      gst_buffer_unmap(buffer, &map);
      /* The jitter buffer gives a packet that arrived out of order a neighbour's time: laid
       * over the audio before it, that media time would be played twice. It follows on. */
      const GstClockTime pts = GST_BUFFER_PTS(buffer);
      if (GST_CLOCK_TIME_IS_VALID(self->last_time) && GST_CLOCK_TIME_IS_VALID(pts)) {
        const GstClockTime expected = self->last_time + self->last_duration;
        if (pts < expected && expected - pts <= kMaxRestamp)
          GST_BUFFER_PTS(buffer) = expected;
      }
      self->last_time = GST_BUFFER_PTS(buffer);
      self->last_duration = frames * kFrameTime;
      if (self->concealed) {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->concealed = FALSE;
      }
    }
  }
  return gst_pad_push(self->srcpad, buffer);
}

gint rux_packetloss_frames_for_gap(GstClockTime last_time, GstClockTime last_duration,
                                   GstClockTime start)
{
  if (!GST_CLOCK_TIME_IS_VALID(last_time) || !GST_CLOCK_TIME_IS_VALID(last_duration) ||
      !GST_CLOCK_TIME_IS_VALID(start) || start <= last_time)
    return 0;
  const gint64 expected = (gint64)(last_time + last_duration);
  const gint64 gap = (gint64)start - expected;
  if (gap < 0)
    GST_WARNING("Time is going backwards here...");
  gint n = gap <= 10000000 ? 1 : (gint)(gap * 1e-7 + 0.5);
  const gint last_frames = (gint)(last_duration / GST_MSECOND / 10);
  if (n > last_frames) {
    GST_WARNING("Asked to make %d frames of audio. (Last packets was %d frames)", n, last_frames);
    n = last_frames;
  }
  if (n > kMaxFrames) {
    GST_WARNING("Extra Sanity Check: Asked to make %d frames of audio. Only giving out 2", n);
    n = 2;
  }
  return n;
}

/* Pushes concealment for a gap that ends at @start; the push result. */
static GstFlowReturn rux_packetloss_conceal(RuxPacketLoss *self, GstClockTime start)
{
  const gint n = rux_packetloss_frames_for_gap(self->last_time, self->last_duration, start);
  if (n <= 0 || !self->state)
    return GST_FLOW_OK;
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, (gsize)n * kFrameBytes, nullptr);
  if (!buffer) {
    GST_WARNING_OBJECT(self, "could not allocate %d frames of concealment", n);
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  memset(map.data, 0, map.size);
  float *samples = reinterpret_cast<float *>(map.data);
  for (gint i = 0; i < n; ++i) {
    float *ch[1] = {samples + 480 * i};
    audiodsp::packetloss_process(self->state, ch, 48, 10, 0, 1, 1);
  }
  gst_buffer_unmap(buffer, &map);
  GST_DEBUG_OBJECT(self, "Made %d frames of concealed audio", n);
  const GstClockTime expected = self->last_time + self->last_duration;
  GST_BUFFER_PTS(buffer) = expected;
  GST_BUFFER_DURATION(buffer) = (GstClockTime)n * kFrameTime;
  self->last_time = expected;
  self->last_duration = (GstClockTime)n * kFrameTime;
  self->concealed = TRUE;
  return gst_pad_push(self->srcpad, buffer);
}

static gboolean rux_packet_loss_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxPacketLoss *self = RUX_PACKET_LOSS(parent);
  const GstEventType type = GST_EVENT_TYPE(event);
  // Times of a new segment or after a flush do not continue the old ones: the first buffer
  // keeps its own time, and a gap before it has no last buffer to follow on from.
  if (type == GST_EVENT_FLUSH_STOP || type == GST_EVENT_SEGMENT) {
    self->last_time = GST_CLOCK_TIME_NONE;
    self->last_duration = GST_CLOCK_TIME_NONE;
    self->concealed = FALSE;
  }
  if (type == GST_EVENT_GAP) {
    GstClockTime t, d;
    gst_event_parse_gap(event, &t, &d);
    /* Missing audio from t for d: the stream resumes at t + d. */
    const GstClockTime start = GST_CLOCK_TIME_IS_VALID(d) ? t + d : t;
    if (rux_packetloss_frames_for_gap(self->last_time, self->last_duration, start) > 0) {
      gst_event_unref(event);
      return rux_packetloss_conceal(self, start) == GST_FLOW_OK;
    }
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean rux_packetloss_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(ruxpacketloss, plugin);
}
