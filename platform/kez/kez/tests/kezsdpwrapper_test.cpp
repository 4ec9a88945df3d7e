// The SDP wrapper: offers and answers from endpoints, endpoints from SDP. Every SDP it writes is
// read back by GStreamer's SDP parser and checked line by line.
#include <gtest/gtest.h>

#include <gst/sdp/sdp.h>

#include "kezvaluetesthelpers.h"

#include "kezh263videoparams.h"
#include "kezh264videoparams.h"
#include "kezsdpwrapper.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{

using kez_test::get_int;
using kez_test::get_string;

// GStreamer's reading of one SDP text; the checks every SDP we write must pass.
struct GstSdp {
  // Owned by this struct: the constructor allocates it and the destructor frees it, which is why
  // copying is deleted, since two copies would free it twice.
  GstSDPMessage *msg = nullptr;
  // The message is allocated before parsing and kept when parsing fails, so the destructor has
  // something to free either way; callers look at ok before they trust the contents. The text goes
  // in with its length and does not depend on a terminator.
  explicit GstSdp(const std::string &text)
  {
    gst_sdp_message_new(&msg);
    ok = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
                                      static_cast<guint>(text.size()), msg) == GST_SDP_OK;
  }
  ~GstSdp() { gst_sdp_message_free(msg); }
  GstSdp(const GstSdp &) = delete;
  GstSdp &operator=(const GstSdp &) = delete;
  bool ok = false;
  guint media_count() const { return gst_sdp_message_medias_len(msg); }
  const GstSDPMedia *media(guint i) const { return gst_sdp_message_get_media(msg, i); }
  // Media and protocol of each line in SDP order, joined by single spaces, for example
  // "audio/RTP/AVP video/RTP/AVP". One string comparison then checks the number, the order and the
  // kind of the lines together.
  std::string summary() const
  {
    std::string out;
    for (guint i = 0; i < media_count(); i++) {
      const GstSDPMedia *m = media(i);
      out +=
          std::string(i ? " " : "") + gst_sdp_media_get_media(m) + "/" + gst_sdp_media_get_proto(m);
    }
    return out;
  }
};

// An ASSERT here ends only this function, not the test that called it. The calling helper goes on
// and returns its text, so a test can report this failure and then its own.
void expect_well_formed(const std::string &text)
{
  SCOPED_TRACE(text);
  GstSdp sdp(text);
  ASSERT_TRUE(sdp.ok);
  EXPECT_STREQ(gst_sdp_message_get_version(sdp.msg), "0");
  ASSERT_NE(gst_sdp_message_get_origin(sdp.msg), nullptr);
  EXPECT_STREQ(gst_sdp_message_get_origin(sdp.msg)->username, "brasolin");
  EXPECT_NE(gst_sdp_message_get_session_name(sdp.msg), nullptr);
  size_t m_lines = 0;
  // Counts the media lines in the raw text, independently of the parser, so that a line GStreamer
  // skipped or merged shows up as a difference in the next check. Each step of 4 moves past the
  // matched "\r\nm=".
  for (size_t at = 0; (at = text.find("\r\nm=", at)) != std::string::npos; at += 4)
    m_lines++;
  EXPECT_EQ(sdp.media_count(), m_lines);
  for (guint i = 0; i < sdp.media_count(); i++) {
    const GstSDPMedia *m = sdp.media(i);
    EXPECT_TRUE(gst_sdp_media_get_media(m) && *gst_sdp_media_get_media(m)) << i;
    EXPECT_TRUE(gst_sdp_media_get_proto(m) && *gst_sdp_media_get_proto(m)) << i;
    // Holds for refused lines too: a line with port 0 still has to name at least one format.
    EXPECT_GE(gst_sdp_media_formats_len(m), 1u) << i;
  }
  // An empty line would end the SDP early for a strict reader, and the text must end with a
  // complete line.
  EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// Builds an offer in the order the wrapper needs: media lines from the endpoint, the SDP record
// from those lines, then the text from the record. The last argument of the first step, which
// turns ICE on, is FALSE here, so the ICE test makes these calls itself. Returns an empty string
// when the wrapper gives no text.
std::string offer(KezMediaEndpoint *endpoint, gint version = 1)
{
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  kez_sdp_wrapper_medialines_from_endpoint(w, endpoint, TRUE, FALSE);
  kez_sdp_wrapper_sdp_from_medialines(w, version, FALSE);
  const gchar *text = kez_sdp_wrapper_string_from_sdp(w);
  // Copied while the wrapper is alive, because the pointer is not used after the unref below.
  std::string out = text ? text : "";
  // The property must agree with the returned text, also when there is none: the helper then reads
  // "(null)".
  EXPECT_EQ(get_string(w, "sdp-string"), text ? out : "(null)");
  g_object_unref(w);
  if (!out.empty())
    expect_well_formed(out);
  return out;
}

// Answers in a single call, which takes the offer as text and does its own parsing. The fixed 2 is
// the version, and it ends up as the second number of the origin line ("o=brasolin 1 2 ..."). An
// empty string means that no answer was made.
std::string answer(KezMediaEndpoint *endpoint, const std::string &remote, bool add_missing,
                   bool ice_allowed)
{
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  const gchar *text = kez_sdp_wrapper_create_answer(w, endpoint, remote.c_str(), 2, FALSE,
                                                    add_missing, ice_allowed);
  std::string out = text ? text : "";
  g_object_unref(w);
  if (!out.empty())
    expect_well_formed(out);
  return out;
}

// Returns a new endpoint that the caller must unref, or NULL when the text gives none. The
// endpoint outlives the wrapper that made it.
KezMediaEndpoint *parse(const std::string &text)
{
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  kez_sdp_wrapper_assign_from_string(w, text.c_str());
  KezMediaEndpoint *e = kez_sdp_wrapper_make_endpoint(w);
  g_object_unref(w);
  return e;
}

// Reads one integer property of the session with this type and label. The lookup hands out a
// reference, which is released here. When there is no such session the result is -999, a value the
// tables use to expect a missing line.
gint session_int(KezMediaEndpoint *e, const char *type, const char *label, const char *property)
{
  KezMediaSessionDescriptor *d =
      kez_media_endpoint_get_session_descriptor_for_media_type(e, type, label);
  if (!d)
    return -999;
  gint v = get_int(d, property);
  g_object_unref(d);
  return v;
}

// As session_int, with "(none)" for a missing session, so that it differs from the "(null)" of a
// session whose property is unset.
std::string session_string(KezMediaEndpoint *e, const char *type, const char *label,
                           const char *property)
{
  KezMediaSessionDescriptor *d =
      kez_media_endpoint_get_session_descriptor_for_media_type(e, type, label);
  if (!d)
    return "(none)";
  std::string v = get_string(d, property);
  g_object_unref(d);
  return v;
}

// Collects, in order and without their line ends, the lines that begin with the prefix. Tests
// index the result or compare it whole, so a missing or extra line fails as well as a changed one.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    // On a last line without "\r\n", end is npos and the length is far too large; substr cuts it
    // at the end of the text, and the loop then breaks before at is moved.
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0)
      out.push_back(line);
    if (end == std::string::npos)
      break;
    at = end + 2;
  }
  return out;
}

// Session lines shared by the remote SDPs. The connection address here is what the endpoint tests
// expect back as "ip" and "rtp-ip", as the media lines carry none of their own. The time line has
// to stay, since remote_sdp uses its first letter to place the bandwidth.
const char *kHead[] = {"v=0", "o=peer 1 1 IN IP4 192.0.2.10", "s=-", "c=IN IP4 192.0.2.10",
                       "t=0 0"};

// A far end's SDP: the session lines (with @session_bandwidth before the time line when
// given), then @body.
std::string remote_sdp(std::initializer_list<const char *> body,
                       const char *session_bandwidth = NULL)
{
  std::string out;
  for (const char *l : kHead) {
    // SDP fixes the order of session lines: bandwidth comes after the connection line and before
    // the time line.
    if (session_bandwidth && l[0] == 't')
      out += std::string(session_bandwidth) + "\r\n";
    out += std::string(l) + "\r\n";
  }
  for (const char *l : body)
    out += std::string(l) + "\r\n";
  return out;
}

TEST(SdpWrapper, OfferLinesInOrderWithBandwidths)
{
  // Enabling BFCP adds two media lines, the presentation video and the floor control itself, but
  // only the video brings a bandwidth line, so the count goes from 3 to 4.
  struct Case {
    gboolean bfcp;
    const char *media;
    size_t b_lines; // session, audio (L16 caps it at 768000), each video; none for H.224
  } cases[] = {
      {FALSE, "audio/RTP/AVP video/RTP/AVP application/RTP/AVP", 3},
      {TRUE, "audio/RTP/AVP video/RTP/AVP video/RTP/AVP application/UDP/BFCP application/RTP/AVP",
       4},
  };
  for (const Case &c : cases) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    g_object_set(e, "enable-bfcp", c.bfcp, "ip", "192.0.2.1", NULL);
    std::string text = offer(e);
    GstSdp parsed(text);
    EXPECT_EQ(parsed.summary(), c.media) << text;
    // The same rate in two units: CT counts kbit/s (768) and TIAS counts bit/s (768000). The first
    // entry is the session line, the rest are per media.
    std::vector<std::string> b_lines(c.b_lines, "b=TIAS:768000");
    b_lines[0] = "b=CT:768";
    EXPECT_EQ(lines_starting(text, "b="), b_lines);
    // The seven default audio codecs in order of preference; CodecsBeyondTwentyFourAreLeftOut
    // relies on there being seven.
    EXPECT_EQ(lines_starting(text, "m=")[0], "m=audio 21000 RTP/AVP 127 120 121 8 0 11 100");
    EXPECT_NE(text.find("c=IN IP4 192.0.2.1\r\n"), std::string::npos);
    // Matched as one piece, so the fmtp line must directly follow its own rtpmap line.
    EXPECT_NE(text.find("a=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-15\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("a=fmtp:120 bitrate=24000"), std::string::npos);
    EXPECT_NE(text.find("a=rtpmap:105 H224/4800"), std::string::npos);
    g_object_unref(e);
  }
}

// The last byte of profile-level-id is the level times ten in hex: 31 is 0x1f, giving 42801f, and
// 51 is 0x33, giving 428033. The first byte, 42, is the Baseline profile and the second holds the
// constraint flags. Each level is offered, then read back through a second endpoint.
TEST(SdpWrapper, H264LevelAsProfileLevelId)
{
  // Read back, a level the H.264 parameters do not know (5.1) falls back to 1.
  struct Case {
    gint max_level;
    const char *plid;
    gint read_back;
  } cases[] = {{10, "42800a", 10},
               {13, "42800d", 13},
               {31, "42801f", 31},
               {41, "428029", 41},
               {51, "428033", 10}};
  for (const Case &c : cases) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    KezMediaSessionDescriptor *video =
        kez_media_endpoint_get_session_descriptor_for_media_type(e, "video", "main");
    KezCodec *h264 = kez_media_session_descriptor_get_codec_by_name(video, "H264");
    KezVideoParams *params = NULL;
    // This is the codec's own parameter object, not a copy: setting the level on it is enough for
    // the offer below to show it. The reference obtained here is released at the end of the loop.
    g_object_get(h264, "video-params", &params, NULL);
    g_object_set(params, "max-level", c.max_level, NULL);
    std::string text = offer(e);
    EXPECT_NE(text.find(std::string("a=fmtp:122 profile-level-id=") + c.plid), std::string::npos)
        << c.max_level << "\n"
        << text;
    KezMediaEndpoint *back = parse(text);
    ASSERT_NE(back, nullptr);
    KezMediaSessionDescriptor *bv =
        kez_media_endpoint_get_session_descriptor_for_media_type(back, "video", "main");
    KezCodec *bh = kez_media_session_descriptor_get_codec_by_name(bv, "H264");
    KezVideoParams *bp = NULL;
    g_object_get(bh, "video-params", &bp, NULL);
    EXPECT_EQ(get_int(bp, "max-level"), c.read_back);
    g_object_unref(bp);
    g_object_unref(bh);
    g_object_unref(bv);
    g_object_unref(back);
    g_object_unref(params);
    g_object_unref(h264);
    g_object_unref(video);
    g_object_unref(e);
  }
}

TEST(SdpWrapper, CodecsBeyondTwentyFourAreLeftOut)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  KezMediaSessionDescriptor *audio =
      kez_media_endpoint_get_session_descriptor_for_media_type(e, "audio", "main");
  for (int i = 0; i < 18; i++) { // 7 defaults + 18 = 25
    KezCodec *c = kez_codec_new();
    // Payload numbers run from 96 to 113, so that each added codec can be recognised in the offer.
    g_object_set(c, "encoding-name", "PCMU", "payload-number", 96 + i, "clock-rate", 8000,
                 "bitrate", 64000, NULL);
    kez_media_session_descriptor_add_codec(audio, c);
    g_object_unref(c);
  }
  g_object_unref(audio);
  std::string text = offer(e);
  GstSdp parsed(text);
  ASSERT_GE(parsed.media_count(), 1u);
  EXPECT_EQ(gst_sdp_media_formats_len(parsed.media(0)), 24u);
  // Index 23 is the last of the 24 formats. The defaults take 0 to 6, so index 23 is the added
  // codec with i = 16, payload 96 + 16 = 112; the one after it, 113, is cut and must leave no
  // rtpmap line either.
  EXPECT_STREQ(gst_sdp_media_get_format(parsed.media(0), 23), "112");
  EXPECT_EQ(text.find("a=rtpmap:113 "), std::string::npos);
  g_object_unref(e);
}

// How bandwidth, direction and addresses of a remote SDP reach the endpoint. A session bandwidth
// applies to each line: CT:1024 gives 1024000 for audio and for video. Without one, the lines are
// summed: TIAS:64000 is 64 kbit/s, AS:512 is 512, together 576. With no bandwidth line at all the
// endpoint has 768, video gets 768000 and audio 0.
TEST(SdpWrapper, EndpointFromSdp)
{
  struct Case {
    std::string text;
    // The video rate is -999 where the SDP has no video line. Hold mode is 3 when no direction
    // attribute is given, 1 for sendonly, and 0 when audio is recvonly and video inactive.
    gint max_kbitrate, audio_rate, video_rate, hold_mode;
  } cases[] = {
      {remote_sdp({"m=audio 5000 RTP/AVP 0", "m=video 5002 RTP/AVP 96", "a=rtpmap:96 H264/90000"},
                  "b=CT:1024"),
       1024, 1024000, 1024000, 3},
      {remote_sdp({"m=audio 5000 RTP/AVP 0", "b=TIAS:64000", "m=video 5002 RTP/AVP 96", "b=AS:512",
                   "a=rtpmap:96 H264/90000"}),
       576, 64000, 512000, 3},
      // Session TIAS counts bit/s like every TIAS.
      {remote_sdp({"m=audio 5000 RTP/AVP 0", "a=sendonly"}, "b=TIAS:384000"), 384, 384000, -999, 1},
      {remote_sdp({"m=audio 5000 RTP/AVP 0", "a=recvonly", "m=video 5002 RTP/AVP 96",
                   "a=rtpmap:96 H264/90000", "a=inactive"}),
       768, 0, 768000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    KezMediaEndpoint *e = parse(c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(get_int(e, "max-kbitrate"), c.max_kbitrate);
    EXPECT_EQ(session_int(e, "audio", "main", "total-bitrate"), c.audio_rate);
    EXPECT_EQ(session_int(e, "video", "main", "total-bitrate"), c.video_rate);
    EXPECT_EQ(kez_media_endpoint_peek_hold_mode(e), c.hold_mode);
    EXPECT_EQ(get_string(e, "ip"), "192.0.2.10");
    EXPECT_EQ(session_string(e, "audio", "main", "rtp-ip"), "192.0.2.10");
    // There is no RTCP attribute in these SDPs, so the port follows from the RTP port: 5000 + 1.
    EXPECT_EQ(session_int(e, "audio", "main", "rtcp-port"), 5001);
    g_object_unref(e);
  }

  // Three texts that must give no endpoint: a valid SDP with only an H.224 line, plain prose, and
  // an SDP cut at 20 characters, which ends in the middle of the origin line.
  for (const std::string &text :
       {remote_sdp({"m=application 5004 RTP/AVP 100", "a=rtpmap:100 H224/4800"}),
        std::string("this is not SDP"), remote_sdp({"m=audio 0 RTP/AVP 0"}).substr(0, 20)}) {
    KezMediaEndpoint *e = parse(text);
    EXPECT_EQ(e, nullptr) << text;
    // EXPECT lets the loop go on, so an endpoint that came back against expectation is still
    // released.
    if (e)
      g_object_unref(e);
  }
}

// Payloads 0 and 8 are static and need no rtpmap; the others get their name from theirs. A bitrate
// comes from the fmtp line where there is one (32000 for G7221), and telephone-event has 0.
TEST(SdpWrapper, CodecsReadFromPayloads)
{
  KezMediaEndpoint *e = parse(remote_sdp(
      {"m=audio 5000 RTP/AVP 0 8 9 101 102", "a=rtpmap:101 G7221/16000", "a=fmtp:101 bitrate=32000",
       "a=rtpmap:102 telephone-event/8000", "m=video 5002 RTP/AVP 96 34", "a=rtpmap:96 H264/90000",
       "a=fmtp:96 profile-level-id=42801f;packetization-mode=1", "a=rtpmap:34 H263/90000",
       "a=fmtp:34 CIF=2;QCIF=1"}));
  ASSERT_NE(e, nullptr);
  KezMediaSessionDescriptor *audio =
      kez_media_endpoint_get_session_descriptor_for_media_type(e, "audio", "main");
  // Name, payload number and bitrate of each codec in one string, which also checks the order and
  // that nothing else was added.
  std::string names;
  for (gint i = 0; i < kez_media_session_descriptor_get_codec_count(audio); i++) {
    KezCodec *c = kez_media_session_descriptor_get_codec(audio, i);
    names += get_string(c, "encoding-name") + ":" + std::to_string(get_int(c, "payload-number")) +
             ":" + std::to_string(get_int(c, "bitrate")) + " ";
    g_object_unref(c);
  }
  // G.722 (9) has no codec here.
  EXPECT_EQ(names, "PCMU:0:64000 PCMA:8:64000 G7221:101:32000 TELEPHONE-EVENT:102:0 ");
  g_object_unref(audio);
  KezMediaSessionDescriptor *video =
      kez_media_endpoint_get_session_descriptor_for_media_type(e, "video", "main");
  KezCodec *h264 = kez_media_session_descriptor_get_codec_by_name(video, "H264");
  KezVideoParams *params = NULL;
  g_object_get(h264, "video-params", &params, NULL);
  // The level byte 1f of profile-level-id is 31 in decimal.
  EXPECT_EQ(get_int(params, "max-level"), 31);
  EXPECT_EQ(get_int(params, "packetization-mode"), 1);
  EXPECT_EQ(get_int(params, "max-mblocks-per-second"), 108000); // completed from the level
  g_object_unref(params);
  KezCodec *h263 = kez_media_session_descriptor_get_codec_by_name(video, "H263");
  // The pointer is reused: the H.264 parameters were released just above, and this call stores a
  // new reference to the H.263 ones.
  g_object_get(h263, "video-params", &params, NULL);
  // The divisor is the number after the picture size in the fmtp line, CIF=2 and QCIF=1. A size
  // the line does not name, such as 4CIF, reads as 0.
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(KEZ_H263_VIDEO_PARAMS(params), "h263-cif"), 2);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(KEZ_H263_VIDEO_PARAMS(params), "h263-qcif"), 1);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(KEZ_H263_VIDEO_PARAMS(params), "h263-4cif"), 0);
  g_object_unref(params);
  g_object_unref(h263);
  g_object_unref(h264);
  g_object_unref(video);
  g_object_unref(e);
}

// The key property is the suite name, an MKI part and the key with salt in hex, two digits a byte.
// For the 256-bit suite that is 23 + 9 + 2 * 46 = 124 characters. Checking the length and both
// ends shows that nothing was cut.
TEST(SdpWrapper, Aes256KeyOfAParsedLineIsKeptWhole)
{
  // 32 key bytes and 14 salt bytes.
  const char *key46 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==";
  std::string line = std::string("a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:") + key46;
  KezMediaEndpoint *e = parse(remote_sdp({"m=audio 5000 RTP/SAVP 0", line.c_str(),
                                          "m=video 5002 RTP/SAVPF 96", "a=rtpmap:96 H264/90000",
                                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                          "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"}));
  ASSERT_NE(e, nullptr);
  std::string key = session_string(e, "audio", "main", "encryption-key");
  // Written in a buffer of the suite's 141 characters, not the 128 a 128-bit key needs.
  EXPECT_EQ(key.size(), 23u + 9u + 2u * 46u) << key;
  EXPECT_EQ(key.rfind("AES_CM_256_HMAC_SHA1_80|MKI:0:0|000102030405", 0), 0u) << key;
  EXPECT_EQ(key.substr(key.size() - 4), "2C2D");
  // The 128-bit suite has 16 key and 14 salt bytes, 30 in all, so 23 + 9 + 60 = 92 characters.
  EXPECT_EQ(session_string(e, "video", "main", "encryption-key").size(), 23u + 9u + 2u * 30u);
  EXPECT_TRUE(get_int(e, "use-media-encryption"));
  EXPECT_TRUE(get_int(e, "force-media-encryption")); // from RTP/SAVP, not RTP/SAVPF
  g_object_unref(e);
}

// A key must stay the same from one offer to the next, or media encrypted under the earlier one
// could not be read by a far end that has the later one. The key is compared between two offers
// and with what a reader of the second offer gets.
TEST(SdpWrapper, OfferedKeyIsTheDescriptorsKey)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  g_object_set(e, "use-media-encryption", TRUE, "force-media-encryption", TRUE, NULL);
  std::string first = offer(e);
  std::string key = session_string(e, "audio", "main", "encryption-key");
  ASSERT_EQ(key.rfind("AES_CM_128_HMAC_SHA1_80|", 0), 0u) << key;
  // "m=audio 21000 " is 14 characters long, so the protocol starts at index 14. The space after
  // SAVP keeps RTP/SAVPF from matching.
  EXPECT_EQ(lines_starting(first, "m=audio")[0].find("RTP/SAVP "), 14u);
  // The next offer from the same endpoint carries the same key: the far end reads it back.
  std::string second = offer(e, 2);
  EXPECT_EQ(lines_starting(first, "a=crypto:"), lines_starting(second, "a=crypto:"));
  KezMediaEndpoint *back = parse(second);
  ASSERT_NE(back, nullptr);
  // Key and salt agree; the MKI part does not travel without an MKI length.
  std::string read = session_string(back, "audio", "main", "encryption-key");
  // The part from the last bar onward is the hex key and salt; the MKI part stands before it and
  // is left out of the comparison.
  EXPECT_EQ(read.substr(read.rfind('|')), key.substr(key.rfind('|')));
  g_object_unref(back);
  g_object_unref(e);
}

TEST(SdpWrapper, AnswerKeepsTheOffersLineOrder)
{
  KezMediaEndpoint *local = kez_media_endpoint_new();
  g_object_set(local, "enable-bfcp", FALSE, NULL);
  std::string text =
      answer(local,
             remote_sdp({"m=video 5002 RTP/AVP 96", "a=rtpmap:96 H264/90000",
                         "a=fmtp:96 profile-level-id=42801f", "m=audio 5000 RTP/AVP 0 8"}),
             false, true);
  GstSdp parsed(text);
  EXPECT_EQ(parsed.summary(), "video/RTP/AVP audio/RTP/AVP") << text;
  // Lines follow the offer, but the contents are local: H264 is answered with this side's payload
  // 122 instead of the offered 96, and audio is listed as 8 0, in the order of the local codecs,
  // although the offer had 0 8.
  EXPECT_EQ(lines_starting(text, "m="),
            (std::vector<std::string>{"m=video 21002 RTP/AVP 122", "m=audio 21000 RTP/AVP 8 0"}));
  EXPECT_EQ(lines_starting(text, "o=")[0], "o=brasolin 1 2 IN IP4 127.0.0.1");
  g_object_unref(local);
}

// An answer has ICE only when it is allowed and each offered line has candidates. In the first
// case audio has the ICE user name and password but no candidate, which turns ICE off for the
// whole answer even though video has one.
TEST(SdpWrapper, AnswerWithoutIceWhenAnOfferedLineHasNoCandidates)
{
  struct Case {
    bool candidates_on_audio, ice_allowed, ice_in_answer;
  } cases[] = {{false, true, false}, {true, true, true}, {true, false, false}};
  for (const Case &c : cases) {
    KezMediaEndpoint *local = kez_media_endpoint_new();
    g_object_set(local, "enable-bfcp", FALSE, NULL);
    kez_media_endpoint_remove_session_descriptor(local, "application", "h224");
    std::vector<const char *> body = {"m=audio 5000 RTP/AVP 0", "a=ice-ufrag:abcd",
                                      "a=ice-pwd:0123456789012345678901"};
    // Has to be added before the video line, because an attribute belongs to the media line above
    // it.
    if (c.candidates_on_audio)
      body.push_back("a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host");
    body.insert(body.end(), {"m=video 5002 RTP/AVP 96", "a=rtpmap:96 H264/90000",
                             "a=ice-ufrag:abcd", "a=ice-pwd:0123456789012345678901",
                             "a=candidate:1 1 UDP 2130706431 192.0.2.10 5002 typ host"});
    // Joined by hand, as remote_sdp takes only a fixed list and this body depends on the case.
    std::string remote;
    for (const char *l : kHead)
      remote += std::string(l) + "\r\n";
    for (const char *l : body)
      remote += std::string(l) + "\r\n";
    std::string text = answer(local, remote, false, c.ice_allowed);
    EXPECT_EQ(!lines_starting(text, "a=candidate:").empty(), c.ice_in_answer) << text;
    EXPECT_EQ(lines_starting(text, "m=").size(), 2u);
    g_object_unref(local);
  }
}

// The offer has audio and main video only, and add_missing is on. The presentation video is added
// when the endpoint has that session, and the BFCP line when it has floor control information.
// H.224 is not added, although a default endpoint has it.
TEST(SdpWrapper, AnswerAddsOnlyLinesTheEndpointHas)
{
  const std::string remote =
      remote_sdp({"m=audio 5000 RTP/AVP 0", "m=video 5002 RTP/AVP 96", "a=rtpmap:96 H264/90000"});
  struct Case {
    bool keep_presentation, keep_floor_control;
    const char *media;
  } cases[] = {
      {true, true, "audio/RTP/AVP video/RTP/AVP video/RTP/AVP application/UDP/BFCP"},
      {false, true, "audio/RTP/AVP video/RTP/AVP application/UDP/BFCP"},
      {false, false, "audio/RTP/AVP video/RTP/AVP"},
  };
  for (const Case &c : cases) {
    KezMediaEndpoint *local = kez_media_endpoint_new();
    if (!c.keep_presentation)
      kez_media_endpoint_remove_session_descriptor(local, "video", "presentation");
    if (!c.keep_floor_control)
      g_object_set(local, "floor-control-info", NULL, NULL);
    std::string text = answer(local, remote, true, false);
    GstSdp parsed(text);
    EXPECT_EQ(parsed.summary(), c.media) << text;
    // A line written without anything behind it would have an empty media name.
    EXPECT_EQ(text.find("m= "), std::string::npos);
    g_object_unref(local);
  }
}

// A failed answer must leave the wrapper without text as well, not just return NULL.
TEST(SdpWrapper, UnreadableOfferGivesNoAnswer)
{
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  EXPECT_EQ(kez_sdp_wrapper_create_answer(w, local, "v=0\r\nbroken", 1, FALSE, TRUE, TRUE),
            nullptr);
  EXPECT_EQ(get_string(w, "sdp-string"), "(null)");
  g_object_unref(w);
  g_object_unref(local);
}

TEST(SdpWrapper, SerializeForm)
{
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  // The wrapper keeps the assigned text as it is, so even this incomplete SDP comes back unchanged
  // in the serialized form.
  kez_sdp_wrapper_assign_from_string(w, "v=0");
  // The function returns the string to use from here on; the test owns it and frees it together
  // with its characters.
  GString *s = kez_sdp_wrapper_write_serialize(w, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<SdpWrapper><sdp_string>v=0</sdp_string></SdpWrapper>");
  g_string_free(s, TRUE);
  g_object_unref(w);
}

// Too much for the SDP record: no text at all rather than a cut SDP.
TEST(SdpWrapper, SdpThatCannotBeEncodedLeavesNoText)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  // Both video sessions get 24 further codecs, each a copy with its own payload number, so both
  // lines reach the limit of 24 formats.
  for (const char *label : {"main", "presentation"}) {
    KezMediaSessionDescriptor *video =
        kez_media_endpoint_get_session_descriptor_for_media_type(e, "video", label);
    KezCodec *h263 = kez_media_session_descriptor_get_codec_by_name(video, "H263-1998");
    for (int i = 0; i < 24; i++) {
      KezCodec *c = kez_codec_copy(h263);
      g_object_set(c, "payload-number", 96 + i, NULL);
      kez_media_session_descriptor_add_codec(video, c);
      g_object_unref(c);
    }
    g_object_unref(h263);
    g_object_unref(video);
  }
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  // Old text is put in first, to show that the failed encoding clears it instead of leaving it to
  // be sent.
  kez_sdp_wrapper_assign_from_string(w, "stale");
  kez_sdp_wrapper_medialines_from_endpoint(w, e, TRUE, FALSE);
  kez_sdp_wrapper_sdp_from_medialines(w, 1, FALSE);
  EXPECT_EQ(kez_sdp_wrapper_string_from_sdp(w), nullptr);
  EXPECT_EQ(get_string(w, "sdp-string"), "(null)");
  g_object_unref(w);
  g_object_unref(e);
}

// With ICE, each line's address is the one of the endpoint's candidate type, and the line
// lists its candidates (no server-reflexive ones in MNS mode).
TEST(SdpWrapper, OfferWithIceCandidates)
{
  // Types 0, 1 and 2 select the host, server-reflexive and relay address. Each kind gives one
  // candidate for RTP and one for RTCP, so 3 * 2 = 6, or 4 without the reflexive pair. In the last
  // case the line still uses the reflexive address, though it is not listed as a candidate.
  struct Case {
    gint candidate_type;
    gboolean mns;
    const char *audio_addr;
    guint audio_port;
    size_t audio_candidates;
  } cases[] = {{0, FALSE, "192.0.2.1", 21000, 6},
               {1, FALSE, "198.51.100.7", 40000, 6},
               {2, FALSE, "203.0.113.9", 50000, 6},
               {1, TRUE, "198.51.100.7", 40000, 4}};
  for (const Case &c : cases) {
    // Type and mode in one number: 11 is type 1 in MNS mode.
    SCOPED_TRACE(c.candidate_type * 10 + c.mns);
    KezMediaEndpoint *e = kez_media_endpoint_new();
    g_object_set(e, "ip", "192.0.2.1", "default-media-candidate-type", c.candidate_type,
                 "enable-mns-mode", c.mns, NULL);
    KezMediaSessionDescriptor *audio =
        kez_media_endpoint_get_session_descriptor_for_media_type(e, "audio", "main");
    // Address and port are given in one string; the port of the chosen type becomes the port of
    // the media line.
    g_object_set(audio, "rtp-rflx-ip", "198.51.100.7:40000", "rtcp-rflx-ip", "198.51.100.7:40001",
                 "rtp-relay-ip", "203.0.113.9:50000", "rtcp-relay-ip", "203.0.113.9:50001", NULL);
    g_object_unref(audio);
    KezSdpWrapper *w = kez_sdp_wrapper_new();
    kez_sdp_wrapper_medialines_from_endpoint(w, e, TRUE, TRUE);
    kez_sdp_wrapper_sdp_from_medialines(w, 1, FALSE);
    const gchar *text = kez_sdp_wrapper_string_from_sdp(w);
    ASSERT_NE(text, nullptr);
    expect_well_formed(text);
    // Cleared before the call, so the count checked next cannot be left over from the stack.
    ICE_MEDIA ice;
    memset(&ice, 0, sizeof ice);
    kez_sdp_wrapper_get_ice_media(w, &ice);
    // Audio, main video, presentation video, BFCP and H.224: floor control is on by default.
    EXPECT_EQ(ice.numberOfICEMediaLines, 5);
    GstSdp parsed(text);
    ASSERT_EQ(parsed.media_count(), 5u);
    const GstSDPMedia *m = parsed.media(0);
    EXPECT_EQ(gst_sdp_media_get_port(m), c.audio_port);
    ASSERT_GE(gst_sdp_media_connections_len(m), 1u);
    EXPECT_STREQ(gst_sdp_media_get_connection(m, 0)->address, c.audio_addr);
    // Asks for the first, second and further candidate until NULL comes back; the index then
    // equals their number.
    guint candidates = 0;
    while (gst_sdp_media_get_attribute_val_n(m, "candidate", candidates))
      candidates++;
    EXPECT_EQ(candidates, c.audio_candidates) << text;
    // Four characters is the shortest user name fragment that ICE permits.
    EXPECT_EQ(strlen(gst_sdp_media_get_attribute_val(m, "ice-ufrag")), 4u);
    // Main video has host addresses only: it stays on them whatever the type.
    EXPECT_EQ(gst_sdp_media_get_port(parsed.media(1)), 21002u);
    g_object_unref(w);
    g_object_unref(e);
  }
}

// Offered lines this side has nothing for are refused in place (port 0), still readable.
TEST(SdpWrapper, AnswerRefusesUnknownLines)
{
  // With BFCP off, add_missing has nothing to add here, so the answer has exactly the three
  // offered lines; main video is not added although this side has it.
  KezMediaEndpoint *local = kez_media_endpoint_new();
  g_object_set(local, "enable-bfcp", FALSE, NULL);
  std::string text =
      answer(local,
             remote_sdp({"m=audio 5000 RTP/AVP 0", "m=text 5010 RTP/AVP 98",
                         "a=rtpmap:98 t140/1000", "m=message 5020 TCP/MSRP *",
                         "a=path:msrp://192.0.2.10:5020/abc;tcp", "a=accept-types:text/plain"}),
             true, false);
  GstSdp parsed(text);
  ASSERT_EQ(parsed.media_count(), 3u) << text;
  // A refused line repeats the offered media name and protocol, even one unknown here such as
  // TCP/MSRP, because the far end matches answer lines to its offer by position.
  EXPECT_EQ(parsed.summary(), "audio/RTP/AVP text/RTP/AVP message/TCP/MSRP") << text;
  EXPECT_EQ(gst_sdp_media_get_port(parsed.media(1)), 0u);
  EXPECT_EQ(gst_sdp_media_get_port(parsed.media(2)), 0u);
  g_object_unref(local);
}

} // namespace
