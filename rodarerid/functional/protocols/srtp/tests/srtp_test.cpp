/*
 * Checks the SRTP library from outside, through complete protect and unprotect sequences on pairs
 * of sessions. The vector tests compare keystream, derived keys and whole packets with published
 * values read from a text file, while the remaining tests send built packets from a sending
 * session to a receiving one. Each pair shares its parameters but no state, so rollover counters,
 * replay windows and context lists develop separately on the two sides. Order matters within a
 * test: index state builds up packet by packet, and later expectations rest on earlier sends.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kez_testdata.h"
#include "srtp_testutil.h"

namespace
{

// 32 hex digits make 16 bytes. Use it with a 128-bit key length only, because makeParams copies
// keyBits / 8 bytes without looking at the size of the vector.
const Bytes kKey128 = fromHex("E1F97A0D3E018BE0D64FA32C06DE4139");
const Bytes kSalt = fromHex("0EC675AD498AFEEBB6960B3AABE6");

std::map<std::string, VectorSection> &vectors()
{
  // The file is parsed on the first call and shared by the later ones. If loading throws, the
  // static stays uninitialised and the next call tries again.
  static auto v = loadVectors(kezTestdata("srtp/rfc3711-vectors.txt"));
  return v;
}

// Ties a session to the log that records it. The callback keeps the address of the log member, so
// a Session must stay where it was built: a copy would report into the first object's log, and
// both destructors would free the same contexts.
struct Session {
  SRTPSession s{};
  LogCapture log;
  explicit Session(const RuxSrtpCryptParams &p, uint32_t maxCtx = 10)
  {
    EXPECT_EQ(SRTPSession_init(&s, maxCtx, &p), 1);
    // Set after init, so lines logged during init do not reach the log.
    SRTPSession_setLogCallback(&s, &log, LogCapture::cb);
  }
  ~Session() { SRTPSession_free(&s); }
  // Walks the context list for an SSRC. Null means the session holds no context for it, which is
  // how the tests detect an eviction; the pointer refers into the list node itself.
  const SRTPContext *ctx(uint32_t ssrc)
  {
    for (auto *n = static_cast<SRTPCtxNode *>(s.ctxList.pHead); n; n = n->next)
      if (n->ssrc == ssrc)
        return &n->ctx;
    return nullptr;
  }
  int count() const { return DList_getCount(&s.ctxList); }
};

RuxSrtpCryptParams rtpParams(uint16_t tag = 10)
{
  return makeParams(SRTP_PACKET_RTP, kKey128, kSalt, 128, tag);
}

TEST(SrtpVectors, AesCmKeystreamAppendixB2)
{
  auto &v = vectors().at("B.2");
  Bytes key = fromHex(v.at("session_key")), salt = fromHex(v.at("session_salt"));
  // XOR over zero bytes leaves the bare keystream. 0xFF02 blocks of 16 bytes are needed to reach
  // the last listed block, FF01.
  Bytes stream(0xFF02 * 16, 0);
  ASSERT_TRUE(SRTP_aesCmXor(key.data(), 128, salt.data(), 0, 0, stream.data(), stream.size()));
  for (const char *block : {"0000", "0001", "0002", "FEFF", "FF00", "FF01"}) {
    // The expected keystream starts after 33 characters, the width of 32 hex digits and one
    // separator. A shorter value makes substr throw.
    Bytes expect = fromHex(v.at(std::string("block ") + block).substr(33));
    // Block names are hexadecimal block numbers: "0002" is 2, so its bytes start at offset 32.
    size_t at = std::stoul(block, nullptr, 16) * 16;
    EXPECT_EQ(toHex(Bytes(stream.begin() + at, stream.begin() + at + 16)), toHex(expect)) << block;
  }
}

TEST(SrtpVectors, KeyDerivationAppendixB3)
{
  auto &v = vectors().at("B.3");
  Bytes mk = fromHex(v.at("master_key")), ms = fromHex(v.at("master_salt"));
  struct {
    uint8_t label;
    const char *name;
  } cases[] = {
      {0, "cipher_key (16)"}, {2, "cipher_salt (14)"}, {1, "auth_key (94, as printed in the RFC)"}};
  for (auto &c : cases) {
    Bytes expect = fromHex(v.at(c.name));
    // The length of the expected value decides how many bytes are derived: 16, 14 and 94.
    Bytes out(expect.size());
    ASSERT_TRUE(SRTP_deriveKey(mk.data(), 128, ms.data(), c.label, out.data(), out.size()));
    EXPECT_EQ(toHex(out), toHex(expect)) << c.name;
  }
}

// Whole packets of a reference implementation, both directions.
TEST(SrtpVectors, ReferencePackets)
{
  struct Case {
    const char *section, *plain, *protectedName;
    uint32_t type, keyBits;
    uint16_t tag;
  } cases[] = {
      {"libsrtp-aes128-sha1-80", "rtp_plain (28)", "srtp_protected (38)", 0, 128, 10},
      {"libsrtp-aes128-sha1-80", "rtp_plain (28)", "srtp_protected_sha1_32 (32)", 0, 128, 4},
      {"libsrtp-aes128-sha1-80", "rtcp_plain (24)", "srtcp_protected (38)", 1, 128, 10},
      {"libsrtp-aes256-sha1-80", "rtp_plain (28)", "srtp_protected (38)", 0, 256, 10},
  };
  // The sizes in the names show what protection adds: 28 + 10 = 38 and 28 + 4 = 32 for RTP, and 24
  // + 4 for the index + 10 = 38 for RTCP.
  for (auto &c : cases) {
    auto &v = vectors().at(c.section);
    auto p = makeParams(c.type, fromHex(v.at("master_key")), fromHex(v.at("master_salt")),
                        c.keyBits, c.tag);
    Bytes plain = fromHex(v.at(c.plain)), wire = fromHex(v.at(c.protectedName));
    // New sessions for each case, so each packet is the first one its context sees. The receiver
    // is fed the reference bytes and not the sender's output, so an error made alike in both
    // directions still shows.
    Session tx(p), rx(p);
    EXPECT_EQ(toHex(protect(&tx.s, plain)), toHex(wire)) << c.protectedName;
    EXPECT_EQ(toHex(unprotect(&rx.s, wire)), toHex(plain)) << c.protectedName;
  }
}

// The cases pin the window at 1024 packets. With 2000 as the highest number, 976 is 1024 behind
// and refused, while 977 is 1023 behind and accepted once. After the jump from 1000 to 2100, 1100
// is 1000 behind and was not received before, so it passes.
TEST(Srtp, ReplayWindow)
{
  struct Step {
    uint16_t seq;
    bool accepted;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"gap filled once", {{1000, true}, {1002, true}, {1001, true}, {1001, false}}},
      {"duplicate of highest", {{1000, true}, {1000, false}}},
      {"500 behind is accepted once", {{1000, true}, {500, true}, {500, false}, {872, true}}},
      {"1024 behind is too old", {{2000, true}, {976, false}, {977, true}, {977, false}}},
      {"jump resets window",
       {{1000, true}, {2100, true}, {1000, false}, {2099, true}, {1100, true}}},
      {"window slides", {{1000, true}, {1500, true}, {2024, true}, {1000, false}, {1001, true}}},
      {"across the wrap", {{65535, true}, {0, true}, {65534, true}, {65535, false}, {1, true}}},
  };
  for (auto &c : cases) {
    Session tx(rtpParams()), rx(rtpParams());
    std::map<uint16_t, Bytes> sent;
    for (auto &st : c.steps) {
      // A repeated number resends the stored bytes, so the receiver sees an exact duplicate. The
      // sender protects each number once, in the order of the steps.
      if (!sent.count(st.seq))
        sent[st.seq] = protect(&tx.s, rtpPacket(st.seq, 1, 0x1234, 20, 1));
      EXPECT_EQ(!unprotect(&rx.s, sent[st.seq]).empty(), st.accepted)
          << c.name << " seq " << st.seq;
    }
  }
}

TEST(Srtp, RolloverFollowsSequenceWrap)
{
  Session tx(rtpParams()), rx(rtpParams());
  // The cast to 16 bits turns 65536 into 0, so the ten packets cross one wrap and both sides must
  // end with a rollover counter of 1.
  for (uint32_t i = 65530; i < 65540; i++) {
    Bytes plain = rtpPacket(uint16_t(i), i, 0x42, 30, uint8_t(i));
    Bytes wire = protect(&tx.s, plain);
    ASSERT_EQ(unprotect(&rx.s, wire), plain) << i;
  }
  EXPECT_EQ(tx.ctx(0x42)->highestROC, 1u);
  EXPECT_EQ(rx.ctx(0x42)->highestROC, 1u);
}

TEST(Srtp, ReceivingContextsEvictedLeastRecentlyUsedAndRemembered)
{
  // The sender's limit is far above the eleven SSRCs used; the receiver's limit of 10 is the one
  // under test.
  Session tx(rtpParams(), 100), rx(rtpParams(), 10);
  // SSRC 1 crosses a sequence wrap before it is evicted.
  for (uint32_t seq = 65534; seq < 65538; seq++)
    ASSERT_FALSE(unprotect(&rx.s, protect(&tx.s, rtpPacket(uint16_t(seq), 0, 1, 10, 0))).empty());
  for (uint32_t ssrc = 2; ssrc <= 10; ssrc++)
    ASSERT_FALSE(unprotect(&rx.s, protect(&tx.s, rtpPacket(5, 0, ssrc, 10, 0))).empty());
  EXPECT_EQ(rx.count(), 10);
  // The eleventh SSRC exceeds the limit. SSRC 1 has been idle longest, so its context goes and the
  // count stays at 10.
  ASSERT_FALSE(unprotect(&rx.s, protect(&tx.s, rtpPacket(5, 0, 11, 10, 0))).empty());
  EXPECT_EQ(rx.count(), 10);
  EXPECT_EQ(rx.ctx(1), nullptr);
  EXPECT_TRUE(rx.log.contains("SRTPSession : dropping old ssrc 1"));

  // The returning sender still has ROC 1: it is accepted, and its old packet is not.
  Bytes old = protect(&tx.s, rtpPacket(2, 0, 1, 10, 0));
  // The SRTP tag covers the rollover counter, so this packet verifies only if the receiver recalls
  // the value 1 for SSRC 1. The second attempt with the same bytes is a replay.
  EXPECT_FALSE(unprotect(&rx.s, old).empty());
  EXPECT_FALSE(unprotect(&rx.s, old).size());
  EXPECT_EQ(rx.ctx(1)->highestROC, 1u);
  // Eleven senders and an eviction, one key derivation.
  EXPECT_EQ(rx.s.derivations, 1u);
}

TEST(Srtp, SendingContextsAreNeverEvicted)
{
  Session tx(rtpParams(), 10);
  // One SSRC more than the limit, each at the last sequence number before the wrap. The list must
  // grow to 11, since a dropped sender would restart its counter and repeat packet indexes.
  for (uint32_t ssrc = 1; ssrc <= 11; ssrc++)
    ASSERT_FALSE(protect(&tx.s, rtpPacket(65535, 0, ssrc, 10, 0)).empty());
  EXPECT_EQ(tx.count(), 11);
  EXPECT_FALSE(tx.log.contains("dropping old ssrc"));
  // SSRC 1 keeps its rollover counter, so its next index is fresh.
  ASSERT_FALSE(protect(&tx.s, rtpPacket(0, 0, 1, 10, 0)).empty());
  EXPECT_EQ(tx.ctx(1)->highestROC, 1u);
}

TEST(Srtp, WrongTagFromUnknownSsrcLeavesListAlone)
{
  Session tx(rtpParams()), rx(rtpParams());
  ASSERT_FALSE(unprotect(&rx.s, protect(&tx.s, rtpPacket(1, 0, 7, 10, 0))).empty());
  Bytes bad = protect(&tx.s, rtpPacket(1, 0, 8, 10, 0));
  // The tag is at the end of the packet, so one flipped bit here spoils authentication and nothing
  // else. A packet that fails must not take up a context slot.
  bad.back() ^= 1;
  EXPECT_TRUE(unprotect(&rx.s, bad).empty());
  EXPECT_EQ(rx.count(), 1);
  EXPECT_TRUE(rx.log.contains("SRTPSession_authenticate : new ssrc 8, failed to authenticate"));
}

TEST(Srtp, MkiOnTheWire)
{
  auto p = rtpParams();
  p.mkiLength = 4;
  p.mkiValue = 1;
  Session tx(p), rx(p);
  Bytes plain = rtpPacket(9, 0, 3, 40, 0);
  Bytes wire = protect(&tx.s, plain);
  ASSERT_EQ(wire.size(), plain.size() + 4 + 10);
  // The MKI sits between payload and tag, 14 to 10 bytes from the end. The value 1 is expected
  // with its least significant byte first.
  EXPECT_EQ(toHex(Bytes(wire.end() - 14, wire.end() - 10)), "01000000");
  EXPECT_EQ(unprotect(&rx.s, wire), plain);

  // A 20-byte packet cannot hold header, MKI and an 80-bit tag.
  Bytes tiny(wire.begin(), wire.begin() + 20);
  EXPECT_TRUE(unprotect(&rx.s, tiny).empty());
}

TEST(Srtp, FirstSrtcpCarriesIndexOneWithEFlag)
{
  auto p = makeParams(SRTP_PACKET_RTCP, kKey128, kSalt, 128, 10);
  Session tx(p), rx(p);
  Bytes sr = rtcpSenderReport(0x99, 0);
  Bytes wire = protect(&tx.s, sr);
  ASSERT_EQ(wire.size(), sr.size() + 4 + 10);
  // The word before the tag holds the E flag in its top bit and a 31-bit index below. The index
  // comes from the session and starts at 1, so sending the same report again gives 2.
  EXPECT_EQ(toHex(Bytes(wire.end() - 14, wire.end() - 10)), "80000001");
  EXPECT_EQ(unprotect(&rx.s, wire), sr);
  Bytes second = protect(&tx.s, sr);
  EXPECT_EQ(toHex(Bytes(second.end() - 14, second.end() - 10)), "80000002");
}

TEST(Srtp, SrtcpIndexNeverWraps)
{
  auto p = makeParams(SRTP_PACKET_RTCP, kKey128, kSalt, 128, 10);
  Session tx(p);
  Bytes sr = rtcpSenderReport(0x99, 0);
  // The first send creates the context that is altered below.
  ASSERT_FALSE(protect(&tx.s, sr).empty());
  auto *c = const_cast<SRTPContext *>(tx.ctx(0x99));
  // The two halves form index 0x7ffffffe, so one more packet fits into 31 bits and the one after
  // it must be refused.
  c->highestROC = 0x7fff;
  c->highestSEQ = 0xfffe;
  EXPECT_FALSE(protect(&tx.s, sr).empty()); // index 0x7fffffff, the last one
  EXPECT_TRUE(protect(&tx.s, sr).empty());
  EXPECT_TRUE(tx.log.contains("rekeying NEEDED"));
}

TEST(Srtp, UnsupportedSuitesNeverSendPlaintext)
{
  struct Case {
    const char *name;
    uint32_t cipher;
    uint16_t tag;
  } cases[] = {
      {"f8", SRTP_CIPHER_AES_F8, 10}, {"unknown cipher", 7, 10}, {"tag above SHA-1", 1, 30}};
  for (auto &c : cases) {
    auto p = rtpParams(c.tag);
    p.cipher = c.cipher;
    Session tx(p);
    Bytes plain = rtpPacket(1, 0, 5, 40, 0);
    EXPECT_TRUE(protect(&tx.s, plain).empty()) << c.name;
    Bytes buf = plain;
    // 40 spare bytes leave room for even the 30-byte tag, so the refusal below cannot come from a
    // short buffer.
    buf.resize(plain.size() + 40);
    EXPECT_EQ(SRTPSession_authenticate(&tx.s, 5, buf.data(), buf.size()), 0u) << c.name;
  }
}

TEST(Srtp, HeaderExtensionAndCsrcsStayInTheClear)
{
  Session tx(rtpParams()), rx(rtpParams());
  Bytes plain = rtpPacket(77, 5, 0xAB, 33, 9, 2, 3);
  Bytes wire = protect(&tx.s, plain);
  // Fixed header 12, two CSRCs 8, extension header 4 and three extension words 12 make 36 bytes
  // that must stay readable.
  size_t header = 12 + 8 + 4 + 12;
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + header),
            Bytes(plain.begin(), plain.begin() + header));
  EXPECT_NE(Bytes(wire.begin() + header, wire.begin() + plain.size()),
            Bytes(plain.begin() + header, plain.end()));
  EXPECT_EQ(unprotect(&rx.s, wire), plain);
}

TEST(Srtp, MalformedPacketsFailCleanly)
{
  Session tx(rtpParams()), rx(rtpParams());
  Bytes good = protect(&tx.s, rtpPacket(1, 0, 5, 40, 0));
  // Gives the receiver a context for SSRC 5, so the broken packets meet a known sender.
  ASSERT_FALSE(unprotect(&rx.s, good).empty());
  struct Case {
    const char *name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"header plus tag less one", Bytes(good.begin(), good.begin() + 21)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  for (auto &c : cases)
    EXPECT_TRUE(unprotect(&rx.s, c.packet).empty()) << c.name;

  // Extension length pointing past the end: the sender refuses it, and an authentic
  // packet carrying it is refused by decrypt.
  Bytes ext = rtpPacket(2, 0, 5, 4, 0, 0, 0);
  // Byte 15 is the low byte of the extension length, counted in 32-bit words: 200 announces 800
  // bytes in a 20-byte packet.
  ext[15] = 200;
  EXPECT_TRUE(protect(&tx.s, ext).empty());
  Bytes forged = ext;
  forged.resize(ext.size() + 10);
  // Leaves out the encrypt step, which would refuse the header. The tag is therefore valid and the
  // packet gets past authentication on the receiving side.
  size_t at = SRTPSession_prepareProtect(&tx.s, 5, forged.data(), ext.size(), forged.size());
  ASSERT_EQ(SRTPSession_addAuth(&tx.s, 5, forged.data(), at, forged.size()), forged.size());
  EXPECT_TRUE(unprotect(&rx.s, forged).empty());
  EXPECT_TRUE(rx.log.contains("RTP header longer than the packet"));
  // Room smaller than announced is refused, not overrun.
  Bytes plain = rtpPacket(3, 0, 5, 10, 0);
  Bytes buf = plain;
  // Five spare bytes cannot take the 10-byte tag. The prepare and encrypt steps still succeed, so
  // addAuth has to notice it.
  buf.resize(plain.size() + 5);
  size_t end = SRTPSession_prepareProtect(&tx.s, 5, buf.data(), plain.size(), buf.size());
  ASSERT_NE(end, 0u);
  ASSERT_NE(SRTPSession_encrypt(&tx.s, 5, buf.data(), end), 0u);
  EXPECT_EQ(SRTPSession_addAuth(&tx.s, 5, buf.data(), end, buf.size()), 0u);
  EXPECT_TRUE(tx.log.contains("extraSize >= sctx->authHashLen"));
}

TEST(Srtp, NewParamsRekeyButKeepIndexState)
{
  Session tx(rtpParams()), rx(rtpParams());
  for (uint32_t i = 65534; i < 65538; i++)
    ASSERT_FALSE(unprotect(&rx.s, protect(&tx.s, rtpPacket(uint16_t(i), 0, 9, 20, 0))).empty());
  auto p2 = rtpParams();
  p2.masterKey[0] ^= 0xFF;
  SRTPSession_setParams(&tx.s, &p2);
  Bytes wire = protect(&tx.s, rtpPacket(2, 0, 9, 20, 0));
  // The failed attempt must leave the replay state untouched, because the same bytes have to be
  // accepted once the receiver has the new key.
  EXPECT_TRUE(unprotect(&rx.s, wire).empty()); // old keys
  SRTPSession_setParams(&rx.s, &p2);
  EXPECT_FALSE(unprotect(&rx.s, wire).empty());
  EXPECT_EQ(rx.ctx(9)->highestROC, 1u);
  EXPECT_EQ(rx.s.derivations, 2u);
}

TEST(Srtp, InitRefusesZeroContexts)
{
  SRTPSession s;
  auto p = rtpParams();
  EXPECT_EQ(SRTPSession_init(&s, 0, &p), 0);
  // A refused init must still leave the session in a state that authenticate can turn down.
  EXPECT_EQ(SRTPSession_authenticate(&s, 1, nullptr, 0), 0u);
}

} // namespace
