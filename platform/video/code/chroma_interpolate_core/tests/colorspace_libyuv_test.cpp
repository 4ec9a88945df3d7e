// I420 into 32-bit RGB, 24-bit RGB and packed 4:2:2 against libyuv.
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

// The distance the fast and the generic BT.601 arithmetic keep from each other over all
// inputs (R -2..+3, G -5..+5, B -3..+4); each must stay as close to libyuv's BT.601. libyuv
// rounds its blue gain down to 2.0 for its vector code where the generic formula uses 65/32,
// which adds up to two more on blue for the generic variants.
constexpr int kFastBound[3] = {3, 5, 4}; // R, G, B
constexpr int kGenericBound[3] = {3, 5, 6};

using LibyuvToRgb = int (*)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int,
                            uint8_t *, int, int, int);

struct Frame {
  int w, h;
  std::vector<uint8_t> i420;
};

// Every chroma pair with a spread of luma: chroma plane 256 x 256 (U the column, V the line),
// luma a ramp over each block line.
Frame all_chroma(int luma_offset)
{
  Frame f{512, 512, {}};
  f.i420.resize(512 * 512 * 3 / 2);
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 512; x++)
      f.i420[y * 512 + x] = static_cast<uint8_t>((x + 7 * y + luma_offset) & 255);
  uint8_t *u = f.i420.data() + 512 * 512, *v = u + 256 * 256;
  for (int r = 0; r < 256; r++)
    for (int c = 0; c < 256; c++)
      u[r * 256 + c] = static_cast<uint8_t>(c), v[r * 256 + c] = static_cast<uint8_t>(r);
  return f;
}

std::vector<uint8_t> ours(const Frame &f, int id)
{
  const ColorFormat src = i420(f.w, f.h), dst = for_id(id, f.w, f.h);
  ColorConverter cc;
  EXPECT_EQ(color_converter_init(&cc, &src, &dst, f.w, f.h, 0, 0), 0);
  std::vector<uint8_t> out(dst.size);
  std::vector<uint8_t> in = f.i420;
  color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size());
  return out;
}

std::vector<uint8_t> reference(const Frame &f, LibyuvToRgb fn, int bytes)
{
  std::vector<uint8_t> out(f.w * f.h * bytes);
  const uint8_t *y = f.i420.data(), *u = y + f.w * f.h, *v = u + f.w * f.h / 4;
  EXPECT_EQ(fn(y, f.w, u, f.w / 2, v, f.w / 2, out.data(), f.w * bytes, f.w, f.h), 0);
  return out;
}

struct RgbCase {
  const char *name;
  int id;
  LibyuvToRgb fn;
  int bytes;
  int r, g, b, a; // byte positions in our layout (a -1: none checked)
  const int *bound;
};

// libyuv names 32-bit layouts by the order of a little-endian word: its ARGB is B, G, R, A
// in memory.
const RgbCase kRgbCases[] = {
    {"BGRA fast", 16, libyuv::I420ToARGB, 4, 2, 1, 0, 3, kFastBound},
    {"RGBA fast", 14, libyuv::I420ToABGR, 4, 0, 1, 2, 3, kFastBound},
    {"ARGB fast", 15, libyuv::I420ToBGRA, 4, 1, 2, 3, 0, kFastBound},
    {"ABGR fast", 17, libyuv::I420ToRGBA, 4, 3, 2, 1, 0, kFastBound},
    {"BGR generic", 5, libyuv::I420ToRGB24, 3, 2, 1, 0, -1, kGenericBound},
    {"RGB generic", 4, libyuv::I420ToRAW, 3, 0, 1, 2, -1, kGenericBound},
};

TEST(ColorspaceLibyuv, I420ToRgbAgreesWithinTheBound)
{
  for (const auto &c : kRgbCases) {
    int worst[3] = {0, 0, 0};
    for (int offset : {0, 85, 170}) {
      const Frame f = all_chroma(offset);
      const std::vector<uint8_t> a = ours(f, c.id), b = reference(f, c.fn, c.bytes);
      for (int p = 0; p < f.w * f.h; p++) {
        const uint8_t *x = a.data() + p * c.bytes, *y = b.data() + p * c.bytes;
        const int pos[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; k++) {
          const int d = std::abs(x[pos[k]] - y[pos[k]]);
          if (d > worst[k])
            worst[k] = d;
          ASSERT_LE(d, c.bound[k])
              << c.name << " pixel " << p % f.w << "," << p / f.w << " channel "
              << "RGB"[k] << ": ours " << (int)x[pos[k]] << " libyuv " << (int)y[pos[k]];
        }
        if (c.a >= 0) {
          ASSERT_EQ(x[c.a], y[c.a]) << c.name << " alpha at " << p;
        }
      }
    }
    RecordProperty(c.name, std::to_string(worst[0]) + "," + std::to_string(worst[1]) + "," +
                               std::to_string(worst[2]));
  }
}

TEST(ColorspaceLibyuv, I420ToPacked422IsExact)
{
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{64, 16}, std::pair{1280, 720}}) {
    Frame f{w, h, std::vector<uint8_t>(w * h * 3 / 2)};
    for (auto &b : f.i420)
      b = static_cast<uint8_t>(rng());
    const uint8_t *y = f.i420.data(), *u = y + w * h, *v = u + w * h / 4;
    std::vector<uint8_t> yuy2(w * h * 2), uyvy(w * h * 2);
    ASSERT_EQ(libyuv::I420ToYUY2(y, w, u, w / 2, v, w / 2, yuy2.data(), w * 2, w, h), 0);
    ASSERT_EQ(libyuv::I420ToUYVY(y, w, u, w / 2, v, w / 2, uyvy.data(), w * 2, w, h), 0);
    EXPECT_EQ(ours(f, COLOR_FORMAT_YUY2), yuy2) << w << "x" << h;
    EXPECT_EQ(ours(f, COLOR_FORMAT_UYVY), uyvy) << w << "x" << h;
  }
}

// Camera frames into I420: libyuv averages the two lines rounding up, as our four camera cells
// do, so the planes agree byte for byte. YVYU is YUY2 with U and V exchanged.
TEST(ColorspaceLibyuv, PackedCameraFormatsToI420AreExact)
{
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{64, 16}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
    std::vector<uint8_t> packed(w * h * 2);
    for (auto &b : packed)
      b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> planes(w * h * 3 / 2);
    uint8_t *y = planes.data(), *u = y + w * h, *v = u + w * h / 4;
    const struct {
      int id;
      bool swap;
      int (*fn)(const uint8_t *, int, uint8_t *, int, uint8_t *, int, uint8_t *, int, int, int);
    } cases[] = {{COLOR_FORMAT_YUY2, false, libyuv::YUY2ToI420},
                 {COLOR_FORMAT_YVYU, true, libyuv::YUY2ToI420},
                 {COLOR_FORMAT_UYVY, false, libyuv::UYVYToI420}};
    for (const auto &c : cases) {
      ASSERT_EQ(
          c.fn(packed.data(), w * 2, y, w, c.swap ? v : u, w / 2, c.swap ? u : v, w / 2, w, h), 0);
      const ColorFormat src = for_id(c.id, w, h), dst = i420(w, h);
      ColorConverter cc;
      ASSERT_EQ(color_converter_init(&cc, &src, &dst, w, h, 0, 0), 0);
      std::vector<uint8_t> in = packed, out(dst.size);
      color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size());
      EXPECT_EQ(out, planes) << c.id << " " << w << "x" << h;
    }
  }
}

// One frame between two packed ids through our converter.
std::vector<uint8_t> convert_packed(int s, int d, int w, int h, const std::vector<uint8_t> &in,
                                    int fill = 0)
{
  const ColorFormat src = for_id(s, w, h), dst = for_id(d, w, h);
  ColorConverter cc;
  EXPECT_EQ(color_converter_init(&cc, &src, &dst, w, h, 0, 0), 0) << s << ">" << d;
  std::vector<uint8_t> copy = in, out(dst.size, static_cast<uint8_t>(fill));
  EXPECT_EQ(
      color_converter_convert(&cc, copy.data(), out.data(), (int)copy.size(), (int)out.size()), 0);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v)
    b = static_cast<uint8_t>(rng());
  return v;
}

// RGB layouts into each other are byte maps: the same bytes as libyuv's shuffles (libyuv
// names 32-bit layouts by a little-endian word: its ARGB is B, G, R, A in memory, our 16).
TEST(ColorspaceLibyuv, RgbByteMapsAreExact)
{
  using Fn = int (*)(const uint8_t *, int, uint8_t *, int, int, int);
  const struct {
    int s, d, s_bytes, d_bytes;
    Fn fn;
  } cases[] = {
      {16, 14, 4, 4, libyuv::ARGBToABGR}, {16, 15, 4, 4, libyuv::ARGBToBGRA},
      {16, 17, 4, 4, libyuv::ARGBToRGBA}, {16, 5, 4, 3, libyuv::ARGBToRGB24},
      {16, 4, 4, 3, libyuv::ARGBToRAW},   {14, 16, 4, 4, libyuv::ABGRToARGB},
      {15, 16, 4, 4, libyuv::BGRAToARGB}, {17, 16, 4, 4, libyuv::RGBAToARGB},
      {5, 16, 3, 4, libyuv::RGB24ToARGB}, {4, 16, 3, 4, libyuv::RAWToARGB},
  };
  const int w = 64, h = 8;
  for (const auto &c : cases) {
    const auto in = random_bytes(w * h * c.s_bytes, c.s * 31 + c.d);
    std::vector<uint8_t> want(w * h * c.d_bytes);
    ASSERT_EQ(c.fn(in.data(), w * c.s_bytes, want.data(), w * c.d_bytes, w, h), 0);
    EXPECT_EQ(convert_packed(c.s, c.d, w, h, in), want) << c.s << ">" << c.d;
  }
}

// Screen frames into I420 and camera frames into RGB against libyuv's BT.601: other
// coefficients and rounding (libyuv averages a block's RGB before converting its chroma, we
// average the converted chroma), so within a stated bound: three levels of luma and chroma
// arithmetic plus, on chroma, what averaging before or after the conversion changes on
// random content.
TEST(ColorspaceLibyuv, RgbToI420AndYuy2ToRgbWithinTheBound)
{
  const int w = 256, h = 64;
  // Blocks of one colour, so that where the average is taken does not matter.
  std::vector<uint8_t> bgrx(w * h * 4);
  std::mt19937 rng(4);
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      const uint8_t px[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                             static_cast<uint8_t>(rng()), 255};
      for (int k = 0; k < 4; k++)
        std::copy(px, px + 4, bgrx.begin() + ((y + k / 2) * w + x + k % 2) * 4);
    }
  std::vector<uint8_t> planes(w * h * 3 / 2);
  uint8_t *py = planes.data(), *pu = py + w * h, *pv = pu + w * h / 4;
  ASSERT_EQ(libyuv::ARGBToI420(bgrx.data(), w * 4, py, w, pu, w / 2, pv, w / 2, w, h), 0);
  const auto ours = convert_packed(COLOR_FORMAT_BGRX32, COLOR_FORMAT_I420, w, h, bgrx);
  int worst = 0;
  for (size_t k = 0; k < planes.size(); k++)
    worst = std::max(worst, std::abs(ours[k] - planes[k]));
  EXPECT_LE(worst, 3) << "BGRx > I420";

  const auto yuy2 = random_bytes(w * h * 2, 8);
  std::vector<uint8_t> argb(w * h * 4);
  ASSERT_EQ(libyuv::YUY2ToARGB(yuy2.data(), w * 2, argb.data(), w * 4, w, h), 0);
  const auto rgb = convert_packed(COLOR_FORMAT_YUY2, COLOR_FORMAT_BGRA, w, h, yuy2);
  for (int p = 0; p < w * h; p++)
    for (int k = 0; k < 3; k++)
      ASSERT_LE(std::abs(rgb[p * 4 + k] - argb[p * 4 + k]), kGenericBound[2 - k])
          << "YUY2 > BGRA pixel " << p << " byte " << k;
}

} // namespace
