// ER AAC LD at 48 kHz against libavcodec's AAC decoder. FFmpeg has no AAC-LD encoder, so
// this test codes the streams itself, plainly: our forward transform, one scale factor per
// frame, every band in code book 11; window shapes (sine and low overlap) alternate.
// libavcodec decodes the raw access units with the AudioSpecificConfig as its extradata (its
// LATM front end leaves the sample rate of AAC-LD unset), our decoder the same access units
// with transport 0; with 512-sample frames they must agree within 1e-4 on every sample, mono
// and stereo. libavcodec transforms AAC-LD frames as 512 samples whatever the stream says, so
// the 480-sample frames are checked against the coded signal itself instead. The same frames
// in LOAS framing through aacld-decode give exactly our transport-0 output.
#include "aacld_codebooks.h"
#include "aacld_decoder.h"
#include "aacld_filterbank.h"
#include "aacld_math.h"
#include "aacld_tables.h"
#include "aacld_test_bits.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace aacld;
using aacld_test::Bits;

namespace
{

int kFrame = 512; // 480 or 512 samples per frame
int wli() { return kFrame == 480 ? 3 : 2; }

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/aacld-ld-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

int run(const std::string &cmd)
{
  const int st = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<float> read_floats(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  const std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> v(b.size() / 4);
  memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

void put_value_pair(Bits &b, int y, int z)
{
  const int v[2] = {y, z};
  int idx = 0;
  for (int d = 0; d < 2; ++d)
    idx = idx * 17 + std::min(abs(v[d]), 16);
  const AacldCodebook &book = hufftab[11];
  b.put(book.codes[idx], book.lengths[idx]);
  for (int d = 0; d < 2; ++d)
    if (v[d])
      b.put(v[d] < 0, 1);
  for (int d = 0; d < 2; ++d) {
    const int m = abs(v[d]);
    if (m < 16)
      continue;
    int n = 0;
    while ((1 << (n + 5)) <= m)
      ++n;
    b.put((1u << n) - 1, n).put(0, 1).put((uint32_t)(m - (1 << (n + 4))), n + 4);
  }
}

/* One individual channel stream of 480 coefficients (16-bit scale), long window. */
void put_channel(Bits &b, const float *x, int shape, const uint16_t *offsets, int bands)
{
  float peak = 0;
  for (int k = 0; k < kFrame; ++k)
    peak = fmaxf(peak, fabsf(x[k]));
  /* One scale factor for the frame, large enough to keep every value below 8191. */
  int gain = 100;
  if (peak > 0)
    gain = (int)ceil(100 + 16.0 / 3.0 * log2(pow(peak, 0.75) / 8000.0));
  gain = std::max(0, std::min(255, gain));
  const double inv = pow(2.0, -3.0 / 16.0 * (gain - 100));
  b.put((uint32_t)gain, 8);
  b.put(0, 1).put(0, 2).put((uint32_t)shape, 1).put((uint32_t)bands, 6).put(0, 1);
  b.put(11, 4); // one section of book 11 over all bands
  int len = bands;
  for (; len >= 31; len -= 31)
    b.put(31, 5);
  b.put((uint32_t)len, 5);
  for (int i = 0; i < bands; ++i)
    b.put(pHuff_sf.codes[60], pHuff_sf.lengths[60]);
  b.put(0, 1).put(0, 1).put(0, 1); // pulse, TNS, gain control
  for (int k = 0; k < offsets[bands]; k += 2) {
    int q[2];
    for (int d = 0; d < 2; ++d) {
      const double a = pow(fabs((double)x[k + d]), 0.75) * inv;
      const int m = std::min(8191, (int)(a + 0.4054));
      q[d] = x[k + d] < 0 ? -m : m;
    }
    put_value_pair(b, q[0], q[1]);
  }
}

struct LdStream {
  std::vector<uint8_t> asc;
  std::vector<std::vector<uint8_t>> units; // raw access units
  std::vector<uint8_t> loas;               // the same in LOAS framing
};

/* ER AAC LD frames coding @pcm (interleaved, @channels). */
LdStream encode_ld(const std::vector<float> &pcm, int channels)
{
  LdStream out;
  Bits asc;
  asc.put(23, 5).put(3, 4).put((uint32_t)channels, 4); // ER AAC LD, 48 kHz
  asc.put(kFrame == 480, 1).put(0, 1).put(1, 1).put(0, 3).put(0, 1); // frame length, no resilience
  asc.put(0, 2).align();                                 // epConfig
  out.asc = asc.bytes;
  fft_initTables();
  filterbank_initTables();
  AacldBandCache cache;
  const uint16_t *offsets = cache.bandOffsets(wli(), 3);
  const int bands = cache.numBands(wli(), 3);
  auto fb = std::make_unique<AacldAnalysisChannel[]>(2);
  auto memo = std::make_unique<FilterbankMemo>();
  std::vector<uint8_t> &file = out.loas;
  const size_t frames = pcm.size() / channels / kFrame;
  for (size_t f = 0; f < frames; ++f) {
    const int shape = (f / 3) % 2; // sine and low-overlap windows, switching
    Bits payload;
    if (channels == 2)
      payload.put(0, 4).put(0, 1); // element_instance_tag, no common window
    else
      payload.put(0, 4);
    for (int c = 0; c < channels; ++c) {
      float x[2 * kFrame];
      for (int n = 0; n < kFrame; ++n)
        x[n] = pcm[(f * kFrame + n) * channels + c] * 32768.0f;
      filterbank_forward(*memo, fb[c], x, wli(), shape, ONLY_LONG_SEQUENCE, 23, 0);
      put_channel(payload, x, shape, offsets, bands);
    }
    payload.align();
    out.units.push_back(payload.bytes);

    Bits el;
    el.put(0, 1).put(0, 1).put(1, 1).put(0, 6).put(0, 4).put(0, 3); // new StreamMuxConfig
    el.put(23, 5).put(3, 4).put((uint32_t)channels, 4);           // ER AAC LD, 48 kHz
    el.put(kFrame == 480, 1).put(0, 1).put(1, 1).put(0, 3).put(0, 1); // frame length
    el.put(0, 2);                                                  // epConfig
    el.put(0, 3).put(0xff, 8).put(0, 1).put(0, 1);
    size_t n = payload.bytes.size();
    for (; n >= 255; n -= 255)
      el.put(255, 8);
    el.put((uint32_t)n, 8);
    for (uint8_t v : payload.bytes)
      el.put(v, 8);
    el.align();
    const size_t len = el.bytes.size();
    file.push_back(0x56);
    file.push_back((uint8_t)(0xe0 | (len >> 8)));
    file.push_back((uint8_t)(len & 0xff));
    file.insert(file.end(), el.bytes.begin(), el.bytes.end());
  }
  return out;
}

/* Interleaved output of our decoder over the raw access units. */
std::vector<float> decode_ours(const LdStream &s, int channels)
{
  AacldDecoder *dec = decAacldCreate();
  AacldDecConfig cfg;
  cfg.transport = 0;
  memcpy(cfg.asc, s.asc.data(), s.asc.size());
  EXPECT_EQ(decAacldConfigure(dec, &cfg), 1);
  std::vector<float> l(kFrame), r(kFrame), pcm;
  float *outs[2] = {l.data(), r.data()};
  for (const auto &u : s.units) {
    int count = 0;
    EXPECT_EQ(decAacldDecode(dec, u.data(), u.size(), outs, &count, 0), 1);
    EXPECT_EQ(count, kFrame);
    for (int n = 0; n < count; ++n)
      for (int c = 0; c < channels; ++c)
        pcm.push_back(outs[c][n]);
  }
  decAacldDestroy(&dec);
  return pcm;
}

/* Interleaved output of libavcodec's AAC decoder over the same access units. */
std::vector<float> decode_libav(const LdStream &s, int channels)
{
  std::vector<float> pcm;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->extradata = (uint8_t *)av_mallocz(s.asc.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  memcpy(ctx->extradata, s.asc.data(), s.asc.size());
  ctx->extradata_size = (int)s.asc.size();
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const auto &u : s.units) {
      std::vector<uint8_t> padded(u);
      padded.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE);
      pkt->data = padded.data();
      pkt->size = (int)u.size();
      if (avcodec_send_packet(ctx, pkt) < 0)
        break;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
        for (int n = 0; n < frame->nb_samples; ++n)
          for (int c = 0; c < channels; ++c)
            pcm.push_back(((const float *)frame->extended_data[c])[n]);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

std::vector<float> signal(int channels)
{
  std::vector<float> pcm((size_t)48000 * channels);
  for (int n = 0; n < 48000; ++n) {
    const double t = n / 48000.0;
    const double env = 0.6 + 0.4 * sin(2 * M_PI * 4 * t);
    pcm[(size_t)n * channels] =
        (float)(0.3 * env * sin(2 * M_PI * (150 + 40 * sin(2 * M_PI * 3 * t)) * t) +
                0.05 * sin(2 * M_PI * 5100 * t));
    if (channels == 2)
      pcm[(size_t)n * 2 + 1] = (float)(0.25 * sin(2 * M_PI * 220 * t) +
                                       0.08 * sin(2 * M_PI * 1800 * t) * (n % 9600 < 4800));
  }
  return pcm;
}

struct Case {
  int frame;
  int channels;
};

class AacldLdInterop : public ::testing::TestWithParam<Case>
{
};

TEST_P(AacldLdInterop, DecodesTheCodedFrames)
{
  const int channels = GetParam().channels;
  kFrame = GetParam().frame;
  const std::vector<float> in = signal(channels);
  const LdStream s = encode_ld(in, channels);
  const std::vector<float> a = decode_ours(s, channels);
  ASSERT_EQ(a.size(), (size_t)(48000 / kFrame) * kFrame * channels);
  if (kFrame == 512) {
    const std::vector<float> b = decode_libav(s, channels);
    ASSERT_EQ(a.size(), b.size());
    double maxDiff = 0, peak = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      maxDiff = fmax(maxDiff, fabs((double)a[i] - b[i]));
      peak = fmax(peak, fabs((double)b[i]));
    }
    printf("AAC-LD %d, %d channel(s): max |d| %.3g against libavcodec, peak %.3g\n", kFrame,
           channels, maxDiff, peak);
    EXPECT_GT(peak, 0.2);
    EXPECT_LT(maxDiff, 1e-4);
  }
  /* Either way the output is the coded signal one frame late, up to the quantisation. */
  double err = 0, energy = 0;
  for (size_t i = (size_t)kFrame * channels; i < a.size(); ++i) {
    const double x = in[i - (size_t)kFrame * channels];
    err += (a[i] - x) * (a[i] - x);
    energy += x * x;
  }
  const double snr = 10 * log10(energy / err);
  printf("AAC-LD %d, %d channel(s): %.1f dB against the coded signal\n", kFrame, channels, snr);
  EXPECT_GT(snr, 50.0);

  /* The LOAS file through the tool: the same samples. */
  TempDir tmp;
  const fs::path loas = tmp.path / "ld.loas", ours = tmp.path / "ours.f32";
  std::ofstream(loas, std::ios::binary)
      .write((const char *)s.loas.data(), (std::streamsize)s.loas.size());
  const char *bin = getenv("KEZ_BIN_DIR");
  ASSERT_EQ(run(std::string(bin ? bin : "bin") + "/aacld-decode " + loas.string() + " " +
                ours.string()),
            0);
  EXPECT_EQ(read_floats(ours), a);
}

INSTANTIATE_TEST_SUITE_P(Frames, AacldLdInterop,
                         ::testing::Values(Case{512, 1}, Case{512, 2}, Case{480, 1}, Case{480, 2}),
                         [](const testing::TestParamInfo<Case> &i) {
                           return "ld" + std::to_string(i.param.frame) + "_" +
                                  std::to_string(i.param.channels) + "ch";
                         });

} // namespace
