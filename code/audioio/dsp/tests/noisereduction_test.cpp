#include "noisereduction.h"

#include <gtest/gtest.h>
#include <string.h>

#include "dsp_test_support.h"

using namespace audiodsp;

namespace
{

const bool ftz = dsptest::enable_ftz_daz();

struct Nr {
  noisereduction *nr = noisereduction_create();
  Nr() { noisereduction_init(nr, 1); }
  ~Nr() { noisereduction_delete(nr); }
};

TEST(NoiseReductionTest, SilenceGivesNoGainAndNoComfortNoise)
{
  Nr n;
  std::vector<float> X(640, 0.0f), E(640, 0.0f), G(320), N(640);
  for (int f = 0; f < 100; ++f) {
    noisereduction_process(X.data(), 1.0f, n.nr, E.data(), G.data(), N.data(), 2.0f, 1);
    EXPECT_EQ(n.nr->hold, 60);
  }
  for (int k = 0; k < 320; ++k) {
    ASSERT_EQ(G[k], 0.0f);
    ASSERT_EQ(N[2 * k], 0.0f);
    ASSERT_EQ(N[2 * k + 1], 0.0f);
    ASSERT_EQ(n.nr->noise[k], 0.0f);
  }
}

TEST(NoiseReductionTest, StationaryNoiseFallsToTheFloor)
{
  Nr n;
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> X(640), E(640, 0.0f), G(320), N(640);
  for (int f = 0; f < 400; ++f) {
    for (auto &v : X)
      v = d(rng);
    noisereduction_process(X.data(), 1.0f, n.nr, E.data(), G.data(), N.data(), 2.0f, 1);
    ASSERT_GE(n.nr->floor, 0.17782794f);
    ASSERT_LE(n.nr->floor, 0.5011872f);
  }
  double mean = 0;
  for (int k = 0; k < 320; ++k)
    mean += G[k];
  mean /= 320;
  EXPECT_NEAR(mean, n.nr->applied_floor, 0.05);
}

TEST(NoiseReductionTest, ComfortNoisePhasesRepeatFromRunToRun)
{
  std::vector<float> first;
  for (int run = 0; run < 2; ++run) {
    Nr n;
    std::vector<float> X(640, 0.01f), E(640, 0.0f), G(320), N(640);
    for (int f = 0; f < 5; ++f)
      noisereduction_process(X.data(), 1.0f, n.nr, E.data(), G.data(), N.data(), 2.0f, 1);
    if (run == 0)
      first = N;
    else
      EXPECT_EQ(first, N);
  }
}

TEST(NoiseReductionTest, EchoDominatedBinsAreSuppressed)
{
  Nr n;
  std::mt19937 rng(4);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> X(640), E(640), G(320), N(640);
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < 640; ++i) {
      E[i] = d(rng);
      X[i] = E[i] + 0.001f * d(rng); /* the microphone is almost all echo */
    }
    noisereduction_process(X.data(), 1.0f, n.nr, E.data(), G.data(), N.data(), 2.0f, 1);
  }
  double mean = 0;
  for (int k = 0; k < 116; ++k)
    mean += G[k];
  EXPECT_LT(mean / 116, 0.05);
  /* Below the floor the comfort noise refills, at the level of the noise estimate. */
  double cn = 0, noise = 0;
  for (int k = 0; k < 116; ++k) {
    cn += std::hypot(N[2 * k], N[2 * k + 1]);
    noise += n.nr->noise[k];
  }
  EXPECT_GT(cn, 0.05 * noise);
  EXPECT_LT(cn, 2.0 * noise);
}

/* The comfort noise's phases come from the 18-bit generator started at 65537, three steps per
 * value, a real and an imaginary value per bin in bin order, 640 values every frame. */
TEST(NoiseReductionTest, ComfortNoiseFollowsTheGenerator)
{
  Nr n;
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> X(640), E(640), G(320), N(640);
  unsigned int state = 65537;
  const auto next = [&state] {
    for (int i = 0; i < 3; ++i)
      state = (state >> 1) ^ ((state & 1u) ? 0x20040u : 0u);
    return (double)state * 3.814712e-6;
  };
  int checked = 0;
  for (int f = 0; f < 8; ++f) {
    for (int i = 0; i < 640; ++i) {
      E[i] = d(rng);
      X[i] = E[i] + 0.001f * d(rng);
    }
    noisereduction_process(X.data(), 1.0f, n.nr, E.data(), G.data(), N.data(), 2.0f, 1);
    /* The amplitude of each bin's noise, as the record and the gains give it (beta 1.0). */
    const double rho = n.nr->applied_floor;
    const double scale = 2.0 * ((rho - 0.17782794) * ((1.0 - 1.12) * 3.0925355) + 1.12);
    for (int k = 0; k < 320; ++k) {
      const double u1 = next(), u2 = next();
      const double d2 = rho * rho - (double)G[k] * G[k];
      const double amp = d2 > 1e-30 ? sqrt(d2) * scale * n.nr->noise[k] : 0.0;
      if (amp < 1e-6)
        continue;
      ASSERT_NEAR(N[2 * k] / amp + 0.5, u1, 1e-4) << "frame " << f << " bin " << k;
      ASSERT_NEAR(N[2 * k + 1] / amp + 0.5, u2, 1e-4) << "frame " << f << " bin " << k;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

/* The SIMD form against its plain twin, frame after frame through scenes that take every
 * branch: silence and the hold, stationary noise, echo that comes and goes (decaying bands),
 * near-end bursts, extreme and signed-zero values, and the switches off. */
TEST(NoiseReductionTest, SimdMatchesPlainBitForBit)
{
  struct Scene {
    const char *name;
    float echo, near;  /* amplitudes */
    int burst;         /* near-end bursts every @burst frames (0: steady) */
    int pause;         /* echo off every @pause frames for a few frames (0: never) */
    int silent_start;  /* frames of digital silence first */
    bool extremes;     /* a few bins with huge, tiny and signed-zero values */
    bool switches_off; /* band gains, residual-echo gains and comfort noise off, processing 0 */
  };
  const Scene scenes[] = {
      {"noise after silence", 0.0f, 0.02f, 0, 0, 20, false, false},
      {"echo with pauses", 0.1f, 0.001f, 0, 23, 0, false, false},
      {"double talk", 0.1f, 0.2f, 17, 31, 5, false, false},
      {"extremes", 0.05f, 0.01f, 11, 0, 0, true, false},
      {"switches off", 0.1f, 0.05f, 13, 19, 3, false, true},
  };
  for (const Scene &sc : scenes) {
    Nr plain, simd;
    if (sc.switches_off)
      for (noisereduction *nr : {plain.nr, simd.nr})
        nr->band_gains_on = nr->re_gains_on = nr->comfort_on = 0;
    std::mt19937 rng(6);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> X(640), E(640), G0(320), G1(320), N0(640), N1(640);
    for (int f = 0; f < 300; ++f) {
      const bool silent = f < sc.silent_start;
      const bool paused = sc.pause && f % sc.pause < 4;
      const float near = sc.near * (sc.burst && f % sc.burst < 5 ? 8.0f : 1.0f);
      for (int i = 0; i < 640; ++i) {
        E[i] = silent || paused ? 0.0f : sc.echo * d(rng);
        X[i] = silent ? 0.0f : E[i] * 0.9f + near * d(rng);
      }
      if (sc.extremes) {
        X[2] = 1e10f;
        X[7] = 1e-30f;
        E[9] = -0.0f;
        X[11] = -0.0f;
        E[200] = X[200];
        E[201] = X[201];
      }
      const float x = (f / 7) % 3 == 0 ? 1.0f : 0.25f * (float)(f % 5);
      const int processing = sc.switches_off ? 0 : 1;
      noisereduction_process_level(0, X.data(), x, plain.nr, E.data(), G0.data(), N0.data(), 2.0f,
                                   processing);
      noisereduction_process_level(1, X.data(), x, simd.nr, E.data(), G1.data(), N1.data(), 2.0f,
                                   processing);
      ASSERT_EQ(memcmp(G0.data(), G1.data(), sizeof(float) * G0.size()), 0)
          << sc.name << " frame " << f;
      ASSERT_EQ(memcmp(N0.data(), N1.data(), sizeof(float) * N0.size()), 0)
          << sc.name << " frame " << f;
      ASSERT_EQ(memcmp(plain.nr, simd.nr, sizeof(noisereduction)), 0) << sc.name << " frame " << f;
    }
  }
}

} // namespace
