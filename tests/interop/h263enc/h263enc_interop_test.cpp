// Streams of the H.263 encoder (h263enc-raw) against FFmpeg: FFmpeg decodes them without a
// complaint to pictures within 45 dB of the encoder's reconstruction, our decoder gives that
// reconstruction byte for byte, custom sizes are square-pixel, forced intra pictures are I
// pictures, the rate control holds its target, and two threads coding at once give the bytes
// of one thread alone.
#include "h263codec.h"
#include "h263dec_raw_loop.h"
#include "kez_psnr.h"
#include "kez_temp_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kez_h263;

namespace
{

KezTempDir &dir()
{
  static KezTempDir d("h263enc-interop");
  return d;
}

fs::path bin(const char *tool)
{
  const char *b = std::getenv("KEZ_BIN_DIR");
  return (b ? fs::path(b) : fs::read_symlink("/proc/self/exe").parent_path()) / tool;
}

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
  long field(const std::string &name) const
  {
    const size_t p = out.rfind(name + "=");
    return p == std::string::npos ? -1 : std::atol(out.c_str() + p + name.size() + 1);
  }
};

ToolRun run(const std::string &cmd)
{
  static int n = 0;
  const fs::path so = dir().path / ("run" + std::to_string(++n) + ".out");
  const fs::path se = dir().path / ("run" + std::to_string(n) + ".err");
  const int st = std::system((cmd + " >" + so.string() + " 2>" + se.string()).c_str());
  ToolRun r;
  if (WIFEXITED(st))
    r.exit_code = WEXITSTATUS(st);
  const auto o = kez_read_file(so), e = kez_read_file(se);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

// A moving test pattern with temporal noise (or another lavfi source), as packed I420; made
// once per source, size and length.
fs::path source(int w, int h, int frames, const std::string &lavfi = "testsrc2")
{
  const fs::path p = dir().path / ("src_" + lavfi + "_" + std::to_string(w) + "x" +
                                   std::to_string(h) + "_" + std::to_string(frames) + ".yuv");
  if (!fs::exists(p)) {
    const ToolRun r =
        run("ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i " + lavfi +
            (lavfi.find('=') == std::string::npos ? "=" : ":") + "size=" + std::to_string(w) + "x" +
            std::to_string(h) + ":rate=30,noise=alls=6:allf=t -frames:v " + std::to_string(frames) +
            " -pix_fmt yuv420p -f rawvideo " + p.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return p;
}

size_t picture_bytes(int w, int h)
{
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2);
}

std::vector<std::string> probe(const fs::path &stream, const std::string &entry)
{
  const ToolRun r = run("ffprobe -v error -f h263 -show_frames -show_entries frame=" + entry +
                        " -of csv=p=0 " + stream.string());
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.push_back(line);
  return lines;
}

struct Case {
  const char *name;
  int w, h, kbps;
  const char *args;
  bool custom;
  std::vector<long> intra_at;
  int frames = 150;
  const char *lavfi = "testsrc2";
};

ToolRun encode(const Case &c, int frames, const fs::path &out, const fs::path &recon, int fps = 30)
{
  return run(bin("h263enc-raw").string() + " " + c.args + " " +
             source(c.w, c.h, frames, c.lavfi).string() + " " + std::to_string(c.w) + " " +
             std::to_string(c.h) + " " + std::to_string(fps) + " " + std::to_string(c.kbps) + " " +
             out.string() + " " + recon.string());
}

class H263EncInterop : public ::testing::TestWithParam<Case>
{
};

TEST_P(H263EncInterop, FfmpegDecodesTheStreamToTheReconstruction)
{
  const Case &c = GetParam();
  const fs::path out = dir().path / (std::string(c.name) + ".263");
  const fs::path recon = dir().path / (std::string(c.name) + ".recon.yuv");
  const ToolRun e = encode(c, c.frames, out, recon);
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(e.field("frames"), c.frames);
  const long coded = e.field("coded");
  ASSERT_GT(coded, 0);
  EXPECT_EQ(e.field("bytes"), static_cast<long>(fs::file_size(out)));

  // One decode both checks that FFmpeg has nothing to say and gives its pictures.
  const fs::path ff = dir().path / (std::string(c.name) + ".ff.yuv");
  const ToolRun check = run("ffmpeg -hide_banner -nostdin -v error -y -f h263 -i " + out.string() +
                            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + ff.string());
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out + check.err, "") << "FFmpeg complains about " << c.name;
  const auto ref = kez_read_file(recon), dec = kez_read_file(ff);
  const size_t pic = picture_bytes(c.w, c.h);
  ASSERT_EQ(ref.size(), pic * static_cast<size_t>(coded));
  ASSERT_EQ(dec.size(), ref.size()) << "FFmpeg decoded another number of pictures";
  double worst = 99;
  for (long i = 0; i < coded; i++)
    worst = std::min(worst, kez_psnr_i420_min(&dec[i * pic], &ref[i * pic], c.w, c.h));
  EXPECT_GE(worst, 45.0);
  std::printf("%s: %ld of %d pictures coded, %ld bytes, worst PSNR to FFmpeg %.2f dB\n", c.name,
              coded, c.frames, e.field("bytes"), worst);

  // h263dec-raw's loop in this process: a process start and a leak check fewer per case.
  const H263RawPictures counts = h263dec_raw_decode_all(kez_read_file(out));
  EXPECT_EQ(counts.damaged, 0);
  EXPECT_EQ(counts.written, coded);
  EXPECT_TRUE(counts.yuv == ref) << "our decoder differs from the reconstruction";

  // No picture is larger than H.263's BPPmaxKb allows for its size.
  const int mbs = ((c.w + 15) / 16) * ((c.h + 15) / 16);
  const long bpp_max = (mbs < 100 ? 64 : mbs < 397 ? 256 : mbs < 1585 ? 512 : 1024) * 1024 / 8;
  const auto sizes = probe(out, "pkt_size");
  EXPECT_EQ(static_cast<long>(sizes.size()), coded);
  for (const std::string &size : sizes)
    EXPECT_LE(std::stol(size), bpp_max) << c.name;

  if (c.custom) {
    for (const std::string &sar : probe(out, "sample_aspect_ratio"))
      ASSERT_EQ(sar, "1:1");
  }
  if (!c.intra_at.empty()) {
    const auto types = probe(out, "pict_type");
    ASSERT_EQ(static_cast<long>(types.size()), coded);
    for (const long i : c.intra_at)
      EXPECT_EQ(types.at(static_cast<size_t>(i)), "I") << "picture " << i;
    EXPECT_EQ(types[1], "P");
  }
}

// The large pictures run the same code as CIF, over more macroblocks: one second of each
// (an I picture, P pictures, the rate control's start) shows their headers and sizes; the
// long runs of the rate control are CIF's here and in the rate tests below. A fixed
// quantiser's extremes show in the I picture and the P pictures of 40 frames; the periodic
// intra refresh (after 132 coded macroblocks) runs in the 150-frame cases, intra_at with a
// fixed quantiser among them.
const Case cases[] = {
    {"qcif", 176, 144, 128, "", false, {}},
    {"cif", 352, 288, 384, "", false, {}},
    {"cif4", 704, 576, 1500, "", false, {}, 30},
    {"vga_plus", 640, 480, 768, "--plustype", true, {}, 30},
    {"hd_plus", 1280, 720, 1500, "--plustype", true, {}, 30},
    // Pictures beyond the standard's size limit, coded again at a coarser quantiser.
    {"hd_plus_qp3", 1280, 720, 1500, "--plustype --qp 3", true, {}, 30},
    // Black and white cells that even quantiser 31 cannot bring within the limit: the last
    // macroblocks of each picture are coded at the least cost.
    {"hd_plus_qp3_cells", 1280, 720, 1500, "--plustype --qp 3", true, {}, 20, "cellauto=rule=30"},
    {"qp2", 352, 288, 384, "--qp 2", false, {}, 40},
    {"qp12", 352, 288, 384, "--qp 12", false, {}, 40},
    {"qp31", 352, 288, 384, "--qp 31", false, {}, 40},
    // Fixed quantiser: no picture is skipped, so input and coded indices agree.
    {"intra_at", 352, 288, 384, "--qp 10 --intra-at 40,41,97", false, {0, 40, 41, 97}},
    {"mpi2", 352, 288, 384, "--target-mpi 2", false, {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, H263EncInterop, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(H263EncRate, AchievedRateIsWithinFifteenPercentOfTheTarget)
{
  // Tolerance: +-15 % of the target over 300 pictures of moving CIF (10 s at 30 fps, 5 s at
  // 60 fps, where a picture's share of the rate is half: dividing by 30 sent twice the rate).
  const struct {
    int kbps, fps;
  } rows[] = {{128, 30}, {384, 30}, {768, 30}, {384, 60}};
  for (const auto &r : rows) {
    const Case c{"rate", 352, 288, r.kbps, "", false, {}};
    const std::string name = "rate" + std::to_string(r.kbps) + "_" + std::to_string(r.fps);
    const fs::path out = dir().path / (name + ".263");
    const ToolRun e = encode(c, 300, out, dir().path / "rate.recon.yuv", r.fps);
    ASSERT_EQ(e.exit_code, 0) << e.err;
    const double seconds = 300.0 / r.fps;
    const double achieved = static_cast<double>(e.field("bytes")) * 8 / seconds / 1000.0;
    std::printf("target %d kbit/s at %d fps: achieved %.1f kbit/s, %ld pictures coded\n", r.kbps,
                r.fps, achieved, e.field("coded"));
    EXPECT_NEAR(achieved, r.kbps, 0.15 * r.kbps) << r.fps << " fps";
  }
}

TEST(H263EncRate, TargetMpiTwoCodesAboutHalfThePictures)
{
  const Case c{"mpi", 352, 288, 768, "--target-mpi 2", false, {}};
  const ToolRun e = encode(c, 300, dir().path / "mpi.263", dir().path / "mpi.recon.yuv");
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_LE(e.field("coded"), 151);
  EXPECT_GE(e.field("coded"), 120);
}

TEST(H263EncTool, ArgumentsAndInputThatCannotBeUsed)
{
  const std::string tool = bin("h263enc-raw").string();
  const fs::path src = source(176, 144, 3);
  const fs::path o = dir().path / "t.263", r = dir().path / "t.yuv";
  const std::string tail = " " + o.string() + " " + r.string();
  EXPECT_EQ(run(tool).exit_code, 2);
  EXPECT_EQ(run(tool + " --qp 40 " + src.string() + " 176 144 30 128" + tail).exit_code, 2);
  EXPECT_EQ(run(tool + " --bogus " + src.string() + " 176 144 30 128" + tail).exit_code, 2);
  EXPECT_EQ(run(tool + " /nonexistent.yuv 176 144 30 128" + tail).exit_code, 2);
  // 176x144 pictures read as 352x288: not a whole number of pictures.
  EXPECT_EQ(run(tool + " " + src.string() + " 352 288 30 128" + tail).exit_code, 2);
  // A custom size without H.263-1998: every picture fails, the tool goes on.
  const fs::path vga = source(640, 480, 3);
  const ToolRun e = run(tool + " " + vga.string() + " 640 480 30 384" + tail);
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_EQ(e.field("frames"), 3);
  EXPECT_EQ(e.field("coded"), 0);
  EXPECT_NE(e.err.find("H263_ENC_ERR_CPF_NOT_ALLOWED"), std::string::npos);
}

TEST(H263EncTool, ScalarKernelsGiveTheSameStream)
{
  const std::string tool = bin("h263enc-raw").string();
  const fs::path src = source(352, 288, 30);
  const fs::path a = dir().path / "simd.263", b = dir().path / "scalar.263";
  const std::string args = " --plustype " + src.string() + " 352 288 30 384 ";
  ASSERT_EQ(run(tool + args + a.string() + " " + (dir().path / "simd.yuv").string()).exit_code, 0);
  ASSERT_EQ(run("KEZ_H263_SCALAR=1 " + tool + args + b.string() + " " +
                (dir().path / "scalar.yuv").string())
                .exit_code,
            0);
  EXPECT_TRUE(kez_read_file(a) == kez_read_file(b));
}

// Encodes and decodes a source with one encoder and one decoder object; returns the coded
// bytes followed by every decoded picture.
std::vector<uint8_t> code_and_decode(const std::vector<uint8_t> &src, int w, int h, bool plus)
{
  const size_t pic = picture_bytes(w, h), luma = static_cast<size_t>(w) * h;
  H263EncoderInstance *enc = h263enc_create(plus);
  H263DecoderInstance *dec = h263dec_create();
  std::vector<uint8_t> all, pictures;
  for (size_t at = 0; at + pic <= src.size(); at += pic) {
    uint8_t *bits = nullptr;
    int n = 0;
    const uint8_t *y = &src[at];
    if (h263enc_encode(enc, w, h, y, y + luma, y + luma + luma / 4, &bits, &n) != 0 || n == 0) {
      std::free(bits);
      continue;
    }
    all.insert(all.end(), bits, bits + n);
    int dw = 0, dh = 0;
    int32_t par = 0, pw = 0, ph = 0;
    const int r = h263dec_decode(dec, bits, n, &dw, &dh, nullptr, &par, &pw, &ph);
    if (r == 0 || r == -3) {
      std::vector<uint8_t> out(picture_bytes(dw, dh));
      const size_t dl = static_cast<size_t>(dw) * dh;
      h263dec_get_picture(dec, out.data(), out.data() + dl, out.data() + dl + dl / 4, dw, dh);
      pictures.insert(pictures.end(), out.begin(), out.end());
    }
    std::free(bits);
  }
  h263codec_delete(enc);
  h263codec_delete(dec);
  all.insert(all.end(), pictures.begin(), pictures.end());
  return all;
}

TEST(H263EncThreads, TwoThreadsAtOnceGiveTheBytesOfOneThread)
{
  const auto cif = kez_read_file(source(352, 288, 60));
  const auto vga = kez_read_file(source(640, 480, 30));
  const auto cif_alone = code_and_decode(cif, 352, 288, false);
  const auto vga_alone = code_and_decode(vga, 640, 480, true);
  ASSERT_GT(cif_alone.size(), cif.size() / 2);
  ASSERT_GT(vga_alone.size(), vga.size() / 2);
  std::vector<uint8_t> cif_mt, vga_mt;
  std::thread a([&] { cif_mt = code_and_decode(cif, 352, 288, false); });
  std::thread b([&] { vga_mt = code_and_decode(vga, 640, 480, true); });
  a.join();
  b.join();
  EXPECT_TRUE(cif_mt == cif_alone);
  EXPECT_TRUE(vga_mt == vga_alone);
}

} // namespace
