#include "player.h"
#include "ringtones.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace Port::Sound;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
std::vector<std::string> g_warnings;
std::mutex g_warnings_mutex;

GLogWriterOutput count_warnings(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer)
{
  if (level & G_LOG_LEVEL_WARNING)
    for (gsize i = 0; i < n; i++)
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
        std::lock_guard<std::mutex> lock(g_warnings_mutex);
        g_warnings.emplace_back(static_cast<const char *>(fields[i].value));
      }
  return G_LOG_WRITER_HANDLED;
}
const bool g_writer = [] {
  g_log_set_writer_func(count_warnings, nullptr, nullptr);
  return true;
}();

size_t warnings_with(const std::string &text)
{
  std::lock_guard<std::mutex> lock(g_warnings_mutex);
  size_t n = 0;
  for (const auto &w : g_warnings)
    n += w.find(text) != std::string::npos;
  return n;
}

// The sample bytes of a WAVE file's data chunk; empty when it has none.
std::string wave_data(const std::string &bytes)
{
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size;
    memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0)
      return bytes.substr(pos + 8, std::min<size_t>(size, bytes.size() - pos - 8));
    pos += 8 + size + (size & 1);
  }
  return {};
}

std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string resource_data(int id)
{
  play(0, Repeat::Once);  // registers the resources (and reports 0 missing)
  const std::string path = "/org/brasolin/zuna/sound/" + std::to_string(id) + ".wav";
  GBytes *bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes)
    return {};
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return wave_data(out);
}

double rms(const std::string &data)
{
  double sum = 0;
  const size_t n = data.size() / 2;
  for (size_t i = 0; i < n; i++) {
    int16_t s;
    memcpy(&s, data.data() + 2 * i, 2);
    sum += double(s) * s;
  }
  return n ? std::sqrt(sum / double(n)) : 0;
}

bool wait_until_quiet(std::chrono::seconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (playing() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return !playing();
}

class Player : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/zuna-sound-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override
  {
    stop();
    unsetenv("ZUNA_AUDIO_SINK");
    fs::remove_all(dir);
  }
  void sink_to(const fs::path &file, bool sync = false)
  {
    setenv("ZUNA_AUDIO_SINK",
           ("wavenc ! filesink location=" + file.string() + (sync ? " sync=true" : "")).c_str(),
           1);
  }
  fs::path dir;
};
}  // namespace

TEST_F(Player, EachToneIsWrittenWholeAndAudible)
{
  for (int id = kFirstRingtone; id <= kRingback; id++) {
    const std::string want = resource_data(id);
    ASSERT_GT(want.size(), 22050u) << id;
    const fs::path out = dir / (std::to_string(id) + ".wav");
    sink_to(out);
    play(id, Repeat::Once);
    ASSERT_TRUE(wait_until_quiet(30s)) << id;
    const std::string got = wave_data(slurp(out));
    EXPECT_EQ(got.size(), want.size()) << id;
    EXPECT_TRUE(got == want) << id << ": the samples pass unchanged";
    EXPECT_GT(rms(got), 1000.0) << id;
  }
}

TEST_F(Player, LoopRepeatsUntilStopped)
{
  const std::string one_cycle = resource_data(kFirstRingtone);
  // Raw samples appended: a WAVE writer would rewrite its header at each end of the cycle.
  const fs::path out = dir / "loop.raw";
  setenv("ZUNA_AUDIO_SINK", ("filesink location=" + out.string()).c_str(), 1);
  play(kFirstRingtone, Repeat::Loop);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end &&
         (!fs::exists(out) || fs::file_size(out) < 3 * one_cycle.size()))
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(playing());
  EXPECT_GE(fs::file_size(out), 3 * one_cycle.size());
  stop();
  EXPECT_FALSE(playing());
}

TEST_F(Player, SecondSoundReplacesTheFirst)
{
  const fs::path out = dir / "out.wav";
  sink_to(out, true);
  play(kRingback, Repeat::Loop);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(playing());
  play(kFirstRingtone + 2, Repeat::Once);
  ASSERT_TRUE(wait_until_quiet(60s));
  EXPECT_TRUE(wave_data(slurp(out)) == resource_data(kFirstRingtone + 2));
}

TEST_F(Player, MissingSinkOrResourceIsLoggedOnce)
{
  setenv("ZUNA_AUDIO_SINK", "no-such-sink-element", 1);
  for (int i = 0; i < 3; i++) {
    play(kFirstRingtone, Repeat::Loop);
    EXPECT_FALSE(playing());
  }
  EXPECT_EQ(warnings_with("\"no-such-sink-element\" cannot be made"), 1u);
  unsetenv("ZUNA_AUDIO_SINK");
  for (int i = 0; i < 2; i++) {
    play(28677, Repeat::Once);
    EXPECT_FALSE(playing());
  }
  EXPECT_EQ(warnings_with("sound resource 28677 is missing"), 1u);
  stop();  // nothing to stop
}

// Opening the output may wait, as an output looked for among sound systems that do not answer
// does: play and stop return at once all the same (the caller is the window's thread).
TEST_F(Player, PlayAndStopReturnWhileTheOutputIsStillOpening)
{
  // A FIFO without a reader: the output's open waits until one comes.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("ZUNA_AUDIO_SINK", ("filesink location=" + fifo.string()).c_str(), 1);
  std::atomic<bool> returned{false}, was_playing{false};
  std::thread caller([&] {
    play(kFirstRingtone, Repeat::Loop);
    std::this_thread::sleep_for(200ms); // the output is opening by now
    was_playing = playing();
    stop();
    returned = true;
  });
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!returned && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  const bool in_time = returned;
  // Reading and writing, the FIFO lets the waiting open through; what the output writes until
  // it is stopped is read away (a write after the close fails instead of killing the test).
  signal(SIGPIPE, SIG_IGN);
  const int fd = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 1000) > 0 && read(fd, buffer, sizeof buffer) > 0;)
    p.revents = 0;
  close(fd);
  caller.join();
  EXPECT_TRUE(in_time) << "play or stop waited for the output to open";
  EXPECT_TRUE(was_playing);
  EXPECT_FALSE(playing());
}
