// Slice data loop and macroblock layer: macroblock types, intra modes, motion vectors,
// residuals and reconstruction straight into the current picture.
#include "h264dec_internal.h"

#include "h264f_cavlc.h"
#include "h264f_cavlc_tables.h"
#include "h264f_common.h"
#include "h264f_dequant.h"
#include "h264f_interp.h"
#include "h264f_intra.h"
#include "olv_mvpred.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

namespace
{

// luma4x4BlkIdx -> raster index.
const uint8_t kBlkRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

enum : uint8_t { kAvailA = 1, kAvailB = 2, kAvailD = 4, kAvailC = 8 };

inline uint32_t mv_pack(int x, int y)
{
  return (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(x);
}
inline int mv_x(uint32_t v)
{
  return static_cast<int16_t>(v & 0xffff);
}
inline int mv_y(uint32_t v)
{
  return static_cast<int16_t>(v >> 16);
}
inline int median3(int a, int b, int c)
{
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

struct Mb {
  int32_t addr, mx, my; // address and position in macroblocks
  uint8_t avail;        // neighbours in the same slice
  uint8_t intra_avail;  // neighbours usable for intra prediction
  uint8_t kind;         // 0 I_NxN, 1 Intra_16x16, 2 inter, 5 I_PCM, 255 P_Skip
  uint8_t mb_type;      // P types 0..4
  uint8_t i16_mode, chroma_mode;
  uint8_t cbp;
  uint8_t sub_type[4];
  uint32_t mvd[16];
  int8_t ref[16];
  uint32_t mv[16];
  uint16_t coded;
  uint16_t done; // 4x4 blocks whose vector is known
};

// N bytes at p cleared by sixteen-byte stores: the string store (rep stos) the compiler makes
// of "= {}" or memset at these sizes took more time than the rest of a skipped macroblock's
// set-up.
template <size_t N>
inline void zero_fill(void *p)
{
  static_assert(N >= 16);
  auto *b = static_cast<unsigned char *>(p);
  const __m128i zero = _mm_setzero_si128();
  // Unrolled whole: left a loop, the compiler turns it back into the string store.
#pragma GCC unroll 32
  for (size_t i = 0; i + 16 <= N; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(b + i), zero);
  if constexpr (N % 16 != 0)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(b + N - 16), zero);
}

inline void clear_mb(Mb *mb)
{
  static_assert(std::is_trivially_copyable_v<Mb>);
  zero_fill<sizeof(Mb)>(mb);
}

struct Ctx {
  OlvDecState *s;
  OlvSliceCtx *sc;
  h264f_bitreader *br;
  uint8_t *y, *cb, *cr; // current picture
  int32_t ls, cs;
};

bool same_slice(const OlvSliceCtx *sc, int32_t cur, int32_t n)
{
  const OlvDecState *s = sc->s;
  return n >= static_cast<int32_t>(sc->sh->first_mb) && n < cur && s->map[n] == s->map[cur] &&
         s->decoded[n] == 2;
}

void neighbours(const OlvSliceCtx *sc, Mb *mb)
{
  const OlvDecState *s = sc->s;
  const int w = s->width_mbs;
  mb->avail = 0;
  if (mb->mx > 0 && same_slice(sc, mb->addr, mb->addr - 1))
    mb->avail |= kAvailA;
  if (mb->my > 0 && same_slice(sc, mb->addr, mb->addr - w))
    mb->avail |= kAvailB;
  if (mb->mx > 0 && mb->my > 0 && same_slice(sc, mb->addr, mb->addr - w - 1))
    mb->avail |= kAvailD;
  if (mb->mx + 1 < w && mb->my > 0 && same_slice(sc, mb->addr, mb->addr - w + 1))
    mb->avail |= kAvailC;
  mb->intra_avail = mb->avail;
  if (sc->pps->constrained_intra_pred) {
    const int32_t n[4] = {mb->addr - 1, mb->addr - w, mb->addr - w - 1, mb->addr - w + 1};
    const uint8_t bit[4] = {kAvailA, kAvailB, kAvailD, kAvailC};
    for (int i = 0; i < 4; i++)
      if ((mb->avail & bit[i]) && !s->intra[n[i]])
        mb->intra_avail &= static_cast<uint8_t>(~bit[i]);
  }
}

// ---- Motion vectors -------------------------------------------------------------------

struct Neighbour {
  int ref; // -1 when not available or intra
  bool avail;
  uint32_t mv;
};

Neighbour block_at(const Ctx &c, const Mb *mb, int bx, int by)
{
  Neighbour n = {-1, false, 0};
  const OlvDecState *s = c.s;
  int32_t addr = mb->addr;
  if (bx >= 0 && bx < 4 && by >= 0) {
    if (!(mb->done & (1u << (4 * by + bx))))
      return n;
    n.avail = true;
    n.ref = mb->ref[4 * by + bx];
    n.mv = mb->mv[4 * by + bx];
    return n;
  }
  uint8_t need;
  if (by < 0 && bx < 0) {
    need = kAvailD;
    addr -= s->width_mbs + 1;
  } else if (by < 0 && bx >= 4) {
    need = kAvailC;
    addr -= s->width_mbs - 1;
  } else if (by < 0) {
    need = kAvailB;
    addr -= s->width_mbs;
  } else if (bx < 0) {
    need = kAvailA;
    addr -= 1;
  } else {
    return n; // right of the macroblock: not decoded yet
  }
  if (!(mb->avail & need))
    return n;
  const OlvMbRecord &r = s->records[addr];
  const int lx = bx & 3, ly = by & 3;
  n.avail = true;
  n.ref = r.ref[4 * ly + lx];
  n.mv = r.mv[4 * ly + lx];
  return n;
}

// Motion vector predictor of a partition (8.4.1.3, with the 16x8 and 8x16 rules).
uint32_t OLV_Dec4B_PredictMv(int kind, int ref, Neighbour a, Neighbour b, Neighbour c, Neighbour d)
{
  if (!c.avail)
    c = d;
  if (!b.avail && !c.avail)
    return a.avail ? a.mv : 0;
  const int col = (a.ref == ref) + 2 * (b.ref == ref) + 4 * (c.ref == ref);
  switch (olv_mvpred_table[kind][col]) {
  case 1:
    return a.mv;
  case 2:
    return b.mv;
  case 3:
    return c.mv;
  default:
    return mv_pack(median3(mv_x(a.mv), mv_x(b.mv), mv_x(c.mv)),
                   median3(mv_y(a.mv), mv_y(b.mv), mv_y(c.mv)));
  }
}

void set_partition(Mb *mb, int bx, int by, int w, int h, uint32_t mv, int ref)
{
  for (int y = by; y < by + h; y++)
    for (int x = bx; x < bx + w; x++) {
      mb->mv[4 * y + x] = mv;
      mb->ref[4 * y + x] = static_cast<int8_t>(ref);
      mb->done |= static_cast<uint16_t>(1u << (4 * y + x));
    }
}

void OLV_Dec4B_ReconstructMvs(const Ctx &c, Mb *mb, int kind, int bx, int by, int w, int h)
{
  const int ref = mb->ref[4 * by + bx];
  const Neighbour a = block_at(c, mb, bx - 1, by);
  const Neighbour b = block_at(c, mb, bx, by - 1);
  const Neighbour cc = block_at(c, mb, bx + w, by - 1);
  const Neighbour d = block_at(c, mb, bx - 1, by - 1);
  const uint32_t p = OLV_Dec4B_PredictMv(kind, ref, a, b, cc, d);
  const uint32_t diff = mb->mvd[4 * by + bx];
  const uint32_t mv = mv_pack(mv_x(p) + mv_x(diff), mv_y(p) + mv_y(diff));
  set_partition(mb, bx, by, w, h, mv, ref);
}

void OLV_Dec4B_SkipMv(const Ctx &c, Mb *mb)
{
  mb->done = 0;
  const Neighbour a = block_at(c, mb, -1, 0);
  const Neighbour b = block_at(c, mb, 0, -1);
  uint32_t mv = 0;
  if (a.avail && b.avail && !(a.ref == 0 && a.mv == 0) && !(b.ref == 0 && b.mv == 0)) {
    const Neighbour cc = block_at(c, mb, 4, -1);
    const Neighbour d = block_at(c, mb, -1, -1);
    mv = OLV_Dec4B_PredictMv(4, 0, a, b, cc, d);
  }
  set_partition(mb, 0, 0, 4, 4, mv, 0);
}

int32_t read_ref(const Ctx &c, uint32_t active, uint32_t *out)
{
  if (active < 2) {
    *out = 0;
    return 0;
  }
  const uint32_t v = active == 2 ? 1 - OLV_Dec4B_ReadBits(1, c.br) : OLV_Dec4B_ReadUe(c.br);
  if (v >= active || v >= c.sc->sps->num_ref_frames || v >= 16)
    return OLV_BPDEC_ERR_REF_FRAME_NUM_CORRUPT;
  *out = v;
  return 0;
}

int32_t read_mvd(const Ctx &c, uint32_t *out)
{
  const int32_t x = OLV_Dec4B_ReadSe(c.br);
  const int32_t y = OLV_Dec4B_ReadSe(c.br);
  // Only the horizontal range is checked; vectors are clamped at the fetch.
  if (x < -8192 || x > 8191 || y < -32768 || y > 32767)
    return OLV_BPDEC_ERR_MOTION_VECTOR_CORRUPT;
  *out = mv_pack(x, y);
  return 0;
}

const uint8_t kSubShape[4][2] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};

// mb_pred of the 16x16, 16x8 and 8x16 partitions.
int32_t OLV_Dec4B_ParseInterPred(const Ctx &c, Mb *mb, uint32_t active)
{
  const int parts = mb->mb_type == 0 ? 1 : 2;
  uint32_t refs[2] = {0, 0};
  for (int p = 0; p < parts; p++)
    if (const int32_t e = read_ref(c, active, &refs[p]))
      return e;
  for (int p = 0; p < parts; p++) {
    const int bx = mb->mb_type == 2 ? 2 * p : 0, by = mb->mb_type == 1 ? 2 * p : 0;
    if (const int32_t e = read_mvd(c, &mb->mvd[4 * by + bx]))
      return e;
  }
  for (int p = 0; p < parts; p++) {
    const int bx = mb->mb_type == 2 ? 2 * p : 0, by = mb->mb_type == 1 ? 2 * p : 0;
    const int w = mb->mb_type == 2 ? 2 : 4, h = mb->mb_type == 1 ? 2 : 4;
    for (int y = by; y < by + h; y++)
      for (int x = bx; x < bx + w; x++)
        mb->ref[4 * y + x] = static_cast<int8_t>(refs[p]);
    const int kind = mb->mb_type == 0 ? 4 : (mb->mb_type == 1 ? p : 2 + p);
    OLV_Dec4B_ReconstructMvs(c, mb, kind, bx, by, w, h);
  }
  return 0;
}

// sub_mb_pred of P_8x8 and P_8x8ref0.
int32_t OLV_Dec4B_ParseSubMbPred(const Ctx &c, Mb *mb, uint32_t active)
{
  for (int q = 0; q < 4; q++) {
    const uint32_t t = OLV_Dec4B_ReadUe(c.br);
    if (t > 3)
      return OLV_BPDEC_ERR_MB_SUBMODE_CORRUPT;
    mb->sub_type[q] = static_cast<uint8_t>(t);
  }
  uint32_t refs[4] = {0, 0, 0, 0};
  if (mb->mb_type == 3)
    for (int q = 0; q < 4; q++)
      if (const int32_t e = read_ref(c, active, &refs[q]))
        return e;
  for (int q = 0; q < 4; q++) {
    const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
    const int w = kSubShape[mb->sub_type[q]][0], h = kSubShape[mb->sub_type[q]][1];
    for (int y = qy; y < qy + 2; y++)
      for (int x = qx; x < qx + 2; x++)
        mb->ref[4 * y + x] = static_cast<int8_t>(refs[q]);
    for (int y = qy; y < qy + 2; y += h)
      for (int x = qx; x < qx + 2; x += w)
        if (const int32_t e = read_mvd(c, &mb->mvd[4 * y + x]))
          return e;
  }
  for (int q = 0; q < 4; q++) {
    const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
    const int w = kSubShape[mb->sub_type[q]][0], h = kSubShape[mb->sub_type[q]][1];
    for (int y = qy; y < qy + 2; y += h)
      for (int x = qx; x < qx + 2; x += w)
        OLV_Dec4B_ReconstructMvs(c, mb, 4, x, y, w, h);
  }
  return 0;
}

int32_t parse_inter(const Ctx &c, Mb *mb)
{
  const uint32_t active = c.sc->sh->num_ref_idx_active;
  std::memset(mb->mvd, 0, sizeof(mb->mvd));
  mb->done = 0;
  return mb->mb_type < 3 ? OLV_Dec4B_ParseInterPred(c, mb, active)
                         : OLV_Dec4B_ParseSubMbPred(c, mb, active);
}

// ---- Motion compensation --------------------------------------------------------------

// Keeps a displaced block where the padded reference still holds every sample its
// filter taps need; beyond that every tap reads the replicated edge, so the prediction
// is the same.
inline int clamp_component(int v, int pos, int size, int extent)
{
  const int lo = -(size + 2), hi = extent + 1;
  const int start = pos + (v >> 2);
  if (start < lo)
    return v + 4 * (lo - start);
  if (start > hi)
    return v - 4 * (start - hi);
  return v;
}

// Copies rows of a fetch region. The region widths are few and small: a copy of fixed
// length per row keeps them in a few vector moves, where a copy of variable length starts a
// string move for every row.
template <int W>
inline void copy_region_rows(uint8_t *dst, const uint8_t *src, int stride, int rows)
{
  for (int y = 0; y < rows; y++)
    std::memcpy(dst + y * W, src + y * stride, W);
}

inline void copy_region(uint8_t *dst, int width, const uint8_t *src, int stride, int rows)
{
  switch (width) {
  case 10:
    return copy_region_rows<10>(dst, src, stride, rows);
  case 12:
    return copy_region_rows<12>(dst, src, stride, rows);
  case 16:
    return copy_region_rows<16>(dst, src, stride, rows);
  case 20:
    return copy_region_rows<20>(dst, src, stride, rows);
  case 24:
    return copy_region_rows<24>(dst, src, stride, rows);
  case 32:
    return copy_region_rows<32>(dst, src, stride, rows);
  default:
    for (int y = 0; y < rows; y++)
      std::memcpy(dst + y * width, src + y * stride, static_cast<size_t>(width));
  }
}

// One block's place and clamped vector.
struct BlockAt {
  int px, py, pw, ph, vx, vy;
};

// The block's luma from reference samples at src (the integer sample of its vector).
inline void OLV_Dec4B_InterpolateLuma(const Ctx &c, const BlockAt &b, const uint8_t *src,
                                      int32_t stride)
{
  h264f_luma_interp(stride, static_cast<uint32_t>((b.vx & 3) + 4 * (b.vy & 3)), src,
                    c.y + b.py * c.ls + b.px, c.ls, b.pw, b.ph);
}

// Both chroma planes of the block in one call: eighth samples of the same vector.
inline void OLV_Dec4B_InterpolateChroma(const Ctx &c, const BlockAt &b, const uint8_t *cb,
                                        const uint8_t *cr, int32_t stride)
{
  const int doff = b.py / 2 * c.cs + b.px / 2;
  h264f_chroma_interp_pair(b.vx & 7, b.vy & 7, stride, cb, cr, c.cb + doff, c.cr + doff, c.cs,
                           b.pw / 2, b.ph / 2);
}

// A block whose reference is the picture being decoded (only a broken stream names it): read
// from copies of the fetch regions, made before this block's samples are written; the Cr
// region lies 2400 bytes after the Cb one.
[[gnu::noinline, gnu::cold]] void predict_block_from_copy(const Ctx &c, const OlvSlot &r, int px,
                                                          int py, int pw, int ph, int vx, int vy)
{
  const BlockAt b = {px, py, pw, ph, vx, vy};
  OlvDecState *s = c.s;
  const int ls = s->luma_stride, cs = s->chroma_stride;
  const int sx = b.px + (b.vx >> 2), sy = b.py + (b.vy >> 2);
  const int ox = (sx - 2) & ~3, oy = sy - 2;
  const int rw = b.pw + 16, rh = b.ph + 6;
  uint8_t *region = s->search;
  const auto OLV_Dec4B_FetchLuma = [&] { copy_region(region, rw, r.y + oy * ls + ox, ls, rh); };
  const int csx = b.px / 2 + (b.vx >> 3), csy = b.py / 2 + (b.vy >> 3);
  const int cox = csx & ~3;
  const int crw = b.pw / 2 + 8, crh = b.ph / 2 + 1;
  uint8_t *cregion = s->search + 4096;
  const auto OLV_Dec4B_FetchChroma = [&] {
    copy_region(cregion, crw, r.cb + csy * cs + cox, cs, crh);
    copy_region(cregion + 2400, crw, r.cr + csy * cs + cox, cs, crh);
  };
  OLV_Dec4B_FetchLuma();
  OLV_Dec4B_InterpolateLuma(c, b, region + 2 * rw + (sx - ox), rw);
  OLV_Dec4B_FetchChroma();
  OLV_Dec4B_InterpolateChroma(c, b, cregion + (csx - cox), cregion + 2400 + (csx - cox), crw);
}

int32_t predict_block(const Ctx &c, const Mb *mb, int bx, int by, int w, int h)
{
  OlvDecState *s = c.s;
  const int ref = mb->ref[4 * by + bx];
  const uint8_t slot = ref >= 0 && ref < 17 ? s->ref_list[ref] : 255;
  if (slot == 255 || slot >= s->num_slots || !s->slots[slot].y)
    return OLV_BPDEC_ERR_REF_FRAME_NUM_CORRUPT;
  const OlvSlot &r = s->slots[slot];
  BlockAt b;
  b.px = 16 * mb->mx + 4 * bx, b.py = 16 * mb->my + 4 * by;
  b.pw = 4 * w, b.ph = 4 * h;
  const uint32_t v = mb->mv[4 * by + bx];
  b.vx = clamp_component(mv_x(v), b.px, b.pw, s->width);
  b.vy = clamp_component(mv_y(v), b.py, b.ph, s->height);
  if (slot == s->cur_slot) {
    predict_block_from_copy(c, r, b.px, b.py, b.pw, b.ph, b.vx, b.vy);
    return 0;
  }
  // The clamped vector keeps every tap within the reference's padding (about 20 luma and 11
  // chroma samples beyond the picture at most, of 32 and 16), so the filters read the
  // reference in place.
  const int ls = s->luma_stride, cs = s->chroma_stride;
  OLV_Dec4B_InterpolateLuma(c, b, r.y + (b.py + (b.vy >> 2)) * ls + b.px + (b.vx >> 2), ls);
  const int coff = (b.py / 2 + (b.vy >> 3)) * cs + b.px / 2 + (b.vx >> 3);
  OLV_Dec4B_InterpolateChroma(c, b, r.cb + coff, r.cr + coff, cs);
  return 0;
}

int32_t inter_prediction(const Ctx &c, const Mb *mb)
{
  if (mb->kind == 255 || mb->mb_type == 0)
    return predict_block(c, mb, 0, 0, 4, 4);
  if (mb->mb_type == 1) {
    if (const int32_t e = predict_block(c, mb, 0, 0, 4, 2))
      return e;
    return predict_block(c, mb, 0, 2, 4, 2);
  }
  if (mb->mb_type == 2) {
    if (const int32_t e = predict_block(c, mb, 0, 0, 2, 4))
      return e;
    return predict_block(c, mb, 2, 0, 2, 4);
  }
  for (int q = 0; q < 4; q++) {
    const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
    const int w = kSubShape[mb->sub_type[q]][0], h = kSubShape[mb->sub_type[q]][1];
    for (int y = qy; y < qy + 2; y += h)
      for (int x = qx; x < qx + 2; x += w)
        if (const int32_t e = predict_block(c, mb, x, y, w, h))
          return e;
  }
  return 0;
}

// ---- Residuals ------------------------------------------------------------------------

int nc_from(int na, bool ha, int nb, bool hb)
{
  if (ha && hb)
    return (na + nb + 1) >> 1;
  if (ha)
    return na;
  if (hb)
    return nb;
  return 0;
}

// nC of luma block at raster r (8.2.1 neighbours through the per-macroblock counts).
int luma_nc(const Ctx &c, const Mb *mb, int r)
{
  const uint8_t *cur = c.s->nc + 24 * mb->addr;
  const int x = r & 3, y = r >> 2;
  bool ha = true, hb = true;
  int na = 0, nb = 0;
  if (x > 0)
    na = cur[r - 1];
  else if (mb->avail & kAvailA)
    na = c.s->nc[24 * (mb->addr - 1) + r + 3];
  else
    ha = false;
  if (y > 0)
    nb = cur[r - 4];
  else if (mb->avail & kAvailB)
    nb = c.s->nc[24 * (mb->addr - c.s->width_mbs) + r + 12];
  else
    hb = false;
  return nc_from(na, ha, nb, hb);
}

int chroma_nc(const Ctx &c, const Mb *mb, int comp, int b)
{
  const int base = 16 + 4 * comp;
  const uint8_t *cur = c.s->nc + 24 * mb->addr + base;
  bool ha = true, hb = true;
  int na = 0, nb = 0;
  if (b & 1)
    na = cur[b - 1];
  else if (mb->avail & kAvailA)
    na = c.s->nc[24 * (mb->addr - 1) + base + b + 1];
  else
    ha = false;
  if (b >= 2)
    nb = cur[b - 2];
  else if (mb->avail & kAvailB)
    nb = c.s->nc[24 * (mb->addr - c.s->width_mbs) + base + b + 2];
  else
    hb = false;
  return nc_from(na, ha, nb, hb);
}

int32_t corrupt_run(const Mb *mb)
{
  (void)mb;
  return OLV_BPDEC_ERR_TOTAL_ZEROS_CORRUPT;
}

const int16_t kZeroBlock[16] = {};

inline void dequant(const int16_t *scan, int start, int qp, int *d)
{
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (h264f_use_simd && ssse3)
    h264f_dequant4x4_ssse3(scan, start, qp, d);
  else
    h264f_dequant4x4(scan, start, qp, d);
}

inline void inverse_transform(const int *d, int16_t *r)
{
  if (h264f_use_simd)
    h264f_idct4x4_sse2(d, r);
  else
    h264f_idct4x4(d, r);
}

// The inverse transform of a block whose only level is its DC: every sample of the full
// transform comes out (dc + 32) >> 6, so the two passes are skipped.
inline void idct_dc_only(int dc, int16_t *r)
{
  const int16_t v = static_cast<int16_t>((dc + 32) >> 6);
  for (int i = 0; i < 16; i++)
    r[i] = v;
}

// Intra_16x16 residual into res (raster blocks, raster samples): the DC levels, then the AC
// blocks; all 16 blocks are written.
int32_t OLV_Dec4B_DecodeIntra16Residual(const Ctx &c, Mb *mb, int qp, int16_t res[16][16])
{
  uint8_t *counts = c.s->nc + 24 * mb->addr;
  mb->coded = 0;
  int16_t dcc[16];
  const int n = h264f_residual_i16_dc(c.br, dcc, luma_nc(c, mb, 0));
  if (n < 0)
    return corrupt_run(mb);
  int dc[16];
  if (h264f_use_simd)
    OLV_Dec4B_Intra16DcTransform_sse2(dcc, qp, dc);
  else
    OLV_Dec4B_Intra16DcTransform(dcc, qp, dc);
  for (int k = 0; k < 16; k++) {
    const int r = kBlkRaster[k];
    int d[16]; // the scaling writes 1..15 whenever they are read
    d[0] = dc[r];
    counts[r] = 0;
    if (mb->cbp & 15) {
      int16_t coef[16] = {};
      const int t = h264f_residual_i16_ac(c.br, coef, luma_nc(c, mb, r));
      if (t < 0)
        return corrupt_run(mb);
      counts[r] = static_cast<uint8_t>(t);
      if (t) {
        mb->coded |= static_cast<uint16_t>(1u << r);
        dequant(coef, 1, qp, d);
        inverse_transform(d, res[r]);
        continue;
      }
    }
    idct_dc_only(d[0], res[r]);
  }
  return 0;
}

// Luma residual of the other macroblocks: only the blocks whose bit mb->coded has are written.
int32_t OLV_Dec4B_DecodeLumaResidual(const Ctx &c, Mb *mb, int qp, int16_t res[16][16])
{
  uint8_t *counts = c.s->nc + 24 * mb->addr;
  mb->coded = 0;
  for (int k = 0; k < 16; k++) {
    const int r = kBlkRaster[k];
    counts[r] = 0;
    if (!(mb->cbp & (1 << (k >> 2))))
      continue;
    int16_t coef[16];
    const int t = h264f_residual_luma4x4(c.br, coef, luma_nc(c, mb, r));
    if (t < 0)
      return corrupt_run(mb);
    counts[r] = static_cast<uint8_t>(t);
    if (t) {
      mb->coded |= static_cast<uint16_t>(1u << r);
      int d[16];
      dequant(coef, 0, qp, d);
      inverse_transform(d, res[r]);
    }
  }
  return 0;
}

int32_t chroma_residual(const Ctx &c, Mb *mb, int qp, int16_t res[2][4][16])
{
  uint8_t *counts = c.s->nc + 24 * mb->addr + 16;
  std::memset(counts, 0, 8);
  const int chroma_cbp = mb->cbp >> 4;
  if (!chroma_cbp) {
    zero_fill<2 * 4 * 16 * sizeof(int16_t)>(res);
    return 0;
  }
  const int qpc = c.s->chroma_qp[h264f_clip3(0, 75, qp + c.sc->pps->chroma_qp_offset + 12)];
  int dc[2][4];
  const auto OLV_Dec4B_DecodeChromaDc = [&]() -> int32_t {
    for (int comp = 0; comp < 2; comp++) {
      int16_t cc[4];
      if (h264f_residual_chroma_dc(c.br, cc) < 0)
        return corrupt_run(mb);
      OLV_Dec4B_ChromaDcTransform(cc, qpc, dc[comp]);
    }
    return 0;
  };
  // The AC blocks (when the chroma cbp is 2) over the DC levels, each block transformed.
  const auto OLV_Dec4B_DecodeChromaAc = [&]() -> int32_t {
    for (int comp = 0; comp < 2; comp++)
      for (int b = 0; b < 4; b++) {
        int d[16]; // as for Intra_16x16: 1..15 written before they are read
        d[0] = dc[comp][b];
        if (chroma_cbp == 2) {
          int16_t coef[16] = {};
          const int t = h264f_residual_chroma_ac(c.br, coef, chroma_nc(c, mb, comp, b));
          if (t < 0)
            return corrupt_run(mb);
          counts[4 * comp + b] = static_cast<uint8_t>(t);
          if (t) {
            dequant(coef, 1, qpc, d);
            inverse_transform(d, res[comp][b]);
            continue;
          }
        }
        idct_dc_only(d[0], res[comp][b]);
      }
    return 0;
  };
  if (const int32_t e = OLV_Dec4B_DecodeChromaDc())
    return e;
  return OLV_Dec4B_DecodeChromaAc();
}

// The coded luma blocks onto the 16x16 prediction: all at once when every block is coded
// (the residual of a block not coded is left unwritten).
void OLV_Dec4B_AddResidual16x16(uint8_t *y, int stride, uint16_t coded, const int16_t res[16][16])
{
  if (coded == 0xffff) {
    h264f_add_residual_blocks(y, stride, &res[0][0], 4);
    return;
  }
  for (int r = 0; r < 16; r++)
    if (coded & (1u << r))
      h264f_add_residual_blocks(y + 4 * (r >> 2) * stride + 4 * (r & 3), stride, res[r], 1);
}

// The four blocks of one chroma component onto its 8x8 prediction.
void OLV_Dec4B_AddResidual8x8(uint8_t *plane, int stride, const int16_t res[4][16])
{
  h264f_add_residual_blocks(plane, stride, &res[0][0], 2);
}

// ---- Intra ----------------------------------------------------------------------------

int32_t OLV_Dec4B_DecodeIntra4x4Modes(const Ctx &c, Mb *mb)
{
  uint8_t *modes = c.s->modes + 16 * mb->addr;
  const int w = c.s->width_mbs;
  for (int k = 0; k < 16; k++) {
    const int r = kBlkRaster[k];
    const int x = r & 3, y = r >> 2;
    int ma, mbv;
    bool dc = false;
    if (x > 0)
      ma = modes[r - 1];
    else if (mb->intra_avail & kAvailA)
      ma = c.s->modes[16 * (mb->addr - 1) + r + 3];
    else
      dc = true, ma = 2;
    if (y > 0)
      mbv = modes[r - 4];
    else if (mb->intra_avail & kAvailB)
      mbv = c.s->modes[16 * (mb->addr - w) + r + 12];
    else
      dc = true, mbv = 2;
    const int pred = dc ? 2 : (ma < mbv ? ma : mbv);
    if (OLV_Dec4B_ReadBits(1, c.br)) {
      modes[r] = static_cast<uint8_t>(pred);
    } else {
      const int rem = static_cast<int>(OLV_Dec4B_ReadBits(3, c.br));
      modes[r] = static_cast<uint8_t>(rem < pred ? rem : rem + 1);
    }
    if (modes[r] > 8)
      return OLV_BPDEC_ERR_INTRA_PRED_MODE_CORRUPT;
  }
  return 0;
}

void intra4x4_reconstruct(const Ctx &c, const Mb *mb, int16_t res[16][16])
{
  const uint8_t *modes = c.s->modes + 16 * mb->addr;
  const int stride = c.ls;
  uint8_t *base = c.y + 16 * mb->my * stride + 16 * mb->mx;
  const bool left_mb = mb->intra_avail & kAvailA, top_mb = mb->intra_avail & kAvailB;
  const bool tl_mb = mb->intra_avail & kAvailD, tr_mb = mb->intra_avail & kAvailC;
  for (int k = 0; k < 16; k++) {
    const int r = kBlkRaster[k];
    const int x = r & 3, y = r >> 2;
    uint8_t *dst = base + 4 * y * stride + 4 * x;
    const bool left = x > 0 || left_mb;
    const bool up = y > 0 || top_mb;
    const bool up_left = (x > 0 && y > 0) || (x == 0 && y > 0 && left_mb) ||
                         (y == 0 && x > 0 && top_mb) || (x == 0 && y == 0 && tl_mb);
    bool up_right;
    if (y == 0)
      up_right = x < 3 ? top_mb : tr_mb;
    else
      up_right = (0x5757 >> r) & 1;
    uint8_t lefts[4] = {};
    if (left)
      for (int i = 0; i < 4; i++)
        lefts[i] = dst[i * stride - 1];
    h264f_intra_pred_4x4(modes[r], dst, stride, lefts, up ? dst - stride : nullptr, left, up,
                         up_left, up_right, (mb->coded >> r) & 1 ? res[r] : kZeroBlock);
  }
}

int32_t OLV_Dec4B_DecodePcm(const Ctx &c, Mb *mb)
{
  h264f_byte_align(c.br);
  const int64_t byte = c.br->pos >> 3;
  if (byte + 384 > c.br->size)
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  const uint8_t *p = c.br->data + byte;
  uint8_t *y = c.y + 16 * mb->my * c.ls + 16 * mb->mx;
  for (int i = 0; i < 16; i++)
    std::memcpy(y + i * c.ls, p + 16 * i, 16);
  p += 256;
  uint8_t *planes[2] = {c.cb + 8 * mb->my * c.cs + 8 * mb->mx,
                        c.cr + 8 * mb->my * c.cs + 8 * mb->mx};
  for (int comp = 0; comp < 2; comp++)
    for (int i = 0; i < 8; i++)
      std::memcpy(planes[comp] + i * c.cs, p + 64 * comp + 8 * i, 8);
  h264f_skip_bits(c.br, 384 * 8);
  return 0;
}

void OLV_Dec4B_FinishMacroblock(const Ctx &c, Mb *mb, int qp)
{
  OlvDecState *s = c.s;
  const bool intra = mb->kind <= 1 || mb->kind == 5;
  s->intra[mb->addr] = intra ? 1 : 0;
  if (mb->kind != 0)
    std::memset(s->modes + 16 * mb->addr, 2, 16);
  uint8_t *nc = s->nc + 24 * mb->addr;
  if (mb->kind == 5)
    std::memset(nc, 16, 24);
  else if (mb->kind == 255 || (mb->cbp == 0 && mb->kind != 1))
    std::memset(nc, 0, 24);
  OlvMbRecord &r = s->records[mb->addr];
  if (intra) {
    std::memset(r.mv, 0, sizeof(r.mv));
    std::memset(r.ref, -1, sizeof(r.ref));
    std::memset(r.ref_slot, -1, sizeof(r.ref_slot));
  } else {
    std::memcpy(r.mv, mb->mv, sizeof(r.mv));
    std::memcpy(r.ref, mb->ref, sizeof(r.ref));
    for (int i = 0; i < 16; i++)
      r.ref_slot[i] = static_cast<int8_t>(s->ref_list[mb->ref[i] & 15]);
  }
  r.coded = intra ? 0 : mb->coded;
  r.kind = intra ? 0 : (mb->kind == 255 ? 1 : static_cast<uint8_t>(2 + mb->mb_type));
  r.qp = mb->kind == 5 ? 0 : static_cast<uint8_t>(qp);
  r.disable_deblocking = c.sc->sh->disable_deblocking;
  r.filter_offset_a = c.sc->sh->filter_offset_a;
  r.filter_offset_b = c.sc->sh->filter_offset_b;
  r.avail = mb->avail;
  r.slice = c.sc->slice_id;
  r.done = 1;
  s->last_mb = mb->addr;
}

int32_t OLV_Dec4B_DecodeMacroblock(const Ctx &c, Mb *mb, int32_t *qp_io)
{
  OlvDecState *s = c.s;
  int qp = *qp_io;
  if (mb->kind == 255) {
    std::memset(mb->mvd, 0, sizeof(mb->mvd));
    mb->mb_type = 0;
    mb->cbp = 0;
    mb->coded = 0;
    OLV_Dec4B_SkipMv(c, mb);
    if (const int32_t e = inter_prediction(c, mb))
      return e;
    OLV_Dec4B_FinishMacroblock(c, mb, qp);
    return 0;
  }
  if (mb->kind == 5) {
    if (const int32_t e = OLV_Dec4B_DecodePcm(c, mb))
      return e;
    mb->cbp = 0;
    mb->coded = 0;
    OLV_Dec4B_FinishMacroblock(c, mb, qp);
    return 0;
  }
  if (mb->kind == 2) {
    if (const int32_t e = parse_inter(c, mb))
      return e;
  } else {
    if (mb->kind == 0)
      if (const int32_t e = OLV_Dec4B_DecodeIntra4x4Modes(c, mb))
        return e;
    const uint32_t cm = OLV_Dec4B_ReadUe(c.br);
    if (cm > 3)
      return OLV_BPDEC_ERR_INTRA_CHROMA_PRED_MODE_CORRUPT;
    mb->chroma_mode = static_cast<uint8_t>(cm);
  }
  if (mb->kind != 1) {
    const uint32_t code = OLV_Dec4B_ReadUe(c.br);
    if (code > 47)
      return mb->kind == 2 ? OLV_BPDEC_ERR_INTER_CBP_CORRUPT : OLV_BPDEC_ERR_INTRA_4X4_CBP_CORRUPT;
    mb->cbp = mb->kind == 2 ? h264f_cbp_inter[code] : h264f_cbp_intra[code];
  }
  if (mb->cbp || mb->kind == 1) {
    const int32_t dq = OLV_Dec4B_ReadSe(c.br);
    if (dq < -26 || dq > 25)
      return OLV_BPDEC_ERR_DELTA_QUANT_CORRUPT;
    qp = (qp + dq + 52) % 52;
  }
  int16_t luma[16][16];
  int16_t chroma[2][4][16];
  if (const int32_t e = mb->kind == 1 ? OLV_Dec4B_DecodeIntra16Residual(c, mb, qp, luma)
                                      : OLV_Dec4B_DecodeLumaResidual(c, mb, qp, luma))
    return e;
  if (const int32_t e = chroma_residual(c, mb, qp, chroma))
    return e;
  if (c.br->overrun)
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  if (mb->kind == 2)
    if (const int32_t e = inter_prediction(c, mb))
      return e;
  // Reconstruction.
  uint8_t *y = c.y + 16 * mb->my * c.ls + 16 * mb->mx;
  const int coff = 8 * mb->my * c.cs + 8 * mb->mx;
  uint8_t *planes[2] = {c.cb + coff, c.cr + coff};
  const uint8_t ia = mb->intra_avail;
  if (mb->kind == 0) {
    intra4x4_reconstruct(c, mb, luma);
  } else if (mb->kind == 1) {
    h264f_intra_pred_16x16(mb->i16_mode, y, c.ls, (ia & kAvailA) != 0, (ia & kAvailB) != 0,
                           (ia & kAvailD) != 0, &luma[0][0]);
  } else {
    OLV_Dec4B_AddResidual16x16(y, c.ls, mb->coded, luma);
  }
  for (int comp = 0; comp < 2; comp++) {
    if (mb->kind != 2) {
      h264f_intra_pred_chroma(mb->chroma_mode, planes[comp], c.cs, (ia & kAvailA) != 0,
                              (ia & kAvailB) != 0, (ia & kAvailD) != 0, &chroma[comp][0][0]);
    } else if (mb->cbp >> 4) {
      OLV_Dec4B_AddResidual8x8(planes[comp], c.cs, chroma[comp]);
    }
  }
  if (mb->kind != 2)
    std::memset(mb->ref, -1, sizeof(mb->ref));
  OLV_Dec4B_FinishMacroblock(c, mb, qp);
  (void)s;
  *qp_io = qp;
  return 0;
}

int32_t set_mb_type(Mb *mb, uint32_t t, bool p_slice)
{
  if (p_slice) {
    if (t > 30)
      return OLV_BPDEC_ERR_P_FRAME_MB_TYPE_CORRUPT;
    if (t < 5) {
      mb->kind = 2;
      mb->mb_type = static_cast<uint8_t>(t);
      return 0;
    }
    t -= 5;
  } else if (t > 25) {
    return OLV_BPDEC_ERR_I_FRAME_MB_TYPE_CORRUPT;
  }
  if (t == 0) {
    mb->kind = 0;
  } else if (t == 25) {
    mb->kind = 5;
  } else {
    mb->kind = 1;
    const uint32_t k = t - 1;
    mb->i16_mode = static_cast<uint8_t>(k % 4);
    mb->cbp = static_cast<uint8_t>(((k / 4) % 3) << 4 | (k >= 12 ? 15 : 0));
  }
  return 0;
}

} // namespace

int32_t olv_decode_slice_data(OlvSliceCtx *sc)
{
  OlvDecState *s = sc->s;
  Ctx c;
  c.s = s;
  c.sc = sc;
  c.br = sc->br;
  const OlvSlot &slot = s->slots[s->cur_slot];
  c.y = slot.y;
  c.cb = slot.cb;
  c.cr = slot.cr;
  c.ls = s->luma_stride;
  c.cs = s->chroma_stride;
  int32_t qp = sc->qp;
  int32_t addr = static_cast<int32_t>(sc->sh->first_mb);
  const int32_t pic_mbs = s->pic_mbs;
  bool more = true;
  int32_t count = 0;
  // Macroblocks of this slice: decoded[] 2 while the slice runs (so that neighbours
  // of this slice count as decoded), 1 once a slice ended without error.
  int32_t first = addr;
  auto next = [&](int32_t a) -> int32_t {
    const uint16_t n = s->next_mb[a];
    return n == 0xffff ? pic_mbs : n;
  };
  // Position of the last macroblock: the next in raster order without a division.
  int32_t last_addr = -2, last_mx = 0, last_my = 0;
  auto run_mb = [&](Mb &mb) -> int32_t {
    mb.addr = addr;
    if (addr == last_addr + 1) {
      mb.mx = last_mx + 1;
      mb.my = last_my;
      if (mb.mx == s->width_mbs)
        mb.mx = 0, mb.my++;
    } else {
      mb.mx = addr % s->width_mbs;
      mb.my = addr / s->width_mbs;
    }
    last_addr = addr, last_mx = mb.mx, last_my = mb.my;
    neighbours(sc, &mb);
    const int32_t e = OLV_Dec4B_DecodeMacroblock(c, &mb, &qp);
    if (e)
      return e;
    if (s->decoded[addr] == 1)
      s->decoded_count--; // decoded again by a later copy of its slice
    s->decoded[addr] = 2;
    count++;
    if (mb.mx == s->width_mbs - 1)
      OLV_Dec4B_DeblockCompleteRows(s);
    return 0;
  };
  int32_t result = 0;
  if (s->map[addr] != s->map[first])
    return OLV_BPDEC_ERR_INVALID_MB_ADDRESS;
  // A slice starting in a complete row whose upper rows are filtered repeats one received
  // before (a new slice starts at a macroblock not yet decoded): decoding it again would
  // predict from filtered samples and write unfiltered ones over filtered ones.
  if (s->filtered_rows > 0 && addr < (s->filtered_rows + 1) * s->width_mbs)
    return 0;
  while (more) {
    if (addr >= pic_mbs) {
      result = OLV_BPDEC_ERR_INVALID_MB_ADDRESS;
      break;
    }
    if (sc->p_slice) {
      const uint32_t run = OLV_Dec4B_ReadUe(sc->br);
      if (run > static_cast<uint32_t>(pic_mbs - addr)) {
        result = OLV_BPDEC_ERR_MB_SKIP_COUNT_CORRUPT;
        break;
      }
      for (uint32_t i = 0; i < run; i++) {
        if (addr >= pic_mbs) {
          result = OLV_BPDEC_ERR_MB_SKIP_COUNT_CORRUPT;
          break;
        }
        Mb mb;
        clear_mb(&mb);
        mb.kind = 255;
        if ((result = run_mb(mb)))
          break;
        addr = next(addr);
      }
      if (result)
        break;
      if (run > 0) {
        more = h264f_more_rbsp_data(sc->br) != 0;
        if (!more)
          break;
        if (addr >= pic_mbs) {
          result = OLV_BPDEC_ERR_INVALID_MB_ADDRESS;
          break;
        }
      }
    }
    Mb mb;
    clear_mb(&mb);
    if ((result = set_mb_type(&mb, OLV_Dec4B_ReadUe(sc->br), sc->p_slice != 0)))
      break;
    if ((result = run_mb(mb)))
      break;
    more = h264f_more_rbsp_data(sc->br) != 0;
    addr = next(addr);
  }
  if (!result && sc->br->overrun)
    result = OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  // Settle the marks: this slice's macroblocks count as decoded only when it ended cleanly.
  for (int32_t a = first, n = 0; a < pic_mbs && n < count; a = next(a)) {
    if (s->decoded[a] != 2)
      continue;
    n++;
    if (result) {
      s->decoded[a] = 3; // in the picture, but from a broken slice
    } else {
      s->decoded[a] = 1;
      s->decoded_count++;
    }
  }
  // Slice groups may leave a row's last macroblock to another slice.
  OLV_Dec4B_DeblockCompleteRows(s);
  return result;
}
