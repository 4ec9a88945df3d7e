// The busy animation: frames in turn from the stacked picture, restarts at frame 0, drawn
// centred over the parent's drawing in a larger and in a smaller window.
#include "animation_ctrl.h"
#include "gui_events.h"
#include "png_resource.h"

#include <gtest/gtest.h>
#include <gtkmm/fixed.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <string>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
constexpr uint32_t kParent = 0xFFFF0000;

class AnimationTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  // The control at (10, 10) in a parent painted red.
  void place(int w, int h)
  {
    fixed.set_app_paintable(true);
    fixed.signal_draw().connect(
      [](const Cairo::RefPtr<Cairo::Context> &cr) {
        cr->set_source_rgb(1, 0, 0);
        cr->paint();
        return false;
      },
      false);
    anim.set_size_request(w, h);
    fixed.put(anim, 10, 10);
    win.add(fixed);
    win.set_default_size(100, 100);
    win.show_all();
    ASSERT_TRUE(pump_until([&] { return anim.get_allocated_width() == w && win.get_realized(); }));
  }

  Cairo::RefPtr<Cairo::ImageSurface> shot(const char *name)
  {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, win.get_allocated_width(),
                                         win.get_allocated_height());
    auto cr = Cairo::Context::create(s);
    gtk_widget_draw(GTK_WIDGET(win.gobj()), cr->cobj());
    if (const char *dir = std::getenv("UI_DD_SHOTS")) {
      g_mkdir_with_parents(dir, 0755);
      s->write_to_png(std::string(dir) + "/" + name + ".png");
    }
    return s;
  }

  // Frame f's pixel (x, y) in the picture.
  static uint32_t frame_pixel(int f, int x, int y)
  {
    static const auto image = Rux::load_png_resource_bitmap(24589);
    return pixel(image, x, f * (image->get_height() / 10) + y);
  }

  Gtk::Window win;
  Gtk::Fixed fixed;
  AnimationCtrl anim{24589, 10, false, 100};
};
}  // namespace

TEST_F(AnimationTest, StartsAtFrameZeroAndWrapsAfterTheLastFrame)
{
  EXPECT_EQ(anim.frame_width(), 16);
  EXPECT_EQ(anim.frame_height(), 16);
  EXPECT_FALSE(anim.running());
  anim.start();
  EXPECT_TRUE(anim.running());
  for (int i = 0; i < 4; ++i)
    anim.next_frame();
  EXPECT_EQ(anim.current_frame(), 4);
  anim.stop();
  EXPECT_FALSE(anim.running());
  EXPECT_EQ(anim.current_frame(), 0);
  anim.start();
  EXPECT_EQ(anim.current_frame(), 0);
  for (int i = 0; i < 9; ++i)
    anim.next_frame();
  EXPECT_EQ(anim.current_frame(), 9);
  anim.next_frame();
  EXPECT_EQ(anim.current_frame(), 0);
  anim.stop();
}

TEST_F(AnimationTest, TheTimerAdvancesTheFrames)
{
  place(40, 40);
  anim.start();
  EXPECT_TRUE(pump_until([&] { return anim.current_frame() >= 2; }, 10000));
  anim.stop();
  EXPECT_EQ(anim.current_frame(), 0);
}

TEST_F(AnimationTest, CentredOverTheParentsDrawing)
{
  place(40, 60);
  anim.start();
  anim.next_frame();
  anim.next_frame();
  pump();
  auto s = shot("animation-large");
  // The frame's 16 x 16 at (10 + 12, 10 + 22); around it the parent's red.
  EXPECT_EQ(pixel(s, 11, 11), kParent);
  EXPECT_EQ(pixel(s, 10 + 12 + 8, 10 + 22 + 8), frame_pixel(2, 8, 8));
  EXPECT_EQ(pixel(s, 10 + 12 + 2, 10 + 22 + 2), frame_pixel(2, 2, 2));
  EXPECT_EQ(pixel(s, 10 + 12 + 16, 10 + 22 + 8), kParent);
  EXPECT_NE(frame_pixel(2, 8, 8), frame_pixel(0, 8, 8));
  anim.stop();
}

TEST_F(AnimationTest, ASmallerWindowShowsTheFramesCentre)
{
  place(6, 6);
  anim.start();
  pump();
  auto s = shot("animation-small");
  // Frame pixels 5..10 fill the window; the frame's transparent rim stays outside it.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(pixel(s, 10 + x, 10 + y), frame_pixel(0, 5 + x, 5 + y)) << x << "," << y;
  EXPECT_EQ(pixel(s, 9, 9), kParent);
  EXPECT_EQ(pixel(s, 16, 16), kParent);
  anim.stop();
}
