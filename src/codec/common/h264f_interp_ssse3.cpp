// SSSE3 forms of the interpolation. Chroma for blocks 4 or 8 samples wide and an even
// number of rows: each output is one multiply-add of interleaved sample pairs with their
// weight pairs, two rows per register. Luma for widths of multiples of 8: each six-tap sum
// is three multiply-adds of sample pairs with tap pairs. Same bytes as the C forms, and
// reads no sample the C forms do not.
#include "h264f_interp.h"
#include "h264f_interp_simd.h"

#include <tmmintrin.h>

#include <cstring>

#define KEZ_SSSE3 __attribute__((target("ssse3")))

namespace
{

KEZ_SSSE3 inline __m128i load4(const uint8_t *p)
{
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

KEZ_SSSE3 inline __m128i load8(const uint8_t *p)
{
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// Samples at a and b interleaved (a0 b0 a1 b1 ...), for W samples of one row.
template <int W> KEZ_SSSE3 inline __m128i pairs(const uint8_t *a, const uint8_t *b)
{
  if constexpr (W == 8)
    return _mm_unpacklo_epi8(load8(a), load8(b));
  else
    return _mm_unpacklo_epi8(load4(a), load4(b));
}

KEZ_SSSE3 inline __m128i round6(__m128i sum)
{
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
}

// Two output rows per step: one multiply-add per row and fraction row, the pairs of a
// source row used for the row above and the row below.
template <int W>
KEZ_SSSE3 void chroma_block(int x_frac, int y_frac, int stride, const uint8_t *src, uint8_t *dst,
                            int dst_stride, int h)
{
  const int a = (8 - x_frac) * (8 - y_frac), b = x_frac * (8 - y_frac);
  const int c = (8 - x_frac) * y_frac, d = x_frac * y_frac;
  auto weights = [](int u, int v) {
    return _mm_set1_epi16(static_cast<int16_t>((v << 8) | u)); // byte pairs (u, v)
  };
  // The second sample of each pair: the right neighbour, else the one below.
  const int step = x_frac ? 1 : stride;
  const __m128i w0 = x_frac ? weights(a, b) : weights(a, c);
  const __m128i w1 = weights(c, d); // the row below, both fractions on
  const bool both = x_frac && y_frac;
  auto row_pairs = [&](const uint8_t *s) { return pairs<W>(s, s + step); };
  __m128i cur = row_pairs(src);
  for (int y = 0; y < h; y += 2) {
    const uint8_t *s = src + y * stride;
    const __m128i next = row_pairs(s + stride);
    __m128i r0, r1;
    if (both) {
      const __m128i after = row_pairs(s + 2 * stride);
      r0 = _mm_add_epi16(_mm_maddubs_epi16(cur, w0), _mm_maddubs_epi16(next, w1));
      r1 = _mm_add_epi16(_mm_maddubs_epi16(next, w0), _mm_maddubs_epi16(after, w1));
      cur = after;
    } else {
      r0 = _mm_maddubs_epi16(cur, w0);
      r1 = _mm_maddubs_epi16(next, w0);
      if (y + 2 < h)
        cur = row_pairs(s + 2 * stride);
    }
    uint8_t *o = dst + y * dst_stride;
    if constexpr (W == 8) {
      const __m128i out = _mm_packus_epi16(round6(r0), round6(r1));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(o), out);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(o + dst_stride), _mm_srli_si128(out, 8));
    } else {
      const __m128i out = _mm_packus_epi16(round6(_mm_unpacklo_epi64(r0, r1)), _mm_setzero_si128());
      const int32_t lo = _mm_cvtsi128_si32(out), hi = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
      std::memcpy(o, &lo, 4);
      std::memcpy(o + dst_stride, &hi, 4);
    }
  }
}

// Two bytes of a row, for a 2-wide block.
KEZ_SSSE3 inline __m128i load2(const uint8_t *p)
{
  uint16_t v;
  std::memcpy(&v, p, 2);
  return _mm_cvtsi32_si128(v);
}

// Sample pairs (s[k], s[k + step]) of one row of both planes in one register: Cb's W pairs,
// then Cr's (W of 2 or 4).
template <int W>
KEZ_SSSE3 inline __m128i plane_pairs(const uint8_t *cb, const uint8_t *cr, int step)
{
  if constexpr (W == 4)
    return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(cb), load4(cr)),
                             _mm_unpacklo_epi32(load4(cb + step), load4(cr + step)));
  else
    return _mm_unpacklo_epi8(_mm_unpacklo_epi16(load2(cb), load2(cr)),
                             _mm_unpacklo_epi16(load2(cb + step), load2(cr + step)));
}

KEZ_SSSE3 inline void store2(uint8_t *p, int32_t v)
{
  const uint16_t u = static_cast<uint16_t>(v);
  std::memcpy(p, &u, 2);
}

// Sums of rows y and y + 1 from the pairs of rows y, y + 1 and y + 2.
KEZ_SSSE3 inline void pair_sums(bool both, __m128i w0, __m128i w1, __m128i cur, __m128i next,
                                __m128i after, __m128i &r0, __m128i &r1)
{
  if (both) {
    r0 = _mm_add_epi16(_mm_maddubs_epi16(cur, w0), _mm_maddubs_epi16(next, w1));
    r1 = _mm_add_epi16(_mm_maddubs_epi16(next, w0), _mm_maddubs_epi16(after, w1));
  } else {
    r0 = _mm_maddubs_epi16(cur, w0);
    r1 = _mm_maddubs_epi16(next, w0);
  }
}

// Both planes of one block, two rows per step as chroma_block; W of 2, 4 or 8.
template <int W>
KEZ_SSSE3 void chroma_pair_block(int x_frac, int y_frac, int stride, const uint8_t *cb,
                                 const uint8_t *cr, uint8_t *dcb, uint8_t *dcr, int dst_stride,
                                 int h)
{
  const int a = (8 - x_frac) * (8 - y_frac), b = x_frac * (8 - y_frac);
  const int c = (8 - x_frac) * y_frac, d = x_frac * y_frac;
  auto weights = [](int u, int v) { return _mm_set1_epi16(static_cast<int16_t>((v << 8) | u)); };
  const int step = x_frac ? 1 : stride;
  const __m128i w0 = x_frac ? weights(a, b) : weights(a, c);
  const __m128i w1 = weights(c, d);
  const bool both = x_frac && y_frac;
  if constexpr (W == 8) {
    __m128i cur_b = pairs<8>(cb, cb + step), cur_r = pairs<8>(cr, cr + step);
    for (int y = 0; y < h; y += 2) {
      const uint8_t *nb = cb + y * stride + stride, *nr = cr + y * stride + stride;
      const __m128i next_b = pairs<8>(nb, nb + step), next_r = pairs<8>(nr, nr + step);
      // The row after is read only where the C form reads it.
      const bool more = both || y + 2 < h;
      const __m128i after_b = more ? pairs<8>(nb + stride, nb + stride + step) : next_b;
      const __m128i after_r = more ? pairs<8>(nr + stride, nr + stride + step) : next_r;
      __m128i b0, b1, r0, r1;
      pair_sums(both, w0, w1, cur_b, next_b, after_b, b0, b1);
      pair_sums(both, w0, w1, cur_r, next_r, after_r, r0, r1);
      cur_b = after_b;
      cur_r = after_r;
      const __m128i out_b = _mm_packus_epi16(round6(b0), round6(b1));
      const __m128i out_r = _mm_packus_epi16(round6(r0), round6(r1));
      uint8_t *ob = dcb + y * dst_stride, *orr = dcr + y * dst_stride;
      _mm_storel_epi64(reinterpret_cast<__m128i *>(ob), out_b);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(ob + dst_stride), _mm_srli_si128(out_b, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(orr), out_r);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(orr + dst_stride), _mm_srli_si128(out_r, 8));
    }
  } else {
    __m128i cur = plane_pairs<W>(cb, cr, step);
    for (int y = 0; y < h; y += 2) {
      const int o = y * stride;
      const __m128i next = plane_pairs<W>(cb + o + stride, cr + o + stride, step);
      const bool more = both || y + 2 < h;
      const __m128i after =
          more ? plane_pairs<W>(cb + o + 2 * stride, cr + o + 2 * stride, step) : next;
      __m128i r0, r1;
      pair_sums(both, w0, w1, cur, next, after, r0, r1);
      cur = after;
      uint8_t *ob = dcb + y * dst_stride, *orr = dcr + y * dst_stride;
      if constexpr (W == 4) {
        // Bytes: Cb row y, Cr row y, Cb row y + 1, Cr row y + 1, four each.
        const __m128i out = _mm_packus_epi16(round6(r0), round6(r1));
        const int32_t v0 = _mm_cvtsi128_si32(out), v1 = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
        const int32_t v2 = _mm_cvtsi128_si32(_mm_srli_si128(out, 8));
        const int32_t v3 = _mm_cvtsi128_si32(_mm_srli_si128(out, 12));
        std::memcpy(ob, &v0, 4);
        std::memcpy(orr, &v1, 4);
        std::memcpy(ob + dst_stride, &v2, 4);
        std::memcpy(orr + dst_stride, &v3, 4);
      } else {
        // Bytes: Cb row y, Cr row y, Cb row y + 1, Cr row y + 1, two each.
        const __m128i out =
            _mm_packus_epi16(round6(_mm_unpacklo_epi64(r0, r1)), _mm_setzero_si128());
        const int32_t lo = _mm_cvtsi128_si32(out), hi = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
        store2(ob, lo);
        store2(orr, lo >> 16);
        store2(ob + dst_stride, hi);
        store2(orr + dst_stride, hi >> 16);
      }
    }
  }
}

// Luma six-tap sums as three multiply-adds of sample pairs with the tap pairs (1, -5),
// (20, 20) and (-5, 1): the pair sums and their total fit 16 bits.
KEZ_SSSE3 inline __m128i tap_pair(int first, int second)
{
  return _mm_set1_epi16(static_cast<int16_t>((second << 8) | (first & 0xFF)));
}

KEZ_SSSE3 inline __m128i six_tap(__m128i p01, __m128i p23, __m128i p45)
{
  return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(p01, tap_pair(1, -5)),
                                     _mm_maddubs_epi16(p23, tap_pair(20, 20))),
                       _mm_maddubs_epi16(p45, tap_pair(-5, 1)));
}

// (t + 16) >> 5 in one rounding multiply (t * 1024, rounded at bit 15), as bytes.
KEZ_SSSE3 inline __m128i luma_round(__m128i t)
{
  const __m128i v = _mm_mulhrs_epi16(t, _mm_set1_epi16(1024));
  return _mm_packus_epi16(v, v);
}

// Horizontal half samples of p[0] .. p[7]: p[-2] .. p[10] gathered from two loads that
// stay within the C form's reach, then the three pair sets shuffled out of them.
KEZ_SSSE3 inline __m128i luma_half_h(const uint8_t *p)
{
  const __m128i r = _mm_unpacklo_epi64(load8(p - 2), _mm_srli_si128(load8(p + 3), 3));
  const __m128i s01 = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
  const __m128i s23 = _mm_add_epi8(s01, _mm_set1_epi8(2));
  const __m128i s45 = _mm_add_epi8(s01, _mm_set1_epi8(4));
  return luma_round(
      six_tap(_mm_shuffle_epi8(r, s01), _mm_shuffle_epi8(r, s23), _mm_shuffle_epi8(r, s45)));
}

// Rows y - 2 .. y + 3 of eight columns as the pairs of each row with the row below;
// moving down a row loads one new row.
struct PairWindow {
  __m128i p[5];
  __m128i last;
  KEZ_SSSE3 void init(const uint8_t *g, int stride)
  {
    __m128i r = load8(g - 2 * stride);
    for (int i = 0; i < 5; i++) {
      const __m128i n = load8(g + (i - 1) * stride);
      p[i] = _mm_unpacklo_epi8(r, n);
      r = n;
    }
    last = r;
  }
  KEZ_SSSE3 void advance(const uint8_t *g, int stride)
  {
    for (int i = 0; i < 4; i++)
      p[i] = p[i + 1];
    const __m128i n = load8(g + 3 * stride);
    p[4] = _mm_unpacklo_epi8(last, n);
    last = n;
  }
  // The unrounded column sums (the centre's first pass).
  KEZ_SSSE3 __m128i sum() const
  {
    return six_tap(p[0], p[2], p[4]);
  }
  KEZ_SSSE3 __m128i half() const
  {
    return luma_round(sum());
  }
};

// Centre samples from the column sums of columns -2 .. 5 (lo) and 3 .. 10 (hi): each
// window of six sums is one byte shift of lo with columns 6 .. 10.
KEZ_SSSE3 inline __m128i luma_centre(__m128i lo, __m128i hi)
{
  const __m128i up = _mm_srli_si128(hi, 6);
  const __m128i c[6] = {lo,
                        _mm_alignr_epi8(up, lo, 2),
                        _mm_alignr_epi8(up, lo, 4),
                        _mm_alignr_epi8(up, lo, 6),
                        _mm_alignr_epi8(up, lo, 8),
                        _mm_alignr_epi8(up, lo, 10)};
  return h264f_interp_simd::centre_of_lanes(c);
}

// One block at one quarter-sample position, eight columns at a time; the centre's column
// sums come from columns -2 .. 5 and 3 .. 10, so no byte beyond the C form's reach is read.
template <int P>
KEZ_SSSE3 void luma_block(int32_t stride, const uint8_t *src, uint8_t *dst, int32_t dst_stride,
                          int w, int h)
{
  constexpr bool need_v0 = P == 4 || P == 5 || P == 8 || P == 9 || P == 12 || P == 13;
  constexpr bool need_v1 = P == 7 || P == 11 || P == 15;
  constexpr bool need_j = P == 6 || P == 9 || P == 10 || P == 11 || P == 14;
  for (int x = 0; x < w; x += 8) {
    const uint8_t *g = src + x;
    PairWindow v0, v1, j0, j1;
    if constexpr (need_v0)
      v0.init(g, stride);
    if constexpr (need_v1)
      v1.init(g + 1, stride);
    if constexpr (need_j) {
      j0.init(g - 2, stride);
      j1.init(g + 3, stride);
    }
    for (int y = 0; y < h; y++, g += stride) {
      if (y) {
        if constexpr (need_v0)
          v0.advance(g, stride);
        if constexpr (need_v1)
          v1.advance(g + 1, stride);
        if constexpr (need_j) {
          j0.advance(g - 2, stride);
          j1.advance(g + 3, stride);
        }
      }
      __m128i J = _mm_setzero_si128();
      if constexpr (need_j)
        J = luma_centre(j0.sum(), j1.sum());
      __m128i v;
      if constexpr (P == 1)
        v = _mm_avg_epu8(load8(g), luma_half_h(g));
      else if constexpr (P == 2)
        v = luma_half_h(g);
      else if constexpr (P == 3)
        v = _mm_avg_epu8(load8(g + 1), luma_half_h(g));
      else if constexpr (P == 4)
        v = _mm_avg_epu8(load8(g), v0.half());
      else if constexpr (P == 5)
        v = _mm_avg_epu8(luma_half_h(g), v0.half());
      else if constexpr (P == 6)
        v = _mm_avg_epu8(luma_half_h(g), J);
      else if constexpr (P == 7)
        v = _mm_avg_epu8(luma_half_h(g), v1.half());
      else if constexpr (P == 8)
        v = v0.half();
      else if constexpr (P == 9)
        v = _mm_avg_epu8(v0.half(), J);
      else if constexpr (P == 10)
        v = J;
      else if constexpr (P == 11)
        v = _mm_avg_epu8(J, v1.half());
      else if constexpr (P == 12)
        v = _mm_avg_epu8(load8(g + stride), v0.half());
      else if constexpr (P == 13)
        v = _mm_avg_epu8(v0.half(), luma_half_h(g + stride));
      else if constexpr (P == 14)
        v = _mm_avg_epu8(J, luma_half_h(g + stride));
      else
        v = _mm_avg_epu8(v1.half(), luma_half_h(g + stride));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * dst_stride + x), v);
    }
  }
}

using LumaBlock = void (*)(int32_t, const uint8_t *, uint8_t *, int32_t, int, int);
// Every fractional position; whole-sample blocks are copies, left to the SSE2 form.
constexpr LumaBlock kLumaBlocks[16] = {
    nullptr,        luma_block<1>,  luma_block<2>,  luma_block<3>,
    luma_block<4>,  luma_block<5>,  luma_block<6>,  luma_block<7>,
    luma_block<8>,  luma_block<9>,  luma_block<10>, luma_block<11>,
    luma_block<12>, luma_block<13>, luma_block<14>, luma_block<15>};

} // namespace

KEZ_SSSE3 void h264f_chroma_interp_ssse3(int32_t x_frac, int32_t y_frac, int32_t stride,
                                         const uint8_t *src, uint8_t *dst, int32_t dst_stride,
                                         int w, int h)
{
  if ((x_frac == 0 && y_frac == 0) || (w != 4 && w != 8) || (h & 1)) {
    if (w == 4 || (w & 7) == 0)
      h264f_chroma_interp_sse2(x_frac, y_frac, stride, src, dst, dst_stride, w, h);
    else
      h264f_chroma_interp_c(x_frac, y_frac, stride, src, dst, dst_stride, w, h);
    return;
  }
  if (w == 8)
    chroma_block<8>(x_frac, y_frac, stride, src, dst, dst_stride, h);
  else
    chroma_block<4>(x_frac, y_frac, stride, src, dst, dst_stride, h);
}

KEZ_SSSE3 void h264f_chroma_interp_pair_ssse3(int32_t x_frac, int32_t y_frac, int32_t stride,
                                              const uint8_t *src_cb, const uint8_t *src_cr,
                                              uint8_t *dst_cb, uint8_t *dst_cr,
                                              int32_t dst_stride, int w, int h)
{
  if ((x_frac == 0 && y_frac == 0) || (w != 2 && w != 4 && w != 8) || (h & 1)) {
    h264f_chroma_interp_ssse3(x_frac, y_frac, stride, src_cb, dst_cb, dst_stride, w, h);
    h264f_chroma_interp_ssse3(x_frac, y_frac, stride, src_cr, dst_cr, dst_stride, w, h);
    return;
  }
  if (w == 8)
    chroma_pair_block<8>(x_frac, y_frac, stride, src_cb, src_cr, dst_cb, dst_cr, dst_stride, h);
  else if (w == 4)
    chroma_pair_block<4>(x_frac, y_frac, stride, src_cb, src_cr, dst_cb, dst_cr, dst_stride, h);
  else
    chroma_pair_block<2>(x_frac, y_frac, stride, src_cb, src_cr, dst_cb, dst_cr, dst_stride, h);
}

KEZ_SSSE3 void h264f_luma_interp_ssse3(int32_t stride, uint32_t position, const uint8_t *src,
                                       uint8_t *dst, int32_t dst_stride, int w, int h)
{
  if (position > 15)
    return;
  if ((w & 7) == 0 && kLumaBlocks[position])
    kLumaBlocks[position](stride, src, dst, dst_stride, w, h);
  else if (w == 4 || (w & 7) == 0)
    h264f_luma_interp_sse2(stride, position, src, dst, dst_stride, w, h);
  else
    h264f_luma_interp_c(stride, position, src, dst, dst_stride, w, h);
}
