#include "shell_support.h"

#include "LogRecord.h"
#include "Logger.h"

namespace Rux
{
LogStatement::LogStatement(Kez::Logger &logger, int level, const std::string &context)
    : logger_(logger)
{
  if (level == kAudit || int(logger_.get_interest(context)) >= level)
    record_ = std::make_unique<Kez::LogRecord>(context, Kez::LogRecordLevel(level), "");
}

LogStatement::~LogStatement()
{
  if (!record_)
    return;
  record_->message.set(message_);
  logger_.write(record_.get());
}

LogStatement &LogStatement::operator<<(std::string_view text)
{
  if (record_)
    message_.append(text);
  return *this;
}
}  // namespace Rux
