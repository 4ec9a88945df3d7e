// Macroblock layer writer: header, luma and chroma residual with CAVLC.
#include "h264f_cavlc_tables.h"
#include "h264f_cavlc_write.h"
#include "h264f_enc.h"

namespace
{

const uint8_t kBlkRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

struct CbpCodes {
  uint8_t intra[48];
  uint8_t inter[48];
  CbpCodes()
  {
    for (int k = 0; k < 48; k++) {
      intra[h264f_cbp_intra[k]] = static_cast<uint8_t>(k);
      inter[h264f_cbp_inter[k]] = static_cast<uint8_t>(k);
    }
  }
};
const CbpCodes kCbp;

template <typename Block>
int write_record(H264fBitWriter *bw, int nc, int max_coeff, const Block &blk, int start)
{
  int32_t level[16];
  uint8_t run[16];
  int n = blk.num_coeffs;
  if (n > max_coeff)
    n = max_coeff;
  for (int i = 0; i < n; i++) {
    level[i] = blk.sign[start + i] ? -blk.magnitude[start + i] : blk.magnitude[start + i];
    run[i] = blk.run[start + i];
  }
  return h264f_cavlc_write_block(bw, nc, max_coeff, n, level, run);
}

int luma_nc(const uint8_t *counts, int addr, int raster, uint32_t flags, int width_in_mbs)
{
  const int r = raster >> 2, c = raster & 3;
  const uint8_t *cur = counts + 16 * addr;
  bool has_a = true, has_b = true;
  int na = 0, nb = 0;
  if (c > 0)
    na = cur[raster - 1];
  else if (flags & H264F_MB_A)
    na = cur[raster + 3 - 16];
  else
    has_a = false;
  if (r > 0)
    nb = cur[raster - 4];
  else if (flags & H264F_MB_B)
    nb = counts[16 * (addr - width_in_mbs) + 12 + c];
  else
    has_b = false;
  return h264f_cavlc_nc(na, has_a, nb, has_b);
}

} // namespace

int h264f_enc_luma_cbp(const H264fEncMb *mb)
{
  if (mb->mb_type == H264F_MB_I16x16)
    return mb->luma_nz ? 15 : 0;
  int cbp = 0;
  if (mb->luma_nz & 0x0033)
    cbp |= 1;
  if (mb->luma_nz & 0x00cc)
    cbp |= 2;
  if (mb->luma_nz & 0x3300)
    cbp |= 4;
  if (mb->luma_nz & 0xcc00)
    cbp |= 8;
  return cbp;
}

int h264f_enc_chroma_cbp(const H264fEncMb *mb)
{
  if (!mb->chroma_cbp)
    return 0;
  return (mb->chroma_cbp & 2) ? 2 : 1;
}

int h264f_enc_write_mb_header(H264fBitWriter *bw, H264fEncMb *mb, const uint8_t *intra_modes,
                              uint32_t skip_run, int is_i_slice, uint8_t *last_qp)
{
  int bits = 0;
  if (!is_i_slice)
    bits += h264f_bw_ue(bw, skip_run);
  const int luma = h264f_enc_luma_cbp(mb), chroma = h264f_enc_chroma_cbp(mb);
  const int offset = is_i_slice ? 5 : 0;
  const bool intra = mb->mb_type >= H264F_MB_I4x4;
  if (mb->mb_type == H264F_MB_I16x16)
    bits += h264f_bw_ue(
        bw, static_cast<uint32_t>(6 - offset + mb->i16_mode + 4 * chroma + (luma ? 12 : 0)));
  else
    bits += h264f_bw_ue(bw, static_cast<uint32_t>(mb->mb_type - offset));
  if (mb->mb_type == H264F_MB_I4x4) {
    const uint8_t *modes = intra_modes + 16 * mb->mb_addr;
    for (int k = 0; k < 16; k++) {
      const int rb = kBlkRaster[k];
      const int mode = modes[rb], pred = mb->i4_pred_mode[rb];
      if (mode == pred) {
        bits += h264f_bw_put(bw, 1, 1);
      } else {
        bits += h264f_bw_put(bw, 1, 0);
        bits += h264f_bw_put(bw, 3, static_cast<uint32_t>(mode > pred ? mode - 1 : mode));
      }
    }
  }
  if (intra) {
    bits += h264f_bw_ue(bw, static_cast<uint32_t>(mb->chroma_mode));
  } else {
    const int parts = mb->mb_type == H264F_MB_P16x16 ? 1 : 2;
    for (int p = 0; p < parts; p++) {
      bits += h264f_bw_se(bw, mb->motion[p].mv_x - mb->mvp[p].mv_x);
      bits += h264f_bw_se(bw, mb->motion[p].mv_y - mb->mvp[p].mv_y);
    }
  }
  if (mb->mb_type != H264F_MB_I16x16) {
    const int cbp = luma + 16 * chroma;
    bits += h264f_bw_ue(bw, intra ? kCbp.intra[cbp] : kCbp.inter[cbp]);
  }
  if (luma || chroma || mb->mb_type == H264F_MB_I16x16) {
    int d = mb->qp - *last_qp;
    if (d < -26)
      d += 52;
    else if (d >= 26)
      d -= 52;
    bits += h264f_bw_se(bw, d);
    *last_qp = static_cast<uint8_t>(mb->qp);
  }
  return bits;
}

int h264f_enc_write_luma(H264fBitWriter *bw, const H264fEncMb *mb, uint8_t *luma_counts,
                         int width_in_mbs)
{
  int bits = 0;
  const int luma = h264f_enc_luma_cbp(mb);
  uint8_t *cur = luma_counts + 16 * mb->mb_addr;
  if (mb->mb_type == H264F_MB_I16x16) {
    bits += write_record(bw, luma_nc(luma_counts, mb->mb_addr, 0, mb->flags, width_in_mbs), 16,
                         mb->luma_dc, 0);
    if (!luma)
      return bits;
    for (int k = 0; k < 16; k++) {
      const int rb = kBlkRaster[k];
      const int nc = luma_nc(luma_counts, mb->mb_addr, rb, mb->flags, width_in_mbs);
      bits += write_record(bw, nc, 15, mb->blocks[k], 1);
      cur[rb] = static_cast<uint8_t>(mb->blocks[k].num_coeffs);
    }
    return bits;
  }
  for (int k = 0; k < 16; k++) {
    if (!(luma & (1 << (k >> 2))))
      continue;
    const int rb = kBlkRaster[k];
    const int nc = luma_nc(luma_counts, mb->mb_addr, rb, mb->flags, width_in_mbs);
    bits += write_record(bw, nc, 16, mb->blocks[k], 0);
    cur[rb] = static_cast<uint8_t>(mb->blocks[k].num_coeffs);
  }
  return bits;
}

int h264f_enc_write_chroma(H264fBitWriter *bw, const H264fEncMb *mb, uint8_t *chroma_counts,
                           int width_in_mbs)
{
  const int chroma = h264f_enc_chroma_cbp(mb);
  if (!chroma)
    return 0;
  int bits = 0;
  for (int comp = 0; comp < 2; comp++)
    bits += write_record(bw, -1, 4, mb->chroma_dc[comp], 0);
  if (chroma != 2)
    return bits;
  uint8_t *cur = chroma_counts + 8 * mb->mb_addr;
  for (int comp = 0; comp < 2; comp++)
    for (int b = 0; b < 4; b++) {
      const int bx = b & 1, by = b >> 1;
      bool has_a = true, has_b = true;
      int na = 0, nb = 0;
      if (bx > 0)
        na = cur[4 * comp + b - 1];
      else if (mb->flags & H264F_MB_A)
        na = cur[4 * comp + b + 1 - 8];
      else
        has_a = false;
      if (by > 0)
        nb = cur[4 * comp + b - 2];
      else if (mb->flags & H264F_MB_B)
        nb = chroma_counts[8 * (mb->mb_addr - width_in_mbs) + 4 * comp + b + 2];
      else
        has_b = false;
      const H264fCoeffBlock &blk = mb->blocks[16 + 4 * comp + b];
      bits += write_record(bw, h264f_cavlc_nc(na, has_a, nb, has_b), 15, blk, 1);
      cur[4 * comp + b] = static_cast<uint8_t>(blk.num_coeffs);
    }
  return bits;
}
