// Records shared by the H.264 encoder and decoder cores: picture descriptors,
// per-macroblock records, the motion field, error reports and CPU features.
#pragma once

#include <cstddef>
#include <cstdint>

struct H264fPicture {
  uint8_t *y;
  uint8_t *cb;
  uint8_t *cr;
  int32_t height;
  int32_t width;
  int32_t stride;
  int32_t chroma_height;
  int32_t chroma_width;
  int32_t chroma_stride;
};

// Border around every plane of a frame store.
constexpr int H264F_LUMA_PAD = 32;
constexpr int H264F_CHROMA_PAD = 16;

enum : uint32_t {
  H264F_MB_A = 0x1,
  H264F_MB_B = 0x2,
  H264F_MB_D = 0x4,
  H264F_MB_C = 0x8,
  H264F_MB_A_INTRA = 0x10,
  H264F_MB_B_INTRA = 0x20,
  H264F_MB_D_INTRA = 0x40,
  H264F_MB_C_INTRA = 0x80,
  H264F_MB_INTRA = 0x100,
  H264F_MB_NOT_LEFT_EDGE = 0x200,
  H264F_MB_NOT_TOP_EDGE = 0x400,
  H264F_MB_NOT_RIGHT_EDGE = 0x800,
  H264F_MB_NOT_BOTTOM_EDGE = 0x1000,
  // The macroblock's slice switched deblocking off: none of its own edges is filtered,
  // while its quantiser and coefficients still count for the edges its neighbours own.
  H264F_MB_NO_FILTER = 0x2000,
  H264F_MB_DONE = 0x8000,
};

enum : int32_t {
  H264F_MB_P_SKIP = -1,
  H264F_MB_P16x16 = 0,
  H264F_MB_P16x8 = 1,
  H264F_MB_P8x16 = 2,
  H264F_MB_P8x8 = 3,
  H264F_MB_I4x4 = 5,
  H264F_MB_I16x16 = 6,
  H264F_MB_IPCM = 30,
};

struct H264fMbInfo {
  uint8_t skip_state;
  uint32_t flags;
  uint16_t coded_blocks;
  uint8_t qp;
  int8_t alpha_offset;
  int8_t beta_offset;
  int32_t mb_type;
  // Frame store of the reference of each 8x8 quadrant (255 for intra); the deblocking
  // filter compares pictures, not list indices, since every slice has its own list.
  uint8_t ref_store[4];
};

struct H264fMotion {
  int16_t mv_y;
  int16_t mv_x;
  int32_t ref_idx;
};

// Packs a vector the way the motion-vector word holds it: horizontal high, vertical low.
inline uint32_t h264f_mv_word(int x, int y)
{
  return (static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16) | static_cast<uint16_t>(y);
}
inline int h264f_mv_word_x(uint32_t w)
{
  return static_cast<int16_t>(w >> 16);
}
inline int h264f_mv_word_y(uint32_t w)
{
  return static_cast<int16_t>(w & 0xffff);
}

enum H264fErrorCode : int32_t {
  RUX_H264_NO_ERROR = 0,
  RUX_H264_ALLOCATION_ERROR = 1,
  RUX_H264_UNEXPECTED_EOS = 2,
  RUX_H264_INVALID_ZERO_BIT = 3,
  RUX_H264_INVALID_SPS_REFERENCED = 4,
  RUX_H264_INVALID_PPS_REFERENCED = 5,
  RUX_H264_INVALID_REFERENCE_FRAME = 6,
  RUX_H264_INVALID_QP = 7,
  RUX_H264_INVALID_MBTYPE = 8,
  RUX_H264_INVALID_CBP = 9,
  RUX_H264_INVALID_INTRA_MODE = 10,
  RUX_H264_GAP_IN_FRAME_NUM_NOT_ALLOWED = 11,
  RUX_H264_DPB_INVALID_RPLR = 12,
  RUX_H264_DPB_INVALID_MMCO = 13,
  RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM = 14,
  RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX = 15,
  RUX_H264_DPB_INTERNAL_ERROR = 16,
  RUX_H264_UNSUPPORTED_RESOLUTION = 17,
  RUX_H264_UNSUPPORTED_NALU_TYPE = 18,
  RUX_H264_UNSUPPORTED_SEI_TYPE = 19,
  RUX_H264_UNKNOWN_SEI_UUID = 20,
};

using H264fReportErrorCb = int32_t (*)(void *context, int32_t severity, const char *file,
                                       int32_t line, const char *message);

struct H264fErrorReport {
  int32_t error_seen;
  H264fReportErrorCb report_error_cb;
  void *context;
};

const char *h264f_error_message(int32_t code);
int32_t h264f_report_error(H264fErrorReport *report, const char *file, int32_t line, int32_t code,
                           int32_t severity);
#define H264F_REPORT(report, code, severity)                                                       \
  h264f_report_error((report), __FILE__, __LINE__, (code), (severity))

struct H264fCpuFeatures {
  int32_t mmx;
  int32_t sse;
  int32_t sse2;
  int32_t sse3;
  int32_t ssse3;
  int32_t sse4_1;
  int32_t sse4_2;
};

void h264f_detect_cpu_features(H264fCpuFeatures *features);

// Kernel path selection: the SIMD kernels run unless this is cleared (tests force the
// scalar twins with it; KEZ_H264F_SCALAR=1 in the environment clears it at start-up).
extern bool h264f_use_simd;

int32_t h264f_picture_format(int32_t width, int32_t height);

// Frame store geometry for a coded size.
inline size_t h264f_frame_store_bytes(int32_t width, int32_t height)
{
  return static_cast<size_t>(width + 64) * static_cast<size_t>(height + 64) * 3 / 2;
}

void *h264f_aligned_alloc(size_t alignment, size_t size);
void h264f_aligned_free(void *p);

inline int h264f_clip_u8(int v)
{
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}
inline int h264f_clip3(int lo, int hi, int v)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

extern const uint8_t h264f_chroma_qp_table[52];

// Forward 4x4 core transform of the residual x (raster) into w (raster), kept to 16 bits;
// the SSE2 twin gives the same for every input.
void h264f_fdct4x4_c(const int16_t *x, int16_t *w);
void h264f_fdct4x4_sse2(const int16_t *x, int16_t *w);
void h264f_fdct4x4(const int16_t *x, int16_t *w);

// Inverse 4x4 transform of dequantised d (raster) into the residual r (raster), with the
// final (x + 32) >> 6.
void h264f_idct4x4(const int *d, int16_t *r);
// SSE2 twin: the same residual for every input the C form computes without overflow.
void h264f_idct4x4_sse2(const int *d, int16_t *r);

// Adds the inverse transform of dequantised coefficients c (raster, 16 bits each, the
// final (x + 32) >> 6 included) to the 4x4 samples at dst, clipped to 0..255.
void h264f_idct4x4_add_c(const int16_t *c, uint8_t *dst, int stride);
void h264f_idct4x4_add_sse2(const int16_t *c, uint8_t *dst, int stride);
void h264f_idct4x4_add(const int16_t *c, uint8_t *dst, int stride);
// Two blocks side by side: a at dst, b at dst + 4. The AVX2 form only on processors with
// AVX2; the dispatcher takes it there, else the single-block forms.
void h264f_idct4x4_add_pair_avx2(const int16_t *a, const int16_t *b, uint8_t *dst, int stride);
void h264f_idct4x4_add_pair(const int16_t *a, const int16_t *b, uint8_t *dst, int stride);
// A block whose only coefficient is the dequantised DC: (dc + 32) >> 6 added to each sample.
void h264f_idct4x4_dc_add_c(int dc, uint8_t *dst, int stride);
void h264f_idct4x4_dc_add_sse2(int dc, uint8_t *dst, int stride);
void h264f_idct4x4_dc_add(int dc, uint8_t *dst, int stride);
