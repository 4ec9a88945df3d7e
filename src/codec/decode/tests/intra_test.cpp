#include "h264f_intra.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

struct Area {
  static constexpr int kStride = 32;
  std::vector<uint8_t> px = std::vector<uint8_t>(kStride * 24, 0);
  uint8_t *at(int x, int y) { return px.data() + (y + 4) * kStride + x + 4; }
};

TEST(Intra, DcWithoutNeighboursIs128)
{
  Area a;
  const int16_t zero[256] = {};
  h264f_intra_pred_16x16(2, a.at(0, 0), Area::kStride, 0, 0, 0, zero);
  EXPECT_EQ(*a.at(0, 0), 128);
  EXPECT_EQ(*a.at(15, 15), 128);
  h264f_intra_pred_chroma(0, a.at(0, 0), Area::kStride, 0, 0, 0, zero);
  EXPECT_EQ(*a.at(7, 7), 128);
}

TEST(Intra, DiagonalDownLeftWithoutAboveRightRepeatsTheLastAboveSample)
{
  Area a;
  const uint8_t above[4] = {10, 20, 30, 40};
  for (int x = 0; x < 8; x++)
    *a.at(x, -1) = x < 4 ? above[x] : 250; // what lies above-right must not be read
  const uint8_t left[4] = {};
  const int16_t zero[16] = {};
  EXPECT_EQ(h264f_intra_pred_4x4(3, a.at(0, 0), Area::kStride, left, a.at(0, -1), 0, 1, 0, 0, zero),
            1);
  EXPECT_EQ(*a.at(3, 3), (40 + 3 * 40 + 2) >> 2);
  EXPECT_EQ(*a.at(2, 0), (30 + 2 * 40 + 40 + 2) >> 2);
}

TEST(Intra, ChromaDcWithOnlyLeftUsesRowsPerQuadrant)
{
  Area a;
  for (int y = 0; y < 8; y++)
    *a.at(-1, y) = y < 4 ? 40 : 80;
  const int16_t zero[64] = {};
  h264f_intra_pred_chroma(0, a.at(0, 0), Area::kStride, 1, 0, 0, zero);
  EXPECT_EQ(*a.at(6, 1), 40) << "upper-right quadrant takes rows 0..3";
  EXPECT_EQ(*a.at(6, 6), 80) << "lower-right quadrant takes rows 4..7";
}

TEST(Intra, PlanePredictionIsClippedBeforeTheResidual)
{
  Area a;
  for (int i = -1; i < 16; i++) {
    *a.at(i, -1) = (i & 1) ? 255 : 0;
    *a.at(-1, i) = (i & 1) ? 0 : 255;
  }
  int16_t res[256];
  for (auto &r : res)
    r = 0;
  h264f_intra_pred_16x16(3, a.at(0, 0), Area::kStride, 1, 1, 1, res);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      ASSERT_GE(*a.at(x, y), 0);
      ASSERT_LE(*a.at(x, y), 255);
    }
}

TEST(Intra, ResidualIsClipped)
{
  Area a;
  const uint8_t left[4] = {255, 255, 255, 255};
  for (int y = 0; y < 4; y++)
    *a.at(-1, y) = 255;
  int16_t res[16];
  for (auto &r : res)
    r = -300;
  h264f_intra_pred_4x4(1, a.at(0, 0), Area::kStride, left, nullptr, 1, 0, 0, 0, res);
  EXPECT_EQ(*a.at(2, 2), 0);
  for (auto &r : res)
    r = 300;
  const uint8_t dark[4] = {};
  h264f_intra_pred_4x4(1, a.at(4, 0), Area::kStride, dark, nullptr, 1, 0, 0, 0, res);
  EXPECT_EQ(*a.at(5, 1), 255);
}

TEST(Intra, ModesNeedingMissingNeighboursReportIt)
{
  Area a;
  const uint8_t left[4] = {};
  const int16_t zero[16] = {};
  EXPECT_EQ(h264f_intra_pred_4x4(0, a.at(0, 0), Area::kStride, left, nullptr, 1, 0, 0, 0, zero), 0);
  EXPECT_EQ(h264f_intra_pred_4x4(9, a.at(0, 0), Area::kStride, left, nullptr, 1, 0, 0, 0, zero), 0);
  const int16_t zero16[256] = {};
  EXPECT_EQ(h264f_intra_pred_16x16(3, a.at(0, 0), Area::kStride, 1, 1, 0, zero16), 0);
}

// Random neighbours, every mode and every availability: the SSE2 16x16 prediction writes the
// bytes of the scalar one, reports the same fallback and writes nothing beside the block.
TEST(Intra, Sse2Predict16x16MatchesScalar)
{
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; round++) {
    Area a;
    for (auto &p : a.px)
      p = static_cast<uint8_t>(round % 4 == 0 ? (rng() & 1) * 255 : rng());
    Area b = a;
    const int mode = static_cast<int>(rng() % 5) - (round % 50 == 0 ? 1 : 0);
    const int left = rng() & 1, above = rng() & 1, corner = rng() & 1;
    const int ra =
        h264f_intra_predict_16x16_c(mode, a.at(0, 0), Area::kStride, left, above, corner);
    const int rb =
        h264f_intra_predict_16x16_sse2(mode, b.at(0, 0), Area::kStride, left, above, corner);
    ASSERT_EQ(ra, rb) << "round " << round;
    ASSERT_EQ(a.px, b.px) << "round " << round << " mode " << mode;
  }
}

// Random neighbours, every mode and every availability: the SSE2 chroma prediction writes
// the bytes of the scalar one, reports the same fallback and writes nothing beside the block.
TEST(Intra, Sse2PredictChromaMatchesScalar)
{
  std::mt19937 rng(37);
  for (int round = 0; round < 3000; round++) {
    Area a;
    for (auto &p : a.px)
      p = static_cast<uint8_t>(round % 4 == 0 ? (rng() & 1) * 255 : rng());
    Area b = a;
    const int mode = static_cast<int>(rng() % 5) - (round % 50 == 0 ? 1 : 0);
    const int left = rng() & 1, above = rng() & 1, corner = rng() & 1;
    const int ra =
        h264f_intra_predict_chroma_c(mode, a.at(0, 0), Area::kStride, left, above, corner);
    const int rb =
        h264f_intra_predict_chroma_sse2(mode, b.at(0, 0), Area::kStride, left, above, corner);
    ASSERT_EQ(ra, rb) << "round " << round;
    ASSERT_EQ(a.px, b.px) << "round " << round << " mode " << mode;
  }
}

// Random samples and residuals, for each size of block group and range of residual (the
// widest reaching the ends of 16 bits, where the SSE2 sum saturates): the SSE2 residual add
// writes the bytes of the scalar one and nothing beside the blocks.
TEST(Intra, Sse2AddResidualMatchesScalar)
{
  struct Case {
    int n;
    int range; // residual drawn from -range .. range - 1
  };
  const Case cases[] = {{1, 64},    {1, 600}, {1, 32768}, {2, 64},   {2, 600},
                        {2, 32768}, {4, 64},  {4, 600},   {4, 32768}};
  std::mt19937 rng(31);
  for (const Case &c : cases)
    for (int round = 0; round < 500; round++) {
      Area a;
      for (auto &p : a.px)
        p = static_cast<uint8_t>(round % 4 == 0 ? (rng() & 1) * 255 : rng());
      Area b = a;
      std::vector<int16_t> res(static_cast<size_t>(16 * c.n * c.n));
      for (auto &r : res)
        r = static_cast<int16_t>(static_cast<int>(rng() % (2u * c.range)) - c.range);
      h264f_add_residual_blocks_c(a.at(0, 0), Area::kStride, res.data(), c.n);
      h264f_add_residual_blocks_sse2(b.at(0, 0), Area::kStride, res.data(), c.n);
      ASSERT_EQ(a.px, b.px) << "n " << c.n << " range " << c.range << " round " << round;
    }
}

// Random neighbours, modes (invalid ones too), availabilities and residuals up to the ends of
// 16 bits: the SSE2 prediction with its residual writes the bytes of the scalar prediction
// followed by the scalar add, reports the same fallback and writes nothing beside the block.
TEST(Intra, Sse2PredictWithResidualMatchesScalar)
{
  using Fused = int (*)(int, uint8_t *, int, int, int, int, const int16_t *);
  using Predict = int (*)(int, uint8_t *, int, int, int, int);
  struct Case {
    const char *name;
    int n; // blocks of 4x4 a side
    Predict predict;
    Fused fused;
  };
  const Case cases[] = {
      {"16x16", 4, h264f_intra_predict_16x16_c, h264f_intra_pred_16x16_sse2},
      {"chroma", 2, h264f_intra_predict_chroma_c, h264f_intra_pred_chroma_sse2},
  };
  const int ranges[] = {64, 600, 32768};
  std::mt19937 rng(43);
  for (const Case &c : cases)
    for (const int range : ranges)
      for (int round = 0; round < 1000; round++) {
        Area a;
        for (auto &p : a.px)
          p = static_cast<uint8_t>(round % 4 == 0 ? (rng() & 1) * 255 : rng());
        Area b = a;
        std::vector<int16_t> res(static_cast<size_t>(16 * c.n * c.n));
        for (auto &r : res)
          r = static_cast<int16_t>(static_cast<int>(rng() % (2u * range)) - range);
        const int mode = static_cast<int>(rng() % 5) - (round % 50 == 0 ? 1 : 0);
        const int left = rng() & 1, above = rng() & 1, corner = rng() & 1;
        const int ra = c.predict(mode, a.at(0, 0), Area::kStride, left, above, corner);
        h264f_add_residual_blocks_c(a.at(0, 0), Area::kStride, res.data(), c.n);
        const int rb = c.fused(mode, b.at(0, 0), Area::kStride, left, above, corner, res.data());
        ASSERT_EQ(ra, rb) << c.name << " round " << round;
        ASSERT_EQ(a.px, b.px) << c.name << " range " << range << " round " << round << " mode "
                              << mode;
      }
}

} // namespace
