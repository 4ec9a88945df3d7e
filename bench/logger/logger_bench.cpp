// kez_logger_write from 1 and 8 threads, beside GLib's own g_log over a do-nothing handler.
#include <benchmark/benchmark.h>

#include "benchappender.gen.h"
#include "kez_speed_ratio.h"
#include "kezlogger.h"

#include <atomic>

namespace
{

std::atomic<long> delivered{0};

void null_write(KezLogAppender *, KezLogRecord *)
{
  delivered.fetch_add(1, std::memory_order_relaxed);
}

KezLogger *bench_logger()
{
  static KezLogger *logger = [] {
    KezLogger *l = kez_logger_new();
    kez_logger_set_default_interest(l, KEZ_LOG_RECORD_INFO);
    kez_logger_set_interest(l, "SIP", KEZ_LOG_RECORD_WARNING);
    KezBenchNullAppender *a = kez_bench_null_appender_new();
    kez_logger_add_appender(l, (KezLogAppender *)a);
    g_object_unref(a);
    return l;
  }();
  return logger;
}

// A record that passes and reaches the appender.
void BM_KezLoggerWrite(benchmark::State &state)
{
  KezLogger *logger = bench_logger();
  KezLogRecord *record = kez_log_record_new("KEZ", KEZ_LOG_RECORD_INFO, "a line of the log");
  for (auto _ : state)
    kez_logger_write(logger, record);
  g_object_unref(record);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KezLoggerWrite)->Threads(1)->Threads(8)->UseRealTime();

// A record its context's interest drops before the appender lock.
void BM_KezLoggerWriteFiltered(benchmark::State &state)
{
  KezLogger *logger = bench_logger();
  KezLogRecord *record = kez_log_record_new("SIP", KEZ_LOG_RECORD_DEBUG, "a line of the log");
  for (auto _ : state)
    kez_logger_write(logger, record);
  g_object_unref(record);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KezLoggerWriteFiltered)->Threads(1)->Threads(8)->UseRealTime();

// Reference: GLib's logging of a preformatted line to a handler that does nothing.
void glibLog()
{
  static guint handler = g_log_set_handler(
      "BENCH", GLogLevelFlags(G_LOG_LEVEL_MASK),
      [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {
        delivered.fetch_add(1, std::memory_order_relaxed);
      },
      NULL);
  (void)handler;
  g_log("BENCH", G_LOG_LEVEL_INFO, "%s", "a line of the log");
}

void BM_GLibLogReference(benchmark::State &state)
{
  for (auto _ : state)
    glibLog();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GLibLogReference)->Threads(1)->Threads(8)->UseRealTime();

// A passing record, ours beside GLib's, on one thread.
void BM_RatioWrite(benchmark::State &state)
{
  KezLogger *logger = bench_logger();
  KezLogRecord *record = kez_log_record_new("KEZ", KEZ_LOG_RECORD_INFO, "a line of the log");
  kezSpeedRatio(
      state, 256, [&] { kez_logger_write(logger, record); }, glibLog);
  g_object_unref(record);
}
BENCHMARK(BM_RatioWrite);

} // namespace

extern "C" void kez_bench_null_appender_log_appender_iface_init(KezLogAppenderInterface *iface)
{
  iface->write = null_write;
}
