// SSE2 forms of the edge filters: eight lines per register in 16-bit lanes, every
// decision a lane mask. Give the bytes of h264f_deblock_luma_mb_c and
// h264f_deblock_chroma_mb_c. Also the whole-picture filter built on them.
#include "h264f_deblock.h"
#include "h264f_deblock_simd.h"

#include <emmintrin.h>

#include <cstring>
#include <vector>

namespace
{

using namespace h264f_deblock_simd;

// Smooths the pixels on both sides of block edges, driven by one descriptor per macroblock. For
// each edge, strengths and thresholds come from the descriptor, and the pixels are brought into
// the order p3..q3, with p0 and q0 touching the edge. The line filters then compute candidate
// results, blend them by lane masks and have the caller write them back. Macroblocks must run in
// address order, because each reads pixels its left and upper neighbours have already changed. The
// frame routine describes the whole picture first, then picks one kernel per plane type and fills
// the borders last.
struct Lines {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// Takes the larger of d and -d. Pixels widened to 16 bits differ by at most 255, so neither the
// subtraction nor the negation can overflow: 10 and 250 give -240, then 240.
inline __m128i absdiff(__m128i a, __m128i b)
{
  const __m128i d = _mm_sub_epi16(a, b);
  return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}

// The bounds come first and the value last. It needs lo <= hi in each lane; were they crossed, hi
// would win because the minimum is taken last.
inline __m128i clip3(__m128i lo, __m128i hi, __m128i v)
{
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// Bitwise blend: a where mask is ones, b where it is zeros. The mask must be 0 or -1 across a
// whole lane, as the compares give, or bits of both values would mix.
inline __m128i select(__m128i mask, __m128i a, __m128i b)
{
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Strength below 4 in the lanes of on.
inline void weak(Lines &l, __m128i on, __m128i ap, __m128i aq, __m128i tc0)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1), four = _mm_set1_epi16(4);
  const __m128i v255 = _mm_set1_epi16(255);
  // Each flat side (p2 close to p0, q2 close to q0) widens the limit by one: tc0 = 2 with ap set
  // and aq clear gives 2 + 1 + 0 = 3.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq); // masks are -1
  const __m128i ntc = _mm_sub_epi16(zero, tc);
  // Rounded (4 * (q0 - p0) + (p1 - q1) + 4) >> 3. For p1, p0, q0, q1 = 60, 62, 70, 72 that is (32
  // - 12 + 4) >> 3 = 3. The sum stays within about 1300 either way, well inside a signed lane, and
  // the shift must be arithmetic because delta can be negative.
  __m128i delta =
      _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
  delta = _mm_srai_epi16(_mm_add_epi16(delta, four), 3);
  delta = clip3(ntc, tc, delta);
  // p0 rises by what q0 falls, so 62 and 70 with delta 3 become 65 and 67. Delta can leave the
  // byte range near black or white, hence the clip to 0..255.
  const __m128i w_p0 = clip3(zero, v255, _mm_add_epi16(l.p0, delta));
  const __m128i w_q0 = clip3(zero, v255, _mm_sub_epi16(l.q0, delta));
  // Built from the unfiltered p0 and q0, not from w_p0 and w_q0; 62 and 70 give 66.
  const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p0, l.q0), one), 1);
  const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  // Half the distance from p1 to the mean of p2 and avg, doubled terms first to keep the rounding:
  // p2 = 60, avg = 66, p1 = 60 gives 6 >> 1 = 3.
  __m128i dp1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, avg), _mm_slli_epi16(l.p1, 1)), 1);
  __m128i dq1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, avg), _mm_slli_epi16(l.q1, 1)), 1);
  // The step is limited by the plain tc0, not by the widened tc. No clip to 0..255 is needed: p1
  // moves at most as far as (p2 + avg) >> 1, which is itself a byte value.
  const __m128i w_p1 = select(ap, _mm_add_epi16(l.p1, clip3(ntc0, tc0, dp1)), l.p1);
  const __m128i w_q1 = select(aq, _mm_add_epi16(l.q1, clip3(ntc0, tc0, dq1)), l.q1);
  // The pixels are replaced here at the end, since the sums above all need the values from before
  // the filter.
  l.p0 = select(on, w_p0, l.p0);
  l.p1 = select(on, w_p1, l.p1);
  l.q0 = select(on, w_q0, l.q0);
  l.q1 = select(on, w_q1, l.q1);
}

// Strength 4 in the lanes of on.
inline void strong4(Lines &l, __m128i on, __m128i alpha, __m128i ap, __m128i aq)
{
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  // The long filter also requires a small step across the edge, below alpha / 4 + 2. With alpha =
  // 40 the limit is 12, so a step of 11 passes and one of 12 does not.
  const __m128i small =
      _mm_cmplt_epi16(absdiff(l.p0, l.q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  // Decided for each side on its own: one side of a line may get the long filter while the other
  // gets the short one.
  const __m128i sp = _mm_and_si128(ap, small), sq = _mm_and_si128(aq, small);
  const __m128i p0q0 = _mm_add_epi16(l.p0, l.q0);
  // (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3. With all p at 60 and all q at 68 this gives 508
  // >> 3 = 63. The weights add up to 8, so the result stays within a byte and needs no clip, and
  // the largest sum, 2044, fits the lane.
  const __m128i s_p0 = _mm_srai_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(l.p2, _mm_slli_epi16(_mm_add_epi16(l.p1, p0q0), 1)), l.q1),
          four),
      3);
  // (p2 + p1 + p0 + q0 + 2) >> 2; the same 60 to 68 step gives 250 >> 2 = 62.
  const __m128i s_p1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(l.p2, l.p1), p0q0), two), 2);
  // (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, the triple made of a shift and an add. The same
  // step gives 492 >> 3 = 61, so the p side becomes 60, 61, 62, 63. p3 is read here but not
  // changed.
  const __m128i s_p2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p3, 1),
                                                _mm_add_epi16(_mm_slli_epi16(l.p2, 1), l.p2)),
                                  _mm_add_epi16(l.p1, p0q0)),
                    four),
      3);
  // The short form (2 * p1 + p0 + q1 + 2) >> 2, for a side that is not flat or a step that is too
  // large. It replaces p0 alone; p1 and p2 then stay.
  const __m128i w4_p0_weak = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), _mm_add_epi16(l.p0, l.q1)), two), 2);
  // Mirror of the p side with p and q exchanged: the 60 to 68 step gives q0, q1, q2 = 65, 66, 67,
  // which completes the ramp.
  const __m128i s_q0 = _mm_srai_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(l.q2, _mm_slli_epi16(_mm_add_epi16(l.q1, p0q0), 1)), l.p1),
          four),
      3);
  const __m128i s_q1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(l.q2, l.q1), p0q0), two), 2);
  const __m128i s_q2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q3, 1),
                                                _mm_add_epi16(_mm_slli_epi16(l.q2, 1), l.q2)),
                                  _mm_add_epi16(l.q1, p0q0)),
                    four),
      3);
  const __m128i w4_q0_weak = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), _mm_add_epi16(l.q0, l.p1)), two), 2);
  // p1 and p2 change just where the line is filtered and its side takes the long form, while p0
  // changes in each filtered lane and merely chooses between the two forms. The q side works
  // alike.
  const __m128i p_on = _mm_and_si128(on, sp), q_on = _mm_and_si128(on, sq);
  l.p0 = select(on, select(sp, s_p0, w4_p0_weak), l.p0);
  l.p1 = select(p_on, s_p1, l.p1);
  l.p2 = select(p_on, s_p2, l.p2);
  l.q0 = select(on, select(sq, s_q0, w4_q0_weak), l.q0);
  l.q1 = select(q_on, s_q1, l.q1);
  l.q2 = select(q_on, s_q2, l.q2);
}

// Filters eight lines in place; bs and tc0 hold each lane's strength and tC0.
void filter8(Lines &l, __m128i alpha, __m128i beta, __m128i bs, __m128i tc0)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const __m128i v255 = _mm_set1_epi16(255);
  // The comparisons are strict, so a difference equal to the threshold leaves the line alone. A
  // large step is taken for real picture content and kept.
  __m128i on = _mm_and_si128(_mm_cmplt_epi16(absdiff(l.p0, l.q0), alpha),
                             _mm_cmplt_epi16(absdiff(l.p1, l.p0), beta));
  on = _mm_and_si128(on, _mm_cmplt_epi16(absdiff(l.q1, l.q0), beta));
  // Drops the lanes of segments with strength 0, which can share a register with a segment that is
  // filtered.
  on = _mm_and_si128(on, _mm_cmpgt_epi16(bs, zero));
  // Leaves l as it came; the caller then packs the same bytes again, so no flag is needed.
  if (_mm_movemask_epi8(on) == 0)
    return;
  // Both masks are computed once here for either kind of strength. As -1 per true lane they also
  // serve as numbers when tc is formed.
  const __m128i ap = _mm_cmplt_epi16(absdiff(l.p2, l.p0), beta);
  const __m128i aq = _mm_cmplt_epi16(absdiff(l.q2, l.q0), beta);
  const __m128i strong = _mm_cmpeq_epi16(bs, four);
  // An edge has one kind of strength almost always: the other kind's sums are skipped.
  const int strong_lanes = _mm_movemask_epi8(_mm_and_si128(strong, on));
  // strong_lanes is a subset of on. Empty means that each filtered lane is below 4, even if an
  // unfiltered lane has strength 4.
  if (strong_lanes == 0) {
    weak(l, on, ap, aq, tc0);
    return;
  }
  // Equal masks mean that each filtered lane has strength 4. What falls through has both kinds
  // among its eight lines, which happens when the two segments in the register differ, say
  // strengths 4 and 1.
  if (strong_lanes == _mm_movemask_epi8(on)) {
    strong4(l, on, alpha, ap, aq);
    return;
  }

  // Strength below 4.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq); // masks are -1
  // From here both results are computed for all lanes and chosen at the end. The arithmetic must
  // stay the same as in weak and strong4, or a segment's pixels would depend on the strength of
  // the segment beside it.
  const __m128i ntc = _mm_sub_epi16(zero, tc);
  __m128i delta =
      _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
  delta = _mm_srai_epi16(_mm_add_epi16(delta, four), 3);
  delta = clip3(ntc, tc, delta);
  const __m128i w_p0 = clip3(zero, v255, _mm_add_epi16(l.p0, delta));
  const __m128i w_q0 = clip3(zero, v255, _mm_sub_epi16(l.q0, delta));
  const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p0, l.q0), one), 1);
  const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
  __m128i dp1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, avg), _mm_slli_epi16(l.p1, 1)), 1);
  __m128i dq1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, avg), _mm_slli_epi16(l.q1, 1)), 1);
  const __m128i w_p1 = select(ap, _mm_add_epi16(l.p1, clip3(ntc0, tc0, dp1)), l.p1);
  const __m128i w_q1 = select(aq, _mm_add_epi16(l.q1, clip3(ntc0, tc0, dq1)), l.q1);

  // Strength 4.
  const __m128i small =
      _mm_cmplt_epi16(absdiff(l.p0, l.q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  // In lanes below strength 4 these masks and the sums that follow may hold unused results; the
  // blend on strong discards them.
  const __m128i sp = _mm_and_si128(ap, small), sq = _mm_and_si128(aq, small);
  const __m128i p0q0 = _mm_add_epi16(l.p0, l.q0);
  const __m128i s_p0 = _mm_srai_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(l.p2, _mm_slli_epi16(_mm_add_epi16(l.p1, p0q0), 1)), l.q1),
          four),
      3);
  const __m128i s_p1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(l.p2, l.p1), p0q0), two), 2);
  const __m128i s_p2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p3, 1),
                                                _mm_add_epi16(_mm_slli_epi16(l.p2, 1), l.p2)),
                                  _mm_add_epi16(l.p1, p0q0)),
                    four),
      3);
  const __m128i w4_p0_weak = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), _mm_add_epi16(l.p0, l.q1)), two), 2);
  const __m128i s_q0 = _mm_srai_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(l.q2, _mm_slli_epi16(_mm_add_epi16(l.q1, p0q0), 1)), l.p1),
          four),
      3);
  const __m128i s_q1 =
      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(l.q2, l.q1), p0q0), two), 2);
  const __m128i s_q2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q3, 1),
                                                _mm_add_epi16(_mm_slli_epi16(l.q2, 1), l.q2)),
                                  _mm_add_epi16(l.q1, p0q0)),
                    four),
      3);
  const __m128i w4_q0_weak = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), _mm_add_epi16(l.q0, l.p1)), two), 2);

  // Inner choice first: long or short form for strength 4. Then strong decides between that and
  // the weaker filter's value.
  const __m128i n_p0 = select(strong, select(sp, s_p0, w4_p0_weak), w_p0);
  const __m128i n_p1 = select(strong, select(sp, s_p1, l.p1), w_p1);
  // Strengths below 4 do not touch p2, so those lanes keep the old value, as do strong lanes
  // without the long form.
  const __m128i n_p2 = select(strong, select(sp, s_p2, l.p2), l.p2);
  const __m128i n_q0 = select(strong, select(sq, s_q0, w4_q0_weak), w_q0);
  const __m128i n_q1 = select(strong, select(sq, s_q1, l.q1), w_q1);
  const __m128i n_q2 = select(strong, select(sq, s_q2, l.q2), l.q2);
  // The line decision is applied last and overrides the choices above for lanes that failed a
  // threshold or have strength 0.
  l.p0 = select(on, n_p0, l.p0);
  l.p1 = select(on, n_p1, l.p1);
  l.p2 = select(on, n_p2, l.p2);
  l.q0 = select(on, n_q0, l.q0);
  l.q1 = select(on, n_q1, l.q1);
  l.q2 = select(on, n_q2, l.q2);
}

// Sixteen lines given as eight byte vectors p3..q3 (lane k = line k).
void filter16(__m128i *v, __m128i alpha, __m128i beta, const int *bs, const int *tc0)
{
  const __m128i zero = _mm_setzero_si128();
  // Widening to 16 bits leaves room for eight lines per register, so the sixteen lines go in two
  // passes: segments 0 and 1, then 2 and 3.
  for (int half = 0; half < 2; half++) {
    Lines l;
    // Addresses of the fields in the order of v, p3 first, so that index i means the same distance
    // from the edge in both.
    __m128i *f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
    for (int i = 0; i < 8; i++)
      *f[i] = half ? _mm_unpackhi_epi8(v[i], zero) : _mm_unpacklo_epi8(v[i], zero);
    const int s0 = bs[2 * half], s1 = bs[2 * half + 1];
    const int t0 = tc0[2 * half], t1 = tc0[2 * half + 1];
    // _mm_set_epi16 takes the highest lane first, so s0 lands in lanes 0..3 and s1 in lanes 4..7,
    // four lines to a segment.
    const __m128i b = _mm_set_epi16(s1, s1, s1, s1, s0, s0, s0, s0);
    const __m128i t = _mm_set_epi16(t1, t1, t1, t1, t0, t0, t0, t0);
    filter8(l, alpha, beta, b, t);
    Lines out = l;
    __m128i *g[8] = {&out.p3, &out.p2, &out.p1, &out.p0, &out.q0, &out.q1, &out.q2, &out.q3};
    for (int i = 0; i < 8; i++) {
      // The values are already within 0..255, so the saturating pack does not alter them. It puts
      // the eight bytes in both halves, and the low half is used below.
      const __m128i packed = _mm_packus_epi16(*g[i], *g[i]);
      // The first pass replaces the low eight bytes and keeps the high ones, which the second pass
      // still has to read unfiltered. The second pass keeps the finished low half and replaces the
      // high one.
      v[i] = half ? _mm_unpacklo_epi64(v[i], packed)
                  : _mm_unpacklo_epi64(packed, _mm_unpackhi_epi64(v[i], v[i]));
    }
  }
}

} // namespace

namespace
{

// Byte k of packed as element k.
inline void unpack4(uint32_t packed, int out[4])
{
  // Byte 0 is the lowest: 0x02000104 gives 4, 1, 0, 2.
  for (int k = 0; k < 4; k++)
    out[k] = static_cast<int>((packed >> (8 * k)) & 0xff);
}

// Inlined everywhere, so that a picture routine's constant stride reaches the addressing.
__attribute__((always_inline)) inline void luma_mb(const H264fDeblockInfo *info, uint8_t *luma,
                                                   int stride, int mb_x, int mb_y)
{
  uint8_t *mb = luma + 16 * mb_y * stride + 16 * mb_x;
  // Vertical edges come first and the horizontal ones then read their results; swapping the
  // directions would change the output.
  for (int dir = 0; dir < 2; dir++) {
    // Edges lie four pixels apart, so q0..q3 of one edge are p3..p0 of the next. The loop has to
    // go in ascending order, each edge seeing what the one before it wrote.
    for (int e = 0; e < 4; e++) {
      // On the picture's left column or top row there is no neighbour, and the p pixels would lie
      // outside the picture.
      if (e == 0 && (dir == 0 ? mb_x == 0 : mb_y == 0))
        continue;
      const uint32_t strengths = edge_strengths(*info, dir, e);
      if (!strengths)
        continue;
      // The macroblock's outer edges use the quantiser value held for that neighbour, the inner
      // ones its own.
      const int qpav = e == 0 ? (dir == 0 ? info->qp_left : info->qp_top) : info->qp;
      int alpha, beta, s[4], tc0[4];
      uint32_t tc0s;
      if (!edge_params(*info, qpav, strengths, &alpha, &beta, &tc0s))
        continue;
      unpack4(strengths, s);
      unpack4(tc0s, tc0);
      const __m128i va = _mm_set1_epi16(static_cast<int16_t>(alpha));
      const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(beta));
      __m128i v[8];
      if (dir == 0) {
        // Starts four columns left of the edge: for e = 0 in the left neighbour's last columns,
        // for e = 2 at columns 4..11 of this macroblock.
        uint8_t *src = mb + 4 * e - 4;
        transpose16x8(src, stride, v);
        filter16(v, va, vb, s, tc0);
        // Writes back all eight columns, p3 and q3 with the bytes that were read.
        transpose8x16_store(v, src, stride);
      } else {
        // Starts four rows above the edge, for e = 0 in the upper neighbour. Rows already are
        // lines across the edge here, so no transpose is needed.
        uint8_t *src = mb + (4 * e - 4) * stride;
        for (int i = 0; i < 8; i++)
          v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * stride));
        filter16(v, va, vb, s, tc0);
        // Rows 0 and 7 are p3 and q3, which the filter leaves as they are, so they are not stored.
        for (int i = 1; i < 7; i++)
          _mm_storeu_si128(reinterpret_cast<__m128i *>(src + i * stride), v[i]);
      }
    }
  }
}

// Chroma lines in 16-bit lanes: new p0 and q0 of eight lines (the chroma filter changes
// nothing else).
void filter_chroma8(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i alpha, __m128i beta,
                    __m128i bs, __m128i tc0)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  // The same three threshold tests as for luma; p2 and q2 play no part in chroma.
  __m128i on = _mm_and_si128(_mm_cmplt_epi16(absdiff(p0, q0), alpha),
                             _mm_cmplt_epi16(absdiff(p1, p0), beta));
  on = _mm_and_si128(on, _mm_cmplt_epi16(absdiff(q1, q0), beta));
  on = _mm_and_si128(on, _mm_cmpgt_epi16(bs, zero));
  if (_mm_movemask_epi8(on) == 0)
    return;
  const __m128i strong = _mm_cmpeq_epi16(bs, four);
  // With no flatness tests to widen it, the limit is tc0 + 1, so a filtered pixel can still move
  // by one when tc0 is 0.
  const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
  __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  // For p1, p0, q0, q1 = 60, 62, 70, 72 and tc0 = 1 the raw delta 3 is clipped to 2, giving p0 =
  // 64 and q0 = 68.
  delta = clip3(_mm_sub_epi16(zero, tc), tc, _mm_srai_epi16(_mm_add_epi16(delta, four), 3));
  const __m128i v255 = _mm_set1_epi16(255);
  const __m128i w_p0 = clip3(zero, v255, _mm_add_epi16(p0, delta));
  const __m128i w_q0 = clip3(zero, v255, _mm_sub_epi16(q0, delta));
  // Strength 4 has a single form in chroma: the same pixels give (120 + 62 + 72 + 2) >> 2 = 64 for
  // p0 and (144 + 70 + 60 + 2) >> 2 = 69 for q0.
  const __m128i s_p0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), _mm_add_epi16(p0, q1)), two), 2);
  const __m128i s_q0 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), _mm_add_epi16(q0, p1)), two), 2);
  // p0 and q0 are both input and output, so they are assigned after both sides' results exist.
  p0 = select(on, select(strong, s_p0, w_p0), p0);
  q0 = select(on, select(strong, s_q0, w_q0), q0);
}

void chroma_mb(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr, int stride, int mb_x,
               int mb_y)
{
  // A macroblock covers 8x8 chroma pixels in each plane. One offset serves both, so cb and cr must
  // share the stride.
  const int off = 8 * mb_y * stride + 8 * mb_x;
  uint8_t *planes[2] = {cb + off, cr + off};
  const __m128i zero = _mm_setzero_si128();
  for (int dir = 0; dir < 2; dir++) {
    // Luma edges 0 and 2 fall on chroma positions 0 and 4. Each takes the strengths of the luma
    // edge with the same number.
    for (int e = 0; e < 4; e += 2) {
      if (e == 0 && (dir == 0 ? mb_x == 0 : mb_y == 0))
        continue;
      const uint32_t strengths = edge_strengths(*info, dir, e);
      if (!strengths)
        continue;
      // Thresholds follow the chroma quantisers, which the descriptor holds apart from the luma
      // ones.
      const int qpav = e == 0 ? (dir == 0 ? info->qpc_left : info->qpc_top) : info->qpc;
      int alpha, beta, s[4], tc0[4];
      uint32_t tc0s;
      if (!edge_params(*info, qpav, strengths, &alpha, &beta, &tc0s))
        continue;
      unpack4(strengths, s);
      unpack4(tc0s, tc0);
      // Line k of the edge takes segment k / 2.
      const __m128i bsv = _mm_set_epi16(s[3], s[3], s[2], s[2], s[1], s[1], s[0], s[0]);
      const __m128i tcv =
          _mm_set_epi16(tc0[3], tc0[3], tc0[2], tc0[2], tc0[1], tc0[1], tc0[0], tc0[0]);
      const __m128i va = _mm_set1_epi16(static_cast<int16_t>(alpha));
      const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(beta));
      // Both planes use the same strengths and limits, so these are prepared once per edge.
      for (uint8_t *mb : planes) {
        if (dir == 0) {
          // Columns 2e-2 .. 2e+1 of rows 0..7, transposed to p1, p0, q0, q1.
          uint8_t *src = mb + 2 * e - 2;
          __m128i c01, c23;
          chroma_columns(src, stride, c01, c23);
          // The low half of c01 is p1 and the high half p0; in c23 they are q0 and q1. Widening
          // each half gives one lane per row.
          const __m128i p1 = _mm_unpacklo_epi8(c01, zero), q0w = _mm_unpacklo_epi8(c23, zero);
          const __m128i p0w = _mm_unpackhi_epi8(c01, zero), q1 = _mm_unpackhi_epi8(c23, zero);
          __m128i p0 = p0w, q0 = q0w;
          filter_chroma8(p1, p0, q0, q1, va, vb, bsv, tcv);
          // p0 and q0 of row k as one 16-bit word.
          const __m128i pq = _mm_unpacklo_epi8(_mm_packus_epi16(p0, p0), _mm_packus_epi16(q0, q0));
          alignas(16) uint16_t words[8];
          _mm_store_si128(reinterpret_cast<__m128i *>(words), pq);
          // Writes two bytes per row at columns 1 and 2 of src, which are p0 and q0; p1 and q1
          // beside them stay untouched. In little-endian order the low byte, p0, comes first.
          // memcpy is used because src + 1 need not be aligned.
          for (int k = 0; k < 8; k++)
            std::memcpy(src + k * stride + 1, &words[k], 2);
        } else {
          // The first row below the edge: row 0 for e = 0, row 4 for e = 2.
          uint8_t *q = mb + 2 * e * stride;
          auto load = [&](int row) {
            return _mm_unpacklo_epi8(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q + row * stride)), zero);
          };
          const __m128i p1 = load(-2), q1 = load(1);
          __m128i p0 = load(-1), q0 = load(0);
          filter_chroma8(p1, p0, q0, q1, va, vb, bsv, tcv);
          // Stores just eight bytes per row, so the macroblocks to either side are not written.
          _mm_storel_epi64(reinterpret_cast<__m128i *>(q - stride), _mm_packus_epi16(p0, p0));
          _mm_storel_epi64(reinterpret_cast<__m128i *>(q), _mm_packus_epi16(q0, q0));
        }
      }
    }
  }
}

} // namespace

void h264f_deblock_luma_mb_sse2(const H264fDeblockInfo *info, uint8_t *luma, int stride, int mb_x,
                                int mb_y)
{
  luma_mb(info, luma, stride, mb_x, mb_y);
}

void h264f_deblock_chroma_mb_sse2(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr,
                                  int stride, int mb_x, int mb_y)
{
  chroma_mb(info, cb, cr, stride, mb_x, mb_y);
}

// Luma and chroma can be done back to back since neither reads the other. The caller has to visit
// macroblocks in address order.
void h264f_deblock_mb_sse2(const H264fDeblockInfo *info, const H264fPicture *picture, int mb_x,
                           int mb_y)
{
  luma_mb(info, picture->y, picture->stride, mb_x, mb_y);
  chroma_mb(info, picture->cb, picture->cr, picture->chroma_stride, mb_x, mb_y);
}

namespace
{

// filter(descriptor, mb_x, mb_y) for every macroblock with an edge to filter, in address
// order: each after its left and upper neighbours.
template <class Filter>
__attribute__((always_inline)) inline void
each_filtered_mb(const H264fDeblockInfo *params, int mb_width, int mb_height, Filter filter)
{
  // params advances for skipped macroblocks too, which keeps it in step with mb_x and mb_y; the
  // array must hold mb_width * mb_height descriptors in row order.
  for (int mb_y = 0; mb_y < mb_height; mb_y++)
    for (int mb_x = 0; mb_x < mb_width; mb_x++, params++)
      if (params->bs_mask)
        filter(params, mb_x, mb_y);
}

// The luma plane of a whole picture in the frame store's geometry by a macroblock kernel,
// then its border. The sized routines inline it with constant sizes, which makes the
// stride a constant as well.
template <class Kernel>
__attribute__((always_inline)) inline void luma_picture(const H264fDeblockInfo *params,
                                                        uint8_t *luma, int mb_width, int mb_height,
                                                        Kernel kernel)
{
  // The stride is derived from the width, not passed in. The plane must therefore have exactly
  // this layout, with luma pointing at the first picture pixel inside the padding.
  const int stride = 16 * mb_width + 2 * H264F_LUMA_PAD;
  const auto filter = [&](const H264fDeblockInfo *d, int mb_x, int mb_y)
      __attribute__((always_inline))
  {
    kernel(d, luma, stride, mb_x, mb_y);
  };
  each_filtered_mb(params, mb_width, mb_height, filter);
  // Has to wait for the last macroblock, because pixels along the picture's outer rows and columns
  // can change until then.
  h264f_fill_border(luma, stride, 16 * mb_width, 16 * mb_height, H264F_LUMA_PAD);
}

// The SSE2 kernel, inlined into each picture routine.
const auto sse2_luma_kernel = [](const H264fDeblockInfo *d, uint8_t *luma, int stride, int mb_x,
                                 int mb_y) __attribute__((always_inline))
{
  luma_mb(d, luma, stride, mb_x, mb_y);
};

} // namespace

void h264f_deblock_luma_sse2(const H264fDeblockInfo *params, uint8_t *luma, int mb_width,
                             int mb_height)
{
  luma_picture(params, luma, mb_width, mb_height, sse2_luma_kernel);
}

// 22 by 18 macroblocks of 16 pixels. The size is fixed in the code and not checked here, so the
// caller must be sure that the plane matches.
void h264f_deblock_luma_sse2_352x288(const H264fDeblockInfo *params, uint8_t *luma)
{
  luma_picture(params, luma, 22, 18, sse2_luma_kernel);
}

void h264f_deblock_luma_sse2_640x480(const H264fDeblockInfo *params, uint8_t *luma)
{
  luma_picture(params, luma, 40, 30, sse2_luma_kernel);
}

void h264f_deblock_luma_sse2_1280x720(const H264fDeblockInfo *params, uint8_t *luma)
{
  luma_picture(params, luma, 80, 45, sse2_luma_kernel);
}

void h264f_deblock_frame(const H264fPicture *picture, const H264fMbInfo *mb_info,
                         const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                         int picture_format, int chroma_qp_offset)
{
  // The descriptors of the whole picture first; then each plane is filtered on its own,
  // which gives the bytes of the macroblock-by-macroblock order since the planes do not
  // interact. Kept per thread and only grown: 160 KB at 1080p, every picture.
  thread_local std::vector<H264fDeblockInfo> scratch;
  // One descriptor per macroblock, indexed by address: mb_y * width_in_mbs + mb_x.
  const int count = width_in_mbs * height_in_mbs;
  // After a smaller picture the tail may hold old descriptors. They do no harm, as the loops below
  // stop at count and the first count entries are written anew.
  if (scratch.size() < static_cast<size_t>(count))
    scratch.resize(count);
  // Taken after the resize, which may move the storage.
  const H264fDeblockInfo *params = scratch.data();
  for (int addr = 0; addr < count; addr++)
    h264f_deblock_describe_mb(mb_info, motion, width_in_mbs, addr, chroma_qp_offset,
                              &scratch[addr]);

  // Read once, so luma and chroma of a picture use the same choice even if the setting changes
  // meanwhile.
  const bool simd = h264f_use_simd;
  // The processor's own flag, as for the row-wise filter: faster kernels, the same bytes.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  uint8_t *luma = picture->y;
  // A format whose size disagrees with the picture's takes the general routine rather than
  // filter outside the plane.
  auto sized = [&](int format, int w, int h) {
    // All three have to agree: format 7 with 40 by 30 macroblocks passes, format 7 with any other
    // size does not.
    return picture_format == format && width_in_mbs == w && height_in_mbs == h;
  };
  if (!simd)
    luma_picture(params, luma, width_in_mbs, height_in_mbs, h264f_deblock_luma_mb_c);
  else if (avx2)
    luma_picture(params, luma, width_in_mbs, height_in_mbs, h264f_deblock_luma_mb_avx2);
  else if (sized(4, 22, 18))
    h264f_deblock_luma_sse2_352x288(params, luma);
  else if (sized(7, 40, 30))
    h264f_deblock_luma_sse2_640x480(params, luma);
  else if (sized(14, 80, 45))
    h264f_deblock_luma_sse2_1280x720(params, luma);
  else if (sized(15, 120, 68)) // 1920x1088: here rather than in a routine of its own
    luma_picture(params, luma, 120, 68, sse2_luma_kernel);
  else
    h264f_deblock_luma_sse2(params, luma, width_in_mbs, height_in_mbs);

  // Follows the same order of choice as luma: plain C when SIMD is off, then AVX2, then SSE2.
  // There are no sized forms here.
  const auto chroma_kernel = !simd  ? h264f_deblock_chroma_mb_c
                             : avx2 ? h264f_deblock_chroma_mb_avx2
                                    : h264f_deblock_chroma_mb_sse2;
  // Chroma takes its stride from the picture, unlike the luma routines, which compute theirs.
  const int cs = picture->chroma_stride;
  each_filtered_mb(params, width_in_mbs, height_in_mbs,
                   [&](const H264fDeblockInfo *d, int mb_x, int mb_y) {
                     chroma_kernel(d, picture->cb, picture->cr, cs, mb_x, mb_y);
                   });
  // Both borders come after the whole chroma pass, since cb and cr are filtered together,
  // macroblock by macroblock.
  h264f_fill_border(picture->cb, cs, 8 * width_in_mbs, 8 * height_in_mbs, H264F_CHROMA_PAD);
  h264f_fill_border(picture->cr, cs, 8 * width_in_mbs, 8 * height_in_mbs, H264F_CHROMA_PAD);
}

// The suffix does not select a kernel: the choice is made at run time in h264f_deblock_frame, and
// may be C or AVX2. This entry fixes the chroma quantiser offset at 0; a stream with another
// offset needs the general function.
void h264f_deblock_frame_ssse3(const H264fPicture *picture, const H264fMbInfo *mb_info,
                               const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                               int picture_format)
{
  h264f_deblock_frame(picture, mb_info, motion, height_in_mbs, width_in_mbs, picture_format, 0);
}

// Does the same as the ssse3 entry, offset 0 included, so the two are interchangeable.
void h264f_deblock_frame_sse2(const H264fPicture *picture, const H264fMbInfo *mb_info,
                              const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                              int picture_format)
{
  h264f_deblock_frame(picture, mb_info, motion, height_in_mbs, width_in_mbs, picture_format, 0);
}
