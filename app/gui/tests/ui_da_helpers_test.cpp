#include "gui_helpers.h"
#include "scroll_range.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>

using namespace Rux::GUI;

namespace
{
Cairo::RefPtr<Cairo::Context> scratch_context()
{
  return Cairo::Context::create(Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 64, 64));
}
}  // namespace

TEST(MulDiv, RoundsHalvesAwayFromZero)
{
  struct Case { int n, num, den, want; };
  for (const Case &c : {Case{6, 7, 4, 11}, Case{4, 7, 4, 7}, Case{-6, 7, 4, -11}, Case{5, 1, 2, 3},
                        Case{-5, 1, 2, -3}, Case{3, 1, 2, 2}, Case{10, 13, 8, 16},
                        Case{1, 1, 0, -1}, Case{0x7fffffff, 4, 1, -1}})
    EXPECT_EQ(mul_div(c.n, c.num, c.den), c.want) << c.n << "*" << c.num << "/" << c.den;
}

TEST(DialogUnits, AverageLetterWidthAndConversions)
{
  const DialogBase base = dialog_base_from_extent(338, 13);
  EXPECT_EQ(base.width, 7);
  EXPECT_EQ(dialog_units_to_pixels_x(base, 4), 7);
  EXPECT_EQ(dialog_units_to_pixels_x(base, 6), 11);
  EXPECT_EQ(scale_to_font_height(base, 8), 13);
  EXPECT_EQ(scale_to_font_height(base, 4), 7);  // 6.5 rounds up

  // Each edge is converted alone, never the width then added to the left.
  Rect r{6, 4, 12, 12};
  dialog_units_to_pixels_rect(base, r);
  EXPECT_EQ(r, (Rect{11, 7, 21, 20}));
  Size s{250, 80};
  dialog_units_to_pixels_size(base, s);
  EXPECT_EQ(s, (Size{438, 130}));
}

TEST(DeflateRect, ShrinksEachSide)
{
  Rect r{0, 0, 100, 50};
  deflate_rect(r, 4, 2);
  EXPECT_EQ(r, (Rect{4, 2, 96, 48}));
}

TEST(FillRectSolid, WritesOpaqueColourAndKeepsSource)
{
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 8, 8);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgba(0, 0, 1, 0.5);
  fill_rect_solid(cr, Rect{2, 2, 4, 4}, 0x00336699);  // COLORREF: R 0x99, G 0x66, B 0x33
  surface->flush();
  const auto *px = reinterpret_cast<const uint32_t *>(surface->get_data());
  const int stride = surface->get_stride() / 4;
  EXPECT_EQ(px[2 * stride + 2], 0xFF996633u);
  EXPECT_EQ(px[3 * stride + 3], 0xFF996633u);
  EXPECT_EQ(px[4 * stride + 4], 0u);
  double r, g, b, a;
  Cairo::RefPtr<Cairo::SolidPattern>::cast_dynamic(cr->get_source())->get_rgba(r, g, b, a);
  EXPECT_DOUBLE_EQ(a, 0.5);
}

TEST(RoundedPath, CornersFollowTheChosenSides)
{
  // Points just inside each corner of (10, 10, 40, 20) with radius 6.
  struct Corner { double x, y; };
  const Corner tl{10.5, 10.5}, tr{49.5, 10.5}, bl{10.5, 29.5}, br{49.5, 29.5};
  struct Case
  {
    float radius;
    bool a, b;
    bool tb_form;
    bool in_tl, in_tr, in_bl, in_br;
  };
  const Case cases[] = {
      {0, true, true, false, true, true, true, true},      // radius 0: plain
      {6, false, false, false, true, true, true, true},    // neither side: plain
      {6, true, false, false, false, true, false, true},   // left only
      {6, false, true, false, true, false, true, false},   // right only
      {6, true, true, false, false, false, false, false},  // both
      {0, true, true, true, true, true, true, true},
      {6, false, false, true, true, true, true, true},
      {6, true, false, true, false, false, true, true},    // top only
      {6, false, true, true, true, true, false, false},    // bottom only
  };
  auto cr = scratch_context();
  for (const Case &c : cases) {
    if (c.tb_form)
      add_rounded_rect_path_tb(cr, RectF{10, 10, 40, 20}, c.radius, c.a, c.b);
    else
      add_rounded_rect_path(cr, RectF{10, 10, 40, 20}, c.radius, c.a, c.b);
    SCOPED_TRACE(::testing::Message() << "radius " << c.radius << " " << c.a << c.b << " tb "
                                      << c.tb_form);
    EXPECT_EQ(cr->in_fill(tl.x, tl.y), c.in_tl);
    EXPECT_EQ(cr->in_fill(tr.x, tr.y), c.in_tr);
    EXPECT_EQ(cr->in_fill(bl.x, bl.y), c.in_bl);
    EXPECT_EQ(cr->in_fill(br.x, br.y), c.in_br);
    EXPECT_TRUE(cr->in_fill(30, 20));
    EXPECT_FALSE(cr->in_fill(9.5, 20));
    EXPECT_FALSE(cr->in_fill(50.5, 20));
  }
}

TEST(RoundedPath, ReplacesThePreviousPath)
{
  auto cr = scratch_context();
  cr->rectangle(0, 0, 5, 5);
  add_rounded_rect_path(cr, RectF{10, 10, 10, 10}, 2, true, true);
  EXPECT_FALSE(cr->in_fill(2, 2));
}

TEST(StripUriScheme, OnlyTheFirstColonCounts)
{
  struct Case { const char *in, *out; };
  for (const Case &c : {Case{"sip:alice", "alice"}, Case{"alice", "alice"},
                        Case{"sip:alice:5060", "alice:5060"}, Case{"sip:", ""}, Case{"", ""},
                        Case{"tél:ünïcode", "ünïcode"}})
    EXPECT_EQ(strip_uri_scheme(c.in), c.out) << c.in;
}

TEST(Utf8ToCstring, RefusesNullAndInvalidText)
{
  Glib::ustring out = "kept";
  EXPECT_FALSE(utf8_to_cstring(nullptr, out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(utf8_to_cstring("bad \xC3\x28", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(utf8_to_cstring("Zoë", out));
  EXPECT_EQ(out, "Zoë");
  EXPECT_EQ(out.size(), 3u);
}

TEST(ScrollRange, SetRange)
{
  struct Case { int pos, len, page, new_len, want_pos, want_page; };
  for (const Case &c : {Case{5, 100, 20, 0, 0, 0},       // length 0: page and position 0
                        Case{5, 100, 20, 200, 5, 20},    // larger: nothing else moves
                        Case{90, 100, 20, 50, 30, 20},   // position pulled back
                        Case{10, 100, 80, 30, 0, 30},    // page shrinks to the length
                        Case{10, 100, 20, -5, 0, 0}}) {  // negative taken as 0
    ScrollRange s{c.pos, c.len, c.page};
    s.set_range(c.new_len);
    EXPECT_EQ(s.position, c.want_pos) << c.new_len;
    EXPECT_EQ(s.page, c.want_page) << c.new_len;
  }
}

TEST(ClearRows, ReleasesRowsAndForgetsStates)
{
  struct Row
  {
    std::shared_ptr<int> data;
  };
  std::recursive_mutex lock;
  auto data = std::make_shared<int>(1);
  std::list<std::unique_ptr<Row>> rows;
  rows.push_back(std::make_unique<Row>(Row{data}));
  rows.push_back(std::make_unique<Row>(Row{data}));
  Row *selected = rows.front().get(), *pressed = rows.back().get(), *hover = selected;
  ScrollRange scroll{10, 200, 50};
  clear_rows(lock, rows, selected, pressed, hover, scroll);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(data.use_count(), 1);
  EXPECT_EQ(selected, nullptr);
  EXPECT_EQ(pressed, nullptr);
  EXPECT_EQ(hover, nullptr);
  EXPECT_EQ(scroll.length, 0);
  EXPECT_EQ(scroll.page, 0);
  EXPECT_EQ(scroll.position, 0);

  // An empty list still ends with length 0.
  ScrollRange other{0, 40, 10};
  clear_rows(lock, rows, selected, pressed, hover, other);
  EXPECT_EQ(other.length, 0);
}
