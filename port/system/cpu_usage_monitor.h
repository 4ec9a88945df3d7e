// Watches the machine's and the program's processor load while a call is shown: ten
// consecutive one-second ticks of overload warn the listener, each warning at most once per
// monitoring period.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <glib.h>

namespace Rux
{
class ICpuUsageListener
{
public:
  virtual ~ICpuUsageListener() = default;
  // The program itself uses most of an overloaded machine.
  virtual void on_process_cpu_warning() = 0;
  // Other programs overload the machine.
  virtual void on_system_cpu_warning() = 0;
};

// Cumulative times in one unit (clock ticks); the system's kernel time includes its idle time.
struct CpuTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
  uint64_t process_kernel = 0, process_user = 0;
};

// The system's times from the "cpu" line of /proc/stat; false when the text has none.
bool parse_system_cpu_times(std::string_view proc_stat, CpuTimes &times);
// The process's times from /proc/<pid>/stat; false when the text is not such a line.
bool parse_process_cpu_times(std::string_view proc_pid_stat, CpuTimes &times);
// Both, from /proc/stat and /proc/self/stat.
bool read_cpu_times(CpuTimes &times);

class CpuUsageMonitor
{
public:
  // A reading of the current times; false when none could be had (that tick is skipped).
  using SampleSource = std::function<bool(CpuTimes &)>;
  static constexpr unsigned kTickMs = 1000;
  static constexpr unsigned kOverloadTicks = 10;

  explicit CpuUsageMonitor(SampleSource source = read_cpu_times);
  ~CpuUsageMonitor();
  CpuUsageMonitor(const CpuUsageMonitor &) = delete;
  CpuUsageMonitor &operator=(const CpuUsageMonitor &) = delete;

  void set_listener(ICpuUsageListener *listener) { listener_ = listener; }
  // true counts up and starts monitoring on the first call; false counts down and stops on
  // the last. Main thread.
  void set_active(bool active);
  bool running() const { return timer_ != 0; }

  // One timer tick: a new reading against the previous one.
  void tick();

private:
  void start();
  void stop();

  SampleSource source_;
  ICpuUsageListener *listener_ = nullptr;
  uint32_t process_overloads_ = 0, system_overloads_ = 0;
  guint timer_ = 0;
  CpuTimes previous_;
  bool process_warning_sent_ = false, system_warning_sent_ = false;
  int start_count_ = 0;
};
} // namespace Rux
