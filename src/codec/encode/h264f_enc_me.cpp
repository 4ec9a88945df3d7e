// Motion search: a cross search around the best of five starting points, partitions
// chosen from the visited positions, then half- and quarter-sample refinement on
// averaged reference samples; only the final prediction uses the exact interpolation.
#include "h264f_enc.h"
#include "h264f_interp.h"

#include <cstring>

namespace
{

// Counts significant bits, so 0 gives 0, 1 gives 1 and 4 gives 3. Zero is split off because
// __builtin_clz is undefined for it.
inline int bit_length(uint32_t n)
{
  return n ? 32 - __builtin_clz(n) : 0;
}

// Length in bits of a vector difference as a signed Exp-Golomb code, found without building the
// code: 0 takes 1 bit, 1 or -1 takes 3, and 2 or 3 of either sign takes 5.
inline uint32_t mv_bits(int d)
{
  return 2u * static_cast<uint32_t>(bit_length(static_cast<uint32_t>(d < 0 ? -d : d))) + 1u;
}

// Weighs the bits of both components by lambda so that they can be added to a SAD. dx and dy are
// quarter-sample differences from the predicted vector, not the vector itself.
inline uint32_t vec_cost(int lambda, int dx, int dy)
{
  return static_cast<uint32_t>(lambda) * (mv_bits(dx) + mv_bits(dy));
}

// One evaluated whole-sample position. The vector cost stays apart from the quadrant SADs (top
// left, top right, bottom left, bottom right), so the cost of half a macroblock can be put
// together later without another SAD.
struct Record {
  int16_t i, j;
  uint32_t vcost;
  uint16_t sad[4];
};

struct Block {
  int row, col, w, h;
};

// Half-sample refinement of the block at ref (integer position) against src.
uint32_t refine_half(const uint8_t *ref, const uint8_t *src, int stride, int w, int h,
                     uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  // Offsets are in quarter samples, so 2 is half a sample. Passing ref and its neighbour twice
  // each makes the four-way average their midpoint. Diagonal half positions are not tried, which
  // leaves at least one offset at zero.
  struct Cand {
    int ox, oy;
    const uint8_t *n;
  } cands[4] = {{0, -2, ref - stride}, {0, 2, ref + stride}, {-2, 0, ref - 1}, {2, 0, ref + 1}};
  // The incoming cost must include the vector cost at the whole-sample position, since it is
  // compared with sums that do. The offsets are written only on a strict gain, so callers set them
  // to zero first.
  uint32_t best = cost;
  for (const Cand &c : cands) {
    const uint32_t v = h264f_enc_sad_avg4(src, ref, c.n, ref, c.n, stride, w, h) +
                       vec_cost(lambda, dx + c.ox, dy + c.oy);
    if (v < best) {
      best = v;
      *ox = c.ox;
      *oy = c.oy;
    }
  }
  return best;
}

// Tries quarter positions around the half-sample result in *ox and *oy, of which at most one may
// be nonzero. A winner replaces both offsets: it is measured from R, not added to the half step.
uint32_t refine_quarter(const uint8_t *R, const uint8_t *src, int s, int w, int h, uint32_t cost,
                        int *oy, int *ox, int dy, int dx, int lambda)
{
  struct Cand {
    int ox, oy;
    const uint8_t *a, *b, *c, *d;
  };
  Cand cands[8];
  int n = 0;
  const int hx = *ox, hy = *oy;
  // With no half step taken, the eight surrounding positions are tried. A straight quarter step
  // weighs R three times and the neighbour once; a diagonal weighs R twice and two neighbours
  // once.
  if (hx == 0 && hy == 0) {
    const uint8_t *up = R - s, *dn = R + s, *l = R - 1, *r = R + 1;
    cands[n++] = {0, -1, R, up, R, R};
    cands[n++] = {0, 1, R, dn, R, R};
    cands[n++] = {-1, 0, R, l, R, R};
    cands[n++] = {1, 0, R, R, R, r};
    cands[n++] = {-1, -1, R, up, R, l};
    cands[n++] = {1, -1, R, up, R, r};
    cands[n++] = {-1, 1, R, l, R, dn};
    cands[n++] = {1, 1, R, dn, R, r};
  } else if (hy == 0) {
    // A and B are the whole samples left and right of the half position, so hx = -2 gives A = R -
    // 1 and B = R. The average A, A, A, B then stands for hx - 1 = -3, three quarters of a sample
    // left of R.
    const uint8_t *A = hx < 0 ? R - 1 : R, *B = A + 1;
    cands[n++] = {hx - 1, 0, A, A, A, B};
    cands[n++] = {hx + 1, 0, A, B, B, B};
    cands[n++] = {hx - 1, -1, A - s, A, A, B};
    cands[n++] = {hx + 1, -1, B - s, B, A, B};
    cands[n++] = {hx - 1, 1, A, A + s, A, B};
    cands[n++] = {hx + 1, 1, B, B + s, A, B};
  } else {
    // The same scheme turned upright, with A above B. The horizontal offsets are plain -1, 0 and 1
    // because hx is zero here.
    const uint8_t *A = hy < 0 ? R - s : R, *B = A + s;
    cands[n++] = {-1, hy - 1, A - 1, A, A, B};
    cands[n++] = {-1, hy + 1, B - 1, B, A, B};
    cands[n++] = {1, hy - 1, A, A + 1, A, B};
    cands[n++] = {1, hy + 1, B, B + 1, A, B};
    cands[n++] = {0, hy - 1, A, A, A, B};
    cands[n++] = {0, hy + 1, A, B, B, B};
  }
  uint32_t best = cost;
  for (int k = 0; k < n; k++) {
    const Cand &c = cands[k];
    const uint32_t v = h264f_enc_sad_avg4(src, c.a, c.b, c.c, c.d, s, w, h) +
                       vec_cost(lambda, dx + c.ox, dy + c.oy);
    if (v < best) {
      best = v;
      *ox = c.ox;
      *oy = c.oy;
    }
  }
  return best;
}

} // namespace

// *oy and *ox must be zero on entry. dy and dx are the whole-sample vector minus the prediction,
// in quarter samples, vertical first.
uint32_t h264f_me_refine_half_16x16(const uint8_t *ref, const uint8_t *src, int stride,
                                    uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_half(ref, src, stride, 16, 16, cost, oy, ox, dy, dx, lambda);
}

uint32_t h264f_me_refine_half_16x8(const uint8_t *ref, const uint8_t *src, int stride,
                                   uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_half(ref, src, stride, 16, 8, cost, oy, ox, dy, dx, lambda);
}

uint32_t h264f_me_refine_half_8x16(const uint8_t *ref, const uint8_t *src, int stride,
                                   uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_half(ref, src, stride, 8, 16, cost, oy, ox, dy, dx, lambda);
}

// *oy and *ox go in holding the half-sample result for the same block and come out unchanged when
// no quarter position costs less.
uint32_t h264f_me_refine_quarter_16x16(const uint8_t *ref, const uint8_t *src, int stride,
                                       uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_quarter(ref, src, stride, 16, 16, cost, oy, ox, dy, dx, lambda);
}

uint32_t h264f_me_refine_quarter_16x8(const uint8_t *ref, const uint8_t *src, int stride,
                                      uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_quarter(ref, src, stride, 16, 8, cost, oy, ox, dy, dx, lambda);
}

uint32_t h264f_me_refine_quarter_8x16(const uint8_t *ref, const uint8_t *src, int stride,
                                      uint32_t cost, int *oy, int *ox, int dy, int dx, int lambda)
{
  return refine_quarter(ref, src, stride, 8, 16, cost, oy, ox, dy, dx, lambda);
}

void h264f_me_sad_quadrants(const uint8_t *pred, const uint8_t *src, uint16_t out[4])
{
  h264f_enc_sad16x16(pred, 16, src, 16, out);
}

// Searches one reference for one macroblock, leaving the result in d and the prediction in rec_y
// and rec_c. luma, cb and cr point at the macroblock's own place in the reference, src has rows of
// 16 bytes, and px, py is the predicted vector in quarter samples.
void h264f_me_search(int32_t stride, int32_t chroma_stride, int32_t qp, int32_t lambda,
                     H264fEncRefDescriptor *d, int32_t x32, int32_t y32, const uint8_t *src,
                     const H264fMotion *slots, int32_t px, int32_t py, const uint8_t *luma,
                     const uint8_t *cb, const uint8_t *cr, uint8_t *rec_y, uint8_t *rec_c)
{
  (void)x32;
  (void)y32;
  // A block may start from 19 samples before the picture to 2 past its far edge. For x = 16 and
  // width 176, i runs from -35 to 162. The reference border has to cover these blocks.
  const int imin = -d->x - 19, imax = d->width - d->x + 2;
  const int jmin = -d->y - 19, jmax = d->height - d->y + 2;
  // Room for the five starting points and four more per round of the cross search. The 32 must
  // follow the loop limit below, as eval does not check the bound.
  Record rec[5 + 4 * 32];
  int nrec = 0;
  auto eval = [&](int i, int j) -> uint32_t {
    Record &r = rec[nrec++];
    r.i = static_cast<int16_t>(i);
    r.j = static_cast<int16_t>(j);
    r.vcost = vec_cost(lambda, 4 * i - px, 4 * j - py);
    const uint32_t sad = h264f_enc_sad16x16(luma + j * stride + i, stride, src, 16, r.sad);
    return sad + r.vcost;
  };
  auto inside = [&](int i, int j) { return i >= imin && i <= imax && j >= jmin && j <= jmax; };

  int bi = 0, bj = 0;
  // The zero vector goes first, so record 0 is known to hold its quadrant SADs, and later
  // candidates must beat it strictly.
  uint32_t best = eval(0, 0);
  const uint16_t *zero_sad = rec[0].sad;
  int pos[4][2];
  for (int k = 0; k < 4; k++) {
    // Rounds quarter samples to whole ones: 5 becomes 1, 6 becomes 2 and -3 becomes -1.
    int i = (slots[k].mv_x + 2) >> 2, j = (slots[k].mv_y + 2) >> 2;
    // Slots come clamped to the limits; keep the block readable whatever they hold.
    i = h264f_clip3(imin, imax, i);
    j = h264f_clip3(jmin, jmax, j);
    pos[k][0] = i;
    pos[k][1] = j;
    const uint32_t c = eval(i, j);
    if (c < best) {
      best = c;
      bi = i;
      bj = j;
    }
  }
  // True when the slots are the four direct neighbours of zero, in this order. Zero has then been
  // compared with a full cross of step 1 already.
  const bool cross = pos[0][0] == 0 && pos[0][1] == -1 && pos[1][0] == 0 && pos[1][1] == 1 &&
                     pos[2][0] == -1 && pos[2][1] == 0 && pos[3][0] == 1 && pos[3][1] == 0;
  if (cross && bi == 0 && bj == 0) {
    // The worst quadrant decides, so a change in one corner is not hidden by three still ones.
    uint16_t m = zero_sad[0];
    for (int q = 1; q < 4; q++)
      if (zero_sad[q] > m)
        m = zero_sad[q];
    if (m < h264f_enc_static_threshold[qp]) {
      d->mode = 0;
      d->mv0_x = d->mv0_y = d->mv1_x = d->mv1_y = 0;
      d->cost = best;
      std::memcpy(d->sad8x8, zero_sad, sizeof(d->sad8x8));
      h264f_luma_interp_16x16(stride, 0, luma, rec_y);
      h264f_chroma_interp_8x8(0, 0, chroma_stride, cb, cr, rec_c);
      return;
    }
  }

  // The first step grows with the distance from the best start to the prediction: up to 2 samples
  // gives 1, up to 4 gives 2, up to 8 gives 4. With px = 20, bi = 1 and qy = 0, qx is 16 and q is
  // 256, so the step is 2.
  const int qx = px - 4 * bi, qy = py - 4 * bj;
  const int q = qx * qx + qy * qy;
  int step = q <= 64 ? 1 : (q <= 256 ? 2 : (q <= 1024 ? 4 : 8));
  for (int it = 0; it < 32; it++) {
    // The centre is frozen for the round, so the four points stay around it although bi and bj may
    // move meanwhile.
    const int ci = bi, cj = bj;
    const int around[4][2] = {{ci, cj - step}, {ci, cj + step}, {ci - step, cj}, {ci + step, cj}};
    bool improved = false;
    for (const auto &p : around) {
      if (!inside(p[0], p[1]))
        continue;
      const uint32_t c = eval(p[0], p[1]);
      if (c < best) {
        best = c;
        bi = p[0];
        bj = p[1];
        improved = true;
      }
    }
    // A round with a gain keeps its step, one without halves it, and failing at step 1 ends the
    // search.
    if (!improved) {
      if (step == 1)
        break;
      step >>= 1;
    }
  }

  // Partitions from the visited positions.
  uint32_t vt = 1000000, vb = 1000000, vl = 1000000, vr = 1000000;
  int rt = 0, rb = 0, rl = 0, rr = 0;
  for (int k = 0; k < nrec; k++) {
    const Record &r = rec[k];
    // Each half pays the full vector cost. Quadrants 100, 120, 300, 80 with vcost 10 give top 230,
    // bottom 390, left 410 and right 210.
    const uint32_t t = r.sad[0] + r.sad[1] + r.vcost, b = r.sad[2] + r.sad[3] + r.vcost;
    const uint32_t l = r.sad[0] + r.sad[2] + r.vcost, rt_ = r.sad[1] + r.sad[3] + r.vcost;
    if (t < vt) {
      vt = t;
      rt = k;
    }
    if (b < vb) {
      vb = b;
      rb = k;
    }
    if (l < vl) {
      vl = l;
      rl = k;
    }
    if (rt_ < vr) {
      vr = rt_;
      rr = k;
    }
  }

  struct Part {
    int i, j, ox, oy;
    uint32_t cost;
  };
  auto at = [&](int i, int j, int row, int col) { return luma + (j + row) * stride + i + col; };
  Part p16 = {bi, bj, 0, 0, 0};
  p16.cost = h264f_me_refine_half_16x16(at(bi, bj, 0, 0), src, stride, best, &p16.oy, &p16.ox,
                                        4 * bj - py, 4 * bi - px, lambda);
  Part top = {rec[rt].i, rec[rt].j, 0, 0, 0}, bottom = {rec[rb].i, rec[rb].j, 0, 0, 0};
  Part left = {rec[rl].i, rec[rl].j, 0, 0, 0}, right = {rec[rr].i, rec[rr].j, 0, 0, 0};
  top.cost = h264f_me_refine_half_16x8(at(top.i, top.j, 0, 0), src, stride, vt, &top.oy, &top.ox,
                                       4 * top.j - py, 4 * top.i - px, lambda);
  // The lower half starts 8 rows down in both blocks: by the picture stride in the reference, by
  // 16 in the packed source.
  bottom.cost =
      h264f_me_refine_half_16x8(at(bottom.i, bottom.j, 8, 0), src + 8 * 16, stride, vb, &bottom.oy,
                                &bottom.ox, 4 * bottom.j - py, 4 * bottom.i - px, lambda);
  left.cost = h264f_me_refine_half_8x16(at(left.i, left.j, 0, 0), src, stride, vl, &left.oy,
                                        &left.ox, 4 * left.j - py, 4 * left.i - px, lambda);
  right.cost = h264f_me_refine_half_8x16(at(right.i, right.j, 0, 8), src + 8, stride, vr, &right.oy,
                                         &right.ox, 4 * right.j - py, 4 * right.i - px, lambda);
  int mode = 0;
  uint32_t best_type = p16.cost;
  // The sums hold two vector costs, so they compare directly with the 16x16 cost, and ties stay
  // with the larger shape. Choosing on half-sample costs means the quarter pass runs just for the
  // winner.
  if (top.cost + bottom.cost < best_type) {
    mode = 1;
    best_type = top.cost + bottom.cost;
  }
  if (left.cost + right.cost < best_type)
    mode = 2;

  Part parts[2];
  Block blocks[2];
  int nparts = 1;
  if (mode == 0) {
    parts[0] = p16;
    blocks[0] = {0, 0, 16, 16};
  } else if (mode == 1) {
    parts[0] = top;
    parts[1] = bottom;
    blocks[0] = {0, 0, 16, 8};
    blocks[1] = {8, 0, 16, 8};
    nparts = 2;
  } else {
    parts[0] = left;
    parts[1] = right;
    blocks[0] = {0, 0, 8, 16};
    blocks[1] = {0, 8, 8, 16};
    nparts = 2;
  }
  int mv[2][2];
  for (int k = 0; k < nparts; k++) {
    Part &pt = parts[k];
    const Block &bl = blocks[k];
    // The returned cost is dropped, since the final cost is measured on the exact prediction.
    refine_quarter(at(pt.i, pt.j, bl.row, bl.col), src + bl.row * 16 + bl.col, stride, bl.w, bl.h,
                   pt.cost, &pt.oy, &pt.ox, 4 * pt.j - py, 4 * pt.i - px, lambda);
    mv[k][0] = 4 * pt.i + pt.ox;
    mv[k][1] = 4 * pt.j + pt.oy;
  }
  // An undivided macroblock reports its vector twice, so both pairs in d are set.
  if (nparts == 1) {
    mv[1][0] = mv[0][0];
    mv[1][1] = mv[0][1];
  }
  uint32_t vcosts = 0;
  for (int k = 0; k < nparts; k++) {
    const Block &bl = blocks[k];
    const int vx = mv[k][0], vy = mv[k][1];
    // The shift rounds down and the mask keeps a positive remainder: vx = -3 reads from sample -1
    // at fraction 1, that is -1 + 1/4.
    const uint8_t *ls = luma + (bl.row + (vy >> 2)) * stride + bl.col + (vx >> 2);
    const uint32_t frac = static_cast<uint32_t>((vx & 3) + 4 * (vy & 3));
    uint8_t *ly = rec_y + bl.row * 16 + bl.col;
    // Chroma has half the resolution, so the same vector counts in eighths: vx = -3 gives column
    // -1 and fraction 5.
    const int crow = bl.row / 2 + (vy >> 3), ccol = bl.col / 2 + (vx >> 3);
    const uint8_t *scb = cb + crow * chroma_stride + ccol, *scr = cr + crow * chroma_stride + ccol;
    uint8_t *lc = rec_c + (bl.row / 2) * 16 + bl.col / 2;
    if (bl.w == 16 && bl.h == 16) {
      h264f_luma_interp_16x16(stride, frac, ls, ly);
      h264f_chroma_interp_8x8(vx & 7, vy & 7, chroma_stride, scb, scr, lc);
    } else if (bl.w == 16) {
      h264f_luma_interp_16x8(stride, frac, ls, ly);
      h264f_chroma_interp_8x4(vx & 7, vy & 7, chroma_stride, scb, scr, lc);
    } else {
      h264f_luma_interp_8x16(stride, frac, ls, ly);
      h264f_chroma_interp_4x8(vx & 7, vy & 7, chroma_stride, scb, scr, lc);
    }
    vcosts += vec_cost(lambda, vx - px, vy - py);
  }
  h264f_me_sad_quadrants(rec_y, src, d->sad8x8);
  d->cost = d->sad8x8[0] + d->sad8x8[1] + d->sad8x8[2] + d->sad8x8[3] + vcosts;
  d->mode = mode;
  d->mv0_x = mv[0][0];
  d->mv0_y = mv[0][1];
  d->mv1_x = mv[1][0];
  d->mv1_y = mv[1][1];
}

uint32_t h264f_enc_motion_search(int32_t luma_stride, H264fEncRefDescriptor *ref, int32_t qp,
                                 H264fMotion *first, H264fMotion *second, int32_t *type,
                                 uint32_t predicted, const H264fMotion *slots, const uint8_t *src_y,
                                 uint8_t *rec_y, uint8_t *rec_c)
{
  const H264fPicture *pic = ref->ref_picture;
  // The plane pointers lie 32 luma rows and columns before the picture's first sample, and 16 for
  // chroma.
  const int x32 = ref->x + 32, y32 = ref->y + 32;
  const uint8_t *luma = pic->y + y32 * luma_stride + x32;
  const int cs = pic->chroma_stride;
  const uint8_t *cb = pic->cb + (y32 >> 1) * cs + (x32 >> 1);
  const uint8_t *cr = pic->cr + (y32 >> 1) * cs + (x32 >> 1);
  h264f_me_search(luma_stride, cs, qp, ref->lambda, ref, x32, y32, src_y, slots,
                  h264f_mv_word_x(predicted), h264f_mv_word_y(predicted), luma, cb, cr, rec_y,
                  rec_c);
  // The initialisers below give the vertical component first, so they depend on the field order of
  // H264fMotion.
  const int8_t r = static_cast<int8_t>(ref->ref_idx);
  *first = {static_cast<int16_t>(ref->mv0_y), static_cast<int16_t>(ref->mv0_x), r};
  *second = {static_cast<int16_t>(ref->mv1_y), static_cast<int16_t>(ref->mv1_x), r};
  *type = ref->mode;
  return ref->cost;
}
