// AVX2 form of the macroblock filter: the sixteen lines of an edge in one register of bytes,
// filtered in unsigned saturating and averaging byte arithmetic (the same bytes as the scalar
// form). Only on processors with AVX2.
#include "h264f_deblock.h"
#include "h264f_deblock_simd.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>

// Every function here carries the target itself (GCC and clang alike).
#define KEZ_AVX2 __attribute__((target("avx2")))

namespace
{

KEZ_AVX2 inline __m128i absdiff8(__m128i a, __m128i b)
{
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// 0xff where d < t, given t - 1 (t at least 1): d - (t - 1) saturates to 0 there only.
KEZ_AVX2 inline __m128i below8(__m128i d, __m128i t_minus_1)
{
  return _mm_cmpeq_epi8(_mm_subs_epu8(d, t_minus_1), _mm_setzero_si128());
}

// floor((a + b) / 2): the rounding average less the carry of the odd sum.
KEZ_AVX2 inline __m128i floor_avg8(__m128i a, __m128i b)
{
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Lanes where the three sample differences of an edge are under alpha and beta (given less
// one) and the strength b8 is not 0.
KEZ_AVX2 inline __m128i edge_on8(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i b8,
                                 __m128i am1, __m128i bm1)
{
  __m128i over = _mm_or_si128(_mm_subs_epu8(absdiff8(p0, q0), am1),
                              _mm_subs_epu8(absdiff8(p1, p0), bm1));
  over = _mm_or_si128(over, _mm_subs_epu8(absdiff8(q1, q0), bm1));
  const __m128i zero = _mm_setzero_si128();
  return _mm_andnot_si128(_mm_cmpeq_epi8(b8, zero), _mm_cmpeq_epi8(over, zero));
}

// p0 + delta and q0 - delta of the bS < 4 filter, delta clipped to +-tc (tc 0 leaves the lane
// as it was). 161 + delta comes from byte averages: avg(avg(p1, ~q1), 3) is
// 66 + floor((p1 - q1) / 4), averaged with the parity of q0 - p0 it is
// 33 + floor((floor((p1 - q1 + 4) / 4) + parity) / 2), and avg(~p0, q0) adds
// 128 + floor((q0 - p0) / 2). It saturates only where delta is above 94, past any tc.
KEZ_AVX2 __attribute__((always_inline)) inline void delta8(__m128i p1, __m128i &p0, __m128i &q0,
                                                           __m128i q1, __m128i tc)
{
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i a = _mm_avg_epu8(p1, _mm_xor_si128(q1, ones));
  a = _mm_avg_epu8(a, _mm_set1_epi8(3));
  a = _mm_avg_epu8(a, _mm_and_si128(_mm_xor_si128(p0, q0), _mm_set1_epi8(1)));
  const __m128i d = _mm_adds_epu8(a, _mm_avg_epu8(_mm_xor_si128(p0, ones), q0));
  const __m128i bias = _mm_set1_epi8(static_cast<char>(161));
  const __m128i pos = _mm_min_epu8(_mm_subs_epu8(d, bias), tc);
  const __m128i neg = _mm_min_epu8(_mm_subs_epu8(bias, d), tc);
  p0 = _mm_subs_epu8(_mm_adds_epu8(p0, pos), neg);
  q0 = _mm_adds_epu8(_mm_subs_epu8(q0, pos), neg);
}

// p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1), as the clip of
// floor((p2 + avg) / 2) to p1 -+ tc0 (tc0 0: p1 as it was).
KEZ_AVX2 inline __m128i side8(__m128i p2, __m128i p1, __m128i avg, __m128i tc0)
{
  const __m128i t = floor_avg8(p2, avg);
  return _mm_min_epu8(_mm_max_epu8(t, _mm_subs_epu8(p1, tc0)), _mm_adds_epu8(p1, tc0));
}

// r less 1 where its parity is not that of bit k of n (the sum it rounds, modulo 256): r
// is either the rounded sum or one more.
KEZ_AVX2 inline __m128i fix_parity8(__m128i r, __m128i n, int k)
{
  const __m128i bit = _mm_srli_epi16(n, k); // bit 0 of each byte from bit k of the same byte
  return _mm_sub_epi8(r, _mm_and_si128(_mm_xor_si128(r, bit), _mm_set1_epi8(1)));
}

// The three-sample strong outputs of one side (x0..x3 its samples outward from the edge,
// y0 the nearest of the other side; u2 and a2: the average avg(avg(p1, q1), avg(p0, q0)) and
// p1 + p0 + q0 + q1 modulo 256, shared by both sides). Each is a chain of rounding averages,
// at most one above the exact value, and put right by the parity of the exact sum.
KEZ_AVX2 __attribute__((always_inline)) inline void strong_side8(__m128i x3, __m128i x2,
                                                                 __m128i x1, __m128i x0,
                                                                 __m128i y0, __m128i u2,
                                                                 __m128i a2, __m128i *n0,
                                                                 __m128i *n1, __m128i *n2)
{
  // A = x2 + x1 + x0 + y0: u is floor((A + 2) / 4) or one more.
  const __m128i u = _mm_avg_epu8(_mm_avg_epu8(x2, x1), _mm_avg_epu8(x0, y0));
  const __m128i a = _mm_add_epi8(_mm_add_epi8(x2, x1), _mm_add_epi8(x0, y0));
  *n1 = fix_parity8(u, _mm_add_epi8(a, _mm_set1_epi8(2)), 2);
  // (A + A2 + 4) >> 3 and (2 (x3 + x2) + A + 4) >> 3.
  const __m128i four = _mm_set1_epi8(4);
  *n0 = fix_parity8(_mm_avg_epu8(u, u2), _mm_add_epi8(_mm_add_epi8(a, a2), four), 3);
  const __m128i b = _mm_add_epi8(x3, x2);
  *n2 = fix_parity8(_mm_avg_epu8(_mm_avg_epu8(x3, x2), u),
                    _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(b, b), a), four), 3);
}

// Byte k of packed (segment k) in lanes 4k..4k+3, as bytes.
KEZ_AVX2 inline __m128i per_segment(uint32_t packed)
{
  const __m128i lanes = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(packed)), lanes);
}

// tC0 of each lane from its strengths (bytes): one shuffle through the row of the edge's
// indexA in kTc0ByStrength.
KEZ_AVX2 inline __m128i tc0_of(const uint8_t *tc0_row, __m128i strengths)
{
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tc0_row)), strengths);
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
  const __m128i p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6];
  const __m128i b8 = per_segment(bs);
  const __m128i bm1 = _mm_set1_epi8(static_cast<char>(beta - 1));
  const __m128i on =
      edge_on8(p1, p0, q0, q1, b8, _mm_set1_epi8(static_cast<char>(alpha - 1)), bm1);
  const int on_bits = _mm_movemask_epi8(on);
  if (on_bits == 0)
    return 0;
  const __m128i ap = below8(absdiff8(p2, p0), bm1);
  const __m128i aq = below8(absdiff8(q2, q0), bm1);
  __m128i strong_on = _mm_setzero_si128();
  int strong_bits = 0;
  if constexpr (MbEdge) {
    strong_on = _mm_and_si128(_mm_cmpeq_epi8(b8, _mm_set1_epi8(4)), on);
    strong_bits = _mm_movemask_epi8(strong_on);
  }
  // Each kind writes its own lanes only, so both read the unfiltered samples.
  __m128i np1 = p1, np0 = p0, nq0 = q0, nq1 = q1;
  if (strong_bits != on_bits) {
    const __m128i weak_on = _mm_andnot_si128(strong_on, on);
    const __m128i tc0 = _mm_and_si128(tc0_of(tc0_row, b8), weak_on);
    const __m128i wp = _mm_and_si128(ap, weak_on), wq = _mm_and_si128(aq, weak_on);
    // tc = tC0 + ap + aq, the masks being -1.
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(tc0, wp), wq);
    const __m128i avg = _mm_avg_epu8(p0, q0);
    np1 = side8(p2, p1, avg, _mm_and_si128(tc0, wp));
    nq1 = side8(q2, q1, avg, _mm_and_si128(tc0, wq));
    delta8(p1, np0, nq0, q1, tc);
  }
  if constexpr (MbEdge) {
    if (strong_bits) {
      // Strong lanes: the three-sample forms where ap (aq) and |p0 - q0| < (alpha >> 2) + 2,
      // else p0 (q0) alone as (2 p1 + p0 + q1 + 2) >> 2.
      const __m128i small =
          below8(absdiff8(p0, q0), _mm_set1_epi8(static_cast<char>((alpha >> 2) + 1)));
      const __m128i sp = _mm_and_si128(_mm_and_si128(ap, small), strong_on);
      const __m128i sq = _mm_and_si128(_mm_and_si128(aq, small), strong_on);
      const __m128i u2 = _mm_avg_epu8(_mm_avg_epu8(p1, q1), _mm_avg_epu8(p0, q0));
      const __m128i a2 = _mm_add_epi8(_mm_add_epi8(p1, q1), _mm_add_epi8(p0, q0));
      __m128i s_p0, s_p1, s_p2, s_q0, s_q1, s_q2;
      strong_side8(v[0], p2, p1, p0, q0, u2, a2, &s_p0, &s_p1, &s_p2);
      strong_side8(v[7], q2, q1, q0, p0, u2, a2, &s_q0, &s_q1, &s_q2);
      const __m128i w_p0 = _mm_avg_epu8(p1, floor_avg8(p0, q1));
      const __m128i w_q0 = _mm_avg_epu8(q1, floor_avg8(q0, p1));
      v[1] = _mm_blendv_epi8(p2, s_p2, sp);
      v[2] = _mm_blendv_epi8(np1, s_p1, sp);
      v[3] = _mm_blendv_epi8(np0, _mm_blendv_epi8(w_p0, s_p0, sp), strong_on);
      v[4] = _mm_blendv_epi8(nq0, _mm_blendv_epi8(w_q0, s_q0, sq), strong_on);
      v[5] = _mm_blendv_epi8(nq1, s_q1, sq);
      v[6] = _mm_blendv_epi8(q2, s_q2, sq);
      return 3;
    }
  }
  v[2] = np1;
  v[3] = np0;
  v[4] = nq0;
  v[5] = nq1;
  return 2;
}

// Both chroma planes of an edge at once: v holds p1, p0, q0, q1 as bytes, eight lines of Cb
// in the low half and the same eight lines of Cr in the high one; line k takes segment
// k / 2 (byte of bs); tc0_row: the edge's row of kTc0ByStrength. New p0 and q0 go back into
// v[1] and v[2] (the chroma filter changes nothing else).
KEZ_AVX2 __attribute__((always_inline)) inline void filter_chroma16(__m128i *v, int alpha, int beta,
                                                                    uint32_t bs,
                                                                    const uint8_t *tc0_row)
{
  const __m128i p1 = v[0], p0 = v[1], q0 = v[2], q1 = v[3];
  const __m128i lanes = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3);
  const __m128i b8 = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bs)), lanes);
  const __m128i on = edge_on8(p1, p0, q0, q1, b8, _mm_set1_epi8(static_cast<char>(alpha - 1)),
                              _mm_set1_epi8(static_cast<char>(beta - 1)));
  if (_mm_testz_si128(on, on))
    return;
  const __m128i strong = _mm_and_si128(_mm_cmpeq_epi8(b8, _mm_set1_epi8(4)), on);
  // tc = tC0 + 1 on the other filtered lanes.
  const __m128i tc =
      _mm_andnot_si128(strong, _mm_and_si128(on, _mm_sub_epi8(tc0_of(tc0_row, b8),
                                                              _mm_set1_epi8(-1))));
  __m128i np0 = p0, nq0 = q0;
  delta8(p1, np0, nq0, q1, tc);
  // (2 p1 + p0 + q1 + 2) >> 2 is avg(p1, floor((p0 + q1) / 2)).
  const __m128i s_p0 = _mm_avg_epu8(p1, floor_avg8(p0, q1));
  const __m128i s_q0 = _mm_avg_epu8(q1, floor_avg8(q0, p1));
  v[1] = _mm_blendv_epi8(np0, s_p0, strong);
  v[2] = _mm_blendv_epi8(nq0, s_q0, strong);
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

// A horizontal luma edge: the rows from src (p3) down, loaded into registers, filtered, and
// only the rows the filter may have changed written back (inner edges never read p3, q3).
template <bool MbEdge>
KEZ_AVX2 __attribute__((always_inline)) inline void row_edge(uint8_t *src, int stride, int alpha,
                                                             int beta, uint32_t s,
                                                             const uint8_t *tc0_row)
{
  auto row = [&](int i) { return reinterpret_cast<__m128i *>(src + i * stride); };
  __m128i v[8];
  v[0] = MbEdge ? _mm_loadu_si128(row(0)) : _mm_setzero_si128();
  v[7] = MbEdge ? _mm_loadu_si128(row(7)) : _mm_setzero_si128();
  for (int i = 1; i < 7; i++)
    v[i] = _mm_loadu_si128(row(i));
  const int reach = filter16<MbEdge>(v, alpha, beta, s, tc0_row);
  if (!reach)
    return;
  for (int i = 2; i < 6; i++)
    _mm_storeu_si128(row(i), v[i]);
  if (MbEdge && reach == 3) {
    _mm_storeu_si128(row(1), v[1]);
    _mm_storeu_si128(row(6), v[6]);
  }
}

KEZ_AVX2 __attribute__((always_inline)) inline void luma_vertical(const H264fDeblockInfo *info,
                                                                  const uint32_t strengths[2][4],
                                                                  uint8_t *mb, int stride,
                                                                  EdgeParams ep[2])
{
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
    // Unrolled: each edge's columns are fixed entries of c, which can stay in registers.
    int changed = 0; // nothing to write back when no line passed the thresholds
    auto edge = [&](auto e_constant) KEZ_AVX2 __attribute__((always_inline)) {
      constexpr int e = decltype(e_constant)::value;
      const uint32_t s = strengths[0][e];
      EdgeParams &p = ep[e != 0];
      if (s && p.get(*info, e == 0 ? info->qp_left : info->qp))
        changed |= filter16<e == 0>(c + 4 * e, p.alpha, p.beta, s, p.tc0);
    };
    edge(std::integral_constant<int, 0>());
    edge(std::integral_constant<int, 1>());
    edge(std::integral_constant<int, 2>());
    edge(std::integral_constant<int, 3>());
    if (changed) {
      store_columns16(c, mb - 4, stride);
      store_columns4(c + 16, mb + 12, stride);
    }
  }
  if (vertical == 1)
    for (int e = 0; e < 4; e++) {
      const uint32_t s = strengths[0][e];
      EdgeParams &p = ep[e != 0];
      if (!s || !p.get(*info, e == 0 ? info->qp_left : info->qp))
        continue;
      __m128i v[8];
      uint8_t *src = mb + 4 * e - 4;
      transpose16x8(src, stride, v);
      const int reach = e == 0 ? filter16<true>(v, p.alpha, p.beta, s, p.tc0)
                               : filter16<false>(v, p.alpha, p.beta, s, p.tc0);
      if (reach)
        transpose8x16_store(v, src, stride);
    }
}

KEZ_AVX2 __attribute__((always_inline)) inline void luma_horizontal(
    const H264fDeblockInfo *info, const uint32_t strengths[2][4], uint8_t *mb, int stride,
    EdgeParams ep[2])
{
  for (int e = 0; e < 4; e++) {
    const uint32_t s = strengths[1][e];
    EdgeParams &p = ep[e != 0];
    if (!s || !p.get(*info, e == 0 ? info->qp_top : info->qp))
      continue;
    if (e == 0)
      row_edge<true>(mb - 4 * stride, stride, p.alpha, p.beta, s, p.tc0);
    else
      row_edge<false>(mb + (4 * e - 4) * stride, stride, p.alpha, p.beta, s, p.tc0);
  }
}

// Which edges a call filters: the vertical ones, the horizontal ones, or both.
enum Passes { kVertical = 1, kHorizontal = 2, kBoth = 3 };

// ep: the thresholds kept for the macroblock and the inner edges, shared by both passes.
KEZ_AVX2 __attribute__((always_inline)) inline void luma_mb(const H264fDeblockInfo *info,
                                                            const uint32_t strengths[2][4],
                                                            uint8_t *luma, int stride, int mb_x,
                                                            int mb_y, EdgeParams ep[2],
                                                            int passes)
{
  uint8_t *mb = luma + 16 * mb_y * stride + 16 * mb_x;
  if (passes & kVertical)
    luma_vertical(info, strengths, mb, stride, ep);
  if (passes & kHorizontal)
    luma_horizontal(info, strengths, mb, stride, ep);
}

KEZ_AVX2 __attribute__((always_inline)) inline void chroma_mb(const H264fDeblockInfo *info,
                                                              const uint32_t strengths[2][4],
                                                              uint8_t *cb_plane, uint8_t *cr_plane,
                                                              int cs, int mb_x, int mb_y,
                                                              EdgeParams ep[2], int passes)
{
  const int off = 8 * mb_y * cs + 8 * mb_x;
  uint8_t *cb = cb_plane + off, *cr = cr_plane + off;
  // Whether edge e in direction dir filters anything (its thresholds then in ep[e != 0]).
  auto edge_on = [&](int dir, int e) {
    const uint32_t s = strengths[dir][e];
    if (!s)
      return false;
    const int qpav = e == 0 ? (dir == 0 ? info->qpc_left : info->qpc_top) : info->qpc;
    return ep[e != 0].get(*info, qpav);
  };
  const bool v0 = (passes & kVertical) && edge_on(0, 0);
  const bool v2 = (passes & kVertical) && edge_on(0, 2);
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
    if (!(passes & kHorizontal) || !edge_on(1, e))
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
// luma and chroma alike (chroma edges 0 and 2 are luma's). The planes do not touch each
// other, so each plane's vertical pass goes before the other's, between it and its own
// horizontal one: the rows the vertical pass stored have been written out to the cache by the
// time the horizontal pass loads them across the narrower stores (which the processor does not
// forward, and would wait for).
KEZ_AVX2 void h264f_deblock_mb_avx2(const H264fDeblockInfo *info, const H264fPicture *picture,
                                    int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  EdgeParams luma_ep[2], chroma_ep[2];
  luma_mb(info, strengths, picture->y, picture->stride, mb_x, mb_y, luma_ep, kVertical);
  chroma_mb(info, strengths, picture->cb, picture->cr, picture->chroma_stride, mb_x, mb_y,
            chroma_ep, kVertical);
  luma_mb(info, strengths, picture->y, picture->stride, mb_x, mb_y, luma_ep, kHorizontal);
  chroma_mb(info, strengths, picture->cb, picture->cr, picture->chroma_stride, mb_x, mb_y,
            chroma_ep, kHorizontal);
}

KEZ_AVX2 void h264f_deblock_luma_mb_avx2(const H264fDeblockInfo *info, uint8_t *luma, int stride,
                                         int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  EdgeParams ep[2];
  luma_mb(info, strengths, luma, stride, mb_x, mb_y, ep, kBoth);
}

KEZ_AVX2 void h264f_deblock_chroma_mb_avx2(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr,
                                           int stride, int mb_x, int mb_y)
{
  uint32_t strengths[2][4];
  mb_strengths(info, mb_x, mb_y, strengths);
  EdgeParams ep[2];
  chroma_mb(info, strengths, cb, cr, stride, mb_x, mb_y, ep, kBoth);
}
