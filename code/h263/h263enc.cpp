// The H.263 encoder instance: memory records, commands, rate control and the per-picture flow
// (picture type, skipping, motion estimation, the GOB and macroblock loop, reconstruction).
#include "h263enc.h"
#include "alg.h"
#include "h263dec.h"

#include "shared/os_wrapper.h"

#include <algorithm>
#include <cstring>

namespace kez_h263
{

namespace
{

constexpr int UNIT_SIZE = 896;
constexpr int WORK_UNITS = 2;
constexpr int WORK_SETS = 2;

struct sizes {
  int W, H;
  int S;
  int32_t space;
  size_t fbuf_record, fbuf_data, mpb_internal, mpb_external;
};

sizes compute(const h263enc_create_params &p)
{
  sizes s{};
  s.W = p.max_width + 32;
  s.H = p.max_height + 32;
  s.S = (((s.W * s.H) >> 8) + 7) & ~7;
  s.space = s.S > 480 ? IALG_EXTERNAL : IALG_INTERNAL;
  fbuf_sizes(UNIT_SIZE, WORK_UNITS, WORK_SETS, 0, &s.fbuf_record, &s.fbuf_data);
  mpb_sizes(s.W, s.H, p.pictures, &s.mpb_internal, &s.mpb_external);
  return s;
}

bool params_ok(const h263enc_create_params &p)
{
  return p.max_width >= 16 && p.max_height >= 16 && p.max_width <= 2048 && p.max_height <= 1152 &&
         p.pictures >= 1 && p.pictures <= 16 && p.bitstream_bytes >= 64;
}

h263enc *self(IALG_Handle h)
{
  return reinterpret_cast<h263enc *>(h);
}

int clamp_int(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

const char *h263enc_error_name(int code)
{
  switch (code) {
  case 1:
    return "encoding failed (H263_ENC_ERR_BAD_CAMERA_FRAME)";
  case 2:
    return "encoding failed (H263_ENC_ERR_TOO_BIG)";
  case 3:
    return "encoding failed (H263_ENC_ERR_INTER_ENC)";
  case 4:
    return "encoding failed (H263_ENC_ERR_INTRA_ENC)";
  case 5:
    return "encoding failed (H263_ENC_ERR_CODES_TOO_BIG)";
  case 6:
    return "encoding failed (H263_ENC_ERR_EMPTY_BLOCK)";
  case 7:
    return "encoding failed (H263_ENC_ERR_NALINFO_BUFFER_TOO_SMALL)";
  case 8:
    return "encoding failed (H263_ENC_ERR_BITBUFFER_OVERFLOW)";
  case 9:
    return "encoding failed (H263_ENC_ERR_MOTIONESTIMATE)";
  case 10:
    return "encoding failed (H263_ENC_ERR_CPF_NOT_ALLOWED)";
  case 11:
    return "encoding failed (H263_ENC_ERR_NO_FRAMES)";
  case 12:
    return "encoding failed (H263_ENC_ERR_MISC)";
  case -2:
    return "encoding failed (no encoder created!)";
  case -1:
    return "encoding failed (could not fetch encoder output)";
  default:
    return "encoding failed (unknown error code)";
  }
}

// ---- rate control ----

void rc_reset(ratectl *rc)
{
  std::memset(rc, 0, sizeof *rc);
  rc->enabled = 1;
  rc->divisor = 1;
  rc->period_pair = 0;
  rc->framerate = 30;
  rc->bpp = 500000 / rc->framerate;
  rc->threshold = rc->bpp;
  rc->target_level = 3;
  rc->credit = rc->bpp * (rc->target_level - 1);
  rc->min_q = 2;
  rc->max_q = rc->cur_max_q = 31;
  rc->intra_q = 20;
  rc->skipped = 256;
  rc->last_bits = rc->threshold;
  rc->q16 = 320;
  rc->quant = 20;
}

void rc_set_params(ratectl *rc, const h263enc_dynamic_params *p)
{
  rc->enabled = p->ratecontrol_mode;
  rc->bpp = p->bits_per_picture;
  rc->divisor = p->target_mpi;
  rc->period_pair = p->halves;
  int f = (static_cast<int16_t>(p->target_mpi >> 16) + 3 * (p->halves & 0xFFFF)) >> 2;
  f = clamp_int(f, 128, 1280);
  rc->threshold = static_cast<int32_t>(static_cast<int64_t>(f) * rc->bpp / 128);
  rc->target_level = p->target_buffer_level;
  rc->min_q = static_cast<int16_t>(p->min_q < 1 ? 1 : std::min(p->min_q, 31));
  rc->max_q = rc->cur_max_q = static_cast<int16_t>(clamp_int(p->max_q, 1, 31));
  rc->credit = static_cast<int32_t>(static_cast<int64_t>(rc->bpp) * (p->target_buffer_level - 1));
  const int q = clamp_int(p->fixed_quant, 1, 31);
  rc->q16 = 16 * q;
  rc->quant = q;
  rc->last_bits = rc->threshold;
  rc->intra_q = 20;
  rc->skipped = 256;
}

int rc_skip(ratectl *rc, uint32_t request)
{
  if (!rc->enabled)
    return 0;
  rc->allotment = std::max(rc->bpp, 2);
  rc->target = std::max(rc->threshold, 2);
  const int64_t cap =
      std::max<int64_t>(static_cast<int64_t>(std::max(6, rc->divisor + 3)) * rc->bpp, 32000);
  rc->credit = static_cast<int32_t>(std::min<int64_t>(int64_t{rc->credit} + rc->allotment, cap));
  if (request & H263ENC_REQ_INTRA) {
    rc->cur_max_q = 31;
    rc->target = rc->bpp;
    return 0;
  }
  rc->cur_max_q = rc->max_q;
  int d = rc->divisor;
  const int lo = rc->period_pair & 0xFFFF, hi = (rc->period_pair >> 16) & 0xFFFF;
  if (lo < hi)
    d = std::max((hi * 1024 + 0x1FFFF) >> 17, 1);
  if (rc->skipped + 1 < d || rc->credit <= rc->threshold) {
    rc->skipped++;
    return 1;
  }
  return 0;
}

void rc_picture_start(ratectl *rc, int mbs, int64_t pos, bool intra)
{
  rc->intra = intra;
  if (!rc->enabled)
    return;
  rc->start_pos = static_cast<int32_t>(pos);
  rc->mbs = mbs;
  rc->mbs_done = 0;
  rc->quant_sum = 0;
  const int c = mbs < 100 ? 64 : (mbs < 397 ? 256 : (mbs < 1585 ? 512 : 1024));
  rc->expected_cap =
      static_cast<int16_t>(std::min<int64_t>(c, (10 * int64_t{rc->allotment}) >> 10));
  if (!intra) {
    rc->quant = std::min((rc->q16 + 8) >> 4, static_cast<int>(rc->max_q));
  } else {
    const int b = static_cast<int>(4 * int64_t{rc->allotment} / std::max(mbs, 1));
    const int q = b < 101    ? 31
                  : b < 111  ? 28
                  : b < 121  ? 24
                  : b < 131  ? 22
                  : b < 146  ? 19
                  : b < 161  ? 16
                  : b < 181  ? 14
                  : b <= 200 ? 12
                             : 10;
    rc->quant = rc->intra_q = static_cast<int16_t>(q);
    rc->cur_max_q = 31;
  }
  const int64_t target = std::max(rc->target, 1);
  const int64_t a = std::max(rc->allotment, 1);
  int64_t first = ((int64_t{rc->last_bits} - target) * 256) / (2 * target);
  first = std::clamp<int64_t>(first, -65536, 65536);
  int64_t u = ((2 * a + target - rc->credit) * 256) / (3 * a);
  if (u > 256)
    u = 2 * u - 256;
  u = std::clamp<int64_t>(u, -32768, 65536);
  rc->bias = static_cast<int32_t>(first + u);
}

void rc_update(ratectl *rc, int64_t pos)
{
  if (!rc->enabled)
    return;
  const int64_t g =
      std::min<int64_t>((int64_t{rc->mbs_done} * 32768) / std::max(rc->mbs, 1), 32767);
  const int64_t e =
      std::min<int64_t>(std::max(rc->allotment, rc->target), 1024 * int64_t{rc->expected_cap});
  const int64_t expected = (e * g + 16384) >> 15;
  const int64_t v = (40 * (pos - rc->start_pos - expected)) /
                    std::max<int64_t>((int64_t{rc->allotment} * 30) >> 8, 64);
  const int64_t x = std::clamp<int64_t>(v, 0, 4096);
  const int64_t q = std::max<int64_t>(v + (x * x) / 512 + 256 + rc->bias, 16);
  int64_t quant = (std::max(rc->q16, 24) * q + 2048) >> 12;
  quant = std::max<int64_t>(quant, rc->min_q);
  quant = std::min<int64_t>(quant, rc->cur_max_q);
  if (rc->intra)
    quant = std::max<int64_t>(quant, rc->intra_q);
  rc->quant = static_cast<int32_t>(std::clamp<int64_t>(quant, 1, 31));
}

void rc_picture_end(ratectl *rc, int64_t pos)
{
  if (!rc->enabled)
    return;
  const int64_t used = pos - rc->start_pos;
  rc->credit = static_cast<int32_t>(std::max<int64_t>(rc->credit - used, INT32_MIN / 2));
  rc->last_bits = static_cast<int32_t>(used);
  rc->skipped = 0;
  rc->q16 = (rc->quant_sum * 16) / std::max(rc->mbs_done, 1);
}

// ---- instance ----

int h263enc_num_alloc()
{
  return H263ENC_RECORDS;
}

int h263enc_alloc(const void *params, const IALG_Fxns **, IALG_MemRec *m)
{
  if (!params)
    return 0;
  const auto &p = *static_cast<const h263enc_create_params *>(params);
  if (!params_ok(p))
    return 0;
  const sizes s = compute(p);
  const uint32_t mbs =
      static_cast<uint32_t>(((p.max_height + 15) >> 4) * ((p.max_width + 15) >> 4));
  m[0] = {sizeof(h263enc), 8, IALG_INTERNAL, IALG_PERSIST, nullptr};
  m[1] = {static_cast<uint32_t>(H263ENC_STAGING_BYTES + s.fbuf_data), 8, IALG_INTERNAL,
          IALG_SCRATCH, nullptr};
  m[2] = {static_cast<uint32_t>(s.mpb_external), 8, IALG_EXTERNAL, IALG_PERSIST, nullptr};
  m[3] = {static_cast<uint32_t>(p.bitstream_bytes), 8, IALG_EXTERNAL, IALG_SCRATCH, nullptr};
  m[4] = {mbs * 8 + 48, 8, IALG_EXTERNAL, IALG_PERSIST, nullptr};
  m[5] = {static_cast<uint32_t>(s.fbuf_record + s.mpb_internal), 8, IALG_INTERNAL, IALG_PERSIST,
          nullptr};
  m[6] = {static_cast<uint32_t>(s.S * ((p.flags & 0x10) ? 12 : 6)), 8, s.space, IALG_SCRATCH,
          nullptr};
  m[7] = {static_cast<uint32_t>(4 * s.S), 8, s.space, IALG_PERSIST, nullptr};
  m[8] = {static_cast<uint32_t>(2 * (s.W >> 4) * (s.H >> 4)), 8, s.space, IALG_PERSIST, nullptr};
  return H263ENC_RECORDS;
}

int h263enc_init(IALG_Handle h, const IALG_MemRec *m, IALG_Handle, const void *params)
{
  h263enc *e = self(h);
  std::memset(reinterpret_cast<uint8_t *>(e) + sizeof(IALG_Obj), 0,
              sizeof(h263enc) - sizeof(IALG_Obj));
  e->params = *static_cast<const h263enc_create_params *>(params);
  const sizes s = compute(e->params);
  e->options = static_cast<uint32_t>(e->params.options);
  e->slots = s.S;
  auto *maps = static_cast<uint8_t *>(m[6].base);
  const size_t S = static_cast<size_t>(s.S);
  e->qmap = maps;
  e->gobmap = maps + S;
  e->mvmap = reinterpret_cast<int16_t *>(maps + 2 * S);
  e->costmap = reinterpret_cast<uint16_t *>(maps + 4 * S);
  auto *persist = static_cast<uint8_t *>(m[7].base);
  e->modemap = reinterpret_cast<uint16_t *>(persist);
  e->refresh = persist + 2 * S;
  std::memset(persist, 0, 4 * S);
  std::memset(m[8].base, 0, m[8].size);
  e->positions = static_cast<uint8_t *>(m[4].base);
  e->position_bytes = static_cast<int32_t>(m[4].size);
  e->fb = fbuf_init(UNIT_SIZE, WORK_UNITS, WORK_SETS, m[5].base,
                    static_cast<uint8_t *>(m[1].base) + H263ENC_STAGING_BYTES, 0);
  e->pictures = mpb_create(s.W, s.H, e->params.pictures, 1023,
                           static_cast<uint8_t *>(m[5].base) + s.fbuf_record, m[2].base, "h263enc");
  std::memcpy(e->memtab, m, sizeof e->memtab);
  rc_reset(&e->rc);
  h263enc_positions_init(e);
  return 0;
}

int h263enc_free(IALG_Handle h, IALG_MemRec *m)
{
  h263enc *e = self(h);
  mpb_reset(e->pictures);
  std::memcpy(m, e->memtab, sizeof e->memtab);
  return H263ENC_RECORDS;
}

namespace
{

// Edge-replicated copy of an input whose size is not a whole number of macroblocks, so that
// the macroblock loads never read past the caller's planes.
surface *padded_input(const surface *in, int w16, int h16)
{
  surface *p = surface_store_get(w16, h16, "h263enc input");
  if (!p)
    return nullptr;
  const int w = in->width, h = in->height;
  struct plane {
    const uint8_t *src;
    int ss;
    uint8_t *dst;
    int ds, w, h, pw, ph;
  };
  const plane planes[3] = {
      {in->y, in->luma_stride, p->y, p->luma_stride, w, h, w16, h16},
      {in->u, in->chroma_stride, p->u, p->chroma_stride, w / 2, h / 2, w16 / 2, h16 / 2},
      {in->v, in->chroma_stride, p->v, p->chroma_stride, w / 2, h / 2, w16 / 2, h16 / 2}};
  for (const plane &pl : planes) {
    for (int y = 0; y < pl.ph; y++) {
      const uint8_t *s = pl.src + static_cast<ptrdiff_t>(std::min(y, pl.h - 1)) * pl.ss;
      uint8_t *d = pl.dst + static_cast<ptrdiff_t>(y) * pl.ds;
      std::memcpy(d, s, static_cast<size_t>(pl.w));
      std::memset(d + pl.w, s[pl.w - 1], static_cast<size_t>(pl.pw - pl.w));
    }
  }
  return p;
}

struct mb_ctx {
  h263enc *e;
  const surface *in;
  bool inter_picture;
  int64_t budget; // bits the picture must fit in, 0 = no bound
  bool cheap;     // code the macroblock at the least cost the syntax allows
};

// The most bits one macroblock can take: COD, MCBPC, CBPY, DQUANT, MVD, and six blocks of
// INTRADC and 63 escaped coefficients.
constexpr int64_t MB_MAX_BITS = 1 + 9 + 6 + 2 + 28 + 6 * (8 + 63 * 22);
// The most a macroblock at the least cost takes: COD = 1 in an inter picture; MCBPC, CBPY
// and six INTRADC in an intra picture.
constexpr int64_t cheap_mb_bits(bool inter_picture)
{
  return inter_picture ? 1 : 9 + 6 + 6 * 8;
}
// A GOB header with the byte alignment before it.
constexpr int64_t GOB_HEADER_BITS = 7 + 29;

// An intra block set with every block's coefficients dropped: six INTRADC levels.
void keep_dc_only(h263_block_set *set)
{
  int16_t dc[6];
  int k = 0, d = 0;
  for (int b = 0; b < 6; b++)
    dc[b] = (set->cbp & (0x20 >> b)) ? set->blocks[k++][0] : set->dc[d++ % 6];
  std::memcpy(set->dc, dc, sizeof dc);
  set->cbp = 0;
  set->count = 0;
}

// The quantiser rate control asks for, raised to the floor of a picture coded again.
int target_quant(const h263enc *e)
{
  return std::max<int>(e->rc.quant, e->floor_q);
}

// BPPmaxKb of H.263 (Table 1 and its rule for custom formats), by macroblocks per picture:
// the most bits a coded picture of that size may have, in units of 1024 bits.
int bpp_max_kb(int mbs)
{
  return mbs < 100 ? 64 : (mbs < 397 ? 256 : (mbs < 1585 ? 512 : 1024));
}

int cost_level(int c, int n)
{
  if (c <= 2000)
    return n > 7500 ? 2 : 1;
  if (c < 4501)
    return 2;
  return c > 7500 ? 4 : 3;
}

// INTRADC and coefficients of an intra macroblock's blocks, a flush check after each coded
// block, then its reconstruction.
int code_intra_blocks(h263enc *e, h263_block_set *set, int bx, int by)
{
  bitwriter *bw = &e->bw;
  int k = 0, d = 0;
  for (int b = 0; b < 6; b++) {
    const bool coded = (set->cbp & (0x20 >> b)) != 0;
    const int dc = coded ? set->blocks[k][0] : set->dc[d++ % 6];
    bw_put(bw, dc == 128 ? 255u : static_cast<uint32_t>(dc & 0xFF), 8);
    if (coded) {
      const int res = h263enc_put_coefficients(bw, set->blocks[k++], true);
      if (res)
        return res;
      if (bw_flush(bw, false))
        return H263_ENC_ERR_BITBUFFER_OVERFLOW;
    }
  }
  h263_dequant_intra(set, e->quant);
  h263_idct_blocks(set->blocks[0], set->count);
  h263_recon_intra(e->fb, nullptr, set, bx, by);
  return 0;
}

// Codes one macroblock; 0 or an error code.
int code_mb(mb_ctx &m, int r, int c)
{
  h263enc *e = m.e;
  bitwriter *bw = &e->bw;
  const int idx = (r + 1) * e->stride + c + 1;
  const int px = 16 * c, py = 16 * r, bx = 16 + px, by = 16 + py;
  e->gobmap[idx] = static_cast<uint8_t>(e->gob_counter);
  if (!m.inter_picture) {
    h263_block_set *set = h263_load_intra_mb(e->fb, m.in, px, py);
    h263_fdct_blocks(set->blocks[0], 6);
    h263_quant_intra(set, e->quant, 127);
    if (m.cheap)
      keep_dc_only(set);
    h263enc_put_mb_codes(bw, false, true, false, set->cbp);
    return code_intra_blocks(e, set, bx, by);
  }
  if (m.cheap) {
    // Not coded: the reference at zero motion, one bit.
    e->mvmap[idx] = 0;
    h263_write_prediction(e->fb, h263_mc_prepare(e->fb, e->reference, bx, by, 0), bx, by);
    e->modemap[idx] = H263ENC_MB_NOT_CODED;
    bw_put(bw, 1, 1);
    return 0;
  }
  const bool intra = (e->modemap[idx] & 7) == H263ENC_MB_INTRA;
  const int cost = e->costmap[idx];
  const int last = e->mbw * e->mbh - 1, here = r * e->mbw + c;
  int next_cost = cost;
  if (here < last) {
    const int nr = (here + 1) / e->mbw, nc = (here + 1) % e->mbw;
    next_cost = e->costmap[(nr + 1) * e->stride + nc + 1];
  }
  const int L = intra ? 4 : cost_level(cost, next_cost);
  const int d = clamp_int(std::max(L, target_quant(e)) - e->quant, -2, 2);
  const bool dquant = d == 1 || d == 2 || d == -2;
  if (dquant)
    e->quant += d;
  if (intra) {
    e->modemap[idx] = static_cast<uint16_t>(H263ENC_MB_INTRA | (dquant ? H263ENC_MB_DQUANT : 0));
    h263_block_set *set = h263_load_intra_mb(e->fb, m.in, px, py);
    h263_fdct_blocks(set->blocks[0], 6);
    h263_quant_intra(set, e->quant, 127);
    bw_put(bw, 0, 1); // COD
    h263enc_put_mb_codes(bw, true, true, dquant, set->cbp);
    if (dquant)
      h263enc_put_dquant(bw, d);
    return code_intra_blocks(e, set, bx, by);
  }
  int t = 25 * e->quant;
  if (e->quant < 3 && (e->refresh[idx] & 1))
    t = 60;
  const int16_t mv = e->mvmap[idx];
  h263_fetch *fetch = h263_mc_prepare(e->fb, e->reference, bx, by, mv);
  h263_block_set *set = h263_inter_residual(e->fb, m.in, px, py, fetch, cost, t);
  h263_write_prediction(e->fb, fetch, bx, by);
  h263_fdct_blocks(set->blocks[0], set->count);
  h263_quant_inter(set, e->quant, 127);
  if (set->cbp == 0 && !dquant && mv == 0) {
    e->modemap[idx] = H263ENC_MB_NOT_CODED;
    bw_put(bw, 1, 1);
    return 0;
  }
  e->modemap[idx] = static_cast<uint16_t>(H263ENC_MB_INTER | (dquant ? H263ENC_MB_DQUANT : 0));
  bw_put(bw, 0, 1);
  h263enc_put_mb_codes(bw, true, false, dquant, set->cbp);
  if (dquant)
    h263enc_put_dquant(bw, d);
  h263enc_put_mvd(
      bw, h263_predict_mv(e->modemap, e->gobmap, e->mvmap, idx, e->stride, e->gob_counter, 0));
  const int res = h263enc_put_blocks(bw, set, false);
  if (res)
    return res;
  h263_dequant_inter(set, e->quant);
  h263_idct_blocks(set->blocks[0], set->count);
  h263_recon_inter_zero(e->fb, fetch, set, bx, by);
  return 0;
}

// The refresh counters move once a picture is kept (a picture may be coded more than once):
// every coded inter macroblock counts, a not-coded one in every fourth column.
void count_refresh(h263enc *e)
{
  for (int r = 0; r < e->mbh; r++)
    for (int c = 0; c < e->mbw; c++) {
      const int idx = (r + 1) * e->stride + c + 1;
      const int mode = e->modemap[idx] & 7;
      if (mode == H263ENC_MB_INTER ||
          (mode == H263ENC_MB_NOT_CODED && ((c ^ static_cast<int>(e->picture_counter)) & 3) == 0))
        e->refresh[idx] = static_cast<uint8_t>(std::min(e->refresh[idx] + 1, 255));
    }
}

// Back to the modes motion estimation chose, for coding the picture again.
void restore_modes(h263enc *e)
{
  for (int r = 0; r < e->mbh; r++)
    for (int c = 0; c < e->mbw; c++) {
      uint16_t &m = e->modemap[(r + 1) * e->stride + c + 1];
      m = (m & 7) == H263ENC_MB_INTRA ? H263ENC_MB_INTRA : H263ENC_MB_INTER;
    }
}

int code_picture_body(mb_ctx &m)
{
  h263enc *e = m.e;
  const int h = e->last_h;
  const int k = h <= 400 ? 1 : (h <= 800 ? 2 : 4);
  e->gob_counter = 0;
  for (int r = 0; r < e->mbh; r++) {
    if (r > 0 && r % k == 0) {
      h263enc_position_start(e, false);
      e->quant = target_quant(e);
      h263enc_gob_header(&e->bw, r / k, e->quant);
      e->gob_counter++;
    }
    for (int c = 0; c < e->mbw; c++) {
      if (((c + (r % k) * e->mbw) & 1) == 1)
        h263enc_position_mb(e, c + (r % k) * e->mbw, e->quant, e->gob_counter);
      if (m.budget) {
        // Coded in full only while the rest of the picture still fits at the least cost
        // behind the largest macroblock there can be.
        const int64_t left = int64_t{e->mbw} * e->mbh - (int64_t{r} * e->mbw + c) - 1;
        const int64_t gobs = (e->mbh - 1) / k - r / k;
        m.cheap = bw_position(&e->bw) + MB_MAX_BITS + left * cheap_mb_bits(m.inter_picture) +
                      gobs * GOB_HEADER_BITS >
                  m.budget;
      }
      int res = code_mb(m, r, c);
      const int idx = (r + 1) * e->stride + c + 1;
      e->qmap[idx] = static_cast<uint8_t>(e->quant);
      e->rc.quant_sum += e->quant;
      const int before = e->rc.mbs_done++;
      if ((before & 3) == 2)
        rc_update(&e->rc, bw_position(&e->bw));
      if (!res && bw_flush(&e->bw, false))
        res = H263_ENC_ERR_BITBUFFER_OVERFLOW;
      if (res) {
        os_errorf("h263 enc err x=%d y=%d err %d\n", c, r, res);
        return res;
      }
    }
  }
  return 0;
}

// One coding of the picture: header, GOBs and macroblocks, into a fresh output buffer; with a
// budget, the macroblocks that would not fit in it are coded at the least cost.
int code_picture(h263enc *e, const surface *in, bool intra, int w, int h, int pw, int ph,
                 int64_t budget)
{
  bw_start(&e->bw, static_cast<uint32_t *>(e->memtab[1].base), H263ENC_STAGING_BYTES,
           static_cast<uint8_t *>(e->memtab[3].base), e->params.bitstream_bytes);
  h263enc_positions_picture(e, h263_source_format(w, h), !intra);
  rc_picture_start(&e->rc, e->mbw * e->mbh, bw_position(&e->bw), intra);
  // Counted for every picture, also without rate control, for a second coding.
  e->rc.mbs_done = 0;
  e->rc.quant_sum = 0;
  e->quant = clamp_int(target_quant(e), 1, 31);
  h263enc_position_start(e, false);
  int result = h263enc_picture_header(e, w, h, intra);
  if (result) {
    os_errorf("h.263 encoder phdr error %d\n", result);
  } else if (bw_flush(&e->bw, true)) {
    result = H263_ENC_ERR_BITBUFFER_OVERFLOW;
  } else {
    mb_ctx m{e, in, !intra, budget, false};
    h263_mc_bind(e->fb, 16, 16, pw + 16, ph + 16, e->recon, nullptr);
    const int body = code_picture_body(m);
    h263_mc_unbind(e->fb);
    if (body)
      os_errorf("h.263 encoder gob error %d\n", body);
    bw_align(&e->bw);
    h263enc_position_start(e, true);
    if (bw_finish(&e->bw) || body == H263_ENC_ERR_BITBUFFER_OVERFLOW)
      result = H263_ENC_ERR_BITBUFFER_OVERFLOW;
    else
      result = body;
  }
  return result;
}

} // namespace

int h263enc_encode_picture(h263enc *e)
{
  if (!e->input)
    return H263_ENC_ERR_BAD_CAMERA_FRAME;
  const int w = e->input->width, h = e->input->height;
  if (w > e->params.max_width || h > e->params.max_height)
    return H263_ENC_ERR_TOO_BIG;
  if (w < 16 || h < 16)
    return H263_ENC_ERR_BAD_CAMERA_FRAME;
  if (w != e->last_w || h != e->last_h)
    e->request |= H263ENC_REQ_INTRA;
  e->last_w = w;
  e->last_h = h;
  e->mbw = (w + 15) >> 4;
  e->mbh = (h + 15) >> 4;
  e->stride = e->mbw + 2;
  e->last_bits = 0;
  e->key = 0;
  bw_start(&e->bw, static_cast<uint32_t *>(e->memtab[1].base), H263ENC_STAGING_BYTES,
           static_cast<uint8_t *>(e->memtab[3].base), e->params.bitstream_bytes);
  if (rc_skip(&e->rc, e->request)) {
    e->picture_counter++;
    return 0;
  }
  const int rows = e->mbh + 2;
  for (int c = 0; c < e->stride; c++) {
    e->modemap[c] = 0x8000;
    e->modemap[(rows - 1) * e->stride + c] = 0x8000;
  }
  for (int r = 1; r <= e->mbh; r++) {
    e->modemap[r * e->stride] = 0x8000;
    e->modemap[r * e->stride + e->mbw + 1] = 0x4000;
  }
  e->rounding = (e->options & H263ENC_OPT_PLUS) ? static_cast<uint8_t>(1 - e->rounding) : 0;
  h263_set_rounding(e->rounding);
  const int pw = e->mbw * 16 + 32, ph = e->mbh * 16 + 32;
  e->reference = mpb_find(e->pictures, pw, ph, mpb_tr(e->pictures, 0));
  e->recon = mpb_new_frame_any(e->pictures, pw, ph, static_cast<int>(e->picture_counter));
  e->last_recon = nullptr;
  if (!e->recon) {
    e->reference = nullptr;
    e->request |= H263ENC_REQ_INTRA;
    return H263_ENC_ERR_NO_FRAMES;
  }
  if (e->reference == e->recon)
    e->reference = nullptr;
  const bool intra = (e->request & H263ENC_REQ_INTRA) || e->picture_counter == 0 || !e->reference;
  if (intra)
    std::memset(e->mvmap, 0, sizeof(int16_t) * static_cast<size_t>(rows * e->stride));
  e->inter = intra ? 0 : 1;
  surface *padded = nullptr;
  const surface *in = e->input;
  if ((w & 15) || (h & 15)) {
    padded = padded_input(e->input, e->mbw * 16, e->mbh * 16);
    if (!padded) {
      mpb_release(e->pictures, e->recon);
      e->recon = e->reference = nullptr;
      e->request |= H263ENC_REQ_INTRA;
      return H263_ENC_ERR_NO_FRAMES;
    }
    in = padded;
  }
  h263enc_estimate(e, in, e->reference, intra);
  // A picture larger than the standard allows for its size (or than the output buffer) is
  // coded again with a coarser quantiser, until it fits or the quantiser is at its coarsest.
  const int64_t limit = int64_t{bpp_max_kb(e->mbw * e->mbh)} * 1024;
  // At the coarsest quantiser the picture must fit whatever it shows: the bound behind which
  // its last macroblocks are coded at the least cost (the end's alignment, and the final
  // flush's two words, kept free).
  const int64_t budget = std::min<int64_t>(limit, int64_t{e->params.bitstream_bytes} * 8 - 64) - 8;
  e->floor_q = 0;
  int result;
  for (;;) {
    const bool last = e->floor_q >= 31;
    result = code_picture(e, in, intra, w, h, pw, ph, last ? budget : 0);
    const int64_t bits = bw_position(&e->bw);
    const bool overflow = result == H263_ENC_ERR_BITBUFFER_OVERFLOW;
    if (!(overflow || (result == 0 && bits > limit)) || last)
      break;
    const int done = std::max(e->rc.mbs_done, 1), all = e->mbw * e->mbh;
    const int64_t avg = std::max<int64_t>((e->rc.quant_sum + done / 2) / done, 1);
    // Bits fall about as the quantiser grows; an overflow tells only the part coded so far.
    const int64_t expected = overflow ? bits * all / done : bits;
    const int64_t wanted = (avg * expected * 10 + limit * 9 - 1) / (limit * 9);
    const int q = static_cast<int>(
        std::min<int64_t>(std::max({wanted, avg + 1, int64_t{e->floor_q} + 1}), 31));
    os_errorf("h.263 picture too large (%lld bits, limit %lld) at quantiser %lld: coding it again "
              "at %d\n",
              static_cast<long long>(overflow ? expected : bits), static_cast<long long>(limit),
              static_cast<long long>(avg), q);
    e->floor_q = q;
    restore_modes(e);
  }
  surface_store_release(padded);
  if (result) {
    // Nothing may predict from a partial reconstruction: drop it and start afresh.
    mpb_release(e->pictures, e->recon);
    e->recon = e->reference = nullptr;
    e->request |= H263ENC_REQ_INTRA;
    return result;
  }
  count_refresh(e);
  h263_extend_borders(e->recon, w, h);
  const int64_t end = bw_position(&e->bw);
  rc_picture_end(&e->rc, end);
  e->request = 0;
  mpb_release(e->pictures, e->reference);
  e->reference = nullptr;
  e->last_recon = e->recon;
  e->last_bits = static_cast<int32_t>(end);
  e->key = intra ? 1 : 0;
  e->picture_counter++;
  return 0;
}

int h263enc_control(IALG_Handle h, int cmd, void *arg)
{
  h263enc *e = self(h);
  switch (cmd) {
  case H263_CMD_RESET:
    e->last_w = e->last_h = 0;
    e->picture_counter = 0;
    e->last_recon = e->recon = e->reference = nullptr;
    e->last_bits = 0;
    mpb_reset(e->pictures);
    rc_reset(&e->rc);
    return 1;
  case H263_CMD_SET_OPTIONS: {
    const auto *o = static_cast<const h263enc_options *>(arg);
    if (!o)
      return 1;
    e->options = (e->options & ~o->persistent_mask) + (o->persistent_values & o->persistent_mask);
    e->request = (e->request & ~o->request_mask) + (o->request_values & o->request_mask);
    if (o->byte_valid)
      e->option_byte = static_cast<uint8_t>(o->byte_value);
    return 1;
  }
  case H263_CMD_SET_PARAMS:
    if (arg)
      rc_set_params(&e->rc, static_cast<const h263enc_dynamic_params *>(arg));
    return 1;
  case H263_CMD_SET_INPUT_PICTURE: {
    const auto *in = static_cast<const h263enc_input_picture *>(arg);
    // A picture the kernels cannot read safely is refused, not taken.
    e->input = h263_check_input_picture(in) == 0 ? in->picture : nullptr;
    return 1;
  }
  case H263_CMD_PROCESS: {
    const int r = h263enc_encode_picture(e);
    e->input = nullptr; // the caller's planes are only borrowed for this call
    return r;
  }
  case H263_CMD_GET_OUTPUT: {
    auto *o = static_cast<h263enc_output *>(arg);
    if (!o)
      return 1;
    o->bits = e->last_bits;
    o->data = static_cast<uint8_t *>(e->memtab[3].base);
    o->flag = e->key;
    return 0;
  }
  case H263_CMD_GET_RECON: {
    // The last coded picture's reconstruction, visible area.
    auto *st = static_cast<h263dec_status *>(arg);
    if (!st || !e->last_recon)
      return 1;
    const surface *s = e->last_recon;
    st->y = s->y + 16 + 16 * s->luma_stride;
    st->u = s->u + 8 + 8 * s->chroma_stride;
    st->v = s->v + 8 + 8 * s->chroma_stride;
    st->luma_stride = s->luma_stride;
    st->chroma_stride = s->chroma_stride;
    st->width = e->last_w;
    st->height = e->last_h;
    return 0;
  }
  case H263_CMD_PACKETISE:
    return h263enc_packetise(e, static_cast<const h263enc_packetise_args *>(arg));
  case 14:
    return h263enc_packet_settings(e, static_cast<const int32_t *>(arg));
  default:
    return 1;
  }
}

const IALG_Fxns H263ENC_FXNS = {&H263ENC_FXNS,   nullptr, h263enc_alloc,
                                h263enc_control, nullptr, h263enc_free,
                                h263enc_init,    nullptr, h263enc_num_alloc};

} // namespace kez_h263
