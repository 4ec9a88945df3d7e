/* Inverse quantisation: q becomes sign(q) |q|^(4/3) 2^((sf - 100) / 4). */
#pragma once

#include <stdint.h>

namespace aacld
{

/* @exps holds e = 100 - sf per band, within -155 .. 100; @groupToBand names the band of each
 * group of four lines. @out must hold @n rounded up to a multiple of 4 floats. */
void aacld_inverseQuantise(const int16_t *q, float *out, const uint8_t *groupToBand,
                           const int16_t *exps, int n);
/* The same for the @n lines of one band of exponent @e. */
void aacld_inverseQuantiseBand(const int16_t *q, float *out, int e, int n);
/* The same at a chosen level: 0 plain, 1 SSE2, 2 AVX2 where the processor has it (what
 * aacld_inverseQuantiseBand runs). Every level gives the same bits. */
void aacld_inverseQuantiseBandAt(const int16_t *q, float *out, int e, int n, int level);
/* The bands 0 .. @bands - 1 of one window whose lines follow one another: band b's lines
 * from @offsets[b] of @q to the same place of @out, its exponent @exps[b]. */
void aacld_inverseQuantiseWindow(const int16_t *q, float *out, const int16_t *exps,
                                 const uint16_t *offsets, int bands);
/* The same at a level of aacld_inverseQuantiseBandAt. */
void aacld_inverseQuantiseWindowAt(const int16_t *q, float *out, const int16_t *exps,
                                   const uint16_t *offsets, int bands, int level);
/* The plain form of the band dequantiser, which the vector forms must match bit for bit. */
void aacld_inverseQuantiseBandScalar(const int16_t *q, float *out, int e, int n);

} // namespace aacld
