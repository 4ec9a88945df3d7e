// 32-bit RGB into planar 4:2:0 on 512-bit vectors with the byte dot product: the template's
// bytes, each pixel converted on its own before the block's chroma is averaged.
//
// One dot-product instruction gives a pixel's whole weighted sum S from its four bytes (the
// spare byte weighs 0), with the template's offset already added: no split into byte pairs, a
// third of the multiplies of the 512-bit form. Every sum with its offset lies in 2112..30728,
// so the unsigned pack to 16-bit lanes keeps it and a logical shift by 7 is the template's
// floor. The chroma clamps to 16..240 never act: a chroma sum lies within +-56 * 255, so
// (S + 128 * 128 + 64) >> 7 lies in 16..240 already. A block's four rounded values are summed
// before its one shift by 2, which is the template's truncating mean.
//
// GCC 12's 512-bit headers start several intrinsics from an undefined vector and then warn
// about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <array>

#include "colorspace_screen.h"

namespace colorspace
{
namespace
{

struct Weights {
  __m512i y, u, v;
};

template <int S, int D> inline Weights weights_of()
{
  const int *c = kScreenWeights[D == 23 ? 0 : 1];
  return {_mm512_set1_epi32(static_cast<int>(pixel_weights<S>(c[0], c[1], c[2]))),
          _mm512_set1_epi32(static_cast<int>(pixel_weights<S>(c[3], c[4], c[5]))),
          _mm512_set1_epi32(static_cast<int>(pixel_weights<S>(c[6], c[7], c[8])))};
}

// 64 bytes from p, in one load where p is on a 64-byte boundary, else in two halves (a whole
// vector off a boundary spans two cache lines, every one of them, and runs at half speed).
template <bool Aligned> inline __m512i load64(const uint8_t *p)
{
  if constexpr (Aligned)
    return _mm512_load_si512(p);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// (S + offset) >> 7 of the 64 pixels a[0..3] in 16-bit lanes; 128-bit lane L of the first
// result holds pixels 4L..4L + 3 and 16 + 4L..16 + 4L + 3, of the second the same plus 32.
struct Weighed {
  __m512i lo, hi;
};

inline Weighed weigh(const __m512i a[4], __m512i w, int offset)
{
  const __m512i o = _mm512_set1_epi32(offset);
  const __m512i s0 = _mm512_dpbusd_epi32(o, a[0], w), s1 = _mm512_dpbusd_epi32(o, a[1], w);
  const __m512i s2 = _mm512_dpbusd_epi32(o, a[2], w), s3 = _mm512_dpbusd_epi32(o, a[3], w);
  return {_mm512_srli_epi16(_mm512_packus_epi32(s0, s1), 7),
          _mm512_srli_epi16(_mm512_packus_epi32(s2, s3), 7)};
}

template <int D> inline __m512i luma_bytes(const Weighed &y)
{
  __m512i b = _mm512_packus_epi16(y.lo, y.hi);
  if constexpr (D == 23) // BT.601 reaches 237; the BT.709 sum never passes 235
    b = _mm512_min_epu8(b, _mm512_set1_epi8(static_cast<char>(235)));
  // Dword j of 128-bit lane L holds pixels 16j + 4L..16j + 4L + 3.
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), b);
}

// The truncating mean of each block's four values, in 16-bit lanes; 128-bit lane L: blocks
// 2L, 2L + 1, 2L + 8, 2L + 9, 2L + 16, 2L + 17, 2L + 24, 2L + 25.
inline __m512i block_mean(const Weighed &top, const Weighed &bottom)
{
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i lo = _mm512_madd_epi16(_mm512_add_epi16(top.lo, bottom.lo), ones);
  const __m512i hi = _mm512_madd_epi16(_mm512_add_epi16(top.hi, bottom.hi), ones);
  return _mm512_srli_epi16(_mm512_packs_epi32(lo, hi), 2);
}

// For output byte o (the U of block o for o < 32, the V of block o - 32), its byte in the
// packed means: U in bytes 0..7 of each 128-bit lane, V in bytes 8..15.
constexpr std::array<char, 64> chroma_order()
{
  std::array<char, 64> order{};
  for (int o = 0; o < 64; o++) {
    const int b = o % 32, lane = b % 8 / 2, in_lane = 4 * (b / 16) + 2 * (b / 8 % 2) + b % 2;
    order[o] = static_cast<char>(16 * lane + in_lane + (o < 32 ? 0 : 8));
  }
  return order;
}

inline __m512i chroma_bytes(__m512i um, __m512i vm)
{
  static constexpr std::array<char, 64> order = chroma_order();
  return _mm512_permutexvar_epi8(_mm512_loadu_si512(order.data()), _mm512_packus_epi16(um, vm));
}

// One step of 64 columns of two lines starting at column x (even); Aligned when both lines
// start there on a 64-byte boundary.
template <int D, bool Aligned>
inline void step64(const uint8_t *top, const uint8_t *bottom, uint8_t *y0, uint8_t *y1, uint8_t *u,
                   uint8_t *v, int x, const Weights &w)
{
  constexpr int kLuma = 16 * 128 + 64, kChroma = 128 * 128 + 64;
  // A line's luma is stored before the next is loaded, its chroma only kept.
  __m512i a[4];
  for (int k = 0; k < 4; k++) {
    read_ahead(top + 4 * x + 64 * k);
    read_ahead(bottom + 4 * x + 64 * k);
  }
  for (int k = 0; k < 4; k++)
    a[k] = load64<Aligned>(top + 4 * x + 64 * k);
  _mm512_storeu_si512(y0 + x, luma_bytes<D>(weigh(a, w.y, kLuma)));
  const Weighed tu = weigh(a, w.u, kChroma), tv = weigh(a, w.v, kChroma);
  for (int k = 0; k < 4; k++)
    a[k] = load64<Aligned>(bottom + 4 * x + 64 * k);
  _mm512_storeu_si512(y1 + x, luma_bytes<D>(weigh(a, w.y, kLuma)));
  const __m512i uv =
      chroma_bytes(block_mean(tu, weigh(a, w.u, kChroma)), block_mean(tv, weigh(a, w.v, kChroma)));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(u + x / 2), _mm512_castsi512_si256(uv));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
}

} // namespace

template <int S, int D>
void rgb32_to_i420_vnni(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst,
                        int source_size, int destination_size)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const ColorFormat &sf = colorconverter->source;
  const int width = colorconverter->width;
  // Narrow frames and 24-bit pixels take the 256-bit form (which hands the latter on).
  if (sf.bpp != 32 || width < 64) {
    rgb32_to_i420_avx2<S, D>(colorconverter, src, dst, source_size, destination_size);
    return;
  }
  const Weights w = weights_of<S, D>();
  walk_two_lines_by_64(colorconverter, src, dst,
                       [&w](auto aligned, const uint8_t *top, const uint8_t *bottom, uint8_t *y0,
                            uint8_t *y1, uint8_t *u, uint8_t *v, int x) {
                         step64<D, decltype(aligned)::value>(top, bottom, y0, y1, u, v, x, w);
                       });
}

template void rgb32_to_i420_vnni<0, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<1, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<2, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<3, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<0, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<1, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<2, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_vnni<3, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);

} // namespace colorspace
