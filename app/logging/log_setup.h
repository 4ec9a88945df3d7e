// The program's side of the framework's logger: Logs.ini read at start-up, interest levels set
// per context, and the log files written on the thread appender's worker.
#pragma once

#include "log_files.h"

#include "LogAppenderBase.h"

#include <memory>
#include <string>
#include <string_view>

namespace Kez
{
class Logger;
class ThreadLogAppender;
class VsDebugAppender;
}  // namespace Kez

namespace Rux
{
class CommandLine;

// SDES and MIKEY keys of the SDP in a logged SIP message are replaced by "<hidden>".
std::string hide_secrets(std::string_view message);

// Writes each record to exactly one of the run's log files. Called on one thread only (the
// thread appender's worker), so it takes no lock.
class MultiFileAppender : public Kez::LogAppenderBase
{
public:
  MultiFileAppender(const std::string &folder, const LogConfig &config);
  void write(Kez::LogRecord *record) override;

private:
  LogFileSet files_;
};

// What set-up attached to the logger, kept until the end of the program.
class LoggingSetup
{
public:
  LoggingSetup();
  ~LoggingSetup();
  LoggingSetup(const LoggingSetup &) = delete;
  LoggingSetup &operator=(const LoggingSetup &) = delete;

  // Reads (or first writes) folder/Logs.ini and attaches the file appender, and with the
  // option "debuglog" the debug-output appender. Once per process.
  void setup_logging(const CommandLine &options, const std::string &folder);
  // Detaches the appenders; every record queued so far is written first.
  void release();

private:
  std::unique_ptr<Kez::Logger> logger_;
  std::unique_ptr<Kez::ThreadLogAppender> thread_appender_;
  std::unique_ptr<MultiFileAppender> file_appender_;
  std::unique_ptr<Kez::VsDebugAppender> debug_appender_;
};
}  // namespace Rux
