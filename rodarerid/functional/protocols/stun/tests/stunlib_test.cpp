// STUN codec: the RFC 5769 vectors both ways, bit flips, layout rules and hostile input.
#include "stunlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun_testutil.h"

using namespace stuntest;

namespace
{

// Handed to the decoder as text, and to the encoder as the raw HMAC key through a cast and strlen,
// so both sides must use exactly these characters without the terminating NUL.
const char kShortTermPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 section 2.4: user "マトリックス", realm "example.org", password after SASLprep.
const char kLongTermUser[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf"
                             "\xe3\x82\xb9";
const char kLongTermRealm[] = "example.org";
// Enters the tests only through longTermKey(), which mixes it with user and realm. It is not
// passed to the codec as a password.
const char kLongTermPassword[] = "TheMatrIX";

// One published message and the values it must yield. The hex strings go through fromHex and are
// compared as bytes.
struct VectorCase {
  const char *file;
  // Chooses the path in decodeVerified: false lets the decoder check the HMAC with the short-term
  // password, true decodes first and then checks with the MD5 key.
  bool longTerm;
  // The 20 bytes of the MESSAGE-INTEGRITY value as 40 hex digits.
  const char *hmac;
  const char *fingerprint; // nullptr: the vector has none
};

// Each row runs through both TEST_P bodies. A new row needs a file name with a four-character
// ending such as ".bin", because the test name generator cuts that many, and the name left over
// must be unique.
const VectorCase kVectors[] = {
    {"rfc5769-sample-request.bin", false, "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2", "e57a3bcf"},
    {"rfc5769-sample-ipv4-response.bin", false, "2b91f599fd9e90c38c7489f92af9ba53f06be7d7",
     "c07d4c96"},
    {"rfc5769-sample-ipv6-response.bin", false, "a382954e4be67bf11784c97c8292c275bfe3ed41",
     "c8fb0b4c"},
    {"rfc5769-sample-request-long-term-auth.bin", true, "f67024656dd64a3e02b8e0712e85c9a28ca89666",
     nullptr},
};

// Derives the 16-byte key from user, realm and password. The check is an EXPECT because an ASSERT
// macro returns without a value, which does not compile in a function that returns Bytes.
Bytes longTermKey()
{
  Bytes key(STUN_MD5_KEY_SIZE);
  EXPECT_TRUE(stunlib_createMD5Key(key.data(), kLongTermUser, kLongTermRealm, kLongTermPassword));
  return key;
}

// Decodes and checks integrity the way each vector's credential asks.
bool decodeVerified(const Bytes &b, const VectorCase &vc, StunMessage *pMsg)
{
  // With a password given, the decoder verifies the HMAC itself, so one call covers both parsing
  // and integrity.
  if (!vc.longTerm)
    return stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), pMsg, nullptr, kShortTermPassword,
                                 false, false);
  Bytes key = longTermKey();
  // The order matters: checkIntegrity works with the record that decoding filled, and the && keeps
  // it from running on a message that failed to parse.
  return stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), pMsg, nullptr, nullptr, false,
                               false) &&
         stunlib_checkIntegrity(b.data(), (uint32_t)b.size(), pMsg, key.data(),
                                (uint32_t)key.size());
}

// Walks the attributes without the codec's decoder, so that layout tests do not depend on the code
// they check. It assumes values padded to 4 bytes; an unpadded MS-TURN text in the middle of a
// message would throw the walk off.
std::vector<uint16_t> attributeTypes(const Bytes &b)
{
  std::vector<uint16_t> types;
  size_t pos = STUN_HEADER_SIZE;
  // A header needs 4 bytes, so a shorter rest ends the walk. The same test ends it when a length
  // points past the buffer.
  while (pos + 4 <= b.size()) {
    uint16_t type = (uint16_t)(b[pos] << 8 | b[pos + 1]);
    uint16_t len = (uint16_t)(b[pos + 2] << 8 | b[pos + 3]);
    types.push_back(type);
    // The outer mask turns a pad of 4 into 0. Length 5 gives 4 - 1 = 3 pad bytes and a step of 12;
    // length 4 gives 4 & 3 = 0 and a step of 8.
    pos += 4 + len + ((4 - (len & 3)) & 3);
  }
  return types;
}

uint16_t headerLength(const Bytes &b)
{
  // The length field is big-endian at bytes 2 and 3, so the buffer must hold at least 4 bytes. The
  // value leaves out the 20-byte header.
  return (uint16_t)(b[2] << 8 | b[3]);
}

class StunLibTest : public ::testing::Test
{
protected:
  // Lives exactly as long as one test, since gtest builds a new fixture object for each.
  QuietCodec quiet;
};

// TEST_P needs both bases: the fixture for its quiet member and WithParamInterface for GetParam().
class StunVectorTest : public StunLibTest, public ::testing::WithParamInterface<VectorCase>
{
};

TEST_F(StunLibTest, LongTermKeyIsTheVectorKey)
{
  // Checked on its own so that a wrong key derivation shows up here and not merely as an HMAC
  // mismatch. The expected text goes through fromHex and hex again because hex sets a blank
  // between groups of four bytes.
  EXPECT_EQ(hex(longTermKey()), hex(fromHex("e8ca7ad59d5eb0518e312911d2dab2a9")));
}

TEST_P(StunVectorTest, DecodesWithIntegrityAndFingerprint)
{
  const VectorCase &vc = GetParam();
  Bytes b = readVector(vc.file);
  // An empty vector would make b.size() - 8 below wrap around to a huge length, so the test stops
  // here.
  ASSERT_FALSE(b.empty());
  StunMessage m;
  ASSERT_TRUE(decodeVerified(b, vc, &m)) << hex(b);
  ASSERT_TRUE(m.hasMessageIntegrity);
  EXPECT_EQ(hex(m.integrity, STUN_HMAC_SIZE), hex(fromHex(vc.hmac)));
  if (vc.fingerprint) {
    Bytes want = fromHex(vc.fingerprint);
    // FINGERPRINT is the last attribute and takes 8 bytes, 4 of header and 4 of value. The
    // checksum covers what stands before it, and the function returns the value in the form sent
    // on the wire.
    uint32_t fp = stunlib_calculateFingerprint(b.data(), b.size() - 8);
    // Splits the number into network byte order, the order in which the expected hex is written.
    uint8_t got[4] = {(uint8_t)(fp >> 24), (uint8_t)(fp >> 16), (uint8_t)(fp >> 8), (uint8_t)fp};
    EXPECT_EQ(hex(got, 4), hex(want));
  }
  // The wrong credential fails.
  StunMessage other;
  EXPECT_FALSE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &other, nullptr, "wrong", false, false));
}

// Each single-bit change must fail somewhere: in parsing, in the fingerprint or in the HMAC. The
// long-term vector has no FINGERPRINT, so there parsing and checkIntegrity must catch all of them
// between them.
TEST_P(StunVectorTest, EveryFlippedBitIsCaught)
{
  const VectorCase &vc = GetParam();
  Bytes b = readVector(vc.file);
  ASSERT_FALSE(b.empty());
  for (size_t bit = 0; bit < b.size() * 8; bit++) {
    Bytes flipped = b;
    // Bit 13, for example, is byte 1 with mask 1 << 5, that is 0x20. A fresh copy per round keeps
    // it to one flipped bit.
    flipped[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    StunMessage m;
    EXPECT_FALSE(decodeVerified(flipped, vc, &m)) << "bit " << bit << " of " << vc.file;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc5769, StunVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto &info) {
                           std::string n = info.param.file;
                           std::string out;
                           // gtest accepts only letters, digits and underscores in test names.
                           // "rfc5769-sample-request.bin" loses its last four characters and
                           // becomes "rfc5769_sample_request". The cast to unsigned char matters
                           // because isalnum is undefined for negative values.
                           for (char ch : n.substr(0, n.size() - 4))
                             out += isalnum((unsigned char)ch) ? ch : '_';
                           return out;
                         });

TEST_F(StunLibTest, SampleRequestFieldsAndReencoding)
{
  Bytes b = readVector("rfc5769-sample-request.bin");
  StunMessage m;
  ASSERT_TRUE(stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, kShortTermPassword,
                                    false, false));
  EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindRequestMsg);
  EXPECT_EQ(hex(m.msgHdr.id.octet, 12), hex(fromHex("b7e7a701bc34d686fa87dfae")));
  EXPECT_EQ(std::string(m.software.value, m.software.length), "STUN test client");
  EXPECT_EQ(m.priority, 0x6e0001ffu);
  EXPECT_TRUE(m.hasControlled);
  EXPECT_EQ(m.controlled, 0x932ff9b151263b36ull);
  // The text has 9 characters and is followed by 3 pad bytes on the wire. The decoded length must
  // count only the 9.
  EXPECT_EQ(std::string(m.username.value, m.username.length), "evtj:h6vY");

  // The same fields, encoded again, give the same bytes (USERNAME is padded with blanks).
  StunMessage e;
  // The has... flags decide which attributes are encoded, so a record left uninitialised could add
  // random ones. Every hand-built record here is zeroed first for that reason.
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = m.msgHdr.msgType;
  e.msgHdr.id = m.msgHdr.id;
  ASSERT_TRUE(stunlib_addSoftware(&e, "STUN test client", ' '));
  e.hasPriority = true;
  e.priority = m.priority;
  e.hasControlled = true;
  e.controlled = m.controlled;
  ASSERT_TRUE(stunlib_addUserName(&e, "evtj:h6vY", ' '));
  Bytes out(512);
  // strlen leaves out the terminating NUL; with sizeof it would become part of the HMAC key and
  // change MESSAGE-INTEGRITY.
  uint32_t len = stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(),
                                       (const uint8_t *)kShortTermPassword,
                                       (uint32_t)strlen(kShortTermPassword), false, false);
  out.resize(len);
  // Equal bytes also pin the encoder's attribute order, the pad character, the HMAC and the
  // fingerprint, not just the field values.
  EXPECT_EQ(hex(out), hex(b));
}

struct ResponseCase {
  const char *file;
  StunAddress mapped;
};

TEST_F(StunLibTest, SampleResponsesMappedAddressAndReencoding)
{
  StunAddress v4 = ipv4("192.0.2.1", 32853);
  StunAddress v6;
  memset(&v6, 0, sizeof(v6));
  v6.familyType = STUN_ADDR_IPv6Family;
  v6.port = 32853;
  // The address is held as four 32-bit words, most significant first, without any XOR applied. The
  // encoder and decoder do the XOR.
  v6.addr.v6[0] = 0x20010db8;
  v6.addr.v6[1] = 0x12345678;
  v6.addr.v6[2] = 0x00112233;
  v6.addr.v6[3] = 0x44556677;
  const ResponseCase cases[] = {{"rfc5769-sample-ipv4-response.bin", v4},
                                {"rfc5769-sample-ipv6-response.bin", v6}};
  for (const auto &rc : cases) {
    SCOPED_TRACE(rc.file);
    Bytes b = readVector(rc.file);
    StunMessage m;
    ASSERT_TRUE(stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, kShortTermPassword,
                                      false, false));
    EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindResponseMsg);
    ASSERT_TRUE(m.hasXorMappedAddress);
    EXPECT_EQ(stunlib_compareAddr(&m.xorMappedAddress, &rc.mapped), 0);
    EXPECT_EQ(std::string(m.software.value, m.software.length), "test vector");

    StunMessage e;
    memset(&e, 0, sizeof(e));
    e.msgHdr.msgType = STUN_MSG_BindResponseMsg;
    // The transaction ID is covered by the HMAC and is also part of the XOR mask for IPv6
    // addresses, so the bytes can match only with the vector's own ID.
    e.msgHdr.id = m.msgHdr.id;
    ASSERT_TRUE(stunlib_addSoftware(&e, "test vector", ' '));
    e.hasXorMappedAddress = true;
    e.xorMappedAddress = rc.mapped;
    Bytes out(512);
    uint32_t len = stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(),
                                         (const uint8_t *)kShortTermPassword,
                                         (uint32_t)strlen(kShortTermPassword), false, false);
    out.resize(len);
    EXPECT_EQ(hex(out), hex(b));
  }
}

TEST_F(StunLibTest, LongTermRequestReencodesUpToItsIntegrity)
{
  Bytes b = readVector("rfc5769-sample-request-long-term-auth.bin");
  StunMessage m;
  // No password is given, so this call does not verify the HMAC. The vector test above does that
  // with the MD5 key.
  ASSERT_TRUE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, nullptr, false, false));
  EXPECT_EQ(std::string(m.username.value, m.username.length), kLongTermUser);
  EXPECT_EQ(std::string(m.nonce.value, m.nonce.length), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(std::string(m.realm.value, m.realm.length), kLongTermRealm);

  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  e.msgHdr.id = m.msgHdr.id;
  // This vector pads with zero bytes, unlike the short-term ones. The user name has 18 bytes and
  // gets 2 of them, the realm has 11 and gets 1, and the nonce has 28 and needs none.
  ASSERT_TRUE(stunlib_addUserName(&e, kLongTermUser, '\0'));
  ASSERT_TRUE(stunlib_addNonce(&e, "f//499k954d6OL34oL9FSTvy64sA", '\0'));
  ASSERT_TRUE(stunlib_addRealm(&e, kLongTermRealm, '\0'));
  Bytes key = longTermKey();
  Bytes out(512);
  uint32_t len = stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(), key.data(),
                                       (uint32_t)key.size(), false, false);
  out.resize(len);
  // Our Binding requests always end with a FINGERPRINT, which the vector lacks: the bytes
  // agree up to and including MESSAGE-INTEGRITY, and the length counts 8 more.
  ASSERT_EQ(out.size(), b.size() + 8);
  EXPECT_EQ(headerLength(out), headerLength(b) + 8);
  // Starts at byte 4 to skip the type and the length, since the length differs by 8. The HMAC
  // still agrees because STUN computes it with a length that ends at MESSAGE-INTEGRITY, whatever
  // follows.
  EXPECT_EQ(hex(Bytes(out.begin() + 4, out.begin() + (long)b.size())),
            hex(Bytes(b.begin() + 4, b.end())));
  EXPECT_EQ(attributeTypes(out).back(), STUN_ATTR_FingerPrint);
}

TEST_F(StunLibTest, Sha256VectorDecodesWithItsNewAttributesListedAsUnknown)
{
  Bytes b = readVector("rfc8489-sample-request-long-term-auth-sha256.bin");
  StunMessage m;
  StunUnknownList unknown;
  ASSERT_TRUE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, &unknown, nullptr, false, false));
  // Both types are below 0x8000, the range a receiver must understand. Decoding still succeeds and
  // only reports them, so the caller has to look at the list.
  ASSERT_EQ(unknown.numAttributes, 2);
  EXPECT_EQ(unknown.attrType[0], 0x001E); // USERHASH
  EXPECT_EQ(unknown.attrType[1], 0x001C); // MESSAGE-INTEGRITY-SHA256
  // 41 is not a multiple of 4, so this also shows that the 3 pad bytes are not counted.
  EXPECT_EQ(m.nonce.length, 41);
  // The SHA-256 attribute must not set the flag that stands for the older MESSAGE-INTEGRITY.
  EXPECT_FALSE(m.hasMessageIntegrity);
}

TEST_F(StunLibTest, IceCheckLayoutAndPassword)
{
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&e.msgHdr.id, 0x11223344, 1);
  ASSERT_TRUE(stunlib_addUserName(&e, "abcd:efgh", ' '));
  e.hasPriority = true;
  e.priority = 0x6e7f1eff;
  e.hasControlling = true;
  e.controlling = 0x0102030405060708ull;
  e.hasUseCandidate = true;
  Bytes out(512);
  uint32_t len = stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(),
                                       (const uint8_t *)"pass", 4, false, false);
  ASSERT_GT(len, 0u);
  out.resize(len);
  // The order is the encoder's own and not that of the assignments: the user name was set first,
  // yet PRIORITY precedes it. MESSAGE-INTEGRITY and FINGERPRINT have to close the message in this
  // order.
  std::vector<uint16_t> want = {STUN_ATTR_Priority,         STUN_ATTR_Username,
                                STUN_ATTR_ICEControlling,   STUN_ATTR_UseCandidate,
                                STUN_ATTR_MessageIntegrity, STUN_ATTR_FingerPrint};
  EXPECT_EQ(attributeTypes(out), want);
  // FINGERPRINT is the last attribute and is included in the length; only the 20-byte header is
  // not.
  EXPECT_EQ(headerLength(out), len - STUN_HEADER_SIZE);

  StunMessage d;
  EXPECT_TRUE(stunlib_DecodeMessage(out.data(), len, &d, nullptr, "pass", false, false));
  EXPECT_TRUE(d.hasUseCandidate);
  EXPECT_EQ(d.controlling, e.controlling);
  // The password differs in the case of one letter, enough to change the HMAC.
  EXPECT_FALSE(stunlib_DecodeMessage(out.data(), len, &d, nullptr, "pasS", false, false));
  EXPECT_FALSE(stunlib_DecodeMessage(out.data(), len, &d, nullptr, "", false, false));
}

TEST_F(StunLibTest, IndicationsAndMsTurnCarryNoFingerprint)
{
  // Send and Data indications go without a FINGERPRINT while a Binding indication keeps it, so
  // being an indication does not decide it. The same Allocate request appears in both modes to
  // show the effect of MS-TURN alone.
  struct {
    uint16_t type;
    bool msTurn;
    bool fingerprint;
  } cases[] = {
      {STUN_MSG_SendIndicationMsg, false, false}, {STUN_MSG_DataIndicationMsg, false, false},
      {STUN_MSG_BindIndicationMsg, false, true},  {STUN_MSG_AllocateRequestMsg, false, true},
      {STUN_MSG_AllocateRequestMsg, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    StunMessage e;
    memset(&e, 0, sizeof(e));
    e.msgHdr.msgType = c.type;
    // Gives each message an attribute of its own, so that back() below has an element to return
    // when no FINGERPRINT is written.
    e.hasLifetime = true;
    e.lifetime = 600;
    Bytes out(256);
    uint32_t len =
        stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(), nullptr, 0, false, c.msTurn);
    out.resize(len);
    bool hasFp = attributeTypes(out).back() == STUN_ATTR_FingerPrint;
    EXPECT_EQ(hasFp, c.fingerprint);
  }
}

TEST_F(StunLibTest, PaddingOfTextsAndData)
{
  // "alice" takes 4 + 5 + 3 = 12 bytes with its padding, and 4 + 5 = 9 in MS-TURN mode, where
  // texts are not padded.
  struct {
    bool msTurn;
    uint32_t wantUserBytes;
  } cases[] = {{false, 12}, {true, 9}};
  for (const auto &c : cases) {
    StunMessage e;
    memset(&e, 0, sizeof(e));
    e.msgHdr.msgType = STUN_MSG_AllocateRequestMsg;
    ASSERT_TRUE(stunlib_addUserName(&e, "alice", 'z'));
    Bytes out(256);
    uint32_t len =
        stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(), nullptr, 0, false, c.msTurn);
    // The standard message is 20 + 12 + 8 = 40 bytes, so 40 - 20 - 8 leaves 12. In MS-TURN mode
    // there is no FINGERPRINT to take off.
    uint32_t fp = c.msTurn ? 0 : 8;
    EXPECT_EQ(len - STUN_HEADER_SIZE - fp, c.wantUserBytes) << "msTurn " << c.msTurn;
    EXPECT_EQ(out[STUN_HEADER_SIZE + 3], 5); // true length
    if (!c.msTurn) {
      // The pad starts 9 bytes into the attribute, after 4 bytes of header and 5 of text, and
      // repeats the character given to addUserName.
      EXPECT_EQ(hex(&out[STUN_HEADER_SIZE + 9], 3), "7a7a7a");
    }
  }

  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_SendIndicationMsg;
  const uint8_t data[3] = {1, 2, 3};
  e.hasData = true;
  e.data.dataLen = 3;
  e.data.pData = data;
  Bytes out(64);
  uint32_t len =
      stunlib_EncodeMessage(&e, out.data(), (uint32_t)out.size(), nullptr, 0, false, false);
  // The attribute takes 4 + 3 + 1 bytes, and a Send indication has no FINGERPRINT after it. The
  // pad byte of DATA is ff, which the caller does not choose.
  ASSERT_EQ(len, STUN_HEADER_SIZE + 8u);
  EXPECT_EQ(hex(&out[STUN_HEADER_SIZE], 8), "00130003 010203ff");
}

TEST_F(StunLibTest, DataAlreadyInPlaceEncodesLikeCopiedData)
{
  Bytes payload(100);
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = (uint8_t)(i * 7);
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_SendIndicationMsg;
  stunlib_createTransId(&e.msgHdr.id, 42, 0);
  e.xorPeerAddrEntries = 1;
  e.xorPeerAddress[0] = ipv4("10.1.2.3", 5004);
  e.hasData = true;
  e.data.dataLen = (uint32_t)payload.size();
  e.data.pData = payload.data();
  Bytes copied(256);
  uint32_t len1 = stunlib_EncodeMessage(&e, copied.data(), 256, nullptr, 0, false, false);
  ASSERT_EQ(len1, 136u); // header 20, peer 12, DATA header 4, data 100

  Bytes inPlace(256);
  // 36 is 20 for the header, 12 for the peer address and 4 for the DATA header, the place to which
  // the encoder would copy the payload. A change to what precedes DATA moves this offset.
  memcpy(&inPlace[36], payload.data(), payload.size());
  // A null pData with a non-zero dataLen tells the encoder that the payload is already in the
  // output buffer, so it writes only what surrounds it.
  e.data.pData = nullptr;
  uint32_t len2 = stunlib_EncodeMessage(&e, inPlace.data(), 256, nullptr, 0, false, false);
  ASSERT_EQ(len2, len1);
  EXPECT_EQ(hex(inPlace.data(), len2), hex(copied.data(), len1));

  StunMessage d;
  ASSERT_TRUE(stunlib_DecodeMessage(inPlace.data(), len2, &d, nullptr, nullptr, false, false));
  ASSERT_TRUE(d.hasData);
  EXPECT_EQ(d.data.offset, 36u);
  // The decoder does not copy DATA: pData points into the input and offset counts from the start
  // of the message. The buffer must therefore outlive the use of the record.
  EXPECT_EQ(d.data.pData, inPlace.data() + 36);
  EXPECT_EQ(stunlib_compareAddr(&d.xorPeerAddress[0], &e.xorPeerAddress[0]), 0);
}

TEST_F(StunLibTest, EncoderNeverWritesPastTheBuffer)
{
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_AllocateRequestMsg;
  ASSERT_TRUE(stunlib_addUserName(&e, "user", ' '));
  ASSERT_TRUE(stunlib_addRealm(&e, "realm", ' '));
  ASSERT_TRUE(stunlib_addNonce(&e, "nonce-nonce", ' '));
  stunlib_addRequestedTransport(&e, STUN_REQ_TRANSPORT_UDP);
  e.xorPeerAddrEntries = 2;
  e.xorPeerAddress[0] = ipv4("1.2.3.4", 1);
  e.xorPeerAddress[1] = ipv4("5.6.7.8", 2);
  uint8_t key[16] = {1};
  Bytes full(512);
  uint32_t need = stunlib_EncodeMessage(&e, full.data(), 512, key, 16, false, false);
  ASSERT_GT(need, 0u);
  // Tries each size that is too small, so the limit is hit inside every attribute and between
  // them. Size 0 still gets a one-byte block, because data() of an empty vector may be null.
  for (uint32_t size = 0; size < need; size++) {
    Bytes exact(size ? size : 1); // heap block of exactly the given size for the sanitizer
    EXPECT_EQ(stunlib_EncodeMessage(&e, exact.data(), size, key, 16, false, false), 0u) << size;
  }
  Bytes exact(need);
  // The exact size must be enough, so the encoder may not ask for spare room.
  EXPECT_EQ(stunlib_EncodeMessage(&e, exact.data(), need, key, 16, false, false), need);
  EXPECT_EQ(hex(exact), hex(full.data(), need));
}

// Hand-made messages: header, then attributes given as hex.
Bytes message(uint16_t type, const std::string &attrHex, int lengthAdjust = 0)
{
  Bytes attrs = fromHex(attrHex);
  Bytes b = {(uint8_t)(type >> 8), (uint8_t)type, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 12; i++)
    b.push_back((uint8_t)i);
  // Computed as int so that a negative adjustment works. LIFETIME has 8 bytes: +4 claims 12 that
  // are not there, while -4 on 12 bytes claims 8 and leaves 4 over.
  uint16_t len = (uint16_t)((int)attrs.size() + lengthAdjust);
  b[2] = (uint8_t)(len >> 8);
  b[3] = (uint8_t)len;
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

TEST_F(StunLibTest, MalformedMessagesAreRejected)
{
  // Type 0x000d, length 4, value 0x258, which is 600 seconds.
  const std::string lifetime = "000d0004 00000258";
  struct {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"length beyond the buffer", message(0x0003, lifetime, 4)},
      {"attributes end short of the length", message(0x0003, lifetime + "0000", 0)},
      {"attribute overruns the length", message(0x0003, "000d0008 00000258", 0)},
      {"value shorter than its type", message(0x0003, "000d0002 02580000", 0)},
      {"last attribute without its padding", message(0x0003, "00060005 616c696365", 0)},
      {"unknown address family", message(0x0101, "00200008 0003a147 e112a643", 0)},
      {"IPv6 family with an IPv4 length", message(0x0101, "00200008 0002a147 e112a643", 0)},
      {"MS-TURN cookie of the wrong length", message(0x0003, "000f0008 72c64bc6 00000000", 0)},
      {"fingerprint that does not match", message(0x0001, "80280004 00000000", 0)},
      {"short header", Bytes{0x00, 0x01, 0x00}},
      {"bytes after the message", message(0x0003, lifetime + "00000000", -4)},
      {"attribute after MESSAGE-INTEGRITY",
       message(0x0001, "00080014" + std::string(40, '0') + lifetime, 0)},
      {"MESSAGE-INTEGRITY of the wrong size",
       message(0x0001, "00080018" + std::string(48, '0'), 0)},
  };
  // No password is passed, so the HMAC rows fail through position and size alone, not through a
  // wrong HMAC.
  for (const auto &c : cases) {
    StunMessage m;
    EXPECT_FALSE(stunlib_DecodeMessage(c.bytes.data(), (uint32_t)c.bytes.size(), &m, nullptr,
                                       nullptr, false, false))
        << c.name;
  }
  StunMessage m;
  EXPECT_FALSE(stunlib_DecodeMessage(nullptr, 20, &m, nullptr, nullptr, false, false));
  // The counterpart to the table: the same LIFETIME with a correct length decodes, so the rows
  // above fail because of what was changed in them.
  Bytes ok = message(0x0003, lifetime, 0);
  EXPECT_TRUE(
      stunlib_DecodeMessage(ok.data(), (uint32_t)ok.size(), &m, nullptr, nullptr, false, false));
  EXPECT_EQ(m.lifetime, 600u);
}

TEST_F(StunLibTest, FingerprintMismatchInvalidatesAnOtherwiseGoodMessage)
{
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  Bytes out = encode(e);
  StunMessage d;
  ASSERT_TRUE(
      stunlib_DecodeMessage(out.data(), (uint32_t)out.size(), &d, nullptr, nullptr, false, false));
  // The last byte belongs to the checksum value, so types, lengths and header stay valid and only
  // the comparison can fail.
  out.back() ^= 1;
  EXPECT_FALSE(
      stunlib_DecodeMessage(out.data(), (uint32_t)out.size(), &d, nullptr, nullptr, false, false));
}

TEST_F(StunLibTest, UnknownAttributes)
{
  // One required type and one optional one (0x8000 and up), each with length 0. The loop adds
  // 0x0040 to 0x0047, which makes nine required types for eight places.
  std::string attrs = "00300000 80300000";
  for (int i = 0; i < 8; i++) {
    char one[16];
    snprintf(one, sizeof(one), "%04x0000", 0x0040 + i);
    attrs += one;
  }
  Bytes b = message(0x0001, attrs);
  StunMessage m;
  StunUnknownList list;
  ASSERT_TRUE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, &list, nullptr, false, false));
  // A full list does not fail the decoding. The last place holds 0x0046, and 0x0047 is dropped
  // without a sign.
  ASSERT_EQ(list.numAttributes, STUN_MAX_UNKNOWN_ATTRIBUTES);
  EXPECT_EQ(list.attrType[0], 0x0030);
  for (int i = 1; i < 8; i++)
    EXPECT_EQ(list.attrType[i], 0x0040 + i - 1); // 0x8030 is optional; the ninth is not listed
}

TEST_F(StunLibTest, PeerAddressesBeyondTheRecordAreRefused)
{
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_CreatePermissionRequestMsg;
  e.xorPeerAddrEntries = STUN_MAX_PEER_ADDR;
  for (int i = 0; i < STUN_MAX_PEER_ADDR; i++)
    e.xorPeerAddress[i] = ipv4("192.168.0.1", (uint16_t)(1000 + i));
  Bytes ten = encode(e);
  StunMessage d;
  ASSERT_TRUE(
      stunlib_DecodeMessage(ten.data(), (uint32_t)ten.size(), &d, nullptr, nullptr, false, false));
  EXPECT_EQ(d.xorPeerAddrEntries, (uint32_t)STUN_MAX_PEER_ADDR);
  EXPECT_EQ(d.xorPeerAddress[9].port, 1009);

  // An eleventh XOR-PEER-ADDRESS (built by hand: the encoder refuses it too).
  std::string attrs;
  // The <= makes one attribute more than the record has places for.
  for (int i = 0; i <= STUN_MAX_PEER_ADDR; i++)
    attrs += "00120008 0001a147 e112a643";
  Bytes eleven = message(STUN_MSG_CreatePermissionRequestMsg, attrs);
  // The whole message is refused; the surplus address is not just left out.
  EXPECT_FALSE(stunlib_DecodeMessage(eleven.data(), (uint32_t)eleven.size(), &d, nullptr, nullptr,
                                     false, false));
  e.xorPeerAddrEntries = STUN_MAX_PEER_ADDR + 1;
  Bytes out(1024);
  // 1024 bytes would be ample for eleven addresses of 12 bytes each, so the 0 comes from the count
  // and not from lack of room. The array has no eleventh element to read.
  EXPECT_EQ(stunlib_EncodeMessage(&e, out.data(), 1024, nullptr, 0, false, false), 0u);
}

TEST_F(StunLibTest, OversizedTextsAreRefusedNotCut)
{
  std::string longText(STUN_MAX_STRING + 4, 'n');
  std::string hexText;
  for (char ch : longText) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", (unsigned char)ch);
    hexText += two;
  }
  char head[16];
  // Builds the attribute header as hex: type 0x0015, NONCE, and the text length in four digits.
  snprintf(head, sizeof(head), "0015%04zx", longText.size());
  Bytes b = message(0x0113, head + hexText);
  StunMessage m;
  EXPECT_FALSE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, nullptr, false, false));

  EXPECT_FALSE(stunlib_addUserName(&m, std::string(STUN_MAX_USERNAME + 1, 'u').c_str(), ' '));
  // The limit itself is allowed and one character more is not, which pins the comparison from both
  // sides.
  EXPECT_TRUE(stunlib_addUserName(&m, std::string(STUN_MAX_USERNAME, 'u').c_str(), ' '));
  EXPECT_FALSE(stunlib_addRealm(&m, std::string(STUN_MAX_REALM + 1, 'r').c_str(), ' '));
  EXPECT_FALSE(stunlib_addNonce(&m, longText.c_str(), ' '));
}

TEST_F(StunLibTest, ReceivedUnknownAttributesValue)
{
  Bytes three = message(0x0111, "000a0006 00300031 00320000");
  StunMessage m;
  ASSERT_TRUE(stunlib_DecodeMessage(three.data(), (uint32_t)three.size(), &m, nullptr, nullptr,
                                    false, false));
  ASSERT_TRUE(m.hasUnknownAttributes);
  // The length 6 holds three 16-bit types; the trailing 0000 is padding and must not count as a
  // fourth.
  EXPECT_EQ(m.unknownAttributes.numAttributes, 3);
  EXPECT_EQ(m.unknownAttributes.attrType[2], 0x0032);
  // Re-encoded: an odd count gets a 16-bit 0 that the length does not count.
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = 0x0111;
  e.msgHdr.id = m.msgHdr.id;
  e.hasUnknownAttributes = true;
  e.unknownAttributes = m.unknownAttributes;
  Bytes out = encode(e);
  EXPECT_EQ(hex(&out[STUN_HEADER_SIZE], 12), hex(&three[STUN_HEADER_SIZE], 12));

  // Length 0x12 is 18 bytes, nine types, one more than the record holds. A received list that is
  // too long fails the decoding, unlike the list of unknown attributes that the decoder gathers
  // itself.
  Bytes nine = message(0x0111, "000a0012 00300031 00320033 00340035 00360037 00380000");
  EXPECT_FALSE(stunlib_DecodeMessage(nine.data(), (uint32_t)nine.size(), &m, nullptr, nullptr,
                                     false, false));
}

TEST_F(StunLibTest, ErrorCodeAndMsTurnAddresses)
{
  StunMessage e;
  memset(&e, 0, sizeof(e));
  e.msgHdr.msgType = STUN_MSG_AllocateErrorResponseMsg;
  setError(e, 438, "Stale Nonce");
  Bytes out = encode(e);
  // The length counts the padding: 4 + 11 + 1.
  EXPECT_EQ(hex(&out[STUN_HEADER_SIZE], 8), "00090010 00000426");
  StunMessage d;
  ASSERT_TRUE(
      stunlib_DecodeMessage(out.data(), (uint32_t)out.size(), &d, nullptr, nullptr, false, false));
  // The wire format splits 438 into class 4 and number 38, which is 0x26, hence the 0426 above.
  EXPECT_EQ(d.errorCode.errorClass * 100 + d.errorCode.number, 438);

  // In MS-TURN mode MAPPED-ADDRESS is an XOR address stored as the relayed address, and
  // XOR-PEER-ADDRESS is a plain one.
  Bytes ms = message(0x0103, "00010008 0001a147 e112a643 00120008 00010050 0a000001");
  ASSERT_TRUE(
      stunlib_DecodeMessage(ms.data(), (uint32_t)ms.size(), &d, nullptr, nullptr, false, true));
  ASSERT_TRUE(d.hasXorRelayAddress);
  // XOR with the cookie 2112a442 restores the address: a147 ^ 2112 = 8055, port 32853, and
  // e112a643 ^ 2112a442 = c0000201.
  StunAddress want = ipv4("192.0.2.1", 32853);
  EXPECT_EQ(stunlib_compareAddr(&d.xorRelayAddress, &want), 0);
  // Here the bytes are taken as they are: 0050 is port 80 and 0a000001 the address, with no XOR.
  StunAddress peer = ipv4("10.0.0.1", 80);
  EXPECT_EQ(stunlib_compareAddr(&d.xorPeerAddress[0], &peer), 0);
}

TEST_F(StunLibTest, RecognisingPackets)
{
  Bytes stun = message(0x0001, "");
  // Starts as true so that the check below shows the function clearing it.
  bool ms = true;
  EXPECT_TRUE(stunlib_isStunMsg(stun.data(), 20, &ms));
  EXPECT_FALSE(ms);
  EXPECT_FALSE(stunlib_isStunMsg(stun.data(), 19, &ms));
  Bytes first40 = stun;
  // The two top bits of a STUN message are 0. 0x40 sets one of them, as the channel numbers of
  // TURN channel data do.
  first40[0] = 0x40;
  EXPECT_FALSE(stunlib_isStunMsg(first40.data(), 20, &ms));
  Bytes badCookie = stun;
  badCookie[7] ^= 1;
  EXPECT_FALSE(stunlib_isStunMsg(badCookie.data(), 20, &ms));

  Bytes msStun = message(0x0003, "000f0004 72c64bc6");
  EXPECT_TRUE(stunlib_isStunMsg(msStun.data(), 28, &ms));
  EXPECT_TRUE(ms);
  // The MS-TURN cookie attribute ends at 20 + 4 + 4 = 28. With 27 bytes the header is still good,
  // so the packet counts as STUN but not as MS-TURN.
  EXPECT_TRUE(stunlib_isStunMsg(msStun.data(), 27, &ms));
  EXPECT_FALSE(ms);

  const uint8_t chan[] = {0x40, 0x01, 0x00, 0x04};
  // The function takes no length, so the caller must make sure that there is data to look at.
  EXPECT_TRUE(stunlib_isTurnChannelData(chan));
  EXPECT_FALSE(stunlib_isTurnChannelData(stun.data()));
  uint8_t hdr[4];
  EXPECT_EQ(stunlib_encodeChannelDataHdr(0x4001, 1200, hdr), 4u);
  uint16_t channel = 0, length = 0;
  EXPECT_EQ(stunlib_decodeChannelDataHdr(&channel, &length, hdr), 4u);
  EXPECT_EQ(channel, 0x4001);
  EXPECT_EQ(length, 1200);
  for (int i = 0; i < 100; i++) {
    uint16_t n = stunlib_newChannelNumber();
    EXPECT_GE(n, STUN_MIN_CHANNEL_NUMBER);
    EXPECT_LE(n, STUN_MAX_CHANNEL_NUMBER);
  }
}

TEST_F(StunLibTest, TransactionIdsKeepAlivesAndTexts)
{
  StunMsgId id;
  stunlib_createTransId(&id, 0x01020304, 7);
  // The first number fills bytes 0 to 3, most significant first, and the 7 lands in byte 5.
  EXPECT_EQ(hex(id.octet, 12), hex(fromHex("010203040007000062636561")));
  char text[STUN_TRANSID_TEXT_SIZE];
  stunlib_transIdToText(&id, text);
  EXPECT_STREQ(text, "0x010203040007000062636561");

  uint8_t buf[20];
  // A keep-alive is a bare 20-byte header, so 19 bytes are too few and the result is 0.
  EXPECT_EQ(stunlib_encodeKeepAliveMsg(false, &id, buf, 19), 0u);
  ASSERT_EQ(stunlib_encodeKeepAliveMsg(true, &id, buf, 20), 20u);
  EXPECT_EQ(hex(buf, 8), "00110000 2112a442");
  StunMessage m;
  ASSERT_TRUE(stunlib_DecodeMessage(buf, 20, &m, nullptr, nullptr, false, false));
  EXPECT_EQ(memcmp(m.msgHdr.id.octet, id.octet, 12), 0);

  struct {
    const char *text;
    bool ok;
    uint32_t value;
  } ips[] = {{"192.168.1.2", true, 3232235778u},
             {"10.0.0.1:3478", true, 0x0a000001},
             {"256.1.1.1", false, 0},
             {"1.2.3", false, 0},
             {"1.2.3.4.5", false, 0},
             {"a.b.c.d", false, 0},
             {"", false, 0},
             {"1.2.3.4x", false, 0}};
  for (const auto &c : ips) {
    uint32_t v = 0;
    EXPECT_EQ(stunlib_textToIpv4(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // 16 bytes hold the longest text, four three-digit octets with three dots, and its NUL.
  char ip[16];
  stunlib_ipv4ToText(3232235778u, ip, sizeof(ip));
  EXPECT_STREQ(ip, "192.168.1.2");
  EXPECT_STREQ(stunlib_msgTypeToString(0x0016), "STUN_MSG_SendInd");
  EXPECT_STREQ(stunlib_msgTypeToString(0x0115), "DataIndication");
  EXPECT_STREQ(stunlib_msgTypeToString(0x0002), "???");
}

TEST_F(StunLibTest, AddressOrder)
{
  StunAddress a = ipv4("10.0.0.1", 5000);
  StunAddress b = ipv4("10.0.0.2", 5000);
  StunAddress c = ipv4("10.0.0.1", 5001);
  StunAddress v6;
  memset(&v6, 0, sizeof(v6));
  v6.familyType = STUN_ADDR_IPv6Family;
  EXPECT_EQ(stunlib_compareAddr(&a, &a), 0);
  EXPECT_LT(stunlib_compareAddr(&a, &b), 0);
  EXPECT_GT(stunlib_compareAddr(&b, &a), 0);
  EXPECT_LT(stunlib_compareAddr(&b, &c), 0);  // port before address
  // The zeroed v6 has port 0, below 5000, so it would order first if the port were compared before
  // the family.
  EXPECT_LT(stunlib_compareAddr(&a, &v6), 0); // family first
  // Address words are signed: the top bit set orders first.
  StunAddress high = ipv4("128.0.0.1", 5000), top = ipv4("255.255.255.255", 5000);
  // As a signed word 0x80000001 is -2147483647, which lies below 0x0a000001. An unsigned
  // comparison would turn this around.
  EXPECT_LT(stunlib_compareAddr(&high, &a), 0);
  EXPECT_GT(stunlib_compareAddr(&a, &high), 0);
  EXPECT_LT(stunlib_compareAddr(&top, &a), 0);
  EXPECT_LT(stunlib_compareAddr(&high, &top), 0);
  // Copied while v6 is still zero apart from its family, so that after the two assignments the
  // addresses differ only in their first word.
  StunAddress v6high = v6;
  v6high.addr.v6[0] = 0xfe800000u;
  v6.addr.v6[0] = 0x20010db8u;
  EXPECT_LT(stunlib_compareAddr(&v6high, &v6), 0);
  EXPECT_GT(stunlib_compareAddr(&v6, &v6high), 0);
  // Null orders before any address and equals null, which keeps the order consistent when the
  // arguments are swapped.
  EXPECT_LT(stunlib_compareAddr(nullptr, &a), 0);
  EXPECT_GT(stunlib_compareAddr(&a, nullptr), 0);
  EXPECT_EQ(stunlib_compareAddr(nullptr, nullptr), 0);
}

// Global because the print callback has no argument through which a test could pass its own
// buffer. It only grows, so a test must clear it before it looks.
std::string g_printed;
void capture(const char *pFormat, va_list args)
{
  char line[1024];
  // Limits one call to 1023 characters; anything longer is cut in the captured text.
  vsnprintf(line, sizeof(line), pFormat, args);
  g_printed += line;
}

// Uses TEST and not the fixture because it installs its own print function.
TEST(StunLibLog, IntegrityFailureNamesNoKeyAndVerboseDumpsRun)
{
  stunlib_setPrintFunc(capture);
  g_printed.clear();
  Bytes b = readVector("rfc5769-sample-request.bin");
  StunMessage m;
  const char secret[] = "Secret-Ice-Password";
  EXPECT_FALSE(
      stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, secret, false, false));
  EXPECT_NE(g_printed.find("Integrity Failed"), std::string::npos) << g_printed;
  EXPECT_EQ(g_printed.find(secret), std::string::npos) << g_printed;

  // Drops the output of the failed decoding, so the finds below can only match what the verbose
  // call prints.
  g_printed.clear();
  EXPECT_TRUE(stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, kShortTermPassword,
                                    true, false));
  EXPECT_NE(g_printed.find("STUN_parse, message parsed"), std::string::npos);
  EXPECT_NE(g_printed.find("evtj:h6vY"), std::string::npos);
  Bytes out(512);
  EXPECT_GT(stunlib_EncodeMessage(&m, out.data(), 512, nullptr, 0, true, false), 0u);
  // Takes capture out again, as the print function is shared by the whole library. The checks
  // above are EXPECTs, so a failure still reaches this line; an ASSERT would return early and
  // leave capture installed.
  stunlib_setPrintFunc(nullptr);
}

} // namespace
