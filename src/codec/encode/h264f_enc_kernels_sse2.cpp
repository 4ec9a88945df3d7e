// SSE2 kernels of the encoder; each gives the bytes of its scalar twin.
#include "h264f_enc.h"
#include "h264f_fdct_sse2.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

inline __m128i load8(const uint8_t *p)
{
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

inline __m128i load16(const uint8_t *p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline uint32_t lo32(__m128i v)
{
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

} // namespace

uint32_t h264f_enc_sad16x16_sse2(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                                 uint16_t quad[4])
{
  __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
  for (int y = 0; y < 8; y++)
    top = _mm_add_epi64(top, _mm_sad_epu8(load16(a + y * a_stride), load16(b + y * b_stride)));
  for (int y = 8; y < 16; y++)
    bottom =
        _mm_add_epi64(bottom, _mm_sad_epu8(load16(a + y * a_stride), load16(b + y * b_stride)));
  const uint32_t q0 = lo32(top), q1 = lo32(_mm_srli_si128(top, 8));
  const uint32_t q2 = lo32(bottom), q3 = lo32(_mm_srli_si128(bottom, 8));
  if (quad) {
    quad[0] = static_cast<uint16_t>(q0);
    quad[1] = static_cast<uint16_t>(q1);
    quad[2] = static_cast<uint16_t>(q2);
    quad[3] = static_cast<uint16_t>(q3);
  }
  return q0 + q1 + q2 + q3;
}

uint32_t h264f_enc_sad_sse2(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w,
                            int h)
{
  __m128i s = _mm_setzero_si128();
  if (w == 16) {
    for (int y = 0; y < h; y++)
      s = _mm_add_epi64(s, _mm_sad_epu8(load16(a + y * a_stride), load16(b + y * b_stride)));
    return lo32(s) + lo32(_mm_srli_si128(s, 8));
  }
  if (w == 8) {
    for (int y = 0; y < h; y++)
      s = _mm_add_epi64(s, _mm_sad_epu8(load8(a + y * a_stride), load8(b + y * b_stride)));
    return lo32(s);
  }
  return h264f_enc_sad_c(a, a_stride, b, b_stride, w, h);
}

void h264f_enc_fdct4x4_sse2(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w)
{
  const __m128i zero = _mm_setzero_si128();
  __m128i r[4];
  for (int i = 0; i < 4; i++) {
    int32_t s, p;
    std::memcpy(&s, src + i * stride, 4);
    std::memcpy(&p, pred + i * stride, 4);
    r[i] = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(s), zero),
                         _mm_unpacklo_epi8(_mm_cvtsi32_si128(p), zero));
  }
  h264f_fdct4x4_rows_sse2(r, w);
}

namespace
{

// Transposes the two 4x4 blocks held side by side in four rows of eight lanes, each on
// its own.
inline void transpose_pair4x4_16(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
  const __m128i a = _mm_unpacklo_epi16(r0, r1), b = _mm_unpacklo_epi16(r2, r3);
  const __m128i c = _mm_unpackhi_epi16(r0, r1), d = _mm_unpackhi_epi16(r2, r3);
  const __m128i l01 = _mm_unpacklo_epi32(a, b), l23 = _mm_unpackhi_epi32(a, b);
  const __m128i r01 = _mm_unpacklo_epi32(c, d), r23 = _mm_unpackhi_epi32(c, d);
  r0 = _mm_unpacklo_epi64(l01, r01);
  r1 = _mm_unpackhi_epi64(l01, r01);
  r2 = _mm_unpacklo_epi64(l23, r23);
  r3 = _mm_unpackhi_epi64(l23, r23);
}

// Levels of eight coefficients, clamped to 255, with their signs.
inline __m128i quant8_clamped(__m128i c, __m128i m, __m128i rnd, __m128i sh)
{
  const __m128i sign = _mm_srai_epi16(c, 15);
  const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
  const __m128i plo = _mm_mullo_epi16(a, m), phi = _mm_mulhi_epu16(a, m);
  __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(plo, phi), rnd), sh);
  __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(plo, phi), rnd), sh);
  // Below 2^31 after the shift, so the signed pack saturates them correctly.
  __m128i l = _mm_min_epi16(_mm_packs_epi32(p0, p1), _mm_set1_epi16(255));
  return _mm_sub_epi16(_mm_xor_si128(l, sign), sign);
}

} // namespace

int h264f_enc_fdct_quant8x4_sse2(const uint8_t *src, const uint8_t *pred, int stride,
                                 const uint16_t *mf, uint32_t round, int shift, int16_t *level,
                                 int16_t *dc)
{
  const __m128i zero = _mm_setzero_si128();
  __m128i r[4];
  for (int i = 0; i < 4; i++)
    r[i] = _mm_sub_epi16(_mm_unpacklo_epi8(load8(src + i * stride), zero),
                         _mm_unpacklo_epi8(load8(pred + i * stride), zero));
  h264f_fdct_pass_sse2(r[0], r[1], r[2], r[3]);
  transpose_pair4x4_16(r[0], r[1], r[2], r[3]);
  h264f_fdct_pass_sse2(r[0], r[1], r[2], r[3]);
  transpose_pair4x4_16(r[0], r[1], r[2], r[3]);
  dc[0] = static_cast<int16_t>(_mm_extract_epi16(r[0], 0));
  dc[1] = static_cast<int16_t>(_mm_extract_epi16(r[0], 4));
  const __m128i rnd = _mm_set1_epi32(static_cast<int32_t>(round));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  __m128i zeros = zero;
  for (int i = 0; i < 4; i++) {
    // Row i of both blocks: the row's factors twice.
    const __m128i m = _mm_shuffle_epi32(load8(reinterpret_cast<const uint8_t *>(mf + 4 * i)),
                                        _MM_SHUFFLE(1, 0, 1, 0));
    r[i] = quant8_clamped(r[i], m, rnd, sh);
    // Zero lanes counted as -1 each.
    zeros = _mm_add_epi16(zeros, _mm_cmpeq_epi16(r[i], zero));
  }
  // Left block's counts in the low four lanes, the right's in the high four.
  zeros = _mm_add_epi16(zeros, _mm_srli_epi64(zeros, 32));
  zeros = _mm_add_epi16(zeros, _mm_srli_epi64(zeros, 16));
  const int nz_left = 16 + static_cast<int16_t>(_mm_extract_epi16(zeros, 0));
  const int nz_right = 16 + static_cast<int16_t>(_mm_extract_epi16(zeros, 4));
  auto *out = reinterpret_cast<__m128i *>(level);
  _mm_storeu_si128(out, _mm_unpacklo_epi64(r[0], r[1]));
  _mm_storeu_si128(out + 1, _mm_unpacklo_epi64(r[2], r[3]));
  _mm_storeu_si128(out + 2, _mm_unpackhi_epi64(r[0], r[1]));
  _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(r[2], r[3]));
  return nz_left + (nz_right << 8);
}

uint32_t h264f_enc_sad4x4_sse2(const uint8_t *src, const uint8_t *pred)
{
  int32_t r[4];
  for (int i = 0; i < 4; i++)
    std::memcpy(&r[i], src + 16 * i, 4);
  const __m128i s = _mm_set_epi32(r[3], r[2], r[1], r[0]);
  const __m128i d = _mm_sad_epu8(s, load16(pred));
  return lo32(_mm_add_epi32(d, _mm_srli_si128(d, 8)));
}

int h264f_enc_quant4x4_sse2(const int16_t *w, int16_t *level, const uint16_t *mf, uint32_t round,
                            int shift, int clamp)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i rnd = _mm_set1_epi32(static_cast<int32_t>(round));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  const __m128i max = _mm_set1_epi16(clamp ? 255 : 32767);
  __m128i zeros = _mm_setzero_si128();
  for (int h = 0; h < 2; h++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 8 * h));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mf + 8 * h));
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i plo = _mm_mullo_epi16(a, m), phi = _mm_mulhi_epu16(a, m);
    __m128i p0 = _mm_add_epi32(_mm_unpacklo_epi16(plo, phi), rnd);
    __m128i p1 = _mm_add_epi32(_mm_unpackhi_epi16(plo, phi), rnd);
    p0 = _mm_srl_epi32(p0, sh);
    p1 = _mm_srl_epi32(p1, sh);
    // Unsigned 32-bit to 16-bit with saturation at 32767 (levels are far below it unless
    // clamped to 255).
    const __m128i big = _mm_set1_epi32(32767);
    p0 = _mm_sub_epi32(p0, _mm_and_si128(_mm_cmpgt_epi32(p0, big), _mm_sub_epi32(p0, big)));
    p1 = _mm_sub_epi32(p1, _mm_and_si128(_mm_cmpgt_epi32(p1, big), _mm_sub_epi32(p1, big)));
    __m128i l = _mm_packs_epi32(p0, p1);
    l = _mm_min_epi16(l, max);
    // Zero lanes counted as -1 each (no popcnt instruction in the SSE2 baseline).
    zeros = _mm_add_epi16(zeros, _mm_cmpeq_epi16(l, zero));
    l = _mm_sub_epi16(_mm_xor_si128(l, sign), sign);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(level + 8 * h), l);
  }
  zeros = _mm_add_epi16(zeros, _mm_srli_si128(zeros, 8));
  zeros = _mm_add_epi16(zeros, _mm_srli_si128(zeros, 4));
  zeros = _mm_add_epi16(zeros, _mm_srli_si128(zeros, 2));
  return 16 + static_cast<int16_t>(_mm_cvtsi128_si32(zeros));
}

int h264f_enc_residual_range_sse2(const int32_t *d, int16_t *c)
{
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8));
  const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 12));
  // Whether any value of the block lies outside [lo, hi].
  auto outside = [&](int32_t lo, int32_t hi) {
    const __m128i l = _mm_set1_epi32(lo), h = _mm_set1_epi32(hi);
    __m128i m = _mm_or_si128(_mm_cmpgt_epi32(r0, h), _mm_cmplt_epi32(r0, l));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpgt_epi32(r1, h), _mm_cmplt_epi32(r1, l)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpgt_epi32(r2, h), _mm_cmplt_epi32(r2, l)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpgt_epi32(r3, h), _mm_cmplt_epi32(r3, l)));
    return _mm_movemask_epi8(m) != 0;
  };
  const bool small = !outside(-2048, 2048);
  const bool in_16 = small || !outside(-32768, 32767);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(c), _mm_packs_epi32(r0, r1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(c + 8), _mm_packs_epi32(r2, r3));
  return (small ? 1 : 0) | (in_16 ? 2 : 0);
}

void h264f_enc_hadamard4x4_sse2(const int32_t *d, int32_t *out)
{
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 8));
  __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 12));
  auto pass = [](__m128i &a, __m128i &b, __m128i &c, __m128i &e) {
    const __m128i s0 = _mm_add_epi32(a, b), s1 = _mm_add_epi32(c, e);
    const __m128i d0 = _mm_sub_epi32(a, b), d1 = _mm_sub_epi32(c, e);
    a = _mm_add_epi32(s0, s1);
    b = _mm_sub_epi32(s0, s1);
    c = _mm_sub_epi32(d0, d1);
    e = _mm_add_epi32(d0, d1);
  };
  auto transpose = [](__m128i &a, __m128i &b, __m128i &c, __m128i &e) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, e), t3 = _mm_unpackhi_epi32(c, e);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    e = _mm_unpackhi_epi64(t1, t3);
  };
  // Columns (rows as lanes), then rows.
  pass(r0, r1, r2, r3);
  transpose(r0, r1, r2, r3);
  pass(r0, r1, r2, r3);
  transpose(r0, r1, r2, r3);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), r1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), r2);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), r3);
}

uint32_t h264f_enc_sad_avg4_sse2(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                                 const uint8_t *c, const uint8_t *d, int stride, int w, int h)
{
  __m128i s = _mm_setzero_si128();
  if (w == 16) {
    for (int y = 0; y < h; y++) {
      const int o = y * stride;
      const __m128i p = _mm_avg_epu8(_mm_avg_epu8(load16(a + o), load16(b + o)),
                                     _mm_avg_epu8(load16(c + o), load16(d + o)));
      s = _mm_add_epi64(s, _mm_sad_epu8(load16(src + 16 * y), p));
    }
    return lo32(s) + lo32(_mm_srli_si128(s, 8));
  }
  if (w == 8) {
    for (int y = 0; y < h; y++) {
      const int o = y * stride;
      const __m128i p = _mm_avg_epu8(_mm_avg_epu8(load8(a + o), load8(b + o)),
                                     _mm_avg_epu8(load8(c + o), load8(d + o)));
      s = _mm_add_epi64(s, _mm_sad_epu8(load8(src + 16 * y), p));
    }
    return lo32(s);
  }
  return h264f_enc_sad_avg4_c(src, a, b, c, d, stride, w, h);
}

uint32_t h264f_enc_sad_avg2_sse2(const uint8_t *src, const uint8_t *a, const uint8_t *b, int stride,
                                 int w, int h)
{
  __m128i s = _mm_setzero_si128();
  if (w == 16) {
    for (int y = 0; y < h; y++) {
      const int o = y * stride;
      const __m128i p = _mm_avg_epu8(load16(a + o), load16(b + o));
      s = _mm_add_epi64(s, _mm_sad_epu8(load16(src + 16 * y), p));
    }
    return lo32(s) + lo32(_mm_srli_si128(s, 8));
  }
  if (w == 8) {
    for (int y = 0; y < h; y++) {
      const int o = y * stride;
      const __m128i p = _mm_avg_epu8(load8(a + o), load8(b + o));
      s = _mm_add_epi64(s, _mm_sad_epu8(load8(src + 16 * y), p));
    }
    return lo32(s);
  }
  return h264f_enc_sad_avg4_c(src, a, b, a, b, stride, w, h);
}

namespace
{

// Per row: the residual of 16 samples as sums of sample pairs, blocks 0..3 as
// [p0, p1] in the low and high halves of two vectors.
inline void pair_sums(const uint8_t *src, const uint8_t *pred, __m128i *lo, __m128i *hi)
{
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  const __m128i s = load16(src), p = load16(pred);
  const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
  const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));
  *lo = _mm_madd_epi16(dlo, ones);
  *hi = _mm_madd_epi16(dhi, ones);
}

inline __m128i evens(__m128i lo, __m128i hi)
{
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128i odds(__m128i lo, __m128i hi)
{
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
}

inline __m128i abs32(__m128i v)
{
  const __m128i s = _mm_srai_epi32(v, 31);
  return _mm_sub_epi32(_mm_xor_si128(v, s), s);
}

} // namespace

void h264f_enc_zero_residual_sse2(const uint8_t *src_y, const uint8_t *pred_y, const uint8_t *src_c,
                                  const uint8_t *pred_c, int tl, int tc, int *luma_zero,
                                  int *chroma_zero)
{
  const __m128i t = _mm_set1_epi32(tl);
  __m128i fail = _mm_setzero_si128();
  for (int br = 0; br < 4; br++) {
    __m128i top_lo = _mm_setzero_si128(), top_hi = top_lo, bot_lo = top_lo, bot_hi = top_lo;
    for (int i = 0; i < 4; i++) {
      __m128i lo, hi;
      pair_sums(src_y + (4 * br + i) * 16, pred_y + (4 * br + i) * 16, &lo, &hi);
      if (i < 2) {
        top_lo = _mm_add_epi32(top_lo, lo);
        top_hi = _mm_add_epi32(top_hi, hi);
      } else {
        bot_lo = _mm_add_epi32(bot_lo, lo);
        bot_hi = _mm_add_epi32(bot_hi, hi);
      }
    }
    // Left and right halves of each block, whole block and top minus bottom.
    const __m128i sum_l = evens(_mm_add_epi32(top_lo, bot_lo), _mm_add_epi32(top_hi, bot_hi));
    const __m128i sum_r = odds(_mm_add_epi32(top_lo, bot_lo), _mm_add_epi32(top_hi, bot_hi));
    const __m128i dif_l = evens(_mm_sub_epi32(top_lo, bot_lo), _mm_sub_epi32(top_hi, bot_hi));
    const __m128i dif_r = odds(_mm_sub_epi32(top_lo, bot_lo), _mm_sub_epi32(top_hi, bot_hi));
    const __m128i D = _mm_add_epi32(sum_l, sum_r), H = _mm_sub_epi32(sum_l, sum_r);
    const __m128i V = _mm_add_epi32(dif_l, dif_r), X = _mm_sub_epi32(dif_l, dif_r);
    fail = _mm_or_si128(fail, _mm_cmpgt_epi32(abs32(D), t));
    fail = _mm_or_si128(fail, _mm_cmpgt_epi32(abs32(H), t));
    fail = _mm_or_si128(fail, _mm_cmpgt_epi32(abs32(V), t));
    fail = _mm_or_si128(fail, _mm_cmpgt_epi32(abs32(X), t));
    if (_mm_movemask_epi8(fail)) // one block is enough
      break;
  }
  *luma_zero = _mm_movemask_epi8(fail) == 0;

  // Chroma: pair sums of Cb (low) and Cr (high) rows, top and bottom block rows.
  __m128i top_cb = _mm_setzero_si128(), top_cr = top_cb, bot_cb = top_cb, bot_cr = top_cb;
  for (int y = 0; y < 8; y++) {
    __m128i cb, cr;
    pair_sums(src_c + 16 * y, pred_c + 16 * y, &cb, &cr);
    if (y < 4) {
      top_cb = _mm_add_epi32(top_cb, cb);
      top_cr = _mm_add_epi32(top_cr, cr);
    } else {
      bot_cb = _mm_add_epi32(bot_cb, cb);
      bot_cr = _mm_add_epi32(bot_cr, cr);
    }
  }
  // Block sums: [d00, d01] of the top and [d10, d11] of the bottom, per component.
  const __m128i top = _mm_add_epi32(evens(top_cb, top_cr), odds(top_cb, top_cr));
  const __m128i bot = _mm_add_epi32(evens(bot_cb, bot_cr), odds(bot_cb, bot_cr));
  int32_t d[2][4];
  alignas(16) int32_t tv[4], bv[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(tv), top);
  _mm_store_si128(reinterpret_cast<__m128i *>(bv), bot);
  for (int comp = 0; comp < 2; comp++) {
    d[comp][0] = tv[2 * comp];
    d[comp][1] = tv[2 * comp + 1];
    d[comp][2] = bv[2 * comp];
    d[comp][3] = bv[2 * comp + 1];
  }
  bool cz = true;
  for (int comp = 0; comp < 2; comp++) {
    const int32_t *e = d[comp];
    const int32_t c[4] = {e[0] + e[1] + e[2] + e[3], e[0] - e[1] + e[2] - e[3],
                          e[0] + e[1] - e[2] - e[3], e[0] - e[1] - e[2] + e[3]};
    for (int k = 0; k < 4; k++)
      if (c[k] > tc || -c[k] > tc)
        cz = false;
  }
  *chroma_zero = cz;
}

namespace
{

// Absolute differences of 16 bytes added to two accumulators of 16-bit lanes.
inline void add_absdiff(__m128i s, __m128i p, __m128i *lo, __m128i *hi)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_or_si128(_mm_subs_epu8(s, p), _mm_subs_epu8(p, s));
  *lo = _mm_add_epi16(*lo, _mm_unpacklo_epi8(d, zero));
  *hi = _mm_add_epi16(*hi, _mm_unpackhi_epi8(d, zero));
}

// Sums of each four 16-bit lanes: [0..3, 4..7] of lo and [8..11, 12..15] of hi.
inline __m128i quad_sums(__m128i lo, __m128i hi)
{
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i a = _mm_madd_epi16(lo, ones), b = _mm_madd_epi16(hi, ones);
  return _mm_add_epi32(evens(a, b), odds(a, b));
}

} // namespace

void h264f_enc_i4x4_sads_sse2(const uint8_t *src, const uint8_t *top, const uint8_t *left,
                              int has_a, int has_b, uint32_t sv[16], uint32_t sh[16],
                              uint32_t sd[16])
{
  const __m128i low_byte = _mm_set1_epi32(0xff);
  for (int r = 0; r < 4; r++) {
    const __m128i above = load16(r == 0 ? top : src + (4 * r - 1) * 16);
    int dc[4];
    for (int c = 0; c < 4; c++)
      dc[c] = static_cast<int>(
          static_cast<uint32_t>(h264f_enc_i4x4_dc(src, top, left, has_a, has_b, r, c)) *
          0x01010101u);
    const __m128i dcv = _mm_setr_epi32(dc[0], dc[1], dc[2], dc[3]);
    __m128i vlo = _mm_setzero_si128(), vhi = vlo, hlo = vlo, hhi = vlo, dlo = vlo, dhi = vlo;
    for (int i = 0; i < 4; i++) {
      const int y = 4 * r + i;
      const __m128i s = load16(src + 16 * y);
      // Each block's left sample in the low byte of its 32-bit lane, then spread.
      __m128i side = _mm_or_si128(_mm_slli_si128(s, 1), _mm_cvtsi32_si128(left[y]));
      side = _mm_and_si128(side, low_byte);
      side = _mm_or_si128(side, _mm_slli_epi32(side, 8));
      side = _mm_or_si128(side, _mm_slli_epi32(side, 16));
      add_absdiff(s, above, &vlo, &vhi);
      add_absdiff(s, side, &hlo, &hhi);
      add_absdiff(s, dcv, &dlo, &dhi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sv + 4 * r), quad_sums(vlo, vhi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sh + 4 * r), quad_sums(hlo, hhi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sd + 4 * r), quad_sums(dlo, dhi));
  }
}

void h264f_enc_plane16x16_sse2(int a, int b, int c, uint8_t *out)
{
  // From the neighbours' range every term stays within 16 bits (|a| <= 8160 and b, c at
  // most 717 in size): no lane can wrap before the shift.
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(b));
  const __m128i x0 = _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0);
  const __m128i x8 = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a + 16 - 7 * c)),
                             _mm_mullo_epi16(step, x0));
  __m128i hi = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a + 16 - 7 * c)),
                             _mm_mullo_epi16(step, x8));
  const __m128i down = _mm_set1_epi16(static_cast<int16_t>(c));
  for (int y = 0; y < 16; y++) {
    const __m128i v = _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * y), v);
    lo = _mm_add_epi16(lo, down);
    hi = _mm_add_epi16(hi, down);
  }
}
