// SDES keys against libsrtp2: keys we make and offer, and keys we read from a peer's
// a=crypto line, drive an SRTP protect/unprotect round trip in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <srtp2/srtp.h>
#include <string>
#include <vector>

#include "sipmedialib.h"

namespace
{

// Proves that SDES keys survive the trip through SDP text by using them in libsrtp2. side makes
// media lines with fresh keys, offerText writes them as SDP, and readRemote decodes that text into
// the profiles the far end would hold. masterKey joins key and salt, and roundTrip protects with
// one side's key and unprotects with the other's, which succeeds only if both match. The library
// must be initialised before any session is created, which this environment does around the whole
// run.
class SrtpEnv : public ::testing::Environment
{
public:
  void SetUp() override { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
  void TearDown() override { srtp_shutdown(); }
};

// Registered by a static initialiser, so it is in place before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new SrtpEnv);

void setPolicy(srtp_policy_t *p, uint32_t suite, bool inbound, std::vector<uint8_t> &key)
{
  // Zeroing also clears the next pointer, so the policy list ends after this one entry.
  memset(p, 0, sizeof *p);
  switch (suite) {
  case SDES_SUITE_AES_CM_128_HMAC_SHA1_32:
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p->rtp);
    break;
  case SDES_SUITE_AES_CM_256_HMAC_SHA1_80:
    srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p->rtp);
    break;
  // Covers the 128-bit suite with the 80-bit tag and any value not listed above.
  default:
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p->rtp);
    break;
  }
  srtp_crypto_policy_set_rtcp_default(&p->rtcp);
  // A wildcard for the direction, so the receiver accepts the test's SSRC without being told it.
  p->ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  // Only the pointer is stored, so the vector must stay alive and unresized until srtp_create has
  // run.
  p->key = key.data();
  p->window_size = 128;
}

// libsrtp2 takes the salt directly after the key in one buffer: 16 + 14 = 30 bytes for AES-128, 32
// + 14 = 46 for AES-256.
std::vector<uint8_t> masterKey(const SdesKey &k)
{
  std::vector<uint8_t> v(k.key, k.key + k.keyLen);
  v.insert(v.end(), k.salt, k.salt + k.saltLen);
  return v;
}

// Protects packets with one key and unprotects them with the other.
void roundTrip(uint32_t suite, std::vector<uint8_t> sendKey, std::vector<uint8_t> recvKey)
{
  srtp_policy_t tx, rx;
  setPolicy(&tx, suite, false, sendKey);
  setPolicy(&rx, suite, true, recvKey);
  srtp_t sender = nullptr, receiver = nullptr;
  ASSERT_EQ(srtp_create(&sender, &tx), srtp_err_status_ok);
  ASSERT_EQ(srtp_create(&receiver, &rx), srtp_err_status_ok);
  for (uint16_t seq = 1; seq <= 5; seq++) {
    // srtp_protect appends its tag in place, hence the spare trailer room. 0x80 is RTP version 2,
    // and the next byte is payload type 0.
    uint8_t pkt[12 + 160 + SRTP_MAX_TRAILER_LEN] = {0x80, 0x00};
    // The sequence number is big-endian and must differ for each packet, or the replay check would
    // refuse it.
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq);
    pkt[11] = 0x42; // SSRC
    for (int i = 0; i < 160; i++)
      pkt[12 + i] = static_cast<uint8_t>(i * seq);
    std::vector<uint8_t> plain(pkt, pkt + 172);
    int len = 172;
    ASSERT_EQ(srtp_protect(sender, pkt, &len), srtp_err_status_ok);
    // The tag makes the packet longer: 172 becomes 182 with an 80-bit tag and 176 with a 32-bit
    // one.
    EXPECT_GT(len, 172);
    // Only the payload is compared, because SRTP leaves the 12-byte header readable.
    EXPECT_NE(memcmp(pkt + 12, plain.data() + 12, 160), 0);
    ASSERT_EQ(srtp_unprotect(receiver, pkt, &len), srtp_err_status_ok);
    ASSERT_EQ(len, 172);
    EXPECT_EQ(memcmp(pkt, plain.data(), 172), 0);
  }
  srtp_dealloc(sender);
  srtp_dealloc(receiver);
}

std::string offerText(SML_MEDIA_LINES *s)
{
  auto m = std::make_unique<SdpMsg>();
  SML_sdpFromMediaLines(m.get(), s, 1, 1, 1000000, false, 0, true, false, false, false, nullptr,
                        nullptr, nullptr, 0);
  auto body = std::make_unique<SIP_BODY>();
  EXPECT_TRUE(SML_encodeSdpBody(body.get(), m.get()));
  return std::string(SipBody_text(body.get()), body->length);
}

std::unique_ptr<SML_MEDIA_LINES> side(const char *ip, bool with256)
{
  auto s = std::make_unique<SML_MEDIA_LINES>();
  SML_initMediaLines(s.get());
  NetAddr_initFromIPv4String(&s->sessionAddr, ip, -1, NET_PROTO_UDP);
  int a = SML_addAudioMediaLine(s.get(), true, true, nullptr, false);
  SdpPayload *p = &s->lines[a].payloads[s->lines[a].payloadCount++];
  SdpPayload_setStatic(p, 0);
  p->inUse = 1;
  NetAddr_initFromIPv4String(&s->lines[a].rtpAddr, ip, 5000, NET_PROTO_UDP);
  // Runs after the audio line is added; the tests read that line's keys from crypto[0].
  SML_initCrypto(s.get(), with256, false);
  return s;
}

// What the far end reads out of a text: its remote profiles of line 0.
SdesCryptoSet readRemote(const std::string &text)
{
  auto m = std::make_unique<SdpMsg>();
  EXPECT_GT(SdpMsg_decode(m.get(), text.data(), static_cast<int>(text.size())), 0);
  SdesCryptoSet set;
  SIPMEDIA_MD_getCryptoParams(&set, m.get(), 0);
  return set;
}

TEST(SdesSrtp, OfferAndAnswerKeysWorkBothWays)
{
  for (bool with256 : {false, true}) {
    auto alice = side("10.0.0.1", with256);
    auto bob = side("10.0.0.2", with256);
    SdesCryptoSet atBob = readRemote(offerText(alice.get()));
    SdesCryptoSet atAlice = readRemote(offerText(bob.get()));
    // Allowing the 256-bit suite adds one profile to the offer.
    ASSERT_EQ(atBob.count, with256 ? 2u : 1u);
    for (uint32_t i = 0; i < atBob.count; i++) {
      const SdesProfile &mine = alice->crypto[0].profiles[i];
      const SdesProfile &heard = atBob.profiles[i];
      // Profiles are paired by index, so this confirms that the order survived the text before
      // keys are compared.
      ASSERT_EQ(heard.suite, mine.suite);
      ASSERT_EQ(heard.remoteKeyCount, 1u);
      // Alice protects with her own key, Bob unprotects with what he read from her line.
      roundTrip(mine.suite, masterKey(mine.localKeys[0]), masterKey(heard.remoteKeys[0]));
      // And back.
      roundTrip(mine.suite, masterKey(bob->crypto[0].profiles[i].localKeys[0]),
                masterKey(atAlice.profiles[i].remoteKeys[0]));
    }
  }
}

TEST(SdesSrtp, KeyTextCarriesAWorkingKey)
{
  auto alice = side("10.0.0.1", false);
  SdesCryptoSet atBob = readRemote(offerText(alice.get()));
  SdesProfile &heard = atBob.profiles[0];
  char text[200];
  ASSERT_GT(SML_cryptoKeyText(0, &heard, false, text, sizeof text), 0u);
  SdesProfile fresh{};
  // Suite and key count are set by hand before the parse, which then fills in the key.
  fresh.suite = heard.suite;
  fresh.remoteKeyCount = 1;
  ASSERT_TRUE(SML_cryptoKeyFromText(0, text, &fresh, false));
  // Starts from Alice's own key, so an error in the SDP line, the key text or its parsing would
  // break the round trip.
  roundTrip(heard.suite, masterKey(alice->crypto[0].profiles[0].localKeys[0]),
            masterKey(fresh.remoteKeys[0]));
}

// A peer's line with a 32-bit tag suite: our reading of its key against OpenSSL's Base64.
TEST(SdesSrtp, PeerCryptoLineAgainstReferenceDecoding)
{
  const char *b64 = "t0r0/apkukU7JjjfR0mY8GEimBq4OiPEm9eKSFOx";
  std::string text = std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tester\r\n"
                                 "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
                                 "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") +
                     b64 + "|2^31|7:2\r\n";
  SdesCryptoSet set = readRemote(text);
  ASSERT_EQ(set.count, 1u);
  ASSERT_EQ(set.profiles[0].suite, static_cast<uint32_t>(SDES_SUITE_AES_CM_128_HMAC_SHA1_32));
  ASSERT_EQ(set.profiles[0].remoteKeyCount, 1u);
  // In "|2^31|7:2" the first part is the key lifetime; the second is the MKI, value 7 in 2 bytes.
  EXPECT_EQ(set.profiles[0].remoteKeys[0].mkiValue, 7u);
  EXPECT_EQ(set.profiles[0].remoteKeys[0].mkiLength, 2u);
  std::vector<uint8_t> ref(64);
  int n = EVP_DecodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(b64),
                          static_cast<int>(strlen(b64)));
  // EVP_DecodeBlock yields 3 bytes for every 4 characters and counts padding as data. This text
  // has no padding, so 30 is the true length: 16 of key and 14 of salt.
  ASSERT_EQ(n, 30);
  // Trims the spare room so that the vector comparison covers just those 30 bytes.
  ref.resize(30);
  EXPECT_EQ(masterKey(set.profiles[0].remoteKeys[0]), ref);
  roundTrip(SDES_SUITE_AES_CM_128_HMAC_SHA1_32, ref, masterKey(set.profiles[0].remoteKeys[0]));
}

} // namespace
