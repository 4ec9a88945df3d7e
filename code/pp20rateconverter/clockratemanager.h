/* Estimates a sound device's real sample rate from (sample position, time) pairs. */
#pragma once

#include <stdint.h>

#include <mutex>

namespace audioio
{

class ClockrateManager
{
public:
  static constexpr int kHistory = 128;
  static constexpr int kEstimates = 10;
  static constexpr int kFitEvery = 25;

  ClockrateManager() = default;
  ClockrateManager(const ClockrateManager &) = delete;
  ClockrateManager &operator=(const ClockrateManager &) = delete;

  // Clears both histories; the estimate starts at the nominal rate.
  void Configure(double nominal_rate);
  // @position in samples (only differences matter), @time in ns.
  void AddMeasurement(int64_t position, uint64_t time_ns);
  // Averages the stored estimates into @rate (s per sample) and @offset (s); false while
  // nothing was measured since the last configuration or jump.
  bool CalculateRateCoeffs(double *rate, double *offset);

private:
  void Fit();

  struct Measurement {
    uint64_t time;
    int64_t position;
  };

  std::mutex mLock;
  int mConfigured = 0;
  double mNominalRate = 0;
  Measurement mHistory[kHistory] = {};
  int64_t mCount = 0;
  double mEstimateRate[kEstimates] = {};
  double mEstimateOffset[kEstimates] = {};
  int64_t mEstimateCount = 0;
  double mRate = 0;
  double mOffset = 0;
};

} // namespace audioio
