// Baseline H.264 encoder core: five functions and three records. NAL units reach the
// caller through nal_cb while rux_h264_enc_execute runs.
#pragma once

#include <cstdint>

using rux_h264_enc_report_error_cb = int32_t (*)(void *context, int32_t severity, const char *file,
                                                 int32_t line, const char *message);
using rux_h264_enc_nal_cb = void (*)(const uint8_t *nal, uint32_t length, uint32_t lt_idx,
                                     uint32_t frame_num, uint32_t end_of_picture, void *context);

struct rux_h264_enc_create_params {
  uint32_t width;
  uint32_t height;
  uint16_t par_n;
  uint16_t par_d;
  uint32_t num_ref_frames;
  uint32_t temporal_levels;
  uint32_t level;
  uint32_t super_p_period;
  uint32_t long_term_period;
  void *context;
  rux_h264_enc_report_error_cb report_error_cb;
  rux_h264_enc_nal_cb nal_cb;
};

struct rux_h264_enc_vevo {
  int32_t super_p;
  int32_t long_term;
  const int32_t *ref_status; // num_ref_frames entries: 1 acked, -1 lost, 0 unknown
  const uint8_t *message;
  uint32_t message_len;
};

struct rux_h264_enc_exec_params {
  const uint8_t *input; // I420, 16-byte aligned
  int32_t intra;
  uint32_t intra_period;
  uint32_t min_qp;
  uint32_t max_qp;
  uint32_t qp; // 52: rate control
  int32_t enable_frame_skip;
  uint32_t bitrate;   // kbit/s
  uint32_t framerate; // frames per second
  uint32_t max_mbps;
  uint32_t max_static_mbps;
  uint32_t gop_size;
  int32_t active_temporal_levels;
  uint32_t max_bytes_per_packet;
  uint8_t *output;
  const rux_h264_enc_vevo *vevo;
  // Bytes of output: no NAL unit is ever written past them.
  uint32_t output_size;
};

struct H264fEncState;

struct rux_h264_enc_handle {
  H264fEncState *state;
  void *context;
  rux_h264_enc_report_error_cb report_error_cb;
  rux_h264_enc_nal_cb nal_cb;
};

// Result bits of rux_h264_enc_execute.
enum : int32_t {
  RUX_H264_ENC_TAKEN = 1,
  RUX_H264_ENC_SKIPPED = 2,
};

void rux_h264_enc_default_create_params(rux_h264_enc_create_params *params);
void rux_h264_enc_default_exec_params(rux_h264_enc_exec_params *params);
// None when memory is short or the size cannot be coded (reported first).
rux_h264_enc_handle *rux_h264_enc_create(const rux_h264_enc_create_params *params);
// 1 coded, 3 skipped, 0 when the parameters were refused (reported).
int32_t rux_h264_enc_execute(rux_h264_enc_handle *handle, const rux_h264_enc_exec_params *params);
void rux_h264_enc_destroy(rux_h264_enc_handle *handle);
