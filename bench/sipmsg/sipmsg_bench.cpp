// Decode, encode and copy of a typical INVITE: our codec beside sofia-sip's parser
// (msg_make, msg_as_string, msg_dup) in the same run. Ratio/* counters are sofia-sip's time
// over ours: above 1 means ours is faster.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "sipframe.h"
#include "sipmsg.h"
#include "kez_speed_ratio.h"
#include "sofia_ref.h"

namespace
{

// The blank line ends the headers, and Content-Length must equal the bytes of the body after it,
// line ends included: 5 + 65 + 5 + 22 + 7 + 25 + 22 = 151. An edit to the SDP lines has to change
// that number too.
const char kInvite[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS client.atlanta.example.com:5061;branch=z9hG4bK74bf9;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tls>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, INFO, OPTIONS, NOTIFY\r\n"
    "Supported: 100rel, timer\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "User-Agent: BRASOLIN/769 (QOV 4.0.1.7438)\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 151\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 client.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// sizeof counts the literal's closing NUL, which is not part of the message, so one is taken off.
const size_t kLen = sizeof kInvite - 1;

// Keeps one message, one copy target and one decoder for all iterations, so creating them stays
// out of the timed calls. decode() fills msg, which encode() and dup() then read, so it has to run
// first.
struct Ours {
  std::unique_ptr<SipMsg> msg = std::make_unique<SipMsg>();
  std::unique_ptr<SipMsg> copy = std::make_unique<SipMsg>();
  std::unique_ptr<SipPartialDecoder> decoder = std::make_unique<SipPartialDecoder>();
  char out[4096];

  bool decode()
  {
    // The decoder and msg are reused, so each call starts by resetting the decoder onto msg. The
    // whole INVITE then goes in at once, and any result but complete counts as failure.
    SipPartialDecoder_reset(decoder.get(), msg.get());
    uint32_t rem;
    return SipPartialDecoder_process(decoder.get(), kInvite, kLen, true, &rem) ==
           SIP_PARTIAL_COMPLETE;
  }
  int encode()
  {
    // Each call sets up a new Stream over the same 4096 bytes; the result is the length written,
    // or -1 when encoding fails.
    Stream s;
    Stream_initString(&s, out, sizeof out);
    return SipMsg_encode(msg.get(), &s) ? Stream_getLength(&s) : -1;
  }
  bool dup() { return SipMsg_copy(copy.get(), msg.get()); }
};

void BM_Decode_Zuna(benchmark::State &state)
{
  SipMsg_setDecodeWarnings(false);
  Ours o;
  for (auto _ : state)
    if (!o.decode())
      state.SkipWithError("decode failed");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Decode_Sofia(benchmark::State &state)
{
  for (auto _ : state) {
    SofiaMsg *m = sofia_decode(kInvite, kLen);
    if (!m) {
      // m is null here, so the loop is left before sofia_free with nothing to release.
      state.SkipWithError("msg_make failed");
      break;
    }
    sofia_free(m);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Encode_Zuna(benchmark::State &state)
{
  Ours o;
  // Decoding once before the loop gives encode() its message and keeps parsing out of the measured
  // time.
  o.decode();
  for (auto _ : state)
    benchmark::DoNotOptimize(o.encode());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Encode_Sofia(benchmark::State &state)
{
  SofiaMsg *m = sofia_decode(kInvite, kLen);
  for (auto _ : state)
    benchmark::DoNotOptimize(sofia_encode(m));
  sofia_free(m);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Copy_Zuna(benchmark::State &state)
{
  Ours o;
  o.decode();
  for (auto _ : state)
    benchmark::DoNotOptimize(o.dup());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Copy_Sofia(benchmark::State &state)
{
  SofiaMsg *m = sofia_decode(kInvite, kLen);
  // sofia_copy also destroys the copy it makes, so this time covers both steps, while dup() writes
  // into the one copy object that Ours keeps.
  for (auto _ : state)
    benchmark::DoNotOptimize(sofia_copy(m));
  sofia_free(m);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Both in alternation within one benchmark (speed_ratio: Sofia's time over ours), each
// batch timed by the CPU time of this thread: both run on it alone.
void BM_Ratio(benchmark::State &state, int which)
{
  Ours o;
  o.decode();
  SofiaMsg *m = sofia_decode(kInvite, kLen);
  switch (which) {
  case 0:
    // Each sofia_decode allocates a new message, so it is freed within the timed call; our side
    // decodes into the same msg again.
    kezSpeedRatio<KezThreadCpuClock>(
        state, 200, [&] { o.decode(); }, [&] { sofia_free(sofia_decode(kInvite, kLen)); });
    break;
  case 1:
    kezSpeedRatio<KezThreadCpuClock>(
        state, 200, [&] { o.encode(); }, [&] { sofia_encode(m); });
    break;
  default:
    kezSpeedRatio<KezThreadCpuClock>(
        state, 200, [&] { o.dup(); }, [&] { sofia_copy(m); });
    break;
  }
  sofia_free(m);
}

} // namespace

BENCHMARK(BM_Decode_Zuna);
BENCHMARK(BM_Decode_Sofia);
BENCHMARK(BM_Encode_Zuna);
BENCHMARK(BM_Encode_Sofia);
BENCHMARK(BM_Copy_Zuna);
BENCHMARK(BM_Copy_Sofia);
BENCHMARK_CAPTURE(BM_Ratio, decode, 0)->Name("Ratio/decode")->Iterations(100);
BENCHMARK_CAPTURE(BM_Ratio, encode, 1)->Name("Ratio/encode")->Iterations(100);
BENCHMARK_CAPTURE(BM_Ratio, copy, 2)->Name("Ratio/copy")->Iterations(100);
