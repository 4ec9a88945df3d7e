/**
 * SECTION:element-ruxsrtpencoder
 *
 * Protects RTP ("packet-type" 0) or RTCP (1) packets with the keys of "crypto-settings".
 * With "crypto-enabled" FALSE buffers pass unchanged.
 *
 * SECTION:element-ruxsrtpdecoder
 *
 * Authenticates, replay-checks and decrypts SRTP or SRTCP packets. Packets that fail are
 * dropped; a run of failures long enough, with no good packet for two seconds, posts the
 * "consecutive-authentication-failure" element message and a DECRYPT_NOKEY error.
 */
#include <gst/gst.h>

#include <cstring>

#include "ruxrtp.h"
#include "ruxsrtp.h"

// Implements two filters with one input and one output: one turns RTP or RTCP into its SRTP form,
// the other undoes that. Each holds a RuxSrtpState whose lock covers session, parameters and
// flags, since properties may be set on one thread while buffers arrive on another. Set
// packet-type first, because crypto-settings is parsed for the type in force, then builds the
// session and switches crypto on. A buffer is passed on, dropped or run through the session under
// the lock; pushing it and posting messages wait until the lock is released.
GST_DEBUG_CATEGORY_STATIC(rux_srtp_enc_debug);
GST_DEBUG_CATEGORY_STATIC(rux_srtp_dec_debug);

namespace
{

const guint kMaxContexts = 10;
const guint kDefaultThreshold = 100;
// Failures end a call only when nothing has authenticated for this long, so injected
// garbage cannot tear down a call whose real packets still arrive.
const gint64 kFailureQuietTime = 2 * G_USEC_PER_SEC;
const gsize kKeepAliveSize = 20;

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Reads four bytes in network order, so 12 34 56 78 (hex) gives 0x12345678 on any host. The casts
// come before the shifts so that a first byte of 0x80 or more is not shifted into the sign bit of
// an int.
guint32 read32(const guint8 *p)
{
  return guint32(p[0]) << 24 | guint32(p[1]) << 16 | guint32(p[2]) << 8 | p[3];
}

// Log callback handed to the session with the element as user pointer. Both element types share
// it, so the type check picks the debug category. It can run while the state lock is held and must
// not take that lock.
void session_log(void *user, const char *text)
{
  GstElement *element = GST_ELEMENT(user);
  GstDebugCategory *cat = G_TYPE_CHECK_INSTANCE_TYPE(element, RUX_TYPE_SRTP_DECODER)
                              ? rux_srtp_dec_debug
                              : rux_srtp_enc_debug;
  GST_CAT_WARNING_OBJECT(cat, element, "%s", text);
}

void state_init(RuxSrtpState *state)
{
  g_mutex_init(&state->lock);
  state->packet_type = SRTP_PACKET_RTP;
  state->ssrc = 0;
  state->session = nullptr;
  rux_srtp_crypt_params_reset(&state->params);
  state->enabled = FALSE;
  state->refused = FALSE;
}

// Frees in two steps: SRTPSession_free for the session's contents, then g_free for the structure,
// which came from g_malloc0. Without a session it does nothing, so callers need not check first.
void state_drop_session(RuxSrtpState *state)
{
  if (state->session) {
    SRTPSession_free(state->session);
    g_free(state->session);
    state->session = nullptr;
  }
}

// Back to crypto off with reset parameters.
void state_reset(RuxSrtpState *state)
{
  state_drop_session(state);
  rux_srtp_crypt_params_reset(&state->params);
  state->enabled = FALSE;
  state->refused = FALSE;
}

// Last use of the state, called from finalize. It takes no lock, because at that point nobody else
// holds a reference to the element.
void state_clear(RuxSrtpState *state)
{
  state_drop_session(state);
  g_mutex_clear(&state->lock);
}

// Under state->lock.
void state_apply_settings(GstElement *element, GstDebugCategory *cat, RuxSrtpState *state,
                          const gchar *text)
{
  // Keys never reach the log: only the suite is named.
  if (text && *text) {
    const gchar *bar = std::strchr(text, '|');
    GST_CAT_DEBUG_OBJECT(cat, element, "setting crypto key to %.*s|...",
                         int(bar ? bar - text : std::strlen(text)), text);
  } else {
    GST_CAT_DEBUG_OBJECT(cat, element, "setting crypto key to (none)");
  }
  // Empty or missing settings are a valid request for no crypto: packets pass unchanged
  // afterwards. That differs from settings that fail to parse, which block the stream.
  if (!text || !*text) {
    state_reset(state);
    return;
  }
  RuxSrtpCryptParams fresh;
  // Parsing goes into a local copy, so a bad string never leaves half-written parameters in the
  // state.
  if (!rux_srtp_crypt_params_init_from_string(&fresh, text, state->packet_type)) {
    GST_CAT_WARNING_OBJECT(cat, element, "crypto settings refused: dropping every packet");
    state_reset(state);
    // Must follow state_reset, which clears the flag. With refused set the chain functions drop
    // every buffer; without it, crypto being off would let them through unchanged.
    state->refused = TRUE;
    return;
  }
  state->refused = FALSE;
  // A running session is rekeyed in place rather than rebuilt, and settings equal to the current
  // ones do not touch it at all, so applying the same string twice is harmless to the stream.
  if (state->enabled && state->session) {
    if (!rux_srtp_crypt_params_equal(&fresh, &state->params)) {
      SRTPSession_setParams(state->session, &fresh);
      state->params = fresh;
    }
    return;
  }
  // Reached with no session or with one that was switched off. The old one is discarded, so new
  // settings applied while crypto is disabled start a new session and enable crypto again.
  state_drop_session(state);
  auto *session = static_cast<SRTPSession *>(g_malloc0(sizeof(SRTPSession)));
  // After a failed init only the structure itself is freed, and the state ends up as for refused
  // settings: packets are dropped, not sent on unprotected.
  if (!SRTPSession_init(session, kMaxContexts, &fresh)) {
    g_free(session);
    GST_CAT_WARNING_OBJECT(cat, element, "could not create the SRTP session");
    state_reset(state);
    state->refused = TRUE;
    return;
  }
  SRTPSession_setLogCallback(session, element, session_log);
  state->session = session;
  state->params = fresh;
  state->enabled = TRUE;
}

// Under state->lock.
void state_set_enabled(GstElement *element, GstDebugCategory *cat, RuxSrtpState *state,
                       gboolean enabled)
{
  // Enabling needs a session, which only accepted crypto-settings create. Disabling keeps the
  // session, so a later TRUE resumes with the same one and needs no new settings. The refused flag
  // is left as it is: after a refusal this call does not let packets through.
  if (enabled && !state->session) {
    GST_CAT_WARNING_OBJECT(cat, element, "no crypto settings applied: crypto stays disabled");
    state->enabled = FALSE;
    return;
  }
  state->enabled = enabled;
}

gboolean rtcp_first_ssrc(GstElement *element, GstDebugCategory *cat, const guint8 *data, gsize size,
                         guint32 *ssrc)
{
  // Eight bytes are the common RTCP header plus the sender's SSRC, which is all that is read here.
  // Anything shorter has no SSRC to look up.
  if (size < 8) {
    GST_CAT_WARNING_OBJECT(cat, element, "No sub types");
    return FALSE;
  }
  // 200 is a sender report and 201 a receiver report. A compound RTCP packet starts with one of
  // them, and both carry the sender's SSRC in bytes 4 to 7.
  if (data[1] != 200 && data[1] != 201) {
    GST_CAT_WARNING_OBJECT(cat, element, "Unknown start type");
    return FALSE;
  }
  *ssrc = read32(data + 4);
  return TRUE;
}

// RTP header check that leaves the padding alone: behind SRTP the last byte is the tag's.
gboolean rtp_header_valid(const guint8 *data, gsize size)
{
  // The fixed header is 12 bytes and the top two bits of the first byte hold version 2. Passing
  // this check also makes it valid for the caller to read the SSRC at offset 8.
  if (size < 12 || (data[0] >> 6) != 2)
    return FALSE;
  // The low four bits count CSRC entries of four bytes each. With a first byte of 0x92 that is 2
  // entries, so header becomes 12 + 8 = 20.
  gsize header = 12 + 4 * gsize(data[0] & 0x0f);
  if ((data[0] & 0x10) != 0) {
    if (size < header + 4)
      return FALSE;
    // The extension length counts 32-bit words after its own four-byte header. Continuing from 20,
    // a length of 3 gives 20 + 4 + 12 = 36, so a packet under 36 bytes is rejected. The check
    // above ensures that the length field itself lies inside the packet.
    header += 4 + 4 * gsize(data[header + 2] << 8 | data[header + 3]);
  }
  return header <= size;
}

// Ids start after a zero entry because GObject reserves property id 0.
enum {
  PROP_ENC_0,
  PROP_ENC_SETTINGS,
  PROP_ENC_PACKET_TYPE,
  PROP_ENC_SSRC,
  PROP_ENC_ENABLED,
  PROP_ENC_METHOD
};
// These ids differ from the encoder's: 2 is the packet type there and the failure count here. The
// shared accessors therefore go by property name, not by id.
enum {
  PROP_DEC_0,
  PROP_DEC_SETTINGS,
  PROP_DEC_FAILURES,
  PROP_DEC_THRESHOLD,
  PROP_DEC_PACKET_TYPE,
  PROP_DEC_SSRC,
  PROP_DEC_ENABLED,
  PROP_DEC_METHOD
};
enum { SIGNAL_RESET_FAILURES, SIGNAL_SET_CRYPTO_ENABLED, SIGNAL_LAST };
guint decoder_signals[SIGNAL_LAST];

// The properties both elements share, installed under the given ids.
void install_common_properties(GObjectClass *klass, guint settings, guint packet_type, guint ssrc,
                               guint enabled, guint method)
{
  const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(klass, settings,
                                  g_param_spec_string("crypto-settings", "SRTP crypto settings",
                                                      "SRTP encryption/decryption crypto settings",
                                                      "", rw));
  g_object_class_install_property(
      klass, packet_type,
      g_param_spec_uint("packet-type", "Packet Type",
                        "Defines whether to operate on RTP or RTCP packets", 0, 1, 0, rw));
  g_object_class_install_property(
      klass, ssrc,
      g_param_spec_uint("ssrc", "Syncronization Source",
                        "The SSRC (Syncronization Source) of the partner system", 0, G_MAXUINT32, 0,
                        rw));
  g_object_class_install_property(
      klass, enabled,
      g_param_spec_boolean("crypto-enabled", "Enables or disable crypto",
                           "Enables (TRUE) or Disables (FALSE) the use ofencryption", FALSE, rw));
  g_object_class_install_property(
      klass, method,
      g_param_spec_string("crypto-method", "Crypto method as text",
                          "Crypto method in a displayable form for status text", "",
                          GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

// The properties both elements share, by name; FALSE for any other. Under state->lock.
gboolean common_set_property(GstElement *element, GstDebugCategory *cat, RuxSrtpState *st,
                             GParamSpec *pspec, const GValue *value)
{
  // Matching by name lets both elements use this despite their different ids. packet-type and ssrc
  // are only stored, so changing packet-type later does not parse the current settings again.
  const gchar *name = g_param_spec_get_name(pspec);
  if (g_str_equal(name, "crypto-settings"))
    state_apply_settings(element, cat, st, g_value_get_string(value));
  else if (g_str_equal(name, "packet-type"))
    st->packet_type = g_value_get_uint(value);
  else if (g_str_equal(name, "ssrc"))
    st->ssrc = g_value_get_uint(value);
  else if (g_str_equal(name, "crypto-enabled"))
    state_set_enabled(element, cat, st, g_value_get_boolean(value));
  else
    return FALSE;
  return TRUE;
}

gboolean common_get_property(RuxSrtpState *st, GParamSpec *pspec, GValue *value)
{
  const gchar *name = g_param_spec_get_name(pspec);
  // Reading the settings back yields a fixed text, so the keys cannot be fetched through the
  // property.
  if (g_str_equal(name, "crypto-settings"))
    g_value_set_string(value, "crypto key");
  else if (g_str_equal(name, "packet-type"))
    g_value_set_uint(value, st->packet_type);
  else if (g_str_equal(name, "ssrc"))
    g_value_set_uint(value, st->ssrc);
  else if (g_str_equal(name, "crypto-enabled"))
    g_value_set_boolean(value, st->enabled);
  else if (g_str_equal(name, "crypto-method"))
    g_value_set_string(value, rux_srtp_crypt_params_method(&st->params));
  else
    return FALSE;
  return TRUE;
}

// Leaving READY for NULL returns to crypto off with reset parameters.
void reset_on_null(RuxSrtpState *st, GstStateChange transition)
{
  // Settings applied in NULL before the element starts survive going up to READY; only the way
  // back down discards them. After that the application must set crypto-settings again, or buffers
  // pass unchanged.
  if (transition != GST_STATE_CHANGE_READY_TO_NULL)
    return;
  g_mutex_lock(&st->lock);
  state_reset(st);
  g_mutex_unlock(&st->lock);
}

} // namespace

// ---- encoder ----

G_DEFINE_TYPE(RuxSRTPEncoder, rux_srtp_encoder, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(ruxsrtpencoder, "ruxsrtpencoder", GST_RANK_NONE, RUX_TYPE_SRTP_ENCODER);

// The GST_*_OBJECT macros log to whatever GST_CAT_DEFAULT names. It is undefined after the encoder
// and defined anew, so each half of the file logs to its own category.
#define GST_CAT_DEFAULT rux_srtp_enc_debug

// Protects data (n bytes) into a new buffer; NULL with *result set on failure.
static GstBuffer *rux_srtp_encoder_protect(RuxSRTPEncoder *enc, GstBuffer *in, guint32 ssrc,
                                           gboolean zero_fill, GstFlowReturn *result)
{
  RuxSrtpState *st = &enc->state;
  GstMapInfo imap;
  gst_buffer_map(in, &imap, GST_MAP_READ);
  const gsize n = imap.size;
  // The protected packet is longer than the plain one, so it needs a buffer of its own. The
  // session gives the size to reserve, and 0 means it cannot protect this packet.
  const gsize room = SRTPSession_getProtectedSize(st->session, ssrc, imap.data, n);
  GstBuffer *out = room ? gst_buffer_new_allocate(nullptr, room, nullptr) : nullptr;
  if (!out) {
    gst_buffer_unmap(in, &imap);
    *result = GST_FLOW_ERROR;
    return nullptr;
  }
  // Only flags and timestamps are copied, not memory, as the payload is written below. Without
  // this the packet would lose its timing downstream.
  gst_buffer_copy_into(
      out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  GstMapInfo omap;
  gst_buffer_map(out, &omap, GST_MAP_WRITE);
  // Clears the whole buffer before the copy, so the bytes behind the packet start as zero and not
  // as leftover memory. The RTCP path asks for this; the RTP path does not.
  if (zero_fill)
    std::memset(omap.data, 0, room);
  std::memcpy(omap.data, imap.data, n);
  gst_buffer_unmap(in, &imap);

  // The steps run in a fixed order: prepare, encrypt, then authenticate, because the SRTP tag
  // covers the encrypted bytes. Each step returns the new length or 0 for failure, and a 0 skips
  // the rest.
  gsize end = SRTPSession_prepareProtect(st->session, ssrc, omap.data, n, room);
  if (end)
    end = SRTPSession_encrypt(st->session, ssrc, omap.data, end);
  if (!end) {
    GST_ERROR_OBJECT(enc, "Encryption failed");
  } else {
    end = SRTPSession_addAuth(st->session, ssrc, omap.data, end, room);
    if (!end)
      GST_ERROR_OBJECT(enc, "Adding auth failed");
  }
  gst_buffer_unmap(out, &omap);
  if (!end) {
    gst_buffer_unref(out);
    *result = GST_FLOW_ERROR;
    return nullptr;
  }
  // room was a reservation; the packet is cut to the length actually written. It must be unmapped
  // before it is resized.
  gst_buffer_set_size(out, end);
  return out;
}

static GstFlowReturn rux_srtp_encoder_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxSRTPEncoder *enc = RUX_SRTP_ENCODER(parent);
  RuxSrtpState *st = &enc->state;
  GstBuffer *out = nullptr;
  GstFlowReturn result = GST_FLOW_OK;

  g_mutex_lock(&st->lock);
  // Checked before enabled, because a refusal also leaves enabled FALSE. In the other order,
  // refused settings would send packets out in the clear.
  if (st->refused) {
    gst_buffer_unref(buffer);
  } else if (!st->enabled) {
    // Crypto is off: the same buffer goes on, and its ownership passes to the push below.
    out = buffer;
  } else if (st->packet_type > SRTP_PACKET_RTCP) {
    gst_buffer_unref(buffer);
    result = GST_FLOW_ERROR;
  } else {
    guint8 head[12];
    // Copies at most 12 bytes, enough for the SSRC of either packet type, and returns how many
    // there were. This works without mapping the whole buffer.
    const gsize got = gst_buffer_extract(buffer, 0, head, sizeof head);
    auto rux_srtp_encoder_encrypt_rtp_packet = [&]() -> GstBuffer * {
      // A malformed packet is only dropped: result stays GST_FLOW_OK and the stream goes on. A
      // failure inside protect sets GST_FLOW_ERROR instead, which upstream treats as fatal.
      if (got < 12) {
        GST_WARNING_OBJECT(enc, "packet of %u bytes is no RTP packet", guint(got));
        return nullptr;
      }
      return rux_srtp_encoder_protect(enc, buffer, read32(head + 8), FALSE, &result);
    };
    auto rux_srtp_encoder_encrypt_rtcp_packet = [&]() -> GstBuffer * {
      guint32 ssrc = 0;
      if (!rtcp_first_ssrc(GST_ELEMENT(enc), GST_CAT_DEFAULT, head, got, &ssrc))
        return nullptr;
      return rux_srtp_encoder_protect(enc, buffer, ssrc, TRUE, &result);
    };
    out = st->packet_type == SRTP_PACKET_RTP ? rux_srtp_encoder_encrypt_rtp_packet()
                                             : rux_srtp_encoder_encrypt_rtcp_packet();
    // protect only reads its input and leaves the reference with the caller, so the input is
    // released here whether or not an output was made.
    gst_buffer_unref(buffer);
  }
  g_mutex_unlock(&st->lock);

  // Pushed after unlocking, since downstream may block for long and would otherwise hold up
  // property changes.
  if (out)
    return gst_pad_push(enc->srcpad, out);
  GST_WARNING_OBJECT(enc, "SRTP dropping packet");
  return result;
}

static gboolean rux_srtp_encoder_answer_query(RuxSRTPEncoder *enc, GstQuery *query)
{
  // Answers one custom query, by which others learn how many bytes protection adds to a packet and
  // can size their payloads to fit. FALSE means the query was not this one.
  if (GST_QUERY_TYPE(query) != GST_QUERY_CUSTOM)
    return FALSE;
  GstStructure *s = gst_query_writable_structure(query);
  // g_strcmp0 accepts a missing id string, which then counts as a mismatch.
  if (!s || g_strcmp0(gst_structure_get_string(s, "custom-query-id"), "packet-payload-overhead"))
    return FALSE;
  g_mutex_lock(&enc->state.lock);
  const guint overhead = enc->state.params.tagLength;
  g_mutex_unlock(&enc->state.lock);
  gst_structure_set(s, "packet-payload-overhead", G_TYPE_UINT, overhead, nullptr);
  return TRUE;
}

static gboolean rux_srtp_encoder_query(GstElement *element, GstQuery *query)
{
  return rux_srtp_encoder_answer_query(RUX_SRTP_ENCODER(element), query);
}

static gboolean rux_srtp_encoder_pad_query(GstPad *pad, GstObject *parent, GstQuery *query)
{
  // Tries the custom query first; everything else gets the default handling, so caps and latency
  // queries still work through the pads.
  if (rux_srtp_encoder_answer_query(RUX_SRTP_ENCODER(parent), query))
    return TRUE;
  return gst_pad_query_default(pad, parent, query);
}

static void rux_srtp_encoder_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec)
{
  RuxSRTPEncoder *enc = RUX_SRTP_ENCODER(object);
  g_mutex_lock(&enc->state.lock);
  if (!common_set_property(GST_ELEMENT(enc), GST_CAT_DEFAULT, &enc->state, pspec, value))
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  g_mutex_unlock(&enc->state.lock);
}

static void rux_srtp_encoder_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec)
{
  RuxSRTPEncoder *enc = RUX_SRTP_ENCODER(object);
  g_mutex_lock(&enc->state.lock);
  if (!common_get_property(&enc->state, pspec, value))
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  g_mutex_unlock(&enc->state.lock);
}

static GstStateChangeReturn rux_srtp_encoder_change_state(GstElement *element,
                                                          GstStateChange transition)
{
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_srtp_encoder_parent_class)->change_state(element, transition);
  // Runs after the parent's handler and whatever it returned; reset_on_null ignores every
  // transition but READY to NULL.
  reset_on_null(&RUX_SRTP_ENCODER(element)->state, transition);
  return ret;
}

static void rux_srtp_encoder_finalize(GObject *object)
{
  // The session goes before the parent finalizes, as it holds the element as its log pointer.
  state_clear(&RUX_SRTP_ENCODER(object)->state);
  G_OBJECT_CLASS(rux_srtp_encoder_parent_class)->finalize(object);
}

static void rux_srtp_encoder_class_init(RuxSRTPEncoderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_srtp_enc_debug, "ruxsrtpenc", 0, "Brasolin GStreamer SRTP Encoder");
  gobject_class->set_property = rux_srtp_encoder_set_property;
  gobject_class->get_property = rux_srtp_encoder_get_property;
  gobject_class->finalize = rux_srtp_encoder_finalize;
  install_common_properties(gobject_class, PROP_ENC_SETTINGS, PROP_ENC_PACKET_TYPE, PROP_ENC_SSRC,
                            PROP_ENC_ENABLED, PROP_ENC_METHOD);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "SRTP Packet Encoder", "Filter/Network/SRTP",
                                        "Protects RTP and RTCP packets with SRTP and SRTCP",
                                        "Brasolin Media Team");
  element_class->change_state = rux_srtp_encoder_change_state;
  element_class->query = rux_srtp_encoder_query;
}

static void rux_srtp_encoder_init(RuxSRTPEncoder *enc)
{
  state_init(&enc->state);
  rux_rtp_add_filter_pads(GST_ELEMENT(enc), &sink_template, &src_template, &enc->sinkpad,
                          &enc->srcpad, rux_srtp_encoder_chain);
  // The same handler sits on both pads, so neighbours on either side can ask for the overhead.
  gst_pad_set_query_function(enc->sinkpad, rux_srtp_encoder_pad_query);
  gst_pad_set_query_function(enc->srcpad, rux_srtp_encoder_pad_query);
}

#undef GST_CAT_DEFAULT

// ---- decoder ----

G_DEFINE_TYPE(RuxSRTPDecoder, rux_srtp_decoder, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(ruxsrtpdecoder, "ruxsrtpdecoder", GST_RANK_NONE, RUX_TYPE_SRTP_DECODER);

#define GST_CAT_DEFAULT rux_srtp_dec_debug

// Under the lock: TRUE when the failure messages are due now.
static gboolean rux_srtp_decoder_failure_due(RuxSRTPDecoder *dec)
{
  // Two conditions must hold: enough failures, and a quiet time without a good packet. With a
  // threshold of 100 and a good packet 1.5 seconds ago the 100th failure is not due yet; a later
  // failure is, once 2 seconds have passed. If nothing ever authenticated, the threshold alone
  // decides.
  if (dec->failures < dec->threshold)
    return FALSE;
  return dec->last_authenticated == 0 ||
         g_get_monotonic_time() - dec->last_authenticated >= kFailureQuietTime;
}

// Call without the state lock. A synchronous bus handler may read or set properties of this
// element, and those take the same lock, which is not recursive.
static void rux_srtp_decoder_post_failure(RuxSRTPDecoder *dec, guint failures)
{
  gst_element_post_message(
      GST_ELEMENT(dec),
      gst_message_new_element(GST_OBJECT(dec),
                              gst_structure_new("consecutive-authentication-failure",
                                                "failed-packets", G_TYPE_UINT, failures, nullptr)));
  GST_ELEMENT_ERROR(dec, STREAM, DECRYPT_NOKEY, ("SRTP consecutive authentication failure"),
                    (nullptr));
}

// Authenticates, replay-checks and decrypts in place; the plain size, or 0 to drop.
// *failed_posts is set when the failure messages are due.
static gsize rux_srtp_decoder_unprotect(RuxSRTPDecoder *dec, guint8 *data, gsize size, guint32 ssrc,
                                        gboolean *post_failure, gboolean *replay)
{
  RuxSrtpState *st = &dec->state;
  const gboolean rtcp = st->packet_type == SRTP_PACKET_RTCP;
  // Used for logging only. In RTCP these two bytes are the length field, so the number is a
  // sequence number for RTP alone.
  const int seq = size >= 4 ? data[2] << 8 | data[3] : 0;
  gsize n = SRTPSession_authenticate(st->session, ssrc, data, size);
  if (!n) {
    GST_WARNING_OBJECT(dec, "SRTP authenticate failed, ssrc: %x, seq: %d", ssrc, seq);
    dec->failures++;
    // Once posted, further failed packets stay silent until the reset signal clears the flag. The
    // failure count keeps growing meanwhile.
    if (!dec->failure_posted && rux_srtp_decoder_failure_due(dec)) {
      dec->failure_posted = TRUE;
      *post_failure = TRUE;
    }
    return 0;
  }
  dec->last_authenticated = g_get_monotonic_time();
  // A good packet ends a run of failures, unless that run was already reported: then the count
  // stays until the application resets it.
  if (!dec->failure_posted)
    dec->failures = 0;
  // Comes after authentication, so only packets with a matching tag are checked for replay. A
  // replay is dropped but does not count as an authentication failure.
  if (!SRTPSession_checkReplay(st->session, ssrc, data, n)) {
    GST_WARNING_OBJECT(dec, "SRTP replay detected, ssrc: %x, seq: %d", ssrc, seq);
    *replay = TRUE;
    return 0;
  }
  bool encrypted = true;
  n = SRTPSession_prepareUnprotect(st->session, ssrc, data, n, &encrypted);
  // An SRTCP packet states in itself whether it is encrypted, and an unencrypted one skips
  // decryption. RTP has no such flag and is always decrypted.
  if (n && (!rtcp || encrypted))
    n = SRTPSession_decrypt(st->session, ssrc, data, n);
  if (!n)
    GST_WARNING_OBJECT(dec, "SRTP decryption failed");
  return n;
}

static GstFlowReturn rux_srtp_decoder_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxSRTPDecoder *dec = RUX_SRTP_DECODER(parent);
  RuxSrtpState *st = &dec->state;
  GstBuffer *out = nullptr;
  GstFlowReturn result = GST_FLOW_OK;
  gboolean post_failure = FALSE, replay = FALSE, quiet = FALSE;
  guint failures = 0;

  g_mutex_lock(&st->lock);
  // Same order as in the encoder: refused settings drop packets before the disabled case could
  // pass them on.
  if (st->refused) {
    gst_buffer_unref(buffer);
  } else if (!st->enabled) {
    out = buffer;
  } else if (st->packet_type > SRTP_PACKET_RTCP) {
    gst_buffer_unref(buffer);
    result = GST_FLOW_ERROR;
  } else {
    // Decryption happens in place, so the buffer must not be shared. This consumes the old
    // reference and may return a copy, hence the assignment.
    buffer = gst_buffer_make_writable(buffer);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READWRITE);
    auto rux_srtp_decoder_decrypt_rtp_packet = [&]() -> gsize {
      if (!rtp_header_valid(map.data, map.size)) {
        GST_WARNING_OBJECT(dec, "RTP validate failed");
        return 0;
      }
      return rux_srtp_decoder_unprotect(dec, map.data, map.size, read32(map.data + 8),
                                        &post_failure, &replay);
    };
    auto rux_srtp_decoder_decrypt_rtcp_packet = [&]() -> gsize {
      guint32 ssrc = 0;
      if (!rtcp_first_ssrc(GST_ELEMENT(dec), GST_CAT_DEFAULT, map.data, map.size, &ssrc))
        return 0;
      return rux_srtp_decoder_unprotect(dec, map.data, map.size, ssrc, &post_failure, &replay);
    };
    gsize plain = 0;
    // Twenty bytes is the size of a bare STUN header, and a first byte of 0 cannot be RTP or RTCP
    // version 2, whose first byte is at least 0x80. Such packets are dropped without a log line
    // and do not count as failures.
    if (map.size == kKeepAliveSize && map.data[0] == 0) {
      // A STUN keep-alive on the media port.
      quiet = TRUE;
    } else if (st->packet_type == SRTP_PACKET_RTP) {
      plain = rux_srtp_decoder_decrypt_rtp_packet();
    } else {
      plain = rux_srtp_decoder_decrypt_rtcp_packet();
    }
    gst_buffer_unmap(buffer, &map);
    // Copied under the lock, because the message is posted after it is released and the counter
    // may change in between.
    failures = dec->failures;
    if (plain) {
      // Cuts off what protection had added, such as the tag. The unmap above has to come first.
      gst_buffer_set_size(buffer, plain);
      GST_LOG_OBJECT(dec, "buffer decrypted");
      out = buffer;
    } else {
      gst_buffer_unref(buffer);
    }
  }
  g_mutex_unlock(&st->lock);

  // Both messages are posted before the push and outside the lock. result is still GST_FLOW_OK for
  // packets that fail, so bad input alone does not stop the stream through the return value.
  if (replay)
    gst_element_post_message(
        GST_ELEMENT(dec),
        gst_message_new_element(GST_OBJECT(dec), gst_structure_new_empty("replay_detection")));
  if (post_failure)
    rux_srtp_decoder_post_failure(dec, failures);
  if (out)
    return gst_pad_push(dec->srcpad, out);
  if (!quiet)
    GST_DEBUG_OBJECT(dec, "SRTP dropping packet");
  return result;
}

// Clears the posted flag along with the count, which arms the reporting again. last_authenticated
// is kept, so the quiet time still runs from the last good packet.
void rux_srtp_decoder_reset_authentication_failures(RuxSRTPDecoder *dec)
{
  g_mutex_lock(&dec->state.lock);
  dec->failures = 0;
  dec->failure_posted = FALSE;
  g_mutex_unlock(&dec->state.lock);
}

// Handler behind the set-crypto-enabled signal. It follows the same rule as the property: without
// a session, crypto stays off.
void rux_srtp_decoder_set_crypto_enabled(RuxSRTPDecoder *dec, gboolean enabled)
{
  g_mutex_lock(&dec->state.lock);
  state_set_enabled(GST_ELEMENT(dec), GST_CAT_DEFAULT, &dec->state, enabled);
  g_mutex_unlock(&dec->state.lock);
}

static void rux_srtp_decoder_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec)
{
  RuxSRTPDecoder *dec = RUX_SRTP_DECODER(object);
  gboolean post_failure = FALSE;
  guint failures = 0;
  g_mutex_lock(&dec->state.lock);
  if (id == PROP_DEC_THRESHOLD) {
    dec->threshold = g_value_get_uint(value);
    // A lower threshold can make failures already counted due at once. With 60 failures and
    // nothing authenticated so far, going from 100 to 50 reports them now, without waiting for
    // another packet.
    if (rux_srtp_decoder_failure_due(dec)) {
      dec->failure_posted = TRUE;
      post_failure = TRUE;
      failures = dec->failures;
    }
  } else if (!common_set_property(GST_ELEMENT(dec), GST_CAT_DEFAULT, &dec->state, pspec, value)) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  g_mutex_unlock(&dec->state.lock);
  if (post_failure)
    rux_srtp_decoder_post_failure(dec, failures);
}

static void rux_srtp_decoder_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec)
{
  RuxSRTPDecoder *dec = RUX_SRTP_DECODER(object);
  g_mutex_lock(&dec->state.lock);
  // The counter itself is not bounded but the property's declared maximum is 1000, so 1500
  // failures read as 1000.
  if (id == PROP_DEC_FAILURES)
    g_value_set_uint(value, MIN(dec->failures, 1000u));
  else if (id == PROP_DEC_THRESHOLD)
    g_value_set_uint(value, dec->threshold);
  else if (!common_get_property(&dec->state, pspec, value))
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  g_mutex_unlock(&dec->state.lock);
}

static GstStateChangeReturn rux_srtp_decoder_change_state(GstElement *element,
                                                          GstStateChange transition)
{
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_srtp_decoder_parent_class)->change_state(element, transition);
  // Session, parameters and flags are reset here, while the failure counters and the threshold are
  // not part of that state and keep their values.
  reset_on_null(&RUX_SRTP_DECODER(element)->state, transition);
  return ret;
}

static void rux_srtp_decoder_finalize(GObject *object)
{
  state_clear(&RUX_SRTP_DECODER(object)->state);
  G_OBJECT_CLASS(rux_srtp_decoder_parent_class)->finalize(object);
}

static void rux_srtp_decoder_class_init(RuxSRTPDecoderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_srtp_dec_debug, "ruxsrtpdec", 0, "Brasolin GStreamer SRTP Decoder");
  gobject_class->set_property = rux_srtp_decoder_set_property;
  gobject_class->get_property = rux_srtp_decoder_get_property;
  gobject_class->finalize = rux_srtp_decoder_finalize;
  install_common_properties(gobject_class, PROP_DEC_SETTINGS, PROP_DEC_PACKET_TYPE, PROP_DEC_SSRC,
                            PROP_DEC_ENABLED, PROP_DEC_METHOD);
  g_object_class_install_property(
      gobject_class, PROP_DEC_FAILURES,
      g_param_spec_uint("authentication-failures", "Authentication Failures",
                        "The number of consecutive authentication failuresthat have been logged "
                        "at present",
                        0, 1000, 0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_DEC_THRESHOLD,
      g_param_spec_uint("authentication-failure-threshold", "Authentication Failure Threshold",
                        "The number of consecutive authentication failuresbefore "
                        "authentication_failed message is passed tothe host application",
                        1, 1000, 50, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // The signals below find their handlers through these class slots, by structure offset.
  // G_SIGNAL_ACTION lets an application emit them by name, without linking to the functions.
  klass->reset_authentication_failures = rux_srtp_decoder_reset_authentication_failures;
  klass->set_crypto_enabled = rux_srtp_decoder_set_crypto_enabled;
  decoder_signals[SIGNAL_RESET_FAILURES] =
      g_signal_new("reset-authentication-failure-counter", G_TYPE_FROM_CLASS(klass),
                   GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(RuxSRTPDecoderClass, reset_authentication_failures), nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 0);
  decoder_signals[SIGNAL_SET_CRYPTO_ENABLED] =
      g_signal_new("set-crypto-enabled", G_TYPE_FROM_CLASS(klass),
                   GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(RuxSRTPDecoderClass, set_crypto_enabled), nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "SRTP Packet Decoder", "Filter/Network/SRTP",
                                        "Authenticates and decrypts SRTP and SRTCP packets",
                                        "Brasolin Media Team");
  element_class->change_state = rux_srtp_decoder_change_state;
}

static void rux_srtp_decoder_init(RuxSRTPDecoder *dec)
{
  // The state comes first, because its lock must exist before the pads do: the chain function
  // takes it for every buffer.
  state_init(&dec->state);
  dec->failures = 0;
  dec->threshold = kDefaultThreshold;
  dec->failure_posted = FALSE;
  // Zero means that nothing has authenticated yet, which rux_srtp_decoder_failure_due tests for.
  dec->last_authenticated = 0;
  rux_rtp_add_filter_pads(GST_ELEMENT(dec), &sink_template, &src_template, &dec->sinkpad,
                          &dec->srcpad, rux_srtp_decoder_chain);
}
