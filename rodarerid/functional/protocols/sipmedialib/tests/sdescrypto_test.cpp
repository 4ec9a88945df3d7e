// SDES crypto lines and key material.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sdptestutil.h"
#include "sipmedialib.h"

namespace
{

// Checks SDES crypto lines at three stages: the attribute as decoded and written back, the
// profiles SIPMEDIA_MD_getCryptoParams derives from a received message, and the profiles
// SML_initCrypto creates locally. Received lines go through withCrypto, which puts them under a
// single audio description, so the getters ask for media index 0. Local profiles are followed
// onward into an SDP attribute and into the key text, and that text back into a profile. The
// selection tests fill both sets by hand and need no message.
std::unique_ptr<SdpMsg> withCrypto(std::initializer_list<const char *> lines)
{
  std::string text = sdpText({"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=-", "c=IN IP4 10.0.0.1", "t=0 0",
                              "m=audio 5000 RTP/SAVP 0"});
  for (const char *l : lines)
    text += std::string(l) + "\r\n";
  auto m = newMsg();
  EXPECT_GT(decode(m.get(), text), 0);
  return m;
}

std::string cryptoLine(const std::string &value)
{
  return "a=crypto:" + value;
}

struct WriteBackCase {
  const char *name;
  const char *value;   // after "a=crypto:"
  const char *written; // nullptr: as read
};

class CryptoWriteBack : public ::testing::TestWithParam<WriteBackCase>
{
};

// Decodes one crypto line, encodes the message again and searches the output for the expected
// line. The count is asserted first, so a refused line fails there and not as a puzzling text
// mismatch.
TEST_P(CryptoWriteBack, ReadAndWritten)
{
  std::string line = cryptoLine(GetParam().value);
  auto m = withCrypto({line.c_str()});
  ASSERT_EQ(SdpMsg_MD_getCryptoCount(m.get(), 0), 1);
  std::string expect = cryptoLine(GetParam().written ? GetParam().written : GetParam().value);
  // The CR LF belongs to the search. In UnknownParameterSkipsRest the expected text is a prefix of
  // the input, so without the line end an output that still carried the extra parameters would
  // match too.
  EXPECT_NE(encode(m.get()).find(expect + "\r\n"), std::string::npos) << encode(m.get());
}

// Session parameters come out in a fixed order, KDR, WSH, UNENCRYPTED_SRTCP, UNAUTHENTICATED_SRTP,
// however they were read. KDR=0 and WSH=32 are left out, while KDR=3 and WSH=128 are written. An
// unknown parameter ends the reading of parameters but does not cost the line.
INSTANTIATE_TEST_SUITE_P(
    Sdp, CryptoWriteBack,
    ::testing::Values(
        WriteBackCase{
            "LifetimeAndMki",
            "1 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^20|1:4",
            nullptr},
        WriteBackCase{
            "TwoKeys",
            "1 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^20;"
            "inline:t0r0/apkukU7JjjfR0mY8GEimBq4OiPEm9eKSFOx|2^31",
            nullptr},
        WriteBackCase{
            "SmallWshAndZeroKdrNotWritten",
            "2 AES_CM_128_HMAC_SHA1_32 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31 "
            "KDR=0 WSH=32 UNENCRYPTED_SRTP",
            "2 AES_CM_128_HMAC_SHA1_32 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31 "
            "UNENCRYPTED_SRTP"},
        WriteBackCase{
            "SessionParametersInOrder",
            "3 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31 "
            "UNAUTHENTICATED_SRTP WSH=128 KDR=3 UNENCRYPTED_SRTCP",
            "3 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31 "
            "KDR=3 WSH=128 UNENCRYPTED_SRTCP UNAUTHENTICATED_SRTP"},
        WriteBackCase{"NoLifetimeStaysWithout",
                      "1 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ",
                      nullptr},
        WriteBackCase{
            "UnknownParameterSkipsRest",
            "1 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31 "
            "FEC_ORDER=FEC_SRTP UNENCRYPTED_SRTP",
            "1 AES_CM_128_HMAC_SHA1_80 inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^31"}),
    [](const auto &info) { return std::string(info.param.name); });

// The lifetime field holds the exponent: 2^20 is stored as 20, not as 1048576. The MKI text 1:4
// splits into value 1 and length 4.
TEST(SdesCrypto, ParsedFields)
{
  auto m = withCrypto({"a=crypto:7 AES_CM_128_HMAC_SHA1_80 "
                       "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^20|1:4;"
                       "inline:t0r0/apkukU7JjjfR0mY8GEimBq4OiPEm9eKSFOx"});
  const SdpCryptoAttribute *a = SdpMsg_MD_getCrypto(m.get(), 0, 0);
  // Stops the test here, because the pointer is dereferenced from the next line on.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag, 7u);
  EXPECT_EQ(a->keyCnt, 2);
  EXPECT_EQ(a->aKeys[0].lifetime, 20u);
  EXPECT_EQ(a->aKeys[0].mkiValue, 1u);
  EXPECT_EQ(a->aKeys[0].mkiLength, 4u);
}

struct BadLineCase {
  const char *name;
  const char *line;
};

class CryptoRefused : public ::testing::TestWithParam<BadLineCase>
{
};

// Only the attribute is lost. The check inside withCrypto still expects the message around it to
// decode.
TEST_P(CryptoRefused, LineIsDropped)
{
  auto m = withCrypto({GetParam().line});
  EXPECT_EQ(SdpMsg_MD_getCryptoCount(m.get(), 0), 0);
}

// The short key AAAA is not what these cases are about: RemoteKeyText shows that a line with a key
// of the wrong length still counts as a crypto line.
INSTANTIATE_TEST_SUITE_P(
    Sdp, CryptoRefused,
    ::testing::Values(
        BadLineCase{"NoColon", "a=crypto 1 AES_CM_128_HMAC_SHA1_80 inline:AAAA"},
        BadLineCase{"NoTag", "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:AAAA"},
        BadLineCase{"NoSuite", "a=crypto:1"},
        BadLineCase{"OtherKeyMethod", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 uri:AAAA"},
        BadLineCase{"NoKey", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
        BadLineCase{"BadLifetime", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA|2^"},
        BadLineCase{"BadMki", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA|1:"},
        BadLineCase{"WshWithoutValue", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA WSH="}),
    [](const auto &info) { return std::string(info.param.name); });

// Each line yields a profile in the order of the message, including the one with an unknown suite.
// The name with XYZ appended also ends up as suite 2, while the _32 name gives suite 1.
TEST(SdesCrypto, RemoteProfilesFromMessage)
{
  auto m = withCrypto(
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80XYZ "
       "inline:WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ|2^20|1:4",
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:t0r0/apkukU7JjjfR0mY8GEimBq4OiPEm9eKSFOx",
       "a=crypto:3 SOMETHING_ELSE inline:t0r0/apkukU7JjjfR0mY8GEimBq4OiPEm9eKSFOx"});
  SdesCryptoSet set;
  SIPMEDIA_MD_getCryptoParams(&set, m.get(), 0);
  ASSERT_EQ(set.count, 3u);
  EXPECT_EQ(set.profiles[0].suite, 2u);
  EXPECT_EQ(set.profiles[0].remoteKeyCount, 1u);
  // The 40 Base64 characters decode to 30 bytes, which are split into 16 bytes of key and 14 bytes
  // of salt.
  EXPECT_EQ(set.profiles[0].remoteKeys[0].keyLen, 16u);
  EXPECT_EQ(set.profiles[0].remoteKeys[0].saltLen, 14u);
  EXPECT_EQ(set.profiles[0].remoteKeys[0].mkiLength, 4u);
  EXPECT_EQ(set.profiles[0].remoteKeys[0].key[0], 0x5a); // "WnD7" starts with 0x5a 0x70 0xfb
  EXPECT_EQ(set.profiles[1].suite, 1u);
  EXPECT_EQ(set.profiles[1].tag, 2u);
  EXPECT_EQ(set.profiles[2].suite, 2u); // unknown suites default to the 80-bit one
}

struct KeyTextCase {
  const char *name;
  const char *key;
  uint32_t suite;
  bool valid;
};

class RemoteKeyText : public ::testing::TestWithParam<KeyTextCase>
{
};

// A key that is not exactly key plus salt after Base64 decoding is invalid, never padded or cut.
TEST_P(RemoteKeyText, Validity)
{
  // The suite name in the line is produced from the suite number, so that number decides how many
  // key bytes the text has to supply.
  const KeyTextCase &c = GetParam();
  std::string line = std::string("a=crypto:1 ") + Sdes_suiteName(c.suite) + " inline:" + c.key;
  auto m = withCrypto({line.c_str()});
  SdesCryptoSet set;
  SIPMEDIA_MD_getCryptoParams(&set, m.get(), 0);
  // A bad key does not remove the profile. The profile stays in the set with no remote key, which
  // the next check tells apart.
  ASSERT_EQ(set.count, 1u);
  EXPECT_EQ(set.profiles[0].remoteKeyCount, c.valid ? 1u : 0u);
  char buf[200];
  // The false argument selects the remote keys. With none stored the function returns 0, so its
  // result has to agree with remoteKeyCount.
  EXPECT_EQ(SML_cryptoKeyText(0, &set.profiles[0], false, buf, sizeof buf) != 0, c.valid);
}

// Suite 2 needs 16 + 14 = 30 bytes, which is 40 characters. Short has 36 characters (27 bytes),
// Long has 44 (33 bytes), and the 41 of BadLength are no multiple of four. Suite 3 needs 32 + 14 =
// 46 bytes, which is 64 characters including the two padding signs.
INSTANTIATE_TEST_SUITE_P(
    Sdp, RemoteKeyText,
    ::testing::Values(
        KeyTextCase{"Exact", "WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ", 2, true},
        KeyTextCase{"Short", "WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL", 2, false},
        KeyTextCase{"Long", "WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQAAAA", 2, false},
        KeyTextCase{"BadLength", "WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQA", 2, false},
        KeyTextCase{"Bits256",
                    "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdA==", 3, true},
        KeyTextCase{"Short256", "WnD7c1ksDGs+dIefCEo8omPg4uO8DYIinNGL5yxQ", 3, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SdesCrypto, FreshProfilesWriteTheDesignedLine)
{
  SML_MEDIA_LINES set;
  SML_initMediaLines(&set);
  // With both flags false each set checked here gets one profile; Profile256IsWrittenWhole passes
  // true for both and gets two.
  SML_initCrypto(&set, false, false);
  const SdesProfile &p = set.crypto[0].profiles[0];
  EXPECT_EQ(set.crypto[9].count, 1u);
  EXPECT_EQ(p.suite, 2u);
  EXPECT_EQ(p.tag, 1u);
  // Again an exponent: it appears as 2^48 in the encoded line below.
  EXPECT_EQ(p.localKeys[0].lifetime, 48u);
  // Two sets never share key material.
  EXPECT_NE(memcmp(p.localKeys[0].key, set.crypto[1].profiles[0].localKeys[0].key, 16), 0);

  auto m = newMsg();
  // No message is built here; m just lends its string pool to the attribute and has to outlive the
  // use of that pool.
  StrPool *pool = &m->pool;
  SdpCryptoAttribute a;
  ASSERT_TRUE(SdpCryptoAttribute_set(&a, &p, pool));
  char buf[200];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  SdpCryptoAttribute_encode(&s, &a);
  std::string text(buf);
  // The encoder starts at the colon, without the attribute name. Calling rfind with position 0 can
  // match only at the start, so this is a prefix test.
  ASSERT_EQ(text.rfind(":1 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << text;
  std::string key = text.substr(strlen(":1 AES_CM_128_HMAC_SHA1_80 inline:"), 40);
  // The equals sign is missing from the allowed set on purpose: 30 bytes divide evenly by three,
  // so the 40 characters carry no padding.
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos);
  EXPECT_EQ(text.substr(strlen(":1 AES_CM_128_HMAC_SHA1_80 inline:") + 40),
            "|2^48 UNENCRYPTED_SRTCP");

  // Re-initialising leaves existing profiles alone.
  SdesProfile before = p;
  // The flags differ from those of the first call, so profiles rebuilt to match them would show up
  // in the comparison.
  SML_initCrypto(&set, true, true);
  EXPECT_EQ(memcmp(&before, &set.crypto[0].profiles[0], sizeof before), 0);
}

TEST(SdesCrypto, Profile256IsWrittenWhole)
{
  SML_MEDIA_LINES set;
  SML_initMediaLines(&set);
  SML_initCrypto(&set, true, true);
  ASSERT_EQ(set.crypto[0].count, 2u);
  const SdesProfile &p = set.crypto[0].profiles[1];
  EXPECT_EQ(p.suite, 3u);
  EXPECT_EQ(p.tag, 2u);
  EXPECT_EQ(p.localKeys[0].mkiLength, 1u);
  auto m = newMsg();
  SdpCryptoAttribute a;
  ASSERT_TRUE(SdpCryptoAttribute_set(&a, &p, &m->pool));
  // 46 bytes of key and salt make 16 Base64 groups of four characters, the last one padded. A
  // shorter string would mean that part of the salt was lost.
  EXPECT_EQ(strlen(a.aKeys[0].pKey), 64u);
}

TEST(SdesCrypto, KeyTextOfFreshProfile)
{
  SML_MEDIA_LINES set;
  SML_initMediaLines(&set);
  SML_initCrypto(&set, false, false);
  SdesProfile &p = set.crypto[0].profiles[0];
  // A null buffer of size 0 asks for the size the caller must provide. The answer is an upper
  // bound: 23 + 60 + 26 = 109, while the text itself has 32 + 60 = 92 characters.
  size_t need = SML_cryptoKeyText(0, &p, true, nullptr, 0);
  EXPECT_EQ(need, strlen("AES_CM_128_HMAC_SHA1_80") + 60 + 26);
  char buf[200];
  ASSERT_EQ(SML_cryptoKeyText(0, &p, true, buf, sizeof buf), need);
  std::string text(buf);
  ASSERT_EQ(text.rfind("AES_CM_128_HMAC_SHA1_80|MKI:0:1|", 0), 0u) << text;
  EXPECT_EQ(text.size(), strlen("AES_CM_128_HMAC_SHA1_80|MKI:0:1|") + 60);
  // One byte less than the reported size is refused, although this text would fit. Callers have to
  // allocate what the size query returns.
  EXPECT_EQ(SML_cryptoKeyText(0, &p, true, buf, need - 1), 0u);
  // A fresh profile has a single local key and no remote one, so index 1 and the remote side both
  // give 0.
  EXPECT_EQ(SML_cryptoKeyText(1, &p, true, buf, sizeof buf), 0u);
  EXPECT_EQ(SML_cryptoKeyText(0, &p, false, buf, sizeof buf), 0u);

  // The text round-trips into another profile of the suite.
  SdesProfile q = p;
  // Clearing the copied key makes the comparison below prove that the key came from the text.
  memset(q.localKeys[0].key, 0, sizeof q.localKeys[0].key);
  ASSERT_TRUE(SML_cryptoKeyFromText(0, text.c_str(), &q, true));
  EXPECT_EQ(memcmp(q.localKeys[0].key, p.localKeys[0].key, 16), 0);
  EXPECT_EQ(memcmp(q.localKeys[0].salt, p.localKeys[0].salt, 14), 0);
}

struct FromTextCase {
  const char *name;
  std::string text;
};

class KeyFromTextRefused : public ::testing::TestWithParam<FromTextCase>
{
};

// Any text that does not fit the profile exactly leaves it unchanged.
TEST_P(KeyFromTextRefused, ProfileUnchanged)
{
  SdesProfile p{};
  p.suite = 2;
  p.localKeyCount = 1;
  // A non-zero pattern makes a partial write visible: digits taken from the test texts would store
  // 0x11 over 0xab.
  memset(p.localKeys[0].key, 0xab, 16);
  SdesProfile before = p;
  EXPECT_FALSE(SML_cryptoKeyFromText(0, GetParam().text.c_str(), &p, true));
  EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
}

const std::string kHex60(60, '1');

// Each text has one flaw. NonHex keeps the full 60 digits, Short and Long keep an even digit
// count, and FourParts differs by a trailing separator alone.
INSTANTIATE_TEST_SUITE_P(
    Sdp, KeyFromTextRefused,
    ::testing::Values(
        FromTextCase{"NonHex", "AES_CM_128_HMAC_SHA1_80|MKI:0:1|" + std::string(59, '1') + "G"},
        FromTextCase{"Short", "AES_CM_128_HMAC_SHA1_80|MKI:0:1|" + std::string(58, '1')},
        FromTextCase{"Long", "AES_CM_128_HMAC_SHA1_80|MKI:0:1|" + std::string(62, '1')},
        FromTextCase{"OtherSuite", "AES_CM_128_HMAC_SHA1_32|MKI:0:1|" + kHex60},
        FromTextCase{"TwoParts", "AES_CM_128_HMAC_SHA1_80|" + kHex60},
        FromTextCase{"FourParts", "AES_CM_128_HMAC_SHA1_80|MKI:0:1|" + kHex60 + "|"},
        FromTextCase{"BadMki", "AES_CM_128_HMAC_SHA1_80|MKX|" + kHex60}),
    [](const auto &info) { return std::string(info.param.name); });

struct SelectCase {
  const char *name;
  std::vector<uint32_t> remote, local, result;
};

class SelectCrypto : public ::testing::TestWithParam<SelectCase>
{
};

TEST_P(SelectCrypto, AnswerProfiles)
{
  SdesCryptoSet remote{}, local{};
  for (uint32_t s : GetParam().remote)
    remote.profiles[remote.count++].suite = s;
  for (uint32_t s : GetParam().local) {
    local.profiles[local.count].suite = s;
    // The remote profiles keep tag 0, so a tag such as 12 for suite 2 proves that the result is
    // the local profile and not a copy of the remote one.
    local.profiles[local.count].tag = 10 + s;
    local.count++;
  }
  // The local set is narrowed and reordered in place, so everything below reads the result from
  // local.
  SML_selectCrypto(&remote, &local);
  ASSERT_EQ(local.count, GetParam().result.size());
  for (size_t i = 0; i < GetParam().result.size(); i++) {
    EXPECT_EQ(local.profiles[i].suite, GetParam().result[i]);
    EXPECT_EQ(local.profiles[i].tag, 10 + GetParam().result[i]); // keeps its own tag
  }
}

// The remote order wins: remote {3, 2} against local {2, 3} gives {3, 2}. Without a common suite,
// or with either side empty, the local set ends up empty.
INSTANTIATE_TEST_SUITE_P(Sdp, SelectCrypto,
                         ::testing::Values(SelectCase{"OneOfTwo", {1, 2}, {2}, {2}},
                                           SelectCase{"NoCommonSuite", {3}, {2}, {}},
                                           SelectCase{"RemoteOrder", {3, 2}, {2, 3}, {3, 2}},
                                           SelectCase{"RemoteHasNone", {}, {2, 3}, {}},
                                           SelectCase{"LocalHasNone", {2}, {}, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
