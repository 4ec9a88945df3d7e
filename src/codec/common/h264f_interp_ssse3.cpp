// SSSE3 form of the chroma interpolation for blocks 4 or 8 samples wide and an even
// number of rows: each output is one multiply-add of interleaved sample pairs with their
// weight pairs, two rows per register. Same bytes as the C form, and reads no sample the
// C form does not.
#include "h264f_interp.h"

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
