// Macroblock layer: header parsing, residuals, prediction and reconstruction.
#pragma once

#include "h264f_bitreader.h"
#include "h264f_common.h"
#include "h264f_dpb.h"

struct H264fMbContext {
  int32_t mb_y, mb_x;
  int32_t mb_addr;
  int32_t width_in_mbs;
  int16_t mv_min_y, mv_min_x;
  int16_t mv_max_y, mv_max_x;
  int32_t qp;
  int32_t cbp;
  int32_t nz_blocks; // bit 15 - k for luma4x4BlkIdx k
  int32_t flags;
  int32_t mb_type;
  int32_t all_8x8;
  int32_t intra_chroma_pred_mode;
  int32_t intra16x16_pred_mode;
};

// What the macroblock routines need of the picture being decoded.
struct h264f_slice_context {
  H264fPicture picture; // visible form
  uint8_t *intra_modes;
  H264fMotion *motion;
  uint8_t *luma_counts;
  uint8_t *chroma_counts;
  H264fMbInfo *mb_info;
  int32_t width_in_mbs;
  int32_t height_in_mbs;
  int32_t constrained_intra_pred;
  int32_t chroma_qp_offset;
  int32_t num_ref_idx_active;
  H264fFrameStore *const *ref_list;
};

// Returns 0 or an error code (7, 8, 9, 10 of H264fErrorCode; 6 for a reference index
// beyond num_ref_idx_active).
int h264f_parse_macroblock_header(const h264f_slice_context *view, H264fMbContext *mc,
                                  int is_intra_slice, h264f_bitreader *br, int32_t *running_qp);
int h264f_parse_inter_prediction(H264fMbContext *mc, H264fMotion *motion, int row_pitch,
                                 int num_ref_idx_active, h264f_bitreader *br);
int32_t h264f_i16_cbp(int t);
int32_t h264f_cbp_from_code(int code, int inter);

// Reconstruction of a parsed macroblock (not I_PCM): residuals, prediction, samples.
// Returns 0 or RUX_H264_UNEXPECTED_EOS for a residual no valid stream holds.
int h264f_dec_mb_reconstruct(const h264f_slice_context *view, H264fMbContext *mc,
                             h264f_bitreader *br);
// Starts fetching what the next macroblock of the row writes.
void h264f_dec_mb_prefetch(const h264f_slice_context *view, const H264fMbContext *mc);
// P_Skip macroblock: predicts its vector and writes samples and motion.
void h264f_dec_mb_skip(const h264f_slice_context *view, H264fMbContext *mc);
// Neighbour flags and vector bounds of macroblock addr in a slice starting at first_mb.
void h264f_dec_mb_position(const h264f_slice_context *view, H264fMbContext *mc, int addr,
                           int first_mb);
// The same with the column and row of addr already known (callers walking the picture).
void h264f_dec_mb_position_xy(const h264f_slice_context *view, H264fMbContext *mc, int addr,
                              int mb_x, int mb_y, int first_mb);
