#include "echocomp.h"

#include <gtest/gtest.h>

#include <deque>

#include "dsp_test_support.h"

using namespace audiodsp;

namespace
{

const bool ftz = dsptest::enable_ftz_daz();

struct Echo {
  echocomp *ec = echocomp_create(1);
  float *history = static_cast<float *>(aligned_alloc(64, sizeof(float) * 2 * kEchoBuffer));
  Echo()
  {
    memset(history, 0, sizeof(float) * 2 * kEchoBuffer);
    float *const h[1] = {history};
    echocomp_init(ec, h);
  }
  ~Echo()
  {
    echocomp_delete(ec);
    free(history);
  }
};

/* A far end of random spectra and an echo path of a few taps per bin. */
struct Path {
  std::mt19937 rng;
  std::deque<std::vector<float>> past;
  std::vector<std::complex<float>> taps; /* [bin][5] */
  explicit Path(unsigned seed) : rng(seed) { change(); }
  void change()
  {
    std::normal_distribution<float> d(0.0f, 0.3f);
    taps.assign(321 * 5, 0.0f);
    for (auto &t : taps)
      t = {d(rng), d(rng)};
  }
  /* Next frame: @far (768 floats) and @mic (768 floats). */
  void frame(float *far, float *mic, float near_level = 0.0f)
  {
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> f(kFftLength);
    for (auto &v : f)
      v = d(rng);
    past.push_front(f);
    if (past.size() > 10)
      past.pop_back();
    memcpy(far, f.data(), sizeof(float) * kFftLength);
    for (int k = 0; k < kBins; ++k) {
      std::complex<float> y = 0.0f;
      for (int j = 0; j < 5 && j + 2 < (int)past.size(); ++j) {
        const auto &p = past[j + 2];
        y += taps[std::min(k, 320) * 5 + j] * std::complex<float>(p[2 * k], p[2 * k + 1]);
      }
      mic[2 * k] = y.real() + near_level * d(rng);
      mic[2 * k + 1] = y.imag() + near_level * d(rng);
    }
  }
};

double residual_db(const float *mic, const float *echo)
{
  double e = 0, m = 0;
  for (int k = 0; k < kEchoBins; ++k) {
    const double dr = mic[2 * (k + 1)] - echo[2 * k], di = mic[2 * (k + 1) + 1] - echo[2 * k + 1];
    e += dr * dr + di * di;
    m += mic[2 * (k + 1)] * mic[2 * (k + 1)] + mic[2 * (k + 1) + 1] * mic[2 * (k + 1) + 1];
  }
  return 10 * log10(e / (m + 1e-30));
}

TEST(EchocompTest, Tables)
{
  int total = 0;
  for (int k = 0; k < kEchoBins; ++k)
    total += echocomp_taps(k) + 1;
  EXPECT_EQ(total, kEchoValues);
  EXPECT_EQ(echocomp_taps(0), 34);
  EXPECT_EQ(echocomp_taps(8), 33);
  EXPECT_EQ(echocomp_taps(271), 12);
  EXPECT_EQ(echocomp_taps(319), 11);
  Echo e;
  EXPECT_FLOAT_EQ(e.ec->da->decay[0][0], 0.95f);
  EXPECT_FLOAT_EQ(e.ec->da->decay[0][16], 0.94f);
  EXPECT_FLOAT_EQ(e.ec->da->decay[0][40], 0.92f);
  EXPECT_FLOAT_EQ(e.ec->da->decay[0][319], 0.69f);
}

TEST(EchocompTest, SilentFarEndLeavesEverythingAtZero)
{
  Echo e;
  alignas(64) float far[kFftLength] = {}, mic[kFftLength], echo[2 * kEchoBins];
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.1f);
  for (int f = 0; f < 50; ++f) {
    for (auto &v : mic)
      v = d(rng);
    echocomp_process(e.ec, far, echo, mic + 2, 1.0f, true);
    for (float v : echo)
      ASSERT_EQ(v, 0.0f);
  }
  for (int i = 0; i < 2 * kEchoValues; ++i)
    ASSERT_EQ(e.ec->adapt[0][i], 0.0f);
}

TEST(EchocompTest, ConvergesAndReconvergesAfterAPathChange)
{
  Echo e;
  Path path(2);
  alignas(64) float far[kFftLength], mic[kFftLength], echo[2 * kEchoBins];
  double last = 0;
  for (int f = 0; f < 150; ++f) {
    path.frame(far, mic);
    echocomp_process(e.ec, far, echo, mic + 2, 1.0f, true);
    last = residual_db(mic, echo);
    for (int s = 0; s < kEchoSections; ++s)
      ASSERT_TRUE(e.ec->w[s] >= 0.0f && e.ec->w[s] <= 1.0f);
  }
  EXPECT_LT(last, -25.0);
  path.change();
  int reconverged_at = -1;
  for (int f = 0; f < 150; ++f) {
    float w_before[kEchoSections];
    memcpy(w_before, e.ec->w, sizeof(w_before));
    path.frame(far, mic);
    echocomp_process(e.ec, far, echo, mic + 2, 1.0f, true);
    for (int s = 0; s < kEchoSections; ++s) {
      const float step = std::abs(e.ec->w[s] - w_before[s]);
      ASSERT_TRUE(step == 0.0f || std::abs(step - 0.125f) < 1e-6f) << "frame " << f;
      if (e.ec->decision[s] == -3) {
        ASSERT_EQ(step, 0.0f);
      }
    }
    if (reconverged_at < 0 && residual_db(mic, echo) < -20.0)
      reconverged_at = f;
  }
  EXPECT_GE(reconverged_at, 0);
  EXPECT_LT(reconverged_at, 100);
}

/* The filters take one set of tap weights for each aligned group of bins: every bin of a
 * group must have the same weights, through the decay scans that rebuild the profile. */
TEST(EchocompTest, TapWeightsAreTheSameAcrossEachGroupThroughScans)
{
  Echo e;
  Path path(5);
  alignas(64) float far[kFftLength], mic[kFftLength], echo[2 * kEchoBins];
  int scans = 0;
  for (int f = 0; f < 400; ++f) {
    path.frame(far, mic);
    echocomp_process(e.ec, far, echo, mic + 2, 1.0f, true);
    scans += e.ec->da->position < 0;
    for (int k = 0; k < kEchoBins; ++k) {
      float first[kMaxTaps], t[kMaxTaps];
      const int k0 = k / kEchoGroup * kEchoGroup;
      ASSERT_EQ(e.ec->n[k], e.ec->n[k0]);
      echocomp_tap_weights(e.ec, 0, k0, first);
      echocomp_tap_weights(e.ec, 0, k, t);
      for (int j = 0; j < e.ec->n[k]; ++j)
        ASSERT_EQ(t[j], first[j]) << "frame " << f << " bin " << k << " tap " << j;
    }
  }
  EXPECT_GE(scans, 2);
  /* The scans rebuilt the profile from the filters: the echo sits 2 to 6 taps in. */
  EXPECT_NE(e.ec->da->profile[0][0].count, 7);
}

TEST(EchocompTest, DelayChangesMoveTheFilters)
{
  Echo e;
  delayEstimation *est = delayEstimation_create();
  delayEstimation_init(est);
  alignas(64) float far[kFftLength], mic[kFftLength] = {};
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < kFftLength; ++i)
      far[i] = (float)(f * 1000 + i);
    delayEstimation_process(est, mic, far);
  }
  /* Mark every coefficient with its tap number. */
  for (int k = 0; k < kEchoBins; ++k)
    for (int j = 0; j < e.ec->n[k]; ++j)
      e.ec->adapt[0][2 * (e.ec->offset[k] + j)] = e.ec->fixed[0][2 * (e.ec->offset[k] + j)] =
          (float)(j + 1);
  est->shift = 4; /* as if it had been 7 */
  echocomp_set_delay(e.ec, est, 3);
  for (int k : {0, 100, 319}) {
    const float *a = e.ec->adapt[0] + 2 * e.ec->offset[k];
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(a[2 * j], 0.0f);
    for (int j = 3; j < e.ec->n[k]; ++j)
      EXPECT_EQ(a[2 * j], (float)(j - 2));
    /* The three frames after the old alignment's newest came in: frames 7, 6, 5 back. */
    const float *h = e.ec->history[0] + 2 * e.ec->offset[k];
    EXPECT_EQ(h[0], (float)((19 - 5) * 1000 + 2 * (k + 1)));
    EXPECT_EQ(h[2], (float)((19 - 6) * 1000 + 2 * (k + 1)));
    EXPECT_EQ(h[4], (float)((19 - 7) * 1000 + 2 * (k + 1)));
  }
  /* Twelve frames more delay: the 11-tap bins are cleared, the longer ones move down. */
  est->shift = 16;
  echocomp_set_delay(e.ec, est, -12);
  const float *top = e.ec->adapt[0] + 2 * e.ec->offset[319];
  for (int j = 0; j < 11; ++j)
    EXPECT_EQ(top[2 * j], 0.0f);
  const float *low = e.ec->adapt[0] + 2 * e.ec->offset[0];
  EXPECT_EQ(low[0], (float)(12 - 2));
  EXPECT_EQ(low[2 * (34 - 12)], 0.0f);
  /* The history under the new alignment: newest is the frame 17 back. */
  const float *h = e.ec->history[0] + 2 * e.ec->offset[319];
  EXPECT_EQ(h[0], (float)((19 - 17) * 1000 + 2 * 320));
  delayEstimation_delete(est);
}

TEST(EchocompTest, LimiterFactorMovesSlowlyAndStaysBelowAHundred)
{
  Echo e;
  e.ec->G = 1000.0f;
  EXPECT_FLOAT_EQ(echocomp_ls_limit(e.ec, 1.0f, 1.0f), 8.0f);
  float L = 0;
  for (int f = 0; f < 500; ++f)
    L = echocomp_ls_limit(e.ec, 1.0f, 1.0f);
  EXPECT_LE(L, 100.0f);
  EXPECT_NEAR(L, 100.0f, 0.01f);
  e.ec->G = 0.0f;
  EXPECT_NEAR(echocomp_ls_limit(e.ec, 1.0f, 0.0f), L * 0.98f, 1e-3);
}

/* The SIMD forms against their plain twin, frame after frame: convergence, an abrupt path
 * change (resets and copies between the filters), near-end bursts, a silent and a loud far
 * end, the convergence factor moving, and decay scans that rebuild the tap profile. */
TEST(EchocompTest, SimdMatchesPlainBitForBit)
{
  Echo e[3];
  Path path(7);
  alignas(64) float far[kFftLength], mic[kFftLength], echo[3][2 * kEchoBins];
  for (int f = 0; f < 420; ++f) {
    const bool burst = f % 37 < 6;
    path.frame(far, mic, burst ? 0.3f : 0.001f);
    if (f == 150)
      path.change();
    if (f >= 260 && f < 270)
      memset(far, 0, sizeof(far));
    if (f % 53 == 0)
      for (float &v : far)
        v *= 1000.0f;
    const float x = (f / 9) % 2 ? 1.0f : 0.125f * (float)(f % 8);
    for (int level = 0; level < 3; ++level)
      echocomp_process_level(level, e[level].ec, far, echo[level], mic + 2, x, true);
    for (int level = 1; level < 3; ++level) {
      const echocomp *a = e[0].ec, *b = e[level].ec;
      ASSERT_EQ(memcmp(echo[0], echo[level], sizeof(echo[0])), 0)
          << "level " << level << " frame " << f;
      ASSERT_EQ(memcmp(a->adapt[0], b->adapt[0], sizeof(float) * 2 * kEchoValues), 0)
          << "level " << level << " frame " << f;
      ASSERT_EQ(memcmp(a->fixed[0], b->fixed[0], sizeof(float) * 2 * kEchoValues), 0)
          << "level " << level << " frame " << f;
      ASSERT_EQ(memcmp(a->P, b->P, sizeof(a->P)), 0) << "level " << level << " frame " << f;
      ASSERT_EQ(memcmp(a->w, b->w, sizeof(a->w)), 0) << "level " << level << " frame " << f;
      ASSERT_EQ(a->G, b->G) << "level " << level << " frame " << f;
    }
  }
}

} // namespace
