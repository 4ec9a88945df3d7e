// Scalar kernels of the encoder; every SIMD kernel has its twin here.
#include "h264f_enc.h"

#include <cstdlib>

uint32_t h264f_enc_sad16x16_c(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                              uint16_t quad[4])
{
  uint32_t q[4] = {0, 0, 0, 0};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      q[(y >> 3) * 2 + (x >> 3)] +=
          static_cast<uint32_t>(std::abs(a[y * a_stride + x] - b[y * b_stride + x]));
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

void h264f_enc_fdct4x4_c(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w)
{
  int x[16], t[16];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      x[4 * i + j] = src[i * stride + j] - pred[i * stride + j];
  // Rows: X CfT.
  for (int i = 0; i < 4; i++) {
    const int *r = x + 4 * i;
    const int s0 = r[0] + r[3], s1 = r[1] + r[2], d1 = r[1] - r[2], d0 = r[0] - r[3];
    t[4 * i + 0] = s0 + s1;
    t[4 * i + 1] = 2 * d0 + d1;
    t[4 * i + 2] = s0 - s1;
    t[4 * i + 3] = d0 - 2 * d1;
  }
  // Columns: Cf (X CfT).
  for (int j = 0; j < 4; j++) {
    const int s0 = t[j] + t[12 + j], s1 = t[4 + j] + t[8 + j];
    const int d1 = t[4 + j] - t[8 + j], d0 = t[j] - t[12 + j];
    w[j] = static_cast<int16_t>(s0 + s1);
    w[4 + j] = static_cast<int16_t>(2 * d0 + d1);
    w[8 + j] = static_cast<int16_t>(s0 - s1);
    w[12 + j] = static_cast<int16_t>(d0 - 2 * d1);
  }
}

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

uint32_t h264f_enc_sad16x16(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                            uint16_t quad[4])
{
  if (h264f_use_simd)
    return h264f_enc_sad16x16_sse2(a, a_stride, b, b_stride, quad);
  return h264f_enc_sad16x16_c(a, a_stride, b, b_stride, quad);
}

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
      const int ab = (a[o] + b[o] + 1) >> 1, cd = (c[o] + d[o] + 1) >> 1;
      s += static_cast<uint32_t>(std::abs(src[16 * y + x] - ((ab + cd + 1) >> 1)));
    }
  return s;
}

uint32_t h264f_enc_sad_avg4(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                            const uint8_t *c, const uint8_t *d, int stride, int w, int h)
{
  if (h264f_use_simd && (w == 16 || w == 8))
    return h264f_enc_sad_avg4_sse2(src, a, b, c, d, stride, w, h);
  return h264f_enc_sad_avg4_c(src, a, b, c, d, stride, w, h);
}
