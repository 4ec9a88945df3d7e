// Decoded picture buffer: frame stores, reference marking and reference lists.
#pragma once

#include "h264f_common.h"

constexpr int H264F_MAX_STORES = 17;
// A list may name up to 32 entries (num_ref_idx_active of a frame slice).
constexpr int H264F_MAX_REF_LIST = 32;
constexpr int H264F_MAX_COMMANDS = 15;

struct h264f_reorder_cmd {
  int32_t idc;
  int32_t value;
};

struct h264f_mmco {
  int32_t op;
  int32_t value1;
  int32_t value2;
};

struct H264fFrameStore {
  H264fPicture picture;
  int32_t is_reference;
  int32_t is_long_term;
  int32_t pic_num;
  void *user;
};

struct H264fDpb {
  H264fFrameStore stores[H264F_MAX_STORES];
  H264fFrameStore *ref_list[H264F_MAX_REF_LIST];
  uint8_t max_index;
  uint8_t num_refs;
  uint8_t max_long_term_idx_plus1;
  uint8_t num_long_term;
  uint8_t current;
  uint8_t previous;
  uint8_t *frame_memory;
  H264fErrorReport *error_report;
  int32_t max_width;
  int32_t max_height;
  int32_t last_frame_num;
  int32_t max_frame_num;
};

int h264f_com_dpb_init(H264fDpb *dpb, int num_ref_frames, int width, int height, int max_frame_num,
                       H264fErrorReport *report);
void h264f_com_dpb_get_current_picture(const H264fDpb *dpb, H264fPicture *out);
int h264f_com_dpb_get_previous_picture(const H264fDpb *dpb, H264fPicture *out);
void h264f_com_dpb_picture_skip_padding(H264fPicture *pic);
// Builds the list of num_active entries (entries without a picture are null) with the
// slice's reordering commands; returns num_active, or -1 when a command names a picture
// the buffer does not hold or the buffer is inconsistent.
int h264f_com_dpb_build_ref_list(H264fDpb *dpb, int reordering_flag, const h264f_reorder_cmd *cmds,
                                 int frame_num, int num_active, H264fFrameStore **out,
                                 void **out_users);
void h264f_com_dpb_wrap_frame_num(H264fDpb *dpb, int frame_num);
int h264f_com_dpb_mark_picture(H264fDpb *dpb, int32_t *frame_num, int is_reference, int is_idr,
                               int long_term_reference_flag, int adaptive, const h264f_mmco *mmco);
H264fFrameStore *h264f_com_dpb_find_oldest_short_term(H264fDpb *dpb);
H264fFrameStore *h264f_com_dpb_find_reference(H264fDpb *dpb, int pic_num, int is_long_term);
void h264f_com_dpb_set_long_term(H264fDpb *dpb, H264fFrameStore *store, int long_term_frame_idx);
int h264f_com_dpb_unmark_long_term(H264fDpb *dpb, int long_term_frame_idx);
int h264f_com_dpb_unmark_short_term(H264fDpb *dpb, int pic_num);
