// The frame driver: picture type, parameter sets and slices, the macroblock loop with the
// slice byte limit and the output guard, the loop-filter records of each row, and the
// picture end (loop filter, borders, half-sample planes, rate control).
#include "olv_internal.h"

#include "h264f_common.h"
#include "h264f_deblock.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

void hand_out(H264BPENC_OLV_Obj *obj, int last)
{
  OLV_EncState *s = &obj->state;
  OLV_BitBuffer *b = &obj->bitBuffer;
  const uint32_t end = static_cast<uint32_t>(b->byteCount);
  if (end > s->handedOut && s->nalCallback)
    s->nalCallback(b->output + s->handedOut, end - s->handedOut, last, s->nalContext);
  s->handedOut = end;
}

// The source macroblock, padding columns and rows replicating the last real ones.
void load_source(const OLV_EncState *s, OLV_MbCtx *ctx)
{
  const int w = s->width, h = s->height;
  const int cw = w / 2, ch = h / 2, cx0 = ctx->mbX / 2, cy0 = ctx->mbY / 2;
  if (ctx->mbX + 16 <= w && ctx->mbY + 16 <= h) {
    // Inside the picture: whole rows, no padding.
    const uint8_t *row = s->inY + static_cast<size_t>(ctx->mbY) * w + ctx->mbX;
    for (int y = 0; y < 16; y++, row += w)
      std::memcpy(ctx->srcMb + 16 * y, row, 16);
    const uint8_t *cb = s->inU + static_cast<size_t>(cy0) * cw + cx0;
    const uint8_t *cr = s->inV + static_cast<size_t>(cy0) * cw + cx0;
    for (int y = 0; y < 8; y++, cb += cw, cr += cw) {
      std::memcpy(ctx->srcMb + 256 + 8 * y, cb, 8);
      std::memcpy(ctx->srcMb + 320 + 8 * y, cr, 8);
    }
  } else {
    for (int y = 0; y < 16; y++) {
      const int sy = ctx->mbY + y < h ? ctx->mbY + y : h - 1;
      const uint8_t *row = s->inY + static_cast<size_t>(sy) * w;
      uint8_t *dst = ctx->srcMb + 16 * y;
      for (int x = 0; x < 16; x++)
        dst[x] = row[ctx->mbX + x < w ? ctx->mbX + x : w - 1];
    }
    for (int comp = 0; comp < 2; comp++) {
      const uint8_t *plane = comp ? s->inV : s->inU;
      for (int y = 0; y < 8; y++) {
        const int sy = cy0 + y < ch ? cy0 + y : ch - 1;
        const uint8_t *row = plane + static_cast<size_t>(sy) * cw;
        uint8_t *dst = ctx->srcMb + 256 + 64 * comp + 8 * y;
        for (int x = 0; x < 8; x++)
          dst[x] = row[cx0 + x < cw ? cx0 + x : cw - 1];
      }
    }
  }
  // The caller's picture is read once: the next macroblock's rows start coming in now.
  if (ctx->mbX + 32 <= w)
    for (int y = 0; y < 16 && ctx->mbY + y < h; y++)
      _mm_prefetch(reinterpret_cast<const char *>(s->inY + static_cast<size_t>(ctx->mbY + y) * w +
                                                  ctx->mbX + 16),
                   _MM_HINT_T0);
}

// Intra family suggestion of an I-picture macroblock from its row differences.
void intra_predecision(OLV_MbCtx *ctx, const OLV_Tables *t)
{
  const uint8_t *src = ctx->srcMb;
  auto rowSad = [&](int a, int b) {
    int sum = 0;
    for (int x = 0; x < 16; x++)
      sum += std::abs(src[16 * a + x] - src[16 * b + x]);
    return sum;
  };
  const int sl = t->sadLambda[ctx->qp];
  int X = 115 * sl, Y = 72 * sl;
  for (int band = 0; band < 4; band++)
    for (int r = 1; r < 4; r++)
      X += rowSad(4 * band, 4 * band + r);
  for (int r = 1; r < 16; r++)
    if (r % 4 != 0)
      Y += rowSad(0, r);
  if ((X < Y ? X : Y) < 65535)
    ctx->intraHint = X >= Y ? 1 : 0;
}

void start_slice(H264BPENC_OLV_Obj *obj)
{
  OLV_EncState *s = &obj->state;
  OLV_MbCtx *ctx = &obj->mbCtx;
  OLV_BeginNal(&obj->bitBuffer, static_cast<int>(s->byteStream), s->frameCount == 0 ? 5 : 1);
  OLV_WriteSliceHeader(s, ctx, &obj->bitBuffer);
  ctx->firstMbInSlice = ctx->mbIndex;
  s->sliceMbs = 0;
  ctx->lastQp = ctx->qp;
  const int col = ctx->mbX / 16;
  ctx->intraFlags[col] = 0;
  ctx->intraFlags[ctx->mbsPerRow] = 0;
}

// Closes the slice and hands it out; false when it did not fit into the output.
bool close_slice(H264BPENC_OLV_Obj *obj, int last)
{
  OLV_MbCtx *ctx = &obj->mbCtx;
  ctx->mbBits += static_cast<uint32_t>(OLV_FlushSkipRun(ctx, &obj->bitBuffer));
  if (OLV_EndNal(&obj->bitBuffer) == 0)
    return false;
  if (obj->rateCtrl.mbRateControlEnable)
    OLV_RcSliceEnd(&obj->rateCtrl, ctx, static_cast<uint32_t>(obj->bitBuffer.byteCount));
  hand_out(obj, last);
  return true;
}

int overrun(OLV_EncState *s)
{
  olv_log("ERROR! BitBuffer overflow. Increase the bit buffer size.\r\n");
  s->overrun = 1;
  return OLV_BPENC_ERR_BITSTREAM_BUFFER_OVERFLOW;
}

// Bit k of the low 16 bits as byte k (0 or 1), four bits a table entry.
void bits_to_bytes(uint32_t bits, uint8_t out[16])
{
  static constexpr uint32_t kNibble[16] = {0x00000000, 0x00000001, 0x00000100, 0x00000101,
                                           0x00010000, 0x00010001, 0x00010100, 0x00010101,
                                           0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                           0x01010000, 0x01010001, 0x01010100, 0x01010101};
  for (int n = 0; n < 4; n++) {
    const uint32_t v = kNibble[(bits >> (4 * n)) & 15];
    std::memcpy(out + 4 * n, &v, 4);
  }
}

bool is_intra(uint8_t type)
{
  return type == OLV_MB_I4x4 || type == OLV_MB_I16x16 || type == OLV_MB_IPCM;
}

// Copies the reconstructed columns [x0, x1) of the row buffer (lines 1..16, chroma 1..8)
// into the current picture at row y, and their last lines into line 0 for the row below.
void write_back(const OLV_EncState *s, OLV_MbCtx *ctx, int y, int x0, int x1)
{
  if (x1 <= x0)
    return;
  const int ls = s->lumaStride, cs = s->chromaStride;
  const uint8_t *rowY = ctx->recRow + 16 + x0;
  uint8_t *picY = olv_luma(s, s->curF) + static_cast<long>(y) * ls + x0;
  for (int l = 1; l <= 16; l++)
    std::memcpy(picY + (l - 1) * ls, rowY + l * ls, static_cast<size_t>(x1 - x0));
  std::memcpy(ctx->recRow + 16 + x0, rowY + 16 * ls, static_cast<size_t>(x1 - x0));
  const uint32_t offsets[2] = {ctx->recUOffset, ctx->recVOffset};
  uint8_t *pics[2] = {olv_cb(s, s->curF), olv_cr(s, s->curF)};
  for (int comp = 0; comp < 2; comp++) {
    uint8_t *line0 = ctx->recRow + offsets[comp] + 8 + x0 / 2;
    uint8_t *pic = pics[comp] + static_cast<long>(y / 2) * cs + x0 / 2;
    for (int l = 1; l <= 8; l++)
      std::memcpy(pic + (l - 1) * cs, line0 + l * cs, static_cast<size_t>((x1 - x0) / 2));
    std::memcpy(line0, line0 + 8 * cs, static_cast<size_t>((x1 - x0) / 2));
  }
}

} // namespace

namespace
{

bool mv_differs(const OLV_MvEntry &a, const OLV_MvEntry &b)
{
  if (a.refIdx != b.refIdx)
    return true;
  return std::abs(olv_mv_x(a.mv) - olv_mv_x(b.mv)) >= 4 ||
         std::abs(olv_mv_y(a.mv) - olv_mv_y(b.mv)) >= 4;
}

// Of two entries in each of a and b: bit 0 when the first two differ (reference index, or
// a component by 4 or more), bit 1 for the second two. The components' distance is taken
// as max - min, exact in 16 unsigned bits for any two 16-bit values.
inline uint32_t differs2(__m128i a, __m128i b)
{
  const __m128i dist = _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
  const __m128i near =
      _mm_cmpeq_epi16(_mm_subs_epu16(dist, _mm_set1_epi16(3)), _mm_setzero_si128());
  // Per entry, bytes 0-3 (the vector) where a component is near, byte 4 (the index) where
  // it is equal; the padding after it is left out.
  const __m128i same =
      _mm_or_si128(_mm_and_si128(near, _mm_set_epi32(0, -1, 0, -1)),
                   _mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_set_epi32(0xff, 0, 0xff, 0)));
  const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(same));
  return ((m & 0x1fu) != 0x1fu ? 1u : 0u) | ((m & 0x1f00u) != 0x1f00u ? 2u : 0u);
}

inline __m128i load2(const OLV_MvEntry *p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i load_pair(const OLV_MvEntry *p, const OLV_MvEntry *q)
{
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q)));
}

} // namespace

void OLV_MotionEdges_c(const OLV_MvEntry *e, const OLV_MvEntry *left, const OLV_MvEntry *above,
                       bool internal, uint32_t *vert, uint32_t *horz)
{
  uint32_t v = 0, h = 0;
  for (int blk = 0; blk < 16; blk += 4)
    v |= static_cast<uint32_t>(mv_differs(e[blk], left[blk + 3])) << blk;
  for (int blk = 0; blk < 4; blk++)
    h |= static_cast<uint32_t>(mv_differs(e[blk], above[12 + blk])) << blk;
  if (internal)
    for (int blk = 1; blk < 16; blk++) {
      if (blk & 3)
        v |= static_cast<uint32_t>(mv_differs(e[blk], e[blk - 1])) << blk;
      if (blk >= 4)
        h |= static_cast<uint32_t>(mv_differs(e[blk], e[blk - 4])) << blk;
    }
  *vert = v;
  *horz = h;
}

void OLV_MotionEdges_sse2(const OLV_MvEntry *e, const OLV_MvEntry *left, const OLV_MvEntry *above,
                          bool internal, uint32_t *vert, uint32_t *horz)
{
  uint32_t v = differs2(load_pair(e, e + 4), load_pair(left + 3, left + 7)) |
               differs2(load_pair(e + 8, e + 12), load_pair(left + 11, left + 15)) << 8;
  v = (v & 1u) | (v & 2u) << 3 | (v & 0x100u) | (v & 0x200u) << 3;
  uint32_t h = differs2(load2(e), load2(above + 12)) | differs2(load2(e + 2), load2(above + 14))
                                                           << 2;
  if (internal) {
    for (int r = 0; r < 16; r += 4) {
      // Blocks 1 and 2 of the row against 0 and 1, then 2 and 3 against 1 and 2.
      v |= differs2(load2(e + r + 1), load2(e + r)) << (r + 1);
      v |= differs2(load2(e + r + 2), load2(e + r + 1)) << (r + 2);
    }
    for (int k = 4; k < 16; k += 2)
      h |= differs2(load2(e + k), load2(e + k - 4)) << k;
  }
  *vert = v;
  *horz = h;
}

void OLV_DeriveDeblockRow(OLV_EncState *s, OLV_MbCtx *ctx, OLV_MbRowInfo *ri, int mbRow)
{
  const int mbw = ctx->mbsPerRow;
  const OLV_MvEntry *row = ri->motionField + (mbRow & 1) * ri->rowLength;
  const long aboveOffset =
      (mbRow & 1) ? -static_cast<long>(ri->rowLength) : static_cast<long>(ri->rowLength);
  const uint8_t *cq = ctx->chromaQp;
  const bool simd = h264f_use_simd;
  for (int c = 0; c < mbw; c++) {
    OLV_MbDecision *d = &s->decisions[c];
    OLV_DeblockInfo *r = &s->rowDeblock[c];
    std::memset(r, 0, sizeof *r);
    const uint8_t qp = d->filterQp;
    const uint8_t qpLeft = c > 0 ? s->decisions[c - 1].filterQp : qp;
    const uint8_t qpTop = mbRow > 0 ? d->aboveQp : qp;
    r->qpY = qp;
    r->qpYLeft = static_cast<uint8_t>((qp + qpLeft + 1) >> 1);
    r->qpYTop = static_cast<uint8_t>((qp + qpTop + 1) >> 1);
    r->qpC = cq[qp];
    r->qpCLeft = static_cast<uint8_t>((cq[qp] + cq[qpLeft] + 1) >> 1);
    r->qpCTop = static_cast<uint8_t>((cq[qp] + cq[qpTop] + 1) >> 1);
    r->filterOffsetA = s->filterOffsetA;
    r->filterOffsetB = s->filterOffsetB;
    if (s->disableDeblockingIdc == 1)
      continue;
    const uint8_t type = d->type;
    const uint32_t own = type == OLV_MB_PSKIP ? 0 : (d->blockBits & 0xffff);
    if (is_intra(type)) {
      std::memset(r->bsCodeVert, 2, 16);
      std::memset(r->bsCodeHorz, 2, 16);
      r->edgeMask = 0xffffffffu;
    } else {
      const OLV_MvEntry *e = row + 16 * c + 16;
      const OLV_MvEntry *left = e - 16;
      const OLV_MvEntry *above = e + aboveOffset;
      const uint8_t leftType = c > 0 ? s->decisions[c - 1].type : uint8_t{OLV_MB_PSKIP};
      const uint32_t leftBits =
          c > 0 && leftType != OLV_MB_PSKIP ? (s->decisions[c - 1].blockBits & 0xffff) : 0;
      const uint32_t aboveBits =
          mbRow > 0 ? (static_cast<uint32_t>(d->aboveCodedLo) | d->aboveCodedHi << 8) : 0;
      const bool internal = type == OLV_MB_INTER && d->partitionType != 0;
      // Per 4x4 block as bit masks: the vertical edge of blocks in column 0 and the
      // horizontal edge of blocks in row 0 always, the inner edges of inter macroblocks.
      const bool inter = type == OLV_MB_INTER;
      const uint32_t coefV = (own | ((own << 1) & 0xeeeeu) | ((leftBits >> 3) & 0x1111u)) &
                             (inter ? 0xffffu : 0x1111u);
      const uint32_t coefH = (own | ((own << 4) & 0xfff0u) | ((aboveBits >> 12) & 0x000fu)) &
                             (inter ? 0xffffu : 0x000fu);
      uint32_t motionV, motionH;
      if (simd)
        OLV_MotionEdges_sse2(e, left, above, internal, &motionV, &motionH);
      else
        OLV_MotionEdges_c(e, left, above, internal, &motionV, &motionH);
      motionV &= ~coefV;
      motionH &= ~coefH;
      bits_to_bytes(coefV, r->bsCodeVert);
      bits_to_bytes(coefH, r->bsCodeHorz);
      const uint32_t mask = (coefV | motionV) | (coefH | motionH) << 16;
      if (c > 0 && is_intra(leftType))
        r->bsCodeVert[0] = 2;
      if (mbRow > 0 && is_intra(d->aboveType))
        std::memset(r->bsCodeHorz, 2, 4);
      r->edgeMask = mask;
    }
    if (s->disableDeblockingIdc == 2) {
      if (!(d->availability & OLV_AVAIL_LEFT))
        r->edgeMask &= ~0x1111u;
      if (!(d->availability & OLV_AVAIL_TOP))
        r->edgeMask &= ~0xf0000u;
    }
  }
  // The row's coded bits, types and QPs become the next row's "above".
  for (int c = 0; c < mbw; c++) {
    OLV_MbDecision *d = &s->decisions[c];
    const uint32_t bits = d->type == OLV_MB_PSKIP ? 0 : (d->blockBits & 0xffff);
    d->aboveCodedLo = static_cast<uint8_t>(bits);
    d->aboveCodedHi = static_cast<uint8_t>(bits >> 8);
    d->aboveType = d->type;
    d->aboveQp = d->filterQp;
  }
}

namespace
{

// The filter's description from the record and, per direction, the blocks whose code is 2
// and those whose code is not 0. An edge of code 2 is strong (strength 4) on the
// macroblock's own edge only; code 2 on block 0 makes that whole edge strong once any
// block of it is filtered. Every other edge filtered with a code is of strength 1 to 3.
inline H264fDeblockInfo deblock_info_from(const OLV_DeblockInfo &r, uint32_t twoV, uint32_t codedV,
                                          uint32_t twoH, uint32_t codedH)
{
  H264fDeblockInfo d{};
  uint32_t mask = r.edgeMask;
  const uint32_t two[2] = {twoV, twoH}, coded[2] = {codedV, codedH};
  uint16_t bs2[2], strong[2];
  for (int dir = 0; dir < 2; dir++) {
    const int shift = 16 * dir;
    const uint32_t edge0 = dir == 0 ? 0x1111u : 0xfu;
    uint32_t m = (mask >> shift) & 0xffffu, st = 0;
    if ((two[dir] & 1) && (m & edge0)) {
      m |= edge0;
      st = edge0;
    }
    st |= two[dir] & ~edge0 & m;
    mask |= m << shift;
    strong[dir] = static_cast<uint16_t>(st);
    bs2[dir] = static_cast<uint16_t>(coded[dir] & m & ~st);
  }
  d.bs2_vertical = bs2[0];
  d.strong_vertical = strong[0];
  d.bs2_horizontal = bs2[1];
  d.strong_horizontal = strong[1];
  d.bs_mask = mask;
  OLV_DeblockQuantisersOf(r, &d);
  return d;
}

} // namespace

void OLV_DeblockQuantisersOf(const OLV_DeblockInfo &r, H264fDeblockInfo *d)
{
  d->alpha_offset = r.filterOffsetA;
  d->beta_offset = r.filterOffsetB;
  d->qp = r.qpY;
  d->qp_left = r.qpYLeft;
  d->qp_top = r.qpYTop;
  d->qpc = r.qpC;
  d->qpc_left = r.qpCLeft;
  d->qpc_top = r.qpCTop;
}

H264fDeblockInfo OLV_DeblockInfoOf_c(const OLV_DeblockInfo &r)
{
  uint32_t twoV = 0, codedV = 0, twoH = 0, codedH = 0;
  for (int bit = 0; bit < 16; bit++) {
    twoV |= static_cast<uint32_t>(r.bsCodeVert[bit] == 2) << bit;
    codedV |= static_cast<uint32_t>(r.bsCodeVert[bit] != 0) << bit;
    twoH |= static_cast<uint32_t>(r.bsCodeHorz[bit] == 2) << bit;
    codedH |= static_cast<uint32_t>(r.bsCodeHorz[bit] != 0) << bit;
  }
  return deblock_info_from(r, twoV, codedV, twoH, codedH);
}

H264fDeblockInfo OLV_DeblockInfoOf_sse2(const OLV_DeblockInfo &r)
{
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.bsCodeVert));
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.bsCodeHorz));
  const __m128i two = _mm_set1_epi8(2), zero = _mm_setzero_si128();
  const auto bits = [](__m128i x) { return static_cast<uint32_t>(_mm_movemask_epi8(x)); };
  return deblock_info_from(r, bits(_mm_cmpeq_epi8(v, two)), bits(_mm_cmpeq_epi8(v, zero)) ^ 0xffffu,
                           bits(_mm_cmpeq_epi8(h, two)), bits(_mm_cmpeq_epi8(h, zero)) ^ 0xffffu);
}

namespace
{

// The luma plane (and its border), macroblock by macroblock. Luma and chroma share no
// samples, so the two passes give what one interleaved pass would.
inline void OLV_DeblockLuma(const OLV_DeblockInfo *records, uint8_t *luma, int lumaStride, int mbw,
                            int mbh)
{
  const bool simd = h264f_use_simd;
  for (int my = 0; my < mbh; my++)
    for (int mx = 0; mx < mbw; mx++) {
      const OLV_DeblockInfo &r = records[my * mbw + mx];
      if (r.edgeMask == 0)
        continue;
      const H264fDeblockInfo d = simd ? OLV_DeblockInfoOf_sse2(r) : OLV_DeblockInfoOf_c(r);
      if (simd)
        h264f_deblock_luma_mb_sse2(&d, luma, lumaStride, mx, my);
      else
        h264f_deblock_luma_mb_c(&d, luma, lumaStride, mx, my);
    }
  h264f_fill_border(luma, lumaStride, 16 * mbw, 16 * mbh, 16);
}

// Both chroma planes (and their borders).
inline void OLV_DeblockChroma(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr,
                              int chromaStride, int mbw, int mbh)
{
  const bool simd = h264f_use_simd;
  for (int my = 0; my < mbh; my++)
    for (int mx = 0; mx < mbw; mx++) {
      const OLV_DeblockInfo &r = records[my * mbw + mx];
      if (r.edgeMask == 0)
        continue;
      const H264fDeblockInfo d = simd ? OLV_DeblockInfoOf_sse2(r) : OLV_DeblockInfoOf_c(r);
      if (simd)
        h264f_deblock_chroma_mb_sse2(&d, cb, cr, chromaStride, mx, my);
      else
        h264f_deblock_chroma_mb_c(&d, cb, cr, chromaStride, mx, my);
    }
  h264f_fill_border(cb, chromaStride, 8 * mbw, 8 * mbh, 8);
  h264f_fill_border(cr, chromaStride, 8 * mbw, 8 * mbh, 8);
}

// The kernels with the grid and the strides of the common sizes built in.
template <int MBW, int MBH> void deblock_luma_sized(const OLV_DeblockInfo *records, uint8_t *luma)
{
  OLV_DeblockLuma(records, luma, 16 * MBW + 32, MBW, MBH);
}

template <int MBW, int MBH>
void deblock_chroma_sized(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr)
{
  OLV_DeblockChroma(records, cb, cr, 8 * MBW + 16, MBW, MBH);
}

void OLV_DeblockLuma352x288(const OLV_DeblockInfo *records, uint8_t *luma)
{
  deblock_luma_sized<22, 18>(records, luma);
}

void OLV_DeblockChroma352x288(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr)
{
  deblock_chroma_sized<22, 18>(records, cb, cr);
}

void OLV_DeblockLuma640x480(const OLV_DeblockInfo *records, uint8_t *luma)
{
  deblock_luma_sized<40, 30>(records, luma);
}

void OLV_DeblockChroma640x480(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr)
{
  deblock_chroma_sized<40, 30>(records, cb, cr);
}

void OLV_DeblockLuma1280x720(const OLV_DeblockInfo *records, uint8_t *luma)
{
  deblock_luma_sized<80, 45>(records, luma);
}

void OLV_DeblockChroma1280x720(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr)
{
  deblock_chroma_sized<80, 45>(records, cb, cr);
}

// 1080-line pictures, coded 68 macroblock rows high.
void OLV_DeblockLuma1920x1080(const OLV_DeblockInfo *records, uint8_t *luma)
{
  deblock_luma_sized<120, 68>(records, luma);
}

void OLV_DeblockChroma1920x1080(const OLV_DeblockInfo *records, uint8_t *cb, uint8_t *cr)
{
  deblock_chroma_sized<120, 68>(records, cb, cr);
}

} // namespace

void OLV_DeblockPicture(const OLV_DeblockInfo *records, uint8_t *luma, uint8_t *cb, uint8_t *cr,
                        int lumaStride, int chromaStride, int mbw, int mbh)
{
  OLV_DeblockLuma(records, luma, lumaStride, mbw, mbh);
  OLV_DeblockChroma(records, cb, cr, chromaStride, mbw, mbh);
}

void OLV_DeblockPictureSized(const OLV_DeblockInfo *records, uint8_t *luma, uint8_t *cb,
                             uint8_t *cr, int lumaStride, int chromaStride, int mbw, int mbh,
                             int sizeClass)
{
  const bool plain = lumaStride == 16 * mbw + 32 && chromaStride == 8 * mbw + 16;
  if (plain && sizeClass == 4 && mbw == 22 && mbh == 18) {
    OLV_DeblockLuma352x288(records, luma);
    OLV_DeblockChroma352x288(records, cb, cr);
  } else if (plain && sizeClass == 7 && mbw == 40 && mbh == 30) {
    OLV_DeblockLuma640x480(records, luma);
    OLV_DeblockChroma640x480(records, cb, cr);
  } else if (plain && sizeClass == 14 && mbw == 80 && mbh == 45) {
    OLV_DeblockLuma1280x720(records, luma);
    OLV_DeblockChroma1280x720(records, cb, cr);
  } else if (plain && sizeClass == 15 && mbw == 120 && mbh == 68) {
    OLV_DeblockLuma1920x1080(records, luma);
    OLV_DeblockChroma1920x1080(records, cb, cr);
  } else {
    OLV_DeblockPicture(records, luma, cb, cr, lumaStride, chromaStride, mbw, mbh);
  }
}

int H264BPENC_OLV_encodePicture(H264BPENC_OLV_Obj *obj)
{
  OLV_EncState *s = &obj->state;
  OLV_MbCtx *ctx = &obj->mbCtx;
  OLV_MbRowInfo *ri = &obj->rowInfo;
  OLV_BitBuffer *bb = &obj->bitBuffer;
  OLV_RateCtrl *rc = &obj->rateCtrl;
  const OLV_Tables *t = &obj->tables;

  ctx->mbCount = 0;
  if (rc->skipFrames && !s->reinit && rc->skipCount > 0) {
    rc->lastPictureBits = 0;
    bb->bitCount = 0;
    rc->skipCount--;
    rc->skipped = 1;
    return 0;
  }
  rc->skipped = 0;

  bool intra = s->reinit || s->forceIntra || s->overrun;
  if (rc->intraPeriod != 0 && rc->intraCount + 1 == rc->intraPeriod) {
    intra = true;
    s->frameCount = -1;
    rc->intraCount = 0;
  }
  if (s->forceIntra || s->overrun)
    s->frameCount = -1;
  const int isP = !intra;
  s->small[2] = static_cast<uint8_t>(isP);
  ctx->isP = static_cast<uint8_t>(isP);
  s->small[4] = s->small[3] = s->numRefFrames;
  s->intraCount = 0;
  s->sceneChange = 0;
  s->staticCount = 0;
  ctx->mbIndex = 0;
  ctx->skipRun = 0;
  ctx->mbX = 0;
  ctx->mbY = 0;
  std::swap(s->curF, s->refF);
  std::swap(s->curH, s->refH);
  std::swap(s->curV, s->refV);
  s->small[0] = 0;
  for (uint32_t i = 0; i < 2 * ri->rowLength; i++) {
    ri->motionField[i].mv = 0;
    ri->motionField[i].refIdx = 255;
  }
  std::memset(s->columnWork, 0, 24u * ctx->mbsPerRow);
  std::memset(s->rowMaxQp, 0, ctx->mbRows);
  std::memset(ctx->intraFlags, 0, ctx->mbsPerRow + 1u);

  if (rc->mbRateControlEnable)
    OLV_RcPictureStart(rc);
  s->frameCount++;
  const int32_t previousBits = bb->bitCount;
  const int32_t earlier = bb->earlierBits;
  OLV_BitBufferReset(bb, bb->output, s->outBufSize);
  bb->earlierBits = earlier;
  s->handedOut = 0;
  if (rc->mbRateControlEnable) {
    if (s->reinit) {
      ctx->qp = rc->qi;
      ctx->mbBits = 0;
    } else {
      bb->earlierBits += previousBits;
    }
  }
  if (rc->frameQpEnable) {
    ctx->qp = isP ? rc->qpP : rc->qi;
    rc->lastPictureBits = static_cast<uint32_t>(previousBits);
    if (!rc->mbRateControlEnable)
      bb->earlierBits += previousBits;
  }
  // Without either controller the QP is the I-picture one, kept within the bounds.
  if (s->reinit && !rc->mbRateControlEnable && !rc->frameQpEnable)
    ctx->qp = rc->qi;
  if (ctx->qp < rc->qmin)
    ctx->qp = static_cast<uint8_t>(rc->qmin);
  if (ctx->qp > rc->qmax)
    ctx->qp = static_cast<uint8_t>(rc->qmax);
  ctx->lastQp = ctx->qp;

  const uint32_t guard = OLV_MB_GUARD_BYTES;
  if (s->frameCount == 0) {
    s->spsId = static_cast<uint8_t>((s->spsId + 1) % 32);
    s->ppsId = static_cast<uint8_t>(s->ppsId + 1);
    s->idrPicId = static_cast<uint16_t>(s->idrPicId + 1);
    OLV_BeginNal(bb, static_cast<int>(s->byteStream), 7);
    OLV_WriteSps(s, bb);
    if (OLV_EndNal(bb) == 0)
      return overrun(s);
    hand_out(obj, 0);
    OLV_BeginNal(bb, static_cast<int>(s->byteStream), 8);
    OLV_WritePps(s, ctx, &obj->sliceGroups, bb, t);
    if (OLV_EndNal(bb) == 0)
      return overrun(s);
    hand_out(obj, 0);
  }
  start_slice(obj);
  ctx->lambdaSqrt = t->rdLambda[ctx->qp][0];
  ctx->lambda = t->rdLambda[ctx->qp][1];
  std::memset(ctx->modeMap, 255, s->lumaStride);

  const int mbw = ctx->mbsPerRow, mbh = ctx->mbRows;
  const int ls = s->lumaStride, cs = s->chromaStride;
  uint8_t *curLuma = olv_luma(s, s->curF);
  uint8_t *curCb = olv_cb(s, s->curF);
  uint8_t *curCr = olv_cr(s, s->curF);
  int overflowMb = -1; // the macroblock that is being coded again after a slice break
  for (int row = 0; row < mbh; row++) {
    s->rowDeblock = s->rowDeblockBuf[row & 1];
    for (int c = 0; c < mbw; c++) {
      const int idx = row * mbw + c;
      ctx->mbIndex = static_cast<uint32_t>(idx);
      ctx->mbX = static_cast<uint16_t>(16 * c);
      ctx->mbY = static_cast<uint16_t>(16 * row);
      const H264fBitWriter undoWriter = bb->writer;
      const int32_t undoBits = bb->bitCount;
      const uint32_t undoSkip = ctx->skipRun;
      const uint16_t undoCost = s->costHistory[idx];
      const uint8_t undoFlag = ctx->intraFlags[c], undoExtra = ctx->intraFlags[mbw];
      const bool recode = overflowMb == idx;

      load_source(s, ctx);
      uint32_t av = 0;
      const int first = ctx->firstMbInSlice;
      if (row > 0 && idx - mbw >= first)
        av |= OLV_AVAIL_TOP;
      if (c > 0 && idx - 1 >= first)
        av |= OLV_AVAIL_LEFT;
      if (row > 0 && c > 0 && idx - mbw - 1 >= first)
        av |= OLV_AVAIL_TOP_LEFT;
      if (row > 0 && c + 1 < mbw && idx - mbw + 1 >= first)
        av |= OLV_AVAIL_TOP_RIGHT;
      ctx->availability = av;
      ri->current = ri->motionField + (row & 1) * ri->rowLength + 16 * c + 16;
      ctx->mvEntries = ri->current;
      // The macroblock reconstructs into the row buffer; line 0 holds the row above.
      ctx->recY = ctx->recRow + ls + 16 + 16 * c;
      ctx->recCb = ctx->recRow + ctx->recUOffset + cs + 8 + 8 * c;
      ctx->recCr = ctx->recRow + ctx->recVOffset + cs + 8 + 8 * c;
      if (isP) {
        if (s->sceneChange) {
          ctx->bestCost = 65535;
          ctx->bestSad = 0;
          s->mvStore[idx] = 0;
        } else {
          OLV_MotionSearchMb(s, ri, ctx, t);
        }
      } else {
        ctx->bestCost = 65535;
        ctx->bestSad = 0;
        intra_predecision(ctx, t);
      }
      if (rc->mbRateControlEnable && !recode) {
        OLV_RcMacroblock(rc, ctx);
        ctx->lambdaSqrt = t->rdLambda[ctx->qp][0];
        ctx->lambda = t->rdLambda[ctx->qp][1];
      }
      OLV_ModeDecision(ctx, ri, s, t);
      if (OLV_BytesUsed(bb) + guard > s->outBufSize || bb->writer.overflow)
        return overrun(s);
      OLV_WriteMacroblock(s, ctx, t, ri, bb, rc);
      s->sliceMbs++;
      const bool lastMb = idx == mbw * mbh - 1;
      const uint32_t pendingBits =
          ctx->skipRun ? static_cast<uint32_t>(h264f_ue_len(ctx->skipRun)) : 0;
      const bool tooBig = OLV_NalSizeIfClosed(bb, pendingBits) > s->sliceByteLimit;
      const bool overflow = tooBig && s->sliceMbs > 1;
      if (overflow) {
        // Take the macroblock back and open a new slice with it.
        bb->writer = undoWriter;
        bb->bitCount = undoBits;
        ctx->skipRun = undoSkip;
        s->costHistory[idx] = undoCost;
        ctx->intraFlags[c] = undoFlag;
        ctx->intraFlags[mbw] = undoExtra;
        if (!close_slice(obj, 0))
          return overrun(s);
        start_slice(obj);
        overflowMb = idx;
        c--;
        continue;
      }
      // The row goes back to the picture in two parts once no macroblock of the row
      // still reads the lines above them (one part for rows of one or two macroblocks).
      const int nextX = 16 * (c + 1), W = 16 * mbw, leftEnd = (W / 32) * 16;
      if (s->halfRowMode && nextX == leftEnd + 32)
        write_back(s, ctx, 16 * row, 0, leftEnd);
      if (nextX == W)
        write_back(s, ctx, 16 * row, s->halfRowMode ? leftEnd : 0, W);
      const bool sliceEnd =
          !lastMb && (tooBig || (s->mbsPerSlice && s->sliceMbs >= s->mbsPerSlice));
      if (sliceEnd) {
        ctx->mbIndex = static_cast<uint32_t>(idx + 1);
        ctx->mbX = static_cast<uint16_t>(16 * ((idx + 1) % mbw));
        if (!close_slice(obj, 0))
          return overrun(s);
        start_slice(obj);
      }
    }
    OLV_DeriveDeblockRow(s, ctx, ri, row);
    std::memcpy(s->deblock + row * mbw, s->rowDeblock, sizeof(OLV_DeblockInfo) * mbw);
  }
  if (!close_slice(obj, 1))
    return overrun(s);
  if (isP)
    rc->intraCount++;

  OLV_DeblockPictureSized(s->deblock, curLuma, curCb, curCr, ls, cs, mbw, mbh, s->sizeClass);
  OLV_BuildHalfSamplePlanes(curLuma, olv_luma(s, s->curH), olv_luma(s, s->curV), 16 * mbw, 16 * mbh,
                            ls, s->sizeClass);
  rc->pictureCount++;
  s->reinit = 0;
  s->overrun = 0;
  s->forceIntra = 0;
  OLV_RcPictureEnd(rc, rc->pictureBits, s->staticCount);
  return 0;
}
