// SSE2 forms of the interpolation for blocks 4, 8 or 16 samples wide: eight samples per
// step in 16-bit lanes (32-bit for the centre's second pass; four lanes of eight for a
// 4-wide block), one routine per luma position. Same bytes as the C forms, and no byte
// read beyond their reach: the reference's padding is all a block may touch.
#include "h264f_interp.h"
#include "h264f_interp_simd.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

inline __m128i load8(const uint8_t *p)
{
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_setzero_si128());
}

inline __m128i pix4(const uint8_t *p)
{
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Four samples widened: a 4-wide block reads no byte beyond the C form's reach.
inline __m128i load4(const uint8_t *p)
{
  return _mm_unpacklo_epi8(pix4(p), _mm_setzero_si128());
}

// One sample in lane 0: the ninth column of a 4-wide block's centre sums.
inline __m128i load1(const uint8_t *p)
{
  return _mm_cvtsi32_si128(p[0]);
}

// The loads of one column group: W samples of a row (8 or 4).
template <int W> inline __m128i load_w(const uint8_t *p)
{
  if constexpr (W == 8)
    return load8(p);
  else
    return load4(p);
}

// Six-tap sum of W consecutive outputs, taps step bytes apart, unrounded (16-bit).
template <int W> inline __m128i tap6(const uint8_t *p, int step)
{
  const __m128i a = _mm_add_epi16(load_w<W>(p - 2 * step), load_w<W>(p + 3 * step));
  const __m128i b = _mm_add_epi16(load_w<W>(p - step), load_w<W>(p + 2 * step));
  const __m128i c = _mm_add_epi16(load_w<W>(p), load_w<W>(p + step));
  // a - 5 b + 20 c
  const __m128i b5 = _mm_add_epi16(_mm_slli_epi16(b, 2), b);
  const __m128i c20 = _mm_add_epi16(_mm_slli_epi16(c, 4), _mm_slli_epi16(c, 2));
  return _mm_add_epi16(_mm_sub_epi16(a, b5), c20);
}

inline __m128i round5(__m128i t)
{
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(v, v); // 8 bytes in the low half
}

template <int W> inline __m128i half_h(const uint8_t *p)
{
  return round5(tap6<W>(p, 1));
}
inline __m128i pix(const uint8_t *p)
{
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
template <int W> inline __m128i pix_w(const uint8_t *p)
{
  if constexpr (W == 8)
    return pix(p);
  else
    return pix4(p);
}
template <int W> inline void store_w(uint8_t *p, __m128i v)
{
  if constexpr (W == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  } else {
    const int32_t out = _mm_cvtsi128_si32(v);
    std::memcpy(p, &out, 4);
  }
}

} // namespace

namespace
{

// Six rows (y - 2 .. y + 3) of a column group in 16-bit lanes (W of 8, 4 or 1 columns
// loaded); moving down a row loads one new row instead of six.
template <int W> struct Window {
  __m128i r[6];
  static __m128i load(const uint8_t *p)
  {
    if constexpr (W == 1)
      return load1(p);
    else
      return load_w<W>(p);
  }
  void init(const uint8_t *p, int stride)
  {
    for (int i = 0; i < 6; i++)
      r[i] = load(p + (i - 2) * stride);
  }
  void advance(const uint8_t *p, int stride)
  {
    for (int i = 0; i < 5; i++)
      r[i] = r[i + 1];
    r[5] = load(p + 3 * stride);
  }
  // Same sum as tap6 over a column (the values fit 16 bits in any order of adding).
  __m128i tap() const
  {
    const __m128i a = _mm_add_epi16(r[0], r[5]);
    const __m128i b = _mm_add_epi16(r[1], r[4]);
    const __m128i c = _mm_add_epi16(r[2], r[3]);
    const __m128i b5 = _mm_add_epi16(_mm_slli_epi16(b, 2), b);
    const __m128i c20 = _mm_add_epi16(_mm_slli_epi16(c, 4), _mm_slli_epi16(c, 2));
    return _mm_add_epi16(_mm_sub_epi16(a, b5), c20);
  }
};

// One block at one quarter-sample position; column groups of W (eight, or four for a
// 4-wide block), rows walked with the vertical windows.
template <int P, int W>
void luma_block(int32_t stride, const uint8_t *src, uint8_t *dst, int32_t dst_stride, int w, int h)
{
  // The centre of column group -2 .. W + 2: columns -2 .. 5, then 3 .. 10 (eight wide)
  // or 6 alone (four wide), so no byte beyond the C form's reach is read.
  constexpr int kJ1 = W == 8 ? 8 : 1;
  constexpr int kJ1At = W == 8 ? 3 : 6;
  constexpr bool need_v0 = P == 4 || P == 5 || P == 8 || P == 9 || P == 12 || P == 13;
  constexpr bool need_v1 = P == 7 || P == 11 || P == 15;
  constexpr bool need_j = P == 6 || P == 9 || P == 10 || P == 11 || P == 14;
  if constexpr (P == 0) {
    if (w == 16) {
      // The usual heights with the loop unrolled whole (a still scene copies many blocks).
      auto rows = [&]<int H>(int n) {
        for (int y = 0; y < (H ? H : n); y++)
          _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + y * dst_stride),
                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + y * stride)));
      };
      if (h == 16)
        rows.template operator()<16>(h);
      else if (h == 8)
        rows.template operator()<8>(h);
      else
        rows.template operator()<0>(h);
      return;
    }
  }
  for (int x = 0; x < w; x += W) {
    const uint8_t *g = src + x;
    Window<W> v0, v1;
    Window<8> j0;
    Window<kJ1> j1;
    if constexpr (need_v0)
      v0.init(g, stride);
    if constexpr (need_v1)
      v1.init(g + 1, stride);
    if constexpr (need_j) {
      j0.init(g - 2, stride);
      j1.init(g + kJ1At, stride);
    }
    for (int y = 0; y < h; y++, g += stride) {
      if (y) {
        if constexpr (need_v0)
          v0.advance(g, stride);
        if constexpr (need_v1)
          v1.advance(g + 1, stride);
        if constexpr (need_j) {
          j0.advance(g - 2, stride);
          j1.advance(g + kJ1At, stride);
        }
      }
      __m128i V0 = _mm_setzero_si128(), V1 = V0, J = V0;
      if constexpr (need_v0)
        V0 = round5(v0.tap());
      if constexpr (need_v1)
        V1 = round5(v1.tap());
      if constexpr (need_j)
        J = h264f_interp_simd::centre_of<kJ1At>(j0.tap(), j1.tap());
      __m128i v;
      if constexpr (P == 0)
        v = pix_w<W>(g);
      else if constexpr (P == 1)
        v = _mm_avg_epu8(pix_w<W>(g), half_h<W>(g));
      else if constexpr (P == 2)
        v = half_h<W>(g);
      else if constexpr (P == 3)
        v = _mm_avg_epu8(pix_w<W>(g + 1), half_h<W>(g));
      else if constexpr (P == 4)
        v = _mm_avg_epu8(pix_w<W>(g), V0);
      else if constexpr (P == 5)
        v = _mm_avg_epu8(half_h<W>(g), V0);
      else if constexpr (P == 6)
        v = _mm_avg_epu8(half_h<W>(g), J);
      else if constexpr (P == 7)
        v = _mm_avg_epu8(half_h<W>(g), V1);
      else if constexpr (P == 8)
        v = V0;
      else if constexpr (P == 9)
        v = _mm_avg_epu8(V0, J);
      else if constexpr (P == 10)
        v = J;
      else if constexpr (P == 11)
        v = _mm_avg_epu8(J, V1);
      else if constexpr (P == 12)
        v = _mm_avg_epu8(pix_w<W>(g + stride), V0);
      else if constexpr (P == 13)
        v = _mm_avg_epu8(V0, half_h<W>(g + stride));
      else if constexpr (P == 14)
        v = _mm_avg_epu8(J, half_h<W>(g + stride));
      else
        v = _mm_avg_epu8(V1, half_h<W>(g + stride));
      store_w<W>(dst + y * dst_stride + x, v);
    }
  }
}

using LumaBlock = void (*)(int32_t, const uint8_t *, uint8_t *, int32_t, int, int);
template <int W>
constexpr LumaBlock kLumaBlocks[16] = {
    luma_block<0, W>,  luma_block<1, W>,  luma_block<2, W>,  luma_block<3, W>,
    luma_block<4, W>,  luma_block<5, W>,  luma_block<6, W>,  luma_block<7, W>,
    luma_block<8, W>,  luma_block<9, W>,  luma_block<10, W>, luma_block<11, W>,
    luma_block<12, W>, luma_block<13, W>, luma_block<14, W>, luma_block<15, W>};

} // namespace

void h264f_luma_interp_sse2(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                            int32_t dst_stride, int w, int h)
{
  if (position > 15)
    return;
  if (w == 4)
    kLumaBlocks<4>[position](stride, src, dst, dst_stride, w, h);
  else
    kLumaBlocks<8>[position](stride, src, dst, dst_stride, w, h);
}

void h264f_chroma_interp_sse2(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                              uint8_t *dst, int32_t dst_stride, int w, int h)
{
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * (8 - y_frac)));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(x_frac * (8 - y_frac)));
  const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * y_frac));
  const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(x_frac * y_frac));
  const __m128i r32 = _mm_set1_epi16(32);
  // Weighted sum of the four neighbours of the samples load() widens from s, as bytes.
  auto bilinear = [&](auto load, const uint8_t *s) {
    __m128i sum = _mm_mullo_epi16(load(s), wa);
    if (x_frac)
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(load(s + 1), wb));
    if (y_frac)
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(load(s + stride), wc));
    if (x_frac && y_frac)
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(load(s + stride + 1), wd));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, r32), 6);
    return _mm_packus_epi16(sum, sum);
  };
  if (w == 4) {
    // Four samples a row: four-byte loads, so nothing beyond the block's reach is read.
    auto load4 = [](const uint8_t *p) {
      int32_t v;
      std::memcpy(&v, p, 4);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
    };
    for (int y = 0; y < h; y++) {
      const int32_t out = _mm_cvtsi128_si32(bilinear(load4, src + y * stride));
      std::memcpy(dst + y * dst_stride, &out, 4);
    }
    return;
  }
  for (int y = 0; y < h; y++) {
    const uint8_t *s0 = src + y * stride;
    uint8_t *d0 = dst + y * dst_stride;
    for (int x = 0; x < w; x += 8) {
      const uint8_t *s = s0 + x;
      __m128i v;
      if (x_frac == 0 && y_frac == 0)
        v = pix(s);
      else
        v = bilinear(load8, s);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(d0 + x), v);
    }
  }
}
