// In-loop deblocking filter of a whole picture, followed by the frame-store border fill.
#pragma once

#include "h264f_common.h"

struct H264fDeblockInfo {
  uint32_t bs_mask;
  uint16_t bs2_vertical;
  uint16_t strong_vertical;
  uint16_t bs2_horizontal;
  uint16_t strong_horizontal;
  int8_t alpha_offset;
  int8_t beta_offset;
  uint8_t qp;
  uint8_t qp_left;
  uint8_t qp_top;
  uint8_t qpc;
  uint8_t qpc_left;
  uint8_t qpc_top;
};

// Edge descriptor of macroblock addr (the first pass of the filter).
void h264f_deblock_describe_mb(const H264fMbInfo *mb_info, const H264fMotion *motion,
                               int width_in_mbs, int addr, int chroma_qp_offset,
                               H264fDeblockInfo *out);

// Three passes: the descriptors of every macroblock, the luma plane (one of the SSE2
// picture routines below, chosen by picture_format, or the AVX2 kernel where the processor
// has it; then its border), both chroma planes (then their borders). picture: visible form, in a
// frame store of the codec's geometry (luma stride 16 * width_in_mbs + 64). chroma_qp_offset:
// chroma_qp_index_offset of the picture's PPS.
void h264f_deblock_frame(const H264fPicture *picture, const H264fMbInfo *mb_info,
                         const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                         int picture_format, int chroma_qp_offset);

// The same bytes in two steps, for a decoder filtering rows as they complete: the
// macroblock rows first_row .. end_row - 1 (in order, each after the rows above it), then
// the frame-store borders once every row is filtered.
void h264f_deblock_rows(const H264fPicture *picture, const H264fMbInfo *mb_info,
                        const H264fMotion *motion, int first_row, int end_row, int width_in_mbs,
                        int chroma_qp_offset);
void h264f_fill_picture_borders(const H264fPicture *picture, int height_in_mbs, int width_in_mbs);

// The frame filter with the encoder's chroma quantiser offset of 0; both names give the
// same bytes (the kernels follow h264f_use_simd, not the processor's SSSE3 flag).
void h264f_deblock_frame_ssse3(const H264fPicture *picture, const H264fMbInfo *mb_info,
                               const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                               int picture_format);
void h264f_deblock_frame_sse2(const H264fPicture *picture, const H264fMbInfo *mb_info,
                              const H264fMotion *motion, int height_in_mbs, int width_in_mbs,
                              int picture_format);

// The luma plane of a whole picture, filtered from its descriptors (params: one per
// macroblock, address order) and then border-filled; luma: the top-left sample, stride
// 16 * mb_width + 64. The sized forms take the size and the stride as constants; all four
// give the same bytes.
void h264f_deblock_luma_sse2(const H264fDeblockInfo *params, uint8_t *luma, int mb_width,
                             int mb_height);
void h264f_deblock_luma_sse2_352x288(const H264fDeblockInfo *params, uint8_t *luma);
void h264f_deblock_luma_sse2_640x480(const H264fDeblockInfo *params, uint8_t *luma);
void h264f_deblock_luma_sse2_1280x720(const H264fDeblockInfo *params, uint8_t *luma);

// Luma filtering of one macroblock from its descriptor; scalar and SSE2 forms give the
// same bytes.
void h264f_deblock_luma_mb_c(const H264fDeblockInfo *info, uint8_t *luma, int stride, int mb_x,
                             int mb_y);
void h264f_deblock_luma_mb_sse2(const H264fDeblockInfo *info, uint8_t *luma, int stride, int mb_x,
                                int mb_y);
// Chroma filtering of one macroblock (both planes share the stride); scalar and SSE2 forms
// give the same bytes.
void h264f_deblock_chroma_mb_c(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr, int stride,
                               int mb_x, int mb_y);
void h264f_deblock_chroma_mb_sse2(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr,
                                  int stride, int mb_x, int mb_y);
// Luma and both chroma planes of one macroblock (visible picture), strengths derived once;
// scalar and SSE2 forms give the same bytes.
void h264f_deblock_mb_c(const H264fDeblockInfo *info, const H264fPicture *picture, int mb_x,
                        int mb_y);
void h264f_deblock_mb_sse2(const H264fDeblockInfo *info, const H264fPicture *picture, int mb_x,
                           int mb_y);
// The luma edges sixteen lines at a time, the chroma ones of both planes together; only on
// processors with AVX2. Whole macroblock or one kind of plane, the bytes of the forms above.
void h264f_deblock_mb_avx2(const H264fDeblockInfo *info, const H264fPicture *picture, int mb_x,
                           int mb_y);
void h264f_deblock_luma_mb_avx2(const H264fDeblockInfo *info, uint8_t *luma, int stride, int mb_x,
                                int mb_y);
void h264f_deblock_chroma_mb_avx2(const H264fDeblockInfo *info, uint8_t *cb, uint8_t *cr,
                                  int stride, int mb_x, int mb_y);
// Strength 0..4 of every segment: [direction (0 vertical)][edge][segment].
void h264f_deblock_strengths(const H264fDeblockInfo &info, int bs[2][4][4]);

// Copies the edge samples of a plane into its border.
void h264f_fill_border(uint8_t *origin, int stride, int width, int height, int pad);

extern const uint8_t h264f_deblock_alpha_table[52];
extern const uint8_t h264f_deblock_beta_table[52];
extern const uint8_t h264f_deblock_tc0_table[52][3];
