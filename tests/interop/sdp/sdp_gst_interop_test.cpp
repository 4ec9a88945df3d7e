// Our SDP codec against GStreamer's SDP parser (GstSDPMessage): the standard samples and the
// offers our own builder makes are read by both, and the two agree field by field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gst/sdp/sdp.h>
#include <memory>
#include <string>
#include <vector>

#include "kez_testdata.h"
#include "sipmedialib.h"

namespace
{

// Reads the same SDP text with SdpMsg_decode and with GStreamer, then walks both results side by
// side in compare. Sample files are compared loosely at first, since our decoder may drop lines,
// then encoded, decoded again and compared exactly. Builder offers go from media lines through
// SdpMsg to body text and are compared exactly at once. Our attributes sit in one array for the
// whole message, and bit sets select those of the session or of one m line, so both sides are
// first turned into lists of key and value pairs.
std::string encode(const SdpMsg *m)
{
  std::vector<char> buf(65536);
  Stream s;
  Stream_initString(&s, buf.data(), static_cast<int>(buf.size()));
  EXPECT_TRUE(SdpMsg_encode(m, &s));
  // An overflow would mean cut-off text, which could still parse and hide the loss.
  EXPECT_EQ(Stream_getOverflow(&s), 0);
  return std::string(buf.data(), static_cast<size_t>(Stream_getLength(&s)));
}

// Owns one parsed GStreamer message. A parse failure does not throw: it is kept in result, which
// callers check before they read msg. Copying is deleted because two destructors would free the
// same message.
struct GstSdp {
  GstSDPMessage *msg = nullptr;
  explicit GstSdp(const std::string &text)
  {
    gst_sdp_message_new(&msg);
    result = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
                                          static_cast<guint>(text.size()), msg);
  }
  GstSDPResult result;
  ~GstSdp() { gst_sdp_message_free(msg); }
  GstSdp(const GstSdp &) = delete;
  GstSdp &operator=(const GstSdp &) = delete;
};

// Turns NULL into an empty string, so an absent field equals an empty one and no std::string is
// built from NULL.
std::string str(const char *s)
{
  return s ? s : "";
}

// Any other value gives an empty string, which equals a field GStreamer left unset.
const char *netType(int t)
{
  return t == SDP_NETTYPE_IN ? "IN" : "";
}

const char *addrType(int t)
{
  return t == SDP_ADDRTYPE_IP4 ? "IP4" : t == SDP_ADDRTYPE_IP6 ? "IP6" : "";
}

void expectAddr(const SdpAddr &ours, const GstSDPConnection *gst, const std::string &where)
{
  // A fatal assertion leaves only this helper; the calling compare carries on with its next check.
  ASSERT_NE(gst, nullptr) << where;
  EXPECT_EQ(netType(ours.iNetType), str(gst->nettype)) << where;
  EXPECT_EQ(addrType(ours.iAddrType), str(gst->addrtype)) << where;
  EXPECT_EQ(str(ours.pAddr), str(gst->address)) << where;
  // We mark a missing TTL with -1 where GStreamer has 0, so -1 is mapped to 0 and 127 stays 127.
  EXPECT_EQ(ours.iTtl == -1 ? 0u : static_cast<guint>(ours.iTtl), gst->ttl) << where;
}

// Key and value of one of our attributes, as its encoder writes them.
std::pair<std::string, std::string> attrText(const SdpAttribute &a)
{
  char buf[2048];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  SdpAttribute_encode(&s, &a);
  std::string line(buf + 2); // after "a="
  // Splits at the first colon only, so later ones stay in the value: "rtpmap:0 PCMU/8000" gives
  // "rtpmap" and "0 PCMU/8000". A flag such as "sendrecv" gets an empty value, as a NULL value
  // does on GStreamer's side.
  size_t colon = line.find(':');
  if (colon == std::string::npos)
    return {line, ""};
  return {line.substr(0, colon), line.substr(colon + 1)};
}

// Picks the attributes whose bit is set, 32 to a word: attribute 37 is bit 5 of word 1. The result
// follows array order, which the comparisons depend on.
std::vector<std::pair<std::string, std::string>> ourAttrs(const SdpMsg *m, const uint32_t *set)
{
  std::vector<std::pair<std::string, std::string>> v;
  for (int i = 0; i < m->attrCount; i++)
    if ((set[i / 32] >> (i % 32)) & 1u)
      v.push_back(attrText(m->aAttrs[i]));
  return v;
}

// The getter and an untyped owner let one loop serve messages and media. Count, getter and owner
// must belong together, because the getters cast the owner back without a check.
std::vector<std::pair<std::string, std::string>>
gstAttrs(guint count, const GstSDPAttribute *(*get)(const void *, guint), const void *owner)
{
  std::vector<std::pair<std::string, std::string>> v;
  for (guint i = 0; i < count; i++) {
    const GstSDPAttribute *a = get(owner, i);
    v.emplace_back(str(a->key), str(a->value));
  }
  return v;
}

const GstSDPAttribute *sessionAttr(const void *m, guint i)
{
  return gst_sdp_message_get_attribute(static_cast<const GstSDPMessage *>(m), i);
}

const GstSDPAttribute *mediaAttr(const void *m, guint i)
{
  return gst_sdp_media_get_attribute(static_cast<const GstSDPMedia *>(m), i);
}

// Each of ours appears in GStreamer's list, in the same order (we drop lines we refuse).
void expectSubsequence(const std::vector<std::pair<std::string, std::string>> &ours,
                       const std::vector<std::pair<std::string, std::string>> &gst,
                       const std::string &where)
{
  // Matches by key alone and only moves forward. With ours rtpmap, ptime and theirs rtpmap, fmtp,
  // ptime, the fmtp entry is skipped and both of ours are found.
  size_t g = 0;
  for (const auto &a : ours) {
    while (g < gst.size() && gst[g].first != a.first)
      g++;
    ASSERT_LT(g, gst.size()) << where << ": a=" << a.first << " not found in GStreamer's list";
    // Steps past the match so that one GStreamer entry cannot stand for two of ours with the same
    // key.
    g++;
  }
}

// Field-by-field agreement. With bExact every attribute must match too (text we wrote);
// otherwise ours must be a subsequence of GStreamer's (a sample we partly refuse).
void compare(const SdpMsg *m, const GstSDPMessage *g, bool bExact, const std::string &name)
{
  const GstSDPOrigin *o = gst_sdp_message_get_origin(g);
  EXPECT_EQ(str(m->origin.pUser), str(o->username)) << name;
  // Our ids are numbers and GStreamer keeps them as text, so they are compared as decimal strings.
  EXPECT_EQ(std::to_string(m->origin.sessId), str(o->sess_id)) << name;
  EXPECT_EQ(std::to_string(m->origin.sessVersion), str(o->sess_version)) << name;
  EXPECT_EQ(netType(m->origin.addr.iNetType), str(o->nettype)) << name;
  EXPECT_EQ(addrType(m->origin.addr.iAddrType), str(o->addrtype)) << name;
  EXPECT_EQ(str(m->origin.addr.pAddr), str(o->addr)) << name;
  // An empty name reads as "-" with us.
  std::string gstName = str(gst_sdp_message_get_session_name(g));
  EXPECT_EQ(str(m->pSessionName), gstName.empty() ? "-" : gstName) << name;

  if (SdpMsg_getConnection(m))
    expectAddr(m->conn, gst_sdp_message_get_connection(g), name + " session c");
  // We hold a single session bandwidth, guarded by a presence bit. In the loose mode a missing one
  // is not checked, as the decoder may have dropped it; a present one requires exactly one on
  // GStreamer's side.
  const bool hasBw = (m->sessPresence & (1u << SDP_HDR_B)) != 0;
  if (bExact || hasBw) {
    ASSERT_EQ(gst_sdp_message_bandwidths_len(g), hasBw ? 1u : 0u) << name;
    if (hasBw) {
      const GstSDPBandwidth *b = gst_sdp_message_get_bandwidth(g, 0);
      EXPECT_EQ(str(m->bw.pModifier), str(b->bwtype)) << name;
      EXPECT_EQ(m->bw.value, b->bandwidth) << name;
    }
  }
  auto ours = ourAttrs(m, m->sessAttrSet);
  auto theirs = gstAttrs(gst_sdp_message_attributes_len(g), sessionAttr, g);
  if (bExact) {
    EXPECT_EQ(ours, theirs) << name << " session attributes";
  } else {
    expectSubsequence(ours, theirs, name + " session");
  }

  if (bExact) {
    // With equal counts, n and gi advance together in the exact mode.
    ASSERT_EQ(static_cast<guint>(m->mediaCount), gst_sdp_message_medias_len(g)) << name;
  }
  // Without exactness, ours are matched to GStreamer's in order by media, port and protocol.
  guint gi = 0;
  // gi is declared outside the loop and never goes back, which keeps the matching in order.
  for (int n = 0; n < m->mediaCount; n++, gi++) {
    const SdpMediaDescr &md = m->aMedia[n];
    const GstSDPMedia *gm = nullptr;
    // Skips m lines that we lack: with ours audio, video and theirs audio, text, video, n = 1
    // starts at gi = 1, passes text and stops at 2. In the exact mode the first mismatch is fatal.
    for (; gi < gst_sdp_message_medias_len(g); gi++) {
      gm = gst_sdp_message_get_media(g, gi);
      if (str(gst_sdp_media_get_media(gm)) == str(md.media.pMedia) &&
          gst_sdp_media_get_port(gm) == md.media.port &&
          str(gst_sdp_media_get_proto(gm)) == str(md.media.pProto)) {
        break;
      }
      ASSERT_FALSE(bExact) << name << " m line " << n;
    }
    // If the search ran out, gm still points at the last line tried, so this must stand before gm
    // is used.
    ASSERT_LT(gi, gst_sdp_message_medias_len(g)) << name << " m line " << n << " not found";
    std::string where = name + " m line " + std::to_string(n);
    // A missing port count may be 0 or 1 on either side, so both are raised to 1; "m=video 5000/2"
    // must give 2 on both.
    EXPECT_EQ(md.media.portCount > 1 ? md.media.portCount : 1u,
              std::max(gst_sdp_media_get_num_ports(gm), 1u))
        << where;
    std::vector<std::string> fmts, gfmts;
    // For these kinds the format is a character kept as its code; printed as a number, "*" would
    // come out as "42".
    if (md.media.iFormatKind == SDP_FMT_BFCP_STAR || md.media.iFormatKind == SDP_FMT_MSRP_STAR) {
      fmts.push_back(std::string(1, static_cast<char>(md.media.aFormats[0])));
    } else {
      for (int f = 0; f < md.media.formatCount; f++)
        fmts.push_back(std::to_string(md.media.aFormats[f]));
    }
    for (guint f = 0; f < gst_sdp_media_formats_len(gm); f++)
      gfmts.push_back(str(gst_sdp_media_get_format(gm, f)));
    EXPECT_EQ(fmts, gfmts) << where;
    if (md.presence & (1u << SDP_HDR_C)) {
      ASSERT_GE(gst_sdp_media_connections_len(gm), 1u) << where;
      expectAddr(md.conn, gst_sdp_media_get_connection(gm, 0), where + " c");
    } else if (bExact) {
      // In text we wrote, an m line without its own c= must have none for GStreamer either.
      EXPECT_EQ(gst_sdp_media_connections_len(gm), 0u) << where;
    }
    // Media bandwidths must agree in number even in the loose mode, since they are then paired by
    // index.
    ASSERT_EQ(static_cast<guint>(md.bwCount), gst_sdp_media_bandwidths_len(gm)) << where;
    for (int b = 0; b < md.bwCount; b++) {
      const GstSDPBandwidth *gb = gst_sdp_media_get_bandwidth(gm, static_cast<guint>(b));
      EXPECT_EQ(str(md.aBw[b].pModifier), str(gb->bwtype)) << where;
      EXPECT_EQ(md.aBw[b].value, gb->bandwidth) << where;
    }
    // The bit set belongs to the m line, but the attributes it selects are stored in the message.
    auto mo = ourAttrs(m, md.attrSet);
    auto mt = gstAttrs(gst_sdp_media_attributes_len(gm), mediaAttr, gm);
    if (bExact) {
      EXPECT_EQ(mo, mt) << where;
    } else {
      expectSubsequence(mo, mt, where);
    }
  }
}

// One sample file and its expected outcome. A refusal has to match the decoder's error text
// exactly.
struct SampleCase {
  const char *file;
  const char *refusal; // nullptr: decodes
};

class Samples : public ::testing::TestWithParam<SampleCase>
{
};

TEST_P(Samples, DecodeRoundTripAndAgreeWithGStreamer)
{
  const SampleCase &c = GetParam();
  std::string text = kezReadTestdata(std::string("sdp/") + c.file);
  ASSERT_FALSE(text.empty()) << c.file;
  auto m = std::make_unique<SdpMsg>();
  int r = SdpMsg_decode(m.get(), text.data(), static_cast<int>(text.size()));
  if (c.refusal) {
    // A refused sample returns 0 with its reason, and the test ends there without asking
    // GStreamer.
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(SdpMsg_getError(m.get()), c.refusal);
    return;
  }
  ASSERT_GT(r, 0) << SdpMsg_getError(m.get());

  GstSdp original(text);
  ASSERT_EQ(original.result, GST_SDP_OK);
  // Loose, because the original may hold lines that our decoder drops.
  compare(m.get(), original.msg, false, std::string(c.file) + " (original)");

  // Re-encoded, it decodes to the same record and GStreamer reads it as we do.
  std::string out = encode(m.get());
  auto again = std::make_unique<SdpMsg>();
  ASSERT_GT(SdpMsg_decode(again.get(), out.data(), static_cast<int>(out.size())), 0);
  // Compared with our first encoding, not the original text: what survived one decode must survive
  // the next byte for byte.
  EXPECT_EQ(encode(again.get()), out);
  GstSdp reparsed(out);
  ASSERT_EQ(reparsed.result, GST_SDP_OK);
  compare(again.get(), reparsed.msg, true, std::string(c.file) + " (re-encoded)");
}

INSTANTIATE_TEST_SUITE_P(
    Sdp, Samples,
    ::testing::Values(SampleCase{"ice-lite-dtls-lf.sdp", nullptr},
                      SampleCase{"ice-single-component-offer.sdp", nullptr},
                      SampleCase{"ipv6-audio-video-example.sdp", nullptr},
                      SampleCase{"rfc4566-sec5-example.sdp", nullptr},
                      SampleCase{"sdes-srtp-two-crypto-offer.sdp", nullptr},
                      SampleCase{"webrtc-chrome-legacy-crypto.sdp", nullptr},
                      SampleCase{"webrtc-jsep-bundle-lf.sdp", nullptr},
                      // An empty s= reads as "-"; c= after t= is the session's connection.
                      SampleCase{"rfc5245-ice-example.sdp", nullptr},
                      SampleCase{"webrtc-ice-h264-crypto.sdp", nullptr},
                      SampleCase{"simulcast-h264-lf.sdp", nullptr},
                      // A host name in o= is no media address: the origin is refused.
                      SampleCase{"rfc4317-2.1-offer.sdp", "Missing mandatory field/section"},
                      SampleCase{"rfc4317-2.1-answer.sdp", "Missing mandatory field/section"}),
    [](const auto &info) {
      std::string n = info.param.file;
      // GoogleTest names may hold only letters, digits and underscores, so "rfc4317-2.1-offer.sdp"
      // becomes "rfc4317_2_1_offer_sdp". File names must still differ after this. The cast is
      // needed because isalnum is undefined for negative char values.
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return n;
    });

void setAddr(NetAddr *a, const char *ip, int port)
{
  ASSERT_TRUE(NetAddr_initFromString(a, ip, port, NET_PROTO_UDP));
}

// Takes the next slot of the line and returns a pointer into it, so the caller can fill in codec
// parameters afterwards. It does not check for room in the array.
SdpPayload *addPayload(SML_MEDIA_LINE *l, int name, uint32_t clock, uint8_t ch, uint16_t pt)
{
  SdpPayload *p = &l->payloads[l->payloadCount++];
  // Clears the slot before it is set, so parameters the caller leaves alone are zero.
  memset(p, 0, sizeof *p);
  SdpPayload_set(p, name, clock, ch, pt);
  p->inUse = 1;
  return p;
}

// Offers as the call agent builds them: audio, video, presentation, BFCP, H.224.
std::unique_ptr<SML_MEDIA_LINES> builderSet(const char *ip)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  // The session address has no port of its own, hence -1.
  setAddr(&s->sessionAddr, ip, -1);
  int a = SML_addAudioMediaLine(s.get(), true, true, nullptr, false);
  addPayload(&s->lines[a], SDP_PL_G7221, 16000, 1, 98)->params.g7221.bitrate = 24000;
  addPayload(&s->lines[a], SDP_PL_PCMU, 8000, 1, 0);
  SdpPayload *te = addPayload(&s->lines[a], SDP_PL_TELEPHONE_EVENT, 8000, 1, 101);
  te->params.tel.last = 15;
  addPayload(&s->lines[a], SDP_PL_L16, 44100, 2, 10);
  setAddr(&s->lines[a].rtpAddr, ip, 5000);
  setAddr(&s->lines[a].rtcpAddr, ip, 5001);
  int v = SML_addVideoMediaLine(s.get(), true, true, nullptr, true, 11);
  SdpPayload *h = addPayload(&s->lines[v], SDP_PL_H264, 90000, 255, 96);
  // Filled by position, so these values depend on the member order of the H.264 parameters.
  h->params.h264 = {1, 66, 0x80, 85, 1, 12 * 2048, 108000, 3600, 0};
  SdpPayload *h263 = addPayload(&s->lines[v], SDP_PL_H263_1998, 90000, 255, 34);
  // Each size flagged here has its own mpi entry below; keep the two in step when changing the
  // list.
  h263->params.h263.sizes = SDP_H263_CIF | SDP_H263_QCIF | SDP_H263_1280x720;
  h263->params.h263.mpi[SDP_H263_MPI_CIF] = 1;
  h263->params.h263.mpi[SDP_H263_MPI_QCIF] = 1;
  h263->params.h263.mpi[SDP_H263_MPI_1280x720] = 2;
  h263->params.h263.maxBr = 4000;
  s->lines[v].u.bandwidth = 1024000;
  s->lines[v].flags = SML_FLAG_RTCP_FB_PLI;
  setAddr(&s->lines[v].rtpAddr, ip, 5002);
  // 5010 is not the RTP port plus one, unlike the audio line's 5001, so this RTCP port does not
  // follow the usual pairing.
  setAddr(&s->lines[v].rtcpAddr, ip, 5010);
  int p = SML_addPresentationMediaLine(s.get(), true, true, nullptr, false, 12);
  addPayload(&s->lines[p], SDP_PL_H264, 90000, 255, 97)->params.h264 = {1, 66, 0x80, 71, 0,
                                                                        0, 0,  0,    0};
  s->lines[p].u.bandwidth = 512000;
  setAddr(&s->lines[p].rtpAddr, ip, 5004);
  setAddr(&s->lines[p].rtcpAddr, ip, 5005);
  int b = SML_addBfcpMediaLine(s.get(), nullptr, false, 0, true, true, 3, 2, false, 1, 2, 12);
  setAddr(&s->lines[b].rtpAddr, ip, 5006);
  int o = SML_addH224MediaLine(s.get(), true, true, nullptr, false, false);
  addPayload(&s->lines[o], SDP_PL_H224, 4800, 1, 100);
  // Differs from the session address, and in the IPv6 offer also in family, so it cannot be
  // inherited from the session.
  setAddr(&s->lines[o].rtpAddr, "10.9.9.9", 5008);
  SML_initCrypto(s.get(), true, true);
  return s;
}

TEST(BuilderOffers, DecodeRoundTripAndAgreeWithGStreamer)
{
  // One address of each family, each with and without crypto, makes four offers from two builder
  // sets.
  for (const char *ip : {"192.0.2.10", "2001:db8::10"}) {
    auto s = builderSet(ip);
    for (bool crypto : {false, true}) {
      auto m = std::make_unique<SdpMsg>();
      SML_sdpFromMediaLines(m.get(), s.get(), 1, 7, 2048000, false, 0, crypto, false, false, false,
                            nullptr, nullptr, nullptr, 0);
      auto body = std::make_unique<SIP_BODY>();
      ASSERT_TRUE(SML_encodeSdpBody(body.get(), m.get()));
      // Built with the explicit length, so the text does not depend on a terminator.
      std::string text(SipBody_text(body.get()), body->length);
      auto back = std::make_unique<SdpMsg>();
      ASSERT_GT(SdpMsg_decode(back.get(), text.data(), static_cast<int>(text.size())), 0)
          << SdpMsg_getError(back.get()) << "\n"
          << text;
      // Byte equality shows that our decoder dropped and reordered nothing the builder wrote.
      EXPECT_EQ(encode(back.get()), text);
      // The five lines are those builderSet adds: audio, video, presentation, BFCP and H.224.
      EXPECT_EQ(SdpMsg_getMediaCount(back.get()), 5);
      GstSdp g(text);
      ASSERT_EQ(g.result, GST_SDP_OK);
      compare(back.get(), g.msg, true, std::string("offer ") + ip + (crypto ? " srtp" : ""));
    }
  }
}

} // namespace
