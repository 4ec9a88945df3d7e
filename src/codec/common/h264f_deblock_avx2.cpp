// AVX2 form of the macroblock filter: the sixteen lines of an edge in one register of
// 16-bit lanes, the same lane arithmetic as the SSE2 form (which takes eight lines at a
// time). Only on processors with AVX2.
#include "h264f_deblock.h"
#include "h264f_deblock_simd.h"

#include <immintrin.h>

#include <cstring>

// Every function here carries the target itself (GCC and clang alike).
#define KEZ_AVX2 __attribute__((target("avx2")))

namespace
{

struct Lines {
  __m256i p3, p2, p1, p0, q0, q1, q2, q3;
};

KEZ_AVX2 inline __m256i absdiff(__m256i a, __m256i b)
{
  return _mm256_abs_epi16(_mm256_sub_epi16(a, b));
}

KEZ_AVX2 inline __m256i clip3(__m256i lo, __m256i hi, __m256i v)
{
  return _mm256_min_epi16(_mm256_max_epi16(v, lo), hi);
}

KEZ_AVX2 inline __m256i select(__m256i mask, __m256i a, __m256i b)
{
  return _mm256_blendv_epi8(b, a, mask);
}

KEZ_AVX2 inline __m256i lt(__m256i a, __m256i b)
{
  return _mm256_cmpgt_epi16(b, a);
}

KEZ_AVX2 inline __m256i sra(__m256i v, int n)
{
  return _mm256_srai_epi16(v, n);
}

KEZ_AVX2 inline __m256i add(__m256i a, __m256i b)
{
  return _mm256_add_epi16(a, b);
}

KEZ_AVX2 inline __m256i sub(__m256i a, __m256i b)
{
  return _mm256_sub_epi16(a, b);
}

KEZ_AVX2 inline __m256i dbl(__m256i a)
{
  return _mm256_slli_epi16(a, 1);
}

KEZ_AVX2 __attribute__((always_inline)) inline void weak(Lines &l, __m256i on, __m256i ap,
                                                         __m256i aq, __m256i tc0)
{
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1), four = _mm256_set1_epi16(4);
  const __m256i tc = sub(sub(tc0, ap), aq); // masks are -1
  __m256i delta = add(_mm256_slli_epi16(sub(l.q0, l.p0), 2), sub(l.p1, l.q1));
  delta = clip3(sub(zero, tc), tc, sra(add(delta, four), 3));
  // Unclipped: nothing reads p0 and q0 again before the pack, which saturates.
  const __m256i w_p0 = add(l.p0, delta);
  const __m256i w_q0 = sub(l.q0, delta);
  const __m256i avg = sra(add(add(l.p0, l.q0), one), 1);
  const __m256i ntc0 = sub(zero, tc0);
  const __m256i dp1 = sra(sub(add(l.p2, avg), dbl(l.p1)), 1);
  const __m256i dq1 = sra(sub(add(l.q2, avg), dbl(l.q1)), 1);
  const __m256i w_p1 = select(ap, add(l.p1, clip3(ntc0, tc0, dp1)), l.p1);
  const __m256i w_q1 = select(aq, add(l.q1, clip3(ntc0, tc0, dq1)), l.q1);
  l.p0 = select(on, w_p0, l.p0);
  l.p1 = select(on, w_p1, l.p1);
  l.q0 = select(on, w_q0, l.q0);
  l.q1 = select(on, w_q1, l.q1);
}

KEZ_AVX2 __attribute__((always_inline)) inline void strong4(Lines &l, __m256i on, __m256i alpha,
                                                            __m256i ap, __m256i aq)
{
  const __m256i two = _mm256_set1_epi16(2), four = _mm256_set1_epi16(4);
  const __m256i small = lt(absdiff(l.p0, l.q0), add(sra(alpha, 2), two));
  const __m256i sp = _mm256_and_si256(ap, small), sq = _mm256_and_si256(aq, small);
  const __m256i p0q0 = add(l.p0, l.q0);
  const __m256i s_p0 = sra(add(add(add(l.p2, dbl(add(l.p1, p0q0))), l.q1), four), 3);
  const __m256i s_p1 = sra(add(add(add(l.p2, l.p1), p0q0), two), 2);
  const __m256i s_p2 =
      sra(add(add(add(dbl(l.p3), add(dbl(l.p2), l.p2)), add(l.p1, p0q0)), four), 3);
  const __m256i w_p0 = sra(add(add(dbl(l.p1), add(l.p0, l.q1)), two), 2);
  const __m256i s_q0 = sra(add(add(add(l.q2, dbl(add(l.q1, p0q0))), l.p1), four), 3);
  const __m256i s_q1 = sra(add(add(add(l.q2, l.q1), p0q0), two), 2);
  const __m256i s_q2 =
      sra(add(add(add(dbl(l.q3), add(dbl(l.q2), l.q2)), add(l.q1, p0q0)), four), 3);
  const __m256i w_q0 = sra(add(add(dbl(l.q1), add(l.q0, l.p1)), two), 2);
  const __m256i p_on = _mm256_and_si256(on, sp), q_on = _mm256_and_si256(on, sq);
  l.p0 = select(on, select(sp, s_p0, w_p0), l.p0);
  l.p1 = select(p_on, s_p1, l.p1);
  l.p2 = select(p_on, s_p2, l.p2);
  l.q0 = select(on, select(sq, s_q0, w_q0), l.q0);
  l.q1 = select(q_on, s_q1, l.q1);
  l.q2 = select(q_on, s_q2, l.q2);
}

KEZ_AVX2 inline __m128i pack(__m256i x)
{
  return _mm_packus_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

// Byte k of packed (segment k) in lanes 4k..4k+3, as bytes.
KEZ_AVX2 inline __m128i per_segment(uint32_t packed)
{
  const __m128i lanes = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(packed)), lanes);
}

// tC0 of each lane from its strengths (bytes): one shuffle through the row of the edge's
// indexA in kTc0ByStrength.
KEZ_AVX2 inline __m256i tc0_of(const uint8_t *tc0_row, __m128i strengths)
{
  return _mm256_cvtepu8_epi16(
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tc0_row)), strengths));
}

// The sixteen lines of a luma edge, v holding p3..q3 as bytes (lane k: line k); new p2..q2
// go back into v[1]..v[6]. bs: byte k for segment k (lines 4k..4k+3); tc0_row: the edge's
// row of kTc0ByStrength. Inlined into the edge loop, the lines stay in registers.
// MbEdge: a macroblock edge, the only kind on which strength 4 (the strong filter) occurs;
// inner edges leave out p3, q3 and the strong filter, which frees registers.
// Gives how far from the edge lines may have changed: 0 none, 2 up to p1 and q1 (v[2]..v[5]),
// 3 up to p2 and q2 (the strong filter).
template <bool MbEdge>
KEZ_AVX2 __attribute__((always_inline)) inline int filter16(__m128i *v, int alpha, int beta,
                                                            uint32_t bs, const uint8_t *tc0_row)
{
  Lines l;
  if constexpr (MbEdge) {
    l.p3 = _mm256_cvtepu8_epi16(v[0]);
    l.q3 = _mm256_cvtepu8_epi16(v[7]);
  } else {
    l.p3 = l.q3 = _mm256_setzero_si256();
  }
  l.p2 = _mm256_cvtepu8_epi16(v[1]);
  l.p1 = _mm256_cvtepu8_epi16(v[2]);
  l.p0 = _mm256_cvtepu8_epi16(v[3]);
  l.q0 = _mm256_cvtepu8_epi16(v[4]);
  l.q1 = _mm256_cvtepu8_epi16(v[5]);
  l.q2 = _mm256_cvtepu8_epi16(v[6]);
  const __m256i va = _mm256_set1_epi16(static_cast<int16_t>(alpha));
  const __m256i vb = _mm256_set1_epi16(static_cast<int16_t>(beta));
  const __m128i b8 = per_segment(bs);
  const __m256i b = _mm256_cvtepu8_epi16(b8);
  __m256i on = _mm256_and_si256(lt(absdiff(l.p0, l.q0), va), lt(absdiff(l.p1, l.p0), vb));
  on = _mm256_and_si256(on, lt(absdiff(l.q1, l.q0), vb));
  on = _mm256_and_si256(on, _mm256_cmpgt_epi16(b, _mm256_setzero_si256()));
  const int on_bits = _mm256_movemask_epi8(on);
  if (on_bits == 0)
    return 0;
  const __m256i ap = lt(absdiff(l.p2, l.p0), vb);
  const __m256i aq = lt(absdiff(l.q2, l.q0), vb);
  Lines s = l;
  int reach = 2;
  if constexpr (MbEdge) {
    const __m256i strong = _mm256_cmpeq_epi16(b, _mm256_set1_epi16(4));
    const int strong_bits = _mm256_movemask_epi8(_mm256_and_si256(strong, on));
    // Each kind writes its own lanes only, so both read the unfiltered samples.
    if (strong_bits) {
      strong4(s, _mm256_and_si256(strong, on), va, ap, aq);
      reach = 3;
    }
    if (strong_bits != on_bits)
      weak(s, _mm256_andnot_si256(strong, on), ap, aq, tc0_of(tc0_row, b8));
  } else {
    weak(s, on, ap, aq, tc0_of(tc0_row, b8));
  }
  // The normal filter leaves p2 and q2 as they were.
  if (reach == 3) {
    v[1] = pack(s.p2);
    v[6] = pack(s.q2);
  }
  v[2] = pack(s.p1);
  v[3] = pack(s.p0);
  v[4] = pack(s.q0);
  v[5] = pack(s.q1);
  return reach;
}

// Both chroma planes of an edge at once: v holds p1, p0, q0, q1 as bytes, eight lines of Cb
// in the low half and the same eight lines of Cr in the high one; line k takes segment
// k / 2 (byte of bs); tc0_row: the edge's row of kTc0ByStrength. New p0 and q0 go back into
// v[1] and v[2] (the chroma filter changes nothing else).
KEZ_AVX2 __attribute__((always_inline)) inline void filter_chroma16(__m128i *v, int alpha, int beta,
                                                                    uint32_t bs,
                                                                    const uint8_t *tc0_row)
{
  const __m256i p1 = _mm256_cvtepu8_epi16(v[0]), p0 = _mm256_cvtepu8_epi16(v[1]);
  const __m256i q0 = _mm256_cvtepu8_epi16(v[2]), q1 = _mm256_cvtepu8_epi16(v[3]);
  const __m256i va = _mm256_set1_epi16(static_cast<int16_t>(alpha));
  const __m256i vb = _mm256_set1_epi16(static_cast<int16_t>(beta));
  const __m128i lanes = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3);
  const __m128i b8 = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bs)), lanes);
  const __m256i b = _mm256_cvtepu8_epi16(b8);
  const __m256i zero = _mm256_setzero_si256();
  __m256i on = _mm256_and_si256(lt(absdiff(p0, q0), va), lt(absdiff(p1, p0), vb));
  on = _mm256_and_si256(on, lt(absdiff(q1, q0), vb));
  on = _mm256_and_si256(on, _mm256_cmpgt_epi16(b, zero));
  if (_mm256_testz_si256(on, on))
    return;
  const __m256i two = _mm256_set1_epi16(2), four = _mm256_set1_epi16(4);
  const __m256i strong = _mm256_cmpeq_epi16(b, four);
  const __m256i tc = add(tc0_of(tc0_row, b8), _mm256_set1_epi16(1));
  __m256i delta = add(_mm256_slli_epi16(sub(q0, p0), 2), sub(p1, q1));
  delta = clip3(sub(zero, tc), tc, sra(add(delta, four), 3));
  // Unclipped, as in the luma filter: the pack saturates.
  const __m256i w_p0 = add(p0, delta);
  const __m256i w_q0 = sub(q0, delta);
  const __m256i s_p0 = sra(add(add(dbl(p1), add(p0, q1)), two), 2);
  const __m256i s_q0 = sra(add(add(dbl(q1), add(q0, p1)), two), 2);
  const __m256i np0 = select(on, select(strong, s_p0, w_p0), p0);
  const __m256i nq0 = select(on, select(strong, s_q0, w_q0), q0);
  v[1] = pack(np0);
  v[2] = pack(nq0);
}

} // namespace

namespace
{

using namespace h264f_deblock_simd;

// Byte 4e + k of the low half: 0xff where bit 4k + e of v is set (vertical edges); of the
// high half: where bit 16 + 4e + k is (horizontal edges).
KEZ_AVX2 inline __m256i segment_bits(uint32_t v)
{
  // Which byte of v holds the segment's bit, and which bit of it.
  const __m256i from = _mm256_setr_epi8(0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, //
                                        2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_setr_epi8(1, 16, 1, 16, 2, 32, 2, 32, 4, 64, 4, 64, 8, -128, 8, -128,
                                       1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(v)), from);
  return _mm256_cmpeq_epi8(_mm256_and_si256(b, bit), bit);
}

// Strengths of every edge, [direction][edge], none on the picture's own edges: the values
// of edge_strengths, all 32 segments at once (byte k of strengths[dir][e]: segment k).
KEZ_AVX2 __attribute__((always_inline)) inline void mb_strengths(const H264fDeblockInfo *info,
                                                                 int mb_x, int mb_y,
                                                                 uint32_t strengths[2][4])
{
  const __m256i mask = segment_bits(info->bs_mask);
  const __m256i strong = _mm256_and_si256(
      segment_bits(info->strong_vertical | uint32_t(info->strong_horizontal) << 16), mask);
  const __m256i bs2 = _mm256_andnot_si256(
      strong, _mm256_and_si256(segment_bits(info->bs2_vertical | uint32_t(info->bs2_horizontal) << 16), mask));
  // 1 for a filtered segment, 2 with coefficients, 3 or 4 (the macroblock edge) strong.
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i extra = _mm256_setr_epi8(3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, //
                                         3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2);
  const __m256i sum = _mm256_add_epi8(_mm256_and_si256(mask, one),
                                      _mm256_add_epi8(_mm256_and_si256(bs2, one),
                                                      _mm256_and_si256(strong, extra)));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(strengths), sum);
  if (mb_x == 0)
    strengths[0][0] = 0;
  if (mb_y == 0)
    strengths[1][0] = 0;
}

// Thresholds of an edge, kept for the next edge of its class (macroblock or inner edges):
// the same qPav (every inner edge, and most often both macroblock edges) shares one
// look-up. tC0 follows each segment's strength through tc0_row inside the filter.
struct EdgeParams {
  int qpav = -1;
  bool on = false;
  int alpha = 0, beta = 0;
  const uint8_t *tc0 = nullptr;
  bool get(const H264fDeblockInfo &info, int q)
  {
    if (q != qpav) {
      qpav = q;
      on = edge_thresholds(info, q, &alpha, &beta, &tc0);
    }
    return on;
  }
};

// A 16x16 byte transpose, row i and row i + 8 sharing in[i] (low and high half): three
// rounds of unpacks turn each half's eight rows into pairs of eight-byte columns, and one
// permute joins a column's two halves; out[k] holds column 2k low and 2k + 1 high. Its own
// inverse: columns in give rows out.
KEZ_AVX2 inline void transpose16x16(const __m256i *in, __m256i *out)
{
  __m256i b[8];
  for (int i = 0; i < 4; i++) {
    b[2 * i] = _mm256_unpacklo_epi8(in[2 * i], in[2 * i + 1]);     // columns 0-7
    b[2 * i + 1] = _mm256_unpackhi_epi8(in[2 * i], in[2 * i + 1]); // columns 8-15
  }
  // d[2g + h]: columns 4g..4g+3 of rows 4h..4h+3 (of each half).
  __m256i d[8];
  for (int half = 0; half < 2; half++) {
    d[4 * half] = _mm256_unpacklo_epi16(b[half], b[half + 2]);
    d[4 * half + 2] = _mm256_unpackhi_epi16(b[half], b[half + 2]);
    d[4 * half + 1] = _mm256_unpacklo_epi16(b[half + 4], b[half + 6]);
    d[4 * half + 3] = _mm256_unpackhi_epi16(b[half + 4], b[half + 6]);
  }
  for (int g = 0; g < 4; g++) {
    out[2 * g] = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(d[2 * g], d[2 * g + 1]), 0xD8);
    out[2 * g + 1] =
        _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(d[2 * g], d[2 * g + 1]), 0xD8);
  }
}

// Sixteen columns of sixteen rows (src: row 0, column 0) as byte vectors, lane k = row k.
KEZ_AVX2 inline void load_columns16(const uint8_t *src, int stride, __m128i *col)
{
  __m256i in[8], out[8];
  for (int i = 0; i < 8; i++)
    in[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * stride))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + (i + 8) * stride)), 1);
  transpose16x16(in, out);
  for (int k = 0; k < 8; k++) {
    col[2 * k] = _mm256_castsi256_si128(out[k]);
    col[2 * k + 1] = _mm256_extracti128_si256(out[k], 1);
  }
}

// The inverse: sixteen column vectors back into sixteen rows of sixteen bytes at dst.
KEZ_AVX2 inline void store_columns16(const __m128i *col, uint8_t *dst, int stride)
{
  __m256i in[8], out[8];
  for (int i = 0; i < 8; i++)
    in[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(col[i]), col[i + 8], 1);
  transpose16x16(in, out);
  for (int k = 0; k < 8; k++) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * k * stride),
                     _mm256_castsi256_si128(out[k]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (2 * k + 1) * stride),
                     _mm256_extracti128_si256(out[k], 1));
  }
}

// Four column vectors back into sixteen rows of four bytes at dst.
KEZ_AVX2 inline void store_columns4(const __m128i *col, uint8_t *dst, int stride)
{
  const __m128i lo01 = _mm_unpacklo_epi8(col[0], col[1]), hi01 = _mm_unpackhi_epi8(col[0], col[1]);
  const __m128i lo23 = _mm_unpacklo_epi8(col[2], col[3]), hi23 = _mm_unpackhi_epi8(col[2], col[3]);
  const __m128i rows[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23),
                           _mm_unpacklo_epi16(hi01, hi23), _mm_unpackhi_epi16(hi01, hi23)};
  for (int q = 0; q < 4; q++) {
    uint8_t *d = dst + 4 * q * stride;
    const int32_t w[4] = {_mm_cvtsi128_si32(rows[q]), _mm_extract_epi32(rows[q], 1),
                          _mm_extract_epi32(rows[q], 2), _mm_extract_epi32(rows[q], 3)};
    for (int i = 0; i < 4; i++)
      std::memcpy(d + i * stride, &w[i], 4);
  }
}

KEZ_AVX2 __attribute__((always_inline)) inline void luma_mb(const H264fDeblockInfo *info,
                                                            const uint32_t strengths[2][4],
                                                            uint8_t *luma, int stride, int mb_x,
                                                            int mb_y)
{
  uint8_t *mb = luma + 16 * mb_y * stride + 16 * mb_x;
  EdgeParams ep[2]; // macroblock edges, inner edges
  // Vertical edges work on columns. With two or more of them to filter, columns -4..15 are
  // transposed once (sixteen columns from -4, then the eight from 8 for the last four) and
  // written back once (columns -4..11, then 12..15); with one, it transposes its own eight
  // columns.
  const int vertical = (strengths[0][0] != 0) + (strengths[0][1] != 0) + (strengths[0][2] != 0) +
                       (strengths[0][3] != 0);
  if (vertical >= 2) {
    __m128i c[20]; // column k - 4 in c[k], lane i: row i
    load_columns16(mb - 4, stride, c);
    __m128i t[8];
    transpose16x8(mb + 8, stride, t);
    for (int i = 4; i < 8; i++)
      c[12 + i] = t[i];
    for (int e = 0; e < 4; e++) {
      const uint32_t s = strengths[0][e];
      EdgeParams &p = ep[e != 0];
      if (s && p.get(*info, e == 0 ? info->qp_left : info->qp)) {
        if (e == 0)
          filter16<true>(c, p.alpha, p.beta, s, p.tc0);
        else
          filter16<false>(c + 4 * e, p.alpha, p.beta, s, p.tc0);
      }
    }
    store_columns16(c, mb - 4, stride);
    store_columns4(c + 16, mb + 12, stride);
  }
  for (int dir = vertical >= 2 ? 1 : 0; dir < 2; dir++) {
    for (int e = 0; e < 4; e++) {
      const uint32_t s = strengths[dir][e];
      if (!s)
        continue;
      const int qpav = e == 0 ? (dir == 0 ? info->qp_left : info->qp_top) : info->qp;
      EdgeParams &p = ep[e != 0];
      if (!p.get(*info, qpav))
        continue;
      __m128i v[8];
      if (dir == 0) {
        uint8_t *src = mb + 4 * e - 4;
        transpose16x8(src, stride, v);
        const int reach = e == 0 ? filter16<true>(v, p.alpha, p.beta, s, p.tc0)
                                 : filter16<false>(v, p.alpha, p.beta, s, p.tc0);
        if (reach)
          transpose8x16_store(v, src, stride);
      } else {
        uint8_t *src = mb + (4 * e - 4) * stride;
        // Inner edges never read p3 and q3.
        for (int i = e == 0 ? 0 : 1; i < (e == 0 ? 8 : 7); i++)
          v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * stride));
        const int reach = e == 0 ? filter16<true>(v, p.alpha, p.beta, s, p.tc0)
                                 : filter16<false>(v, p.alpha, p.beta, s, p.tc0);
        // Only the lines the filter may have changed.
        if (reach) {
          for (int i = 2; i < 6; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(src + i * stride), v[i]);
          if (reach == 3) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(src + stride), v[1]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(src + 6 * stride), v[6]);
          }
        }
      }
    }
  }
}

KEZ_AVX2 __attribute__((always_inline)) inline void chroma_mb(const H264fDeblockInfo *info,
                                                              const uint32_t strengths[2][4],
                                                              uint8_t *cb_plane, uint8_t *cr_plane,
                                                              int cs, int mb_x, int mb_y)
{
  const int off = 8 * mb_y * cs + 8 * mb_x;
  uint8_t *cb = cb_plane + off, *cr = cr_plane + off;
  EdgeParams ep[2]; // macroblock edges, inner edges
  // Whether edge e in direction dir filters anything (its thresholds then in ep[e != 0]).
  auto edge_on = [&](int dir, int e) {
    const uint32_t s = strengths[dir][e];
    if (!s)
      return false;
    const int qpav = e == 0 ? (dir == 0 ? info->qpc_left : info->qpc_top) : info->qpc;
    return ep[e != 0].get(*info, qpav);
  };
  const bool v0 = edge_on(0, 0), v2 = edge_on(0, 2);
  if (v0 && v2) {
    // Both vertical edges: columns -2..5 of the eight rows of Cb and of Cr (lanes 0..7 and
    // 8..15) in one transpose, edge 0 on columns -2..1, edge 2 on columns 2..5.
    __m128i c[8];
    transpose16x8(cb - 2, cr - 2, cs, c);
    filter_chroma16(c, ep[0].alpha, ep[0].beta, strengths[0][0], ep[0].tc0);
    filter_chroma16(c + 4, ep[1].alpha, ep[1].beta, strengths[0][2], ep[1].tc0);
    transpose8x16_store(c, cb - 2, cr - 2, cs);
  } else if (v0 || v2) {
    const int e = v0 ? 0 : 2;
    const EdgeParams &p = ep[e != 0];
    // Columns 2e-2 .. 2e+1 of rows 0..7, transposed.
    uint8_t *b = cb + 2 * e - 2, *r = cr + 2 * e - 2;
    __m128i b01, b23, r01, r23;
    chroma_columns(b, cs, b01, b23);
    chroma_columns(r, cs, r01, r23);
    __m128i v[4]; // p1, p0, q0, q1: Cb lines in the low half, Cr in the high one
    v[0] = _mm_unpacklo_epi64(b01, r01);
    v[1] = _mm_unpackhi_epi64(b01, r01);
    v[2] = _mm_unpacklo_epi64(b23, r23);
    v[3] = _mm_unpackhi_epi64(b23, r23);
    filter_chroma16(v, p.alpha, p.beta, strengths[0][e], p.tc0);
    // p0 and q0 of row k as one 16-bit word.
    const __m128i lo = _mm_unpacklo_epi8(v[1], v[2]), hi = _mm_unpackhi_epi8(v[1], v[2]);
    alignas(16) uint16_t words[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(words), lo);
    _mm_store_si128(reinterpret_cast<__m128i *>(words + 8), hi);
    for (int k = 0; k < 8; k++) {
      std::memcpy(b + k * cs + 1, &words[k], 2);
      std::memcpy(r + k * cs + 1, &words[8 + k], 2);
    }
  }
  for (int e = 0; e < 4; e += 2) {
    if (!edge_on(1, e))
      continue;
    const EdgeParams &p = ep[e != 0];
    uint8_t *b = cb + 2 * e * cs, *r = cr + 2 * e * cs;
    auto load = [&](int row) {
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + row * cs)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + row * cs)));
    };
    __m128i v[4] = {load(-2), load(-1), load(0), load(1)};
    filter_chroma16(v, p.alpha, p.beta, strengths[1][e], p.tc0);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(b - cs), v[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(b), v[2]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(r - cs), _mm_srli_si128(v[1], 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(r), _mm_srli_si128(v[2], 8));
  }
}

} // namespace

// Luma and both chroma planes of one macroblock. The strengths of an edge are read once for
// luma and chroma alike (chroma edges 0 and 2 are luma's).
KEZ_AVX2 void h264f_deblock_mb_avx2(const H264fDeblockInfo *info, const H264fPicture *picture,
                                    int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  luma_mb(info, strengths, picture->y, picture->stride, mb_x, mb_y);
  chroma_mb(info, strengths, picture->cb, picture->cr, picture->chroma_stride, mb_x, mb_y);
}

KEZ_AVX2 void h264f_deblock_luma_mb_avx2(const H264fDeblockInfo *info, uint8_t *luma, int stride,
                                         int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  luma_mb(info, strengths, luma, stride, mb_x, mb_y);
}

KEZ_AVX2 void h264f_deblock_chroma_mb_avx2(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr,
                                           int stride, int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  chroma_mb(info, strengths, cb, cr, stride, mb_x, mb_y);
}
