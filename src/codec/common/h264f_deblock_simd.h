// What the SSE2 and AVX2 forms of the deblocking filter share: the strengths of an edge read
// from a descriptor, the edge's thresholds, and the transposes between lines and columns.
#pragma once

#include "h264f_deblock.h"

#include <emmintrin.h>

#include <cstring>

namespace h264f_deblock_simd
{

// Bits 0, 4, 8 and 12 of v to bits 0..3: the partial products of the multiply fall on
// distinct bits, so nothing carries into the four wanted.
inline uint32_t gather_nibble(uint32_t v)
{
  return (((v & 0x1111u) * 0x1248u) >> 12) & 0xf;
}

// Bits 0..3 of n to bit 0 of bytes 0..3 (again without carries).
inline uint32_t spread_nibble(uint32_t n)
{
  return (n * 0x00204081u) & 0x01010101u;
}

// Strengths of the four segments of edge e in direction dir (0 vertical), segment k in byte
// k: the values h264f_deblock_strengths gives; 0 when no segment is filtered.
inline uint32_t edge_strengths(const H264fDeblockInfo &d, int dir, int e)
{
  // Segment k's bit as bit k of a nibble: vertical edges hold it at 4k + e.
  auto nibble = [&](uint32_t v) { return dir == 1 ? (v >> (4 * e)) & 0xf : gather_nibble(v >> e); };
  const uint32_t mask = nibble(dir == 0 ? d.bs_mask & 0xffff : d.bs_mask >> 16);
  if (!mask)
    return 0;
  const uint32_t strong = nibble(dir == 0 ? d.strong_vertical : d.strong_horizontal) & mask;
  const uint32_t bs2 = nibble(dir == 0 ? d.bs2_vertical : d.bs2_horizontal) & mask & ~strong;
  // 1 for a filtered segment, 2 with coefficients, 3 or 4 (the macroblock edge) strong.
  return spread_nibble(mask) + spread_nibble(bs2) + (e == 0 ? 3u : 2u) * spread_nibble(strong);
}

// tC0 of each strength 0..4 (0 where the filter takes none: no filtering, or strength 4).
// A row is a byte shuffle's table: sixteen bytes read from any row stay inside.
struct Tc0ByStrength {
  uint8_t v[52][5];
  uint8_t tail[11];
  Tc0ByStrength() : v(), tail()
  {
    for (int i = 0; i < 52; i++)
      for (int s = 1; s < 4; s++)
        v[i][s] = h264f_deblock_tc0_table[i][s - 1];
  }
};
inline const Tc0ByStrength kTc0ByStrength;

// Alpha, beta and the row of kTc0ByStrength of an edge of average quantiser qpav; false
// when its edges filter nothing.
inline bool edge_thresholds(const H264fDeblockInfo &info, int qpav, int *alpha, int *beta,
                            const uint8_t **tc0_row)
{
  const int ia = h264f_clip3(0, 51, qpav + info.alpha_offset);
  const int ib = h264f_clip3(0, 51, qpav + info.beta_offset);
  *alpha = h264f_deblock_alpha_table[ia];
  *beta = h264f_deblock_beta_table[ib];
  *tc0_row = kTc0ByStrength.v[ia];
  return *alpha && *beta;
}

// Alpha, beta and each segment's tC0 (byte k) of an edge with strengths s (byte k); false
// when the edge filters nothing.
inline bool edge_params(const H264fDeblockInfo &info, int qpav, uint32_t s, int *alpha, int *beta,
                        uint32_t *tc0)
{
  const uint8_t *row;
  if (!edge_thresholds(info, qpav, alpha, beta, &row))
    return false;
  *tc0 = uint32_t(row[s & 0xff]) | uint32_t(row[(s >> 8) & 0xff]) << 8 |
         uint32_t(row[(s >> 16) & 0xff]) << 16 | uint32_t(row[s >> 24]) << 24;
  return true;
}

// Eight columns of sixteen rows as byte vectors, lane k = row k: rows 0..7 from top,
// rows 8..15 from bottom (the two chroma planes side by side, or one plane's 16 rows).
inline void transpose16x8(const uint8_t *top, const uint8_t *bottom, int stride, __m128i *col)
{
  __m128i a[8];
  for (int i = 0; i < 8; i++) {
    const uint8_t *src = i < 4 ? top + 2 * i * stride : bottom + 2 * (i - 4) * stride;
    a[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + stride)));
  }
  __m128i b[8];
  for (int i = 0; i < 4; i++) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  // b[0], b[1]: rows 0-3; b[2], b[3]: rows 4-7; b[4], b[5]: rows 8-11; b[6], b[7]: rows 12-15.
  const __m128i c0 = _mm_unpacklo_epi32(b[0], b[2]), c1 = _mm_unpackhi_epi32(b[0], b[2]);
  const __m128i c2 = _mm_unpacklo_epi32(b[1], b[3]), c3 = _mm_unpackhi_epi32(b[1], b[3]);
  const __m128i c4 = _mm_unpacklo_epi32(b[4], b[6]), c5 = _mm_unpackhi_epi32(b[4], b[6]);
  const __m128i c6 = _mm_unpacklo_epi32(b[5], b[7]), c7 = _mm_unpackhi_epi32(b[5], b[7]);
  col[0] = _mm_unpacklo_epi64(c0, c4);
  col[1] = _mm_unpackhi_epi64(c0, c4);
  col[2] = _mm_unpacklo_epi64(c1, c5);
  col[3] = _mm_unpackhi_epi64(c1, c5);
  col[4] = _mm_unpacklo_epi64(c2, c6);
  col[5] = _mm_unpackhi_epi64(c2, c6);
  col[6] = _mm_unpacklo_epi64(c3, c7);
  col[7] = _mm_unpackhi_epi64(c3, c7);
}

// Eight columns of sixteen rows (src: row 0, column 0).
inline void transpose16x8(const uint8_t *src, int stride, __m128i *col)
{
  transpose16x8(src, src + 8 * stride, stride, col);
}

// The inverse: eight column vectors back into sixteen rows of eight bytes, rows 0..7 at
// top and 8..15 at bottom.
inline void transpose8x16_store(const __m128i *col, uint8_t *top, uint8_t *bottom, int stride)
{
  __m128i d[8];
  for (int i = 0; i < 4; i++) {
    d[2 * i] = _mm_unpacklo_epi8(col[2 * i], col[2 * i + 1]);
    d[2 * i + 1] = _mm_unpackhi_epi8(col[2 * i], col[2 * i + 1]);
  }
  const __m128i e0 = _mm_unpacklo_epi16(d[0], d[2]), e1 = _mm_unpackhi_epi16(d[0], d[2]);
  const __m128i e2 = _mm_unpacklo_epi16(d[4], d[6]), e3 = _mm_unpackhi_epi16(d[4], d[6]);
  const __m128i e4 = _mm_unpacklo_epi16(d[1], d[3]), e5 = _mm_unpackhi_epi16(d[1], d[3]);
  const __m128i e6 = _mm_unpacklo_epi16(d[5], d[7]), e7 = _mm_unpackhi_epi16(d[5], d[7]);
  const __m128i f[8] = {_mm_unpacklo_epi32(e0, e2), _mm_unpackhi_epi32(e0, e2),
                        _mm_unpacklo_epi32(e1, e3), _mm_unpackhi_epi32(e1, e3),
                        _mm_unpacklo_epi32(e4, e6), _mm_unpackhi_epi32(e4, e6),
                        _mm_unpacklo_epi32(e5, e7), _mm_unpackhi_epi32(e5, e7)};
  for (int i = 0; i < 8; i++) {
    uint8_t *dst = i < 4 ? top + 2 * i * stride : bottom + 2 * (i - 4) * stride;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), f[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + stride), _mm_srli_si128(f[i], 8));
  }
}

// Sixteen rows of eight bytes at dst.
inline void transpose8x16_store(const __m128i *col, uint8_t *dst, int stride)
{
  transpose8x16_store(col, dst, dst + 8 * stride, stride);
}

// Four rows of four bytes (at src, src + stride, ...) to byte columns: the low four bytes
// of each output hold rows 0..3 of one column.
inline __m128i rows4(const uint8_t *src, int stride)
{
  auto row = [&](int i) {
    int32_t w;
    std::memcpy(&w, src + i * stride, 4);
    return _mm_cvtsi32_si128(w);
  };
  const __m128i a = _mm_unpacklo_epi8(row(0), row(1));
  const __m128i b = _mm_unpacklo_epi8(row(2), row(3));
  return _mm_unpacklo_epi16(a, b); // r0c0 r1c0 r2c0 r3c0 r0c1 ... r3c3
}

// Columns 0..3 of eight rows at src: p1, p0 of the edge in the low and high halves of c01,
// q0, q1 in those of c23.
inline void chroma_columns(const uint8_t *src, int stride, __m128i &c01, __m128i &c23)
{
  const __m128i top = rows4(src, stride), bottom = rows4(src + 4 * stride, stride);
  c01 = _mm_unpacklo_epi32(top, bottom); // column 0 rows 0-7, column 1 rows 0-7
  c23 = _mm_unpackhi_epi32(top, bottom);
}

} // namespace h264f_deblock_simd
