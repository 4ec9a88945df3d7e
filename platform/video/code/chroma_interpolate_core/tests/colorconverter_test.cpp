// Configuration, reconfiguration, dispatch and the shape of the variant table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "colorconverter.h"
#include "test_formats.h"

using namespace testfmt;

namespace
{

// A row holds the arguments of one init call and the state expected in the record afterwards. The
// result takes three values in the table: 0 for success, and -1 or 1 for a refusal, both of which
// leave isInit at 0.
struct InitCase {
  const char *name;
  ColorFormat source, destination;
  int width, height, adaptive;
  int result, is_init, source_id, destination_id;
};

TEST(ColorConverterInit, Cases)
{
  // Everything but the colour model stays zero, and such a format gets the id -1.
  ColorFormat unknown = {};
  unknown.color_model = COLOR_MODEL_BT601;
  const ColorFormat no_red = packed_rgb(640, 480, 32, 0, 0x00FF0000, 0x0000FF00, 0);
  // The size rows sit close to accepted ones: 640 passes and 648, a multiple of 8 but not of 16,
  // is refused; 482 passes and the odd 481 is refused.
  const InitCase cases[] = {
      {"I420 into RGBA", i420(640, 480), for_id(14, 640, 480), 640, 480, 0, 0, 1, 23, 14},
      {"with the interpolator", i420(640, 480), for_id(14, 640, 480), 640, 480, 1, 0, 1, 31, 14},
      {"interpolator leaves other sources", for_id(6, 640, 480), i420(640, 480), 640, 480, 1, 0, 1,
       6, 23},
      {"width 648", i420(648, 480), for_id(14, 648, 480), 648, 480, 0, -1, 0, 23, 14},
      {"height 481", i420(640, 481), for_id(14, 640, 481), 640, 481, 0, -1, 0, 23, 14},
      {"height 482", i420(640, 482), for_id(14, 640, 482), 640, 482, 0, 0, 1, 23, 14},
      {"unclassifiable destination", i420(640, 480), unknown, 640, 480, 0, -1, 0, 23, -1},
      // The zero red mask keeps byte index 0, so the source still classifies.
      {"unplaced red mask", no_red, i420(640, 480), 640, 480, 0, 1, 0, 0, 23},
      {"I420 into BGR 24", i420(640, 480), for_id(5, 640, 480), 640, 480, 0, 0, 1, 23, 5},
  };
  for (const auto &c : cases) {
    ColorConverter cc;
    // The fill pattern makes any checked field that init fails to write stand out, since
    // 0x5A5A5A5A matches none of the expected values.
    std::memset(&cc, 0x5A, sizeof cc);
    EXPECT_EQ(
        color_converter_init(&cc, &c.source, &c.destination, c.width, c.height, c.adaptive, 0),
        c.result)
        << c.name;
    EXPECT_EQ(cc.isInit, c.is_init) << c.name;
    // The ids of a refused configuration are stored all the same.
    EXPECT_EQ(cc.source_id, c.source_id) << c.name;
    EXPECT_EQ(cc.destination_id, c.destination_id) << c.name;
  }
}

// The second argument of reconfigure chooses the row of an I420 source, 31 when set and 23 when
// clear, and the third is the demo mode.
TEST(ColorConverterReconfigure, MovesI420BetweenRowsAndKeepsOthers)
{
  const ColorFormat src = i420(640, 480), dst = for_id(14, 640, 480);
  ColorConverter cc;
  ASSERT_EQ(color_converter_init(&cc, &src, &dst, 640, 480, 1, 0), 0);
  EXPECT_EQ(cc.source_id, 31);
  EXPECT_EQ(color_converter_reconfigure(&cc, 0, 0), 0);
  EXPECT_EQ(cc.isInit, 1);
  EXPECT_EQ(cc.source_id, 23);
  EXPECT_EQ(color_converter_reconfigure(&cc, 1, 1), 0);
  EXPECT_EQ(cc.source_id, 31);
  EXPECT_EQ(cc.demo_mode, 1);

  const ColorFormat yuy2 = for_id(6, 640, 480);
  // The same record is configured again, now with I420 as the destination. A source of id 6 has no
  // second row to move to, so asking for the interpolator succeeds and changes nothing in its id.
  ASSERT_EQ(color_converter_init(&cc, &yuy2, &src, 640, 480, 0, 0), 0);
  EXPECT_EQ(color_converter_reconfigure(&cc, 1, 0), 0);
  EXPECT_EQ(cc.source_id, 6);
}

TEST(ColorConverterReconfigure, FailsWhenASideHasNoId)
{
  ColorFormat unknown = {};
  unknown.color_model = COLOR_MODEL_BT601;
  const ColorFormat src = i420(640, 480);
  ColorConverter cc;
  EXPECT_EQ(color_converter_init(&cc, &src, &unknown, 640, 480, 0, 0), -1);
  // Reconfiguring works from the stored ids, so it cannot rescue a record whose destination id is
  // -1; the call fails and isInit stays 0.
  EXPECT_EQ(color_converter_reconfigure(&cc, 1, 0), -1);
  EXPECT_EQ(cc.isInit, 0);
}

TEST(ColorConverterConvert, RecordsTheSizesOfTheLastBuffers)
{
  const ColorFormat src = i420(64, 16), dst = for_id(16, 64, 16);
  ColorConverter cc;
  ASSERT_EQ(color_converter_init(&cc, &src, &dst, 64, 16, 0, 0), 0);
  // The buffers are 7 and 3 bytes longer than the formats need, so the recorded sizes can only
  // come from the convert call and not from the sizes set up by init.
  std::vector<uint8_t> in(src.size + 7, 128), out(dst.size + 3);
  EXPECT_EQ(color_converter_convert(&cc, in.data(), out.data(), (int)in.size(), (int)out.size()),
            0);
  EXPECT_EQ(cc.source.size, (int)in.size());
  EXPECT_EQ(cc.destination.size, (int)out.size());
}

TEST(ColorConverterConvert, RefusesARecordWithoutIds)
{
  ColorFormat unknown = {};
  const ColorFormat src = i420(64, 16);
  ColorConverter cc;
  color_converter_init(&cc, &src, &unknown, 64, 16, 0, 0);
  // Four bytes are far less than a 64 x 16 frame, so the refusal has to come before any pixel is
  // read or written.
  uint8_t in[4] = {}, out[4] = {};
  EXPECT_EQ(color_converter_convert(&cc, in, out, 4, 4), -1);
}

TEST(ColorConverterVariantDeathTest, UnconfiguredRecordIsAProgrammingError)
{
  const ColorFormat src = i420(640, 481), dst = for_id(4, 640, 481);
  ColorConverter cc;
  // The odd height is refused, but the ids 23 and 4 are valid, so a table cell exists for this
  // pair.
  ASSERT_EQ(color_converter_init(&cc, &src, &dst, 640, 481, 0, 0), -1);
  std::vector<uint8_t> in(src.size), out(dst.size);
  // The variant is fetched and called directly, which bypasses convert and leaves only the check
  // inside the variant. EXPECT_DEATH matches its pattern against what the dying process writes to
  // stderr.
  const ColorConversionVariant v = color_converter_table()[23 * 31 + 4];
  EXPECT_DEATH(v(&cc, in.data(), out.data(), 0, 0), "colorconverter->isInit");
}

class VariantTable : public ::testing::Test
{
protected:
  const ColorConversionVariant *t = color_converter_table();
  // The table is stored by source row with 31 destination columns, so cell(23, 4) is entry 23 * 31
  // + 4 = 717.
  ColorConversionVariant cell(int s, int d) const { return t[s * 31 + d]; }
};

TEST_F(VariantTable, EveryCellHoldsAVariant)
{
  for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
    EXPECT_NE(t[k], nullptr) << "cell " << k / 31 << " -> " << k % 31;
}

// Sharing means that two cells hold the same function address, so these checks break as soon as a
// pair is given separate functions, even if both produce equal bytes.
TEST_F(VariantTable, RowsAndColumnsThatShareAVariant)
{
  for (int d = 0; d < 31; d++) {
    EXPECT_EQ(cell(4, d), cell(0, d)) << d;
    EXPECT_EQ(cell(5, d), cell(2, d)) << d;
  }
  for (int s = 0; s < 32; s++) {
    // Row 23 is left out because its columns 0 and 2 hold fast variants while 4 and 5 stay
    // generic; the inequalities further down pin that.
    if (s != 23) {
      EXPECT_EQ(cell(s, 4), cell(s, 0)) << s;
      EXPECT_EQ(cell(s, 5), cell(s, 2)) << s;
    }
  }
  for (int s = 19; s < 32; s++) {
    EXPECT_EQ(cell(s, 9), cell(s, 8)) << s;
    EXPECT_EQ(cell(s, 13), cell(s, 12)) << s;
  }
  // Row 23: the fast variants, two cells each; the 24-bit columns are generic.
  for (int d = 0; d < 4; d++)
    EXPECT_EQ(cell(23, d), cell(23, 14 + d)) << d;
  EXPECT_NE(cell(23, 4), cell(23, 0));
  EXPECT_NE(cell(23, 5), cell(23, 2));
  // A source alpha plane that the destination cannot carry is not read; row 29 takes the
  // generic conversions, never the fast ones.
  const int no_alpha[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 19, 20, 21, 22, 23, 24};
  // The list leaves out 14 to 18 and 25 to 30. Rows 25, 26 and 30 are compared with the row six
  // below, so 25 must match 19. Row 29 is not in the loop, since its counterpart 23 has fast cells
  // that it must not share.
  for (int d : no_alpha) {
    for (int s = 25; s <= 26; s++)
      EXPECT_EQ(cell(s, d), cell(s - 6, d)) << s << " -> " << d;
    EXPECT_EQ(cell(30, d), cell(24, d)) << d;
  }
  // Columns 4 and 5 of row 23 hold the generic functions, which makes them the reference for
  // columns 0 and 2 of row 29.
  EXPECT_EQ(cell(29, 0), cell(23, 4));
  EXPECT_EQ(cell(29, 2), cell(23, 5));
  EXPECT_EQ(cell(29, 6), cell(23, 6));
  // Between YUV kinds only the kinds and the direction of the model change matter.
  EXPECT_EQ(cell(21, 23), cell(22, 24));
  // Both pairs stay within their own colour model, so one function serves them. By contrast 23 to
  // 12 changes the model and 23 to 8 does not, hence the inequality at the end.
  EXPECT_EQ(cell(21, 6), cell(22, 10));
  EXPECT_EQ(cell(23, 8), cell(24, 12));
  EXPECT_EQ(cell(24, 8), cell(24, 9));
  EXPECT_EQ(cell(23, 12), cell(23, 13));
  EXPECT_NE(cell(23, 12), cell(23, 8));
}

TEST_F(VariantTable, ScalarTableDiffersOnlyInTheVectorCells)
{
  std::vector<ColorConversionVariant> scalar(COLOR_CONVERTER_VARIANTS);
  // Flags of 0 select no vector forms, which gives the reference table.
  color_converter_build_table(0, scalar.data());
  // On a machine that reports no flags the two tables must agree in every cell.
  const bool vector = color_converter_cpu_flags() != 0;
  for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++) {
    const int s = k / 31, d = k % 31;
    const bool fast = s == 23 && (d <= 3 || (d >= 14 && d <= 17));
    // Planar 4:2:0 into packed 4:2:2 of its own colour model.
    const bool packed =
        ((s == 23 || s == 29) && d >= 6 && d <= 9) || ((s == 24 || s == 30) && d >= 10 && d <= 13);
    // Packed 4:2:2 camera formats into I420.
    const bool camera = (s >= 6 && s <= 9 && d == 23) || (s >= 10 && s <= 13 && d == 24);
    // 32-bit RGB into planar 4:2:0 without alpha.
    const bool screen = (s <= 5 || (s >= 14 && s <= 17)) && (d == 23 || d == 24);
    // The adaptive display path into 32-bit RGB.
    const bool display = (s == 31 || s == 24 || s == 30) && (d <= 5 || (d >= 14 && d <= 17)) &&
                         !(s == 30 && d >= 14);
    // The conditions describe the vector cells exactly, so a vector form added to or removed from
    // the table fails here until they are updated. Row 30 shows the finest split: 30 to 0 must
    // differ from the scalar table, while 30 to 14, where the destination can carry the source's
    // alpha, must be the same in both.
    if (vector && (fast || packed || camera || screen || display)) {
      EXPECT_NE(scalar[k], t[k]) << s << " -> " << d;
    } else {
      EXPECT_EQ(scalar[k], t[k]) << s << " -> " << d;
    }
  }
}

} // namespace
