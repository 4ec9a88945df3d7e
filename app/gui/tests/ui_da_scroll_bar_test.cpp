#include "png_resource.h"
#include "scroll_bar.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Rux::GUI;

namespace
{
struct Recorder : IScrollCB
{
  std::vector<int> positions;
  void on_scroll(int orientation, int position, int, int) override
  {
    EXPECT_EQ(orientation, 1);
    positions.push_back(position);
  }
};

// A vertical bar at (100, 0)-(117, 217): 17-pixel arrows, track of 183 pixels.
struct BarTest : ::testing::Test
{
  BarTest()
  {
    bar.button_size = 17;
    bar.orientation_id = 1;
    bar.callback = &cb;
    bar.set_range(100);
    bar.set_page(30);
  }
  Recorder cb;
  ScrollBar bar{true};
  Rect rect{100, 0, 117, 217};
};
}  // namespace

TEST_F(BarTest, PositionClampsAndTellsTheCallback)
{
  EXPECT_TRUE(bar.set_position(500));
  EXPECT_EQ(bar.position(), 70);
  EXPECT_FALSE(bar.set_position(90));
  EXPECT_TRUE(bar.set_position(-4));
  EXPECT_EQ(bar.position(), 0);
  EXPECT_EQ(cb.positions, (std::vector<int>{70, 0}));
}

TEST_F(BarTest, SetPageShrinksToTheRangeAndPullsThePositionBack)
{
  bar.set_position(70);
  bar.set_page(50);
  EXPECT_EQ(bar.position(), 50);
  bar.set_page(500);
  EXPECT_EQ(bar.page(), 100);
  EXPECT_EQ(bar.position(), 0);
  EXPECT_FALSE(bar.is_active());  // page >= range
}

TEST_F(BarTest, ThumbSpan)
{
  bar.set_position(10);
  // 17 + 10 * 183 / 100 = 35, 17 + 40 * 183 / 100 = 90.
  EXPECT_EQ(bar.thumb_span(rect), (std::pair{35, 90}));
}

TEST_F(BarTest, DragPastEitherEndClamps)
{
  EXPECT_TRUE(bar.on_button_down(rect, Point{108, 20}));  // on the thumb (17 .. 71)
  EXPECT_TRUE(bar.dragging());
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{1, 5, 3, 1, 1}));
  EXPECT_FALSE(bar.on_mouse_move(rect, Point{108, 1000}));
  EXPECT_EQ(bar.position(), 70);
  EXPECT_FALSE(bar.on_mouse_move(rect, Point{108, -1000}));
  EXPECT_EQ(bar.position(), 0);
  bar.on_mouse_move(rect, Point{108, 20 + 61});  // 61 px = 61 * 100 / 183 = 33 units
  EXPECT_EQ(bar.position(), 33);
  EXPECT_TRUE(bar.on_button_up(rect, Point{300, 300}));
  EXPECT_FALSE(bar.dragging());
  EXPECT_EQ(bar.part_states(), ScrollBar::kNormal);
}

TEST_F(BarTest, TrackClickMovesTenUnitsOnceArrowsOne)
{
  EXPECT_TRUE(bar.on_button_down(rect, Point{108, 150}));  // after the thumb
  EXPECT_EQ(bar.position(), 10);
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{1, 5, 1, 1, 3}));
  bar.on_button_up(rect, Point{108, 150});
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{1, 5, 1, 1, 2}));
  bar.on_button_down(rect, Point{108, 210});  // second arrow
  EXPECT_EQ(bar.position(), 11);
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{1, 7, 1, 1, 1}));
  bar.on_button_up(rect, Point{108, 210});
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{1, 6, 1, 1, 1}));
  bar.on_button_down(rect, Point{108, 5});  // first arrow
  EXPECT_EQ(bar.position(), 10);
  bar.on_button_up(std::nullopt, std::nullopt);
  EXPECT_EQ(bar.part_states(), ScrollBar::kNormal);
}

TEST_F(BarTest, InactiveBarsIgnoreInput)
{
  struct Case
  {
    int range, page;
    Rect rect;
  };
  for (const Case &c : {Case{100, 0, Rect{100, 0, 117, 217}},     // page 0
                        Case{100, 100, Rect{100, 0, 117, 217}},   // page >= range
                        Case{100, 30, Rect{100, 0, 117, 34}},     // track length 0
                        Case{100, 30, Rect{100, 0, 117, 20}}}) {  // track length < 0
    ScrollBar b{true};
    b.button_size = 17;
    b.set_range(c.range);
    b.set_page(c.page);
    EXPECT_FALSE(b.on_button_down(c.rect, Point{108, 10}));
    EXPECT_FALSE(b.on_mouse_move(c.rect, Point{108, 10}));
    EXPECT_EQ(b.position(), 0);
    EXPECT_EQ(b.part_states(), ScrollBar::kNormal);
  }
}

TEST_F(BarTest, HoverMarksThePartUnderThePointer)
{
  EXPECT_TRUE(bar.on_mouse_move(rect, Point{108, 5}));
  EXPECT_EQ(bar.part_states(), (ScrollBar::States{2, 5, 1, 1, 1}));
  EXPECT_TRUE(bar.on_mouse_move(std::nullopt, std::nullopt));
  EXPECT_EQ(bar.part_states(), ScrollBar::kNormal);
}

TEST(HorizontalBar, MirrorsAlongX)
{
  ScrollBar bar{false};
  bar.button_size = 17;
  bar.set_range(100);
  bar.set_page(30);
  const Rect rect{0, 100, 217, 117};
  EXPECT_TRUE(bar.on_button_down(rect, Point{150, 108}));
  EXPECT_EQ(bar.position(), 10);
}

namespace
{
uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface> &s, int x, int y)
{
  s->flush();
  return reinterpret_cast<const uint32_t *>(s->get_data() + y * s->get_stride())[x];
}

Cairo::RefPtr<Cairo::ImageSurface> blank(int w, int h)
{
  return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
}
}  // namespace

TEST_F(BarTest, DrawsArrowFramesByStateAndTheThumbOnly)
{
  auto first = Rux::load_png_resource_bitmap(24621);
  auto second = Rux::load_png_resource_bitmap(24622);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->get_width(), 64);
  ASSERT_EQ(first->get_height(), 16);

  struct Case
  {
    ScrollBar::States states;
    int first_frame, second_frame;
  };
  // Frame = state mod 4, a remainder of 0 shown as frame 1.
  for (const Case &c : {Case{{1, 5, 1, 1, 1}, 1, 1}, Case{{2, 6, 2, 1, 1}, 2, 2},
                        Case{{3, 7, 3, 1, 1}, 3, 3}, Case{{4, 8, 1, 1, 1}, 1, 1}}) {
    bar.set_part_states(c.states);
    auto s = blank(200, 217);
    auto cr = Cairo::Context::create(s);
    ASSERT_TRUE(bar.draw(cr, rect));
    for (int y : {3, 8, 12}) {
      EXPECT_EQ(pixel(s, 108, y), pixel(first, c.first_frame * 16 + 8, y)) << y;
      EXPECT_EQ(pixel(s, 108, 200 + y), pixel(second, c.second_frame * 16 + 8, y)) << y;
    }
  }
  // Thumb at 17 .. 71: its gradient grows more opaque across the bar; tracks are left clear.
  bar.set_part_states(ScrollBar::kNormal);
  auto s = blank(200, 217);
  auto cr = Cairo::Context::create(s);
  ASSERT_TRUE(bar.draw(cr, rect));
  EXPECT_GT(pixel(s, 103, 40) >> 24, 0x7Fu);
  EXPECT_GT(pixel(s, 113, 40) >> 24, pixel(s, 103, 40) >> 24);
  EXPECT_EQ(pixel(s, 108, 150), 0u);
  EXPECT_EQ(pixel(s, 99, 40), 0u);
}

TEST_F(BarTest, InactiveBarDrawsNothing)
{
  bar.set_page(100);
  auto s = blank(200, 217);
  auto cr = Cairo::Context::create(s);
  EXPECT_FALSE(bar.draw(cr, rect));
  for (int y : {5, 40, 210})
    EXPECT_EQ(pixel(s, 108, y), 0u);
}

TEST(PngResource, MissingPictureIsNullWithAWarning)
{
  EXPECT_FALSE(Rux::load_png_resource_bitmap(1));
  EXPECT_FALSE(Rux::load_png_resource_bitmap(24585, "ICON"));
  auto close = Rux::load_png_resource_bitmap(24585);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->get_width(), 52);
  EXPECT_EQ(close->get_height(), 13);
}

// The four-state buttons (close and clear, the header's Self view and Settings) cut their strip
// into four equal frames: a strip of fewer frames would show a slice of a picture per state.
TEST(PngResource, FadeButtonStripsHoldFourSquareFrames)
{
  for (unsigned id : {24585u, 24593u, 24594u}) {
    auto strip = Rux::load_png_resource_bitmap(id);
    ASSERT_TRUE(strip) << id;
    EXPECT_EQ(strip->get_width(), 4 * strip->get_height()) << id;
  }
}
