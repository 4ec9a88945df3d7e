/**
 * SECTION:element-ruxrtpfecencoder
 *
 * Follows every group of "max-interval" media packets of an SSRC with an RFC 5109 FEC packet
 * of payload type "payload-number". The custom downstream events "frame-type-i", "-p",
 * "-long-term", "-super-p" and "-discardable" say what frame the next packets carry: the
 * marked last packet of a super-P frame closes its group, and with "use-frame-type"
 * discardable frames go unprotected.
 *
 * SECTION:element-ruxrtpfecdecoder
 *
 * Consumes FEC packets and inserts the rebuilt packet when exactly one packet of a group was
 * lost; rebuilt packets carry RUX_RTP_FEC_BUFFER_FLAG_RECOVERED, and an original arriving
 * after its rebuild is dropped.
 */
#include "ruxrtpfec.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>

#include "ruxrtp.h"

// Two one-in, one-out elements, one adding FEC packets to an RTP stream and one using them up
// again, built around the states FecRfc5109Tx and FecRfc5109Rx. In the encoder, the event handler
// notes the current frame type, and the chain function uses it to decide whether a packet is
// protected and whether it ends a group. In the decoder, the chain function hands RTP packets to
// the receiver state, which passes them, drops them or puts a rebuilt packet in their place. Each
// element guards its state with its own lock and pushes buffers only after releasing it. Interval
// and payload number take effect when FEC is enabled, so they have to be set first.
GST_DEBUG_CATEGORY_STATIC(rux_rtp_fec_enc_debug);
GST_DEBUG_CATEGORY_STATIC(rux_rtp_fec_dec_debug);

namespace
{

// Longest RTP payload the encoder protects.
const guint kMaxProtectedPayload = 1698;
// Lifetime of a remembered rebuild, counted in passed media packets of whatever SSRC. With 16, an
// entry is still compared with the 16th such packet and ignored from the 17th on.
const guint kRecentLife = 16;
// Most sources whose rebuilt packets are counted one by one.
const guint kMaxCountedSsrcs = 256;

// Both elements share these templates. They accept any caps, because buffers that are not RTP are
// forwarded as they are.
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Maps the structure name of a custom event to the frame type kept in the encoder. An event whose
// name is not listed is not consumed and travels on downstream.
const struct {
  const char *name;
  gint type;
} kFrameTypes[] = {
    {"frame-type-i", RUX_RTP_FEC_FRAME_I},
    {"frame-type-p", RUX_RTP_FEC_FRAME_P},
    {"frame-type-long-term", RUX_RTP_FEC_FRAME_LONG_TERM},
    {"frame-type-super-p", RUX_RTP_FEC_FRAME_SUPER_P},
    {"frame-type-discardable", RUX_RTP_FEC_FRAME_DISCARDABLE},
};

// GObject reserves property id 0, so the first entry is a placeholder and real ids start at 1.
enum {
  PROP_ENC_0,
  PROP_ENC_ENABLED,
  PROP_ENC_MAX_INTERVAL,
  PROP_ENC_PAYLOAD,
  PROP_ENC_STATS,
  PROP_ENC_USE_FRAME_TYPE
};
enum { PROP_DEC_0, PROP_DEC_ENABLED, PROP_DEC_PAYLOAD, PROP_DEC_STATS };
enum { SIGNAL_GET_RECOVERED_COUNT, SIGNAL_LAST };
guint decoder_signals[SIGNAL_LAST];

// Builds a new spec on each call, since the class that installs one takes ownership of it. The
// default FALSE has to agree with what both init functions set.
GParamSpec *enabled_pspec()
{
  return g_param_spec_boolean("enabled", "Enables or disable FEC",
                              "Enables (TRUE) or Disables (FALSE) the use of FEC", FALSE,
                              GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

} // namespace

// ---- encoder ----

G_DEFINE_TYPE(RuxRtpFecEncoder, rux_rtp_fec_encoder, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(ruxrtpfecencoder, "ruxrtpfecencoder", GST_RANK_NONE,
                            RUX_TYPE_RTP_FEC_ENCODER);

#define GST_CAT_DEFAULT rux_rtp_fec_enc_debug

// Takes ownership of the buffer. FEC packets are computed first and sent after the media packet,
// because the push gives the buffer away and its bytes could not be read afterwards.
static GstFlowReturn rux_rtp_fec_encoder_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxRtpFecEncoder *enc = RUX_RTP_FEC_ENCODER(parent);
  GstBuffer *fec[2] = {nullptr, nullptr};

  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // Mapping also validates the RTP header; a buffer that fails is forwarded without protection.
  // Marker and payload length are picked up here so that this mapping can end before the raw bytes
  // are mapped below.
  const gboolean is_rtp = gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
  gboolean marker = FALSE;
  guint payload = 0;
  if (is_rtp) {
    marker = gst_rtp_buffer_get_marker(&rtp);
    payload = gst_rtp_buffer_get_payload_len(&rtp);
    gst_rtp_buffer_unmap(&rtp);
  }

  g_mutex_lock(&enc->lock);
  // use_frame_type governs only the skipping of discardable frames. Closing a group on the marker
  // of a super-P frame, below, does not depend on it.
  const gboolean protect =
      enc->enabled && enc->tx.active && is_rtp &&
      !(enc->use_frame_type && enc->frame_type == RUX_RTP_FEC_FRAME_DISCARDABLE);
  // A payload of exactly 1698 bytes is still protected. A longer one never reaches the transmitter
  // state, so it neither counts towards a group nor closes one.
  if (protect && payload > kMaxProtectedPayload) {
    GST_LOG_OBJECT(enc, "payload of %u bytes left unprotected", payload);
  } else if (protect) {
    // Both arrays have two entries, so the protect call must not report more than two packets for
    // one media packet. It reports none while a group is still filling.
    FecRfc5109Out out[2];
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const gboolean close = enc->frame_type == RUX_RTP_FEC_FRAME_SUPER_P && marker;
    const int n = FecRfc5109Tx_protect(&enc->tx, map.data, map.size, close, out);
    gst_buffer_unmap(buffer, &map);
    for (int i = 0; i < n; i++) {
      // The bytes are duplicated, so the buffer pushed after the unlock does not depend on the
      // storage that out points at.
      fec[i] = gst_buffer_new_memdup(out[i].data, out[i].length);
      // Copies timing only, no data: the FEC packet gets the timestamps of the media packet that
      // completed its group.
      gst_buffer_copy_into(fec[i], buffer, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
      enc->sent++;
    }
  }
  g_mutex_unlock(&enc->lock);

  GST_LOG_OBJECT(enc, "Forwarding RTP buffer");
  // The lock must be free by now: downstream may block for long, or read this element's
  // properties, which take the same lock.
  GstFlowReturn ret = gst_pad_push(enc->srcpad, buffer);
  for (GstBuffer *f : fec) {
    if (!f)
      continue;
    // gst_pad_push takes the buffer even when it fails, whereas a packet that is not pushed has to
    // be released here. After the first failure, for instance while flushing, the remaining FEC
    // packets are dropped and that first error is returned.
    if (ret == GST_FLOW_OK) {
      GST_LOG_OBJECT(enc, "Forwarding RTP FEC buffer");
      ret = gst_pad_push(enc->srcpad, f);
    } else {
      gst_buffer_unref(f);
    }
  }
  return ret;
}

// Custom downstream events are serialized with the buffers, so a frame type applies to the packets
// that follow its event. It stays in force until the next such event or until "use-frame-type" is
// set.
static gboolean rux_rtp_fec_encoder_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxRtpFecEncoder *enc = RUX_RTP_FEC_ENCODER(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM) {
    const GstStructure *s = gst_event_get_structure(event);
    for (const auto &f : kFrameTypes) {
      if (s && gst_structure_has_name(s, f.name)) {
        g_mutex_lock(&enc->lock);
        enc->frame_type = f.type;
        g_mutex_unlock(&enc->lock);
        // The event ends here, so it is released instead of forwarded, and TRUE reports it as
        // handled.
        gst_event_unref(event);
        return TRUE;
      }
    }
  }
  return gst_pad_event_default(pad, parent, event);
}

static void rux_rtp_fec_encoder_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  RuxRtpFecEncoder *enc = RUX_RTP_FEC_ENCODER(object);
  g_mutex_lock(&enc->lock);
  switch (id) {
  case PROP_ENC_ENABLED:
    enc->enabled = g_value_get_boolean(value);
    // Setting TRUE restarts the transmitter even if it was already on, and the sent count returns
    // to 0. This is how a changed interval or payload number is applied to a running encoder.
    if (enc->enabled) {
      FecRfc5109Tx_reset(&enc->tx, guint8(enc->payload_number));
      FecRfc5109Tx_start(&enc->tx, guint16(enc->max_interval));
      enc->sent = 0;
    } else {
      FecRfc5109Tx_stop(&enc->tx);
    }
    break;
  // Only stored: the running transmitter keeps the interval it was started with. The payload
  // number below behaves the same way.
  case PROP_ENC_MAX_INTERVAL:
    enc->max_interval = g_value_get_uint(value);
    break;
  case PROP_ENC_PAYLOAD:
    enc->payload_number = g_value_get_uint(value);
    break;
  case PROP_ENC_USE_FRAME_TYPE:
    enc->use_frame_type = g_value_get_boolean(value);
    // Forgets the type announced last, so an old "discardable" cannot suppress protection right
    // after the option is turned on. The next event sets the type again.
    enc->frame_type = RUX_RTP_FEC_FRAME_NONE;
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&enc->lock);
}

static void rux_rtp_fec_encoder_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  RuxRtpFecEncoder *enc = RUX_RTP_FEC_ENCODER(object);
  g_mutex_lock(&enc->lock);
  switch (id) {
  case PROP_ENC_ENABLED:
    g_value_set_boolean(value, enc->enabled);
    break;
  case PROP_ENC_MAX_INTERVAL:
    g_value_set_uint(value, enc->max_interval);
    break;
  case PROP_ENC_PAYLOAD:
    g_value_set_uint(value, enc->payload_number);
    break;
  // Counts FEC packets built since the last enabling, including those released unsent because a
  // push failed.
  case PROP_ENC_STATS:
    g_value_set_uint(value, enc->sent);
    break;
  case PROP_ENC_USE_FRAME_TYPE:
    g_value_set_boolean(value, enc->use_frame_type);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&enc->lock);
}

// Runs once the last reference is gone, so no other thread can hold the lock. The parent's
// finalize comes last because it tears down the element this instance is built on.
static void rux_rtp_fec_encoder_finalize(GObject *object)
{
  RuxRtpFecEncoder *enc = RUX_RTP_FEC_ENCODER(object);
  FecRfc5109Tx_stop(&enc->tx);
  g_mutex_clear(&enc->lock);
  G_OBJECT_CLASS(rux_rtp_fec_encoder_parent_class)->finalize(object);
}

static void rux_rtp_fec_encoder_class_init(RuxRtpFecEncoderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  GST_DEBUG_CATEGORY_INIT(rux_rtp_fec_enc_debug, "ruxrtpfecenc", 0,
                          "Brasolin GStreamer RTP FEC Encoder");
  gobject_class->set_property = rux_rtp_fec_encoder_set_property;
  gobject_class->get_property = rux_rtp_fec_encoder_get_property;
  gobject_class->finalize = rux_rtp_fec_encoder_finalize;
  g_object_class_install_property(gobject_class, PROP_ENC_ENABLED, enabled_pspec());
  // The upper bound is the width of the FEC mask, in which each packet of a group takes one bit.
  g_object_class_install_property(gobject_class, PROP_ENC_MAX_INTERVAL,
                                  g_param_spec_uint("max-interval", "Maxiumn interval",
                                                    "Max number of packets between each FEC packet",
                                                    1, FEC_MASK_BITS, 4, rw));
  g_object_class_install_property(gobject_class, PROP_ENC_PAYLOAD,
                                  g_param_spec_uint("payload-number", "Payoad number",
                                                    "Payload number used for FEC packets", 0, 127,
                                                    22, rw));
  g_object_class_install_property(
      gobject_class, PROP_ENC_STATS,
      g_param_spec_uint("stats", "Statistics", "Only total fec sent at the momenet", 0, G_MAXUINT32,
                        0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(gobject_class, PROP_ENC_USE_FRAME_TYPE,
                                  g_param_spec_boolean("use-frame-type", "Use Frame Type",
                                                       "Protect only certian frames", FALSE, rw));
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "RTP FEC Packet Encoder", "Codec/Encoder/Network/RTP",
      "Adds RFC 5109 FEC packets to an RTP stream", "Brasolin Media Team");
}

// Repeats the defaults given in class_init, because GObject does not write the defaults of such
// properties into a new instance. The two places must be changed together.
static void rux_rtp_fec_encoder_init(RuxRtpFecEncoder *enc)
{
  g_mutex_init(&enc->lock);
  enc->enabled = FALSE;
  enc->max_interval = 4;
  enc->payload_number = 22;
  enc->use_frame_type = FALSE;
  enc->sent = 0;
  enc->frame_type = RUX_RTP_FEC_FRAME_NONE;
  FecRfc5109Tx_reset(&enc->tx, guint8(enc->payload_number));
  rux_rtp_add_filter_pads(GST_ELEMENT(enc), &sink_template, &src_template, &enc->sinkpad,
                          &enc->srcpad, rux_rtp_fec_encoder_chain);
  gst_pad_set_event_function(enc->sinkpad, rux_rtp_fec_encoder_sink_event);
}

#undef GST_CAT_DEFAULT

// ---- decoder ----

G_DEFINE_TYPE(RuxRtpFecDecoder, rux_rtp_fec_decoder, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(ruxrtpfecdecoder, "ruxrtpfecdecoder", GST_RANK_NONE,
                            RUX_TYPE_RTP_FEC_DECODER);

#define GST_CAT_DEFAULT rux_rtp_fec_dec_debug

// Under the lock: what becomes of one RTP packet; NULL when it is consumed.
static GstBuffer *rux_rtp_fec_decoder_receive(RuxRtpFecDecoder *dec, GstBuffer *buffer)
{
  // The receiver may write a rebuilt packet over the incoming one, so the memory must not be
  // shared with another holder. If it is, this call makes a copy and the old pointer is no longer
  // ours.
  buffer = gst_buffer_make_writable(buffer);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READWRITE);
  const FecRxResult r = FecRfc5109Rx_receive(&dec->rx, map.data, map.size);
  // In the RTP header the sequence number sits in bytes 2 and 3 and the SSRC in bytes 8 to 11,
  // both big-endian. These values serve only the pass case; the identity of a rebuilt packet is
  // read again below.
  const guint32 ssrc = GST_READ_UINT32_BE(map.data + 8);
  const guint16 seq = GST_READ_UINT16_BE(map.data + 2);
  gst_buffer_unmap(buffer, &map);

  if (r == FEC_RX_DROP) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  if (r == FEC_RX_PASS) {
    gboolean late = FALSE;
    for (auto &e : dec->recent) {
      if (e.life == 0)
        continue;
      // Live entries age with each passed packet, so the loop must not stop at a match. The
      // decrement precedes the comparison: an entry that falls from 1 to 0 is still compared this
      // time.
      e.life--;
      if (e.ssrc == ssrc && e.seq == seq)
        late = TRUE;
    }
    if (late) {
      GST_DEBUG_OBJECT(dec, "dropping packet %u, already rebuilt", seq);
      gst_buffer_unref(buffer);
      return nullptr;
    }
    return buffer;
  }

  // Neither dropped nor passed, so the buffer now holds the rebuilt packet. recoveredLength covers
  // what follows the fixed RTP header, hence the header size is added to get the full packet
  // length.
  gst_buffer_set_size(buffer, FEC_RTP_HEADER_SIZE + dec->rx.recoveredLength);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    // The header came from the recovery fields of a damaged FEC packet.
    GST_DEBUG_OBJECT(dec, "dropping a rebuilt packet that is no valid RTP");
    gst_buffer_unref(buffer);
    return nullptr;
  }
  const guint32 rssrc = gst_rtp_buffer_get_ssrc(&rtp);
  const guint16 rseq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_FLAG_SET(buffer, RUX_RTP_FEC_BUFFER_FLAG_RECOVERED);
  // The slots form a ring: after slot 7 comes slot 0, so a ninth rebuild overwrites the oldest
  // entry even if it has life left.
  dec->recent[dec->recent_next] = {rssrc, rseq, kRecentLife};
  dec->recent_next = (dec->recent_next + 1) % RUX_RTP_FEC_RECENT_SLOTS;
  dec->recovered++;
  // The SSRC itself serves as the key, so nothing is allocated for it. Once the table is full, a
  // new source still raises the total in recovered, but its own count reads as 0.
  auto *count =
      static_cast<guint64 *>(g_hash_table_lookup(dec->recovered_per_ssrc, GUINT_TO_POINTER(rssrc)));
  // Crafted packets could name any number of sources: the table stays bounded.
  if (!count && g_hash_table_size(dec->recovered_per_ssrc) < kMaxCountedSsrcs) {
    count = g_new0(guint64, 1);
    g_hash_table_insert(dec->recovered_per_ssrc, GUINT_TO_POINTER(rssrc), count);
  }
  if (count)
    (*count)++;
  GST_DEBUG_OBJECT(dec, "rebuilt packet %u of ssrc %08x", rseq, rssrc);
  return buffer;
}

// One buffer in, at most one out. A rebuilt packet leaves in the place of the packet that
// triggered it, so it may follow packets with higher sequence numbers.
static GstFlowReturn rux_rtp_fec_decoder_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxRtpFecDecoder *dec = RUX_RTP_FEC_DECODER(parent);
  g_mutex_lock(&dec->lock);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // A successful mapping guarantees the 12 header bytes that the receive function reads directly.
  // It is undone at once, because that function maps the buffer for writing and may replace it
  // with a copy.
  if (dec->enabled && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    gst_rtp_buffer_unmap(&rtp);
    buffer = rux_rtp_fec_decoder_receive(dec, buffer);
  }
  g_mutex_unlock(&dec->lock);
  // A consumed packet is reported as OK, so that upstream keeps sending.
  return buffer ? gst_pad_push(dec->srcpad, buffer) : GST_FLOW_OK;
}

// Handler of the action signal; an SSRC without an entry gives 0. The result can exceed "stats",
// which restarts at 0 on enabling.
static guint64 rux_rtp_fec_decoder_get_recovered_count(RuxRtpFecDecoder *dec, guint ssrc)
{
  g_mutex_lock(&dec->lock);
  auto *count =
      static_cast<guint64 *>(g_hash_table_lookup(dec->recovered_per_ssrc, GUINT_TO_POINTER(ssrc)));
  const guint64 value = count ? *count : 0;
  g_mutex_unlock(&dec->lock);
  return value;
}

static void rux_rtp_fec_decoder_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  RuxRtpFecDecoder *dec = RUX_RTP_FEC_DECODER(object);
  g_mutex_lock(&dec->lock);
  switch (id) {
  case PROP_DEC_ENABLED: {
    const gboolean on = g_value_get_boolean(value);
    // Only a real change acts. Setting TRUE twice keeps the receiver state, so a new payload
    // number needs FALSE and then TRUE. The remembered rebuilds are cleared too, so that entries
    // from an earlier run cannot drop packets of the new one.
    if (on && !dec->enabled) {
      FecRfc5109Rx_reset(&dec->rx, guint16(dec->payload_number));
      FecRfc5109Rx_enable(&dec->rx);
      dec->recovered = 0;
      std::memset(dec->recent, 0, sizeof dec->recent);
      dec->recent_next = 0;
    } else if (!on && dec->enabled) {
      FecRfc5109Rx_disable(&dec->rx);
    }
    dec->enabled = on;
    break;
  }
  case PROP_DEC_PAYLOAD:
    dec->payload_number = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&dec->lock);
}

static void rux_rtp_fec_decoder_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  RuxRtpFecDecoder *dec = RUX_RTP_FEC_DECODER(object);
  g_mutex_lock(&dec->lock);
  switch (id) {
  case PROP_DEC_ENABLED:
    g_value_set_boolean(value, dec->enabled);
    break;
  case PROP_DEC_PAYLOAD:
    g_value_set_uint(value, dec->payload_number);
    break;
  case PROP_DEC_STATS:
    g_value_set_uint(value, dec->recovered);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
  g_mutex_unlock(&dec->lock);
}

static void rux_rtp_fec_decoder_finalize(GObject *object)
{
  RuxRtpFecDecoder *dec = RUX_RTP_FEC_DECODER(object);
  FecRfc5109Rx_disable(&dec->rx);
  g_hash_table_destroy(dec->recovered_per_ssrc);
  g_mutex_clear(&dec->lock);
  G_OBJECT_CLASS(rux_rtp_fec_decoder_parent_class)->finalize(object);
}

static void rux_rtp_fec_decoder_class_init(RuxRtpFecDecoderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_rtp_fec_dec_debug, "ruxrtpfecdec", 0,
                          "Brasolin GStreamer RTP FEC Decoder");
  gobject_class->set_property = rux_rtp_fec_decoder_set_property;
  gobject_class->get_property = rux_rtp_fec_decoder_get_property;
  gobject_class->finalize = rux_rtp_fec_decoder_finalize;
  g_object_class_install_property(gobject_class, PROP_DEC_ENABLED, enabled_pspec());
  g_object_class_install_property(
      gobject_class, PROP_DEC_PAYLOAD,
      g_param_spec_uint("payload-number", "Payoad number",
                        "Payload number us of packets recovered by FEC", 0, 127, 22,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_DEC_STATS,
      g_param_spec_uint("stats", "Statistics", "Only total recovered at the momenet", 0,
                        G_MAXUINT32, 0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  klass->get_recovered_count = rux_rtp_fec_decoder_get_recovered_count;
  // G_SIGNAL_ACTION lets an application emit the signal by name to query a count. With
  // G_SIGNAL_RUN_LAST and no accumulator, the class handler runs after handlers connected
  // normally, and its return value reaches the emitter.
  decoder_signals[SIGNAL_GET_RECOVERED_COUNT] =
      g_signal_new("get-recovered-count", G_TYPE_FROM_CLASS(klass),
                   GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(RuxRtpFecDecoderClass, get_recovered_count), nullptr, nullptr,
                   nullptr, G_TYPE_UINT64, 1, G_TYPE_UINT);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "RTP FEC Packet Decoder", "Codec/Decoder/Network/RTP",
      "Rebuilds lost RTP packets from RFC 5109 FEC packets", "Brasolin Media Team");
}

static void rux_rtp_fec_decoder_init(RuxRtpFecDecoder *dec)
{
  g_mutex_init(&dec->lock);
  dec->enabled = FALSE;
  dec->payload_number = 22;
  std::memset(&dec->rx, 0, sizeof dec->rx);
  FecRfc5109Rx_reset(&dec->rx, guint16(dec->payload_number));
  std::memset(dec->recent, 0, sizeof dec->recent);
  dec->recent_next = 0;
  dec->recovered = 0;
  // Keys are plain numbers and need no destroy function. The counters are heap blocks that the
  // table releases with g_free when it is destroyed.
  dec->recovered_per_ssrc = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
  rux_rtp_add_filter_pads(GST_ELEMENT(dec), &sink_template, &src_template, &dec->sinkpad,
                          &dec->srcpad, rux_rtp_fec_decoder_chain);
}
