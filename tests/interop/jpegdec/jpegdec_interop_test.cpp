// Camera-like frames made at test time by cjpeg, GStreamer's jpegenc and FFmpeg's mjpeg
// encoder decode to libjpeg-turbo's fast-IDCT pictures mapped to video range, and those the
// decoder refuses end jpegdec-raw with its status; damaged copies of them never take the
// decoder outside its buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "jpeg_decoder.h"
#include "kez_child_process.h"
#include "jpeg_reference.h"

namespace fs = std::filesystem;

namespace
{

struct TempDir {
  kez_test::TempDir dir;
  fs::path path{dir.path()};
};

std::vector<uint8_t> read_file(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &p, const std::vector<uint8_t> &d)
{
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size()));
}

int run(const std::string &cmd)
{
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string bin_dir()
{
  const char *b = std::getenv("KEZ_BIN_DIR");
  return b ? b : ".";
}

struct Frame {
  std::string name;
  std::vector<uint8_t> jpeg;
  bool standard_tables; // its DHT segments hold the Annex K tables
};

std::vector<uint8_t> with_avi1(const std::vector<uint8_t> &j)
{
  const uint8_t app0[] = {0xFF, 0xE0, 0, 16, 'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out(j.begin(), j.begin() + 2);
  out.insert(out.end(), app0, app0 + sizeof app0);
  out.insert(out.end(), j.begin() + 2, j.end());
  return out;
}

class JpegInterop : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    const int sizes[][2] = {{640, 480}, {1280, 720}, {352, 288}, {640, 360}, {648, 480}};
    const char *cjpeg_options[] = {
        "-sample 2x2 -quality 50",
        "-sample 2x1 -quality 95",
        "-sample 2x2 -quality 95 -restart 1",
        "-sample 2x1 -quality 50 -restart 7B",
        "-sample 2x2 -quality 95 -optimize",
        "-sample 2x1 -quality 50 -optimize -restart 1",
    };
    frames = new std::vector<Frame>;
    refused = new std::vector<Frame>;
    for (const auto &s : sizes) {
      const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
      const fs::path ppm = dir->path / (size + ".ppm");
      ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=1 -frames:v 1 " + ppm.string()),
                0)
          << "ffmpeg testsrc2 " << size;
      int n = 0;
      for (const char *o : cjpeg_options) {
        const fs::path out = dir->path / (size + "-cjpeg" + std::to_string(n++) + ".jpg");
        ASSERT_EQ(run(std::string("cjpeg ") + o + " -outfile " + out.string() + " " + ppm.string()),
                  0)
            << o;
        frames->push_back({size + " cjpeg " + o, read_file(out),
                           std::string(o).find("optimize") == std::string::npos});
      }
      for (const char *format : {"I420", "Y42B"}) {
        const fs::path out = dir->path / (size + "-jpegenc-" + format + ".jpg");
        ASSERT_EQ(run("gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte ! "
                      "video/x-raw,format=" +
                      std::string(format) + ",width=" + std::to_string(s[0]) +
                      ",height=" + std::to_string(s[1]) +
                      " ! jpegenc quality=85 ! filesink location=" + out.string()),
                  0)
            << format;
        frames->push_back({size + " jpegenc " + format, read_file(out), true});
      }
      // FFmpeg writes 4:2:2 with vertical factors of 2 (0x22, 0x12, 0x12), which the
      // decoder refuses as designed; its 4:2:0 frames carry optimal tables.
      for (const char *format : {"yuvj420p", "yuvj422p"}) {
        const fs::path out = dir->path / (size + "-ffmpeg-" + format + ".jpg");
        ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=1 -frames:v 1 -c:v mjpeg -pix_fmt " + format +
                      " -huffman optimal -q:v 4 " + out.string()),
                  0);
        Frame f{size + " ffmpeg mjpeg " + format, read_file(out), false};
        (std::string(format) == "yuvj420p" ? frames : refused)->push_back(f);
      }
    }
    // As cameras send them: without DHT, and with an APP0 "AVI1".
    const size_t made = frames->size();
    for (size_t i = 0; i < made; i++) {
      const Frame f = (*frames)[i];
      if (!f.standard_tables)
        continue;
      frames->push_back({f.name + " without DHT", without_segments(f.jpeg, 0xC4), true});
      frames->push_back({f.name + " with AVI1", with_avi1(without_segments(f.jpeg, 0xC4)), true});
    }
  }
  static void TearDownTestSuite()
  {
    delete frames;
    delete refused;
    delete dir;
  }

  static TempDir *dir;
  static std::vector<Frame> *frames;
  static std::vector<Frame> *refused; // sampled as the decoder does not take
};

TempDir *JpegInterop::dir;
std::vector<Frame> *JpegInterop::frames;
std::vector<Frame> *JpegInterop::refused;

struct TurboHandle {
  tjhandle tj = tjInitDecompress();
  ~TurboHandle() { tjDestroy(tj); }
};

struct Comparison {
  int max_diff = 0;
  std::string first_failure;
};

Comparison compare(const std::vector<uint8_t> &ours, const ReferencePicture &ref)
{
  Comparison c;
  const int w = ref.width, h = ref.height;
  auto clipped = [&](size_t i, int *low, int *high) {
    // The libjpeg samples behind I420 sample i, and whether any was clipped.
    *low = *high = 0;
    auto look = [&](uint8_t v) {
      *low |= v == 0;
      *high |= v == 255;
    };
    if (i < static_cast<size_t>(w * h)) {
      look(ref.full[i]);
      return;
    }
    const size_t ci = i - static_cast<size_t>(w * h);
    const size_t plane_size = static_cast<size_t>(w / 2 * (h / 2));
    const size_t plane = ci / plane_size, at = ci % plane_size;
    const size_t x = at % static_cast<size_t>(w / 2), y = at / static_cast<size_t>(w / 2);
    const uint8_t *src =
        ref.full.data() + w * h + plane * static_cast<size_t>(w / 2 * ref.chroma_height);
    if (ref.chroma_height == h) {
      look(src[2 * y * (w / 2) + x]);
      look(src[(2 * y + 1) * (w / 2) + x]);
    } else {
      look(src[y * (w / 2) + x]);
    }
  };
  for (size_t i = 0; i < ours.size(); i++) {
    const int d = static_cast<int>(ours[i]) - ref.mapped[i];
    int low, high;
    clipped(i, &low, &high);
    bool ok;
    if (low || high) {
      // Our 16-bit mapping clamps later: at or beyond the mapped bound.
      ok = low ? d <= 3 : d >= -3;
    } else {
      ok = std::abs(d) <= 3;
      c.max_diff = std::max(c.max_diff, std::abs(d));
    }
    if (!ok && c.first_failure.empty())
      c.first_failure = "sample " + std::to_string(i) + ": ours " + std::to_string(ours[i]) +
                        ", libjpeg-turbo mapped " + std::to_string(ref.mapped[i]);
  }
  return c;
}

// jpegdec-raw's two calls in this process: a process start per frame saved. The tool itself
// takes the frames the decoder refuses.
std::vector<uint8_t> decode_in_process(const std::vector<uint8_t> &jpeg, int *status)
{
  JpegProbe p;
  *status = jpeg_probe_header(jpeg.data(), jpeg.size(), &p);
  if (*status)
    return {};
  std::vector<uint8_t> out(p.picture_size);
  *status = jpeg_decode_frame(jpeg.data(), jpeg.size(), out.data(), out.size());
  return out;
}

TEST_F(JpegInterop, FramesDecodeLikeLibjpegTurbo)
{
  int worst = 0;
  ASSERT_GE(frames->size(), 60u);
  for (size_t n = 0; n < frames->size(); n++) {
    const Frame &f = (*frames)[n];
    int status = -1;
    const std::vector<uint8_t> ours = decode_in_process(f.jpeg, &status);
    ASSERT_EQ(status, 0) << f.name;
    ReferencePicture ref;
    TurboHandle fresh;
    ASSERT_TRUE(reference_decode(fresh.tj, f.jpeg, &ref))
        << f.name << ": " << tjGetErrorStr2(fresh.tj);
    ASSERT_EQ(ours.size(), ref.mapped.size()) << f.name;
    const Comparison c = compare(ours, ref);
    EXPECT_TRUE(c.first_failure.empty()) << f.name << ": " << c.first_failure;
    worst = std::max(worst, c.max_diff);
    std::printf("%-60s max difference %d\n", f.name.c_str(), c.max_diff);
  }
  std::printf("measured maximum difference over %zu frames: %d\n", frames->size(), worst);
  for (const Frame &f : *refused) {
    const fs::path in = dir->path / "refused.jpg";
    write_file(in, f.jpeg);
    EXPECT_EQ(run(bin_dir() + "/jpegdec-raw " + in.string() + " " + (dir->path / "r.yuv").string()),
              1 << 8)
        << f.name << ": UNSUPPORTED_CHROMA_SUBSAMPLING";
  }
}

TEST_F(JpegInterop, WithoutDhtEqualsWithTheAnnexKTables)
{
  for (const Frame &f : *frames) {
    if (!f.standard_tables || f.name.find("DHT") != std::string::npos ||
        f.name.find("AVI1") != std::string::npos)
      continue;
    int s1 = -1, s2 = -1;
    const std::vector<uint8_t> with = decode_in_process(f.jpeg, &s1);
    const std::vector<uint8_t> without = decode_in_process(without_segments(f.jpeg, 0xC4), &s2);
    ASSERT_EQ(s1, 0) << f.name;
    ASSERT_EQ(s2, 0) << f.name;
    EXPECT_TRUE(with == without) << f.name;
  }
}

// The same scan through the generic decoder: two symbols that the scan never uses trade
// places in the luma AC table, so the tables are no longer Annex K's.
TEST_F(JpegInterop, GenericDecoderEqualsTheStandardOne)
{
  int checked = 0;
  for (const Frame &f : *frames) {
    if (!f.standard_tables || f.name.find("DHT") != std::string::npos ||
        f.name.find("AVI1") != std::string::npos)
      continue;
    std::vector<uint8_t> j = f.jpeg;
    // 0xF9 and 0xFA (run 15, sizes 9 and 10) are the last two luma AC symbols.
    bool swapped = false;
    for (size_t i = 0; i + 1 < j.size() && !swapped; i++)
      if (j[i] == 0xF9 && j[i + 1] == 0xFA && i > 162 && j[i - 160] == 0x01) {
        std::swap(j[i], j[i + 1]);
        swapped = true;
      }
    if (!swapped)
      continue;
    int s1 = -1, s2 = -1;
    const std::vector<uint8_t> standard = decode_in_process(f.jpeg, &s1);
    const std::vector<uint8_t> generic = decode_in_process(j, &s2);
    ASSERT_EQ(s1, 0) << f.name;
    ASSERT_EQ(s2, 0) << f.name;
    EXPECT_TRUE(standard == generic) << f.name;
    checked++;
  }
  EXPECT_GT(checked, 10);
}

TEST_F(JpegInterop, ScalarKernelsGiveTheSamePictures)
{
  for (const Frame &f : *frames) {
    int s1 = -1, s2 = -1;
    jpeg_use_simd(true);
    const std::vector<uint8_t> simd = decode_in_process(f.jpeg, &s1);
    jpeg_use_simd(false);
    const std::vector<uint8_t> scalar = decode_in_process(f.jpeg, &s2);
    jpeg_use_simd(true);
    ASSERT_EQ(s1, 0) << f.name;
    ASSERT_EQ(s2, 0) << f.name;
    EXPECT_TRUE(simd == scalar) << f.name;
  }
}

TEST_F(JpegInterop, DamagedCopiesReturnAStatus)
{
  std::mt19937 rng(39);
  int statuses[6] = {};
  for (int n = 0; n < 2000; n++) {
    const Frame &f = (*frames)[rng() % frames->size()];
    std::vector<uint8_t> j = f.jpeg;
    if (n % 2 == 0) {
      j.resize(rng() % j.size());
    } else {
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; k++)
        j[rng() % j.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    j.shrink_to_fit();
    int status = -1;
    decode_in_process(j, &status);
    ASSERT_GE(status, 0);
    ASSERT_LE(status, 5);
    statuses[status]++;
  }
  std::printf("statuses of 2000 damaged frames: ok %d, 1: %d, 3: %d, 4: %d, 5: %d\n", statuses[0],
              statuses[1], statuses[3], statuses[4], statuses[5]);
  EXPECT_GT(statuses[5], 0);
}

} // namespace
