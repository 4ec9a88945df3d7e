/*
 * Decodes one macroblock at a time, from its place in the picture to its samples. The position
 * step runs first, deriving the neighbour flags and vector limits; then comes either the skip
 * path, or header parsing followed by reconstruction from the same bit reader. Prediction is
 * written straight into the picture and the residual is added over it. Coefficient counts, intra
 * modes and motion go to picture-wide tables where later macroblocks find their neighbours by
 * fixed offsets, so macroblocks of a slice must be decoded in address order. The parsing steps
 * return 0 or an error code.
 */
#include "h264f_mb.h"

#include "h264f_cavlc.h"
#include "h264f_cavlc_tables.h"
#include "h264f_interp.h"
#include "h264f_intra.h"
#include "h264f_mvpred.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

// luma4x4BlkIdx -> raster position inside the macroblock.
const uint8_t kBlkRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
const uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Rows are qp % 6. Column 0 serves positions with row and column both even, column 1 both odd,
// column 2 the mixed ones.
constexpr uint8_t kNormAdjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                       {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

constexpr int scale(int pos_class, int qp_mod)
{
  return kNormAdjust[qp_mod][pos_class];
}
// Row 1, column 3 gives class 1; row 0, column 1 gives class 2.
constexpr int pos_class(int i, int j)
{
  return ((i & 1) == 0 && (j & 1) == 0) ? 0 : ((i & 1) && (j & 1) ? 1 : 2);
}
inline int clamp16(int v)
{
  return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// Level scale of each raster position for each qp % 6.
struct LevelScale {
  // The largest factor is 29, so a byte is enough.
  uint8_t v[6][16];
  constexpr LevelScale() : v()
  {
    for (int qm = 0; qm < 6; qm++)
      for (int r = 0; r < 16; r++)
        v[qm][r] = static_cast<uint8_t>(scale(pos_class(r >> 2, r & 3), qm));
  }
};
constexpr LevelScale kLevelScale;

// Dequantisation factor of each raster position for each quantiser: level scale << qp / 6
// (at most 25 << 8, within 16 bits).
struct DequantFactors {
  int16_t v[52][16];
  constexpr DequantFactors() : v()
  {
    // With the shift in the table, a coefficient needs one multiplication. For qp 28, 28 % 6 = 4
    // and 28 / 6 = 4, so position 0 gets 16 << 4 = 256.
    for (int qp = 0; qp < 52; qp++)
      for (int r = 0; r < 16; r++)
        v[qp][r] = static_cast<int16_t>(kLevelScale.v[qp % 6][r] << (qp / 6));
  }
};
constexpr DequantFactors kDequant;

// Adds a block's inverse transform to the prediction at dst; a block without AC
// coefficients adds its rounded DC (what the full transform gives then).
inline void add_transform(const int16_t *d, bool ac, uint8_t *dst, int stride)
{
  // Callers may leave d[1] to d[15] unwritten when ac is false, so only d[0] may be read on that
  // path.
  if (ac)
    h264f_idct4x4_add(d, dst, stride);
  else if (d[0])
    h264f_idct4x4_dc_add(d[0], dst, stride);
}

// The same for two blocks side by side (b at dst + 4), both at once when both have AC.
inline void add_transforms(const int16_t *a, bool ac_a, const int16_t *b, bool ac_b, uint8_t *dst,
                           int stride)
{
  if (ac_a && ac_b) {
    h264f_idct4x4_add_pair(a, b, dst, stride);
    return;
  }
  add_transform(a, ac_a, dst, stride);
  add_transform(b, ac_b, dst + 4, stride);
}

// Predicts a block's coefficient count, which selects the code table for parsing it: the mean of
// both neighbours rounded up (3 and 4 give 4), the only one present, or 0.
int nc_of(int na, bool has_a, int nb, bool has_b)
{
  if (has_a && has_b)
    return (na + nb + 1) >> 1;
  if (has_a)
    return na;
  if (has_b)
    return nb;
  return 0;
}

// nC of block b in a w x w grid of coefficient counts; cur is this macroblock's grid,
// mb_stride the distance between the grids of neighbouring macroblocks.
inline int grid_nc(const uint8_t *cur, const H264fMbContext *mc, int b, int w, int mb_stride)
{
  // Inside the macroblock the neighbour is one entry back or one row up. Across the border a fixed
  // offset lands in the other grid: for luma block 0, cur[3 - 16] is the top right block of the
  // left macroblock, and cur[12 - 16 * width_in_mbs] the bottom left block of the one above. The A
  // and B flags keep the index inside the slice.
  bool ha = true, hb = true;
  int na = 0, nb = 0;
  if (b % w)
    na = cur[b - 1];
  else if (mc->flags & H264F_MB_A)
    na = cur[b + (w - 1) - mb_stride];
  else
    ha = false;
  if (b >= w)
    nb = cur[b - w];
  else if (mc->flags & H264F_MB_B)
    nb = cur[b + (w * w - w) - mb_stride * mc->width_in_mbs];
  else
    hb = false;
  return nc_of(na, ha, nb, hb);
}

int luma_nc(const h264f_slice_context *v, const H264fMbContext *mc, int r)
{
  return grid_nc(v->luma_counts + 16 * mc->mb_addr, mc, r, 4, 16);
}

// A macroblock has four Cb counts followed by four Cr counts, so a step of 8 stays within the same
// component.
int chroma_nc(const h264f_slice_context *v, const H264fMbContext *mc, int comp, int b)
{
  return grid_nc(v->chroma_counts + 8 * mc->mb_addr + 4 * comp, mc, b, 2, 8);
}

// Parses luma block blk into its dequantised coefficients out (raster), which are left as
// they are when the block carries none.
int luma_block_residual(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br,
                        int blk, int16_t out[16])
{
  uint8_t *counts = v->luma_counts + 16 * mc->mb_addr;
  const int r = kBlkRaster[blk];
  // Zeroed first, so that an uncoded block counts as 0 for the blocks that later read it.
  counts[r] = 0;
  // One cbp bit covers a quadrant: blocks 4 to 7 depend on bit 1.
  if (!(mc->cbp & (1 << (blk >> 2))))
    return 0;
  const int n = h264f_residual_luma4x4_dq(br, out, luma_nc(v, mc, r), kDequant.v[mc->qp]);
  if (n < 0)
    return RUX_H264_UNEXPECTED_EOS;
  counts[r] = static_cast<uint8_t>(n);
  // Block 0 is the highest of the sixteen bits. Callers go by this bit to learn whether out was
  // written.
  if (n)
    mc->nz_blocks |= 1 << (15 - blk);
  return 0;
}

// Luma residual of inter macroblocks, block by block; only the blocks whose bit is set in
// mc->nz_blocks are written.
int luma_residual_4x4(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br,
                      int16_t res[16][16])
{
  uint8_t *counts = v->luma_counts + 16 * mc->mb_addr;
  for (int q = 0; q < 4; q++) {
    if (!(mc->cbp & (1 << q))) {
      // An uncoded 8x8 quadrant: its four blocks count no coefficients.
      const int r = kBlkRaster[4 * q];
      // r is the quadrant's top left block in raster order; for q = 3 the entries are 10, 11, 14
      // and 15.
      counts[r] = counts[r + 1] = counts[r + 4] = counts[r + 5] = 0;
      continue;
    }
    for (int blk = 4 * q; blk < 4 * q + 4; blk++)
      if (const int e = luma_block_residual(v, mc, br, blk, res[kBlkRaster[blk]]))
        return e;
  }
  return 0;
}

// Parses, predicts and completes each block before the next, because a block is predicted from the
// finished samples of earlier ones. An error midway leaves those earlier blocks in the picture.
int h264f_dec_mb_intra4x4(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br)
{
  const uint8_t *modes = v->intra_modes + 16 * mc->mb_addr;
  const int stride = v->picture.stride;
  uint8_t *mb = v->picture.y + 16 * mc->mb_y * stride + 16 * mc->mb_x;
  const uint32_t f = static_cast<uint32_t>(mc->flags);
  for (int blk = 0; blk < 16; blk++) {
    const int r = kBlkRaster[blk];
    const int row = r >> 2, col = r & 3;
    alignas(16) int16_t coef[16];
    // coef stays unwritten for a block without coefficients. A change in nz_blocks across the
    // parse shows that there is something to add.
    const int32_t coded_before = mc->nz_blocks;
    if (const int e = luma_block_residual(v, mc, br, blk, coef))
      return e;
    uint8_t *dst = mb + 4 * row * stride + 4 * col;
    // Inside the macroblock the neighbouring samples are there already. On its border the intra
    // flags decide, which also respect constrained intra prediction.
    const bool left = col > 0 || (f & H264F_MB_A_INTRA);
    const bool up = row > 0 || (f & H264F_MB_B_INTRA);
    // The corner sample lies in the macroblock above for the rest of the top row, in the left one
    // for the rest of the left column, and in D for block 0 alone.
    bool up_left;
    if (row > 0 && col > 0)
      up_left = true;
    else if (row == 0 && col > 0)
      up_left = f & H264F_MB_B_INTRA;
    else if (row > 0)
      up_left = f & H264F_MB_A_INTRA;
    else
      up_left = f & H264F_MB_D_INTRA;
    bool up_right;
    // For the positions listed first, the block up and to the right is already decoded. Positions
    // 5 and 13 would need a block that comes later, and 7, 11 and 15 reach into the macroblock to
    // the right. Position 3 looks into macroblock C.
    switch (r) {
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
    case 12:
    case 14:
      up_right = true;
      break;
    case 0:
    case 1:
    case 2:
      up_right = f & H264F_MB_B_INTRA;
      break;
    case 3:
      up_right = f & H264F_MB_C_INTRA;
      break;
    default:
      up_right = false;
      break;
    }
    // Read from the picture only if available: in the first column dst - 1 is not a sample of this
    // row.
    uint8_t lefts[4] = {};
    if (left)
      for (int i = 0; i < 4; i++)
        lefts[i] = dst[i * stride - 1];
    h264f_intra_predict_4x4(modes[r], dst, stride, lefts, up ? dst - stride : nullptr, left, up,
                            up_left, up_right);
    if (mc->nz_blocks != coded_before)
      h264f_idct4x4_add(coef, dst, stride);
  }
  return 0;
}

// Parses the DC block and the AC blocks before it predicts, so an error returns with the picture
// untouched. This order is possible because the macroblock is predicted as a whole and no block
// waits for another's samples.
int h264f_dec_mb_intra16x16(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br)
{
  uint8_t *counts = v->luma_counts + 16 * mc->mb_addr;
  int16_t dc[16];
  int n = h264f_residual_i16_dc(br, dc, luma_nc(v, mc, 0));
  if (n < 0)
    return RUX_H264_UNEXPECTED_EOS;
  // Inverse Hadamard of the DC matrix, then scaling.
  int f[16], t[16];
  // The first pass transforms rows and the second the columns of its result. The matrix is
  // symmetric, so both use the same sums.
  for (int i = 0; i < 4; i++) {
    const int *s = nullptr;
    (void)s;
    const int a = dc[4 * i], b = dc[4 * i + 1], c = dc[4 * i + 2], d = dc[4 * i + 3];
    t[4 * i + 0] = a + b + c + d;
    t[4 * i + 1] = a + b - c - d;
    t[4 * i + 2] = a - b - c + d;
    t[4 * i + 3] = a - b + c - d;
  }
  for (int j = 0; j < 4; j++) {
    const int a = t[j], b = t[4 + j], c = t[8 + j], d = t[12 + j];
    f[j] = a + b + c + d;
    f[4 + j] = a + b - c - d;
    f[8 + j] = a - b - c + d;
    f[12 + j] = a - b + c - d;
  }
  const int qm = mc->qp % 6, qd = mc->qp / 6;
  // DC takes the factor of position 0 and is divided by 4 with rounding. At qp 28, v0 is 16 and qd
  // is 4, so f = 5 gives (5 * 16 * 16 + 2) >> 2 = 320.
  const int v0 = kNormAdjust[qm][0];
  alignas(16) int16_t res[16][16];
  for (int blk = 0; blk < 16; blk++) {
    const int r = kBlkRaster[blk];
    int16_t *d = res[r];
    // DC matrix position (row, col) belongs to the block at raster row * 4 + col.
    d[0] = static_cast<int16_t>(clamp16(((f[r] * v0) * (1 << qd) + 2) >> 2));
    // Holds the AC count alone; the DC value sits in d[0] whatever this says.
    counts[r] = 0;
    if (mc->cbp & 15) {
      const int k = h264f_residual_ac_dq(br, d, luma_nc(v, mc, r), kDequant.v[mc->qp]);
      if (k < 0)
        return RUX_H264_UNEXPECTED_EOS;
      counts[r] = static_cast<uint8_t>(k);
    }
  }
  // All sixteen bits are set when AC blocks were sent, even for blocks that turned out empty. The
  // transform below goes by counts instead.
  mc->nz_blocks = (mc->cbp & 15) ? 0xffff : 0;
  const uint32_t fl = static_cast<uint32_t>(mc->flags);
  uint8_t *dst = v->picture.y + 16 * mc->mb_y * v->picture.stride + 16 * mc->mb_x;
  const int stride = v->picture.stride;
  h264f_intra_predict_16x16(mc->intra16x16_pred_mode, dst, stride, (fl & H264F_MB_A_INTRA) != 0,
                            (fl & H264F_MB_B_INTRA) != 0, (fl & H264F_MB_D_INTRA) != 0);
  // Takes two raster neighbours a step: r = 6 and 7 lie at x 8 and 12, y 4. Without parsed AC only
  // d[0] was written, so the counts decide how much of a block may be read.
  for (int r = 0; r < 16; r += 2)
    add_transforms(res[r], counts[r] != 0, res[r + 1], counts[r + 1] != 0,
                   dst + 4 * (r >> 2) * stride + 4 * (r & 3), stride);
  return 0;
}

template <int W>
inline void copy_block(const uint8_t *src, int stride, uint8_t *dst, int dst_stride, int h)
{
  for (int y = 0; y < h; y++)
    std::memcpy(dst + y * dst_stride, src + y * stride, W);
}

// Limits in quarter luma samples relative to the macroblock, as h264f_dec_mb_position_xy sets
// them.
struct Clamp {
  int min_x, max_x, min_y, max_y;
  int x(int v) const { return v < min_x ? min_x : (v > max_x ? max_x : v); }
  int y(int v) const { return v < min_y ? min_y : (v > max_y ? max_y : v); }
};

Clamp clamp_of(const H264fMbContext *mc)
{
  return {mc->mv_min_x, mc->mv_max_x, mc->mv_min_y, mc->mv_max_y};
}

// Luma and chroma prediction of one inter macroblock, straight into the picture (the
// residual is added there afterwards).
void inter_prediction(const h264f_slice_context *v, const H264fMbContext *mc, const H264fMotion *m)
{
  const Clamp cl = clamp_of(mc);
  const int ds = v->picture.stride, cds = v->picture.chroma_stride;
  uint8_t *pred = v->picture.y + 16 * mc->mb_y * ds + 16 * mc->mb_x;
  const int coff = 8 * mc->mb_y * cds + 8 * mc->mb_x;
  uint8_t *pred_cb = v->picture.cb + coff;
  uint8_t *pred_cr = v->picture.cr + coff;
  // Luma and chroma of one block from one look-up of its reference and vector.
  auto block = [&](int blk, int w, int h) {
    // The index was checked against num_ref_idx_active when it was parsed, so ref_list must hold
    // at least that many frames.
    const H264fFrameStore *ref = v->ref_list[m[blk].ref_idx];
    // Clamped for the fetch only. The stored vector stays as decoded, because later blocks predict
    // from it.
    const int mx = cl.x(m[blk].mv_x), my = cl.y(m[blk].mv_y);
    const int bx = 4 * (blk & 3), by = 4 * (blk >> 2);
    const int stride = ref->picture.stride;
    // A frame store's planes start at the corner of their padding, so the pad is added on both
    // axes, while v->picture points at the first sample itself. The shift rounds down and the mask
    // keeps the rest: mx = -5 is -2 whole samples plus 3 quarters.
    const uint8_t *src = ref->picture.y +
                         (H264F_LUMA_PAD + 16 * mc->mb_y + by + (my >> 2)) * stride +
                         H264F_LUMA_PAD + 16 * mc->mb_x + bx + (mx >> 2);
    h264f_luma_interp(stride, static_cast<uint32_t>((mx & 3) + 4 * (my & 3)), src,
                      pred + by * ds + bx, ds, w, h);
    const int cstride = ref->picture.chroma_stride;
    // The same vector counts eighths of a chroma sample: -5 is -1 sample plus 3 eighths.
    const int off = (H264F_CHROMA_PAD + 8 * mc->mb_y + by / 2 + (my >> 3)) * cstride +
                    H264F_CHROMA_PAD + 8 * mc->mb_x + bx / 2 + (mx >> 3);
    const int doff = by / 2 * cds + bx / 2;
    h264f_chroma_interp_pair(mx & 7, my & 7, cstride, ref->picture.cb + off, ref->picture.cr + off,
                             pred_cb + doff, pred_cr + doff, cds, w / 2, h / 2);
  };
  switch (mc->mb_type) {
  case H264F_MB_P_SKIP:
  case H264F_MB_P16x16:
    block(0, 16, 16);
    break;
  case H264F_MB_P16x8:
    // Blocks are named by raster position, so 8 starts the lower half and, below, 2 the right
    // half.
    block(0, 16, 8);
    block(8, 16, 8);
    break;
  case H264F_MB_P8x16:
    block(0, 8, 16);
    block(2, 8, 16);
    break;
  default:
    if (mc->all_8x8) {
      // One vector per 8x8: its chroma is one 4x4 block (the same samples as four 2x2).
      for (int q = 0; q < 4; q++)
        block(kBlkRaster[4 * q], 8, 8);
    } else {
      // Blocks of a quadrant that share their motion are predicted as one wider block:
      // each sample depends only on its own vector, so the bytes are the same.
      auto same = [&](int a, int b) {
        return m[a].mv_x == m[b].mv_x && m[a].mv_y == m[b].mv_y && m[a].ref_idx == m[b].ref_idx;
      };
      // Merging is tried on the whole quadrant and then on each row, not on columns. Two 4x8
      // halves with different vectors therefore go as four 4x4 blocks.
      for (int q = 0; q < 4; q++) {
        const int b0 = kBlkRaster[4 * q];
        const bool top = same(b0, b0 + 1), bottom = same(b0 + 4, b0 + 5);
        if (top && bottom && same(b0, b0 + 4)) {
          block(b0, 8, 8);
          continue;
        }
        for (int row = 0; row < 2; row++) {
          const int b = b0 + 4 * row;
          if (row ? bottom : top) {
            block(b, 8, 4);
          } else {
            // Two 4x4 blocks with vectors of their own: the block kernel at width 4.
            block(b, 4, 4);
            block(b + 1, 4, 4);
          }
        }
      }
    }
    break;
  }
}

// Chroma residual; intra macroblocks predict first, inter ones (inter set) hold their
// prediction in the picture already.
int h264f_dec_mb_chroma(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br,
                        bool inter)
{
  alignas(16) int16_t res[2][4][16];
  // Chroma has its own quantiser: the luma one plus an offset, clipped to 0 to 51 before it
  // indexes the table.
  const int qpc = h264f_chroma_qp_table[h264f_clip3(0, 51, mc->qp + v->chroma_qp_offset)];
  const int qm = qpc % 6, qd = qpc / 6;
  uint8_t *counts = v->chroma_counts + 8 * mc->mb_addr;
  // Cleared first, because blocks without AC must read as 0 when later blocks form their nC.
  std::memset(counts, 0, 8);
  // 0 means no chroma residual, 1 means DC only, 2 means DC and AC.
  const int chroma_cbp = mc->cbp >> 4;
  int dcv[2][4] = {};
  if (chroma_cbp) {
    // The DC blocks of both planes precede the first AC block in the stream, hence two separate
    // loops.
    for (int comp = 0; comp < 2; comp++) {
      int16_t c[4];
      if (h264f_residual_chroma_dc(br, c) < 0)
        return RUX_H264_UNEXPECTED_EOS;
      // A 2x2 Hadamard transform, then scaling by the factor of position 0 and halving: at qpc 28
      // a sum of 5 gives ((5 * 16) << 4) >> 1 = 640.
      const int f0 = c[0] + c[1] + c[2] + c[3], f1 = c[0] - c[1] + c[2] - c[3];
      const int f2 = c[0] + c[1] - c[2] - c[3], f3 = c[0] - c[1] - c[2] + c[3];
      const int f[4] = {f0, f1, f2, f3};
      for (int i = 0; i < 4; i++)
        dcv[comp][i] = clamp16(((f[i] * kNormAdjust[qm][0]) << qd) >> 1);
    }
  }
  // Blocks with AC coefficients, bit 4 * comp + b.
  uint32_t coded = 0;
  for (int comp = 0; comp < 2; comp++)
    for (int b = 0; b < 4; b++) {
      int16_t *d = res[comp][b];
      // The rest of d stays unwritten unless AC is parsed; coded records the blocks where it may
      // be used.
      d[0] = static_cast<int16_t>(dcv[comp][b]);
      bool ac = false;
      if (chroma_cbp == 2) {
        const int n = h264f_residual_ac_dq(br, d, chroma_nc(v, mc, comp, b), kDequant.v[qpc]);
        if (n < 0)
          return RUX_H264_UNEXPECTED_EOS;
        counts[4 * comp + b] = static_cast<uint8_t>(n);
        ac = n != 0;
        if (ac)
          coded |= 1u << (4 * comp + b);
      }
    }
  const int cs = v->picture.chroma_stride;
  const int off = 8 * mc->mb_y * cs + 8 * mc->mb_x;
  uint8_t *planes[2] = {v->picture.cb + off, v->picture.cr + off};
  const uint32_t fl = static_cast<uint32_t>(mc->flags);
  // Both planes are fully parsed by now, so an intra macroblock with a damaged residual returns
  // before its chroma is touched.
  for (int comp = 0; comp < 2; comp++) {
    if (!inter)
      h264f_intra_predict_chroma(mc->intra_chroma_pred_mode, planes[comp], cs,
                                 (fl & H264F_MB_A_INTRA) != 0, (fl & H264F_MB_B_INTRA) != 0,
                                 (fl & H264F_MB_D_INTRA) != 0);
    for (int b = 0; b < 4; b += 2)
      add_transforms(res[comp][b], coded & (1u << (4 * comp + b)), res[comp][b + 1],
                     coded & (1u << (4 * comp + b + 1)), planes[comp] + 4 * (b >> 1) * cs, cs);
  }
  return 0;
}

} // namespace

// t is the 16x16 intra type counted from 0. For 17, 17 % 12 / 4 = 1 is the chroma part and, as t
// is at least 12, all luma bits are set: 16 + 15 = 31.
int32_t h264f_i16_cbp(int t)
{
  return ((t % 12) / 4) * 16 + (t >= 12 ? 15 : 0);
}

// Intra and inter macroblocks map the 48 codes to patterns through different tables. A code
// outside 0 to 47 gives -1.
int32_t h264f_cbp_from_code(int code, int inter)
{
  if (code < 0 || code > 47)
    return -1;
  return inter ? h264f_cbp_inter[code] : h264f_cbp_intra[code];
}

// For callers that hold only an address. Those that track column and row can call
// h264f_dec_mb_position_xy and spare the division.
void h264f_dec_mb_position(const h264f_slice_context *view, H264fMbContext *mc, int addr,
                           int first_mb)
{
  const int w = view->width_in_mbs;
  h264f_dec_mb_position_xy(view, mc, addr, addr % w, addr / w, first_mb);
}

// Must run before the macroblock is parsed or skipped. It also clears cbp, nz_blocks and all_8x8,
// which later steps set on some paths only; nz_blocks in particular is built up by OR. With
// constrained intra prediction the neighbours' mb_info flags must be filled in already.
void h264f_dec_mb_position_xy(const h264f_slice_context *view, H264fMbContext *mc, int addr,
                              int mb_x, int mb_y, int first_mb)
{
  const int w = view->width_in_mbs, h = view->height_in_mbs;
  mc->mb_addr = addr;
  mc->mb_x = mb_x;
  mc->mb_y = mb_y;
  mc->width_in_mbs = w;
  uint32_t f = H264F_MB_DONE;
  // Addresses in a slice are contiguous, so an earlier neighbour belongs to it when its address is
  // not below first_mb. With a width of 10 and a slice starting at 21, macroblock 30 lacks B (20)
  // but has C (21).
  if (mc->mb_x > 0 && addr - 1 >= first_mb)
    f |= H264F_MB_A;
  if (addr - w >= first_mb)
    f |= H264F_MB_B;
  // The column test prevents wrap-around: in the last column addr - w + 1 is the first macroblock
  // of the current row, not one above.
  if (mc->mb_x < w - 1 && addr - w + 1 >= first_mb)
    f |= H264F_MB_C;
  if (mc->mb_x > 0 && addr - w - 1 >= first_mb)
    f |= H264F_MB_D;
  // Starts as a copy of the A to D bits. Under constrained intra prediction an inter neighbour
  // loses its bit, as its samples may not be used. Moved up by four, these become the separate
  // intra flags, while the plain ones keep serving coefficient counts and vectors.
  uint32_t intra = f & 0xf;
  if (view->constrained_intra_pred) {
    const H264fMbInfo *mi = view->mb_info;
    if ((f & H264F_MB_A) && !(mi[addr - 1].flags & H264F_MB_INTRA))
      intra &= ~H264F_MB_A;
    if ((f & H264F_MB_B) && !(mi[addr - w].flags & H264F_MB_INTRA))
      intra &= ~H264F_MB_B;
    if ((f & H264F_MB_C) && !(mi[addr - w + 1].flags & H264F_MB_INTRA))
      intra &= ~H264F_MB_C;
    if ((f & H264F_MB_D) && !(mi[addr - w - 1].flags & H264F_MB_INTRA))
      intra &= ~H264F_MB_D;
  }
  f |= intra << 4;
  if (mc->mb_x > 0)
    f |= H264F_MB_NOT_LEFT_EDGE;
  if (mc->mb_y > 0)
    f |= H264F_MB_NOT_TOP_EDGE;
  if (mc->mb_x < w - 1)
    f |= H264F_MB_NOT_RIGHT_EDGE;
  if (mc->mb_y < h - 1)
    f |= H264F_MB_NOT_BOTTOM_EDGE;
  mc->flags = static_cast<int32_t>(f);
  // Quarter-sample limits that let the macroblock's corner go 30 samples before the picture or 13
  // past its end. With the six-tap filter's two samples before and three after, a 16-sample block
  // then stays within 32 samples of the picture, which the padding has to cover. At 4096 samples a
  // side the largest limit is (4096 + 13) * 4 = 16436, which fits 16 bits.
  mc->mv_min_y = static_cast<int16_t>(-(16 * mc->mb_y + 30) * 4);
  mc->mv_min_x = static_cast<int16_t>(-(16 * mc->mb_x + 30) * 4);
  mc->mv_max_y = static_cast<int16_t>((16 * h - 16 * mc->mb_y + 13) * 4);
  mc->mv_max_x = static_cast<int16_t>((16 * w - 16 * mc->mb_x + 13) * 4);
  mc->cbp = 0;
  mc->nz_blocks = 0;
  mc->all_8x8 = 0;
}

// Reads in stream order: sub-types, then the reference indices of all partitions, then the vector
// differences. motion is this macroblock's part of the picture table and row_pitch the entries in
// one macroblock row, so the predictor can reach the neighbours. After an error some entries may
// already be written.
int h264f_parse_inter_prediction(H264fMbContext *mc, H264fMotion *motion, int row_pitch,
                                 int num_ref_idx_active, h264f_bitreader *br)
{
  const uint32_t nb_avail = static_cast<uint32_t>(mc->flags);
  // Bit p of a mask tells whether that neighbour of raster block p may be used. 0xeeee clears the
  // left column and 0xfff0 the top row.
  uint32_t mask_a = (nb_avail & H264F_MB_A) ? 0xffff : 0xeeee;
  uint32_t mask_b = (nb_avail & H264F_MB_B) ? 0xffff : 0xfff0;
  // 0x5757 holds the blocks whose upper right neighbour lies above the macroblock (0 to 2) or was
  // decoded earlier inside it (4, 6, 8, 9, 10, 12, 14). Bit 3 looks into macroblock C.
  uint32_t mask_c = 0x5757 | ((nb_avail & H264F_MB_C) ? 0x8 : 0);
  if (!(nb_avail & H264F_MB_B))
    mask_c &= ~0x7u;
  // The upper left neighbour of block 0 is in D, that of blocks 1 to 3 in B, and that of blocks 4,
  // 8 and 12 in A.
  uint32_t mask_d = 0xfffe | ((nb_avail & H264F_MB_D) ? 1 : 0);
  if (!(nb_avail & H264F_MB_B))
    mask_d &= ~0xeu;
  if (!(nb_avail & H264F_MB_A))
    mask_d &= ~0x1110u;

  // Type 4 is the 8x8 split with reference 0 implied and no indices sent. It must be noted now, as
  // mb_type is overwritten below.
  const bool ref0 = mc->mb_type == 4;
  int parts, pw, ph;
  int sub[4] = {0, 0, 0, 0};
  switch (mc->mb_type) {
  case 0:
    parts = 1;
    pw = 16;
    ph = 16;
    break;
  case 1:
    parts = 2;
    pw = 16;
    ph = 8;
    break;
  case 2:
    parts = 2;
    pw = 8;
    ph = 16;
    break;
  default:
    parts = 4;
    pw = 8;
    ph = 8;
    for (int i = 0; i < 4; i++) {
      const uint32_t s = h264f_read_ue(br);
      if (s > 3)
        return RUX_H264_INVALID_MBTYPE;
      sub[i] = static_cast<int>(s);
    }
    mc->all_8x8 = sub[0] == 0 && sub[1] == 0 && sub[2] == 0 && sub[3] == 0;
    mc->mb_type = H264F_MB_P8x8;
    break;
  }
  int refs[4] = {0, 0, 0, 0};
  if (num_ref_idx_active > 1 && !ref0) {
    // With two references the index is one inverted bit, so a 1 means index 0. With a single
    // reference nothing is sent and the zeros stand.
    for (int p = 0; p < parts; p++) {
      uint32_t r;
      if (num_ref_idx_active == 2)
        r = 1 - h264f_read_bits(br, 1);
      else
        r = h264f_read_ue(br);
      if (r >= static_cast<uint32_t>(num_ref_idx_active))
        return RUX_H264_INVALID_REFERENCE_FRAME;
      refs[p] = static_cast<int>(r);
    }
  }
  auto apply = [&](int p0, int w, int h, int ref) {
    const int mvdx = h264f_read_se(br);
    const int mvdy = h264f_read_se(br);
    // The upper right neighbour is that of the partition's last column, so mask_c is asked there:
    // for the right 8x16 half p0 is 2 and pc is 3.
    const int pc = p0 + w / 4 - 1;
    const uint64_t pred =
        h264f_predict_motion_vector(motion, row_pitch, p0, h, w, ref, (mask_a >> p0) & 1,
                                    (mask_b >> p0) & 1, (mask_c >> pc) & 1, (mask_d >> p0) & 1);
    const uint32_t word = static_cast<uint32_t>(pred);
    // Vectors wrap at 16 bits; the sum is taken unsigned so a hostile difference cannot overflow.
    const int16_t mx = static_cast<int16_t>(static_cast<uint32_t>(h264f_mv_word_x(word)) +
                                            static_cast<uint32_t>(mvdx));
    const int16_t my = static_cast<int16_t>(static_cast<uint32_t>(h264f_mv_word_y(word)) +
                                            static_cast<uint32_t>(mvdy));
    // Every block of the partition is filled before the next one is handled, because its
    // prediction reads these entries.
    for (int y = 0; y < h / 4; y++)
      for (int x = 0; x < w / 4; x++) {
        H264fMotion &e = motion[p0 + 4 * y + x];
        e.mv_x = mx;
        e.mv_y = my;
        e.ref_idx = ref;
      }
  };
  if (parts < 4) {
    for (int p = 0; p < parts; p++) {
      const int p0 = mc->mb_type == 1 ? 8 * p : 2 * p;
      apply(p0, pw, ph, refs[p]);
    }
  } else {
    for (int p = 0; p < 4; p++) {
      // Top left block of quadrant p: 0, 2, 8 or 10.
      const int base = (p >> 1) * 8 + (p & 1) * 2;
      switch (sub[p]) {
      case 0:
        apply(base, 8, 8, refs[p]);
        break;
      case 1:
        apply(base, 8, 4, refs[p]);
        apply(base + 4, 8, 4, refs[p]);
        break;
      case 2:
        apply(base, 4, 8, refs[p]);
        apply(base + 1, 4, 8, refs[p]);
        break;
      default:
        apply(base, 4, 4, refs[p]);
        apply(base + 1, 4, 4, refs[p]);
        apply(base + 4, 4, 4, refs[p]);
        apply(base + 5, 4, 4, refs[p]);
        break;
      }
    }
  }
  return br->overrun ? RUX_H264_UNEXPECTED_EOS : 0;
}

// Expects the position step to have run. running_qp carries the quantiser from one macroblock to
// the next and changes only when a delta is read.
int h264f_parse_macroblock_header(const h264f_slice_context *view, H264fMbContext *mc,
                                  int is_intra_slice, h264f_bitreader *br, int32_t *running_qp)
{
  // P slices number the inter types 0 to 4 and the intra types after them. Adding 5 in an intra
  // slice gives one numbering for both: 5 is intra 4x4, 6 to 29 are intra 16x16 and 30 is PCM.
  uint32_t type = h264f_read_ue(br);
  if (is_intra_slice)
    type += 5;
  if (type > 30 || br->overrun)
    return RUX_H264_INVALID_MBTYPE;
  const int addr = mc->mb_addr;
  const int w = view->width_in_mbs;
  uint8_t *modes = view->intra_modes + 16 * addr;
  H264fMotion *motion = view->motion + 16 * addr;
  if (type == 30) {
    mc->mb_type = H264F_MB_IPCM;
    // PCM samples start on a byte boundary. This path returns without setting modes, motion or
    // mc->qp.
    h264f_byte_align(br);
    return 0;
  }
  if (type >= 6) {
    // The type itself carries mode and cbp: 23 - 6 = 17 gives mode 1 and cbp 31, so no cbp code
    // follows for it.
    mc->intra16x16_pred_mode = static_cast<int32_t>((type - 6) % 4);
    mc->cbp = h264f_i16_cbp(static_cast<int>(type - 6));
    mc->mb_type = H264F_MB_I16x16;
  } else {
    mc->mb_type = static_cast<int32_t>(type);
  }
  const uint32_t nb_avail = static_cast<uint32_t>(mc->flags);
  if (mc->mb_type == H264F_MB_I4x4) {
    const H264fMbInfo *mi = view->mb_info;
    const bool cip = view->constrained_intra_pred;
    // Under constrained intra prediction an inter neighbour counts as missing. Otherwise its
    // stored mode is read, which is 2.
    const bool left_ok = (nb_avail & H264F_MB_A) && (!cip || (mi[addr - 1].flags & H264F_MB_INTRA));
    const bool up_ok = (nb_avail & H264F_MB_B) && (!cip || (mi[addr - w].flags & H264F_MB_INTRA));
    for (int blk = 0; blk < 16; blk++) {
      const int r = kBlkRaster[blk];
      int ma = -1, mb = -1;
      if (r & 3)
        ma = modes[r - 1];
      else if (left_ok)
        ma = view->intra_modes[16 * (addr - 1) + r + 3];
      if (r >= 4)
        mb = modes[r - 4];
      else if (up_ok)
        mb = view->intra_modes[16 * (addr - w) + r + 12];
      // A missing neighbour forces mode 2 whatever the other holds. With both present the smaller
      // wins: 1 and 5 give 1.
      const int predicted = (ma < 0 || mb < 0) ? 2 : (ma < mb ? ma : mb);
      int mode;
      if (h264f_read_bits(br, 1)) {
        mode = predicted;
      } else {
        const int rem = static_cast<int>(h264f_read_bits(br, 3));
        // The three bits name one of the eight modes other than the predicted one. With 4
        // predicted, 3 stays 3 and 4 becomes 5.
        mode = rem < predicted ? rem : rem + 1;
      }
      if (mode > 8)
        return RUX_H264_INVALID_INTRA_MODE;
      modes[r] = static_cast<uint8_t>(mode);
    }
  } else if (mc->mb_type == H264F_MB_I16x16) {
    std::memset(modes, 2, 16);
  }
  if (mc->mb_type >= H264F_MB_I4x4) {
    const uint32_t chroma_pred_mode = h264f_read_ue(br);
    if (chroma_pred_mode > 3)
      return RUX_H264_INVALID_INTRA_MODE;
    mc->intra_chroma_pred_mode = static_cast<int32_t>(chroma_pred_mode);
    // Reference -1 marks the blocks as having no motion when later neighbours predict from them.
    for (int i = 0; i < 16; i++)
      motion[i] = {0, 0, -1};
  } else {
    std::memset(modes, 2, 16);
    const int err = h264f_parse_inter_prediction(mc, motion, 16 * w, view->num_ref_idx_active, br);
    if (err)
      return err;
  }
  if (mc->mb_type != H264F_MB_I16x16) {
    const uint32_t code = h264f_read_ue(br);
    if (code > 47)
      return RUX_H264_INVALID_CBP;
    mc->cbp = h264f_cbp_from_code(static_cast<int>(code), mc->mb_type != H264F_MB_I4x4);
  }
  // A delta is sent only along with a residual, and intra 16x16 has its DC block whatever cbp
  // says.
  if (mc->cbp != 0 || mc->mb_type == H264F_MB_I16x16) {
    const int32_t delta = h264f_read_se(br);
    if (delta < -26 || delta > 25)
      return RUX_H264_INVALID_QP;
    // The quantiser wraps within 0 to 51: 50 + 5 = 55 becomes 3. As delta lies in -26 to 25, one
    // correction is enough.
    int qp = *running_qp + delta;
    if (qp < 0)
      qp += 52;
    else if (qp > 51)
      qp -= 52;
    *running_qp = qp;
  }
  mc->qp = *running_qp;
  return br->overrun ? RUX_H264_UNEXPECTED_EOS : 0;
}

// Inter luma: residual, then the prediction of both planes, then the residual added.
static int h264f_dec_mb_inter_luma(const h264f_slice_context *v, H264fMbContext *mc,
                                   h264f_bitreader *br)
{
  // Only the blocks marked in nz_blocks get written, so the bit must be tested before an entry is
  // read.
  alignas(16) int16_t res[16][16];
  // Parsing comes first, so a damaged residual returns before the prediction overwrites the
  // picture.
  if (const int err = luma_residual_4x4(v, mc, br, res))
    return err;
  inter_prediction(v, mc, v->motion + 16 * mc->mb_addr);
  const int stride = v->picture.stride;
  uint8_t *dst = v->picture.y + 16 * mc->mb_y * stride + 16 * mc->mb_x;
  // Raster r is block kBlkRaster[r] too (the order swaps pairs of places).
  auto coded = [&](int r) { return (mc->nz_blocks & (1 << (15 - kBlkRaster[r]))) != 0; };
  if (mc->nz_blocks)
    for (int r = 0; r < 16; r += 2) {
      const bool a = coded(r), b = coded(r + 1);
      uint8_t *p = dst + 4 * (r >> 2) * stride + 4 * (r & 3);
      if (a && b)
        h264f_idct4x4_add_pair(res[r], res[r + 1], p, stride);
      else if (a)
        h264f_idct4x4_add(res[r], p, stride);
      else if (b)
        h264f_idct4x4_add(res[r + 1], p + 4, stride);
    }
  return 0;
}

// Continues where the header ended, luma before chroma as in the stream. Types other than the two
// intra ones are handled as inter, so PCM must not be passed in. An error in chroma leaves the
// luma already written.
int h264f_dec_mb_reconstruct(const h264f_slice_context *v, H264fMbContext *mc, h264f_bitreader *br)
{
  int err = 0;
  if (mc->mb_type == H264F_MB_I4x4) {
    err = h264f_dec_mb_intra4x4(v, mc, br);
    if (!err)
      err = h264f_dec_mb_chroma(v, mc, br, false);
    return err;
  }
  if (mc->mb_type == H264F_MB_I16x16) {
    err = h264f_dec_mb_intra16x16(v, mc, br);
    if (!err)
      err = h264f_dec_mb_chroma(v, mc, br, false);
    return err;
  }
  err = h264f_dec_mb_inter_luma(v, mc, br);
  if (err)
    return err;
  return h264f_dec_mb_chroma(v, mc, br, true);
}

void h264f_dec_mb_prefetch(const h264f_slice_context *v, const H264fMbContext *mc)
{
  // The lines of the picture the macroblock after this one writes: fetched while this one
  // decodes, the misses they would cost there are hidden. Each row's last byte names every
  // line the row touches that this macroblock's own fetch did not.
  if (mc->mb_x + 1 >= v->width_in_mbs)
    return;
  const int ds = v->picture.stride, cds = v->picture.chroma_stride;
  // 31 is the last luma sample of the next macroblock's row, 16 + 15; for chroma it is 8 + 7 = 15.
  const uint8_t *y = v->picture.y + 16 * mc->mb_y * ds + 16 * mc->mb_x + 31;
  for (int r = 0; r < 16; r++)
    __builtin_prefetch(y + r * ds, 1);
  const int coff = 8 * mc->mb_y * cds + 8 * mc->mb_x + 15;
  for (int r = 0; r < 8; r++) {
    __builtin_prefetch(v->picture.cb + coff + r * cds, 1);
    __builtin_prefetch(v->picture.cr + coff + r * cds, 1);
  }
}

// A skipped macroblock predicted straight into the picture from reference 0 (no residual);
// cx, cy: the clamped vector.
static void h264f_dec_mb_skip_mc(const h264f_slice_context *v, const H264fMbContext *mc, int cx,
                                 int cy)
{
  const H264fFrameStore *ref = v->ref_list[0];
  const int ls = ref->picture.stride;
  const uint8_t *src = ref->picture.y + (H264F_LUMA_PAD + 16 * mc->mb_y + (cy >> 2)) * ls +
                       H264F_LUMA_PAD + 16 * mc->mb_x + (cx >> 2);
  uint8_t *dst = v->picture.y + 16 * mc->mb_y * v->picture.stride + 16 * mc->mb_x;
  const int cs = ref->picture.chroma_stride;
  const int off = (H264F_CHROMA_PAD + 8 * mc->mb_y + (cy >> 3)) * cs + H264F_CHROMA_PAD +
                  8 * mc->mb_x + (cx >> 3);
  const int cds = v->picture.chroma_stride;
  const int doff = 8 * mc->mb_y * cds + 8 * mc->mb_x;
  // The reference lines the macroblocks a few places on read when they move alike (runs of
  // skipped macroblocks mostly do): fetched now, their misses overlap this one's work.
  for (int r = 0; r < 16; r++)
    __builtin_prefetch(src + r * ls + 64);
  for (int r = 0; r < 8; r++) {
    __builtin_prefetch(ref->picture.cb + off + r * cs + 32);
    __builtin_prefetch(ref->picture.cr + off + r * cs + 32);
  }
  // Only multiples of 8 are whole samples in both planes: cx = 4 is one luma sample but half a
  // chroma sample, so it must be interpolated.
  if (((cx | cy) & 7) == 0) {
    // A whole-sample vector in both planes (still areas): the reference's samples as they
    // are, what every interpolation form gives at fraction zero.
    copy_block<16>(src, ls, dst, v->picture.stride, 16);
    copy_block<8>(ref->picture.cb + off, cs, v->picture.cb + doff, cds, 8);
    copy_block<8>(ref->picture.cr + off, cs, v->picture.cr + doff, cds, 8);
    return;
  }
  h264f_luma_interp(ls, static_cast<uint32_t>((cx & 3) + 4 * (cy & 3)), src, dst, v->picture.stride,
                    16, 16);
  h264f_chroma_interp_pair(cx & 7, cy & 7, cs, ref->picture.cb + off, ref->picture.cr + off,
                           v->picture.cb + doff, v->picture.cr + doff, cds, 8, 8);
}

// Reads no bits: the vector follows from the neighbours and the reference is entry 0 of the list,
// which must be present.
void h264f_dec_mb_skip(const h264f_slice_context *v, H264fMbContext *mc)
{
  const uint32_t f = static_cast<uint32_t>(mc->flags);
  H264fMotion *m = v->motion + 16 * mc->mb_addr;
  const int pitch = 16 * v->width_in_mbs;
  int mx = 0, my = 0;
  // The vector stays zero if the left or upper macroblock is unavailable, or if either has a zero
  // vector on reference 0. Otherwise it is the usual 16x16 prediction. An intra neighbour is
  // available but has reference -1, so it does not force zero.
  if ((f & H264F_MB_A) && (f & H264F_MB_B)) {
    // Block 3 of the left macroblock and block 12 of the one above touch this macroblock's top
    // left corner.
    const H264fMotion &a = m[3 - 16];
    const H264fMotion &b = m[12 - pitch];
    const bool a_zero = a.ref_idx == 0 && a.mv_x == 0 && a.mv_y == 0;
    const bool b_zero = b.ref_idx == 0 && b.mv_x == 0 && b.mv_y == 0;
    if (!a_zero && !b_zero) {
      const uint64_t pred = h264f_predict_motion_vector_inline(
          m, pitch, 0, 16, 16, 0, 1, 1, (f & H264F_MB_C) ? 1 : 0, (f & H264F_MB_D) ? 1 : 0);
      mx = h264f_mv_word_x(static_cast<uint32_t>(pred));
      my = h264f_mv_word_y(static_cast<uint32_t>(pred));
    }
  }
  // Sixteen equal entries, two per 16-byte store.
  static_assert(sizeof(H264fMotion) == 8, "two entries per 16 bytes");
  const H264fMotion e = {static_cast<int16_t>(my), static_cast<int16_t>(mx), 0};
  int64_t entry;
  std::memcpy(&entry, &e, sizeof entry);
  const __m128i two = _mm_set1_epi64x(entry);
  for (int i = 0; i < 16; i += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(m + i), two);
  // What later neighbours read of a skipped macroblock: no coefficients, DC intra modes
  // (the picture's tables are not cleared in advance; every macroblock writes its own).
  std::memset(v->luma_counts + 16 * mc->mb_addr, 0, 16);
  std::memset(v->chroma_counts + 8 * mc->mb_addr, 0, 8);
  std::memset(v->intra_modes + 16 * mc->mb_addr, 2, 16);
  mc->mb_type = H264F_MB_P_SKIP;
  mc->cbp = 0;
  mc->nz_blocks = 0;
  // The table keeps the unclamped vector for later predictions; only the fetch uses the clamped
  // one.
  const Clamp cl = clamp_of(mc);
  h264f_dec_mb_skip_mc(v, mc, cl.x(mx), cl.y(my));
}
