// Motion-compensation interpolation: luma quarter samples, chroma eighth samples.
#pragma once

#include <cstdint>

// Block kernels: src points at the integer sample of the block's top-left prediction
// sample; position = xFrac + 4 * yFrac; rows of dst are 16 bytes apart.
void h264f_luma_interp_16x16(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst);
void h264f_luma_interp_16x8(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst);
void h264f_luma_interp_8x16(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst);
void h264f_luma_interp_8x8(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst);

// Any block size, any destination pitch (the reference every kernel is checked against).
void h264f_luma_interp_c(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                         int32_t dst_stride, int w, int h);
// SSE2 twin for width 4 and multiples of 8.
void h264f_luma_interp_sse2(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                            int32_t dst_stride, int w, int h);
// SSSE3 twin (six-tap sums as multiply-adds of sample pairs with tap pairs) for widths
// that are multiples of 8 at fractional positions; other blocks go to the SSE2 or C form.
// Only on processors with SSSE3.
void h264f_luma_interp_ssse3(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                             int32_t dst_stride, int w, int h);
// The SSSE3 or SSE2 form where the width allows and SIMD is on, else the C form.
void h264f_luma_interp(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                       int32_t dst_stride, int w, int h);

// Chroma: Cb row in bytes 0..7 and Cr row in bytes 8..15 of each 16-byte destination row.
void h264f_chroma_interp_8x8(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst);
void h264f_chroma_interp_8x4(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst);
void h264f_chroma_interp_4x8(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst);
void h264f_chroma_interp_c(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                           uint8_t *dst, int32_t dst_stride, int w, int h);
// SSE2 twin for width 4 and multiples of 8.
void h264f_chroma_interp_sse2(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                              uint8_t *dst, int32_t dst_stride, int w, int h);
// SSSE3 twin (multiply-adds of sample pairs) for widths 4 and 8 and even heights; other
// blocks go to the SSE2 or C form. Only on processors with SSSE3.
void h264f_chroma_interp_ssse3(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                               uint8_t *dst, int32_t dst_stride, int w, int h);
void h264f_chroma_interp(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                         uint8_t *dst, int32_t dst_stride, int w, int h);

// Both chroma planes of one block: one vector, so one weight set-up and one pass for the two.
// Source and destination offsets and pitches are the same in both planes.
void h264f_chroma_interp_pair_c(int32_t x_frac, int32_t y_frac, int32_t stride,
                                const uint8_t *src_cb, const uint8_t *src_cr, uint8_t *dst_cb,
                                uint8_t *dst_cr, int32_t dst_stride, int w, int h);
// SSSE3 twin for widths 2, 4 and 8 and even heights: a 4-wide block's Cb and Cr rows share
// one register, a 2-wide block's two rows of both planes likewise. Other blocks go to the
// single-plane forms.
void h264f_chroma_interp_pair_ssse3(int32_t x_frac, int32_t y_frac, int32_t stride,
                                    const uint8_t *src_cb, const uint8_t *src_cr, uint8_t *dst_cb,
                                    uint8_t *dst_cr, int32_t dst_stride, int w, int h);
void h264f_chroma_interp_pair(int32_t x_frac, int32_t y_frac, int32_t stride,
                              const uint8_t *src_cb, const uint8_t *src_cr, uint8_t *dst_cb,
                              uint8_t *dst_cr, int32_t dst_stride, int w, int h);

// Small blocks, one sample at a time: plane is the first byte of the padded plane; x and y
// are quarter-sample (luma) or eighth-sample (chroma) positions relative to the visible origin.
void h264f_luma_interp_by_sample(const uint8_t *plane, int32_t stride, int32_t y, int32_t x,
                                 uint8_t *out, int32_t out_stride, int32_t rows, int32_t cols);
void h264f_chroma_interp_by_sample(const uint8_t *plane, int32_t stride, int32_t y, int32_t x,
                                   uint8_t *out, int32_t out_stride, int32_t rows, int32_t cols);
