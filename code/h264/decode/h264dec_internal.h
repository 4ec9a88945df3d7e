// Decoder state shared by the parts of the baseline decoder core.
#pragma once

#include "h264dec_olv.h"
#include "h264f_bitreader.h"

#include <cstddef>
#include <cstdint>

struct OlvSps {
  uint8_t present, changed;
  uint8_t profile_idc, level_idc;
  uint8_t log2_max_frame_num, poc_type, log2_max_poc_lsb, delta_pic_order_always_zero;
  int32_t offset_for_non_ref_pic, offset_for_top_to_bottom_field;
  int32_t num_ref_frames_in_poc_cycle;
  int32_t offset_for_ref_frame[256];
  uint8_t num_ref_frames, gaps_allowed, frame_mbs_only, mb_aff, direct_8x8_inference;
  uint16_t width_mbs, height_map_units;
  uint8_t cropping;
  uint32_t crop_left, crop_right, crop_top, crop_bottom;
  uint8_t vui_present;
  int32_t sar_width, sar_height;
  int32_t overscan_appropriate, video_format, video_full_range, colour_primaries,
      transfer_characteristics, matrix_coefficients, chroma_loc_top, chroma_loc_bottom;
  uint32_t num_units_in_tick, time_scale;
  int32_t fixed_frame_rate;
  int16_t mv_range_min, mv_range_max;
};

struct OlvPps {
  uint8_t present, changed;
  uint8_t sps_id, entropy_coding_mode, pic_order_present;
  uint8_t num_slice_groups, map_type, change_direction;
  uint32_t change_rate, change_cycle_bits;
  uint32_t run_length[8], top_left[8], bottom_right[8];
  uint32_t explicit_count;
  uint8_t num_ref_idx_l0, num_ref_idx_l1, weighted_pred, weighted_bipred;
  int8_t pic_init_qp, pic_init_qs, chroma_qp_offset;
  uint8_t deblocking_control, constrained_intra_pred, redundant_pic_cnt_present;
};

struct OlvMmco {
  uint8_t op;
  uint32_t diff_pic_nums_minus1, long_term_pic_num, long_term_frame_idx, max_lt_idx_plus1;
};

struct OlvSlice {
  int32_t nal_unit_type, nal_ref_idc, idr;
  uint32_t first_mb, slice_type, pps_id;
  uint32_t frame_num, idr_pic_id, poc_lsb;
  int32_t delta_poc_bottom, delta_poc[2];
  uint32_t redundant_pic_cnt;
  uint32_t num_ref_idx_active;
  uint32_t reorder_count;
  uint8_t reorder_idc[17];
  uint32_t reorder_value[17];
  uint8_t no_output_of_prior_pics, long_term_reference, adaptive_marking;
  uint32_t mmco_count;
  OlvMmco mmco[20];
  int32_t qp;
  uint8_t disable_deblocking;
  int8_t filter_offset_a, filter_offset_b;
  uint32_t change_cycle;
};

// Per-macroblock record left for the deblocking filter (and read by later macroblocks).
struct OlvMbRecord {
  uint32_t mv[16];
  int8_t ref[16];      // reference index per 4x4 block, -1 intra
  int8_t ref_slot[16]; // frame slot of that reference, -1 intra
  uint16_t coded;      // luma blocks with coefficients
  uint8_t kind;        // 0 intra, 1 P_Skip, 2 + mb_type
  uint8_t qp;
  uint8_t disable_deblocking;
  int8_t filter_offset_a, filter_offset_b;
  uint8_t avail;
  uint16_t slice;
  uint8_t chroma_qp_offset_plus12;
  uint8_t done;
};

struct OlvSlot {
  uint8_t *y, *cb, *cr;
  uint16_t frame_num;
  uint16_t lt_idx;
  int32_t poc;
  int32_t frame_num_wrap;
  uint8_t ref, lt, waiting;
};

struct OlvDecState {
  const void *fxns; // first word of every instance: its function table
  void *bases[4];
  H264BPDEC_Params created;
  H264BPDEC_Params current;

  // Block 3 and block 1 areas.
  OlvSps *sps;
  OlvPps *pps;
  uint8_t *pps_maps;   // one map of map_bytes per picture parameter set
  uint8_t *ref_area;
  uint32_t ref_area_bytes;
  OlvMbRecord *records;
  uint8_t *map;        // slice-group map of the current picture
  uint16_t *next_mb;
  OlvSps *active_sps_copy;
  OlvPps *active_pps_copy;
  uint8_t *decoded;    // per macroblock
  uint8_t *intra;      // per macroblock
  uint8_t *nc;         // 24 per macroblock: 16 luma, 4 Cb, 4 Cr
  uint8_t *modes;      // 16 intra 4x4 modes per macroblock
  uint32_t map_bytes;

  // Block 2 (scratch).
  uint8_t *window;
  uint32_t window_bytes;
  uint8_t *search;     // motion-compensation fetch regions

  // Active parameter sets.
  int32_t active_sps_id, active_pps_id;
  int32_t sps_active;
  int32_t width, height, width_mbs, height_mbs, pic_mbs;
  uint32_t max_frame_num, max_poc_lsb;
  int32_t luma_stride, chroma_stride, frame_bytes;
  int32_t num_slots;
  int32_t active_num_ref_frames;
  int16_t mv_range_min, mv_range_max;
  uint8_t chroma_qp[76];
  uint8_t last_pps_deblocking_control;

  h264f_bitreader br;

  // Status.
  int32_t finished_count;
  int32_t last_result;
  int32_t nal_bits;
  const uint8_t *nal;
  int32_t last_mb;
  int32_t already_complete;
  int32_t slice_type_status;

  // Picture state.
  int32_t no_picture_since_sps;
  int32_t picture_open;      // a picture has a slot and is not finished yet
  int32_t cur_finished, cur_complete, incomplete_finished, finished_this_call;
  int32_t decoded_count;
  int32_t error_state;       // frame_num gap without gaps allowed: until a clean IDR
  uint16_t slice_counter;
  int32_t complete_rows;     // leading macroblock rows all decoded
  int32_t filtered_rows;     // leading rows deblocked (each once the row below is complete)
  OlvSlice cur;              // first slice of the current picture
  int32_t have_prev;
  OlvSlice prev;             // last slice header seen

  // Decoded picture buffer.
  OlvSlot slots[16];
  int32_t cur_slot;
  int32_t occupied;
  int32_t num_lt;
  int32_t max_lt_idx_plus1;
  int32_t flush;
  uint8_t init_list[33];
  uint8_t ref_list[17];
  int32_t init_count;
  int32_t prev_poc_msb, prev_poc_lsb, frame_num_offset, prev_frame_num, prev_frame_num_offset;
  int32_t prev_ref_frame_num;
  int32_t cur_poc;
  int32_t prev_had_mmco5;
};

// Bit reader over the current window.
uint32_t OLV_Dec4B_ReadBits(int count, h264f_bitreader *br);
uint32_t OLV_Dec4B_ReadUe(h264f_bitreader *br);
int32_t OLV_Dec4B_ReadSe(h264f_bitreader *br);

// Picture buffer (h264dec_dpb.cpp).
int32_t OLV_Dec4B_ResetBuffers(OlvDecState *s, const OlvSps *sps);
void olv_dpb_reset(OlvDecState *s);
int32_t olv_dpb_start_picture(OlvDecState *s, const OlvSlice *sh, const OlvSps *sps);
void olv_dpb_modify_list(OlvDecState *s, const OlvSlice *sh);
void olv_dpb_finish(OlvDecState *s, const OlvSlice *sh);
void olv_dpb_get_picture(OlvDecState *s, H264BPDEC_Picture *rec);
void olv_dpb_fill_gap(OlvDecState *s, const OlvSlice *sh, const OlvSps *sps);

// Slice data (h264dec_mb.cpp).
struct OlvSliceCtx {
  OlvDecState *s;
  const OlvSlice *sh;
  const OlvPps *pps;
  const OlvSps *sps;
  h264f_bitreader *br;
  int32_t qp;
  int32_t p_slice;
  uint16_t slice_id;
};
int32_t olv_decode_slice_data(OlvSliceCtx *ctx);

// Deblocking and border (h264dec_deblock.cpp). Rows are filtered as they complete, while
// still in cache: a row once the row below it is whole (that row's intra prediction reads
// the unfiltered samples above it), the rest and the border when the picture finishes.
void OLV_Dec4B_DeblockCompleteRows(OlvDecState *s);
void OLV_Dec4B_DeblockAndPad(OlvDecState *s);
