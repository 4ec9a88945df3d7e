// LOAS streams written by FFmpeg's LATM muxer around its AAC encoder: every AudioMuxElement is
// read, its configuration accepted and its payload found exactly where the element ends.
#include "aacld_latm.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace aacld;

namespace
{

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/aacld-latm-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_file(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string &cmd)
{
  return system((cmd + " >/dev/null 2>&1").c_str());
}

/* Packets FFmpeg's own LOAS demuxer finds in the file. */
int ffprobe_packets(const fs::path &p)
{
  const std::string cmd = "ffprobe -v error -f loas -count_packets -show_entries "
                          "stream=nb_read_packets -of csv=p=0 " +
                          p.string();
  FILE *f = popen(cmd.c_str(), "r");
  if (!f)
    return -1;
  int n = -1;
  if (fscanf(f, "%d", &n) != 1)
    n = -1;
  pclose(f);
  return n;
}

struct Case {
  const char *name;
  const char *source;
  int channels;
};

class AacldLatmInterop : public ::testing::TestWithParam<Case>
{
};

TEST_P(AacldLatmInterop, EveryElementReads)
{
  const Case &c = GetParam();
  TempDir tmp;
  const fs::path file = tmp.path / "in.loas";
  ASSERT_EQ(run(std::string("ffmpeg -hide_banner -nostdin -y -f lavfi -i \"") + c.source +
                "\" -ac " + std::to_string(c.channels) + " -c:a aac -b:a 96k -f latm " +
                file.string()),
            0)
      << "ffmpeg could not encode " << c.source;
  const std::vector<uint8_t> data = read_file(file);
  ASSERT_GT(data.size(), 100u);

  LatmMuxState state;
  size_t pos = 0;
  int frames = 0;
  while (pos < data.size()) {
    const uint8_t *el = nullptr;
    size_t len = 0;
    const size_t used = loas_frame(data.data() + pos, data.size() - pos, &el, &len);
    ASSERT_GT(used, 0u) << "frame " << frames << " at " << pos;
    LatmReader r(el, len);
    LatmPayload payload;
    ASSERT_EQ(read_AudioMuxElement(r, state, 0, 0, payload), 0) << "frame " << frames;
    EXPECT_EQ(state.smc.config.audioObjectType, 2);
    EXPECT_EQ(state.smc.config.samplingFrequencyIndex, 3);
    EXPECT_EQ(state.smc.config.channelConfiguration, c.channels);
    EXPECT_EQ(state.frameLength, 1024);
    /* The payload fills the element up to its byte padding. */
    const int64_t end_bits = (int64_t)(r.byte - el) * 8 + r.bit;
    EXPECT_EQ((end_bits + 7) / 8, (int64_t)len) << "frame " << frames;
    EXPECT_FALSE(r.overrun);
    pos += used;
    ++frames;
  }
  EXPECT_EQ(frames, ffprobe_packets(file));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AacldLatmInterop,
    ::testing::Values(Case{"sine_mono", "sine=frequency=440:sample_rate=48000:duration=2", 1},
                      Case{"sine_stereo", "sine=frequency=1000:sample_rate=48000:duration=2", 2},
                      Case{"noise_stereo",
                           "anoisesrc=color=pink:sample_rate=48000:duration=1:amplitude=0.3:seed=7", 2}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
