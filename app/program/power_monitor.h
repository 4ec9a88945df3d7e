// The machine going to sleep: logind's PrepareForSleep signal on the system bus, reported on
// the main context. Without a system bus (or without logind) nothing is reported and one debug
// line says so; nothing waits for the bus.
#pragma once

#include <functional>
#include <memory>

namespace Rux
{
class PowerMonitor
{
public:
  // sleeping: true before the machine sleeps, false after it woke up.
  explicit PowerMonitor(std::function<void(bool sleeping)> on_prepare_for_sleep);
  ~PowerMonitor();
  PowerMonitor(const PowerMonitor &) = delete;
  PowerMonitor &operator=(const PowerMonitor &) = delete;

  // True once the subscription is in place on a bus.
  bool watching() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};
} // namespace Rux
