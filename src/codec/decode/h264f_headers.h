// NAL unit header, sequence and picture parameter sets, slice header.
#pragma once

#include "h264f_bitreader.h"
#include "h264f_common.h"
#include "h264f_dpb.h"

struct h264f_sps {
  int32_t width_mbs;
  int32_t height_mbs;
  int32_t log2_max_frame_num;
  int32_t log2_max_poc_lsb;
  int32_t gaps_allowed;
  uint8_t num_ref_frames;
  uint8_t poc_type;
  int32_t delta_poc_always_zero;
  int32_t valid;
  int32_t crop_left, crop_right, crop_top, crop_bottom;
  int16_t sar_width, sar_height;
};

struct h264f_pps {
  uint8_t sps_id;
  uint8_t pic_init_qp;
  int8_t chroma_qp_index_offset;
  uint8_t num_ref_idx_default;
  int32_t deblocking_control_present;
  int32_t pic_order_present;
  int32_t constrained_intra_pred;
  int32_t redundant_pic_cnt_present;
  int32_t valid;
};

struct h264f_slice_header {
  int32_t reordering_flag;
  h264f_reorder_cmd reorder[H264F_MAX_COMMANDS + 1];
  int32_t long_term_reference_flag;
  int32_t adaptive_marking;
  h264f_mmco mmco[H264F_MAX_COMMANDS + 1];
  int32_t poc_type;
  int32_t poc_lsb;
  int32_t delta_poc_bottom;
  int32_t delta_poc0, delta_poc1;
  int32_t nal_ref_idc;
  int32_t nal_unit_type;
  uint8_t pps_id;
  int32_t idr_pic_id; // -1 in non-IDR slices
  int32_t is_intra;
  int32_t first_mb;
  int32_t frame_num;
  int32_t slice_qp;
  uint8_t num_ref_idx_active;
  uint8_t disable_deblocking;
  int8_t alpha_offset;
  int8_t beta_offset;
  int32_t redundant_pic_cnt;
};

constexpr int H264F_NUM_SPS = 32;
constexpr int H264F_NUM_PPS = 256;

void h264f_parse_nal_header(h264f_bitreader *br, int32_t *nal_ref_idc, int32_t *nal_unit_type,
                            H264fErrorReport *report);
// Both return the id of the entry written, or -1 when the set was refused (a damaged or
// unsupported set never replaces a stored one).
int h264f_parse_sps(h264f_bitreader *br, h264f_sps *table, H264fErrorReport *report);
int h264f_parse_pps(h264f_bitreader *br, h264f_pps *table, H264fErrorReport *report);
void h264f_parse_slice_header(h264f_bitreader *br, int32_t nal_ref_idc, int32_t nal_unit_type,
                              const h264f_sps *sps_table, const h264f_pps *pps_table,
                              h264f_slice_header *sh, H264fErrorReport *report);
// Reads memory management operations until op 0; 1 when the list ended properly.
int h264f_parse_mmco_list(h264f_mmco *list, h264f_bitreader *br);
