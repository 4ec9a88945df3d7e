// Residual coding: the 4x4 transforms, the quantiser with its run-level lists and
// coefficient costs, and the coding procedures of intra 16x16 luma, intra 4x4 blocks,
// inter luma and chroma, each reconstructing into the current picture.
#include "olv_internal.h"

#include "h264f_common.h"

#include <tmmintrin.h>

#include <cstdlib>
#include <cstring>

void OLV_ForwardTransform4x4(const int16_t *x, int16_t *out)
{
  h264f_fdct4x4(x, out);
}

void OLV_InverseTransform4x4(const int16_t *coeffs, int16_t *residual)
{
  // The shared inverse transforms take 32-bit input, so the levels are widened into a copy and the
  // caller's coefficients stay as they are.
  int d[16];
  for (int i = 0; i < 16; i++)
    d[i] = coeffs[i];
  // 16-bit levels times the scales stay far inside the SSE2 form's 32-bit lanes.
  if (h264f_use_simd)
    h264f_idct4x4_sse2(d, residual);
  else
    h264f_idct4x4(d, residual);
}

namespace
{

// Run-level list and cost of the levels of one block, in zig-zag order from firstPos.
// nonZero: how many levels are non-zero, when the caller knows (else -1); the scan stops
// after the last of them.
int run_levels(const int16_t *levels, const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
               uint8_t *runLevel, uint8_t *cost, int nonZero = -1)
{
  // The list is a sequence of 4-byte records, each holding the zeros before a level, its sign and
  // its magnitude. Levels 0, 1, 0, 0, -2 in scan order become (1, +, 1) and (2, -, 2). The return
  // value only tells whether there is any level, not how many.
  OLV_RunLevel *out = reinterpret_cast<OLV_RunLevel *>(runLevel);
  int n = 0, run = 0, c = 0;
  // With nonZero at -1 the second condition always holds and the scan runs to the end. Runs count
  // from firstPos, so an AC list does not include the DC position.
  for (int i = firstPos; i < 16 && n != nonZero; i++) {
    const int l = levels[zigzag[i]];
    if (l == 0) {
      run++;
      continue;
    }
    const int mag = std::abs(l);
    out[n].run = static_cast<uint8_t>(run);
    out[n].sign = l < 0;
    out[n].level = static_cast<uint16_t>(mag);
    // A magnitude above 1 costs a flat 9, and a single 1 costs by the zeros before it.
    // OLV_CodeInterLuma later adds these costs up to drop blocks that are not worth their bits.
    c += mag > 1 ? 9 : costTable[run < 16 ? run : 15];
    n++;
    run = 0;
  }
  // A record with level 0 ends the list. A list of 16 levels is full and has no end record, so a
  // reader must also stop at 16.
  if (n < 16)
    out[n] = OLV_RunLevel{0, 0, 0};
  if (cost)
    *cost = static_cast<uint8_t>(c);
  return n > 0;
}

// The rounding term is a third of a step for intra and a sixth for inter, which sends more small
// inter coefficients to zero. With qpDiv6 4 the shift is 19 and the terms are 174762 and 87381.
int16_t quant_rounding_shift(int qpDiv6, int intraRounding, int32_t *r)
{
  const int shift = 15 + qpDiv6;
  *r = intraRounding ? (int32_t{1} << shift) / 3 : (int32_t{1} << shift) / 6;
  return static_cast<int16_t>(shift);
}

// Set bits of a 16-bit mask. Without POPCNT in the build __builtin_popcount is a call into
// the runtime library, once for every quantised block.
inline int popcount16(unsigned m)
{
  // Adds neighbouring bits in pairs, then in fours, then in bytes, and finally joins the two
  // bytes. The argument must not have bits above the 16th.
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0f0fu;
  return static_cast<int>((m + (m >> 8)) & 0x1fu);
}

bool cpu_has_ssse3()
{
  // The static keeps the answer of the first call, as the question comes up for every quantised
  // block.
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

} // namespace

void OLV_AddResidual4x4_c(const int16_t *res, const uint8_t *pred, int predStride, uint8_t *rec,
                          int recStride)
{
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      rec[y * recStride + x] =
          static_cast<uint8_t>(h264f_clip_u8(pred[y * predStride + x] + res[4 * y + x]));
}

void OLV_AddResidual4x4_sse2(const int16_t *res, const uint8_t *pred, int predStride, uint8_t *rec,
                             int recStride)
{
  // A sample plus any 16-bit residual saturates in 16 bits only where packus clips anyway.
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 4; y++) {
    int32_t p;
    // Copies exactly four bytes, so nothing past the block is read and pred needs no alignment.
    // The store below likewise leaves the neighbouring blocks of the picture alone.
    std::memcpy(&p, pred + y * predStride, 4);
    const __m128i sum =
        _mm_adds_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), z),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i *>(res + 4 * y)));
    const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(sum, z));
    std::memcpy(rec + y * recStride, &out, 4);
  }
}

void OLV_ChromaResidual8x8_c(const uint8_t *src, const uint8_t *pred, int16_t *res)
{
  // Turns rows of 8 samples into four separate blocks of 16 values, in raster order, the layout
  // the transforms and the quantiser expect.
  for (int b = 0; b < 4; b++) {
    const int bx = 4 * (b & 1), by = 4 * (b >> 1);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        res[16 * b + 4 * y + x] =
            static_cast<int16_t>(src[(by + y) * 8 + bx + x] - pred[(by + y) * 8 + bx + x]);
  }
}

void OLV_ChromaResidual8x8_sse2(const uint8_t *src, const uint8_t *pred, int16_t *res)
{
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; y++) {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 8 * y));
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pred + 8 * y));
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
    // Rows 0 to 3 go to blocks 0 and 1, rows 4 to 7 to blocks 2 and 3. Row 5 lands at 32 + 4 = 36,
    // which is row 1 of block 2, and its right half 16 further on, in block 3.
    int16_t *out = res + 32 * (y >> 2) + 4 * (y & 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), d);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm_srli_si128(d, 8));
  }
}

void OLV_ChromaResidual8x8(const uint8_t *src, const uint8_t *pred, int16_t *res)
{
  if (h264f_use_simd)
    OLV_ChromaResidual8x8_sse2(src, pred, res);
  else
    OLV_ChromaResidual8x8_c(src, pred, res);
}

void OLV_ChromaResidualPair(const uint8_t *cbSrc, const uint8_t *cbPred, int16_t *cbRes,
                            const uint8_t *crSrc, const uint8_t *crPred, int16_t *crRes)
{
  OLV_ChromaResidual8x8(cbSrc, cbPred, cbRes);
  OLV_ChromaResidual8x8(crSrc, crPred, crRes);
}

uint32_t OLV_LumaResidualZeroMask_c(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                    int threshold)
{
  // Despite the name, a set bit marks a block whose sum of absolute differences reaches the
  // threshold and which is therefore worth coding. Clear bits are the blocks taken as zero. The
  // differences are stored for every block in both cases.
  uint32_t mask = 0;
  for (int b = 0; b < 16; b++) {
    const int bx = 4 * (b & 3), by = 4 * (b >> 2);
    int sum = 0;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        const int d = src[(by + y) * 16 + bx + x] - pred[(by + y) * 16 + bx + x];
        res[16 * b + 4 * y + x] = static_cast<int16_t>(d);
        sum += std::abs(d);
      }
    if (sum >= threshold)
      mask |= 1u << b;
  }
  return mask;
}

uint32_t OLV_LumaResidualZeroMask_sse2(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                       int threshold)
{
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  // The aligned store below needs the 16-byte alignment.
  alignas(16) int32_t sums[16];
  // One band is a row of four 4x4 blocks; each pass yields the four sums of that band.
  for (int band = 0; band < 4; band++) {
    __m128i accLo = zero, accHi = zero;
    int16_t *out = res + 64 * band;
    for (int y = 0; y < 4; y++) {
      const int row = 4 * band + y;
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * row));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pred + 16 * row));
      const __m128i dLo = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
      const __m128i dHi = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));
      // Blocks are stored one after the other: row y of block k at 16k + 4y.
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 4 * y), dLo);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16 + 4 * y), _mm_srli_si128(dLo, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 32 + 4 * y), dHi);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 48 + 4 * y), _mm_srli_si128(dHi, 8));
      // One of the two saturating subtractions is zero in each byte, so their OR is the absolute
      // difference. Four rows add up to at most 4 * 255 = 1020, well inside a 16-bit lane.
      const __m128i ad = _mm_or_si128(_mm_subs_epu8(s, p), _mm_subs_epu8(p, s));
      accLo = _mm_add_epi16(accLo, _mm_unpacklo_epi8(ad, zero));
      accHi = _mm_add_epi16(accHi, _mm_unpackhi_epi8(ad, zero));
    }
    // Pairs of lanes, then pairs of pairs: one sum per 4 columns.
    const __m128i pLo = _mm_madd_epi16(accLo, ones), pHi = _mm_madd_epi16(accHi, ones);
    // After the pairing, lanes 0 and 1 of pLo are the two halves of block 0 and lanes 2 and 3
    // those of block 1; pHi holds blocks 2 and 3 alike. The first shuffle gathers the even lanes
    // and the second the odd ones, so one addition gives all four sums in block order.
    const __m128i q = _mm_add_epi32(
        _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(pLo), _mm_castsi128_ps(pHi), 0x88)),
        _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(pLo), _mm_castsi128_ps(pHi), 0xdd)));
    _mm_store_si128(reinterpret_cast<__m128i *>(sums + 4 * band), q);
  }
  uint32_t mask = 0;
  for (int b = 0; b < 16; b++)
    if (sums[b] >= threshold)
      mask |= 1u << b;
  return mask;
}

uint32_t OLV_LumaResidualZeroMask(const uint8_t *src, const uint8_t *pred, int16_t *res,
                                  int threshold)
{
  // Both forms have to give the same mask and the same differences, or the stream would depend on
  // the processor.
  if (h264f_use_simd)
    return OLV_LumaResidualZeroMask_sse2(src, pred, res, threshold);
  return OLV_LumaResidualZeroMask_c(src, pred, res, threshold);
}

int OLV_QuantizeBlock4x4_c(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                           int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                           const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                           uint8_t *cost)
{
  (void)qpMod6;
  int32_t r;
  const int shift = quant_rounding_shift(qpDiv6, intraRounding, &r);
  int16_t levels[16] = {};
  // With firstPos set, position 0 is neither read nor written: its level stays 0 and coeffs[0]
  // keeps the unquantised DC for the caller.
  for (int p = firstPos ? 1 : 0; p < 16; p++) {
    const int c = coeffs[p];
    // A coefficient of 100 with factor 13107, qpDiv6 0 and intra rounding gives (1310700 + 10922)
    // >> 15 = 40. The product is taken in 64 bits and the sign is put back afterwards, so rounding
    // is symmetric around zero.
    int64_t level = (static_cast<int64_t>(std::abs(c)) * mf[p] + r) >> shift;
    if (level > 32767)
      level = 32767;
    levels[p] = static_cast<int16_t>(c < 0 ? -level : level);
    // The block is scaled back in place: after the call coeffs holds the input for the inverse
    // transform, and the levels survive only in the run-level list. Level 40 with scale 10 becomes
    // 400.
    coeffs[p] = static_cast<int16_t>(levels[p] * (v[p] << qpDiv6));
  }
  return run_levels(levels, zigzag, firstPos, costTable, runLevel, cost);
}

// The same with 16 lanes at once: |c|·MF in 32 bits from the 16-bit halves, the rounding
// added and shifted, packed back with the 32767 saturation, the sign put back.
__attribute__((target("ssse3"))) int
OLV_QuantizeBlock4x4_ssse3(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                           int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                           const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                           uint8_t *cost)
{
  (void)qpMod6;
  int32_t r;
  const int shift = quant_rounding_shift(qpDiv6, intraRounding, &r);
  const __m128i rnd = _mm_set1_epi32(r);
  const __m128i count = _mm_cvtsi32_si128(shift);
  alignas(16) int16_t levels[16];
  // The loop quantises all 16 positions, the DC included, so the DC has to be saved first and put
  // back when firstPos is set.
  int16_t firstCoeff = coeffs[0];
  for (int h = 0; h < 2; h++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs + 8 * h));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mf + 8 * h));
    const __m128i a = _mm_abs_epi16(c);
    // The low and high halves of the 16-bit products are interleaved below into full 32-bit
    // products. The factors count as unsigned, hence the unsigned high multiply.
    const __m128i lo = _mm_mullo_epi16(a, m), hi = _mm_mulhi_epu16(a, m);
    const __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), rnd), count);
    const __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), rnd), count);
    const __m128i l = _mm_sign_epi16(_mm_packs_epi32(p0, p1), c);
    _mm_store_si128(reinterpret_cast<__m128i *>(levels + 8 * h), l);
    const __m128i scale = _mm_sll_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + 8 * h)),
                          _mm_setzero_si128()),
        _mm_cvtsi32_si128(qpDiv6));
    // Keeps the low 16 bits of the product, as the cast in the plain C form does.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs + 8 * h), _mm_mullo_epi16(l, scale));
  }
  if (firstPos) {
    // The DC position is not quantised here.
    coeffs[0] = firstCoeff;
    levels[0] = 0;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i *>(levels));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i *>(levels + 8));
  // Each level that is zero leaves one set bit. Position 0 must be cleared before this, since a DC
  // counted here but never listed would keep run_levels from stopping after the last AC level.
  const int zeroMask =
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero)));
  const int nonZero = 16 - popcount16(static_cast<unsigned>(zeroMask));
  // An all-zero block is common, and its list is just the end record, so the scan is skipped.
  if (nonZero == 0) {
    reinterpret_cast<OLV_RunLevel *>(runLevel)[0] = OLV_RunLevel{0, 0, 0};
    if (cost)
      *cost = 0;
    return 0;
  }
  return run_levels(levels, zigzag, firstPos, costTable, runLevel, cost, nonZero);
}

int OLV_QuantizeBlock4x4(int qpDiv6, int qpMod6, int intraRounding, uint8_t *runLevel,
                         int16_t *coeffs, const uint16_t *mf, const uint8_t *v,
                         const uint8_t *zigzag, int firstPos, const uint8_t *costTable,
                         uint8_t *cost)
{
  // The flag alone is not enough here: the absolute value and sign instructions need SSSE3, while
  // the other vector routines of the residual code get by with SSE2.
  if (h264f_use_simd && cpu_has_ssse3())
    return OLV_QuantizeBlock4x4_ssse3(qpDiv6, qpMod6, intraRounding, runLevel, coeffs, mf, v,
                                      zigzag, firstPos, costTable, cost);
  return OLV_QuantizeBlock4x4_c(qpDiv6, qpMod6, intraRounding, runLevel, coeffs, mf, v, zigzag,
                                firstPos, costTable, cost);
}

namespace
{

void reconstruct_block(const int16_t *coeffs, const uint8_t *pred, int predStride, uint8_t *rec,
                       int recStride)
{
  // The inverse transform writes to a local block, so the residual buffer in the context is not
  // disturbed.
  int16_t res[16];
  OLV_InverseTransform4x4(coeffs, res);
  if (h264f_use_simd)
    OLV_AddResidual4x4_sse2(res, pred, predStride, rec, recStride);
  else
    OLV_AddResidual4x4_c(res, pred, predStride, rec, recStride);
}

// Sixteen 4x4 blocks of coefficients (raster block order) inverse-transformed and added to
// the prediction (rows of 16).
void OLV_ReconstructLuma16x16(const int16_t *coeffs, uint8_t *rec, const uint8_t *pred, int stride)
{
  for (int b = 0; b < 16; b++) {
    const int bx = 4 * (b & 3), by = 4 * (b >> 2);
    reconstruct_block(coeffs + 16 * b, pred + by * 16 + bx, 16, rec + by * stride + bx, stride);
  }
}

// The same for the four blocks of an 8x8 chroma block (prediction in rows of 8).
void OLV_ReconstructChroma8x8(const int16_t *coeffs, uint8_t *rec, const uint8_t *pred, int stride)
{
  for (int b = 0; b < 4; b++) {
    const int bx = 4 * (b & 1), by = 4 * (b >> 1);
    reconstruct_block(coeffs + 16 * b, pred + by * 8 + bx, 8, rec + by * stride + bx, stride);
  }
}

void copy_block(const uint8_t *pred, int predStride, uint8_t *rec, int recStride, int w, int h)
{
  for (int y = 0; y < h; y++)
    std::memcpy(rec + y * recStride, pred + y * predStride, static_cast<size_t>(w));
}

uint32_t luma_residual(const uint8_t *src, const uint8_t *pred, int16_t *res, int threshold)
{
  return OLV_LumaResidualZeroMask(src, pred, res, threshold);
}

OLV_RunLevel *rl_at(OLV_MbCtx *ctx, int record)
{
  // Records are 4 bytes, which is why other calls pass ctx->runLevel + 4 * record. In inter and
  // I_NxN macroblocks luma block b starts at record 18 * b; the last one begins at 270 and ends
  // right before the chroma lists at 288. I_16x16 keeps its DC list at 0 and the AC list of block
  // b at 18 + 16 * b.
  return reinterpret_cast<OLV_RunLevel *>(ctx->runLevel) + record;
}

// Raster numbers of the four 4x4 blocks in each 8x8 quadrant, in the order of the luma cbp bits.
const int kQuadBlocks[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

} // namespace

void OLV_CodeIntra16x16(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP)
{
  const int qp = ctx->qp, qd = qp / 6, qm = qp % 6;
  int16_t *res = ctx->residual;
  int16_t *co = ctx->coeffs;
  const uint32_t coded = luma_residual(ctx->srcMb, ctx->pred, res, 3 * t->qpTableA[qp / 2]);
  for (int b = 0; b < 16; b++) {
    // Blocks under the threshold are not transformed, but their coefficients must still be
    // cleared, because the DC transform reads position 0 of all sixteen.
    if (coded & (1u << b))
      OLV_ForwardTransform4x4(res + 16 * b, co + 16 * b);
    else
      std::memset(co + 16 * b, 0, 32);
  }
  // DC transform over the blocks' DC values, by block position.
  int dc[16], tmp[16], f[16];
  for (int b = 0; b < 16; b++)
    dc[b] = co[16 * b];
  // Rows first, then columns with the result halved. If every sample differs by 4, each block has
  // a DC of 64, and the only non-zero output is 16 * 64 / 2 = 512 at position 0.
  for (int r = 0; r < 4; r++) {
    const int *x = dc + 4 * r;
    tmp[4 * r + 0] = x[0] + x[1] + x[2] + x[3];
    tmp[4 * r + 1] = x[0] + x[1] - x[2] - x[3];
    tmp[4 * r + 2] = x[0] - x[1] - x[2] + x[3];
    tmp[4 * r + 3] = x[0] - x[1] + x[2] - x[3];
  }
  for (int c = 0; c < 4; c++) {
    const int a = tmp[c], b2 = tmp[4 + c], c2 = tmp[8 + c], d = tmp[12 + c];
    f[c] = (a + b2 + c2 + d) >> 1;
    f[4 + c] = (a + b2 - c2 - d) >> 1;
    f[8 + c] = (a - b2 - c2 + d) >> 1;
    f[12 + c] = (a - b2 + c2 - d) >> 1;
  }
  // One bit more than the shift for AC levels, with intra rounding throughout. At QP 24 the shift
  // is 20, and the 512 from above with factor 13107 gives (6710784 + 349525) >> 20 = 6.
  const int shift = 16 + qd;
  const int64_t rnd = (int64_t{1} << shift) / 3;
  int lv[16];
  OLV_RunLevel *dcList = rl_at(ctx, 0);
  int n = 0, run = 0;
  for (int i = 0; i < 16; i++) {
    const int p = t->zigzag[i];
    int64_t l = (static_cast<int64_t>(std::abs(f[p])) * t->quantMf[qm][0] + rnd) >> shift;
    if (l > 32767)
      l = 32767;
    // The signed levels are kept by block position for the reconstruction below, while the list
    // gets them in zig-zag order.
    lv[p] = f[p] < 0 ? -static_cast<int>(l) : static_cast<int>(l);
    if (l == 0) {
      run++;
      continue;
    }
    dcList[n++] = OLV_RunLevel{static_cast<uint8_t>(run), static_cast<uint8_t>(f[p] < 0),
                               static_cast<uint16_t>(l)};
    run = 0;
  }
  if (n < 16)
    dcList[n] = OLV_RunLevel{0, 0, 0};
  // Reconstructed DC values.
  for (int r = 0; r < 4; r++) {
    // The same transform on the levels, without halving, as a decoder does it. Prediction for
    // later macroblocks starts from this result, so it must be built from the levels and not from
    // the exact values.
    const int *x = lv + 4 * r;
    tmp[4 * r + 0] = x[0] + x[1] + x[2] + x[3];
    tmp[4 * r + 1] = x[0] + x[1] - x[2] - x[3];
    tmp[4 * r + 2] = x[0] - x[1] - x[2] + x[3];
    tmp[4 * r + 3] = x[0] - x[1] + x[2] - x[3];
  }
  for (int c = 0; c < 4; c++) {
    const int a = tmp[c], b2 = tmp[4 + c], c2 = tmp[8 + c], d = tmp[12 + c];
    const int g[4] = {a + b2 + c2 + d, a + b2 - c2 - d, a - b2 - c2 + d, a - b2 + c2 - d};
    // Level 6 alone puts 6 in every position. With scale 10 at QP 24 that is (960 + 2) >> 2 = 240,
    // which the inverse transform's rounding shift by 6 brings back to the difference of 4.
    for (int r = 0; r < 4; r++)
      dc[4 * r + c] = ((g[r] * t->dequantV[qm][0] << qd) + 2) >> 2;
  }
  // AC levels (zero blocks keep empty lists).
  bool ac = false;
  for (int b = 0; b < 16; b++) {
    if (coded & (1u << b)) {
      if (OLV_QuantizeBlock4x4(qd, qm, 1, ctx->runLevel + 4 * (18 + 16 * b), co + 16 * b,
                               t->quantMf[qm], t->dequantV[qm], t->zigzag, 1, t->coeffCost,
                               ctx->costBytes + b))
        ac = true;
    } else {
      *rl_at(ctx, 18 + 16 * b) = OLV_RunLevel{0, 0, 0};
      ctx->costBytes[b] = 0;
    }
    // Must come after the quantiser, which works on the same block and leaves position 0 alone.
    // Blocks below the threshold get their DC as well, since the DC transform spreads values over
    // all sixteen.
    co[16 * b] = static_cast<int16_t>(dc[b]);
  }
  if (!ac) {
    // Only the DC: the AC positions stay zero.
    for (int b = 0; b < 16; b++)
      for (int p = 1; p < 16; p++)
        co[16 * b + p] = 0;
  }
  OLV_ReconstructLuma16x16(co, ctx->recY, ctx->pred, s->lumaStride);
  ctx->acAny = ac;
  ctx->mbTypeCode = static_cast<uint8_t>(1 + ctx->intra16Mode + (ac ? 12 : 0) + (isP ? 6 : 0));
  // I_16x16 can only signal AC levels for all four quadrants or for none. This assignment also
  // clears the chroma bits, so luma has to be coded before chroma.
  ctx->cbp = ac ? 15 : 0;
}

int OLV_CodeIntra4x4Block(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int block, int isP)
{
  const int qp = ctx->qp, qd = qp / 6, qm = qp % 6;
  // The block number is in raster order, and the caller must already have put source minus
  // prediction into this block's part of ctx->residual. The reconstruction is written on every
  // path, because the blocks that follow predict from it.
  const int bx = 4 * (block & 3), by = 4 * (block >> 2);
  int16_t *res = ctx->residual + 16 * block;
  int16_t *co = ctx->coeffs + 16 * block;
  const uint8_t *pred = ctx->pred + by * 16 + bx;
  uint8_t *rec = ctx->recY + by * s->lumaStride + bx;
  OLV_RunLevel *list = rl_at(ctx, 18 * block);
  int sum = 0;
  for (int i = 0; i < 16; i++)
    sum += std::abs(res[i]);
  // A difference this small is dropped without a transform: the list is left empty and the
  // prediction stands as the result.
  if (sum < t->qpTableB[qp]) {
    list[0] = OLV_RunLevel{0, 0, 0};
    copy_block(pred, 16, rec, s->lumaStride, 4, 4);
    return 0;
  }
  OLV_ForwardTransform4x4(res, co);
  // The rounding follows the picture type and not the macroblock type: an intra block in a P
  // picture uses the smaller term. When no level remains, the quantiser has already written the
  // empty list.
  if (!OLV_QuantizeBlock4x4(qd, qm, !isP, ctx->runLevel + 4 * 18 * block, co, t->quantMf[qm],
                            t->dequantV[qm], t->zigzag, 0, t->coeffCost, nullptr)) {
    copy_block(pred, 16, rec, s->lumaStride, 4, 4);
    return 0;
  }
  reconstruct_block(co, pred, 16, rec, s->lumaStride);
  return 1;
}

void OLV_CodeInterLuma(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, uint32_t cost)
{
  const int qp = ctx->qp, qd = qp / 6, qm = qp % 6;
  // qp - 12 held between 1 and 32. At QP 28 it is 16, so a macroblock with a cost under 24 * 16 =
  // 384 gets no luma levels, and its prediction is taken as it is.
  const int unit = qp - 12 < 1 ? 1 : (qp - 12 > 32 ? 32 : qp - 12);
  const int ls = s->lumaStride;
  ctx->cbp = 0;
  uint32_t mask = 0;
  if (cost >= static_cast<uint32_t>(24 * unit)) {
    const int threshold = (3 * t->qpTableA[qp - 1]) & 255;
    const uint32_t listed = luma_residual(ctx->srcMb, ctx->pred, ctx->residual, threshold);
    for (int b = 0; b < 16; b++) {
      // Cleared for unlisted blocks too, as the quadrant sums below read all sixteen costs.
      ctx->costBytes[b] = 0;
      if (!(listed & (1u << b))) {
        *rl_at(ctx, 18 * b) = OLV_RunLevel{0, 0, 0};
        continue;
      }
      OLV_ForwardTransform4x4(ctx->residual + 16 * b, ctx->coeffs + 16 * b);
      if (OLV_QuantizeBlock4x4(qd, qm, 0, ctx->runLevel + 4 * 18 * b, ctx->coeffs + 16 * b,
                               t->quantMf[qm], t->dequantV[qm], t->zigzag, 0, t->coeffCost,
                               ctx->costBytes + b))
        mask |= 1u << b;
    }
    if (mask) {
      int total = 0;
      for (int q = 0; q < 4; q++) {
        int sq = 0;
        for (int k = 0; k < 4; k++)
          sq += ctx->costBytes[kQuadBlocks[q][k]];
        // A quadrant whose costs add up to less than 4 is dropped, and so is all luma when the
        // remaining quadrants total less than 6. Sums of 3, 5, 0, 0 drop the first quadrant, leave
        // a total of 5 and thus code nothing; 3, 5, 0, 4 keep the second and fourth, total 9 and
        // cbp 10.
        if (sq < 4) {
          for (int k = 0; k < 4; k++)
            mask &= ~(1u << kQuadBlocks[q][k]);
        } else {
          total += sq;
          ctx->cbp |= static_cast<uint8_t>(1 << q);
        }
      }
      if (total < 6) {
        mask = 0;
        ctx->cbp = 0;
      }
    }
  }
  // The prediction in whole rows, then the coded blocks over it.
  for (int y = 0; y < 16; y++)
    std::memcpy(ctx->recY + y * ls, ctx->pred + 16 * y, 16);
  // Takes the set bits from the lowest up, clearing one each time. Only blocks that survived the
  // cost test are touched, so the picture matches what the lists will tell a decoder.
  for (uint32_t left = mask; left; left &= left - 1) {
    const int b = __builtin_ctz(left), bx = 4 * (b & 3), by = 4 * (b >> 2);
    reconstruct_block(ctx->coeffs + 16 * b, ctx->pred + by * 16 + bx, 16, ctx->recY + by * ls + bx,
                      ls);
  }
  // Blocks of a coded quadrant without levels are written as empty lists.
  for (int b = 0; b < 16; b++)
    if (!(mask & (1u << b)))
      *rl_at(ctx, 18 * b) = OLV_RunLevel{0, 0, 0};
  ctx->lumaMask = static_cast<uint16_t>(mask);
  // The low 16 bits belong to luma and the bits above them to chroma, which are kept.
  s->codedBlocks->blockBits = (s->codedBlocks->blockBits & ~0xffffu) | mask;
}

void OLV_CodeChroma(OLV_MbCtx *ctx, OLV_EncState *s, const OLV_Tables *t, int isP)
{
  // Needs the chroma residual in ctx->residual from sample 256 on and the macroblock type in
  // ctx->intraHint; both are set by OLV_ModeDecision or the calls it makes first.
  const int qpc = ctx->chromaQp[ctx->qp];
  const int qd = qpc / 6, qm = qpc % 6;
  const int cs = s->chromaStride;
  int chromaCbp = 0;
  for (int comp = 0; comp < 2; comp++) {
    int16_t *res = ctx->residual + 256 + 64 * comp;
    int16_t *co = ctx->coeffs + 256 + 64 * comp;
    for (int b = 0; b < 4; b++)
      OLV_ForwardTransform4x4(res + 16 * b, co + 16 * b);
    const int c0 = co[0], c1 = co[16], c2 = co[32], c3 = co[48];
    // The 2x2 transform of the four block DCs, sums first, in the order the DC levels are listed.
    const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    const int shift = 16 + qd;
    // As in the 4x4 blocks, the picture type decides the rounding, so intra macroblocks in P
    // pictures use a sixth as well.
    const int64_t rnd = isP ? (int64_t{1} << shift) / 6 : (int64_t{1} << shift) / 3;
    OLV_RunLevel *dcList = rl_at(ctx, comp ? OLV_RL_CR_DC : OLV_RL_CB_DC);
    int w[4], n = 0, run = 0;
    for (int k = 0; k < 4; k++) {
      int64_t l = (static_cast<int64_t>(std::abs(f[k])) * t->quantMf[qm][0] + rnd) >> shift;
      if (l > 32767)
        l = 32767;
      const int sl = f[k] < 0 ? -static_cast<int>(l) : static_cast<int>(l);
      // Scaled back right away, for the inverse 2x2 transform below. Each w keeps its position k,
      // while dcList leaves out the zeros.
      w[k] = (sl * t->dequantV[qm][0]) << qd;
      if (l == 0) {
        run++;
        continue;
      }
      dcList[n++] = OLV_RunLevel{static_cast<uint8_t>(run), static_cast<uint8_t>(f[k] < 0),
                                 static_cast<uint16_t>(l)};
      run = 0;
    }
    if (n < 4)
      dcList[n] = OLV_RunLevel{0, 0, 0};
    const bool dcAny = n > 0;
    int acMask = 0;
    // The DC values were read above, and with firstPos 1 the quantiser leaves them in place, so AC
    // and DC stay independent.
    for (int b = 0; b < 4; b++)
      if (OLV_QuantizeBlock4x4(qd, qm, !isP,
                               ctx->runLevel + 4 * ((comp ? OLV_RL_CR_AC : OLV_RL_CB_AC) + 16 * b),
                               co + 16 * b, t->quantMf[qm], t->dequantV[qm], t->zigzag, 1,
                               t->coeffCost, ctx->costBytes + 4 * comp + b))
        acMask |= 1 << b;
    // The inverse 2x2 transform, halved. A single first level of 3 with scale 10 at chroma QP 24
    // gives w[0] = 480 and a DC of 240 in all four blocks.
    co[0] = static_cast<int16_t>((w[0] + w[1] + w[2] + w[3]) >> 1);
    co[16] = static_cast<int16_t>((w[0] - w[1] + w[2] - w[3]) >> 1);
    co[32] = static_cast<int16_t>((w[0] + w[1] - w[2] - w[3]) >> 1);
    co[48] = static_cast<int16_t>((w[0] - w[1] - w[2] + w[3]) >> 1);
    const uint8_t *pred = ctx->pred + 256 + 64 * comp;
    uint8_t *rec = comp ? ctx->recCr : ctx->recCb;
    if (dcAny || acMask) {
      OLV_ReconstructChroma8x8(co, rec, pred, cs);
    } else {
      copy_block(pred, 8, rec, cs, 8, 8);
    }
    // One DC level marks all four blocks, since the transform spreads it over them. Cb takes bits
    // 16 to 19 and Cr bits 20 to 23.
    uint32_t bits = 0;
    if (dcAny)
      bits |= 0xF;
    bits |= static_cast<uint32_t>(acMask);
    s->codedBlocks->blockBits |= bits << (16 + 4 * comp);
    ctx->chromaAcMask[comp] = static_cast<uint8_t>(acMask);
    // The pattern is 0 for no levels, 1 for DC only and 2 for AC, and both components share the
    // higher one. Cb with DC only and Cr with AC give 2, so cbp gains 0x20.
    const int cc = acMask ? 2 : (dcAny ? 1 : 0);
    if (cc > chromaCbp)
      chromaCbp = cc;
  }
  ctx->cbp |= static_cast<uint8_t>(chromaCbp << 4);
  // I_16x16 carries its chroma pattern in the macroblock type, so the code built by
  // OLV_CodeIntra16x16 can only be completed here.
  if (ctx->intraHint == OLV_MB_I16x16)
    ctx->mbTypeCode = static_cast<uint8_t>(ctx->mbTypeCode + 4 * chromaCbp);
  s->codedBlocks->type = ctx->intraHint;
}
