#include "audiolog.h"

#include <stdio.h>

#include <atomic>
#include <mutex>

namespace
{
// Written by the logger's thread, read by the worker and device threads.
std::atomic<int> log_level{0};
std::mutex settings_mutex;
AudioLogCallback log_callback = nullptr;
void *log_user_data = nullptr;
std::string dump_dir;
} // namespace

extern "C" void audio_set_log_callback(AudioLogCallback callback, void *user_data)
{
  std::lock_guard<std::mutex> lock(settings_mutex);
  log_callback = callback;
  log_user_data = user_data;
}

extern "C" void audio_set_log_level(int level)
{
  log_level.store(level, std::memory_order_relaxed);
}

extern "C" int audio_get_log_level(void)
{
  return log_level.load(std::memory_order_relaxed);
}

extern "C" void audio_set_dump_dir_path(const char *path)
{
  std::lock_guard<std::mutex> lock(settings_mutex);
  dump_dir = path ? path : "";
}

extern "C" void audio_log(int level, const char *format, ...)
{
  if (!audioio::log_enabled(level) || !format)
    return;
  AudioLogCallback callback;
  void *user_data;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    callback = log_callback;
    user_data = log_user_data;
  }
  if (!callback)
    return;
  char text[AUDIO_LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  callback(level, text, user_data);
}

std::string audioio::dump_dir_path()
{
  std::lock_guard<std::mutex> lock(settings_mutex);
  return dump_dir;
}
