// The encoder against outside references. Ten seconds of speech-like audio made by FFmpeg's
// lavfi sources are coded at 48 kHz mono, 64 kbit/s, 480-sample frames by aacld-encode; our
// decoder (aacld-decode) must give back the input one frame late above a stated SNR, and the
// mean bitrate must lie within 2 % of the target at every bitrate configure accepts.
// FFmpeg 5.1 cannot take this stream as `ffmpeg -f loas`: its LATM front end leaves the sample
// rate of AAC-LD unset and refuses the stream, and libavcodec transforms AAC-LD frames as 512
// samples whatever the stream says, so its output of 480-sample frames is not the signal and
// cannot be compared sample by sample. What libavcodec does check here is the syntax: every
// raw access unit, with our AudioSpecificConfig as extradata, decodes without error into one
// frame. Transports 1 and 2 read back through our own reader to the same samples as the
// access units they carry.
#include "aacld_decoder.h"
#include "aacld_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace aacld;

namespace
{

constexpr double kMinSnrDb = 15.0;

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/aacld-enc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

int run(const std::string &cmd)
{
  const int st = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> read_bytes(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_floats(const fs::path &p)
{
  const std::vector<uint8_t> b = read_bytes(p);
  std::vector<float> v(b.size() / 4);
  memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

std::string bin(const char *tool)
{
  const char *dir = getenv("KEZ_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + tool;
}

/* A voiced sound with a gliding pitch and its harmonics, syllable-like bursts and breath noise. */
std::vector<float> speech_like(const fs::path &dir)
{
  const fs::path out = dir / "in.f32";
  const std::string expr =
      "(0.25*sin(2*PI*(140+30*sin(2*PI*0.7*t))*t)+0.12*sin(4*PI*(140+30*sin(2*PI*0.7*t))*t)"
      "+0.06*sin(6*PI*(140+30*sin(2*PI*0.7*t))*t)+0.03*sin(2*PI*2400*t))*(0.55+0.45*sin(2*PI*3.5*t)"
      ")";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc='" + expr +
                          "':s=48000:d=10\" -f lavfi -i \"anoisesrc=c=pink:a=0.02:r=48000:d=10:seed=7\" "
                          "-filter_complex \"[0][1]amix=inputs=2:normalize=0\" -ac 1 -f f32le " +
                          out.string();
  EXPECT_EQ(run(cmd), 0) << "ffmpeg (package ffmpeg) must make the test signal: " << cmd;
  return read_floats(out);
}

double snr_db(const std::vector<float> &ref, const std::vector<float> &got, size_t delay)
{
  double err = 0, energy = 0;
  for (size_t i = delay; i < got.size() && i - delay < ref.size(); ++i) {
    const double x = ref[i - delay];
    err += (got[i] - x) * (got[i] - x);
    energy += x * x;
  }
  return 10 * log10(energy / err);
}

/* The encoder run over @in, one output per 480 samples. */
std::vector<std::vector<uint8_t>> encode(const std::vector<float> &in, int transport, int bitrate,
                                         AacldEncoder **keep = nullptr,
                                         std::vector<std::vector<uint8_t>> *elements = nullptr)
{
  AacldEncoder *enc = encAacldCreate();
  AacldEncConfig cfg;
  cfg.samplerate = 48000;
  cfg.channels = 1;
  cfg.bitrate = bitrate;
  cfg.transport = transport;
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 1);
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + kAacldEncFrame <= in.size(); pos += kAacldEncFrame) {
    float block[kAacldEncFrame];
    memcpy(block, &in[pos], sizeof(block));
    uint8_t buf[4096];
    int len = 0;
    EXPECT_EQ(encAacldEncode(enc, block, buf, sizeof(buf), &len), 1);
    out.emplace_back(buf, buf + len);
    if (elements) {
      const int k = enc->ps.writeBufIdx ^ 1;
      elements->emplace_back(enc->ps.muxBuf[k], enc->ps.muxBuf[k] + enc->ps.muxBufLen[k] / 8);
    }
  }
  if (keep)
    *keep = enc;
  else
    encAacldDestroy(&enc);
  return out;
}

std::vector<uint8_t> asc_bytes()
{
  AudioSpecificConfig asc;
  asc.audioObjectType = 23;
  asc.samplingFrequencyIndex = 3;
  asc.channelConfiguration = 1;
  asc.frameLengthFlag = 1;
  uint32_t buf[4] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 4);
  outBitStream_wAudioSpecificConfig(w, asc, 1);
  outBitStream_flushQueue(w);
  const int bits = bitWriter_flush(w);
  bitWriter_toBigEndian(w);
  return std::vector<uint8_t>((uint8_t *)buf, (uint8_t *)buf + (bits + 7) / 8);
}

/* Our decoder over whole inputs of one transport. */
std::vector<float> decode(const std::vector<std::vector<uint8_t>> &units, int transport)
{
  AacldDecoder *dec = decAacldCreate();
  AacldDecConfig cfg;
  cfg.transport = transport;
  cfg.bitrate = 64000;
  if (transport == 0) {
    const std::vector<uint8_t> asc = asc_bytes();
    memcpy(cfg.asc, asc.data(), asc.size());
  }
  if (transport == 2) {
    cfg.syncFrameLength = 640;
    cfg.psFrameCount = 0;
  }
  EXPECT_EQ(decAacldConfigure(dec, &cfg), 1);
  std::vector<float> pcm, l(kAacldPointerStreamSamples), r(kAacldPointerStreamSamples);
  float *out[2] = {l.data(), r.data()};
  for (const auto &u : units) {
    int count = 0;
    EXPECT_EQ(decAacldDecode(dec, u.data(), u.size(), out, &count, 0), 1);
    pcm.insert(pcm.end(), l.begin(), l.begin() + count);
  }
  decAacldDestroy(&dec);
  return pcm;
}

} // namespace

TEST(AacldEncodeInterop, CodesSpeechLikeAudioAtTheTargetRate)
{
  TempDir tmp;
  const std::vector<float> in = speech_like(tmp.path);
  ASSERT_EQ(in.size(), 480000u);
  const fs::path loas = tmp.path / "out.loas", ours = tmp.path / "ours.f32";
  ASSERT_EQ(run(bin("aacld-encode") + " " + (tmp.path / "in.f32").string() + " " + loas.string() +
                " --rate 48000 --bitrate 64000 --channels 1 --transport 1"),
            0);
  /* Mean bitrate of the AudioMuxElements (the 3-byte LOAS headers are framing, not stream). */
  const std::vector<uint8_t> file = read_bytes(loas);
  size_t pos = 0, elementBytes = 0, frames = 0;
  while (pos + 3 <= file.size()) {
    ASSERT_EQ(file[pos], 0x56);
    const size_t len = (size_t)(file[pos + 1] & 0x1f) << 8 | file[pos + 2];
    elementBytes += len;
    pos += 3 + len;
    ++frames;
  }
  EXPECT_EQ(pos, file.size());
  EXPECT_EQ(frames, 1000u);
  const double kbps = elementBytes * 8 / 10.0 / 1000;
  printf("aacld-encode: %.2f kbit/s over 10 s\n", kbps);
  EXPECT_NEAR(kbps, 64.0, 64.0 * 0.02);

  ASSERT_EQ(run(bin("aacld-decode") + " " + loas.string() + " " + ours.string()), 0);
  const std::vector<float> got = read_floats(ours);
  ASSERT_EQ(got.size(), in.size());
  const double snr = snr_db(in, got, kAacldEncFrame);
  printf("AAC-LD 64 kbit/s, 480 samples: SNR %.1f dB against the input one frame late\n", snr);
  EXPECT_GT(snr, kMinSnrDb);

  /* FFmpeg's LATM front end: recorded, not required (see the note at the top). */
  const int ff = run("ffmpeg -nostdin -v error -y -f loas -i " + loas.string() + " -f f32le " +
                     (tmp.path / "ff.f32").string());
  printf("ffmpeg -f loas on the AAC-LD stream: exit %d\n", ff);
}

TEST(AacldEncodeInterop, ToolRefusesBadArgumentsAndInput)
{
  TempDir tmp;
  const fs::path odd = tmp.path / "odd.f32", out = tmp.path / "out.loas";
  std::ofstream(odd, std::ios::binary).write("abcdef", 6);
  const fs::path three = tmp.path / "three.f32";
  std::ofstream(three, std::ios::binary).write("abcdefghijkl", 12);
  const fs::path good = tmp.path / "good.f32";
  const std::vector<float> silence(960, 0.0f);
  std::ofstream(good, std::ios::binary).write((const char *)silence.data(), 960 * 4);
  const std::string enc = bin("aacld-encode");
  const std::pair<std::string, const char *> cases[] = {
      {enc, "no arguments"},
      {enc + " " + odd.string() + " " + out.string(), "not whole samples"},
      {enc + " " + (tmp.path / "missing.f32").string() + " " + out.string(), "missing input"},
      {enc + " " + odd.string() + " " + out.string() + " --bitrate", "option without value"},
      {enc + " " + good.string() + " " + out.string() + " --rate 32000", "32 kHz"},
      {enc + " " + good.string() + " " + out.string() + " --bitrate 64004", "not whole bytes"},
      {enc + " " + good.string() + " " + out.string() + " --channels 3", "three channels"},
      {enc + " " + three.string() + " " + out.string() + " --channels 2", "half a stereo frame"},
      {enc + " " + odd.string() + " " + out.string() + " --transport 0", "transport 0"},
      {enc + " " + odd.string() + " " + out.string() + " --colour red", "unknown option"},
  };
  for (const auto &[cmd, what] : cases)
    EXPECT_EQ(run(cmd), 2) << what;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run(enc + " " + good.string() + " " + out.string()), 0);
  EXPECT_TRUE(fs::exists(out));
}

TEST(AacldEncodeInterop, LibavcodecReadsEveryAccessUnit)
{
  TempDir tmp;
  const std::vector<float> in = speech_like(tmp.path);
  const auto units = encode(in, 0, 64000);
  const std::vector<uint8_t> asc = asc_bytes();
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  ASSERT_NE(codec, nullptr);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->extradata = (uint8_t *)av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  memcpy(ctx->extradata, asc.data(), asc.size());
  ctx->extradata_size = (int)asc.size();
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  int decoded = 0, refused = 0;
  for (const auto &u : units) {
    std::vector<uint8_t> padded(u);
    padded.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = padded.data();
    pkt->size = (int)u.size();
    if (avcodec_send_packet(ctx, pkt) < 0) {
      ++refused;
      continue;
    }
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++decoded;
      for (int n = 0; n < frame->nb_samples; ++n)
        ASSERT_TRUE(std::isfinite(((const float *)frame->extended_data[0])[n]));
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  printf("libavcodec: %d of %zu access units decoded, %d refused\n", decoded, units.size(),
         refused);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(decoded, (int)units.size());

  /* Our decoder over the same access units: the input one frame late. */
  const std::vector<float> ours = decode(units, 0);
  ASSERT_EQ(ours.size(), in.size());
  EXPECT_GT(snr_db(in, ours, kAacldEncFrame), kMinSnrDb);
}

TEST(AacldEncodeInterop, MeanBitrateWithinTwoPercentAtEveryAcceptedRate)
{
  std::vector<float> in(480000);
  for (size_t n = 0; n < in.size(); ++n) {
    const double t = n / 48000.0;
    in[n] = (float)(0.3 * sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * sin(2 * M_PI * 2 * t)) +
                    0.02 * ((double)((n * 2654435761u) % 1000) / 500 - 1));
  }
  for (int transport : {0, 1, 2})
    for (int bitrate : {24000, 32008, 48000, 64000, 64008, 96000, 128000}) {
      if (transport == 2 && bitrate % 800)
        continue;
      size_t bytes = 0;
      for (const auto &u : encode(in, transport, bitrate))
        bytes += u.size();
      const double rate = bytes * 8 / 10.0;
      EXPECT_NEAR(rate, bitrate, bitrate * 0.02) << "transport " << transport;
      if (transport == 2) {
        EXPECT_EQ(bytes, (size_t)bitrate / 800 * 1000);
      }
    }
}

TEST(AacldEncodeInterop, TransportsReadBackToTheirAccessUnits)
{
  std::vector<float> in(96000);
  for (size_t n = 0; n < in.size(); ++n)
    in[n] = (float)(0.4 * sin(2 * M_PI * 440 * n / 48000.0) * (n % 24000 < 16000));
  /* Transport 1: each AudioMuxElement against the access unit it carries. */
  std::vector<std::vector<uint8_t>> aus;
  const auto elements = encode(in, 1, 64000);
  for (const auto &e : elements) {
    LatmReader r(e.data(), e.size());
    static LatmMuxState state;
    LatmPayload p;
    ASSERT_EQ(read_AudioMuxElement(r, state, 0, 0, p), 0);
    /* The payload starts wherever PayloadLengthInfo ended. */
    std::vector<uint8_t> au((size_t)p.bytes);
    for (int i = 0; i < p.bytes * 8; ++i) {
      const int at = p.startBit + i;
      if ((p.start[at / 8] >> (7 - at % 8)) & 1)
        au[(size_t)i / 8] |= (uint8_t)(0x80 >> (i % 8));
    }
    aus.push_back(au);
  }
  EXPECT_EQ(decode(elements, 1), decode(aus, 0));

  /* Transport 2: the pointer-stream frames against the elements the encoder buffered. */
  std::vector<std::vector<uint8_t>> muxed;
  const auto frames = encode(in, 2, 64000, nullptr, &muxed);
  for (const auto &f : frames)
    ASSERT_EQ(f.size(), 80u);
  const std::vector<float> viaPointer = decode(frames, 2);
  const std::vector<float> viaElements = decode(muxed, 1);
  ASSERT_GE(viaPointer.size(), in.size() / 2);
  ASSERT_LE(viaPointer.size(), viaElements.size());
  EXPECT_EQ(viaPointer, std::vector<float>(viaElements.begin(),
                                           viaElements.begin() + (ptrdiff_t)viaPointer.size()));
}

namespace
{

struct Coded {
  std::vector<std::vector<uint8_t>> units;
  AudioSpecificConfig asc;
};

/* @in holds each channel's samples one after the other; 480 samples per channel and subframe
 * go into every call, planar. */
Coded encode_with(const std::vector<std::vector<float>> &in, AacldEncConfig cfg)
{
  AacldEncoder *enc = encAacldCreate();
  cfg.samplerate = 48000;
  cfg.channels = (int)in.size();
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 1);
  Coded c;
  c.asc = enc->smc.config;
  const size_t step = (size_t)kAacldEncFrame * (cfg.numSubFrames + 1);
  for (size_t pos = 0; pos + step <= in[0].size(); pos += step) {
    std::vector<float> block;
    for (size_t s = 0; s < step; s += kAacldEncFrame)
      for (const auto &ch : in)
        block.insert(block.end(), ch.begin() + (ptrdiff_t)(pos + s),
                     ch.begin() + (ptrdiff_t)(pos + s + kAacldEncFrame));
    uint8_t buf[8192];
    int len = 0;
    EXPECT_EQ(encAacldEncode(enc, block.data(), buf, sizeof(buf), &len), 1);
    c.units.emplace_back(buf, buf + len);
  }
  encAacldDestroy(&enc);
  return c;
}

std::vector<uint8_t> asc_of(const AudioSpecificConfig &asc)
{
  uint32_t buf[4] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 4);
  outBitStream_wAudioSpecificConfig(w, asc, 1);
  outBitStream_flushQueue(w);
  const int bits = bitWriter_flush(w);
  bitWriter_toBigEndian(w);
  return std::vector<uint8_t>((uint8_t *)buf, (uint8_t *)buf + (bits + 7) / 8);
}

/* Our decoder: one vector per channel; every call must succeed. */
std::array<std::vector<float>, 2> decode_all(const Coded &c, int transport, int bitrate = 64000)
{
  AacldDecoder *dec = decAacldCreate();
  AacldDecConfig cfg;
  cfg.transport = transport;
  cfg.bitrate = bitrate;
  if (transport == 0) {
    const std::vector<uint8_t> asc = asc_of(c.asc);
    memcpy(cfg.asc, asc.data(), asc.size());
  }
  if (transport == 2) {
    cfg.syncFrameLength = bitrate / 100;
    cfg.psFrameCount = (int)(c.units[0].size() / (size_t)(bitrate / 800)) - 1;
  }
  EXPECT_EQ(decAacldConfigure(dec, &cfg), 1);
  std::array<std::vector<float>, 2> pcm;
  std::vector<float> l(8192), r(8192);
  float *out[2] = {l.data(), r.data()};
  int failures = 0;
  for (const auto &u : c.units) {
    int st;
    do {
      int count = 0;
      st = decAacldDecode(dec, u.data(), u.size(), out, &count, 0);
      failures += st == 0;
      pcm[0].insert(pcm[0].end(), l.begin(), l.begin() + count);
      pcm[1].insert(pcm[1].end(), r.begin(), r.begin() + count);
    } while (st == 2);
  }
  EXPECT_EQ(failures, 0);
  decAacldDestroy(&dec);
  return pcm;
}

/* libavcodec over raw access units: how many decode, and with how many channels. */
int libav_decodes(const Coded &c, int *channels)
{
  const std::vector<uint8_t> asc = asc_of(c.asc);
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->extradata = (uint8_t *)av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  memcpy(ctx->extradata, asc.data(), asc.size());
  ctx->extradata_size = (int)asc.size();
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  int decoded = 0;
  for (const auto &u : c.units) {
    std::vector<uint8_t> padded(u);
    padded.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = padded.data();
    pkt->size = (int)u.size();
    if (avcodec_send_packet(ctx, pkt) < 0)
      continue;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++decoded;
      *channels = frame->ch_layout.nb_channels;
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return decoded;
}

size_t unit_bytes(const Coded &c)
{
  size_t n = 0;
  for (const auto &u : c.units)
    n += u.size();
  return n;
}

std::vector<float> tone_mix(size_t n)
{
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = i / 48000.0;
    v[i] = (float)(0.2 * sin(2 * M_PI * 660 * t) + 0.1 * sin(2 * M_PI * 3100 * t) +
                   0.01 * ((double)((i * 2246822519u) % 1000) / 500 - 1));
  }
  return v;
}

/* Energy of @x between @f0 and @f1 Hz, summed over windows of 960 samples. */
double band_energy(const std::vector<float> &x, size_t from, double f0, double f1)
{
  const int W = 960;
  double e = 0;
  for (size_t start = from; start + W <= x.size(); start += 20 * W)
    for (int k = (int)(f0 * W / 48000); k < (int)(f1 * W / 48000); ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < W; ++n) {
        const double w = sin(M_PI * (n + 0.5) / W);
        re += w * x[start + n] * cos(2 * M_PI * k * n / W);
        im -= w * x[start + n] * sin(2 * M_PI * k * n / W);
      }
      e += re * re + im * im;
    }
  return e;
}

} // namespace

// A channel pair under one common window: each channel comes back on its own, libavcodec
// reads every pair, and the two channels share the stream's rate.
TEST(AacldEncodeInterop, StereoPairCodesEachChannel)
{
  TempDir tmp;
  const std::vector<float> left = speech_like(tmp.path);
  const std::vector<float> right = tone_mix(left.size());
  AacldEncConfig cfg;
  cfg.bitrate = 96000;
  cfg.transport = 0;
  const Coded c = encode_with({left, right}, cfg);
  ASSERT_EQ(c.asc.channelConfiguration, 2);
  const double kbps = unit_bytes(c) * 8 / 10.0 / 1000;
  printf("stereo at 96 kbit/s: %.2f kbit/s\n", kbps);
  EXPECT_NEAR(kbps, 96.0, 96.0 * 0.02);
  int channels = 0;
  EXPECT_EQ(libav_decodes(c, &channels), (int)c.units.size());
  EXPECT_EQ(channels, 2);
  const auto pcm = decode_all(c, 0);
  ASSERT_EQ(pcm[0].size(), left.size());
  const double snrL = snr_db(left, pcm[0], kAacldEncFrame);
  const double snrR = snr_db(right, pcm[1], kAacldEncFrame);
  printf("stereo SNR: left %.1f dB, right %.1f dB\n", snrL, snrR);
  EXPECT_GT(snrL, kMinSnrDb);
  EXPECT_GT(snrR, kMinSnrDb);

  /* The tools: interleaved samples in, LOAS, interleaved samples out. */
  std::vector<float> inter(2 * left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = right[i];
  }
  const fs::path in2 = tmp.path / "in2.f32", loas = tmp.path / "out2.loas",
                 out2 = tmp.path / "out2.f32";
  std::ofstream(in2, std::ios::binary).write((const char *)inter.data(), inter.size() * 4);
  ASSERT_EQ(run(bin("aacld-encode") + " " + in2.string() + " " + loas.string() +
                " --bitrate 96000 --channels 2"),
            0);
  ASSERT_EQ(run(bin("aacld-decode") + " " + loas.string() + " " + out2.string()), 0);
  const std::vector<float> got = read_floats(out2);
  ASSERT_EQ(got.size(), inter.size());
  std::vector<float> gotL(left.size()), gotR(left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    gotL[i] = got[2 * i];
    gotR[i] = got[2 * i + 1];
  }
  EXPECT_GT(snr_db(left, gotL, kAacldEncFrame), kMinSnrDb);
  EXPECT_GT(snr_db(right, gotR, kAacldEncFrame), kMinSnrDb);
}

// Two subframes per AudioMuxElement: one element per 960 samples carrying two payloads, the
// StreamMuxConfig charged once, and the rate kept.
TEST(AacldEncodeInterop, TwoSubframesPerElement)
{
  TempDir tmp;
  const std::vector<float> in = speech_like(tmp.path);
  for (int transport : {1, 2}) {
    AacldEncConfig cfg;
    cfg.bitrate = 64000;
    cfg.transport = transport;
    cfg.numSubFrames = 1;
    const Coded c = encode_with({in}, cfg);
    ASSERT_EQ(c.units.size(), in.size() / 960);
    const double kbps = unit_bytes(c) * 8 / 10.0 / 1000;
    EXPECT_NEAR(kbps, 64.0, 64.0 * 0.02) << "transport " << transport;
    if (transport == 2) {
      for (const auto &u : c.units)
        ASSERT_EQ(u.size(), 160u);
    }
    const auto pcm = decode_all(c, transport);
    /* The pointer stream holds back the part of the last element not yet sent. */
    ASSERT_GE(pcm[0].size(), in.size() - (transport == 2 ? 960 : 0));
    const double snr = snr_db(in, pcm[0], kAacldEncFrame);
    printf("two subframes per element, transport %d: %.2f kbit/s, SNR %.1f dB\n", transport, kbps,
           snr);
    EXPECT_GT(snr, kMinSnrDb);
  }
}

// Noise substitution of the upper bands: they come back as noise of about the input's energy
// there (within 3 dB, by our decoder and by libavcodec), the rest of the signal as before.
TEST(AacldEncodeInterop, NoiseSubstitutionKeepsTheUpperBandsEnergy)
{
  TempDir tmp;
  std::vector<float> in = speech_like(tmp.path);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] += 0.05f * (float)((double)((i * 2654435761u) % 2000) / 1000 - 1);
  AacldBandCache bands;
  const uint16_t *off = bands.bandOffsets(3, 3);
  const double f0 = off[30] * 50.0, f1 = off[33] * 50.0;
  AacldEncConfig cfg;
  cfg.bitrate = 64000;
  cfg.transport = 0;
  cfg.pns = 1;
  const Coded c = encode_with({in}, cfg);
  const auto pcm = decode_all(c, 0);
  ASSERT_EQ(pcm[0].size(), in.size());
  std::vector<float> aligned(pcm[0].begin() + kAacldEncFrame, pcm[0].end());
  const double want = band_energy(in, 48000, f0, f1);
  const double got = band_energy(aligned, 48000, f0, f1);
  printf("noise substitution %.0f .. %.0f Hz: output/input energy %.2f dB, SNR %.1f dB\n", f0,
         f1, 10 * log10(got / want), snr_db(in, pcm[0], kAacldEncFrame));
  EXPECT_NEAR(10 * log10(got / want), 0.0, 3.0);
  /* The substituted bands differ sample by sample: their noise counts twice against the SNR. */
  EXPECT_GT(snr_db(in, pcm[0], kAacldEncFrame), kMinSnrDb - 3);
  EXPECT_NEAR(unit_bytes(c) * 8 / 10.0, 64000, 64000 * 0.02);
  int channels = 0;
  EXPECT_EQ(libav_decodes(c, &channels), (int)c.units.size());
}

// The error-resilient syntax: section data with 5-bit books and reversible scale factors (with
// noise substitution, so the noise energies ride in the reversible data too) decode through
// our reader to the same quality. libavcodec has no reader for these flags.
TEST(AacldEncodeInterop, ResilientSectionAndScalefactorData)
{
  TempDir tmp;
  const std::vector<float> in = speech_like(tmp.path);
  for (int pns : {0, 1})
    for (int transport : {0, 1}) {
      AacldEncConfig cfg;
      cfg.bitrate = 64000;
      cfg.transport = transport;
      cfg.sectionResilience = 1;
      cfg.scalefactorResilience = 1;
      cfg.pns = pns;
      const Coded c = encode_with({in}, cfg);
      EXPECT_EQ(c.asc.aacSectionDataResilienceFlag, 1);
      EXPECT_EQ(c.asc.aacScalefactorDataResilienceFlag, 1);
      const auto pcm = decode_all(c, transport);
      ASSERT_EQ(pcm[0].size(), in.size());
      const double snr = snr_db(in, pcm[0], kAacldEncFrame);
      printf("resilient section and scale factor data (noise substitution %d, transport %d): "
             "SNR %.1f dB\n",
             pns, transport, snr);
      EXPECT_GT(snr, kMinSnrDb);
      EXPECT_NEAR(unit_bytes(c) * 8 / 10.0, 64000, 64000 * 0.02);
    }
}

// The mean rate holds for pairs, subframes and noise substitution too, at low and high rates;
// a silent channel of a pair stays silent beside a coded one.
TEST(AacldEncodeInterop, PairsAndSubframesKeepTheRate)
{
  const std::vector<float> tones = tone_mix(480000);
  std::vector<float> noisy(480000);
  for (size_t i = 0; i < noisy.size(); ++i)
    noisy[i] = 0.3f * (float)((double)((i * 2654435761u) % 2000) / 1000 - 1);
  struct Case {
    int channels, bitrate, transport, subframes, pns;
  } cases[] = {
      {2, 24000, 1, 0, 0},  {2, 32000, 2, 0, 1}, {2, 64008, 0, 0, 0}, {2, 128000, 1, 1, 0},
      {2, 256000, 2, 1, 1}, {1, 24000, 1, 1, 1}, {1, 256000, 0, 0, 0},
  };
  for (const Case &c : cases) {
    AacldEncConfig cfg;
    cfg.bitrate = c.bitrate;
    cfg.transport = c.transport;
    cfg.numSubFrames = c.subframes;
    cfg.pns = c.pns;
    std::vector<std::vector<float>> in = {noisy};
    if (c.channels == 2)
      in.push_back(tones);
    const Coded coded = encode_with(in, cfg);
    EXPECT_NEAR(unit_bytes(coded) * 8 / 10.0, c.bitrate, c.bitrate * 0.02)
        << c.channels << " channels, " << c.bitrate << " bit/s, transport " << c.transport;
    /* Every element reads back: the announced payload lengths are the bits written. */
    const auto pcm = decode_all(coded, c.transport, c.bitrate);
    EXPECT_GE(pcm[0].size(), noisy.size() - 960) << c.channels << " channels, " << c.bitrate;
    if (c.channels == 2) {
      const double snr = snr_db(tones, pcm[1], kAacldEncFrame);
      printf("pair at %d bit/s, transport %d, %d subframe(s), noise substitution %d: tones %.1f dB\n",
             c.bitrate, c.transport, c.subframes + 1, c.pns, snr);
      if (c.bitrate >= 64000) {
        EXPECT_GT(snr, kMinSnrDb) << c.bitrate;
      }
    }
  }

  /* Left silent, right coded. */
  AacldEncConfig cfg;
  cfg.bitrate = 64000;
  cfg.transport = 1;
  const std::vector<float> silence(96000, 0.0f), right(tones.begin(), tones.begin() + 96000);
  const Coded coded = encode_with({silence, right}, cfg);
  const auto pcm = decode_all(coded, 1);
  ASSERT_EQ(pcm[0].size(), silence.size());
  float peak = 0;
  for (float v : pcm[0])
    peak = fabsf(v) > peak ? fabsf(v) : peak;
  EXPECT_EQ(peak, 0.0f);
  EXPECT_GT(snr_db(right, pcm[1], kAacldEncFrame), kMinSnrDb);
}
