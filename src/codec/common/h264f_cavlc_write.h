// CAVLC residual block writer (residual_block_cavlc).
#pragma once

#include "h264f_bitwriter.h"

#include <cstdint>

// Largest level magnitude a Baseline stream can carry in a block whose other levels are
// no obstacle: the escape with level_prefix 15 and suffixLength 0.
constexpr int H264F_CAVLC_MAX_LEVEL = 2063;

// count levels in scan order (level[i] non-zero, run[i] zeros before it since the previous
// listed level or the block start); nc -1 selects the chroma DC tables. max_coeff: 16,
// 15 or 4. Returns the bits written. Levels beyond the escape range are clamped to it.
int h264f_cavlc_write_block(H264fBitWriter *bw, int nc, int max_coeff, int count,
                            const int32_t *level, const uint8_t *run);
// The nC of a block from its neighbours' total_coeff.
inline int h264f_cavlc_nc(int na, bool has_a, int nb, bool has_b)
{
  if (has_a && has_b)
    return (na + nb + 1) >> 1;
  if (has_a)
    return na;
  if (has_b)
    return nb;
  return 0;
}
