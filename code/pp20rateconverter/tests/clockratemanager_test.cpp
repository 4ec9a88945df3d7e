// The device-rate estimate: line fits, 1 Hz steps, jumps.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "audio_log_capture.h"
#include "clockratemanager.h"

using audioio::ClockrateManager;

namespace
{

// Feeds 480-sample blocks of a device running at @device_rate, every 10 ms of its own time,
// with uniform timing noise of ±@jitter_ms.
struct Device {
  Device(double device_rate, double jitter_ms, unsigned seed = 1)
      : rate(device_rate), jitter(jitter_ms), rng(seed)
  {
  }
  void Feed(ClockrateManager &m)
  {
    std::uniform_real_distribution<double> noise(-jitter, jitter);
    double t = (double)position / rate + noise(rng) * 1e-3;
    m.AddMeasurement(position, (uint64_t)llround(t * 1e9) + base_ns);
    fed.push_back({position, t});
    position += 480;
  }
  double rate, jitter;
  std::mt19937 rng;
  int64_t position = 0;
  uint64_t base_ns = 5'000'000'000ull;
  struct Point {
    int64_t p;
    double t;
  };
  std::vector<Point> fed;
};

// Least squares in long double over the last @n points: seconds per sample.
double reference_slope(const std::vector<Device::Point> &pts, size_t n)
{
  long double sv = 0, sw = 0, svv = 0, svw = 0;
  size_t first = pts.size() - n;
  for (size_t i = first; i < pts.size(); i++) {
    long double v = pts[i].p - pts[first].p, w = pts[i].t - pts[first].t;
    sv += v, sw += w, svv += v * v, svw += v * w;
  }
  long double mv = sv / n, mw = sw / n;
  return (double)((svw / n - mw * mv) / (svv / n - mv * mv));
}

} // namespace

TEST(ClockrateManager, ExactDeviceKeepsTheNominalRate)
{
  AudioLogCapture capture(AUDIO_LOG_TRACE);
  ClockrateManager m;
  m.Configure(48000);
  double rate = 0, offset = 0;
  EXPECT_FALSE(m.CalculateRateCoeffs(&rate, &offset));
  Device d(48000, 0);
  for (int i = 0; i < 200; i++)
    d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_NEAR(rate, 1.0 / 48000, 1e-15);
  EXPECT_EQ(capture.Count("ClockrateManager::CalculateRateCoeffs: estimated rate = 48000.000000"),
            1u);
}

TEST(ClockrateManager, AccurateFitSetsTheRateAtTheFiftiethMeasurement)
{
  ClockrateManager m;
  m.Configure(48000);
  Device d(48010, 0.0002);
  double rate = 0, offset = 0;
  for (int i = 0; i < 49; i++)
    d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_DOUBLE_EQ(rate, 1.0 / 48000);
  d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_NEAR(rate, reference_slope(d.fed, 50), 1e-14);
  EXPECT_NEAR(1.0 / rate, 48010, 0.05);
}

TEST(ClockrateManager, NoisyFitsMoveAtMostOneHertzEach)
{
  ClockrateManager m;
  m.Configure(48000);
  Device d(48010, 0.05);
  double rate = 0, offset = 0, last = 48000;
  int fits = 0;
  for (int i = 1; i <= 6000; i++) {
    d.Feed(m);
    ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
    double hz = 1.0 / rate;
    // Every fit lands within 1 Hz of the current rate, so the average never leaps.
    EXPECT_LE(fabs(hz - last), 1.0 + 1e-6) << "measurement " << i;
    fits += hz != last;
    last = hz;
  }
  EXPECT_GT(fits, 100);
  EXPECT_NEAR(last, 48010, 1.0);
}

TEST(ClockrateManager, AJumpClearsTheMeasurementsButNotTheEstimates)
{
  ClockrateManager m;
  m.Configure(48000);
  Device d(48010, 0.0002);
  for (int i = 0; i < 50; i++)
    d.Feed(m);
  double before = 0, rate = 0, offset = 0;
  ASSERT_TRUE(m.CalculateRateCoeffs(&before, &offset));
  // 30 % late: the history restarts with this measurement.
  d.base_ns += 3'000'000;
  d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_DOUBLE_EQ(rate, before);
  // A different device speed now fits only once 50 new measurements are in.
  d.rate = 47990;
  d.position = 0;
  d.base_ns = 20'000'000'000ull;
  d.Feed(m); // another jump: restarts here
  for (int i = 1; i < 49; i++)
    d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_DOUBLE_EQ(rate, before);
  d.Feed(m);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_NEAR(1.0 / rate, 47990, 0.05);
}

TEST(ClockrateManager, StalledOrUnconfiguredDevicesNeverFit)
{
  AudioLogCapture capture(AUDIO_LOG_ERROR);
  ClockrateManager m;
  double rate = 0, offset = 0;
  m.AddMeasurement(0, 0);
  EXPECT_FALSE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_EQ(capture.Count("not configured"), 1u);
  m.Configure(48000);
  // The same position over and over clears the history each time.
  for (int i = 0; i < 300; i++)
    m.AddMeasurement(4800, 1'000'000'000ull + i * 10'000'000ull);
  ASSERT_TRUE(m.CalculateRateCoeffs(&rate, &offset));
  EXPECT_DOUBLE_EQ(rate, 1.0 / 48000);
}
