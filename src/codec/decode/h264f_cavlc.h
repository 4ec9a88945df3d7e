// CAVLC residual blocks. Each returns TotalCoeff, or -1 for a code word no valid stream
// holds (the caller then abandons the slice).
#pragma once

#include "h264f_bitreader.h"

#include <cstdint>

// 16 coefficients in scan order.
int h264f_residual_luma4x4(h264f_bitreader *br, int16_t *out, int nc);
// Scan positions 1..15; position 0 is left as it is.
int h264f_residual_i16_ac(h264f_bitreader *br, int16_t *out, int nc);
int h264f_residual_chroma_ac(h264f_bitreader *br, int16_t *out, int nc);
// 16 values in raster order of the 4x4 DC matrix.
int h264f_residual_i16_dc(h264f_bitreader *br, int16_t *out, int nc);
// 4 values c0..c3.
int h264f_residual_chroma_dc(h264f_bitreader *br, int16_t *out);

// Code tables of the standard, exposed for the table tests: length and value of the
// coeff_token code for column (0: nC < 2, 1: nC < 4, 2: nC < 8, 3: nC >= 8) at 4 * TotalCoeff +
// TrailingOnes; chroma DC at the same index.
extern const uint8_t h264f_coeff_token_len[4][68];
extern const uint8_t h264f_coeff_token_code[4][68];
extern const uint8_t h264f_chroma_dc_token_len[20];
extern const uint8_t h264f_chroma_dc_token_code[20];
extern const uint8_t h264f_total_zeros_len[15][16];
extern const uint8_t h264f_total_zeros_code[15][16];
extern const uint8_t h264f_run_before_len[7][15];
extern const uint8_t h264f_run_before_code[7][15];
