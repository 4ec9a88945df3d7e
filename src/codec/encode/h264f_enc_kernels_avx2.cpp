// AVX2 kernels of the encoder; each gives the bytes of its scalar twin.
#include "h264f_enc.h"

#include <immintrin.h>

// Every function here carries the target itself (GCC and clang alike).
#define KEZ_AVX2 __attribute__((target("avx2")))

namespace
{

// The residual of one row of 16 samples as eight sums of sample pairs.
KEZ_AVX2 inline __m256i pair_sums(const uint8_t *src, const uint8_t *pred)
{
  const __m256i s = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
  const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pred)));
  return _mm256_madd_epi16(_mm256_sub_epi16(s, p), _mm256_set1_epi16(1));
}

KEZ_AVX2 inline __m256i rows_sum(const uint8_t *src, const uint8_t *pred, int n)
{
  __m256i acc = pair_sums(src, pred);
  for (int i = 1; i < n; i++)
    acc = _mm256_add_epi32(acc, pair_sums(src + 16 * i, pred + 16 * i));
  return acc;
}

} // namespace

KEZ_AVX2 void h264f_enc_zero_residual_avx2(const uint8_t *src_y, const uint8_t *pred_y,
                                           const uint8_t *src_c, const uint8_t *pred_c, int tl,
                                           int tc, int *luma_zero, int *chroma_zero)
{
  // Luma: a block row at a time; lane pairs (2b, 2b + 1) are block b's left and right
  // halves, of the top two rows plus (S) and minus (V) the bottom two.
  const __m256i t = _mm256_set1_epi32(tl);
  int fail = 0;
  for (int br = 0; br < 4 && !fail; br++) {
    const uint8_t *s = src_y + 64 * br, *p = pred_y + 64 * br;
    const __m256i top = rows_sum(s, p, 2), bot = rows_sum(s + 32, p + 32, 2);
    const __m256 S = _mm256_castsi256_ps(_mm256_add_epi32(top, bot));
    const __m256 V = _mm256_castsi256_ps(_mm256_sub_epi32(top, bot));
    const __m256i e = _mm256_castps_si256(_mm256_shuffle_ps(S, V, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i o = _mm256_castps_si256(_mm256_shuffle_ps(S, V, _MM_SHUFFLE(3, 1, 3, 1)));
    // Block sums and vertical differences, horizontal and cross differences.
    const __m256i m = _mm256_max_epi32(_mm256_abs_epi32(_mm256_add_epi32(e, o)),
                                       _mm256_abs_epi32(_mm256_sub_epi32(e, o)));
    fail = _mm256_movemask_epi8(_mm256_cmpgt_epi32(m, t));
  }
  *luma_zero = fail == 0;

  // Chroma: Cb in the low half, Cr in the high; [t0 t1 t2 t3] pair sums of the top block
  // row (t0 + t1 the left block), the same of the bottom.
  const __m256i top = rows_sum(src_c, pred_c, 4), bot = rows_sum(src_c + 64, pred_c + 64, 4);
  const __m256i h = _mm256_hadd_epi32(_mm256_add_epi32(top, bot), _mm256_sub_epi32(top, bot));
  const __m256i sw = _mm256_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1));
  const __m256i m = _mm256_max_epi32(_mm256_abs_epi32(_mm256_add_epi32(h, sw)),
                                     _mm256_abs_epi32(_mm256_sub_epi32(h, sw)));
  *chroma_zero = _mm256_movemask_epi8(_mm256_cmpgt_epi32(m, _mm256_set1_epi32(tc))) == 0;
}
