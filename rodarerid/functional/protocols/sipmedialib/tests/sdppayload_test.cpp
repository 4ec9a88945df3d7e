// Payload resolution and format parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdptestutil.h"

namespace
{

// Payloads of a message with one media description made of the given lines.
int payloadsOf(const char *media, std::initializer_list<const char *> attrs, SdpPayload *out,
               int capacity)
{
  // The media line comes last among the session lines, so the attributes appended below belong to
  // that media description and not to the session.
  std::string text =
      sdpText({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0", media});
  for (const char *a : attrs)
    text += std::string(a) + "\r\n";
  // One static message serves every call, so the helper must not run on two threads at once.
  // Results outlive the next call because they go to the caller's array.
  static SdpMsg m;
  // A decode result of 0 becomes -1, which no expected count equals, so a failed decode can't pass
  // for an empty payload list.
  if (decode(&m, text) == 0)
    return -1;
  return SdpMsg_MD_getPayloads(&m, 0, out, capacity);
}

std::string fmtp(const SdpPayload &p, uint32_t sessionBw = 0)
{
  char buf[256];
  if (!SdpPayload_fmtpText(&p, false, 0, sessionBw, buf, sizeof buf))
    return "<none>";
  return buf;
}

TEST(SdpPayload, H264ProfileLevelIdIsWrittenAsBaseline)
{
  SdpPayload p[4];
  // The six hex digits are three bytes: 0x42 is 66 for the profile, 0xe0 the constraint bits, and
  // 0x1f is 31, which the library holds as its own level value 71.
  ASSERT_EQ(payloadsOf("m=video 5000 RTP/AVP 96",
                       {"a=rtpmap:96 H264/90000",
                        "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1"},
                       p, 4),
            1);
  EXPECT_EQ(p[0].name, SDP_PL_H264);
  EXPECT_EQ(p[0].clockRate, 90000u);
  EXPECT_EQ(p[0].params.h264.profileIdc, 66);
  EXPECT_EQ(p[0].params.h264.constraint, 0xe0);
  EXPECT_EQ(p[0].params.h264.level, 71u);
  EXPECT_EQ(p[0].params.h264.packetizationMode, 1u);
  // The constraint byte is not echoed: e0 was read, yet 80 is written, while profile and level
  // come back unchanged.
  EXPECT_EQ(fmtp(p[0]), "profile-level-id=42801f;packetization-mode=1");
}

TEST(SdpPayload, H264DefaultsAndLimits)
{
  SdpPayload p[4];
  // Payload 96 has no fmtp line and shows the defaults, 97 has blanks after its semicolons, which
  // the H264 parser accepts, and 98 spells the codec name in lower case.
  ASSERT_EQ(payloadsOf("m=video 5000 RTP/AVP 96 97 98",
                       {"a=rtpmap:96 H264/90000", "a=rtpmap:97 H264/90000",
                        "a=fmtp:97 profile-level-id=42c01f; max-fs=3600; max-mbps=108000; "
                        "max-br=1000",
                        "a=rtpmap:98 h264/90000", "a=fmtp:98 max-fs=70000;packetization-mode=1"},
                       p, 4),
            3);
  EXPECT_EQ(p[0].params.h264.level, 15u);
  EXPECT_EQ(p[0].params.h264.profileIdc, 66);
  EXPECT_EQ(p[1].params.h264.maxFs, 3600);
  EXPECT_EQ(p[1].params.h264.maxMbps, 108000u);
  // The bitrate is stored multiplied by 12, so 1000 is held as 12000 and divided back when
  // written.
  EXPECT_EQ(p[1].params.h264.maxBrStore, 12000u);
  // Parameters are written in a fixed order, not in the order read, and a packetization mode of 0
  // is left out.
  EXPECT_EQ(fmtp(p[1]), "profile-level-id=42801f;max-br=1000;max-mbps=108000;max-fs=3600");
  // A max-fs that does not fit its field ends the parse; nothing is cut.
  EXPECT_EQ(p[2].params.h264.maxFs, 0);
  // The text sets this to 1, but after the oversized max-fs, so the default 0 remains.
  EXPECT_EQ(p[2].params.h264.packetizationMode, 0u);
}

struct FmtpItemCase {
  const char *name;
  const char *text;
  uint32_t mode;
  uint32_t level;
};

class H264Items : public ::testing::TestWithParam<FmtpItemCase>
{
};

// An item without "=" ends the parse; the parameters read before it stand.
TEST_P(H264Items, ParseStopsCleanly)
{
  // Defaults must be set first, because the parser leaves fields it doesn't reach untouched. That
  // is why several cases expect mode 0 and level 15.
  SdpH264Params p;
  SdpPayload_defaultsH264(&p);
  SdpPayload_parseH264(&p, GetParam().text, static_cast<int>(strlen(GetParam().text)));
  EXPECT_EQ(p.packetizationMode, GetParam().mode);
  EXPECT_EQ(p.level, GetParam().level);
}

// A profile that is too short or names an unknown level yields level 10, not the default 15, and
// parsing goes on after the short one. An empty value ends the parse, so the profile behind it is
// not read. Unknown parameters are skipped even when their value contains "=" or a comma. The
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sdp, H264Items,
    ::testing::Values(
        FmtpItemCase{"ItemWithoutEquals", "profile-level-id=42e01f;foo;packetization-mode=1", 0,
                     71},
        FmtpItemCase{"TrailingItemWithoutEquals", "packetization-mode=1;bar", 1, 15},
        FmtpItemCase{"OnlySeparators", ";;;", 0, 15},
        FmtpItemCase{"ShortProfile", "profile-level-id=42e0;packetization-mode=1", 1, 10},
        FmtpItemCase{"UnknownLevel", "profile-level-id=42e0ff", 0, 10},
        FmtpItemCase{"ValueMissing", "packetization-mode=;profile-level-id=42e01f", 0, 15},
        FmtpItemCase{"OtherParameters",
                     "sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==;packetization-mode=1", 1, 15}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SdpPayload, H263Sizes)
{
  SdpPayload p[4];
  // Payload 34 needs no rtpmap line, since it is a static type. The custom item gives width,
  // height and picture interval, so 1280,720,2 sets the 1280x720 bit and an interval of 2.
  ASSERT_EQ(payloadsOf("m=video 5000 RTP/AVP 34 97",
                       {"a=fmtp:34 CIF=1;QCIF=1;custom=1280,720,2", "a=rtpmap:97 H263-1998/90000",
                        "a=fmtp:97 CIF=1; QCIF=1"},
                       p, 4),
            2);
  EXPECT_EQ(p[0].name, SDP_PL_H263);
  EXPECT_EQ(p[0].channels, 255);
  const SdpH263Params &h = p[0].params.h263;
  EXPECT_EQ(h.sizes, SDP_H263_CIF | SDP_H263_QCIF | SDP_H263_1280x720);
  EXPECT_EQ(h.mpi[SDP_H263_MPI_CIF], 1);
  EXPECT_EQ(h.mpi[SDP_H263_MPI_QCIF], 1);
  EXPECT_EQ(h.mpi[SDP_H263_MPI_1280x720], 2);
  // ";" followed by a blank ends the parse after the first item.
  EXPECT_EQ(p[1].params.h263.sizes, SDP_H263_CIF);
}

TEST(SdpPayload, H263MaxBitrateBoundBySession)
{
  SdpPayload p{};
  SdpPayload_set(&p, SDP_PL_H263, 90000, 255, 34);
  p.params.h263.sizes = SDP_H263_CIF | SDP_H263_1280x720;
  p.params.h263.mpi[SDP_H263_MPI_CIF] = 1;
  p.params.h263.mpi[SDP_H263_MPI_1280x720] = 2;
  p.params.h263.maxBr = 4000;
  // The limit is in units of 100 bit/s: a session bandwidth of 256000 gives 2560, which is below
  // the payload's own 4000 and therefore replaces it.
  EXPECT_EQ(fmtp(p, 256000), "custom=1280,720,2;cif=1;maxbr=2560");
  char buf[256];
  // With these arguments the items are separated by blanks and the custom size is left out, while
  // the bandwidth bound still applies.
  ASSERT_TRUE(SdpPayload_fmtpText(&p, true, 10, 256000, buf, sizeof buf));
  EXPECT_STREQ(buf, "cif=1 maxbr=2560");
}

TEST(SdpPayload, StaticAndDynamicTypes)
{
  SdpPayload p[8];
  // Type 96 is dynamic and has no rtpmap line, so it is dropped and the later entries move up:
  // four types listed, three returned.
  ASSERT_EQ(payloadsOf("m=audio 5000 RTP/AVP 0 96 8 10", {}, p, 8), 3);
  EXPECT_EQ(p[0].name, SDP_PL_PCMU);
  EXPECT_EQ(p[0].clockRate, 8000u);
  EXPECT_EQ(p[0].channels, 1);
  EXPECT_EQ(p[1].name, SDP_PL_PCMA);
  EXPECT_EQ(p[2].name, SDP_PL_L16);
  EXPECT_EQ(p[2].channels, 2);
  // Capacity bounds the list.
  EXPECT_EQ(payloadsOf("m=audio 5000 RTP/AVP 0 8 9", {}, p, 2), 2);
}

TEST(SdpPayload, AudioCodecParameters)
{
  SdpPayload p[8];
  // Payload 96 is dropped for lack of a bitrate and 98 because opus is not in the name table, so
  // the results are 97, 101 and 18.
  ASSERT_EQ(payloadsOf("m=audio 5000 RTP/AVP 96 97 101 18 98",
                       {"a=rtpmap:96 G7221/16000", "a=rtpmap:97 G7221/16000",
                        "a=fmtp:97 bitrate=24000", "a=rtpmap:101 telephone-event/8000",
                        "a=fmtp:101 0-16", "a=fmtp:18 annexb=yes", "a=rtpmap:98 opus/48000/2"},
                       p, 8),
            3);
  EXPECT_EQ(p[0].name, SDP_PL_G7221);
  EXPECT_EQ(p[0].params.g7221.bitrate, 24000u);
  EXPECT_EQ(fmtp(p[0]), "bitrate=24000");
  EXPECT_EQ(p[1].name, SDP_PL_TELEPHONE_EVENT);
  EXPECT_EQ(p[1].params.tel.first, 0);
  // The event range 0-16 is cut to 0-15 when read, and is written back that way.
  EXPECT_EQ(p[1].params.tel.last, 15);
  EXPECT_EQ(fmtp(p[1]), "0-15");
  EXPECT_EQ(p[2].name, SDP_PL_G729);
  EXPECT_EQ(p[2].params.g729.annexB, 1);
  EXPECT_EQ(fmtp(p[2]), "annexb=yes");
}

TEST(SdpPayload, AacParameters)
{
  SdpPayload p[4];
  // Payload 97 has no fmtp line and is not returned, so only 96 counts.
  ASSERT_EQ(payloadsOf("m=audio 5000 RTP/AVP 96 97",
                       {"a=rtpmap:96 MP4A-LATM/90000",
                        "a=fmtp:96 profile-level-id=24;object=23;bitrate=64000;cpresent=0",
                        "a=rtpmap:97 MP4A-LATM/90000"},
                       p, 4),
            1);
  EXPECT_EQ(p[0].params.aac.profileLevelId, 24u);
  EXPECT_EQ(p[0].params.aac.object, 23u);
  EXPECT_EQ(p[0].params.aac.bitrate, 64000u);
  EXPECT_EQ(p[0].params.aac.cpresent, 0);
  // A cpresent of 0 is read into the field but does not appear in the written text.
  EXPECT_EQ(fmtp(p[0]), "profile-level-id=24;object=23;bitrate=64000");
}

TEST(SdpPayload, ChannelsThatDoNotFitAreRefused)
{
  SdpPayload p[4];
  // Three payloads are listed and two returned: one of the counts 0 and 300 drops its payload, the
  // other leaves 255, the same value a codec without a channel count gets.
  ASSERT_EQ(payloadsOf(
                "m=audio 5000 RTP/AVP 96 97 98",
                {"a=rtpmap:96 PCMU/8000/0", "a=rtpmap:97 PCMU/8000/300", "a=rtpmap:98 PCMU/8000/2"},
                p, 4),
            2);
  EXPECT_EQ(p[0].channels, 255);
  EXPECT_EQ(p[1].channels, 2);
}

TEST(SdpPayload, NameTable)
{
  // Lookup ignores case in both directions, and an unknown name gives -1.
  EXPECT_EQ(SdpPayload_lookupName("h263-1998"), SDP_PL_H263_1998);
  EXPECT_EQ(SdpPayload_lookupName("VND.RUX.H264S"), SDP_PL_VND_RUX_H264S);
  EXPECT_EQ(SdpPayload_lookupName("opus"), -1);
  EXPECT_STREQ(SdpPayload_payloadString(SDP_PL_H224), "H224");
  EXPECT_STREQ(SdpPayload_payloadString(99), "unknown-SdpPayload_payloadString");
  EXPECT_EQ(SdpPayload_kind(SDP_PL_G7221), SDP_PLKIND_AUDIO);
  EXPECT_EQ(SdpPayload_kind(SDP_PL_MP2T), SDP_PLKIND_MP2T);
  EXPECT_EQ(SdpPayload_kind(SDP_PL_H224), SDP_PLKIND_H224);
  EXPECT_EQ(SdpPayload_kind(SDP_PL_H264), SDP_PLKIND_VIDEO);
  EXPECT_EQ(SdpPayload_kind(38), SDP_PLKIND_NONE);
  EXPECT_EQ(SdpPayload_levelFromIdc(31), 71u);
  EXPECT_EQ(SdpPayload_idcFromLevel(71), 31);
  // The two level scales convert both ways: 31 pairs with 71, and the default level 15 stands for
  // 10.
  EXPECT_EQ(SdpPayload_idcFromLevel(15), 10);
}

TEST(SdpPayload, RtcpFeedbackAttribute)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1",
                                     "t=0 0", "m=video 5000 RTP/AVP 96", "a=rtcp-fb:96 nack",
                                     "a=rtcp-fb:* nack pli", "a=rtcp-fb:* ack rpsi"})),
            0);
  // The payload-specific nack line comes first in the text, yet the record returned here is the
  // wildcard one with pli.
  const SdpRtcpFbAttr *fb = SdpMsg_MD_getRtcpFb(m.get(), 0);
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(fb->bWildcard);
  EXPECT_EQ(fb->type, SDP_RTCPFB_NACK);
  EXPECT_EQ(fb->params, SDP_RTCPFB_PLI);
  // Only the pli bit is written.
  EXPECT_NE(encode(m.get()).find("a=rtcp-fb:* ack \r\n"), std::string::npos);
}

} // namespace
