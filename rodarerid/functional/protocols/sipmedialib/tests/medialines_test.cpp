// Media-line sets: reading from SDP, selection, offer and answer building.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sdptestutil.h"
#include "sipmedialib.h"

namespace
{

// Session part of an offer, ending in a line break so that tests can append m lines directly.
// Lines without a c line of their own take their address from addr.
std::string head(const char *addr = "10.0.0.1")
{
  return sdpText({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-"}) + "c=IN IP4 " + addr + "\r\nt=0 0\r\n";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// decode the test therefore goes on with the message as it is.
std::unique_ptr<SdpMsg> parse(const std::string &text)
{
  auto m = newMsg();
  EXPECT_GT(decode(m.get(), text), 0) << SdpMsg_getError(m.get());
  return m;
}

// The set is initialised before it is read. Tests that need the purpose indexes store them in the
// result themselves.
std::unique_ptr<SML_MEDIA_LINES> linesOf(const SdpMsg *m)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  SML_mediaLinesFromSdp(s.get(), m);
  return s;
}

// Gives "address:port", or "unset" when the address cannot be written, so that a rejected line can
// be compared as text too.
std::string addrText(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  return NetAddr_toString(&a, buf, sizeof buf, true) ? buf : "unset";
}

// Appends to the line without a bounds check, so callers stay within SML_MAX_PAYLOADS. The
// returned pointer leads into the line itself, for setting the codec parameters. Only audio codecs
// get a channel count of 1.
SdpPayload *addPayload(SML_MEDIA_LINE *l, int name, uint32_t clock, uint16_t pt)
{
  SdpPayload *p = &l->payloads[l->payloadCount++];
  memset(p, 0, sizeof *p);
  SdpPayload_set(p, name, clock, SdpPayload_kind(name) == SDP_PLKIND_AUDIO ? 1 : 255, pt);
  p->inUse = 1;
  return p;
}

// ASSERT_TRUE returns from this function only; the calling test carries on after a failure.
void setAddr(NetAddr *a, const char *ip, int port)
{
  ASSERT_TRUE(NetAddr_initFromIPv4String(a, ip, port, NET_PROTO_UDP));
}

// The local side as the call agent fills it: audio, main video and presentation.
void fillLocal(SML_MEDIA_LINES *s, const SML_MEDIA_LINES *remote, bool addMissing, int h264Mode)
{
  // The session address goes into a c line, which has no port, hence -1.
  setAddr(&s->sessionAddr, "10.0.0.1", -1);
  int a = SML_addAudioMediaLine(s, false, false, remote, addMissing);
  // An adder returns -1 when it places no line, as when the offer has no line for this purpose and
  // addMissing is false. Nothing may be filled in then, because the result is used as an array
  // index.
  if (a >= 0) {
    SML_MEDIA_LINE *l = &s->lines[a];
    addPayload(l, SDP_PL_PCMU, 8000, 0);
    SdpPayload *te = addPayload(l, SDP_PL_TELEPHONE_EVENT, 8000, 101);
    te->params.tel.first = 0;
    te->params.tel.last = 15;
    setAddr(&l->rtpAddr, "10.0.0.1", 5000);
    setAddr(&l->rtcpAddr, "10.0.0.1", 5001);
  }
  int v = SML_addVideoMediaLine(s, false, false, remote, addMissing, 11);
  if (v >= 0) {
    SML_MEDIA_LINE *l = &s->lines[v];
    SdpPayload *h = addPayload(l, SDP_PL_H264, 90000, 96);
    // Written as profile-level-id=42801f: 66 is hexadecimal 42, and level 71 comes out as 1f. The
    // test AudioLineLayout depends on these values.
    h->params.h264.present = 1;
    h->params.h264.profileIdc = 66;
    h->params.h264.level = 71;
    // Mode 0 does not appear in the fmtp line. The caller chooses the mode so that answers can be
    // tried with an agreeing and a differing one.
    h->params.h264.packetizationMode = static_cast<uint32_t>(h264Mode);
    l->u.bandwidth = 768000;
    setAddr(&l->rtpAddr, "10.0.0.1", 5002);
    setAddr(&l->rtcpAddr, "10.0.0.1", 5003);
  }
  int p = SML_addPresentationMediaLine(s, false, false, remote, addMissing, 12);
  if (p >= 0) {
    SML_MEDIA_LINE *l = &s->lines[p];
    addPayload(l, SDP_PL_H263, 90000, 34)->params.h263.sizes = SDP_H263_CIF;
    // payloads[0] is the payload just added, since the line was empty before.
    l->payloads[0].params.h263.mpi[SDP_H263_MPI_CIF] = 1;
    l->u.bandwidth = 256000;
    setAddr(&l->rtpAddr, "10.0.0.1", 5004);
    setAddr(&l->rtcpAddr, "10.0.0.1", 5005);
  }
}

// Builds with all ICE switches off, hence the null records. The 1000000 bit/s show up as
// b=CT:1000.
std::string offerText(const SML_MEDIA_LINES *s, bool crypto = false)
{
  auto m = newMsg();
  SML_sdpFromMediaLines(m.get(), s, 1, 1, 1000000, false, 0, crypto, false, false, false, nullptr,
                        nullptr, nullptr, 0);
  return encode(m.get());
}

// Port 0 marks the line disabled and leaves its address unset, but kind, protocol text and payload
// are still read. An answer needs them to repeat the line in its place.
TEST(MediaLines, RejectedLineKeepsItsKind)
{
  auto m = parse(head() + "m=video 0 RTP/AVP 31\r\n");
  auto s = linesOf(m.get());
  ASSERT_EQ(s->lineCount, 1);
  const SML_MEDIA_LINE &l = s->lines[0];
  EXPECT_TRUE(l.disabled);
  EXPECT_EQ(l.media, SDP_MEDIA_VIDEO);
  EXPECT_EQ(l.lineType, SML_LINE_RTP);
  EXPECT_STREQ(l.protoText, "RTP/AVP");
  EXPECT_EQ(l.payloadCount, 1u);
  EXPECT_EQ(addrText(l.rtpAddr), "unset");
}

// attr is appended after the m line, so it acts at media level. rtp and rtcp are the addresses
// expected for that line.
struct RtcpCase {
  const char *name;
  const char *attr;
  const char *rtp;
  const char *rtcp;
};

class RtcpAddress : public ::testing::TestWithParam<RtcpCase>
{
};

TEST_P(RtcpAddress, FromConnectionAndAttribute)
{
  auto m = parse(head() + "m=audio 5000 RTP/AVP 0\r\n" + GetParam().attr);
  auto s = linesOf(m.get());
  EXPECT_EQ(addrText(s->lines[0].rtpAddr), GetParam().rtp);
  EXPECT_EQ(addrText(s->lines[0].rtcpAddr), GetParam().rtcp);
}

// The first case derives the RTCP port as 5000 + 1. The second takes only the port from the
// attribute and the address from the c line. The last two take both from the attribute.
INSTANTIATE_TEST_SUITE_P(
    Sdp, RtcpAddress,
    ::testing::Values(RtcpCase{"NoAttribute", "", "10.0.0.1:5000", "10.0.0.1:5001"},
                      RtcpCase{"PortOnly", "a=rtcp:5007\r\n", "10.0.0.1:5000", "10.0.0.1:5007"},
                      RtcpCase{"OtherAddress", "a=rtcp:5007 IN IP4 10.0.0.9\r\n", "10.0.0.1:5000",
                               "10.0.0.9:5007"},
                      RtcpCase{"SameAddress", "a=rtcp:5009 IN IP4 10.0.0.1\r\n", "10.0.0.1:5000",
                               "10.0.0.1:5009"}),
    [](const auto &info) { return std::string(info.param.name); });

// One message with five kinds of line, checked by position: 0 audio, 1 video, 2 BFCP, 3 H.224 over
// RTP, 4 MSRP. A line inserted in the text shifts the indexes used below.
TEST(MediaLines, LineFields)
{
  auto m =
      parse(head() + "m=audio 5000 RTP/AVP 0\r\nb=AS:384\r\n"
                     "m=video 5002 RTP/AVP 31\r\nb=TIAS:384000\r\na=content:slides,bogus,main\r\n"
                     "a=label:12\r\na=answer:full\r\na=rtcp-fb:* nack pli\r\na=inactive\r\n"
                     "m=application 5004 UDP/BFCP *\r\na=floorctrl:c-s\r\na=confid:4\r\n"
                     "a=userid:7\r\na=floorid:2 mstrm:12\r\na=setup:actpass\r\na=connection:new\r\n"
                     "m=application 5006 RTP/AVP 100\r\na=rtpmap:100 H224/4800\r\na=recvonly\r\n"
                     "m=message 5008 TCP/MSRP *\r\na=accept-types:message/cpim text/plain\r\n"
                     "a=path:msrp://10.0.0.1:5008/s1;tcp\r\n");
  auto s = linesOf(m.get());
  ASSERT_EQ(s->lineCount, 5);
  // b=AS counts in kbit/s and b=TIAS in bit/s, so AS:384 here and TIAS:384000 on the video line
  // must give the same number.
  EXPECT_EQ(s->lines[0].u.bandwidth, 384000u);
  const SML_MEDIA_LINE &v = s->lines[1];
  EXPECT_EQ(v.u.bandwidth, 384000u);
  // The unknown word "bogus" is skipped without leaving a gap, so main moves up to index 1.
  ASSERT_EQ(v.contentCount, 2);
  EXPECT_EQ(v.contents[0], SDP_CONTENT_SLIDES);
  EXPECT_EQ(v.contents[1], SDP_CONTENT_MAIN);
  EXPECT_STREQ(v.label, "12");
  EXPECT_EQ(v.answerCount, 1);
  EXPECT_EQ(v.answers[0], SDP_ANSWER_FULL);
  EXPECT_EQ(v.flags, SML_FLAG_RTCP_FB_PLI);
  EXPECT_EQ(v.direction, SDP_DIR_INACTIVE);
  const SML_MEDIA_LINE &b = s->lines[2];
  EXPECT_EQ(b.lineType, SML_LINE_BFCP);
  // The BFCP section has no direction attribute, and -1 keeps that apart from an explicit
  // sendrecv.
  EXPECT_EQ(b.direction, -1);
  EXPECT_EQ(b.u.bfcp.floorCtrl, SDP_FLOORCTRL_C_S);
  EXPECT_EQ(b.u.bfcp.setup, SDP_SETUP_ACTPASS);
  EXPECT_EQ(b.u.bfcp.connection, SDP_CONNATTR_NEW);
  EXPECT_EQ(b.u.bfcp.confId, 4u);
  EXPECT_EQ(b.u.bfcp.userId, 7);
  EXPECT_EQ(b.u.bfcp.floorId, 2);
  // Comes from "mstrm:12" in the floorid line and is a number here, while the video line keeps its
  // label as text.
  EXPECT_EQ(b.u.bfcp.streamLabel, 12u);
  EXPECT_EQ(s->lines[3].lineType, SML_LINE_RTP_APP);
  EXPECT_EQ(s->lines[3].direction, SDP_DIR_RECVONLY);
  EXPECT_EQ(s->lines[3].payloads[0].name, SDP_PL_H224);
  const SML_MEDIA_LINE &msrp = s->lines[4];
  EXPECT_EQ(msrp.lineType, SML_LINE_MSRP);
  // Index 1 is the second entry of "message/cpim text/plain", so the list order is kept.
  EXPECT_STREQ(msrp.u.msrp.acceptTypes[1].subtype, "plain");
  EXPECT_STREQ(msrp.u.msrp.host, "10.0.0.1");
  EXPECT_EQ(msrp.u.msrp.port, 5008u);
  EXPECT_STREQ(msrp.u.msrp.transport, "tcp");
}

// The numbers are the expected m line positions for each purpose, -1 for none.
struct SelectCase {
  const char *name;
  const char *media;
  int audio, video, pres, bfcp, app;
};

class Selection : public ::testing::TestWithParam<SelectCase>
{
};

// Runs the selection on the parsed message alone, with no media-line set involved. The message
// position is requested but not compared.
TEST_P(Selection, Purposes)
{
  auto m = parse(head() + GetParam().media);
  int a, v, p, b, o, msg;
  SIPSDP_selectMediaLines(m.get(), &a, &v, &p, &b, &o, &msg);
  EXPECT_EQ(a, GetParam().audio);
  EXPECT_EQ(v, GetParam().video);
  EXPECT_EQ(p, GetParam().pres);
  EXPECT_EQ(b, GetParam().bfcp);
  EXPECT_EQ(o, GetParam().app);
}

// Content attributes outrank order: slides before main gives video 1 and presentation 0. Activity
// outranks content: with main at port 0, the slides line becomes the main video. Without content
// the first video is main and the second the presentation. A speaker line is preferred to an
// unmarked one as main video. For BFCP the first active line wins.
INSTANTIATE_TEST_SUITE_P(
    Sdp, Selection,
    ::testing::Values(
        SelectCase{"SlidesThenMain",
                   "m=video 5000 RTP/AVP 31\r\na=content:slides\r\n"
                   "m=video 5002 RTP/AVP 31\r\na=content:main\r\n",
                   -1, 1, 0, -1, -1},
        SelectCase{"SlidesThenInactiveMain",
                   "m=video 5000 RTP/AVP 31\r\na=content:slides\r\n"
                   "m=video 0 RTP/AVP 31\r\na=content:main\r\n",
                   -1, 0, 1, -1, -1},
        SelectCase{"NoContent",
                   "m=audio 5000 RTP/AVP 0\r\nm=video 5002 RTP/AVP 31\r\n"
                   "m=video 5004 RTP/AVP 31\r\n",
                   0, 1, 2, -1, -1},
        SelectCase{"ThreeVideosBestSlidesWins",
                   "m=video 5000 RTP/AVP 31\r\nm=video 5002 RTP/AVP 31\r\na=content:speaker\r\n"
                   "m=video 5004 RTP/AVP 31\r\na=content:slides\r\n",
                   -1, 1, 2, -1, -1},
        SelectCase{"TwoActiveBfcp",
                   "m=application 5000 UDP/BFCP *\r\nm=application 5002 TCP/BFCP *\r\n", -1, -1, -1,
                   0, -1},
        SelectCase{"InactiveThenActiveBfcp",
                   "m=application 0 UDP/BFCP *\r\nm=application 5002 TCP/BFCP *\r\n", -1, -1, -1, 1,
                   -1},
        SelectCase{"OtherApplication",
                   "m=application 5000 RTP/AVP 100\r\nm=application 5002 RTP/AVP 100\r\n", -1, -1,
                   -1, -1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MediaLines, MultipleBfcpLinesAreLogged)
{
  SipLogCapture log;
  auto m = parse(head() + "m=application 5000 UDP/BFCP *\r\nm=application 5002 TCP/BFCP *\r\n");
  int b;
  // Also shows that null is accepted for the purposes a caller does not want.
  SIPSDP_selectMediaLines(m.get(), nullptr, nullptr, nullptr, &b, nullptr, nullptr);
  // Compared letter for letter with the logged message, so both texts have to change together.
  EXPECT_TRUE(log.contains("Recieved multiple BFCP application-lines!"));
}

// Eight candidates are offered and six fit. The call has to stop at the limit and still give a
// usable stream.
TEST(MediaLines, IceStreamTakesSixCandidates)
{
  std::string text = head() + "m=audio 5000 RTP/AVP 0\r\na=ice-ufrag:8hhY\r\n"
                              "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n";
  for (int i = 0; i < 8; i++)
    text += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 10.0.1." +
            std::to_string(i + 1) + " " + std::to_string(8000 + i) +
            " typ srflx raddr 1.2.3.4 "
            "rport 9\r\n";
  auto m = parse(text);
  auto st = std::make_unique<ICE_MEDIA_STREAM>();
  memset(st.get(), 0, sizeof *st);
  NetAddr def;
  setAddr(&def, "10.0.0.1", 5000);
  ASSERT_EQ(SML_getIceMediaStream(st.get(), &def, m.get(), 0), ICE_MAX_CANDIDATES);
  EXPECT_STREQ(st->ufrag, "8hhY");
  EXPECT_STREQ(st->passwd, "asd88fgpdd777uzjYhagZg");
  EXPECT_STREQ(st->candidates[5].foundation, "5");
  EXPECT_EQ(addrText(st->candidates[5].addr), "10.0.1.6:8005");
  EXPECT_EQ(st->candidates[5].type, SDP_CAND_SRFLX);
  // The default address is the one passed in, not one of the candidates.
  EXPECT_EQ(addrText(st->defaultAddr), "10.0.0.1:5000");
  EXPECT_TRUE(SdpMsg_allMediaHaveCandidates(m.get()));
  EXPECT_STREQ(SML_iceCandidateTypeName(3), "RELAY");
  // A number without a name gives a printable text instead of null, so the result can go straight
  // into a log line.
  EXPECT_STREQ(SML_iceCandidateTypeName(9), "UNKNOWN");
}

// Compares whole runs of lines, because their order matters as much as their content.
TEST(Offer, AudioLineLayout)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  fillLocal(s.get(), nullptr, false, 0);
  std::string text = offerText(s.get());
  EXPECT_NE(text.find("o=brasolin 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\n"
                      "b=CT:1000\r\nt=0 0\r\n"),
            std::string::npos)
      << text;
  // The closing "m=video" pins the end of the audio section: any further attribute would fail
  // here, for example an a=rtcp line for port 5001. The 64000 is expected although fillLocal sets
  // no audio bandwidth.
  EXPECT_NE(text.find("m=audio 5000 RTP/AVP 0 101\r\nb=TIAS:64000\r\na=rtpmap:0 PCMU/8000\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n"
                      "m=video"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("m=video 5002 RTP/AVP 96\r\nb=TIAS:768000\r\na=rtpmap:96 H264/90000\r\n"
                      "a=fmtp:96 profile-level-id=42801f\r\n"
                      "a=sendrecv\r\na=content:main\r\na=label:11\r\n"),
            std::string::npos)
      << text;
  // Everything on the session address: no media c lines.
  EXPECT_EQ(text.find("c=", text.find("m=")), std::string::npos);
}

TEST(Offer, LineOnOtherAddressGetsItsOwnConnection)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  fillLocal(s.get(), nullptr, false, 0);
  setAddr(&s->lines[1].rtpAddr, "10.0.0.2", 5002);
  setAddr(&s->lines[1].rtcpAddr, "10.0.0.2", 5003);
  std::string text = offerText(s.get());
  EXPECT_NE(text.find("m=video 5002 RTP/AVP 96\r\nc=IN IP4 10.0.0.2\r\n"), std::string::npos);
  // 5003 is 5002 + 1 on the same address, so nothing needs announcing even though the line has
  // left the session address.
  EXPECT_EQ(text.find("a=rtcp:"), std::string::npos);
  // An RTCP port that is not RTP + 1 is announced.
  setAddr(&s->lines[0].rtcpAddr, "10.0.0.1", 6000);
  EXPECT_NE(offerText(s.get()).find("a=rtcp:6000 IN IP4 10.0.0.1\r\n"), std::string::npos);
}

// Decoding a built offer and encoding it again must give the same text, byte for byte. This
// catches a field that is written but not read, or read differently.
TEST(Offer, BuiltOffersDecodeToTheSameRecord)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  fillLocal(s.get(), nullptr, false, 1);
  // The arguments return in the text checked below: the star format over UDP, user 3, conference
  // 9, floor 2 and stream label 12. Role 1 is written as s-only with setup:passive.
  int b = SML_addBfcpMediaLine(s.get(), nullptr, false, 0, true, true, 3, 1, false, 9, 2, 12);
  setAddr(&s->lines[b].rtpAddr, "10.0.0.1", 5010);
  int h = SML_addH224MediaLine(s.get(), false, false, nullptr, false, false);
  addPayload(&s->lines[h], SDP_PL_H224, 4800, 100);
  setAddr(&s->lines[h].rtpAddr, "10.0.0.1", 5012);
  SML_initCrypto(s.get(), false, true);
  // The set holds keys in both passes; only the flag given to the builder decides whether they are
  // written, so both forms go through the round trip.
  for (bool crypto : {false, true}) {
    std::string first = offerText(s.get(), crypto);
    auto m = parse(first);
    EXPECT_EQ(encode(m.get()), first);
    if (crypto) {
      EXPECT_NE(first.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
    }
    EXPECT_NE(first.find("m=application 5010 UDP/BFCP *\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("a=floorctrl:s-only\r\na=confid:9\r\na=floorid:2 mstrm:12\r\n"
                         "a=userid:3\r\na=setup:passive\r\na=connection:new\r\n"),
              std::string::npos)
        << first;
  }
}

// Local: audio PCMU + events, video H264 (mode given), presentation H263.
std::string answerTo(const std::string &offer, int h264Mode = 0, bool addMissing = false,
                     bool withCrypto = false)
{
  // Follows the steps of a real answer: read the offer, choose its lines, fill the local side,
  // reduce it to what both sides share, then write it out.
  auto rm = parse(offer);
  auto r = linesOf(rm.get());
  int a, v, p, b, o, msg;
  SIPSDP_selectMediaLines(rm.get(), &a, &v, &p, &b, &o, &msg);
  // The chosen positions are stored in the remote set before fillLocal hands that set to the
  // adders.
  r->audioIdx = static_cast<int16_t>(a);
  r->videoIdx = static_cast<int16_t>(v);
  r->presentationIdx = static_cast<int16_t>(p);
  r->bfcpIdx = static_cast<int16_t>(b);
  r->appIdx = static_cast<int16_t>(o);
  r->messageIdx = static_cast<int16_t>(msg);
  auto l = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(l.get());
  // addMissing is false here even when the caller asks for it; the parameter takes effect only
  // after the answer has been built.
  fillLocal(l.get(), r.get(), false, h264Mode);
  if (r->bfcpIdx >= 0) {
    // Asks for UDP and role 2. BfcpAnswer still expects TCP/BFCP, so the transport of the answer
    // comes from the offer.
    int idx = SML_addBfcpMediaLine(l.get(), r.get(), false, 0, true, true, 3, 2, false, 9, 2, 12);
    setAddr(&l->lines[idx].rtpAddr, "10.0.0.1", 5010);
  }
  // Has to come before the answer is built, since the local profiles are cut down to the offered
  // suites there.
  if (withCrypto)
    SML_initCrypto(l.get(), true, false);
  SML_createAnswerMediaLines(r.get(), l.get());
  // Added after the offered lines are settled, so the new line lands behind them at index
  // r->lineCount. An earlier place would shift the answer against the offer.
  if (addMissing && l->presentationIdx < 0) {
    int idx = SML_addPresentationMediaLine(l.get(), false, false, r.get(), true, 12);
    EXPECT_EQ(idx, r->lineCount);
    addPayload(&l->lines[idx], SDP_PL_H263, 90000, 34)->params.h263.sizes = SDP_H263_CIF;
    setAddr(&l->lines[idx].rtpAddr, "10.0.0.1", 5004);
  }
  auto m = newMsg();
  SML_sdpFromMediaLines(m.get(), l.get(), 1, 2, 1000000, false, 0, withCrypto, false, false, false,
                        nullptr, nullptr, nullptr, 0);
  return encode(m.get());
}

// Neither line shares a codec with the local side: payload 8 is PCMA against PCMU, and 31 is H261
// against H264. The audio is rejected, while a=answer:full lets the video keep its local payloads.
TEST(Answer, FullAnswerKeepsAllPayloads)
{
  std::string ans = answerTo(head() + "m=audio 6000 RTP/AVP 8\r\n"
                                      "m=video 6002 RTP/AVP 31\r\na=answer:full\r\n");
  EXPECT_NE(ans.find("m=audio 0 RTP/AVP 0\r\nm=video"), std::string::npos) << ans;
  // Payload 96 is the local H264, not a number from the offer.
  EXPECT_NE(ans.find("m=video 5002 RTP/AVP 96\r\n"), std::string::npos) << ans;
}

// The same offer is answered twice. With local mode 0 the H264 payloads do not match, and as no
// other codec is left the line is rejected with port 0. With mode 1 it is accepted under the local
// payload number 96, not the offered 97.
TEST(Answer, PacketizationModeMustAgree)
{
  std::string offer = head() + "m=video 6002 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n"
                               "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n";
  EXPECT_NE(answerTo(offer, 0).find("m=video 0 RTP/AVP 0\r\n"), std::string::npos);
  EXPECT_NE(answerTo(offer, 1).find("m=video 5002 RTP/AVP 96\r\n"), std::string::npos);
}

// An answer needs one m line for each offered one, in the same order. The MSRP line has no local
// counterpart here and still keeps its place between audio and video.
TEST(Answer, MirrorsTheOfferLines)
{
  std::string offer = head() + "m=audio 6000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                               "a=fmtp:101 0-11\r\nb=AS:32\r\n"
                               "m=message 6010 TCP/MSRP *\r\n"
                               "m=video 6002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  std::string ans = answerTo(offer);
  // Same number of m lines in the offer's order; the unknown kind is rejected with its texts.
  EXPECT_NE(ans.find("m=audio 5000 RTP/AVP 0 101\r\n"), std::string::npos) << ans;
  // Telephone events always read as 0 to 15.
  EXPECT_NE(ans.find("a=fmtp:101 0-15\r\n"), std::string::npos) << ans;
  EXPECT_NE(ans.find("m=message 0 TCP/MSRP *\r\nm=video 5002 RTP/AVP 96\r\n"), std::string::npos)
      << ans;
  auto m = parse(ans);
  EXPECT_EQ(SdpMsg_getMediaCount(m.get()), 3);
  // A rejected line carries no attributes.
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 1), 0);
  // The local side also has a presentation to give, but the offer holds one video line, so a
  // second must not appear.
  EXPECT_EQ(ans.find("m=video", ans.find("m=video") + 1), std::string::npos);
}

// fillLocal adds audio before video, and the offer lists them the other way round. The answer has
// to follow the offer.
TEST(Answer, LocalLinesTakeTheOffersOrder)
{
  std::string ans = answerTo(head() + "m=video 6002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                      "m=audio 6000 RTP/AVP 0\r\n");
  size_t video = ans.find("m=video 5002"), audio = ans.find("m=audio 5000");
  ASSERT_NE(video, std::string::npos) << ans;
  ASSERT_NE(audio, std::string::npos) << ans;
  EXPECT_LT(video, audio);
}

// Raising lineCount by hand makes the set claim two lines with only one filled. The builder has to
// skip the empty one, in the message as well as in the encoded text.
TEST(Answer, ReservedButUnusedLineIsLeftOut)
{
  auto rm = parse(head() + "m=audio 6000 RTP/AVP 0\r\n");
  auto r = linesOf(rm.get());
  r->audioIdx = 0;
  auto l = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(l.get());
  fillLocal(l.get(), r.get(), false, 0);
  SML_createAnswerMediaLines(r.get(), l.get());
  l->lineCount++; // the index an absent presentation line would have taken
  auto m = newMsg();
  SML_sdpFromMediaLines(m.get(), l.get(), 1, 2, 1000000, false, 0, false, false, false, false,
                        nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(SdpMsg_getMediaCount(m.get()), 1);
  auto back = parse(encode(m.get()));
  EXPECT_EQ(SdpMsg_getMediaCount(back.get()), 1);
}

// PCMU alone would give 64000; the offered limit of 32000 is lower and replaces it.
TEST(Answer, AudioBandwidthFollowsALowerRemote)
{
  std::string ans = answerTo(head() + "m=audio 6000 RTP/AVP 0\r\nb=TIAS:32000\r\n");
  EXPECT_NE(ans.find("b=TIAS:32000\r\n"), std::string::npos) << ans;
}

// The same offer is answered without and with an added presentation, so the first result shows
// that nothing appears unasked.
TEST(Answer, MissingPresentationAddedOnlyWhenAsked)
{
  std::string offer = head() + "m=audio 6000 RTP/AVP 0\r\nm=video 6002 RTP/AVP 96\r\n"
                               "a=rtpmap:96 H264/90000\r\n";
  std::string plain = answerTo(offer);
  EXPECT_EQ(plain.find("a=content:slides"), std::string::npos);
  std::string added = answerTo(offer, 0, true);
  size_t pos = added.find("m=video 5004 RTP/AVP 34\r\n");
  ASSERT_NE(pos, std::string::npos) << added;
  // The new line has to stand behind the main video, because the offered lines keep their
  // positions.
  EXPECT_GT(pos, added.find("m=video 5002"));
  // Searching from pos ties the slides attribute to the added line and not to an earlier one.
  EXPECT_NE(added.find("a=content:slides", pos), std::string::npos);
}

// The local side has SHA1_80 with 128 and with 256-bit keys. The audio offer shares only the
// first, the video offer only the second, so each line must keep a different single profile.
TEST(Answer, CryptoFollowsTheOffer)
{
  std::string offer = head() +
                      "m=audio 6000 RTP/SAVP 0\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_32 "
                      "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ\r\n"
                      "a=crypto:2 AES_CM_128_HMAC_SHA1_80 "
                      "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ\r\n"
                      "m=video 6002 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      "a=crypto:1 AES_CM_256_HMAC_SHA1_80 "
                      "inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdA==\r\n";
  std::string ans = answerTo(offer, 0, false, true);
  size_t video = ans.find("m=video");
  ASSERT_NE(video, std::string::npos);
  // Split at the video line, so that a suite found in one part cannot satisfy or spoil the check
  // of the other.
  std::string audioPart = ans.substr(0, video), videoPart = ans.substr(video);
  EXPECT_NE(audioPart.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
  EXPECT_EQ(audioPart.find("AES_CM_256"), std::string::npos);
  EXPECT_NE(videoPart.find("a=crypto:2 AES_CM_256_HMAC_SHA1_80 inline:"), std::string::npos)
      << videoPart;
  EXPECT_EQ(videoPart.find("AES_CM_128"), std::string::npos);
}

// The first two texts are what the offer says; the last two are what the answer has to say in
// reply.
struct BfcpCase {
  const char *name;
  const char *floorctrl, *setup;
  const char *answerRole, *answerSetup;
};

class BfcpAnswer : public ::testing::TestWithParam<BfcpCase>
{
};

TEST_P(BfcpAnswer, RoleAndSetup)
{
  std::string offer = head() +
                      "m=audio 6000 RTP/AVP 0\r\nm=application 6004 TCP/BFCP *\r\n"
                      "a=floorctrl:" +
                      GetParam().floorctrl + "\r\na=setup:" + GetParam().setup +
                      "\r\na=connection:existing\r\n";
  // answerTo adds the BFCP line itself once the offer selects one, with the user, floor and label
  // numbers expected below.
  std::string ans = answerTo(offer);
  // One unbroken run of lines, so it also fixes the attribute order. "existing" is repeated from
  // the offer.
  std::string expect = std::string("m=application 5010 TCP/BFCP *\r\na=floorctrl:") +
                       GetParam().answerRole +
                       "\r\na=confid:9\r\na=floorid:2 mstrm:12\r\n"
                       "a=userid:3\r\na=setup:" +
                       GetParam().answerSetup + "\r\na=connection:existing\r\n";
  EXPECT_NE(ans.find(expect), std::string::npos) << ans;
}

// The answer takes the opposite role, and c-s is settled as c-only. An offered active needs
// passive and the other way round. With actpass the role decides: the server waits as passive, the
// client connects as active. holdconn is returned unchanged, and an unknown role gives UNDEF.
INSTANTIATE_TEST_SUITE_P(
    Sdp, BfcpAnswer,
    ::testing::Values(BfcpCase{"ClientOnlyActpass", "c-only", "actpass", "s-only", "passive"},
                      BfcpCase{"ClientOnlyActive", "c-only", "active", "s-only", "passive"},
                      BfcpCase{"ServerOnlyActpass", "s-only", "actpass", "c-only", "active"},
                      BfcpCase{"BothPassive", "c-s", "passive", "c-only", "active"},
                      BfcpCase{"BothHoldconn", "c-s", "holdconn", "c-only", "holdconn"},
                      BfcpCase{"UnknownRole", "x", "active", "UNDEF", "passive"}),
    [](const auto &info) { return std::string(info.param.name); });

// Ten lines of 24 codecs ask for more attributes than a message holds. The line that no longer
// fits must stay in the text with port 0, because dropping it would change the number of m lines.
TEST(Offer, LineWithoutRoomForItsCodecsIsRejectedNotWithdrawn)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  setAddr(&s->sessionAddr, "10.0.0.1", -1);
  for (int i = 0; i < SML_MAX_MEDIA_LINES; i++) {
    int idx = SML_addAudioMediaLine(s.get(), false, false, nullptr, false);
    ASSERT_EQ(idx, i);
    // Cleared so that the set no longer counts as having an audio line when the next one is added.
    s->audioIdx = -1;
    SML_MEDIA_LINE *l = &s->lines[idx];
    // Gives the payload types 96 to 119, all different and below the limit of 127.
    for (int k = 0; k < SML_MAX_PAYLOADS; k++)
      addPayload(l, SDP_PL_PCMU, 8000, static_cast<uint16_t>(96 + k));
    setAddr(&l->rtpAddr, "10.0.0.1", 5000 + 2 * i);
  }
  // An eleventh line finds no slot.
  EXPECT_EQ(SML_addAudioMediaLine(s.get(), false, false, nullptr, false), -1);
  SipLogCapture log;
  std::string text = offerText(s.get());
  auto m = parse(text);
  ASSERT_EQ(SdpMsg_getMediaCount(m.get()), SML_MAX_MEDIA_LINES);
  EXPECT_EQ(SdpMsg_MD_getPort(m.get(), 0), 5000);
  EXPECT_EQ(SdpMsg_MD_getPort(m.get(), 9), 0);
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 9), 0);
  EXPECT_TRUE(log.contains("SDP attribute space exhausted"));
}

// The body has to hold the same text that encoding the message directly gives. The comparison
// takes its size from body->length, so a wrong length fails as well.
TEST(Body, EncodedIntoTheSipBody)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  fillLocal(s.get(), nullptr, false, 0);
  auto m = newMsg();
  SML_sdpFromMediaLines(m.get(), s.get(), 1, 1, 1000000, false, 0, false, false, false, false,
                        nullptr, nullptr, nullptr, 0);
  auto body = std::make_unique<SIP_BODY>();
  ASSERT_TRUE(SML_encodeSdpBody(body.get(), m.get()));
  EXPECT_EQ(std::string(SipBody_text(body.get()), body->length), encode(m.get()));
  EXPECT_STREQ(body->contentType, "application/sdp");
}

// A message too long for the body must be reported as a failure and logged.
TEST(Body, TooLongFailsInsteadOfAnEmptyBody)
{
  std::string lines;
  for (int i = 0; i < 20; i++)
    lines += "a=x:y\r\n";
  auto m = parse(head() + "m=audio 5000 RTP/AVP 0\r\n" + lines);
  // Twenty attributes sharing one long pooled value make the text longer than the body.
  ASSERT_GT(20 * 3500, SIP_BODY_LENGTH_MAX);
  // The long value is stored once and shared, so the pool needs room for 3500 characters while the
  // encoded text grows to more than 20 * 3500 = 70000.
  const char *big = StrPool_add(&m->pool, std::string(3500, 'z').c_str());
  ASSERT_NE(big, nullptr);
  // u.other is the valid member for every attribute here, since the message contains nothing but
  // the a=x lines.
  for (int i = 0; i < m->attrCount; i++)
    m->aAttrs[i].u.other.pValue = big;
  SipLogCapture log;
  auto body = std::make_unique<SIP_BODY>();
  // A stale length, so that the check for 0 below proves that the failing call resets it.
  body->length = 77;
  EXPECT_FALSE(SML_encodeSdpBody(body.get(), m.get()));
  EXPECT_EQ(body->length, 0u);
  EXPECT_TRUE(log.contains("SIPMEDIA: sdp bigger than max content"));
}

TEST(Offer, IceCandidatesAndActiveAddresses)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  fillLocal(s.get(), nullptr, false, 0);
  auto ice = std::make_unique<ICE_MEDIA>();
  SML_clearIceMedia(ice.get());
  EXPECT_TRUE(SML_iceMediaIsEmpty(ice.get()));
  auto active = std::make_unique<ICE_ACTIVE_CANDIDATES>();
  memset(active.get(), 0, sizeof *active);
  ice->numberOfICEMediaLines = 2;
  // One stream each for audio, video and presentation. Stream i gets foundation "f" plus i, RTP
  // port 7000 + 2 * i and RTCP port one higher, so a mixed-up stream shows in the text.
  for (int i = 0; i < 3; i++) {
    ICE_MEDIA_STREAM &st = ice->streams[i];
    snprintf(st.ufrag, sizeof st.ufrag, "uf%d", i);
    snprintf(st.passwd, sizeof st.passwd, "pw%dpw%dpw%dpw%dpw%dpw%d", i, i, i, i, i, i);
    st.numberOfCandidates = 1;
    ICE_CANDIDATE &c = st.candidates[0];
    snprintf(c.foundation, sizeof c.foundation, "f%d", i);
    c.componentId = 1;
    c.priority = 100;
    c.type = SDP_CAND_HOST;
    setAddr(&c.addr, "10.0.0.5", 7000 + 2 * i);
    NetAddr_clear(&c.baseAddr);
    active->entries[i].rtp = c;
    setAddr(&active->entries[i].rtcp.addr, "10.0.0.5", 7001 + 2 * i);
  }
  active->count = 3;
  auto m = newMsg();
  SML_sdpFromMediaLines(m.get(), s.get(), 1, 1, 1000000, false, 0, false, true, false, false,
                        ice.get(), active.get(), nullptr, 0);
  std::string text = encode(m.get());
  EXPECT_EQ(text.find("c=IN IP4 10.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("m=audio 7000 RTP/AVP 0 101\r\nc=IN IP4 10.0.0.5\r\nb=TIAS:64000\r\n"),
            std::string::npos)
      << text;
  // Written out even though 7001 is simply 7000 + 1; without ICE such a port is not announced.
  EXPECT_NE(text.find("a=rtcp:7001 IN IP4 10.0.0.5\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=candidate:f1 1 UDP 100 10.0.0.5 7002 typ host\r\n"
                      "a=ice-ufrag:uf1\r\na=ice-pwd:pw1pw1pw1pw1pw1pw1\r\n"),
            std::string::npos)
      << text;
  // Reads the text back to make sure that each media line, the presentation included, carries
  // candidates.
  auto back = parse(text);
  EXPECT_TRUE(SdpMsg_allMediaHaveCandidates(back.get()));
}

} // namespace
