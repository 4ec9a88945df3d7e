// The alert pop-ups' layout, text lines and commands on the X server.
#include "test_alert.h"
#include "gui_events.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Rows of the area that hold any ink.
int inked_rows(const Cairo::RefPtr<Cairo::ImageSurface> &s, int from, int to)
{
  int rows = 0;
  for (int y = from; y < to; ++y)
    for (int x = 0; x < s->get_width(); ++x)
      if (pixel(s, x, y) >> 24) {
        ++rows;
        break;
      }
  return rows;
}
} // namespace

TEST(AlertLayout, DesignedBoundsFromDialogUnits)
{
  // 6 x 13 pixel base: 250 x 80 units = 375 x 130; m1 = 11 x 11; m2 = 18 x 13; buttons 75 x 23.
  const AlertLayout l = layout_alert(DialogBase{6, 13}, 1000, 900, 4, 4);
  EXPECT_EQ(l.window, (Rect{625, 770, 1000, 900}));
  EXPECT_EQ(l.close.x, 346);
  EXPECT_EQ(l.close.y, 11);
  EXPECT_EQ(l.close.width, 18);
  EXPECT_EQ(l.close.height, 13);
  EXPECT_EQ(l.second.x, 285);
  EXPECT_EQ(l.second.y, 92);
  EXPECT_EQ(l.second.width, 75);
  EXPECT_EQ(l.second.height, 23);
  EXPECT_EQ(l.first.x, 285 - 6 - 75);
  EXPECT_EQ(l.first.y, 92);
}

class AlertTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { Rux::GUI::Testing::init_gtk(); }
};

TEST_F(AlertTest, TwoOrThreeLinesFadingIn)
{
  const auto &font = get_default_gui_font();
  const DialogBase base = measure_dialog_base(font);
  const Rect content{0, 0, 375, 130};
  const auto draw = [&](const char *line3, double alpha) {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 375, 130);
    auto cr = Cairo::Context::create(s);
    draw_alert_text(cr, font, content, alpha, "Incoming call from:", "Alice", line3);
    return s;
  };
  Size m1{7, 7}, inset{12, 12};
  dialog_units_to_pixels_size(base, m1);
  dialog_units_to_pixels_size(base, inset);
  const int third =
      m1.cy + inset.cy + scale_to_font_height(base, 10) + scale_to_font_height(base, 15);
  EXPECT_EQ(inked_rows(draw("", 1.0), third, 130), 0);
  EXPECT_GT(inked_rows(draw("alice@example.com", 1.0), third, 130), 3);
  EXPECT_GT(inked_rows(draw("", 1.0), 0, third), 10);
  EXPECT_EQ(inked_rows(draw("alice@example.com", 0.0), 0, 130), 0);
}

TEST_F(AlertTest, ShownAtTheAnchorEnterAndEscapeAndTheButtons)
{
  TestAlert alert(1000, 900);
  alert.show(nullptr, true, true);
  const AlertLayout l = layout_alert(measure_dialog_base(get_default_gui_font()), 1000, 900, 4, 4);
  ASSERT_TRUE(
      pump_until([&] { return alert.get_allocated_width() == l.window.width() && alert.surface; }));
  EXPECT_EQ(alert.get_window_rect(), l.window);
  EXPECT_EQ(alert.close_button.bounds.x, l.close.x);
  EXPECT_FALSE(alert.close_button.is_tab_stop());

  send_key(alert, GDK_KEY_RELEASE, GDK_KEY_Return);
  send_key(alert, GDK_KEY_RELEASE, GDK_KEY_Escape);
  const auto click = [&](const RectF &b) {
    send_button(alert, GDK_BUTTON_PRESS, b.x + b.width / 2, b.y + b.height / 2);
    send_button(alert, GDK_BUTTON_RELEASE, b.x + b.width / 2, b.y + b.height / 2);
  };
  click(alert.answer_button.bounds);
  click(alert.reject_button.bounds);
  click(alert.close_button.bounds);
  ASSERT_TRUE(pump_until([&] { return alert.choices.size() == 5; }));
  EXPECT_EQ(alert.choices, (std::vector<unsigned>{1, 2, 1, 2, 5}));
  alert.close();
  EXPECT_FALSE(alert.get_visible());
}
