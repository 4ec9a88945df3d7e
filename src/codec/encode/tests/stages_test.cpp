// The encoder's stages: SIMD kernels against their scalar twins, quantiser rounding,
// coefficient-cost thinning, intra mode ties, rate control and reference selection.
#include "h264f_enc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace
{

// Each kernel pair gets the same input, and return values and output arrays must agree exactly.
// The fixed seed makes a failing trial repeatable.
TEST(Kernels, SimdEqualsScalarOnRandomBlocks)
{
  std::mt19937 rng(5);
  std::vector<uint8_t> a(64 * 40), b(64 * 40), c(64 * 40), d(64 * 40), s(16 * 16);
  for (int trial = 0; trial < 500; trial++) {
    // Extremes as well as ordinary values.
    auto fill = [&](std::vector<uint8_t> &v) {
      // Mode 1 uses only 0 and 255, which pushes differences and sums to their limits; mode 2 uses
      // 0 to 7, where many differences vanish.
      const int mode = static_cast<int>(rng() % 3);
      for (uint8_t &x : v)
        x = static_cast<uint8_t>(mode == 0 ? rng() : (mode == 1 ? (rng() % 2) * 255 : rng() % 8));
    };
    fill(a), fill(b), fill(c), fill(d), fill(s);
    // An offset of up to 15 gives every alignment within 16 bytes. A block 16 wide then ends at
    // column 31 at most, still inside the 64-byte row.
    const int off = static_cast<int>(rng() % 16), stride = 64;
    uint16_t q1[4], q2[4];
    EXPECT_EQ(h264f_enc_sad16x16_c(a.data() + off, stride, s.data(), 16, q1),
              h264f_enc_sad16x16_sse2(a.data() + off, stride, s.data(), 16, q2));
    EXPECT_EQ(0, std::memcmp(q1, q2, sizeof(q1)));
    for (int w : {8, 16})
      for (int h : {8, 16}) {
        EXPECT_EQ(h264f_enc_sad_c(a.data() + off, stride, b.data(), stride, w, h),
                  h264f_enc_sad_sse2(a.data() + off, stride, b.data(), stride, w, h));
        EXPECT_EQ(h264f_enc_sad_avg4_c(s.data(), a.data() + off, b.data() + off, c.data(),
                                       d.data() + 1, stride, w, h),
                  h264f_enc_sad_avg4_sse2(s.data(), a.data() + off, b.data() + off, c.data(),
                                          d.data() + 1, stride, w, h));
      }
    int16_t w1[16], w2[16];
    h264f_enc_fdct4x4_c(a.data() + off, b.data(), stride, w1);
    h264f_enc_fdct4x4_sse2(a.data() + off, b.data(), stride, w2);
    ASSERT_EQ(0, std::memcmp(w1, w2, sizeof(w1)));
    uint16_t mf[16];
    for (uint16_t &m : mf)
      m = static_cast<uint16_t>(2893 + rng() % (13107 - 2893));
    // The shift runs from 15 to 23, and the rounding term scales with it to stay a third or a
    // sixth of a step. At shift 19 it is 2796202 >> 4 = 174762, a third of 524288, or half of
    // that. The inner shift count is between 0 and 9, so it never goes negative.
    const int shift = 15 + static_cast<int>(rng() % 9);
    const uint32_t round = 2796202u >> (8 + rng() % 2 - (shift - 15));
    for (int clamp : {0, 1}) {
      int16_t l1[16], l2[16];
      EXPECT_EQ(h264f_enc_quant4x4_c(w1, l1, mf, round, shift, clamp),
                h264f_enc_quant4x4_sse2(w1, l2, mf, round, shift, clamp));
      ASSERT_EQ(0, std::memcmp(l1, l2, sizeof(l1)));
    }
    EXPECT_EQ(h264f_enc_sad4x4_c(a.data() + off, s.data()),
              h264f_enc_sad4x4_sse2(a.data() + off, s.data()));
    // Two blocks side by side transformed and quantised at once.
    int16_t f1[32], f2[32], dc1[2], dc2[2];
    EXPECT_EQ(
        h264f_enc_fdct_quant8x4_c(a.data() + off, b.data(), stride, mf, round, shift, f1, dc1),
        h264f_enc_fdct_quant8x4_sse2(a.data() + off, b.data(), stride, mf, round, shift, f2, dc2));
    ASSERT_EQ(0, std::memcmp(f1, f2, sizeof(f1)));
    ASSERT_EQ(0, std::memcmp(dc1, dc2, sizeof(dc1)));
    // The thresholds reach past what a sample sum needs: -3 is below any sum of absolute values,
    // and 40000 does not fit a signed 16-bit lane, where a form that merely truncated it would
    // disagree with the scalar one.
    for (int t : {-3, 0, 10, 64, 896, 5000, 40000}) {
      std::vector<uint8_t> py(s), pc(128), sc(128);
      // Predictions near the source, so that some blocks pass and some do not.
      for (size_t i = 0; i < py.size(); i++)
        py[i] = static_cast<uint8_t>(
            h264f_clip_u8(s[i] + static_cast<int>(rng() % 9) - 4 +
                          (trial % 7 == 0 ? static_cast<int>(rng() % 200) : 0)));
      // Chroma predictions stay within 2 of the source, while luma ones stay within 4 except in
      // each seventh trial, where up to 199 more is added.
      for (int i = 0; i < 128; i++) {
        sc[i] = a[i];
        pc[i] = static_cast<uint8_t>(h264f_clip_u8(a[i] + static_cast<int>(rng() % 5) - 2));
      }
      int l1 = -1, c1 = -1, l2 = -1, c2 = -1;
      h264f_enc_zero_residual_c(s.data(), py.data(), sc.data(), pc.data(), t, t / 4, &l1, &c1);
      h264f_enc_zero_residual_sse2(s.data(), py.data(), sc.data(), pc.data(), t, t / 4, &l2, &c2);
      ASSERT_EQ(l1, l2) << "threshold " << t;
      ASSERT_EQ(c1, c2) << "threshold " << t;
      // The AVX2 form is called only after a check at run time, because its instructions would
      // fault on a processor without them.
      if (__builtin_cpu_supports("avx2")) {
        h264f_enc_zero_residual_avx2(s.data(), py.data(), sc.data(), pc.data(), t, t / 4, &l2, &c2);
        ASSERT_EQ(l1, l2) << "threshold " << t;
        ASSERT_EQ(c1, c2) << "threshold " << t;
      }
    }
    // The two-source kernel has no scalar twin here. The four-source scalar form gets the same two
    // sources as both pairs, which has to collapse to the plain average of two.
    for (int w : {8, 16})
      for (int h : {8, 16})
        EXPECT_EQ(h264f_enc_sad_avg4_c(s.data(), a.data() + off, b.data() + 1, a.data() + off,
                                       b.data() + 1, stride, w, h),
                  h264f_enc_sad_avg2_sse2(s.data(), a.data() + off, b.data() + 1, stride, w, h));
    // Plane parameters over their whole range (a is 16 times a sum of two samples).
    const int pa = 16 * static_cast<int>(rng() % 511), pb = static_cast<int>(rng() % 1435) - 717,
              pc = static_cast<int>(rng() % 1435) - 717;
    // The fixed triples pin the corners that random draws seldom hit. 8160 is 16 * (255 + 255),
    // and 717 is the largest gradient: (5 * 255 * 36 + 32) >> 6.
    for (auto [ta, tb, tc] : {std::tuple{pa, pb, pc}, std::tuple{8160, 717, 717},
                              std::tuple{0, -717, -717}, std::tuple{8160, -717, 717}}) {
      uint8_t p1[256], p2[256];
      h264f_enc_plane16x16_c(ta, tb, tc, p1);
      h264f_enc_plane16x16_sse2(ta, tb, tc, p2);
      ASSERT_EQ(0, std::memcmp(p1, p2, sizeof(p1))) << ta << " " << tb << " " << tc;
    }
    // Bit 0 and bit 1 of the counter are the two availability flags, so all four combinations run.
    // The comparison spans all 48 costs, which means both forms must write the same value in every
    // entry whatever the flags say.
    for (int avail = 0; avail < 4; avail++) {
      uint32_t c1[3][16], c2[3][16];
      h264f_enc_i4x4_sads_c(s.data(), a.data() + off, b.data(), avail & 1, avail >> 1, c1[0], c1[1],
                            c1[2]);
      h264f_enc_i4x4_sads_sse2(s.data(), a.data() + off, b.data(), avail & 1, avail >> 1, c2[0],
                               c2[1], c2[2]);
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(c1))) << "availability " << avail;
    }
    // Inputs lie within 4080 on either side of zero, which is 16 * 255, the largest DC a 4x4 block
    // of differences can have.
    int32_t dc[16], h1[16], h2[16];
    for (int32_t &x : dc)
      x = static_cast<int32_t>(rng() % 8161) - 4080;
    h264f_enc_hadamard4x4_c(dc, h1);
    h264f_enc_hadamard4x4_sse2(dc, h2);
    ASSERT_EQ(0, std::memcmp(h1, h2, sizeof(h1)));
  }
}

// The range test before the inverse transform: one value at each side of both bounds in
// a block of small ones, and random blocks of every magnitude; the SSE2 form gives the
// flags of the scalar one, and the same 16-bit values when they fit.
TEST(Kernels, ResidualRangeAtTheBounds)
{
  // Bit 0 of the flags says that all values lie within 2048 of zero, bit 1 that all fit 16 bits.
  // So 2048 gives 3, 2049 gives 2 and 32768 gives 0. The 16-bit range is lopsided: -32768 still
  // fits, 32768 does not.
  const struct {
    int32_t value;
    int flags;
  } cases[] = {{0, 3},      {2048, 3},  {-2048, 3},  {2049, 2},    {-2049, 2},     {32767, 2},
               {-32768, 2}, {32768, 0}, {-32769, 0}, {1 << 30, 0}, {-(1 << 30), 0}};
  std::mt19937 rng(3);
  for (const auto &t : cases)
    for (int at : {0, 5, 15}) {
      int32_t d[16];
      // The filler stays within 2048 on both sides, so the planted value alone decides the flags.
      // Positions 0, 5 and 15 put it in different vectors and lanes.
      for (int32_t &x : d)
        x = static_cast<int32_t>(rng() % 4097) - 2048;
      d[at] = t.value;
      int16_t c1[16], c2[16];
      const int f1 = h264f_enc_residual_range_c(d, c1), f2 = h264f_enc_residual_range_sse2(d, c2);
      ASSERT_EQ(f1, t.flags) << t.value << " at " << at;
      ASSERT_EQ(f2, t.flags) << t.value << " at " << at;
      // The 16-bit output is compared only when bit 1 is set. For values that do not fit, the two
      // forms owe each other no common result.
      if (t.flags & 2) {
        ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(c1))) << t.value;
      }
    }
  for (int trial = 0; trial < 2000; trial++) {
    // The first two spans go one step past a bound, so that a block rarely crosses it: 2049 draws
    // from -2049 to 2049. The third is far outside both bounds for nearly every value.
    const int32_t span[] = {2049, 32769, 1 << 20};
    const int32_t s = span[trial % 3];
    int32_t d[16];
    for (int32_t &x : d)
      x = static_cast<int32_t>(rng() % (2u * s + 1)) - s;
    int16_t c1[16], c2[16];
    const int f1 = h264f_enc_residual_range_c(d, c1), f2 = h264f_enc_residual_range_sse2(d, c2);
    ASSERT_EQ(f1, f2) << trial;
    if (f1 & 2) {
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(c1))) << trial;
    }
  }
}

// At QP 28 a class-a coefficient of 50 quantises to 1 with the IDR offset (a third of a
// step) and to 0 with the P offset (a sixth); the sign follows.
TEST(Quantiser, RoundingOffsetsAtQp28)
{
  uint16_t mf[16];
  for (uint16_t &m : mf)
    m = 8192;
  int16_t w[16] = {50, -50};
  for (auto quant : {h264f_enc_quant4x4_c, h264f_enc_quant4x4_sse2}) {
    int16_t l[16];
    // 50 * 8192 = 409600; adding 174762 gives 584362, which is above one step of 2^19 = 524288, so
    // the level is 1.
    quant(w, l, mf, 2796202u >> 4, 19, 1);
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[1], -1);
    // With half the offset the sum is 409600 + 87381 = 496981, short of 524288, so the level is 0.
    quant(w, l, mf, 2796202u >> 5, 19, 1);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(l[1], 0);
  }
}

// One zeroed macroblock and the picture context around it. The mode array holds 16 entries for
// each macroblock of a 2x2 picture, all starting as mode 2 (DC). The context points into that
// vector, so it must not be resized, and the fixture must not be copied, as both copies would free
// mb.
struct MbFixture {
  H264fEncMb *mb;
  std::vector<uint8_t> modes;
  H264fEncPicContext ctx = {};
  MbFixture() : modes(16 * 4, 2)
  {
    // Allocated with explicit 16-byte alignment, as the SSE2 stage works on the arrays inside it.
    mb = static_cast<H264fEncMb *>(h264f_aligned_alloc(16, sizeof(H264fEncMb)));
    std::memset(mb, 0, sizeof(*mb));
    ctx.intra4x4_modes = modes.data();
    mb->width_in_mbs = 2;
  }
  ~MbFixture() { h264f_aligned_free(mb); }
};

// Inter luma residual: blocks of constant difference d give one DC level (d 4: level 1,
// cost 3; d 8: level 2, cost 99999) at QP 28 in a P picture.
TEST(TransformStage, CoefficientCostThinning)
{
  // A difference of 4 sums to a DC of 16 * 4 = 64, and 64 * 8192 is exactly one step of 2^19:
  // level 1. A difference of 8 gives level 2. Costs are judged per 8x8 quadrant: blocks 0 and 1
  // share one and survive with 6, while blocks 0 and 2 lie in different quadrants and are dropped
  // with 3 each.
  const struct {
    std::vector<std::pair<int, int>> blocks; // raster block, difference
    uint16_t luma_nz;
    int type;
  } cases[] = {
      {{{0, 4}}, 0, H264F_MB_P_SKIP},                      // cost 3: quadrant dropped
      {{{0, 8}}, 0x0001, H264F_MB_P16x16},                 // magnitude 2: always coded
      {{{0, 4}, {1, 4}}, 0x0003, H264F_MB_P16x16},         // one quadrant, cost 6
      {{{0, 4}, {2, 4}}, 0, H264F_MB_P_SKIP},              // two quadrants of cost 3
      {{{0, 4}, {1, 4}, {2, 4}}, 0x0003, H264F_MB_P16x16}, // second quadrant dropped
  };
  for (const auto &c : cases) {
    MbFixture f;
    H264fEncMb &mb = *f.mb;
    mb.mb_type = H264F_MB_P16x16;
    mb.qp = 28;
    mb.code_luma = 1;
    mb.code_chroma = 0;
    std::memset(mb.code_block, 1, 16);
    std::memset(mb.rec_y, 100, 256);
    std::memset(mb.src_y, 100, 256);
    // The block number is in raster order, with the row in the upper two bits and the column in
    // the lower two: block 2 covers rows 0 to 3 and columns 8 to 11.
    for (const auto &[blk, diff] : c.blocks)
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          mb.src_y[(4 * (blk >> 2) + i) * 16 + 4 * (blk & 3) + j] =
              static_cast<uint8_t>(100 + diff);
    std::memset(mb.rec_c, 128, 128);
    std::memcpy(mb.src_c, mb.rec_c, 128);
    // The motion equals the skip motion, so a macroblock that loses all its coefficients can turn
    // into P_SKIP. With other motion the type would have to stay P16x16.
    mb.motion[0] = mb.skip_motion = {4, -8, 0};
    mb.motion[1] = mb.motion[0];
    h264f_enc_transform_mb_sse2(&f.ctx, &mb, 0);
    EXPECT_EQ(mb.luma_nz, c.luma_nz);
    EXPECT_EQ(mb.mb_type, c.type);
    // rec_y holds the prediction on entry. Once the residual is dropped it must stay 100, although
    // the source has samples of 104.
    if (c.luma_nz == 0) {
      for (int i = 0; i < 256; i++)
        ASSERT_EQ(mb.rec_y[i], 100) << "the reconstruction is the prediction";
    }
  }
}

// Chroma DC levels beyond the escape range are clamped, and the reconstruction follows
// the clamped level.
TEST(TransformStage, ChromaDcLevelsStayCodable)
{
  MbFixture f;
  H264fEncMb &mb = *f.mb;
  mb.mb_type = H264F_MB_P16x16;
  mb.qp = 0;
  mb.code_luma = 0;
  mb.code_chroma = 1;
  // A flat difference of 255 makes each 4x4 DC 16 * 255 = 4080. The 2x2 transform adds four of
  // them to 16320 and cancels the other three outputs, hence a single coefficient. At QP 0 its
  // level would exceed 2063, so the expected magnitude is the clamp itself.
  std::memset(mb.rec_c, 0, 128);
  std::memset(mb.src_c, 255, 128);
  // Motion unlike the skip motion keeps skipping out of the picture.
  mb.motion[0] = {0, 4, 0};
  mb.skip_motion = {0, 0, 0};
  h264f_enc_transform_mb_sse2(&f.ctx, &mb, 0);
  ASSERT_EQ(mb.chroma_dc[0].num_coeffs, 1);
  EXPECT_EQ(mb.chroma_dc[0].magnitude[0], 2063);
}

// Intra 4x4: with every candidate equally good, lambda 0 keeps vertical (first in
// order); with lambda above 0 the predicted mode (DC) avoids the penalty.
TEST(IntraChoice, TiesAndPenalty)
{
  for (int qp : {0, 28}) {
    MbFixture f;
    H264fEncMb &mb = *f.mb;
    mb.mb_type = H264F_MB_I4x4;
    // Address 3 in a picture two macroblocks wide has macroblock 2 on its left and 1 above. Their
    // modes are DC from the fixture, so DC is the predicted mode of the first block.
    mb.mb_addr = 3;
    mb.qp = qp;
    mb.lambda = h264f_enc_lambda[qp];
    mb.flags = H264F_MB_A | H264F_MB_B;
    // Source and neighbours are all 90, so each candidate predicts perfectly and only the order of
    // trial and the mode penalty can decide.
    std::memset(mb.src_y, 90, 256);
    std::memset(mb.top_y, 90, 16);
    std::memset(mb.left_y, 90, 16);
    std::memset(mb.src_c, 128, 128);
    std::memset(mb.top_cb, 128, 8);
    std::memset(mb.left_cb, 128, 8);
    std::memset(mb.top_cr, 128, 8);
    std::memset(mb.left_cr, 128, 8);
    h264f_enc_transform_mb_sse2(&f.ctx, &mb, 1);
    // The choice feeds the next block's prediction: at QP 28 each block stores DC, which keeps DC
    // as the predicted mode for those after it.
    const int expected = qp == 0 ? 0 : 2;
    for (int b = 0; b < 16; b++)
      EXPECT_EQ(f.modes[16 * 3 + b], expected) << "QP " << qp << " block " << b;
    // Chroma numbers its modes differently from luma 4x4: 0 is DC here, but vertical there.
    EXPECT_EQ(mb.chroma_mode, 0) << "DC keeps a tie";
    EXPECT_EQ(mb.luma_nz, 0);
  }
}

// The top-left macroblock of a slice: block 0 can only be DC 128.
TEST(IntraChoice, NoNeighbours)
{
  MbFixture f;
  H264fEncMb &mb = *f.mb;
  mb.mb_type = H264F_MB_I4x4;
  mb.mb_addr = 0;
  mb.qp = 51;
  mb.lambda = h264f_enc_lambda[51];
  // The flags stay 0, so there is no left or upper neighbour and DC falls back to 128. The source
  // has the same value, so no residual is left and rec_y shows the bare prediction.
  std::memset(mb.src_y, 128, 256);
  std::memset(mb.src_c, 128, 128);
  h264f_enc_transform_mb_sse2(&f.ctx, &mb, 1);
  EXPECT_EQ(f.modes[0], 2);
  EXPECT_EQ(mb.i4_pred_mode[0], 2);
  EXPECT_EQ(mb.rec_y[0], 128);
}

// Rate control state for one temporal level. The per-macroblock arrays belong to the fixture and
// ft.rc only points at them, so the fixture has to outlive every call and must not be copied.
struct RcFixture {
  H264fEncFrameType ft = {};
  std::vector<uint8_t> qp;
  std::vector<uint32_t> bits;
  explicit RcFixture(int mbs) : qp(mbs), bits(mbs)
  {
    ft.rc.mb_qp = qp.data();
    ft.rc.mb_bits = bits.data();
    ft.temporal_levels = 1;
    h264f_enc_pattern_restart(&ft.pattern, 1, 1);
    h264f_enc_rc_init(&ft.rc, 30, 256, 23, 23, 43, mbs);
  }
};

TEST(RateControl, DefaultsStartAtQp23)
{
  RcFixture f(396);
  rux_h264_enc_exec_params p;
  rux_h264_enc_default_exec_params(&p);
  // The frame setup has to come before the first macroblock QP, since it sets the bit target and
  // applies the execute parameters.
  h264f_enc_rc_frame_setup(&f.ft, 0, &p);
  EXPECT_EQ(f.ft.rc.target_bits, 25600);
  EXPECT_EQ(h264f_enc_rc_mb_qp(&f.ft, 30, 0, 0), 23);
}

TEST(RateControl, FixedQpPerTemporalLevel)
{
  RcFixture f(99);
  rux_h264_enc_exec_params p;
  rux_h264_enc_default_exec_params(&p);
  p.qp = 30;
  // Level 0 adds nothing, level 1 adds 3, level 2 adds 4 and level 7 adds 9; level 9 gets no more
  // than level 7. Visiting 2, 1, 2 shows that the offset depends on the level alone and not on the
  // previous frame.
  const int levels[] = {0, 2, 1, 2, 7, 9};
  const int expected[] = {30, 34, 33, 34, 39, 39};
  for (int i = 0; i < 6; i++) {
    h264f_enc_rc_frame_setup(&f.ft, levels[i], &p);
    EXPECT_EQ(h264f_enc_rc_mb_qp(&f.ft, 30, 100, 0), expected[i]);
  }
  p.qp = 50; // plus its offset, clamped to 51
  h264f_enc_rc_frame_setup(&f.ft, 3, &p);
  EXPECT_EQ(h264f_enc_rc_mb_qp(&f.ft, 30, 100, 0), 51);
}

TEST(RateControl, EqualBoundsPinTheQp)
{
  RcFixture f(99);
  rux_h264_enc_exec_params p;
  rux_h264_enc_default_exec_params(&p);
  p.min_qp = p.max_qp = 30;
  h264f_enc_rc_frame_setup(&f.ft, 0, &p);
  // The reported bits climb from 0 to 9800, which would normally move the QP, but equal bounds
  // leave it no room.
  for (int a = 0; a < 99; a++)
    EXPECT_EQ(h264f_enc_rc_mb_qp(&f.ft, 30, static_cast<uint32_t>(a * 100), a), 30);
}

TEST(RateControl, SkipCountAfterAnOverrun)
{
  // A small overrun of 5% is forgiven, larger ones cost one or more skipped frames, and the count
  // stops at 255 however far the target was missed.
  const struct {
    double factor;
    int skips;
  } cases[] = {{0.5, 0}, {1.05, 0}, {1.5, 1}, {2.5, 2}, {3.4, 3}, {1000, 255}};
  for (const auto &c : cases) {
    RcFixture f(99);
    rux_h264_enc_exec_params p;
    rux_h264_enc_default_exec_params(&p);
    p.bitrate = 3000;
    p.framerate = 1;
    h264f_enc_rc_frame_setup(&f.ft, 0, &p);
    // Macroblock 0 has no predecessor to report bits for, so the other 98 calls share the total:
    // 98 * per_mb is about factor times the target, less the fraction lost in the conversion.
    const uint32_t per_mb = static_cast<uint32_t>(f.ft.rc.target_bits * c.factor / 98);
    for (int a = 0; a < 99; a++)
      h264f_enc_rc_mb_qp(&f.ft, 30, a ? per_mb : 0, a);
    h264f_enc_rc_frame_done(&f.ft, 0);
    EXPECT_EQ(f.ft.skip_count, c.skips) << c.factor;
  }
}

// Reference records of a list: (long-term, lt_idx, age, level).
struct RefList {
  // Fixed arrays, because list, users and the stores' user fields point into them and a growing
  // container would move the elements. There is room for 8 entries, and add does not check this.
  H264fFrameStore stores[8] = {};
  H264fEncFrameInfo infos[8] = {};
  H264fFrameStore *list[8];
  void *users[8];
  int count = 0;
  void add(bool long_term, int lt_idx, int age, int level = 0)
  {
    stores[count].is_reference = 1;
    stores[count].is_long_term = long_term;
    // Short-term numbers fall from 100 with the position, so entries are added newest first. A
    // long-term entry uses its index as pic_num.
    stores[count].pic_num = long_term ? lt_idx : 100 - count;
    // -1 marks a picture without a long-term index, and it is what the temporal choice reports for
    // a short-term reference.
    infos[count].lt_idx = long_term ? lt_idx : -1;
    infos[count].age = static_cast<uint8_t>(age);
    infos[count].temporal_level = static_cast<uint8_t>(level);
    stores[count].user = &infos[count];
    list[count] = &stores[count];
    users[count] = &infos[count];
    count++;
  }
};

TEST(References, LongTermIndexRules)
{
  struct Entry {
    bool lt;
    int idx, age;
  };
  // The status array is indexed by long-term index: 1 acknowledged, -1 lost, 0 unknown. With n 4,
  // two entries yield the free index 2, but three entries never yield 3; one of the held indices
  // is reused instead. A lost one goes first. Where indices 0 and 1 tie at age 4, the older index
  // 2 is reused although it is unacknowledged.
  const struct {
    const char *name;
    std::vector<Entry> entries;
    std::vector<int32_t> status;
    int n, expected;
  } cases[] = {
      {"empty list", {}, {0, 0, 0, 0}, 4, -1},
      {"next free index", {{true, 0, 3}, {true, 1, 1}}, {1, 1, 0, 0}, 4, 2},
      {"lost one taken over", {{true, 0, 9}, {true, 1, 5}, {true, 2, 2}}, {1, -1, 1, 0}, 4, 1},
      {"unacknowledged and old", {{true, 0, 150}, {true, 1, 5}, {true, 2, 2}}, {0, 1, 1, 0}, 4, 0},
      {"oldest acknowledged", {{true, 0, 9}, {true, 1, 5}, {true, 2, 2}}, {1, 1, 1, 0}, 4, 0},
      {"equal acked ages, older unknown",
       {{true, 0, 4}, {true, 1, 4}, {true, 2, 7}},
       {1, 1, 0, 0},
       4,
       2},
      {"oldest long-term", {{true, 0, 4}, {true, 1, 9}, {true, 2, 7}}, {0, 0, 0, 0}, 4, 1},
      {"short-term only", {{false, 0, 1}}, {0, 0, 0, 0}, 4, -1},
  };
  for (const auto &c : cases) {
    RefList l;
    for (const Entry &e : c.entries)
      l.add(e.lt, e.idx, e.age);
    EXPECT_EQ(h264f_enc_long_term_index(l.list, l.users, l.count, c.n, c.status.data()), c.expected)
        << c.name;
  }
}

TEST(References, SuperPTakesTheNewestAcknowledged)
{
  RefList l;
  l.add(false, 0, 0);
  l.add(true, 0, 7);
  l.add(true, 1, 2);
  l.add(true, 2, 1);
  int32_t status[4] = {1, 1, 0, 0};
  rux_h264_enc_vevo vevo = {1, 0, status, nullptr, 0};
  // The result is a position in the list, not a long-term index. Index 1 (age 2) beats index 0
  // (age 7) and sits at position 2; index 2 is newer still but not acknowledged.
  EXPECT_EQ(h264f_enc_choose_super_p(l.list, l.users, l.count, 4, &vevo).position, 2);
  // vevo holds a pointer to status, so the change takes effect without rebuilding it. With nothing
  // acknowledged the answer is -1, and neither the short-term picture nor the unknown index 2 is
  // used instead.
  status[0] = status[1] = -1;
  EXPECT_EQ(h264f_enc_choose_super_p(l.list, l.users, l.count, 4, &vevo).position, -1);
}

TEST(References, TemporalChoice)
{
  RefList l;
  l.add(false, 0, 0, 2);
  l.add(true, 1, 1, 1);
  l.add(true, 0, 3, 0);
  const struct {
    // A picture may refer only to its own temporal level or a lower one. Level 0 therefore passes
    // over the two nearer entries and takes position 2, while level 2 can use the short-term
    // picture at position 0.
    int level, position, lt_idx;
  } cases[] = {{0, 2, 0}, {1, 1, 1}, {2, 0, -1}};
  for (const auto &c : cases) {
    const H264fEncRefChoice r = h264f_enc_choose_temporal(l.list, l.users, l.count, c.level, 3);
    EXPECT_EQ(r.position, c.position) << c.level;
    EXPECT_EQ(r.lt_idx, c.lt_idx) << c.level;
  }
}

// Index 3 when max_long_term_idx_plus1 is 2 and the buffer is full: 1 (age of the oldest
// short-term picture), 4 (4), 6 (3), 0.
TEST(References, MemoryManagementCommands)
{
  H264fDpb dpb = {};
  H264fEncFrameInfo infos[H264F_MAX_STORES] = {};
  dpb.max_index = 4;
  dpb.num_refs = 4;
  dpb.max_long_term_idx_plus1 = 2;
  // Stores 0 and 1 are long-term with indices 0 and 1; stores 2 and 3 are short-term with pic_num
  // 12 and 13. The ages are 3, 4, 5 and 6.
  for (int i = 0; i < 4; i++) {
    dpb.stores[i].is_reference = 1;
    dpb.stores[i].is_long_term = i < 2;
    dpb.stores[i].pic_num = i < 2 ? i : 10 + i;
    infos[i].age = static_cast<uint8_t>(i + 3);
    dpb.stores[i].user = &infos[i];
  }
  H264fEncFrameInfo cur = {};
  h264f_enc_build_mmco(&dpb, 3, &cur);
  // The buffer is full, so a short-term picture has to go before the current one can be kept. The
  // value is the age of store 2, the one with the lower pic_num, although store 3 has the larger
  // age of 6.
  EXPECT_EQ(cur.mmco[0].op, 1);
  EXPECT_EQ(cur.mmco[0].value1, 5); // store 2, pic_num 12, the oldest short-term
  // Index 3 needs a limit of at least 4, so operation 4 must raise it from 2 before operation 6
  // can assign the index.
  EXPECT_EQ(cur.mmco[1].op, 4);
  EXPECT_EQ(cur.mmco[1].value1, 4);
  EXPECT_EQ(cur.mmco[2].op, 6);
  EXPECT_EQ(cur.mmco[2].value1, 3);
  EXPECT_EQ(cur.mmco[3].op, 0);
  // An index already allowed needs only operation 6.
  h264f_enc_build_mmco(&dpb, 1, &cur);
  // The commands are written again from entry 0. Assigning index 1 replaces the picture that holds
  // it, so no other picture has to be released although the buffer is full.
  EXPECT_EQ(cur.mmco[0].op, 6);
  EXPECT_EQ(cur.mmco[1].op, 0);
}

TEST(References, ReorderingCommand)
{
  H264fFrameStore st = {};
  h264f_reorder_cmd cmds[17];
  st.pic_num = 5;
  // With 0 as the second argument the picture is already first in the list, so the commands
  // consist of the end marker 3 alone.
  h264f_enc_build_reorder(&st, 0, 9, cmds);
  EXPECT_EQ(cmds[0].idc, 3);
  h264f_enc_build_reorder(&st, 1, 9, cmds);
  EXPECT_EQ(cmds[0].idc, 0);
  // The difference is coded minus one: 9 - 5 - 1 = 3.
  EXPECT_EQ(cmds[0].value, 3);
  EXPECT_EQ(cmds[1].idc, 3);
  st.is_long_term = 1;
  st.pic_num = 1;
  // A long-term picture is named by its long-term number directly, not by a difference from the
  // current frame.
  h264f_enc_build_reorder(&st, 2, 9, cmds);
  EXPECT_EQ(cmds[0].idc, 2);
  EXPECT_EQ(cmds[0].value, 1);
}

} // namespace
