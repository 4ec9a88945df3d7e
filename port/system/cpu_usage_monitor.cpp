#include "cpu_usage_monitor.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Rux
{
namespace
{
// The whitespace-separated numbers of text; false at anything else or a number too large.
bool parse_numbers(std::string_view text, std::vector<uint64_t> &numbers, size_t wanted)
{
  size_t at = 0;
  while (numbers.size() < wanted) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
      ++at;
    if (at == text.size() || text[at] == '\n')
      break;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() ||
        (end != text.data() + text.size() && *end != ' ' && *end != '\t' && *end != '\n'))
      return false;
    numbers.push_back(value);
    at = size_t(end - text.data());
  }
  return true;
}

bool sum(std::initializer_list<uint64_t> parts, uint64_t &out)
{
  out = 0;
  for (uint64_t part : parts)
    if (__builtin_add_overflow(out, part, &out))
      return false;
  return true;
}

std::string read_file(const char *path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole percent of part in total (total > 0).
uint64_t percent(uint64_t part, uint64_t total)
{
  return uint64_t((unsigned __int128)part * 100 / total);
}
} // namespace

bool parse_system_cpu_times(std::string_view proc_stat, CpuTimes &times)
{
  // The first line sums every processor: "cpu  user nice system idle iowait irq softirq steal".
  if (proc_stat.substr(0, 4) != "cpu " && proc_stat.substr(0, 4) != "cpu\t")
    return false;
  std::vector<uint64_t> n;
  if (!parse_numbers(proc_stat.substr(3), n, 8) || n.size() < 4)
    return false;
  n.resize(8, 0);
  const uint64_t user = n[0], nice = n[1], system = n[2], idle = n[3], iowait = n[4], irq = n[5],
                 softirq = n[6], steal = n[7];
  // Waiting for the disk is idle; time taken by the hypervisor is not ours to use.
  uint64_t all_idle = 0, kernel = 0, all_user = 0;
  if (!sum({idle, iowait}, all_idle) || !sum({system, irq, softirq, steal, all_idle}, kernel) ||
      !sum({user, nice}, all_user))
    return false;
  times.idle = all_idle;
  times.kernel = kernel;
  times.user = all_user;
  return true;
}

bool parse_process_cpu_times(std::string_view proc_pid_stat, CpuTimes &times)
{
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so the fields
  // are counted from the last ')'; utime and stime are fields 14 and 15.
  const size_t close = proc_pid_stat.rfind(')');
  if (close == std::string_view::npos)
    return false;
  const std::string_view rest = proc_pid_stat.substr(close + 1);
  std::vector<std::string_view> fields; // from field 3 (the state) on
  for (size_t i = 0; i < rest.size() && fields.size() < 13;) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n'))
      ++i;
    const size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n')
      ++i;
    if (i > start)
      fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() < 13)
    return false;
  std::vector<uint64_t> n;
  if (!parse_numbers(fields[11], n, 1) || !parse_numbers(fields[12], n, 2) || n.size() != 2)
    return false;
  times.process_user = n[0];
  times.process_kernel = n[1];
  return true;
}

bool read_cpu_times(CpuTimes &times)
{
  return parse_system_cpu_times(read_file("/proc/stat"), times) &&
         parse_process_cpu_times(read_file("/proc/self/stat"), times);
}

CpuUsageMonitor::CpuUsageMonitor(SampleSource source) : source_(std::move(source)) {}

CpuUsageMonitor::~CpuUsageMonitor()
{
  if (timer_)
    g_source_remove(timer_);
}

void CpuUsageMonitor::set_active(bool active)
{
  if (active) {
    if (start_count_++ == 0)
      start();
  } else if (start_count_ > 0 && --start_count_ == 0) {
    stop();
  }
}

void CpuUsageMonitor::start()
{
  previous_ = CpuTimes();
  if (!source_ || !source_(previous_))
    previous_ = CpuTimes();
  process_overloads_ = system_overloads_ = 0;
  process_warning_sent_ = system_warning_sent_ = false;
  timer_ = g_timeout_add(
      kTickMs,
      [](gpointer self) -> gboolean {
        static_cast<CpuUsageMonitor *>(self)->tick();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void CpuUsageMonitor::stop()
{
  if (timer_)
    g_source_remove(timer_);
  timer_ = 0;
}

void CpuUsageMonitor::tick()
{
  CpuTimes now;
  if (!source_ || !source_(now))
    return;
  const CpuTimes before = previous_;
  previous_ = now;
  // Counters only grow; a reading that went back (another source, a wrap) starts afresh.
  if (now.idle < before.idle || now.kernel < before.kernel || now.user < before.user ||
      now.process_kernel < before.process_kernel || now.process_user < before.process_user)
    return;
  uint64_t total = 0, process = 0;
  if (!sum({now.kernel - before.kernel, now.user - before.user}, total) ||
      !sum({now.process_kernel - before.process_kernel, now.process_user - before.process_user},
           process))
    return;
  // No time passed on any processor: nothing to measure.
  if (total == 0)
    return;
  const uint64_t idle = now.idle - before.idle;
  const uint64_t system_load = percent(idle < total ? total - idle : 0, total);
  const uint64_t process_load = percent(process, total);

  // A process load of exactly 90 counts for both.
  process_overloads_ = system_load >= 95 && process_load >= 90 ? process_overloads_ + 1 : 0;
  system_overloads_ = system_load >= 95 && process_load <= 90 ? system_overloads_ + 1 : 0;

  if (process_overloads_ == kOverloadTicks) {
    if (listener_ && !process_warning_sent_) {
      process_warning_sent_ = true;
      listener_->on_process_cpu_warning();
    }
  } else if (system_overloads_ == kOverloadTicks) {
    if (listener_ && !system_warning_sent_) {
      system_warning_sent_ = true;
      listener_->on_system_cpu_warning();
    }
  }
}
} // namespace Rux
