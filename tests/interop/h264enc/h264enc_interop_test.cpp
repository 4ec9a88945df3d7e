// Streams of the encoder core, made by h264enc-raw, decode in FFmpeg, in our decoder and
// in libopenh264's decoder to exactly the encoder's own reconstruction; the parameter
// sets and NAL headers say what the options asked for; slices keep their size limit.
#include "h264f_bitreader.h"
#include "h264f_decoder.h"
#include "h264f_enc.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// The destructor removes the whole tree, also when a failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir()
  {
    // A writable array, because mkdtemp puts the final name over the X characters.
    char tmpl[] = "/tmp/h264enc-interop-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened gives an empty vector, not an error, so callers check the size.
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

// The result depends on the second argument. Without output it is the raw status from std::system,
// good only for a comparison with 0; with output it is the command's exit code, or -1 if the
// command could not be started or did not exit normally.
int run(const std::string &cmd, std::string *output = nullptr)
{
  if (!output)
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    output->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Size of one I420 picture, with chroma halved in both directions: 176x144 gives 25344 + 2 * 6336
// = 38016 bytes.
size_t frame_bytes(int w, int h)
{
  return size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
}

// A smoothly shaded background panning by (2, 1) samples a frame, a moving checkered
// square and a little noise.
std::vector<uint8_t> moving_scene(int w, int h, int frames)
{
  std::vector<uint8_t> out;
  out.reserve(frame_bytes(w, h) * frames);
  // A fixed seed makes the noise, and so the whole scene, the same in each run. Its values go from
  // -2 to 2.
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % 5) - 2;
  };
  // A triangle wave around zero for t >= 0: with period 160 and amplitude 80 it falls from 40 at t
  // = 0 to -40 at t = 80 and is back at 40 at t = 160.
  auto tri = [](int t, int period, int amp) {
    const int m = t % period;
    return amp * std::abs(m - period / 2) / (period / 2) - amp / 2;
  };
  for (int f = 0; f < frames; f++) {
    // The square is 64 samples wide, moves by (5, 3) a frame and wraps before it leaves the
    // picture. Width and height must both be above 64, or the remainder has no valid divisor.
    const int sx = (40 + 5 * f) % (w - 64), sy = (30 + 3 * f) % (h - 64);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const int bx = x + 2 * f, by = y + f;
        int v = 128 + tri(bx, 160, 80) + tri(by, 120, 60);
        if (x >= sx && x < sx + 64 && y >= sy && y < sy + 64)
          v = (((x - sx) / 8 + (y - sy) / 8) % 2) ? 200 : 40;
        v += noise();
        out.push_back(static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)));
      }
    for (int c = 0; c < 2; c++)
      for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
          // Chroma coordinates are doubled to luma scale before the pan is added, so colour moves
          // together with the brightness. Cb varies across the picture and Cr down it.
          const int bx = 2 * x + 2 * f, by = 2 * y + f;
          const int v = 128 + (c ? tri(by, 140, 50) : tri(bx, 200, 60));
          out.push_back(static_cast<uint8_t>(v));
        }
  }
  return out;
}

// A second kind of content, with sharp synthetic shapes and noise that changes from frame to
// frame, which is hard to predict. If ffmpeg fails, the caller's size check stops the test.
std::vector<uint8_t> testsrc(const fs::path &dir, int w, int h, int frames)
{
  const fs::path p = dir / "testsrc.yuv";
  const std::string cmd =
      "ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) + ":rate=30,noise=alls=12:allf=t -frames:v " + std::to_string(frames) +
      " -f rawvideo -pix_fmt yuv420p " + p.string();
  EXPECT_EQ(run(cmd), 0) << cmd;
  return read_file(p);
}

struct Nal {
  std::vector<uint8_t> bytes; // without start code, escaped
  int type, ref_idc;
};

// Cuts an Annex B stream at its 00 00 01 start codes, whether written with three or four bytes,
// and keeps the emulation-prevention bytes.
std::vector<Nal> split(const std::vector<uint8_t> &s)
{
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Nal> out;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // A four-byte start code leaves its first zero at the end of the unit before it. A NAL unit
    // never ends in a zero byte, so trimming zeros can't remove content.
    while (end > starts[k] && s[end - 1] == 0)
      end--;
    Nal n;
    n.bytes.assign(s.begin() + starts[k], s.begin() + end);
    n.type = n.bytes.empty() ? -1 : n.bytes[0] & 31;
    n.ref_idc = n.bytes.empty() ? -1 : (n.bytes[0] >> 5) & 3;
    out.push_back(std::move(n));
  }
  return out;
}

// What a decoder gave back: cropped I420 pictures one after the other, laid out like the encoder's
// reconstruction file so that the two compare byte for byte.
struct Decoded {
  std::vector<uint8_t> yuv;
  int frames = 0;
  int failed_units = 0;
};

// Copies the visible part of a picture row by row, since the stride may be larger than the width.
// Crop values are in luma samples and are halved for chroma.
void collect(void *context, const H264fFrameComplete *f)
{
  auto *d = static_cast<Decoded *>(context);
  const int w = f->width - f->crop_left - f->crop_right;
  const int h = f->height - f->crop_top - f->crop_bottom;
  for (int y = 0; y < h; y++) {
    const uint8_t *row = f->y + (f->crop_top + y) * f->stride + f->crop_left;
    d->yuv.insert(d->yuv.end(), row, row + w);
  }
  for (const uint8_t *plane : {f->cb, f->cr})
    for (int y = 0; y < h / 2; y++) {
      const uint8_t *row = plane + (f->crop_top / 2 + y) * f->chroma_stride + f->crop_left / 2;
      d->yuv.insert(d->yuv.end(), row, row + w / 2);
    }
  d->frames++;
}

Decoded our_decode(const std::vector<uint8_t> &stream)
{
  Decoded out;
  H264fDecoderParams params = {};
  // 1088 and not 1080: the coded height is a multiple of 16, and the largest case has 68
  // macroblock rows.
  params.max_width = 1920;
  params.max_height = 1088;
  params.context = &out;
  params.report_frame_complete_cb = collect;
  H264fDecoder *dec = rux_h264_dec_create(&params);
  EXPECT_NE(dec, nullptr);
  if (!dec)
    return out;
  // The vector returned by split lives until the loop ends, so the pointers handed to the decoder
  // stay valid during each call. A refused unit is counted and decoding goes on, which lets the
  // test report the total.
  for (Nal &n : split(stream)) {
    H264fNalUnit nal = {n.bytes.data(), static_cast<int32_t>(n.bytes.size())};
    int32_t ok = 0;
    if (!rux_h264_dec_decode_nal(dec, &nal, &ok))
      out.failed_units++;
  }
  rux_h264_dec_destroy(dec);
  return out;
}

Decoded openh264_decode(const std::vector<uint8_t> &stream)
{
  Decoded out;
  ISVCDecoder *dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) {
    ADD_FAILURE() << "no openh264 decoder";
    return out;
  }
  SDecodingParam p = {};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  dec->Initialize(&p);
  auto take = [&](uint8_t **planes, const SBufferInfo &info) {
    // A status of 1 means that the call delivered a picture; otherwise the planes hold nothing to
    // copy.
    if (info.iBufferStatus != 1)
      return;
    const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
    // The decoder gives two strides, the first for luma and the second for both chroma planes.
    const int *stride = info.UsrData.sSystemBuffer.iStride;
    for (int y = 0; y < h; y++)
      out.yuv.insert(out.yuv.end(), planes[0] + y * stride[0], planes[0] + y * stride[0] + w);
    for (int c = 1; c < 3; c++)
      for (int y = 0; y < h / 2; y++)
        out.yuv.insert(out.yuv.end(), planes[c] + y * stride[1], planes[c] + y * stride[1] + w / 2);
    out.frames++;
  };
  // One access unit at a time: the units up to and including each picture's last slice.
  std::vector<uint8_t> unit;
  const std::vector<Nal> nals = split(stream);
  for (size_t k = 0; k < nals.size(); k++) {
    // split removed the start codes and this decoder expects them, so each unit gets one again.
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nals[k].bytes.begin(), nals[k].bytes.end());
    const bool slice = nals[k].type == 1 || nals[k].type == 5;
    bool last = k + 1 == nals.size();
    if (!last && slice) {
      const Nal &next = nals[k + 1];
      // The next slice starts a new picture when its first_mb_in_slice is 0 (ue "1").
      last =
          !(next.type == 1 || next.type == 5) || (next.bytes.size() > 1 && (next.bytes[1] & 0x80));
    }
    // Parameter sets don't end an access unit by themselves. They wait in the buffer and go in
    // with the slices that follow, so SPS, PPS and the first picture form one call.
    if (slice && last) {
      uint8_t *planes[3] = {};
      SBufferInfo info = {};
      if (dec->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) != 0)
        out.failed_units++;
      // The planes point into the decoder's own memory, so they are copied out before the next
      // call.
      take(planes, info);
      unit.clear();
    }
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  return out;
}

struct FfmpegView {
  std::vector<uint8_t> yuv;
  // Named syntax values of every parameter set and NAL header, in stream order, as
  // FFmpeg's trace_headers prints them.
  std::vector<std::pair<std::string, long>> trace;
};

// One FFmpeg run (it starts slowly) traces the headers and decodes the pictures.
FfmpegView ffmpeg_view(const fs::path &in, const fs::path &out)
{
  std::string log;
  // Two outputs from one input: the first copies the packets through trace_headers, which writes
  // to the log, and the second decodes to raw video. run merges stderr into the log, where the
  // trace is then found.
  const int rc = run("ffmpeg -hide_banner -nostdin -y -threads 1 -i " + in.string() +
                         " -map 0:v -c:v copy -bsf:v trace_headers -f null -"
                         " -map 0:v -f rawvideo -pix_fmt yuv420p " +
                         out.string(),
                     &log);
  EXPECT_EQ(rc, 0) << "ffmpeg could not decode " << in << "\n" << log;
  FfmpegView v;
  v.yuv = read_file(out);
  std::istringstream lines(log);
  std::string l;
  while (std::getline(lines, l)) {
    // "[trace_headers @ 0x...] POSITION NAME BITS = VALUE"
    const size_t close = l.find("] ");
    // Keeps only lines that begin with the filter's tag; rfind with position 0 tests the prefix.
    // After the tag, "3 nal_unit_type 00111 = 7" becomes the pair nal_unit_type, 7.
    if (l.rfind("[trace_headers", 0) != 0 || close == std::string::npos)
      continue;
    std::istringstream fields(l.substr(close + 2));
    std::string position, name, bits, eq;
    long value = 0;
    if (fields >> position >> name >> bits >> eq >> value && eq == "=")
      v.trace.emplace_back(name, value);
  }
  return v;
}

// The first match in stream order, so for parameter set fields the first set counts. The default
// of -1 fits none of the values the test expects, so an absent field fails the check.
long first_value(const std::vector<std::pair<std::string, long>> &t, const std::string &name,
                 long missing = -1)
{
  for (const auto &e : t)
    if (e.first == name)
      return e.second;
  return missing;
}

enum Content { kTestsrc, kScene };

// One row of the matrix. The name becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct Case {
  const char *name;
  int width, height, frames;
  Content content;
  int kbps;
  const char *options;
  int slice_bytes;                  // the limit the options set (1344 by default)
  std::vector<int> nal_ref_pattern; // nal_ref_idc of the first coded pictures, if checked
  bool scalar_too = false;          // encode again on the scalar path: the same bytes
};

class EncoderStreams : public ::testing::TestWithParam<Case>
{
};

// The encoder's own reconstruction is the reference. Three independent decoders must reproduce it
// exactly, since any mismatch would drift through later P pictures. After that the headers and
// slice sizes of the same stream are checked.
TEST_P(EncoderStreams, DecodersGiveTheReconstruction)
{
  const Case &c = GetParam();
  TempDir tmp;
  const std::vector<uint8_t> src = c.content == kTestsrc
                                       ? testsrc(tmp.path, c.width, c.height, c.frames)
                                       : moving_scene(c.width, c.height, c.frames);
  ASSERT_EQ(src.size(), frame_bytes(c.width, c.height) * c.frames);
  const fs::path in = tmp.path / "in.yuv", out = tmp.path / "out.264",
                 recon_path = tmp.path / "recon.yuv";
  write_file(in, src);
  std::string log;
  const std::string cmd = std::string(KEZ_H264ENC_RAW) + " " + c.options + " " + in.string() + " " +
                          std::to_string(c.width) + " " + std::to_string(c.height) + " 30 " +
                          std::to_string(c.kbps) + " " + out.string() + " " + recon_path.string();
  ASSERT_EQ(run(cmd, &log), 0) << cmd << "\n" << log;
  int frames = 0, coded = 0, skipped = 0;
  long bytes = 0;
  // The summary is searched from the end of the log, so an earlier "frames=" in the output doesn't
  // get in the way.
  const size_t at = log.rfind("frames=");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "frames=%d coded=%d skipped=%d bytes=%ld", &frames,
                        &coded, &skipped, &bytes),
            4)
      << log;
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(coded + skipped, frames);
  const std::vector<uint8_t> stream = read_file(out);
  EXPECT_EQ(static_cast<long>(stream.size()), bytes);
  const std::vector<uint8_t> recon = read_file(recon_path);
  const size_t fb = frame_bytes(c.width, c.height);
  // The reconstruction holds the coded pictures only; a skipped one leaves neither a unit in the
  // stream nor a picture here.
  ASSERT_EQ(recon.size(), fb * coded);

  // The variable is set for this one command through the shell. Both code paths must agree to the
  // byte in stream and reconstruction, so a vector routine that rounds differently shows up here.
  if (c.scalar_too) {
    const fs::path out2 = tmp.path / "scalar.264", recon2 = tmp.path / "scalar.yuv";
    std::string log2;
    const std::string cmd2 = "KEZ_H264F_SCALAR=1 " + std::string(KEZ_H264ENC_RAW) + " " +
                             c.options + " " + in.string() + " " + std::to_string(c.width) + " " +
                             std::to_string(c.height) + " 30 " + std::to_string(c.kbps) + " " +
                             out2.string() + " " + recon2.string();
    ASSERT_EQ(run(cmd2, &log2), 0) << cmd2 << "\n" << log2;
    EXPECT_TRUE(read_file(out2) == stream) << "the scalar path wrote another stream";
    EXPECT_TRUE(read_file(recon2) == recon) << "the scalar path reconstructed otherwise";
  }

  // An ASSERT inside the lambda leaves only the lambda, so the remaining decoders are still
  // compared. Reporting stops at the first wrong frame, because those after it usually differ as a
  // consequence.
  auto same_frames = [&](const std::vector<uint8_t> &got, const char *who) {
    ASSERT_EQ(got.size(), recon.size()) << who << " gave another frame count";
    for (int i = 0; i < coded; i++)
      if (!std::equal(recon.begin() + i * fb, recon.begin() + (i + 1) * fb, got.begin() + i * fb)) {
        ADD_FAILURE() << who << ": frame " << i << " differs from the reconstruction";
        return;
      }
  };
  const FfmpegView ff = ffmpeg_view(out, tmp.path / "ffmpeg.yuv");
  same_frames(ff.yuv, "FFmpeg");
  const Decoded ours = our_decode(stream);
  EXPECT_EQ(ours.failed_units, 0);
  same_frames(ours.yuv, "our decoder");
  const Decoded wels = openh264_decode(stream);
  EXPECT_EQ(wels.failed_units, 0);
  same_frames(wels.yuv, "libopenh264");

  // Parameter sets: size in macroblocks and cropping.
  const auto &t = ff.trace;
  // Rounds up to whole macroblocks. For 1366x768 that is 86 by 48, or 1376 samples across, and the
  // crop is (1376 - 1366) / 2 = 5, as 4:2:0 counts crop offsets in steps of two samples.
  const int wm = (c.width + 15) / 16, hm = (c.height + 15) / 16;
  EXPECT_EQ(first_value(t, "pic_width_in_mbs_minus1"), wm - 1);
  EXPECT_EQ(first_value(t, "pic_height_in_map_units_minus1"), hm - 1);
  const bool crop = wm * 16 != c.width || hm * 16 != c.height;
  EXPECT_EQ(first_value(t, "frame_cropping_flag"), crop ? 1 : 0);
  if (crop) {
    EXPECT_EQ(first_value(t, "frame_crop_right_offset"), (wm * 16 - c.width) / 2);
    EXPECT_EQ(first_value(t, "frame_crop_bottom_offset"), (hm * 16 - c.height) / 2);
  }
  // nal_ref_idc of the first slice of each picture.
  if (!c.nal_ref_pattern.empty()) {
    std::vector<int> seen;
    long ref_idc = -1;
    // The trace lists a NAL header before its slice header, so the last nal_ref_idc seen belongs
    // to the slice at hand. first_mb_in_slice is 0 only at the start of a picture, so its later
    // slices add nothing.
    for (const auto &e : t) {
      if (e.first == "nal_ref_idc")
        ref_idc = e.second;
      if (e.first == "first_mb_in_slice" && e.second == 0)
        seen.push_back(static_cast<int>(ref_idc));
    }
    ASSERT_GE(seen.size(), c.nal_ref_pattern.size());
    seen.resize(c.nal_ref_pattern.size());
    EXPECT_EQ(seen, c.nal_ref_pattern);
  }

  // Slice sizes: within the limit (start code and header counted, before emulation
  // prevention) unless the slice holds a single macroblock; nothing beyond the buffer.
  const int total = wm * hm;
  const std::vector<Nal> nals = split(stream);
  std::vector<std::pair<int, size_t>> slices; // first_mb, unescaped bytes
  for (const Nal &n : nals) {
    EXPECT_LE(n.bytes.size() + 4, 1728u);
    if (n.type != 1 && n.type != 5)
      continue;
    // The reader gets a copy to work on, leaving the split units as they were. The eight bits
    // skipped are the NAL header, and first_mb_in_slice comes right after it.
    std::vector<uint8_t> copy = n.bytes;
    h264f_bitreader br;
    h264f_bitreader_init(&br, copy.data(), static_cast<int32_t>(copy.size()));
    h264f_read_bits(&br, 8);
    slices.emplace_back(static_cast<int>(h264f_read_ue(&br)), static_cast<size_t>(br.size) + 4);
  }
  for (size_t k = 0; k < slices.size(); k++) {
    // A slice runs up to the start of the next one in the same picture, or to the last macroblock
    // if the next begins a new picture. In CIF, with 396 macroblocks, starts at 0, 150 and 0 give
    // slices of 150 and 246.
    const int next = k + 1 < slices.size() && slices[k + 1].first > 0 ? slices[k + 1].first : total;
    const int mbs = next - slices[k].first;
    // One macroblock can't be divided, so a slice holding just one may pass the limit. With a
    // limit of 4 bytes no slice can fit, which forces each one down to a single macroblock.
    if (mbs > 1) {
      EXPECT_LE(slices[k].second, static_cast<size_t>(c.slice_bytes))
          << "slice at macroblock " << slices[k].first << " holds " << mbs << " macroblocks";
    }
  }
}

// slice_bytes must repeat what --slice-bytes says in the options, as the check reads only the
// field. In the pattern with three levels and a group of four, 3 marks the base layer, 2 the
// middle one and 1 the top.
const Case kCases[] = {
    {"qcif_defaults", 176, 144, 20, kTestsrc, 256, "", 1344, {3, 3, 3}},
    {"cif_defaults_scene", 352, 288, 20, kScene, 768, "", 1344, {}},
    {"nhd_defaults", 640, 360, 10, kTestsrc, 768, "", 1344, {}},
    {"hd720_defaults_scene", 1280, 720, 6, kScene, 1500, "", 1344, {}, true},
    {"wxga_defaults_cropped", 1366, 768, 4, kTestsrc, 1500, "", 1344, {}},
    {"hd1080_defaults_cropped", 1920, 1080, 3, kScene, 2500, "", 1344, {}},
    {"cif_slices_200", 352, 288, 10, kTestsrc, 768, "--slice-bytes 200", 200, {}, true},
    {"hd720_slices_1344", 1280, 720, 4, kTestsrc, 1500, "--slice-bytes 1344", 1344, {}},
    {"cif_temporal_levels",
     352,
     288,
     24,
     kScene,
     768,
     "--refs 4 --temporal-levels 3 --gop-size 4",
     1344,
     {3, 1, 2, 1, 3, 1, 2, 1, 3}},
    {"cif_two_levels_one_active",
     352,
     288,
     16,
     kScene,
     768,
     "--temporal-levels 2 --active-levels 1 --gop-size 4 --refs 2",
     1344,
     {3, 3, 3, 3}},
    {"cif_long_term_super_p",
     352,
     288,
     31,
     kScene,
     768,
     "--long-term-every 5 --super-p-every 15 --refs 4",
     1344,
     {}},
    {"qcif_intra_period_idr_at",
     176,
     144,
     30,
     kTestsrc,
     256,
     "--intra-period 10 --idr-at 3,17",
     1344,
     {}},
    {"cif_qp12", 352, 288, 6, kTestsrc, 768, "--qp 12", 1344, {}},
    {"nhd_qp30_scene", 640, 360, 8, kScene, 768, "--qp 30", 1344, {}},
    {"cif_qp51", 352, 288, 8, kTestsrc, 768, "--qp 51", 1344, {}},
    {"cif_frame_skip_low_rate", 352, 288, 30, kTestsrc, 64, "--frame-skip", 1344, {}},
    {"qcif_tiny_slices", 176, 144, 4, kTestsrc, 256, "--slice-bytes 4", 4, {}},
};

// Pins the tool's exit codes: 0 for success, 2 for arguments or input files it refuses, 1 when the
// picture size can't be encoded.
TEST(EncoderTool, ExitStatus)
{
  TempDir tmp;
  const fs::path good = tmp.path / "good.yuv", short_file = tmp.path / "short.yuv",
                 wide = tmp.path / "wide.yuv";
  write_file(good, std::vector<uint8_t>(frame_bytes(32, 32) * 2, 128));
  // One byte more than a whole picture, so the length is no multiple of the frame size.
  write_file(short_file, std::vector<uint8_t>(frame_bytes(32, 32) + 1, 128));
  // Exactly one full 4098x2 picture, 12294 bytes, so the file passes the length check and the size
  // itself is what fails.
  write_file(wide, std::vector<uint8_t>(frame_bytes(4098, 2), 128));
  const std::string outs =
      " " + (tmp.path / "o.264").string() + " " + (tmp.path / "r.yuv").string();
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {good.string() + " 32 32 30 300" + outs, 0},
      {good.string() + " 32 32 30" + outs, 2},
      {"--bogus 1 " + good.string() + " 32 32 30 300" + outs, 2},
      {"--qp 60 " + good.string() + " 32 32 30 300" + outs, 2},
      {(tmp.path / "missing.yuv").string() + " 32 32 30 300" + outs, 2},
      {short_file.string() + " 32 32 30 300" + outs, 2},
      {wide.string() + " 4098 2 30 300" + outs, 1},
  };
  for (const auto &c : cases) {
    std::string log;
    // The log is passed for its text and also because run returns the true exit code only in that
    // form.
    EXPECT_EQ(run(std::string(KEZ_H264ENC_RAW) + " " + c.args, &log), c.status) << c.args << "\n"
                                                                                << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, EncoderStreams, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Achieved rate on moving content through the core, 300 frames at 30 per second.
struct RateCase {
  int kbps;
  bool frame_skip;
};

// Calls the encoder's interface directly, without the command line tool, and measures only the
// amount of output.
class RateControl : public ::testing::TestWithParam<RateCase>
{
};

// The NAL callback adds up lengths and keeps no data; context is the counter that the test put
// into the create parameters.
void count_bytes(const uint8_t *, uint32_t length, uint32_t, uint32_t, uint32_t, void *context)
{
  *static_cast<uint64_t *>(context) += length;
}

TEST_P(RateControl, AchievedRateFollowsTheTarget)
{
  const RateCase &rc = GetParam();
  const int w = 640, h = 360, frames = 300;
  // Static, so the scene is built once per process and shared by the six cases: 300 pictures of
  // 345600 bytes, about 104 MB.
  static const std::vector<uint8_t> scene = moving_scene(w, h, frames);
  uint64_t bytes = 0;
  rux_h264_enc_create_params cp;
  // The defaults go in first and the fields are set afterwards; the other way round they would be
  // overwritten.
  rux_h264_enc_default_create_params(&cp);
  cp.width = w;
  cp.height = h;
  cp.context = &bytes;
  cp.nal_cb = count_bytes;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  ASSERT_NE(enc, nullptr);
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  ep.bitrate = static_cast<uint32_t>(rc.kbps);
  ep.min_qp = 12;
  ep.max_qp = 51;
  ep.enable_frame_skip = rc.frame_skip;
  // The buffer takes its size from the defaults and has to stay alive for all the calls, since ep
  // keeps a pointer to it.
  std::vector<uint8_t> out(ep.output_size);
  ep.output = out.data();
  // The input buffer is aligned to 16 bytes. aligned_alloc wants a size that is a multiple of the
  // alignment, which holds here: 345600 / 16 = 21600.
  auto *frame = static_cast<uint8_t *>(std::aligned_alloc(16, frame_bytes(w, h)));
  for (int f = 0; f < frames; f++) {
    std::copy(scene.begin() + f * frame_bytes(w, h), scene.begin() + (f + 1) * frame_bytes(w, h),
              frame);
    ep.input = frame;
    ASSERT_NE(rux_h264_enc_execute(enc, &ep), 0);
  }
  std::free(frame);
  rux_h264_enc_destroy(enc);
  // 300 pictures at 30 a second last 10 seconds, so 960000 bytes come to 768 kbit/s.
  const double achieved = bytes * 8.0 / (frames / 30.0) / 1000.0;
  if (rc.frame_skip) {
    // Skipping frames may undershoot; it never overshoots by more than 10 %.
    EXPECT_LE(achieved, rc.kbps * 1.10) << "kbit/s";
  } else {
    // The rate may miss by 15 % either way: for 768 kbit/s that allows about 653 to 883.
    EXPECT_NEAR(achieved, rc.kbps, rc.kbps * 0.15) << "kbit/s";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RateControl,
                         ::testing::Values(RateCase{300, false}, RateCase{768, false},
                                           RateCase{1500, false}, RateCase{300, true},
                                           RateCase{768, true}, RateCase{1500, true}),
                         [](const auto &info) {
                           // The suffix keeps names apart where two cases share a rate, as in 300
                           // and 300_skip.
                           return std::to_string(info.param.kbps) +
                                  (info.param.frame_skip ? "_skip" : "");
                         });

} // namespace
