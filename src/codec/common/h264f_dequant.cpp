#include "h264f_dequant.h"

#include <tmmintrin.h>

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

namespace
{

// Byte shuffles that take 16-bit scan-order levels to raster order: m[2h] picks raster
// lanes 8h..8h+7 from scan lanes 0..7, m[2h + 1] from scan lanes 8..15 (0x80: none).
struct RasterShuffles {
  alignas(16) uint8_t m[4][16];
  RasterShuffles() : m()
  {
    uint8_t scan_of[16] = {};
    for (int k = 0; k < 16; k++)
      scan_of[h264f_zigzag4x4[k]] = static_cast<uint8_t>(k);
    for (int half = 0; half < 2; half++)
      for (int lane = 0; lane < 8; lane++) {
        const int k = scan_of[8 * half + lane];
        for (int b = 0; b < 2; b++) {
          m[2 * half][2 * lane + b] = k < 8 ? static_cast<uint8_t>(2 * k + b) : 0x80;
          m[2 * half + 1][2 * lane + b] = k >= 8 ? static_cast<uint8_t>(2 * (k - 8) + b) : 0x80;
        }
      }
  }
};
const RasterShuffles kRaster;

} // namespace

// The levels put in raster order by byte shuffles, scaled in 32 bits from the low and high
// halves of the 16-bit products, shifted by qp / 6.
__attribute__((target("ssse3"))) void h264f_dequant4x4_ssse3(const int16_t *scan, int start, int qp,
                                                             int *d)
{
  const int d0 = d[0];
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(scan));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(scan + 8));
  const auto *m = reinterpret_cast<const __m128i *>(kRaster.m);
  const __m128i r0 = _mm_or_si128(_mm_shuffle_epi8(lo, m[0]), _mm_shuffle_epi8(hi, m[1]));
  const __m128i r1 = _mm_or_si128(_mm_shuffle_epi8(lo, m[2]), _mm_shuffle_epi8(hi, m[3]));
  const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kScale.v[qp % 6]));
  const __m128i zero = _mm_setzero_si128();
  const __m128i s0 = _mm_unpacklo_epi8(sc, zero), s1 = _mm_unpackhi_epi8(sc, zero);
  const __m128i shift = _mm_cvtsi32_si128(qp / 6);
  auto out = [&](__m128i v, __m128i s, int at) {
    const __m128i pl = _mm_mullo_epi16(v, s), ph = _mm_mulhi_epi16(v, s);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at),
                     _mm_sll_epi32(_mm_unpacklo_epi16(pl, ph), shift));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at + 4),
                     _mm_sll_epi32(_mm_unpackhi_epi16(pl, ph), shift));
  };
  out(r0, s0, 0);
  out(r1, s1, 8);
  if (start)
    d[0] = d0;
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

namespace
{

// The four sums of the 4-point Hadamard transform of lanes a..d, lane by lane.
inline void hadamard4(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
  const __m128i s01 = _mm_add_epi32(a, b), d01 = _mm_sub_epi32(a, b);
  const __m128i s23 = _mm_add_epi32(c, d), d23 = _mm_sub_epi32(c, d);
  a = _mm_add_epi32(s01, s23);
  b = _mm_sub_epi32(s01, s23);
  c = _mm_sub_epi32(d01, d23);
  d = _mm_add_epi32(d01, d23);
}

// Low 32 bits of each lane's product (SSE2 has no 32-bit multiply of all lanes).
inline __m128i mul32(__m128i a, __m128i b)
{
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

} // namespace

// Rows in 32-bit lanes: a transpose puts each row's samples across four vectors, so both
// passes are lane-wise butterflies.
void OLV_Dec4B_Intra16DcTransform_sse2(const int16_t *c, int qp, int *out)
{
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8));
  __m128i r0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16);
  __m128i r1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16);
  __m128i r2 = _mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16);
  __m128i r3 = _mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16);
  h264f_transpose4x4_epi32(r0, r1, r2, r3); // rK: sample K of rows 0..3
  hadamard4(r0, r1, r2, r3);                // rK: t[4 * row + K]
  h264f_transpose4x4_epi32(r0, r1, r2, r3); // rI: t of row I
  hadamard4(r0, r1, r2, r3);                // rI: output row I
  const __m128i v0 = _mm_set1_epi32(kNormAdjust[qp % 6][0]);
  const __m128i shift = _mm_cvtsi32_si128(qp / 6), two = _mm_set1_epi32(2);
  const __m128i rows[4] = {r0, r1, r2, r3};
  for (int i = 0; i < 4; i++)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(out + 4 * i),
        _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(mul32(rows[i], v0), shift), two), 2));
}

void OLV_Dec4B_ChromaDcTransform(const int16_t *c, int qpc, int *out)
{
  const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3],
                    c[0] + c[1] - c[2] - c[3], c[0] - c[1] - c[2] + c[3]};
  const int v0 = kNormAdjust[qpc % 6][0];
  for (int i = 0; i < 4; i++)
    out[i] = ((f[i] * v0) * (1 << (qpc / 6))) >> 1;
}
