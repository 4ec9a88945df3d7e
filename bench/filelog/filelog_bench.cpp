// Records at level TRACE through the program's file appender, beside a plain fwrite + fflush of
// the same text: what reading the record, formatting, routing and rotation cost over the bare
// write.
#include "kez_speed_ratio.h"
#include "log_setup.h"

#include "LogRecord.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
void BM_RatioFileLog(benchmark::State &state)
{
  char tmpl[] = "/tmp/zuna-filelog-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const Rux::LogConfig config = Rux::read_log_config(Port::Profile::File::parse(
    "[Default]\nLevel=TRACE\nMaxFileSize=2000000\nMaxGenerations=2\n[SIP]\nLevel=TRACE\n"));
  Rux::MultiFileAppender appender(dir.string(), config);
  const std::string message = "INVITE sip:bob@example.org SIP/2.0 sent to 192.0.2.1:5060";
  Kez::LogRecord record("SIP", Kez::LogRecordLevel::Trace, message);
  record.time_sec.set(1700000000);
  record.time_usec.set(123456);
  record.process_id.set(getpid());
  record.thread_id.set(42);
  const std::string text =
    Rux::format_log_record(1700000000, 123456, getpid(), 42, "SIP", 600, message);
  FILE *ref = fopen((dir / "reference.log").c_str(), "ab");
  long written = 0;
  kezSpeedRatio(
    state, 256,
    [&] { appender.write(&record); },
    [&] {
      fwrite(text.data(), 1, text.size(), ref);
      fflush(ref);
      // The reference rotates too, by starting over, so both keep files of a like size.
      if ((written += long(text.size())) >= 2000000) {
        fclose(ref);
        ref = fopen((dir / "reference.log").c_str(), "wb");
        written = 0;
      }
    });
  state.SetItemsProcessed(state.iterations() * 256);
  fclose(ref);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RatioFileLog);
}  // namespace
