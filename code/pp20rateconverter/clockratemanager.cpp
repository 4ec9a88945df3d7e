#include "clockratemanager.h"

#include <math.h>

#include <algorithm>

#include "audiolog.h"

namespace audioio
{

void ClockrateManager::Configure(double nominal_rate)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (!(nominal_rate > 0)) {
    audio_log(AUDIO_LOG_ERROR, "ClockrateManager::Configure: invalid rate %f", nominal_rate);
    mConfigured = 0;
    return;
  }
  mNominalRate = nominal_rate;
  mCount = 0;
  mEstimateCount = 0;
  std::fill(std::begin(mEstimateRate), std::end(mEstimateRate), 0.0);
  std::fill(std::begin(mEstimateOffset), std::end(mEstimateOffset), 0.0);
  mRate = 1.0 / nominal_rate;
  mOffset = 0;
  mEstimateRate[0] = mRate;
  mEstimateOffset[0] = 0;
  mEstimateCount = 1;
  mConfigured = 1;
}

void ClockrateManager::AddMeasurement(int64_t position, uint64_t time_ns)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (!mConfigured) {
    audio_log(AUDIO_LOG_ERROR, "ClockrateManager::AddMeasurement: not configured");
    return;
  }
  if (mCount > 0) {
    const Measurement &last = mHistory[(mCount - 1) % kHistory];
    double expected = mRate * 1e9 * (double)(position - last.position);
    double elapsed = (double)(int64_t)(time_ns - last.time);
    // A jump: the device restarted or stalled.
    if (fabs(elapsed - expected) > 0.2 * expected || expected <= 0)
      mCount = 0;
  }
  mHistory[mCount % kHistory] = {time_ns, position};
  mCount++;
  if (mCount > kFitEvery && mCount % kFitEvery == 0)
    Fit();
}

void ClockrateManager::Fit()
{
  int n = (int)std::min<int64_t>(mCount, kHistory);
  int first = mCount <= kHistory ? 0 : (int)(mCount % kHistory);
  const Measurement &ref = mHistory[first];
  double sv = 0, sw = 0, svv = 0, svw = 0;
  for (int i = 0; i < n; i++) {
    const Measurement &m = mHistory[(first + i) % kHistory];
    double v = (double)(m.position - ref.position);
    double w = (double)(int64_t)(m.time - ref.time) * 1e-9;
    sv += v;
    sw += w;
    svv += v * v;
    svw += v * w;
  }
  double mv = sv / n, mw = sw / n;
  double variance = svv / n - mv * mv;
  double covariance = svw / n - mw * mv;
  // All positions (nearly) equal: nothing to fit.
  if ((int64_t)variance == 0)
    return;
  double g = covariance / variance;
  double h = mw - mv * g;
  double residual = 0;
  for (int i = 0; i < n; i++) {
    const Measurement &m = mHistory[(first + i) % kHistory];
    double v = (double)(m.position - ref.position);
    double w = (double)(int64_t)(m.time - ref.time) * 1e-9;
    residual += fabs(w - h - g * v);
  }
  residual *= 1000.0 / n;
  if (!(g > 0))
    return;
  if (residual < 0.001) {
    mRate = g;
    mOffset = h;
    for (int i = 0; i < kEstimates; i++) {
      mEstimateRate[i] = g;
      mEstimateOffset[i] = h;
    }
    mEstimateCount += kEstimates;
  }
  // Each fit moves the estimate at most 1 Hz away from the current rate.
  double current = 1.0 / mRate, fitted = 1.0 / g, next;
  if (fabs(current - fitted) <= 1.0)
    next = fitted;
  else
    next = current > fitted ? current - 1.0 : current + 1.0;
  mEstimateRate[mEstimateCount % kEstimates] = 1.0 / next;
  mEstimateOffset[mEstimateCount % kEstimates] = h;
  mEstimateCount++;
}

bool ClockrateManager::CalculateRateCoeffs(double *rate, double *offset)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (!mConfigured || mCount == 0)
    return false;
  int m = (int)std::min<int64_t>(mEstimateCount, kEstimates);
  double r = 0, o = 0;
  for (int i = 0; i < m; i++) {
    r += mEstimateRate[i];
    o += mEstimateOffset[i];
  }
  mRate = r / m;
  mOffset = o / m;
  if (rate)
    *rate = mRate;
  if (offset)
    *offset = mOffset;
  audio_log(AUDIO_LOG_TRACE, "ClockrateManager::CalculateRateCoeffs: estimated rate = %lf",
            1.0 / mRate);
  return true;
}

} // namespace audioio
