// The crypto-settings text and the SRTP elements.
#include <gst/check/gstharness.h>

#include <algorithm>
#include <cstring>

#include "rtp_element_testutil.h"
#include "ruxsrtp.h"

namespace
{

// Checks the crypto-settings text from its parsing up to whole encrypted streams. The first tests
// call the parser directly and look at the record it fills. The later ones give the same kind of
// text to an encoder and a decoder held by Pair, send packets through protect() and unprotect(),
// and read what the decoder posted on its bus with messages(). The texts are built by text() from
// a few fixed keys, so a test can give both sides the same key or different ones. The last test
// decodes a stored stream that the encoder here did not produce.
const std::string kKey128 = "E1F97A0D3E018BE0D64FA32C06DE4139"
                            "0EC675AD498AFEEBB6960B3AABE6";
// 92 hex digits make 46 bytes: a 32-byte key followed by a 14-byte salt. The 128-bit keys have 60
// digits, 16 bytes of key and the same 14 of salt.
const std::string kKey256 = "F0F04914B513F2763A1B1FA130F10E29"
                            "98F6F6E43E4309D1E622A0E332B9F1B6"
                            "3B04803DE51EE7C96823F9A6A9A3";
// Has the same shape as kKey128, so it serves both as a wrong key that still parses and as the new
// key in a rekey.
const std::string kOtherKey128 = "00112233445566778899AABBCCDDEEFF"
                                 "0123456789ABCDEF0123456789AB";

// The parts are joined unchecked, which lets the tests build malformed texts with the same helper.
std::string text(const std::string &suite, const std::string &mki, const std::string &key)
{
  return suite + "|" + mki + "|" + key;
}

// Turns pairs of digits into bytes, so "E1F9" gives 225 and 249. A single digit left at the end is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
Bytes hex(const std::string &s)
{
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

class RuxSrtp : public RtpElementTest
{
};

std::string lower(std::string s)
{
  for (char &c : s)
    c = g_ascii_tolower(c);
  return s;
}

TEST_F(RuxSrtp, CryptoTextsParse)
{
  // The tail is kept apart from the key so that the expected bytes can be computed from the key
  // alone.
  struct Case {
    std::string suite, mki, key, tail;
    guint packetType;
    guint keyBits;
    guint16 tag;
    guint mkiLength, mkiValue;
    const char *method;
  };
  // The MKI part reads as length, then value. The value is hexadecimal, as the last case shows:
  // "MKI:1:A" gives length 1 and value 10. An MKI that cannot be read counts as none instead of
  // failing the whole text.
  const Case cases[] = {
      {"AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128, "", 0, 128, 10, 0, 0,
       "AES CM 128-Bit SHA1 80-bit HMAC"},
      {"AES_CM_128_HMAC_SHA1_32", "MKI:4:1", kKey128, "", 0, 128, 4, 4, 1,
       "AES CM 128-Bit SHA1 32-bit HMAC"},
      {"AES_CM_256_HMAC_SHA1_80", "MKI:0:0", kKey256, "", 0, 256, 10, 0, 0,
       "AES CM 256-Bit SHA1 80-bit HMAC"},
      // Lower-case digits, characters after the key, an unreadable MKI.
      {"AES_CM_128_HMAC_SHA1_80", "none", lower(kKey128), "FF|x", 0, 128, 10, 0, 0,
       "AES CM 128-Bit SHA1 80-bit HMAC"},
      // SRTCP keeps the 80-bit tag under the 32-bit suite.
      {"AES_CM_128_HMAC_SHA1_32", "MKI:1:A", kKey128, "", 1, 128, 10, 1, 10,
       "AES CM 128-Bit SHA1 80-bit HMAC"},
  };
  for (const Case &c : cases) {
    const std::string t = text(c.suite, c.mki, c.key + c.tail);
    SCOPED_TRACE(t);
    RuxSrtpCryptParams p;
    ASSERT_TRUE(rux_srtp_crypt_params_init_from_string(&p, t.c_str(), c.packetType));
    // Leaves out c.tail, so the comparisons below also show that characters after the key change
    // nothing.
    const Bytes keySalt = hex(c.key);
    // For a 128-bit suite this is 128 / 8 + 14 = 30 bytes, for a 256-bit suite 46.
    ASSERT_EQ(keySalt.size(), c.keyBits / 8 + 14);
    EXPECT_EQ(p.packetType, c.packetType);
    EXPECT_EQ(p.keyLength, c.keyBits);
    EXPECT_EQ(p.cipher, guint(SRTP_CIPHER_AES_CM));
    EXPECT_EQ(p.authentication, guint(SRTP_AUTH_HMAC_SHA1));
    EXPECT_EQ(p.tagLength, c.tag);
    EXPECT_EQ(p.mkiLength, c.mkiLength);
    EXPECT_EQ(p.mkiValue, c.mkiValue);
    EXPECT_EQ(0, std::memcmp(p.masterKey, keySalt.data(), c.keyBits / 8));
    EXPECT_EQ(0, std::memcmp(p.masterSalt, keySalt.data() + c.keyBits / 8, 14));
    EXPECT_STREQ(rux_srtp_crypt_params_method(&p), c.method);
  }
}

TEST_F(RuxSrtp, MalformedCryptoTextsAreRefused)
{
  // Each text breaks one thing: an unknown cipher or key size, a key of 58 digits (29 bytes, one
  // short), a 30-byte key under a suite that needs 46, digits that are not hex, an MKI length that
  // is refused, and a missing key or missing MKI and key.
  const std::string refused[] = {
      text("F8_128_HMAC_SHA1_80", "MKI:0:0", kKey128),
      text("AES_CM_192_HMAC_SHA1_80", "MKI:0:0", kKey128),
      text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128.substr(0, 58)),
      text("AES_CM_256_HMAC_SHA1_80", "MKI:0:0", kKey128),
      text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", "zz" + kKey128.substr(2)),
      text("AES_CM_128_HMAC_SHA1_80", "MKI:FFF:1", kKey128),
      "AES_CM_128_HMAC_SHA1_80|MKI:0:0",
      "AES_CM_128_HMAC_SHA1_80",
  };
  for (const std::string &t : refused) {
    SCOPED_TRACE(t);
    RuxSrtpCryptParams p;
    EXPECT_FALSE(rux_srtp_crypt_params_init_from_string(&p, t.c_str(), 0));
    // A refused text must leave a record that reads as having no crypto, not one that is half
    // filled.
    EXPECT_STREQ(rux_srtp_crypt_params_method(&p), "Unencrypted");
  }
  // No text leaves the record as it was.
  RuxSrtpCryptParams p;
  // Loads a 4-byte tag first. Finding it again at the end shows that neither the empty nor the
  // null text touched the record.
  ASSERT_TRUE(rux_srtp_crypt_params_init_from_string(
      &p, text("AES_CM_128_HMAC_SHA1_32", "MKI:0:0", kKey128).c_str(), 0));
  EXPECT_FALSE(rux_srtp_crypt_params_init_from_string(&p, "", 0));
  EXPECT_FALSE(rux_srtp_crypt_params_init_from_string(&p, nullptr, 0));
  EXPECT_EQ(p.tagLength, 4);
}

TEST_F(RuxSrtp, MethodTexts)
{
  struct Case {
    guint cipher, keyBits;
    guint16 tag;
    const char *method;
  };
  // The text depends on the combination, not on single fields: 256 bits has a name with a 10-byte
  // tag but not with a 4-byte one, and cipher 2 has one only for 128 bits. Cipher 0 reads as
  // unencrypted whatever the tag.
  const Case cases[] = {
      {1, 128, 4, "AES CM 128-Bit SHA1 32-bit HMAC"},
      {1, 128, 10, "AES CM 128-Bit SHA1 80-bit HMAC"},
      {1, 256, 10, "AES CM 256-Bit SHA1 80-bit HMAC"},
      {2, 128, 10, "AES F8 128-Bit SHA1 80-bit HMAC"},
      {1, 256, 4, "Unknown method!!!"},
      {2, 256, 10, "Unknown method!!!"},
      {0, 0, 10, "Unencrypted"},
  };
  for (const Case &c : cases) {
    RuxSrtpCryptParams p;
    // Gives the fields that the case does not set a defined value, including the authentication
    // when the cipher is 0.
    rux_srtp_crypt_params_reset(&p);
    p.cipher = c.cipher;
    p.keyLength = c.keyBits;
    p.tagLength = c.tag;
    if (c.cipher)
      p.authentication = SRTP_AUTH_HMAC_SHA1;
    EXPECT_STREQ(rux_srtp_crypt_params_method(&p), c.method);
  }
}

// Asks through a custom query, which the element answers by writing into the query's own
// structure. The value is therefore read before the query is released, and it stays 0 if the field
// is missing.
guint overhead(GstElement *enc)
{
  GstQuery *q = gst_query_new_custom(GST_QUERY_CUSTOM,
                                     gst_structure_new("custom", "custom-query-id", G_TYPE_STRING,
                                                       "packet-payload-overhead", nullptr));
  guint value = 0;
  EXPECT_TRUE(gst_element_query(enc, q));
  gst_structure_get_uint(gst_query_get_structure(q), "packet-payload-overhead", &value);
  gst_query_unref(q);
  return value;
}

// g_object_get hands out a newly allocated string, which has to be freed here. A null property
// becomes an empty string.
std::string stringProperty(GstElement *e, const char *name)
{
  gchar *v = nullptr;
  g_object_get(e, name, &v, nullptr);
  std::string s = v ? v : "";
  g_free(v);
  return s;
}

TEST_F(RuxSrtp, EncoderPropertiesAndOverheadQuery)
{
  GstElement *enc = gst_element_factory_make("ruxsrtpencoder", nullptr);
  // Without any settings the encoder already reports 10 bytes, the size of the longer tag. The
  // 32-bit suite lowers this to 4, and an 80-bit suite brings it back to 10.
  EXPECT_EQ(overhead(enc), 10u);
  EXPECT_EQ(stringProperty(enc, "crypto-method"), "Unencrypted");
  g_object_set(enc, "crypto-settings", text("AES_CM_128_HMAC_SHA1_32", "MKI:0:0", kKey128).c_str(),
               nullptr);
  EXPECT_EQ(overhead(enc), 4u);
  // The property reads back as a fixed text, so the key that was set cannot be fetched from the
  // element.
  EXPECT_EQ(stringProperty(enc, "crypto-settings"), "crypto key");
  EXPECT_EQ(stringProperty(enc, "crypto-method"), "AES CM 128-Bit SHA1 32-bit HMAC");
  g_object_set(enc, "crypto-settings", text("AES_CM_256_HMAC_SHA1_80", "MKI:0:0", kKey256).c_str(),
               nullptr);
  EXPECT_EQ(overhead(enc), 10u);
  // A custom query without the expected id must be left unanswered.
  GstQuery *other = gst_query_new_custom(GST_QUERY_CUSTOM, gst_structure_new_empty("custom"));
  EXPECT_FALSE(gst_element_query(enc, other));
  gst_query_unref(other);
  gst_object_unref(enc);
}

// An encoder and a decoder with their own harnesses and a bus on the decoder.
struct Pair {
  GstHarness *enc, *dec;
  GstBus *bus;
  // Different texts for the two sides give packets that the decoder cannot authenticate. The
  // packet type, 0 for RTP and 1 for RTCP, is set before the text because the meaning of the text
  // depends on it: the 32-bit suite gives a 4-byte tag for RTP but a 10-byte tag for RTCP.
  Pair(const std::string &encText, const std::string &decText, guint packetType = 0)
  {
    enc = gst_harness_new("ruxsrtpencoder");
    dec = gst_harness_new("ruxsrtpdecoder");
    for (GstHarness *h : {enc, dec}) {
      g_object_set(h->element, "packet-type", packetType, nullptr);
      gst_harness_set_src_caps_str(h, packetType ? "application/x-rtcp" : "application/x-rtp");
    }
    g_object_set(enc->element, "crypto-settings", encText.c_str(), nullptr);
    g_object_set(dec->element, "crypto-settings", decText.c_str(), nullptr);
    // Only the decoder gets a bus. What it posts waits there until messages() fetches it.
    bus = gst_bus_new();
    gst_element_set_bus(dec->element, bus);
  }
  // Both harnesses go first, then the reference to the bus that the constructor created. The
  // pointers are released here, so a Pair is to be used in place and not copied.
  ~Pair()
  {
    gst_harness_teardown(enc);
    gst_harness_teardown(dec);
    gst_object_unref(bus);
  }
  // Returns the encoder's output, or nothing if it dropped the packet. The push must report
  // GST_FLOW_OK either way, since a dropped packet may not stop the stream.
  Bytes protect(const Bytes &plain)
  {
    EXPECT_EQ(gst_harness_push(enc, toBuffer(plain)), GST_FLOW_OK);
    GstBuffer *b = gst_harness_try_pull(enc);
    return b ? takeBytes(b) : Bytes();
  }
  // The decoder's output, empty when it dropped the packet.
  Bytes unprotect(const Bytes &packet)
  {
    // A packet that fails authentication or is a replay must still give GST_FLOW_OK, so that later
    // packets keep flowing.
    EXPECT_EQ(gst_harness_push(dec, toBuffer(packet)), GST_FLOW_OK);
    GstBuffer *b = gst_harness_try_pull(dec);
    return b ? takeBytes(b) : Bytes();
  }
  // Names of the messages posted so far; failed-packets of the failure message in *failed.
  std::vector<std::string> messages(guint *failed = nullptr)
  {
    std::vector<std::string> names;
    // Popping empties the bus, so a call returns just what was posted since the previous one. An
    // empty result after an earlier call means that nothing new was posted.
    while (GstMessage *m = gst_bus_pop(bus)) {
      // Errors go into the same list with an "error:" prefix, which lets a test compare both kinds
      // of message and their order at once.
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        EXPECT_TRUE(g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY));
        names.push_back(std::string("error:") + err->message);
        g_error_free(err);
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
        const GstStructure *s = gst_message_get_structure(m);
        names.push_back(gst_structure_get_name(s));
        if (failed)
          gst_structure_get_uint(s, "failed-packets", failed);
      }
      gst_message_unref(m);
    }
    return names;
  }
};

TEST_F(RuxSrtp, RoundTripForEverySuiteAndMki)
{
  struct Case {
    std::string text;
    size_t growth;
  };
  // The growth is the tag plus the MKI: 10 + 0, 4 + 0, 10 + 0, and 10 + 4 = 14 for the case with a
  // 4-byte MKI.
  const Case cases[] = {
      {text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128), 10},
      {text("AES_CM_128_HMAC_SHA1_32", "MKI:0:0", kKey128), 4},
      {text("AES_CM_256_HMAC_SHA1_80", "MKI:0:0", kKey256), 10},
      {text("AES_CM_128_HMAC_SHA1_80", "MKI:4:1", kKey128), 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Pair p(c.text, c.text);
    // Ten packets in a row go through one session, so the state kept between packets is exercised
    // as well as the first packet.
    for (uint16_t seq = 100; seq < 110; seq++) {
      const Bytes plain = rtp(seq, 0xCAFE0001, 160, uint8_t(seq));
      const Bytes cipher = p.protect(plain);
      ASSERT_EQ(cipher.size(), plain.size() + c.growth);
      // Compares just the payload, bytes 12 to 171. The 12-byte RTP header is not encrypted, and
      // the tag lies behind the payload.
      EXPECT_NE(Bytes(cipher.begin() + 12, cipher.begin() + 172),
                Bytes(plain.begin() + 12, plain.end()));
      EXPECT_EQ(p.unprotect(cipher), plain);
    }
  }
}

TEST_F(RuxSrtp, RtcpRoundTripUsesTheLongTag)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_32", "MKI:0:0", kKey128);
  Pair p(t, t, 1);
  const Bytes plain = concat({senderReport(0xCAFE0002), sdes(0xCAFE0002)});
  const Bytes cipher = p.protect(plain);
  // SRTCP adds a 4-byte word with the encryption flag and packet index, then the 10-byte tag,
  // although the text names the 32-bit suite.
  ASSERT_EQ(cipher.size(), plain.size() + 4 + 10);
  EXPECT_EQ(p.unprotect(cipher), plain);
  // A compound that does not start with a report is not protected.
  EXPECT_TRUE(p.protect(app(5)).empty());
}

TEST_F(RuxSrtp, ReplaysAreDroppedAndReported)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128);
  Pair p(t, t);
  const Bytes first = p.protect(rtp(1, 7, 50));
  const Bytes second = p.protect(rtp(2, 7, 50));
  EXPECT_FALSE(p.unprotect(first).empty());
  EXPECT_FALSE(p.unprotect(second).empty());
  // The packet is intact and was accepted before, so what makes the decoder refuse it now is its
  // repetition.
  EXPECT_TRUE(p.unprotect(first).empty());
  EXPECT_EQ(p.messages(), std::vector<std::string>{"replay_detection"});
}

TEST_F(RuxSrtp, FailureThresholdPostsOnceUntilReset)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128);
  const std::string wrong = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kOtherKey128);
  // The encoder uses the other key, so its packets are well formed but fail authentication in the
  // decoder.
  Pair p(wrong, t);
  g_object_set(p.dec->element, "authentication-failure-threshold", 3u, nullptr);
  const std::vector<std::string> posted = {"consecutive-authentication-failure",
                                           "error:SRTP consecutive authentication failure"};
  uint16_t seq = 1;
  // Every packet takes a new sequence number, so the refusals count as authentication failures and
  // not as replays.
  auto fail = [&](int n) {
    for (int i = 0; i < n; i++)
      EXPECT_TRUE(p.unprotect(p.protect(rtp(seq++, 9, 40))).empty());
  };
  fail(2);
  EXPECT_TRUE(p.messages().empty());
  fail(1);
  guint failed = 0;
  // The third failure meets the threshold of 3. The element message comes first and carries the
  // count, then the stream error.
  EXPECT_EQ(p.messages(&failed), posted);
  EXPECT_EQ(failed, 3u);
  // The fourth failure is counted but not reported, since the threshold was already reported.
  fail(1);
  EXPECT_TRUE(p.messages().empty());
  guint count = 0;
  g_object_get(p.dec->element, "authentication-failures", &count, nullptr);
  EXPECT_EQ(count, 4u);

  // The signal sets the count back and arms the report again, so three more failures post the same
  // pair with a count of 3, not 7.
  g_signal_emit_by_name(p.dec->element, "reset-authentication-failure-counter");
  fail(3);
  EXPECT_EQ(p.messages(&failed), posted);
  EXPECT_EQ(failed, 3u);

  // A threshold set at or below the count posts at once, posted before or not.
  g_object_set(p.dec->element, "authentication-failure-threshold", 2u, nullptr);
  EXPECT_EQ(p.messages(&failed), posted);
  EXPECT_EQ(failed, 3u);
  // The count of 3 is now below the threshold, so changing the property posts nothing.
  g_object_set(p.dec->element, "authentication-failure-threshold", 50u, nullptr);
  EXPECT_TRUE(p.messages().empty());
}

TEST_F(RuxSrtp, GarbageInAFlowingCallDoesNotEndIt)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128);
  Pair p(t, t);
  g_object_set(p.dec->element, "authentication-failure-threshold", 3u, nullptr);
  Bytes garbage = rtp(500, 9, 40);
  // Ten made-up bytes stand where the 80-bit tag belongs. The packet has the size of a protected
  // one, but the tag does not match.
  garbage.insert(garbage.end(), 10, 0x5A);
  EXPECT_TRUE(p.unprotect(garbage).empty());
  EXPECT_TRUE(p.unprotect(garbage).empty());
  // A good packet in between starts the count again.
  EXPECT_FALSE(p.unprotect(p.protect(rtp(1, 9, 40))).empty());
  // Starts at 9 so that the expected 0 has to come from the property.
  guint count = 9;
  g_object_get(p.dec->element, "authentication-failures", &count, nullptr);
  EXPECT_EQ(count, 0u);
  // The threshold is reached, but a packet authenticated just now.
  for (int i = 0; i < 5; i++)
    EXPECT_TRUE(p.unprotect(garbage).empty());
  EXPECT_TRUE(p.messages().empty());
  // Packet 2 still gets through after seven refused packets numbered 500, so those did not disturb
  // the stream's state.
  EXPECT_FALSE(p.unprotect(p.protect(rtp(2, 9, 40))).empty());
}

TEST_F(RuxSrtp, RefusedTextDropsEverythingUntilAnEmptyOrValidOne)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128);
  Pair p(t, t);
  const Bytes plain = rtp(1, 3, 30);
  // A refused text has to block the stream. Sending on in the clear, or with the earlier key,
  // would hide the failure from the caller, and turning crypto off does not lift the block.
  g_object_set(p.enc->element, "crypto-settings",
               text("F8_128_HMAC_SHA1_80", "MKI:0:0", kKey128).c_str(), nullptr);
  EXPECT_TRUE(p.protect(plain).empty());
  g_object_set(p.enc->element, "crypto-enabled", FALSE, nullptr);
  EXPECT_TRUE(p.protect(plain).empty());
  // Crypto cannot be switched on without a session.
  g_object_set(p.enc->element, "crypto-enabled", TRUE, nullptr);
  // Starts as TRUE, so the FALSE checked below can only come from the element.
  gboolean enabled = TRUE;
  g_object_get(p.enc->element, "crypto-enabled", &enabled, nullptr);
  EXPECT_FALSE(enabled);

  // An empty text is the explicit way to ask for no crypto, so the packet now passes unchanged. A
  // refused text does not count as such a request.
  g_object_set(p.enc->element, "crypto-settings", "", nullptr);
  EXPECT_EQ(p.protect(plain), plain);
  g_object_set(p.enc->element, "crypto-settings", t.c_str(), nullptr);
  // The decoder kept its settings throughout, so this shows that the encoder is back on the
  // original key.
  EXPECT_EQ(p.unprotect(p.protect(rtp(2, 3, 30))), rtp(2, 3, 30));
}

TEST_F(RuxSrtp, DisabledPassesAndRekeyKeepsTheStream)
{
  const std::string t = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kKey128);
  const std::string t2 = text("AES_CM_128_HMAC_SHA1_80", "MKI:0:0", kOtherKey128);
  Pair p(t, t);
  EXPECT_EQ(p.unprotect(p.protect(rtp(1, 3, 30))), rtp(1, 3, 30));
  // The decoder is switched by its signal and the encoder by its property, so both ways of
  // changing the state are used.
  g_signal_emit_by_name(p.dec->element, "set-crypto-enabled", FALSE);
  g_object_set(p.enc->element, "crypto-enabled", FALSE, nullptr);
  // Both sides must be off together here, because the decoder has to hand on a packet that carries
  // no tag.
  EXPECT_EQ(p.unprotect(p.protect(rtp(2, 3, 30))), rtp(2, 3, 30));
  g_signal_emit_by_name(p.dec->element, "set-crypto-enabled", TRUE);
  g_object_set(p.enc->element, "crypto-enabled", TRUE, nullptr);
  g_object_set(p.enc->element, "crypto-settings", t2.c_str(), nullptr);
  g_object_set(p.dec->element, "crypto-settings", t2.c_str(), nullptr);
  // The stream goes on with the next sequence number and the same SSRC, now under the second key
  // on both sides.
  EXPECT_EQ(p.unprotect(p.protect(rtp(3, 3, 30))), rtp(3, 3, 30));
  // A STUN keep-alive is dropped quietly.
  Bytes stun(20, 0);
  // Bytes 00 01 are the type of a STUN Binding request, and 20 bytes is the length of a bare STUN
  // header. The two top bits are 0, where RTP has version 2.
  stun[1] = 1;
  EXPECT_TRUE(p.unprotect(stun).empty());
}

} // namespace

namespace
{

// The decoder fuzz seed protected by an independent implementation (the openssl tool and
// HMAC-SHA1, tests/corpus/make_seeds.py): flags, text, length-prefixed packets.
TEST_F(RuxSrtp, DecodesPacketsProtectedElsewhere)
{
  // Without the environment variable the path is relative to the working directory, so the test
  // then has to run from the source root.
  const std::string path =
      std::string(g_getenv("KEZ_SOURCE_DIR") ? g_getenv("KEZ_SOURCE_DIR") : ".") +
      "/src/rtp/tests/corpus/ruxsrtpdecoder/good_stream";
  gchar *contents = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &size, nullptr)) << path;
  const Bytes file(contents, contents + size);
  g_free(contents);
  const auto nl = std::find(file.begin(), file.end(), '\n');
  ASSERT_NE(nl, file.end());
  // Byte 0 holds the flags, so the text starts at byte 1 and ends before the newline.
  const std::string t(file.begin() + 1, nl);
  Pair p(t, t);
  std::vector<Bytes> out;
  // Reads a two-byte length, high byte first, then that many bytes: 01 2C would announce a packet
  // of 300. The loop relies on the file ending with a whole packet.
  for (auto it = nl + 1; it + 2 <= file.end();) {
    const size_t len = size_t(it[0]) << 8 | it[1];
    const Bytes packet(it + 2, it + 2 + len);
    it += 2 + len;
    const Bytes plain = p.unprotect(packet);
    // A dropped packet leaves no entry, so the output can be compared directly with the three
    // expected packets.
    if (!plain.empty())
      out.push_back(plain);
  }
  Bytes payload(40);
  for (int i = 0; i < 40; i++)
    payload[i] = uint8_t(i);
  std::vector<Bytes> expected;
  // Rebuilds the plain packets independently of the file: sequence numbers 1 to 3 with timestamps
  // 160, 320 and 480, and the same 40-byte payload.
  for (uint16_t seq = 1; seq <= 3; seq++) {
    Bytes e = rtpTestPacket(seq, seq * 160u, 0xCAFE, 0, 0, false, 0, -1, 0);
    e.insert(e.end(), payload.begin(), payload.end());
    expected.push_back(e);
  }
  // The fourth packet repeats the second: a replay.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(p.messages(), std::vector<std::string>{"replay_detection"});
}

} // namespace
