// Motion search against the previous reconstruction and the motion-compensated prediction
// of a macroblock. Sub-sample values are rounded averages of the full-sample plane and the
// two half-sample planes; the centre half sample is never needed.
#include "olv_internal.h"

#include "h264f_common.h"
#include "h264f_interp.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

// Sample planes as the search and the prediction read them: picture columns as they are,
// rows relative to the macroblock's top. picF is the full-sample plane for the 6-tap filter.
struct Planes {
  const uint8_t *f;
  const uint8_t *h;
  const uint8_t *v;
  int stride;
  const uint8_t *picF;
  int picStride;
};

// The reference planes at the macroblock's row, read in place: every position the search
// bounds admit, with its half- and quarter-sample neighbours, lies within the planes'
// borders.
void reference_at_row(const OLV_EncState *s, OLV_MbRowInfo *ri, int y)
{
  const long row = static_cast<long>(y) * s->lumaStride;
  ri->refF = s->refF + s->lumaOrigin + row;
  ri->refH = s->refH + s->lumaOrigin + row;
  ri->refV = s->refV + s->lumaOrigin + row;
  const long chromaRow = static_cast<long>(y / 2) * s->chromaStride;
  ri->refCb = olv_cb(s, s->refF) + chromaRow;
  ri->refCr = olv_cr(s, s->refF) + chromaRow;
  ri->refStride = s->lumaStride;
  ri->refChromaStride = s->chromaStride;
}

// The rows a search reads run across three planes at the picture's stride, too many
// streams for the hardware to follow: the columns a few macroblocks ahead start on their
// way now. One line a row each macroblock covers every line, as 16 columns < 64 bytes.
void prefetch_ahead(const OLV_MbRowInfo *ri, int x)
{
  const long S = ri->refStride, CS = ri->refChromaStride;
  const int ahead = x + 80;
  for (const uint8_t *plane : {ri->refF, ri->refH, ri->refV}) {
    const uint8_t *at = plane - 8 * S + ahead;
    for (int r = 0; r < 32; r++, at += S)
      _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
  }
  for (const uint8_t *plane : {ri->refCb, ri->refCr}) {
    const uint8_t *at = plane - 4 * CS + ahead / 2;
    for (int r = 0; r < 16; r++, at += CS)
      _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
  }
}

Planes reference_planes(const OLV_MbRowInfo *ri)
{
  return Planes{ri->refF, ri->refH, ri->refV, ri->refStride, ri->refF, ri->refStride};
}

// The one or two planes whose (rounded average of) samples give the block at picture
// position (px, py) with quarter-sample vector mv: 1 for one plane, 2 for two, 0 when the
// position needs the centre half sample.
int sub_sources(const Planes &p, int px, int py, uint32_t mv, const uint8_t **a, const uint8_t **b)
{
  const int x = olv_mv_x(mv), y = olv_mv_y(mv);
  const int ix = px + (x >> 2), iy = py + (y >> 2);
  const int st = p.stride;
  const long off = static_cast<long>(iy) * st + ix;
  const uint8_t *F = p.f + off, *H = p.h + off, *V = p.v + off;
  *b = nullptr;
  switch ((x & 3) + 4 * (y & 3)) {
  case 0:
    *a = F;
    return 1;
  case 2:
    *a = H;
    return 1;
  case 8:
    *a = V;
    return 1;
  case 1:
    *a = F;
    *b = H;
    return 2;
  case 3:
    *a = F + 1;
    *b = H;
    return 2;
  case 4:
    *a = F;
    *b = V;
    return 2;
  case 5:
    *a = H;
    *b = V;
    return 2;
  case 7:
    *a = H;
    *b = V + 1;
    return 2;
  case 12:
    *a = V;
    *b = F + st;
    return 2;
  case 13:
    *a = V;
    *b = H + st;
    return 2;
  case 15:
    *a = V + 1;
    *b = H + st;
    return 2;
  default:
    *a = F;
    return 0;
  }
}

// Prediction of a w x h block at picture position (px, py) with quarter-sample vector mv.
void predict_block(const Planes &p, int px, int py, uint32_t mv, int w, int h, uint8_t *dst,
                   int dstStride)
{
  const uint8_t *a, *b;
  const int st = p.stride;
  switch (sub_sources(p, px, py, mv, &a, &b)) {
  case 2:
    olv_average(dst, dstStride, a, b, st, w, h);
    return;
  case 1:
    for (int r = 0; r < h; r++)
      std::memcpy(dst + r * dstStride, a + r * st, static_cast<size_t>(w));
    return;
  default:
    // Needs the centre half sample: never produced by the search; use the 6-tap kernel.
    {
      const int x = olv_mv_x(mv), y = olv_mv_y(mv);
      const uint8_t *F = p.picF + static_cast<long>(py + (y >> 2)) * p.picStride + px + (x >> 2);
      h264f_luma_interp_c(p.picStride, static_cast<uint32_t>((x & 3) + 4 * (y & 3)), F, dst,
                          dstStride, w, h);
    }
    return;
  }
}

// Bit length of v (0 for 0) without a branch: floor(log2(2v + 1)).
inline int bit_length(uint32_t v)
{
  return 31 - __builtin_clz(2 * v + 1);
}

// The two signed Exp-Golomb lengths of the differences times lambda / 1024; the same as
// ((130 - 2 (lz(|dx|) + lz(|dy|))) lambda) >> 10 with lz(0) = 32.
inline uint16_t vec_cost(int dx, int dy, int lambda)
{
  const int bits = 2 + 2 * (bit_length(static_cast<uint32_t>(std::abs(dx))) +
                            bit_length(static_cast<uint32_t>(std::abs(dy))));
  return static_cast<uint16_t>((bits * lambda) >> 10);
}

// A full-sample position the search evaluated: its quadrant SADs, its vector cost, and its
// SAD and cost (SAD plus vector cost) held at 65535; the descent revisits most positions.
struct FullPosition {
  uint16_t quad[4];
  uint16_t mvc;
  uint16_t sad;
  uint16_t cost;
};

struct HalfPosition {
  uint16_t quad[4];
  uint16_t mvc;
};

struct Search {
  OLV_EncState *s;
  OLV_MbRowInfo *ri;
  OLV_MbCtx *ctx;
  const OLV_Tables *t;
  Planes p;
  int px, py;
  int predX, predY; // 16x16 predictor, quarter samples
  int lambda;
  int traceCount;
  OLV_QuadrantsFn sadQuads;
  OLV_AvgQuadrantsFn sadAvgQuads;
  // The full-sample plane at the macroblock's top-left sample, then the same for the F, H
  // and V planes by number.
  const uint8_t *f0;
  const uint8_t *at[3];
  // Positions evaluated for this macroblock, by row (y -8..7), bit x + 32 (x -32..31): the
  // bounds and the clamped candidates keep every position inside.
  uint64_t seen[16];
  // The half-sample positions the half-sample steps tried: those right of a full-sample
  // position (from the H plane) and those below one (from the V plane), by that position
  // as above, each with its quadrant SADs and vector cost. The partitions' steps mostly
  // try the positions the 16x16 step tried. The three bitmaps sit together: cleared for
  // every macroblock, they are a few cache lines instead of three far apart.
  uint64_t rightSeen[16], belowSeen[16];
  FullPosition full[16][64];
  HalfPosition right[16][64], below[16][64];
  // Per partition (upper, lower, left, right), the smallest cost of the trace entries so far
  // and the first entry that has it.
  uint32_t partCost[4];
  int partEntry[4];
};

// The three bitmaps of positions tried, cleared with vector stores: the string store GCC
// makes of a memset of this size took a sixth of the search's own time.
inline void clear_bitmaps(Search &S)
{
  const __m128i z = _mm_setzero_si128();
  for (uint64_t *m : {S.seen, S.rightSeen, S.belowSeen})
    for (int i = 0; i < 16; i += 2)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(m + i), z);
}

// Evaluates full-sample position (mx, my) and appends it to the trace. Its SADs and costs
// are computed on the first visit only; a revisit's partition costs equal the first
// visit's, so only the first can be a partition's strictly smaller minimum.
inline __attribute__((always_inline)) const FullPosition &eval_full(Search &S, int mx, int my)
{
  FullPosition &pos = S.full[my + 8][mx + 32];
  uint64_t &row = S.seen[my + 8];
  const uint64_t bit = uint64_t{1} << (mx + 32);
  const int n = S.traceCount;
  if (!(row & bit)) {
    row |= bit;
    const long st = S.p.stride;
    S.sadQuads(S.ctx->srcMb, 16, S.f0 + my * st + mx, static_cast<int>(st), pos.quad);
    const uint32_t mvc = vec_cost(4 * mx - S.predX, 4 * my - S.predY, S.lambda);
    const uint32_t tl = pos.quad[0], tr = pos.quad[1], bl = pos.quad[2], br = pos.quad[3];
    const uint32_t sad = tl + tr + bl + br, cost = sad + mvc;
    pos.mvc = static_cast<uint16_t>(mvc);
    pos.sad = static_cast<uint16_t>(sad > 65535 ? 65535 : sad);
    pos.cost = static_cast<uint16_t>(cost > 65535 ? 65535 : cost);
    if (n < OLV_TRACE_CAPACITY) {
      const uint32_t c[4] = {tl + tr + mvc, bl + br + mvc, tl + bl + mvc, tr + br + mvc};
      for (int k = 0; k < 4; k++)
        if (c[k] < S.partCost[k]) {
          S.partCost[k] = c[k];
          S.partEntry[k] = n;
        }
    }
  }
  if (n < OLV_TRACE_CAPACITY) {
    OLV_TraceEntry &e = S.ri->trace[n];
    std::memcpy(e.sad, pos.quad, sizeof e.sad);
    e.mv = olv_mv(mx, my);
    S.ri->traceCost[n] = pos.mvc;
  }
  S.traceCount = n + 1;
  return pos;
}

bool admissible(const OLV_SearchBounds &b, int mx, int my)
{
  return b.left < mx && mx <= b.right && b.top < my && my <= b.bottom;
}

// Per fractional position (x & 3) + 4 (y & 3), the sources sub_sources picks: how many (0
// for the centre half-sample positions), then for each its plane (0 F, 1 H, 2 V) and its
// column and row step.
struct SubSource {
  uint8_t n, a, ax, ay, b, bx, by;
};
constexpr SubSource kSubSources[16] = {
    {1, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 1, 0, 0}, {1, 1, 0, 0, 0, 0, 0}, {2, 0, 1, 0, 1, 0, 0},
    {2, 0, 0, 0, 2, 0, 0}, {2, 1, 0, 0, 2, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {2, 1, 0, 0, 2, 1, 0},
    {1, 2, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
    {2, 2, 0, 0, 0, 0, 1}, {2, 2, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0}, {2, 2, 1, 0, 1, 0, 1}};

// Quadrant SADs at a position that needs the centre half sample (the search never asks).
__attribute__((noinline, cold)) void centre_sub_quads(const Search &S, uint32_t mv, uint16_t *q)
{
  uint8_t pred[256];
  predict_block(S.p, S.px, S.py, mv, 16, 16, pred, 16);
  S.sadQuads(S.ctx->srcMb, 16, pred, 16, q);
}

// Quadrant SADs of the whole macroblock at sub-sample vector mv into q.
inline void compute_sub_quads(const Search &S, uint32_t mv, uint16_t *q)
{
  const int x = olv_mv_x(mv), y = olv_mv_y(mv);
  const SubSource &d = kSubSources[(x & 3) + 4 * (y & 3)];
  const long st = S.p.stride;
  const long off = (y >> 2) * st + (x >> 2);
  const uint8_t *a = S.at[d.a] + off + d.ax + d.ay * st;
  if (d.n == 2)
    S.sadAvgQuads(S.ctx->srcMb, 16, a, S.at[d.b] + off + d.bx + d.by * st, S.p.stride, q);
  else if (d.n == 1)
    S.sadQuads(S.ctx->srcMb, 16, a, S.p.stride, q);
  else
    centre_sub_quads(S, mv, q);
}

// The SAD of the partition at (ox, oy) of size w x h from the macroblock's four 8x8 SADs.
template <int w, int h> inline uint32_t partition_sad(const uint16_t *q, int ox, int oy)
{
  if constexpr (w == 16 && h == 16)
    return static_cast<uint32_t>(q[0]) + q[1] + q[2] + q[3];
  else if constexpr (w == 16)
    return oy ? static_cast<uint32_t>(q[2]) + q[3] : static_cast<uint32_t>(q[0]) + q[1];
  else
    return ox ? static_cast<uint32_t>(q[1]) + q[3] : static_cast<uint32_t>(q[0]) + q[2];
}

// Cost of a quarter-sample vector for the partition at (ox, oy) of size w x h (the whole
// macroblock or one of its halves).
template <int w, int h>
inline uint16_t eval_sub(Search &S, uint32_t mv, int ox, int oy, uint16_t *sadOut)
{
  uint16_t q[4];
  compute_sub_quads(S, mv, q);
  const uint32_t mvc = vec_cost(olv_mv_x(mv) - S.predX, olv_mv_y(mv) - S.predY, S.lambda);
  const uint32_t sad = partition_sad<w, h>(q, ox, oy);
  const uint32_t cost = sad + mvc;
  *sadOut = static_cast<uint16_t>(sad > 65535 ? 65535 : sad);
  return static_cast<uint16_t>(cost > 65535 ? 65535 : cost);
}

// The half-sample position right of (kBelow: below) full-sample position (x, y); qx, qy
// is its vector in quarter samples.
template <bool kBelow>
inline const HalfPosition &half_position(Search &S, int x, int y, int qx, int qy)
{
  HalfPosition &pos = kBelow ? S.below[y + 8][x + 32] : S.right[y + 8][x + 32];
  uint64_t &row = kBelow ? S.belowSeen[y + 8] : S.rightSeen[y + 8];
  const uint64_t bit = uint64_t{1} << (x + 32);
  if (!(row & bit)) {
    row |= bit;
    const long st = S.p.stride;
    S.sadQuads(S.ctx->srcMb, 16, S.at[kBelow ? 2 : 1] + y * st + x, static_cast<int>(st), pos.quad);
    pos.mvc = vec_cost(qx - S.predX, qy - S.predY, S.lambda);
  }
  return pos;
}

// One candidate of the half-sample step for the partition at (ox, oy) of size w x h: the
// record takes it when it costs strictly less than the best so far.
template <int w, int h>
inline void half_candidate(const HalfPosition &pos, uint32_t mv, int ox, int oy, uint16_t *best,
                           OLV_MotionResult *r)
{
  const uint16_t *q = pos.quad;
  const uint32_t sad = partition_sad<w, h>(q, ox, oy);
  const uint32_t cost = sad + pos.mvc;
  const uint16_t c = static_cast<uint16_t>(cost > 65535 ? 65535 : cost);
  if (c < *best) {
    *best = c;
    r->mv = mv;
    r->cost = c;
    r->sad = static_cast<uint16_t>(sad > 65535 ? 65535 : sad);
  }
}

// The half-sample step of a record at a full-sample position: left, up, right, down, each
// half a sample away. The search's bounds keep (x - 1, y - 1) inside the grids.
template <int w, int h> void half_refine(Search &S, OLV_MotionResult *r, int ox, int oy)
{
  const int qx = olv_mv_x(r->mv), qy = olv_mv_y(r->mv);
  const int x = qx >> 2, y = qy >> 2;
  uint16_t best = r->cost;
  half_candidate<w, h>(half_position<false>(S, x - 1, y, qx - 2, qy), olv_mv(qx - 2, qy), ox, oy,
                       &best, r);
  half_candidate<w, h>(half_position<true>(S, x, y - 1, qx, qy - 2), olv_mv(qx, qy - 2), ox, oy,
                       &best, r);
  half_candidate<w, h>(half_position<false>(S, x, y, qx + 2, qy), olv_mv(qx + 2, qy), ox, oy, &best,
                       r);
  half_candidate<w, h>(half_position<true>(S, x, y, qx, qy + 2), olv_mv(qx, qy + 2), ox, oy, &best,
                       r);
}

template <int w, int h> void quarter_refine(Search &S, OLV_MotionResult *r, int ox, int oy)
{
  const int x = olv_mv_x(r->mv), y = olv_mv_y(r->mv);
  const int fx = x & 3, fy = y & 3;
  uint16_t best = r->cost;
  uint32_t bestMv = r->mv;
  auto tryStep = [&](int dx, int dy) {
    const uint32_t mv = olv_mv(x + dx, y + dy);
    uint16_t sad;
    const uint16_t c = eval_sub<w, h>(S, mv, ox, oy, &sad);
    if (c < best) {
      best = c;
      bestMv = mv;
      return true;
    }
    return false;
  };
  if (fx == 0 && fy == 0) {
    static const int kDir[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    int won = -1;
    for (int k = 0; k < 4; k++)
      if (tryStep(kDir[k][0], kDir[k][1]))
        won = k;
    if (won < 0)
      return;
    static const int kDiag[4][2][2] = {
        {{-1, -1}, {1, -1}}, {{-1, -1}, {-1, 1}}, {{1, -1}, {1, 1}}, {{-1, 1}, {1, 1}}};
    for (int k = 0; k < 2; k++)
      tryStep(kDiag[won][k][0], kDiag[won][k][1]);
  } else if (fx == 0 && fy == 2) {
    static const int kC[6][2] = {{0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (const auto &c : kC)
      tryStep(c[0], c[1]);
  } else if (fx == 2 && fy == 0) {
    static const int kC[6][2] = {{-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (const auto &c : kC)
      tryStep(c[0], c[1]);
  } else {
    return;
  }
  r->mv = bestMv;
  r->cost = best;
}

int clampi(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// Candidates: predictor, left, above, above-right, temporal, zero; the best of them in
// record 0.
void OLV_EvaluatePredictors(Search &S, const OLV_SearchBounds &b, OLV_MotionResult *res)
{
  const OLV_EncState *s = S.s;
  const OLV_MbCtx *ctx = S.ctx;
  const int x = ctx->mbX, y = ctx->mbY;
  const int idx = ctx->mbIndex, per = ctx->mbsPerRow;
  const bool lastCol = x + 16 >= s->paddedWidth;
  uint32_t cands[6];
  int nc = 0;
  const int c1x = clampi(S.predX / 4, b.left + 1, b.right);
  const uint32_t c1 = olv_mv(c1x, S.predY / 4);
  cands[nc++] = c1;
  uint32_t leftV = 0, aboveV = 0, arV = 0;
  if (x != 0) {
    const uint32_t v = static_cast<uint32_t>(s->mvStore[idx - 1]);
    leftV = olv_mv(clampi(olv_mv_x(v), b.left + 1, b.right), olv_mv_y(v));
    if (v != c1)
      cands[nc++] = leftV;
  }
  if (y != 0) {
    aboveV = static_cast<uint32_t>(s->mvStore[idx - per]);
    if (aboveV != c1 && aboveV != leftV)
      cands[nc++] = aboveV;
    if (!lastCol) {
      const uint32_t v = static_cast<uint32_t>(s->mvStore[idx - per + 1]);
      arV = olv_mv(clampi(olv_mv_x(v), b.left + 1, b.right), olv_mv_y(v));
      if (v != c1 && v != leftV && v != aboveV)
        cands[nc++] = arV;
    }
  }
  if (s->frameCount >= 2) {
    const uint32_t v = static_cast<uint32_t>(s->mvStore[idx]);
    if (v != c1 && v != leftV && v != aboveV && v != arV)
      cands[nc++] = v;
  }
  bool zeroSeen = false;
  for (int k = 0; k < nc; k++)
    zeroSeen = zeroSeen || cands[k] == 0;
  if (!zeroSeen)
    cands[nc++] = 0;
  uint16_t bestCost = 0xffff;
  for (int k = 0; k < nc; k++) {
    // Stored vectors all lie in the vertical range; keep every read in the borders anyway.
    const int mx = clampi(olv_mv_x(cands[k]), b.left + 1, b.right);
    const int my = clampi(olv_mv_y(cands[k]), b.top + 1, b.bottom);
    const FullPosition &pos = eval_full(S, mx, my);
    if (k == 0 || pos.cost < bestCost) {
      bestCost = pos.cost;
      res[0].mv = olv_mv(mx, my);
      res[0].cost = pos.cost;
      res[0].sad = pos.sad;
    }
  }
}

struct CrossResult {
  bool any;
  uint32_t min;
  int x, y;
};

// The four full-sample neighbours of (cx, cy), left, up, right, down, those inside the
// bounds; record 0 keeps the best position seen. Away from the ends of the range the whole
// cross lies inside, which one test of the centre shows.
CrossResult OLV_SadCross16x16(Search &S, const OLV_SearchBounds &b, OLV_MotionResult *res, int cx,
                              int cy)
{
  static const int kN[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
  CrossResult out = {false, 0xffff, cx, cy};
  const bool inside = b.left < cx - 1 && cx < b.right && b.top < cy - 1 && cy < b.bottom;
  for (const auto &n : kN) {
    const int mx = cx + n[0], my = cy + n[1];
    if (!inside && !admissible(b, mx, my))
      continue;
    const FullPosition &pos = eval_full(S, mx, my);
    const uint16_t c = pos.cost;
    out.any = true;
    if (c < out.min) {
      out.min = c;
      out.x = mx;
      out.y = my;
    }
    if (c < res[0].cost) {
      res[0].mv = olv_mv(mx, my);
      res[0].cost = c;
      res[0].sad = pos.sad;
    }
  }
  return out;
}

// The best trace entry of each partition (upper, lower, left, right) into records 1 to 4:
// for each the first entry of the smallest cost, starting from 0xffff with entry 0.
void OLV_BestPartitionsFromTrace(OLV_MotionResult *res, const OLV_MbRowInfo *ri, const Search &S)
{
  // The scan of the trace in order, kept as the entries were appended.
  const uint32_t *pc = S.partCost;
  const int *pe = S.partEntry;
  for (int k = 0; k < 4; k++) {
    const OLV_TraceEntry &e = ri->trace[pe[k]];
    OLV_MotionResult &r = res[1 + k];
    r.mv = olv_mv(4 * olv_mv_x(e.mv), 4 * olv_mv_y(e.mv));
    r.cost = static_cast<uint16_t>(pc[k] > 65535 ? 65535 : pc[k]);
    r.sad = static_cast<uint16_t>(r.cost - ri->traceCost[pe[k]]);
    r.refIdx = 0;
  }
}

void OLV_HalfSampleRefine16x16(Search &S, OLV_MotionResult *r)
{
  half_refine<16, 16>(S, r, 0, 0);
}

void OLV_HalfSampleRefine16x8(Search &S, OLV_MotionResult *r, int oy)
{
  half_refine<16, 8>(S, r, 0, oy);
}

void OLV_HalfSampleRefine8x16(Search &S, OLV_MotionResult *r, int ox)
{
  half_refine<8, 16>(S, r, ox, 0);
}

void OLV_QuarterSampleRefine16x16(Search &S, OLV_MotionResult *r)
{
  quarter_refine<16, 16>(S, r, 0, 0);
}

void OLV_QuarterSampleRefine16x8(Search &S, OLV_MotionResult *r, int oy)
{
  quarter_refine<16, 8>(S, r, 0, oy);
}

void OLV_QuarterSampleRefine8x16(Search &S, OLV_MotionResult *r, int ox)
{
  quarter_refine<8, 16>(S, r, ox, 0);
}

long above_offset(const OLV_MbRowInfo *ri, int y)
{
  return ((y / 16) & 1) ? -static_cast<long>(ri->rowLength) : static_cast<long>(ri->rowLength);
}

// The whole search with reference index 0: predictor, candidates, descent, half-sample
// steps, partitions and the quarter-sample step of the chosen partitioning.
void OLV_InterSearch(OLV_EncState *s, OLV_MbRowInfo *ri, OLV_MbCtx *ctx, const OLV_Tables *t)
{
  Search S;
  S.s = s;
  S.ri = ri;
  S.ctx = ctx;
  S.t = t;
  reference_at_row(s, ri, ctx->mbY);
  prefetch_ahead(ri, ctx->mbX);
  S.p = reference_planes(ri);
  S.px = ctx->mbX;
  S.py = 0;
  S.predX = S.predY = 0;
  S.lambda = ctx->lambdaSqrt;
  S.traceCount = 0;
  clear_bitmaps(S);
  S.f0 = S.p.f + S.px;
  S.at[0] = S.f0;
  S.at[1] = S.p.h + S.px;
  S.at[2] = S.p.v + S.px;
  for (int p = 0; p < 4; p++) {
    S.partCost[p] = 0xffff;
    S.partEntry[p] = 0;
  }
  OLV_QuadrantKernels(&S.sadQuads, &S.sadAvgQuads);
  const int x = ctx->mbX, y = ctx->mbY;
  const int W = s->paddedWidth, H = s->paddedHeight;
  OLV_SearchBounds &b = ri->bounds;
  b.left = static_cast<int16_t>(x > 16 ? -32 : -x - 16);
  b.right = static_cast<int16_t>(31 < W - 1 - x ? 31 : W - 1 - x);
  b.top = -8;
  b.bottom = static_cast<int16_t>(7 < H - 1 - y ? 7 : H - 1 - y);
  uint32_t pred = 0, pskip = 0;
  OLV_PredictMv16x16(ri->current, &pred, &pskip, 0, ctx->availability, t->mvPredTable,
                     above_offset(ri, y));
  ri->predictors[0][0] = pred;
  ri->predictors[0][1] = 0;
  ri->pskipMv = pskip;
  S.predX = olv_mv_x(pred);
  S.predY = olv_mv_y(pred);

  OLV_MotionResult *res = ctx->motion;
  const int idx = ctx->mbIndex;
  OLV_EvaluatePredictors(S, b, res);
  // Small-diamond descent.
  int cx = olv_mv_x(res[0].mv), cy = olv_mv_y(res[0].mv);
  int prevX = cx, prevY = cy;
  uint32_t prevMin = res[0].cost;
  for (int it = 0; it < 32; it++) {
    const CrossResult n = OLV_SadCross16x16(S, b, res, cx, cy);
    if (!n.any || (n.x == prevX && n.y == prevY) || n.min > prevMin + 1024)
      break;
    prevMin = n.min;
    prevX = cx;
    prevY = cy;
    cx = n.x;
    cy = n.y;
  }
  s->mvStore[idx] = static_cast<int32_t>(res[0].mv);
  if (S.traceCount > OLV_TRACE_CAPACITY)
    olv_log("Warning: Search Trace overflowed\r\n");
  res[0].mv = olv_mv(4 * olv_mv_x(res[0].mv), 4 * olv_mv_y(res[0].mv));
  res[0].refIdx = 0;
  std::memset(ctx->subPartType, 0, 4);
  OLV_HalfSampleRefine16x16(S, &res[0]);
  ctx->partitionType = 0;
  ctx->bestCost = res[0].cost;
  ctx->bestSad = res[0].sad;

  OLV_BestPartitionsFromTrace(res, ri, S);
  // Partition k of a shape starts at 8 k (y for 16x8, x for 8x16).
  for (int shape = 0; shape < 2; shape++) {
    uint32_t sumCost = 0, sumSad = 0;
    for (int k = 0; k < 2; k++) {
      OLV_MotionResult &r = res[1 + 2 * shape + k];
      if (shape == 0)
        OLV_HalfSampleRefine16x8(S, &r, 8 * k);
      else
        OLV_HalfSampleRefine8x16(S, &r, 8 * k);
      sumCost += r.cost;
      sumSad += r.sad;
    }
    if (ctx->bestCost > sumCost) {
      ctx->partitionType = static_cast<uint8_t>(1 + shape);
      ctx->bestCost = static_cast<uint16_t>(sumCost);
      ctx->bestSad = static_cast<uint16_t>(sumSad);
    }
  }
  OLV_MvEntry *ent = ri->current;
  if (ctx->partitionType == 0) {
    OLV_QuarterSampleRefine16x16(S, &res[0]);
    for (int i = 0; i < 16; i++) {
      ent[i].mv = res[0].mv;
      ent[i].refIdx = 0;
    }
    ri->cost16x16 = res[0].cost;
    return;
  }
  const int shape = ctx->partitionType - 1;
  for (int k = 0; k < 2; k++) {
    OLV_MotionResult &r = res[1 + 2 * shape + k];
    if (shape == 0) {
      OLV_QuarterSampleRefine16x8(S, &r, 8 * k);
      ri->cost16x8[k] = r.cost;
    } else {
      OLV_QuarterSampleRefine8x16(S, &r, 8 * k);
      ri->cost8x16[k] = r.cost;
    }
    for (int i = 0; i < 16; i++) {
      const bool mine = shape == 0 ? (i / 8) == k : ((i & 3) / 2) == k;
      if (mine) {
        ent[i].mv = r.mv;
        ent[i].refIdx = 0;
      }
    }
  }
  // Two halves that settled on one vector are one 16x16 partition.
  const OLV_MotionResult &a = res[1 + 2 * shape], &c = res[2 + 2 * shape];
  if (a.mv == c.mv) {
    ctx->partitionType = 0;
    res[0].mv = a.mv;
    res[0].refIdx = 0;
    ri->cost16x16 = static_cast<uint16_t>(a.cost + c.cost);
  }
}

} // namespace

void OLV_MotionSearchMb(OLV_EncState *s, OLV_MbRowInfo *ri, OLV_MbCtx *ctx, const OLV_Tables *t)
{
  ctx->intraHint = OLV_MB_INTER;
  ctx->bestCost = 0xffff;
  OLV_InterSearch(s, ri, ctx, t);
  if (ctx->partitionType != 0) {
    uint32_t pp[2];
    OLV_PredictPartitionMvs(ri->current, ctx->availability, t->mvPredTable,
                            above_offset(ri, ctx->mbY), ctx->partitionType, pp);
    ri->predictors[0][0] = pp[0];
    ri->predictors[1][0] = pp[1];
    ri->predictors[0][1] = ri->predictors[1][1] = 0;
  }
  ctx->subPartType[4] = ctx->partitionType;
}

namespace
{

template <int W> void copy_rows(const uint8_t *src, uint8_t *dst, int srcStride, int rows)
{
  for (int r = 0; r < rows; r++)
    std::memcpy(dst + 16 * r, src + r * srcStride, W);
}

template <int W>
void average_rows_c(uint8_t *dst, const uint8_t *a, const uint8_t *b, int srcStride, int rows)
{
  olv_average_c(dst, 16, a, b, srcStride, W, rows);
}

template <int W>
void average_rows_sse2(uint8_t *dst, const uint8_t *a, const uint8_t *b, int srcStride, int rows)
{
  olv_average_sse2(dst, 16, a, b, srcStride, W, rows);
}

// Luma of one partition through the copy and average routines of its width.
void predict_partition(const OLV_MbCtx *ctx, const Planes &p, int px, int py, uint32_t mv, int w,
                       int h, uint8_t *dst)
{
  const uint8_t *a, *b;
  const int k = w == 16 ? 2 : (w == 8 ? 1 : 0);
  switch (sub_sources(p, px, py, mv, &a, &b)) {
  case 2:
    ctx->average[k](dst, a, b, p.stride, h);
    return;
  case 1:
    ctx->copy[k](a, dst, p.stride, h);
    return;
  default:
    predict_block(p, px, py, mv, w, h, dst, 16);
    return;
  }
}

struct ChromaPart {
  int block, ox, oy, w, h;
};

void predict_chroma_parts(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri, const ChromaPart *parts, int n)
{
  const OLV_MvEntry *e = ctx->mvEntries;
  const int cs = ri->refChromaStride;
  // The macroblock's top chroma row; columns as in the picture.
  const uint8_t *planes[2] = {ri->refCb, ri->refCr};
  for (int k = 0; k < n; k++) {
    if (e[parts[k].block].refIdx != 0)
      continue;
    const uint32_t mv = e[parts[k].block].mv;
    const int x = olv_mv_x(mv), y = olv_mv_y(mv);
    const int cx = ctx->mbX / 2 + parts[k].ox + (x >> 3);
    const int cy = parts[k].oy + (y >> 3);
    for (int comp = 0; comp < 2; comp++) {
      const uint8_t *src = planes[comp] + static_cast<long>(cy) * cs + cx;
      uint8_t *dst = ctx->pred + 256 + 64 * comp + parts[k].oy * 8 + parts[k].ox;
      h264f_chroma_interp(x & 7, y & 7, cs, src, dst, 8, parts[k].w, parts[k].h);
    }
  }
}

void chroma_16x16(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri)
{
  static const ChromaPart kParts[1] = {{0, 0, 0, 8, 8}};
  predict_chroma_parts(ctx, ri, kParts, 1);
}

void chroma_16x8(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri)
{
  static const ChromaPart kParts[2] = {{0, 0, 0, 8, 4}, {8, 0, 4, 8, 4}};
  predict_chroma_parts(ctx, ri, kParts, 2);
}

void chroma_8x16(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri)
{
  static const ChromaPart kParts[2] = {{0, 0, 0, 4, 8}, {2, 4, 0, 4, 8}};
  predict_chroma_parts(ctx, ri, kParts, 2);
}

// Per 4x4 luma block, a 2x2 chroma block each with the block's own vector.
void chroma_8x8(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri)
{
  ChromaPart parts[16];
  for (int b = 0; b < 16; b++)
    parts[b] = ChromaPart{b, 2 * (b & 3), 2 * (b >> 2), 2, 2};
  predict_chroma_parts(ctx, ri, parts, 16);
}

} // namespace

void OLV_InitPredictionRoutines(OLV_MbCtx *ctx)
{
  ctx->copy[0] = copy_rows<4>;
  ctx->copy[1] = copy_rows<8>;
  ctx->copy[2] = copy_rows<16>;
  ctx->average[0] = average_rows_c<4>;
  ctx->average[1] = h264f_use_simd ? average_rows_sse2<8> : average_rows_c<8>;
  ctx->average[2] = h264f_use_simd ? average_rows_sse2<16> : average_rows_c<16>;
  ctx->chromaPred[0] = chroma_16x16;
  ctx->chromaPred[1] = chroma_16x8;
  ctx->chromaPred[2] = chroma_8x16;
  ctx->chromaPred[3] = chroma_8x8;
}

void OLV_PredictLuma(OLV_MbCtx *ctx, const OLV_EncState *s, const OLV_MbRowInfo *ri,
                     const OLV_Tables *t)
{
  (void)t;
  (void)s;
  const Planes p = reference_planes(ri);
  const OLV_MvEntry *e = ctx->mvEntries;
  switch (ctx->partitionType) {
  case 0:
    predict_partition(ctx, p, ctx->mbX, 0, e[0].mv, 16, 16, ctx->pred);
    break;
  case 1:
    predict_partition(ctx, p, ctx->mbX, 0, e[0].mv, 16, 8, ctx->pred);
    predict_partition(ctx, p, ctx->mbX, 8, e[8].mv, 16, 8, ctx->pred + 128);
    break;
  default:
    predict_partition(ctx, p, ctx->mbX, 0, e[0].mv, 8, 16, ctx->pred);
    predict_partition(ctx, p, ctx->mbX + 8, 0, e[2].mv, 8, 16, ctx->pred + 8);
    break;
  }
}

void OLV_PredictChroma(OLV_MbCtx *ctx, const OLV_MbRowInfo *ri)
{
  ctx->chromaPred[ctx->partitionType < 3 ? ctx->partitionType : 3](ctx, ri);
}
