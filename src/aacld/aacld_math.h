/* Transforms and power tables of the AAC-LD core: complex FFTs of 64 to 1024 points through
 * the audio engine's radix-4 kernel, real FFTs of 256, 1024 and 2048 samples, prime-factor FFTs
 * of 60, 240 and 480 points, and the gain and 4/3-power tables of the quantisers.
 * All transforms compute the unscaled forward DFT in natural order; complex data are
 * interleaved floats. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace aacld
{

constexpr int kGainTableSize = 257;
constexpr int kPow43TableSize = 8192;

/* 2^(0.25 (i - 100)), entry 100 = 1.0. */
extern float aacldGainTable[kGainTableSize];
/* 2^(0.1875 (i - 156)), entry 156 = 1.0. */
extern float aacldQuantGainTable[kGainTableSize];
/* i^(4/3). */
extern float aacldPow43Table[kPow43TableSize];

/* Builds the FFT tables once per process; thread-safe. */
void fft_initTables();
/* Builds the power tables once per process; thread-safe. */
void aacld_init_power_tables();

/* Complex FFT of @n = 64, 128, 256, 512 or 1024 points from @in (destroyed) into @out.
 * Any other length is a programming error and stops the process. */
void fft_processC(float *in, float *out, int n);

/* Complex-FFT twiddle table serving a real FFT of @L = 256, 1024 or 2048 samples. */
const float *realFft_getTwiddles(int L);
/* Real FFT of @L samples: @buffer holds the samples followed by @L floats of work space; on
 * return its first @L floats hold bins 0 .. L/2 - 1 (imaginary part of bin 0 is 0; the
 * Nyquist bin is not kept). */
void realFft_processC(float *buffer, const float *twiddles, int L);

/* @size bytes at @alignment (a power of two), zero-filled by the second form; null when the
 * allocation fails. Released with free(). */
void *mathfun_memalign(size_t size, size_t alignment);
void *mathfun_memalign_zero(size_t size, size_t alignment);

/* In-place moves of complex values (index i is floats 2i, 2i + 1). For each of @count cycles,
 * their index lists one after the other with the list lengths in @lengths: the value at each
 * index moves to the next index of the list and the value at the last index is dropped, so a
 * list that ends with its first index again rotates the cycle. */
void mathfun_permute_cycles8(float *data, const uint8_t *indices, const uint8_t *lengths,
                             int count);
void mathfun_permute_cycles16(float *data, const uint16_t *indices, const uint16_t *lengths,
                              int count);
/* Exchanges the values of each of @count index pairs, in order. */
void mathfun_swap_pairs8(float *data, const uint8_t *pairs, int count);
void mathfun_swap_pairs16(float *data, const uint16_t *pairs, int count);

/* In-place complex FFTs of 60, 240 and 480 points. */
void mathfun_fft60(float *data);
void mathfun_fft240(float *data);
void mathfun_fft480(float *data);

} // namespace aacld
