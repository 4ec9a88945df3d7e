/**
 * SECTION:element-ruxrtph224pay
 *
 * One H.224 message per RTP packet (4800 Hz clock, marker set); ruxrtph224depay returns the
 * payload. rtpaacldpay and rtpaaclddepay do the same for one LATM frame of AAC-LD (90 kHz
 * clock). rtpg7221pay packs whole G.722.1 frames (60 bytes at 24000 bit/s, 80 at 32000) at a
 * 16 kHz clock; rtpg7221depay returns the payload with its duration.
 *
 * Messages and frames are never fragmented; one larger than a datagram can carry is dropped.
 * Empty or short payloads are dropped on the receiving side.
 */
#include "ruxrtppay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "ruxrtp.h"

// Six small elements on the GStreamer RTP base classes, a payloader and a depayloader for each of
// three formats. H.224 and AAC-LD share the "whole" functions, which carry one buffer per packet
// and keep nothing between packets. G.722.1 leaves the packing to the base audio payloader and
// adds its own caps handling, because frame size and duration depend on the bitrate. Caps come
// before data: the caps handlers set the clock rate or bitrate that the packet handlers then rely
// on. Sequence numbers, timestamps and the final push are left to the base classes.
GST_DEBUG_CATEGORY_STATIC(rux_rtp_pay_debug);
#define GST_CAT_DEFAULT rux_rtp_pay_debug

namespace
{

#define H224_RTP_CAPS                                                                              \
  "application/x-rtp, media = (string) application, payload = (int) [96, 127], clock-rate = "      \
  "(int) [1, MAX ], encoding-name = (string) h224"
// Both fields have a single value, so these caps are already fixed and the depayloader can
// announce them unchanged. The rate equals the RTP clock set in gst_rtp_aacld_pay_init; change the
// two together.
#define AACLD_CAPS "audio/MP4A-LATM,rate = (int) 90000,bitrate = (int) 64000"
// The bitrate is a list of two, so unlike the AAC-LD caps these are not fixed: the depayloader has
// to choose one value before it can announce them.
#define G7221_CAPS                                                                                 \
  "audio/x-adpcm,layout = (string) g7221,rate = (int) 16000,bitrate = (int) { 24000, 32000 "       \
  "},channels = (int) 1"

GstStaticPadTemplate h224_pay_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS("application/h224"));
GstStaticPadTemplate h224_pay_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(H224_RTP_CAPS));
GstStaticPadTemplate h224_depay_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(H224_RTP_CAPS));
GstStaticPadTemplate h224_depay_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                              GST_STATIC_CAPS("application/h224"));

GstStaticPadTemplate aacld_pay_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_CAPS));
GstStaticPadTemplate aacld_pay_src = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) audio, payload = (int) [96, 127], "
                    "clock-rate = (int) [1, MAX ],encoding-name = (string) MP4A-LATM"));
// Names a bitrate, which the caps produced by rtpaacldpay do not carry. The sink pad therefore
// needs the looser check set up by accept_partial_caps.
GstStaticPadTemplate aacld_depay_sink = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) audio, bitrate = (int) 64000, payload = "
                    "(int) [96, 127], clock-rate = (int) [1, MAX ], encoding-name = (string) "
                    "MP4A-LATM"));
GstStaticPadTemplate aacld_depay_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(AACLD_CAPS));

GstStaticPadTemplate g7221_pay_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(G7221_CAPS));
GstStaticPadTemplate g7221_pay_src = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) audio, payload = (int) [96, 127], "
                    "clock-rate = (int) 16000, encoding-name = (string) G7221"));
GstStaticPadTemplate g7221_depay_sink = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) audio, payload = (int) [96, 127], "
                    "bitrate = (int) { 24000, 32000 }, clock-rate = (int) 16000, encoding-name = "
                    "(string) G7221"));
GstStaticPadTemplate g7221_depay_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(G7221_CAPS));

const gint kG7221FrameMs = 20;
const gint kG7221DefaultBitrate = 32000;

// Bytes in one 20 ms frame. 1000 / 20 gives 50 frames a second, so 24000 bit/s is 480 bits or 60
// bytes a frame. The integer divisions are exact for both supported bitrates, but another bitrate
// could be rounded down.
gint g7221_frame_bytes(gint bitrate)
{
  return bitrate / (1000 / kG7221FrameMs) / 8;
}

// Called from each class_init. The templates have to be on the class before an instance is made,
// because the RTP base classes look up "sink" and "src" there to create their pads.
void set_metadata(GstElementClass *klass, const char *longname, const char *klass_text,
                  const char *description, GstStaticPadTemplate *sink, GstStaticPadTemplate *src)
{
  // One category for the six: every class starts here, before any element exists.
  if (!rux_rtp_pay_debug)
    GST_DEBUG_CATEGORY_INIT(rux_rtp_pay_debug, "ruxrtppay", 0,
                            "Brasolin H.224, AAC-LD and G.722.1 RTP payloaders");
  gst_element_class_add_static_pad_template(klass, sink);
  gst_element_class_add_static_pad_template(klass, src);
  gst_element_class_set_static_metadata(klass, longname, klass_text, description,
                                        "Brasolin Media Team");
}

// The input caps are not consulted, since media, encoding name and clock rate were already set in
// the instance's init. The null pointer ends an empty field list: nothing is added to the base RTP
// caps.
gboolean whole_set_caps(GstRTPBasePayload *payload, GstCaps *)
{
  return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

// One input buffer as one RTP packet, marker set.
GstFlowReturn whole_handle_buffer(GstRTPBasePayload *payload, GstBuffer *buffer)
{
  // The function owns the buffer and releases it on both paths. A message that is too large is
  // lost alone: returning OK keeps the stream running, where an error would stop it.
  const gsize size = gst_buffer_get_size(buffer);
  if (size > RUX_RTP_MAX_UNFRAGMENTED) {
    GST_WARNING_OBJECT(payload, "dropping a %u-byte message, more than %u bytes fit a datagram",
                       guint(size), guint(RUX_RTP_MAX_UNFRAGMENTED));
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  // The numbers after the payload are payload length, padding and CSRC count. The new packet
  // already has room for its header; the base class fills in sequence number, timestamp and SSRC
  // during the push.
  GstBuffer *out = gst_rtp_base_payload_allocate_output_buffer(payload, guint(size), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(out, GST_MAP_WRITE, &rtp);
  gst_buffer_extract(buffer, 0, gst_rtp_buffer_get_payload(&rtp), size);
  gst_rtp_buffer_set_marker(&rtp, TRUE);
  gst_rtp_buffer_unmap(&rtp);
  // The base class derives the RTP timestamp from the PTS and the clock rate, so the PTS must be
  // carried over. A message 20 ms later is 96 ticks on at 4800 Hz and 1800 ticks on at 90 kHz.
  GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
  GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(buffer);
  gst_buffer_unref(buffer);
  // Hands over the new packet; only the input buffer had to be released here.
  return gst_rtp_base_payload_push(payload, out);
}

// The payload as a sub-buffer; an empty one is dropped.
GstBuffer *payload_of(GstRTPBaseDepayload *depay, GstRTPBuffer *rtp)
{
  // The length excludes header and padding, so a packet of nothing but padding counts as empty
  // too. Returning null makes the base class push nothing for this packet.
  if (gst_rtp_buffer_get_payload_len(rtp) == 0) {
    GST_DEBUG_OBJECT(depay, "dropping an empty payload");
    return nullptr;
  }
  return gst_rtp_buffer_get_payload_buffer(rtp);
}

// Takes "clock-rate" from the RTP caps and announces the template caps, fixated.
gboolean whole_depay_set_caps(GstRTPBaseDepayload *depay, GstCaps *caps)
{
  // If the caps name no clock rate, the element keeps the one it has.
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint rate = 0;
  if (gst_structure_get_int(s, "clock-rate", &rate))
    depay->clock_rate = guint(rate);
  // The caps reference is ours and passes through the fixate call, which consumes its argument and
  // returns the result. Setting caps on the pad does not take the reference, so it is released
  // afterwards, whether that worked or not.
  GstCaps *out = gst_pad_get_pad_template_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay));
  out = gst_caps_fixate(out);
  const gboolean ok = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), out);
  gst_caps_unref(out);
  return ok;
}

// The marker is not examined, because each packet holds a complete message or frame and nothing
// has to be collected.
GstBuffer *whole_depay_process(GstRTPBaseDepayload *depay, GstRTPBuffer *rtp)
{
  return payload_of(depay, rtp);
}

} // namespace

// ---- H.224 ----

G_DEFINE_TYPE(RuxRtpH224Pay, rux_rtp_h224_pay, GST_TYPE_RTP_BASE_PAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(ruxrtph224pay, "ruxrtph224pay", GST_RANK_NONE,
                            rux_rtp_h224_pay_get_type());

static void rux_rtp_h224_pay_class_init(RuxRtpH224PayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "H224 RTP packet payloader", "Codec/Payloader/Network/RTP",
               "Puts H.224 messages into RTP packets", &h224_pay_sink, &h224_pay_src);
  GST_RTP_BASE_PAYLOAD_CLASS(klass)->set_caps = whole_set_caps;
  GST_RTP_BASE_PAYLOAD_CLASS(klass)->handle_buffer = whole_handle_buffer;
}

static void rux_rtp_h224_pay_init(RuxRtpH224Pay *pay)
{
  // TRUE declares the payload type dynamic, in line with the range 96 to 127 in the template.
  // These options must be in place before whole_set_caps builds the output caps from them.
  gst_rtp_base_payload_set_options(GST_RTP_BASE_PAYLOAD(pay), "application", TRUE, "h224", 4800);
}

// The depayloaders are registered with marginal rank, so autoplugging can choose them from RTP
// caps. The payloaders have rank none and have to be created by name.
G_DEFINE_TYPE(RuxRtpH224Depay, rux_rtp_h224_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(ruxrtph224depay, "ruxrtph224depay", GST_RANK_MARGINAL,
                            rux_rtp_h224_depay_get_type());

static void rux_rtp_h224_depay_class_init(RuxRtpH224DepayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "RTP packet depayloader", "Codec/Depayloader/Network/RTP",
               "Takes H.224 messages out of RTP packets", &h224_depay_sink, &h224_depay_src);
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->set_caps = whole_depay_set_caps;
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->process_rtp_packet = whole_depay_process;
}

static void rux_rtp_h224_depay_init(RuxRtpH224Depay *) {}

// ---- AAC-LD ----

G_DEFINE_TYPE(GstRtpAACLDPay, gst_rtp_aacld_pay, GST_TYPE_RTP_BASE_PAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(rtpaacldpay, "rtpaacldpay", GST_RANK_NONE,
                            gst_rtp_aacld_pay_get_type());

static void gst_rtp_aacld_pay_class_init(GstRtpAACLDPayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "RTP packet payloader", "Codec/Payloader/Network/RTP",
               "Puts AAC-LD LATM frames into RTP packets", &aacld_pay_sink, &aacld_pay_src);
  GST_RTP_BASE_PAYLOAD_CLASS(klass)->set_caps = whole_set_caps;
  GST_RTP_BASE_PAYLOAD_CLASS(klass)->handle_buffer = whole_handle_buffer;
}

static void gst_rtp_aacld_pay_init(GstRtpAACLDPay *pay)
{
  // The SDP side announces the 90 kHz clock.
  gst_rtp_base_payload_set_options(GST_RTP_BASE_PAYLOAD(pay), "audio", TRUE, "MP4A-LATM", 90000);
}

G_DEFINE_TYPE(GstRtpAACLDDepay, gst_rtp_aacld_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(rtpaaclddepay, "rtpaaclddepay", GST_RANK_MARGINAL,
                            gst_rtp_aacld_depay_get_type());

static void gst_rtp_aacld_depay_class_init(GstRtpAACLDDepayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "RTP packet depayloader", "Codec/Depayloader/Network/RTP",
               "Takes AAC-LD LATM frames out of RTP packets", &aacld_depay_sink, &aacld_depay_src);
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->set_caps = whole_depay_set_caps;
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->process_rtp_packet = whole_depay_process;
}

// RTP caps without the optional fields still match; the depayloader fills them in.
static void accept_partial_caps(GstRTPBaseDepayload *depay)
{
  // By default a pad accepts only caps that are a subset of its template, and caps lacking a
  // template field such as bitrate are not. With this flag it is enough that the two overlap.
  GST_PAD_SET_ACCEPT_INTERSECT(GST_RTP_BASE_DEPAYLOAD_SINKPAD(depay));
}

static void gst_rtp_aacld_depay_init(GstRtpAACLDDepay *depay)
{
  accept_partial_caps(GST_RTP_BASE_DEPAYLOAD(depay));
}

// ---- G.722.1 ----

G_DEFINE_TYPE(GstRtpG7221Pay, gst_rtp_g7221_pay, GST_TYPE_RTP_BASE_AUDIO_PAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(rtpg7221pay, "rtpg7221pay", GST_RANK_NONE,
                            gst_rtp_g7221_pay_get_type());

// Gives the base class the frame length in milliseconds and bytes, by which it cuts its input into
// whole frames. It has to run again whenever the bitrate changes, or frames would be cut at the
// wrong size.
static void gst_rtp_g7221_pay_set_frames(GstRtpG7221Pay *pay)
{
  gst_rtp_base_audio_payload_set_frame_options(
      GST_RTP_BASE_AUDIO_PAYLOAD(pay), pay->frame_duration_ms, g7221_frame_bytes(pay->bitrate));
}

static gboolean gst_rtp_g7221_pay_set_caps(GstRTPBasePayload *payload, GstCaps *caps)
{
  GstRtpG7221Pay *pay = reinterpret_cast<GstRtpG7221Pay *>(payload);
  // Must come before the output caps are set below, since those are built from these options.
  gst_rtp_base_payload_set_options(payload, "audio", FALSE, "G7221", 16000);
  gint bitrate = 0;
  // Caps without a bitrate leave the previous value, which is 32000 at first.
  if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "bitrate", &bitrate))
    pay->bitrate = bitrate;
  // The bitrate travels in the RTP caps so that rtpg7221depay can read it; the packets themselves
  // do not state it here.
  const gboolean ok =
      gst_rtp_base_payload_set_outcaps(payload, "bitrate", G_TYPE_INT, pay->bitrate, nullptr);
  gst_rtp_g7221_pay_set_frames(pay);
  return ok;
}

// Only the caps handler is replaced. Buffer handling stays with the base audio payloader, which is
// driven by the frame options.
static void gst_rtp_g7221_pay_class_init(GstRtpG7221PayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "RTP packet payloader", "Codec/Payloader/Network/RTP",
               "Puts G.722.1 frames into RTP packets", &g7221_pay_sink, &g7221_pay_src);
  GST_RTP_BASE_PAYLOAD_CLASS(klass)->set_caps = gst_rtp_g7221_pay_set_caps;
}

// Sets up a usable state before any caps arrive: 20 ms frames of 80 bytes at 32000 bit/s.
static void gst_rtp_g7221_pay_init(GstRtpG7221Pay *pay)
{
  GST_RTP_BASE_PAYLOAD(pay)->clock_rate = 16000;
  pay->bitrate = kG7221DefaultBitrate;
  pay->frame_duration_ms = kG7221FrameMs;
  // Selects packing by fixed-size frames, which gives the frame options set next their meaning.
  gst_rtp_base_audio_payload_set_frame_based(GST_RTP_BASE_AUDIO_PAYLOAD(pay));
  gst_rtp_g7221_pay_set_frames(pay);
}

G_DEFINE_TYPE(GstRtpG7221Depay, gst_rtp_g7221_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)
GST_ELEMENT_REGISTER_DEFINE(rtpg7221depay, "rtpg7221depay", GST_RANK_MARGINAL,
                            gst_rtp_g7221_depay_get_type());

// Settles on one bitrate and announces it. A given 24000 stays 24000, and a missing field falls
// back to the stored value, 32000 at first.
static gboolean gst_rtp_g7221_depay_set_caps(GstRTPBaseDepayload *depayload, GstCaps *caps)
{
  GstRtpG7221Depay *depay = reinterpret_cast<GstRtpG7221Depay *>(depayload);
  gint bitrate = 0;
  if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "bitrate", &bitrate))
    depay->bitrate = bitrate;
  GstCaps *out = gst_pad_get_pad_template_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depayload));
  // The template caps are shared, so a private copy is needed before a field is changed. The
  // bitrate is fixed first, as the general fixation below would otherwise choose from the list
  // without regard to the stream.
  out = gst_caps_make_writable(out);
  gst_structure_fixate_field_nearest_int(gst_caps_get_structure(out, 0), "bitrate", depay->bitrate);
  out = gst_caps_fixate(out);
  // Reads back the value actually chosen, so that the frame size check and the durations agree
  // with the announced caps.
  gst_structure_get_int(gst_caps_get_structure(out, 0), "bitrate", &depay->bitrate);
  const gboolean ok = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depayload), out);
  gst_caps_unref(out);
  return ok;
}

static GstBuffer *gst_rtp_g7221_depay_process(GstRTPBaseDepayload *depayload, GstRTPBuffer *rtp)
{
  GstRtpG7221Depay *depay = reinterpret_cast<GstRtpG7221Depay *>(depayload);
  const guint len = gst_rtp_buffer_get_payload_len(rtp);
  GST_DEBUG_OBJECT(depay, "process : got %d bytes, mark %d ts %u seqn %d", int(len),
                   int(gst_rtp_buffer_get_marker(rtp)), gst_rtp_buffer_get_timestamp(rtp),
                   int(gst_rtp_buffer_get_seq(rtp)));
  // Anything short of one frame cannot be decoded.
  if (len < guint(g7221_frame_bytes(depay->bitrate))) {
    GST_DEBUG_OBJECT(depay, "dropping a payload of %u bytes, short of one frame", len);
    return nullptr;
  }
  // The payload leaves as one buffer even if it holds several frames. Its duration is bits divided
  // by bitrate: 120 bytes at 24000 bit/s are 960 bits, or 40 ms.
  GstBuffer *out = gst_rtp_buffer_get_payload_buffer(rtp);
  GST_BUFFER_DURATION(out) =
      gst_util_uint64_scale(guint64(len) * 8, GST_SECOND, guint64(depay->bitrate));
  return out;
}

static void gst_rtp_g7221_depay_class_init(GstRtpG7221DepayClass *klass)
{
  set_metadata(GST_ELEMENT_CLASS(klass), "RTP packet depayloader", "Codec/Depayloader/Network/RTP",
               "Takes G.722.1 frames out of RTP packets", &g7221_depay_sink, &g7221_depay_src);
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->set_caps = gst_rtp_g7221_depay_set_caps;
  GST_RTP_BASE_DEPAYLOAD_CLASS(klass)->process_rtp_packet = gst_rtp_g7221_depay_process;
}

// The default bitrate matters beyond the caps: the process function divides by it, so it must
// never be 0.
static void gst_rtp_g7221_depay_init(GstRtpG7221Depay *depay)
{
  depay->bitrate = kG7221DefaultBitrate;
  GST_RTP_BASE_DEPAYLOAD(depay)->clock_rate = 16000;
  accept_partial_caps(GST_RTP_BASE_DEPAYLOAD(depay));
}
