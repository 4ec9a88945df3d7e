// Per-frame reference status: whether a frame holds a correctly decoded picture, gaps in
// frame_num, and the answers to repeated reference marking.
#pragma once

#include "h264f_dpb.h"

struct h264f_ref_status {
  // Needs both a complete picture and intact references, so damage carries over to pictures
  // predicted from it.
  int32_t intact;
  // Can be 1 while intact is 0: decoded, but possibly wrong. Gap entries have both 0.
  int32_t present;
  int32_t frame_num;
};

struct H264fFrameComplete;

struct H264fDecoderCallbacks {
  void *context;
  H264fReportErrorCb report_error_cb;
  void (*report_frame_complete_cb)(void *context, const H264fFrameComplete *frame);
  void (*received_sei_user_data_cb)(void *context, const uint8_t *bytes, uint32_t size);
  void (*reference_ack_cb)(void *context, uint32_t frame_num, int32_t ack);
};

// The stores keep pointers into status, so it needs H264F_MAX_STORES entries that outlive their
// use.
void h264f_dpb_attach_status(H264fDpb *dpb, h264f_ref_status *status);
int h264f_dpb_set_picture_status(H264fDpb *dpb, int frame_num, int complete, int refs_intact);
int h264f_dpb_ref_intact(const H264fDpb *dpb, int i);
int h264f_dpb_ref_usable(const H264fDpb *dpb, int i);
// With max_frame_num 16, going from 14 to 2 fills 15, 0 and 1, or just 0 and 1 when max_index is
// 1.
void h264f_dpb_fill_frame_num_gap(H264fDpb *dpb, int previous_frame_num, int frame_num);
void h264f_dpb_invalidate_short_term(H264fDpb *dpb);
// Reading of ops stops at op 0, an unknown op or H264F_MAX_COMMANDS.
void h264f_apply_marking_repetition(H264fDpb *dpb, int original_frame_num, int original_idr_flag,
                                    int long_term_reference_flag, int adaptive,
                                    const h264f_mmco *ops, const H264fDecoderCallbacks *cb);
