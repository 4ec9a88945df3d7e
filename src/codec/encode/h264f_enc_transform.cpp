// Transform, quantisation and reconstruction of one macroblock, with the intra 4x4 and
// intra chroma mode choices that depend on samples reconstructed on the way.
#include "h264f_cavlc_write.h"
#include "h264f_enc.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Maps a 4x4 block's coding order to its raster position. The table is its own inverse, so it also
// serves the other way round: coding index 2 is raster 4, and raster 4 is coding index 2.
const uint8_t kBlkRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
const uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Quantiser multipliers by QP modulo 6; the columns follow pos_class. kV holds the matching
// reconstruction scales in the same layout.
const uint16_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                            {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
const uint8_t kV[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                          {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// Sorts a coefficient by the parity of its row and column: both even gives 0, both odd 1, mixed 2.
// Raster 5 is row 1, column 1, so class 1.
inline int pos_class(int raster)
{
  const int i = raster >> 2, j = raster & 3;
  if (!(i & 1) && !(j & 1))
    return 0;
  if ((i & 1) && (j & 1))
    return 1;
  return 2;
}

// Spreads the three classes over the 16 raster positions, so the kernels and dequant can index by
// coefficient directly.
struct Tables {
  uint16_t mf[6][16];
  int32_t v[6][16];
  Tables()
  {
    for (int m = 0; m < 6; m++)
      for (int r = 0; r < 16; r++) {
        mf[m][r] = kMf[m][pos_class(r)];
        v[m][r] = kV[m][pos_class(r)];
      }
  }
};
const Tables kT;

// q6 and qm are the QP divided by 6 and its remainder; f and fdc are the rounding offsets for
// plain coefficients and for separately transformed DC values.
struct Quant {
  int q6, qm;
  uint32_t f, fdc;
};

Quant quant_of(int qp, int idr)
{
  Quant q;
  // Equals qp / 6 over the range 0 to 51: 47 gives 8037 >> 10 = 7, and 48 gives 8208 >> 10 = 8.
  q.q6 = (qp * 171) >> 10;
  q.qm = qp - 6 * q.q6;
  const int n = idr ? 0 : 1;
  const int s = 8 + n - q.q6;
  // The constants are 2^23 / 3 and 2^24 / 3, so the offset is a third of a quantiser step in an
  // IDR picture and a sixth otherwise. At QP 28 in an IDR picture q6 is 4 and f is 174762, a third
  // of 2^19. The idr argument decides this, not the macroblock type.
  q.f = 2796202u >> s;
  q.fdc = 5592404u >> s;
  return q;
}

inline int fdct(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w)
{
  if (h264f_use_simd)
    h264f_enc_fdct4x4_sse2(src, pred, stride, w);
  else
    h264f_enc_fdct4x4_c(src, pred, stride, w);
  return 0;
}

inline int quant(const int16_t *w, int16_t *level, const Quant &q)
{
  if (h264f_use_simd)
    return h264f_enc_quant4x4_sse2(w, level, kT.mf[q.qm], q.f, 15 + q.q6, 1);
  return h264f_enc_quant4x4_c(w, level, kT.mf[q.qm], q.f, 15 + q.q6, 1);
}

// The pair of 4x4 blocks side by side at off (rows 16 bytes apart); see
// h264f_enc_fdct_quant8x4_c.
inline int fdct_quant_pair(const uint8_t *src, const uint8_t *pred, const Quant &q, int16_t *level,
                           int16_t *dc)
{
  // Callers read the result as one byte per block, the left block in the low byte, zero meaning no
  // levels. dc receives the DC values before quantisation, for callers that transform them again.
  if (h264f_use_simd)
    return h264f_enc_fdct_quant8x4_sse2(src, pred, 16, kT.mf[q.qm], q.f, 15 + q.q6, level, dc);
  return h264f_enc_fdct_quant8x4_c(src, pred, 16, kT.mf[q.qm], q.f, 15 + q.q6, level, dc);
}

inline void hadamard(const int32_t *d, int32_t *out)
{
  if (h264f_use_simd)
    h264f_enc_hadamard4x4_sse2(d, out);
  else
    h264f_enc_hadamard4x4_c(d, out);
}

// Lists raster levels in scan order from scan position start; returns the count.
int list_block(const int16_t *level, int start, H264fCoeffBlock *blk)
{
  int n = 0, run = 0;
  // Scan levels 5, 0, 0, -1 become magnitude 5 with run 0, then magnitude 1 with sign 1 and run 2.
  // Zeros after the last level are not recorded.
  for (int k = start; k < 16; k++) {
    const int l = level[kZigzag[k]];
    if (!l) {
      run++;
      continue;
    }
    // Entries begin at index start, so an AC-only list leaves entry 0 unused, and block_cost has
    // to be given the same start.
    const int e = start + n;
    blk->sign[e] = l < 0 ? 1 : 0;
    blk->magnitude[e] = static_cast<uint16_t>(l < 0 ? -l : l);
    blk->run[e] = static_cast<uint8_t>(run);
    run = 0;
    n++;
  }
  blk->num_coeffs = n;
  return n;
}

// Rates how much a block's levels matter. A level of 1 costs 3 right after another and nothing
// after six or more zeros. A magnitude of 2 or more returns a value large enough to pass the drop
// limits by itself.
int block_cost(const H264fCoeffBlock &blk, int start)
{
  static const uint8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int cost = 0;
  for (int i = start; i < start + blk.num_coeffs; i++) {
    if (blk.magnitude[i] >= 2)
      return 99999;
    cost += kRunCost[blk.run[i]];
  }
  return cost;
}

// Scales levels back: at QP 24, qm is 0 and q6 is 4, so a level of 1 at position 0 becomes 10 << 4
// = 160.
void dequant(const int16_t *level, const Quant &q, int start, int *d)
{
  // Raster order, one pass; the DC of an AC-only block is filled in later.
  for (int r = 0; r < 16; r++)
    d[r] = (level[r] * kT.v[q.qm][r]) << q.q6;
  if (start)
    d[0] = 0;
}

inline bool in16(int v)
{
  return v >= -32768 && v <= 32767;
}

// Whether the inverse transform of d keeps every value within 16 bits, as decoders that
// compute in 16-bit lanes need.
bool idct_in_range(const int *d)
{
  int t[16];
  for (int i = 0; i < 16; i++)
    if (!in16(d[i]))
      return false;
  // Rows first, then columns, following the butterflies of the inverse transform so that the
  // intermediate sums are tested too, not just the result.
  for (int i = 0; i < 4; i++) {
    const int *s = d + 4 * i;
    const int e0 = s[0] + s[2], e1 = s[0] - s[2];
    const int e2 = (s[1] >> 1) - s[3], e3 = s[1] + (s[3] >> 1);
    t[4 * i + 0] = e0 + e3;
    t[4 * i + 1] = e1 + e2;
    t[4 * i + 2] = e1 - e2;
    t[4 * i + 3] = e0 - e3;
    if (!in16(e0) || !in16(e1) || !in16(e2) || !in16(e3))
      return false;
  }
  for (int i = 0; i < 16; i++)
    if (!in16(t[i]))
      return false;
  for (int j = 0; j < 4; j++) {
    const int e0 = t[j] + t[8 + j], e1 = t[j] - t[8 + j];
    const int e2 = (t[4 + j] >> 1) - t[12 + j], e3 = t[4 + j] + (t[12 + j] >> 1);
    // The column outputs are tested with the rounding term 32 added, as that sum must also fit
    // before the final shift.
    if (!in16(e0) || !in16(e1) || !in16(e2) || !in16(e3) || !in16(e0 + e3 + 32) ||
        !in16(e1 + e2 + 32) || !in16(e1 - e2 + 32) || !in16(e0 - e3 + 32))
      return false;
  }
  return true;
}

// Adds the inverse transform of d to the 4x4 block at p (stride 16).
void add_residual(H264fEncMb *mb, const int *d, uint8_t *p)
{
  // Values within +-2048 keep every stage of the transform within 16 bits (at most 12.25
  // times the largest input, plus the rounding): the full check is for the rest.
  int16_t c[16];
  const int range =
      h264f_use_simd ? h264f_enc_residual_range_sse2(d, c) : h264f_enc_residual_range_c(d, c);
  // Bit 0 says the values lie within +-2048, bit 1 that they fit 16 bits and may be used from c.
  const bool small = range & 1, in_16 = range & 2;
  if (!small && !idct_in_range(d))
    mb->out_of_range = 1;
  if (in_16) {
    // Coefficients of 16 bits: the shared kernel computes in 32-bit lanes, the same bytes.
    h264f_idct4x4_add(c, p, 16);
    return;
  }
  // Wider values cannot go through the 16-bit kernel, so the residual is computed from the ints
  // and added with clipping.
  int16_t r[16];
  h264f_idct4x4(d, r);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      p[i * 16 + j] = static_cast<uint8_t>(h264f_clip_u8(p[i * 16 + j] + r[4 * i + j]));
}

// A block whose only coefficient is its DC: the inverse transform adds (dc + 32) >> 6 to
// every sample, and within +-2048 (add_residual's small range) nothing is out of range.
void add_dc_residual(H264fEncMb *mb, const int *d, uint8_t *p)
{
  if (d[0] >= -2048 && d[0] <= 2048)
    h264f_idct4x4_dc_add(d[0], p, 16);
  else
    add_residual(mb, d, p);
}

inline uint32_t sad4x4(const uint8_t *a, const uint8_t *b)
{
  if (h264f_use_simd)
    return h264f_enc_sad4x4_sse2(a, b);
  return h264f_enc_sad4x4_c(a, b);
}

// Intra 4x4 choice for the block at (r, c): writes the prediction into rec_y.
void choose_intra4x4(H264fEncPicContext *ctx, H264fEncMb *mb, int r, int c)
{
  uint8_t *modes = ctx->intra4x4_modes + 16 * mb->mb_addr;
  const bool has_a = mb->flags & H264F_MB_A, has_b = mb->flags & H264F_MB_B;
  const bool left_ok = c > 0 || has_a, up_ok = r > 0 || has_b;
  // DC is the predicted mode unless both neighbours exist; then it is the smaller of their two
  // modes.
  int pred_mode = 2;
  if (left_ok && up_ok) {
    // modes has 16 raster entries per macroblock. The left neighbour of column 0 is column 3 of
    // the previous macroblock, 16 entries back, and the upper neighbour of row 0 is row 3 of the
    // macroblock one row up.
    const int left = c > 0 ? modes[4 * r + c - 1] : modes[4 * r + 3 - 16];
    const int up = r > 0 ? modes[4 * (r - 1) + c]
                         : ctx->intra4x4_modes[16 * (mb->mb_addr - mb->width_in_mbs) + 12 + c];
    pred_mode = left < up ? left : up;
  }
  mb->i4_pred_mode[4 * r + c] = pred_mode;
  uint8_t above[4], left[4];
  for (int k = 0; k < 4; k++) {
    // Inside the macroblock the neighbours come from rec_y, so the blocks above and to the left
    // must be reconstructed before this one is predicted.
    above[k] = r == 0 ? mb->top_y[4 * c + k] : mb->rec_y[(4 * r - 1) * 16 + 4 * c + k];
    left[k] = c == 0 ? mb->left_y[4 * r + k] : mb->rec_y[(4 * r + k) * 16 + 4 * c - 1];
  }
  alignas(16) uint8_t pred[3][16];
  const uint8_t *src = mb->src_y + 4 * r * 16 + 4 * c;
  // A mode other than the predicted one costs four lambda extra; the predicted one adds nothing.
  const uint32_t penalty = 4u * static_cast<uint32_t>(mb->lambda);
  // The largest value lets the first permitted mode win. DC needs no neighbours, so it is tested
  // whatever is available, and mode cannot stay at a vertical prediction that was not built.
  uint32_t best = 0xffffffffu;
  int mode = 0;
  if (up_ok) {
    for (int i = 0; i < 16; i++)
      pred[0][i] = above[i & 3];
    best = sad4x4(src, pred[0]) + (pred_mode != 0 ? penalty : 0);
  }
  if (left_ok) {
    for (int i = 0; i < 16; i++)
      pred[1][i] = left[i >> 2];
    const uint32_t cost = sad4x4(src, pred[1]) + (pred_mode != 1 ? penalty : 0);
    if (cost < best) {
      best = cost;
      mode = 1;
    }
  }
  // Mid-grey stands in when neither side exists.
  int dc = 128;
  if (up_ok && left_ok)
    dc = (above[0] + above[1] + above[2] + above[3] + left[0] + left[1] + left[2] + left[3] + 4) >>
         3;
  else if (up_ok)
    dc = (above[0] + above[1] + above[2] + above[3] + 2) >> 2;
  else if (left_ok)
    dc = (left[0] + left[1] + left[2] + left[3] + 2) >> 2;
  std::memset(pred[2], dc, 16);
  const uint32_t cost = sad4x4(src, pred[2]) + (pred_mode != 2 ? penalty : 0);
  if (cost < best)
    mode = 2;
  // Stored at once because the next blocks predict their modes from it.
  modes[4 * r + c] = static_cast<uint8_t>(mode);
  for (int i = 0; i < 4; i++)
    std::memcpy(mb->rec_y + (4 * r + i) * 16 + 4 * c, pred[mode] + 4 * i, 4);
}

// Chroma DC of one 4x4 chroma block from its available sides (8.3.4.1).
int chroma_dc(const uint8_t *top, const uint8_t *left, bool has_top, bool has_left, int bx, int by)
{
  int st = 0, sl = 0;
  // Both sides are summed before availability is checked, so top and left must be readable even
  // when their flags are off.
  for (int k = 0; k < 4; k++) {
    st += top[4 * bx + k];
    sl += left[4 * by + k];
  }
  // The blocks on the main diagonal average both sides: top samples of 100 and left samples of 50
  // give (400 + 200 + 4) >> 3 = 75.
  const bool both_first = (bx == 0 && by == 0) || (bx > 0 && by > 0);
  if (both_first) {
    if (has_top && has_left)
      return (st + sl + 4) >> 3;
    if (has_left)
      return (sl + 2) >> 2;
    if (has_top)
      return (st + 2) >> 2;
    return 128;
  }
  if (bx > 0) { // top-right block prefers the top
    if (has_top)
      return (st + 2) >> 2;
    if (has_left)
      return (sl + 2) >> 2;
    return 128;
  }
  // The bottom-left block prefers the left side.
  if (has_left)
    return (sl + 2) >> 2;
  if (has_top)
    return (st + 2) >> 2;
  return 128;
}

// Builds DC, horizontal and vertical predictions as modes 0, 1 and 2. Cb fills columns 0 to 7 and
// Cr columns 8 to 15 of the same rows, so one 16x8 SAD rates both planes under their shared mode.
void choose_chroma(H264fEncMb *mb)
{
  const bool has_a = mb->flags & H264F_MB_A, has_b = mb->flags & H264F_MB_B;
  alignas(16) uint8_t pred[3][128];
  for (int comp = 0; comp < 2; comp++) {
    const uint8_t *top = comp ? mb->top_cr : mb->top_cb;
    const uint8_t *left = comp ? mb->left_cr : mb->left_cb;
    uint8_t dc[2][2];
    for (int by = 0; by < 2; by++)
      for (int bx = 0; bx < 2; bx++)
        dc[by][bx] = static_cast<uint8_t>(chroma_dc(top, left, has_b, has_a, bx, by));
    for (int y = 0; y < 8; y++) {
      uint8_t *row = pred[0] + y * 16 + 8 * comp;
      std::memset(row, dc[y >> 2][0], 4);
      std::memset(row + 4, dc[y >> 2][1], 4);
      std::memset(pred[1] + y * 16 + 8 * comp, left[y], 8);
      std::memcpy(pred[2] + y * 16 + 8 * comp, top, 8);
    }
  }
  uint32_t best = 0xffffffffu;
  int mode = 0;
  for (int m = 0; m < 3; m++) {
    // Predictions that lean on a missing side were built above from whatever the buffers hold, and
    // must be left out here.
    if ((m == 1 && !has_a) || (m == 2 && !has_b))
      continue;
    const uint32_t cost = h264f_enc_sad(mb->src_c, 16, pred[m], 16, 16, 8);
    if (cost < best) {
      best = cost;
      mode = m;
    }
  }
  mb->chroma_mode = mode;
  std::memcpy(mb->rec_c, pred[mode], 128);
}

// Codes both chroma planes against the prediction already in rec_c and adds the residual there. DC
// values go through an extra 2x2 transform, so AC levels are listed first and DC is put back into
// dq before reconstruction.
void chroma_residual(H264fEncMb *mb, int idr)
{
  const int qpc = h264f_chroma_qp_table[mb->qp];
  const Quant q = quant_of(qpc, idr);
  int dq[2][4][16];
  bool ac_listed[2][4] = {};
  int cost = 0;
  bool ac_any = false, dc_any = false;
  for (int comp = 0; comp < 2; comp++) {
    int32_t dcs[4];
    for (int p = 0; p < 4; p += 2) {
      // Cb and Cr share rows of 16 bytes, Cr starting at byte 8.
      const int off = (p >> 1) * 4 * 16 + 8 * comp;
      int16_t pair[32], dc[2];
      const int nz = fdct_quant_pair(mb->src_c + off, mb->rec_c + off, q, pair, dc);
      for (int k = 0; k < 2; k++) {
        const int b = p + k;
        int16_t *level = pair + 16 * k;
        dcs[b] = dc[k];
        H264fCoeffBlock &blk = mb->blocks[16 + 4 * comp + b];
        if (((nz >> (8 * k)) & 0xff) == 0) {
          blk.num_coeffs = 0;
          // The block may still receive a DC below, so the other coefficients have to be cleared.
          std::memset(dq[comp][b], 0, sizeof(dq[comp][b]));
          continue;
        }
        // The DC level from the pair kernel is discarded, as DC is quantised separately below.
        level[0] = 0;
        if (list_block(level, 1, &blk))
          ac_any = ac_listed[comp][b] = true;
        cost += block_cost(blk, 1);
        dequant(level, q, 1, dq[comp][b]);
      }
    }
    // The forward 2x2 transform: DC values 10, 2, 4, 0 become 16, 12, 8, 4.
    const int32_t f[4] = {dcs[0] + dcs[1] + dcs[2] + dcs[3], dcs[0] - dcs[1] + dcs[2] - dcs[3],
                          dcs[0] + dcs[1] - dcs[2] - dcs[3], dcs[0] - dcs[1] - dcs[2] + dcs[3]};
    const int32_t m = kMf[q.qm][0];
    int32_t l[4];
    H264fChromaDcBlock &dc = mb->chroma_dc[comp];
    int n = 0, run = 0;
    for (int i = 0; i < 4; i++) {
      const int64_t a = f[i] < 0 ? -static_cast<int64_t>(f[i]) : f[i];
      // Shifts one bit further than the AC quantiser, matching fdc, which is twice as large as the
      // AC offset.
      int64_t v = (a * m + q.fdc) >> (16 + q.q6);
      // Beyond the escape range of a Baseline stream: the level and the reconstruction
      // both take the largest codable magnitude.
      if (v > H264F_CAVLC_MAX_LEVEL)
        v = H264F_CAVLC_MAX_LEVEL;
      l[i] = static_cast<int32_t>(f[i] < 0 ? -v : v);
      if (!l[i]) {
        run++;
        continue;
      }
      dc.sign[n] = l[i] < 0 ? 1 : 0;
      dc.magnitude[n] = static_cast<uint16_t>(v);
      dc.run[n] = static_cast<uint8_t>(run);
      run = 0;
      n++;
    }
    dc.num_coeffs = n;
    if (n)
      dc_any = true;
    const int32_t v = kV[q.qm][0];
    int32_t c[4];
    for (int i = 0; i < 4; i++)
      c[i] = (l[i] * v) << q.q6;
    // The inverse 2x2 transform writes the DC slots, after dequant had left them at zero.
    dq[comp][0][0] = (c[0] + c[1] + c[2] + c[3]) >> 1;
    dq[comp][1][0] = (c[0] - c[1] + c[2] - c[3]) >> 1;
    dq[comp][2][0] = (c[0] + c[1] - c[2] - c[3]) >> 1;
    dq[comp][3][0] = (c[0] - c[1] - c[2] + c[3]) >> 1;
    for (int i = 0; i < 4; i++)
      if (!in16(dq[comp][i][0]))
        mb->out_of_range = 1;
  }
  // AC levels of both planes are judged together and dropped when they matter little: a lone 1
  // straight after DC costs 3 and goes, two of them cost 6 and stay. DC is kept, as i starts at 1.
  // The block lists are not emptied, so chroma_cbp tells whether they count.
  if (ac_any && cost <= 3) {
    ac_any = false;
    for (int comp = 0; comp < 2; comp++)
      for (int b = 0; b < 4; b++)
        for (int i = 1; i < 16; i++)
          dq[comp][b][i] = 0;
  }
  // Bit 0 marks DC levels, bit 1 AC levels.
  mb->chroma_cbp = static_cast<uint16_t>((dc_any ? 1 : 0) | (ac_any ? 2 : 0));
  // Listed levels dequantise to non-zero values (255 * 29 << 8 at most): a block has a
  // residual when it kept its AC levels or its DC came out non-zero.
  for (int comp = 0; comp < 2; comp++)
    for (int b = 0; b < 4; b++) {
      uint8_t *p = mb->rec_c + (b >> 1) * 4 * 16 + 8 * comp + (b & 1) * 4;
      if (ac_any && ac_listed[comp][b])
        add_residual(mb, dq[comp][b], p);
      else if (dq[comp][b][0] != 0) // AC levels none or dropped: zero
        add_dc_residual(mb, dq[comp][b], p);
    }
}

// Takes the blocks in coding order, choosing, coding and reconstructing each before the next,
// because later blocks predict from these samples.
void intra4x4_path(H264fEncPicContext *ctx, H264fEncMb *mb, int idr)
{
  const Quant q = quant_of(mb->qp, idr);
  for (int k = 0; k < 16; k++) {
    const int rb = kBlkRaster[k];
    const int r = rb >> 2, c = rb & 3;
    choose_intra4x4(ctx, mb, r, c);
    const int off = 4 * r * 16 + 4 * c;
    int16_t w[16], level[16];
    fdct(mb->src_y + off, mb->rec_y + off, 16, w);
    // With no levels, the prediction that choose_intra4x4 left in rec_y is the reconstruction.
    if (quant(w, level, q) == 0) {
      mb->blocks[k].num_coeffs = 0;
      continue;
    }
    if (list_block(level, 0, &mb->blocks[k])) {
      // luma_nz is indexed by raster position, whereas blocks is indexed by coding order.
      mb->luma_nz = static_cast<uint16_t>(mb->luma_nz | (1u << rb));
      int d[16];
      dequant(level, q, 0, d);
      add_residual(mb, d, mb->rec_y + off);
    }
  }
  choose_chroma(mb);
  chroma_residual(mb, idr);
}

// Works in raster order: AC levels are listed per block, while the 16 DC values are transformed
// and quantised together and then returned to their blocks.
void intra16x16_path(H264fEncMb *mb, int idr)
{
  const Quant q = quant_of(mb->qp, idr);
  std::memcpy(mb->rec_y, mb->i16_pred[mb->i16_mode], 256);
  int32_t dcs[16];
  int dq[16][16];
  for (int b = 0; b < 16; b += 2) {
    const int off = 4 * (b >> 2) * 16 + 4 * (b & 3);
    int16_t pair[32], dc[2];
    const int nz = fdct_quant_pair(mb->src_y + off, mb->rec_y + off, q, pair, dc);
    for (int k = 0; k < 2; k++) {
      int16_t *level = pair + 16 * k;
      dcs[b + k] = dc[k];
      if (((nz >> (8 * k)) & 0xff) == 0) {
        // The self-inverse table here turns a raster position into a coding index.
        mb->blocks[kBlkRaster[b + k]].num_coeffs = 0;
        std::memset(dq[b + k], 0, sizeof(dq[b + k]));
        continue;
      }
      level[0] = 0;
      // Records AC levels alone; the DC levels live in luma_dc.
      if (list_block(level, 1, &mb->blocks[kBlkRaster[b + k]]))
        mb->luma_nz = static_cast<uint16_t>(mb->luma_nz | (1u << (b + k)));
      dequant(level, q, 1, dq[b + k]);
    }
  }
  int32_t f[16], g[16], l[16];
  hadamard(dcs, f);
  const int32_t m = kMf[q.qm][0];
  for (int i = 0; i < 16; i++) {
    // The transformed DC is halved before quantisation, and the shift below is one bit more than
    // for AC.
    const int32_t v = f[i] >> 1;
    const int64_t a = v < 0 ? -static_cast<int64_t>(v) : v;
    int64_t lv = (a * m + q.fdc) >> (16 + q.q6);
    // The cap is applied before both the listing and the reconstruction, so the two agree on the
    // level.
    if (lv > 255)
      lv = 255;
    l[i] = static_cast<int32_t>(v < 0 ? -lv : lv);
  }
  int16_t scan_levels[16];
  for (int i = 0; i < 16; i++)
    scan_levels[i] = static_cast<int16_t>(l[i]);
  list_block(scan_levels, 0, &mb->luma_dc);
  hadamard(l, g);
  const int32_t v = kV[q.qm][0];
  for (int b = 0; b < 16; b++) {
    // A g[b] of 1 at QP 24, with scale 10 and shift 4, gives (160 + 2) >> 2 = 40.
    int32_t x = (((g[b] * v) << q.q6) + 2) >> 2;
    // Tested before the clip, which would otherwise hide the overflow.
    if (!in16(x))
      mb->out_of_range = 1;
    dq[b][0] = h264f_clip3(-32768, 32767, x);
  }
  for (int b = 0; b < 16; b++) {
    uint8_t *p = mb->rec_y + 4 * (b >> 2) * 16 + 4 * (b & 3);
    if (mb->luma_nz & (1u << b))
      add_residual(mb, dq[b], p);
    else if (dq[b][0] != 0) // no AC level listed: the AC coefficients are zero
      add_dc_residual(mb, dq[b], p);
  }
  choose_chroma(mb);
  chroma_residual(mb, idr);
}

// Codes the luma blocks the caller has flagged, then weighs whether the levels are worth keeping.
// rec_y and rec_c must already hold the motion-compensated prediction.
void inter_path(H264fEncMb *mb, int idr)
{
  const Quant q = quant_of(mb->qp, idr);
  if (mb->code_luma) {
    int dq[16][16];
    int cost[16] = {};
    uint16_t coded = 0;
    for (int p = 0; p < 16; p += 2) {
      // The kernel works on pairs, so a pair is skipped when neither block is flagged; an
      // unflagged half is passed over below.
      if (!mb->code_block[p] && !mb->code_block[p + 1])
        continue;
      const int off = 4 * (p >> 2) * 16 + 4 * (p & 3);
      int16_t pair[32], dc[2];
      const int nz = fdct_quant_pair(mb->src_y + off, mb->rec_y + off, q, pair, dc);
      for (int k = 0; k < 2; k++) {
        const int b = p + k;
        if (!mb->code_block[b])
          continue;
        H264fCoeffBlock &blk = mb->blocks[kBlkRaster[b]];
        if (((nz >> (8 * k)) & 0xff) == 0) { // nothing to list, cost or reconstruct
          blk.num_coeffs = 0;
          continue;
        }
        const int16_t *level = pair + 16 * k;
        // dq[b] is filled just for blocks whose bit may be set here, so the reconstruction has to
        // go by these bits.
        if (list_block(level, 0, &blk))
          coded = static_cast<uint16_t>(coded | (1u << b));
        cost[b] = block_cost(blk, 0);
        dequant(level, q, 0, dq[b]);
      }
    }
    // Raster masks of the 8x8 quadrants: 0x0033 has bits 0, 1, 4 and 5, the top left.
    static const uint16_t kQuad[4] = {0x0033, 0x00cc, 0x3300, 0xcc00};
    int total = 0;
    for (int qd = 0; qd < 4; qd++) {
      int c = 0;
      for (int b = 0; b < 16; b++)
        if (kQuad[qd] & (1u << b))
          c += cost[b];
      // Two thresholds apply: a quadrant costing 4 or less is dropped, then the whole luma if what
      // remains is 5 or less. One quadrant at 5 survives the first test and fails the second;
      // quadrants at 5 and 6 total 11 and stay.
      if (c <= 4) {
        coded = static_cast<uint16_t>(coded & ~kQuad[qd]);
        c = 0;
      }
      total += c;
    }
    mb->luma_nz = total > 5 ? coded : 0;
    for (int b = 0; b < 16; b++)
      if (mb->luma_nz & (1u << b))
        add_residual(mb, dq[b], mb->rec_y + 4 * (b >> 2) * 16 + 4 * (b & 3));
  }
  if (mb->code_chroma)
    chroma_residual(mb, idr);
}

void transform_mb(H264fEncPicContext *ctx, H264fEncMb *mb, int32_t idr)
{
  // Cleared here because the paths add bits to luma_nz and only ever set out_of_range, and the
  // inter path may skip luma or chroma entirely.
  mb->chroma_cbp = 0;
  mb->luma_nz = 0;
  mb->out_of_range = 0;
  if (mb->mb_type == H264F_MB_I4x4)
    intra4x4_path(ctx, mb, idr);
  else if (mb->mb_type == H264F_MB_I16x16)
    intra16x16_path(mb, idr);
  else
    inter_path(mb, idr);
  // Must follow inter_path, which decides whether levels remain. A 16x16 macroblock without
  // residual becomes a skip only if its vector and reference equal those in skip_motion.
  if (mb->mb_type == H264F_MB_P16x16 && mb->luma_nz == 0 && mb->chroma_cbp == 0 &&
      mb->motion[0].mv_x == mb->skip_motion.mv_x && mb->motion[0].mv_y == mb->skip_motion.mv_y &&
      mb->motion[0].ref_idx == mb->skip_motion.ref_idx)
    mb->mb_type = H264F_MB_P_SKIP;
}

} // namespace

// Runs the same code as the SSE2 entry point; h264f_use_simd, not the function name, picks the
// kernels called directly from here.
void h264f_enc_transform_mb_ssse3(H264fEncPicContext *ctx, H264fEncMb *mb, int32_t idr)
{
  transform_mb(ctx, mb, idr);
}

void h264f_enc_transform_mb_sse2(H264fEncPicContext *ctx, H264fEncMb *mb, int32_t idr)
{
  transform_mb(ctx, mb, idr);
}
