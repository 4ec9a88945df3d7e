/* The audio engine's process-wide log and dump settings and its log function. */
#pragma once

#include <stdarg.h>

#include <string>

#include "kezaudioenginelog.h"

/* The framework logger's levels, as the engine uses them. */
enum {
  AUDIO_LOG_ERROR = 200,
  AUDIO_LOG_WARNING = 300,
  AUDIO_LOG_INFO = 400,
  AUDIO_LOG_DEBUG = 500,
  AUDIO_LOG_TRACE = 600, /* exactly this level turns the debug dumps on */
};

/* Longest text handed to the callback, terminating NUL included; longer messages are cut. */
#define AUDIO_LOG_BUFFER_SIZE 2048

extern "C" {
int audio_get_log_level(void);
/* Formats and forwards one line when @level is within the interest level. */
void audio_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
}

namespace audioio
{
/* A copy of the dump folder as last set (empty when never set). */
std::string dump_dir_path();
/* True when a line of @level would reach the callback. */
inline bool log_enabled(int level)
{
  return level <= audio_get_log_level();
}
} // namespace audioio
