#include "fft.h"

#include <string.h>

#include <gtest/gtest.h>

#include "dsp_test_support.h"

using namespace audiodsp;
using dsptest::cd;

namespace
{

const bool ftz = dsptest::enable_ftz_daz();

std::vector<cd> to_complex(const std::vector<float> &v)
{
  std::vector<cd> c(v.size() / 2);
  for (size_t i = 0; i < c.size(); ++i)
    c[i] = cd(v[2 * i], v[2 * i + 1]);
  return c;
}

int bit_reverse(int v, int bits)
{
  int r = 0;
  for (int b = 0; b < bits; ++b)
    r |= ((v >> b) & 1) << (bits - 1 - b);
  return r;
}

std::vector<float> run_kernel(int n, std::vector<float> x)
{
  std::vector<float> w(fft_twiddle_floats(n));
  fft_make_twiddles(n, w.data());
  std::vector<float> y(2 * n, 12345.0f);
  const bool power_of_4 = (__builtin_ctz(n) % 2) == 0;
  dsp_sp_fft_radix4(n, x.data(), w.data(), y.data(), fftBitReverse6, power_of_4 ? 4 : 2, 0, n);
  return y;
}

TEST(FftTest, KernelMatchesDirectDft)
{
  for (int n = 16; n <= 1024; n *= 2) {
    const std::vector<float> x = dsptest::random_floats(2 * n, n);
    const auto want = dsptest::direct_dft(to_complex(x));
    EXPECT_LE(dsptest::error_over_rms(to_complex(run_kernel(n, x)), want), 1e-5) << "n " << n;
  }
}

TEST(FftTest, ImpulseAndSingleExponential)
{
  for (int n : {16, 32, 64, 128, 256, 512, 1024}) {
    std::vector<float> x(2 * n, 0.0f);
    x[0] = 1.0f;
    const std::vector<float> y = run_kernel(n, x);
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(y[2 * k], 1.0f, 1e-6) << "n " << n << " bin " << k;
      ASSERT_NEAR(y[2 * k + 1], 0.0f, 1e-6);
    }
    const int bin = n / 4 + 3;
    for (int m = 0; m < n; ++m) {
      const double a = 2.0 * M_PI * bin * m / n;
      x[2 * m] = (float)cos(a);
      x[2 * m + 1] = (float)sin(a);
    }
    const std::vector<float> z = run_kernel(n, x);
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(z[2 * k], k == bin ? n : 0.0, 2e-4 * n) << "n " << n << " bin " << k;
      ASSERT_NEAR(z[2 * k + 1], 0.0, 2e-4 * n);
    }
  }
}

/* The codecs' 240- and 480-point transforms run only the twiddled stages of a 16- and a
 * 32-point transform and finish with their own 4- and 2-point DFTs; the result is then the
 * transform in bit-reversed order. */
TEST(FftTest, TwiddledStagesOnlyForms)
{
  struct Form {
    int n, n_min, last;
  };
  for (const Form f : {Form{16, 16, 4}, Form{32, 5, 2}}) {
    const std::vector<float> input = dsptest::random_floats(2 * f.n, 7 + f.n);
    std::vector<float> w(fft_twiddle_floats(f.n));
    fft_make_twiddles(f.n, w.data());
    std::vector<float> x = input;
    dsp_sp_fft_radix4(f.n, x.data(), w.data(), nullptr, nullptr, f.n_min, 0, f.n);
    std::vector<cd> stored = to_complex(x);
    for (int g = 0; g < f.n; g += f.last) {
      std::vector<cd> group(stored.begin() + g, stored.begin() + g + f.last);
      const auto dft = dsptest::direct_dft(group);
      for (int m = 0; m < f.last; ++m)
        stored[g + bit_reverse(m, f.last == 4 ? 2 : 1)] = dft[m];
    }
    const int bits = __builtin_ctz(f.n);
    std::vector<cd> natural(f.n);
    for (int i = 0; i < f.n; ++i)
      natural[bit_reverse(i, bits)] = stored[i];
    EXPECT_LE(dsptest::error_over_rms(natural, dsptest::direct_dft(to_complex(input))), 1e-5)
        << "n " << f.n;
  }
}

/* The SIMD kernel against its plain twin: the same bits for every size and form, whole
 * transforms (to the output array) and the twiddled-stages-only ones (in place). */
TEST(FftTest, SimdKernelMatchesScalarBitForBit)
{
  struct Form {
    int n, n_min, offset = 0, n_max = 0; // n_max 0: n
  };
  std::vector<Form> forms = {{16, 16}, {32, 5}};
  for (int n = 16; n <= 1024; n *= 2)
    forms.push_back({n, (__builtin_ctz(n) % 2) == 0 ? 4 : 2});
  /* Part of a larger transform: its groups land among the larger one's places. */
  forms.push_back({32, 2, 32, 128});
  forms.push_back({32, 2, 8, 128});
  forms.push_back({128, 2, 256, 512});
  for (Form f : forms) {
    if (!f.n_max)
      f.n_max = f.n;
    std::vector<float> w(fft_twiddle_floats(f.n));
    fft_make_twiddles(f.n, w.data());
    std::vector<float> x = dsptest::random_floats(2 * f.n, 31 + f.n);
    /* Large, tiny and signed-zero values too, where a reordered sum would show. */
    x[0] = 1e30f;
    x[3] = -0.0f;
    x[5] = 1e-30f;
    std::vector<float> xs = x, ys(2 * f.n_max, 7.0f);
    dsp_sp_fft_radix4_level(0, f.n, xs.data(), w.data(), ys.data(), fftBitReverse6, f.n_min,
                            f.offset, f.n_max);
    for (int level : {1, 2}) {
      std::vector<float> xv = x, yv(2 * f.n_max, 7.0f);
      dsp_sp_fft_radix4_level(level, f.n, xv.data(), w.data(), yv.data(), fftBitReverse6, f.n_min,
                              f.offset, f.n_max);
      /* A whole transform leaves @x as scratch; the stages-only forms leave their result there. */
      if (f.n_min > 4) {
        EXPECT_EQ(memcmp(xs.data(), xv.data(), sizeof(float) * x.size()), 0)
            << "n " << f.n << " level " << level;
      }
      EXPECT_EQ(memcmp(ys.data(), yv.data(), sizeof(float) * ys.size()), 0)
          << "n " << f.n << " offset " << f.offset << " level " << level;
    }
  }
}

TEST(FftTest, Fft384MatchesDirectDft)
{
  std::vector<float> x = dsptest::random_floats(768, 384);
  const auto want = dsptest::direct_dft(to_complex(x));
  std::vector<float> scratch(768);
  fft384_forward(x.data(), scratch.data());
  EXPECT_LE(dsptest::error_over_rms(to_complex(x), want), 1e-5);
}

TEST(FftTest, RealFft768ForwardAndInverse)
{
  const std::vector<float> u = dsptest::random_floats(768, 768);
  std::vector<cd> uc(u.begin(), u.end());
  const auto want = dsptest::direct_dft(uc);
  std::vector<float> buffer = u, scratch(768);
  realfft768_forward(buffer.data(), scratch.data());
  std::vector<cd> got = to_complex(buffer);
  std::vector<cd> want_half(want.begin(), want.begin() + 384);
  EXPECT_EQ(buffer[1], 0.0f);
  EXPECT_LE(dsptest::error_over_rms(got, want_half), 1e-5);

  /* Inverse of a Hermitian spectrum with a Nyquist value, against the direct sum. */
  const std::vector<float> spectrum = dsptest::random_floats(768, 99, 10.0f);
  const float nyquist = 3.5f;
  std::vector<cd> full(768);
  for (int k = 0; k < 384; ++k)
    full[k] = cd(spectrum[2 * k], k == 0 ? 0.0 : spectrum[2 * k + 1]);
  full[384] = nyquist;
  for (int k = 385; k < 768; ++k)
    full[k] = std::conj(full[768 - k]);
  const auto time = dsptest::direct_dft(full, +1);
  buffer = spectrum;
  buffer[1] = 1000.0f; /* ignored */
  realfft768_inverse(buffer.data(), scratch.data(), nyquist);
  std::vector<cd> got_time(buffer.begin(), buffer.end());
  EXPECT_LE(dsptest::error_over_rms(got_time, time), 1e-5);

  /* Forward then inverse multiplies by 768. */
  buffer = u;
  realfft768_forward(buffer.data(), scratch.data());
  realfft768_inverse(buffer.data(), scratch.data(), 0.0f);
  double nyq = 0;
  for (int n = 0; n < 768; ++n)
    nyq += (n & 1 ? -1.0 : 1.0) * u[n];
  for (int n = 0; n < 768; ++n) {
    const double expect = 768.0 * u[n] - nyq * (n & 1 ? -1.0 : 1.0);
    ASSERT_NEAR(buffer[n], expect, 1e-3) << n;
  }
}

TEST(FftTest, Autocorrelation)
{
  const std::vector<float> ones(8, 1.0f);
  float r[4];
  mathfun_autocorrelation(ones.data(), 0, 8, 0, 4, r);
  EXPECT_EQ(r[0], 8.0f);
  EXPECT_EQ(r[1], 7.0f);
  EXPECT_EQ(r[2], 6.0f);
  EXPECT_EQ(r[3], 5.0f);

  /* The concealment's calls: 8 kHz pitch search, a lag window, the order-2 predictor; and a
   * call off the fast path, which is still served. */
  const std::vector<float> x = dsptest::random_floats(480, 5);
  struct Call {
    int n0, N, m0, M;
  };
  for (const Call c : {Call{0, 192, 0, 192}, Call{0, 480, 40, 120}, Call{0, 480, 0, 4},
                       Call{2, 100, 8, 16}, Call{0, 31, 0, 6}}) {
    std::vector<float> got(c.M - c.m0);
    mathfun_autocorrelation(x.data(), c.n0, c.N, c.m0, c.M, got.data());
    for (int k = c.m0; k < c.M; ++k) {
      double want = 0;
      for (int n = c.n0 + k; n < c.N; ++n)
        want += (double)x[n] * x[n - k];
      ASSERT_NEAR(got[k - c.m0], want, 1e-4) << "lag " << k << " N " << c.N;
    }
  }
}

} // namespace
