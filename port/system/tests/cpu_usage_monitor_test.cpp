// The CPU-usage monitor from synthetic readings: overload counts, the two warnings and their
// priority, once per period, readings that cannot be measured; the /proc parsers against
// real and damaged lines; the one-second GLib tick.
#include "cpu_usage_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Rux::CpuTimes;
using Rux::CpuUsageMonitor;

namespace
{
struct Recorder : Rux::ICpuUsageListener {
  std::string heard; // "P" per process warning, "S" per system warning
  void on_process_cpu_warning() override { heard += 'P'; }
  void on_system_cpu_warning() override { heard += 'S'; }
};

// Readings that grow by 100 units per tick, busy as asked.
class Machine
{
public:
  CpuTimes now{1000, 3000, 2000, 10, 20};
  bool readable = true;
  void advance(unsigned system_load, unsigned process_load)
  {
    const unsigned idle = 100 - system_load;
    now.idle += idle;
    now.kernel += idle + system_load / 2; // the kernel's time includes idle time
    now.user += system_load - system_load / 2;
    now.process_kernel += process_load / 3;
    now.process_user += process_load - process_load / 3;
  }
  CpuUsageMonitor::SampleSource source()
  {
    return [this](CpuTimes &t) {
      t = now;
      return readable;
    };
  }
};

enum Kind { kLoad, kSame, kUnreadable, kRestart, kBackwards };
struct Step {
  int ticks;
  Kind kind;
  unsigned system = 0, process = 0;
};
Step load(int ticks, unsigned system, unsigned process)
{
  return {ticks, kLoad, system, process};
}

struct Case {
  const char *name;
  std::vector<Step> steps;
  const char *heard;
};

const Case kCases[] = {
    {"nine overloaded ticks then a normal one",
     {load(9, 99, 95), load(1, 40, 20), load(9, 99, 95)},
     ""},
    {"ten overloaded ticks", {load(10, 99, 95)}, "P"},
    {"more overload in the same period", {load(10, 99, 95), load(25, 99, 95)}, "P"},
    {"overload again after a pause, same period",
     {load(10, 99, 95), load(1, 10, 5), load(10, 99, 95)},
     "P"},
    {"a new period warns again", {load(10, 99, 95), {1, kRestart, 0, 0}, load(10, 99, 95)}, "PP"},
    {"another program overloads", {load(10, 100, 10)}, "S"},
    {"both in one period, each once", {load(10, 99, 95), load(10, 99, 30), load(12, 99, 95)}, "PS"},
    {"94 percent is not overload", {load(20, 94, 94)}, ""},
    {"process at 89 is the system's", {load(10, 96, 89)}, "S"},
    // Exactly 90 counts for both; the process warning wins the tick both reach ten.
    {"process at exactly 90", {load(10, 95, 90), load(5, 95, 90)}, "P"},
    {"90 counts for the system too", {load(9, 95, 90), load(1, 95, 50)}, "S"},
    // A tick in which no time passed is ignored: it neither counts nor breaks the run.
    {"zero difference", {load(5, 99, 95), {3, kSame, 0, 0}, load(5, 99, 95)}, "P"},
    {"zero difference first", {{5, kSame, 0, 0}, load(9, 99, 95)}, ""},
    {"unreadable readings are skipped",
     {load(5, 99, 95), {2, kUnreadable, 0, 0}, load(5, 99, 95)},
     "P"},
    // Counters that went back would wrap to a huge, idle-looking difference.
    {"readings that go back are not measured",
     {load(5, 99, 95), {1, kBackwards, 0, 0}, load(5, 99, 95)},
     "P"},
};

class CpuCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(CpuCases, WarnsAsTheLoadsSay)
{
  const Case &c = GetParam();
  Machine machine;
  Recorder listener;
  CpuUsageMonitor monitor(machine.source());
  monitor.set_listener(&listener);
  monitor.set_active(true);
  for (const Step &step : c.steps) {
    for (int i = 0; i < step.ticks; ++i) {
      machine.readable = step.kind != kUnreadable;
      switch (step.kind) {
      case kLoad:
        machine.advance(step.system, step.process);
        break;
      case kRestart:
        monitor.set_active(false);
        monitor.set_active(true);
        continue;
      case kBackwards:
        machine.now.kernel -= 500;
        break;
      default:
        break;
      }
      monitor.tick();
    }
  }
  EXPECT_EQ(listener.heard, c.heard);
  monitor.set_active(false);
}

INSTANTIATE_TEST_SUITE_P(Loads, CpuCases, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p)
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(CpuUsageMonitor, WithoutAListenerNothingIsSentLater)
{
  Machine machine;
  CpuUsageMonitor monitor(machine.source());
  monitor.set_active(true);
  for (int i = 0; i < 10; ++i)
    machine.advance(99, 95), monitor.tick();
  // The warning was due while nobody listened; it is not sent afterwards.
  Recorder listener;
  monitor.set_listener(&listener);
  for (int i = 0; i < 10; ++i)
    machine.advance(99, 95), monitor.tick();
  EXPECT_EQ(listener.heard, "");
}

// Counted: overlapping calls share the monitor; it stops with the last of them.
TEST(CpuUsageMonitor, StartsOnTheFirstAndStopsOnTheLast)
{
  Machine machine;
  int readings = 0;
  CpuUsageMonitor monitor([&](CpuTimes &t) {
    ++readings;
    machine.advance(50, 10);
    t = machine.now;
    return true;
  });
  EXPECT_FALSE(monitor.running());
  monitor.set_active(false); // unmatched: ignored
  monitor.set_active(true);
  monitor.set_active(true);
  EXPECT_TRUE(monitor.running());
  monitor.set_active(false);
  EXPECT_TRUE(monitor.running());

  // The GLib timer ticks about once a second.
  const int at_start = readings;
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      2600,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop *>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  EXPECT_GE(readings - at_start, 1);
  EXPECT_LE(readings - at_start, 3);

  monitor.set_active(false);
  EXPECT_FALSE(monitor.running());
  const int at_stop = readings;
  g_timeout_add(
      1500,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop *>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  EXPECT_EQ(readings, at_stop);
  g_main_loop_unref(loop);
}

TEST(CpuTimesParsing, SystemLine)
{
  struct {
    const char *text;
    bool ok;
    uint64_t idle, kernel, user;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 5 30 1000 20 3 2 1 0 0\ncpu0 50 2 15 500 10 1 1 0 0 0\n", true, 1020, 1056, 105},
      {"cpu 1 2 3 4\n", true, 4, 7, 3}, // an old kernel's four fields
      {"cpu0 1 2 3 4 5 6 7\n", false, 0, 0, 0},
      {"cpu  1 2 3\n", false, 0, 0, 0},
      {"cpu  1 2 x 4 5\n", false, 0, 0, 0},
      {"cpu  1 2 3 -4 5\n", false, 0, 0, 0},
      {"cpu  18446744073709551615 0 18446744073709551615 1\n", false, 0, 0, 0}, // the sum overflows
      {"cpu  99999999999999999999999 1 2 3\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"intr 1 2 3\ncpu  1 2 3 4\n", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CpuTimes t;
    ASSERT_EQ(Rux::parse_system_cpu_times(c.text, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.idle, c.idle);
      EXPECT_EQ(t.kernel, c.kernel);
      EXPECT_EQ(t.user, c.user);
    }
  }
}

TEST(CpuTimesParsing, ProcessLine)
{
  struct {
    const char *text;
    bool ok;
    uint64_t user, kernel;
  } cases[] = {
      {"4242 (zuna) S 1 4242 4242 0 -1 4194560 1234 0 0 0 77 12 0 0 20 0 9 0 100 0 0\n", true, 77,
       12},
      // A command with spaces and parentheses of its own.
      {"7 (a) b (c)) R 1 7 7 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1\n", true, 5, 6},
      {"7 (short) R 1 7 7 0 -1 0 0 0 0 0 5\n", false, 0, 0},
      {"7 (bad) R 1 7 7 0 -1 0 0 0 0 0 5x 6 0\n", false, 0, 0},
      {"no parenthesis at all 1 2 3 4 5 6 7 8 9 10 11 12 13\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CpuTimes t;
    ASSERT_EQ(Rux::parse_process_cpu_times(c.text, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.process_user, c.user);
      EXPECT_EQ(t.process_kernel, c.kernel);
    }
  }
}

// This machine's own files read, and they only grow.
TEST(CpuTimesParsing, ProcFilesOfThisMachine)
{
  CpuTimes first, second;
  ASSERT_TRUE(Rux::read_cpu_times(first));
  volatile uint64_t spin = 0;
  for (uint64_t i = 0; i < 50'000'000; ++i)
    spin = spin + i;
  ASSERT_TRUE(Rux::read_cpu_times(second));
  EXPECT_GE(second.kernel + second.user, first.kernel + first.user);
  EXPECT_GE(second.process_user + second.process_kernel, first.process_user + first.process_kernel);
  EXPECT_GE(second.kernel, second.idle);
}
} // namespace
