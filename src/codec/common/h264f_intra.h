// Intra prediction with reconstruction: prediction plus residual, clipped, into the picture.
#pragma once

#include <cstdint>

// left: the 4 samples left of rows 0..3; above: the sample above column 0 (above[-1] is
// the above-left sample, above[4..7] the above-right ones) or null. Returns 0 when the
// mode needs a neighbour that is not available (the block is then predicted as DC).
int h264f_intra_pred_4x4(int mode, uint8_t *dst, int stride, const uint8_t *left,
                         const uint8_t *above, int left_avail, int above_avail,
                         int above_left_avail, int above_right_avail, const int16_t *residual);
// residual: 16 blocks of 16 values, block k at columns 4 (k % 4), rows 4 (k / 4).
int h264f_intra_pred_16x16(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                           int above_left_avail, const int16_t *residual);
// residual: 4 blocks of 16 values, block k at columns 4 (k % 2), rows 4 (k / 2).
int h264f_intra_pred_chroma(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                            int above_left_avail, const int16_t *residual);
// Their SSE2 forms (the two above follow h264f_use_simd): the residual added to each
// predicted row before it is stored; the bytes of prediction then h264f_add_residual_blocks_c.
int h264f_intra_pred_16x16_sse2(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                                int above_left_avail, const int16_t *residual);
int h264f_intra_pred_chroma_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                 int above_avail, int above_left_avail, const int16_t *residual);
// The prediction alone, written into dst (the caller adds the residual block by block).
int h264f_intra_predict_4x4(int mode, uint8_t *dst, int stride, const uint8_t *left,
                            const uint8_t *above, int left_avail, int above_avail,
                            int above_left_avail, int above_right_avail);
int h264f_intra_predict_16x16(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                              int above_left_avail);
// Its scalar and SSE2 forms (the one above follows h264f_use_simd); same bytes.
int h264f_intra_predict_16x16_c(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                                int above_left_avail);
int h264f_intra_predict_16x16_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                   int above_avail, int above_left_avail);
int h264f_intra_predict_chroma(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                               int above_left_avail);
// Its scalar and SSE2 forms (the one above follows h264f_use_simd); same bytes.
int h264f_intra_predict_chroma_c(int mode, uint8_t *dst, int stride, int left_avail,
                                 int above_avail, int above_left_avail);
int h264f_intra_predict_chroma_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                    int above_avail, int above_left_avail);
// Residual added to the samples at dst, clipped to 0..255: n x n blocks of 4x4 (n is 1, 2
// or 4), residual holding n * n blocks of 16 values, block k at columns 4 (k % n), rows
// 4 (k / n). The scalar and SSE2 forms give the same bytes; the first follows h264f_use_simd.
void h264f_add_residual_blocks(uint8_t *dst, int stride, const int16_t *residual, int n);
void h264f_add_residual_blocks_c(uint8_t *dst, int stride, const int16_t *residual, int n);
void h264f_add_residual_blocks_sse2(uint8_t *dst, int stride, const int16_t *residual, int n);
