// Audit of the variant table: every one of the 992 cells is named with the variant serving
// it, and every cell of rows 0 to 30 is checked byte for byte against a pixel-by-pixel model
// of its rules on a random frame, tight and padded, at exact buffer size. Row 31 has its own
// tests (adaptive_chroma_test.cpp); here it must be served by the interpolator's variants.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "colorarith.h"
#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;
using colorarith::Triple;

namespace
{

enum Form { Rgb, Packed422, Ayuv, P444, P422, P420 };

struct Id {
  Form form;
  int model; // 0 RGB, 1 BT.601, 2 BT.709
  bool alpha;
  int pos[4]; // RGB: R G B A (-1 none); packed 4:2:2: Y0 U Y1 V in the group; AYUV: Y U V A
  int zero;   // spare byte written 0
};

Id id_of(int id)
{
  switch (id) {
  case 0:
  case 4:
    return {Rgb, 0, false, {0, 1, 2, -1}, -1};
  case 1:
    return {Rgb, 0, false, {1, 2, 3, -1}, 0};
  case 2:
  case 5:
    return {Rgb, 0, false, {2, 1, 0, -1}, -1};
  case 3:
    return {Rgb, 0, false, {3, 2, 1, -1}, 0};
  case 14:
    return {Rgb, 0, true, {0, 1, 2, 3}, -1};
  case 15:
    return {Rgb, 0, true, {1, 2, 3, 0}, -1};
  case 16:
    return {Rgb, 0, true, {2, 1, 0, 3}, -1};
  case 17:
    return {Rgb, 0, true, {3, 2, 1, 0}, -1};
  case 18:
    return {Ayuv, 1, true, {1, 2, 3, 0}, -1};
  default:
    break;
  }
  if (id >= 6 && id <= 13) {
    static const int orders[4][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 0, 3, 2}, {1, 2, 3, 0}};
    Id r{Packed422, id <= 9 ? 1 : 2, false, {}, -1};
    for (int k = 0; k < 4; k++)
      r.pos[k] = orders[(id - 6) % 4][k];
    return r;
  }
  const int k = (id - 19) % 6;
  return {k < 2 ? P444 : (k < 4 ? P422 : P420), id % 2 ? 1 : 2, id >= 25, {}, -1};
}

struct Px {
  Triple c;
  int a;
};

// Pixel (x, y) of a source frame by the rules of its id: which chroma sample serves it.
Px read_px(int s, const ColorFormat &f, const std::vector<uint8_t> &in, int x, int y)
{
  const Id id = id_of(s);
  if (id.form == Rgb || id.form == Ayuv) {
    const uint8_t *p = in.data() + y * f.stride + x * (f.bpp / 8);
    return {{p[id.pos[0]], p[id.pos[1]], p[id.pos[2]]}, id.alpha ? p[id.pos[3]] : 255};
  }
  if (id.form == Packed422) {
    const uint8_t *g = in.data() + y * f.stride + (x / 2) * 4;
    return {{g[x % 2 ? id.pos[2] : id.pos[0]], g[id.pos[1]], g[id.pos[3]]}, 255};
  }
  const int ys = f.channel[0].plane_stride, us = f.channel[1].plane_stride;
  int off;
  if (id.form == P444)
    off = y * ys + x; // 4:4:4 chroma walks with the luma stride
  else if (id.form == P422)
    off = (y / 2 * 2) * us + x / 2; // the block's upper chroma line serves both
  else
    off = (y / 2) * us + x / 2;
  return {{in[f.channel[0].plane_offset + y * ys + x], in[f.channel[1].plane_offset + off],
           in[f.channel[2].plane_offset + off]},
          id.alpha ? in[f.channel[3].plane_offset + y * ys + x] : 255};
}

bool fast_cell(int s, int d)
{
  return s == 23 && (d <= 3 || (d >= 14 && d <= 17));
}
bool camera_cell(int s, int d)
{
  return s >= 6 && s <= 9 && d == 23;
}
// Planar 4:2:2 into its own layout copies; a source alpha plane the destination lacks is dropped.
bool planar422_copy(int s, int d)
{
  return (s == 21 || s == 22 || s == 27 || s == 28) && (d == 21 || d == 22 || d == 27 || d == 28) &&
         (s % 2 == d % 2) && (d < 27 || s >= 27);
}

// The destination bytes the rules give for cell (s, d), written over out.
void model(int s, int d, const ColorFormat &sf, const std::vector<uint8_t> &in,
           const ColorFormat &df, std::vector<uint8_t> &out, int w, int h)
{
  const Id is = id_of(s), id = id_of(d);
  // Planar sources write ids 9 and 13 in the order of 8 and 12.
  const Id od = (s >= 19 && (d == 9 || d == 13)) ? id_of(d - 1) : id;
  auto px = [&](int x, int y) {
    Px p = read_px(s, sf, in, x, y);
    if (planar422_copy(s, d)) { // every chroma line of its own
      const int o = y * sf.channel[1].plane_stride + x / 2;
      p.c.c1 = in[sf.channel[1].plane_offset + o], p.c.c2 = in[sf.channel[2].plane_offset + o];
    }
    if (fast_cell(s, d))
      p.c = colorarith::fast_yuv_to_rgb(p.c.c0, p.c.c1, p.c.c2);
    else
      p.c = change(is.model, id.model, p.c);
    return p;
  };
  const int ys = df.channel[0].plane_stride, us = df.channel[1].plane_stride;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const Px p = px(x, y);
      if (id.form == Rgb || id.form == Ayuv) {
        uint8_t *o = out.data() + y * df.stride + x * (df.bpp / 8);
        o[id.pos[0]] = p.c.c0, o[id.pos[1]] = p.c.c1, o[id.pos[2]] = p.c.c2;
        if (id.alpha)
          o[id.pos[3]] = fast_cell(s, d) ? 255 : p.a;
        if (id.zero >= 0)
          o[id.zero] = fast_cell(s, d) ? 255 : 0;
        if (!id.alpha && id.zero < 0 && df.bpp == 32)
          o[3] = fast_cell(s, d) ? 255 : 0;
        continue;
      }
      if (id.form == Packed422) {
        uint8_t *g = out.data() + y * df.stride + (x / 2) * 4;
        g[x % 2 ? od.pos[2] : od.pos[0]] = p.c.c0;
        if (x % 2) {
          const Px l = px(x - 1, y);
          g[od.pos[1]] = (l.c.c1 + p.c.c1) >> 1, g[od.pos[3]] = (l.c.c2 + p.c.c2) >> 1;
        }
        continue;
      }
      out[df.channel[0].plane_offset + y * ys + x] = p.c.c0;
      if (id.alpha)
        out[df.channel[3].plane_offset + y * ys + x] = p.a;
      if (id.form == P444) {
        out[df.channel[1].plane_offset + y * us + x] = p.c.c1;
        out[df.channel[2].plane_offset + y * us + x] = p.c.c2;
      } else if (id.form == P422 && x % 2) {
        const Px l = px(x - 1, y);
        out[df.channel[1].plane_offset + y * us + x / 2] = (l.c.c1 + p.c.c1) >> 1;
        out[df.channel[2].plane_offset + y * us + x / 2] = (l.c.c2 + p.c.c2) >> 1;
      } else if (id.form == P420 && x % 2 && y % 2) {
        const Px a = px(x - 1, y - 1), b = px(x, y - 1), c = px(x - 1, y);
        const int o = (y / 2) * us + x / 2;
        if (camera_cell(s, d)) { // the two lines' chroma, rounded half up
          out[df.channel[1].plane_offset + o] = (b.c.c1 + p.c.c1 + 1) >> 1;
          out[df.channel[2].plane_offset + o] = (b.c.c2 + p.c.c2 + 1) >> 1;
        } else {
          out[df.channel[1].plane_offset + o] = (a.c.c1 + b.c.c1 + c.c.c1 + p.c.c1) >> 2;
          out[df.channel[2].plane_offset + o] = (a.c.c2 + b.c.c2 + c.c.c2 + p.c.c2) >> 2;
        }
      }
    }
}

std::string name_of(ColorConversionVariant v)
{
  char name[64];
  color_converter_describe(v, name, sizeof name);
  return name;
}

TEST(ColorspaceAudit, EveryCellIsServedByItsOwnRules)
{
  const ColorConversionVariant *table = color_converter_table();
  std::mt19937 rng(2024);
  std::string listing;
  for (int s = 0; s < 32; s++)
    for (int d = 0; d < 31; d++) {
      const std::string name = name_of(table[s * 31 + d]);
      listing += std::to_string(s) + ">" + std::to_string(d) + " " + name + "\n";
      ASSERT_NE(name, "unknown") << s << ">" << d;
      if (s == 31) {
        ASSERT_EQ(name.rfind("adaptive", 0), 0u) << s << ">" << d << " " << name;
        continue;
      }
      if (camera_cell(s, d)) {
        ASSERT_EQ(name.rfind("camera", 0), 0u) << s << ">" << d << " " << name;
      }
      if (planar422_copy(s, d)) {
        ASSERT_EQ(name, "planar422-copy") << s << ">" << d;
      }
      // Ids 4 and 5 stand for the 24-bit forms of 0 and 2; tight and padded lines.
      for (int pad : {0, 16}) {
        if (pad && fast_cell(s, d))
          continue; // the fast cells take tight frames
        const int w = 48, h = 6;
        ColorFormat sf = for_id(s, w, h, pad), df = for_id(d, w, h, pad);
        ColorConverter cc;
        ASSERT_EQ(color_converter_init(&cc, &sf, &df, w, h, 0, 0), 0) << s << ">" << d;
        std::vector<uint8_t> in(sf.size), out(df.size);
        for (auto &b : in)
          b = static_cast<uint8_t>(rng());
        for (auto &b : out)
          b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want = out;
        model(s, d, sf, in, df, want, w, h);
        ASSERT_EQ(
            color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size()),
            0);
        for (size_t k = 0; k < out.size(); k++)
          ASSERT_EQ(out[k], want[k])
              << s << ">" << d << " (" << name << ") pad " << pad << " byte " << k;
      }
    }
  RecordProperty("cells", listing);
}

TEST(ColorspaceAudit, EntryRefusesShortBuffersStridesAndUnconfiguredRecords)
{
  const int w = 32, h = 4;
  for (auto [s, d] : {std::pair{23, 16}, std::pair{6, 23}, std::pair{14, 29}, std::pair{21, 21}}) {
    ColorFormat sf = for_id(s, w, h), df = for_id(d, w, h);
    ColorConverter cc;
    ASSERT_EQ(color_converter_init(&cc, &sf, &df, w, h, 0, 0), 0);
    std::vector<uint8_t> in(sf.size, 100), out(df.size, 7);
    EXPECT_EQ(color_converter_convert(&cc, in.data(), out.data(), sf.size - 1, df.size), -1);
    EXPECT_EQ(color_converter_convert(&cc, in.data(), out.data(), sf.size, df.size - 1), -1);
    ColorConverter narrow = cc;
    if (narrow.destination.planar)
      narrow.destination.channel[1].plane_stride = 4; // lines would overlap
    else
      narrow.destination.stride = 8;
    EXPECT_EQ(color_converter_convert(&narrow, in.data(), out.data(), sf.size, df.size), -1);
    ColorConverter off = cc;
    off.isInit = 0;
    EXPECT_EQ(color_converter_convert(&off, in.data(), out.data(), sf.size, df.size), -1);
    for (uint8_t b : out)
      ASSERT_EQ(b, 7) << s << ">" << d;
    EXPECT_EQ(color_converter_convert(&cc, in.data(), out.data(), sf.size, df.size), 0);
  }
}

} // namespace
