// Baseline H.264 decoder core: one NAL unit at a time, completed pictures through a
// callback.
#pragma once

#include "h264f_bitreader.h"
#include "h264f_common.h"
#include "h264f_dpb.h"
#include "h264f_headers.h"
#include "h264f_refstatus.h"

struct H264fFrameComplete {
  const uint8_t *y;
  const uint8_t *cb;
  const uint8_t *cr;
  int32_t width;
  int32_t height;
  int32_t stride;
  int32_t chroma_stride;
  int32_t in_sync;
  int32_t crop_left, crop_right, crop_top, crop_bottom;
  int16_t sar_width, sar_height;
  int32_t idr;
  int32_t long_term;
  int32_t frame_num;
  int32_t pic_num;
};

struct H264fDecoderParams {
  int32_t max_width;
  int32_t max_height;
  void *context;
  H264fReportErrorCb report_error_cb;
  void (*report_frame_complete_cb)(void *context, const H264fFrameComplete *frame);
  void (*received_sei_user_data_cb)(void *context, const uint8_t *bytes, uint32_t size);
  void (*reference_ack_cb)(void *context, uint32_t frame_num, int32_t ack);
};

struct H264fNalUnit {
  uint8_t *data; // first byte of the NAL header, no start code; rewritten in place
  int32_t size;
};

struct H264fDecoder;

// None when memory is short or the maximum size is not 1..4096 a side.
H264fDecoder *rux_h264_dec_create(const H264fDecoderParams *params);
// 1 when the unit raised no report of severity above 0; *picture_ok receives the
// decoder's picture_ok after the unit.
int32_t rux_h264_dec_decode_nal(H264fDecoder *dec, const H264fNalUnit *nal, int32_t *picture_ok);
void rux_h264_dec_destroy(H264fDecoder *dec);

// Reads every SEI message of the unit.
int h264f_parse_sei(h264f_bitreader *br, H264fDpb *dpb, const H264fDecoderCallbacks *cb,
                    H264fErrorReport *report);

// The codec's own user-data identifier.
extern const uint8_t h264f_sei_uuid[16];
