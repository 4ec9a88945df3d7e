// Macroblock mode decision: P_Skip test, motion search from a few candidates, and the
// Intra 16x16 and Intra 4x4 estimates, all by SAD plus lambda-weighted penalties.
#include "h264f_enc.h"
#include "h264f_interp.h"
#include "h264f_mvpred.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Chooses the type, motion vectors and coded flags of one macroblock, trying cheap outcomes first.
// The two entry points pass straight to mode_decision, which records position and neighbour flags
// in mb and, unless the picture is IDR, tests the P_Skip vector and may return before any search.
// Otherwise the search cost competes with the two intra estimates, and the winner's motion goes
// into cur and mvs. Prediction reads cur and the reconstruction around the macroblock, so the left
// and upper neighbours must be finished before the call. The first two tables are indexed by QP, 0
// to 51.
const uint16_t h264f_enc_static_threshold[52] = {
    10,  12,   13,   15,   16,   19,   21,   24,   26,   30,   33,   38,   42,
    48,  53,   60,   67,   76,   85,   96,   107,  120,  135,  152,  171,  192,
    215, 241,  271,  304,  342,  384,  431,  483,  543,  609,  684,  768,  862,
    967, 1086, 1219, 1368, 1536, 1724, 1935, 2172, 2438, 2736, 3072, 3448, 3870};

// Weight of the mode penalties, in SAD units. It is 0 below QP 6, where penalties vanish, and 8 at
// QP 30, where an unpredicted Intra 4x4 mode costs 4 * 8 = 32.
const uint8_t h264f_enc_lambda[52] = {0,  0,  0,  0,  0,  0,  1,  1,  1,  1,  1,  1,  1,
                                      1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                      5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20,
                                      23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

namespace
{

const uint8_t kLevelScale[6] = {10, 11, 13, 14, 16, 18};

// Largest transform sum that still counts as zero. It doubles every 6 QP steps: QP 28 gives 16 <<
// 2 = 64.
int zero_threshold(int qp)
{
  // Below 12 the shift count qp / 6 - 2 would be negative. With a limit of 0, a block passes only
  // if its tested sums are exactly 0.
  if (qp < 12)
    return 0;
  return kLevelScale[qp % 6] << (qp / 6 - 2);
}

// SAD limit below which an 8x8 quarter is marked uncoded. It reads the table three QP steps lower,
// so QP 30 uses entry 27, which is 241.
int t8x8(int qp)
{
  static const uint16_t low[3] = {7, 8, 9};
  return qp < 3 ? low[qp] : h264f_enc_static_threshold[qp - 3];
}

// Compares the source with the prediction in rec_y and rec_c, so those buffers must be filled
// first. Chroma gets its own limit because its QP is mapped through a table.
void zero_residual(const H264fEncMb *mb, int qp, bool *luma_zero, bool *chroma_zero)
{
  const int tl = zero_threshold(qp);
  const int tc = zero_threshold(h264f_chroma_qp_table[qp]);
  int lz = 0, cz = 0;
  // The CPU is queried once, on the first call, while h264f_use_simd is read again each time.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (h264f_use_simd && avx2)
    h264f_enc_zero_residual_avx2(mb->src_y, mb->rec_y, mb->src_c, mb->rec_c, tl, tc, &lz, &cz);
  else if (h264f_use_simd)
    h264f_enc_zero_residual_sse2(mb->src_y, mb->rec_y, mb->src_c, mb->rec_c, tl, tc, &lz, &cz);
  else
    h264f_enc_zero_residual_c(mb->src_y, mb->rec_y, mb->src_c, mb->rec_c, tl, tc, &lz, &cz);
  *luma_zero = lz != 0;
  *chroma_zero = cz != 0;
}

// An unavailable neighbour becomes a zero vector with reference -1. The pointer is not read in
// that case, since at a picture edge it may lie outside the array.
inline H264fMotion nb(const H264fMotion *m, bool avail)
{
  return avail ? *m : H264fMotion{0, 0, -1};
}

// The vector sits in the low 32 bits and the reference index in the next 8. The int8_t cast keeps
// its sign, so 0xff becomes -1. Note the initialiser order: mv_y before mv_x.
inline H264fMotion from_word(uint64_t w)
{
  const uint32_t v = static_cast<uint32_t>(w);
  return {static_cast<int16_t>(h264f_mv_word_y(v)), static_cast<int16_t>(h264f_mv_word_x(v)),
          static_cast<int32_t>(static_cast<int8_t>(w >> 32))};
}

// Scores of the four Intra 16x16 predictions. The horizontal and plane predictions are
// kept in i16_pred; the vertical and DC ones are rows repeated, filled in only when the
// macroblock takes them (fill_i16_prediction).
void i16_predictions(H264fEncMb *mb, uint32_t score[4], int *dc_out)
{
  const bool a = mb->flags & H264F_MB_A, b = mb->flags & H264F_MB_B, d = mb->flags & H264F_MB_D;
  // A mode whose neighbours are missing keeps the maximum score and so can't win. DC needs no
  // neighbour and is scored in every case.
  for (int m = 0; m < 4; m++)
    score[m] = 0xffffffffu;
  int dc = 128;
  int st = 0, sl = 0;
  for (int k = 0; k < 16; k++) {
    st += mb->top_y[k];
    sl += mb->left_y[k];
  }
  // Rounded mean of the available edges. With left samples of 100 and top samples of 120, (1600 +
  // 1920 + 16) >> 5 is 110.
  if (a && b)
    dc = (sl + st + 16) >> 5;
  else if (a)
    dc = (sl + 8) >> 4;
  else if (b)
    dc = (st + 8) >> 4;
  *dc_out = dc;
  alignas(16) uint8_t dc_row[16];
  std::memset(dc_row, dc, 16);
  // Stride 0 makes the kernel compare all 16 source rows with the same row, so no full block has
  // to be built.
  score[2] = h264f_enc_sad16x16(mb->src_y, 16, dc_row, 0, nullptr);
  if (b)
    score[0] = h264f_enc_sad16x16(mb->src_y, 16, mb->top_y, 0, nullptr);
  if (a) {
    for (int y = 0; y < 16; y++)
      std::memset(mb->i16_pred[1] + 16 * y, mb->left_y[y], 16);
    score[1] = h264f_enc_sad16x16(mb->src_y, 16, mb->i16_pred[1], 16, nullptr);
  }
  if (a && b && d) {
    int H = 0, V = 0;
    for (int k = 0; k < 8; k++) {
      const int tl = mb->top_left_y;
      // At k = 7 the index 6 - k would be -1. That is the corner sample, held in top_left_y, which
      // is why plane also requires neighbour D.
      H += (k + 1) * (mb->top_y[8 + k] - (k == 7 ? tl : mb->top_y[6 - k]));
      V += (k + 1) * (mb->left_y[8 + k] - (k == 7 ? tl : mb->left_y[6 - k]));
    }
    const int pa = 16 * (mb->left_y[15] + mb->top_y[15]);
    const int pb = (5 * H + 32) >> 6, pc = (5 * V + 32) >> 6;
    h264f_enc_plane16x16(pa, pb, pc, mb->i16_pred[3]);
    score[3] = h264f_enc_sad16x16(mb->src_y, 16, mb->i16_pred[3], 16, nullptr);
  }
}

// Modes 1 and 3 need nothing here, as i16_predictions has already left their blocks in i16_pred.
void fill_i16_prediction(H264fEncMb *mb, int mode, int dc)
{
  if (mode == 0)
    for (int y = 0; y < 16; y++)
      std::memcpy(mb->i16_pred[0] + 16 * y, mb->top_y, 16);
  else if (mode == 2)
    std::memset(mb->i16_pred[2], dc, 256);
}

// Adds up the cheapest of vertical, horizontal and DC for the 16 blocks. Each choice is stored in
// modes at once, because the blocks to the right and below predict their mode from it; the raster
// order of the loops matters.
uint32_t i4x4_estimate(H264fEncPicContext *ctx, H264fEncMb *mb)
{
  uint8_t *modes = ctx->intra4x4_modes + 16 * mb->mb_addr;
  const bool has_a = mb->flags & H264F_MB_A, has_b = mb->flags & H264F_MB_B;
  const uint32_t penalty = 4u * static_cast<uint32_t>(mb->lambda);
  uint32_t sads[3][16];
  h264f_enc_i4x4_sads(mb->src_y, mb->top_y, mb->left_y, has_a, has_b, sads[0], sads[1], sads[2]);
  uint32_t total = 0;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      const bool left_ok = c > 0 || has_a, up_ok = r > 0 || has_b;
      int pred_mode = 2;
      if (left_ok && up_ok) {
        // Outside this macroblock, the left mode comes from column 3 of the previous macroblock
        // and the upper one from row 3 of the macroblock above. With either side missing, the
        // predicted mode stays 2 (DC).
        const int l = c > 0 ? modes[4 * r + c - 1] : modes[4 * r + 3 - 16];
        const int u = r > 0 ? modes[4 * (r - 1) + c]
                            : ctx->intra4x4_modes[16 * (mb->mb_addr - mb->width_in_mbs) + 12 + c];
        pred_mode = l < u ? l : u;
      }
      const int b = 4 * r + c;
      const uint32_t sv = sads[0][b], sh = sads[1][b], sd = sads[2][b];
      // Strict comparisons let the earlier mode win a tie. With penalty 16, predicted mode 2 and
      // SADs of 100, 90 and 110, the costs are 116, 106 and 110, so horizontal wins.
      uint32_t best = 0xffffffffu;
      int mode = 0;
      if (up_ok)
        best = sv + (pred_mode != 0 ? penalty : 0);
      if (left_ok) {
        const uint32_t v = sh + (pred_mode != 1 ? penalty : 0);
        if (v < best) {
          best = v;
          mode = 1;
        }
      }
      const uint32_t v = sd + (pred_mode != 2 ? penalty : 0);
      if (v < best) {
        best = v;
        mode = 2;
      }
      modes[4 * r + c] = static_cast<uint8_t>(mode);
      total += best;
    }
  // The trial modes served only this estimate. The entries are left at 2, whatever was chosen
  // above.
  std::memset(modes, 2, 16);
  return total;
}

// Works on one macroblock. Positions px, py and cx, cy are in samples, vectors in quarter samples,
// and cur points at this macroblock's 16 motion entries in a picture-wide array.
void mode_decision(int32_t luma_stride, int32_t chroma_stride, int32_t qp, int32_t px, int32_t py,
                   int32_t cx, int32_t cy, int32_t w, int32_t h, int32_t idr,
                   H264fEncPicContext *ctx, H264fEncMb *mb, int32_t mb_y, int32_t mb_x,
                   int32_t first_mb, H264fMotion *cur, const H264fMotion *prev, H264fEncMbMv mvs)
{
  const int addr = mb_y * w + mb_x;
  mb->mb_y = mb_y;
  mb->mb_x = mb_x;
  mb->mb_addr = addr;
  mb->width_in_mbs = w;
  uint32_t f = 0;
  // A neighbour counts as available only inside the picture and at or after first_mb. With w = 10,
  // first_mb = 15 and addr = 24, A (23) and C (15) are available, but B (14) and D (13) are not.
  if (addr > first_mb && mb_x > 0)
    f |= H264F_MB_A | H264F_MB_A_INTRA;
  if (addr - w >= first_mb)
    f |= H264F_MB_B | H264F_MB_B_INTRA;
  if (addr - w + 1 >= first_mb && mb_x + 1 < w)
    f |= H264F_MB_C | H264F_MB_C_INTRA;
  if (addr - w - 1 >= first_mb && mb_x > 0)
    f |= H264F_MB_D | H264F_MB_D_INTRA;
  // These edge flags depend on the picture alone, not on first_mb. They guard the reads of prev
  // further down.
  if (mb_x > 0)
    f |= H264F_MB_NOT_LEFT_EDGE;
  if (mb_y > 0)
    f |= H264F_MB_NOT_TOP_EDGE;
  if (mb_x < w - 1)
    f |= H264F_MB_NOT_RIGHT_EDGE;
  if (mb_y < h - 1)
    f |= H264F_MB_NOT_BOTTOM_EDGE;
  mb->flags = f;
  mb->mb_type = H264F_MB_I4x4;
  mb->motion[0] = mb->motion[1] = {0, 0, 0};
  mb->skip_motion = {0, 0, 0};
  mb->qp = qp;
  mb->lambda = h264f_enc_lambda[qp];
  H264fEncRefDescriptor *ref = ctx->ref;
  const int W = ref->width, H = ref->height;
  // Vector limits let the block start up to 19 samples before the picture and 2 past its far edge,
  // capped at 125 samples of travel. At px = 0 the minimum is -76.
  const int x_min = std::max(-4 * px - 76, -500), x_max = std::min(4 * (W - px) + 8, 500);
  const int y_min = std::max(-4 * py - 76, -500), y_max = std::min(4 * (H - py) + 8, 500);
  const bool fa = f & H264F_MB_A, fb = f & H264F_MB_B, fc = f & H264F_MB_C, fd = f & H264F_MB_D;
  const int pitch = 16 * w;

  uint32_t best_cost = 0xffffffffu;
  int best_type = H264F_MB_I4x4;
  bool skip_tested = false;
  if (idr) {
    mb->code_luma = mb->code_chroma = 1;
  } else {
    ref->x = px;
    ref->y = py;
    ref->lambda = mb->lambda;
    // A is the top right 4x4 block of the left macroblock, B the bottom left one of the macroblock
    // above.
    const H264fMotion A = nb(cur - 16 + 3, fa), B = nb(cur - pitch + 12, fb);
    const uint64_t pw =
        h264f_predict_motion_vector(cur, pitch, 0, 16, 16, ref->ref_idx, fa, fb, fc, fd);
    const H264fMotion mvp = from_word(pw);
    int sx = mvp.mv_x, sy = mvp.mv_y;
    // H.264 forces the P_Skip vector to zero in these cases. A decoder derives it the same way, so
    // the rule can't be altered.
    if (!fa || !fb || (A.ref_idx == 0 && A.mv_x == 0 && A.mv_y == 0) ||
        (B.ref_idx == 0 && B.mv_x == 0 && B.mv_y == 0))
      sx = sy = 0;
    mb->skip_motion = {static_cast<int16_t>(sy), static_cast<int16_t>(sx), 0};
    const H264fPicture *rp = ref->ref_picture;
    // P_Skip implies reference 0, so the test makes sense only when that is the reference being
    // searched.
    if (ref->ref_idx == 0 && sx >= x_min && sx <= x_max && sy >= y_min && sy <= y_max) {
      skip_tested = true;
      // The reference planes start 32 samples before the picture in both directions. For sx = -3
      // the shift gives -1 and the mask 1, that is -1 + 1/4 samples.
      const uint8_t *ls = rp->y + (py + 32 + (sy >> 2)) * luma_stride + px + 32 + (sx >> 2);
      h264f_luma_interp_16x16(luma_stride, static_cast<uint32_t>((sx & 3) + 4 * (sy & 3)), ls,
                              mb->rec_y);
      // The same vector counts eighths of a chroma sample. For px = 16 and sx = -3, the column is
      // 47 >> 1 = 23 with fraction 5/8.
      const int ccol = (px + 32 + (sx >> 2)) >> 1, crow = (py + 32 + (sy >> 2)) >> 1;
      h264f_chroma_interp_8x8(sx & 7, sy & 7, chroma_stride, rp->cb + crow * chroma_stride + ccol,
                              rp->cr + crow * chroma_stride + ccol, mb->rec_c);
      bool lz, cz;
      zero_residual(mb, qp, &lz, &cz);
      mb->code_luma = lz ? 0 : 1;
      mb->code_chroma = cz ? 0 : 1;
      // Nothing is left to code, so the search is avoided. The vector is stored in mb here, not in
      // cur or mvs.
      if (lz && cz) {
        mb->mb_type = H264F_MB_P_SKIP;
        mb->motion[0] = mb->motion[1] = mb->skip_motion;
        return;
      }
      // Luma would quantise to nothing and only chroma needs coding. If even the worst 8x8 quarter
      // is under the limit, the skip vector is accepted as P16x16 without a search.
      if (lz) {
        uint16_t quad[4];
        h264f_enc_sad16x16(mb->rec_y, 16, mb->src_y, 16, quad);
        uint16_t m = quad[0];
        for (int k = 1; k < 4; k++)
          m = quad[k] > m ? quad[k] : m;
        if (m < h264f_enc_static_threshold[qp]) {
          mb->mb_type = H264F_MB_P16x16;
          mb->motion[0] = mb->motion[1] = mb->skip_motion;
          mvs.x[addr] = static_cast<int16_t>(sx);
          mvs.y[addr] = static_cast<int16_t>(sy);
          for (int i = 0; i < 16; i++)
            cur[i] = mb->skip_motion;
          mb->mvp[0] = from_word(h264f_predict_motion_vector(
              cur, pitch, 0, 16, 16, mb->motion[0].ref_idx, fa, fb, fc, fd));
          return;
        }
      }
    } else {
      mb->code_luma = mb->code_chroma = 1;
    }

    // Candidates for the search.
    const bool nr = f & H264F_MB_NOT_RIGHT_EDGE, nbm = f & H264F_MB_NOT_BOTTOM_EDGE;
    const bool nl = f & H264F_MB_NOT_LEFT_EDGE, nt = f & H264F_MB_NOT_TOP_EDGE;
    // Ordered by priority, since the loop below stops after four accepted vectors. At a picture
    // edge the entries from prev fall back to prev[0].
    int cand[14][2] = {
        {mvp.mv_x, mvp.mv_y},
        {sx, sy},
        {fa ? A.mv_x : 0, fa ? A.mv_y : 0},
        {fb ? B.mv_x : 0, fb ? B.mv_y : 0},
        {prev[0].mv_x, prev[0].mv_y},
        {nr ? prev[16].mv_x : prev[0].mv_x, nr ? prev[16].mv_y : prev[0].mv_y},
        {nbm ? prev[pitch].mv_x : prev[0].mv_x, nbm ? prev[pitch].mv_y : prev[0].mv_y},
        {nl ? prev[-16 + 3].mv_x : prev[0].mv_x, nl ? prev[-16 + 3].mv_y : prev[0].mv_y},
        {nt ? prev[-pitch + 12].mv_x : prev[0].mv_x, nt ? prev[-pitch + 12].mv_y : prev[0].mv_y},
        {mvp.mv_x, mvp.mv_y - 4},
        {mvp.mv_x, mvp.mv_y + 4},
        {mvp.mv_x - 4, mvp.mv_y},
        {mvp.mv_x + 4, mvp.mv_y},
        {mvp.mv_x + 4, mvp.mv_y + 4}};
    H264fMotion slots[4] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    uint32_t seen = 0;
    int si = 0;
    for (int k = 0; k < 14 && si < 4; k++) {
      const int vx = h264f_clip3(x_min, x_max, cand[k][0]);
      const int vy = h264f_clip3(y_min, y_max, cand[k][1]);
      // Rounds to whole samples, so 6 becomes 8 and -6 becomes -4. The limits are multiples of 4,
      // so rounding can't leave the clipped range.
      const int rx = ((vx + 2) >> 2) * 4, ry = ((vy + 2) >> 2) * 4;
      if (rx == 0 && ry == 0)
        continue;
      slots[si] = {static_cast<int16_t>(ry), static_cast<int16_t>(rx), 0};
      // A 5-bit hash stands in for a duplicate check, so different vectors can collide: (4, 0) and
      // (0, 16) both give 4. A rejected vector stays in its slot until a later one overwrites it.
      const uint32_t s =
          ((static_cast<uint32_t>(static_cast<uint16_t>(ry)) >> 2) ^ static_cast<uint32_t>(rx)) &
          31;
      if (!(seen & (1u << s))) {
        seen |= 1u << s;
        si++;
      }
    }
    int32_t type = 0;
    best_cost = h264f_enc_motion_search(luma_stride, ref, qp, &mb->motion[0], &mb->motion[1], &type,
                                        h264f_mv_word(mvp.mv_x, mvp.mv_y), slots, mb->src_y,
                                        mb->rec_y, mb->rec_c);
    best_type = type;
    // Masks over the 16 blocks in raster order; 0x0033 selects blocks 0, 1, 4 and 5, the top left
    // quarter. Blocks are only ever cleared here, so code_block must be set up beforehand.
    static const uint16_t kQuad[4] = {0x0033, 0x00cc, 0x3300, 0xcc00};
    const int t8 = t8x8(qp);
    for (int q = 0; q < 4; q++)
      if (ref->sad8x8[q] < t8)
        for (int b = 0; b < 16; b++)
          if (kQuad[q] & (1u << b))
            mb->code_block[b] = 0;
  }

  // Intra neighbour samples from the reconstruction.
  const H264fPicture &rec = ctx->rec;
  // Unlike the reference planes, the pointers in rec address the picture origin directly, so no 32
  // is added.
  if (fb) {
    std::memcpy(mb->top_y, rec.y + (py - 1) * luma_stride + px, 16);
    std::memcpy(mb->top_cb, rec.cb + (cy - 1) * chroma_stride + cx, 8);
    std::memcpy(mb->top_cr, rec.cr + (cy - 1) * chroma_stride + cx, 8);
  }
  if (fa) {
    for (int k = 0; k < 16; k++)
      mb->left_y[k] = rec.y[(py + k) * luma_stride + px - 1];
    for (int k = 0; k < 8; k++) {
      mb->left_cb[k] = rec.cb[(cy + k) * chroma_stride + cx - 1];
      mb->left_cr[k] = rec.cr[(cy + k) * chroma_stride + cx - 1];
    }
  }
  if (fd)
    mb->top_left_y = rec.y[(py - 1) * luma_stride + px - 1];

  uint32_t score[4];
  int dc = 128;
  i16_predictions(mb, score, &dc);
  // Ties go to the first in the order plane, horizontal, vertical, DC.
  int i16 = 3;
  uint32_t s16 = score[3];
  for (int m : {1, 0, 2})
    if (score[m] < s16) {
      s16 = score[m];
      i16 = m;
    }
  mb->i16_mode = i16;
  if (s16 < best_cost) {
    best_type = H264F_MB_I16x16;
    best_cost = s16;
  }
  // The surcharge covers the type as a whole, 192 at QP 30. Intra 4x4 must then be strictly
  // cheaper than the best so far.
  const uint32_t i4 = i4x4_estimate(ctx, mb) + 24u * static_cast<uint32_t>(mb->lambda);
  if (i4 < best_cost)
    best_type = H264F_MB_I4x4;

  mb->mb_type = best_type;
  if (best_type == H264F_MB_I16x16)
    fill_i16_prediction(mb, i16, dc);
  // Relies on the intra types being numbered from H264F_MB_I4x4 upwards. Reference -1 tells later
  // vector prediction that there is no motion here.
  if (best_type >= H264F_MB_I4x4) {
    mvs.x[addr] = mvs.y[addr] = 0;
    for (int i = 0; i < 16; i++)
      cur[i] = {0, 0, -1};
    return;
  }
  const int r0 = mb->motion[0].ref_idx;
  if (best_type == H264F_MB_P16x16) {
    mvs.x[addr] = mb->motion[0].mv_x;
    mvs.y[addr] = mb->motion[0].mv_y;
    for (int i = 0; i < 16; i++)
      cur[i] = mb->motion[0];
    mb->mvp[0] = from_word(h264f_predict_motion_vector(cur, pitch, 0, 16, 16, r0, fa, fb, fc, fd));
  } else if (best_type == H264F_MB_P16x8) {
    mvs.x[addr] = mvs.y[addr] = 0;
    for (int i = 0; i < 16; i++)
      cur[i] = mb->motion[i < 8 ? 0 : 1];
    mb->mvp[0] = from_word(h264f_predict_motion_vector(cur, pitch, 0, 8, 16, r0, fa, fb, fc, fd));
    // The upper half acts as neighbour B, so cur must be filled before this call. Nothing above
    // right of the lower half is decoded yet, hence the 0 for C.
    mb->mvp[1] = from_word(
        h264f_predict_motion_vector(cur, pitch, 8, 8, 16, mb->motion[1].ref_idx, fa, 1, 0, fa));
  } else {
    mvs.x[addr] = mvs.y[addr] = 0;
    for (int i = 0; i < 16; i++)
      cur[i] = mb->motion[(i & 3) < 2 ? 0 : 1];
    mb->mvp[0] = from_word(h264f_predict_motion_vector(cur, pitch, 0, 16, 8, r0, fa, fb, fb, fd));
    // For the right half, A is the left half, already in cur, and the macroblock above supplies
    // both B and D.
    mb->mvp[1] = from_word(
        h264f_predict_motion_vector(cur, pitch, 2, 16, 8, mb->motion[1].ref_idx, 1, fb, fc, fb));
  }
  const bool same0 =
      mb->motion[0].mv_x == mb->skip_motion.mv_x && mb->motion[0].mv_y == mb->skip_motion.mv_y;
  const bool same1 =
      mb->motion[1].mv_x == mb->skip_motion.mv_x && mb->motion[1].mv_y == mb->skip_motion.mv_y;
  // The flags from the skip test still hold if both final vectors equal the skip vector. Otherwise
  // they belong to another prediction and are worked out again.
  if (!(skip_tested && same0 && same1)) {
    bool lz, cz;
    zero_residual(mb, qp, &lz, &cz);
    mb->code_luma = lz ? 0 : 1;
    mb->code_chroma = cz ? 0 : 1;
  }
}

} // namespace

// Shares mode_decision with the SSE2 entry point; the SIMD choice in zero_residual is made at run
// time, not by which entry is called.
void h264f_enc_mode_decision_ssse3(int32_t luma_stride, int32_t chroma_stride, int32_t qp,
                                   int32_t px, int32_t py, int32_t cx, int32_t cy,
                                   int32_t width_in_mbs, int32_t height_in_mbs, int32_t idr,
                                   H264fEncPicContext *ctx, H264fEncMb *mb, int32_t mb_y,
                                   int32_t mb_x, int32_t first_mb, H264fMotion *cur_motion,
                                   const H264fMotion *prev_motion, H264fEncMbMv mv)
{
  mode_decision(luma_stride, chroma_stride, qp, px, py, cx, cy, width_in_mbs, height_in_mbs, idr,
                ctx, mb, mb_y, mb_x, first_mb, cur_motion, prev_motion, mv);
}

void h264f_enc_mode_decision_sse2(int32_t luma_stride, int32_t chroma_stride, int32_t qp,
                                  int32_t px, int32_t py, int32_t cx, int32_t cy,
                                  int32_t width_in_mbs, int32_t height_in_mbs, int32_t idr,
                                  H264fEncPicContext *ctx, H264fEncMb *mb, int32_t mb_y,
                                  int32_t mb_x, int32_t first_mb, H264fMotion *cur_motion,
                                  const H264fMotion *prev_motion, H264fEncMbMv mv)
{
  mode_decision(luma_stride, chroma_stride, qp, px, py, cx, cy, width_in_mbs, height_in_mbs, idr,
                ctx, mb, mb_y, mb_x, first_mb, cur_motion, prev_motion, mv);
}
