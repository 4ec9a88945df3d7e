// Collects what the audio engine logs, for assertions.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audiolog.h"

class AudioLogCapture
{
public:
  explicit AudioLogCapture(int level)
  {
    audio_set_log_callback(&AudioLogCapture::Forward, this);
    audio_set_log_level(level);
  }
  ~AudioLogCapture()
  {
    audio_set_log_level(0);
    audio_set_log_callback(nullptr, nullptr);
  }
  std::vector<std::pair<int, std::string>> Take()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  size_t Count(const std::string &part)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto &l : lines_)
      n += l.second.find(part) != std::string::npos;
    return n;
  }

private:
  static void Forward(int level, const char *text, void *self)
  {
    auto *c = static_cast<AudioLogCapture *>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.emplace_back(level, text);
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};
