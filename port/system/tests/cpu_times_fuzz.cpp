// Any text read as /proc/stat or /proc/<pid>/stat parses or is refused, never overrun.
#include "cpu_usage_monitor.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  Rux::CpuTimes times;
  (void)Rux::parse_system_cpu_times(text, times);
  (void)Rux::parse_process_cpu_times(text, times);
  return 0;
}
