#include "aacld_math.h"

#include "fft.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <complex>
#include <type_traits>
#include <utility>
#include <mutex>
#include <vector>

namespace aacld
{

float aacldGainTable[kGainTableSize];
float aacldQuantGainTable[kGainTableSize];
float aacldPow43Table[kPow43TableSize];

namespace
{

using cfloat = std::complex<float>;

/* Complex twiddle tables by log2 of the size (16 .. 1024 points). */
std::vector<float> twiddles[11];
/* Post-twiddle tables of the real FFTs of 256, 1024 and 2048 samples. */
std::vector<float> post256, post1024, post2048;

[[noreturn]] void invalid_length(const char *fn, int n)
{
  fprintf(stderr, "fftSPxSP1024: %s: invalid length %d\n", fn, n);
  abort();
}

int log2_of(int n)
{
  int l = 0;
  while ((1 << l) < n)
    ++l;
  return (1 << l) == n ? l : -1;
}

void build_fft_tables()
{
  for (int n = 16; n <= 1024; n *= 2) {
    std::vector<float> &w = twiddles[log2_of(n)];
    w.resize(audiodsp::fft_twiddle_floats(n));
    audiodsp::fft_make_twiddles(n, w.data());
  }
  std::vector<float> *post[3] = {&post256, &post1024, &post2048};
  const int lens[3] = {256, 1024, 2048};
  for (int t = 0; t < 3; ++t) {
    const int L = lens[t];
    post[t]->resize(2 * (L / 4 + 1));
    for (int k = 0; k <= L / 4; ++k) {
      const double a = 2.0 * k * M_PI / L;
      (*post[t])[2 * k] = (float)cos(a);
      (*post[t])[2 * k + 1] = (float)-sin(a);
    }
  }
}

void build_power_tables()
{
  for (int i = 0; i < kGainTableSize; ++i) {
    aacldGainTable[i] = exp2f(0.25f * (float)(i - 100));
    aacldQuantGainTable[i] = exp2f(0.1875f * (float)(i - 156));
  }
  for (int i = 0; i < kPow43TableSize; ++i)
    aacldPow43Table[i] = (float)i * cbrtf((float)i);
}

const float *post_twiddles(int L)
{
  switch (L) {
  case 256:
    return post256.data();
  case 1024:
    return post1024.data();
  case 2048:
    return post2048.data();
  default:
    fprintf(stderr, "realFFT_getPostTwiddles: invalid length %d\n", L);
    abort();
  }
}

/* Order in which a twiddled radix-4 stage leaves the residues modulo 4 in its quarters. */
constexpr int kQuarterResidue[4] = {0, 2, 1, 3};

void dft4(cfloat *x)
{
  const cfloat s02 = x[0] + x[2], d02 = x[0] - x[2];
  const cfloat s13 = x[1] + x[3], d13 = x[1] - x[3];
  const cfloat jd13(-d13.imag(), d13.real());
  x[0] = s02 + s13;
  x[1] = d02 - jd13;
  x[2] = s02 - s13;
  x[3] = d02 + jd13;
}

/* Where frequency k of the N1-point DFT below lands in its block. */
template <int N1> constexpr std::array<int, N1> sub_dft_positions()
{
  std::array<int, N1> pos_of{};
  if constexpr (N1 == 4) {
    for (int k = 0; k < 4; ++k)
      pos_of[k] = k;
  } else if constexpr (N1 == 16) {
    for (int g = 0; g < 4; ++g)
      for (int m = 0; m < 4; ++m)
        pos_of[4 * m + kQuarterResidue[g]] = 4 * g + m;
  } else {
    for (int q = 0; q < 4; ++q)
      for (int q2 = 0; q2 < 4; ++q2)
        for (int t = 0; t < 2; ++t)
          pos_of[16 * t + 4 * kQuarterResidue[q2] + kQuarterResidue[q]] = 8 * q + 2 * q2 + t;
  }
  return pos_of;
}

/* N1-point DFT of one block in place, frequencies at sub_dft_positions. */
template <int N1> void sub_dft(cfloat *x)
{
  if constexpr (N1 == 4) {
    dft4(x);
  } else if constexpr (N1 == 16) {
    audiodsp::dsp_sp_fft_radix4(16, reinterpret_cast<float *>(x), twiddles[4].data(), nullptr,
                                nullptr, 16, 0, 16);
    for (int g = 0; g < 4; ++g)
      dft4(x + 4 * g);
  } else {
    static_assert(N1 == 32);
    audiodsp::dsp_sp_fft_radix4(32, reinterpret_cast<float *>(x), twiddles[5].data(), nullptr,
                                nullptr, 5, 0, 32);
    for (int p = 0; p < 16; ++p) {
      const cfloat a = x[2 * p], b = x[2 * p + 1];
      x[2 * p] = a + b;
      x[2 * p + 1] = a - b;
    }
  }
}

/* 15-point DFT as 5 x 3 prime factors. */
void dft15(cfloat *s)
{
  constexpr float c1 = 0.309016994f, c2 = -0.809016994f;
  constexpr float s1 = 0.951056516f, s2 = 0.587785252f;
  constexpr float h = 0.866025404f;
  cfloat f[3][5];
  for (int b = 0; b < 3; ++b) {
    cfloat x[5];
    for (int a = 0; a < 5; ++a)
      x[a] = s[(3 * a + 5 * b) % 15];
    const cfloat t1 = x[1] + x[4], t2 = x[2] + x[3], t3 = x[1] - x[4], t4 = x[2] - x[3];
    const cfloat r1 = x[0] + c1 * t1 + c2 * t2, r2 = x[0] + c2 * t1 + c1 * t2;
    const cfloat i1 = s1 * t3 + s2 * t4, i2 = s2 * t3 - s1 * t4;
    const cfloat ji1(-i1.imag(), i1.real()), ji2(-i2.imag(), i2.real());
    f[b][0] = x[0] + t1 + t2;
    f[b][1] = r1 - ji1;
    f[b][4] = r1 + ji1;
    f[b][2] = r2 - ji2;
    f[b][3] = r2 + ji2;
  }
  cfloat g[3][5];
  for (int k5 = 0; k5 < 5; ++k5) {
    const cfloat x0 = f[0][k5], x1 = f[1][k5], x2 = f[2][k5];
    const cfloat m = x0 - 0.5f * (x1 + x2);
    const cfloat d = h * (x1 - x2);
    const cfloat jd(-d.imag(), d.real());
    g[0][k5] = x0 + x1 + x2;
    g[1][k5] = m - jd;
    g[2][k5] = m + jd;
  }
  for (int k = 0; k < 15; ++k)
    s[k] = g[k % 3][k % 5];
}

/* An in-place permutation of N complex values as closed cycle lists and pair exchanges, found
 * at compile time from where each position's new value comes from. */
template <typename Index, int N> struct Permutation {
  Index cycles[N + N / 3] = {}; // a cycle of L >= 3 positions takes L + 1 entries
  Index lengths[N / 3] = {};
  Index pairs[N] = {};
  int cycleCount = 0, pairCount = 0;
};

template <typename Index, int N, typename Source>
constexpr Permutation<Index, N> make_permutation(Source source)
{
  Permutation<Index, N> p;
  int dest[N] = {};
  for (int d = 0; d < N; ++d)
    dest[source(d)] = d;
  bool seen[N] = {};
  int used = 0;
  for (int s = 0; s < N; ++s) {
    if (seen[s] || dest[s] == s)
      continue;
    int length = 1;
    for (int d = dest[s]; d != s; d = dest[d])
      ++length;
    if (length == 2) {
      p.pairs[2 * p.pairCount] = (Index)s;
      p.pairs[2 * p.pairCount + 1] = (Index)dest[s];
      ++p.pairCount;
    } else {
      p.lengths[p.cycleCount++] = (Index)(length + 1);
      p.cycles[used++] = (Index)s;
      for (int d = dest[s]; d != s; d = dest[d])
        p.cycles[used++] = (Index)d;
      p.cycles[used++] = (Index)s;
    }
    for (int d = dest[s]; !seen[d]; d = dest[d])
      seen[d] = true;
  }
  return p;
}

/* The three data movements of the prime-factor FFT of 15 * N1 points. */
template <int N1> struct PfaPermutations {
  static constexpr int N = 15 * N1;
  using Index = std::conditional_t<(N <= 256), uint8_t, uint16_t>;
  static constexpr std::array<int, N1> pos_of = sub_dft_positions<N1>();
  /* Block v of N1 points holds input samples (15 u + N1 v) mod N. */
  static constexpr Permutation<Index, N> input =
      make_permutation<Index, N>([](int d) { return (15 * (d % N1) + N1 * (d / N1)) % N; });
  /* Set k1 of 15 points holds frequency k1 of every block. */
  static constexpr Permutation<Index, N> sets =
      make_permutation<Index, N>([](int d) { return N1 * (d % 15) + pos_of[d / 15]; });
  /* Natural order from the 15-point results. */
  static constexpr Permutation<Index, N> output =
      make_permutation<Index, N>([](int d) { return 15 * (d % N1) + d % 15; });
};

template <typename Index, int N> void permute(float *data, const Permutation<Index, N> &p)
{
  if constexpr (sizeof(Index) == 1) {
    mathfun_permute_cycles8(data, p.cycles, p.lengths, p.cycleCount);
    mathfun_swap_pairs8(data, p.pairs, p.pairCount);
  } else {
    mathfun_permute_cycles16(data, p.cycles, p.lengths, p.cycleCount);
    mathfun_swap_pairs16(data, p.pairs, p.pairCount);
  }
}

/* Prime-factor FFT of 15 * N1 points in place: no twiddles between the coprime factors. */
template <int N1> void pfa(float *data)
{
  using P = PfaPermutations<N1>;
  cfloat *x = reinterpret_cast<cfloat *>(data);
  permute(data, P::input);
  for (int v = 0; v < 15; ++v)
    sub_dft<N1>(x + N1 * v);
  permute(data, P::sets);
  for (int k1 = 0; k1 < N1; ++k1)
    dft15(x + 15 * k1);
  permute(data, P::output);
}

template <typename Index>
void permute_cycles(float *data, const Index *indices, const Index *lengths, int count)
{
  cfloat *x = reinterpret_cast<cfloat *>(data);
  for (int c = 0; c < count; ++c) {
    const int L = lengths[c];
    if (L > 1) {
      cfloat carry = x[indices[0]];
      for (int i = 1; i < L; ++i) {
        const cfloat next = x[indices[i]];
        x[indices[i]] = carry;
        carry = next;
      }
    }
    indices += L;
  }
}

template <typename Index> void swap_pairs(float *data, const Index *pairs, int count)
{
  cfloat *x = reinterpret_cast<cfloat *>(data);
  for (int i = 0; i < count; ++i)
    std::swap(x[pairs[2 * i]], x[pairs[2 * i + 1]]);
}

} // namespace

void fft_initTables()
{
  static std::once_flag once;
  std::call_once(once, build_fft_tables);
}

void aacld_init_power_tables()
{
  static std::once_flag once;
  std::call_once(once, build_power_tables);
}

void fft_processC(float *in, float *out, int n)
{
  int limit;
  switch (n) {
  case 64:
  case 256:
  case 1024:
    limit = 4;
    break;
  case 128:
  case 512:
    limit = 2;
    break;
  default:
    invalid_length("fft_processC", n);
  }
  audiodsp::dsp_sp_fft_radix4(n, in, twiddles[log2_of(n)].data(), out, audiodsp::fftBitReverse6,
                              limit, 0, n);
}

const float *realFft_getTwiddles(int L)
{
  switch (L) {
  case 256:
    return twiddles[7].data();
  case 1024:
    return twiddles[9].data();
  case 2048:
    return twiddles[10].data();
  default:
    invalid_length("realFft_getTwiddles", L);
  }
}

void realFft_processC(float *buffer, const float *tw, int L)
{
  int limit;
  switch (L) {
  case 2048:
    limit = 4;
    break;
  case 1024:
  case 256:
    limit = 2;
    break;
  default:
    fprintf(stderr, "realFft_processC: invalid length %d\n", L);
    post_twiddles(L);
    abort();
  }
  const int n = L / 2;
  float *z = buffer + L;
  audiodsp::dsp_sp_fft_radix4(n, buffer, tw, z, audiodsp::fftBitReverse6, limit, 0, n);
  const float *pt = post_twiddles(L);
  buffer[0] = z[0] + pt[0] * z[1];
  buffer[1] = pt[1] * z[1];
  for (int k = 1; k < L / 4; ++k) {
    const float f = pt[2 * k], g = pt[2 * k + 1];
    const float b = z[2 * k], c = z[2 * k + 1];
    const float d = z[2 * (n - k)], e = z[2 * (n - k) + 1];
    const float h = g * (b - d) + f * (c + e);
    const float t = f * (b - d) - g * (c + e);
    buffer[2 * k] = 0.5f * (b + d + h);
    buffer[2 * k + 1] = 0.5f * (c - e - t);
    buffer[2 * (n - k)] = 0.5f * (b + d - h);
    buffer[2 * (n - k) + 1] = 0.5f * (-(c - e) - t);
  }
  const int q = L / 4;
  buffer[2 * q] = z[2 * q] + pt[2 * q] * z[2 * q + 1];
  buffer[2 * q + 1] = pt[2 * q + 1] * z[2 * q + 1];
}

void *mathfun_memalign(size_t size, size_t alignment)
{
  /* aligned_alloc takes only whole multiples of the alignment. */
  return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void *mathfun_memalign_zero(size_t size, size_t alignment)
{
  void *p = mathfun_memalign(size, alignment);
  if (p)
    memset(p, 0, size);
  return p;
}

void mathfun_permute_cycles8(float *data, const uint8_t *indices, const uint8_t *lengths, int count)
{
  permute_cycles(data, indices, lengths, count);
}

void mathfun_permute_cycles16(float *data, const uint16_t *indices, const uint16_t *lengths,
                              int count)
{
  permute_cycles(data, indices, lengths, count);
}

void mathfun_swap_pairs8(float *data, const uint8_t *pairs, int count)
{
  swap_pairs(data, pairs, count);
}

void mathfun_swap_pairs16(float *data, const uint16_t *pairs, int count)
{
  swap_pairs(data, pairs, count);
}

void mathfun_fft60(float *data)
{
  pfa<4>(data);
}
void mathfun_fft240(float *data)
{
  pfa<16>(data);
}
void mathfun_fft480(float *data)
{
  pfa<32>(data);
}

} // namespace aacld
