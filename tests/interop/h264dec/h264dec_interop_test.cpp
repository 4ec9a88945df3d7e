// Streams made by FFmpeg's libx264 and by libopenh264 decode to exactly the pictures
// FFmpeg's own decoder gives.
#include "h264f_decoder.h"

#include "bitwriter.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Owns one scratch directory for the life of the object and deletes it with its contents at the
// end. A copy would carry the same path and delete the directory a second time, so keep one object
// per directory and pass its path on.
struct TempDir {
  fs::path path;
  TempDir()
  {
    char tmpl[] = "/tmp/h264dec-interop-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, so the template has to be a writable
    // array and not a string literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_file(const fs::path &p)
{
  // A file that cannot be opened reads as an empty vector, so a missing output shows up later as a
  // size mismatch and not as an error here.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string &cmd)
{
  // Returns the raw wait status of std::system, not an exit code. Callers compare it with 0, which
  // means that the shell ran the command and it succeeded. Both output streams are dropped, so a
  // failed test shows no message from the command itself.
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Pictures as FFmpeg decodes them, cropped I420, one thread.
std::vector<uint8_t> ffmpeg_decode(const fs::path &in, const fs::path &out)
{
  const int rc = run("ffmpeg -hide_banner -nostdin -y -threads 1 -i " + in.string() +
                     " -f rawvideo -pix_fmt yuv420p " + out.string());
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. After
  // a failure the function still returns whatever the output file holds.
  EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << in;
  return read_file(out);
}

// What one decoder run produced. collect() fills the pictures and the per-frame counters through
// the context pointer; our_decode() counts the units that the decoder refused.
struct Decoded {
  std::vector<uint8_t> yuv;
  int frames = 0;
  int out_of_sync = 0;
  int failed_units = 0;
  int long_term = 0;
};

void collect(void *context, const H264fFrameComplete *f)
{
  auto *d = static_cast<Decoded *>(context);
  // The cropped size is what FFmpeg writes, so the bytes can be compared directly. A 320x180
  // picture is coded as 192 rows (12 macroblocks), the crop values remove 12, and h is 180.
  const int w = f->width - f->crop_left - f->crop_right;
  const int h = f->height - f->crop_top - f->crop_bottom;
  for (int y = 0; y < h; y++) {
    // Rows are copied one at a time because the stride may be larger than the cropped width.
    const uint8_t *row = f->y + (f->crop_top + y) * f->stride + f->crop_left;
    d->yuv.insert(d->yuv.end(), row, row + w);
  }
  // Cb goes before Cr, which gives I420 order. Offsets in luma samples are halved for 4:2:0
  // chroma, and the plane size is rounded up in the same way as frame_bytes in expect_identical().
  for (const uint8_t *plane : {f->cb, f->cr})
    for (int y = 0; y < (h + 1) / 2; y++) {
      const uint8_t *row = plane + (f->crop_top / 2 + y) * f->chroma_stride + f->crop_left / 2;
      d->yuv.insert(d->yuv.end(), row, row + (w + 1) / 2);
    }
  d->frames++;
  if (!f->in_sync)
    d->out_of_sync++;
  if (f->long_term)
    d->long_term++;
}

// Cuts an Annex B byte stream into NAL units and feeds them one by one, in stream order, to a
// fresh decoder. The stream is taken by value: the units point into this copy, which lives until
// the decoder is destroyed.
Decoded our_decode(std::vector<uint8_t> stream)
{
  Decoded out;
  H264fDecoderParams params = {};
  // These bounds equal the largest picture among the cases in this file, 1280x720.
  params.max_width = 1280;
  params.max_height = 720;
  params.context = &out;
  params.report_frame_complete_cb = collect;
  H264fDecoder *dec = rux_h264_dec_create(&params);
  EXPECT_NE(dec, nullptr);
  if (!dec)
    return out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < stream.size(); i++)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's own step this moves past the three bytes 0, 0, 1 just matched.
      i += 2;
    }
  for (size_t k = 0; k < starts.size(); k++) {
    // The unit ends before the next three-byte start code. Dropping trailing zeros also removes
    // the first byte of a four-byte start code: with 0 0 0 1 at offset 20 the next unit starts at
    // 24, end begins as 21 and falls to 20. H.264 does not let a NAL unit end in a zero byte, so
    // no payload is lost.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0)
      end--;
    H264fNalUnit nal = {stream.data() + starts[k], static_cast<int32_t>(end - starts[k])};
    int32_t ok = 0;
    // A refused unit is counted and the loop goes on, so one bad unit does not hide how the
    // decoder treats the rest.
    if (!rux_h264_dec_decode_nal(dec, &nal, &ok))
      out.failed_units++;
  }
  rux_h264_dec_destroy(dec);
  return out;
}

// Decodes the file once with FFmpeg and twice with our decoder, and reports differences as
// non-fatal failures. The result of the SIMD run is returned, so that callers can check its
// counters or reuse its pictures as a reference.
Decoded expect_identical(const fs::path &stream, int width, int height, int frames)
{
  TempDir tmp;
  const std::vector<uint8_t> ref = ffmpeg_decode(stream, tmp.path / "ref.yuv");
  // The scalar kernels first, then the SIMD ones: both must give FFmpeg's pictures.
  h264f_use_simd = false;
  const Decoded scalar = our_decode(read_file(stream));
  // The switch is a global and stays on after this function. A test that wants the scalar path has
  // to set it itself before it decodes.
  h264f_use_simd = true;
  const Decoded ours = our_decode(read_file(stream));
  EXPECT_TRUE(scalar.yuv == ours.yuv) << "the scalar and SIMD paths differ";
  // Chroma is rounded up for odd sizes. For 320x180 this is 57600 + 2 * 160 * 90 = 86400 bytes.
  const size_t frame_bytes =
      size_t(width) * height + 2 * size_t((width + 1) / 2) * ((height + 1) / 2);
  EXPECT_EQ(ref.size(), frame_bytes * frames) << "FFmpeg gave another frame count";
  EXPECT_EQ(ours.failed_units, 0);
  EXPECT_EQ(ours.out_of_sync, 0);
  EXPECT_EQ(ours.frames, frames);
  // The frame loop below walks both buffers with the same offsets, so buffers of different sizes
  // must not reach it.
  if (ours.yuv.size() != ref.size()) {
    ADD_FAILURE() << "picture data sizes differ";
    return ours;
  }
  for (int i = 0; i < frames; i++) {
    // Comparing frame by frame names the first wrong picture. The loop stops there because later
    // pictures may predict from it and would differ as a consequence.
    const bool same = std::equal(ref.begin() + i * frame_bytes, ref.begin() + (i + 1) * frame_bytes,
                                 ours.yuv.begin() + i * frame_bytes);
    if (!same) {
      ADD_FAILURE() << "frame " << i << " differs from FFmpeg's";
      break;
    }
  }
  return ours;
}

// One stream for libx264. The source is a bare lavfi name, since the test appends "=size=..." to
// it. The params are colon-separated x264 options placed inside single quotes on a shell command
// line, so they must not contain a quote themselves.
struct X264Case {
  const char *name;
  const char *source;
  int width, height, frames;
  const char *params;
};

class X264Streams : public ::testing::TestWithParam<X264Case>
{
};

TEST_P(X264Streams, DecodeLikeFfmpeg)
{
  const X264Case &c = GetParam();
  TempDir tmp;
  const fs::path stream = tmp.path / "in.264";
  const std::string cmd = "ffmpeg -hide_banner -nostdin -y -f lavfi -i " + std::string(c.source) +
                          "=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                          ":rate=25 -frames:v " + std::to_string(c.frames) +
                          " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -threads 1 "
                          "-x264-params '" +
                          c.params + "' " + stream.string();
  ASSERT_EQ(run(cmd), 0) << cmd;
  expect_identical(stream, c.width, c.height, c.frames);
}

// The first field becomes part of the gtest name, so it must be unique in the table and made of
// letters, digits and underscores. Several sizes are not whole macroblocks, to exercise cropping:
// 200x120 is 12.5 by 7.5 macroblocks, so 8 columns and 8 rows are cut away.
const X264Case kX264Cases[] = {
    {"qcif_one_ref", "testsrc2", 176, 144, 30, "ref=1"},
    {"cif_four_refs_long_idr_period", "testsrc2", 352, 288, 40, "ref=4:keyint=250:partitions=all"},
    {"height_not_multiple_of_16_slices", "testsrc2", 320, 180, 30, "ref=3:slices=4"},
    {"size_limited_slices_offsets", "mandelbrot", 640, 360, 12,
     "ref=2:slice-max-size=900:deblock=-2,2"},
    {"idr_every_8_constrained_intra_chroma_offset", "testsrc2", 352, 288, 30,
     "keyint=8:min-keyint=8:constrained-intra=1:chroma-qp-offset=5"},
    // The extremes of chroma_qp_index_offset (x264 writes -12 and 12 for these); at QP 44
    // the chroma index passes 51 and is held there.
    {"chroma_offset_minus_12", "mandelbrot", 176, 144, 10, "chroma-qp-offset=-10:ref=2"},
    {"chroma_offset_12_coarse", "mandelbrot", 176, 144, 10,
     "chroma-qp-offset=12:qp=44:psy=0:ref=2"},
    {"fine_quantiser_sub_partitions", "mandelbrot", 96, 64, 20, "qp=10:partitions=all:ref=3"},
    {"no_deblocking_odd_width", "testsrc2", 200, 120, 20, "no-deblock=1:ref=2:partitions=all"},
    {"sixteen_refs", "testsrc2", 160, 96, 40, "ref=16:partitions=all:me=umh"},
    {"720p", "testsrc2", 1280, 720, 6, "ref=3"},
};

INSTANTIATE_TEST_SUITE_P(Libx264, X264Streams, ::testing::ValuesIn(kX264Cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct OpenH264Case {
  const char *name;
  int width, height, frames;
  int slices; // fixed slice count, 0 for size-limited slices
  int refs;
  int idr_period; // 0: only the first picture
  bool long_term;
  int temporal_layers = 1; // above 1: non-reference pictures that repeat frame_num
};

class OpenH264Streams : public ::testing::TestWithParam<OpenH264Case>
{
};

// FFmpeg makes the raw pictures, libopenh264 codes them in this process, and the resulting stream
// goes to a file because FFmpeg has to read it too. Where a case exists for a special feature, the
// test also checks that the stream really contains it.
TEST_P(OpenH264Streams, DecodeLikeFfmpeg)
{
  const OpenH264Case &c = GetParam();
  TempDir tmp;
  const fs::path raw = tmp.path / "src.yuv";
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" +
                std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=25 -frames:v " +
                std::to_string(c.frames) + " -f rawvideo -pix_fmt yuv420p " + raw.string()),
            0);
  const std::vector<uint8_t> src = read_file(raw);

  ISVCEncoder *enc = nullptr;
  ASSERT_EQ(WelsCreateSVCEncoder(&enc), 0);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = c.width;
  p.iPicHeight = c.height;
  p.iTargetBitrate = 400000;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = 25;
  p.iTemporalLayerNum = c.temporal_layers;
  p.iSpatialLayerNum = 1;
  // 0 selects CAVLC; the Baseline profile set below has no CABAC.
  p.iEntropyCodingModeFlag = 0;
  p.uiIntraPeriod = c.idr_period;
  p.iNumRefFrame = c.refs;
  p.bEnableLongTermReference = c.long_term;
  p.iMultipleThreadIdc = 1;
  // A skipped picture would be absent from the stream, and expect_identical() requires exactly
  // c.frames pictures.
  p.bEnableFrameSkip = false;
  SSpatialLayerConfig &l = p.sSpatialLayers[0];
  l.iVideoWidth = c.width;
  l.iVideoHeight = c.height;
  l.fFrameRate = 25;
  l.iSpatialBitrate = 400000;
  l.uiProfileIdc = PRO_BASELINE;
  if (c.slices > 0) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = c.slices;
  } else {
    // Slices end when they reach a byte limit, so their number depends on the content. The NAL
    // size limit is set to the same 600 bytes as the slice constraint.
    l.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    l.sSliceArgument.uiSliceSizeConstraint = 600;
    p.uiMaxNalSize = 600;
  }
  ASSERT_EQ(enc->InitializeExt(&p), 0);
  int fmt = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);

  std::vector<uint8_t> stream;
  // Exact for even widths and heights, which all cases in the table have. For 352x288 it is 152064
  // bytes.
  const size_t frame_bytes = size_t(c.width) * c.height * 3 / 2;
  for (int i = 0; i < c.frames; i++) {
    SSourcePicture pic = {};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = c.width;
    pic.iPicHeight = c.height;
    pic.iStride[0] = c.width;
    pic.iStride[1] = pic.iStride[2] = c.width / 2;
    // The planes lie one after another without padding: for 352x288, Cb starts at 101376 and Cr at
    // 126720. The const_cast is there because the encoder's structure takes non-const pointers.
    uint8_t *base = const_cast<uint8_t *>(src.data()) + i * frame_bytes;
    pic.pData[0] = base;
    pic.pData[1] = base + c.width * c.height;
    pic.pData[2] = pic.pData[1] + c.width * c.height / 4;
    // Milliseconds: 40 per picture is the 25 fps given to the encoder above.
    pic.uiTimeStamp = i * 40;
    SFrameBSInfo info = {};
    ASSERT_EQ(enc->EncodeFrame(&pic, &info), 0);
    // The NAL units of a layer lie back to back in pBsBuf, start codes included, so the sum of
    // their lengths is the size to copy. The buffer belongs to the encoder, hence the copy before
    // the next EncodeFrame.
    for (int layer = 0; layer < info.iLayerNum; layer++) {
      const SLayerBSInfo &li = info.sLayerInfo[layer];
      int size = 0;
      for (int n = 0; n < li.iNalCount; n++)
        size += li.pNalLengthInByte[n];
      stream.insert(stream.end(), li.pBsBuf, li.pBsBuf + size);
    }
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);

  // Counts units of type 1 (non-IDR slice) whose nal_ref_idc bits are zero: a header byte of 0x01
  // counts, 0x41 does not. Without such units the case would pass and show nothing about
  // non-reference pictures.
  if (c.temporal_layers > 1) {
    int non_reference = 0;
    for (size_t i = 0; i + 3 < stream.size(); i++)
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
          (stream[i + 3] & 0x1f) == 1 && (stream[i + 3] & 0x60) == 0)
        non_reference++;
    EXPECT_GT(non_reference, 0) << "the stream was meant to carry non-reference pictures";
  }
  const fs::path file = tmp.path / "in.264";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before FFmpeg opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char *>(stream.data()), stream.size());
  const Decoded ours = expect_identical(file, c.width, c.height, c.frames);
  if (c.long_term) {
    EXPECT_GT(ours.long_term, 0) << "the stream was meant to carry long-term references";
  }
}

const OpenH264Case kOpenH264Cases[] = {
    {"cif_four_slices_three_refs", 352, 288, 30, 4, 3, 0, false},
    {"size_limited_slices", 320, 240, 20, 0, 2, 0, false},
    {"idr_period_and_long_term_refs", 352, 288, 40, 1, 4, 16, true},
    {"height_not_multiple_of_16", 320, 200, 20, 2, 2, 0, false},
    {"temporal_layers", 176, 144, 32, 1, 1, 0, false, 3},
};

INSTANTIATE_TEST_SUITE_P(Libopenh264, OpenH264Streams, ::testing::ValuesIn(kOpenH264Cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace
{

// The command-line tool: exit status and output.
class Tool : public ::testing::Test
{
protected:
  TempDir tmp;
  std::string bin;
  void SetUp() override
  {
    // The variable names the directory of the built tools; without it the tool is looked for in
    // the current directory. The fatal assertion below keeps the test body from running when the
    // tool is absent.
    const char *dir = std::getenv("KEZ_BIN_DIR");
    bin = std::string(dir ? dir : ".") + "/h264dec-raw";
    ASSERT_TRUE(fs::exists(bin)) << bin;
  }
  // Exit status, or -1 when the tool did not exit normally or a sanitizer stopped it.
  int decode(const fs::path &in, const fs::path &out)
  {
    // The sanitizers get exit codes of their own, 99 and 98, apart from the 0, 1 and 2 that the
    // tests expect of the tool. UBSan needs halt_on_error, since by default it reports and carries
    // on.
    const std::string cmd = "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=halt_on_error=1:exitcode=98 " +
                            bin + " " + in.string() + " " + out.string() + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    // std::system sees the shell's status. When a signal kills the tool, the shell usually exits
    // with 128 plus the signal number, such as 139 for a segmentation fault, so the limit of 98
    // catches that case as well.
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) >= 98)
      return -1;
    return WEXITSTATUS(rc);
  }
  // Two slices per picture and a height of 7.5 macroblocks, so the tool has to join slices and
  // crop to match FFmpeg.
  fs::path make_stream()
  {
    const fs::path s = tmp.path / "in.264";
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=176x120:rate=25 "
                  "-frames:v 20 -c:v libx264 -profile:v baseline -pix_fmt yuv420p "
                  "-x264-params ref=2:slices=2 " +
                  s.string()),
              0);
    return s;
  }
};

TEST_F(Tool, DecodesACleanStreamLikeFfmpeg)
{
  const fs::path s = make_stream();
  ASSERT_EQ(decode(s, tmp.path / "out.yuv"), 0);
  EXPECT_TRUE(read_file(tmp.path / "out.yuv") == ffmpeg_decode(s, tmp.path / "ref.yuv"));
}

TEST_F(Tool, DamagedStreamsFailWithoutCrashing)
{
  const fs::path s = make_stream();
  std::vector<uint8_t> bytes = read_file(s);
  const std::vector<uint8_t> clean = bytes;
  // XOR with a nonzero constant changes each of the 40 bytes, so the damage is certain whatever
  // the encoder wrote there.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 40 && i < bytes.size(); i++)
    bytes[i] ^= 0x5A;
  const fs::path bad = tmp.path / "bad.264";
  std::ofstream(bad, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  EXPECT_EQ(decode(bad, tmp.path / "bad.yuv"), 1);

  // The cut may fall inside a unit or between two, so both success and a reported error are
  // accepted; -1 from decode() is what fails.
  const fs::path cut = tmp.path / "cut.264";
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char *>(clean.data()), clean.size() / 3);
  const int rc = decode(cut, tmp.path / "cut.yuv");
  EXPECT_GE(rc, 0) << "no crash";

  const fs::path noise = tmp.path / "noise.264";
  std::vector<uint8_t> n(5000);
  // The bytes come from a fixed formula and not a random source, so each run feeds the tool the
  // same noise.
  for (size_t i = 0; i < n.size(); i++)
    n[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  std::ofstream(noise, std::ios::binary).write(reinterpret_cast<const char *>(n.data()), n.size());
  EXPECT_EQ(decode(noise, tmp.path / "noise.yuv"), 1);
  EXPECT_EQ(decode(tmp.path / "missing.264", tmp.path / "x.yuv"), 2);
}

} // namespace

namespace
{

// One NAL unit with its Annex B start code.
std::vector<uint8_t> nal(uint8_t header, const BitWriter &w)
{
  // The header byte holds nal_ref_idc and the unit type: 0x67 is a sequence parameter set (7),
  // 0x68 a picture parameter set (8) and 0x65 an IDR slice (5), each with nal_ref_idc 3.
  std::vector<uint8_t> out = {0, 0, 0, 1, header};
  const std::vector<uint8_t> body = w.escaped();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Baseline sequence parameters of a picture two macroblocks wide and one high.
BitWriter two_mb_sps()
{
  BitWriter sps;
  sps.put(66, 8);
  sps.put(0xC0, 8);
  sps.put(30, 8);
  sps.ue(0);
  // log2_max_frame_num_minus4 is 0, so frame_num takes 4 bits. The hand-made slice headers write
  // it with put(0, 4) and must change together with this value.
  sps.ue(0);
  // Picture order count type 2 derives the output order from frame_num, so the slice headers carry
  // no order count fields.
  sps.ue(2);
  sps.ue(1);
  sps.put(0, 1);
  sps.ue(1); // two macroblocks wide
  sps.ue(0); // one high
  sps.put(1, 1);
  sps.put(1, 1);
  sps.put(0, 1);
  sps.put(0, 1);
  sps.trailing();
  return sps;
}

// Picture parameters with the deblocking control present in every slice header.
BitWriter deblock_control_pps()
{
  BitWriter pps;
  pps.ue(0);
  pps.ue(0);
  pps.put(0, 2);
  pps.ue(0);
  pps.ue(0);
  pps.ue(0);
  pps.put(0, 3);
  // pic_init_qp_minus26 is 0, so slices start from 26. The slice_qp_delta of 14 in the tests below
  // gives 26 + 14 = 40.
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.put(1, 1); // deblocking control present
  pps.put(0, 2);
  pps.trailing();
  return pps;
}

// The file is closed when the function returns, so the path it gives back can be handed straight
// to a decoder.
fs::path write_stream(const fs::path &file, std::initializer_list<std::vector<uint8_t>> nals)
{
  std::ofstream out(file, std::ios::binary);
  for (const auto &n : nals)
    out.write(reinterpret_cast<const char *>(n.data()), n.size());
  return file;
}

// Syntax that the encoders above never write, built by hand: an I_PCM macroblock beside an
// Intra_16x16 one predicting from it, filtered across their shared edge.
TEST(HandMadeStreams, PcmBesideIntra16x16)
{
  BitWriter slice;
  slice.ue(0);
  slice.ue(7);
  slice.ue(0);
  slice.put(0, 4);
  slice.ue(0); // idr_pic_id
  slice.put(0, 2);
  slice.se(14); // QP 40
  slice.ue(0);
  slice.se(0);
  slice.se(0);
  slice.ue(25); // I_PCM
  // PCM samples start on a byte boundary, and the gap is filled with zero bits. The NAL header is
  // one whole byte, so aligning within this writer aligns within the unit too.
  while (slice.bit)
    slice.put(0, 1);
  // Luma values run from 60 to 149 and vary from row to row. Horizontal prediction copies the last
  // column: row 0 ends in sample 15, which is 75, and row 1 in sample 31, which is 127, so a wrong
  // row shows.
  for (int i = 0; i < 256; i++)
    slice.put(static_cast<uint32_t>(60 + ((i * 37) % 90)), 8);
  // 64 samples of Cb followed by 64 of Cr.
  for (int i = 0; i < 128; i++)
    slice.put(static_cast<uint32_t>(100 + ((i * 13) % 50)), 8);
  slice.ue(2);     // Intra_16x16, horizontal, no coded residual
  slice.ue(1);     // chroma horizontal
  // A delta of 0 keeps QP 40, which the PCM macroblock leaves unchanged for its successor. The
  // deblocking filter, however, counts a PCM macroblock as QP 0, so the shared edge is filtered
  // with (0 + 40 + 1) >> 1 = 20.
  slice.se(0);     // mb_qp_delta
  // nC is 16 because a PCM macroblock counts as 16 coefficients per block and there is no
  // neighbour above. From nC 8 upwards coeff_token is a fixed 6-bit code, and 000011 means no
  // coefficients.
  slice.put(3, 6); // DC coeff_token, nC 16: no coefficients
  slice.trailing();

  TempDir tmp;
  const fs::path file =
      write_stream(tmp.path / "pcm.264",
                   {nal(0x67, two_mb_sps()), nal(0x68, deblock_control_pps()), nal(0x65, slice)});
  expect_identical(file, 32, 16, 1);
}

// Two slices of one picture: the first switches deblocking off, the second filters the
// edge they share with the first slice's true quantiser.
TEST(HandMadeStreams, FilterOffSliceBesideFilteringSlice)
{
  // Builds a slice holding one Intra_16x16 macroblock. idc is disable_deblocking_filter_idc: 1
  // turns the filter off, 0 filters all edges, slice borders included.
  auto slice = [](int first_mb, int idc, bool dc_level) {
    BitWriter w;
    w.ue(first_mb);
    w.ue(7);
    w.ue(0);
    w.put(0, 4);
    w.ue(0);
    w.put(0, 2);
    w.se(14); // QP 40
    w.ue(idc);
    // The two filter offsets are in the slice header only when the filter is not switched off;
    // writing them for idc 1 would shift the bits that follow.
    if (idc != 1) {
      w.se(0);
      w.se(0);
    }
    w.ue(3); // Intra_16x16 DC, no coded AC or chroma
    w.ue(0);
    w.se(0);
    // The other slice is unavailable for prediction, so both macroblocks predict a flat 128. At QP
    // 40 a DC level of 1 adds (256 + 32) >> 6 = 4, making the first one 132, and this gives the
    // shared edge a step to filter.
    if (dc_level) {
      w.put(1, 2); // one trailing +1 ...
      w.put(0, 1);
      w.put(1, 1); // ... with no zeros before it
    } else {
      w.put(1, 1);
    }
    w.trailing();
    return w;
  };
  TempDir tmp;
  const fs::path file = write_stream(tmp.path / "slices.264",
                                     {nal(0x67, two_mb_sps()), nal(0x68, deblock_control_pps()),
                                      nal(0x65, slice(0, 1, true)), nal(0x65, slice(1, 0, false))});
  expect_identical(file, 32, 16, 1);
}

// Slices that split macroblock rows, each picture's slices sent last first (arbitrary slice
// order), or each sent twice: rows complete only when a later unit fills them, and the
// pictures are still FFmpeg's pictures of the stream in order.
TEST(SliceOrder, SlicesInReverseOrderOrTwiceGiveTheSamePictures)
{
  TempDir tmp;
  const fs::path stream = tmp.path / "in.264";
  // CIF has 22 macroblocks per row, so slices of 37 end inside a row: the second starts at
  // macroblock 37, which is column 15 of row 1.
  ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=352x288:rate=25 "
                "-frames:v 12 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -threads 1 "
                "-x264-params ref=2:slice-max-mbs=37 " +
                stream.string()),
            0);
  const std::vector<uint8_t> bytes = read_file(stream);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < bytes.size(); i++)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  // Units in stream order; a picture's slices are gathered and written out reversed.
  std::vector<uint8_t> reordered;
  std::vector<std::vector<uint8_t>> picture;
  int reversed_pictures = 0;
  // Writes the gathered slices last first and empties the list. With an empty list it does
  // nothing, so it may be called before every unit that is not a slice.
  auto flush = [&] {
    if (picture.size() > 1)
      reversed_pictures++;
    for (auto it = picture.rbegin(); it != picture.rend(); ++it)
      reordered.insert(reordered.end(), it->begin(), it->end());
    picture.clear();
  };
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
    while (end > starts[k] && bytes[end - 1] == 0)
      end--;
    std::vector<uint8_t> unit = {0, 0, 0, 1};
    unit.insert(unit.end(), bytes.begin() + starts[k], bytes.begin() + end);
    const int type = bytes[starts[k]] & 31;
    const bool slice = type == 1 || type == 5;
    // Flushing comes before the new unit is stored, so parameter sets and the next picture stay
    // behind the slices that preceded them. The top bit test works because first_mb is an
    // Exp-Golomb code right after the header, and 0 is the single bit 1.
    if (!slice || (bytes[starts[k] + 1] & 0x80)) // a first_mb of 0 starts a picture
      flush();
    if (slice)
      picture.push_back(unit);
    else
      reordered.insert(reordered.end(), unit.begin(), unit.end());
  }
  // The last picture has no unit after it to trigger the flush.
  flush();
  ASSERT_GT(reversed_pictures, 10) << "the stream should carry several slices per picture";
  // Every slice twice in a row, as a network may deliver it: the copy brings nothing new.
  std::vector<uint8_t> doubled;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
    while (end > starts[k] && bytes[end - 1] == 0)
      end--;
    const int type = bytes[starts[k]] & 31;
    // Types 1 and 5 are slices and go in twice; parameter sets and other units go in once.
    for (int copy = 0; copy < (type == 1 || type == 5 ? 2 : 1); copy++) {
      doubled.insert(doubled.end(), {0, 0, 0, 1});
      doubled.insert(doubled.end(), bytes.begin() + starts[k], bytes.begin() + end);
    }
  }
  // This run ties the pictures to FFmpeg's. The reordered and doubled streams are then compared
  // with its result and are not given to FFmpeg.
  const Decoded in_order = expect_identical(stream, 352, 288, 12);
  for (bool simd : {false, true}) {
    h264f_use_simd = simd;
    const Decoded reversed = our_decode(reordered);
    EXPECT_EQ(reversed.frames, 12);
    EXPECT_TRUE(reversed.yuv == in_order.yuv) << (simd ? "SIMD" : "scalar") << " path";
    const Decoded twice = our_decode(doubled);
    EXPECT_EQ(twice.frames, 12);
    EXPECT_TRUE(twice.yuv == in_order.yuv) << (simd ? "SIMD" : "scalar") << " path, slices twice";
  }
  h264f_use_simd = true;
}

} // namespace
