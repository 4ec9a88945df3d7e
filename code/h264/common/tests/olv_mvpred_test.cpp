// The table-driven predictor against the first codec's predictor on random motion fields,
// and the P_Skip rules.
#include "olv_mvpred.h"

#include "h264f_mvpred.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

// A field of 3x2 macroblocks in both layouts; the macroblock under test is (1, 1).
struct Fields {
  static constexpr int kMbs = 3;
  std::vector<OLV_MvEntry> olv = std::vector<OLV_MvEntry>(16 * kMbs * 2);
  std::vector<H264fMotion> ref = std::vector<H264fMotion>(16 * kMbs * 2);
  OLV_MvEntry *cur() { return olv.data() + 16 * (kMbs + 1); }
  H264fMotion *refCur() { return ref.data() + 16 * (kMbs + 1); }
  long above() const { return -16 * kMbs; }
  void set(size_t i, int x, int y, int refIdx)
  {
    olv[i].mv = olv_mv(x, y);
    olv[i].refIdx = refIdx < 0 ? 255 : static_cast<uint8_t>(refIdx);
    ref[i] = {static_cast<int16_t>(y), static_cast<int16_t>(x), refIdx};
  }
};

std::pair<int, int> xy(uint32_t v)
{
  return {olv_mv_x(v), olv_mv_y(v)};
}

std::pair<int, int> oracle_xy(uint64_t r)
{
  const uint32_t w = static_cast<uint32_t>(r);
  return {h264f_mv_word_x(w), h264f_mv_word_y(w)};
}

TEST(OlvMvPred, AgreesWithTheFirstCodecOnRandomFields)
{
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; iter++) {
    Fields f;
    for (size_t i = 0; i < f.olv.size(); i++) {
      const int r = static_cast<int>(rng() % 4);
      // Few distinct vectors so that equal references and medians both occur.
      f.set(i, static_cast<int>(rng() % 7) - 3, static_cast<int>(rng() % 7) - 3,
            r == 3 ? -1 : (r == 2 ? 1 : 0));
    }
    const uint32_t avail = rng() % 16;
    uint32_t pred = 0, pskip = 0;
    OLV_PredictMv16x16(f.cur(), &pred, &pskip, 0, avail, olv_mvpred_table, f.above());
    int av[4];
    OLV_NeighbourAvailability(avail, 0, 0, 4, av);
    EXPECT_EQ(xy(pred), oracle_xy(h264f_predict_motion_vector(f.refCur(), 16 * Fields::kMbs, 0,
                                                              16, 16, 0, av[0], av[1], av[2],
                                                              av[3])))
      << "16x16, availability " << avail;
    for (int type = 1; type <= 2; type++) {
      // The first partition's vector is in place before the second is predicted.
      for (int i = 0; i < 16; i++)
        f.set(16 * (Fields::kMbs + 1) + i, 2, -1, static_cast<int>(rng() % 2));
      uint32_t p[2];
      OLV_PredictPartitionMvs(f.cur(), avail, olv_mvpred_table, f.above(), type, p);
      for (int part = 0; part < 2; part++) {
        const int block = type == 1 ? 8 * part : 2 * part;
        const int h = type == 1 ? 8 : 16, w = type == 1 ? 16 : 8;
        OLV_NeighbourAvailability(avail, block / 4, block % 4, w / 4, av);
        const int refIdx = f.cur()[block].refIdx;
        EXPECT_EQ(xy(p[part]),
                  oracle_xy(h264f_predict_motion_vector(f.refCur(), 16 * Fields::kMbs, block, h,
                                                        w, refIdx, av[0], av[1], av[2], av[3])))
          << "type " << type << " partition " << part << " availability " << avail;
      }
    }
  }
}

TEST(OlvMvPred, SkipVector)
{
  Fields f;
  for (size_t i = 0; i < f.olv.size(); i++)
    f.set(i, 8, 4, 0);
  uint32_t pred = 0, pskip = 0;
  const uint32_t all = OLV_AVAIL_TOP | OLV_AVAIL_LEFT | OLV_AVAIL_TOP_LEFT | OLV_AVAIL_TOP_RIGHT;
  OLV_PredictMv16x16(f.cur(), &pred, &pskip, 0, all, olv_mvpred_table, f.above());
  EXPECT_EQ(xy(pskip), std::make_pair(8, 4));
  // Nothing around: zero.
  OLV_PredictMv16x16(f.cur(), &pred, &pskip, 0, 0, olv_mvpred_table, f.above());
  EXPECT_EQ(xy(pred), std::make_pair(0, 0));
  EXPECT_EQ(pskip, 0u);
  // Only the left macroblock: the predictor is its vector, the P_Skip vector zero.
  OLV_PredictMv16x16(f.cur(), &pred, &pskip, 0, OLV_AVAIL_LEFT, olv_mvpred_table, f.above());
  EXPECT_EQ(xy(pred), std::make_pair(8, 4));
  EXPECT_EQ(pskip, 0u);
  // A left neighbour with reference 0 and vector zero forces a zero P_Skip vector.
  f.set(16 * Fields::kMbs + 3, 0, 0, 0);
  OLV_PredictMv16x16(f.cur(), &pred, &pskip, 0, all, olv_mvpred_table, f.above());
  EXPECT_EQ(pskip, 0u);
  EXPECT_EQ(xy(pred), std::make_pair(8, 4));
}

} // namespace
