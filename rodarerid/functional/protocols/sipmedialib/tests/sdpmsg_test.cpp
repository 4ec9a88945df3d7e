// Message model, section grammar and line syntax of the SDP codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdptestutil.h"

namespace
{

// Tests the SDP codec from text to record and back. Most tests decode a short message, then look
// at counts, getters or the encoded text, and several decode that text once more to show that it
// is stable. Refusals come at two levels: a decode that returns 0 leaves its reason in
// SdpMsg_getError, while a single dropped line lets the decode go on and is reported to the SIP
// log. A SipLogCapture therefore has to exist before the decode whose messages it should hold.
const char *const kHead[] = {"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0"};

// The standard session head, then the given lines, each ended by CR LF.
std::string withHead(std::initializer_list<const char *> lines)
{
  std::string s;
  for (const char *l : kHead)
    s += std::string(l) + "\r\n";
  for (const char *l : lines)
    s += std::string(l) + "\r\n";
  return s;
}

struct WholeCase {
  const char *name;
  std::string text;
  const char *error; // nullptr: decodes
};

class WholeDecode : public ::testing::TestWithParam<WholeCase>
{
};

// A refused message has to give both a result of 0 and the exact reason, so a case cannot pass by
// failing for a different cause.
TEST_P(WholeDecode, ResultAndReason)
{
  auto m = newMsg();
  int r = decode(m.get(), GetParam().text);
  if (GetParam().error) {
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(SdpMsg_getError(m.get()), GetParam().error);
  } else {
    EXPECT_GT(r, 0) << SdpMsg_getError(m.get());
  }
}

// A missing version, origin or media line shares one reason. A connection is demanded only for
// active media, so port 0 passes without one. Two directions are an error at session level but are
// accepted within a media description.
INSTANTIATE_TEST_SUITE_P(
    Sdp, WholeDecode,
    ::testing::Values(
        WholeCase{"NoMediaLine", withHead({}), "Missing mandatory field/section"},
        WholeCase{"NoVersion",
                  sdpText({"o=- 1 1 IN IP4 1.2.3.4", "s=-", "c=IN IP4 1.2.3.4", "t=0 0",
                           "m=audio 5000 RTP/AVP 0"}),
                  "Missing mandatory field/section"},
        WholeCase{"NoOrigin",
                  sdpText({"v=0", "s=-", "c=IN IP4 1.2.3.4", "t=0 0", "m=audio 5000 RTP/AVP 0"}),
                  "Missing mandatory field/section"},
        WholeCase{
            "ActiveMediaWithoutConnection",
            sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "t=0 0", "m=audio 5000 RTP/AVP 0"}),
            "Missing connection for media line 0"},
        WholeCase{"RejectedMediaNeedsNoConnection",
                  sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "t=0 0", "m=audio 0 RTP/AVP 0"}),
                  nullptr},
        WholeCase{"TwoSessionDirections",
                  withHead({"a=sendrecv", "a=inactive", "m=audio 5000 RTP/AVP 0"}),
                  "Too many media direction attrs in session descr"},
        WholeCase{"TwoMediaDirections",
                  withHead({"m=audio 5000 RTP/AVP 0", "a=sendrecv", "a=inactive"}), nullptr},
        // A host name is no media address: the o line is refused and the message with it.
        WholeCase{"OriginHostName",
                  sdpText({"v=0", "o=- 1 1 IN IP4 host.example.com", "s=-", "c=IN IP4 1.2.3.4",
                           "t=0 0", "m=audio 5000 RTP/AVP 0"}),
                  "Missing mandatory field/section"},
        WholeCase{"EmptyText", std::string(), "Missing mandatory field/section"},
        WholeCase{"NotSdp", std::string("GET / HTTP/1.1\r\n\r\n"),
                  "Missing mandatory field/section"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SdpMsg, EmptySessionNameReadsAsDash)
{
  SipLogCapture log;
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=", "i=info",
                                     "c=IN IP4 1.2.3.4", "t=0 0", "m=audio 5000 RTP/AVP 0"})),
            0)
      << SdpMsg_getError(m.get());
  // The empty name is replaced while decoding, not just when writing, so readers of the record see
  // the dash as well.
  EXPECT_STREQ(m->pSessionName, "-");
  // The lines after it keep their places.
  EXPECT_STREQ(m->pInfo, "info");
  ASSERT_NE(SdpMsg_getConnection(m.get()), nullptr);
  // The search text has to match the logged wording letter for letter; a corrected spelling here
  // would make this check pass whatever was logged.
  EXPECT_FALSE(log.contains("not allowd"));
  std::string out = encode(m.get());
  // The neighbouring lines are part of the search, which proves that the dash was written in the
  // right place and that the info line follows directly.
  EXPECT_NE(out.find("\r\ns=-\r\ni=info\r\n"), std::string::npos) << out;
  auto again = newMsg();
  ASSERT_GT(decode(again.get(), out), 0);
  EXPECT_EQ(encode(again.get()), out);
}

struct LateConnCase {
  const char *name;
  std::vector<const char *> lines;
  const char *connection; // session address afterwards, nullptr: none
  const char *error;      // reason of the refused decode, nullptr: decodes
  const char *logged;     // expected on the SIP log sink, nullptr: nothing
};

class LateSessionConnection : public ::testing::TestWithParam<LateConnCase>
{
};

// A session c line after t= is kept; it does not move the section, so the rest reads as usual.
TEST_P(LateSessionConnection, KeptOnceBeforeTheMedia)
{
  const LateConnCase &c = GetParam();
  SipLogCapture log;
  std::string text;
  // These messages end their lines with a bare LF, unlike withHead, so the cases also cover that
  // line ending.
  for (const char *l : c.lines)
    text += std::string(l) + "\n";
  auto m = newMsg();
  int r = decode(m.get(), text);
  // Checked before the branch on the error, because refused messages have an expected log text
  // too.
  if (c.logged) {
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
  if (c.error) {
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(SdpMsg_getError(m.get()), c.error);
    return;
  }
  ASSERT_GT(r, 0) << SdpMsg_getError(m.get());
  ASSERT_NE(SdpMsg_getConnection(m.get()), nullptr);
  EXPECT_STREQ(SdpAddr_getAddrString(SdpMsg_getConnection(m.get())), c.connection);
  EXPECT_EQ(SdpMsg_getMediaCount(m.get()), 1);
  // The one attribute is the rtpmap line. The tool attribute of some cases stands before the m
  // line and must not be counted here.
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 0), 1);
  // Written back in its place before t=.
  std::string out = encode(m.get());
  // A missing c line fails here as well, because find then returns npos, which is not less than
  // any position.
  EXPECT_LT(out.find("c=IN IP4 "), out.find("t=0 0")) << out;
  auto again = newMsg();
  ASSERT_GT(decode(again.get(), out), 0);
  EXPECT_EQ(encode(again.get()), out);
}

// In AfterRefusedMediaLine port 1 makes the first m line invalid, and the c line behind it must
// not become the session address. The second m line is then left without a connection, which fails
// the whole decode.
INSTANTIATE_TEST_SUITE_P(
    Sdp, LateSessionConnection,
    ::testing::Values(
        LateConnCase{"AfterTime",
                     {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=x", "t=0 0", "c=IN IP4 192.0.2.1",
                      "a=tool:x", "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"},
                     "192.0.2.1",
                     nullptr,
                     nullptr},
        LateConnCase{"AfterRepeatAndAttribute",
                     {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=x", "t=0 0", "r=1 2 3", "a=tool:x",
                      "c=IN IP4 192.0.2.2/127", "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"},
                     "192.0.2.2",
                     nullptr,
                     nullptr},
        LateConnCase{"SecondOneSkipped",
                     {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=x", "c=IN IP4 192.0.2.3", "t=0 0",
                      "c=IN IP4 192.0.2.4", "m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"},
                     "192.0.2.3",
                     nullptr,
                     "Header 'c' not allowd in this section"},
        // The c line of a refused m line is not the session's.
        LateConnCase{"AfterRefusedMediaLine",
                     {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=x", "t=0 0", "m=audio 1 RTP/AVP 0",
                      "c=IN IP4 192.0.2.5", "m=audio 5000 RTP/AVP 0"},
                     nullptr,
                     "Missing connection for media line 0",
                     "Header 'c' not allowd in this section"},
        LateConnCase{"BadOneRefused",
                     {"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=x", "t=0 0", "c=IN IP4 host.example.com",
                      "m=audio 5000 RTP/AVP 0"},
                     nullptr,
                     "Missing connection for media line 0",
                     "Error: SDP addr is hostname"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SdpMsg, LastLineWithoutLineEndDecodesTheSame)
{
  std::string with = withHead({"m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"});
  // Cuts off the final CR LF, two characters, and nothing else.
  std::string without = with.substr(0, with.size() - 2);
  auto a = newMsg(), b = newMsg();
  ASSERT_GT(decode(a.get(), with), 0);
  ASSERT_GT(decode(b.get(), without), 0);
  EXPECT_EQ(encode(a.get()), encode(b.get()));
  // Equal output alone would also result if both decodes lost the last line, so the attribute is
  // counted as well.
  EXPECT_EQ(SdpMsg_MD_attrCount(b.get(), 0), 1);
}

// An attribute with neither a value nor a line end behind it is dropped, yet the message still
// decodes. The rtpmap line in the test above survives the same position because it has a value.
TEST(SdpMsg, ValuelessAttributeAtVeryEndFails)
{
  SipLogCapture log;
  std::string text = withHead({"m=audio 5000 RTP/AVP 0"}) + "a=sendrecv";
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), text), 0);
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 0), 0);
  EXPECT_TRUE(log.contains("Invalid attribute syntax."));
}

TEST(SdpMsg, ValuelessAttributeDoesNotSwallowTheNextLine)
{
  auto m = newMsg();
  ASSERT_GT(
      decode(m.get(), withHead({"m=audio 5000 RTP/AVP 0", "a=sendrecv", "a=rtpmap:0 PCMU/8000"})),
      0);
  // If the reader ran past the line end in search of a value, the rtpmap line would become part of
  // the first attribute and the count would be 1.
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 0), 2);
}

// The same message record is decoded into three times. The count of 2 after the second decode
// shows that each decode starts afresh, since the first one had already stored a time.
TEST(SdpMsg, TimeLineRules)
{
  SipLogCapture log;
  auto m = newMsg();
  // A t line may not follow a t line directly.
  ASSERT_GT(decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "c=IN IP4 1.2.3.4",
                                     "t=0 0", "t=1 2", "m=audio 5000 RTP/AVP 0"})),
            0);
  EXPECT_EQ(m->timeCount, 1);
  EXPECT_TRUE(log.contains("Header 't' not allowd in this section"));
  // After an r line it may.
  ASSERT_GT(decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "c=IN IP4 1.2.3.4",
                                     "t=0 0", "r=7d 1h 0 25h", "t=1 2", "m=audio 5000 RTP/AVP 0"})),
            0);
  EXPECT_EQ(m->timeCount, 2);
  // The repeat line is kept as text, units included, and hangs on the time line before it.
  EXPECT_STREQ(m->aTime[0].pRepeat, "7d 1h 0 25h");
  // A third one does not fit the record and is refused.
  ASSERT_GT(
      decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "c=IN IP4 1.2.3.4", "t=0 0",
                               "r=1 2 3", "t=1 2", "r=1 2 3", "t=3 4", "m=audio 5000 RTP/AVP 0"})),
      0);
  // The r lines in between make each t line legal at its place, so the third one can fail for lack
  // of room alone.
  EXPECT_EQ(m->timeCount, 2);
  EXPECT_TRUE(log.contains("Too many time descrs in message"));
}

TEST(SdpMsg, EleventhMediaDescriptionIsRefused)
{
  SipLogCapture log;
  std::string text = withHead({});
  // The ports run from 5000 to 5020 and the labels from 0 to 10, so each description can be told
  // from its neighbours.
  for (int i = 0; i < 11; i++)
    text += "m=audio " + std::to_string(5000 + 2 * i) +
            " RTP/AVP 0\r\na=label:" + std::to_string(i) + "\r\n";
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), text), 0);
  EXPECT_EQ(SdpMsg_getMediaCount(m.get()), 10);
  // The refused eleventh description brings its own label line. The tenth must still answer 9, so
  // label 10 has not slipped into the last description that was kept.
  EXPECT_STREQ(SdpMsg_MD_getLabel(m.get(), 9), "9");
  EXPECT_TRUE(log.contains("Too many media descrs in message"));
}

// Port 1000 makes the second m line invalid. Since a description with attributes is already open,
// everything from there on is skipped, even the valid third m line, and the label of the bad line
// does not end up on the audio description.
TEST(SdpMsg, BadMediaLineAfterDescriptionWithAttributesDropsTheRest)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"m=audio 5000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000",
                                      "m=video 1000 RTP/AVP 31", "a=label:bad",
                                      "m=video 6000 RTP/AVP 31", "a=label:later"})),
            0);
  ASSERT_EQ(SdpMsg_getMediaCount(m.get()), 1);
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 0), 1);
}

// The counterpart to the test above: with no description open yet, reading stays at session level.
// The orphaned label is stored there, and the next valid m line is still accepted.
TEST(SdpMsg, BadFirstMediaLineLeavesItsAttributesAtSessionLevel)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"m=audio 1000 RTP/AVP 0", "a=label:orphan",
                                      "m=video 6000 RTP/AVP 31", "a=label:ok"})),
            0);
  ASSERT_EQ(SdpMsg_getMediaCount(m.get()), 1);
  EXPECT_STREQ(SdpMsg_MD_getLabel(m.get(), 0), "ok");
  // Searching for three adjacent lines pins the label between the time line and the first m line,
  // which is where session attributes are written.
  EXPECT_NE(encode(m.get()).find("t=0 0\r\na=label:orphan\r\nm=video"), std::string::npos);
}

TEST(SdpMsg, SessionAttributesKeptInOrder)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"a=tool:x", "a=group:BUNDLE a", "m=audio 5000 RTP/AVP 0"})),
            0);
  EXPECT_NE(encode(m.get()).find("a=tool:x\r\na=group:BUNDLE a\r\nm=audio"), std::string::npos);
}

// Running out of attribute slots costs only the surplus lines. The first SDP_MAX_ATTRS stay and
// the decode succeeds.
TEST(SdpMsg, AttributeTableIsBounded)
{
  SipLogCapture log;
  std::string text = withHead({"m=audio 5000 RTP/AVP 0"});
  for (int i = 0; i < 100; i++)
    text += "a=x" + std::to_string(i) + "\r\n";
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), text), 0);
  EXPECT_EQ(SdpMsg_MD_attrCount(m.get(), 0), SDP_MAX_ATTRS);
  EXPECT_TRUE(log.contains("Too many attributes"));
}

// Running out of string space is fatal, unlike a full attribute table. Here 40 values of 200
// characters, 8000 in all, ask for more than the pool holds.
TEST(SdpMsg, PoolExhaustionFailsTheDecode)
{
  std::string text = withHead({"m=audio 5000 RTP/AVP 0"});
  for (int i = 0; i < 40; i++)
    text += "a=x:" + std::string(200, 'y') + "\r\n";
  auto m = newMsg();
  EXPECT_EQ(decode(m.get(), text), 0);
  EXPECT_STREQ(SdpMsg_getError(m.get()), "StringPool is exhausted");
}

// The third b line is dropped without failing the message, and the two stored entries remain.
TEST(SdpMsg, ThirdMediaBandwidthIsRefused)
{
  auto m = newMsg();
  ASSERT_GT(
      decode(m.get(), withHead({"m=audio 5000 RTP/AVP 0", "b=AS:64", "b=TIAS:64000", "b=RR:0"})),
      0);
  EXPECT_EQ(m->aMedia[0].bwCount, 2);
}

// The zero address counts as send-only just where no direction is given. The second description
// uses the session address and its own attribute, and in the third the explicit inactive wins over
// the zero address.
TEST(SdpMsg, ZeroAddressReadsAsSendOnly)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"m=audio 5000 RTP/AVP 0", "c=IN IP4 0.0.0.0",
                                      "m=audio 5002 RTP/AVP 0", "a=recvonly",
                                      "m=audio 5004 RTP/AVP 0", "c=IN IP4 0.0.0.0", "a=inactive"})),
            0);
  EXPECT_EQ(SdpMsg_MD_getDirection(m.get(), 0), SDP_DIR_SENDONLY);
  EXPECT_EQ(SdpMsg_MD_getDirection(m.get(), 1), SDP_DIR_RECVONLY);
  EXPECT_EQ(SdpMsg_MD_getDirection(m.get(), 2), SDP_DIR_INACTIVE);
}

// The session direction is the default for descriptions without their own, and a media attribute
// overrides it. The mixed case of RecvOnly shows that the name is matched without regard to case.
TEST(SdpMsg, SessionDirectionApplies)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"a=RecvOnly", "m=audio 5000 RTP/AVP 0",
                                      "m=audio 5002 RTP/AVP 0", "a=sendonly"})),
            0);
  EXPECT_EQ(SdpMsg_MD_getDirection(m.get(), 0), SDP_DIR_RECVONLY);
  EXPECT_EQ(SdpMsg_MD_getDirection(m.get(), 1), SDP_DIR_SENDONLY);
}

// One m, c or o line inside an otherwise valid message: kept or refused with its reason.
struct LineCase {
  const char *name;
  const char *line;
  const char *error;   // nullptr: accepted
  const char *written; // how it is written back, nullptr: as read
};

class LineSyntax : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(LineSyntax, AcceptedOrRefused)
{
  const LineCase &c = GetParam();
  SipLogCapture log;
  // A message holds one origin, so an o line under test replaces the standard one. Other lines go
  // after the m line: an m line opens a second description, and the rest belong to the first.
  const bool isOrigin = c.line[0] == 'o';
  std::string text = "v=0\r\n";
  text += isOrigin ? std::string(c.line) : std::string("o=- 1 1 IN IP4 10.0.0.1");
  text += "\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
  if (!isOrigin)
    text += std::string(c.line) + "\r\n";
  auto m = newMsg();
  // The result is not checked for refused lines, since a bad o line fails the whole message while
  // other bad lines are merely left out.
  int r = decode(m.get(), text);
  std::string out = encode(m.get());
  if (c.error) {
    if (c.error[0]) { // an empty reason: refused without a text
      EXPECT_TRUE(log.contains(std::string("Error: ") + c.error)) << log.text();
    }
    // For an o line the whole message was refused, so there is no good output in which to look for
    // a missing line.
    if (!isOrigin) {
      EXPECT_EQ(out.find(c.line), std::string::npos);
    }
  } else {
    ASSERT_GT(r, 0) << SdpMsg_getError(m.get());
    // The CR LF makes the match reach the end of the line, so trailing text that should have been
    // removed is noticed.
    EXPECT_NE(out.find(std::string(c.written ? c.written : c.line) + "\r\n"), std::string::npos)
        << out;
    // What is written reads back to the same text.
    auto again = newMsg();
    ASSERT_GT(decode(again.get(), out), 0);
    EXPECT_EQ(encode(again.get()), out);
  }
}

// Ports 0 and 9 pass, 1 and 1000 are refused by range, and 65536 fails earlier as no port number
// at all. Origin ids may use all 64 bits, so 18446744073709551615 passes and the next higher
// number is refused. For candidates, the transport is written in upper case and the repeated typ
// at the end is dropped. Accept types are written with a blank after each, the last included. The
// error texts must match the log letter for letter.
INSTANTIATE_TEST_SUITE_P(
    Sdp, LineSyntax,
    ::testing::Values(
        LineCase{"PortInReservedRange", "m=audio 1000 RTP/AVP 0",
                 "Port number not within valid range", nullptr},
        LineCase{"PortOneRefused", "m=audio 1 RTP/AVP 0", "Port number not within valid range",
                 nullptr},
        LineCase{"PortNineAccepted", "m=audio 9 RTP/AVP 0", nullptr, nullptr},
        LineCase{"PortZeroAccepted", "m=audio 0 RTP/AVP 0", nullptr, nullptr},
        LineCase{"PortTooLarge", "m=audio 65536 RTP/AVP 0", "Invalid port number", nullptr},
        LineCase{"PortCount", "m=video 5010/2 RTP/AVP 31", nullptr, nullptr},
        // Kept; a count below 2 is not written.
        LineCase{"PortCountZero", "m=audio 5060/0 RTP/AVP 0", nullptr, "m=audio 5060 RTP/AVP 0"},
        LineCase{"PortCountMissing", "m=audio 5060/ RTP/AVP 0", "Invalid port count", nullptr},
        LineCase{"BfcpStar", "m=application 5020 UDP/BFCP *", nullptr, nullptr},
        LineCase{"NoBlankAfterProtocol", "m=audio 5030 RTP/AVP", "Missing whitespace in media",
                 nullptr},
        LineCase{"BlankAfterProtocol", "m=audio 5030 RTP/AVP ", nullptr, nullptr},
        LineCase{"UnknownProtocolKept", "m=audio 5040 UDP/TLS/RTP/SAVPF 0 8", nullptr, nullptr},
        LineCase{"TwentyFiveFormats",
                 "m=audio 5050 RTP/AVP 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                 "22 23 24",
                 "Too many media formats", nullptr},
        LineCase{"MulticastTtl", "c=IN IP4 224.2.1.1/127", nullptr, nullptr},
        LineCase{"TtlOutOfRange", "c=IN IP4 224.2.1.1/300", "TTL out of range", nullptr},
        LineCase{"Ip6WithIpv4Address", "c=IN IP6 10.0.0.2", "Address type mismatch", nullptr},
        LineCase{"Ip4WithIpv6Address", "c=IN IP4 2001:db8::1", "Address type mismtach", nullptr},
        LineCase{"Ipv6Compressed", "c=IN IP6 2001:db8::1", nullptr, nullptr},
        LineCase{"HostName", "c=IN IP4 host.example.com", "SDP addr is hostname", nullptr},
        LineCase{"UnknownNetworkType", "c=XX IP4 10.0.0.2",
                 "Unknown network type. Only IN supported", nullptr},
        LineCase{"OriginWithTtl", "o=- 1 1 IN IP4 224.2.1.1/127", "TTL not allowed in origin",
                 nullptr},
        LineCase{"OriginFullRangeIds",
                 "o=- 18446744073709551615 4962303333179871722 IN IP4 1.2.3.4", nullptr,
                 "o=- 18446744073709551615 4962303333179871722 IN IP4 1.2.3.4"},
        LineCase{"OriginIdTooLarge", "o=- 18446744073709551616 1 IN IP4 1.2.3.4",
                 "No session ID in origin", nullptr},
        LineCase{"Bandwidth", "b=TIAS:384000", nullptr, nullptr},
        LineCase{"BandwidthNoColon", "b=AS384", "Missing : in bandwidth", nullptr},
        LineCase{"Key", "k=base64:AAAA", nullptr, nullptr},
        LineCase{"RtcpWithAddress", "a=rtcp:5007 IN IP4 10.0.0.9", nullptr, nullptr},
        LineCase{"RtcpBadPort", "a=rtcp:x", "Invalid portnum format", nullptr},
        LineCase{"FloorId", "a=floorid:2 mstrm:12", nullptr, nullptr},
        LineCase{"RtcpFbWildcardPli", "a=rtcp-fb:* nack pli", nullptr, nullptr},
        LineCase{"RtcpFbNackWithoutParameter", "a=rtcp-fb:96 nack", "Missing ' ' after nack|ack",
                 nullptr},
        LineCase{"RtcpFbCcm", "a=rtcp-fb:96 ccm fir", "Missing ack/nack", nullptr},
        LineCase{"CandidateWithExtensions",
                 "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport "
                 "8998 generation 0 typ srflx",
                 nullptr,
                 "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport "
                 "8998 generation 0"},
        LineCase{"CandidateExtensionEndsLine",
                 "a=candidate:1 1 udp 2113937151 192.0.2.1 56500 typ host generation 0", nullptr,
                 "a=candidate:1 1 UDP 2113937151 192.0.2.1 56500 typ host generation 0"},
        LineCase{"CandidateTcpIgnored", "a=candidate:1 1 TCP 2113937151 192.0.2.1 9 typ host", "",
                 nullptr},
        LineCase{"CandidateBadPort", "a=candidate:1 1 UDP 1 10.0.0.1 x typ host",
                 "Invalid Candidate port format", nullptr},
        LineCase{"AcceptTypes", "a=accept-types:text/plain message/cpim", nullptr,
                 "a=accept-types:text/plain message/cpim "},
        LineCase{"Path", "a=path:msrp://10.0.0.1:2855/abc;tcp", nullptr, nullptr},
        LineCase{"PathBadPort", "a=path:msrp://10.0.0.1:x/abc;tcp",
                 "Invalid msrp port in path attribute", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The text stops right after the blank, with neither a format nor a line end. For this protocol
// the missing format is taken as the star and is written out as one.
TEST(SdpMsg, StarFormatAtEndOfText)
{
  auto m = newMsg();
  std::string text = withHead({}) + "m=application 5020 TCP/BFCP ";
  ASSERT_GT(decode(m.get(), text), 0);
  EXPECT_EQ(m->aMedia[0].media.iFormatKind, SDP_FMT_BFCP_STAR);
  EXPECT_NE(encode(m.get()).find("m=application 5020 TCP/BFCP *\r\n"), std::string::npos);
}

TEST(SdpMsg, SeventhAcceptTypeAndFifthKeyAreDropped)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"m=message 5000 TCP/MSRP *",
                                      "a=accept-types:a/1 b/2 c/3 d/4 e/5 f/6 g/7"})),
            0);
  const SdpAcceptTypesAttr *at = SdpMsg_MD_getAcceptTypes(m.get(), 0);
  ASSERT_NE(at, nullptr);
  // Seven types are offered, and the table stops at its limit without refusing the attribute.
  EXPECT_EQ(at->count, SDP_MAX_ACCEPT_TYPES);
  // Type and subtype are stored apart: the fifth entry, e/5, has the type e.
  EXPECT_STREQ(at->aTypes[4].pType, "e");
}

// The second crypto line has an invalid tag, so its key passes through the refusal of a single
// line, while the missing connection sends the first key and the password through the failure of
// the whole message.
TEST(SdpMsg, DecodeErrorsCarryNoKeysOrSdpText)
{
  SipLogCapture log;
  // Standard output is captured next to the SIP log, so that text printed directly is found too.
  testing::internal::CaptureStdout();
  auto m = newMsg();
  // Fails validation (no connection), with a crypto key and an ICE password in it.
  EXPECT_EQ(decode(m.get(), sdpText({"v=0", "o=- 1 1 IN IP4 1.2.3.4", "s=-", "t=0 0",
                                     "m=audio 5000 RTP/SAVP 0", "a=ice-pwd:SECRETpassword0123456",
                                     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                     "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ",
                                     "a=crypto:x bad inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"})),
            0);
  // Both outputs are joined, so each search below covers them together. Reading the captured
  // output also ends the capture, which has to happen before the test returns.
  std::string out = testing::internal::GetCapturedStdout() + log.text();
  EXPECT_EQ(out.find("WnD7c1ks"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUJDREVG"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRETpassword"), std::string::npos) << out;
  // Even a harmless line must not appear: the diagnostics may give reasons, but no message text.
  EXPECT_EQ(out.find("o=- 1 1"), std::string::npos) << out;
}

TEST(SdpMsg, DumpMasksKeysOfAGoodMessage)
{
  auto m = newMsg();
  ASSERT_GT(decode(m.get(), withHead({"m=audio 5000 RTP/SAVP 0", "a=ice-pwd:SECRETpassword0123456",
                                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                      "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^20"})),
            0);
  // The capture starts after the decode, so what is found below comes from the dump.
  SipLogCapture log;
  SdpMsg_dump(m.get());
  EXPECT_TRUE(log.contains("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:****"));
  // Only the key itself is masked. The lifetime behind it stays readable for diagnosis.
  EXPECT_TRUE(log.contains("|2^20"));
  EXPECT_FALSE(log.contains("WnD7c1ks"));
  EXPECT_FALSE(log.contains("SECRETpassword"));
}

// Building a message through calls obeys the same limits as decoding: ten media descriptions and
// two times. A successful call returns the index of the new entry, and a full table gives -1.
TEST(SdpMsg, BuiltMessageRefusesEleventhMediaDescription)
{
  auto m = newMsg();
  SdpPayload pl{};
  SdpPayload_setStatic(&pl, 0);
  // One payload record, marked as in use, serves all the calls, since only the number of
  // descriptions matters here.
  pl.inUse = 1;
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(SdpMsg_addMediaDescr(m.get(), "audio", 0, 5000, nullptr, 0, 1, 0, "RTP/AVP", &pl, 1,
                                   nullptr, 0, false, 0, false, 0, 0),
              i);
  EXPECT_EQ(SdpMsg_addMediaDescr(m.get(), "audio", 0, 5000, nullptr, 0, 1, 0, "RTP/AVP", &pl, 1,
                                 nullptr, 0, false, 0, false, 0, 0),
            -1);
  // No repeat is needed between two times here; that rule concerns the order of lines in a decoded
  // text.
  EXPECT_EQ(SdpMsg_addTime(m.get(), 0, 0), 0);
  EXPECT_EQ(SdpMsg_addTime(m.get(), 0, 0), 1);
  EXPECT_EQ(SdpMsg_addTime(m.get(), 0, 0), -1);
}

} // namespace
