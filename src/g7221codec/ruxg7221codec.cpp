/*
 * Two GStreamer elements wrap the G.722.1 core: an encoder that turns 16 kHz mono S16LE audio into
 * 20 ms coded frames, and a decoder that does the reverse. The GStreamer audio base classes drive
 * both: open, then set_format, then handle_frame for the data, and finally close. The encoder
 * takes its bitrate from a property and can switch between frames, announcing the new rate in its
 * src caps. The decoder takes its bitrate from the sink caps, fills gaps with concealment frames,
 * and adjusts output times so that audio does not overlap. Each element owns one core state, which
 * is opened again whenever the bitrate changes.
 */
#include "ruxg7221codec.h"

#include <string.h>

#include <algorithm>

#include "g7221core.h"

GST_DEBUG_CATEGORY_STATIC(rux_g7221_enc_debug);
GST_DEBUG_CATEGORY_STATIC(rux_g7221_dec_debug);

#define G7221_RAW_CAPS                                                                             \
  "audio/x-raw, format = (string) S16LE, layout = (string) interleaved, rate = (int) 16000, "      \
  "channels = (int) 1"
#define G7221_CODED_CAPS                                                                           \
  "audio/x-adpcm, layout = (string) g7221, rate = (int) 16000, bitrate = (int) { 24000, 32000 }, " \
  "channels = (int) 1"

namespace
{
constexpr guint kDefaultBitrate = 32000;
// Size of one decoded frame: two bytes for each S16 sample, so 320 samples take 640 bytes.
constexpr int kFrameBytes = kG7221FrameSamples * 2;
constexpr GstClockTime kFrameTime = 20 * GST_MSECOND;
// A gap longer than this many frames is not concealed further: the stream restarts.
constexpr int kMaxConcealedFrames = 3;
// Beyond this the stream's time really jumped back; the output keeps its time.
constexpr GstClockTime kMaxRestamp = 200 * GST_MSECOND;

// The property range and the int in the caps admit values between the two rates, so both elements
// check here before a rate is stored.
bool valid_bitrate(int rate)
{
  return rate == 24000 || rate == 32000;
}

// Coded bytes per 20 ms frame at this rate. For example, 24000 bit/s gives 480 bits or 60 bytes,
// and 32000 bit/s gives 640 bits or 80 bytes.
int frame_bytes_at(int rate)
{
  return g7221_frame_words(rate) * 2;
}

// The audio base classes look up these templates by the names "sink" and "src" when they create an
// instance's pads, so this has to run in class_init. The encoder and the decoder pass the same two
// caps strings in opposite order.
void add_pads(GstElementClass *ec, const char *sink, const char *src)
{
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(sink)));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(src)));
}
} // namespace

// ---- encoder

struct _RuxG7221Enc {
  // GObject casts between the instance and its parent type, so the parent has to stay the first
  // member.
  GstAudioEncoder parent;
  G7221EncoderState core;
  // True while core holds an opened encoder; it decides whether a close is due before reopening or
  // on shutdown.
  bool open;
  guint bitrate;      // the property, under the object lock
  guint open_bitrate; // what the core and the src caps were set up with
};

G_DEFINE_TYPE(RuxG7221Enc, rux_g7221_enc, GST_TYPE_AUDIO_ENCODER)
GST_ELEMENT_REGISTER_DEFINE(ruxenc_g7221, "ruxenc_g7221", GST_RANK_NONE, RUX_TYPE_G7221_ENC);

enum { PROP_0, PROP_BITRATE };

static void rux_g7221_enc_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec)
{
  RuxG7221Enc *self = RUX_G7221_ENC(object);
  if (id != PROP_BITRATE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  guint rate = g_value_get_uint(value);
  // The param spec only enforces the range 24000 to 32000, so a value such as 28000 gets this far.
  // It is refused here and the previous bitrate stays in force.
  if (!valid_bitrate((int)rate)) {
    GST_ERROR_OBJECT(self, "bitrate must be 24000 or 32000, was %d", (int)rate);
    return;
  }
  GST_OBJECT_LOCK(self);
  // Only the wish is stored. The streaming thread compares it with open_bitrate at the next frame
  // and reconfigures there, so the core is never touched from the thread that sets the property.
  self->bitrate = rate;
  GST_OBJECT_UNLOCK(self);
}

static void rux_g7221_enc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxG7221Enc *self = RUX_G7221_ENC(object);
  if (id != PROP_BITRATE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_uint(value, self->bitrate);
  GST_OBJECT_UNLOCK(self);
}

// Takes a copy under the object lock, because an application thread may set the property while
// frames are being coded.
static guint rux_g7221_enc_wanted_bitrate(RuxG7221Enc *self)
{
  GST_OBJECT_LOCK(self);
  guint rate = self->bitrate;
  GST_OBJECT_UNLOCK(self);
  return rate;
}

// Opens the core at @rate and announces it on the src caps.
static gboolean rux_g7221_enc_configure(RuxG7221Enc *self, guint rate)
{
  int32_t r = (int32_t)rate;
  if (self->open)
    encG7221Close(&self->core);
  self->open = encG7221Open(&self->core, &r) == 1;
  if (!self->open) {
    GST_ERROR_OBJECT(self, "Failed to open G.722.1 encoder");
    return FALSE;
  }
  // Set only after a successful open. When the open fails, the old value stays, so handle_frame
  // still sees a difference from the property and tries again with the next frame.
  self->open_bitrate = rate;
  GstCaps *caps = gst_caps_new_simple("audio/x-adpcm", "layout", G_TYPE_STRING, "g7221", "rate",
                                      G_TYPE_INT, 16000, "bitrate", G_TYPE_INT, (int)rate,
                                      "channels", G_TYPE_INT, 1, nullptr);
  gboolean ok = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(self), caps);
  gst_caps_unref(caps);
  return ok;
}

// Runs before any caps are known, so it mainly proves that the core can start. set_format later
// closes this core and opens it again through configure, which also sets the src caps and
// open_bitrate.
static gboolean rux_g7221_enc_open(GstAudioEncoder *enc)
{
  RuxG7221Enc *self = RUX_G7221_ENC(enc);
  int32_t r = (int32_t)rux_g7221_enc_wanted_bitrate(self);
  self->open = encG7221Open(&self->core, &r) == 1;
  if (!self->open)
    GST_ERROR_OBJECT(self, "Unable to open G.722.1 encoder");
  // An encoder that cannot open fails the state change.
  return self->open;
}

static gboolean rux_g7221_enc_close(GstAudioEncoder *enc)
{
  RuxG7221Enc *self = RUX_G7221_ENC(enc);
  if (self->open)
    encG7221Close(&self->core);
  self->open = false;
  return TRUE;
}

static gboolean rux_g7221_enc_set_format(GstAudioEncoder *enc, GstAudioInfo *)
{
  RuxG7221Enc *self = RUX_G7221_ENC(enc);
  // Equal minimum and maximum, with one frame at a time, make the base class cut its input into
  // pieces of exactly one codec frame. Only the tail at the end of the stream can be shorter.
  gst_audio_encoder_set_frame_samples_min(enc, kG7221FrameSamples);
  gst_audio_encoder_set_frame_samples_max(enc, kG7221FrameSamples);
  gst_audio_encoder_set_frame_max(enc, 1);
  return rux_g7221_enc_configure(self, rux_g7221_enc_wanted_bitrate(self));
}

static GstFlowReturn rux_g7221_enc_handle_frame(GstAudioEncoder *enc, GstBuffer *buf)
{
  RuxG7221Enc *self = RUX_G7221_ENC(enc);
  if (!buf)
    return GST_FLOW_OK; // draining: a partial frame is not coded
  guint wanted = rux_g7221_enc_wanted_bitrate(self);
  // A bitrate change takes effect here, on a frame boundary, and the new caps are set before the
  // first frame coded at that rate. If the switch fails, this frame's samples are consumed without
  // output.
  if (wanted != self->open_bitrate && !rux_g7221_enc_configure(self, wanted))
    return gst_audio_encoder_finish_frame(enc, nullptr, kG7221FrameSamples);
  GstMapInfo in;
  if (!gst_buffer_map(buf, &in, GST_MAP_READ))
    return GST_FLOW_ERROR;
  // A short tail cannot fill a codec frame. Passing -1 tells the base class that all samples
  // handed over so far are used up, so the tail is dropped and draining can end.
  if (in.size < (gsize)kFrameBytes) {
    gst_buffer_unmap(buf, &in);
    return gst_audio_encoder_finish_frame(enc, nullptr, -1);
  }
  // The copy lets the input buffer be unmapped before coding starts, so no later return has to
  // release it.
  int16_t samples[kG7221FrameSamples];
  memcpy(samples, in.data, sizeof samples);
  gst_buffer_unmap(buf, &in);
  int16_t words[kG7221MaxFrameWords];
  if (encG7221Encode(&self->core, samples, words) != 1) {
    GST_ERROR_OBJECT(self, "encG7221Encode failed");
    return gst_audio_encoder_finish_frame(enc, nullptr, kG7221FrameSamples);
  }
  // Sized from open_bitrate, not from the property, which may have changed since the check above.
  // The words come from a core opened at open_bitrate, and the src caps announce that same rate.
  int nwords = g7221_frame_words((int32_t)self->open_bitrate);
  GstBuffer *out = gst_audio_encoder_allocate_output_buffer(enc, nwords * 2);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_WRITE);
  // The wire carries big-endian words.
  g7221_frame_to_bytes(words, nwords, map.data);
  gst_buffer_unmap(out, &map);
  return gst_audio_encoder_finish_frame(enc, out, kG7221FrameSamples);
}

static void rux_g7221_enc_class_init(RuxG7221EncClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  GstAudioEncoderClass *ac = GST_AUDIO_ENCODER_CLASS(klass);
  oc->set_property = rux_g7221_enc_set_property;
  oc->get_property = rux_g7221_enc_get_property;
  g_object_class_install_property(
      oc, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Target audio bitrate (in bps)", 24000, 32000,
                        kDefaultBitrate,
                        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  ac->open = rux_g7221_enc_open;
  ac->close = rux_g7221_enc_close;
  ac->set_format = rux_g7221_enc_set_format;
  ac->handle_frame = rux_g7221_enc_handle_frame;
  add_pads(ec, G7221_RAW_CAPS, G7221_CODED_CAPS);
  gst_element_class_set_static_metadata(ec, "BRASOLIN G.722.1 Encoder", "Codec/Encoder/Audio",
                                        "Encodes 16 kHz audio to G.722.1", "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(rux_g7221_enc_debug, "ruxg7221enc", 0, "ruxg7221enc");
}

static void rux_g7221_enc_init(RuxG7221Enc *self)
{
  self->open = false;
  self->bitrate = kDefaultBitrate;
  // Zero matches no valid bitrate, so until the first configure the core counts as not set up.
  self->open_bitrate = 0;
}

// ---- decoder

struct _RuxG7221Dec {
  GstAudioDecoder parent;
  // Carries the history from frame to frame that concealment builds on, so reopening it loses what
  // a gap could be filled from.
  G7221DecoderState core;
  bool open;
  // Written by the streaming thread in set_format and read by the property getter, hence the
  // object lock around those two accesses.
  guint bitrate;          // from the sink caps
  bool decoded;           // a frame came out since the core opened: loss can be concealed
  bool next_discont;      // a dropped buffer: the next output starts anew
  // GST_CLOCK_TIME_NONE means there is nothing to follow on from, and the next buffer keeps its
  // own time.
  GstClockTime next_time; // where the last output ended
};

G_DEFINE_TYPE(RuxG7221Dec, rux_g7221_dec, GST_TYPE_AUDIO_DECODER)
GST_ELEMENT_REGISTER_DEFINE(ruxdec_g7221, "ruxdec_g7221", GST_RANK_NONE, RUX_TYPE_G7221_DEC);

static void rux_g7221_dec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  RuxG7221Dec *self = RUX_G7221_DEC(object);
  if (id != PROP_BITRATE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_uint(value, self->bitrate);
  GST_OBJECT_UNLOCK(self);
}

// A fresh core has no past audio, so decoded is cleared and gaps are not concealed until a frame
// has been decoded again.
static bool rux_g7221_dec_reopen(RuxG7221Dec *self)
{
  if (self->open)
    decG7221Close(&self->core);
  int32_t r = (int32_t)self->bitrate;
  self->open = decG7221Open(&self->core, &r) == 1;
  self->decoded = false;
  return self->open;
}

// Caps have not arrived yet, so the core opens at the default or last used bitrate. set_format
// reopens it only if the caps name another one.
static gboolean rux_g7221_dec_open(GstAudioDecoder *dec)
{
  RuxG7221Dec *self = RUX_G7221_DEC(dec);
  if (!rux_g7221_dec_reopen(self)) {
    GST_ERROR_OBJECT(self, "Unable to open G.722.1 decoder");
    return FALSE;
  }
  return TRUE;
}

static gboolean rux_g7221_dec_close(GstAudioDecoder *dec)
{
  RuxG7221Dec *self = RUX_G7221_DEC(dec);
  if (self->open)
    decG7221Close(&self->core);
  self->open = false;
  self->decoded = false;
  self->next_discont = false;
  self->next_time = GST_CLOCK_TIME_NONE;
  return TRUE;
}

static gboolean rux_g7221_dec_set_format(GstAudioDecoder *dec, GstCaps *caps)
{
  RuxG7221Dec *self = RUX_G7221_DEC(dec);
  int rate = 0;
  GstStructure *s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_int(s, "bitrate", &rate) || !valid_bitrate(rate)) {
    GST_ERROR_OBJECT(self, "bitrate must be 24000 or 32000, was %d", rate);
    return FALSE;
  }
  // Repeated caps with the same bitrate leave the core alone, which keeps its history and avoids a
  // break in the sound.
  if ((guint)rate != self->bitrate || !self->open) {
    GST_OBJECT_LOCK(self);
    self->bitrate = (guint)rate;
    GST_OBJECT_UNLOCK(self);
    if (!rux_g7221_dec_reopen(self)) {
      GST_ERROR_OBJECT(self, "Unable to open G.722.1 decoder");
      return FALSE;
    }
  }
  GstAudioInfo info;
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, 16000, 1, nullptr);
  return gst_audio_decoder_set_output_format(dec, &info);
}

// The jitter buffer gives a packet that arrived out of order a neighbour's time: laid over the
// audio before it, that media time would be played twice. It follows on instead.
static void rux_g7221_dec_follow_on(RuxG7221Dec *self, GstBuffer *out)
{
  const GstClockTime pts = GST_BUFFER_PTS(out);
  // Only a backward step of up to 200 ms is corrected. If the last output ended at 100 ms and this
  // buffer says 80 ms, it is stamped 100 ms; with an end at 500 ms and a stamp of 80 ms, the time
  // stands. Later times are kept too, so real gaps remain.
  if (GST_CLOCK_TIME_IS_VALID(self->next_time) && GST_CLOCK_TIME_IS_VALID(pts) &&
      pts < self->next_time && self->next_time - pts <= kMaxRestamp)
    GST_BUFFER_PTS(out) = self->next_time;
  // Computed from the possibly corrected time, so a run of early packets lines up end to end.
  // Without a valid time or duration the chain is broken off.
  self->next_time = GST_BUFFER_PTS_IS_VALID(out) && GST_BUFFER_DURATION_IS_VALID(out)
                        ? GST_BUFFER_PTS(out) + GST_BUFFER_DURATION(out)
                        : GST_CLOCK_TIME_NONE;
}

// Called by the base class just before each decoded buffer is pushed, when its time and duration
// are already set. The buffer has to be writable because its time may be changed.
static GstFlowReturn rux_g7221_dec_pre_push(GstAudioDecoder *dec, GstBuffer **buffer)
{
  *buffer = gst_buffer_make_writable(*buffer);
  rux_g7221_dec_follow_on(RUX_G7221_DEC(dec), *buffer);
  return GST_FLOW_OK;
}

// Concealment for a gap (lost packets): as many 20 ms frames as it covers, at most three,
// pushed in its place. Before the first decoded frame there is nothing to continue.
static gboolean rux_g7221_dec_conceal(RuxG7221Dec *self, GstClockTime start, GstClockTime duration)
{
  GstAudioDecoder *dec = GST_AUDIO_DECODER(self);
  if (!self->decoded || !GST_CLOCK_TIME_IS_VALID(start))
    return FALSE;
  // The jitter buffer's estimate of a lost packet's length wanders with the jitter: rounding
  // up would lay a whole extra frame over the next packet, played twice.
  int frames =
      GST_CLOCK_TIME_IS_VALID(duration) ? (int)((duration + kFrameTime / 2) / kFrameTime) : 1;
  if (frames > kMaxConcealedFrames)
    GST_WARNING_OBJECT(self, "Asked to make more than one concealmentpackage");
  // Rounding to the nearest frame makes 29 ms one frame and 30 ms two. A 5 ms gap rounds to zero
  // and is raised to one; 70 ms rounds to four and is cut to three.
  frames = std::clamp(frames, 1, kMaxConcealedFrames);
  GstBuffer *out = gst_audio_decoder_allocate_output_buffer(dec, (gsize)frames * kFrameBytes);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_WRITE);
  // With no input words and the last argument set to 1, the core produces a substitute frame from
  // its own state. Each call advances that state, so the frames must be made in order.
  for (int f = 0; f < frames; f++)
    decG7221Decode(&self->core, nullptr, (int16_t *)map.data + f * kG7221FrameSamples, 1);
  gst_buffer_unmap(out, &map);
  GST_BUFFER_PTS(out) = start;
  GST_BUFFER_DURATION(out) = frames * kFrameTime;
  // gst_pad_push below bypasses finish_frame and with it pre_push, so the time has to be adjusted
  // here. It also moves next_time: two frames from 100 ms end at 140 ms, and a packet then stamped
  // 130 ms is moved to 140 ms.
  rux_g7221_dec_follow_on(self, out);
  GST_DEBUG_OBJECT(self, "concealed: %" GST_TIME_FORMAT, GST_TIME_ARGS(start));
  gst_pad_push(GST_AUDIO_DECODER_SRC_PAD(dec), out);
  return TRUE;
}

static gboolean rux_g7221_dec_sink_event(GstAudioDecoder *dec, GstEvent *event)
{
  RuxG7221Dec *self = RUX_G7221_DEC(dec);
  // Read up front, because the parent handler takes ownership of the event and it may be gone when
  // the type is needed again.
  const GstEventType type = GST_EVENT_TYPE(event);
  if (type == GST_EVENT_GAP) {
    GstClockTime start, duration;
    gst_event_parse_gap(event, &start, &duration);
    // The concealed audio replaces the gap event, which is therefore released here and not
    // forwarded. If nothing was concealed, the event goes to the base class as usual.
    if (rux_g7221_dec_conceal(self, start, duration)) {
      gst_event_unref(event);
      return TRUE;
    }
  }
  const gboolean ret = GST_AUDIO_DECODER_CLASS(rux_g7221_dec_parent_class)->sink_event(dec, event);
  // Times of a new segment or after a flush do not continue the old ones: the first buffer
  // keeps its own time. (The base class has pushed what it drained by now.)
  if (type == GST_EVENT_FLUSH_STOP || type == GST_EVENT_SEGMENT)
    self->next_time = GST_CLOCK_TIME_NONE;
  return ret;
}

static GstFlowReturn rux_g7221_dec_handle_frame(GstAudioDecoder *dec, GstBuffer *buf)
{
  RuxG7221Dec *self = RUX_G7221_DEC(dec);
  if (!buf)
    return GST_FLOW_OK;
  gsize size = gst_buffer_get_size(buf);
  const int frame_bytes = frame_bytes_at((int)self->bitrate);
  // Bytes times 8 bits times 16000 samples per second, divided by the bitrate. At 24000, 60 bytes
  // give 320 samples; at 32000, 160 bytes give 640, which is two frames. 61 bytes at 24000 give
  // 325 and are refused.
  guint64 samples = (guint64)size * 128000 / self->bitrate;
  if (size == 0 || samples % kG7221FrameSamples != 0 || size % frame_bytes != 0) {
    GST_ERROR_OBJECT(self, "Got a wrong number (%d, not dividable by 320) of samples in chain",
                     (int)samples);
    self->next_discont = true;
    // A null buffer with a count of 1 drops the input buffer without output, and the stream goes
    // on with the next one.
    return gst_audio_decoder_finish_frame(dec, nullptr, 1);
  }
  const int frames = (int)(size / frame_bytes);
  GstMapInfo in;
  if (!gst_buffer_map(buf, &in, GST_MAP_READ))
    return GST_FLOW_ERROR;
  GstBuffer *out = gst_audio_decoder_allocate_output_buffer(dec, (gsize)frames * kFrameBytes);
  GstMapInfo map;
  gst_buffer_map(out, &map, GST_MAP_WRITE);
  bool ok = true;
  // A packet may hold several coded frames. They are decoded in order into one output buffer, each
  // 320 samples after the last, and the loop stops at the first failure.
  for (int f = 0; f < frames && ok; f++) {
    int16_t words[kG7221MaxFrameWords];
    g7221_frame_from_bytes(in.data + f * frame_bytes, frame_bytes / 2, words);
    ok = decG7221Decode(&self->core, words, (int16_t *)map.data + f * kG7221FrameSamples, 0) == 1;
  }
  gst_buffer_unmap(out, &map);
  gst_buffer_unmap(buf, &in);
  if (!ok) {
    // One bad frame spoils the buffer: none of it is played.
    GST_WARNING_OBJECT(self, "decG7221Decode failed");
    gst_buffer_unref(out);
    self->next_discont = true;
    return gst_audio_decoder_finish_frame(dec, nullptr, 1);
  }
  // Marks the first good buffer after a dropped one, so that downstream elements know the audio
  // does not continue what they had before.
  if (self->next_discont) {
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
    self->next_discont = false;
  }
  // From now on the core has audio to continue, so a later gap can be concealed.
  self->decoded = true;
  return gst_audio_decoder_finish_frame(dec, out, 1);
}

static void rux_g7221_dec_class_init(RuxG7221DecClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  GstAudioDecoderClass *ac = GST_AUDIO_DECODER_CLASS(klass);
  oc->get_property = rux_g7221_dec_get_property;
  // Read-only here, unlike in the encoder: the stream's caps decide the bitrate, and the property
  // only reports it.
  g_object_class_install_property(
      oc, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Target audio bitrate (in bps)", 24000, 32000,
                        kDefaultBitrate, (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  ac->open = rux_g7221_dec_open;
  ac->close = rux_g7221_dec_close;
  ac->set_format = rux_g7221_dec_set_format;
  ac->handle_frame = rux_g7221_dec_handle_frame;
  ac->sink_event = rux_g7221_dec_sink_event;
  ac->pre_push = rux_g7221_dec_pre_push;
  add_pads(ec, G7221_CODED_CAPS, G7221_RAW_CAPS);
  gst_element_class_set_static_metadata(ec, "BRASOLIN G.722.1 Decoder", "Codec/Decoder/Audio",
                                        "Decodes G.722.1 to 16 kHz audio", "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(rux_g7221_dec_debug, "ruxg7221dec", 0, "ruxg7221dec");
}

static void rux_g7221_dec_init(RuxG7221Dec *self)
{
  self->open = false;
  self->bitrate = kDefaultBitrate;
  self->decoded = false;
  self->next_discont = false;
  self->next_time = GST_CLOCK_TIME_NONE;
  // Makes the base class refuse data until caps have been accepted, so handle_frame works with a
  // bitrate that set_format has checked.
  gst_audio_decoder_set_needs_format(GST_AUDIO_DECODER(self), TRUE);
}

// The decoder is registered only if the encoder was; a failure of either is returned as a failed
// plugin init.
gboolean rux_g7221_codec_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(ruxenc_g7221, plugin) && GST_ELEMENT_REGISTER(ruxdec_g7221, plugin);
}
