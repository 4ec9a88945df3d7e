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

  // The window shows frame f's pixels (fx, fy)..(fx + w, fy + h) at (x, y), laid over the
  // parent's red (premultiplied: frame + red * (1 - alpha)). Returns how many of them were not
  // fully clear, so a caller can tell the frame was there at all.
  static int expect_frame_at(const Cairo::RefPtr<Cairo::ImageSurface> &s, int f, int x, int y,
                             int fx, int fy, int w, int h)
  {
    int drawn = 0;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const uint32_t src = frame_pixel(f, fx + i, fy + j);
        const uint32_t a = src >> 24;
        const uint32_t got = pixel(s, x + i, y + j);
        for (int shift : {16, 8, 0}) {
          const int parent = int((kParent >> shift) & 0xFF);
          const int want = int((src >> shift) & 0xFF) + parent * int(255 - a) / 255;
          EXPECT_NEAR(int((got >> shift) & 0xFF), want, 2) << i << "," << j << " shift " << shift;
        }
        drawn += a != 0;
      }
    return drawn;
  }

  static bool frames_differ(int a, int b)
  {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        if (frame_pixel(a, x, y) != frame_pixel(b, x, y))
          return true;
    return false;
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
  EXPECT_GT(expect_frame_at(s, 2, 10 + 12, 10 + 22, 0, 0, 16, 16), 0);
  EXPECT_EQ(pixel(s, 10 + 12 + 16, 10 + 22 + 8), kParent);
  EXPECT_TRUE(frames_differ(2, 0));
  anim.stop();
}

TEST_F(AnimationTest, ASmallerWindowShowsTheFramesCentre)
{
  place(12, 12);
  anim.start();
  pump();
  auto s = shot("animation-small");
  // Frame pixels 2..13 fill the window; the frame's outer rows and columns stay outside it.
  EXPECT_GT(expect_frame_at(s, 0, 10, 10, 2, 2, 12, 12), 0);
  EXPECT_EQ(pixel(s, 9, 9), kParent);
  EXPECT_EQ(pixel(s, 22, 22), kParent);
  anim.stop();
}
