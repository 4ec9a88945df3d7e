// The conference window's 16:9 sizing while the user drags an edge.
#include "zunaui-frame.h"

#include <gtest/gtest.h>

using Zunaui::SizingEdge;
using Zunaui::SizingRect;

// The expected sizes follow from a frame of 18 by 49 around the picture. Dragged to 300 wide, the
// picture would get 282, below the minimum, so it becomes 432 by 243 and the window 450 by 292. At
// 400 high the picture is 351 high, so 351 * 16 / 9 = 624 wide and the window 642.
TEST(FrameSizing, KeepsThePictureAt16By9AndAtLeast432By243)
{
  struct Case {
    const char *what;
    SizingRect proposed;
    int edge;
    SizingRect expected;
  } cases[] = {
      {"right edge dragged to an outer width of 300",
       {0, 0, 300, 300},
       int(SizingEdge::kRight),
       {0, 0, 450, 292}},
      {"bottom edge of a 1000-wide window dragged to 400 high",
       {0, 0, 1000, 400},
       int(SizingEdge::kBottom),
       {0, 0, 642, 400}},
      {"a side edge sets the height from the width",
       {10, 20, 10 + 18 + 640, 20 + 100},
       int(SizingEdge::kLeft),
       {10, 20, 668, 20 + 49 + 360}},
      {"a top corner too",
       {0, 0, 18 + 800, 500},
       int(SizingEdge::kTopRight),
       {0, 0, 818, 49 + 450}},
      {"a bottom corner sets the width from the height",
       {5, 5, 900, 5 + 49 + 360},
       int(SizingEdge::kBottomRight),
       {5, 5, 5 + 18 + 640, 5 + 49 + 360}},
      {"the top edge too, truncating",
       {0, 0, 700, 49 + 250},
       int(SizingEdge::kTop),
       {0, 0, 18 + 444, 49 + 250}},
      {"an unknown edge keeps the size, above the minimum", {0, 0, 700, 500}, 0, {0, 0, 700, 500}},
      {"an unknown edge still enforces the minimum", {0, 0, 100, 100}, 9, {0, 0, 450, 292}},
  };
  // The position is compared too: in these cases left and top stay as proposed, whichever edge is
  // dragged.
  for (const Case &c : cases)
    EXPECT_EQ(Zunaui::size_16_9(c.proposed, c.edge), c.expected) << c.what;
}
