/*
 * Smooths block edges of a reconstructed picture in place, then extends the planes into their
 * borders. For each macroblock, the describe step turns macroblock records and motion into edge
 * masks and averaged quantisers, the strengths step expands the masks into a strength of 0 to 4
 * per four-sample segment, and the line filters apply it. The scalar path here and the SIMD
 * kernels start from the same description. Macroblocks go in raster order and filter samples that
 * earlier ones have already changed, so the order affects the result. Borders copy edge samples
 * and so belong after the filtering.
 */
#include "h264f_deblock.h"

#include <cstdlib>
#include <cstring>

// Zero for indices 0 to 15. The line filters return when a difference is not below alpha, so a
// zero entry turns filtering off at low quantisers.
const uint8_t h264f_deblock_alpha_table[52] = {
    0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  4,  4,
    5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36, 40, 45,
    50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t h264f_deblock_beta_table[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Row is the clipped alpha index, column is strength - 1. Strength 4 has no column because its
// filter does not clip by tc0.
const uint8_t h264f_deblock_tc0_table[52][3] = {
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 1},  {0, 0, 1},   {0, 0, 1},   {0, 0, 1},
    {0, 1, 1},    {0, 1, 1},    {1, 1, 1},   {1, 1, 1},  {1, 1, 1},   {1, 1, 1},   {1, 1, 2},
    {1, 1, 2},    {1, 1, 2},    {1, 1, 2},   {1, 2, 3},  {1, 2, 3},   {2, 2, 3},   {2, 2, 4},
    {2, 3, 4},    {2, 3, 4},    {3, 3, 5},   {3, 4, 6},  {3, 4, 6},   {4, 5, 7},   {4, 5, 8},
    {4, 6, 9},    {5, 7, 10},   {6, 8, 11},  {6, 8, 13}, {7, 10, 14}, {8, 11, 16}, {9, 12, 18},
    {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

namespace
{

// Stands in for a neighbour that is not available, so its fields can be read without a branch; the
// results for that edge are masked out or unused.
const H264fMbInfo kZeroInfo = {};

int chroma_qp(int qp, int offset)
{
  return h264f_chroma_qp_table[h264f_clip3(0, 51, qp + offset)];
}

// Vectors are in quarter samples, so a difference of 4 is one whole luma sample. Stores are
// compared rather than ref_idx, as two slices can give one picture different indices.
bool motion_differs(const H264fMotion &p, const H264fMotion &q, int store_p, int store_q)
{
  return store_p != store_q || std::abs(p.mv_x - q.mv_x) >= 4 || std::abs(p.mv_y - q.mv_y) >= 4;
}

} // namespace

// Each 16-bit half of bs_mask has one bit per 4x4 block, standing for the block's left side (low
// half) or its top side (high half). The mask decides whether there is a strength at all; the
// strong and bs2 bits only matter where it is set.
void h264f_deblock_strengths(const H264fDeblockInfo &d, int bs[2][4][4])
{
  for (int dir = 0; dir < 2; dir++) {
    const uint32_t mask = dir == 0 ? (d.bs_mask & 0xffff) : (d.bs_mask >> 16);
    const uint16_t strong = dir == 0 ? d.strong_vertical : d.strong_horizontal;
    const uint16_t bs2 = dir == 0 ? d.bs2_vertical : d.bs2_horizontal;
    if (!mask) {
      std::memset(bs[dir], 0, sizeof(bs[dir]));
      continue;
    }
    for (int e = 0; e < 4; e++)
      for (int s = 0; s < 4; s++) {
        // Vertical edge e, segment s is block (s, e); horizontal edge e segment s is (e, s).
        const int bit = dir == 0 ? 4 * s + e : 4 * e + s;
        int v = 0;
        if (mask & (1u << bit)) {
          // Strong wins over bs2. Only the macroblock's outer edge (e == 0) reaches 4, so an intra
          // macroblock has 4 outside and 3 inside.
          if (strong & (1u << bit))
            v = e == 0 ? 4 : 3;
          else if (bs2 & (1u << bit))
            v = 2;
          else
            v = 1;
        }
        bs[dir][e][s] = v;
      }
  }
}

namespace
{

// One line across an edge: p samples at -step, -2 step, ...; q at 0, step, ...
inline void filter_luma_line(uint8_t *q, int step, int bs, int alpha, int beta, int tc0)
{
  // All samples are read before any is written, because each formula below needs the unfiltered
  // values of both sides.
  const int p0 = q[-step], p1 = q[-2 * step], p2 = q[-3 * step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
  // A large step is taken as picture content and left alone. All three tests must pass, for each
  // line on its own.
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bs < 4) {
    // Each smooth side widens the limit by one. With p1 = p0 = 60, q0 = q1 = 68 and tc0 = 1, two
    // smooth sides give tc = 3; delta is (32 - 8 + 4) >> 3 = 3, so the samples beside the edge
    // become 63 and 65.
    const int tc = tc0 + (ap < beta) + (aq < beta);
    const int delta = h264f_clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    q[-step] = static_cast<uint8_t>(h264f_clip_u8(p0 + delta));
    q[0] = static_cast<uint8_t>(h264f_clip_u8(q0 - delta));
    // No clip to 0..255 is needed: the unclipped target is a mean of sample values, and the tc0
    // limit only pulls it back towards p1.
    if (ap < beta)
      q[-2 * step] = static_cast<uint8_t>(
          p1 + h264f_clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
    if (aq < beta)
      q[step] = static_cast<uint8_t>(
          q1 + h264f_clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
  } else {
    const int p3 = q[-4 * step], q3 = q[3 * step];
    // A tighter limit than alpha for the long filter: alpha 40 needs a step below 12. Otherwise
    // only the sample next to the edge changes on that side. The two sides are decided separately,
    // so one can get the long filter and the other the short one.
    const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap < beta && small) {
      q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      q[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      q[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq < beta && small) {
      q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      q[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      q[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

// Chroma changes only the sample on each side of the edge and reads two per side. With no
// smoothness test on further samples, the limit is simply tc0 + 1.
inline void filter_chroma_line(uint8_t *q, int step, int bs, int alpha, int beta, int tc0)
{
  const int p0 = q[-step], p1 = q[-2 * step];
  const int q0 = q[0], q1 = q[step];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  if (bs < 4) {
    const int tc = tc0 + 1;
    const int delta = h264f_clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    q[-step] = static_cast<uint8_t>(h264f_clip_u8(p0 + delta));
    q[0] = static_cast<uint8_t>(h264f_clip_u8(q0 - delta));
  } else {
    q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Both indices start from the same average quantiser but have their own offset. With 30 and no
// offsets, alpha is 25 and beta 8. The alpha index is handed back because the tc0 table uses it
// too.
void index_ab(int qpav, const H264fDeblockInfo &d, int *alpha, int *beta, int *index_a)
{
  const int ia = h264f_clip3(0, 51, qpav + d.alpha_offset);
  const int ib = h264f_clip3(0, 51, qpav + d.beta_offset);
  *alpha = h264f_deblock_alpha_table[ia];
  *beta = h264f_deblock_beta_table[ib];
  *index_a = ia;
}

void deblock_chroma_mb(const H264fDeblockInfo &d, const int bs[2][4][4], uint8_t *plane, int stride,
                       int mb_x, int mb_y)
{
  uint8_t *mb = plane + 8 * mb_y * stride + 8 * mb_x;
  // Vertical edges must all be done before horizontal ones, since the second pass filters the
  // output of the first.
  for (int dir = 0; dir < 2; dir++) {
    // Chroma is half size, so luma edges 0 and 2 fall on chroma samples 0 and 4, its own transform
    // edges; edges 1 and 3 have no counterpart.
    for (int e = 0; e < 4; e += 2) {
      // At the picture's left or top border there are no samples on the other side to filter.
      if (e == 0 && (dir == 0 ? mb_x == 0 : mb_y == 0))
        continue;
      const int qpav = e == 0 ? (dir == 0 ? d.qpc_left : d.qpc_top) : d.qpc;
      int alpha, beta, ia;
      index_ab(qpav, d, &alpha, &beta, &ia);
      for (int k = 0; k < 8; k++) {
        const int s = bs[dir][e][k >> 1];
        if (!s)
          continue;
        const int tc0 = s < 4 ? h264f_deblock_tc0_table[ia][s - 1] : 0;
        if (dir == 0)
          filter_chroma_line(mb + k * stride + e * 2, 1, s, alpha, beta, tc0);
        else
          filter_chroma_line(mb + e * 2 * stride + k, stride, s, alpha, beta, tc0);
      }
    }
  }
}

} // namespace

// Reads the records and motion of this macroblock and its left and top neighbours, so those must
// be final. motion holds 16 entries per macroblock in raster order of its 4x4 blocks.
void h264f_deblock_describe_mb(const H264fMbInfo *mb_info, const H264fMotion *motion,
                               int width_in_mbs, int addr, int chroma_qp_offset,
                               H264fDeblockInfo *out)
{
  std::memset(out, 0, sizeof(*out));
  const H264fMbInfo &cur = mb_info[addr];
  // The cleared output is the answer here: a zero bs_mask tells the caller that nothing is to be
  // filtered.
  if (cur.skip_state == 3 || (cur.flags & H264F_MB_NO_FILTER) || !(cur.flags & H264F_MB_DONE))
    return;
  const bool has_a = cur.flags & H264F_MB_A;
  const bool has_b = cur.flags & H264F_MB_B;
  const H264fMbInfo &left = has_a ? mb_info[addr - 1] : kZeroInfo;
  const H264fMbInfo &top = has_b ? mb_info[addr - width_in_mbs] : kZeroInfo;
  // Drops the outer edge where there is no usable neighbour: bits 0, 4, 8 and 12 are the left
  // side, bits 16 to 19 the top side.
  uint32_t avail = 0xffffffffu;
  if (!has_a)
    avail &= ~0x1111u;
  if (!has_b)
    avail &= ~0x000f0000u;

  if (cur.flags & H264F_MB_INTRA) {
    out->bs_mask = avail;
    out->strong_vertical = static_cast<uint16_t>(avail & 0xffff);
    out->strong_horizontal = static_cast<uint16_t>(avail >> 16);
  } else {
    const uint32_t j = cur.coded_blocks, k = left.coded_blocks, n = top.coded_blocks;
    // An edge counts as coded when the block on either side has coefficients. The shift by 1
    // brings in the block to the left, 0xeeee keeps it from wrapping into the next row, and k >> 3
    // moves the neighbour's column 3 to column 0. With only block 0 coded and no coded neighbours,
    // v is 0x0003 and h is 0x0011.
    const uint32_t v = (j | ((j << 1) & 0xeeee) | ((k >> 3) & 0x1111)) & 0xffff;
    const uint32_t h = (j | (j << 4) | (n >> 12)) & 0xffff;
    const H264fMotion *m = motion + 16 * addr;
    const bool left_inter = has_a && !(left.flags & H264F_MB_INTRA);
    const bool top_inter = has_b && !(top.flags & H264F_MB_INTRA);
    // Neighbour entries, named only when the neighbour is there.
    const H264fMotion *ml = left_inter ? m - 16 : m;
    const H264fMotion *mt = top_inter ? m - 16 * width_in_mbs : m;
    uint32_t mv_bits = 0;
    const uint8_t *rs = cur.ref_store; // by quadrant: 2 * (row / 2) + column / 2
    // Edges shared with the neighbours: left sides of column 0, top sides of row 0.
    if (left_inter)
      for (int r = 0; r < 4; r++)
        if (motion_differs(ml[4 * r + 3], m[4 * r], left.ref_store[(r >> 1) * 2 + 1],
                           rs[(r >> 1) * 2]))
          mv_bits |= 1u << (4 * r);
    // An intra neighbour is left out, as it has no motion to compare; its edge is made strong
    // further down.
    if (top_inter)
      for (int c = 0; c < 4; c++)
        if (motion_differs(mt[c + 12], m[c], top.ref_store[2 + (c >> 1)], rs[c >> 1]))
          mv_bits |= 1u << (16 + c);
    // Inside the macroblock only edges between partitions can differ: none in a 16x16
    // one, the middle edge of a 16x8 or 8x16 one, every edge of an 8x8 one.
    const int type = cur.mb_type;
    const bool inner_v = type == H264F_MB_P8x16 || type == H264F_MB_P8x8;
    const bool inner_h = type == H264F_MB_P16x8 || type == H264F_MB_P8x8;
    // In units of 4x4 blocks: an 8x8 macroblock checks edges 1 to 3 because its sub-blocks may
    // move apart, the two-part types only edge 2.
    const int first = type == H264F_MB_P8x8 ? 1 : 2, last = type == H264F_MB_P8x8 ? 3 : 2;
    if (inner_v)
      for (int r = 0; r < 4; r++)
        for (int c = first; c <= last; c++) {
          const int blk = 4 * r + c;
          if (motion_differs(m[blk - 1], m[blk], rs[(r >> 1) * 2 + ((c - 1) >> 1)],
                             rs[(r >> 1) * 2 + (c >> 1)]))
            mv_bits |= 1u << blk;
        }
    if (inner_h)
      for (int r = first; r <= last; r++)
        for (int c = 0; c < 4; c++) {
          const int blk = 4 * r + c;
          if (motion_differs(m[blk - 4], m[blk], rs[((r - 1) >> 1) * 2 + (c >> 1)],
                             rs[(r >> 1) * 2 + (c >> 1)]))
            mv_bits |= 1u << (16 + blk);
        }
    // Edges found by motion alone are in bs_mask but not in the bs2 fields, which is what later
    // gives them strength 1 instead of 2.
    out->bs_mask = v | (h << 16) | mv_bits;
    out->bs2_vertical = static_cast<uint16_t>(v);
    out->bs2_horizontal = static_cast<uint16_t>(h);
    // An intra neighbour makes the whole shared edge strong, whatever the coefficients, so its
    // bits leave bs2 and enter the mask.
    if (has_a && (left.flags & H264F_MB_INTRA)) {
      out->bs_mask |= 0x1111;
      out->strong_vertical = 0x1111;
      out->bs2_vertical = static_cast<uint16_t>(v & 0xeeee);
    }
    if (has_b && (top.flags & H264F_MB_INTRA)) {
      out->bs_mask |= 0xf0000;
      out->strong_horizontal = 0x000f;
      out->bs2_horizontal = static_cast<uint16_t>(h & 0xfff0);
    }
    // Needed because this macroblock's own coefficients set bits on its outer edges even where no
    // neighbour is available.
    out->bs_mask &= avail;
  }
  out->alpha_offset = cur.alpha_offset;
  out->beta_offset = cur.beta_offset;
  out->qp = cur.qp;
  // An outer edge uses the rounded mean of both quantisers: 30 beside 27 gives 29. Without a
  // neighbour the value is meaningless, but that edge is already masked out.
  out->qp_left = static_cast<uint8_t>((cur.qp + left.qp + 1) >> 1);
  out->qp_top = static_cast<uint8_t>((cur.qp + top.qp + 1) >> 1);
  const int qc = chroma_qp(cur.qp, chroma_qp_offset);
  out->qpc = static_cast<uint8_t>(qc);
  // Each quantiser is mapped to chroma before averaging, and the order matters: with offset 0, 51
  // and 29 give (39 + 29 + 1) >> 1 = 34, while mapping their mean of 40 would give 36.
  out->qpc_left = static_cast<uint8_t>((qc + chroma_qp(left.qp, chroma_qp_offset) + 1) >> 1);
  out->qpc_top = static_cast<uint8_t>((qc + chroma_qp(top.qp, chroma_qp_offset) + 1) >> 1);
}

namespace
{

// Same edge order as the chroma pass, but with all four edges per direction and four lines per
// strength segment.
void deblock_luma_mb(const H264fDeblockInfo *info, const int bs[2][4][4], uint8_t *luma, int stride,
                     int mb_x, int mb_y)
{
  uint8_t *mb = luma + 16 * mb_y * stride + 16 * mb_x;
  for (int dir = 0; dir < 2; dir++) {
    for (int e = 0; e < 4; e++) {
      if (e == 0 && (dir == 0 ? mb_x == 0 : mb_y == 0))
        continue;
      const int qpav = e == 0 ? (dir == 0 ? info->qp_left : info->qp_top) : info->qp;
      int alpha, beta, ia;
      index_ab(qpav, *info, &alpha, &beta, &ia);
      for (int k = 0; k < 16; k++) {
        const int s = bs[dir][e][k >> 2];
        if (!s)
          continue;
        const int tc0 = s < 4 ? h264f_deblock_tc0_table[ia][s - 1] : 0;
        if (dir == 0)
          filter_luma_line(mb + k * stride + 4 * e, 1, s, alpha, beta, tc0);
        else
          filter_luma_line(mb + 4 * e * stride + k, stride, s, alpha, beta, tc0);
      }
    }
  }
}

} // namespace

// Derives the strengths itself, so luma can be filtered apart from chroma using the same
// description.
void h264f_deblock_luma_mb_c(const H264fDeblockInfo *info, uint8_t *luma, int stride, int mb_x,
                             int mb_y)
{
  int bs[2][4][4];
  h264f_deblock_strengths(*info, bs);
  deblock_luma_mb(info, bs, luma, stride, mb_x, mb_y);
}

void h264f_deblock_chroma_mb_c(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr, int stride,
                               int mb_x, int mb_y)
{
  int bs[2][4][4];
  h264f_deblock_strengths(*info, bs);
  deblock_chroma_mb(*info, bs, cb, stride, mb_x, mb_y);
  deblock_chroma_mb(*info, bs, cr, stride, mb_x, mb_y);
}

void h264f_deblock_mb_c(const H264fDeblockInfo *info, const H264fPicture *picture, int mb_x,
                        int mb_y)
{
  int bs[2][4][4];
  h264f_deblock_strengths(*info, bs);
  deblock_luma_mb(info, bs, picture->y, picture->stride, mb_x, mb_y);
  deblock_chroma_mb(*info, bs, picture->cb, picture->chroma_stride, mb_x, mb_y);
  deblock_chroma_mb(*info, bs, picture->cr, picture->chroma_stride, mb_x, mb_y);
}

void h264f_fill_border(uint8_t *origin, int stride, int width, int height, int pad)
{
  for (int y = 0; y < height; y++) {
    // The sides go first, so that the rows copied above and below already carry their padding and
    // the corners get the corner sample. The plane must have pad samples of room on each side and
    // pad rows above and below.
    uint8_t *row = origin + y * stride;
    std::memset(row - pad, row[0], pad);
    std::memset(row + width, row[width - 1], pad);
  }
  for (int y = 1; y <= pad; y++) {
    std::memcpy(origin - y * stride - pad, origin - pad, width + 2 * pad);
    std::memcpy(origin + (height - 1 + y) * stride - pad, origin + (height - 1) * stride - pad,
                width + 2 * pad);
  }
}

// Handles rows first_row up to but not including end_row. Filtering a row's top edge also changes
// up to three luma lines of the row above, so bands must run from top to bottom, and the last
// lines of a band are not final until the next one is done.
void h264f_deblock_rows(const H264fPicture *picture, const H264fMbInfo *mb_info,
                        const H264fMotion *motion, int first_row, int end_row, int width_in_mbs,
                        int chroma_qp_offset)
{
  const bool simd = h264f_use_simd;
  // The processor's own flag: the codec's feature record has no AVX2 entry.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  for (int mb_y = first_row; mb_y < end_row; mb_y++)
    for (int mb_x = 0; mb_x < width_in_mbs; mb_x++) {
      const int addr = mb_y * width_in_mbs + mb_x;
      // A skipped macroblock among skipped neighbours moving alike has no edge to filter
      // (most of a still picture): not even described.
      if (mb_info[addr].skip_state == 3)
        continue;
      H264fDeblockInfo d;
      h264f_deblock_describe_mb(mb_info, motion, width_in_mbs, addr, chroma_qp_offset, &d);
      // Covers macroblocks that are unfinished, have filtering switched off, or show no difference
      // at any edge.
      if (!d.bs_mask)
        continue;
      if (simd && avx2)
        h264f_deblock_mb_avx2(&d, picture, mb_x, mb_y);
      else if (simd)
        h264f_deblock_mb_sse2(&d, picture, mb_x, mb_y);
      else
        h264f_deblock_mb_c(&d, picture, mb_x, mb_y);
    }
}

// Extends from the size in whole macroblocks, not from the picture's width and height, so the
// border starts right after the last coded sample.
void h264f_fill_picture_borders(const H264fPicture *picture, int height_in_mbs, int width_in_mbs)
{
  h264f_fill_border(picture->y, picture->stride, 16 * width_in_mbs, 16 * height_in_mbs,
                    H264F_LUMA_PAD);
  h264f_fill_border(picture->cb, picture->chroma_stride, 8 * width_in_mbs, 8 * height_in_mbs,
                    H264F_CHROMA_PAD);
  h264f_fill_border(picture->cr, picture->chroma_stride, 8 * width_in_mbs, 8 * height_in_mbs,
                    H264F_CHROMA_PAD);
}
