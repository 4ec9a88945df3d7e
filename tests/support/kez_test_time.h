// Deadlines for waits on the wall clock. A loaded machine (CI on two cores, a parallel
// ctest) runs everything slower, so every such deadline is stretched by one factor taken
// from KEZ_TEST_TIME_SCALE (default 1). Only deadlines of waits for a condition use it:
// timings the test asserts on belong on the FSM test clock instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace kez_test
{

// KEZ_TEST_TIME_SCALE as a factor of at least 1; anything unreadable counts as 1.
inline double time_scale()
{
  static const double scale = [] {
    const char *s = std::getenv("KEZ_TEST_TIME_SCALE");
    if (!s || !*s)
      return 1.0;
    char *end = nullptr;
    const double v = std::strtod(s, &end);
    return (end && *end == '\0' && v >= 1.0 && v <= 1000.0) ? v : 1.0;
  }();
  return scale;
}

// A wait's bound in milliseconds, stretched by the scale.
inline int64_t deadline_ms(int64_t ms)
{
  return static_cast<int64_t>(static_cast<double>(ms) * time_scale());
}

// A wait's bound as a duration, stretched by the scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound)
{
  return std::chrono::milliseconds(
      deadline_ms(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
}

// Polls @cond every 10 ms, running @pump (the caller's main loop) between polls, until it
// holds or the scaled bound has passed; false when it never held.
inline bool wait_until(const std::function<bool()> &cond, int64_t timeout_ms,
                       const std::function<void()> &pump = {})
{
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms(timeout_ms));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    if (pump)
      pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace kez_test
