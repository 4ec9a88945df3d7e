#include "h264f_dequant.h"

const uint8_t h264f_zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace
{

constexpr uint8_t kNormAdjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                       {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

constexpr int position_class(int r)
{
  const int i = r >> 2, j = r & 3;
  return ((i & 1) == 0 && (j & 1) == 0) ? 0 : ((i & 1) && (j & 1) ? 1 : 2);
}

struct LevelScale {
  uint8_t v[6][16];
  constexpr LevelScale() : v()
  {
    for (int q = 0; q < 6; q++)
      for (int r = 0; r < 16; r++)
        v[q][r] = kNormAdjust[q][position_class(r)];
  }
};
constexpr LevelScale kScale;

} // namespace

void h264f_dequant4x4(const int16_t *scan, int start, int qp, int *d)
{
  const uint8_t *sc = kScale.v[qp % 6];
  const int shift = qp / 6;
  for (int k = start; k < 16; k++) {
    const int r = h264f_zigzag4x4[k];
    d[r] = (scan[k] * sc[r]) * (1 << shift);
  }
}

void OLV_Dec4B_Intra16DcTransform(const int16_t *c, int qp, int *out)
{
  int t[16];
  for (int i = 0; i < 4; i++) {
    const int a = c[4 * i], b = c[4 * i + 1], e = c[4 * i + 2], f = c[4 * i + 3];
    t[4 * i + 0] = a + b + e + f;
    t[4 * i + 1] = a + b - e - f;
    t[4 * i + 2] = a - b - e + f;
    t[4 * i + 3] = a - b + e - f;
  }
  const int v0 = kNormAdjust[qp % 6][0];
  const int shift = qp / 6;
  for (int j = 0; j < 4; j++) {
    const int a = t[j], b = t[4 + j], e = t[8 + j], f = t[12 + j];
    const int col[4] = {a + b + e + f, a + b - e - f, a - b - e + f, a - b + e - f};
    for (int i = 0; i < 4; i++)
      out[4 * i + j] = ((col[i] * v0) * (1 << shift) + 2) >> 2;
  }
}

void OLV_Dec4B_ChromaDcTransform(const int16_t *c, int qpc, int *out)
{
  const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3],
                    c[0] + c[1] - c[2] - c[3], c[0] - c[1] - c[2] + c[3]};
  const int v0 = kNormAdjust[qpc % 6][0];
  for (int i = 0; i < 4; i++)
    out[i] = ((f[i] * v0) * (1 << (qpc / 6))) >> 1;
}
