// Encoder core internals: the state, the macroblock work record and the stages that
// fill it (mode decision, motion search, transform, syntax writers, rate control,
// reference selection).
#pragma once

#include "h264f_bitwriter.h"
#include "h264f_common.h"
#include "h264f_dpb.h"
#include "rux_h264_enc.h"

#include <cstdint>

#define H264F_ENC_SOURCE "src/codec/encode/enc"

constexpr int H264F_ENC_MAX_SIZE = 4096;

struct H264fCoeffBlock {
  int32_t num_coeffs;
  uint8_t sign[16];
  uint8_t run[16];
  uint16_t magnitude[16];
};

struct H264fChromaDcBlock {
  int32_t num_coeffs;
  uint8_t sign[4];
  uint8_t run[4];
  uint16_t magnitude[4];
};

struct H264fEncRefDescriptor {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t cost;
  int32_t mode;
  int32_t mv0_x, mv0_y;
  int32_t mv1_x, mv1_y;
  int32_t lambda;
  const H264fPicture *ref_picture; // padded form
  int32_t ref_idx;
  uint16_t sad8x8[4];
};

struct alignas(16) H264fEncMb {
  int32_t mb_y, mb_x, mb_addr, width_in_mbs;
  H264fMotion motion[2];
  H264fMotion mvp[2];
  H264fMotion skip_motion;
  H264fCoeffBlock blocks[24];
  H264fCoeffBlock luma_dc;
  H264fChromaDcBlock chroma_dc[2];
  uint16_t chroma_cbp;
  uint16_t luma_nz;
  int32_t qp;
  int32_t lambda;
  int32_t mb_type;
  alignas(16) uint8_t src_y[256];
  alignas(16) uint8_t rec_y[256];
  alignas(16) uint8_t code_block[16];
  alignas(16) uint8_t src_c[128];
  alignas(16) uint8_t rec_c[128];
  alignas(16) uint8_t top_y[16];
  alignas(16) uint8_t left_y[16];
  uint8_t top_left_y;
  uint8_t top_cb[8], left_cb[8], top_cr[8], left_cr[8];
  alignas(16) uint8_t i16_pred[4][256];
  uint32_t flags;
  int32_t i4_pred_mode[16];
  int32_t i16_mode;
  int32_t chroma_mode;
  int32_t code_luma;
  int32_t code_chroma;
  // Set by the transform stage when a dequantised value or an inverse-transform
  // intermediate left the 16-bit range a stream must keep to (clamped levels at very low
  // QP can do that); the driver then codes the macroblock again at a coarser QP.
  int32_t out_of_range;
};

// What mode decision and the transform stage see of the picture being coded.
struct H264fEncPicContext {
  H264fPicture rec; // visible form
  uint8_t *intra4x4_modes;
  H264fEncRefDescriptor *ref;
  int32_t height_in_mbs;
};

struct H264fEncMbMv {
  int16_t *x;
  int16_t *y;
};

struct H264fEncFrameInfo {
  int32_t is_idr;
  int32_t frame_num;
  h264f_mmco mmco[16];
  uint8_t age;
  uint8_t temporal_level;
  int32_t lt_idx;
};

struct H264fEncRateControl {
  uint8_t min_qp;
  uint8_t max_qp;
  uint8_t framerate;
  uint16_t bitrate;
  uint8_t *mb_qp;
  uint32_t *mb_bits;
  int64_t window_bits;
  int64_t window_complexity;
  int64_t frame_bits;
  int64_t frame_complexity;
  int32_t target_bits;
  int32_t deviation;
  int64_t bit_ratio;
  int32_t mb_count;
  uint32_t max_mbps;
  uint32_t max_static_mbps;
};

struct H264fTemporalPattern {
  uint8_t levels;
  uint8_t period[8];
  uint8_t countdown[8];
};

struct H264fEncFrameType {
  uint8_t temporal_levels;
  int32_t skip_count;
  H264fTemporalPattern pattern;
  int32_t fixed_qp_mode;
  uint8_t fixed_qp;
  int32_t frames_since_idr;
  H264fEncRateControl rc;
};

struct H264fEncSeqParams {
  uint8_t level_idc;
  uint8_t num_ref_frames;
  uint8_t seq_parameter_set_id;
  uint8_t pic_parameter_set_id;
  uint8_t idr_pic_id;
  uint8_t pic_init_qp;
  uint8_t crop_right;
  uint8_t crop_bottom;
  uint16_t sar_width;
  uint16_t sar_height;
  int32_t width_mbs;
  int32_t height_mbs;
};

struct alignas(16) H264fEncState {
  int32_t width, height;
  H264fEncSeqParams seq;
  uint8_t last_qp;
  H264fDpb dpb;
  H264fEncFrameInfo frame_info[H264F_MAX_STORES];
  int32_t padded_width, padded_height;
  int32_t width_in_mbs, height_in_mbs;
  int32_t frame_num;
  H264fEncRefDescriptor ref;
  H264fFrameStore *ref_store;
  H264fFrameStore *ref_list[H264F_MAX_REF_LIST];
  void *ref_users[H264F_MAX_REF_LIST];
  int32_t ref_count;
  uint8_t temporal_level;
  int32_t mark_long_term;
  uint8_t lt_idx;
  H264fEncFrameInfo *cur_info;
  h264f_reorder_cmd reorder[17];
  H264fPicture cur_padded;
  H264fPicture cur_pic; // visible form
  int32_t picture_format;
  // Per-macroblock arrays.
  uint8_t *luma_counts;
  uint8_t *chroma_counts;
  uint8_t *intra4x4_modes;
  int32_t *mb_types;
  H264fMotion *motion_cur;
  H264fMotion *motion_prev;
  int16_t *mv_x_cur, *mv_y_cur, *mv_x_prev, *mv_y_prev;
  H264fMbInfo *mb_info;
  H264fEncMb *mb;
  H264fEncFrameType ft;
  H264fBitWriter bw;
  H264fCpuFeatures cpu;
  H264fErrorReport report;
  void *context;
  rux_h264_enc_report_error_cb report_error_cb;
  rux_h264_enc_nal_cb nal_cb;
  // Allocations.
  void *alloc_block;
  uint8_t *frame_memory;
};

// Quantiser step scale Q(qp) and lambda(qp).
extern const uint16_t h264f_enc_qstep[52];
extern const uint8_t h264f_enc_lambda[52];
extern const uint16_t h264f_enc_static_threshold[52];

// Mode decision (the macroblock analysis).
void h264f_enc_mode_decision_ssse3(int32_t luma_stride, int32_t chroma_stride, int32_t qp,
                                   int32_t px, int32_t py, int32_t cx, int32_t cy,
                                   int32_t width_in_mbs, int32_t height_in_mbs, int32_t idr,
                                   H264fEncPicContext *ctx, H264fEncMb *mb, int32_t mb_y,
                                   int32_t mb_x, int32_t first_mb, H264fMotion *cur_motion,
                                   const H264fMotion *prev_motion, H264fEncMbMv mv);
void h264f_enc_mode_decision_sse2(int32_t luma_stride, int32_t chroma_stride, int32_t qp,
                                  int32_t px, int32_t py, int32_t cx, int32_t cy,
                                  int32_t width_in_mbs, int32_t height_in_mbs, int32_t idr,
                                  H264fEncPicContext *ctx, H264fEncMb *mb, int32_t mb_y,
                                  int32_t mb_x, int32_t first_mb, H264fMotion *cur_motion,
                                  const H264fMotion *prev_motion, H264fEncMbMv mv);

// Motion search.
uint32_t h264f_enc_motion_search(int32_t luma_stride, H264fEncRefDescriptor *ref, int32_t qp,
                                 H264fMotion *first, H264fMotion *second, int32_t *type,
                                 uint32_t predicted, const H264fMotion *slots, const uint8_t *src_y,
                                 uint8_t *rec_y, uint8_t *rec_c);

// Transform, quantisation and reconstruction (intra choices included).
void h264f_enc_transform_mb_ssse3(H264fEncPicContext *ctx, H264fEncMb *mb, int32_t idr);
void h264f_enc_transform_mb_sse2(H264fEncPicContext *ctx, H264fEncMb *mb, int32_t idr);

// Kernels with their scalar twins (the SIMD forms run when h264f_use_simd is set).
uint32_t h264f_enc_sad16x16_c(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                              uint16_t quad[4]);
uint32_t h264f_enc_sad16x16_sse2(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                                 uint16_t quad[4]);
uint32_t h264f_enc_sad_c(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w,
                         int h);
uint32_t h264f_enc_sad_sse2(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w,
                            int h);
// Forward 4x4 transform of src - pred (rows 16 bytes apart) into w (raster).
void h264f_enc_fdct4x4_c(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w);
void h264f_enc_fdct4x4_sse2(const uint8_t *src, const uint8_t *pred, int stride, int16_t *w);
// Quantises 16 raster coefficients; returns the number of non-zero levels.
int h264f_enc_quant4x4_c(const int16_t *w, int16_t *level, const uint16_t *mf, uint32_t round,
                         int shift, int clamp);
int h264f_enc_quant4x4_sse2(const int16_t *w, int16_t *level, const uint16_t *mf, uint32_t round,
                            int shift, int clamp);
// The two 4x4 blocks side by side at src - pred (rows stride apart) transformed and
// quantised at once (levels clamped to 255): raster levels of the left block into
// level[0..15], of the right into level[16..31], the unquantised DCs into dc[2]; returns
// the left block's non-zero levels plus 256 times the right block's.
int h264f_enc_fdct_quant8x4_c(const uint8_t *src, const uint8_t *pred, int stride,
                              const uint16_t *mf, uint32_t round, int shift, int16_t *level,
                              int16_t *dc);
int h264f_enc_fdct_quant8x4_sse2(const uint8_t *src, const uint8_t *pred, int stride,
                                 const uint16_t *mf, uint32_t round, int shift, int16_t *level,
                                 int16_t *dc);
// SAD of a 4x4 source block (rows 16 bytes apart) against a packed 4x4 prediction.
uint32_t h264f_enc_sad4x4_c(const uint8_t *src, const uint8_t *pred);
uint32_t h264f_enc_sad4x4_sse2(const uint8_t *src, const uint8_t *pred);
// 4x4 Hadamard (rows (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1)) of raster d.
void h264f_enc_hadamard4x4_c(const int32_t *d, int32_t *out);
void h264f_enc_hadamard4x4_sse2(const int32_t *d, int32_t *out);
// Range of a dequantised 4x4 block before its inverse transform: bit 0 when every value is
// within +-2048, bit 1 when every one fits 16 bits; c takes the values as 16 bits (only
// meaningful with bit 1).
int h264f_enc_residual_range_c(const int32_t *d, int16_t *c);
int h264f_enc_residual_range_sse2(const int32_t *d, int16_t *c);

// Zero-residual estimate: whether src - pred would quantise to zero, luma (every 4x4
// block's sum and three half-differences within tl) and chroma (the 2x2 Hadamard of each
// component's block sums within tc). Rows of 16 bytes; chroma rows Cb then Cr.
void h264f_enc_zero_residual_c(const uint8_t *src_y, const uint8_t *pred_y, const uint8_t *src_c,
                               const uint8_t *pred_c, int tl, int tc, int *luma_zero,
                               int *chroma_zero);
void h264f_enc_zero_residual_sse2(const uint8_t *src_y, const uint8_t *pred_y, const uint8_t *src_c,
                                  const uint8_t *pred_c, int tl, int tc, int *luma_zero,
                                  int *chroma_zero);
void h264f_enc_zero_residual_avx2(const uint8_t *src_y, const uint8_t *pred_y, const uint8_t *src_c,
                                  const uint8_t *pred_c, int tl, int tc, int *luma_zero,
                                  int *chroma_zero);

// The intra 4x4 estimate's SADs of every 4x4 block (raster order) of a 16x16 source (rows
// 16 bytes apart) against its vertical, horizontal and DC predictions, all taken from the
// source itself and from top (16 samples) and left (16 samples) outside it; has_a and
// has_b say whether left and top exist (for the DC rule).
void h264f_enc_i4x4_sads_c(const uint8_t *src, const uint8_t *top, const uint8_t *left, int has_a,
                           int has_b, uint32_t sv[16], uint32_t sh[16], uint32_t sd[16]);
void h264f_enc_i4x4_sads_sse2(const uint8_t *src, const uint8_t *top, const uint8_t *left,
                              int has_a, int has_b, uint32_t sv[16], uint32_t sh[16],
                              uint32_t sd[16]);
void h264f_enc_i4x4_sads(const uint8_t *src, const uint8_t *top, const uint8_t *left, int has_a,
                         int has_b, uint32_t sv[16], uint32_t sh[16], uint32_t sd[16]);
// DC prediction of the 4x4 block at (r, c) of the estimate above. Inline: the SSE2
// estimate asks for it 16 times a macroblock.
inline int h264f_enc_i4x4_dc(const uint8_t *src, const uint8_t *top, const uint8_t *left, int has_a,
                             int has_b, int r, int c)
{
  const bool up_ok = r > 0 || has_b, left_ok = c > 0 || has_a;
  int sa = 0, sl = 0;
  for (int k = 0; k < 4; k++) {
    sa += r == 0 ? top[4 * c + k] : src[(4 * r - 1) * 16 + 4 * c + k];
    sl += c == 0 ? left[4 * r + k] : src[(4 * r + k) * 16 + 4 * c - 1];
  }
  if (up_ok && left_ok)
    return (sa + sl + 4) >> 3;
  if (up_ok)
    return (sa + 2) >> 2;
  if (left_ok)
    return (sl + 2) >> 2;
  return 128;
}

// Intra 16x16 plane prediction from its three parameters (a already 16 times the corner
// sum): clip((a + b (x - 7) + c (y - 7) + 16) >> 5), rows of 16 bytes.
void h264f_enc_plane16x16_c(int a, int b, int c, uint8_t *out);
void h264f_enc_plane16x16_sse2(int a, int b, int c, uint8_t *out);
void h264f_enc_plane16x16(int a, int b, int c, uint8_t *out);

// The forms above that h264f_use_simd chooses.
inline uint32_t h264f_enc_sad16x16(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride,
                                   uint16_t quad[4])
{
  if (h264f_use_simd)
    return h264f_enc_sad16x16_sse2(a, a_stride, b, b_stride, quad);
  return h264f_enc_sad16x16_c(a, a_stride, b, b_stride, quad);
}
uint32_t h264f_enc_sad(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w,
                       int h);

// Syntax writers; each returns its bits.
int h264f_enc_write_mb_header(H264fBitWriter *bw, H264fEncMb *mb, const uint8_t *intra_modes,
                              uint32_t skip_run, int is_i_slice, uint8_t *last_qp);
int h264f_enc_write_luma(H264fBitWriter *bw, const H264fEncMb *mb, uint8_t *luma_counts,
                         int width_in_mbs);
int h264f_enc_write_chroma(H264fBitWriter *bw, const H264fEncMb *mb, uint8_t *chroma_counts,
                           int width_in_mbs);
int h264f_enc_luma_cbp(const H264fEncMb *mb);
int h264f_enc_chroma_cbp(const H264fEncMb *mb);

// Headers and SEI.
int h264f_enc_write_sps(H264fBitWriter *bw, const H264fEncSeqParams *seq);
int h264f_enc_write_pps(H264fBitWriter *bw, const H264fEncSeqParams *seq);
struct H264fEncSliceHeader {
  int32_t idr;
  int32_t first_mb;
  int32_t frame_num;
  int32_t slice_qp;
  int32_t temporal_level;
  const H264fEncFrameInfo *info;
  const h264f_reorder_cmd *reorder;
};
int h264f_enc_write_slice_header(H264fBitWriter *bw, const H264fEncSeqParams *seq,
                                 const H264fEncSliceHeader *sh);
int h264f_enc_write_marking(H264fBitWriter *bw, const H264fEncFrameInfo *info);
// User data SEI: 0 when it cannot fit into the writer's capacity.
int h264f_enc_write_user_data_sei(H264fBitWriter *bw, const uint8_t *message, uint32_t length);
int h264f_enc_write_marking_sei(H264fBitWriter *bw, const H264fEncFrameInfo *info);
int h264f_enc_nal_ref_idc(int idr, int temporal_level);

// Rate control.
void h264f_enc_rc_init(H264fEncRateControl *rc, int framerate, int bitrate, int qp, int min_qp,
                       int max_qp, int mb_count);
void h264f_enc_rc_frame_setup(H264fEncFrameType *ft, int level, const rux_h264_enc_exec_params *p);
int h264f_enc_rc_mb_qp(H264fEncFrameType *ft, int last_qp, uint32_t bits, int addr);
void h264f_enc_rc_frame_done(H264fEncFrameType *ft, int static_mbs);

// Temporal pattern.
void h264f_enc_pattern_restart(H264fTemporalPattern *p, int levels, int gop);
int h264f_enc_pattern_next(H264fTemporalPattern *p);

// Reference selection and marking.
struct H264fEncRefChoice {
  int32_t position; // -1: none
  int32_t lt_idx;   // -1: none
};
H264fEncRefChoice h264f_enc_choose_temporal(H264fFrameStore *const *list, void *const *users,
                                            int count, int level, int temporal_levels);
H264fEncRefChoice h264f_enc_choose_super_p(H264fFrameStore *const *list, void *const *users,
                                           int count, int n, const rux_h264_enc_vevo *vevo);
H264fEncRefChoice h264f_enc_choose_long_term(H264fFrameStore *const *list, void *const *users,
                                             int count, int n, const rux_h264_enc_vevo *vevo);
int h264f_enc_long_term_index(H264fFrameStore *const *list, void *const *users, int count, int n,
                              const int32_t *ref_status);
void h264f_enc_build_mmco(H264fDpb *dpb, int k, H264fEncFrameInfo *info);
void h264f_enc_build_reorder(const H264fFrameStore *ref, int position, int frame_num,
                             h264f_reorder_cmd *cmds);
// Unacknowledged long-term entries, oldest first; returns their count.
int h264f_enc_unacked_long_term(H264fFrameStore *const *list, void *const *users, int count,
                                const int32_t *ref_status, int n, H264fEncFrameInfo **out);
void h264f_enc_mark(H264fDpb *dpb, H264fEncFrameInfo *info, int frame_num, int level);

// SAD of a source block (rows 16 bytes apart) against avg(avg(a, b), avg(c, d)), the
// rounded averages of four reference blocks of one stride: the sub-sample estimates of
// the motion search.
uint32_t h264f_enc_sad_avg4_c(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                              const uint8_t *c, const uint8_t *d, int stride, int w, int h);
uint32_t h264f_enc_sad_avg4_sse2(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                                 const uint8_t *c, const uint8_t *d, int stride, int w, int h);
// The same with c = a and d = b: SAD against the rounded average of two blocks.
uint32_t h264f_enc_sad_avg2_sse2(const uint8_t *src, const uint8_t *a, const uint8_t *b, int stride,
                                 int w, int h);
uint32_t h264f_enc_sad_avg4(const uint8_t *src, const uint8_t *a, const uint8_t *b,
                            const uint8_t *c, const uint8_t *d, int stride, int w, int h);

// The last coded picture after deblocking, visible form (for tools and tests that
// compare a decoder's output with the encoder's reconstruction); 0 before the first.
int h264f_enc_last_picture(const rux_h264_enc_handle *handle, H264fPicture *out, int32_t *width,
                           int32_t *height);
