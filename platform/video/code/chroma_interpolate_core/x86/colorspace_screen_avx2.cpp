// 32-bit RGB into planar 4:2:0 on 256-bit vectors, 32 pixels of two lines per step: the
// template's bytes, each pixel converted on its own before the block's chroma is averaged.
//
// A pixel's weighted sum S comes from one multiply-add of its bytes with the weights (every
// partial sum stays below 32768) and one horizontal add. The template's (S + 16 * 128 + 64) >> 7
// and (S + 128 * 128 + 64) >> 7 are floor((S + 64) / 128) plus 16 or 128, and the rounding
// high multiply by 256 gives exactly that floor. The chroma clamps to 16..240 never act (the
// weights of U and V each sum to 0 and reach 56 * 255 at most), so the offset 128 of the four
// pixels moves the truncating mean by 128 exactly and is added once per block.
#include <immintrin.h>

#include "colorspace_screen.h"

namespace colorspace
{
namespace
{

struct Weights {
  __m256i y[2], u[2], v[2];
};

template <int S, int D> inline Weights weights_of()
{
  const int *c = kScreenWeights[D == 23 ? 0 : 1];
  Weights w;
  for (int pair = 0; pair < 2; pair++) {
    w.y[pair] = _mm256_set1_epi32(static_cast<int>(pair_weights<S>(c[0], c[1], c[2], pair)));
    w.u[pair] = _mm256_set1_epi32(static_cast<int>(pair_weights<S>(c[3], c[4], c[5], pair)));
    w.v[pair] = _mm256_set1_epi32(static_cast<int>(pair_weights<S>(c[6], c[7], c[8], pair)));
  }
  return w;
}

// Sixteen pixels split into their first and second byte pairs, 16-bit lanes interleaving a's
// and b's pixels: one multiply-add of each with its weights and one add give every pixel's
// weighted sum, without a horizontal add.
struct Halves {
  __m256i first, second;
};

inline Halves halves(__m256i a, __m256i b)
{
  return {_mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA),
          _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA)};
}

// floor((S + 64) / 128) of the sixteen pixels.
inline __m256i weigh(const Halves &h, const __m256i w[2])
{
  const __m256i sum =
      _mm256_add_epi16(_mm256_maddubs_epi16(h.first, w[0]), _mm256_maddubs_epi16(h.second, w[1]));
  return _mm256_mulhrs_epi16(sum, _mm256_set1_epi16(256));
}

// The 32 pixels of one line split into their byte pairs. Pixel order in the 16-bit lanes of
// a weighted h0: 0, 8, 1, 9, 2, 10, 3, 11 | 4, 12, 5, 13, 6, 14, 7, 15; of h1 the same plus 16.
struct Line {
  Halves h0, h1;
};

inline Line line32(const uint8_t *p)
{
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
  const __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 96));
  return {halves(a0, a1), halves(a2, a3)};
}

template <int D> inline __m256i luma_bytes(__m256i lo, __m256i hi)
{
  __m256i y = _mm256_add_epi8(_mm256_packus_epi16(lo, hi), _mm256_set1_epi8(16));
  if constexpr (D == 23) // the BT.709 sum never passes 235
    y = _mm256_min_epu8(y, _mm256_set1_epi8(static_cast<char>(235)));
  // Bytes 0, 8, 1, 9, 2, 10, 3, 11, 16, 24, ... | 4, 12, ...: gathered into dwords of
  // pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31, then the dwords put in order.
  const __m256i gather = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0,
                                          2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(y, gather),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The truncating mean of the four pixels of each block less 128, 16 blocks in 16-bit lanes:
// 0, 4, 1, 5, 8, 12, 9, 13 | 2, 6, 3, 7, 10, 14, 11, 15. A block's two columns sit in
// neighbouring dwords of the same 16-bit half.
inline __m256i block_mean(__m256i t0, __m256i t1, __m256i b0, __m256i b1)
{
  const __m256 s0 = _mm256_castsi256_ps(_mm256_add_epi16(t0, b0));
  const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi16(t1, b1));
  const __m256i left = _mm256_castps_si256(_mm256_shuffle_ps(s0, s1, 0x88));
  const __m256i right = _mm256_castps_si256(_mm256_shuffle_ps(s0, s1, 0xDD));
  return _mm256_srai_epi16(_mm256_add_epi16(left, right), 2);
}

// The source id of layout S whose template cell is the scalar twin.
constexpr int twin_source(int s)
{
  return s;
}

} // namespace

template <int S, int D>
void rgb32_to_i420_avx2(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst,
                        int source_size, int destination_size)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const ColorFormat &sf = colorconverter->source;
  if (sf.bpp != 32) {
    convert_generic<twin_source(S), D>(colorconverter, src, dst, source_size, destination_size);
    return;
  }
  const Side s = side_of(sf, Kind::Rgb, true);
  const Side d = side_of(colorconverter->destination, Kind::Planar420, false);
  const int width = colorconverter->width, height = colorconverter->height;
  const int steps = width / 32;
  const Weights w = weights_of<S, D>();
  // Chroma of blocks 0, 4, 1, 5, ... | 2, 6, 3, 7, ... after the pack: in order per plane.
  const __m256i chroma_order =
      _mm256_setr_epi8(0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 0, 2, 8, 10, 1, 3, 9,
                       11, 4, 6, 12, 14, 5, 7, 13, 15);
  for (int i = 0; i < height / 2; i++) {
    const uint8_t *top = src + 2 * i * s.stride, *bottom = top + s.stride;
    uint8_t *y0 = dst + d.off[0] + 2 * i * d.luma_stride, *y1 = y0 + d.luma_stride;
    uint8_t *u = dst + d.off[1] + i * d.chroma_stride, *v = dst + d.off[2] + i * d.chroma_stride;
    for (int step = 0; step < steps; step++) {
      // A line's luma is stored before the next is loaded, its chroma only kept: fewer
      // vectors stay live than registers exist.
      for (int k = 0; k < 2; k++) {
        read_ahead(top + 128 * step + 64 * k);
        read_ahead(bottom + 128 * step + 64 * k);
      }
      const Line t = line32(top + 128 * step);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y0 + 32 * step),
                          luma_bytes<D>(weigh(t.h0, w.y), weigh(t.h1, w.y)));
      const __m256i tu0 = weigh(t.h0, w.u), tu1 = weigh(t.h1, w.u);
      const __m256i tv0 = weigh(t.h0, w.v), tv1 = weigh(t.h1, w.v);
      const Line b = line32(bottom + 128 * step);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y1 + 32 * step),
                          luma_bytes<D>(weigh(b.h0, w.y), weigh(b.h1, w.y)));
      const __m256i um = block_mean(tu0, tu1, weigh(b.h0, w.u), weigh(b.h1, w.u));
      const __m256i vm = block_mean(tv0, tv1, weigh(b.h0, w.v), weigh(b.h1, w.v));
      // Means of -112..112: the signed pack keeps them, the flipped top bit adds 128.
      __m256i uv = _mm256_permute4x64_epi64(_mm256_packs_epi16(um, vm), 0xD8);
      uv = _mm256_xor_si256(_mm256_shuffle_epi8(uv, chroma_order),
                            _mm256_set1_epi8(static_cast<char>(0x80)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 16 * step), _mm256_castsi256_si128(uv));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(v + 16 * step), _mm256_extracti128_si256(uv, 1));
    }
    // The rest of the line, block by block, as the template writes it.
    for (int j = 16 * steps; j < width / 2; j++) {
      Pixel p[4];
      read_block<twin_source(S)>(s, src, i, j, p);
      for (int n = 0; n < 4; n++)
        p[n].c = colorarith::change<COLOR_MODEL_RGB, layout_of(D).model>(p[n].c);
      write_block<D>(d, dst, i, j, p);
    }
  }
}

template void rgb32_to_i420_avx2<0, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<1, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<2, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<3, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<0, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<1, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<2, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_avx2<3, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);

} // namespace colorspace
