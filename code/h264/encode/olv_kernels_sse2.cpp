// SSE2 forms of the encoder's sample kernels; each gives what its plain twin gives.
#include "olv_internal.h"

#include "h264f_common.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

// Measures how far blocks of samples lie apart, directly or against the rounded average of two
// references, writes such averages, and tests eight 4x4 chroma blocks against a limit. Functions
// without a suffix pick the form at run time: plain loops when h264f_use_simd is off, SSE2 when it
// is on, and AVX2 for the 16x16 quadrant sums if the CPU has it. The forms must agree exactly, or
// the encoder's choices would depend on the machine, so a change to rounding, quadrant order or a
// limit test belongs in each of them. Some SSE2 forms take fewer widths than the loops, and their
// callers here filter for that.
uint32_t olv_sad_c(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h)
{
  uint32_t sum = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      sum += static_cast<uint32_t>(std::abs(a[y * aStride + x] - b[y * bStride + x]));
  return sum;
}

// Takes widths 16, 8 and 4 only: any other width lands in the last branch and is summed as 4
// columns.
uint32_t olv_sad_sse2(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h)
{
  __m128i acc = _mm_setzero_si128();
  if (w == 16) {
    for (int y = 0; y < h; y++) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + y * aStride));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + y * bStride));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
  } else if (w == 8) {
    for (int y = 0; y < h; y++) {
      const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + y * aStride));
      const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + y * bStride));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
  } else {
    for (int y = 0; y < h; y++) {
      int32_t ra, rb;
      // Copying exactly 4 bytes keeps the read inside the row and needs no alignment.
      std::memcpy(&ra, a + y * aStride, 4);
      std::memcpy(&rb, b + y * bStride, 4);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_cvtsi32_si128(ra), _mm_cvtsi32_si128(rb)));
    }
  }
  // psadbw leaves one sum in each 64-bit half, so the halves are added here. For widths 8 and 4
  // the upper half is zero.
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

// Widths the SSE2 form cannot handle go to the plain loop, so any w is valid here.
uint32_t olv_sad(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h)
{
  if (h264f_use_simd && (w == 16 || w == 8 || w == 4))
    return olv_sad_sse2(a, aStride, b, bStride, w, h);
  return olv_sad_c(a, aStride, b, bStride, w, h);
}

// Quadrants run top left, top right, bottom left, bottom right: bit 1 of k moves down 8 rows, bit
// 0 right 8 columns. A quadrant's sum is at most 64 * 255 = 16320, so 16 bits hold it.
void OLV_Sad16x16Quadrants_c(const uint8_t *cur, int curStride, const uint8_t *ref, int refStride,
                             uint16_t quad[4])
{
  for (int k = 0; k < 4; k++)
    quad[k] = static_cast<uint16_t>(
        olv_sad_c(cur + (k >> 1) * 8 * curStride + (k & 1) * 8, curStride,
                  ref + (k >> 1) * 8 * refStride + (k & 1) * 8, refStride, 8, 8));
}

void OLV_Sad16x16Quadrants_sse2(const uint8_t *cur, int curStride, const uint8_t *ref,
                                int refStride, uint16_t quad[4])
{
  // One unsigned SAD per row gives the left and the right half of it.
  __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
  for (int y = 0; y < 8; y++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + y * curStride));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref + y * refStride));
    top = _mm_add_epi64(top, _mm_sad_epu8(c, r));
  }
  for (int y = 8; y < 16; y++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + y * curStride));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref + y * refStride));
    bottom = _mm_add_epi64(bottom, _mm_sad_epu8(c, r));
  }
  // The low half of each register is the left 8 columns and the high half the right, which gives
  // the plain form's order.
  quad[0] = static_cast<uint16_t>(_mm_cvtsi128_si32(top));
  quad[1] = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(top, 8)));
  quad[2] = static_cast<uint16_t>(_mm_cvtsi128_si32(bottom));
  quad[3] = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(bottom, 8)));
}

namespace
{

bool cpu_has_avx2()
{
  // The static is set on the first call, so later calls in the search cost just a test.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

} // namespace

void OLV_Sad16x16Quadrants(const uint8_t *cur, int curStride, const uint8_t *ref, int refStride,
                           uint16_t quad[4])
{
  // The switch is tested first, so clearing h264f_use_simd forces the plain form even on a CPU
  // with AVX2.
  if (h264f_use_simd && cpu_has_avx2())
    OLV_Sad16x16Quadrants_avx2(cur, curStride, ref, refStride, quad);
  else if (h264f_use_simd)
    OLV_Sad16x16Quadrants_sse2(cur, curStride, ref, refStride, quad);
  else
    OLV_Sad16x16Quadrants_c(cur, curStride, ref, refStride, quad);
}

void OLV_SadAvg16x16Quadrants_c(const uint8_t *cur, int curStride, const uint8_t *a,
                                const uint8_t *b, int stride, uint16_t quad[4])
{
  for (int k = 0; k < 4; k++) {
    // a and b share one stride, so one offset serves both; cur has its own. For k = 3 it is 8 *
    // stride + 8.
    const long off = (k >> 1) * 8 * stride + (k & 1) * 8;
    quad[k] = static_cast<uint16_t>(olv_sad_avg_c(cur + (k >> 1) * 8 * curStride + (k & 1) * 8,
                                                  curStride, a + off, b + off, stride, 8, 8));
  }
}

// Averages the two references first, then takes the SAD of cur against the result, a whole row at
// a time.
void OLV_SadAvg16x16Quadrants_sse2(const uint8_t *cur, int curStride, const uint8_t *a,
                                   const uint8_t *b, int stride, uint16_t quad[4])
{
  __m128i half[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  for (int y = 0; y < 16; y++) {
    // pavgb computes (a + b + 1) >> 1, the rounding of the plain form: 3 and 4 give 4.
    const __m128i avg =
        _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + y * stride)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + y * stride)));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + y * curStride));
    // y >> 3 is 0 for rows 0 to 7 and 1 for rows 8 to 15, so each accumulator collects the two
    // quadrants of its half.
    half[y >> 3] = _mm_add_epi64(half[y >> 3], _mm_sad_epu8(c, avg));
  }
  quad[0] = static_cast<uint16_t>(_mm_cvtsi128_si32(half[0]));
  quad[1] = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(half[0], 8)));
  quad[2] = static_cast<uint16_t>(_mm_cvtsi128_si32(half[1]));
  quad[3] = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(half[1], 8)));
}

void OLV_SadAvg16x16Quadrants(const uint8_t *cur, int curStride, const uint8_t *a, const uint8_t *b,
                              int stride, uint16_t quad[4])
{
  if (h264f_use_simd && cpu_has_avx2())
    OLV_SadAvg16x16Quadrants_avx2(cur, curStride, a, b, stride, quad);
  else if (h264f_use_simd)
    OLV_SadAvg16x16Quadrants_sse2(cur, curStride, a, b, stride, quad);
  else
    OLV_SadAvg16x16Quadrants_c(cur, curStride, a, b, stride, quad);
}

// Gives a caller direct pointers, sparing it the choice on each call. h264f_use_simd is read here,
// so pointers already fetched do not follow a later change to it; both come from the same
// instruction set.
void OLV_QuadrantKernels(OLV_QuadrantsFn *sad, OLV_AvgQuadrantsFn *sadAvg)
{
  if (h264f_use_simd && cpu_has_avx2()) {
    *sad = OLV_Sad16x16Quadrants_avx2;
    *sadAvg = OLV_SadAvg16x16Quadrants_avx2;
  } else if (h264f_use_simd) {
    *sad = OLV_Sad16x16Quadrants_sse2;
    *sadAvg = OLV_SadAvg16x16Quadrants_sse2;
  } else {
    *sad = OLV_Sad16x16Quadrants_c;
    *sadAvg = OLV_SadAvg16x16Quadrants_c;
  }
}

uint32_t olv_sad_avg_c(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                       int stride, int w, int h)
{
  uint32_t sum = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Rounds halves up, and the average is formed per sample before the difference is taken.
      // Adding two separate SADs would give another result.
      const int avg = (a[y * stride + x] + b[y * stride + x] + 1) >> 1;
      sum += static_cast<uint32_t>(std::abs(src[y * srcStride + x] - avg));
    }
  return sum;
}

// Any width but 16 is handled as 8, with 8 bytes read from each row, so callers must pass 16 or 8.
uint32_t olv_sad_avg_sse2(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                          int stride, int w, int h)
{
  __m128i acc = _mm_setzero_si128();
  if (w == 16) {
    for (int y = 0; y < h; y++) {
      const __m128i avg =
          _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + y * stride)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + y * stride)));
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + y * srcStride));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(s, avg));
    }
  } else {
    for (int y = 0; y < h; y++) {
      const __m128i avg =
          _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + y * stride)),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + y * stride)));
      const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + y * srcStride));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(s, avg));
    }
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

// Unlike olv_sad, width 4 goes to the plain loop here, because the SSE2 form would count four
// columns too many.
uint32_t olv_sad_avg(const uint8_t *src, int srcStride, const uint8_t *a, const uint8_t *b,
                     int stride, int w, int h)
{
  if (h264f_use_simd && (w == 16 || w == 8))
    return olv_sad_avg_sse2(src, srcStride, a, b, stride, w, h);
  return olv_sad_avg_c(src, srcStride, a, b, stride, w, h);
}

// Writes the rounded average of two blocks that share a stride; dst may have a different one.
void olv_average_c(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride,
                   int w, int h)
{
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++)
      dst[r * dstStride + c] =
          static_cast<uint8_t>((a[r * stride + c] + b[r * stride + c] + 1) >> 1);
}

// Writes 16 bytes a row for width 16 and 8 for any other, so a narrower block would spill over its
// neighbours in dst.
void olv_average_sse2(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride,
                      int w, int h)
{
  for (int r = 0; r < h; r++) {
    const uint8_t *pa = a + r * stride, *pb = b + r * stride;
    uint8_t *pd = dst + r * dstStride;
    if (w == 16) {
      const __m128i v = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pa)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(pb)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(pd), v);
    } else {
      const __m128i v = _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pa)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pb)));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(pd), v);
    }
  }
}

void olv_average(uint8_t *dst, int dstStride, const uint8_t *a, const uint8_t *b, int stride, int w,
                 int h)
{
  // Keeps widths other than 16 and 8 away from the fixed-size stores.
  if (h264f_use_simd && (w == 16 || w == 8))
    olv_average_sse2(dst, dstStride, a, b, stride, w, h);
  else
    olv_average_c(dst, dstStride, a, b, stride, w, h);
}

// True when each of the eight 4x4 blocks, stored as 16 consecutive values, has a sum of magnitudes
// strictly below m. With m = 10 a block summing to 9 passes and one summing to 10 fails the lot.
// An m of 0 or less gives false, since no sum is negative.
bool OLV_ChromaBlocksBelow_c(const int16_t *res, int m)
{
  for (int b = 0; b < 8; b++) {
    int sum = 0;
    for (int i = 0; i < 16; i++)
      sum += std::abs(res[16 * b + i]);
    if (sum >= m)
      return false;
  }
  return true;
}

// Handles four blocks a step and tests both groups before returning, where the plain form stops at
// the first block that reaches m.
bool OLV_ChromaBlocksBelow_sse2(const int16_t *res, int m)
{
  // Sums in 32-bit lanes: a block's sixteen magnitudes may exceed 16 bits for any input.
  const __m128i z = _mm_setzero_si128();
  const __m128i limit = _mm_set1_epi32(m);
  auto absSum = [&](const int16_t *p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
    // |x| as unsigned 16 bits (-32768 gives 32768), widened in pairs.
    const __m128i sa = _mm_srai_epi16(a, 15), sb = _mm_srai_epi16(b, 15);
    // sa is all ones for a negative value and zero otherwise, so xor then subtract negates just
    // the negatives: -5 becomes 4, then 4 - (-1) = 5.
    const __m128i ua = _mm_sub_epi16(_mm_xor_si128(a, sa), sa);
    const __m128i ub = _mm_sub_epi16(_mm_xor_si128(b, sb), sb);
    // Interleaving with zero widens without sign. A signed widening would turn the magnitude 32768
    // back into -32768.
    const __m128i wa = _mm_add_epi32(_mm_unpacklo_epi16(ua, z), _mm_unpackhi_epi16(ua, z));
    const __m128i wb = _mm_add_epi32(_mm_unpacklo_epi16(ub, z), _mm_unpackhi_epi16(ub, z));
    return _mm_add_epi32(wa, wb); // four partial sums of the block
  };
  // Collects a mask of blocks that reached the limit; one set lane is enough to make the result
  // false.
  __m128i any = z;
  for (int b = 0; b < 8; b += 4) {
    __m128i s0 = absSum(res + 16 * b), s1 = absSum(res + 16 * (b + 1));
    __m128i s2 = absSum(res + 16 * (b + 2)), s3 = absSum(res + 16 * (b + 3));
    // Transpose-and-add: lane k of the result is block b + k's total.
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
    const __m128i tot = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    // sum >= m, i.e. not (m > sum).
    any = _mm_or_si128(any, _mm_andnot_si128(_mm_cmpgt_epi32(limit, tot), _mm_set1_epi32(-1)));
  }
  return _mm_movemask_epi8(any) == 0;
}

// The same test made on samples, before a residual exists. src and pred each hold Cb and then Cr,
// 64 bytes apiece in rows of 8.
bool OLV_ChromaDifferencesBelow_c(const uint8_t *src, const uint8_t *pred, int m)
{
  for (int b = 0; b < 8; b++) {
    // Finds the block's first sample: 64 for the second component, 32 for the lower four rows, 4
    // for the right half. Block 6 starts at 64 + 32 = 96.
    const int off = 64 * (b >> 2) + 32 * ((b >> 1) & 1) + 4 * (b & 1);
    int sum = 0;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        sum += std::abs(src[off + 8 * y + x] - pred[off + 8 * y + x]);
    if (sum >= m)
      return false;
  }
  return true;
}

// Reads both buffers as 128 contiguous bytes. Each k covers a band of four rows holding two
// blocks, so k = 3 starts at 96 with blocks 6 and 7.
bool OLV_ChromaDifferencesBelow_sse2(const uint8_t *src, const uint8_t *pred, int m)
{
  // Two rows of 8 a load: dwords left and right of the upper row, then of the lower; after
  // the shuffle each half holds one block's two rows, and psadbw sums each half.
  __m128i sums[4];
  for (int k = 0; k < 4; k++) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 2; r++) {
      const int at = 32 * k + 16 * r;
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pred + at));
      // Saturating subtraction gives 0 on whichever side is smaller, so the or of both directions
      // is the absolute difference: 10 and 13 give 0 | 3 = 3.
      const __m128i ad = _mm_or_si128(_mm_subs_epu8(s, p), _mm_subs_epu8(p, s));
      // 0xd8 swaps the two middle dwords, which brings the left 4 samples of both rows into the
      // low half and the right 4 into the high half.
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_shuffle_epi32(ad, 0xd8), _mm_setzero_si128()));
    }
    sums[k] = acc; // blocks 2k and 2k + 1 in the low dwords of the two halves
  }
  // One 32-bit lane per block: 0 1 | 2 3 | 4 5 | 6 7.
  const __m128i lo =
      _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(sums[0]), _mm_castsi128_ps(sums[1]), 0x88));
  // 0x88 takes dwords 0 and 2 of each input, where the sums sit. The casts merely relabel the bits
  // for the float shuffle; no value is converted.
  const __m128i hi =
      _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(sums[2]), _mm_castsi128_ps(sums[3]), 0x88));
  const __m128i limit = _mm_set1_epi32(m);
  const __m128i below = _mm_and_si128(_mm_cmplt_epi32(lo, limit), _mm_cmplt_epi32(hi, limit));
  // Each of the 16 mask bytes covers a lane of both lo and hi, so 0xffff means that all eight sums
  // are below m.
  return _mm_movemask_epi8(below) == 0xffff;
}

bool OLV_ChromaDifferencesBelow(const uint8_t *src, const uint8_t *pred, int m)
{
  if (h264f_use_simd)
    return OLV_ChromaDifferencesBelow_sse2(src, pred, m);
  return OLV_ChromaDifferencesBelow_c(src, pred, m);
}

// Works on the signed residual, whereas OLV_ChromaDifferencesBelow takes the samples themselves.
// Both forms read 128 values from res.
bool OLV_ChromaBlocksBelow(const int16_t *res, int m)
{
  if (h264f_use_simd)
    return OLV_ChromaBlocksBelow_sse2(res, m);
  return OLV_ChromaBlocksBelow_c(res, m);
}
