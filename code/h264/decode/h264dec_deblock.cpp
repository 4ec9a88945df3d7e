// Loop filter from the macroblock records, row by row as rows complete, then the border.
#include "h264dec_internal.h"

#include "h264f_common.h"
#include "h264f_deblock.h"

#include <cstring>

namespace
{

bool OLV_Dec4B_CompareMotion(const OlvMbRecord &p, int bp, const OlvMbRecord &q, int bq)
{
  if (p.ref_slot[bp] != q.ref_slot[bq])
    return true;
  const uint32_t a = p.mv[bp], b = q.mv[bq];
  const int dx = static_cast<int16_t>(a & 0xffff) - static_cast<int16_t>(b & 0xffff);
  const int dy = static_cast<int16_t>(a >> 16) - static_cast<int16_t>(b >> 16);
  // |d| >= 4 as one unsigned comparison each, both taken without a branch between.
  return (static_cast<unsigned>(dx + 3) > 6u) | (static_cast<unsigned>(dy + 3) > 6u);
}

// Strengths of a macroblock edge against neighbour n, block b of cur (a bit of mask) facing
// block b + across of n: 4 beside an intra macroblock, 2 beside a coded block, else the
// motion comparison (once for two macroblocks of one vector each).
__attribute__((always_inline)) inline void mb_edge(const OlvMbRecord &cur, const OlvMbRecord &n,
                                                   uint32_t mask, int across, uint32_t *any,
                                                   uint32_t *strong, uint32_t *bs2)
{
  if (n.kind == 0 || cur.kind == 0) {
    *any |= mask, *strong |= mask;
    return;
  }
  const uint32_t coded = (cur.coded | (n.coded >> across)) & mask;
  *any |= coded, *bs2 |= coded;
  const auto one_vector = [](const OlvMbRecord &m) { return m.kind == 1 || m.kind == 2; };
  if (one_vector(n) && one_vector(cur)) {
    if (coded != mask && OLV_Dec4B_CompareMotion(n, across, cur, 0))
      *any |= mask & ~coded;
    return;
  }
  for (uint32_t rest = mask & ~coded; rest; rest &= rest - 1) {
    const int b = __builtin_ctz(rest);
    if (OLV_Dec4B_CompareMotion(n, b + across, cur, b))
      *any |= 1u << b;
  }
}

// Edge strengths of one macroblock against itself and its left and upper neighbours
// (l and t are the macroblock itself where that edge is not filtered). Bit 4 * row + column
// names the block right of a vertical edge and below a horizontal one.
void OLV_Dec4B_BuildEdgeStrengths(const OlvMbRecord &cur, const OlvMbRecord &l, bool left,
                                  const OlvMbRecord &t, bool top, H264fDeblockInfo *out)
{
  H264fDeblockInfo &d = *out;
  uint32_t v_any = 0, v_strong = 0, v_bs2 = 0, h_any = 0, h_strong = 0, h_bs2 = 0;
  if (left)
    mb_edge(cur, l, 0x1111u, 3, &v_any, &v_strong, &v_bs2);
  if (top)
    mb_edge(cur, t, 0xFu, 12, &h_any, &h_strong, &h_bs2);
  // Inner edges: 3 throughout an intra macroblock; otherwise 2 beside a coded block, else
  // the motion comparison.
  constexpr uint32_t kInnerV = 0xEEEE, kInnerH = 0xFFF0;
  if (cur.kind == 0) {
    v_any |= kInnerV, v_strong |= kInnerV;
    h_any |= kInnerH, h_strong |= kInnerH;
  } else {
    const uint32_t c = cur.coded & 0xFFFFu;
    const uint32_t vc = (c | (c << 1)) & kInnerV, hc = (c | (c << 4)) & kInnerH;
    v_any |= vc, v_bs2 |= vc;
    h_any |= hc, h_bs2 |= hc;
    // Blocks of one partition share their vector and reference, so only the edges between
    // partitions can differ: none in P_Skip or 16x16, the middle edge of 16x8 and 8x16.
    uint32_t cand_v = kInnerV, cand_h = kInnerH;
    if (cur.kind <= 2)
      cand_v = cand_h = 0;
    else if (cur.kind == 3)
      cand_v = 0, cand_h = 0x0F00;
    else if (cur.kind == 4)
      cand_v = 0x4444, cand_h = 0;
    for (uint32_t rest = cand_v & ~vc; rest; rest &= rest - 1) {
      const int b = __builtin_ctz(rest);
      if (OLV_Dec4B_CompareMotion(cur, b - 1, cur, b))
        v_any |= 1u << b;
    }
    for (uint32_t rest = cand_h & ~hc; rest; rest &= rest - 1) {
      const int b = __builtin_ctz(rest);
      if (OLV_Dec4B_CompareMotion(cur, b - 4, cur, b))
        h_any |= 1u << b;
    }
  }
  d.bs_mask |= v_any | (h_any << 16);
  d.strong_vertical |= static_cast<uint16_t>(v_strong);
  d.bs2_vertical |= static_cast<uint16_t>(v_bs2);
  d.strong_horizontal |= static_cast<uint16_t>(h_strong);
  d.bs2_horizontal |= static_cast<uint16_t>(h_bs2);
}

bool edge_filtered(const OlvMbRecord &cur, const OlvMbRecord &n)
{
  if (!n.done)
    return false;
  return !(cur.disable_deblocking == 2 && n.slice != cur.slice);
}

// Chroma quantiser of each luma one for the picture's parameter set, looked up once per
// picture rather than three times per macroblock (index: qp & 63, quantisers are below 52).
struct ChromaQp {
  uint8_t of[64];
  explicit ChromaQp(const OlvDecState *s)
  {
    for (int qp = 0; qp < 64; qp++)
      of[qp] = s->chroma_qp[h264f_clip3(0, 75, qp + s->active_pps_copy->chroma_qp_offset + 12)];
  }
  int operator()(int qp) const { return of[qp & 63]; }
};

void deblock_rows(OlvDecState *s, int first_row, int end_row)
{
  const OlvSlot &slot = s->slots[s->cur_slot];
  const int w = s->width_mbs;
  // The shared kernels, the widest the processor runs (the same bytes from each).
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const bool simd = h264f_use_simd;
  const auto kernel = !simd  ? h264f_deblock_mb_c
                      : avx2 ? h264f_deblock_mb_avx2
                             : h264f_deblock_mb_sse2;
  const ChromaQp chroma_qp_of(s);
  H264fPicture pic = {};
  pic.y = slot.y, pic.cb = slot.cb, pic.cr = slot.cr;
  pic.stride = s->luma_stride, pic.chroma_stride = s->chroma_stride;
  for (int my = first_row; my < end_row; my++)
    for (int mx = 0; mx < w; mx++) {
      const int addr = my * w + mx;
      const OlvMbRecord &cur = s->records[addr];
      if (!cur.done || cur.disable_deblocking == 1)
        continue;
      const bool left = mx > 0 && edge_filtered(cur, s->records[addr - 1]);
      const bool top = my > 0 && edge_filtered(cur, s->records[addr - w]);
      const OlvMbRecord &l = left ? s->records[addr - 1] : cur;
      const OlvMbRecord &t = top ? s->records[addr - w] : cur;
      H264fDeblockInfo d = {};
      OLV_Dec4B_BuildEdgeStrengths(cur, l, left, t, top, &d);
      if (!d.bs_mask)
        continue;
      d.alpha_offset = cur.filter_offset_a;
      d.beta_offset = cur.filter_offset_b;
      d.qp = cur.qp;
      d.qp_left = static_cast<uint8_t>((cur.qp + l.qp + 1) >> 1);
      d.qp_top = static_cast<uint8_t>((cur.qp + t.qp + 1) >> 1);
      const int qc = chroma_qp_of(cur.qp);
      d.qpc = static_cast<uint8_t>(qc);
      d.qpc_left = static_cast<uint8_t>((qc + chroma_qp_of(l.qp) + 1) >> 1);
      d.qpc_top = static_cast<uint8_t>((qc + chroma_qp_of(t.qp) + 1) >> 1);
      // Luma and chroma of the macroblock in one call: the planes do not touch each other,
      // and the edge strengths are unpacked once for both.
      kernel(&d, &pic, mx, my);
    }
}

} // namespace

void OLV_Dec4B_DeblockCompleteRows(OlvDecState *s)
{
  const int w = s->width_mbs, h = s->height_mbs;
  while (s->complete_rows < h) {
    const OlvMbRecord *row = s->records + size_t(s->complete_rows) * size_t(w);
    int x = 0;
    while (x < w && row[x].done)
      x++;
    if (x < w)
      break;
    s->complete_rows++;
  }
  if (s->complete_rows - 1 > s->filtered_rows) {
    deblock_rows(s, s->filtered_rows, s->complete_rows - 1);
    s->filtered_rows = s->complete_rows - 1;
  }
}

void OLV_Dec4B_DeblockAndPad(OlvDecState *s)
{
  const OlvSlot &slot = s->slots[s->cur_slot];
  if (s->filtered_rows < s->height_mbs)
    deblock_rows(s, s->filtered_rows, s->height_mbs);
  s->filtered_rows = s->height_mbs;
  h264f_fill_border(slot.y, s->luma_stride, s->width, s->height, 32);
  h264f_fill_border(slot.cb, s->chroma_stride, s->width / 2, s->height / 2, 16);
  h264f_fill_border(slot.cr, s->chroma_stride, s->width / 2, s->height / 2, 16);
}
