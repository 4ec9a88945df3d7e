// Mask placement and classification of frame format descriptors.
#include <gtest/gtest.h>

#include "colorformat.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

// Works on its own copy, so a descriptor held in a case table keeps its unresolved state. Planar
// descriptors go to the classifier as they are. The failure count of the mask step is dropped
// here, so a descriptor whose masks cannot be placed still reaches the classifier, which has to
// answer for it.
ColorFormat resolved(ColorFormat f)
{
  if (f.planar == 0)
    color_format_resolve_masks(&f);
  return f;
}

struct ClassifyCase {
  const char *name;
  ColorFormat format;
  // The expected id; -1 means that no id fits the descriptor.
  int id;
};

TEST(ColorFormatClassify, FormatsOfTheCapsListAndTheirRelatives)
{
  ColorFormat yv12 = {}; // a YUV fourcc outside the list: only the colour model is set
  yv12.color_model = COLOR_MODEL_BT601;
  // Packed 4:2:2 rows give the colour model, then the byte positions of Y0, U, Y1 and V in the
  // four-byte group: UYVY is 1, 0, 3, 2. Planar rows give the model, the horizontal and vertical
  // chroma factors and the alpha flag, so 2, 1 is 4:2:2 and 2, 2 is 4:2:0.
  const ClassifyCase cases[] = {
      {"RGBx 32", packed_rgb(640, 480, 32, M0, 0x00FF0000, 0x0000FF00, 0), 0},
      {"xRGB 32", packed_rgb(640, 480, 32, 0x00FF0000, 0x0000FF00, 0xFF, 0), 1},
      {"BGRx 32", packed_rgb(640, 480, 32, 0x0000FF00, 0x00FF0000, M0, 0), 2},
      {"xBGR 32", packed_rgb(640, 480, 32, 0xFF, 0x0000FF00, 0x00FF0000, 0), 3},
      {"RGB 24", packed_rgb(640, 480, 24, 0x00FF0000, 0x0000FF00, 0xFF, 0), 4},
      {"BGR 24", packed_rgb(640, 480, 24, 0xFF, 0x0000FF00, 0x00FF0000, 0), 5},
      {"RGBA", packed_rgb(640, 480, 32, M0, 0x00FF0000, 0x0000FF00, 0xFF), 14},
      {"ARGB", packed_rgb(640, 480, 32, 0x00FF0000, 0x0000FF00, 0xFF, M0), 15},
      {"BGRA", packed_rgb(640, 480, 32, 0x0000FF00, 0x00FF0000, M0, 0xFF), 16},
      {"ABGR", packed_rgb(640, 480, 32, 0xFF, 0x0000FF00, 0x00FF0000, M0), 17},
      {"YUY2", packed_422(640, 480, 1, 0, 1, 2, 3), 6},
      {"YVYU", packed_422(640, 480, 1, 0, 3, 2, 1), 7},
      {"UYVY", packed_422(640, 480, 1, 1, 0, 3, 2), 8},
      {"VYUY", packed_422(640, 480, 1, 1, 2, 3, 0), 9},
      {"HDYC", packed_422(640, 480, 2, 1, 0, 3, 2), 12},
      {"AYUV", ayuv(640, 480), 18},
      {"I420", i420(640, 480), 23},
      {"planar 4:2:2 BT.709", planar(64, 16, 2, 2, 1, false), 22},
      {"planar 4:2:0 alpha BT.601", planar(64, 16, 1, 2, 2, true), 29},
      {"planar 4:4:4 BT.601", planar(64, 16, 1, 1, 1, false), 19},
      {"planar 4:4:4 alpha BT.709", planar(64, 16, 2, 1, 1, true), 26},
      {"planar RGB model", planar(64, 16, 0, 2, 2, false), -1},
      {"planar odd factors", planar(64, 16, 1, 1, 2, false), -1},
      {"YV12 left unfilled", yv12, -1},
      {"RGB masks with a YUV model",
       [] {
         // The masks of the id 0 row: the colour model alone must turn the result into -1.
         ColorFormat f = packed_rgb(64, 16, 32, M0, 0x00FF0000, 0x0000FF00, 0);
         f.color_model = COLOR_MODEL_BT601;
         return f;
       }(),
       -1},
      {"AYUV as BT.709",
       [] {
         // AYUV has an id for BT.601 only, 18 above.
         ColorFormat f = ayuv(64, 16);
         f.color_model = COLOR_MODEL_BT709;
         return f;
       }(),
       -1},
      {"packed 4:2:2 with 4:2:0 factors",
       [] {
         // Would be YUY2, id 6, but for the vertical factor set next.
         ColorFormat f = packed_422(64, 16, 1, 0, 1, 2, 3);
         f.chroma_v_factor = 2;
         return f;
       }(),
       -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(color_format_classify(resolved(c.format)), c.id) << c.name;
}

TEST(ColorFormatClassify, EveryTestDescriptorHasItsId)
{
  // Reaches ids the list above leaves out, such as 10, 11 and 13. The other tests build their
  // frames with for_id, so a wrong descriptor there would make them exercise a different cell than
  // they name.
  for (int id = 0; id <= 30; id++)
    EXPECT_EQ(color_format_classify(resolved(for_id(id, 32, 4))), id) << "id " << id;
}

TEST(ColorFormatResolveMasks, ByteIndexesCountFromTheLastByte)
{
  ColorFormat rgbx = packed_rgb(640, 480, 32, M0, 0x00FF0000, 0x0000FF00, 0);
  EXPECT_EQ(color_format_resolve_masks(&rgbx), 0);
  EXPECT_EQ(rgbx.channel[0].byte_index, 0);
  EXPECT_EQ(rgbx.channel[1].byte_index, 1);
  EXPECT_EQ(rgbx.channel[2].byte_index, 2);

  // The index depends on the pixel size: 0x00FF0000 is byte 1 of the 32-bit pixel above but byte 0
  // of this three-byte one.
  ColorFormat rgb24 = packed_rgb(640, 480, 24, 0x00FF0000, 0x0000FF00, 0xFF, 0);
  EXPECT_EQ(color_format_resolve_masks(&rgb24), 0);
  EXPECT_EQ(rgb24.channel[0].byte_index, 0);
  EXPECT_EQ(rgb24.channel[2].byte_index, 2);

  // YUY2: Y in byte 0 of both pixels, U in byte 1 of the first, V in byte 1 of the second;
  // the byte indexes of the zero masks keep the 0 of the clearing.
  ColorFormat yuy2 = packed_422(640, 480, 1, 0, 1, 2, 3);
  EXPECT_EQ(color_format_resolve_masks(&yuy2), 0);
  EXPECT_EQ(yuy2.channel[0].byte_index, 0);
  EXPECT_EQ(yuy2.channel[0].byte_index2, 0);
  EXPECT_EQ(yuy2.channel[1].byte_index, 1);
  // U has no mask in the second pixel, so an index of 0 alone does not tell byte 0 from an absent
  // sample.
  EXPECT_EQ(yuy2.channel[1].byte_index2, 0);
  EXPECT_EQ(yuy2.channel[2].byte_index, 0);
  EXPECT_EQ(yuy2.channel[2].byte_index2, 1);
}

TEST(ColorFormatResolveMasks, CountsMasksThatCannotBePlaced)
{
  // Not const, because resolving writes the byte indexes into each format.
  struct {
    const char *name;
    ColorFormat format;
    int failures;
  } cases[] = {
      {"two-byte red mask", packed_rgb(64, 16, 32, 0x00FFFF00, 0x0000FF00, 0xFF, 0), 1},
      {"zero red mask", packed_rgb(64, 16, 32, 0, 0x00FF0000, 0x0000FF00, 0), 1},
      {"zero green mask is no failure", packed_rgb(64, 16, 32, M0, 0, 0x0000FF00, 0), 0},
      {"zero alpha mask with four channels",
       [] {
         ColorFormat f = packed_rgb(64, 16, 32, M0, 0x00FF0000, 0x0000FF00, 0);
         // The same masks resolve without failure in the test above; counting alpha as active is
         // what makes its zero mask a failure.
         f.active_channels = 4;
         return f;
       }(),
       1},
      {"bad masks in both pixels of a group",
       [] {
         ColorFormat f = packed_422(64, 16, 1, 0, 1, 2, 3);
         // Half a byte cannot be placed, and each pixel's mask counts separately: 1 + 1 = 2.
         f.channel[0].mask = 0x0F, f.channel[0].mask2 = 0x0F;
         return f;
       }(),
       2},
  };
  for (auto &c : cases)
    EXPECT_EQ(color_format_resolve_masks(&c.format), c.failures) << c.name;
}

} // namespace
