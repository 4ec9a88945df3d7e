// The AAC-LD encoder's output for a fixed input over its transports, rates and tools, hashed
// and compared with hashes recorded from a known-good build: reworking the encoder must not
// change one output bit.
#include "aacld_encoder.h"
#include "kez_stream_hash.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <random>

using namespace aacld;
using kez_test::Fnv;

namespace
{

// Channel c's 480 samples of frame f: two tones gliding apart, a noise floor that swells and
// fades, and a click every 7th frame; the right channel is the left one delayed and with its
// own noise, so a pair is neither identical nor independent.
void make_frame(float *out, int c, int f, std::mt19937 &rng)
{
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const double level = 0.02 + 0.1 * (1 + sin(f * 0.21));
  for (int i = 0; i < 480; i++) {
    const double t = (f * 480 + i - c * 37) / 48000.0;
    double v = 0.3 * sin(2 * M_PI * (440 + 3 * f) * t) + 0.15 * sin(2 * M_PI * (2500 - 7 * f) * t);
    v += level * noise(rng);
    if (f % 7 == 3 && i >= 200 && i < 204)
      v += 0.6;
    out[c * 480 + i] = (float)v;
  }
}

struct Case {
  const char *what;
  int channels, bitrate, transport, subframes;
  bool split; // 10 ms per call into 20 ms elements
  int pns, sectionResilience, scalefactorResilience;
  int elements;
  uint64_t stream;
};

uint64_t run(const Case &c)
{
  AacldEncoder *enc = encAacldCreate();
  EXPECT_NE(enc, nullptr);
  AacldEncConfig cfg;
  cfg.samplerate = 48000;
  cfg.channels = c.channels;
  cfg.bitrate = c.bitrate;
  cfg.transport = c.transport;
  cfg.numSubFrames = c.subframes - 1;
  cfg.pns = c.pns;
  cfg.sectionResilience = (uint16_t)c.sectionResilience;
  cfg.scalefactorResilience = (uint16_t)c.scalefactorResilience;
  if (c.split) {
    cfg.buflen = 10;
    cfg.targetLength = 20;
  }
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 1) << c.what;
  Fnv s;
  std::mt19937 rng(11);
  const int calls_per_element = c.split ? 2 : 1;
  const int frames_per_call = c.split ? 1 : c.subframes;
  int frame = 0;
  for (int e = 0; e < c.elements; e++)
    for (int k = 0; k < calls_per_element; k++) {
      /* Planar per subframe: subframe s holds each channel's 480 samples in turn. */
      float in[2 * 2 * 480];
      for (int sub = 0; sub < frames_per_call; sub++, frame++)
        for (int ch = 0; ch < c.channels; ch++)
          make_frame(in + sub * 480 * c.channels, ch, frame, rng);
      uint8_t out[4096];
      int len = -1;
      EXPECT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 1) << c.what << ", element " << e;
      const uint8_t length[2] = {(uint8_t)(len >> 8), (uint8_t)len};
      s.add(length, 2);
      if (len > 0)
        s.add(out, (size_t)len);
    }
  encAacldDestroy(&enc);
  return s.h;
}

TEST(AacldEncoderStreamHash, OutputIsUnchanged)
{
  const Case cases[] = {
      {"mono, 64 kbit/s, LATM", 1, 64000, 1, 1, false, 0, 0, 0, 60, 0x8eb6b5d319defb7a},
      {"stereo, 96 kbit/s, raw blocks, noise substitution, resilient sections and scale factors", 2,
       96000, 0, 1, false, 1, 1, 1, 60, 0xb192b04c02c9d7b9},
      {"mono, 32 kbit/s, pointer stream", 1, 32000, 2, 1, false, 0, 0, 0, 60, 0x4370a17b0789257e},
      {"stereo, 128 kbit/s, LATM, two subframes an element from split input", 2, 128000, 1, 2, true,
       0, 0, 0, 30, 0x04d8c52259b21f00},
      {"mono, 24 kbit/s, LATM, two subframes, noise substitution", 1, 24000, 1, 2, false, 1, 0, 0,
       30, 0xf2ff484b39fbefd9},
  };
  for (const Case &c : cases) {
    const uint64_t stream = run(c);
    EXPECT_EQ(stream, c.stream) << c.what << std::hex << ": stream 0x" << stream;
  }
}

} // namespace
