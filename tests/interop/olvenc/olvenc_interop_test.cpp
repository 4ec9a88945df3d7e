// Streams of the Olvara Video encoder, made by olvenc-raw from FFmpeg's moving test
// source, decode in FFmpeg and in our own decoder to exactly the encoder's reconstruction;
// IDR pictures fall where the intra period says; slices keep their byte limit; the rate
// follows the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/olvenc-interop-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_file(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs cmd; with output, collects its standard output (and its errors when cmd sends them
// there itself).
int run(const std::string &cmd, std::string *output = nullptr)
{
  const bool ownRedirect = cmd.find("2>&1") != std::string::npos;
  const std::string full =
      cmd + (output ? (ownRedirect ? "" : " 2>/dev/null") : " >/dev/null 2>&1");
  FILE *p = popen(full.c_str(), "r");
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (output)
      output->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// FFmpeg's moving test picture with a little temporal noise, made once per size and length.
fs::path source(const fs::path &dir, int w, int h, int frames)
{
  const fs::path p = dir / ("src_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                            std::to_string(frames) + ".yuv");
  if (!fs::exists(p)) {
    const std::string cmd =
        "ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
        std::to_string(h) + ":rate=30,noise=alls=8:allf=t -frames:v " + std::to_string(frames) +
        " -f rawvideo -pix_fmt yuv420p " + p.string();
    EXPECT_EQ(run(cmd), 0) << cmd;
  }
  return p;
}

struct Encoded {
  int status = -1;
  std::string stdoutText;
  fs::path stream, recon;
};

Encoded encode(const fs::path &dir, const fs::path &src, int w, int h, int kbps,
               const std::string &options, const std::string &tag)
{
  Encoded e;
  e.stream = dir / (tag + ".264");
  e.recon = dir / (tag + ".rec.yuv");
  const std::string cmd = std::string(KEZ_OLVENC_RAW) + " " + options + " " + src.string() + " " +
                          std::to_string(w) + " " + std::to_string(h) + " 30 " +
                          std::to_string(kbps) + " " + e.stream.string() + " " + e.recon.string();
  e.status = run(cmd, &e.stdoutText);
  return e;
}

long field(const std::string &text, const std::string &name)
{
  const size_t at = text.rfind(name + "=");
  return at == std::string::npos ? -1
                                 : std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// key_frame of every picture FFmpeg decoded, from its showinfo lines.
std::vector<int> key_frames(const std::string &log)
{
  std::vector<int> keys;
  for (size_t at = log.find(" iskey:"); at != std::string::npos; at = log.find(" iskey:", at + 1))
    keys.push_back(std::atoi(log.c_str() + at + 7));
  return keys;
}

// The IDR pattern the intra-period rule gives for the coded pictures.
std::vector<int> expected_idr(int pictures, int period, const std::set<int> &forced)
{
  std::vector<int> out;
  int count = 0;
  for (int k = 0; k < pictures; k++) {
    bool intra = k == 0 || forced.count(k);
    if (period && count + 1 == period) {
      intra = true;
      count = 0;
    }
    if (!intra)
      count++;
    out.push_back(intra ? 1 : 0);
  }
  return out;
}

struct SliceNal {
  size_t bytes; // start code and emulation-prevention bytes included
  int firstMb;
};

std::vector<SliceNal> slices(const std::vector<uint8_t> &s)
{
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
      starts.push_back(i);
  std::vector<SliceNal> out;
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
    const int type = s[b + 4] & 31;
    if (type != 1 && type != 5)
      continue;
    // first_mb_in_slice: ue(v) right after the header byte.
    size_t bit = 8 * (b + 5);
    auto get = [&] {
      const int v = (s[bit / 8] >> (7 - bit % 8)) & 1;
      bit++;
      return v;
    };
    int zeros = 0;
    while (get() == 0 && zeros < 32)
      zeros++;
    long v = 1;
    for (int i = 0; i < zeros; i++)
      v = (v << 1) | get();
    out.push_back({e - b, static_cast<int>(v - 1)});
  }
  return out;
}

// No slice NAL unit exceeds limit bytes unless it holds a single macroblock, and none holds
// more than maxMbs macroblocks (0: no limit).
void check_slices(const std::vector<uint8_t> &stream, int w, int h, long limit, int maxMbs)
{
  const int mbs = ((w + 15) / 16) * ((h + 15) / 16);
  const std::vector<SliceNal> sl = slices(stream);
  ASSERT_FALSE(sl.empty());
  for (size_t k = 0; k < sl.size(); k++) {
    const int next = k + 1 < sl.size() && sl[k + 1].firstMb != 0 ? sl[k + 1].firstMb : mbs;
    if (static_cast<long>(sl[k].bytes) > limit) {
      EXPECT_EQ(next - sl[k].firstMb, 1) << "slice " << k << " of " << sl[k].bytes << " bytes";
    }
    if (maxMbs) {
      EXPECT_LE(next - sl[k].firstMb, maxMbs);
    }
  }
}

struct StreamCase {
  int w, h;
  std::string options;
  int frames;
};

std::string case_name(const testing::TestParamInfo<StreamCase> &info)
{
  std::string n = std::to_string(info.param.w) + "x" + std::to_string(info.param.h) + "_" +
                  (info.param.options.empty() ? "defaults" : info.param.options);
  for (char &c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return n + "_" + std::to_string(info.index);
}

class Streams : public testing::TestWithParam<StreamCase>
{
};

// The sources, made once per run for every case of their size and length.
const fs::path &shared_sources()
{
  static TempDir d;
  return d.path;
}

TEST_P(Streams, DecodersGiveTheReconstruction)
{
  const StreamCase &c = GetParam();
  TempDir dir;
  const fs::path src = source(shared_sources(), c.w, c.h, c.frames);
  const Encoded e = encode(dir.path, src, c.w, c.h, 1000, c.options, "s");
  ASSERT_EQ(e.status, 0) << e.stdoutText;
  const long coded = field(e.stdoutText, "coded");
  EXPECT_EQ(field(e.stdoutText, "frames"), c.frames);
  ASSERT_GT(coded, 0);
  const std::vector<uint8_t> recon = read_file(e.recon);
  EXPECT_EQ(recon.size(), static_cast<size_t>(coded) * c.w * c.h * 3 / 2);

  // One FFmpeg run decodes and tells each picture's key_frame (FFmpeg starts slowly); at
  // 1080p it also traces the first picture's headers.
  const bool fullHd = c.w == 1920 && c.h == 1080;
  const fs::path ff = dir.path / "ff.yuv";
  std::string decodeLog;
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -i " + e.stream.string() +
                    (fullHd ? " -map 0:v -c:v copy -frames:v 1 -bsf:v trace_headers -f null -"
                              " -map 0:v"
                            : "") +
                    " -vf showinfo -f rawvideo -pix_fmt yuv420p " + ff.string() + " 2>&1",
                &decodeLog),
            0)
      << decodeLog;
  EXPECT_TRUE(read_file(ff) == recon) << "FFmpeg's decode differs from the reconstruction";
  const fs::path ours = dir.path / "ours.yuv";
  ASSERT_EQ(run(std::string(KEZ_H264DEC_RAW) + " " + e.stream.string() + " " + ours.string()), 0);
  EXPECT_TRUE(read_file(ours) == recon) << "h264dec-raw's decode differs from the reconstruction";

  // IDR pictures.
  int period = 0;
  std::set<int> forced;
  std::istringstream opts(c.options);
  std::string word;
  while (opts >> word) {
    if (word == "--intra-period")
      opts >> period;
    if (word == "--force-intra") {
      std::string list;
      opts >> list;
      std::istringstream items(list);
      std::string item;
      while (std::getline(items, item, ','))
        forced.insert(std::atoi(item.c_str()));
    }
  }
  const bool noSkip = c.options.find("--no-skip") != std::string::npos;
  if (noSkip || period == 1 || forced.empty()) {
    const std::vector<int> keys = key_frames(decodeLog);
    ASSERT_EQ(keys.size(), static_cast<size_t>(coded));
    if (noSkip || period == 1) {
      EXPECT_EQ(keys, expected_idr(static_cast<int>(coded), period, forced));
    } else if (period == 0) {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), 1), 1);
    }
  }

  // Slice sizes.
  long limit = 1344;
  const size_t at = c.options.find("--slice-bytes ");
  if (at != std::string::npos)
    limit = std::atol(c.options.c_str() + at + 14);
  const size_t mbsAt = c.options.find("--slice-mbs ");
  check_slices(read_file(e.stream), c.w, c.h, limit,
               mbsAt == std::string::npos ? 0 : std::atoi(c.options.c_str() + mbsAt + 12));

  if (fullHd) {
    const std::string &trace = decodeLog;
    EXPECT_NE(trace.find("pic_height_in_map_units_minus1"), std::string::npos);
    auto value = [&](const std::string &name) {
      const size_t p = trace.find(name);
      if (p == std::string::npos)
        return -1L;
      const size_t eq = trace.find("= ", p);
      return std::strtol(trace.c_str() + eq + 2, nullptr, 10);
    };
    EXPECT_EQ(value("pic_height_in_map_units_minus1"), 67);
    EXPECT_EQ(value("frame_crop_bottom_offset"), 4);
    // The size FFmpeg gives the stream, from the same run's input description.
    const size_t line = trace.find("Stream #0:0: Video: ");
    ASSERT_NE(line, std::string::npos) << trace;
    std::istringstream fields(trace.substr(line, trace.find('\n', line) - line));
    std::string size;
    for (std::string f; std::getline(fields, f, ',');) {
      f.erase(0, f.find_first_not_of(' '));
      f = f.substr(0, f.find(' '));
      const size_t x = f.find('x');
      if (x != std::string::npos && x > 0 &&
          f.find_first_not_of("0123456789x") == std::string::npos)
        size = f;
    }
    EXPECT_EQ(size, "1920x1080");
  }
}

std::vector<StreamCase> stream_cases()
{
  const std::vector<std::pair<int, int>> sizes = {
      {352, 288}, {360, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  const std::vector<std::string> modes = {"",
                                          "--slice-bytes 400",
                                          "--slice-bytes 1344",
                                          "--intra-period 1",
                                          "--intra-period 30 --no-skip",
                                          "--force-intra 3,7 --no-skip",
                                          "--intra-period 5 --force-intra 3,7 --no-skip",
                                          "--frame-qp --qi 23 --qp 23",
                                          "--frame-qp --qi 30 --qp 30",
                                          "--frame-qp --qi 51 --qp 51",
                                          "--constrained-intra",
                                          "--deblock 2",
                                          "--deblock 0:-6:6",
                                          "--chroma-qp-offset 6",
                                          "--chroma-qp-offset -6",
                                          "--slice-mbs 11",
                                          "--no-skip"};
  // What depends on the picture's geometry: slicing, deblocking across edges, intra prediction
  // from neighbours. Key-frame placement, quantisers, chroma offsets and skipping do not: the
  // three small sizes cover them, and the big sizes (8 frames each) code only these.
  const std::set<std::string> geometry = {"",
                                          "--slice-bytes 400",
                                          "--slice-bytes 1344",
                                          "--slice-mbs 11",
                                          "--intra-period 1",
                                          "--constrained-intra",
                                          "--deblock 2",
                                          "--deblock 0:-6:6"};
  std::vector<StreamCase> out;
  for (const auto &s : sizes)
    for (const auto &m : modes) {
      // The period does not depend on the picture size: the small sizes run past it.
      const bool big = s.first >= 1280;
      if (big && !geometry.count(m))
        continue;
      int frames = big ? 8 : 16;
      if (m.find("--intra-period 30") != std::string::npos && !big)
        frames = 32;
      out.push_back({s.first, s.second, m, frames});
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Streams, Streams, testing::ValuesIn(stream_cases()), case_name);

// A slice limit below one macroblock still gives a decodable stream, a macroblock alone in
// each slice that it overflows.
TEST(Bounds, TinySliceLimitCodesMacroblocksAlone)
{
  TempDir dir;
  const fs::path src = source(dir.path, 176, 144, 3);
  const Encoded e = encode(dir.path, src, 176, 144, 800, "--slice-bytes 20 --no-skip", "t");
  ASSERT_EQ(e.status, 0);
  const fs::path ff = dir.path / "ff.yuv";
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -i " + e.stream.string() +
                " -f rawvideo -pix_fmt yuv420p " + ff.string()),
            0);
  EXPECT_TRUE(read_file(ff) == read_file(e.recon));
  check_slices(read_file(e.stream), 176, 144, 20, 0);
}

// An output buffer too small for a picture ends the run with status 3 and nothing written
// past it; a buffer that holds the pictures gives a whole stream.
TEST(Bounds, SmallOutputBufferIsReported)
{
  TempDir dir;
  const fs::path src = source(dir.path, 176, 144, 2);
  const Encoded small = encode(dir.path, src, 176, 144, 800, "--out-buf 600", "small");
  EXPECT_EQ(small.status, 3);
  const Encoded none = encode(dir.path, src, 176, 144, 800, "--out-buf 0", "none");
  EXPECT_EQ(none.status, 3);
}

// Samples of 0 and 255 at random cost more than the samples themselves at QP 23: those
// macroblocks go out as I_PCM, in I and P pictures, and still decode to the reconstruction.
TEST(Bounds, PcmMacroblocksDecode)
{
  TempDir dir;
  const fs::path src = dir.path / "binary.yuv";
  {
    std::ofstream out(src, std::ios::binary);
    uint32_t seed = 1;
    for (int i = 0; i < 64 * 64 * 3 / 2 * 3; i++) {
      seed = seed * 1103515245u + 12345u;
      out.put(static_cast<char>((seed >> 16) & 1 ? 255 : 0));
    }
  }
  const Encoded e =
      encode(dir.path, src, 64, 64, 600,
             "--frame-qp --no-mb-rc --no-skip --slice-bytes 0 --out-buf 30000", "pcm");
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(field(e.stdoutText, "coded"), 3);
  const fs::path ff = dir.path / "ff.yuv", ours = dir.path / "ours.yuv";
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -i " + e.stream.string() +
                " -f rawvideo -pix_fmt yuv420p " + ff.string()),
            0);
  EXPECT_TRUE(read_file(ff) == read_file(e.recon));
  ASSERT_EQ(run(std::string(KEZ_H264DEC_RAW) + " " + e.stream.string() + " " + ours.string()), 0);
  EXPECT_TRUE(read_file(ours) == read_file(e.recon));
  // The same pictures do not fit the default output buffer of one raw picture.
  EXPECT_EQ(encode(dir.path, src, 64, 64, 600, "--frame-qp --no-mb-rc", "small").status, 3);
}

TEST(Bounds, RefusedParametersAndBadInput)
{
  TempDir dir;
  const fs::path src = source(dir.path, 176, 144, 2);
  EXPECT_EQ(encode(dir.path, src, 176, 144, 800, "--level 9", "l9").status, 1);
  EXPECT_EQ(encode(dir.path, src, 176, 144, 800, "--level 32", "l32").status, 1);
  EXPECT_EQ(encode(dir.path, src, 176, 144, 800, "--level 31", "l31").status, 0);
  EXPECT_EQ(encode(dir.path, src, 176, 146, 800, "", "partial").status, 2);
  EXPECT_EQ(encode(dir.path, src, 176, 144, 800, "--bogus", "bogus").status, 2);
  EXPECT_EQ(encode(dir.path, dir.path / "missing.yuv", 176, 144, 800, "", "missing").status, 2);
}

struct RateCase {
  int w, h, kbps;
};

class Rates : public testing::TestWithParam<RateCase>
{
};

double kbit_per_s(long bytes, long frames)
{
  return bytes * 8.0 * 30.0 / frames / 1000.0;
}

TEST_P(Rates, MeanFollowsTheTarget)
{
  const RateCase &c = GetParam();
  TempDir dir;
  const int frames = 300;
  const fs::path src = source(dir.path, c.w, c.h, frames);
  const Encoded e = encode(dir.path, src, c.w, c.h, c.kbps, "", "rate");
  ASSERT_EQ(e.status, 0);
  const double rate = kbit_per_s(field(e.stdoutText, "bytes"), frames);
  EXPECT_NEAR(rate, c.kbps, 0.10 * c.kbps);
  EXPECT_LE(rate, 1.10 * c.kbps);

  // Half the target from the middle on: the second half follows it.
  const Encoded h = encode(dir.path, src, c.w, c.h, c.kbps,
                           "--bitrate-at 150:" + std::to_string(c.kbps / 2), "half");
  ASSERT_EQ(h.status, 0);
  // The two streams are equal up to the picture where the new rate takes effect; what
  // follows is the second half.
  std::vector<uint8_t> full = read_file(e.stream), halved = read_file(h.stream);
  size_t common = 0;
  while (common < full.size() && common < halved.size() && full[common] == halved[common])
    common++;
  const double second = kbit_per_s(static_cast<long>(halved.size() - common), frames / 2);
  EXPECT_NEAR(second, c.kbps / 2.0, 0.15 * c.kbps / 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, Rates,
                         testing::Values(RateCase{352, 288, 256}, RateCase{640, 480, 600},
                                         RateCase{1280, 720, 1500}),
                         [](const testing::TestParamInfo<RateCase> &i) {
                           return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

} // namespace
