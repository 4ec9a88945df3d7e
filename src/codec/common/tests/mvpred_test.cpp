#include "h264f_mvpred.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// A 3x2-macroblock motion field; the macroblock under test is (1, 1).
class MvPred : public ::testing::Test
{
protected:
  static constexpr int kWidth = 3;
  std::vector<H264fMotion> field = std::vector<H264fMotion>(16 * kWidth * 2, H264fMotion{0, 0, -1});
  H264fMotion *cur = field.data() + 16 * (kWidth + 1);
  const int pitch = 16 * kWidth;

  void set_mb(int mb_x, int mb_y, int x, int y, int ref)
  {
    H264fMotion *m = field.data() + 16 * (mb_y * kWidth + mb_x);
    for (int i = 0; i < 16; i++)
      m[i] = {static_cast<int16_t>(y), static_cast<int16_t>(x), ref};
  }
  std::pair<int, int> predict(int block, int h, int w, int ref, int a, int b, int c, int d)
  {
    const uint64_t r = h264f_predict_motion_vector(cur, pitch, block, h, w, ref, a, b, c, d);
    const uint32_t word = static_cast<uint32_t>(r);
    return {h264f_mv_word_x(word), h264f_mv_word_y(word)};
  }
};

TEST_F(MvPred, NothingAvailableGivesZero)
{
  set_mb(0, 1, 9, 9, 0);
  EXPECT_EQ(predict(0, 16, 16, 0, 0, 0, 0, 0), std::make_pair(0, 0));
}

TEST_F(MvPred, OnlyLeftTakesItsVectorUnlessIntra)
{
  set_mb(0, 1, 5, -3, 0);
  EXPECT_EQ(predict(0, 16, 16, 0, 1, 0, 0, 0), std::make_pair(5, -3));
  set_mb(0, 1, 0, 0, -1);
  EXPECT_EQ(predict(0, 16, 16, 0, 1, 0, 0, 0), std::make_pair(0, 0));
}

TEST_F(MvPred, MedianOfThree)
{
  set_mb(0, 1, 1, 9, 0); // A
  set_mb(1, 0, 4, 2, 0); // B
  set_mb(2, 0, 7, 5, 0); // C
  EXPECT_EQ(predict(0, 16, 16, 0, 1, 1, 1, 1), std::make_pair(4, 5));
}

TEST_F(MvPred, SingleMatchingReferenceWins)
{
  set_mb(0, 1, 1, 9, 0);
  set_mb(1, 0, 4, 2, 1);
  set_mb(2, 0, 7, 5, 2);
  EXPECT_EQ(predict(0, 16, 16, 1, 1, 1, 1, 1), std::make_pair(4, 2));
}

TEST_F(MvPred, UnavailableCIsReplacedByD)
{
  set_mb(0, 1, 1, 1, 1);  // A, no match
  set_mb(1, 0, 2, 2, 1);  // B, no match
  set_mb(0, 0, 8, -8, 0); // D (above-left macroblock), matches
  // 8x16 partition at block 2: C above-right lies in the next macroblock, not available.
  cur[1] = {0, 3, 1};
  EXPECT_EQ(predict(0, 16, 8, 0, 1, 1, 0, 1), std::make_pair(8, -8));
}

TEST_F(MvPred, DirectionalRules)
{
  set_mb(0, 1, 3, 3, 0); // A
  set_mb(1, 0, 6, 6, 0); // B
  set_mb(2, 0, 9, 9, 0); // C
  // 16x8 lower partition: A when A matches, even when B matches too.
  for (int i = 0; i < 8; i++)
    cur[i] = {6, 6, 0};
  EXPECT_EQ(predict(8, 8, 16, 0, 1, 1, 0, 1), std::make_pair(3, 3));
  // 16x8 upper partition: B.
  EXPECT_EQ(predict(0, 8, 16, 0, 1, 1, 1, 1), std::make_pair(6, 6));
  // 8x16 left partition: A.
  EXPECT_EQ(predict(0, 16, 8, 0, 1, 1, 1, 1), std::make_pair(3, 3));
  // 8x16 right partition: C (the above-right macroblock's block 12).
  EXPECT_EQ(predict(2, 16, 8, 0, 1, 1, 1, 1), std::make_pair(9, 9));
}

} // namespace
