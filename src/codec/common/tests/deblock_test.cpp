#include "h264f_deblock.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

namespace
{

// A padded frame store for a picture of w x h macroblocks.
struct Store {
  int wm, hm;
  std::vector<uint8_t> mem;
  H264fPicture pic;
  Store(int w, int h) : wm(w), hm(h), mem(h264f_frame_store_bytes(16 * w, 16 * h))
  {
    const int ls = 16 * w + 64, cs = ls / 2;
    pic.stride = ls;
    pic.chroma_stride = cs;
    pic.width = 16 * w;
    pic.height = 16 * h;
    pic.chroma_width = 8 * w;
    pic.chroma_height = 8 * h;
    const size_t s = size_t(ls) * (16 * h + 64);
    pic.y = mem.data() + 32 * ls + 32;
    pic.cb = mem.data() + s + 16 * cs + 16;
    pic.cr = mem.data() + s + s / 4 + 16 * cs + 16;
  }
};

H264fMbInfo inter_mb(int qp, uint32_t flags)
{
  H264fMbInfo m = {};
  m.flags = flags | H264F_MB_DONE;
  m.qp = static_cast<uint8_t>(qp);
  m.mb_type = H264F_MB_P16x16;
  return m;
}

TEST(DeblockDescribe, StrengthsFromIntraCoefficientsAndMotion)
{
  std::vector<H264fMbInfo> info = {inter_mb(30, 0), inter_mb(30, H264F_MB_A)};
  std::vector<H264fMotion> motion(32, H264fMotion{0, 0, 0});
  H264fDeblockInfo d;

  // Same picture, same vector, no coefficients: nothing to filter.
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 0, &d);
  EXPECT_EQ(d.bs_mask, 0u);

  // Coefficients in block (0,0) of the right macroblock: strength 2 on its left and top
  // sides inside the macroblock and on the edge shared with the left macroblock.
  info[1].coded_blocks = 0x1;
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 0, &d);
  EXPECT_EQ(d.bs_mask, 0x1u | 0x2u | (0x10u << 16));
  EXPECT_EQ(d.bs2_vertical, 0x3);
  info[1].coded_blocks = 0;

  // The same list index naming different pictures in the two macroblocks' slices.
  info[0].ref_store[1] = 4;
  info[0].ref_store[3] = 4;
  info[1].ref_store[0] = info[1].ref_store[2] = 5;
  info[1].ref_store[1] = info[1].ref_store[3] = 5;
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 0, &d);
  EXPECT_EQ(d.bs_mask, 0x1111u) << "strength 1 on the shared edge";
  EXPECT_EQ(d.bs2_vertical, 0);

  // An intra left neighbour: strength 4 on the shared edge.
  info[0].flags |= H264F_MB_INTRA;
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 0, &d);
  EXPECT_EQ(d.strong_vertical, 0x1111);
  EXPECT_EQ(d.qp_left, 30);
}

// Inside a macroblock only the edges between its partitions compare motion.
TEST(DeblockDescribe, InnerEdgesFollowThePartitions)
{
  struct Case {
    int type; // the lower, right or lower-right partition moves
    uint32_t expected;
  };
  const Case cases[] = {
      {H264F_MB_P16x8, 0xfu << 24}, // horizontal edge 2
      {H264F_MB_P8x16, 0x4444u},    // vertical edge 2
      {H264F_MB_P8x8, 0x4400u | (0x0c00u << 16)},
  };
  for (const Case &c : cases) {
    std::vector<H264fMbInfo> info = {inter_mb(30, 0)};
    info[0].mb_type = c.type;
    std::vector<H264fMotion> motion(16, H264fMotion{0, 0, 0});
    for (int b = 0; b < 16; b++) {
      const bool lower = c.type == H264F_MB_P16x8 ? b >= 8 : false;
      const bool right = c.type == H264F_MB_P8x16 ? (b & 3) >= 2 : false;
      const bool quad = c.type == H264F_MB_P8x8 ? (b >= 8 && (b & 3) >= 2) : false;
      if (lower || right || quad)
        motion[b].mv_x = 8;
    }
    H264fDeblockInfo d;
    h264f_deblock_describe_mb(info.data(), motion.data(), 1, 0, 0, &d);
    EXPECT_EQ(d.bs_mask, c.expected) << "type " << c.type;
  }
}

TEST(DeblockDescribe, ChromaQuantiserUsesTheOffset)
{
  std::vector<H264fMbInfo> info = {inter_mb(40, 0), inter_mb(36, H264F_MB_A)};
  std::vector<H264fMotion> motion(32, H264fMotion{0, 0, 0});
  H264fDeblockInfo d;
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 5, &d);
  EXPECT_EQ(d.qpc, h264f_chroma_qp_table[41]);
  EXPECT_EQ(d.qpc_left, (h264f_chroma_qp_table[41] + h264f_chroma_qp_table[45] + 1) >> 1);
}

TEST(DeblockDescribe, SliceWithFilterOffKeepsItsQuantiserForNeighbours)
{
  std::vector<H264fMbInfo> info = {inter_mb(40, 0), inter_mb(20, H264F_MB_A)};
  info[0].flags |= H264F_MB_NO_FILTER;
  info[0].flags |= H264F_MB_INTRA;
  std::vector<H264fMotion> motion(32, H264fMotion{0, 0, 0});
  H264fDeblockInfo d;
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 0, 0, &d);
  EXPECT_EQ(d.bs_mask, 0u) << "its own edges stay unfiltered";
  h264f_deblock_describe_mb(info.data(), motion.data(), 2, 1, 0, &d);
  EXPECT_EQ(d.qp_left, 30) << "(20 + 40 + 1) / 2, not the quantiser 0 of a switched-off record";
  EXPECT_EQ(d.strong_vertical, 0x1111);
}

TEST(Deblock, LowQuantiserFiltersNothingAndBordersAreFilled)
{
  Store s(2, 2);
  std::mt19937 rng(1);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      s.pic.y[y * s.pic.stride + x] = static_cast<uint8_t>(rng());
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      s.pic.cb[y * s.pic.chroma_stride + x] = static_cast<uint8_t>(rng());
      s.pic.cr[y * s.pic.chroma_stride + x] = static_cast<uint8_t>(rng());
    }
  std::vector<uint8_t> before(s.mem);
  std::vector<H264fMbInfo> info(4);
  for (int i = 0; i < 4; i++) {
    info[i] = inter_mb(15, (i & 1 ? uint32_t(H264F_MB_A) : 0u) |
                               (i >= 2 ? uint32_t(H264F_MB_B) : 0u) | H264F_MB_INTRA);
  }
  std::vector<H264fMotion> motion(64, H264fMotion{0, 0, -1});
  h264f_deblock_frame(&s.pic, info.data(), motion.data(), 2, 2, 16, 0);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      ASSERT_EQ(s.pic.y[y * s.pic.stride + x], before[(y + 32) * s.pic.stride + x + 32])
          << "indexA below 16 gives alpha 0";
  const uint8_t *y = s.pic.y;
  const int ls = s.pic.stride;
  EXPECT_EQ(y[-32 * ls - 32], y[0]);
  EXPECT_EQ(y[-1 * ls + 40], y[40]);
  EXPECT_EQ(y[31 * ls + 63], y[31 * ls + 31]);
  EXPECT_EQ(y[63 * ls - 32], y[31 * ls]);
  EXPECT_EQ(s.pic.cb[-16 * s.pic.chroma_stride - 16], s.pic.cb[0]);
  EXPECT_EQ(s.pic.cr[31 * s.pic.chroma_stride + 31], s.pic.cr[15 * s.pic.chroma_stride + 15]);
}

TEST(Deblock, IntraEdgeIsSmoothedWithStrengthFour)
{
  Store s(2, 1);
  // A step of 10 across the shared vertical edge, flat elsewhere.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++)
      s.pic.y[y * s.pic.stride + x] = x < 16 ? 100 : 110;
  std::vector<H264fMbInfo> info = {inter_mb(36, H264F_MB_INTRA),
                                   inter_mb(36, H264F_MB_A | H264F_MB_INTRA)};
  std::vector<H264fMotion> motion(32, H264fMotion{0, 0, -1});
  h264f_deblock_frame(&s.pic, info.data(), motion.data(), 1, 2, 16, 0);
  // alpha(36) = 63, beta(36) = 11: the strong filter applies on both sides.
  const uint8_t *row = s.pic.y + 5 * s.pic.stride;
  EXPECT_EQ(row[13], (2 * 100 + 3 * 100 + 100 + 100 + 110 + 4) >> 3);
  EXPECT_EQ(row[14], (100 + 100 + 100 + 110 + 2) >> 2);
  EXPECT_EQ(row[15], (100 + 2 * 100 + 2 * 100 + 2 * 110 + 110 + 4) >> 3);
  EXPECT_EQ(row[16], (100 + 2 * 100 + 2 * 110 + 2 * 110 + 110 + 4) >> 3);
  EXPECT_EQ(row[12], 100);
}

} // namespace

namespace
{

// Samples around a random level, at most spread apart (small spreads let the filters act).
void fill_samples(std::mt19937 &rng, Store &s, int max_spread)
{
  const int base = rng() % 200;
  const int spread = 1 + rng() % max_spread;
  for (auto &v : s.mem)
    v = static_cast<uint8_t>(h264f_clip_u8(base + static_cast<int>(rng() % spread)));
}

// A random edge descriptor: strengths, offsets and the luma and chroma quantisers.
H264fDeblockInfo random_info(std::mt19937 &rng)
{
  H264fDeblockInfo d = {};
  d.bs_mask = rng();
  d.strong_vertical = static_cast<uint16_t>((rng() & 1) ? 0x1111 : 0) | (rng() & 0xeeee);
  d.strong_horizontal = static_cast<uint16_t>((rng() & 1) ? 0x000f : 0) | (rng() & 0xfff0);
  d.bs2_vertical = static_cast<uint16_t>(rng());
  d.bs2_horizontal = static_cast<uint16_t>(rng());
  d.alpha_offset = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
  d.beta_offset = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
  d.qp = static_cast<uint8_t>(rng() % 52);
  d.qp_left = static_cast<uint8_t>(rng() % 52);
  d.qp_top = static_cast<uint8_t>(rng() % 52);
  d.qpc = static_cast<uint8_t>(rng() % 52);
  d.qpc_left = static_cast<uint8_t>(rng() % 52);
  d.qpc_top = static_cast<uint8_t>(rng() % 52);
  return d;
}

// Random descriptors and samples: the SSE2 luma filter writes the bytes of the scalar one.
TEST(Deblock, Sse2LumaMatchesScalar)
{
  std::mt19937 rng(42);
  for (int round = 0; round < 300; round++) {
    Store a(2, 2), b(2, 2);
    fill_samples(rng, a, 60);
    b.mem = a.mem;
    const H264fDeblockInfo d = random_info(rng);
    const int mb_x = rng() % 2, mb_y = rng() % 2;
    h264f_deblock_luma_mb_c(&d, a.pic.y, a.pic.stride, mb_x, mb_y);
    h264f_deblock_luma_mb_sse2(&d, b.pic.y, b.pic.stride, mb_x, mb_y);
    ASSERT_EQ(a.mem, b.mem) << "round " << round;
  }
}

// Random descriptors and samples: the SSE2 chroma filter writes the bytes of the scalar one,
// in both planes and on both edge directions.
TEST(Deblock, Sse2ChromaMatchesScalar)
{
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    Store a(2, 2), b(2, 2);
    fill_samples(rng, a, 40);
    b.mem = a.mem;
    const H264fDeblockInfo d = random_info(rng);
    const int mb_x = rng() % 2, mb_y = rng() % 2;
    h264f_deblock_chroma_mb_c(&d, a.pic.cb, a.pic.cr, a.pic.chroma_stride, mb_x, mb_y);
    h264f_deblock_chroma_mb_sse2(&d, b.pic.cb, b.pic.cr, b.pic.chroma_stride, mb_x, mb_y);
    ASSERT_EQ(a.mem, b.mem) << "round " << round;
  }
}

// Random descriptors: the whole-macroblock filters (scalar, SSE2, AVX2) and the AVX2 plane
// filters give the bytes of the plane-by-plane scalar ones.
TEST(Deblock, WholeMacroblockMatchesPlaneByPlane)
{
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    Store a(2, 2), b(2, 2), c(2, 2), e(2, 2), f(2, 2);
    fill_samples(rng, a, 50);
    b.mem = a.mem;
    c.mem = a.mem;
    e.mem = a.mem;
    f.mem = a.mem;
    const H264fDeblockInfo d = random_info(rng);
    const int mb_x = rng() % 2, mb_y = rng() % 2;
    h264f_deblock_luma_mb_c(&d, a.pic.y, a.pic.stride, mb_x, mb_y);
    h264f_deblock_chroma_mb_c(&d, a.pic.cb, a.pic.cr, a.pic.chroma_stride, mb_x, mb_y);
    h264f_deblock_mb_c(&d, &b.pic, mb_x, mb_y);
    h264f_deblock_mb_sse2(&d, &c.pic, mb_x, mb_y);
    ASSERT_EQ(a.mem, b.mem) << "round " << round;
    ASSERT_EQ(a.mem, c.mem) << "round " << round;
    if (__builtin_cpu_supports("avx2")) {
      h264f_deblock_mb_avx2(&d, &e.pic, mb_x, mb_y);
      ASSERT_EQ(a.mem, e.mem) << "AVX2, round " << round;
      h264f_deblock_luma_mb_avx2(&d, f.pic.y, f.pic.stride, mb_x, mb_y);
      h264f_deblock_chroma_mb_avx2(&d, f.pic.cb, f.pic.cr, f.pic.chroma_stride, mb_x, mb_y);
      ASSERT_EQ(a.mem, f.mem) << "AVX2 plane by plane, round " << round;
    }
  }
}

// Descriptors with few filtered segments (most edges skipped whole, single segments on
// others): every form still writes the scalar bytes.
TEST(Deblock, SparseEdgesMatchScalar)
{
  std::mt19937 rng(23);
  for (int round = 0; round < 300; round++) {
    Store a(2, 2), b(2, 2), c(2, 2);
    fill_samples(rng, a, 50);
    b.mem = a.mem;
    c.mem = a.mem;
    H264fDeblockInfo d = random_info(rng);
    d.bs_mask &= rng() & rng() & rng();
    const int mb_x = rng() % 2, mb_y = rng() % 2;
    h264f_deblock_mb_c(&d, &a.pic, mb_x, mb_y);
    h264f_deblock_mb_sse2(&d, &b.pic, mb_x, mb_y);
    ASSERT_EQ(a.mem, b.mem) << "round " << round;
    if (__builtin_cpu_supports("avx2")) {
      h264f_deblock_mb_avx2(&d, &c.pic, mb_x, mb_y);
      ASSERT_EQ(a.mem, c.mem) << "AVX2, round " << round;
    }
  }
}

// Samples at the ends of the range, where the filtered p0 and q0 would pass 0 or 255 and only
// the final clip keeps them in: every form writes the scalar bytes.
TEST(Deblock, ExtremeLevelsMatchScalar)
{
  struct Case {
    int low, high; // samples drawn from low .. high
  };
  const Case cases[] = {{0, 12}, {243, 255}, {0, 40}, {215, 255}, {0, 255}};
  std::mt19937 rng(59);
  for (const Case &c : cases)
    for (int round = 0; round < 300; round++) {
      Store a(2, 2), b(2, 2), e(2, 2);
      for (auto &v : a.mem)
        v = static_cast<uint8_t>(c.low + static_cast<int>(rng() % (c.high - c.low + 1)));
      b.mem = a.mem;
      e.mem = a.mem;
      H264fDeblockInfo d = random_info(rng);
      // High quantisers: thresholds wide enough for most lines to be filtered.
      d.qp = d.qp_left = d.qp_top = static_cast<uint8_t>(40 + rng() % 12);
      d.qpc = d.qpc_left = d.qpc_top = static_cast<uint8_t>(36 + rng() % 16);
      const int mb_x = rng() % 2, mb_y = rng() % 2;
      h264f_deblock_mb_c(&d, &a.pic, mb_x, mb_y);
      h264f_deblock_mb_sse2(&d, &b.pic, mb_x, mb_y);
      ASSERT_EQ(a.mem, b.mem) << c.low << ".." << c.high << " round " << round;
      if (__builtin_cpu_supports("avx2")) {
        h264f_deblock_mb_avx2(&d, &e.pic, mb_x, mb_y);
        ASSERT_EQ(a.mem, e.mem) << "AVX2, " << c.low << ".." << c.high << " round " << round;
      }
    }
}

// Every indexA and indexB, each kind of strength on every segment, and samples whose steps
// sit on either side of alpha and beta, near 0 and 255: the AVX2 and SSE2 filters write the
// bytes of the scalar one.
TEST(Deblock, EveryThresholdAndStrengthMatchesScalar)
{
  std::mt19937 rng(71);
  for (int index = 0; index < 52; index++)
    for (int kind = 0; kind < 5; kind++)
      for (int round = 0; round < 6; round++) {
        H264fDeblockInfo d = {};
        // kind 0..3 on every segment (none, 1, 2, 3 or 4 with the macroblock edge 4), then
        // a random mixture.
        const uint32_t all = kind == 0 ? 0u : kind == 4 ? static_cast<uint32_t>(rng()) : ~0u;
        d.bs_mask = all;
        const bool strong = kind == 3 || (kind == 4 && (rng() & 1));
        const bool coded = kind == 2 || (kind == 4 && (rng() & 1));
        d.strong_vertical = strong ? static_cast<uint16_t>(kind == 4 ? rng() : 0xffff) : 0;
        d.strong_horizontal = strong ? static_cast<uint16_t>(kind == 4 ? rng() : 0xffff) : 0;
        d.bs2_vertical = coded ? static_cast<uint16_t>(kind == 4 ? rng() : 0xffff) : 0;
        d.bs2_horizontal = coded ? static_cast<uint16_t>(kind == 4 ? rng() : 0xffff) : 0;
        // indexA = index; indexB walks the table apart from it.
        const int qp = h264f_clip3(0, 51, index + static_cast<int>(rng() % 5) - 2);
        d.qp = d.qp_left = d.qp_top = static_cast<uint8_t>(qp);
        d.qpc = d.qpc_left = d.qpc_top = static_cast<uint8_t>(qp);
        d.alpha_offset = static_cast<int8_t>(index - qp);
        d.beta_offset = static_cast<int8_t>(2 * (static_cast<int>(rng() % 7) - 3));
        const int ib = h264f_clip3(0, 51, qp + d.beta_offset);
        const int alpha = h264f_deblock_alpha_table[index], beta = h264f_deblock_beta_table[ib];
        // Steps on either side of the thresholds (and of the strong filter's alpha / 4 + 2).
        const int steps[] = {0, 1, beta - 1, beta, alpha - 1, alpha, (alpha >> 2) + 1,
                             (alpha >> 2) + 2, 255};
        auto walk = [&](int n) {
          std::vector<int> w(n);
          int at = 0;
          for (int i = 0; i < n; i++) {
            const int step = steps[rng() % std::size(steps)];
            at += (rng() & 1) ? step : -step;
            at = h264f_clip3(-300, 300, at);
            w[i] = at;
          }
          return w;
        };
        Store a(2, 2), b(2, 2), c(2, 2);
        const int ls = a.pic.stride, lh = 16 * 2 + 64;
        const int base = round % 3 == 0 ? 0 : round % 3 == 1 ? 255 : 128;
        const std::vector<int> fx = walk(ls), fy = walk(lh);
        for (size_t i = 0; i < a.mem.size(); i++) {
          // The luma rows, then the chroma ones with the same walks.
          const size_t luma = size_t(ls) * lh;
          const size_t k = i < luma ? i : (i - luma) % (luma / 4);
          const int x = static_cast<int>(k % (i < luma ? ls : ls / 2));
          const int y = static_cast<int>(k / (i < luma ? ls : ls / 2)) % lh;
          a.mem[i] = static_cast<uint8_t>(h264f_clip_u8(base + fx[x] + fy[y]));
        }
        b.mem = a.mem;
        c.mem = a.mem;
        const int mb_x = rng() % 2, mb_y = rng() % 2;
        h264f_deblock_mb_c(&d, &a.pic, mb_x, mb_y);
        h264f_deblock_mb_sse2(&d, &b.pic, mb_x, mb_y);
        ASSERT_EQ(a.mem, b.mem) << "SSE2, index " << index << " kind " << kind;
        if (__builtin_cpu_supports("avx2")) {
          h264f_deblock_mb_avx2(&d, &c.pic, mb_x, mb_y);
          ASSERT_EQ(a.mem, c.mem) << "AVX2, index " << index << " kind " << kind << " round "
                                  << round;
        }
      }
}

} // namespace

namespace
{

// Descriptors for a whole picture: every kind of macroblock the picture routines treat
// apart (nothing to filter, intra, thresholds below the filter's reach or past the tables'
// last entry) among random ones.
std::vector<H264fDeblockInfo> random_params(std::mt19937 &rng, int count)
{
  std::vector<H264fDeblockInfo> params(count);
  for (H264fDeblockInfo &d : params) {
    d = random_info(rng);
    switch (rng() % 6) {
    case 0:
      d.bs_mask = 0;
      break;
    case 1: // strength 4 on both macroblock edges, 3 inside
      d.bs_mask = 0xffffffffu;
      d.strong_vertical = d.strong_horizontal = 0xffff;
      break;
    case 2: // indexA below 16: alpha 0
      d.qp = d.qp_left = d.qp_top = static_cast<uint8_t>(rng() % 16);
      d.alpha_offset = 0;
      break;
    case 3: // indexA 52..63
      d.qp = d.qp_left = d.qp_top = static_cast<uint8_t>(40 + rng() % 12);
      d.alpha_offset = d.beta_offset = 12;
      break;
    default:
      break;
    }
  }
  return params;
}

bool corners_hold_corner_samples(const Store &s)
{
  const uint8_t *y = s.pic.y;
  const int ls = s.pic.stride, w = s.pic.width, h = s.pic.height;
  for (int dy = 1; dy <= 32; dy++)
    for (int dx = 1; dx <= 32; dx++)
      if (y[-dy * ls - dx] != y[0] || y[-dy * ls + w - 1 + dx] != y[w - 1] ||
          y[(h - 1 + dy) * ls - dx] != y[(h - 1) * ls] ||
          y[(h - 1 + dy) * ls + w - 1 + dx] != y[(h - 1) * ls + w - 1])
        return false;
  return true;
}

// The whole-picture luma routines (general and sized) write the bytes of the scalar
// macroblock filter run in address order followed by the border fill.
TEST(DeblockLumaPicture, EveryRoutineMatchesTheMacroblockFilter)
{
  struct Case {
    int mb_width, mb_height;
    void (*sized)(const H264fDeblockInfo *, uint8_t *); // null: the general routine only
  };
  const Case cases[] = {
      {22, 18, h264f_deblock_luma_sse2_352x288},
      {40, 30, h264f_deblock_luma_sse2_640x480},
      {80, 45, h264f_deblock_luma_sse2_1280x720},
      {1, 6, nullptr}, // no vertical macroblock edge at all
      {7, 1, nullptr},
      {11, 9, nullptr},
  };
  std::mt19937 rng(5);
  for (const Case &c : cases)
    for (int round = 0; round < 4; round++) {
      Store ref(c.mb_width, c.mb_height), general(c.mb_width, c.mb_height);
      fill_samples(rng, ref, 1 + 20 * round);
      const std::vector<uint8_t> before = ref.mem;
      general.mem = ref.mem;
      const std::vector<H264fDeblockInfo> params = random_params(rng, c.mb_width * c.mb_height);
      for (int mb_y = 0, addr = 0; mb_y < c.mb_height; mb_y++)
        for (int mb_x = 0; mb_x < c.mb_width; mb_x++, addr++)
          if (params[addr].bs_mask)
            h264f_deblock_luma_mb_c(&params[addr], ref.pic.y, ref.pic.stride, mb_x, mb_y);
      h264f_fill_border(ref.pic.y, ref.pic.stride, ref.pic.width, ref.pic.height, 32);

      h264f_deblock_luma_sse2(params.data(), general.pic.y, c.mb_width, c.mb_height);
      const std::string at = std::to_string(c.mb_width) + "x" + std::to_string(c.mb_height) +
                             " round " + std::to_string(round);
      ASSERT_EQ(general.mem, ref.mem) << at;
      EXPECT_TRUE(corners_hold_corner_samples(general)) << at;
      if (c.sized) {
        Store sized(c.mb_width, c.mb_height);
        sized.mem = before;
        c.sized(params.data(), sized.pic.y);
        ASSERT_EQ(sized.mem, ref.mem) << "sized " << at;
      }
      if (round > 0 && c.mb_width * c.mb_height > 100) {
        int changed = 0;
        for (int y = 0; y < ref.pic.height; y++)
          for (int x = 0; x < ref.pic.width; x++)
            changed +=
                ref.pic.y[y * ref.pic.stride + x] != before[(y + 32) * ref.pic.stride + x + 32];
        EXPECT_GT(changed, 0) << "the samples let the filter act, " << at;
      }
    }
}

// Records of a random picture: slice boundaries, intra and skipped macroblocks, every inter
// partition, coefficients, vectors near the strength-1 threshold, switched-off slices.
void random_picture(std::mt19937 &rng, int w, int h, std::vector<H264fMbInfo> *info,
                    std::vector<H264fMotion> *motion)
{
  info->assign(size_t(w) * h, H264fMbInfo{});
  motion->assign(size_t(16) * w * h, H264fMotion{0, 0, 0});
  for (int y = 0, addr = 0; y < h; y++)
    for (int x = 0; x < w; x++, addr++) {
      H264fMbInfo &m = (*info)[addr];
      const bool intra = rng() % 5 == 0;
      m.flags = H264F_MB_DONE | (x > 0 && rng() % 10 ? uint32_t(H264F_MB_A) : 0u) |
                (y > 0 && rng() % 10 ? uint32_t(H264F_MB_B) : 0u) |
                (intra ? uint32_t(H264F_MB_INTRA) : 0u) |
                (rng() % 30 == 0 ? uint32_t(H264F_MB_NO_FILTER) : 0u);
      m.skip_state = !intra && rng() % 6 == 0 ? 3 : 0;
      m.coded_blocks = static_cast<uint16_t>(rng() & rng());
      m.qp = static_cast<uint8_t>(rng() % 52);
      m.alpha_offset = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
      m.beta_offset = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
      m.mb_type = intra ? H264F_MB_I4x4 : static_cast<int32_t>(rng() % 5) - 1;
      for (uint8_t &r : m.ref_store)
        r = intra ? 255 : static_cast<uint8_t>(rng() % 2);
      for (int b = 0; b < 16; b++) {
        H264fMotion &v = (*motion)[16 * addr + b];
        v.mv_x = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
        v.mv_y = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
        v.ref_idx = static_cast<int32_t>(rng() % 2);
      }
    }
}

// The frame filter (its three passes, a luma routine chosen by the picture's format) writes
// the bytes of the decoder's row-wise filter followed by the border fill, on every
// standard size and on odd ones, on the SIMD and the scalar path.
TEST(DeblockFrame, MatchesTheRowWiseFilterOnEverySize)
{
  const int sizes[][2] = {{128, 96},  {176, 144},  {352, 240},  {352, 288},  {512, 288},
                          {576, 448}, {640, 480},  {704, 480},  {768, 448},  {704, 576},
                          {800, 600}, {1024, 576}, {1024, 768}, {1280, 720}, {1920, 1088},
                          {208, 112}, {16, 48}};
  std::mt19937 rng(9);
  const bool saved = h264f_use_simd;
  for (const auto &size : sizes) {
    const int w = size[0] / 16, h = size[1] / 16;
    const int format = h264f_picture_format(size[0], size[1]);
    std::vector<H264fMbInfo> info;
    std::vector<H264fMotion> motion;
    random_picture(rng, w, h, &info, &motion);
    Store rows(w, h);
    fill_samples(rng, rows, 40);
    const std::vector<uint8_t> before = rows.mem;
    for (bool simd : {true, false}) {
      h264f_use_simd = simd;
      rows.mem = before;
      h264f_deblock_rows(&rows.pic, info.data(), motion.data(), 0, h, w, 0);
      h264f_fill_picture_borders(&rows.pic, h, w);
      for (auto frame : {h264f_deblock_frame_sse2, h264f_deblock_frame_ssse3}) {
        Store whole(w, h);
        whole.mem = before;
        frame(&whole.pic, info.data(), motion.data(), h, w, format);
        ASSERT_EQ(whole.mem, rows.mem)
            << size[0] << "x" << size[1] << " format " << format << " simd " << simd;
      }
    }
  }
  h264f_use_simd = saved;
}

} // namespace
