// The encoder's constant tables, built once per instance, and the processor flags.
#include "olv_records.h"

#include "h264f_cavlc_tables.h"
#include "h264f_common.h"
#include "h264f_deblock.h"

#include <cmath>
#include <cstring>

namespace
{

// Indexed by QP - 8, so the first entry serves QP 8 and the last, 85, serves QP 51.
const uint8_t kSadLambda8to51[44] = {1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,
                                     4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 17,
                                     20, 23, 25, 29, 32, 36, 40, 46, 50, 58, 64, 69, 79, 85};
// Thresholds of the mode decision from QP 13 on; the list ends at QP 48.
const uint8_t kTableA[36] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28,
                             30, 32, 35, 38, 42, 45, 48, 52, 56, 60, 65, 70, 75, 80, 85, 90, 95, 100};
// Indexed by QP directly, from 0 to 48.
const uint8_t kTableB[49] = {16, 16, 16, 16, 16, 16, 17, 17, 18, 18, 19, 19, 20, 21, 22, 23, 24,
                             26, 28, 30, 32, 34, 37, 39, 42, 44, 47, 50, 52, 56, 62, 68, 72, 74,
                             77, 81, 84, 86, 87, 88, 90, 91, 92, 93, 94, 94, 95, 95, 96};
// The columns follow the position classes computed at the end of OLV_BuildTables: both row and
// column even, both odd, then mixed. kV uses the same column order, so the two must be reordered
// together.
const uint16_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                            {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
const uint8_t kV[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                          {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Maps scan order to raster position (row * 4 + column): the third coefficient scanned is raster
// 4, the start of the second row.
const uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Each row is a permutation of the 16 raster block numbers. Row 0 finishes the top half first, row
// 1 the left half, and row 2 goes quadrant by quadrant, starting 0, 1, 4, 5. Row 2 also becomes
// blockCodingOrder, so changing it alters both tables.
const uint8_t kBlockOrders[5][16] = {
  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
  {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15},
  {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15},
  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
  {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15},
};

// Keeps -1 as a marker for every negative index, for which the callers store 0 instead of reading
// a table. Indices above 51 repeat the last entry.
int clamp_index(int i)
{
  return i < 0 ? -1 : (i > 51 ? 51 : i);
}

} // namespace

// Fills k with every table, then points t at them. The CPU flags in t are left alone;
// OLV_DetectFeatures sets those.
void OLV_BuildTables(OLV_ConstBlock *k, OLV_Tables *t)
{
  std::memset(k, 0, sizeof(*k));
  for (int qp = 0; qp < 52; qp++) {
    // The multiplier doubles every 3 QP steps. Both columns are fixed point with 10 fraction bits:
    // at QP 12, l is 0.85, giving floor(1024 * 0.922) = 944 for the root and 870 for l itself. At
    // QP 51 the larger column is about 7.1 million, well inside int32_t.
    const double l = 0.85 * std::pow(2.0, (qp - 12) / 3.0);
    k->rdLambda[qp][0] = static_cast<int32_t>(std::floor(1024.0 * std::sqrt(l)));
    k->rdLambda[qp][1] = static_cast<int32_t>(std::floor(1024.0 * l));
  }
  // These tables are biased by 12 so that a QP plus a negative filter offset still gives a valid
  // index. Slots 0 to 11 hold 0, slots 12 to 63 map to 0 to 51, and slots 64 to 75 repeat 51. The
  // highest sum, 51 + 12 + 12, is 75.
  for (int i = 0; i < 76; i++) {
    const int q = clamp_index(i - 12);
    for (int b = 0; b < 3; b++) {
      const uint16_t v = q < 0 ? 0 : h264f_deblock_tc0_table[q][b];
      // Each value is stored twice in a row, so strength column b occupies slots 2b and 2b + 1.
      k->tc0[i][2 * b] = v;
      k->tc0[i][2 * b + 1] = v;
    }
    k->alpha[i] = q < 0 ? 0 : h264f_deblock_alpha_table[q];
    k->beta[i] = q < 0 ? 0 : h264f_deblock_beta_table[q];
    k->chromaQp[i] = q < 0 ? 0 : h264f_chroma_qp_table[q];
  }
  // The shape tables share one index, from 16x16 down to 4x4, with a zero entry last. Width *
  // height * count is 256 for each real shape.
  const uint8_t widths[8] = {16, 16, 8, 8, 8, 4, 4, 0};
  const uint8_t heights[8] = {16, 8, 16, 8, 4, 8, 4, 0};
  const uint8_t counts[8] = {1, 2, 2, 4, 8, 8, 16, 0};
  const uint8_t values1[8] = {16, 8, 8, 4, 2, 2, 0, 0};
  // Entries 0 to 5 are running totals of the counts before them: 1, 1 + 2 = 3, 3 + 2 = 5, 5 + 4 =
  // 9, 9 + 8 = 17.
  const uint8_t firstVector[8] = {0, 1, 3, 5, 9, 17, 0, 0};
  std::memcpy(k->partWidth, widths, 8);
  std::memcpy(k->partHeight, heights, 8);
  std::memcpy(k->partCount, counts, 8);
  std::memcpy(k->partValues1, values1, 8);
  std::memcpy(k->firstVectorIndex, firstVector, 8);
  for (int qp = 0; qp < 56; qp++) {
    k->sadLambda[qp] = qp < 8 ? 0 : (qp <= 51 ? kSadLambda8to51[qp - 8] : 85);
    k->qpTableA[qp] = qp < 13 ? 0 : (qp <= 48 ? kTableA[qp - 13] : 100);
    k->qpTableB[qp] = qp <= 48 ? kTableB[qp] : 96;
  }
  // The index is the code number plus one, and the length is 2 * floor(log2(i)) + 1: i = 5 gives
  // lg = 2 and 5 bits. Entry 0 keeps the zero from the memset.
  for (int i = 1; i < 512; i++) {
    int lg = 0;
    while ((i >> (lg + 1)) != 0)
      lg++;
    k->expGolombLen[i] = static_cast<uint8_t>(2 * lg + 1);
  }
  const int16_t half[8][2] = {{-2, 0}, {0, -2}, {2, 0}, {0, 2}, {-2, -2}, {2, -2}, {2, 2}, {-2, 2}};
  const int16_t quarter[8][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1},
                                 {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  std::memcpy(k->halfSteps, half, sizeof(half));
  std::memcpy(k->quarterSteps, quarter, sizeof(quarter));
  std::memcpy(k->blockOrders, kBlockOrders, sizeof(kBlockOrders));
  const uint8_t offsets[2][4] = {{0, 36, 144, 180}, {18, 50, 146, 178}};
  std::memcpy(k->blockEntryOffsets, offsets, sizeof(offsets));
  // Inverts the code-to-pattern tables, so the encoder can look up the code by coded block
  // pattern. This relies on each pattern from 0 to 47 occurring once; a repeated one would keep
  // only its later code.
  for (int code = 0; code < 48; code++) {
    k->intraCbpCode[h264f_cbp_intra[code]] = static_cast<uint8_t>(code);
    k->interCbpCode[h264f_cbp_inter[code]] = static_cast<uint8_t>(code);
  }
  std::memcpy(k->zigzag, kZigzag, 16);
  const uint8_t cost[6] = {3, 2, 2, 1, 1, 1};
  std::memcpy(k->coeffCost, cost, 6);
  for (int m = 0; m < 6; m++)
    for (int p = 0; p < 16; p++) {
      const int r = p >> 2, c = p & 3;
      // For example, p = 5 is row 1, column 1, so class 1 and kMf[0][1] = 5243 for m = 0; p = 1 is
      // mixed, so class 2 and 8066.
      const int cls = (r % 2 == 0 && c % 2 == 0) ? 0 : ((r % 2 == 1 && c % 2 == 1) ? 1 : 2);
      k->quantMf[m][p] = kMf[m][cls];
      k->dequantV[m][p] = kV[m][cls];
    }
  // The destination sets the length, so olv_mvpred_table must be at least as large as the member.
  std::memcpy(k->mvPredTable, olv_mvpred_table, sizeof(k->mvPredTable));
  std::memcpy(k->blockCodingOrder, kBlockOrders[2], 16);
  const int16_t thresholds[8] = {0, 3, 6, 12, 24, 48, -32768, -32768};
  std::memcpy(k->levelThresholds, thresholds, sizeof(thresholds));

  // From here t only borrows: its pointers lead into k, which must outlive t and stay at the same
  // address. Copying k elsewhere does not redirect them.
  t->rdLambda = k->rdLambda;
  t->tc0 = k->tc0;
  t->alpha = k->alpha;
  t->beta = k->beta;
  t->partWidth = k->partWidth;
  t->partHeight = k->partHeight;
  t->partCount = k->partCount;
  t->sadLambda = k->sadLambda;
  t->expGolombLen = k->expGolombLen;
  t->halfSteps = k->halfSteps;
  t->quarterSteps = k->quarterSteps;
  t->partValues1 = k->partValues1;
  t->blockOrders = k->blockOrders;
  t->blockEntryOffsets = k->blockEntryOffsets;
  t->intraCbpCode = k->intraCbpCode;
  t->interCbpCode = k->interCbpCode;
  t->zigzag = k->zigzag;
  t->chromaQp = k->chromaQp;
  t->coeffCost = k->coeffCost;
  t->firstVectorIndex = k->firstVectorIndex;
  t->quantMf = k->quantMf;
  t->dequantV = k->dequantV;
  t->qpTableA = k->qpTableA;
  t->qpTableB = k->qpTableB;
  t->mvPredTable = k->mvPredTable;
  t->blockCodingOrder = k->blockCodingOrder;
  t->levelThresholds = k->levelThresholds;
}

// Reduces each detected feature to a plain true or false. It reports what the processor offers and
// does not consult h264f_use_simd.
void OLV_DetectFeatures(OLV_Tables *t)
{
  H264fCpuFeatures f;
  h264f_detect_cpu_features(&f);
  t->mmx = f.mmx != 0;
  t->sse = f.sse != 0;
  t->sse2 = f.sse2 != 0;
  t->sse3 = f.sse3 != 0;
  t->ssse3 = f.ssse3 != 0;
  t->reserved = 0;
}

// Returns 1 to 15 for an exact match and 16 for any other size: 176x144 gives 2, while 144x176 and
// 320x240 give 16.
int OLV_SizeClass(int w, int h)
{
  // The position in this list is the result, so inserting or reordering a size renumbers the
  // classes after it.
  static const int kSizes[15][2] = {{128, 96},  {176, 144}, {352, 240},  {352, 288},  {512, 288},
                                    {576, 448}, {640, 480}, {704, 480},  {768, 448},  {704, 576},
                                    {800, 600}, {1024, 576}, {1024, 768}, {1280, 720}, {1920, 1088}};
  for (int i = 0; i < 15; i++)
    if (kSizes[i][0] == w && kSizes[i][1] == h)
      return i + 1;
  return 16;
}
