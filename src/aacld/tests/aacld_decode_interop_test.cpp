// aacld-decode against FFmpeg: AAC LC streams made by FFmpeg's encoder in LOAS framing are
// decoded by our tool and by FFmpeg's own float decoder. Without noise substitution every
// sample agrees within 1e-4; with it the noise bands are each decoder's own random values,
// so there the level of every frame has to agree. Damaged copies of the same streams decode
// with the damaged exit status and never crash.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/aacld-decode-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_bytes(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path &p, const std::vector<uint8_t> &v)
{
  std::ofstream(p, std::ios::binary).write((const char *)v.data(), (std::streamsize)v.size());
}

std::vector<float> read_floats(const fs::path &p)
{
  const std::vector<uint8_t> b = read_bytes(p);
  std::vector<float> v(b.size() / 4);
  memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

/* Exit status of a shell command, -1 when it did not exit normally (a crash). */
int run(const std::string &cmd)
{
  const int st = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string tool()
{
  const char *bin = getenv("KEZ_BIN_DIR");
  return std::string(bin ? bin : "bin") + "/aacld-decode";
}

struct Case {
  const char *name;
  const char *source;
  int channels;
  const char *options;
  bool noise; // FFmpeg may substitute noise
};

const char kSpeech[] =
    "aevalsrc=exprs='0.3*sin(2*PI*(150+40*sin(2*PI*3*t))*t)*(0.6+0.4*sin(2*PI*4*t))+"
    "0.1*sin(2*PI*1200*t)*sin(2*PI*2*t)|0.25*sin(2*PI*220*t)+0.05*sin(2*PI*3300*t)':s=48000:d=2";
const char kSine[] = "sine=frequency=440:sample_rate=48000:duration=2";
const char kNoise[] = "anoisesrc=color=pink:sample_rate=48000:duration=2:amplitude=0.3:seed=7";

class AacldDecodeInterop : public ::testing::TestWithParam<Case>
{
protected:
  TempDir tmp;
  fs::path loas = tmp.path / "in.loas";

  void SetUp() override
  {
    const Case &c = GetParam();
    ASSERT_EQ(run(std::string("ffmpeg -hide_banner -nostdin -y -f lavfi -i \"") + c.source +
                  "\" -ac " + std::to_string(c.channels) + " -c:a aac " + c.options +
                  " -f latm " + loas.string()),
              0)
        << "ffmpeg could not encode " << c.source;
  }
};

TEST_P(AacldDecodeInterop, MatchesFfmpegsDecode)
{
  const Case &c = GetParam();
  const fs::path ours = tmp.path / "ours.f32", ref = tmp.path / "ref.f32";
  ASSERT_EQ(run(tool() + " " + loas.string() + " " + ours.string()), 0);
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f loas -i " + loas.string() +
                " -c:a pcm_f32le -f f32le " + ref.string()),
            0);
  const std::vector<float> a = read_floats(ours), b = read_floats(ref);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(b.size(), 48000u * c.channels);
  double maxDiff = 0, worstDb = 0;
  const size_t block = 1024 * (size_t)c.channels;
  for (size_t f = 0; f + block <= b.size(); f += block) {
    double ea = 0, eb = 0;
    for (size_t i = f; i < f + block; ++i) {
      maxDiff = fmax(maxDiff, fabs((double)a[i] - b[i]));
      ea += (double)a[i] * a[i];
      eb += (double)b[i] * b[i];
    }
    if (eb > block * 1e-6)
      worstDb = fmax(worstDb, fabs(10 * log10(ea / eb)));
  }
  printf("%s: max |d| %.3g, worst frame level difference %.3g dB\n", c.name, maxDiff, worstDb);
  if (c.noise)
    EXPECT_LT(worstDb, 1.0);
  else
    EXPECT_LT(maxDiff, 1e-4);
}

TEST_P(AacldDecodeInterop, DamagedCopiesNeverCrash)
{
  const std::vector<uint8_t> good = read_bytes(loas);
  const fs::path bad = tmp.path / "bad.loas", out = tmp.path / "bad.f32";
  /* Bits flipped all over: some frames damaged or not, never a crash. */
  srand(7);
  for (int round = 0; round < 4; ++round) {
    std::vector<uint8_t> v = good;
    for (int k = 0; k < 40; ++k)
      v[(size_t)rand() % v.size()] ^= (uint8_t)(1u << (rand() % 8));
    write_bytes(bad, v);
    const int st = run(tool() + " " + bad.string() + " " + out.string());
    EXPECT_TRUE(st == 0 || st == 1 || st == 2) << "round " << round << " status " << st;
  }
  /* Cut in the middle of a frame: the frames before it decode, the rest is damaged. */
  write_bytes(bad, std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3));
  EXPECT_EQ(run(tool() + " " + bad.string() + " " + out.string()), 1);
  EXPECT_GT(fs::file_size(out), 0u);
  /* A frame header whose length lies: longer than the frame it heads. */
  std::vector<uint8_t> lying = good;
  const size_t first = (((size_t)lying[1] & 0x1f) << 8 | lying[2]) + 3;
  lying[first + 1] |= 0x1f;
  write_bytes(bad, lying);
  EXPECT_EQ(run(tool() + " " + bad.string() + " " + out.string()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AacldDecodeInterop,
    ::testing::Values(Case{"sine_mono", kSine, 1, "-b:a 96k -aac_pns 0", false},
                      Case{"speech_mono_tns", kSpeech, 1, "-b:a 96k -aac_pns 0", false},
                      Case{"speech_stereo_tns", kSpeech, 2, "-b:a 96k -aac_pns 0", false},
                      Case{"speech_stereo_no_tns", kSpeech, 2, "-b:a 128k -aac_pns 0 -aac_tns 0",
                           false},
                      Case{"noise_stereo", kNoise, 2, "-b:a 96k -aac_pns 0", false},
                      Case{"noise_mono_pns", kNoise, 1, "-b:a 64k -aac_pns 1", true},
                      Case{"speech_stereo_pns", kSpeech, 2, "-b:a 64k -aac_pns 1", true}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(AacldDecodeTool, UnreadableInputs)
{
  TempDir tmp;
  const fs::path junk = tmp.path / "junk.loas", out = tmp.path / "out.f32";
  EXPECT_EQ(run(tool() + " " + (tmp.path / "missing.loas").string() + " " + out.string()), 2);
  write_bytes(junk, std::vector<uint8_t>(3000, 0x56));
  EXPECT_EQ(run(tool() + " " + junk.string() + " " + out.string()), 2);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run(tool() + " " + junk.string()), 2);
}

} // namespace
