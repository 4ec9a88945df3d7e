#include "log_setup.h"

#include "command_line.h"

#include "LogRecord.h"
#include "Logger.h"
#include "ThreadLogAppender.h"
#include "VsDebugAppender.h"

#include <glib.h>

namespace Rux
{
namespace
{
bool key_char(char c)
{
  return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=';
}

// Replaces the key text that follows each marker up to the end of the key.
void hide_after(std::string &text, std::string_view marker)
{
  static constexpr std::string_view kHidden = "<hidden>";
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    const size_t start = pos + marker.size();
    size_t end = start;
    while (end < text.size() && key_char(text[end]))
      end++;
    if (end > start && text.compare(start, end - start, kHidden) != 0)
      text.replace(start, end - start, kHidden);
    pos = start + kHidden.size();
  }
}
}  // namespace

std::string hide_secrets(std::string_view message)
{
  std::string text(message);
  // Most records carry no SDP: one scan each to stay off the copy path.
  if (text.find("inline:") != std::string::npos)
    hide_after(text, "inline:");
  if (text.find("a=key-mgmt:mikey ") != std::string::npos)
    hide_after(text, "a=key-mgmt:mikey ");
  return text;
}

MultiFileAppender::MultiFileAppender(const std::string &folder, const LogConfig &config)
    : files_(folder, config)
{
}

void MultiFileAppender::write(Kez::LogRecord *record)
{
  if (!record)
    return;
  files_.write_record(record->time_sec.get(), record->time_usec.get(), record->process_id.get(),
                      static_cast<unsigned int>(record->thread_id.get()), record->context.get(),
                      record->level.get(), hide_secrets(record->message.get()));
}

LoggingSetup::LoggingSetup() = default;

LoggingSetup::~LoggingSetup() { release(); }

void LoggingSetup::setup_logging(const CommandLine &options, const std::string &folder)
{
  if (logger_)
    return;
  const std::string ini_path = folder + "/Logs.ini";
  if (!ensure_logs_ini(ini_path))
    g_warning("cannot write %s; logging keeps its defaults", ini_path.c_str());
  const auto ini = Port::Profile::File::load(ini_path);
  const LogConfig config = read_log_config(ini ? *ini : Port::Profile::File::parse({}));

  logger_.reset(Kez::Logger::the_logger());
  file_appender_ = std::make_unique<MultiFileAppender>(folder, config);
  thread_appender_ = std::make_unique<Kez::ThreadLogAppender>(file_appender_.get());
  logger_->add_appender(thread_appender_.get());
  if (options.has_option("debuglog")) {
    debug_appender_ = std::make_unique<Kez::VsDebugAppender>();
    logger_->add_appender(debug_appender_.get());
  }
  if (!config.gst_log_pattern.empty())
    Kez::Logger::set_gst_log_pattern(config.gst_log_pattern);
  Kez::Logger::set_audio_dump_dir_path(folder);
  // Logs.ini may name levels between the enumerators; the framework takes them as they are.
  logger_->set_default_interest(Kez::LogRecordLevel(config.default_level));
  for (const LogContextConfig &context : config.contexts)
    logger_->set_interest(context.name, Kez::LogRecordLevel(context.level));
}

void LoggingSetup::release()
{
  if (!logger_)
    return;
  // The thread appender drains its queue into the file appender when its last reference
  // goes, so it leaves the logger and goes before the file appender does.
  logger_->remove_appender(thread_appender_.get());
  if (debug_appender_)
    logger_->remove_appender(debug_appender_.get());
  logger_.reset();
  thread_appender_.reset();
  file_appender_.reset();
  debug_appender_.reset();
}
}  // namespace Rux
