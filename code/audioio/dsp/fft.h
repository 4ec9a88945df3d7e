/* Single-precision complex FFT kernel, the filter banks' 384-point and 768-point real
 * transforms, and the autocorrelation the packet-loss concealment and the codecs share. */
#pragma once

#include <stddef.h>

namespace audiodsp
{

/* Entry i is the 6-bit bit reversal of i. */
extern const unsigned char fftBitReverse6[64];

/* Floats in the twiddle table of an @n-point transform (six per entry). */
size_t fft_twiddle_floats(int n);
/* Fills @w (fft_twiddle_floats(@n) floats): for j = 1, 4, 16, ... while j <= n/4 and
 * i = 0, j, 2j, ... below n/4, the six floats cos/sin of 2*pi*i/n, twice and three times it. */
void fft_make_twiddles(int n, float *w);

/* Forward complex DFT, unscaled, natural order. @x holds @n interleaved complex values and is
 * destroyed; @w is the twiddle table of size @n; @y receives the result. @n_min picks the last
 * stage: 4 when @n is a power of 4, 2 otherwise. @n_min equal to @n runs one twiddled stage in
 * place and returns; @n_min above 4 and below @n runs the twiddled stages only (sub-sizes above
 * @n_min) and returns; neither touches @y. @offset and @n_max place this call's output inside a
 * larger transform (0 and @n for a whole one). */
void dsp_sp_fft_radix4(int n, float *x, const float *w, float *y, const unsigned char *brev,
                       int n_min, int offset, int n_max);
/* The same at a chosen level: 0 plain C, 1 SSE2, 2 AVX where the processor has it (what the
 * above runs). Every level gives the same bits. */
void dsp_sp_fft_radix4_level(int level, int n, float *x, const float *w, float *y,
                             const unsigned char *brev, int n_min, int offset, int n_max);

/* r[k - m0] = sum over n = n0 + k .. N-1 of x[n] x[n-k], for k = m0 .. M-1. N and n0 even,
 * M and m0 multiples of 4 take the fast path; other arguments are logged and still served. */
void mathfun_autocorrelation(const float *x, int n0, int N, int m0, int M, float *r);

/* Builds the shared transform tables of the filter banks once per process; thread-safe. */
void fft_tables_init();

/* 384-point forward complex DFT of @data (768 floats, interleaved) in place; @scratch holds
 * 768 floats. */
void fft384_forward(float *data, float *scratch);

/* Real DFT of 768 samples in place: bins 0..383 as interleaved complex values, the imaginary
 * part of bin 0 being 0 (the Nyquist value is not kept). */
void realfft768_forward(float *buffer, float *scratch);
/* Inverse of the above without the 1/768 factor: bins 0..383 (imaginary part of bin 0
 * ignored) plus @nyquist as bin 384, Hermitian-extended, give 768 real samples in place. */
void realfft768_inverse(float *buffer, float *scratch, float nyquist);

} // namespace audiodsp
