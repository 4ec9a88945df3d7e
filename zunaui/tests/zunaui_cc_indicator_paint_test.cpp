// What a sliding indicator paints, on either side of the stage: its tab stays at that edge
// when it is back in, and a tab partly or fully out shows its icon whole, beside it nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zunaui-text-indicator.h"
#include "zunaui_cc_fixture.h"

using zunaui_cc::Fixture;

namespace
{

class ZunauiIndicatorPaintTest : public Fixture
{
};

// Whether the pixel differs from the black stage.
bool painted(const std::vector<guint8> &pixels, int w, int x, int y)
{
  const guint8 *p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
  return p[0] + p[1] + p[2] > 3 * 24;
}

TEST_F(ZunauiIndicatorPaintTest, TheTabStaysAtItsEdgeAndItsIconShowsWhole)
{
  constexpr int kW = 640, kH = 200, kTop = 50;
  show(kW, kH);
  for (ZunauiIndicatorMode mode :
       {ZUNAUI_INDICATOR_MODE_SCREEN_LEFT, ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT}) {
    const bool left = mode == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT;
    ClutterActor *i = add(zunaui_text_indicator_new(
        g_quark_from_string("camera-off"), g_quark_from_string("ind-camera-off"), mode, 2, 0));
    // Shown, it starts sliding out; the test sets the extent itself.
    if (clutter_actor_get_animation(i))
      clutter_actor_detach_animation(i);
    gfloat min = 0, natural = 0, height = 0;
    clutter_actor_get_preferred_width(i, -1, &min, &natural);
    clutter_actor_get_preferred_height(i, -1, nullptr, &height);
    ASSERT_GT(natural, 2 * min) << "the text must be wider than the icon for this test";
    // At its own edge, as the indicator controller places it.
    allocate(i, left ? 0 : kW - natural, kTop, natural, height);
    const int row = kTop + static_cast<int>(height / 2);
    for (gfloat extent : {0.0f, 0.5f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << (left ? "left" : "right") << " extent " << extent);
      g_object_set(i, "extent", extent, nullptr);
      const int out = static_cast<int>(natural - std::floor((1 - extent) * (natural - min)));
      // The icon is the innermost `min` pixels of what is out; the band follows it outwards.
      const int icon = left ? out - static_cast<int>(min) : kW - out;
      int w = 0, h = 0;
      const std::vector<guint8> pixels = screenshot(&w, &h);
      ASSERT_EQ(w, kW);
      for (int x : {icon + 3, icon + static_cast<int>(min) / 2, icon + static_cast<int>(min) - 4})
        EXPECT_TRUE(painted(pixels, w, x, row)) << "icon column " << x;
      // Nothing past what is out.
      const int beyond = left ? out + 3 : kW - out - 4;
      if (beyond >= 0 && beyond < kW) {
        EXPECT_FALSE(painted(pixels, w, beyond, row)) << "column " << beyond;
      }
    }
    clutter_actor_destroy(i);
  }
}

} // namespace
