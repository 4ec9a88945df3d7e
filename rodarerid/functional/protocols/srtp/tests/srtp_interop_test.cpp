// Our SRTP and SRTCP against libsrtp2 as the peer, in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <srtp2/srtp.h>

#include "srtp_testutil.h"

namespace
{

// One libsrtp2 session for a single direction, given the same key material as our side. Packets
// are changed in place, so tests copy whatever they want to compare or replay later.
class Libsrtp
{
public:
  Libsrtp(const Suite &suite, const Bytes &key, const Bytes &salt, bool outbound,
          const Bytes &mki = {})
      : mki_(mki)
  {
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    if (suite.keyBits == 256) {
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&pol.rtcp);
    } else if (suite.tagLength == 4) {
      // This system tags SRTCP with the suite's tag length too.
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
    }
    // libsrtp expects the master salt directly behind the master key in one buffer: 16 + 14 = 30
    // bytes for a 128-bit key, 32 + 14 = 46 for a 256-bit one.
    keyBuf_ = Bytes(key.begin(), key.begin() + suite.keyBits / 8);
    keyBuf_.insert(keyBuf_.end(), salt.begin(), salt.begin() + 14);
    // A wildcard policy accepts whatever SSRC a test uses, but for one direction only, so tests
    // that go both ways create two objects.
    pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    pol.key = keyBuf_.data();
    if (!mki_.empty()) {
      pol.key = nullptr; // a single key would win over the keyed MKI list
      master_.key = keyBuf_.data();
      master_.mki_id = mki_.data();
      master_.mki_size = unsigned(mki_.size());
      // The policy takes an array of pointers to master keys, hence the one-element array.
      masters_[0] = &master_;
      pol.keys = masters_;
      pol.num_master_keys = 1;
    }
    // This is the peer's own replay window, independent of SRTP_REPLAY_WINDOW. The tests feed the
    // peer in order apart from deliberate repeats, so its size does not decide their outcome.
    pol.window_size = 128;
    // A constructor cannot use ASSERT_EQ, which returns from the enclosing function with a
    // value-less return.
    EXPECT_EQ(srtp_create(&session_, &pol), srtp_err_status_ok);
  }
  ~Libsrtp() { srtp_dealloc(session_); }

  srtp_err_status_t protect(Bytes &p, bool rtcp)
  {
    int len = int(p.size());
    // libsrtp writes the trailer behind the packet, so the buffer grows first and is cut to the
    // length reported through len afterwards.
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    const unsigned useMki = !mki_.empty();
    // The final 0 is the index of the master key to use, which is the single entry of masters_
    // when an MKI is present.
    auto st = rtcp ? srtp_protect_rtcp_mki(session_, p.data(), &len, useMki, 0)
                   : srtp_protect_mki(session_, p.data(), &len, useMki, 0);
    p.resize(size_t(len));
    return st;
  }
  srtp_err_status_t unprotect(Bytes &p, bool rtcp)
  {
    int len = int(p.size());
    const unsigned useMki = !mki_.empty();
    auto st = rtcp ? srtp_unprotect_rtcp_mki(session_, p.data(), &len, useMki)
                   : srtp_unprotect_mki(session_, p.data(), &len, useMki);
    p.resize(size_t(len));
    return st;
  }

private:
  srtp_t session_ = nullptr;
  Bytes keyBuf_;
  Bytes mki_;
  srtp_master_key_t master_{};
  srtp_master_key_t *masters_[1] = {};
};

class SrtpInterop : public ::testing::TestWithParam<Suite>
{
protected:
  static void SetUpTestSuite() { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }

  void SetUp() override
  {
    // The key has the 32 bytes of the longest suite; a 128-bit suite uses the first 16. The
    // pattern gives distinct bytes (0x5A, 0x47, ...), so a shifted or swapped byte would yield
    // different session keys.
    key_.resize(32);
    salt_.resize(14);
    for (size_t i = 0; i < key_.size(); i++)
      key_[i] = uint8_t(0x5A ^ (i * 29));
    for (size_t i = 0; i < salt_.size(); i++)
      salt_[i] = uint8_t(0xC3 ^ (i * 17));
  }

  RuxSrtpCryptParams params(uint32_t type) const
  {
    return makeParams(type, key_, salt_, GetParam().keyBits, GetParam().tagLength);
  }

  // Packets across a sequence wrap, some with CSRCs and a header extension.
  static std::vector<Bytes> rtpStream()
  {
    std::vector<Bytes> out;
    const size_t sizes[] = {1, 17, 160, 1200};
    for (uint32_t i = 0; i < 16; i++) {
      // Sequence numbers run from 65528 to 65535 for i = 0 to 7, then from 0 to 7, so the rollover
      // counter has to step to 1 halfway. Number 8 is the next unused one.
      uint16_t seq = uint16_t(65528 + i);
      if (i == 5)
        out.push_back(rtpPacket(seq, 1000 * i, 0xDEADBEEF, 0, 0, 1, 1)); // nothing to encrypt
      else if (i % 3 == 1)
        out.push_back(rtpPacket(seq, 1000 * i, 0xDEADBEEF, sizes[i % 4], uint8_t(i), 3, 2));
      else
        out.push_back(rtpPacket(seq, 1000 * i, 0xDEADBEEF, sizes[i % 4], uint8_t(i)));
    }
    return out;
  }

  Bytes key_, salt_;
};

TEST_P(SrtpInterop, RtpWeProtectLibsrtpUnprotects)
{
  SRTPSession tx;
  auto p = params(SRTP_PACKET_RTP);
  ASSERT_EQ(SRTPSession_init(&tx, 10, &p), 1);
  Libsrtp rx(GetParam(), key_, salt_, false);
  Bytes last;
  for (const Bytes &plain : rtpStream()) {
    Bytes wire = protect(&tx, plain);
    ASSERT_FALSE(wire.empty());
    // Kept before unprotect turns the packet back into plain text in place; it is replayed after
    // the loop.
    last = wire;
    ASSERT_EQ(rx.unprotect(wire, false), srtp_err_status_ok);
    EXPECT_EQ(wire, plain);
  }
  EXPECT_EQ(rx.unprotect(last, false), srtp_err_status_replay_fail);

  // Sequence number 8 follows the stream's last one, 7, so the packet is new to the receiver and
  // can fail only for its changed byte, not as a replay.
  Bytes tampered = protect(&tx, rtpPacket(8, 0, 0xDEADBEEF, 40, 3));
  tampered[20] ^= 0x01;
  EXPECT_EQ(rx.unprotect(tampered, false), srtp_err_status_auth_fail);
  SRTPSession_free(&tx);
}

TEST_P(SrtpInterop, RtpLibsrtpProtectsWeUnprotect)
{
  Libsrtp tx(GetParam(), key_, salt_, true);
  SRTPSession rx;
  auto p = params(SRTP_PACKET_RTP);
  ASSERT_EQ(SRTPSession_init(&rx, 10, &p), 1);
  Bytes last;
  for (const Bytes &plain : rtpStream()) {
    Bytes wire = plain;
    ASSERT_EQ(tx.protect(wire, false), srtp_err_status_ok);
    last = wire;
    EXPECT_EQ(unprotect(&rx, wire), plain);
  }
  EXPECT_TRUE(unprotect(&rx, last).empty());

  // An empty result from our side does not tell a replay from a bad tag, so an unused sequence
  // number matters here to rule out the replay.
  Bytes tampered = rtpPacket(8, 0, 0xDEADBEEF, 40, 3);
  ASSERT_EQ(tx.protect(tampered, false), srtp_err_status_ok);
  tampered[12] ^= 0x80;
  EXPECT_TRUE(unprotect(&rx, tampered).empty());
  SRTPSession_free(&rx);
}

TEST_P(SrtpInterop, RtcpBothWays)
{
  SRTPSession ours_tx, ours_rx;
  auto p = params(SRTP_PACKET_RTCP);
  ASSERT_EQ(SRTPSession_init(&ours_tx, 10, &p), 1);
  ASSERT_EQ(SRTPSession_init(&ours_rx, 10, &p), 1);
  Libsrtp lib_rx(GetParam(), key_, salt_, false);
  Libsrtp lib_tx(GetParam(), key_, salt_, true);

  Bytes lastOurs, lastTheirs;
  // The value 1 is a marker for the receiver report, not a size. That report carries the same SSRC
  // bytes, 01 02 03 04, as the sender reports, so the five packets belong to one stream.
  for (size_t extra : {0, 4, 40, 400, 1}) {
    // The last one is a lone 8-byte receiver report, with nothing to encrypt.
    Bytes plain =
        extra == 1 ? Bytes{0x80, 201, 0, 1, 1, 2, 3, 4} : rtcpSenderReport(0x01020304, extra);
    Bytes wire = protect(&ours_tx, plain);
    ASSERT_FALSE(wire.empty());
    lastOurs = wire;
    ASSERT_EQ(lib_rx.unprotect(wire, true), srtp_err_status_ok);
    EXPECT_EQ(wire, plain);

    Bytes theirs = plain;
    ASSERT_EQ(lib_tx.protect(theirs, true), srtp_err_status_ok);
    lastTheirs = theirs;
    EXPECT_EQ(unprotect(&ours_rx, theirs), plain);
  }
  EXPECT_EQ(lib_rx.unprotect(lastOurs, true), srtp_err_status_replay_fail);
  EXPECT_TRUE(unprotect(&ours_rx, lastTheirs).empty());

  Bytes tampered = protect(&ours_tx, rtcpSenderReport(0x01020304, 8));
  // SRTCP leaves the first 8 bytes, header and SSRC, in the clear; byte 9 lies behind them, in the
  // encrypted part.
  tampered[9] ^= 0x40;
  EXPECT_EQ(lib_rx.unprotect(tampered, true), srtp_err_status_auth_fail);
  Bytes theirs = rtcpSenderReport(0x01020304, 8);
  ASSERT_EQ(lib_tx.protect(theirs, true), srtp_err_status_ok);
  theirs[9] ^= 0x40;
  EXPECT_TRUE(unprotect(&ours_rx, theirs).empty());

  SRTPSession_free(&ours_tx);
  SRTPSession_free(&ours_rx);
}

// A packet held back 500 packets by the network (here across a sequence wrap) still gets in,
// once; one 1,024 behind the highest is too old.
TEST_P(SrtpInterop, LatePacketInsideTheWindowAcceptedOnce)
{
  Libsrtp tx(GetParam(), key_, salt_, true);
  SRTPSession rx;
  auto p = params(SRTP_PACKET_RTP);
  ASSERT_EQ(SRTPSession_init(&rx, 10, &p), 1);
  // The highest packet is i = 1099 with sequence number 463, after a wrap at i = 636. The late one
  // is i = 599, number 65499, still before the wrap; the one too old is i = 75, number 64975.
  const uint32_t first = 64900, count = 1100, late = count - 1 - 500, tooOld = count - 1 - 1024;
  std::vector<Bytes> plain, wire;
  for (uint32_t i = 0; i < count; i++) {
    plain.push_back(rtpPacket(uint16_t(first + i), 160 * i, 0xDEADBEEF, 160, uint8_t(i)));
    wire.push_back(plain.back());
    ASSERT_EQ(tx.protect(wire.back(), false), srtp_err_status_ok);
  }
  for (uint32_t i = 0; i < count; i++) {
    if (i != late && i != tooOld) {
      ASSERT_EQ(unprotect(&rx, wire[i]), plain[i]) << i;
    }
  }
  // The receiver must place this packet one rollover below its highest one, or the tag would not
  // match.
  EXPECT_EQ(unprotect(&rx, wire[late]), plain[late]);
  EXPECT_TRUE(unprotect(&rx, wire[late]).empty());
  // This packet was never delivered before, so its age alone is the reason for refusal: the window
  // covers distances 0 to 1023.
  EXPECT_TRUE(unprotect(&rx, wire[tooOld]).empty());
  EXPECT_TRUE(unprotect(&rx, wire[count - 1]).empty());
  SRTPSession_free(&rx);
}

// An MKI of length 4 and value 1 travels as 01 00 00 00 between the payload and the tag.
TEST_P(SrtpInterop, MkiBothWays)
{
  const Bytes mki = {1, 0, 0, 0};
  // The packet type is part of the session parameters, so RTP and RTCP each get fresh sessions and
  // peers.
  for (uint32_t type : {SRTP_PACKET_RTP, SRTP_PACKET_RTCP}) {
    const bool rtcp = type == SRTP_PACKET_RTCP;
    auto p = params(type);
    p.mkiLength = 4;
    p.mkiValue = 1;
    SRTPSession ours_tx, ours_rx;
    ASSERT_EQ(SRTPSession_init(&ours_tx, 10, &p), 1);
    ASSERT_EQ(SRTPSession_init(&ours_rx, 10, &p), 1);
    Libsrtp lib_rx(GetParam(), key_, salt_, false, mki);
    Libsrtp lib_tx(GetParam(), key_, salt_, true, mki);
    for (int i = 0; i < 3; i++) {
      // The RTCP extra sizes are 0, 4 and 8, keeping the packet a whole number of 32-bit words;
      // RTP payloads are 50, 51 and 52 bytes.
      Bytes plain = rtcp ? rtcpSenderReport(0x0A0B0C0D, 4u * i)
                         : rtpPacket(uint16_t(40 + i), 0, 0x0A0B0C0D, 50 + i, 1, i, i - 1);
      Bytes wire = protect(&ours_tx, plain);
      ASSERT_FALSE(wire.empty());
      ASSERT_EQ(lib_rx.unprotect(wire, rtcp), srtp_err_status_ok) << type;
      EXPECT_EQ(wire, plain);
      Bytes theirs = plain;
      ASSERT_EQ(lib_tx.protect(theirs, rtcp), srtp_err_status_ok);
      EXPECT_EQ(unprotect(&ours_rx, theirs), plain) << type;
    }
    SRTPSession_free(&ours_tx);
    SRTPSession_free(&ours_rx);
  }
}

// Junk with random SSRCs costs one HMAC each: no key derivation, no context kept, and the
// genuine sender among it still gets through.
TEST_P(SrtpInterop, ForgedSsrcsDeriveNothingAndKeepNoContext)
{
  Libsrtp tx(GetParam(), key_, salt_, true);
  SRTPSession rx;
  auto p = params(SRTP_PACKET_RTP);
  const uint32_t maxCtx = 10;
  ASSERT_EQ(SRTPSession_init(&rx, maxCtx, &p), 1);
  size_t failures = 0;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // counter through the user data.
  SRTPSession_setLogCallback(&rx, &failures, [](void *user, const char *text) {
    if (std::strstr(text, "failed to authenticate"))
      ++*static_cast<size_t *>(user);
  });
  std::mt19937 rng(66);
  const std::vector<Bytes> genuine = rtpStream();
  const size_t forgedCount = 100000;
  // 100000 / 16 = 6250, so genuine packets arrive at i = 0, 6250 and so on up to 93750, with junk
  // before and after each later one.
  const size_t every = forgedCount / genuine.size();
  size_t next = 0;
  for (size_t i = 0; i < forgedCount; i++) {
    if (i % every == 0 && next < genuine.size()) {
      Bytes wire = genuine[next];
      ASSERT_EQ(tx.protect(wire, false), srtp_err_status_ok);
      EXPECT_EQ(unprotect(&rx, wire), genuine[next]) << "genuine packet " << next;
      next++;
    }
    uint32_t ssrc = rng();
    // The genuine SSRC already has a context, and a failure there would not log the message for a
    // new SSRC, leaving the count below one short.
    if (ssrc == 0xDEADBEEF)
      ssrc++;
    Bytes forged = rtpPacket(uint16_t(rng()), rng(), ssrc, 20 + rng() % 200, uint8_t(rng()));
    // The first 12 bytes stay a well-formed RTP header, so the junk gets as far as the tag check
    // instead of being refused for its format.
    for (size_t k = 12; k < forged.size(); k++)
      forged[k] = uint8_t(rng());
    for (int k = 0; k < GetParam().tagLength; k++)
      forged.push_back(uint8_t(rng()));
    ASSERT_TRUE(unprotect(&rx, forged).empty()) << "forged packet " << i;
  }
  EXPECT_EQ(next, genuine.size());
  EXPECT_EQ(failures, forgedCount);
  EXPECT_LE(rx.derivations, 1u);
  EXPECT_LE(uint32_t(DList_getCount(&rx.ctxList)), maxCtx);
  auto *head = static_cast<SRTPCtxNode *>(rx.ctxList.pHead);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ssrc, 0xDEADBEEFu);
  // Stricter than the maxCtx bound: a single forged packet that left a context behind would make
  // this 2.
  EXPECT_EQ(DList_getCount(&rx.ctxList), 1);
  SRTPSession_free(&rx);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpInterop, ::testing::ValuesIn(kSuites),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
