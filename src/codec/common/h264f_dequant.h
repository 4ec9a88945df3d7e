// Flat-matrix scaling of CAVLC coefficients and the DC transforms (8.5.6 to 8.5.11).
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Frame zig-zag scan: scan position -> raster index in the 4x4 block.
extern const uint8_t h264f_zigzag4x4[16];

// Scales scan-order coefficients from position start (0 or 1) into raster d; the other
// positions of d are left as they are.
void h264f_dequant4x4(const int16_t *scan, int start, int qp, int *d);
// SSSE3 twin (processors with SSSE3 only); the same values.
void h264f_dequant4x4_ssse3(const int16_t *scan, int start, int qp, int *d);
// The Olvara decoder's DC transforms with their scaling. Intra_16x16 DC: c is the 4x4 DC
// matrix (raster); out[r] is the DC of the luma block at raster position r of the macroblock.
void OLV_Dec4B_Intra16DcTransform(const int16_t *c, int qp, int *out);
// SSE2 twin: the same values.
void OLV_Dec4B_Intra16DcTransform_sse2(const int16_t *c, int qp, int *out);
// Chroma DC of one component: c0..c3 in, the DC of blocks 0..3 out.
void OLV_Dec4B_ChromaDcTransform(const int16_t *c, int qpc, int *out);

// Transposes four vectors of four 32-bit lanes (a 4x4 block of rows) in place.
inline void h264f_transpose4x4_epi32(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// Scales a raster block in place, d[r] = d[r] * scale[r] clamped to 16 bits, from position
// start on (1 keeps the DC as it is). Both forms give the same values; they are inline for
// the CAVLC readers, which scale each block once its coefficients are placed.
inline void h264f_scale_block_c(int16_t *d, const int16_t *scale, int start)
{
  for (int r = start; r < 16; r++) {
    const int v = d[r] * scale[r];
    d[r] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
  }
}

// Each 32-bit product from its low and high halves, then packed with signed saturation.
inline void h264f_scale_block_sse2(int16_t *d, const int16_t *scale, int start)
{
  const int16_t dc = d[0];
  for (int h = 0; h < 16; h += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + h));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(scale + h));
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + h),
                     _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi)));
  }
  if (start)
    d[0] = dc;
}
