#include "h264f_common.h"
#include "h264f_dequant.h"
#include "h264f_dpb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

struct Seen {
  std::vector<std::pair<int, std::string>> reports;
};

int32_t record(void *context, int32_t severity, const char *, int32_t, const char *message)
{
  static_cast<Seen *>(context)->reports.emplace_back(severity, message);
  return 7;
}

TEST(ErrorReport, SeverityDecidesTheFlagAndTheCallbackGetsTheText)
{
  Seen seen;
  H264fErrorReport r = {0, record, &seen};
  EXPECT_EQ(H264F_REPORT(&r, RUX_H264_UNSUPPORTED_SEI_TYPE, 0), 7);
  EXPECT_EQ(r.error_seen, 0);
  H264F_REPORT(&r, RUX_H264_INVALID_QP, 1);
  EXPECT_EQ(r.error_seen, 1);
  H264F_REPORT(&r, RUX_H264_UNSUPPORTED_SEI_TYPE, 0);
  EXPECT_EQ(r.error_seen, 1) << "a warning never clears the flag";
  ASSERT_EQ(seen.reports.size(), 3u);
  EXPECT_EQ(seen.reports[0].second, "RUX_H264_UNSUPPORTED_SEI_TYPE");
  EXPECT_EQ(seen.reports[1].second, "RUX_H264_INVALID_QP");

  H264fErrorReport quiet = {0, nullptr, nullptr};
  EXPECT_EQ(H264F_REPORT(&quiet, RUX_H264_ALLOCATION_ERROR, 2), 2);
  EXPECT_EQ(quiet.error_seen, 1);
}

TEST(ErrorReport, EveryCodeHasItsText)
{
  EXPECT_STREQ(h264f_error_message(0), "RUX_H264_NO_ERROR");
  EXPECT_STREQ(h264f_error_message(17), "RUX_H264_UNSUPPORTED_RESOLUTION");
  EXPECT_STREQ(h264f_error_message(20), "RUX_H264_UNKNOWN_SEI_UUID");
}

TEST(PictureFormat, SizesMapToTheirIndex)
{
  struct {
    int w, h, index;
  } cases[] = {{128, 96, 1},    {176, 144, 2},    {352, 288, 4},    {640, 480, 7},
               {1280, 720, 14}, {1920, 1088, 15}, {1920, 1152, 16}, {720, 1280, 16}};
  for (auto &c : cases)
    EXPECT_EQ(h264f_picture_format(c.w, c.h), c.index) << c.w << "x" << c.h;
}

TEST(FrameStore, GeometryOfA16x16Picture)
{
  EXPECT_EQ(h264f_frame_store_bytes(16, 16), 80u * 80u * 3 / 2);
  std::vector<uint8_t> memory(h264f_frame_store_bytes(16, 16) * H264F_MAX_STORES);
  H264fDpb dpb = {};
  dpb.frame_memory = memory.data();
  dpb.max_width = 16;
  dpb.max_height = 16;
  H264fErrorReport r = {};
  ASSERT_EQ(h264f_com_dpb_init(&dpb, 1, 16, 16, 16, &r), 1);
  H264fPicture p;
  h264f_com_dpb_get_current_picture(&dpb, &p);
  EXPECT_EQ(p.stride, 80);
  EXPECT_EQ(p.width, 80);
  EXPECT_EQ(p.chroma_stride, 40);
  EXPECT_EQ(p.chroma_height, 40);
  EXPECT_EQ(p.cb - p.y, 80 * 80);
  EXPECT_EQ(p.cr - p.cb, 40 * 40);
  uint8_t *base = p.y;
  h264f_com_dpb_picture_skip_padding(&p);
  EXPECT_EQ(p.y - base, 32 * 80 + 32);
  EXPECT_EQ(p.width, 16);
  EXPECT_EQ(p.chroma_width, 8);
  // The next store follows with no gap.
  EXPECT_EQ(dpb.stores[1].picture.y - dpb.stores[0].picture.y, 80 * 80 * 3 / 2);
}

// Random coefficients over the whole 16-bit range and random samples: the SSE2 transform
// adds write the bytes of the scalar ones and nothing beside the block.
TEST(Transform, Sse2AddsMatchScalarOnRandomBlocks)
{
  std::mt19937 rng(17);
  for (int round = 0; round < 2000; round++) {
    alignas(16) int16_t c[16];
    // Small, large and extreme coefficients, and blocks with few of them.
    const int range = round % 3 == 0 ? 65536 : (round % 3 == 1 ? 2048 : 64);
    for (auto &v : c)
      v = static_cast<int16_t>(rng() % 4 == 0 ? 0 : int(rng() % range) - range / 2);
    if (round % 7 == 0)
      c[round % 16] = round & 8 ? 32767 : -32768;
    const int stride = 8 + 4 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> a(size_t(stride) * 6);
    for (auto &v : a)
      v = static_cast<uint8_t>(round % 5 == 0 ? (rng() & 1) * 255 : rng());
    std::vector<uint8_t> b = a;
    h264f_idct4x4_add_c(c, a.data() + stride + 2, stride);
    h264f_idct4x4_add_sse2(c, b.data() + stride + 2, stride);
    ASSERT_EQ(a, b) << "round " << round;
    h264f_idct4x4_dc_add_c(c[0], a.data() + stride, stride);
    h264f_idct4x4_dc_add_sse2(c[0], b.data() + stride, stride);
    ASSERT_EQ(a, b) << "DC round " << round;
  }
}

// The forward core transform: a flat residual gives only its DC (16 times the value), and
// the SSE2 form equals the C form on residuals of samples and on any 16-bit input, where
// both keep the low 16 bits.
TEST(Transform, ForwardTransformSse2MatchesScalar)
{
  int16_t flat[16], w[16];
  for (auto &v : flat)
    v = -3;
  h264f_fdct4x4_c(flat, w);
  EXPECT_EQ(w[0], -48);
  for (int i = 1; i < 16; i++)
    EXPECT_EQ(w[i], 0) << i;
  std::mt19937 rng(29);
  for (int round = 0; round < 4000; round++) {
    int16_t x[16];
    for (auto &v : x)
      v = static_cast<int16_t>(round % 2 ? int(rng() % 511) - 255 : int(rng() % 65536) - 32768);
    if (round % 11 == 0)
      x[round % 16] = round & 4 ? 32767 : -32768;
    int16_t a[16], b[16];
    h264f_fdct4x4_c(x, a);
    h264f_fdct4x4_sse2(x, b);
    ASSERT_EQ(std::vector<int16_t>(a, a + 16), std::vector<int16_t>(b, b + 16))
        << "round " << round;
  }
}

// Dequantised levels from small to far beyond 16 bits, and blocks with few of them: the SSE2
// transform gives the residual of the C form, the conversion to 16 bits included.
TEST(Transform, Sse2TransformMatchesScalarOnRandomBlocks)
{
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; round++) {
    int d[16];
    const int range = round % 3 == 0 ? 1 << 24 : (round % 3 == 1 ? 1 << 17 : 256);
    for (auto &v : d)
      v = rng() % 4 == 0 ? 0 : int(rng() % range) - range / 2;
    int16_t a[16], b[16];
    h264f_idct4x4(d, a);
    h264f_idct4x4_sse2(d, b);
    ASSERT_EQ(std::vector<int16_t>(a, a + 16), std::vector<int16_t>(b, b + 16))
        << "round " << round;
  }
}

// The SIMD forms of the scaling agree with the C forms for every qp on random levels: the
// SSSE3 4x4 scaling (both starts, levels over the whole 16-bit range; a start of 1 leaves
// the DC slot as it was) and the SSE2 Intra_16x16 DC transform (levels up to the size
// whose scaled sums still fit 32 bits).
TEST(Dequant, SimdFormsMatchScalarOnRandomLevels)
{
  const bool ssse3 = __builtin_cpu_supports("ssse3");
  std::mt19937 rng(23);
  const int kRanges[] = {65536, 16384, 512, 8};
  for (int round = 0; round < 4000; round++) {
    int16_t levels[16];
    const int range = kRanges[round % 4];
    for (auto &v : levels)
      v = static_cast<int16_t>(rng() % 3 == 0 ? 0 : int(rng() % range) - range / 2);
    const int qp = round % 52, start = (round / 52) & 1;
    int a[16], b[16];
    for (int i = 0; i < 16; i++)
      a[i] = b[i] = int(rng());
    if (ssse3) {
      h264f_dequant4x4(levels, start, qp, a);
      h264f_dequant4x4_ssse3(levels, start, qp, b);
      ASSERT_EQ(std::vector<int>(a, a + 16), std::vector<int>(b, b + 16)) << "round " << round;
    }
    if (range <= 16384) {
      OLV_Dec4B_Intra16DcTransform(levels, qp, a);
      OLV_Dec4B_Intra16DcTransform_sse2(levels, qp, b);
      ASSERT_EQ(std::vector<int>(a, a + 16), std::vector<int>(b, b + 16)) << "round " << round;
    }
  }
}

// The same for the AVX2 form of two blocks side by side.
TEST(Transform, Avx2PairMatchesScalarOnRandomBlocks)
{
  if (!__builtin_cpu_supports("avx2"))
    GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(19);
  for (int round = 0; round < 2000; round++) {
    alignas(16) int16_t c[2][16];
    const int range = round % 3 == 0 ? 65536 : (round % 3 == 1 ? 2048 : 64);
    for (auto &blk : c)
      for (auto &v : blk)
        v = static_cast<int16_t>(rng() % 4 == 0 ? 0 : int(rng() % range) - range / 2);
    const int stride = 12 + 4 * static_cast<int>(rng() % 3);
    std::vector<uint8_t> a(size_t(stride) * 6);
    for (auto &v : a)
      v = static_cast<uint8_t>(round % 5 == 0 ? (rng() & 1) * 255 : rng());
    std::vector<uint8_t> b = a;
    h264f_idct4x4_add_c(c[0], a.data() + stride + 2, stride);
    h264f_idct4x4_add_c(c[1], a.data() + stride + 6, stride);
    h264f_idct4x4_add_pair_avx2(c[0], c[1], b.data() + stride + 2, stride);
    ASSERT_EQ(a, b) << "round " << round;
  }
}

TEST(Transform, AddIsTheTransformClippedOntoThePrediction)
{
  // DC alone: every sample moves by (dc + 32) >> 6 and stops at the ends of the range.
  int16_t c[16] = {};
  c[0] = 64 * 10;
  uint8_t px[4 * 4];
  for (int i = 0; i < 16; i++)
    px[i] = static_cast<uint8_t>(i == 5 ? 250 : 100);
  h264f_idct4x4_add(c, px, 4);
  EXPECT_EQ(px[0], 110);
  EXPECT_EQ(px[5], 255);
  c[0] = -64 * 200;
  h264f_idct4x4_add(c, px, 4);
  EXPECT_EQ(px[0], 0);
}

} // namespace
