// 32-bit RGB into planar 4:2:0 on 128-bit vectors of 16-bit lanes. Every intermediate of the
// fixed-point formulas stays below 32768, so the template's integers are kept exactly.
#include <emmintrin.h>

#include "colorspace_screen.h"

namespace colorspace
{
namespace
{

// Moves the chosen byte of each 32-bit pixel to the bottom and masks off the rest. Lanes 0..3 come
// from a and 4..7 from b, in pixel order; the signed pack cannot saturate because the values are
// 0..255.
template <int Byte> inline __m128i channel(__m128i a, __m128i b)
{
  const __m128i mask = _mm_set1_epi32(0xFF);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8 * Byte), mask),
                         _mm_and_si128(_mm_srli_epi32(b, 8 * Byte), mask));
}

// (kr R + kg G + kb B + offset) >> 7, clamped to lo..hi, on eight 16-bit lanes.
inline __m128i weigh(__m128i r, __m128i g, __m128i b, int kr, int kg, int kb, int offset, int lo,
                     int hi)
{
  // The low half of each product is the whole product: the largest weight used with 255 gives 79 *
  // 255 = 20145, which fits a signed lane.
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(static_cast<short>(kr))),
                              _mm_mullo_epi16(g, _mm_set1_epi16(static_cast<short>(kg))));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(static_cast<short>(kb))));
  // The offset goes in before the shift, so it supplies both the bias and the half for rounding.
  // For chroma it also lifts the lowest sum, -56 * 255, to 2168, which shifts to 16.
  sum = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(static_cast<short>(offset))), 7);
  return _mm_max_epi16(_mm_min_epi16(sum, _mm_set1_epi16(static_cast<short>(hi))),
                       _mm_set1_epi16(static_cast<short>(lo)));
}

struct Yuv {
  __m128i y, u, v; // eight pixels, 16-bit lanes
};

// Reads 32 bytes, eight pixels, and returns chroma at full resolution; halving it is left to
// block_mean.
template <int S, int D> inline Yuv convert8(const uint8_t *p)
{
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
  const __m128i r = channel<red_byte(S)>(a, b), g = channel<green_byte(S)>(a, b),
                bl = channel<blue_byte(S)>(a, b);
  // The luma clamp matters for the first set: white gives 111 * 255 + 2112 = 30417, which shifts
  // to 237 and is cut to 235. The second set gives 30162 for white and lands on 235 by itself.
  if constexpr (D == 23)
    return {weigh(r, g, bl, 33, 65, 13, 2112, 16, 235),
            weigh(r, g, bl, -19, -37, 56, 16448, 16, 240),
            weigh(r, g, bl, 56, -47, -9, 16448, 16, 240)};
  else
    return {weigh(r, g, bl, 23, 79, 8, 2112, 16, 235),
            weigh(r, g, bl, -13, -43, 56, 16448, 16, 240),
            weigh(r, g, bl, 56, -51, -5, 16448, 16, 240)};
}

// Sums of horizontal pairs of two lines, >> 2: four chroma samples in 32-bit lanes.
inline __m128i block_mean(__m128i top, __m128i bottom)
{
  // Multiplying by ones adds neighbouring lanes into 32 bits. All four values are summed before
  // the one shift, so 100, 101, 101, 101 gives 403 >> 2 = 100.
  const __m128i ones = _mm_set1_epi16(1);
  return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(top, ones), _mm_madd_epi16(bottom, ones)), 2);
}

// The source id of layout S whose template cell is the scalar twin.
constexpr int twin_source(int s)
{
  return s;
}

} // namespace

template <int S, int D>
void rgb32_to_i420_sse2(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst,
                        int source_size, int destination_size)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const ColorFormat &sf = colorconverter->source;
  // The vector path steps 4 bytes per pixel, so any other pixel size sends the whole frame to the
  // generic conversion.
  if (sf.bpp != 32) {
    convert_generic<twin_source(S), D>(colorconverter, src, dst, source_size, destination_size);
    return;
  }
  const Side s = side_of(sf, Kind::Rgb, true);
  const Side d = side_of(colorconverter->destination, Kind::Planar420, false);
  const int width = colorconverter->width, height = colorconverter->height;
  // A width of 38 gives 2 steps, covering 32 columns; blocks 16, 17 and 18 are left to the scalar
  // loop below.
  const int steps = width / 16;
  for (int i = 0; i < height / 2; i++) {
    const uint8_t *top = src + 2 * i * s.stride, *bottom = top + s.stride;
    uint8_t *y0 = dst + d.off[0] + 2 * i * d.luma_stride, *y1 = y0 + d.luma_stride;
    uint8_t *u = dst + d.off[1] + i * d.chroma_stride, *v = dst + d.off[2] + i * d.chroma_stride;
    for (int step = 0; step < steps; step++) {
      // Each call covers eight pixels, so two calls per line fill one 16-byte luma store.
      const Yuv t0 = convert8<S, D>(top + 64 * step), t1 = convert8<S, D>(top + 64 * step + 32);
      const Yuv b0 = convert8<S, D>(bottom + 64 * step),
                b1 = convert8<S, D>(bottom + 64 * step + 32);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(y0 + 16 * step), _mm_packus_epi16(t0.y, t1.y));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(y1 + 16 * step), _mm_packus_epi16(b0.y, b1.y));
      // The left half is packed first to keep the blocks in order. Means never exceed 240, so
      // neither this pack nor the one to bytes saturates.
      const __m128i u16 = _mm_packs_epi32(block_mean(t0.u, b0.u), block_mean(t1.u, b1.u));
      const __m128i v16 = _mm_packs_epi32(block_mean(t0.v, b0.v), block_mean(t1.v, b1.v));
      // Sixteen columns yield eight samples per plane. Only the low 8 bytes are stored, as a full
      // store would run past this step's share of the row.
      _mm_storel_epi64(reinterpret_cast<__m128i *>(u + 8 * step), _mm_packus_epi16(u16, u16));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(v + 8 * step), _mm_packus_epi16(v16, v16));
    }
    // The rest of the line, block by block, as the template writes it.
    for (int j = 8 * steps; j < width / 2; j++) {
      Pixel p[4];
      read_block<twin_source(S)>(s, src, i, j, p);
      // Each pixel changes model before the block is written, matching the vector path, where
      // rounding also happens per pixel ahead of the mean.
      for (int n = 0; n < 4; n++)
        p[n].c = colorarith::change<COLOR_MODEL_RGB, layout_of(D).model>(p[n].c);
      write_block<D>(d, dst, i, j, p);
    }
  }
}

// The template body is defined in this source file, so callers elsewhere can link only to the
// layout and destination pairs instantiated here.
template void rgb32_to_i420_sse2<0, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<1, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<2, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<3, 23>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<0, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<1, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<2, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);
template void rgb32_to_i420_sse2<3, 24>(const ColorConverter *, const uint8_t *, uint8_t *, int,
                                        int);

} // namespace colorspace
