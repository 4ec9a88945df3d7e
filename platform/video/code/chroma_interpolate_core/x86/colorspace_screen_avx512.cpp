// 32-bit RGB into planar 4:2:0 on 512-bit vectors, 64 pixels of two lines per step: the same
// arithmetic as the 256-bit form (see there), each vector holding twice the pixels. Every
// pixel's chroma is weighed and rounded on its own, which costs two thirds of the multiplies;
// the wider vectors halve the instructions that this takes.
//
// A 512-bit load off a 64-byte boundary spans two cache lines, every one of them: lines that do
// not start on such a boundary (a frame from malloc starts 16 bytes past one) ran at half speed,
// slower than the 256-bit form. They are read in 256-bit halves, of which only every other one
// spans two lines.
//
// GCC 12's 512-bit headers start several intrinsics from an undefined vector and then warn
// about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "colorspace_screen.h"

namespace colorspace
{
namespace
{

struct Weights {
  __m512i y[2], u[2], v[2];
};

template <int S, int D> inline Weights weights_of()
{
  const int *c = kScreenWeights[D == 23 ? 0 : 1];
  Weights w;
  for (int pair = 0; pair < 2; pair++) {
    w.y[pair] = _mm512_set1_epi32(static_cast<int>(pair_weights<S>(c[0], c[1], c[2], pair)));
    w.u[pair] = _mm512_set1_epi32(static_cast<int>(pair_weights<S>(c[3], c[4], c[5], pair)));
    w.v[pair] = _mm512_set1_epi32(static_cast<int>(pair_weights<S>(c[6], c[7], c[8], pair)));
  }
  return w;
}

// Thirty-two pixels split into their first and second byte pairs, 16-bit lanes interleaving
// a's and b's pixels.
struct Halves {
  __m512i first, second;
};

inline Halves halves(__m512i a, __m512i b)
{
  constexpr __mmask32 odd = 0xAAAAAAAA;
  return {_mm512_mask_blend_epi16(odd, a, _mm512_slli_epi32(b, 16)),
          _mm512_mask_blend_epi16(odd, _mm512_srli_epi32(a, 16), b)};
}

// floor((S + 64) / 128) of the thirty-two pixels.
inline __m512i weigh(const Halves &h, const __m512i w[2])
{
  const __m512i sum =
      _mm512_add_epi16(_mm512_maddubs_epi16(h.first, w[0]), _mm512_maddubs_epi16(h.second, w[1]));
  return _mm512_mulhrs_epi16(sum, _mm512_set1_epi16(256));
}

// 64 bytes from p, in one load where p is on a 64-byte boundary, else in two halves.
template <bool Aligned> inline __m512i load64(const uint8_t *p)
{
  if constexpr (Aligned)
    return _mm512_load_si512(p);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// The 64 pixels of one line split into their byte pairs. Pixel order in the 16-bit lanes of a
// weighted h0, 128-bit lane L: 4L, 4L + 16, 4L + 1, 4L + 17, ..., 4L + 3, 4L + 19; of h1 the
// same plus 32.
struct Line {
  Halves h0, h1;
};

template <bool Aligned> inline Line line64(const uint8_t *p)
{
  const __m512i a0 = load64<Aligned>(p);
  const __m512i a1 = load64<Aligned>(p + 64);
  const __m512i a2 = load64<Aligned>(p + 128);
  const __m512i a3 = load64<Aligned>(p + 192);
  return {halves(a0, a1), halves(a2, a3)};
}

template <int D> inline __m512i luma_bytes(__m512i lo, __m512i hi)
{
  __m512i y = _mm512_add_epi8(_mm512_packus_epi16(lo, hi), _mm512_set1_epi8(16));
  if constexpr (D == 23) // the BT.709 sum never passes 235
    y = _mm512_min_epu8(y, _mm512_set1_epi8(static_cast<char>(235)));
  // Each 128-bit lane L gathered into dwords of pixels 4L, 4L + 16, 4L + 32, 4L + 48 (four
  // each), then the dwords put in order.
  const __m512i gather =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15));
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
      _mm512_shuffle_epi8(y, gather));
}

// The truncating mean of the four pixels of each of the 32 blocks less 128, in 16-bit lanes;
// 128-bit lane L: 2L, 2L + 8, 2L + 1, 2L + 9, 2L + 16, 2L + 24, 2L + 17, 2L + 25.
inline __m512i block_mean(__m512i t0, __m512i t1, __m512i b0, __m512i b1)
{
  const __m512 s0 = _mm512_castsi512_ps(_mm512_add_epi16(t0, b0));
  const __m512 s1 = _mm512_castsi512_ps(_mm512_add_epi16(t1, b1));
  const __m512i left = _mm512_castps_si512(_mm512_shuffle_ps(s0, s1, 0x88));
  const __m512i right = _mm512_castps_si512(_mm512_shuffle_ps(s0, s1, 0xDD));
  return _mm512_srai_epi16(_mm512_add_epi16(left, right), 2);
}

// The 32 U bytes in the low half, the 32 V bytes in the high half, both in block order.
inline __m512i chroma_bytes(__m512i um, __m512i vm)
{
  // Means of -112..112: the signed pack keeps them, the flipped top bit adds 128. Each lane
  // then holds the U and V of blocks 2L, 2L + 1, 2L + 8, 2L + 9, ... as byte pairs, which one
  // word permutation puts in order.
  const __m512i pair_up =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15));
  const __m512i uv = _mm512_shuffle_epi8(
      _mm512_xor_si512(_mm512_packs_epi16(um, vm), _mm512_set1_epi8(static_cast<char>(0x80))),
      pair_up);
  const __m512i order = _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,
                                         27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
  return _mm512_permutexvar_epi16(order, uv);
}

// One step of 64 columns of two lines starting at column x (even); Aligned when both lines
// start there on a 64-byte boundary.
template <int D, bool Aligned>
inline void step64(const uint8_t *top, const uint8_t *bottom, uint8_t *y0, uint8_t *y1, uint8_t *u,
                   uint8_t *v, int x, const Weights &w)
{
  // A line's luma is stored before the next is loaded, its chroma only kept.
  for (int k = 0; k < 4; k++) {
    read_ahead(top + 4 * x + 64 * k);
    read_ahead(bottom + 4 * x + 64 * k);
  }
  const Line t = line64<Aligned>(top + 4 * x);
  _mm512_storeu_si512(y0 + x, luma_bytes<D>(weigh(t.h0, w.y), weigh(t.h1, w.y)));
  const __m512i tu0 = weigh(t.h0, w.u), tu1 = weigh(t.h1, w.u);
  const __m512i tv0 = weigh(t.h0, w.v), tv1 = weigh(t.h1, w.v);
  const Line b = line64<Aligned>(bottom + 4 * x);
  _mm512_storeu_si512(y1 + x, luma_bytes<D>(weigh(b.h0, w.y), weigh(b.h1, w.y)));
  const __m512i uv = chroma_bytes(block_mean(tu0, tu1, weigh(b.h0, w.u), weigh(b.h1, w.u)),
                                  block_mean(tv0, tv1, weigh(b.h0, w.v), weigh(b.h1, w.v)));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(u + x / 2), _mm512_castsi512_si256(uv));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
}

} // namespace

template <int S, int D>
void rgb32_to_i420_avx512(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst,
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

template void rgb32_to_i420_avx512<0, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<1, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<2, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<3, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<0, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<1, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<2, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);
template void rgb32_to_i420_avx512<3, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                          int);

} // namespace colorspace
