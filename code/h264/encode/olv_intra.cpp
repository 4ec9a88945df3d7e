// Intra prediction of a macroblock from its reconstructed neighbours and the choice among
// the modes by SAD: 16x16 luma, 4x4 luma (DC, vertical, horizontal) and chroma.
#include "olv_internal.h"

#include "h264f_common.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Picks intra prediction for one macroblock by summing absolute differences between the source and
// candidates built from neighbouring reconstructed samples. Availability is worked out first, and
// it gates which candidates may compete. The 16x16 luma and chroma paths compare whole-block
// candidates and copy the winner to ctx->pred, while the 4x4 path chooses and codes block by
// block, since later blocks predict from earlier ones. The paths share ctx: source, prediction and
// residual hold luma in entries 0 to 255, Cb from 256 and Cr from 320.
struct Avail {
  bool top, left, topLeft;
};

// Neighbours usable for intra prediction: in the slice and, with constrained intra
// prediction, coded intra.
Avail intra_avail(const OLV_MbCtx *ctx)
{
  // mbX is in luma samples, so 32 gives column 2.
  const int col = ctx->mbX / 16;
  const bool cip = ctx->constrainedIntraPred != 0;
  Avail a;
  a.top = (ctx->availability & OLV_AVAIL_TOP) && (!cip || ctx->intraFlags[col]);
  // The availability bit is tested before the flag, so with that bit clear at column 0 the index
  // col - 1 is not read.
  a.left = (ctx->availability & OLV_AVAIL_LEFT) && (!cip || ctx->intraFlags[col - 1]);
  // One row of flags serves both the row above (col) and the current row (col - 1), so the
  // corner's flag has a slot of its own after the last column.
  a.topLeft = (ctx->availability & OLV_AVAIL_TOP_LEFT) && (!cip || ctx->intraFlags[ctx->mbsPerRow]);
  return a;
}

void fill(uint8_t *dst, int stride, int w, int h, int v)
{
  for (int y = 0; y < h; y++)
    std::memset(dst + y * stride, v, static_cast<size_t>(w));
}

// Plane prediction a + b (x - 7) + c (y - 7) of a 16x16 block into dst (rows of 16); returns
// its SAD against src.
uint32_t OLV_LumaPlane16x16(uint8_t *dst, const uint8_t *src, int srcPitch, int a, int b, int c)
{
  uint32_t sad = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // a, b and c are scaled by 32, hence + 16 and >> 5. Flat neighbours of 100 give a = 16 * 200
      // = 3200 and b = c = 0, so v = 3216 >> 5 = 100. Steep gradients leave 0..255, which the clip
      // catches before the value is stored and compared.
      const int v = h264f_clip_u8((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
      dst[16 * y + x] = static_cast<uint8_t>(v);
      sad += static_cast<uint32_t>(std::abs(src[srcPitch * y + x] - v));
    }
  return sad;
}

// The same for one 8x8 chroma block (centre 3, 3).
uint32_t OLV_ChromaPlane8x8(uint8_t *dst, const uint8_t *src, int srcPitch, int a, int b, int c)
{
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      dst[8 * y + x] =
          static_cast<uint8_t>(h264f_clip_u8((a + b * (x - 3) + c * (y - 3) + 16) >> 5));
  return olv_sad(src, srcPitch, dst, 8, 8, 8);
}

// The 4x4 candidates tried: DC always, vertical with the block above, horizontal with the
// block to the left; rec is the block's place in the reconstruction. Returns their count.
int OLV_Intra4x4Candidates(bool top, bool left, const uint8_t *rec, int stride, uint8_t (*cand)[16],
                           int *modes)
{
  // cand and modes need room for three entries. DC goes in first, so a caller that replaces its
  // best on a strictly lower cost keeps DC on a tie.
  int nc = 0;
  int sumT = 0, sumL = 0;
  for (int k = 0; k < 4; k++) {
    if (top)
      sumT += rec[k - stride];
    if (left)
      sumL += rec[k * stride - 1];
  }
  // The mean is rounded over the edges present: sums of 400 and 440 give 844 >> 3 = 105, the top
  // alone 402 >> 2 = 100. With neither edge it is mid-grey, 128.
  const int dc = top && left ? (sumT + sumL + 4) >> 3
                             : (top ? (sumT + 2) >> 2 : (left ? (sumL + 2) >> 2 : 128));
  std::memset(cand[nc], dc, 16);
  modes[nc++] = 2;
  if (top) {
    for (int y = 0; y < 4; y++)
      std::memcpy(cand[nc] + 4 * y, rec - stride, 4);
    modes[nc++] = 0;
  }
  if (left) {
    for (int y = 0; y < 4; y++)
      std::memset(cand[nc] + 4 * y, rec[y * stride - 1], 4);
    modes[nc++] = 1;
  }
  return nc;
}

// The chosen candidate into the prediction buffer (rows of 16) and source minus it into res.
void OLV_Intra4x4Residual(const uint8_t *src, uint8_t *pred, const uint8_t *cand, int16_t *res,
                          int srcPitch)
{
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      pred[y * 16 + x] = cand[4 * y + x];
      // Differences span -255..255, hence the 16-bit residual. It is packed in rows of 4, while
      // pred keeps the macroblock's rows of 16.
      res[4 * y + x] = static_cast<int16_t>(src[y * srcPitch + x] - cand[4 * y + x]);
    }
}

} // namespace

// Returns the lowest SAD. *mode and ctx->pred are written only if that SAD is below bound, so a
// caller must compare the result with bound before using either.
uint16_t OLV_DecideIntra16x16(OLV_MbCtx *ctx, const OLV_EncState *s, uint32_t bound, uint8_t *mode)
{
  const Avail av = intra_avail(ctx);
  const int ls = s->lumaStride;
  const uint8_t *rec = ctx->recY;
  const uint8_t *top = rec - ls;
  uint8_t left[16];
  // The column is read even when left is unavailable, so the memory there must be readable;
  // av.left keeps its values out of the decision.
  for (int y = 0; y < 16; y++)
    left[y] = rec[y * ls - 1];
  const uint8_t *src = ctx->srcMb;
  // Above the largest possible SAD, 256 * 255 = 65280, so the first mode tried always replaces it
  // and the result fits 16 bits.
  uint32_t best = 65535;
  int m = 2;
  uint32_t cost;
  if (av.top) {
    cost = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        cost += static_cast<uint32_t>(std::abs(src[16 * y + x] - top[x]));
    best = cost;
    m = 0;
  }
  if (av.left) {
    cost = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        cost += static_cast<uint32_t>(std::abs(src[16 * y + x] - left[y]));
    // Strict comparisons let the earlier mode win a tie, in the order vertical, horizontal, DC,
    // plane.
    if (cost < best) {
      best = cost;
      m = 1;
    }
  }
  int sumT = 0, sumL = 0;
  for (int i = 0; i < 16; i++) {
    // Multiplying by the flag zeroes the sum of a missing edge.
    sumT += top[av.top ? i : 0] * av.top;
    sumL += left[i] * av.left;
  }
  const int dc = av.top && av.left ? (sumT + sumL + 16) >> 5
                                   : (av.top ? (sumT + 8) >> 4 : (av.left ? (sumL + 8) >> 4 : 128));
  cost = 0;
  for (int i = 0; i < 256; i++)
    cost += static_cast<uint32_t>(std::abs(src[i] - dc));
  if (cost < best) {
    best = cost;
    m = 2;
  }
  uint8_t plane[256];
  bool planeTried = false;
  if (av.top && av.left && av.topLeft) {
    const int p = top[-1];
    int hh = 0, vv = 0;
    for (int x = 0; x < 8; x++) {
      // Differences mirrored about the edge's centre, weighted by distance. The last pair needs
      // the corner sample p; for left that is essential, as left[-1] lies outside the local array.
      hh += (x + 1) * (top[8 + x] - (x == 7 ? p : top[6 - x]));
      vv += (x + 1) * (left[8 + x] - (x == 7 ? p : left[6 - x]));
    }
    const int a = 16 * (left[15] + top[15]);
    // Turns the weighted sums into slopes scaled by 32. A top row rising by 2 a sample gives hh =
    // 4 * 204 = 816 and b = 4112 >> 6 = 64, which is 2 a sample after the >> 5.
    const int b = (5 * hh + 32) >> 6, c = (5 * vv + 32) >> 6;
    cost = OLV_LumaPlane16x16(plane, src, 16, a, b, c);
    planeTried = true;
    if (cost < best) {
      best = cost;
      m = 3;
    }
  }
  if (best >= bound)
    return static_cast<uint16_t>(best);
  uint8_t *pred = ctx->pred;
  switch (m) {
  case 0:
    for (int y = 0; y < 16; y++)
      std::memcpy(pred + 16 * y, top, 16);
    break;
  case 1:
    for (int y = 0; y < 16; y++)
      std::memset(pred + 16 * y, left[y], 16);
    break;
  case 2:
    fill(pred, 16, 16, 16, dc);
    break;
  default:
    if (planeTried)
      std::memcpy(pred, plane, 256);
    break;
  }
  *mode = static_cast<uint8_t>(m);
  return static_cast<uint16_t>(best);
}

// Chooses and codes the sixteen blocks in coding order and returns the total cost. With isP set it
// gives up with 65535 once the total passes bound; by then the mode map, codes, prediction and
// residual of earlier blocks are already overwritten, while ctx->cbp is not.
uint16_t OLV_CodeIntra4x4(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP,
                          uint32_t bound)
{
  ctx->intraHint = 0;
  const Avail av = intra_avail(ctx);
  const int ls = s->lumaStride;
  const int rowLen = ls / 4;
  const int penalty = ctx->lambdaSqrt / 256;
  // Starts from a fixed charge that depends on qp, so the total compared with bound is more than
  // distortion.
  uint32_t total = 24u * t->sadLambda[ctx->qp];
  uint8_t cbp = 0;
  for (int i = 0; i < 16; i++) {
    const int blk = t->blockCodingOrder[i];
    const int bx = 4 * (blk & 3), by = 4 * (blk >> 2);
    const bool top = by > 0 || av.top;
    const bool left = bx > 0 || av.left;
    uint8_t *rec = ctx->recY + by * ls + bx;
    // The + 1 leaves column 0 as a border to the left of the picture's first block, so mapCol - 1
    // stays in the row.
    const int mapCol = (ctx->mbX + bx) / 4 + 1;
    // The map is a ring of four block rows. At row 0 the row above is (0 + 3) & 3 = 3, the bottom
    // row of the macroblocks above.
    const int mapRow = ((ctx->mbY + by) / 4) & 3;
    uint8_t *map = ctx->modeMap;
    int predMode = 2;
    if (top && left) {
      const int ma = map[mapRow * rowLen + mapCol - 1];
      const int mb = map[((mapRow + 3) & 3) * rowLen + mapCol];
      // The expected mode is the smaller of the left and upper modes, or DC (2) when a neighbour
      // is missing. A decoder derives the same value, so this rule cannot change alone.
      predMode = ma < mb ? ma : mb;
    }
    const uint8_t *src = ctx->srcMb + by * 16 + bx;
    uint8_t cand[3][16];
    int modes[3];
    const int nc = OLV_Intra4x4Candidates(top, left, rec, ls, cand, modes);
    int bestK = 0;
    uint32_t bestCost = 0xffffffffu;
    for (int k = 0; k < nc; k++) {
      // A mode other than the expected one must be signalled, so it pays the penalty on top of its
      // SAD.
      uint32_t c = olv_sad(src, 16, cand[k], 4, 4, 4) + (modes[k] == predMode ? 0 : penalty);
      c &= 0xffff;
      if (c < bestCost) {
        bestCost = c;
        bestK = k;
      }
    }
    total = (total + bestCost) & 0xffff;
    if (isP && total > bound)
      return 65535;
    const int mode = modes[bestK];
    map[mapRow * rowLen + mapCol] = static_cast<uint8_t>(mode);
    // 128 marks the expected mode. Otherwise the code skips that mode's number: with predMode 1,
    // mode 2 is stored as 1 and mode 0 as 0. Entries follow coding order i, not blk.
    ctx->intra4x4Codes[i] =
        mode == predMode ? 128 : static_cast<uint8_t>(mode < predMode ? mode : mode - 1);
    OLV_Intra4x4Residual(src, ctx->pred + by * 16 + bx, cand[bestK], ctx->residual + 16 * blk, 16);
    // Must stay inside the loop: the next blocks take their top and left samples from this block's
    // place in recY.
    if (OLV_CodeIntra4x4Block(ctx, s, t, blk, isP))
      cbp |= static_cast<uint8_t>(1 << (2 * (by / 8) + bx / 8));
  }
  ctx->cbp = cbp;
  return static_cast<uint16_t>(total);
}

void OLV_DecideChromaIntra(OLV_MbCtx *ctx, const OLV_EncState *s)
{
  const Avail av = intra_avail(ctx);
  const int cs = s->chromaStride;
  uint8_t cand[4][2][64];
  // Unavailable modes keep 65535, above the largest real cost of 128 * 255 = 32640, so their
  // candidates, though filled in or left unset below, cannot win.
  uint32_t cost[4] = {65535, 65535, 65535, 65535}; // DC, horizontal, vertical, plane
  uint32_t dcCost = 0, hCost = 0, vCost = 0;
  for (int comp = 0; comp < 2; comp++) {
    const uint8_t *rec = comp ? ctx->recCr : ctx->recCb;
    const uint8_t *src = ctx->srcMb + 256 + 64 * comp;
    const uint8_t *top = rec - cs;
    uint8_t left[8];
    for (int y = 0; y < 8; y++)
      left[y] = rec[y * cs - 1];
    int s0 = 0, s1 = 0, r0 = 0, r1 = 0;
    for (int k = 0; k < 4; k++) {
      if (av.top) {
        s0 += top[k];
        s1 += top[4 + k];
      }
      if (av.left) {
        r0 += left[k];
        r1 += left[4 + k];
      }
    }
    int dc[4];
    if (av.top && av.left) {
      dc[0] = (s0 + r0 + 4) >> 3;
      // The top right quadrant uses the top edge alone and the bottom left one the left edge
      // alone; the two on the diagonal average both.
      dc[1] = (s1 + 2) >> 2;
      dc[2] = (r1 + 2) >> 2;
      dc[3] = (s1 + r1 + 4) >> 3;
    } else if (av.top) {
      dc[0] = dc[2] = (s0 + 2) >> 2;
      dc[1] = dc[3] = (s1 + 2) >> 2;
    } else if (av.left) {
      dc[0] = dc[1] = (r0 + 2) >> 2;
      dc[2] = dc[3] = (r1 + 2) >> 2;
    } else {
      dc[0] = dc[1] = dc[2] = dc[3] = 128;
    }
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        cand[0][comp][8 * y + x] = static_cast<uint8_t>(dc[(y / 4) * 2 + x / 4]);
        cand[1][comp][8 * y + x] = left[y];
        cand[2][comp][8 * y + x] = top[x];
      }
    // Costs add up over Cb and Cr because one mode serves both.
    dcCost += olv_sad(src, 8, cand[0][comp], 8, 8, 8);
    if (av.left)
      hCost += olv_sad(src, 8, cand[1][comp], 8, 8, 8);
    if (av.top)
      vCost += olv_sad(src, 8, cand[2][comp], 8, 8, 8);
  }
  cost[0] = dcCost;
  if (av.left)
    cost[1] = hCost;
  if (av.top)
    cost[2] = vCost;
  uint32_t smallest = cost[0] < cost[1] ? cost[0] : cost[1];
  smallest = smallest < cost[2] ? smallest : cost[2];
  // Plane is costlier to build, so it is tried only when the best simple mode is off by more than
  // 2 a sample on average (256 over 128 samples).
  if (av.top && av.left && av.topLeft && smallest > 256) {
    uint32_t pc = 0;
    for (int comp = 0; comp < 2; comp++) {
      const uint8_t *rec = comp ? ctx->recCr : ctx->recCb;
      const uint8_t *src = ctx->srcMb + 256 + 64 * comp;
      const uint8_t *top = rec - cs;
      const int p = top[-1];
      int hh = 0, vv = 0;
      for (int x = 0; x < 4; x++) {
        hh += (x + 1) * (top[4 + x] - (x == 3 ? p : top[2 - x]));
        vv += (x + 1) * (rec[(4 + x) * cs - 1] - (x == 3 ? p : rec[(2 - x) * cs - 1]));
      }
      const int a = 16 * (rec[7 * cs - 1] + top[7]);
      // The 8x8 counterpart of the luma slopes: a rise of 2 a sample gives hh = 4 * 30 = 120 and b
      // = 4112 >> 6 = 64.
      const int b = (34 * hh + 32) >> 6, c = (34 * vv + 32) >> 6;
      pc += OLV_ChromaPlane8x8(cand[3][comp], src, 8, a, b, c);
    }
    cost[3] = pc;
  }
  int choice; // index into cand: 0 DC, 1 horizontal, 2 vertical, 3 plane
  const uint32_t hdc = cost[1] < cost[0] ? cost[1] : cost[0];
  // Ties fall to the simpler mode: plane must beat the rest strictly, then vertical, then
  // horizontal, with DC left over.
  if (cost[3] < (cost[2] < hdc ? cost[2] : hdc))
    choice = 3;
  else if (cost[2] < hdc)
    choice = 2;
  else if (cost[1] < cost[0])
    choice = 1;
  else
    choice = 0;
  // intra_chroma_pred_mode: 0 DC, 1 horizontal, 2 vertical, 3 plane.
  ctx->chromaMode = static_cast<uint8_t>(choice);
  for (int comp = 0; comp < 2; comp++)
    std::memcpy(ctx->pred + 256 + 64 * comp, cand[choice][comp], 64);
  OLV_ChromaResidualPair(ctx->srcMb + 256, ctx->pred + 256, ctx->residual + 256, ctx->srcMb + 320,
                         ctx->pred + 320, ctx->residual + 320);
}
