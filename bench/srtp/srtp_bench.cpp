// Protect and unprotect of 1200-byte RTP packets (AES_CM_128_HMAC_SHA1_80), ours beside
// libsrtp2 in the same run. Each benchmark reports packets per second; the Ratio
// benchmarks time both over the same packets and report ours / libsrtp2.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <srtp2/srtp.h>

#include "kez_speed_ratio.h"
#include "srtplib.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// The RTP header takes 12 bytes, which leaves 1188 for the payload and makes the whole packet
// 1200.
const size_t kPayload = 1200 - 12;
const size_t kBatch = 2048;
const uint32_t kSsrc = 0x11223344;

// A 16-byte master key followed directly by its 14-byte salt. libsrtp2 takes the two as one block
// in this order, while Ours copies them out separately.
uint8_t kMasterKey[16 + 14];

// Fills the key with a fixed pattern modulo 256, such as 11 for i = 0 and 270 - 256 = 14 for i =
// 7. It must run before any session is built, as the constructors read kMasterKey; repeating it
// gives the same bytes.
void initKeys()
{
  for (size_t i = 0; i < sizeof kMasterKey; i++)
    kMasterKey[i] = uint8_t(i * 37 + 11);
}

// Builds a version 2 header with payload type 96 and big-endian fields: seq 0x1234 gives p[2] =
// 0x12 and p[3] = 0x34. The timestamp in bytes 4 to 7 stays 0.
Bytes rtp(uint16_t seq)
{
  Bytes p(12 + kPayload);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[8] = kSsrc >> 24;
  p[9] = uint8_t(kSsrc >> 16);
  p[10] = uint8_t(kSsrc >> 8);
  p[11] = uint8_t(kSsrc);
  for (size_t i = 12; i < p.size(); i++)
    p[i] = uint8_t(i);
  return p;
}

struct Ours {
  SRTPSession s{};
  Ours()
  {
    RuxSrtpCryptParams p{};
    std::memcpy(p.masterKey, kMasterKey, 16);
    std::memcpy(p.masterSalt, kMasterKey + 16, 14);
    p.keyLength = 128;
    p.cipher = SRTP_CIPHER_AES_CM;
    // In bytes: 10 is the 80-bit tag of the HMAC_SHA1_80 suite, matching the policy that Reference
    // sets.
    p.tagLength = 10;
    SRTPSession_init(&s, 10, &p);
    // An empty callback, so that log messages cost no output time.
    SRTPSession_setLogCallback(&s, nullptr, [](void *, const char *) {});
  }
  ~Ours() { SRTPSession_free(&s); }
  // buf holds the plain packet and room for the tag; returns the protected size.
  size_t protect(uint8_t *buf, size_t n, size_t room)
  {
    // The order matters: SRTP's tag covers the encrypted packet, so it is added last. Each step
    // passes on the end of the data for the next one.
    size_t end = SRTPSession_prepareProtect(&s, kSsrc, buf, n, room);
    end = SRTPSession_encrypt(&s, kSsrc, buf, end);
    return SRTPSession_addAuth(&s, kSsrc, buf, end, room);
  }
  size_t unprotect(uint8_t *buf, size_t n)
  {
    // The reverse of protect: the tag is checked on the still encrypted bytes, then the sequence
    // number against replay, and only then is the payload decrypted. A failure in either check
    // returns 0, which the benchmarks treat as an error.
    size_t size = SRTPSession_authenticate(&s, kSsrc, buf, n);
    if (!size || !SRTPSession_checkReplay(&s, kSsrc, buf, size))
      return 0;
    bool e = false;
    size = SRTPSession_prepareUnprotect(&s, kSsrc, buf, size, &e);
    return SRTPSession_decrypt(&s, kSsrc, buf, size);
  }
};

// The libsrtp2 counterpart, with the same protect and unprotect signatures as Ours so that the
// templates take either. The unnamed last parameter of protect is the room, which srtp_protect is
// not told; the caller must supply a buffer large enough for the trailer.
struct Reference {
  srtp_t s = nullptr;
  explicit Reference(bool outbound)
  {
    srtp_policy_t pol;
    // Clearing the policy also leaves its next pointer null, which ends the policy list after this
    // one.
    std::memset(&pol, 0, sizeof pol);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
    // A wildcard policy matches any SSRC but only one direction, so sending and receiving need
    // separate sessions.
    pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    pol.key = kMasterKey;
    pol.window_size = 128;
    srtp_create(&s, &pol);
  }
  ~Reference() { srtp_dealloc(s); }
  size_t protect(uint8_t *buf, size_t n, size_t)
  {
    // len goes in as the current size and comes back as the new one: protecting 1200 bytes gives
    // 1210 with the 10-byte tag, and unprotecting gives 1200 again.
    int len = int(n);
    return srtp_protect(s, buf, &len) == srtp_err_status_ok ? size_t(len) : 0;
  }
  size_t unprotect(uint8_t *buf, size_t n)
  {
    int len = int(n);
    return srtp_unprotect(s, buf, &len) == srtp_err_status_ok ? size_t(len) : 0;
  }
};

// The buffer size, not the packet size: 1200 bytes plus the longest trailer libsrtp2 may write.
const size_t kRoom = 12 + kPayload + SRTP_MAX_TRAILER_LEN;

// Fresh plain packets with rising sequence numbers, so no implementation sees a replay.
struct Batch {
  std::vector<Bytes> packets;
  std::vector<size_t> sizes;
  // Kept across refills so that numbering continues. After 32 batches of 2048 it wraps from 65535
  // to 0, which SRTP takes as a rollover, so the receiver has to see the batches in order.
  uint16_t nextSeq = 0;
  void fillPlain()
  {
    packets.resize(kBatch);
    sizes.assign(kBatch, 12 + kPayload);
    // Packets are rebuilt for each batch because protect and unprotect change them in place.
    // Growing to kRoom adds space for the tag, while sizes keeps the true length of 1200.
    for (auto &p : packets) {
      p = rtp(nextSeq++);
      p.resize(kRoom);
    }
  }
  template <class Tx> void fillProtected(Tx &tx)
  {
    fillPlain();
    // Replaces each size with the protected one, 1210 for a 1200-byte packet, which unprotect
    // needs in order to find the tag at the end.
    for (size_t i = 0; i < kBatch; i++)
      sizes[i] = tx.protect(packets[i].data(), sizes[i], kRoom);
  }
};

template <class Impl> void BM_Protect(benchmark::State &state)
{
  initKeys();
  srtp_init();
  Impl tx = Impl();
  Batch batch;
  // Starting at the end of a batch makes the first iteration fill one, with the timer paused.
  size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      batch.fillPlain();
      i = 0;
      state.ResumeTiming();
    }
    size_t n = tx.protect(batch.packets[i].data(), batch.sizes[i], kRoom);
    if (n == 0)
      state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(n);
    i++;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

template <class Impl, class TxImpl> void BM_Unprotect(benchmark::State &state)
{
  initKeys();
  srtp_init();
  Impl rx = Impl();
  // The sender lives as long as the receiver, so its sequence numbers and rollover state carry on
  // from batch to batch.
  TxImpl tx = TxImpl();
  Batch batch;
  size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      batch.fillProtected(tx);
      i = 0;
      state.ResumeTiming();
    }
    size_t n = rx.unprotect(batch.packets[i].data(), batch.sizes[i]);
    if (n == 0)
      state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(n);
    i++;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

struct OursTx : Ours {
};
struct OursRx : Ours {
};
struct RefTx : Reference {
  RefTx() : Reference(true) {}
};
struct RefRx : Reference {
  RefRx() : Reference(false) {}
};

// Both implementations over equal batches in one run; counters give packets per second
// of each and speed_ratio (above 1: ours is faster).
void BM_Ratio(benchmark::State &state, bool unprotectPath)
{
  initKeys();
  srtp_init();
  OursTx oursTx;
  OursRx oursRx;
  RefTx refTx;
  RefRx refRx;
  Batch a, b;
  size_t ia = 0, ib = 0; // the next packet of each batch
  // Each timed call uses up one packet, so the batch size given here must match kBatch; the last
  // function rebuilds the packets and sets both indexes back to 0.
  KezSpeedRatio r = kezSpeedRatio(
      state, int(kBatch),
      [&] {
        size_t i = ia++;
        benchmark::DoNotOptimize(unprotectPath
                                     ? oursRx.unprotect(a.packets[i].data(), a.sizes[i])
                                     : oursTx.protect(a.packets[i].data(), a.sizes[i], kRoom));
      },
      [&] {
        size_t i = ib++;
        benchmark::DoNotOptimize(unprotectPath
                                     ? refRx.unprotect(b.packets[i].data(), b.sizes[i])
                                     : refTx.protect(b.packets[i].data(), b.sizes[i], kRoom));
      },
      [&] {
        ia = ib = 0;
        if (unprotectPath) {
          // When unprotect is measured, each side's own sender prepares its packets here, outside
          // the timed calls; otherwise those same senders are what is timed.
          a.fillProtected(oursTx);
          b.fillProtected(refTx);
        } else {
          a.fillPlain();
          b.fillPlain();
        }
      });
  state.counters["ours_pps"] = double(r.calls) / r.oursSec;
  state.counters["libsrtp2_pps"] = double(r.calls) / r.refSec;
}

} // namespace

BENCHMARK_TEMPLATE(BM_Protect, OursTx)->Name("Protect1200/ours");
BENCHMARK_TEMPLATE(BM_Protect, RefTx)->Name("Protect1200/libsrtp2");
// The receiver comes first and the sender second, in the order of BM_Unprotect's template
// parameters.
BENCHMARK_TEMPLATE(BM_Unprotect, OursRx, OursTx)->Name("Unprotect1200/ours");
BENCHMARK_TEMPLATE(BM_Unprotect, RefRx, RefTx)->Name("Unprotect1200/libsrtp2");
BENCHMARK_CAPTURE(BM_Ratio, protect, false)->Name("Ratio/protect")->Iterations(40);
BENCHMARK_CAPTURE(BM_Ratio, unprotect, true)->Name("Ratio/unprotect")->Iterations(40);
