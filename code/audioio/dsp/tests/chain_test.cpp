#include "chain.h"

#include <gtest/gtest.h>

#include "dsp_test_support.h"

using namespace audiodsp;

namespace
{

const bool ftz = dsptest::enable_ftz_daz();

TEST(ChainTest, BlockCounts)
{
  audioio::ProcessingChain chain;
  ASSERT_TRUE(chain.Init());
  std::vector<float> far(960, 0.01f), mic(960, 0.02f), spk(960, 5.0f), net(960, 5.0f);
  EXPECT_EQ(chain.Process(far.data(), mic.data(), spk.data(), net.data(), 960), 1);
  EXPECT_NE(net[959], 5.0f);
  std::vector<float> far2 = far, mic2 = mic, spk2(960, 5.0f), net2(960, 5.0f);
  EXPECT_EQ(chain.Process(far2.data(), mic2.data(), spk2.data(), net2.data(), 500), 0);
  EXPECT_EQ(far2, far);
  EXPECT_EQ(mic2, mic);
  EXPECT_EQ(spk2, std::vector<float>(960, 5.0f));
  EXPECT_EQ(net2, std::vector<float>(960, 5.0f));
  EXPECT_EQ(chain.Process(far2.data(), mic2.data(), spk2.data(), net2.data(), 0), 1);
  EXPECT_EQ(net2[0], 5.0f);
}

TEST(ChainTest, SilenceStaysSilent)
{
  audioio::ProcessingChain chain;
  ASSERT_TRUE(chain.Init());
  chain.SetKnownDelay(80.0f);
  std::vector<float> far(480), mic(480), spk(480), net(480);
  for (int f = 0; f < 200; ++f) {
    std::fill(far.begin(), far.end(), 0.0f);
    std::fill(mic.begin(), mic.end(), 0.0f);
    ASSERT_EQ(chain.Process(far.data(), mic.data(), spk.data(), net.data(), 480), 1);
    for (int i = 0; i < 480; ++i) {
      ASSERT_EQ(net[i], 0.0f) << "frame " << f;
      ASSERT_EQ(spk[i], 0.0f);
    }
  }
}

/* With the share at 1 the bypass carries the high-passed microphone 1,056 samples late and
 * unscaled, whatever the frame boundaries. */
TEST(ChainTest, BypassImpulseArrivesAtTheBankDelay)
{
  shell *sh = shell_create();
  shell_init(sh, 1);
  std::vector<float> in(480 * 12, 0.0f), out(480 * 12, 0.0f);
  in[700] = 1.0f;
  sh->prev_share = 1.0f;
  for (int f = 0; f < 12; ++f) {
    shell_store(sh, in.data() + 480 * f);
    shell_apply_share(sh, 1.0f);
    shell_add_bypass(sh, out.data() + 480 * f);
  }
  for (size_t n = 0; n < out.size(); ++n)
    ASSERT_EQ(out[n], n == 700 + kBankDelay ? 1.0f : 0.0f) << n;
  /* A two-channel shell never bypasses. */
  shell_init(sh, 2);
  EXPECT_FALSE(sh->mono);
  shell_delete(sh);
}

/* Every sample through the bypass ring, over a whole cycle of its wrap positions (16 frames):
 * it comes out 1,056 samples after it went in, scaled by the ramp of the frame whose share
 * applied to it 768 samples after it went in. */
TEST(ChainTest, BypassRingCarriesEverySampleThroughItsWraps)
{
  shell *sh = shell_create();
  shell_init(sh, 1);
  constexpr int kFrames = 20;
  const float shares[] = {0.0f, 1.0f, 0.5f, 0.25f, 1.0f, 0.75f, 0.0f, 0.125f};
  std::vector<float> in(480 * kFrames), out(480 * kFrames, 0.0f), share(kFrames + 1, 0.0f);
  for (size_t n = 0; n < in.size(); ++n)
    in[n] = 1.0f + (float)n;
  for (int f = 0; f < kFrames; ++f) {
    share[f + 1] = shares[f % 8];
    shell_store(sh, in.data() + 480 * f);
    shell_apply_share(sh, share[f + 1]);
    shell_add_bypass(sh, out.data() + 480 * f);
  }
  for (int n = 0; n < 480 * kFrames; ++n) {
    const int t = n - kBankDelay;
    float want = 0.0f;
    if (t >= 0) {
      /* Frame f scales the samples written 768 to 289 samples before its end. */
      const int f = (t + 768) / 480, i = t + 768 - 480 * f;
      const float p = share[f], l = share[f + 1];
      want = in[t] * (p + (l - p) * ((float)i * 0.0020833332f));
    }
    ASSERT_EQ(out[n], want) << n;
  }
  shell_delete(sh);
}

/* A speech-like far end heard 80 ms later through a small room: the echo is removed. */
TEST(ChainTest, EchoIsRemoved)
{
  audioio::ProcessingChain chain;
  ASSERT_TRUE(chain.Init());
  chain.SetKnownDelay(80.0f);
  const int frames = 800;
  const std::vector<float> far_all = dsptest::speech_like(480 * frames, 7, 0.3f);
  std::vector<float> echo(far_all.size(), 0.0f);
  const int bulk = 3840; /* 80 ms */
  for (size_t n = bulk; n < echo.size(); ++n) {
    double v = 0.5 * far_all[n - bulk];
    for (int r = 1; r <= 6; ++r)
      if (n >= (size_t)(bulk + 97 * r))
        v += 0.5 * pow(0.6, r) * (r & 1 ? -1 : 1) * far_all[n - bulk - 97 * r];
    echo[n] = (float)v;
  }
  std::vector<float> far(480), mic(480), spk(480), net(480);
  double mic_energy = 0, net_energy = 0;
  for (int f = 0; f < frames; ++f) {
    memcpy(far.data(), far_all.data() + 480 * f, sizeof(float) * 480);
    memcpy(mic.data(), echo.data() + 480 * f, sizeof(float) * 480);
    ASSERT_EQ(chain.Process(far.data(), mic.data(), spk.data(), net.data(), 480), 1);
    if (f >= frames - 200) {
      for (int i = 0; i < 480; ++i) {
        mic_energy += mic[i] * mic[i];
        net_energy += net[i] * net[i];
      }
    }
  }
  const double erle = 10 * log10(mic_energy / (net_energy + 1e-20));
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GE(erle, 20.0);
}

} // namespace
