// Packed 4:2:2 into I420 on 256-bit vectors, 32 pixels of two lines per step: the same
// bytes as the scalar twin ((top + bottom + 1) >> 1 for the camera cells).
#include <immintrin.h>

#include "colorspace_camera.h"

namespace colorspace
{
namespace
{

inline __m256i load(const uint8_t *p)
{
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Packs within 128-bit lanes; this puts the four 64-bit quarters back in order.
inline __m256i in_order(__m256i v)
{
  return _mm256_permute4x64_epi64(v, 0xD8);
}

template <int S, bool RoundUp>
void convert(const ColorConverter *colorconverter, const uint8_t *src, uint8_t *dst, int, int)
{
  COLORSPACE_ASSERT(colorconverter->isInit);
  const ColorFormat &s = colorconverter->source, &d = colorconverter->destination;
  const int width = colorconverter->width, height = colorconverter->height;
  const int steps = width / 32;
  const int y_stride = d.channel[0].plane_stride;
  uint8_t *const luma = dst + d.channel[0].plane_offset;
  const __m256i low = _mm256_set1_epi16(0x00FF);
  // Streaming stores need 32-byte aligned luma lines and 16-byte aligned chroma lines.
  const auto aligned = [](const uint8_t *p, int stride, int to) {
    return reinterpret_cast<uintptr_t>(p) % to == 0 && stride % to == 0;
  };
  const bool stream = aligned(luma, y_stride, 32) &&
                      aligned(dst + d.channel[1].plane_offset, d.channel[1].plane_stride, 16) &&
                      aligned(dst + d.channel[2].plane_offset,
                              RoundUp ? d.channel[2].plane_stride : d.channel[1].plane_stride, 16);
  for (int pair = 0; pair < height / 2; pair++) {
    const uint8_t *top = src + 2 * pair * s.stride, *bottom = top + s.stride;
    uint8_t *y0 = luma + 2 * pair * y_stride, *y1 = y0 + y_stride;
    uint8_t *u = dst + d.channel[1].plane_offset + pair * d.channel[1].plane_stride;
    uint8_t *v = dst + d.channel[2].plane_offset +
                 pair * (RoundUp ? d.channel[2].plane_stride : d.channel[1].plane_stride);
    for (int step = 0; step < steps; step++) {
      const __m256i t0 = load(top + 64 * step), t1 = load(top + 64 * step + 32);
      const __m256i b0 = load(bottom + 64 * step), b1 = load(bottom + 64 * step + 32);
      __m256i yt, yb, ct, cb;
      if constexpr (camera_luma_first(S)) {
        yt = _mm256_packus_epi16(_mm256_and_si256(t0, low), _mm256_and_si256(t1, low));
        yb = _mm256_packus_epi16(_mm256_and_si256(b0, low), _mm256_and_si256(b1, low));
        ct = _mm256_packus_epi16(_mm256_srli_epi16(t0, 8), _mm256_srli_epi16(t1, 8));
        cb = _mm256_packus_epi16(_mm256_srli_epi16(b0, 8), _mm256_srli_epi16(b1, 8));
      } else {
        yt = _mm256_packus_epi16(_mm256_srli_epi16(t0, 8), _mm256_srli_epi16(t1, 8));
        yb = _mm256_packus_epi16(_mm256_srli_epi16(b0, 8), _mm256_srli_epi16(b1, 8));
        ct = _mm256_packus_epi16(_mm256_and_si256(t0, low), _mm256_and_si256(t1, low));
        cb = _mm256_packus_epi16(_mm256_and_si256(b0, low), _mm256_and_si256(b1, low));
      }
      // Chroma bytes alternate first, second, first, ...: average the lines, then split.
      __m256i c = _mm256_avg_epu8(ct, cb);
      if constexpr (!RoundUp) // the average rounded down: less one where the sum is odd
        c = _mm256_sub_epi8(c, _mm256_and_si256(_mm256_xor_si256(ct, cb), _mm256_set1_epi8(1)));
      // Packs work within 128-bit lanes: c is put in order before the split, and the
      // split's 16 firsts and 16 seconds after it.
      const __m256i split = in_order(_mm256_packus_epi16(_mm256_and_si256(in_order(c), low),
                                                         _mm256_srli_epi16(in_order(c), 8)));
      const __m128i first = _mm256_castsi256_si128(split);
      const __m128i second = _mm256_extracti128_si256(split, 1);
      auto *o0 = reinterpret_cast<__m256i *>(y0 + 32 * step);
      auto *o1 = reinterpret_cast<__m256i *>(y1 + 32 * step);
      auto *ou = reinterpret_cast<__m128i *>(u + 16 * step);
      auto *ov = reinterpret_cast<__m128i *>(v + 16 * step);
      const __m128i uu = camera_u_first(S) ? first : second;
      const __m128i vv = camera_u_first(S) ? second : first;
      if (stream) {
        _mm256_stream_si256(o0, in_order(yt));
        _mm256_stream_si256(o1, in_order(yb));
        _mm_stream_si128(ou, uu);
        _mm_stream_si128(ov, vv);
      } else {
        _mm256_storeu_si256(o0, in_order(yt));
        _mm256_storeu_si256(o1, in_order(yb));
        _mm_storeu_si128(ou, uu);
        _mm_storeu_si128(ov, vv);
      }
    }
    // Whatever a whole step does not cover goes through the scalar twin.
    camera_groups_c<S, RoundUp>(colorconverter, src, dst, pair, 16 * steps, width / 2);
  }
  if (stream)
    _mm_sfence();
}

} // namespace

void yuy2_to_i420_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<6, true>(c, s, d, a, b);
}
void yvyu_to_i420_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<7, true>(c, s, d, a, b);
}
void uyvy_to_i420_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<8, true>(c, s, d, a, b);
}
void vyuy_to_i420_avx2(const ColorConverter *c, const uint8_t *s, uint8_t *d, int a, int b)
{
  convert<9, true>(c, s, d, a, b);
}

} // namespace colorspace
