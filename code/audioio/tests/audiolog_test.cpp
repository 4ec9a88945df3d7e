// The engine's process-wide log settings.
#include <gtest/gtest.h>

#include "audio_log_capture.h"

TEST(AudioLog, NothingBeforeALevelIsSet)
{
  AudioLogCapture capture(0);
  for (int level : {AUDIO_LOG_ERROR, AUDIO_LOG_WARNING, AUDIO_LOG_INFO, AUDIO_LOG_DEBUG})
    audio_log(level, "line %d", level);
  EXPECT_TRUE(capture.Take().empty());
}

TEST(AudioLog, InterestLevelFiltersByLevel)
{
  AudioLogCapture capture(AUDIO_LOG_INFO);
  EXPECT_EQ(audio_get_log_level(), AUDIO_LOG_INFO);
  audio_log(AUDIO_LOG_DEBUG, "audioio instance created.");
  audio_log(AUDIO_LOG_INFO, "audioio:: Initial settings:\nspeaker gain = %2.1f", 1.0);
  auto lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, AUDIO_LOG_INFO);
  EXPECT_EQ(lines[0].second, "audioio:: Initial settings:\nspeaker gain = 1.0");
}

TEST(AudioLog, LongMessagesAreCutToTheBuffer)
{
  AudioLogCapture capture(AUDIO_LOG_DEBUG);
  std::string text(3000, 'a');
  audio_log(AUDIO_LOG_WARNING, "%s", text.c_str());
  auto lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, text.substr(0, AUDIO_LOG_BUFFER_SIZE - 1));
}

TEST(AudioLog, NoCallbackDropsAndDumpPathIsCopied)
{
  audio_set_log_level(AUDIO_LOG_DEBUG);
  audio_log(AUDIO_LOG_ERROR, "nobody listens");
  audio_set_log_level(0);
  std::string path = "/tmp/dumps";
  audio_set_dump_dir_path(path.c_str());
  path[1] = 'x';
  EXPECT_EQ(audioio::dump_dir_path(), "/tmp/dumps");
  audio_set_dump_dir_path(nullptr);
  EXPECT_EQ(audioio::dump_dir_path(), "");
}
