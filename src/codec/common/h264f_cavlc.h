// CAVLC residual blocks. Each returns TotalCoeff, or -1 for a code word no valid stream
// holds (the caller then abandons the slice).
#pragma once

#include "h264f_bitreader.h"
#include "h264f_cavlc_tables.h"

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

// The same blocks dequantised on the way into raster order: each coded coefficient c at
// raster position r becomes c * scale[r] clamped to 16 bits, the others 0. The AC form
// leaves raster[0] (the DC) as it is. A block without coefficients (result 0) leaves
// raster as it is.
int h264f_residual_luma4x4_dq(h264f_bitreader *br, int16_t *raster, int nc, const int16_t *scale);
int h264f_residual_ac_dq(h264f_bitreader *br, int16_t *raster, int nc, const int16_t *scale);
