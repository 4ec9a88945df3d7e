/*
 * Turns blocks of L time samples into L spectral coefficients and back, both through a DCT-IV
 * computed with a complex FFT of a quarter of the window length. One shared set of window slopes
 * and twiddles is built once, so filterbank_initTables has to run before a transform. The forward
 * path windows the kept previous block with the new one, folds the pair to L values and transforms
 * them; the inverse path transforms, unfolds, windows and adds the tail left by the preceding
 * block. That tail or kept block and the previous window shape live in the channel, so a channel's
 * blocks must go through in order. The memo only saves rebuilding windows and is keyed by their
 * parameters, so channels can take turns with one memo.
 */
#include "aacld_filterbank.h"

#include "aacld_math.h"
#include "aacld_tables.h"

#include <math.h>
#ifdef __SSE2__
#include <immintrin.h>
#endif
#include <stdio.h>
#include <string.h>

#include <complex>
#include <mutex>
#include <vector>

namespace aacld
{

namespace
{

using cfloat = std::complex<float>;

/* The six transform sizes by window-length index. */
constexpr int kSizes[6] = {2048, 1920, 1024, 960, 256, 240};

// Indices follow kSizes: even ones are the 2048/1024/256 sizes, odd ones 1920/960/240. Code that
// needs the short size belonging to a long one therefore maps index 0 to 4 and index 1 to 5.
struct Tables {
  /* Rising halves (N/2 values) by window-length index. */
  std::vector<float> sine[6];
  std::vector<float> kbd[6];
  std::vector<float> lowOverlapWindow[6]; // indices 2 and 3 only
  /* e^(-j 2pi (k + 1/8) / N), k < N/4, by window-length index. */
  std::vector<cfloat> imdctTwiddles[6];
  /* The same as separate real and imaginary parts, for the vector form. */
  std::vector<float> twiddleRe[6], twiddleIm[6];
};

// Written only by build() under the once flag and read without a lock afterwards, so it must not
// be changed once transforms may be running.
Tables tables_;

// Sums the power series of I0, whose k-th term is ((x/2)^k / k!)^2, by multiplying the last term
// by (x/2k)^2. For x = 2 the terms run 1, 1, 1/4, 1/36 and the sum tends to about 2.2796. It stops
// once a term no longer matters at double precision, or after 59 terms.
double bessel_i0(double x)
{
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-14 * sum)
      break;
  }
  return sum;
}

void build()
{
  // The FFT's own tables are prepared here too, so the single call_once covers everything the
  // transforms read.
  fft_initTables();
  for (int w = 0; w < 6; ++w) {
    const int N = kSizes[w], L = N / 2;
    tables_.sine[w].resize(L);
    for (int n = 0; n < L; ++n)
      tables_.sine[w][n] = (float)sin(M_PI * (n + 0.5) / N);
    /* Kaiser-Bessel derived: alpha 4 for long windows, 6 for short ones. */
    const double alpha = w >= 4 ? 6.0 : 4.0;
    // L + 1 points, one more than the slope has, make the kernel symmetric about N/4. The running
    // sums up to n and up to L - 1 - n then add up to the total, so the squares of slope values n
    // and L - 1 - n sum to 1, which overlap-add needs for exact reconstruction.
    std::vector<double> kaiser(L + 1);
    double total = 0.0;
    for (int n = 0; n <= L; ++n) {
      // r runs from -1 to 1 over the kernel; at both ends the root is 0 and the kernel value is
      // I0(0) = 1. fmax keeps rounding from handing sqrt a negative number.
      const double r = (n - N / 4.0) / (N / 4.0);
      kaiser[n] = bessel_i0(M_PI * alpha * sqrt(fmax(0.0, 1.0 - r * r)));
      total += kaiser[n];
    }
    tables_.kbd[w].resize(L);
    double acc = 0.0;
    for (int n = 0; n < L; ++n) {
      acc += kaiser[n];
      tables_.kbd[w][n] = (float)sqrt(acc / total);
    }
    if (w == 2 || w == 3) {
      /* Low overlap: a short sine slope of N/8 samples in the middle of the half. */
      const int slope = N / 8, flat = (L - slope) / 2;
      // For N = 960, L is 480, slope 120 and flat 180: values 0..179 stay 0, 180..299 rise along
      // the sine and 300..479 are 1.
      tables_.lowOverlapWindow[w].assign(L, 0.0f);
      for (int k = 0; k < slope; ++k)
        tables_.lowOverlapWindow[w][flat + k] = (float)sin(M_PI * (k + 0.5) / (2 * slope));
      for (int k = flat + slope; k < L; ++k)
        tables_.lowOverlapWindow[w][k] = 1.0f;
    }
    tables_.imdctTwiddles[w].resize(N / 4);
    for (int k = 0; k < N / 4; ++k) {
      const double a = 2.0 * M_PI * (k + 0.125) / N;
      tables_.imdctTwiddles[w][k] = cfloat((float)cos(a), (float)-sin(a));
    }
    tables_.twiddleRe[w].resize(N / 4);
    tables_.twiddleIm[w].resize(N / 4);
    for (int k = 0; k < N / 4; ++k) {
      // Copied from the already rounded floats rather than computed again, so the scalar and
      // vector paths multiply by identical constants.
      tables_.twiddleRe[w][k] = tables_.imdctTwiddles[w][k].real();
      tables_.twiddleIm[w][k] = tables_.imdctTwiddles[w][k].imag();
    }
  }
}

// Returns -1 for a length not in kSizes. The transforms use the result directly as a table index,
// so N passed to them must be one of the six sizes.
int index_of_size(int N)
{
  for (int w = 0; w < 6; ++w)
    if (kSizes[w] == N)
      return w;
  return -1;
}

/* N/4-point complex FFT in place. */
void fft_quarter(cfloat *z, int w)
{
  // std::complex<float> is guaranteed to be laid out as real then imaginary part, so the array can
  // be handed over as interleaved floats.
  float *f = reinterpret_cast<float *>(z);
  switch (w) {
  case 1:
    mathfun_fft480(f);
    return;
  case 3:
    mathfun_fft240(f);
    return;
  case 5:
    mathfun_fft60(f);
    return;
  default: {
    const int n = kSizes[w] / 4;
    // 512 points is the largest case, 2048 / 4. This FFT writes to a separate buffer, hence the
    // copies in and out, while the 480, 240 and 60 point ones work in place.
    cfloat tmp[512], out[512];
    memcpy(tmp, z, sizeof(cfloat) * n);
    fft_processC(reinterpret_cast<float *>(tmp), reinterpret_cast<float *>(out), n);
    memcpy(z, out, sizeof(cfloat) * n);
  }
  }
}

/* The pre- and post-twiddles of the transform of window-length index @w. */
const cfloat *filterbank_selectTwiddles(int w)
{
  return tables_.imdctTwiddles[w].data();
}

/* C[n] = sum X[k] cos(pi/M (n + 1/2)(k + 1/2)), M = N/2, through an M/2-point FFT. */
void dct4_scalar(const float *X, float *C, int w)
{
  const int M = kSizes[w] / 2;
  const cfloat *tw = filterbank_selectTwiddles(w);
  cfloat z[512];
  /* Products written out: std::complex's operator* guards against NaN results on every call. */
  for (int p = 0; p < M / 2; ++p) {
    // Each complex point pairs an even coefficient from the front with an odd one from the back.
    // With M = 480, p = 0 takes X[0] and X[479], and p = 239 takes X[478] and X[1], so every input
    // is used once.
    const float a = X[2 * p], b = X[M - 1 - 2 * p], c = tw[p].real(), d = tw[p].imag();
    z[p] = cfloat(a * c - b * d, a * d + b * c);
  }
  fft_quarter(z, w);
  for (int q = 0; q < M / 2; ++q) {
    const float a = z[q].real(), b = z[q].imag(), c = tw[q].real(), d = tw[q].imag();
    // The real part fills the even outputs upwards and the negated imaginary part the odd ones
    // downwards: with M = 480, q = 0 gives C[0] and C[479].
    C[2 * q] = a * c - b * d;
    C[M - 1 - 2 * q] = -(a * d + b * c);
  }
}

#ifdef __SSE2__

/* The pre-twiddle of groups i and i + 1 of four points (AVX lanes as two SSE2 halves). */
__attribute__((target("avx"))) inline void pre_twiddle_avx(const float *X, int M, const float *twRe,
                                                    const float *twIm, float *zin, int i)
{
  const __m256 l0 = _mm256_loadu_ps(X + 8 * i), l1 = _mm256_loadu_ps(X + 8 * i + 8);
  const __m256 r0 = _mm256_loadu_ps(X + M - 16 - 8 * i), r1 = _mm256_loadu_ps(X + M - 8 - 8 * i);
  // The permutes regroup the loads so that each 128-bit lane holds one group of four points, since
  // AVX shuffles and unpacks work only within a lane. y0 and y1 put r1 first because the back of X
  // is read downwards as i grows.
  const __m256 x0 = _mm256_permute2f128_ps(l0, l1, 0x20), x1 = _mm256_permute2f128_ps(l0, l1, 0x31);
  const __m256 y0 = _mm256_permute2f128_ps(r1, r0, 0x20), y1 = _mm256_permute2f128_ps(r1, r0, 0x31);
  const __m256 a = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 b = _mm256_shuffle_ps(y1, y0, _MM_SHUFFLE(1, 3, 1, 3));
  const __m256 c = _mm256_loadu_ps(twRe + 4 * i), d = _mm256_loadu_ps(twIm + 4 * i);
  const __m256 re = _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d));
  const __m256 im = _mm256_add_ps(_mm256_mul_ps(a, d), _mm256_mul_ps(b, c));
  const __m256 u = _mm256_unpacklo_ps(re, im), v = _mm256_unpackhi_ps(re, im);
  // After the unpacks each lane holds half of its own group, so lanes are exchanged again to store
  // group i whole, then group i + 1. The stores are unaligned because zin is only 16-byte aligned.
  _mm256_storeu_ps(zin + 8 * i, _mm256_permute2f128_ps(u, v, 0x20));
  _mm256_storeu_ps(zin + 8 * i + 8, _mm256_permute2f128_ps(u, v, 0x31));
}

/* The post-twiddle of groups i, i + 1 and their partners j = M/8 - 1 - i, j - 1. */
__attribute__((target("avx"))) inline void post_twiddle_avx(const float *z, const float *twRe,
                                                     const float *twIm, float *C, int i, int j)
{
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 re[2], nim[2];
  for (int h = 0; h < 2; ++h) {
    /* Lanes: groups i, i + 1 (h 0) or j, j - 1 (h 1). */
    const int first = h ? j : i, second = h ? j - 1 : i + 1;
    const __m256 l0 = _mm256_loadu_ps(z + 8 * first), l1 = _mm256_loadu_ps(z + 8 * second);
    const __m256 z0 = _mm256_permute2f128_ps(l0, l1, 0x20), z1 = _mm256_permute2f128_ps(l0, l1, 0x31);
    const __m256 a = _mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
    // For the partners the twiddles are loaded in rising order, j - 1 then j, and their lanes
    // swapped below to match z, which was loaded as j then j - 1.
    __m256 c = _mm256_loadu_ps(twRe + 4 * (h ? j - 1 : i));
    __m256 d = _mm256_loadu_ps(twIm + 4 * (h ? j - 1 : i));
    if (h) {
      c = _mm256_permute2f128_ps(c, c, 0x01);
      d = _mm256_permute2f128_ps(d, d, 0x01);
    }
    re[h] = _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d));
    // Flipping the sign bit negates exactly as the scalar minus does, zeros included.
    nim[h] = _mm256_xor_ps(_mm256_add_ps(_mm256_mul_ps(a, d), _mm256_mul_ps(b, c)), sign);
  }
  // Reversing within lanes is enough here: lane 0 already holds group j, the partner of i, and
  // lane 1 holds j - 1, the partner of i + 1.
  const __m256 oddLow = _mm256_permute_ps(nim[1], _MM_SHUFFLE(0, 1, 2, 3));
  const __m256 oddHigh = _mm256_permute_ps(nim[0], _MM_SHUFFLE(0, 1, 2, 3));
  const __m256 u0 = _mm256_unpacklo_ps(re[0], oddLow), v0 = _mm256_unpackhi_ps(re[0], oddLow);
  _mm256_storeu_ps(C + 8 * i, _mm256_permute2f128_ps(u0, v0, 0x20));
  _mm256_storeu_ps(C + 8 * i + 8, _mm256_permute2f128_ps(u0, v0, 0x31));
  const __m256 u1 = _mm256_unpacklo_ps(re[1], oddHigh), v1 = _mm256_unpackhi_ps(re[1], oddHigh);
  _mm256_storeu_ps(C + 8 * j, _mm256_permute2f128_ps(u1, v1, 0x20));
  _mm256_storeu_ps(C + 8 * (j - 1), _mm256_permute2f128_ps(u1, v1, 0x31));
}

bool have_avx()
{
  // The CPU is asked once; later calls only read the stored answer.
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

/* dct4_scalar four points at a time (eight with AVX): every lane does the scalar products and
 * sums in their order, so the result is the same bits. The power-of-two FFT reads its own
 * input buffer and writes another, so no copies. */
template <bool avx>
__attribute__((always_inline)) inline void dct4_vector(const float *X, float *C, int w)
{
  // M / 8 groups of four complex points. Only the 240 size has an odd count (M = 120, 15 groups),
  // so there AVX takes 14 groups in the pre-twiddle and the SSE2 loop below takes the last.
  const int M = kSizes[w] / 2;
  const float *twRe = tables_.twiddleRe[w].data(), *twIm = tables_.twiddleIm[w].data();
  // Room for 512 complex values, the 2048 case. The 16-byte alignment is required by the
  // _mm_store_ps calls below.
  alignas(16) float zin[1024], zout[1024];
  const int groups = M / 8;
  int i = 0;
  if (avx)
    for (; i + 1 < groups; i += 2)
      pre_twiddle_avx(X, M, twRe, twIm, zin, i);
  for (; i < groups; ++i) {
    const __m128 x0 = _mm_loadu_ps(X + 8 * i), x1 = _mm_loadu_ps(X + 8 * i + 4);
    const __m128 y0 = _mm_loadu_ps(X + M - 8 - 8 * i), y1 = _mm_loadu_ps(X + M - 4 - 8 * i);
    const __m128 a = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
    // Picks the odd places of the back block in falling order: for i = 0 these are X[M-1], X[M-3],
    // X[M-5] and X[M-7], matching the scalar b for p = 0..3.
    const __m128 b = _mm_shuffle_ps(y1, y0, _MM_SHUFFLE(1, 3, 1, 3));
    const __m128 c = _mm_loadu_ps(twRe + 4 * i), d = _mm_loadu_ps(twIm + 4 * i);
    const __m128 re = _mm_sub_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, d));
    const __m128 im = _mm_add_ps(_mm_mul_ps(a, d), _mm_mul_ps(b, c));
    _mm_store_ps(zin + 8 * i, _mm_unpacklo_ps(re, im));
    _mm_store_ps(zin + 8 * i + 4, _mm_unpackhi_ps(re, im));
  }
  const float *z = zin;
  switch (w) {
  case 1:
    mathfun_fft480(zin);
    break;
  case 3:
    mathfun_fft240(zin);
    break;
  case 5:
    mathfun_fft60(zin);
    break;
  default:
    fft_processC(zin, zout, M / 2);
    z = zout;
  }
  /* Group i of four gives the even places of block i of eight and, reversed, the odd places
   * of block M/8 - 1 - i; the two groups fill both blocks whole. */
  const __m128 sign = _mm_set1_ps(-0.0f);
  // The AVX step needs i, i + 1, j - 1 and j to be four different groups, which is what 2i + 3 <
  // groups ensures. With 60 groups it covers them all, ending at i = 28 with 28, 29, 30 and 31.
  // With 15 it stops before i = 6 and leaves groups 6, 7 and 8 to the loop below.
  i = 0;
  if (avx)
    for (; 2 * i + 3 < groups; i += 2)
      post_twiddle_avx(z, twRe, twIm, C, i, groups - 1 - i);
  // With an odd count the middle group is its own partner: for 15 groups, i = j = 7. Both halves
  // then compute the same block and write the same values twice, so no special case is needed.
  for (; i < (groups + 1) / 2; ++i) {
    const int j = groups - 1 - i;
    __m128 re[2], nim[2];
    const int g[2] = {i, j};
    for (int h = 0; h < 2; ++h) {
      const __m128 z0 = _mm_loadu_ps(z + 8 * g[h]), z1 = _mm_loadu_ps(z + 8 * g[h] + 4);
      const __m128 a = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 b = _mm_shuffle_ps(z0, z1, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 c = _mm_loadu_ps(twRe + 4 * g[h]), d = _mm_loadu_ps(twIm + 4 * g[h]);
      re[h] = _mm_sub_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, d));
      nim[h] = _mm_xor_ps(_mm_add_ps(_mm_mul_ps(a, d), _mm_mul_ps(b, c)), sign);
    }
    const __m128 oddLow = _mm_shuffle_ps(nim[1], nim[1], _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 oddHigh = _mm_shuffle_ps(nim[0], nim[0], _MM_SHUFFLE(0, 1, 2, 3));
    _mm_storeu_ps(C + 8 * i, _mm_unpacklo_ps(re[0], oddLow));
    _mm_storeu_ps(C + 8 * i + 4, _mm_unpackhi_ps(re[0], oddLow));
    _mm_storeu_ps(C + 8 * j, _mm_unpacklo_ps(re[1], oddHigh));
    _mm_storeu_ps(C + 8 * j + 4, _mm_unpackhi_ps(re[1], oddHigh));
  }
}


// Kept as a function without the AVX target, so that it can run on a CPU that lacks AVX; dct4_simd
// chooses between the two at run time.
void dct4_sse2(const float *X, float *C, int w)
{
  dct4_vector<false>(X, C, w);
}

/* The AVX twiddle steps inlined in one AVX function. */
__attribute__((target("avx"))) void dct4_avx(const float *X, float *C, int w)
{
  dct4_vector<true>(X, C, w);
}

void dct4_simd(const float *X, float *C, int w, bool avx)
{
  (avx ? dct4_avx : dct4_sse2)(X, C, w);
}

#endif

void dct4(const float *X, float *C, int w)
{
#ifdef __SSE2__
  dct4_simd(X, C, w, have_avx());
#else
  dct4_scalar(X, C, w);
#endif
}

// Returns a slope of L = kSizes[w] / 2 rising values; falling halves are the same slope read
// backwards. Shape 1 means the Kaiser-Bessel slope, except that object type 23 at sizes 1024 and
// 960 gets the low-overlap one. Other shape values give the sine.
const float *rising_half(int w, int shape, int audioObjectType)
{
  if (audioObjectType == 23 && shape == 1 && (w == 2 || w == 3))
    return tables_.lowOverlapWindow[w].data();
  return shape == 1 ? tables_.kbd[w].data() : tables_.sine[w].data();
}

/* Rising (previous shape) and falling (current shape) halves of a long block into the memo,
 * written out for the start and stop windows; kept when the memo already holds them. */
void filterbank_selectWindows(FilterbankMemo &m, int w, int prevShape, int shape, int seq, int aot)
{
  // The key covers every argument that affects the result, so a new parameter that changes the
  // windows has to be added here and to the stores at the end.
  if (m.windowsValid && m.windowLengthIndex == w && m.prevShape == prevShape && m.shape == shape &&
      m.windowSequence == seq && m.audioObjectType == aot)
    return;
  float *rise = m.rise, *fall = m.fall;
  const int L = kSizes[w] / 2;
  // F centres the short slope in the long half. For w = 1, L is 960, Ls 120 and F 420, so a start
  // window falls as 420 ones, a slope over 420..539, then 420 zeros; a stop window rises as the
  // mirror image.
  const int ws = w == 0 ? 4 : 5, Ls = kSizes[ws] / 2, F = (L - Ls) / 2;
  const float *r = rising_half(w, prevShape, aot);
  const float *f = rising_half(w, shape, aot);
  for (int n = 0; n < L; ++n) {
    rise[n] = r[n];
    fall[n] = f[L - 1 - n];
  }
  if (aot != 23 && seq == LONG_START_SEQUENCE) {
    const float *s = rising_half(ws, shape, aot);
    for (int n = 0; n < L; ++n)
      fall[n] = n < F ? 1.0f : n < F + Ls ? s[Ls - 1 - (n - F)] : 0.0f;
  } else if (aot != 23 && seq == LONG_STOP_SEQUENCE) {
    // The rising side must use the previous block's shape, because it overlaps the falling slope
    // that block was windowed with. The start window above uses the current shape for the same
    // reason, as the next block will match it.
    const float *s = rising_half(ws, prevShape, aot);
    for (int n = 0; n < L; ++n)
      rise[n] = n < F ? 0.0f : n < F + Ls ? s[n - F] : 1.0f;
  }
  m.windowSequence = seq;
  m.prevShape = prevShape;
  m.shape = shape;
  m.windowLengthIndex = w;
  m.audioObjectType = aot;
  m.windowsValid = true;
}

} // namespace

// The flag alone forces the next selection to build its windows; the other values are just a
// defined starting key, with -1 matching no window length.
void filterbank_initCache(FilterbankMemo &m)
{
  m.windowSequence = 5;
  m.prevShape = m.shape = 3;
  m.windowLengthIndex = -1;
  m.audioObjectType = 29;
  m.windowsValid = false;
}

// Leaves the key as it is; the cleared flag makes the next selection rebuild even for the same
// parameters.
void filterbank_invalidateCache(FilterbankMemo &m)
{
  m.windowsValid = false;
}

// May be called repeatedly and from several threads: the first call builds while concurrent ones
// wait for it to finish.
void filterbank_initTables()
{
  static std::once_flag once;
  std::call_once(once, build);
}

namespace
{

// Unfolds M DCT-IV values into N = 2M time samples by the transform's symmetries. For N = 960,
// y[0..239] reads C[240..479], y[240..719] reads C[479] down to C[0] negated, and y[720..959]
// reads C[0..239] negated. The DCT is a parameter so that every level shares this mapping.
template <typename Dct4> void imdct_with(const float *X, float *y, int N, Dct4 dct)
{
  const int w = index_of_size(N);
  const int M = N / 2;
  float C[1024];
  dct(X, C, w);
  // Together with the factor 2 in filterbank_mdct this gives unity gain. A DCT-IV applied twice
  // multiplies by M / 2, so for N = 960 the round trip is 2 * 240 * 2 / 960 = 1.
  const float scale = 2.0f / (float)N;
  for (int n = 0; n < M / 2; ++n)
    y[n] = scale * C[n + M / 2];
  for (int n = M / 2; n < 3 * M / 2; ++n)
    y[n] = -scale * C[3 * M / 2 - 1 - n];
  for (int n = 3 * M / 2; n < 2 * M; ++n)
    y[n] = -scale * C[n - 3 * M / 2];
}

} // namespace

void filterbank_imdct(const float *X, float *y, int N)
{
  imdct_with(X, y, N, dct4);
}

// Level 0 or below runs the scalar code, 1 SSE2, and 2 or more AVX, falling back to SSE2 when the
// CPU has no AVX. Builds without SSE2 run the scalar code at every level.
void filterbank_imdctAt(const float *X, float *y, int N, int level)
{
#ifdef __SSE2__
  if (level >= 1) {
    const bool avx = level >= 2 && have_avx();
    imdct_with(X, y, N, [avx](const float *in, float *out, int w) { dct4_simd(in, out, w, avx); });
    return;
  }
#endif
  (void)level;
  imdct_with(X, y, N, dct4_scalar);
}

// Folds N windowed samples into M values before the DCT-IV, the counterpart of the unfolding in
// imdct_with. For N = 960, f[0] is -z[719] - z[720] and f[240] is z[0] - z[479]. The fold goes to
// a local buffer, so X may be the caller's sample array as long as z is separate.
void filterbank_mdct(const float *z, float *X, int N)
{
  const int w = index_of_size(N);
  const int M = N / 2;
  float f[1024];
  for (int m = 0; m < M / 2; ++m)
    f[m] = -z[3 * M / 2 - 1 - m] - z[3 * M / 2 + m];
  for (int m = M / 2; m < M; ++m)
    f[m] = z[m - M / 2] - z[3 * M / 2 - 1 - m];
  dct4(f, X, w);
  for (int k = 0; k < M; ++k)
    X[k] *= 2.0f;
}

namespace
{

/* The long block's windowing and overlap-add, filterbank_imdct's unfolding of the DCT-IV
 * output @C read in place: y[n] and y[M + n] for the two halves of the first half. */
void window_long_scalar(const float *C, const float *rise, const float *fall, float *overlap,
                        float *data, int M, float scale)
{
  const int H = M / 2;
  const float negScale = -scale;
  for (int n = 0; n < H; ++n) {
    // lo is the sample to output now and hi the one M later, kept for the next block. With M =
    // 480, n = 0 reads C[240] and C[239], and n = 240 in the second loop reads C[479] and C[0].
    const float lo = scale * C[n + H], hi = negScale * C[H - 1 - n];
    // The old overlap must be added before the next line replaces it with this block's tail.
    data[n] = rise[n] * lo + overlap[n];
    overlap[n] = fall[n] * hi;
  }
  for (int n = H; n < M; ++n) {
    const float lo = negScale * C[3 * H - 1 - n], hi = negScale * C[n - H];
    data[n] = rise[n] * lo + overlap[n];
    overlap[n] = fall[n] * hi;
  }
}

#ifdef __SSE2__

/* window_long_scalar four samples at a time, the same products and sums in each lane. H is
 * a multiple of four for every long size. */
void window_long_sse2(const float *C, const float *rise, const float *fall, float *overlap,
                      float *data, int M, float scale)
{
  const int H = M / 2;
  const __m128 sc = _mm_set1_ps(scale), nsc = _mm_set1_ps(-scale);
  // Loads four values with the highest address first, for the stretches of C that the unfolding
  // reads backwards.
  auto reversed = [](const float *p) {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
  };
  auto put = [&](int n, __m128 lo, __m128 hi) {
    // The old tail is loaded before the store that overwrites it.
    const __m128 o = _mm_loadu_ps(overlap + n);
    _mm_storeu_ps(data + n, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(rise + n), lo), o));
    _mm_storeu_ps(overlap + n, _mm_mul_ps(_mm_loadu_ps(fall + n), hi));
  };
  for (int n = 0; n < H; n += 4)
    put(n, _mm_mul_ps(sc, _mm_loadu_ps(C + n + H)), _mm_mul_ps(nsc, reversed(C + H - 4 - n)));
  for (int n = H; n < M; n += 4)
    put(n, _mm_mul_ps(nsc, reversed(C + 3 * H - 4 - n)), _mm_mul_ps(nsc, _mm_loadu_ps(C + n - H)));
}

__attribute__((target("avx"))) inline __m256 reversed_avx(const float *p)
{
  // The first permute reverses within each 128-bit lane and the second swaps the lanes; both are
  // needed to reverse all eight values.
  const __m256 v = _mm256_permute_ps(_mm256_loadu_ps(p), _MM_SHUFFLE(0, 1, 2, 3));
  return _mm256_permute2f128_ps(v, v, 0x01);
}

__attribute__((target("avx"))) inline void put_avx(const float *rise, const float *fall,
                                                   float *overlap, float *data, __m256 lo,
                                                   __m256 hi)
{
  const __m256 o = _mm256_loadu_ps(overlap);
  _mm256_storeu_ps(data, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(rise), lo), o));
  _mm256_storeu_ps(overlap, _mm256_mul_ps(_mm256_loadu_ps(fall), hi));
}

/* The same eight samples at a time (AVX, no FMA). H is a multiple of eight for every long
 * size; the tails only keep the loops right for any other. */
__attribute__((target("avx"))) void window_long_avx(const float *C, const float *rise,
                                                    const float *fall, float *overlap,
                                                    float *data, int M, float scale)
{
  const int H = M / 2;
  const __m256 sc = _mm256_set1_ps(scale), nsc = _mm256_set1_ps(-scale);
  int n = 0;
  for (; n + 8 <= H; n += 8)
    put_avx(rise + n, fall + n, overlap + n, data + n, _mm256_mul_ps(sc, _mm256_loadu_ps(C + n + H)),
            _mm256_mul_ps(nsc, reversed_avx(C + H - 8 - n)));
  for (; n < H; ++n) {
    const float lo = scale * C[n + H], hi = -scale * C[H - 1 - n];
    data[n] = rise[n] * lo + overlap[n];
    overlap[n] = fall[n] * hi;
  }
  for (; n + 8 <= M; n += 8)
    put_avx(rise + n, fall + n, overlap + n, data + n,
            _mm256_mul_ps(nsc, reversed_avx(C + 3 * H - 8 - n)),
            _mm256_mul_ps(nsc, _mm256_loadu_ps(C + n - H)));
  for (; n < M; ++n) {
    const float lo = -scale * C[3 * H - 1 - n], hi = -scale * C[n - H];
    data[n] = rise[n] * lo + overlap[n];
    overlap[n] = fall[n] * hi;
  }
}

#endif

/* filterbank_inverse at a level of filterbank_imdctAt. */
void inverse_at(FilterbankMemo &memo, AacldFilterbankChannel &ch, float *data, int w,
                int windowShape, int windowSequence, int audioObjectType, int level)
{
  const int L = kSizes[w] / 2;
  // Only object types other than 23 at the 2048 and 1920 sizes split into short blocks; everything
  // else takes one long transform, even when the sequence says eight short.
  if (windowSequence != EIGHT_SHORT_SEQUENCE || audioObjectType == 23 || w >= 2) {
    filterbank_selectWindows(memo, w, ch.prevShape, windowShape, windowSequence, audioObjectType);
    const float scale = 2.0f / (float)kSizes[w];
    // The spectrum is transformed into C first, which leaves data free to receive the output
    // samples.
    float C[1024];
#ifdef __SSE2__
    if (level >= 1) {
      const bool avx = level >= 2 && have_avx();
      dct4_simd(data, C, w, avx);
      (avx ? window_long_avx : window_long_sse2)(C, memo.rise, memo.fall, ch.overlap, data, L,
                                                 scale);
      ch.prevShape = windowShape;
      return;
    }
#endif
    dct4_scalar(data, C, w);
    window_long_scalar(C, memo.rise, memo.fall, ch.overlap, data, L, scale);
    ch.prevShape = windowShape;
    return;
  }
  /* Eight short blocks placed at F + m Ls inside one long block. */
  const int ws = w == 0 ? 4 : 5, Ls = kSizes[ws] / 2, F = (L - Ls) / 2;
  // Zeroed because short blocks are added into it and the stretches before F and after the last
  // block must stay silent. For w = 1, F is 420 and the blocks cover 420..1499 of 1920.
  float block[2048] = {};
  float ys[256];
  for (int m = 0; m < 8; ++m) {
    // Only the first short block overlaps the previous frame, so only it rises with the previous
    // shape; the other seven meet blocks of the current shape.
    const float *rise = rising_half(ws, m == 0 ? ch.prevShape : windowShape, audioObjectType);
    const float *fall = rising_half(ws, windowShape, audioObjectType);
    // The spectrum is eight runs of Ls coefficients, one after another. data is read here for each
    // block, so the output can be written only after this loop.
    filterbank_imdctAt(data + m * Ls, ys, 2 * Ls, level);
    float *dst = block + F + m * Ls;
    for (int n = 0; n < Ls; ++n) {
      dst[n] += rise[n] * ys[n];
      dst[Ls + n] += fall[Ls - 1 - n] * ys[Ls + n];
    }
  }
  // The first L samples complete the frame with the stored tail, and the second L become the tail
  // for the next call.
  for (int n = 0; n < L; ++n) {
    data[n] = block[n] + ch.overlap[n];
    ch.overlap[n] = block[L + n];
  }
  ch.prevShape = windowShape;
}

} // namespace

// Runs at the top level, so it uses AVX where the CPU has it and SSE2 otherwise. data holds L
// coefficients on entry and L samples on return.
void filterbank_inverse(FilterbankMemo &memo, AacldFilterbankChannel &ch, float *data,
                        int windowLengthIndex, int windowShape, int windowSequence,
                        int audioObjectType)
{
  inverse_at(memo, ch, data, windowLengthIndex, windowShape, windowSequence, audioObjectType, 2);
}

void filterbank_inverseAt(FilterbankMemo &memo, AacldFilterbankChannel &ch, float *data,
                          int windowLengthIndex, int windowShape, int windowSequence,
                          int audioObjectType, int level)
{
  inverse_at(memo, ch, data, windowLengthIndex, windowShape, windowSequence, audioObjectType,
             level);
}

bool filterbank_forward(FilterbankMemo &memo, AacldAnalysisChannel &ch, float *data,
                        int windowLengthIndex, int windowShape, int windowSequence,
                        int audioObjectType, int mode)
{
  const int w = windowLengthIndex;
  // Refuses before touching the channel, the memo or data, so a false return leaves them as they
  // were.
  if (mode == 1 && !(audioObjectType == 23 && w == 3)) {
    printf("ERROR: Filterbank mode 1 (LTP) only supported for AAC-LD, 960 smpl frame\n");
    return false;
  }
  const int N = kSizes[w], L = N / 2;
  float z[2048];
  filterbank_selectWindows(memo, w, ch.prevShape, windowShape, windowSequence, audioObjectType);
  const float *rise = memo.rise, *fall = memo.fall;
  // In mode 0 data brings L new samples and the first half comes from the channel. In mode 1 data
  // itself must hold the full 2L samples, and ch.kept is neither read nor changed.
  const float *first = mode == 0 ? ch.kept : data;
  const float *second = mode == 0 ? data : data + L;
  for (int n = 0; n < L; ++n) {
    z[n] = rise[n] * first[n];
    z[L + n] = fall[n] * second[n];
  }
  // Has to come after the windowing, which still reads the old kept block, and before the MDCT,
  // which overwrites data with L coefficients.
  if (mode == 0)
    memcpy(ch.kept, data, sizeof(float) * L);
  filterbank_mdct(z, data, N);
  ch.prevShape = windowShape;
  return true;
}

// Hands out the tail that no further block will complete, L samples already windowed and scaled,
// then clears it so that it cannot be added again. The previous window shape is left in place.
void filterbank_flush(AacldFilterbankChannel &ch, float *out, int windowLengthIndex)
{
  const int L = kSizes[windowLengthIndex] / 2;
  memcpy(out, ch.overlap, sizeof(float) * L);
  memset(ch.overlap, 0, sizeof(ch.overlap));
}

// With shape 0 and an empty overlap, the first block after a reset rises along the sine slope and
// is added to silence.
void filterbank_resetChannel(AacldFilterbankChannel &ch)
{
  ch.prevShape = 0;
  memset(ch.overlap, 0, sizeof(ch.overlap));
}

} // namespace aacld
