// Streams made by libx264 (through FFmpeg) and by openh264enc (through GStreamer) decode
// with the Olvara Video decoder to exactly the pictures FFmpeg's decoder gives, on the
// scalar and the SIMD kernels; refused features and damaged streams end in their codes.
#include "h264dec_ialg.h"
#include "h264f_common.h"

#include "bitwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace
{

struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/olvdec-interop-XXXXXX";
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
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Exit status of cmd, with what it printed on stdout.
int run_output(const std::string &cmd, std::string *out)
{
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

fs::path tool_path(const char *name)
{
  const char *dir = std::getenv("KEZ_BIN_DIR");
  return fs::path(dir ? dir : ".") / name;
}

std::vector<uint8_t> ffmpeg_decode(const fs::path &in, const fs::path &out)
{
  EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -y -threads 1 -i " + in.string() +
                " -f rawvideo -pix_fmt yuv420p " + out.string()),
            0)
      << "ffmpeg could not decode " << in;
  return read_file(out);
}

struct Decoded {
  std::vector<uint8_t> yuv;
  int pictures = 0;
  std::vector<int32_t> codes; // non-zero results, in order
};

struct Limits {
  uint16_t width_mbs = 120, mbs = 8160;
  uint32_t ref_bytes = 56000000;
};

std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t> &s)
{
  std::vector<std::vector<uint8_t>> units;
  size_t start = SIZE_MAX;
  auto push = [&](size_t end) {
    while (end > start && s[end - 1] == 0)
      end--;
    if (end > start)
      units.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
  };
  for (size_t k = 0; k + 2 < s.size(); k++)
    if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) {
      if (start != SIZE_MAX)
        push(k);
      start = k + 3;
      k += 2;
    }
  if (start != SIZE_MAX)
    push(s.size());
  return units;
}

Decoded decode_units(const std::vector<std::vector<uint8_t>> &units, Limits lim = {})
{
  Decoded d;
  H264BPDEC_Params p = {};
  p.size = sizeof(p);
  p.maxWidthMB = lim.width_mbs;
  p.maxMB = lim.mbs;
  p.maxReferenceBuf = lim.ref_bytes;
  IALG_Handle tables = olv_alg_create(&H264BPDEC_OLV_SHARED_IALG, nullptr);
  IALG_Handle dec = olv_alg_create_with_parent(&H264BPDEC_OLV_IALG.ialg, tables,
                                               reinterpret_cast<const IALG_Params *>(&p));
  EXPECT_NE(dec, nullptr);
  if (!dec)
    return d;
  for (const auto &u : units) {
    const int32_t rc = olv_alg_process_dec(dec, u.data(), static_cast<int32_t>(u.size()));
    if (rc)
      d.codes.push_back(rc);
    for (;;) {
      H264BPDEC_Picture pic = {};
      pic.size = sizeof(pic);
      pic.immediate = 1;
      olv_alg_control(dec, H264BPDEC_GET_PICTURE, &pic);
      if (!pic.returned)
        break;
      d.pictures++;
      for (int y = 0; y < pic.height; y++)
        d.yuv.insert(d.yuv.end(), pic.y + y * pic.luma_stride,
                     pic.y + y * pic.luma_stride + pic.width);
      for (const uint8_t *plane : {pic.cb, pic.cr})
        for (int y = 0; y < pic.height / 2; y++)
          d.yuv.insert(d.yuv.end(), plane + y * pic.chroma_stride,
                       plane + y * pic.chroma_stride + pic.width / 2);
    }
  }
  olv_alg_delete(dec);
  olv_alg_delete(tables);
  return d;
}

// Both kernel paths must give FFmpeg's pictures, ref.
void expect_like(const std::vector<uint8_t> &ref, const fs::path &stream, int frames)
{
  const auto units = split_annexb(read_file(stream));
  const bool simd = h264f_use_simd;
  for (bool use_simd : {false, true}) {
    h264f_use_simd = use_simd;
    const Decoded ours = decode_units(units);
    EXPECT_TRUE(ours.codes.empty()) << "first code " << (ours.codes.empty() ? 0 : ours.codes[0]);
    EXPECT_EQ(ours.pictures, frames);
    ASSERT_EQ(ours.yuv.size(), ref.size()) << (use_simd ? "SIMD" : "scalar");
    const size_t frame = ref.size() / static_cast<size_t>(frames);
    for (int i = 0; i < frames; i++)
      if (!std::equal(ref.begin() + static_cast<long>(i * frame),
                      ref.begin() + static_cast<long>((i + 1) * frame),
                      ours.yuv.begin() + static_cast<long>(i * frame))) {
        ADD_FAILURE() << "picture " << i << " differs from FFmpeg's ("
                      << (use_simd ? "SIMD" : "scalar") << ")";
        break;
      }
  }
  h264f_use_simd = simd;
}

void expect_like_ffmpeg(const fs::path &stream, int frames)
{
  TempDir tmp;
  expect_like(ffmpeg_decode(stream, tmp.path / "ref.yuv"), stream, frames);
}

fs::path x264_stream(const fs::path &dir, const std::string &source, const std::string &size,
                     int frames, const std::string &params, const std::string &filter = "",
                     const std::string &profile = "baseline")
{
  const fs::path out = dir / "x264.264";
  const std::string vf = filter.empty() ? "" : " -vf '" + filter + "'";
  EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i " + source + "=size=" + size +
                ":rate=25 -frames:v " + std::to_string(frames) + vf +
                " -pix_fmt yuv420p -c:v libx264 -profile:v " + profile +
                " -threads 1 -x264-params '" + params + "' " + out.string()),
            0)
      << "libx264 failed for " << params;
  return out;
}

struct X264Case {
  const char *name;
  const char *source;
  const char *size;
  int frames;
  const char *params;
  const char *filter;
};

const X264Case kX264Cases[] = {
    {"Qcif", "testsrc", "176x144", 30, "keyint=30", ""},
    {"CifFourRefs", "mandelbrot", "352x288", 30, "keyint=15:ref=4", ""},
    {"OneRef", "testsrc2", "352x288", 20, "ref=1", ""},
    {"OddSize", "testsrc2", "200x120", 20, "keyint=10:ref=2", ""},
    {"FixedSlices", "testsrc2", "352x288", 20, "slices=4:ref=3", ""},
    {"SizeLimitedSlices", "mandelbrot", "352x288", 20, "slice-max-size=500", ""},
    {"DeblockOffsets", "mandelbrot", "352x288", 20, "deblock=-3,2", ""},
    {"ChromaQpOffset", "mandelbrot", "352x288", 20, "chroma-qp-offset=5:deblock=2,-1", ""},
    {"ChromaQpOffsetMinus12", "mandelbrot", "176x144", 10, "chroma-qp-offset=-10:ref=2", ""},
    {"ChromaQpOffset12Coarse", "mandelbrot", "176x144", 10, "chroma-qp-offset=12:qp=44:psy=0:ref=2",
     ""},
    {"ConstrainedIntra", "mandelbrot", "352x288", 20, "constrained-intra=1:keyint=8", ""},
    {"AllIntraLowQp", "testsrc2", "352x288", 5, "keyint=1:qp=5", ""},
    {"FastPan", "testsrc2", "640x480", 30, "ref=3:merange=64:me=umh",
     "crop=320:240:x=mod(n*37\\,320):y=mod(n*23\\,240)"},
    {"Hd720", "mandelbrot", "1280x720", 8, "ref=4", ""},
    {"AudAndSei", "testsrc", "176x144", 10, "aud=1:keyint=5", ""},
};

class X264Streams : public ::testing::TestWithParam<X264Case>
{
};

TEST_P(X264Streams, DecodeLikeFfmpeg)
{
  const X264Case &c = GetParam();
  TempDir tmp;
  const fs::path s = x264_stream(tmp.path, c.source, c.size, c.frames, c.params, c.filter);
  expect_like_ffmpeg(s, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Libx264, X264Streams, ::testing::ValuesIn(kX264Cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OpenH264enc, SlicedStreamDecodesLikeFfmpeg)
{
  TempDir tmp;
  const fs::path s = tmp.path / "oh.264";
  ASSERT_EQ(run("gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball ! "
                "video/x-raw,width=352,height=288,framerate=25/1 ! openh264enc slice-mode=1 "
                "num-slices=4 ! h264parse ! video/x-h264,stream-format=byte-stream ! filesink "
                "location=" +
                s.string()),
            0);
  expect_like_ffmpeg(s, 30);
}

// The Olvara encoder's own streams: our pictures equal its reconstruction and FFmpeg's.
class OlvencStreams : public ::testing::TestWithParam<std::pair<int, int>>
{
};

TEST_P(OlvencStreams, DecodeLikeTheEncodersReconstruction)
{
  const auto [w, h] = GetParam();
  const fs::path tool = tool_path("olvenc-raw");
  ASSERT_TRUE(fs::exists(tool)) << tool << " is missing";
  TempDir tmp;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const fs::path raw = tmp.path / "src.yuv", out = tmp.path / "enc.264",
                 recon = tmp.path / "recon.yuv";
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + size +
                ":rate=30 -frames:v 12 -f rawvideo -pix_fmt yuv420p " + raw.string()),
            0);
  ASSERT_EQ(run(tool.string() + " " + raw.string() + " " + std::to_string(w) + " " +
                std::to_string(h) + " 30 2000 " + out.string() + " " + recon.string()),
            0);
  const std::vector<uint8_t> rec = read_file(recon);
  const size_t frame = size_t(w) * h * 3 / 2;
  ASSERT_GT(rec.size(), 0u);
  const Decoded ours = decode_units(split_annexb(read_file(out)));
  EXPECT_TRUE(ours.codes.empty());
  EXPECT_TRUE(ours.yuv == rec) << "pictures " << ours.pictures << ", recon " << rec.size() / frame;
  expect_like_ffmpeg(out, static_cast<int>(rec.size() / frame));
}

INSTANTIATE_TEST_SUITE_P(Olvenc, OlvencStreams,
                         ::testing::Values(std::make_pair(360, 240), std::make_pair(1920, 1080)),
                         [](const auto &info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

// The first codec's encoder through its tool, decoded on both kernel paths: every picture
// equals FFmpeg's and the encoder's own reconstruction. The decoder runs in this process:
// each olvdec-raw start costs seconds under the sanitizers; the tool has its own test below.
struct H264encCase {
  const char *name;
  int width, height, frames;
  const char *options;
};

const H264encCase kH264encCases[] = {
    {"Cif", 352, 288, 30, ""},
    {"CifSizeLimitedSlices", 352, 288, 20, "--slice-bytes 500"},
    {"CifLongTermReferences", 352, 288, 30, "--refs 4 --long-term-every 7"},
    {"CifTemporalLayers", 352, 288, 24, "--temporal-levels 3 --refs 3"},
    {"OddSizeSlicesAndIdr", 200, 120, 20, "--slice-bytes 300 --idr-at 9"},
    {"NhdLongTermAndSuperP", 640, 360, 20,
     "--refs 3 --long-term-every 10 --super-p-every 5 --slice-bytes 900"},
};

class H264encStreams : public ::testing::TestWithParam<H264encCase>
{
};

TEST_P(H264encStreams, DecodesLikeFfmpegOnBothKernelPaths)
{
  const H264encCase &c = GetParam();
  const fs::path enc = tool_path("h264enc-raw");
  ASSERT_TRUE(fs::exists(enc)) << enc << " is missing";
  TempDir tmp;
  const std::string w = std::to_string(c.width), h = std::to_string(c.height);
  const fs::path raw = tmp.path / "src.yuv", out = tmp.path / "enc.264",
                 recon = tmp.path / "recon.yuv";
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + w + "x" + h +
                ":rate=30,noise=alls=8:allf=t -frames:v " + std::to_string(c.frames) +
                " -f rawvideo -pix_fmt yuv420p " + raw.string()),
            0);
  ASSERT_EQ(run(enc.string() + " " + c.options + " " + raw.string() + " " + w + " " + h +
                " 30 1000 " + out.string() + " " + recon.string()),
            0)
      << c.options;
  const std::vector<uint8_t> rec = read_file(recon);
  const std::vector<uint8_t> ref = ffmpeg_decode(out, tmp.path / "ref.yuv");
  EXPECT_TRUE(ref == rec) << "FFmpeg and the encoder disagree";
  expect_like(ref, out, c.frames);
}

INSTANTIATE_TEST_SUITE_P(H264enc, H264encStreams, ::testing::ValuesIn(kH264encCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A stream cut before the last slice of its last picture: olvdec-raw still writes that
// picture at the end of the input, its decoded top part as FFmpeg has it.
TEST(OlvdecRaw, LastIncompletePictureIsWrittenAtTheEnd)
{
  const fs::path dec = tool_path("olvdec-raw");
  ASSERT_TRUE(fs::exists(dec)) << dec << " is missing";
  TempDir tmp;
  const int w = 176, h = 144, frames = 5;
  const fs::path full = x264_stream(tmp.path, "testsrc2", "176x144", frames, "slices=4:keyint=3");
  const std::vector<uint8_t> ref = ffmpeg_decode(full, tmp.path / "ref.yuv");
  std::vector<uint8_t> bytes = read_file(full);
  size_t cut = bytes.size();
  for (size_t k = bytes.size() - 3; k > 0; k--)
    if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1) {
      cut = bytes[k - 1] == 0 ? k - 1 : k;
      break;
    }
  bytes.resize(cut);
  const fs::path in = tmp.path / "cut.264", ours = tmp.path / "ours.yuv";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::string printed;
  EXPECT_EQ(run_output(dec.string() + " " + in.string() + " " + ours.string(), &printed), 0);
  EXPECT_NE(printed.find("pictures=" + std::to_string(frames) + " errors=0"), std::string::npos)
      << printed;
  const std::vector<uint8_t> got = read_file(ours);
  const size_t frame = size_t(w) * h * 3 / 2;
  ASSERT_EQ(got.size(), ref.size());
  const size_t last = (frames - 1) * frame;
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + static_cast<long>(last), got.begin()));
  // The missing slice lies in the bottom quarter; the top half is untouched by it.
  auto rows_equal = [&](size_t offset, int stride, int rows) {
    return std::equal(ref.begin() + static_cast<long>(last + offset),
                      ref.begin() + static_cast<long>(last + offset + size_t(stride) * rows),
                      got.begin() + static_cast<long>(last + offset));
  };
  EXPECT_TRUE(rows_equal(0, w, h / 2));
  EXPECT_TRUE(rows_equal(size_t(w) * h, w / 2, h / 4));
  EXPECT_TRUE(rows_equal(size_t(w) * h * 5 / 4, w / 2, h / 4));
}

// libopenh264 streams kept in the source tree: long-term references with their memory
// operations, and temporal layers whose non-reference pictures repeat frame_num.
TEST(OpenH264Files, LongTermAndTemporalLayersDecodeLikeFfmpeg)
{
  const char *src = std::getenv("KEZ_SOURCE_DIR");
  const fs::path dir = fs::path(src ? src : ".") / "code/h264/decode/tests/corpus";
  for (const char *name : {"openh264-long-term.264", "openh264-temporal.264"}) {
    const fs::path f = dir / name;
    ASSERT_TRUE(fs::exists(f)) << f << " is missing";
    TempDir tmp;
    const std::vector<uint8_t> ref = ffmpeg_decode(f, tmp.path / "ref.yuv");
    const Decoded ours = decode_units(split_annexb(read_file(f)));
    EXPECT_TRUE(ours.codes.empty()) << name;
    EXPECT_TRUE(ours.yuv == ref) << name;
  }
}

TEST(RefusedStreams, MainProfileSequenceIsRefused)
{
  TempDir tmp;
  const fs::path s =
      x264_stream(tmp.path, "testsrc", "176x144", 3, "cabac=0:bframes=0", "", "main");
  const Decoded d = decode_units(split_annexb(read_file(s)));
  ASSERT_FALSE(d.codes.empty());
  EXPECT_EQ(d.codes[0], OLV_BPDEC_ERR_UNSUPPORTED_PROFILE);
  EXPECT_EQ(d.pictures, 0);
}

TEST(RefusedStreams, HdWithFourReferencesExceedsTheElementsMemory)
{
  TempDir tmp;
  const fs::path s = x264_stream(tmp.path, "testsrc", "1280x720", 2, "ref=4");
  Limits element;
  element.width_mbs = 80;
  element.mbs = 3840;
  element.ref_bytes = 7168000;
  const Decoded d = decode_units(split_annexb(read_file(s)), element);
  ASSERT_FALSE(d.codes.empty());
  EXPECT_EQ(d.codes[0], OLV_BPDEC_ERR_EXCEEDED_AVAILABLE_REF_MEMORY);
  // With three references the same size fits.
  const fs::path s3 = x264_stream(tmp.path, "testsrc", "1280x720", 2, "ref=3");
  EXPECT_TRUE(decode_units(split_annexb(read_file(s3)), element).codes.empty());
}

std::vector<uint8_t> unit(uint8_t header, const BitWriter &w)
{
  std::vector<uint8_t> out = {header};
  const std::vector<uint8_t> body = w.escaped();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

BitWriter small_sps(int width_mbs = 2, int height_mbs = 2)
{
  BitWriter sps;
  sps.put(66, 8);
  sps.put(0xC0, 8);
  sps.put(30, 8);
  sps.ue(0); // id
  sps.ue(0); // log2_max_frame_num - 4
  sps.ue(2); // POC type 2
  sps.ue(1); // one reference
  sps.put(0, 1);
  sps.ue(static_cast<uint32_t>(width_mbs - 1));
  sps.ue(static_cast<uint32_t>(height_mbs - 1));
  sps.put(1, 1); // frame_mbs_only
  sps.put(1, 1);
  sps.put(0, 1);
  sps.put(0, 1);
  sps.trailing();
  return sps;
}

TEST(RefusedStreams, CabacPictureParametersAreRefused)
{
  BitWriter pps;
  pps.ue(0);
  pps.ue(0);
  pps.put(1, 1); // entropy_coding_mode_flag
  pps.put(0, 1);
  pps.ue(0);
  pps.ue(0);
  pps.ue(0);
  pps.put(0, 3);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.put(0, 3);
  pps.trailing();
  const Decoded d = decode_units({unit(0x67, small_sps()), unit(0x68, pps)});
  ASSERT_EQ(d.codes.size(), 1u);
  EXPECT_EQ(d.codes[0], OLV_BPDEC_ERR_CABAC_ENTROPY_CODING_NOT_SUPPORTED);
}

// Copies of slices that arrive again within their picture (a repeating network path): a
// copy of a slice whose rows are filtered already is dropped, one further down is decoded
// again; the pictures stay FFmpeg's of the stream without the copies.
TEST(DuplicateSlices, CopiesLeaveThePicturesAsTheyWere)
{
  TempDir tmp;
  const fs::path s = x264_stream(tmp.path, "mandelbrot", "176x144", 4, "slices=4:keyint=2:ref=1");
  const auto clean = split_annexb(read_file(s));
  const std::vector<uint8_t> ref = ffmpeg_decode(s, tmp.path / "ref.yuv");
  std::vector<size_t> slices; // the first picture's four slices, in a row
  for (size_t i = 0; i < clean.size() && slices.size() < 4; i++)
    if ((clean[i][0] & 31) == 5)
      slices.push_back(i);
  ASSERT_EQ(slices.size(), 4u);
  ASSERT_EQ(slices[3], slices[0] + 3);
  // Orders of the first picture's slices, of two, three, two and two rows (x264 cuts at
  // rows here): after slices 0 to 2, rows 0 to 5 are filtered.
  const std::vector<int> orders[] = {
      {0, 1, 2, 0, 3}, // dropped
      {0, 1, 2, 1, 3}, // dropped
      {0, 1, 2, 2, 3}, // dropped: its first row is filtered
      {0, 2, 2, 1, 3}, // decoded again: nothing above it is complete
  };
  const bool simd = h264f_use_simd;
  for (const auto &order : orders) {
    std::vector<std::vector<uint8_t>> units(clean.begin(),
                                            clean.begin() + static_cast<long>(slices[0]));
    for (int k : order)
      units.push_back(clean[slices[size_t(k)]]);
    units.insert(units.end(), clean.begin() + static_cast<long>(slices[3] + 1), clean.end());
    for (bool use_simd : {false, true}) {
      h264f_use_simd = use_simd;
      const Decoded d = decode_units(units);
      EXPECT_EQ(d.pictures, 4);
      EXPECT_TRUE(d.yuv == ref) << "order " << ::testing::PrintToString(order)
                                << (use_simd ? " (SIMD)" : "");
    }
  }
  h264f_use_simd = simd;
}

// Slices that split macroblock rows (37 macroblocks in rows of 22), each picture's slices
// sent last first, or each sent twice: a row is complete only once a later unit fills its
// start, and a copy may begin in the row just under the filtered ones; the pictures stay
// FFmpeg's of the stream in order.
TEST(SliceOrder, RowSplittingSlicesReversedOrTwiceGiveTheSamePictures)
{
  TempDir tmp;
  const fs::path s = x264_stream(tmp.path, "testsrc2", "352x288", 8, "ref=2:slice-max-mbs=37");
  const auto clean = split_annexb(read_file(s));
  const std::vector<uint8_t> ref = ffmpeg_decode(s, tmp.path / "ref.yuv");
  std::vector<std::vector<uint8_t>> reversed, twice, picture;
  int split_pictures = 0;
  const auto flush = [&] {
    split_pictures += picture.size() > 1 ? 1 : 0;
    reversed.insert(reversed.end(), picture.rbegin(), picture.rend());
    picture.clear();
  };
  for (const auto &u : clean) {
    const int type = u[0] & 31;
    const bool slice = type == 1 || type == 5;
    if (!slice || (u.size() > 1 && (u[1] & 0x80))) // first_mb 0 starts a picture
      flush();
    if (slice)
      picture.push_back(u);
    else
      reversed.push_back(u);
    for (int copy = 0; copy < (slice ? 2 : 1); copy++)
      twice.push_back(u);
  }
  flush();
  ASSERT_EQ(split_pictures, 8) << "every picture should carry several slices";
  const bool simd = h264f_use_simd;
  for (bool use_simd : {false, true}) {
    h264f_use_simd = use_simd;
    for (const auto *units : {&reversed, &twice}) {
      const Decoded d = decode_units(*units);
      EXPECT_TRUE(d.codes.empty()) << "first code " << (d.codes.empty() ? 0 : d.codes[0]);
      EXPECT_EQ(d.pictures, 8);
      EXPECT_TRUE(d.yuv == ref) << (units == &reversed ? "reversed" : "twice")
                                << (use_simd ? " (SIMD)" : "");
    }
  }
  h264f_use_simd = simd;
}

// Damaged copies of a clean stream: bits flipped, tails cut, NAL units dropped. Each must
// decode to the end without a crash (the sanitizer builds run this too).
TEST(DamagedStreams, FiveHundredCorruptedCopiesFinish)
{
  TempDir tmp;
  const fs::path s = x264_stream(tmp.path, "mandelbrot", "176x144", 12, "keyint=6:ref=2:slices=2");
  const auto clean = split_annexb(read_file(s));
  std::mt19937 rng(41);
  int with_errors = 0;
  // Limits that just hold QCIF keep each instance small.
  Limits qcif;
  qcif.width_mbs = 11;
  qcif.mbs = 99;
  qcif.ref_bytes = 1000000;
  for (int copy = 0; copy < 500; copy++) {
    auto units = clean;
    switch (copy % 3) {
    case 0: {
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; f++) {
        auto &u = units[rng() % units.size()];
        u[rng() % u.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      break;
    }
    case 1: {
      auto &u = units[rng() % units.size()];
      u.resize(1 + rng() % u.size());
      break;
    }
    default:
      units.erase(units.begin() + static_cast<long>(rng() % units.size()));
      break;
    }
    const Decoded d = decode_units(units, qcif);
    with_errors += d.codes.empty() ? 0 : 1;
  }
  EXPECT_GT(with_errors, 100) << "damage went unnoticed too often";
}

// ---- Macroblock layers written by hand ------------------------------------------------
// Small pictures of every Baseline macroblock kind, with random modes, vectors and
// references from a fixed seed and no residual (so that the intra and inter predictions
// and the filter show alone): intra 4x4 mode prediction across macroblocks and picture
// edges, constrained intra prediction beside inter macroblocks, P_8x8ref0 beside P_8x8
// with two references. FFmpeg decodes the same bytes.

struct MbLayerCase {
  const char *name;
  bool constrained_intra;
  uint32_t seed;
};

class MbLayerStream
{
public:
  MbLayerStream(const MbLayerCase &c, int width_mbs, int height_mbs)
      : constrained_(c.constrained_intra), rng_(c.seed), w_(width_mbs), h_(height_mbs)
  {
    BitWriter sps;
    sps.put(66, 8);
    sps.put(0xC0, 8);
    sps.put(30, 8);
    sps.ue(0);
    sps.ue(0); // log2_max_frame_num - 4
    sps.ue(2); // POC type 2: output in decoding order
    sps.ue(2); // two references
    sps.put(0, 1);
    sps.ue(static_cast<uint32_t>(w_ - 1));
    sps.ue(static_cast<uint32_t>(h_ - 1));
    sps.put(1, 1); // frame_mbs_only
    sps.put(1, 1);
    sps.put(0, 1);
    sps.put(0, 1);
    sps.trailing();
    units.push_back(unit(0x67, sps));
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.put(0, 1); // CAVLC
    pps.put(0, 1);
    pps.ue(0); // one slice group
    pps.ue(0);
    pps.ue(0);
    pps.put(0, 3);
    pps.se(0); // pic_init_qp 26
    pps.se(0);
    pps.se(0);
    pps.put(1, 1); // deblocking control present
    pps.put(constrained_ ? 1 : 0, 1);
    pps.put(0, 1);
    pps.trailing();
    units.push_back(unit(0x68, pps));
  }

  // One picture in one slice; the first is the IDR picture, the rest P pictures with
  // refs active references.
  void picture(int refs)
  {
    const bool idr = pictures_ == 0;
    BitWriter w;
    w.ue(0);
    w.ue(idr ? 7 : 5);
    w.ue(0);
    w.put(static_cast<uint32_t>(pictures_ & 15), 4);
    if (idr) {
      w.ue(0); // idr_pic_id
    } else {
      w.put(1, 1); // num_ref_idx_active_override
      w.ue(static_cast<uint32_t>(refs - 1));
      w.put(0, 1); // no reordering
    }
    w.put(0, idr ? 2 : 1); // marking: sliding window
    w.se(0);               // slice_qp_delta
    w.ue(0);               // filter on
    w.se(0);
    w.se(0);
    kind_.assign(size_t(w_ * h_), Kind::None);
    modes_.assign(size_t(16 * w_ * h_), 2);
    uint32_t skips = 0;
    for (int a = 0; a < w_ * h_; a++) {
      Kind k = idr ? kIntraKinds[rng_() % 3] : kAllKinds[rng_() % 10];
      if (a == 0 && idr)
        k = Kind::Pcm; // texture for the rest to predict from
      kind_[size_t(a)] = k;
      if (k == Kind::Skip) {
        skips++;
        continue;
      }
      if (!idr) {
        w.ue(skips);
        skips = 0;
      }
      macroblock(w, a, k, idr ? 0 : 5, refs);
    }
    if (skips)
      w.ue(skips);
    w.trailing();
    units.push_back(unit(idr ? 0x65 : 0x41, w));
    pictures_++;
  }

  std::vector<std::vector<uint8_t>> units;

private:
  enum class Kind { None, Pcm, I4x4, I16x16, Skip, P16x16, P16x8, P8x16, P8x8, P8x8Ref0 };
  static constexpr Kind kIntraKinds[3] = {Kind::Pcm, Kind::I4x4, Kind::I16x16};
  // Intra 4x4 twice: its mode prediction has the most cases.
  static constexpr Kind kAllKinds[10] = {Kind::Pcm,  Kind::I4x4,    Kind::I4x4,  Kind::I16x16,
                                         Kind::Skip, Kind::P16x16,  Kind::P16x8, Kind::P8x16,
                                         Kind::P8x8, Kind::P8x8Ref0};

  static bool intra(Kind k) { return k == Kind::Pcm || k == Kind::I4x4 || k == Kind::I16x16; }

  // Whether macroblock (mx, my) is there to predict samples from.
  bool samples_of(int mx, int my) const
  {
    if (mx < 0 || my < 0 || mx >= w_ || my >= h_)
      return false;
    const Kind k = kind_[size_t(my * w_ + mx)];
    return k != Kind::None && (!constrained_ || intra(k));
  }

  // Intra 4x4 mode of the block at (gx, gy) of 4x4 blocks for mode prediction: -1 where the
  // prediction falls back to DC.
  int mode_at(int gx, int gy) const
  {
    const int mx = gx >> 2, my = gy >> 2;
    if (gx < 0 || gy < 0 || mx >= w_)
      return -1;
    const Kind k = kind_[size_t(my * w_ + mx)];
    if (k == Kind::None || (constrained_ && !intra(k)))
      return -1;
    return k == Kind::I4x4 ? modes_[size_t(16 * (my * w_ + mx) + 4 * (gy & 3) + (gx & 3))] : 2;
  }

  bool sample_block(int gx, int gy, int self) const
  {
    if (gx < 0 || gy < 0)
      return false;
    const int a = (gy >> 2) * w_ + (gx >> 2);
    return a == self || samples_of(gx >> 2, gy >> 2);
  }

  uint32_t pick(std::initializer_list<uint32_t> allowed)
  {
    return *(allowed.begin() + rng_() % allowed.size());
  }

  void macroblock(BitWriter &w, int a, Kind k, int intra_base, int refs)
  {
    const int mx = a % w_, my = a / w_;
    const bool left = samples_of(mx - 1, my), top = samples_of(mx, my - 1),
               top_left = samples_of(mx - 1, my - 1);
    switch (k) {
    case Kind::Pcm:
      w.ue(static_cast<uint32_t>(intra_base + 25));
      while (w.bit)
        w.put(0, 1);
      for (int i = 0; i < 384; i++)
        w.put(16 + rng_() % 220, 8);
      return;
    case Kind::I16x16: {
      std::vector<uint32_t> m = {2};
      if (top)
        m.push_back(0);
      if (left)
        m.push_back(1);
      if (top && left && top_left)
        m.push_back(3);
      w.ue(static_cast<uint32_t>(intra_base + 1) + m[rng_() % m.size()]); // no coefficients
      chroma_mode(w, left, top, top_left);
      w.se(0); // mb_qp_delta
      // The DC block's coefficient count, with nC from the blocks left and above: a
      // PCM macroblock counts 16, the others (none with coefficients) 0.
      const auto count = [&](int x, int y) {
        return kind_[size_t(y * w_ + x)] == Kind::Pcm ? 16 : 0;
      };
      const bool ha = mx > 0, hb = my > 0;
      const int na = ha ? count(mx - 1, my) : 0, nb = hb ? count(mx, my - 1) : 0;
      const int nc = ha && hb ? (na + nb + 1) >> 1 : ha ? na : nb;
      if (nc < 2)
        w.put(1, 1);
      else
        w.put(3, 6); // 8 <= nC: TotalCoeff 0 as 0000 11
      return;
    }
    case Kind::I4x4:
      w.ue(static_cast<uint32_t>(intra_base));
      for (int blk = 0; blk < 16; blk++) {
        const int bx = (blk & 4 ? 2 : 0) + (blk & 1), by = (blk & 8 ? 2 : 0) + ((blk >> 1) & 1);
        const int gx = 4 * mx + bx, gy = 4 * my + by;
        const bool l = sample_block(gx - 1, gy, a), t = sample_block(gx, gy - 1, a),
                   tl = sample_block(gx - 1, gy - 1, a);
        std::vector<uint32_t> m = {2};
        if (t)
          m.insert(m.end(), {0, 3, 7});
        if (l)
          m.insert(m.end(), {1, 8});
        if (t && l && tl)
          m.insert(m.end(), {4, 5, 6});
        const uint32_t mode = m[rng_() % m.size()];
        const int ma = mode_at(gx - 1, gy), mb = mode_at(gx, gy - 1);
        const uint32_t pred = ma < 0 || mb < 0 ? 2u : static_cast<uint32_t>(std::min(ma, mb));
        if (mode == pred) {
          w.put(1, 1);
        } else {
          w.put(0, 1);
          w.put(mode < pred ? mode : mode - 1, 3);
        }
        modes_[size_t(16 * a + 4 * by + bx)] = static_cast<uint8_t>(mode);
      }
      chroma_mode(w, left, top, top_left);
      w.ue(3); // coded_block_pattern 0
      return;
    default:
      break;
    }
    // Inter: partitions, references, vector differences, no coefficients.
    const auto ref = [&] {
      if (refs > 1)
        w.put(rng_() % 2, 1); // te(v) over 0..1: the inverted bit
    };
    const auto mvd = [&] {
      w.se(static_cast<int32_t>(rng_() % 17) - 8);
      w.se(static_cast<int32_t>(rng_() % 17) - 8);
    };
    switch (k) {
    case Kind::P16x16:
      w.ue(0);
      ref();
      mvd();
      break;
    case Kind::P16x8:
    case Kind::P8x16:
      w.ue(k == Kind::P16x8 ? 1 : 2);
      ref();
      ref();
      mvd();
      mvd();
      break;
    default: {
      w.ue(k == Kind::P8x8 ? 3 : 4);
      uint32_t sub[4];
      for (uint32_t &t : sub) {
        t = rng_() % 4;
        w.ue(t);
      }
      if (k == Kind::P8x8)
        for (int i = 0; i < 4; i++)
          ref();
      for (uint32_t t : sub)
        for (int i = 0; i < (t == 0 ? 1 : t == 3 ? 4 : 2); i++)
          mvd();
      break;
    }
    }
    w.ue(0); // coded_block_pattern 0
  }

  void chroma_mode(BitWriter &w, bool left, bool top, bool top_left)
  {
    std::vector<uint32_t> m = {0};
    if (left)
      m.push_back(1);
    if (top)
      m.push_back(2);
    if (left && top && top_left)
      m.push_back(3);
    w.ue(m[rng_() % m.size()]);
  }

  bool constrained_;
  std::mt19937 rng_;
  int w_, h_;
  int pictures_ = 0;
  std::vector<Kind> kind_;
  std::vector<uint8_t> modes_;
};

class MbLayers : public ::testing::TestWithParam<MbLayerCase>
{
};

TEST_P(MbLayers, DecodeLikeFfmpeg)
{
  const MbLayerCase &c = GetParam();
  MbLayerStream s(c, 8, 6);
  const int pictures = 12;
  for (int i = 0; i < pictures; i++)
    s.picture(i < 2 ? 1 : 2);
  TempDir tmp;
  const fs::path stream = tmp.path / "mb.264";
  {
    std::ofstream out(stream, std::ios::binary);
    for (const auto &u : s.units) {
      out.write("\0\0\0\1", 4);
      out.write(reinterpret_cast<const char *>(u.data()), static_cast<std::streamsize>(u.size()));
    }
  }
  const std::vector<uint8_t> ref = ffmpeg_decode(stream, tmp.path / "ref.yuv");
  ASSERT_EQ(ref.size(), size_t(pictures) * 128 * 96 * 3 / 2) << "FFmpeg refused the stream";
  expect_like(ref, stream, pictures);
}

const MbLayerCase kMbLayerCases[] = {
    {"Unconstrained", false, 7},
    {"UnconstrainedOtherSeed", false, 1234},
    {"ConstrainedIntra", true, 7},
    {"ConstrainedIntraOtherSeed", true, 99},
};

INSTANTIATE_TEST_SUITE_P(HandWritten, MbLayers, ::testing::ValuesIn(kMbLayerCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
