// Scalar kernels of the encoder; every SIMD kernel has its twin here.
#include "h264f_enc.h"

#include <cstdlib>

// Computes block differences, transforms, quantised levels and predictions in plain C++. Functions
// ending in _c do the work directly, while those without the suffix choose between them and a SIMD
// version by h264f_use_simd and, for some, the block width. Results must agree between twins, or
// the encoder's decisions would depend on the CPU. Source macroblocks are mostly read with a fixed
// stride of 16, and nothing is kept between calls.
uint32_t h264f_enc_sad16x16_c(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                              uint16_t quad[4])
{
  // One sum per 8x8 quarter: top left, top right, bottom left, bottom right.
  uint32_t q[4] = {0, 0, 0, 0};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      q[(y >> 3) * 2 + (x >> 3)] +=
          static_cast<uint32_t>(std::abs(a[y * a_stride + x] - b[y * b_stride + x]));
  // A quarter sums to at most 64 * 255 = 16320, so 16 bits are enough.
  if (quad)
    for (int i = 0; i < 4; i++)
      quad[i] = static_cast<uint16_t>(q[i]);
  return q[0] + q[1] + q[2] + q[3];
}

uint32_t h264f_enc_sad_c(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w,
                         int h)
{
  uint32_t s = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      s += static_cast<uint32_t>(std::abs(a[y * a_stride + x] - b[y * b_stride + x]));
  return s;
}

// One stride serves both source and prediction, so the two must have the same layout.
void h264f_enc_fdct4x4_c(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w)
{
  int16_t x[16];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      x[4 * i + j] = static_cast<int16_t>(src[i * stride + j] - pred[i * stride + j]);
  h264f_fdct4x4_c(x, w);
}

// Quantises the magnitude and restores the sign afterwards, so rounding is symmetric around zero.
// For c = -100, mf = 13107, round = 10922 and shift = 15, the magnitude is 1321622 >> 15 = 40 and
// the level -40. Returns the number of nonzero levels.
int h264f_enc_quant4x4_c(const int16_t *w, int16_t *level, const uint16_t *mf, uint32_t round,
                         int shift, int clamp)
{
  int nz = 0;
  for (int i = 0; i < 16; i++) {
    const int c = w[i];
    const uint32_t a = static_cast<uint32_t>(c < 0 ? -c : c);
    int l = static_cast<int>((a * mf[i] + round) >> shift);
    if (clamp && l > 255)
      l = 255;
    level[i] = static_cast<int16_t>(c < 0 ? -l : l);
    nz += l != 0;
  }
  return nz;
}

// Handles two neighbouring 4x4 blocks. The unquantised DC values are saved separately, although
// w[0] is also quantised into level.
int h264f_enc_fdct_quant8x4_c(const uint8_t *src, const uint8_t *pred, int stride,
                              const uint16_t *mf, uint32_t round, int shift, int16_t *level,
                              int16_t *dc)
{
  int nz = 0;
  for (int k = 0; k < 2; k++) {
    int16_t w[16];
    h264f_enc_fdct4x4_c(src + 4 * k, pred + 4 * k, stride, w);
    dc[k] = w[0];
    // Packs the two counts into one int, 8 bits apart; counts of 3 and 5 return 3 + 5 * 256 =
    // 1283. A count is at most 16, so they can't overlap.
    nz += h264f_enc_quant4x4_c(w, level + 16 * k, mf, round, shift, 1) << (8 * k);
  }
  return nz;
}

uint32_t h264f_enc_sad4x4_c(const uint8_t *src, const uint8_t *pred)
{
  uint32_t s = 0;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      s += static_cast<uint32_t>(std::abs(src[16 * i + j] - pred[4 * i + j]));
  return s;
}

// Copies to 16 bits and reports whether that was lossless. Bit 1 means all values fit int16_t, bit
// 0 that they lie within 2048 of zero. A peak of 3000 returns 2 and one of 40000 returns 0, in
// which case c holds truncated values.
int h264f_enc_residual_range_c(const int32_t *d, int16_t *c)
{
  int lo = d[0], hi = d[0];
  for (int i = 1; i < 16; i++) {
    lo = d[i] < lo ? d[i] : lo;
    hi = d[i] > hi ? d[i] : hi;
  }
  for (int i = 0; i < 16; i++)
    c[i] = static_cast<int16_t>(d[i]);
  const bool small = lo >= -2048 && hi <= 2048;
  const bool in_16 = lo >= -32768 && hi <= 32767;
  return (small ? 1 : 0) | (in_16 ? 2 : 0);
}

// Transforms rows, then columns, without scaling, so a flat block of value v gives out[0] = 16 *
// v. The row 1, 2, 3, 4 becomes 10, -4, 0, -2.
void h264f_enc_hadamard4x4_c(const int32_t *d, int32_t *out)
{
  int32_t t[16];
  for (int i = 0; i < 4; i++) {
    const int32_t *r = d + 4 * i;
    const int32_t s0 = r[0] + r[1], s1 = r[2] + r[3], d0 = r[0] - r[1], d1 = r[2] - r[3];
    t[4 * i + 0] = s0 + s1;
    t[4 * i + 1] = s0 - s1;
    t[4 * i + 2] = d0 - d1;
    t[4 * i + 3] = d0 + d1;
  }
  for (int j = 0; j < 4; j++) {
    const int32_t s0 = t[j] + t[4 + j], s1 = t[8 + j] + t[12 + j];
    const int32_t d0 = t[j] - t[4 + j], d1 = t[8 + j] - t[12 + j];
    out[j] = s0 + s1;
    out[4 + j] = s0 - s1;
    out[8 + j] = d0 - d1;
    out[12 + j] = d0 + d1;
  }
}

// The SIMD kernel is used for widths 16 and 8; other widths take the scalar path.
uint32_t h264f_enc_sad(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w, int h)
{
  if (h264f_use_simd && (w == 16 || w == 8))
    return h264f_enc_sad_sse2(a, a_stride, b, b_stride, w, h);
  return h264f_enc_sad_c(a, a_stride, b, b_stride, w, h);
}

uint32_t h264f_enc_sad_avg4_c(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                              const uint8_t *c, const uint8_t *d, int stride, int w, int h)
{
  uint32_t s = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int o = y * stride + x;
      // Averages in two rounded steps, which isn't the same as one four-way average: samples 0, 1,
      // 0, 0 give 1 here, while (1 + 2) >> 2 would give 0.
      const int ab = (a[o] + b[o] + 1) >> 1, cd = (c[o] + d[o] + 1) >> 1;
      s += static_cast<uint32_t>(std::abs(src[16 * y + x] - ((ab + cd + 1) >> 1)));
    }
  return s;
}

uint32_t h264f_enc_sad_avg4(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                            const uint8_t *c, const uint8_t *d, int stride, int w, int h)
{
  // avg(avg(a, b), avg(a, b)) is avg(a, b): the half-sample estimates read two blocks.
  if (h264f_use_simd && (w == 16 || w == 8) && a == c && b == d)
    return h264f_enc_sad_avg2_sse2(src, a, b, stride, w, h);
  if (h264f_use_simd && (w == 16 || w == 8))
    return h264f_enc_sad_avg4_sse2(src, a, b, c, d, stride, w, h);
  return h264f_enc_sad_avg4_c(src, a, b, c, d, stride, w, h);
}

// Approximates transform and quantisation with a few signed sums. For luma these are the block
// total and the left-right, top-bottom and diagonal differences, so finer patterns go unnoticed.
// Both loops stop at the first failing block or component.
void h264f_enc_zero_residual_c(const uint8_t *src_y, const uint8_t *pred_y, const uint8_t *src_c,
                               const uint8_t *pred_c, int tl, int tc, int *luma_zero,
                               int *chroma_zero)
{
  bool lz = true;
  for (int b = 0; b < 16 && lz; b++) {
    const int r0 = 4 * (b >> 2), c0 = 4 * (b & 3);
    int D = 0, H = 0, V = 0, X = 0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        const int r = src_y[(r0 + i) * 16 + c0 + j] - pred_y[(r0 + i) * 16 + c0 + j];
        D += r;
        H += j < 2 ? r : -r;
        V += i < 2 ? r : -r;
        X += ((i < 2) == (j < 2)) ? r : -r;
      }
    // A sum equal to the limit still passes. A constant difference of 1 gives D = 16, under the
    // limit of 20 at QP 18; a difference of 2 gives 32 and fails.
    if (std::abs(D) > tl || std::abs(H) > tl || std::abs(V) > tl || std::abs(X) > tl)
      lz = false;
  }
  bool cz = true;
  for (int comp = 0; comp < 2 && cz; comp++) {
    int d[4] = {0, 0, 0, 0};
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        // Cb and Cr lie side by side in rows of 16, with Cr starting at column 8.
        const int i = y * 16 + 8 * comp + x;
        d[(y >> 2) * 2 + (x >> 2)] += src_c[i] - pred_c[i];
      }
    // A 2x2 Hadamard over the four 4x4 sums, so chroma is judged by its DC terms alone.
    const int c[4] = {d[0] + d[1] + d[2] + d[3], d[0] - d[1] + d[2] - d[3],
                      d[0] + d[1] - d[2] - d[3], d[0] - d[1] - d[2] + d[3]};
    for (int k = 0; k < 4; k++)
      if (std::abs(c[k]) > tc)
        cz = false;
  }
  *luma_zero = lz;
  *chroma_zero = cz;
}

// Vertical and horizontal sums are computed even without the neighbour, so callers must ignore
// them in that case, as i4x4_estimate does.
void h264f_enc_i4x4_sads_c(const uint8_t *src, const uint8_t *top, const uint8_t *left, int has_a,
                           int has_b, uint32_t sv[16], uint32_t sh[16], uint32_t sd[16])
{
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      const int b = 4 * r + c;
      const int dc = h264f_enc_i4x4_dc(src, top, left, has_a, has_b, r, c);
      sv[b] = sh[b] = sd[b] = 0;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          const int s = src[(4 * r + i) * 16 + 4 * c + j];
          // Inside the macroblock the neighbouring source samples stand in for reconstructed ones,
          // which lets all 16 blocks be measured before any is coded.
          const int above = r == 0 ? top[4 * c + j] : src[(4 * r - 1) * 16 + 4 * c + j];
          const int side = c == 0 ? left[4 * r + i] : src[(4 * r + i) * 16 + 4 * c - 1];
          sv[b] += static_cast<uint32_t>(std::abs(s - above));
          sh[b] += static_cast<uint32_t>(std::abs(s - side));
          sd[b] += static_cast<uint32_t>(std::abs(s - dc));
        }
    }
}

void h264f_enc_i4x4_sads(const uint8_t *src, const uint8_t *top, const uint8_t *left, int has_a,
                         int has_b, uint32_t sv[16], uint32_t sh[16], uint32_t sd[16])
{
  if (h264f_use_simd)
    h264f_enc_i4x4_sads_sse2(src, top, left, has_a, has_b, sv, sh, sd);
  else
    h264f_enc_i4x4_sads_c(src, top, left, has_a, has_b, sv, sh, sd);
}

// The gradients are centred on column and row 7. With a = 3200 and b = c = 0 each sample is 3216
// >> 5 = 100; steep gradients can leave the 8-bit range, hence the clip.
void h264f_enc_plane16x16_c(int a, int b, int c, uint8_t *out)
{
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      out[16 * y + x] =
          static_cast<uint8_t>(h264f_clip_u8((a + b * (x - 7) + c * (y - 7) + 16) >> 5));
}

void h264f_enc_plane16x16(int a, int b, int c, uint8_t *out)
{
  if (h264f_use_simd)
    h264f_enc_plane16x16_sse2(a, b, c, out);
  else
    h264f_enc_plane16x16_c(a, b, c, out);
}
