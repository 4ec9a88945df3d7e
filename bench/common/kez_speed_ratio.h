// Ours beside its reference in one benchmark: batches of each in alternation, so that
// machine noise hits both alike. Which of the two goes first changes every iteration: the
// second of a pair finds the caches as the first left them. Every benchmark with a reference
// reports the same counter, speed_ratio = reference time / our time (above 1: we are faster).
#ifndef KEZ_SPEED_RATIO_H
#define KEZ_SPEED_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>

struct KezSpeedRatio {
  double oursSec = 0; // total time of our calls
  double refSec = 0;  // total time of the reference calls
  int64_t calls = 0;  // calls of each
};

// The time this thread ran: for work done on the calling thread alone, where another
// process taking the processor during one of the two batches would otherwise count
// against that side (kezSpeedRatio<KezThreadCpuClock>(...)).
struct KezThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<KezThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now()
  {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

// Per iteration: prepare() untimed, then batch calls of ours() and batch calls of ref(),
// ours first in even iterations and ref first in odd ones. Sets speed_ratio and returns the
// totals for further counters.
template <typename Clock = std::chrono::steady_clock, typename Ours, typename Ref, typename Prepare>
KezSpeedRatio kezSpeedRatio(benchmark::State &state, int batch, Ours ours, Ref ref, Prepare prepare)
{
  KezSpeedRatio r;
  const auto timed = [batch](auto &&f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; i++)
      f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool refFirst = false;
  for (auto _ : state) {
    prepare();
    if (refFirst) {
      r.refSec += timed(ref);
      r.oursSec += timed(ours);
    } else {
      r.oursSec += timed(ours);
      r.refSec += timed(ref);
    }
    benchmark::ClobberMemory();
    refFirst = !refFirst;
    r.calls += batch;
  }
  state.counters["speed_ratio"] = r.oursSec > 0 ? r.refSec / r.oursSec : 0;
  return r;
}

template <typename Clock = std::chrono::steady_clock, typename Ours, typename Ref>
KezSpeedRatio kezSpeedRatio(benchmark::State &state, int batch, Ours ours, Ref ref)
{
  return kezSpeedRatio<Clock>(state, batch, ours, ref, [] {});
}

#endif
