/* KezSdpWrapper: SDP text from media endpoints (offers and answers) and endpoints from SDP. */
#include "kezsdpwrapper.h"

#include "icelib.h"
#include "kezassert.h"
#include "kezh263videoparams.h"
#include "kezh264simulcastvideoparams.h"
#include "kezh264videoparams.h"
#include "kezsdpwrapper.priv.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

const int kMainVideoLabel = 11;
const int kPresentationLabel = 12;
// The h224 session and its codec both get this figure in add_session_from_line's caller and
// codec_from_payload, so a bandwidth that the SDP states for that line has no effect on them.
const gint kApplicationBitrate = 6400;
// Handed to ICELIB_initLocalMediaStream in place of 0 when the descriptor or the floor control
// info has "under-test" set.
const uint32_t kIceMarkerUnderTest = 0xffff;
const uint32_t kIceStreamMedia = 0;
const uint32_t kIceStreamBfcp = 2;

// The H.263 picture sizes as the endpoint names them, with their SDP size bit and MPI slot.
struct H263Size {
  // The name is the key under which KezH263VideoParams keeps the size's frame rate divisor. It has
  // to match the endpoint's spelling exactly, or the size drops out of the SDP in both directions.
  const char *name;
  uint32_t bit;
  int mpi;
};
// Both directions walk this one table: fill_h263 turns divisors into bits and MPI slots,
// h263_params turns them back. A new size therefore needs just one row, but its bit and its slot
// must belong to the same size.
const H263Size kH263Sizes[] = {
    {"h263-hd", SDP_H263_1280x720, SDP_H263_MPI_1280x720},
    {"h263-xga", SDP_H263_1024x768, SDP_H263_MPI_1024x768},
    {"h263-w4cif", SDP_H263_1024x576, SDP_H263_MPI_1024x576},
    {"h263-svga", SDP_H263_800x600, SDP_H263_MPI_800x600},
    {"h263-4cif", SDP_H263_4CIF, SDP_H263_MPI_4CIF},
    {"h263-ntsc", SDP_H263_720x480, SDP_H263_MPI_720x480},
    {"h263-vga", SDP_H263_640x480, SDP_H263_MPI_640x480},
    {"h263-wcif", SDP_H263_512x288, SDP_H263_MPI_512x288},
    {"h263-cif", SDP_H263_CIF, SDP_H263_MPI_CIF},
    {"h263-qntsc", SDP_H263_352x240, SDP_H263_MPI_352x240},
    {"h263-qcif", SDP_H263_QCIF, SDP_H263_MPI_QCIF},
    {"h263-sqcif", SDP_H263_SQCIF, SDP_H263_MPI_SQCIF},
};

// g_object_get writes through the pointer by the property's declared type, so this works for
// int-sized properties; a 64-bit one would overrun the variable. An unknown property makes GObject
// warn and leaves the 0.
gint get_int(gpointer object, const char *property)
{
  gint value = 0;
  g_object_get(object, property, &value, NULL);
  return value;
}

gboolean get_bool(gpointer object, const char *property)
{
  gboolean value = FALSE;
  g_object_get(object, property, &value, NULL);
  return value;
}

// g_object_get hands out a newly allocated copy of a string property, which is freed here once it
// is in the std::string. An unset property and an empty one both come back as "", so callers test
// with empty().
std::string get_string(gpointer object, const char *property)
{
  gchar *value = NULL;
  g_object_get(object, property, &value, NULL);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// The comparison runs in 64 bits before the cast, so an unsigned 32-bit SDP value cannot turn
// negative in an int property: 3000000000 becomes 2147483647.
gint clamp_int(gint64 value)
{
  return (gint)CLAMP(value, G_MININT, G_MAXINT);
}

// An IPv4 address text with an optional port; false (address cleared) when it is none.
bool addr_from_text(NetAddr *addr, const std::string &text)
{
  NetAddr_clear(addr);
  if (text.empty() || !NetAddr_initFromIPv4StringWithPort(addr, text.c_str(), NET_PROTO_UDP)) {
    NetAddr_clear(addr);
    return false;
  }
  return true;
}

// The port range is checked before the parser sees it: 65535 passes, 65536 is refused. Several
// callers ignore the result and rely on the address having been cleared on failure, so every
// failing path must clear it.
bool addr_from_ip_port(NetAddr *addr, const std::string &ip, gint port)
{
  NetAddr_clear(addr);
  // A port of -1 stands for none (a session address).
  if (ip.empty() || port < -1 || port > 65535 ||
      !NetAddr_initFromIPv4String(addr, ip.c_str(), port, NET_PROTO_UDP)) {
    NetAddr_clear(addr);
    return false;
  }
  return true;
}

// Returns "" for an address whose type is negative, which callers take as having none. Brackets
// around the text are removed, so "[::1]" is stored as "::1", since the endpoint keeps address and
// port in separate properties.
std::string addr_text(const NetAddr *addr)
{
  char text[NETADDR_STRLEN];
  if (addr->type < 0 || !NetAddr_toString(addr, text, sizeof text, false))
    return "";
  std::string out = text;
  if (!out.empty() && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// Hold mode works like two bits, 1 for sending and 2 for receiving: 3 is both and 0 neither. An
// unknown value such as 7 falls to inactive, so no media is announced by mistake.
int direction_for(gint hold_mode)
{
  switch (hold_mode) {
  case 1:
    return SDP_DIR_SENDONLY;
  case 2:
    return SDP_DIR_RECVONLY;
  case 3:
    return SDP_DIR_SENDRECV;
  default:
    return SDP_DIR_INACTIVE;
  }
}

// The inverse of direction_for, except that an unlisted direction counts as both ways. The
// direction is kept as the SDP's writer sees it: a remote "sendonly" gives 1 and is not mirrored
// to our side.
gint hold_mode_for(int direction)
{
  switch (direction) {
  case SDP_DIR_INACTIVE:
    return 0;
  case SDP_DIR_RECVONLY:
    return 2;
  case SDP_DIR_SENDONLY:
    return 1;
  default:
    return 3;
  }
}

// The key text of a profile's first key: local for what we send, remote for what we parsed.
// Sized by the suite, so a 256-bit key (141 characters) fits as well as a 128-bit one.
std::string key_text(const SdesProfile *profile, bool local)
{
  // The first call has no buffer and just reports the size needed; 0 means there is no key to
  // write. The second call fills a buffer one byte larger, which leaves room for the terminating
  // zero.
  size_t needed = SML_cryptoKeyText(0, profile, local, NULL, 0);
  if (needed == 0)
    return "";
  std::string text(needed + 1, '\0');
  if (SML_cryptoKeyText(0, profile, local, text.data(), text.size()) == 0)
    return "";
  // The buffer was filled with zero bytes, and std::string would count the unused ones as text.
  // Cutting at the first zero keeps size() and empty() truthful for the callers.
  text.resize(strlen(text.c_str()));
  return text;
}

// The endpoint's codec list of a session, with a reference of its own to each codec.
class Codecs
{
public:
  explicit Codecs(KezMediaSessionDescriptor *d)
  {
    gint n = kez_media_session_descriptor_get_codec_count(d);
    for (gint i = 0; i < n; i++)
      items_.push_back(kez_media_session_descriptor_get_codec(d, i));
  }
  ~Codecs()
  {
    for (KezCodec *c : items_)
      g_object_unref(c);
  }
  // A copy would hold the same pointers without references of its own, and the two destructors
  // would release each codec twice.
  Codecs(const Codecs &) = delete;
  Codecs &operator=(const Codecs &) = delete;
  std::vector<KezCodec *>::const_iterator begin() const { return items_.begin(); }
  std::vector<KezCodec *>::const_iterator end() const { return items_.end(); }
  gsize size() const { return items_.size(); }

private:
  std::vector<KezCodec *> items_;
};

// Returns NULL when the endpoint has no such session. Otherwise the caller holds a reference and
// must release it, as each user in this file does.
KezMediaSessionDescriptor *session(KezMediaEndpoint *endpoint, const char *media_type,
                                   const char *label)
{
  return kez_media_endpoint_get_session_descriptor_for_media_type(endpoint, media_type, label);
}

// A payload for one codec of an audio session; false for names that have none.
bool audio_payload(KezCodec *codec, SdpPayload *pl)
{
  std::string name = get_string(codec, "encoding-name");
  gint pt = get_int(codec, "payload-number");
  guint32 clock = (guint32)get_int(codec, "clock-rate");
  // The caller passes an uninitialised stack payload. Zeroing it first means that parameters a
  // branch does not set are 0 and not leftover stack contents.
  memset(pl, 0, sizeof *pl);
  if (name == "MP4A-LATM") {
    // The clock written for this codec is 90000 whatever its "clock-rate" property says, unlike
    // the other audio codecs here, which pass their own rate on.
    SdpPayload_set(pl, SDP_PL_MP4A_LATM, 90000, 1, (uint16_t)pt);
    pl->params.aac.profileLevelId = 24;
    pl->params.aac.object = 23;
    pl->params.aac.bitrate = (uint32_t)get_int(codec, "bitrate");
    pl->params.aac.cpresent = 1;
  } else if (name == "G7221") {
    SdpPayload_set(pl, SDP_PL_G7221, clock, 0, (uint16_t)pt);
    pl->params.g7221.bitrate = (uint32_t)get_int(codec, "bitrate");
  } else if (name == "PCMU") {
    SdpPayload_set(pl, SDP_PL_PCMU, clock, 0, (uint16_t)pt);
  } else if (name == "PCMA") {
    SdpPayload_set(pl, SDP_PL_PCMA, clock, 0, (uint16_t)pt);
  } else if (name == "L16") {
    SdpPayload_set(pl, SDP_PL_L16, clock, 1, (uint16_t)pt);
  } else if (name == "TELEPHONE-EVENT") {
    SdpPayload_set(pl, SDP_PL_TELEPHONE_EVENT, clock, 0, (uint16_t)pt);
    // Telephone events 0 to 15 are the sixteen DTMF keys: the digits, star, pound and A to D.
    pl->params.tel.first = 0;
    pl->params.tel.last = 15;
  } else {
    return false;
  }
  pl->inUse = 1;
  return true;
}

// Expects a payload that was zeroed and named by the caller. Without params the payload still says
// it is H.264 with the fixed profile, while level and limits stay 0. Negative limits are written
// as 0, because the cast to unsigned would make them huge.
void fill_h264(SdpPayload *pl, KezVideoParams *params)
{
  SdpH264Params &h = pl->params.h264;
  h.present = 1;
  h.profileIdc = 66;
  h.constraint = 0x80;
  if (!params)
    return;
  h.level = SdpPayload_levelFromIdc(get_int(params, "max-level"));
  h.packetizationMode = (uint32_t)MAX(get_int(params, "packetization-mode"), 0);
  h.maxBrStore = (uint32_t)MAX(get_int(params, "max-bitrate"), 0);
  h.maxMbps = (uint32_t)MAX(get_int(params, "max-mblocks-per-second"), 0);
  // This field has 16 bits, unlike the limits around it. Clamping turns 70000 into 65535, where a
  // bare cast would wrap it to 4464 and announce a far smaller picture.
  h.maxFs = (uint16_t)CLAMP(get_int(params, "max-frame-size"), 0, 0xffff);
  h.maxSmbps = (uint32_t)MAX(get_int(params, "max-static-mblocks-per-second"), 0);
}

void fill_h263(SdpPayload *pl, KezVideoParams *params)
{
  if (!params || !KEZ_IS_H263_VIDEO_PARAMS(params))
    return;
  SdpH263Params &h = pl->params.h263;
  // The field holds 16 bits: a larger limit is announced as the largest it can say.
  h.maxBr = (uint16_t)CLAMP(get_int(params, "max-bitrate"), 0, 0xffff);
  for (const H263Size &size : kH263Sizes) {
    gint divisor = kez_h263_video_params_get_fps_divisor(KEZ_H263_VIDEO_PARAMS(params), size.name);
    // A divisor of 0 means the endpoint does not support this size, so neither its bit nor its MPI
    // slot is set.
    if (divisor == 0)
      continue;
    h.sizes |= size.bit;
    // The slot holds 8 bits and 0 would mean no rate, so the divisor is kept within 1 to 255: 300
    // becomes 255, where a cast would give 44 and promise a higher frame rate.
    h.mpi[size.mpi] = (uint8_t)CLAMP(divisor, 1, 255);
  }
}

// A payload for one codec of a video session; false for names that have none.
bool video_payload(KezCodec *codec, SdpPayload *pl)
{
  // Names are compared exactly, including case. "H264" and "H264s" share their parameters and
  // differ just in the payload name; the two H.263 names do likewise.
  std::string name = get_string(codec, "encoding-name");
  gint pt = get_int(codec, "payload-number");
  guint32 clock = (guint32)get_int(codec, "clock-rate");
  KezVideoParams *params = NULL;
  g_object_get(codec, "video-params", &params, NULL);
  memset(pl, 0, sizeof *pl);
  bool known = true;
  if (name == "H264" || name == "H264s") {
    SdpPayload_set(pl, name == "H264" ? SDP_PL_H264 : SDP_PL_VND_RUX_H264S, clock, 1, (uint16_t)pt);
    fill_h264(pl, params);
  } else if (name == "H263-1998" || name == "H263") {
    SdpPayload_set(pl, name == "H263" ? SDP_PL_H263 : SDP_PL_H263_1998, clock, 1, (uint16_t)pt);
    fill_h263(pl, params);
  } else {
    known = false;
  }
  // g_object_get returned a reference of our own to the params, also for a codec whose name was
  // not recognised, so the release comes after all branches.
  if (params)
    g_object_unref(params);
  pl->inUse = known;
  return known;
}

// Fills the line's payloads in the order of the endpoint's codec list, so that order carries over
// into the SDP. Codecs without a payload are skipped silently and take no slot; those that have
// one but find the line full are counted and reported once.
void set_payloads(SML_MEDIA_LINE *line, KezMediaSessionDescriptor *d, bool video)
{
  Codecs codecs(d);
  line->payloadCount = 0;
  guint left_out = 0;
  for (KezCodec *codec : codecs) {
    SdpPayload pl;
    if (!(video ? video_payload(codec, &pl) : audio_payload(codec, &pl)))
      continue;
    if (line->payloadCount >= SML_MAX_PAYLOADS) {
      left_out++;
      continue;
    }
    line->payloads[line->payloadCount++] = pl;
  }
  if (left_out)
    g_message("A media line holds %d payloads: %u further codecs are not offered", SML_MAX_PAYLOADS,
              left_out);
}

void set_network_details(SML_MEDIA_LINE *line, KezMediaSessionDescriptor *d)
{
  // "total-bitrate" is in bit/s and goes into the line unscaled. It has to be set before a line is
  // built; the assertion catches a descriptor where it was left at 0.
  gint session_bitrate = get_int(d, "total-bitrate");
  KEZ_ASSERT(session_bitrate);
  addr_from_ip_port(&line->rtpAddr, get_string(d, "rtp-ip"), get_int(d, "rtp-port"));
  addr_from_ip_port(&line->rtcpAddr, get_string(d, "rtcp-ip"), get_int(d, "rtcp-port"));
  line->u.bandwidth = session_bitrate > 0 ? (uint32_t)session_bitrate : 0;
  // The flags are assigned, not added to, so whatever the line held there before is replaced. A
  // flag set by an earlier step would be lost here.
  line->flags = get_bool(d, "use-rtcp-pli") ? SML_FLAG_RTCP_FB_PLI : 0;
}

void set_session_descriptor_key(KezMediaSessionDescriptor *d, const SdesProfile *profile,
                                bool local)
{
  std::string text = key_text(profile, local);
  const gchar *result = text.empty() ? NULL : text.c_str();
  KEZ_ASSERT(result);
  g_object_set(d, "encryption-key", result, NULL);
}

// The descriptor's key goes into the line when it is one of the line's suite; otherwise the
// line's fresh key goes into the descriptor, so both sides of the call agree on it.
void set_line_key(KezSdpWrapperPrivate *priv, int idx, KezMediaSessionDescriptor *d)
{
  // The crypto sets run parallel to the lines, with the same index for both. SML_initCrypto must
  // have run and the line must have been added before its set can be read.
  SdesCryptoSet &crypto = priv->media_lines->crypto[idx];
  if (!priv->use_media_encryption || crypto.count < 1)
    return;
  SdesProfile *profile = &crypto.profiles[0];
  std::string key = get_string(d, "encryption-key");
  // On success the descriptor's key is now the profile's local key. This is what keeps a key
  // stable over several SDPs: the first build stores a fresh key in the descriptor, and the next
  // one finds it there and writes it again.
  if (!key.empty() && SML_cryptoKeyFromText(0, key.c_str(), profile, true))
    return;
  set_session_descriptor_key(d, profile, true);
}

// Completes a line that one of the SML_add functions has already created at idx; it adds none
// itself. The descriptor may be changed on the way, because set_line_key can store a new key in
// it.
void fill_media_line(KezSdpWrapperPrivate *priv, int idx, KezMediaSessionDescriptor *d, bool video)
{
  SML_MEDIA_LINE *line = &priv->media_lines->lines[idx];
  set_line_key(priv, idx, d);
  line->direction = direction_for(get_int(d, "hold-mode"));
  set_payloads(line, d, video);
  set_network_details(line, d);
}

// The far end camera line takes the first codec of the session alone, as an H.224 payload. Unlike
// fill_media_line it sets no bandwidth and clears the RTCP address, so a "total-bitrate" is not
// required here.
void make_fecc_media_line(KezSdpWrapperPrivate *priv, int idx, KezMediaSessionDescriptor *d)
{
  SML_MEDIA_LINE *line = &priv->media_lines->lines[idx];
  line->payloadCount = 0;
  if (kez_media_session_descriptor_get_codec_count(d) > 0) {
    KezCodec *first = kez_media_session_descriptor_get_codec(d, 0);
    gint payload_number = get_int(first, "payload-number");
    gint clockrate = get_int(first, "clock-rate");
    g_object_unref(first);
    KEZ_ASSERT(payload_number > 0);
    KEZ_ASSERT(clockrate > 0);
    // The payload is written in place, so it must be zeroed first: parameters left from an earlier
    // use of the slot would otherwise go into the SDP.
    SdpPayload &pl = line->payloads[0];
    memset(&pl, 0, sizeof pl);
    SdpPayload_set(&pl, SDP_PL_H224, (uint32_t)clockrate, 0, (uint16_t)payload_number);
    pl.inUse = 1;
    line->payloadCount = 1;
  }
  std::string rtp_ip = get_string(d, "rtp-ip");
  gint rtp_port = get_int(d, "rtp-port");
  KEZ_ASSERT(!rtp_ip.empty());
  KEZ_ASSERT(rtp_port > 0);
  addr_from_ip_port(&line->rtpAddr, rtp_ip, rtp_port);
  NetAddr_clear(&line->rtcpAddr);
  set_line_key(priv, idx, d);
  line->direction = direction_for(get_int(d, "hold-mode"));
}

struct EndpointFlags {
  bool use;
  bool force;
};

// Returns the line's index, or a negative number when the endpoint has no presentation session or
// the library added no line. In both cases nothing is filled in. It serves the normal build and
// also create_answer, which appends a line by passing no remote set.
int add_presentation_line(KezSdpWrapperPrivate *priv, KezMediaEndpoint *endpoint,
                          const SML_MEDIA_LINES *remote, bool add_missing, EndpointFlags enc)
{
  KezMediaSessionDescriptor *d = session(endpoint, "video", "presentation");
  if (!d)
    return -1;
  int idx = SML_addPresentationMediaLine(priv->media_lines, enc.use, enc.force, remote, add_missing,
                                         kPresentationLabel);
  if (idx >= 0)
    fill_media_line(priv, idx, d, true);
  g_object_unref(d);
  return idx;
}

int add_bfcp_line(KezSdpWrapperPrivate *priv, KezMediaEndpoint *endpoint,
                  const SML_MEDIA_LINES *remote, bool add_missing)
{
  KezFloorControlInfo *info = NULL;
  g_object_get(endpoint, "floor-control-info", &info, NULL);
  if (!info)
    return -1;
  // Transport 1 selects UDP here. It matches add_floor_control_info, which stores 1 for a UDP line
  // and 2 for all others, so a parsed value can be written back unchanged.
  int idx = SML_addBfcpMediaLine(
      priv->media_lines, remote, add_missing, 0, true, get_int(info, "transport") == 1,
      (uint16_t)get_int(info, "user-id"), get_int(info, "role"), false,
      (uint32_t)get_int(info, "conf-id"), (uint16_t)get_int(info, "floor-id"),
      (uint32_t)get_int(info, "duo-stream-label"));
  if (idx >= 0) {
    SML_MEDIA_LINE *line = &priv->media_lines->lines[idx];
    // Floor control has a single address, kept in the line's RTP field; the RTCP field is cleared
    // because there is no second channel to announce.
    addr_from_ip_port(&line->rtpAddr, get_string(info, "ip"), get_int(info, "port"));
    NetAddr_clear(&line->rtcpAddr);
  }
  g_object_unref(info);
  return idx;
}

// One ICE stream and active entry from a line's addresses.
struct StreamAddrs {
  // The host RTP address has no flag because it is passed on even when it is cleared. Each of the
  // others may be absent, and its flag decides between the address and NULL.
  NetAddr host_rtp, host_rtcp, rflx_rtp, rflx_rtcp, relay_rtp, relay_rtcp;
  bool has_host_rtcp, has_rflx_rtp, has_rflx_rtcp, has_relay_rtp, has_relay_rtcp;
};

// Writes the candidates of one line and the addresses it uses by default. Index i is the line's
// index in the media set, which ties the ICE records to the lines, so it must be below
// ICE_MAX_MEDIA; the caller checks that.
void gather_stream(KezSdpWrapperPrivate *priv, int i, const StreamAddrs &a, bool under_test,
                   uint32_t stream_kind, gint candidate_type, bool mns, bool bfcp)
{
  ICE_MEDIA_STREAM *stream = &priv->ice_media->streams[i];
  // With mns set, the reflexive addresses are withheld from the candidates while host and relay
  // ones still go in.
  ICELIB_initLocalMediaStream(
      stream, under_test ? kIceMarkerUnderTest : 0, stream_kind, &a.host_rtp,
      a.has_host_rtcp ? &a.host_rtcp : NULL, !mns && a.has_rflx_rtp ? &a.rflx_rtp : NULL,
      !mns && a.has_rflx_rtcp ? &a.rflx_rtcp : NULL, a.has_relay_rtp ? &a.relay_rtp : NULL,
      a.has_relay_rtcp ? &a.relay_rtcp : NULL);
  ICE_ACTIVE_ENTRY *entry = &priv->active_ice_candidates->entries[i];
  memset(entry, 0, sizeof *entry);
  NetAddr_clear(&entry->rtp.addr);
  NetAddr_clear(&entry->rtp.baseAddr);
  NetAddr_clear(&entry->rtcp.addr);
  NetAddr_clear(&entry->rtcp.baseAddr);
  // ICE numbers the components of a media stream from 1, RTP being 1 and RTCP 2. The floor control
  // stream gets 0 and 1 instead.
  entry->rtp.componentId = bfcp ? 0 : 1;
  entry->rtcp.componentId = bfcp ? 1 : 2;
  // The host pair is the default. Type 1 asks for the reflexive pair and type 2 for the relay
  // pair; when that RTP address is absent the host pair stands. RTP and RTCP switch together: a
  // relay RTP address without a relay RTCP one leaves RTCP empty, and is not paired with the
  // host's.
  const NetAddr *rtp = &a.host_rtp, *rtcp = a.has_host_rtcp ? &a.host_rtcp : NULL;
  if (candidate_type == 1 && a.has_rflx_rtp) {
    rtp = &a.rflx_rtp;
    rtcp = a.has_rflx_rtcp ? &a.rflx_rtcp : NULL;
  } else if (candidate_type == 2 && a.has_relay_rtp) {
    rtp = &a.relay_rtp;
    rtcp = a.has_relay_rtcp ? &a.relay_rtcp : NULL;
  }
  NetAddr_copy(&entry->rtp.addr, rtp);
  if (rtcp && !bfcp)
    NetAddr_copy(&entry->rtcp.addr, rtcp);
  entry->onlyThese = 0;
  priv->active_ice_candidates->count++;
  priv->ice_media->numberOfICEMediaLines++;
}

// Host addresses come from separate address and port properties, the reflexive and relay ones from
// one text that includes the port. A text that is empty or does not parse just clears its flag, so
// that candidate is left out and the others remain.
void gather_media_stream(KezSdpWrapperPrivate *priv, int i, KezMediaSessionDescriptor *d,
                         gint candidate_type, bool mns)
{
  StreamAddrs a;
  addr_from_ip_port(&a.host_rtp, get_string(d, "rtp-ip"), get_int(d, "rtp-port"));
  a.has_host_rtcp =
      addr_from_ip_port(&a.host_rtcp, get_string(d, "rtcp-ip"), get_int(d, "rtcp-port"));
  a.has_rflx_rtp = addr_from_text(&a.rflx_rtp, get_string(d, "rtp-rflx-ip"));
  a.has_rflx_rtcp = addr_from_text(&a.rflx_rtcp, get_string(d, "rtcp-rflx-ip"));
  a.has_relay_rtp = addr_from_text(&a.relay_rtp, get_string(d, "rtp-relay-ip"));
  a.has_relay_rtcp = addr_from_text(&a.relay_rtcp, get_string(d, "rtcp-relay-ip"));
  gather_stream(priv, i, a, get_bool(d, "under-test"), kIceStreamMedia, candidate_type, mns, false);
}

void gather_bfcp_stream(KezSdpWrapperPrivate *priv, int i, KezFloorControlInfo *info,
                        gint candidate_type, bool mns)
{
  StreamAddrs a;
  addr_from_ip_port(&a.host_rtp, get_string(info, "ip"), get_int(info, "port"));
  // The struct starts uninitialised, so the three RTCP addresses that floor control lacks are
  // cleared and their flags set to false before it is handed on.
  NetAddr_clear(&a.host_rtcp);
  NetAddr_clear(&a.rflx_rtcp);
  NetAddr_clear(&a.relay_rtcp);
  a.has_host_rtcp = a.has_rflx_rtcp = a.has_relay_rtcp = false;
  a.has_rflx_rtp = addr_from_text(&a.rflx_rtp, get_string(info, "rflx-ip"));
  a.has_relay_rtp = addr_from_text(&a.relay_rtp, get_string(info, "relay-ip"));
  gather_stream(priv, i, a, get_bool(info, "under-test"), kIceStreamBfcp, candidate_type, mns,
                true);
}

// Runs after all lines are added, since it looks up their indexes in the set. A line that was not
// added has index -1 and is passed over.
void maybe_add_ice_candidates(KezSdpWrapperPrivate *priv, KezMediaEndpoint *endpoint,
                              bool enable_bfcp)
{
  KEZ_ASSERT(endpoint);
  // Creating this record is what switches ICE on: kez_sdp_wrapper_sdp_from_medialines writes ICE
  // when it exists. It therefore must not be allocated when ICE is not wanted.
  if (!priv->ice_media)
    priv->ice_media = g_new0(ICE_MEDIA, 1);
  if (!priv->active_ice_candidates)
    priv->active_ice_candidates = g_new0(ICE_ACTIVE_CANDIDATES, 1);
  KEZ_ASSERT(priv->ice_media);
  KEZ_ASSERT(priv->active_ice_candidates);
  gint candidate_type = get_int(endpoint, "default-media-candidate-type");
  bool mns = get_bool(endpoint, "enable-mns-mode");
  const SML_MEDIA_LINES *set = priv->media_lines;
  struct Line {
    int idx;
    const char *media_type;
    const char *label;
  };
  // A line without a media type stands for floor control, whose addresses come from the endpoint's
  // floor control info and not from a session descriptor.
  std::vector<Line> lines = {{set->audioIdx, "audio", "main"}, {set->videoIdx, "video", "main"}};
  if (enable_bfcp) {
    lines.push_back({set->presentationIdx, "video", "presentation"});
    lines.push_back({set->bfcpIdx, NULL, NULL});
  }
  lines.push_back({set->appIdx, "application", "h224"});
  for (const Line &line : lines) {
    // The ICE records hold fewer streams than a set holds lines.
    if (line.idx < 0 || line.idx >= ICE_MAX_MEDIA)
      continue;
    if (!line.media_type) {
      KezFloorControlInfo *info = NULL;
      g_object_get(endpoint, "floor-control-info", &info, NULL);
      if (info) {
        gather_bfcp_stream(priv, line.idx, info, candidate_type, mns);
        g_object_unref(info);
      }
      continue;
    }
    KezMediaSessionDescriptor *d = session(endpoint, line.media_type, line.label);
    if (d) {
      gather_media_stream(priv, line.idx, d, candidate_type, mns);
      g_object_unref(d);
    }
  }
}

// Builds the local set from the endpoint. With a remote set the library places the lines to match
// it, with NULL it makes an offer. The order matters: addresses are synchronised before they are
// read, the set and its crypto are initialised before lines are added, and ICE comes last because
// it needs the final indexes.
void build_media_lines(KezSdpWrapperPrivate *priv, KezMediaEndpoint *endpoint,
                       const SML_MEDIA_LINES *remote, bool add_missing, bool add_ice)
{
  kez_media_endpoint_sync_ip(endpoint);
  std::string ip = get_string(endpoint, "ip");
  priv->max_kbitrate = get_int(endpoint, "max-kbitrate");
  priv->use_media_encryption = get_bool(endpoint, "use-media-encryption");
  EndpointFlags enc = {priv->use_media_encryption != FALSE,
                       get_bool(endpoint, "force-media-encryption") != FALSE};
  bool enable_bfcp = get_bool(endpoint, "enable-bfcp");

  SML_MEDIA_LINES *set = priv->media_lines;
  SML_initMediaLines(set);
  addr_from_ip_port(&set->sessionAddr, ip, -1);
  if (priv->use_media_encryption)
    SML_initCrypto(set, false, false);

  if (KezMediaSessionDescriptor *audio = session(endpoint, "audio", "main")) {
    int idx = SML_addAudioMediaLine(set, enc.use, enc.force, remote, add_missing);
    if (idx >= 0)
      fill_media_line(priv, idx, audio, false);
    g_object_unref(audio);
  }
  if (KezMediaSessionDescriptor *video = session(endpoint, "video", "main")) {
    int idx = SML_addVideoMediaLine(set, enc.use, enc.force, remote, add_missing, kMainVideoLabel);
    if (idx >= 0)
      fill_media_line(priv, idx, video, true);
    g_object_unref(video);
  }
  // Presentation and floor control are tied together: without "enable-bfcp" neither is added, even
  // if the endpoint has a presentation session.
  if (enable_bfcp) {
    add_presentation_line(priv, endpoint, remote, add_missing, enc);
    add_bfcp_line(priv, endpoint, remote, add_missing);
  }
  if (KezMediaSessionDescriptor *h224 = session(endpoint, "application", "h224")) {
    int idx = SML_addH224MediaLine(set, enc.use, enc.force, remote, add_missing, false);
    if (idx >= 0)
      make_fecc_media_line(priv, idx, h224);
    g_object_unref(h224);
  }
  if (add_ice)
    maybe_add_ice_candidates(priv, endpoint, enable_bfcp);
}

// ---- reading

KezCodec *new_codec(const char *media_type, const char *encoding_name, const char *mime_type,
                    gint payload_number, guint32 clock_rate, gint bitrate)
{
  KezCodec *codec = kez_codec_new();
  g_object_set(codec, "media-type", media_type, "encoding-name", encoding_name, "mime-type",
               mime_type, "payload-number", payload_number, "clock-rate", clamp_int(clock_rate),
               "bitrate", bitrate, NULL);
  return codec;
}

// Works through GObject properties, so the plain and the simulcast H.264 parameter classes can
// share it. The level is converted to its idc form here and back again in fill_h264.
void set_h264_params(GObject *params, const SdpH264Params &h)
{
  g_object_set(params, "max-level", SdpPayload_idcFromLevel(h.level), "max-mblocks-per-second",
               clamp_int(h.maxMbps), "max-static-mblocks-per-second", clamp_int(h.maxSmbps),
               "max-frame-size", (gint)h.maxFs, "max-bitrate", clamp_int(h.maxBrStore),
               "packetization-mode", clamp_int(h.packetizationMode), NULL);
}

KezVideoParams *h263_params(const SdpH263Params &h, bool annex_n)
{
  KezH263VideoParams *params = kez_h263_video_params_new();
  bool any = false;
  for (const H263Size &size : kH263Sizes) {
    if (!(h.sizes & size.bit))
      continue;
    kez_h263_video_params_set_fps_divisor(params, size.name, h.mpi[size.mpi]);
    any = true;
  }
  // A payload that names none of the known sizes still yields usable parameters: QCIF with divisor
  // 1. Without this the codec would have no picture size at all.
  if (!any)
    kez_h263_video_params_set_fps_divisor(params, "h263-qcif", 1);
  // The annex N property is set for H263-1998 alone; for plain H263 it keeps the default of the
  // parameter class.
  if (annex_n)
    g_object_set(params, "h263-annex-n", h.annexN != 0, NULL);
  return KEZ_VIDEO_PARAMS(params);
}

// The codec a received payload stands for, or NULL for payloads we do not use.
KezCodec *codec_from_payload(const SdpPayload &pl)
{
  const gint pt = pl.payloadType;
  const guint32 clock = pl.clockRate;
  KezCodec *codec = NULL;
  KezVideoParams *params = NULL;
  switch (pl.name) {
  case SDP_PL_G7221:
    // Accepted at 16000 Hz with 24000 or 32000 bit/s. Any other combination leaves the codec NULL,
    // and the caller then drops this payload without rejecting the line.
    if (clock == 16000 && (pl.params.g7221.bitrate == 32000 || pl.params.g7221.bitrate == 24000))
      codec = new_codec("audio", "G7221", "G7221", pt, clock, (gint)pl.params.g7221.bitrate);
    break;
  case SDP_PL_MP4A_LATM:
    // A payload with a bitrate other than 64000, or with a clock of 32000, is ignored. One with
    // the 90000 clock that audio_payload writes is taken.
    if (clock != 32000 && pl.params.aac.bitrate == 64000)
      codec = new_codec("audio", "MP4A-LATM", "MP4A-LATM", pt, clock, 64000);
    break;
  case SDP_PL_PCMU:
    codec = new_codec("audio", "PCMU", "PCMU", pt, clock, 64000);
    break;
  case SDP_PL_PCMA:
    codec = new_codec("audio", "PCMA", "PCMA", pt, clock, 64000);
    break;
  case SDP_PL_L16:
    codec = new_codec("audio", "L16", "L16", pt, clock, 768000);
    break;
  case SDP_PL_TELEPHONE_EVENT:
    codec = new_codec("audio", "TELEPHONE-EVENT", "TELEPHONE-EVENT", pt, clock, 0);
    break;
  case SDP_PL_H264: {
    KezH264VideoParams *h264 = kez_h264_video_params_new();
    set_h264_params(G_OBJECT(h264), pl.params.h264);
    // Must follow set_h264_params, because it works from the level stored there and fills in
    // limits the SDP did not state.
    kez_h264_video_params_supply_missing_params_from_level(h264);
    params = KEZ_VIDEO_PARAMS(h264);
    codec = new_codec("video", "H264", "H264", pt, clock, 0);
    break;
  }
  case SDP_PL_VND_RUX_H264S: {
    KezH264SimulcastVideoParams *h264 = kez_h264_simulcast_video_params_new();
    set_h264_params(G_OBJECT(h264), pl.params.h264);
    kez_h264_simulcast_video_params_supply_missing_params_from_level(h264);
    params = KEZ_VIDEO_PARAMS(h264);
    // The codec keeps the name "H264s" so that it is told apart from plain H.264 in the endpoint,
    // while its MIME type is the same as for H.264.
    codec = new_codec("video", "H264s", "H264", pt, clock, 0);
    break;
  }
  case SDP_PL_H263:
    params = h263_params(pl.params.h263, false);
    codec = new_codec("video", "H263", "H263", pt, clock, 0);
    break;
  case SDP_PL_H263_1998:
    params = h263_params(pl.params.h263, true);
    codec = new_codec("video", "H263-1998", "H263-1998", pt, clock, 0);
    break;
  case SDP_PL_H224:
    codec = new_codec("application", "h224", "h224", pt, clock, kApplicationBitrate);
    break;
  default:
    break;
  }
  // Each case that creates params also creates a codec, so codec is not NULL here. A new case must
  // keep to that. The codec holds its own reference after the set, and ours is released.
  if (params) {
    g_object_set(codec, "video-params", params, NULL);
    g_object_unref(params);
  }
  return codec;
}

// State shared by the functions that read one SDP. It owns nothing: endpoint and set belong to
// kez_sdp_wrapper_make_endpoint and must outlive it. The two encryption flags gather what the
// lines say and are applied at the end.
struct ParseContext {
  KezMediaEndpoint *endpoint;
  const SML_MEDIA_LINES *set;
  // 0 when neither the session nor its audio and video lines give a bandwidth.
  gint64 session_kbps;
  // The endpoint's own limit as it was before the SDP's total replaced it, used as the last resort
  // for video.
  gint default_kbps;
  gboolean use_encryption;
  gboolean force_encryption;
};

void add_session_from_line(ParseContext &ctx, int idx, const char *media_type, const char *label,
                           gint64 bitrate)
{
  const SML_MEDIA_LINE &line = ctx.set->lines[idx];
  int port = NetAddr_getIpPort(&line.rtpAddr);
  // Port 0 is how SDP marks a refused or removed stream. Such a line gets no descriptor at all, so
  // it looks to the endpoint as if it had not been there.
  if (line.rtpAddr.type < 0 || port <= 0)
    return;
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, label);
  gint hold_mode = hold_mode_for(line.direction);
  int rtcp_port = NetAddr_getIpPort(&line.rtcpAddr);
  bool pli = (line.flags & SML_FLAG_RTCP_FB_PLI) != 0;
  // The address texts are temporaries that live until this statement ends, long enough for the
  // call to read them. Without an RTCP address the port is written as 0. Exactly one of the two
  // refresh methods is switched on: PLI if the line offers that feedback, otherwise "use-sip-fur".
  g_object_set(d, "hold-mode", hold_mode, "rtp-ip", addr_text(&line.rtpAddr).c_str(), "rtp-port",
               port, "rtcp-ip", addr_text(&line.rtcpAddr).c_str(), "rtcp-port",
               line.rtcpAddr.type >= 0 && rtcp_port > 0 ? rtcp_port : 0, "total-bitrate",
               clamp_int(bitrate), "use-rtcp-pli", pli, "use-sip-fur", !pli, NULL);
  const uint32_t count = MIN(line.payloadCount, (uint32_t)SML_MAX_PAYLOADS);
  for (uint32_t i = 0; i < count; i++) {
    const SdpPayload &pl = line.payloads[i];
    // RTP payload types have 7 bits, so 127 is the highest that can appear in a packet; higher
    // numbers are skipped.
    if (!pl.inUse || pl.payloadType >= 128)
      continue;
    KezCodec *codec = codec_from_payload(pl);
    if (!codec)
      continue;
    // Codecs the endpoint does not support are left out, and the reference made here is dropped
    // either way. When none remains, the descriptor is still added, with an empty codec list.
    if (kez_media_endpoint_is_codec_supported(ctx.endpoint, codec))
      kez_media_session_descriptor_add_codec(d, codec);
    g_object_unref(codec);
  }
  const SdesCryptoSet &crypto = ctx.set->crypto[idx];
  if (crypto.count > 0) {
    // Only a key we can write down is taken: a line whose keys were all refused has none.
    std::string key = key_text(&crypto.profiles[0], false);
    if (!key.empty()) {
      g_object_set(d, "encryption-key", key.c_str(), NULL);
      ctx.use_encryption = TRUE;
    }
    // An RTP/SAVP line that carries crypto makes encryption compulsory, whether or not a key text
    // came out of it. Crypto on a line of another profile merely turns encryption on, provided its
    // key was readable.
    if (line.proto == SDP_PROTO_RTP_SAVP)
      ctx.force_encryption = TRUE;
  }
  kez_media_endpoint_collect_session_hold_mode(ctx.endpoint, hold_mode);
  kez_media_endpoint_add_session_descriptor(ctx.endpoint, d);
  g_object_unref(d);
}

void add_floor_control_info(ParseContext &ctx, int idx)
{
  const SML_MEDIA_LINE &line = ctx.set->lines[idx];
  std::string ip = addr_text(&line.rtpAddr);
  // An address may be given once for the whole session, so that one is used when the line has none
  // of its own. With neither there is nothing to connect to, and the endpoint gets no floor
  // control info.
  if (ip.empty())
    ip = addr_text(&ctx.set->sessionAddr);
  if (ip.empty())
    return;
  int port = NetAddr_getIpPort(&line.rtpAddr);
  KezFloorControlInfo *info = kez_floor_control_info_new();
  const SML_BFCP_INFO &b = line.u.bfcp;
  g_object_set(info, "ip", ip.c_str(), "port", line.rtpAddr.type >= 0 && port > 0 ? port : 0,
               "role", (gint)b.floorCtrl, "conf-id", clamp_int(b.confId), "floor-id",
               (gint)b.floorId, "user-id", (gint)b.userId, "transport",
               line.proto == SDP_PROTO_UDP_BFCP ? 1 : 2, NULL);
  g_object_set(ctx.endpoint, "floor-control-info", info, NULL);
  g_object_unref(info);
}

// A line's own bandwidth in bit/s: its first b line, TIAS as it is, AS in kbit/s.
gint64 line_bandwidth(const SML_MEDIA_LINES *set, int idx)
{
  // The line type is checked because a floor control line uses the bfcp part of u instead of the
  // bandwidth. An absent line, index -1, counts as 0.
  return idx >= 0 && set->lines[idx].lineType == SML_LINE_RTP ? set->lines[idx].u.bandwidth : 0;
}

// The session's total in kbit/s: its b line, else the sum of the media lines' own.
gint64 session_kbps(const SdpMsg *msg, const SML_MEDIA_LINES *set)
{
  gint64 kbps = 0;
  if (msg->bw.pModifier) {
    kbps = msg->bw.value;
    // TIAS counts bit/s (RFC 3890); every other total here is in kbit/s.
    if (strcmp(msg->bw.pModifier, "TIAS") == 0)
      kbps /= 1000;
  }
  // The lines are summed in bit/s before dividing, so fractions are not lost line by line: 1500
  // and 1500 give 3, not 2. For example, audio with 64000 and video with 1856000 make 1920. A
  // session TIAS below 1000 has become 0 above and also ends up here.
  if (kbps == 0)
    kbps = (line_bandwidth(set, set->audioIdx) + line_bandwidth(set, set->videoIdx) +
            line_bandwidth(set, set->presentationIdx)) /
           1000;
  return kbps;
}

// Must run after SML_mediaLinesFromSdp, whose lineCount decides which indexes are valid. The
// message may have more lines than the set can hold; a purpose whose line lies beyond the end gets
// -1, as if it were absent.
void select_lines(SML_MEDIA_LINES *set, const SdpMsg *msg)
{
  int audio, video, presentation, bfcp, app, message;
  SIPSDP_selectMediaLines(msg, &audio, &video, &presentation, &bfcp, &app, &message);
  // Only lines the set holds can be used.
  auto fit = [set](int idx) { return (int16_t)(idx >= 0 && idx < set->lineCount ? idx : -1); };
  set->audioIdx = fit(audio);
  set->videoIdx = fit(video);
  set->presentationIdx = fit(presentation);
  set->bfcpIdx = fit(bfcp);
  set->appIdx = fit(app);
  set->messageIdx = fit(message);
}

std::unique_ptr<SdpMsg> decode(const gchar *text)
{
  if (!text)
    return nullptr;
  auto msg = std::make_unique<SdpMsg>();
  SdpMsg_init(msg.get());
  size_t len = strlen(text);
  // The decoder takes an int length, so a longer text is refused before the cast could make it
  // negative or cut it short. A decoder result of 0 means failure.
  if (len > G_MAXINT || SdpMsg_decode(msg.get(), text, (int)len) == 0) {
    g_message("SDP not read: %s", SdpMsg_getError(msg.get()));
    return nullptr;
  }
  return msg;
}

} // namespace

// These are plain blocks from g_new0 with one owner each, so a single g_free apiece is enough.
// Those that were never allocated are NULL, which g_free accepts.
void kez_sdp_wrapper_finalize_hook(KezSdpWrapper *self)
{
  KezSdpWrapperPrivate *priv = self->priv;
  g_free(priv->sdpmsg);
  g_free(priv->media_lines);
  g_free(priv->remote_media_lines);
  g_free(priv->ice_media);
  g_free(priv->active_ice_candidates);
  g_free(priv->remote_candidates);
}

// Stores the text without parsing it. A malformed SDP shows up later, when
// kez_sdp_wrapper_make_endpoint returns NULL.
void kez_sdp_wrapper_assign_from_string(KezSdpWrapper *wrapper, const gchar *text)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  g_object_set(wrapper, "sdp-string", text, NULL);
}

// A wrapper builds its media lines once; a second build would leak the first set, hence the
// assertion that none exists yet.
static void medialines_from_endpoint(KezSdpWrapper *wrapper, KezMediaEndpoint *endpoint,
                                     const SML_MEDIA_LINES *remote, gboolean add_missing,
                                     gboolean add_ice)
{
  KezSdpWrapperPrivate *priv = wrapper->priv;
  KEZ_ASSERT(priv->media_lines == NULL);
  priv->media_lines = g_new0(SML_MEDIA_LINES, 1);
  build_media_lines(priv, endpoint, remote, add_missing, add_ice);
  KEZ_ASSERT(priv->media_lines);
}

// First of three steps for an offer: this one, then kez_sdp_wrapper_sdp_from_medialines, then
// kez_sdp_wrapper_string_from_sdp. The endpoint is changed too: its address is synchronised and
// fresh keys are stored in its descriptors.
void kez_sdp_wrapper_medialines_from_endpoint(KezSdpWrapper *wrapper, KezMediaEndpoint *endpoint,
                                              gboolean add_missing, gboolean add_ice)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  g_return_if_fail(KEZ_IS_MEDIA_ENDPOINT(endpoint));
  medialines_from_endpoint(wrapper, endpoint, NULL, add_missing, add_ice);
}

// Needs the media lines and may run once per wrapper, as it asserts that no message exists.
// Candidates set through the ICE setters have to be in place before it, because they are written
// into the message here.
void kez_sdp_wrapper_sdp_from_medialines(KezSdpWrapper *wrapper, gint session_version,
                                         gboolean remote_candidates)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  KezSdpWrapperPrivate *priv = wrapper->priv;
  KEZ_ASSERT(priv->sdpmsg == NULL);
  g_return_if_fail(priv->media_lines != NULL);
  priv->sdpmsg = g_new0(SdpMsg, 1);
  // Kilobits become bits in 64-bit arithmetic and are then fitted to the 32-bit argument: 5000000
  // kbit/s would be 5000000000 and is capped at 4294967295, and a negative limit becomes 0.
  const gint64 bandwidth = (gint64)priv->max_kbitrate * 1000;
  SML_sdpFromMediaLines(priv->sdpmsg, priv->media_lines, 1, (uint64_t)(int64_t)session_version,
                        (uint32_t)CLAMP(bandwidth, 0, (gint64)G_MAXUINT32), false, 0,
                        priv->use_media_encryption, priv->ice_media != NULL, false,
                        remote_candidates, priv->ice_media, priv->active_ice_candidates,
                        priv->remote_candidates, 0);
}

// The returned text belongs to the wrapper and stays valid until "sdp-string" is set again or the
// wrapper goes away; the caller must not free it.
const gchar *kez_sdp_wrapper_string_from_sdp(KezSdpWrapper *wrapper)
{
  g_return_val_if_fail(KEZ_IS_SDP_WRAPPER(wrapper), NULL);
  KezSdpWrapperPrivate *priv = wrapper->priv;
  KEZ_ASSERT(priv->sdpmsg);
  auto body = std::make_unique<SIP_BODY>();
  // A body that cannot be encoded leaves no text at all: an empty or partial SDP would be
  // sent as if it were an offer.
  if (!SML_encodeSdpBody(body.get(), priv->sdpmsg)) {
    g_warning("The SDP could not be encoded (too long for a message body)");
    g_object_set(wrapper, "sdp-string", NULL, NULL);
    return NULL;
  }
  std::string text(SipBody_text(body.get()), body->length);
  g_object_set(wrapper, "sdp-string", text.c_str(), NULL);
  return priv->sdp_string;
}

// Counts the lines of the built message, so kez_sdp_wrapper_sdp_from_medialines must have run.
// Assigning an SDP string is not enough.
gint kez_sdp_wrapper_get_total_num_media_lines(KezSdpWrapper *wrapper)
{
  g_return_val_if_fail(KEZ_IS_SDP_WRAPPER(wrapper), 0);
  KezSdpWrapperPrivate *priv = wrapper->priv;
  KEZ_ASSERT(priv->sdpmsg);
  return SdpMsg_getMediaCount(priv->sdpmsg);
}

// Copies the record out. Without ICE the caller's struct is left untouched, so it should be
// initialised before the call.
void kez_sdp_wrapper_get_ice_media(KezSdpWrapper *wrapper, ICE_MEDIA *ice_media)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  g_return_if_fail(ice_media != NULL);
  if (wrapper->priv->ice_media)
    *ice_media = *wrapper->priv->ice_media;
}

// Replaces a record that was gathered earlier and does nothing when there is none, so this call
// cannot switch ICE on by itself.
void kez_sdp_wrapper_set_ice_media(KezSdpWrapper *wrapper, const ICE_MEDIA *ice_media)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  g_return_if_fail(ice_media != NULL);
  if (wrapper->priv->ice_media)
    *wrapper->priv->ice_media = *ice_media;
}

// Both records are needed; if either is NULL nothing changes. Unlike the setter for ICE media it
// allocates what is missing, but the message still has no ICE unless the media record exists as
// well. The contents are copied and the caller keeps its own.
void kez_sdp_wrapper_set_ice_candidates(KezSdpWrapper *wrapper, const ICE_ACTIVE_CANDIDATES *active,
                                        const ICE_REMOTE_CANDIDATES *remote)
{
  g_return_if_fail(KEZ_IS_SDP_WRAPPER(wrapper));
  if (!active || !remote)
    return;
  KezSdpWrapperPrivate *priv = wrapper->priv;
  if (!priv->active_ice_candidates)
    priv->active_ice_candidates = g_new0(ICE_ACTIVE_CANDIDATES, 1);
  if (!priv->remote_candidates)
    priv->remote_candidates = g_new0(ICE_REMOTE_CANDIDATES, 1);
  *priv->active_ice_candidates = *active;
  *priv->remote_candidates = *remote;
}

// Decodes the stored text afresh and does not touch the wrapper's built lines or message. The
// caller owns the returned endpoint. NULL means that there was no text, that it did not parse, or
// that it had no usable line.
KezMediaEndpoint *kez_sdp_wrapper_make_endpoint(KezSdpWrapper *wrapper)
{
  g_return_val_if_fail(KEZ_IS_SDP_WRAPPER(wrapper), NULL);
  std::unique_ptr<SdpMsg> msg = decode(wrapper->priv->sdp_string);
  if (!msg)
    return NULL;
  auto set = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(set.get());
  SML_mediaLinesFromSdp(set.get(), msg.get());
  select_lines(set.get(), msg.get());
  // An application or message line alone does not make a call, so such an SDP gives no endpoint.
  if (set->audioIdx < 0 && set->videoIdx < 0 && set->presentationIdx < 0 && set->bfcpIdx < 0)
    return NULL;

  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  // Starts from an empty list, so the endpoint ends up with just the sessions found in the SDP.
  kez_media_endpoint_clear_session_descriptors(endpoint);
  g_object_set(endpoint, "ip", addr_text(&set->sessionAddr).c_str(), NULL);
  // "max-kbitrate" has to be read here, before the session total overwrites it a few lines below;
  // the video fallback needs the original value.
  ParseContext ctx = {endpoint, set.get(), 0, get_int(endpoint, "max-kbitrate"), FALSE, FALSE};
  ctx.session_kbps = session_kbps(msg.get(), set.get());
  if (ctx.session_kbps > 0)
    g_object_set(endpoint, "max-kbitrate", clamp_int(ctx.session_kbps), NULL);

  const gint64 session_bps = ctx.session_kbps * 1000;
  if (set->audioIdx >= 0) {
    gint64 own = line_bandwidth(set.get(), set->audioIdx);
    add_session_from_line(ctx, set->audioIdx, "audio", "main", own ? own : session_bps);
  }
  const int video_lines[] = {set->videoIdx, set->presentationIdx};
  const char *video_labels[] = {"main", "presentation"};
  for (int k = 0; k < 2; k++) {
    if (video_lines[k] < 0)
      continue;
    // Three sources in turn: the line's own bandwidth, the session total, the endpoint's default.
    // With a session total of 1920 kbit/s and no figure on the line, the video gets 1920000 bit/s.
    // Audio stops after the second source.
    gint64 rate = line_bandwidth(set.get(), video_lines[k]);
    if (!rate)
      rate = session_bps;
    if (!rate)
      rate = (gint64)ctx.default_kbps * 1000;
    add_session_from_line(ctx, video_lines[k], "video", video_labels[k], rate);
  }
  if (set->appIdx >= 0)
    add_session_from_line(ctx, set->appIdx, "application", "h224", kApplicationBitrate);
  if (set->bfcpIdx >= 0)
    add_floor_control_info(ctx, set->bfcpIdx);

  gboolean use = FALSE, force = FALSE;
  g_object_get(endpoint, "use-media-encryption", &use, "force-media-encryption", &force, NULL);
  // The SDP can turn these settings on but not off: a value the endpoint already had stays.
  g_object_set(endpoint, "use-media-encryption", use || ctx.use_encryption,
               "force-media-encryption", force || ctx.force_encryption, NULL);
  return endpoint;
}

// Answers a remote offer in one call, on a wrapper that has not been used for building before. The
// result belongs to the wrapper. NULL means that the offer did not parse or the answer could not
// be encoded; the remote set stays allocated then, so another attempt needs a new wrapper.
const gchar *kez_sdp_wrapper_create_answer(KezSdpWrapper *wrapper, KezMediaEndpoint *endpoint,
                                           const gchar *remote_sdp, gint session_version,
                                           gboolean remote_candidates, gboolean add_missing,
                                           gboolean ice_allowed)
{
  g_return_val_if_fail(KEZ_IS_SDP_WRAPPER(wrapper), NULL);
  KezSdpWrapperPrivate *priv = wrapper->priv;
  KEZ_ASSERT(priv->remote_media_lines == NULL);
  KEZ_ASSERT(endpoint);
  priv->remote_media_lines = g_new0(SML_MEDIA_LINES, 1);
  kez_media_endpoint_sync_ip(endpoint);
  std::unique_ptr<SdpMsg> msg = decode(remote_sdp);
  if (!msg)
    return NULL;
  SML_MEDIA_LINES *remote = priv->remote_media_lines;
  SML_initMediaLines(remote);
  SML_mediaLinesFromSdp(remote, msg.get());
  select_lines(remote, msg.get());
  // ICE is answered when it is allowed and all media of the offer carry candidates. One line
  // without them turns it off for the whole answer.
  const bool use_ice = ice_allowed && SdpMsg_allMediaHaveCandidates(msg.get());

  // Without add-missing every local line sits at the remote index of its purpose.
  medialines_from_endpoint(wrapper, endpoint, remote, FALSE, use_ice);
  // Needs both sets complete: the remote one with its purposes selected and the local one built
  // against it. The lines appended below come afterwards, as they have no counterpart in the
  // offer.
  SML_createAnswerMediaLines(remote, priv->media_lines);

  if (add_missing && get_bool(endpoint, "enable-bfcp")) {
    // Appended only when the endpoint has them: an answer never holds an emptied line.
    EndpointFlags enc = {priv->use_media_encryption != FALSE,
                         get_bool(endpoint, "force-media-encryption") != FALSE};
    // Passing no remote set and true makes the helpers append a new line instead of matching one.
    // For the presentation just an absent line counts as missing; for floor control a line the
    // remote has disabled counts too.
    if (remote->presentationIdx < 0)
      add_presentation_line(priv, endpoint, NULL, true, enc);
    if (remote->bfcpIdx < 0 || remote->lines[remote->bfcpIdx].disabled)
      add_bfcp_line(priv, endpoint, NULL, true);
  }

  kez_sdp_wrapper_sdp_from_medialines(wrapper, session_version, remote_candidates);
  return kez_sdp_wrapper_string_from_sdp(wrapper);
}
