// The BFCP codec: designed wire vectors both ways, decoder limits and the dump text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bfcpmsg.h"

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const BFCP_PACKET &p)
{
  return Bytes(p.data, p.data + p.length);
}

// The size is not checked, so b must fit into the packet's data; the largest input here is 12 +
// 1020 = 1032 bytes.
BFCP_PACKET packetOf(const Bytes &b)
{
  BFCP_PACKET p;
  BFCP_PACKET_clear(&p);
  memcpy(p.data, b.data(), b.size());
  p.length = uint32_t(b.size());
  return p;
}

// The 12 fixed bytes in network byte order. 0x20 is version 1 in the top three bits, and words
// counts the payload in units of four bytes without the header, so 5 announces 20 more bytes.
Bytes header(uint8_t prim, uint16_t words, uint32_t conf = 1, uint16_t trans = 2, uint16_t user = 3)
{
  return {0x20,
          prim,
          uint8_t(words >> 8),
          uint8_t(words),
          uint8_t(conf >> 24),
          uint8_t(conf >> 16),
          uint8_t(conf >> 8),
          uint8_t(conf),
          uint8_t(trans >> 8),
          uint8_t(trans),
          uint8_t(user >> 8),
          uint8_t(user)};
}

Bytes cat(Bytes a, const Bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct EncodeCase {
  const char *name;
  // A plain function pointer, which works because the lambdas below capture nothing.
  uint32_t (*build)(BFCP_PACKET *);
  Bytes expected;
};

TEST(BfcpMsg, BuildersWriteTheDesignedBytes)
{
  // An attribute starts with its type shifted left by one, then a length that includes these two
  // bytes but not the padding. In the HelloAck, 0x16 is type 11 and 13 is 2 + 11 primitives,
  // padded by three zeros to 16; with the 12 bytes before it that makes 28 bytes, or 7 words. A
  // grouped attribute counts its nested ones: 0x14 in the FloorStatus is 4 + 8 + 4 + 4. The
  // FloorQuery is given a floor but writes no payload.
  const EncodeCase cases[] = {
      {"HelloAck",
       [](BFCP_PACKET *p) { return bfcp_build_simple(p, BFCP_HELLO_ACK, 0x01020304, 7, 0x1234); },
       cat(Bytes{0x20, 12, 0, 7, 1, 2, 3, 4, 0x12, 0x34, 0, 7},
           Bytes{0x14, 0x0C, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x14, 0x16, 0x1E, 0x22, 0x20, 0x16, 0x0D,
                 1,    2,    4,    7,    8,    11,   12,   13,   91,   92,   93,   0,    0,    0})},
      {"FloorRequest", [](BFCP_PACKET *p) { return bfcp_build_floor_request(p, 1, 2, 3, 4); },
       Bytes{0x20, 1, 0, 1, 0, 0, 0, 1, 0, 4, 0, 3, 0x04, 0x04, 0x00, 0x02}},
      {"FloorQuery", [](BFCP_PACKET *p) { return bfcp_build_floor_query(p, 9, 2, 3, 4); },
       Bytes{0x20, 7, 0, 0, 0, 0, 0, 9, 0, 4, 0, 3}},
      {"FloorStatus",
       [](BFCP_PACKET *p) { return bfcp_build_floor_status(p, 1, 2, 3, BFCP_GRANTED, 0x8002, 6); },
       cat(Bytes{0x20, 8, 0, 6, 0, 0, 0, 1, 0x80, 0x02, 0, 3, 0x04, 0x04, 0, 2},
           Bytes{0x1E, 0x14, 0,    5,    0x24, 0x08, 0,    5,    0x0A, 0x04,
                 3,    0,    0x22, 0x04, 0,    2,    0x20, 0x04, 0,    6})},
      {"FloorRelease", [](BFCP_PACKET *p) { return bfcp_build_floor_release(p, 1, 2, 3, 4, 0x55); },
       Bytes{0x20, 2, 0, 2, 0, 0, 0, 1, 0, 4, 0, 3, 0x06, 0x04, 0, 0x55, 0x04, 0x04, 0, 2}},
      {"Hello", [](BFCP_PACKET *p) { return bfcp_build_hello(p, 1, 3, 4); },
       Bytes{0x20, 11, 0, 0, 0, 0, 0, 1, 0, 4, 0, 3}},
      {"Ack93", [](BFCP_PACKET *p) { return bfcp_build_simple(p, 93, 1, 3, 4); },
       Bytes{0x20, 93, 0, 0, 0, 0, 0, 1, 0, 4, 0, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BFCP_PACKET p;
    uint32_t n = c.build(&p);
    // A builder returns the full message length, header included.
    EXPECT_EQ(n, c.expected.size());
    EXPECT_EQ(bytesOf(p), c.expected);
  }
}

TEST(BfcpMsg, HelloAckIsFortyBytesWithSevenPayloadWords)
{
  BFCP_PACKET p;
  // 12 header bytes and 7 words of 4 make 40.
  EXPECT_EQ(bfcp_build_simple(&p, BFCP_HELLO_ACK, 1, 1, 1), 40u);
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more = true;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_FALSE(more);
  EXPECT_EQ(m.payloadLength, 7);
  // The decoder undoes the shift of the attribute types (0x04 becomes 2) and keeps the order of
  // the wire, hence 17 before 16.
  const uint8_t attrs[] = {2, 3, 4, 5, 6, 10, 11, 15, 17, 16};
  const uint8_t prims[] = {1, 2, 4, 7, 8, 11, 12, 13, 91, 92, 93};
  EXPECT_EQ(0, memcmp(m.supportedAttrs, attrs, sizeof attrs));
  EXPECT_EQ(0, memcmp(m.supportedPrims, prims, sizeof prims));
}

TEST(BfcpMsg, FloorRequestStatusDecodesItsNestedFields)
{
  BFCP_PACKET p;
  // 70000 does not fit into 16 bits and 0x8003 has the top bit set, so a conference id cut short
  // or a sign-extended transaction id would show.
  bfcp_build_floor_request_status(&p, 70000, 0x8003, 9, 2, 0x1234, BFCP_GRANTED, 9);
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more = true;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_FALSE(more);
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.primitive, BFCP_FLOOR_REQUEST_STATUS);
  EXPECT_EQ(m.confId, 70000u);
  EXPECT_EQ(m.transId, 0x8003);
  EXPECT_EQ(m.userId, 9);
  EXPECT_EQ(m.floorReqId, 0x1234);
  EXPECT_EQ(m.reqStatus, BFCP_GRANTED);
  EXPECT_EQ(m.queuePos, 0);
  // The floor comes from inside the grouped attribute, and it is entered once.
  EXPECT_EQ(m.floorIds[0], 2);
  EXPECT_EQ(m.floorIds[1], 0);
  EXPECT_EQ(m.requestedById, 9);
}

TEST(BfcpMsg, TwoMessagesInOnePacket)
{
  BFCP_PACKET a, b;
  bfcp_build_simple(&a, BFCP_FLOOR_STATUS_ACK, 1, 2, 3);
  bfcp_build_simple(&b, BFCP_HELLO_ACK, 1, 2, 4);
  BFCP_PACKET p = packetOf(cat(bytesOf(a), bytesOf(b)));
  BFCPMSG m;
  BFCPMSG_init(&m);
  // Starts as false, so the true expected below has to come from the decoder.
  bool more = false;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_TRUE(more);
  EXPECT_EQ(m.primitive, BFCP_FLOOR_STATUS_ACK);
  // Decoding consumes the message from the packet, which leaves the second one at the front for
  // the next call.
  EXPECT_EQ(bytesOf(p), bytesOf(b));
  // The record is reset between messages so that nothing of the first one carries over into the
  // second.
  BFCPMSG_init(&m);
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_FALSE(more);
  EXPECT_EQ(m.primitive, BFCP_HELLO_ACK);
  EXPECT_EQ(m.transId, 4);
}

TEST(BfcpMsg, MalformedMessagesFail)
{
  // Each entry breaks one rule. The 255 words come with all their 1020 bytes, so it is the count
  // that is refused and not a short packet. The attribute of length 8 has its bytes in the packet,
  // but the header grants the payload only 4, so the limit is the message and not the packet. An
  // attribute length of 1 cannot even cover its own two bytes.
  const struct {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"11 bytes", Bytes(11, 0x20)},
      {"version 0", cat({0x00, 1, 0, 0}, Bytes(8, 0))},
      {"255 payload words", cat(header(1, 255), Bytes(1020, 0))},
      {"primitive 94", header(94, 0)},
      {"payload past the packet", cat(header(1, 2), {0x04, 0x04, 0, 2})},
      {"attribute shorter than 2", cat(header(1, 1), {0x04, 0x01, 0, 2})},
      {"attribute past the payload", cat(header(1, 1), {0x12, 0x08, 0, 0, 0, 0, 0, 0})},
      {"FLOOR-ID too short", cat(header(1, 1), {0x04, 0x02, 0, 0})},
      {"ERROR-CODE without a code", cat(header(13, 1), {0x0C, 0x02, 0, 0})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BFCP_PACKET p = packetOf(c.bytes);
    BFCPMSG m;
    BFCPMSG_init(&m);
    bool more = true;
    EXPECT_FALSE(BFCPMSG_decode(&m, &more, &p));
    // A failure also clears more, so a loop over the messages of a packet ends.
    EXPECT_FALSE(more);
  }
}

TEST(BfcpMsg, LongAttributesAreSteppedByTheirLength)
{
  // ERROR-CODE with four bytes of details, then an unknown attribute of length 6 (padded to
  // 8), then a FLOOR-ID: each is stepped by its own length, so the FLOOR-ID is found.
  Bytes b = cat(header(13, 5), {0x0C, 0x08, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00});
  // 0x7E is type 63 with the mandatory bit clear. The three parts take 8 + 8 + 4 = 20 bytes, the 5
  // words of the header.
  b = cat(b, {0x7E, 0x06, 1, 2, 3, 4, 0, 0});
  b = cat(b, {0x04, 0x04, 0x00, 0x09});
  BFCP_PACKET p = packetOf(b);
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_FALSE(more);
  // Just the first content byte is the code; the details 5, 6 and 7 are passed over.
  EXPECT_EQ(m.errorCode, 4);
  EXPECT_EQ(m.floorIds[0], 9);
  EXPECT_EQ(m.floorIds[1], 0);
}

TEST(BfcpMsg, ExtraFloorIdsAndLongListsStayInsideTheRecord)
{
  // Four attributes of one word each. The fourth floor must not make the decoding fail.
  Bytes b = header(1, 4);
  for (uint8_t id = 1; id <= 4; id++)
    b = cat(b, {0x04, 0x04, 0, id});
  BFCP_PACKET p = packetOf(b);
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  EXPECT_EQ(m.floorIds[0], 1);
  EXPECT_EQ(m.floorIds[2], 3);

  // 30 supported primitives and 30 supported attributes: the first 17 and 19 are kept.
  Bytes prims = {0x16, 32};
  // Each list is 2 + 30 = 32 bytes and needs no padding, so both together fill the 16 words
  // announced below.
  Bytes attrs = {0x14, 32};
  for (uint8_t i = 1; i <= 30; i++) {
    prims.push_back(i);
    attrs.push_back(uint8_t(i << 1));
  }
  b = cat(cat(header(12, 16), prims), attrs);
  p = packetOf(b);
  // Two adjacent records: the first is decoded into, and the second keeps its 0x5A pattern unless
  // a list runs past the end of the first.
  BFCPMSG canary[2];
  memset(canary, 0x5A, sizeof canary);
  BFCPMSG_init(&canary[0]);
  ASSERT_TRUE(BFCPMSG_decode(&canary[0], &more, &p));
  // Index 16 is the last of the 17 kept primitives and index 18 the last of the 19 kept
  // attributes.
  EXPECT_EQ(canary[0].supportedPrims[16], 17);
  EXPECT_EQ(canary[0].supportedAttrs[18], 19);
  const uint8_t *pAfter = reinterpret_cast<const uint8_t *>(&canary[1]);
  for (size_t i = 0; i < sizeof(BFCPMSG); i++)
    ASSERT_EQ(pAfter[i], 0x5A) << "written past the record at " << i;
}

TEST(BfcpMsg, SixteenBitSupportedAttributesOfOlderPeers)
{
  // First content byte 0: the list is read as 16-bit values, keeping each low byte.
  Bytes b = cat(header(12, 2), {0x14, 0x08, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00});
  BFCP_PACKET p = packetOf(b);
  BFCPMSG m;
  BFCPMSG_init(&m);
  bool more;
  ASSERT_TRUE(BFCPMSG_decode(&m, &more, &p));
  // Unlike the one-byte form these values are not shifted: 0x0002 is attribute 2. The length 8
  // covers three values, and the third is 0.
  EXPECT_EQ(m.supportedAttrs[0], 2);
  EXPECT_EQ(m.supportedAttrs[1], 3);
  EXPECT_EQ(m.supportedAttrs[2], 0);
}

TEST(BfcpMsg, ConsumeAndTransactionId)
{
  BFCP_PACKET p = packetOf({1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD, 11, 12});
  // The transaction id is read from bytes 8 and 9, high byte first.
  EXPECT_EQ(BFCP_PACKET_getTransId(&p), 0xABCD);
  BFCP_PACKET_consume(&p, 10);
  EXPECT_EQ(bytesOf(p), (Bytes{11, 12}));
  // Two bytes are left, so consuming 5000 has to stop at zero instead of wrapping the unsigned
  // length.
  BFCP_PACKET_consume(&p, 5000);
  EXPECT_EQ(p.length, 0u);
}

TEST(BfcpMsg, FillRefusesDataLongerThanThePacket)
{
  BFCP_PACKET p;
  Bytes big(BFCP_PACKET_SIZE + 1, 0x20);
  EXPECT_FALSE(BFCP_PACKET_fill(&p, big.data(), uint32_t(big.size()), "test"));
  // p was not cleared before, so a refused fill has to set the length to 0 itself.
  EXPECT_EQ(p.length, 0u);
  EXPECT_TRUE(BFCP_PACKET_fill(&p, big.data(), BFCP_PACKET_SIZE, "test"));
  EXPECT_EQ(p.length, uint32_t(BFCP_PACKET_SIZE));
}

TEST(BfcpMsg, ErrorTexts)
{
  EXPECT_STREQ(BFCPMSG_errorText(0), "No error");
  // For 0x102 the low byte 2 picks the text. 9 is the last code with a text of its own, as 10
  // already gives the unknown message.
  EXPECT_STREQ(BFCPMSG_errorText(0x102), "BFCP Error 2: User does not Exist");
  EXPECT_STREQ(BFCPMSG_errorText(9), "BFCP Error 9: Use TLS");
  EXPECT_STREQ(BFCPMSG_errorText(10), "BFCP Error:  Unknown error message.");
}

TEST(BfcpMsg, DumpText)
{
  BFCPMSG m;
  BFCPMSG_build(&m, BFCP_FLOOR_QUERY, 5, 6, 7, 2, 0, 9, 0, 0);
  char text[BFCP_DUMP_SIZE];
  BFCPMSG_format(&m, text, sizeof text);
  std::string s = text;
  // rfind from position 0 can match at the start only, so this tests the beginning of the text.
  EXPECT_EQ(s.rfind("******* Printing the BFCPMSG *********\nVersion \t:1\nPrimitive \t:7\n", 0),
            0u);
  EXPECT_NE(s.find("Conference ID \t:5\nTransaction ID \t:6\nUser ID      \t:7\n"),
            std::string::npos);
  EXPECT_NE(s.find("FloorID      \t:2\n"), std::string::npos);
  EXPECT_NE(s.find("RequestStatus\t:Unknown req status: 0\n"), std::string::npos);
  EXPECT_NE(s.find("ErrorCode     \t:0 - No error\n"), std::string::npos);

  BFCP_PACKET p;
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 1, 1, 1);
  bool more;
  BFCPMSG_init(&m);
  BFCPMSG_decode(&m, &more, &p);
  BFCPMSG_format(&m, text, sizeof text);
  s = text;
  EXPECT_NE(s.find("Primitive \t:BFCP_HELLO_ACK\n"), std::string::npos);
  EXPECT_NE(s.find("Primitives  \t:1 2 4 7 8 11 12 13 91 92 93 \nAttributes\t\t:2 3 4 5 6 10 11 "
                   "15 17 16 "),
            std::string::npos);
  // A small output is cut, never overrun.
  char small[20];
  // The result is the number of characters written: 20 less the terminating zero.
  EXPECT_EQ(BFCPMSG_format(&m, small, sizeof small), 19u);
}

} // namespace

namespace
{

TEST(BfcpStream, KeepsTheStartOfACutMessage)
{
  BFCP_PACKET whole;
  // 12 header bytes and 6 payload words make 36 bytes, so a cut at 35 lacks one byte and a cut at
  // 36 is a whole message.
  bfcp_build_floor_status(&whole, 1, 2, 3, BFCP_GRANTED, 4, 5);
  const struct {
    uint32_t cut;
    bool kept;
  } cases[] = {{1, true}, {3, true}, {11, true}, {12, true}, {35, true}, {36, false}};
  for (const auto &c : cases) {
    BFCP_STREAM s;
    s.length = 0;
    BFCP_PACKET p;
    ASSERT_TRUE(BFCP_STREAM_join(&s, whole.data, c.cut, &p, "test"));
    // True means that the bytes were put aside and there is nothing to decode yet; a whole message
    // stays in p and leaves the stream empty.
    EXPECT_EQ(BFCP_STREAM_keepPartial(&s, &p), c.kept) << c.cut;
    EXPECT_EQ(s.length, c.kept ? c.cut : 0u);
  }
  // Not the start of a message: version 0, primitive 94, 255 payload words.
  for (const std::vector<uint8_t> &bad : std::vector<std::vector<uint8_t>>{
           {0x00, 1, 0, 1}, {0x20, 94, 0, 1}, {0x20, 1, 0, 255, 0, 0}}) {
    BFCP_STREAM s;
    s.length = 0;
    BFCP_PACKET p;
    ASSERT_TRUE(BFCP_STREAM_join(&s, bad.data(), uint32_t(bad.size()), &p, "test"));
    // These pieces are shorter than a header, yet their first four bytes already rule them out, so
    // they are not kept to wait for more.
    EXPECT_FALSE(BFCP_STREAM_keepPartial(&s, &p));
  }
  // The kept bytes come first in the next join.
  BFCP_STREAM s;
  s.length = 0;
  BFCP_PACKET p;
  // Seven bytes end inside the conference id, so even the header has to be put together from two
  // pieces.
  BFCP_STREAM_join(&s, whole.data, 7, &p, "test");
  ASSERT_TRUE(BFCP_STREAM_keepPartial(&s, &p));
  ASSERT_TRUE(BFCP_STREAM_join(&s, whole.data + 7, whole.length - 7, &p, "test"));
  EXPECT_EQ(bytesOf(p), bytesOf(whole));
  // The join hands over the kept bytes and empties the stream, so they are not delivered twice.
  EXPECT_EQ(s.length, 0u);
}

} // namespace
