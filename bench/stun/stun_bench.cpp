// Encode and decode of a Send indication carrying 1200 bytes of media: ours beside
// libnice's STUN codec in the same run. Each benchmark reports messages per second; the
// Ratio benchmarks time both over the same work and report ours / libnice.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nice_ref.h"
#include "kez_speed_ratio.h"
#include "stunlib.h"

namespace
{

constexpr size_t kData = 1200;
using Bytes = std::vector<uint8_t>;

Bytes payload()
{
  Bytes d(kData);
  for (size_t i = 0; i < d.size(); i++)
    d[i] = (uint8_t)(i * 31 + 7);
  return d;
}

struct Ours {
  StunMessage msg;
  Ours()
  {
    memset(&msg, 0, sizeof(msg));
    msg.msgHdr.msgType = STUN_MSG_SendIndicationMsg;
    stunlib_createTransId(&msg.msgHdr.id, 0x12345678, 0);
    msg.xorPeerAddrEntries = 1;
    msg.xorPeerAddress[0].familyType = STUN_ADDR_IPv4Family;
    msg.xorPeerAddress[0].port = 5004;
    msg.xorPeerAddress[0].addr.v4 = 0xC0000209;
    msg.hasData = true;
    msg.data.dataLen = kData;
  }
  size_t encode(uint8_t *buf, size_t len, const uint8_t *data)
  {
    msg.data.pData = data;
    return stunlib_EncodeMessage(&msg, buf, (uint32_t)len, nullptr, 0, false, false);
  }
  size_t decode(const uint8_t *buf, size_t len, uint16_t *port)
  {
    StunMessage m;
    if (!stunlib_DecodeMessage(buf, (uint32_t)len, &m, nullptr, nullptr, false, false) ||
        m.xorPeerAddrEntries != 1 || !m.hasData)
      return 0;
    *port = m.xorPeerAddress[0].port;
    return m.data.dataLen;
  }
};

void BM_Encode_Ours(benchmark::State &state)
{
  Ours ours;
  Bytes data = payload(), buf(1500);
  for (auto _ : state) {
    const size_t n = ours.encode(buf.data(), buf.size(), data.data());
    benchmark::DoNotOptimize(n);
    if (n == 0)
      state.SkipWithError("encode failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Encode_Libnice(benchmark::State &state)
{
  NiceRef *ref = niceRefNew();
  Bytes data = payload(), buf(1500);
  for (auto _ : state) {
    const size_t n = niceRefEncodeSendInd(ref, buf.data(), buf.size(), data.data(), data.size());
    benchmark::DoNotOptimize(n);
    if (n == 0)
      state.SkipWithError("encode failed");
  }
  state.SetItemsProcessed(state.iterations());
  niceRefFree(ref);
}

// DoNotOptimize is given const values: its read-write form lets GCC 12 with UBSan keep a
// stale copy of the variable.

// Both decoders read the same bytes, encoded by libnice.
Bytes referenceMessage()
{
  NiceRef *ref = niceRefNew();
  Bytes data = payload(), buf(1500);
  buf.resize(niceRefEncodeSendInd(ref, buf.data(), buf.size(), data.data(), data.size()));
  niceRefFree(ref);
  return buf;
}

void BM_Decode_Ours(benchmark::State &state)
{
  Ours ours;
  Bytes msg = referenceMessage();
  for (auto _ : state) {
    uint16_t port = 0;
    const size_t n = ours.decode(msg.data(), msg.size(), &port);
    benchmark::DoNotOptimize(n);
    if (n != kData || port != 5004)
      state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode_Libnice(benchmark::State &state)
{
  NiceRef *ref = niceRefNew();
  Bytes msg = referenceMessage();
  for (auto _ : state) {
    uint16_t port = 0;
    const size_t n = niceRefDecodeSendInd(ref, msg.data(), msg.size(), &port);
    benchmark::DoNotOptimize(n);
    if (n != kData || port != 5004)
      state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations());
  niceRefFree(ref);
}

// A batch of each in turn: speed_ratio is libnice's time over ours.
template <typename F, typename G> void ratio(benchmark::State &state, F ours, G ref)
{
  kezSpeedRatio(state, 256, ours, ref);
}

void BM_Ratio_Encode(benchmark::State &state)
{
  Ours ours;
  NiceRef *ref = niceRefNew();
  Bytes data = payload(), buf(1500);
  ratio(
      state, [&] { benchmark::DoNotOptimize(ours.encode(buf.data(), buf.size(), data.data())); },
      [&] {
        benchmark::DoNotOptimize(
            niceRefEncodeSendInd(ref, buf.data(), buf.size(), data.data(), data.size()));
      });
  niceRefFree(ref);
}

void BM_Ratio_Decode(benchmark::State &state)
{
  Ours ours;
  NiceRef *ref = niceRefNew();
  Bytes msg = referenceMessage();
  uint16_t port = 0;
  ratio(
      state, [&] { benchmark::DoNotOptimize(ours.decode(msg.data(), msg.size(), &port)); },
      [&] { benchmark::DoNotOptimize(niceRefDecodeSendInd(ref, msg.data(), msg.size(), &port)); });
  niceRefFree(ref);
}

} // namespace

BENCHMARK(BM_Encode_Ours);
BENCHMARK(BM_Encode_Libnice);
BENCHMARK(BM_Decode_Ours);
BENCHMARK(BM_Decode_Libnice);
BENCHMARK(BM_Ratio_Encode);
BENCHMARK(BM_Ratio_Decode);
