// What a poster paints at full opacity: the text and details given as strings show their
// glyphs over the dialog's background, not hidden under it, and the background is clean.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunaui-poster.h"
#include "zunaui_cc_fixture.h"

using zunaui_cc::Fixture;

namespace
{

class ZunauiPosterPaintTest : public Fixture
{
};

// Pixels inside `box` (stage coordinates) dark enough to be glyph pixels of the text colours
// (51 and 126 grey) on the light background.
int glyph_pixels(const std::vector<guint8> &pixels, int w, const ClutterActorBox &box)
{
  int n = 0;
  for (int y = static_cast<int>(box.y1); y < static_cast<int>(box.y2); y++)
    for (int x = static_cast<int>(box.x1); x < static_cast<int>(box.x2); x++) {
      const guint8 *p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
      n += std::max({p[0], p[1], p[2]}) < 170;
    }
  return n;
}

TEST_F(ZunauiPosterPaintTest, TextAndDetailsShowOverTheBackground)
{
  constexpr gfloat kX = 100, kY = 20;
  show(640, 300);
  struct Case {
    const char *what;
    ClutterActor *poster;
    bool has_text; // whether its text line has glyphs
  } cases[] = {
      {"ended", zunaui_poster_new_ended("Bob", "sip:bob@127.0.0.1"), true},
      {"ended, no name", zunaui_poster_new_ended("", "sip:bob@127.0.0.1"), false},
      {"failed", zunaui_poster_new_failed(g_quark_from_static_string("call-rejected"), "Bob"),
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ClutterActor *poster = add(c.poster);
    ASSERT_EQ(clutter_actor_get_paint_opacity(poster), 255);
    gfloat height = 0;
    clutter_actor_get_preferred_height(poster, -1, nullptr, &height);
    allocate(poster, kX, kY, 280, height);
    int w = 0, h = 0;
    const std::vector<guint8> pixels = screenshot(&w, &h);
    ASSERT_EQ(w, 640);
    std::vector<std::string> shown = {"poster-title", "poster-details"};
    if (c.has_text)
      shown.push_back("poster-text");
    for (const std::string &name : shown) {
      ClutterActor *piece = named(poster, name);
      ASSERT_NE(piece, nullptr);
      ClutterActorBox box = box_of(piece);
      ASSERT_GT(box.y2, box.y1) << name << " has a line";
      box = {box.x1 + kX, box.y1 + kY, box.x2 + kX, box.y2 + kY};
      EXPECT_GE(glyph_pixels(pixels, w, box), 20) << name << " shows no glyphs";
    }
    // Past the short details text the line is plain background, where the background's
    // stretched middle meets its corners too.
    ClutterActorBox details = box_of(named(poster, "poster-details"));
    const int y1 = static_cast<int>(kY + details.y1), y2 = static_cast<int>(kY + details.y2);
    const int x1 = static_cast<int>(kX + 280 - 23 - 40), x2 = static_cast<int>(kX + 280 - 23);
    const guint8 *plain = &pixels[(static_cast<size_t>(y1) * w + x2) * 4];
    int stains = 0;
    for (int y = y1; y < y2; y++)
      for (int x = x1; x < x2; x++) {
        const guint8 *p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
        stains += std::abs(p[0] - plain[0]) > 12;
      }
    EXPECT_EQ(stains, 0) << "stained pixels beside the details";
    clutter_actor_destroy(poster);
  }
}

} // namespace
