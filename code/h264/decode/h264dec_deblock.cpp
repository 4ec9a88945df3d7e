// Loop filter over a finished picture from its macroblock records, then the border.
#include "h264dec_internal.h"

#include "h264f_common.h"
#include "h264f_deblock.h"

#include <cstdlib>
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
  return std::abs(dx) >= 4 || std::abs(dy) >= 4;
}

// Strength of the edge between block bp of p and block bq of q (q the current macroblock).
int strength(const OlvMbRecord &p, int bp, const OlvMbRecord &q, int bq, bool mb_edge)
{
  if (p.kind == 0 || q.kind == 0)
    return mb_edge ? 4 : 3;
  if (((p.coded >> bp) & 1) || ((q.coded >> bq) & 1))
    return 2;
  return OLV_Dec4B_CompareMotion(p, bp, q, bq) ? 1 : 0;
}

// Edge strengths of one macroblock against itself and its left and upper neighbours
// (l and t are the macroblock itself where that edge is not filtered).
void OLV_Dec4B_BuildEdgeStrengths(const OlvMbRecord &cur, const OlvMbRecord &l, bool left,
                                  const OlvMbRecord &t, bool top, H264fDeblockInfo *out)
{
  H264fDeblockInfo &d = *out;
  for (int e = 0; e < 4; e++)
    for (int seg = 0; seg < 4; seg++) {
      // Vertical edge e, segment seg: block (row seg, column e).
      int v = 0;
      if (e > 0)
        v = strength(cur, 4 * seg + e - 1, cur, 4 * seg + e, false);
      else if (left)
        v = strength(l, 4 * seg + 3, cur, 4 * seg, true);
      const uint32_t vb = 1u << (4 * seg + e);
      if (v) {
        d.bs_mask |= vb;
        if (v >= 3)
          d.strong_vertical |= static_cast<uint16_t>(vb);
        else if (v == 2)
          d.bs2_vertical |= static_cast<uint16_t>(vb);
      }
      // Horizontal edge e, segment seg: block (row e, column seg).
      int hz = 0;
      if (e > 0)
        hz = strength(cur, 4 * (e - 1) + seg, cur, 4 * e + seg, false);
      else if (top)
        hz = strength(t, 12 + seg, cur, seg, true);
      const uint32_t hb = 1u << (4 * e + seg);
      if (hz) {
        d.bs_mask |= hb << 16;
        if (hz >= 3)
          d.strong_horizontal |= static_cast<uint16_t>(hb);
        else if (hz == 2)
          d.bs2_horizontal |= static_cast<uint16_t>(hb);
      }
    }
}

bool edge_filtered(const OlvMbRecord &cur, const OlvMbRecord &n)
{
  if (!n.done)
    return false;
  return !(cur.disable_deblocking == 2 && n.slice != cur.slice);
}

uint8_t chroma_qp_of(const OlvDecState *s, int qp)
{
  return s->chroma_qp[h264f_clip3(0, 75, qp + s->active_pps_copy->chroma_qp_offset + 12)];
}

// The luma and the chroma filter of one macroblock, each applied as soon as its strengths
// are known.
void OLV_Dec4B_DeblockLuma(const H264fDeblockInfo &d, uint8_t *y, int stride, int mx, int my,
                           bool simd)
{
  if (simd)
    h264f_deblock_luma_mb_sse2(&d, y, stride, mx, my);
  else
    h264f_deblock_luma_mb_c(&d, y, stride, mx, my);
}

void OLV_Dec4B_DeblockChroma(const H264fDeblockInfo &d, uint8_t *cb, uint8_t *cr, int stride,
                             int mx, int my, bool simd)
{
  if (simd)
    h264f_deblock_chroma_mb_sse2(&d, cb, cr, stride, mx, my);
  else
    h264f_deblock_chroma_mb_c(&d, cb, cr, stride, mx, my);
}

} // namespace

void OLV_Dec4B_DeblockAndPad(OlvDecState *s)
{
  const OlvSlot &slot = s->slots[s->cur_slot];
  const int w = s->width_mbs, h = s->height_mbs;
  const bool simd = h264f_use_simd;
  for (int my = 0; my < h; my++)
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
      const int qc = chroma_qp_of(s, cur.qp);
      d.qpc = static_cast<uint8_t>(qc);
      d.qpc_left = static_cast<uint8_t>((qc + chroma_qp_of(s, l.qp) + 1) >> 1);
      d.qpc_top = static_cast<uint8_t>((qc + chroma_qp_of(s, t.qp) + 1) >> 1);
      OLV_Dec4B_DeblockLuma(d, slot.y, s->luma_stride, mx, my, simd);
      OLV_Dec4B_DeblockChroma(d, slot.cb, slot.cr, s->chroma_stride, mx, my, simd);
    }
  h264f_fill_border(slot.y, s->luma_stride, s->width, s->height, 32);
  h264f_fill_border(slot.cb, s->chroma_stride, s->width / 2, s->height / 2, 16);
  h264f_fill_border(slot.cr, s->chroma_stride, s->width / 2, s->height / 2, 16);
}
