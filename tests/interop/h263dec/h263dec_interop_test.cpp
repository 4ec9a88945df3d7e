// Streams made by FFmpeg's H.263 and H.263-1998 encoders decode through h263dec-raw's loop to
// pictures within 45 dB of FFmpeg's own decode (the two inverse transforms differ by design),
// identically on the SSE2 and the scalar kernels; optional modes are refused, damaged
// streams never crash, and lost rows of an INTER picture come from its reference.
#include "alg.h"
#include "h263dec.h"
#include "h263dec_raw_loop.h"
#include "kernels.h"
#include "kez_psnr.h"
#include "kez_temp_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kez_h263;

namespace
{

int run(const std::string &cmd)
{
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

fs::path tool()
{
  // The tool sits beside this test in bin/.
  const char *bin = std::getenv("KEZ_BIN_DIR");
  return (bin ? fs::path(bin) : fs::read_symlink("/proc/self/exe").parent_path()) / "h263dec-raw";
}

struct ToolResult {
  int exit_code = -1; // -1: ended by a signal
  std::string out, err;
  int errors_of(int code) const
  {
    int n = 0;
    const std::string needle = ": error " + std::to_string(code) + "\n";
    for (size_t p = err.find(needle); p != std::string::npos; p = err.find(needle, p + 1))
      n++;
    return n;
  }
  long field(const std::string &name) const
  {
    const size_t p = out.rfind(name + "=");
    return p == std::string::npos ? -1 : std::atol(out.c_str() + p + name.size() + 1);
  }
};

ToolResult decode(const fs::path &in, const fs::path &out, bool scalar)
{
  const fs::path err = out.string() + ".err", so = out.string() + ".out";
  const std::string cmd = std::string(scalar ? "KEZ_H263_SCALAR=1 " : "") + tool().string() + " " +
                          in.string() + " " + out.string() + " >" + so.string() + " 2>" +
                          err.string();
  const int st = std::system(cmd.c_str());
  ToolResult r;
  if (WIFEXITED(st))
    r.exit_code = WEXITSTATUS(st);
  const auto o = kez_read_file(so), e = kez_read_file(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

// h263dec-raw's loop in this process: the streams of a run share one process start and one
// leak check at its end instead of one each.
H263RawPictures decode_here(const std::vector<uint8_t> &data, bool scalar)
{
  const bool simd = h263_use_simd;
  h263_use_simd = !scalar;
  H263RawPictures d = h263dec_raw_decode_all(data);
  h263_use_simd = simd;
  return d;
}

bool encode(const fs::path &out, const std::string &size, int rate, int frames,
            const std::string &args)
{
  return run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + size +
             ":rate=" + std::to_string(rate) + ",noise=alls=20:allf=t -frames:v " +
             std::to_string(frames) + " -g 132 " + args + " -f h263 " + out.string()) == 0;
}

std::vector<uint8_t> ffmpeg_decode(const fs::path &in, const fs::path &out)
{
  const int rc = run("ffmpeg -hide_banner -nostdin -y -threads 1 -f h263 -i " + in.string() +
                     " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out.string());
  EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << in;
  return kez_read_file(out);
}

struct Stream {
  const char *name;
  const char *size;
  int rate;
  int frames;
  const char *args;
};

void PrintTo(const Stream &s, std::ostream *os)
{
  *os << s.name;
}

// The large pictures decode with the same code as CIF over more macroblocks: an I picture
// and nine P pictures show their formats; long runs are CIF's. The 25 fps stream runs past
// 256 pictures so that its extended temporal reference turns over; that field and the
// custom picture clock sit in the picture header whatever the size, so it is QCIF.
const Stream streams[] = {
    {"subqcif-q8", "128x96", 30, 40, "-c:v h263 -qscale:v 8"},
    {"qcif-q1", "176x144", 30, 40, "-c:v h263 -qscale:v 1"},
    {"cif-q31", "352x288", 30, 40, "-c:v h263 -qscale:v 31"},
    {"4cif-q8", "704x576", 30, 10, "-c:v h263 -qscale:v 8"},
    {"cif-bitrate", "352x288", 30, 60, "-c:v h263 -b:v 400k"},
    {"cif-gob-headers", "352x288", 30, 60, "-c:v h263 -b:v 400k -ps 600"},
    {"4cif-gob-headers", "704x576", 30, 10, "-c:v h263 -b:v 900k -ps 1000"},
    {"qcif-gob-headers", "176x144", 30, 60, "-c:v h263 -b:v 100k -ps 300"},
    {"vga-h263p", "640x480", 30, 40, "-c:v h263p -qscale:v 5"},
    {"720p-h263p", "1280x720", 30, 10, "-c:v h263p -b:v 2000k"},
    {"qcif-h263p-25fps-etr", "176x144", 25, 300, "-c:v h263p -b:v 100k"},
};

} // namespace

class H263Interop : public ::testing::TestWithParam<Stream>
{
};

TEST_P(H263Interop, DecodesLikeFfmpegOnBothKernelPaths)
{
  const Stream &s = GetParam();
  KezTempDir dir("h263dec-interop");
  const fs::path in = dir.path / "in.263";
  ASSERT_TRUE(encode(in, s.size, s.rate, s.frames, s.args)) << "ffmpeg could not encode " << s.name;
  const auto ref = ffmpeg_decode(in, dir.path / "ref.yuv");
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(s.size, "%dx%d", &w, &h), 2);
  const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4, frame = luma + 2 * chroma;
  ASSERT_EQ(ref.size() % frame, 0u);
  const long ref_frames = static_cast<long>(ref.size() / frame);
  ASSERT_GT(ref_frames, 0);

  const auto data = kez_read_file(in);
  const H263RawPictures simd = decode_here(data, false);
  EXPECT_EQ(simd.pictures, ref_frames);
  EXPECT_EQ(simd.written, ref_frames);
  EXPECT_EQ(simd.damaged, 0);
  const auto &ours = simd.yuv;
  ASSERT_EQ(ours.size(), ref.size());
  double worst = 99;
  for (long f = 0; f < ref_frames; f++) {
    const size_t base = static_cast<size_t>(f) * frame;
    const double p[3] = {kez_psnr(&ours[base], &ref[base], luma),
                         kez_psnr(&ours[base + luma], &ref[base + luma], chroma),
                         kez_psnr(&ours[base + luma + chroma], &ref[base + luma + chroma], chroma)};
    for (double v : p) {
      EXPECT_GE(v, 45.0) << s.name << " picture " << f;
      worst = std::min(worst, v);
    }
  }
  std::printf("%s: %ld pictures, minimum PSNR %.2f dB\n", s.name, ref_frames, worst);

  const H263RawPictures scalar = decode_here(data, true);
  EXPECT_EQ(scalar.damaged, 0);
  EXPECT_TRUE(scalar.yuv == ours) << "scalar and SSE2 output differ";
}

INSTANTIATE_TEST_SUITE_P(Streams, H263Interop, ::testing::ValuesIn(streams),
                         [](const ::testing::TestParamInfo<Stream> &i) {
                           std::string n = i.param.name;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

TEST(H263InteropRefusal, OptionalModesAreRefusedPictureByPicture)
{
  struct Case {
    const char *name;
    const char *args;
  };
  const Case cases[] = {{"umv", "-c:v h263p -umv 1"},
                        {"aic", "-c:v h263p -flags +aic"},
                        {"obmc", "-c:v h263 -obmc 1"}};
  for (const Case &c : cases) {
    KezTempDir dir("h263dec-interop");
    const fs::path in = dir.path / "in.263";
    ASSERT_TRUE(encode(in, "352x288", 30, 20, c.args)) << c.name;
    const ToolResult r = decode(in, dir.path / "out.yuv", false);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.field("pictures"), 20) << c.name;
    EXPECT_EQ(r.errors_of(15), 20) << c.name << "\n" << r.err;
  }
}

TEST(H263InteropRefusal, APictureAboveTheMaximumSizeIsNotWritten)
{
  KezTempDir dir("h263dec-interop");
  const fs::path in = dir.path / "in.263";
  ASSERT_TRUE(encode(in, "1408x1152", 30, 3, "-c:v h263 -qscale:v 10"));
  const ToolResult r = decode(in, dir.path / "out.yuv", false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.errors_of(10), 3);
  EXPECT_EQ(r.field("written"), 0);
  EXPECT_EQ(fs::file_size(dir.path / "out.yuv"), 0u);
}

TEST(H263InteropRefusal, UnreadableInput)
{
  KezTempDir dir("h263dec-interop");
  EXPECT_EQ(decode(dir.path / "missing.263", dir.path / "out.yuv", false).exit_code, 2);
  kez_write_file(dir.path / "junk.263", std::vector<uint8_t>(1000, 0x55));
  EXPECT_EQ(decode(dir.path / "junk.263", dir.path / "out.yuv", false).exit_code, 2);
}

TEST(H263InteropDamage, CutAndFlippedStreamsDecodeWithoutCrashing)
{
  KezTempDir dir("h263dec-interop");
  const fs::path in = dir.path / "in.263";
  ASSERT_TRUE(encode(in, "352x288", 30, 30, "-c:v h263 -b:v 400k -ps 500"));
  const auto data = kez_read_file(in);
  ASSERT_GT(data.size(), 1000u);
  std::mt19937 rng(263);
  for (int i = 0; i < 20; i++) {
    const size_t cut = data.size() * static_cast<size_t>(i + 1) / 21;
    std::vector<uint8_t> d(data.begin(), data.begin() + static_cast<long>(cut));
    // Ended by a crash or a sanitizer report otherwise; pictures past the cut are not there.
    const H263RawPictures r = decode_here(d, false);
    EXPECT_GT(r.pictures, 0) << "cut at " << cut;

    d = data;
    for (int k = 0; k < 10; k++)
      d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const H263RawPictures f = decode_here(d, false);
    EXPECT_GT(f.pictures, 0) << "flips " << i;
  }
}

TEST(H263InteropDamage, LostRowsOfAnInterPictureComeFromItsReference)
{
  KezTempDir dir("h263dec-interop");
  const fs::path in = dir.path / "in.263";
  ASSERT_TRUE(encode(in, "352x288", 30, 4, "-c:v h263 -qscale:v 6"));
  const auto data = kez_read_file(in);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < data.size(); i++)
    if (data[i] == 0 && data[i + 1] == 0 && (data[i + 2] & 0xFC) == 0x80)
      starts.push_back(i);
  ASSERT_GE(starts.size(), 3u);

  h263dec_create_params params = {0, 1280, 768, 2, 0x137};
  const alg_handle h = ALG_create(&H263DEC_FXNS, 0, &params);
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> reference;
  int cut_status = -1;
  h263dec_status st = {};
  bool rows_match = true;
  int damaged_rows = 0;
  ALG_activate(h);
  for (int k = 0; k < 3; k++) {
    // the third picture (INTER) loses its second half
    const size_t end = k < 2 ? starts[k + 1] : starts[k] + (starts[k + 1] - starts[k]) / 2;
    h263dec_input input = {data.data() + starts[k], static_cast<int32_t>(end - starts[k])};
    ALG_control(h, H263_CMD_SET_INPUT, &input);
    const int r = ALG_control(h, H263_CMD_PROCESS, nullptr);
    ASSERT_EQ(ALG_control(h, H263_CMD_GET_STATUS, &st), 0);
    if (k < 2) {
      ASSERT_EQ(r, 0);
      reference.clear();
      for (int y = 0; y < st.height; y++)
        reference.insert(reference.end(), st.y + y * st.luma_stride,
                         st.y + y * st.luma_stride + st.width);
    } else {
      cut_status = r;
      void *arrays[13] = {};
      ALG_control(h, H263_CMD_GET_ARRAYS, arrays);
      const auto *flags = static_cast<const uint16_t *>(arrays[2]);
      const int stride = static_cast<int>(reinterpret_cast<intptr_t>(arrays[3]));
      for (int row = 0; row < st.height / 16; row++) {
        if (!(flags[row * stride] & H263_MB_DAMAGED))
          continue;
        damaged_rows++;
        for (int y = row * 16; y < row * 16 + 16; y++)
          if (std::memcmp(st.y + y * st.luma_stride, &reference[static_cast<size_t>(y) * st.width],
                          static_cast<size_t>(st.width)) != 0)
            rows_match = false;
      }
    }
  }
  ALG_deactivate(h);
  ALG_delete(h);
  EXPECT_NE(cut_status, 0);
  EXPECT_GT(damaged_rows, 0);
  EXPECT_TRUE(rows_match);
}
