// Ours beside its reference in one benchmark: batches of each in alternation, so that
// machine noise hits both alike. Every benchmark with a reference reports the same
// counter, speed_ratio = reference time / our time (above 1: we are faster).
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

// Per iteration: prepare() untimed, then batch calls of ours(), then batch calls of
// ref(). Sets speed_ratio and returns the totals for further counters.
template <typename Clock = std::chrono::steady_clock, typename Ours, typename Ref,
          typename Prepare>
KezSpeedRatio kezSpeedRatio(benchmark::State &state, int batch, Ours ours, Ref ref, Prepare prepare)
{
  KezSpeedRatio r;
  for (auto _ : state) {
    prepare();
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++)
      ours();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; i++)
      ref();
    auto t2 = Clock::now();
    benchmark::ClobberMemory();
    r.oursSec += std::chrono::duration<double>(t1 - t0).count();
    r.refSec += std::chrono::duration<double>(t2 - t1).count();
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
