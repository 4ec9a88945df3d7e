/*
 * Holds what the encoder and decoder cores share: error reporting, processor detection, aligned
 * memory, and the 4x4 transforms with their scalar forms. The transform entry points without a
 * suffix choose between a scalar and a SIMD kernel at each call by reading one global flag. That
 * flag gets its start value from the environment during static initialisation and can be changed
 * later, so both forms must give the same samples.
 */
#include "h264f_common.h"

#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace
{

// Indexed directly by the error code, so the order must follow H264fErrorCode from 0 to 20 without
// a gap.
const char *const kMessages[] = {
    "RUX_H264_NO_ERROR",
    "RUX_H264_ALLOCATION_ERROR",
    "RUX_H264_UNEXPECTED_EOS",
    "RUX_H264_INVALID_ZERO_BIT",
    "RUX_H264_INVALID_SPS_REFERENCED",
    "RUX_H264_INVALID_PPS_REFERENCED",
    "RUX_H264_INVALID_REFERENCE_FRAME",
    "RUX_H264_INVALID_QP",
    "RUX_H264_INVALID_MBTYPE",
    "RUX_H264_INVALID_CBP",
    "RUX_H264_INVALID_INTRA_MODE",
    "RUX_H264_GAP_IN_FRAME_NUM_NOT_ALLOWED",
    "RUX_H264_DPB_INVALID_RPLR",
    "RUX_H264_DPB_INVALID_MMCO",
    "RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM",
    "RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX",
    "RUX_H264_DPB_INTERNAL_ERROR",
    "RUX_H264_UNSUPPORTED_RESOLUTION",
    "RUX_H264_UNSUPPORTED_NALU_TYPE",
    "RUX_H264_UNSUPPORTED_SEI_TYPE",
    "RUX_H264_UNKNOWN_SEI_UUID",
};

bool simd_default()
{
  const char *env = std::getenv("KEZ_H264F_SCALAR");
  return !(env && env[0] == '1');
}

} // namespace

bool h264f_use_simd = simd_default();

// The identity up to 29, then flatter: 30 gives 29, 40 gives 36 and 51 gives 39. Callers must clip
// the index to 0..51.
const uint8_t h264f_chroma_qp_table[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                           13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                           26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35,
                                           35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

const char *h264f_error_message(int32_t code)
{
  if (code < 0 || code > RUX_H264_UNKNOWN_SEI_UUID)
    return "RUX_H264_DPB_INTERNAL_ERROR";
  return kMessages[code];
}

int32_t h264f_report_error(H264fErrorReport *report, const char *file, int32_t line, int32_t code,
                           int32_t severity)
{
  if (severity > 0)
    report->error_seen = 1;
  // The callback's return value becomes the result, so it can override the severity; without a
  // callback the severity comes back unchanged.
  if (report->report_error_cb)
    return report->report_error_cb(report->context, severity, file, line,
                                   h264f_error_message(code));
  return severity;
}

void h264f_detect_cpu_features(H264fCpuFeatures *f)
{
  std::memset(f, 0, sizeof(*f));
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d))
    return;
  char vendor[12];
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX.
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  bool intel = std::memcmp(vendor, "GenuineIntel", 12) == 0;
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return;
  // SSE3 and later are read from ECX, so clearing it reports them on Intel processors only; MMX,
  // SSE and SSE2 come from EDX and stay.
  if (!intel)
    c = 0;
  f->mmx = (d >> 23) & 1;
  f->sse = (d >> 25) & 1;
  f->sse2 = (d >> 26) & 1;
  f->sse3 = c & 1;
  f->ssse3 = (c >> 9) & 1;
  f->sse4_1 = (c >> 19) & 1;
  f->sse4_2 = (c >> 20) & 1;
}

int32_t h264f_picture_format(int32_t width, int32_t height)
{
  static const int32_t sizes[][2] = {{128, 96},   {176, 144},  {352, 240},  {352, 288},
                                     {512, 288},  {576, 448},  {640, 480},  {704, 480},
                                     {768, 448},  {704, 576},  {800, 600},  {1024, 576},
                                     {1024, 768}, {1280, 720}, {1920, 1088}};
  // The result is the table position counted from 1, so 352x288 gives 4; 16 means no exact match.
  for (int i = 0; i < 15; i++)
    if (sizes[i][0] == width && sizes[i][1] == height)
      return i + 1;
  return 16;
}

void *h264f_aligned_alloc(size_t alignment, size_t size)
{
  // std::aligned_alloc wants a multiple of the alignment: 100 bytes at 32 become 128. A size of 0
  // still takes one alignment unit.
  size = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, size ? size : alignment);
}

void h264f_aligned_free(void *p)
{
  std::free(p);
}

void h264f_fdct4x4_c(const int16_t *x, int16_t *w)
{
  int t[16];
  // Rows: X CfT.
  for (int i = 0; i < 4; i++) {
    const int16_t *r = x + 4 * i;
    // Sums feed the even outputs and differences the odd ones, which saves multiplications: the
    // row 1, 2, 3, 4 has s0 = s1 = 5, d1 = -1, d0 = -3 and gives 10, -7, 0, -1.
    const int s0 = r[0] + r[3], s1 = r[1] + r[2], d1 = r[1] - r[2], d0 = r[0] - r[3];
    t[4 * i + 0] = s0 + s1;
    t[4 * i + 1] = 2 * d0 + d1;
    t[4 * i + 2] = s0 - s1;
    t[4 * i + 3] = d0 - 2 * d1;
  }
  // Columns: Cf (X CfT).
  for (int j = 0; j < 4; j++) {
    const int s0 = t[j] + t[12 + j], s1 = t[4 + j] + t[8 + j];
    const int d1 = t[4 + j] - t[8 + j], d0 = t[j] - t[12 + j];
    w[j] = static_cast<int16_t>(s0 + s1);
    w[4 + j] = static_cast<int16_t>(2 * d0 + d1);
    w[8 + j] = static_cast<int16_t>(s0 - s1);
    w[12 + j] = static_cast<int16_t>(d0 - 2 * d1);
  }
}

void h264f_fdct4x4(const int16_t *x, int16_t *w)
{
  if (h264f_use_simd)
    h264f_fdct4x4_sse2(x, w);
  else
    h264f_fdct4x4_c(x, w);
}

void h264f_idct4x4(const int *d, int16_t *r)
{
  int t[16];
  for (int i = 0; i < 4; i++) {
    const int *s = d + 4 * i;
    const int e0 = s[0] + s[2], e1 = s[0] - s[2];
    const int e2 = (s[1] >> 1) - s[3], e3 = s[1] + (s[3] >> 1);
    t[4 * i + 0] = e0 + e3;
    t[4 * i + 1] = e1 + e2;
    t[4 * i + 2] = e1 - e2;
    t[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; j++) {
    const int e0 = t[j] + t[8 + j], e1 = t[j] - t[8 + j];
    const int e2 = (t[4 + j] >> 1) - t[12 + j], e3 = t[4 + j] + (t[12 + j] >> 1);
    // Rounding is left to this second pass, so the row pass loses precision only in its halvings.
    // A lone DC of 64 gives (64 + 32) >> 6 = 1 everywhere.
    r[j] = static_cast<int16_t>((e0 + e3 + 32) >> 6);
    r[4 + j] = static_cast<int16_t>((e1 + e2 + 32) >> 6);
    r[8 + j] = static_cast<int16_t>((e1 - e2 + 32) >> 6);
    r[12 + j] = static_cast<int16_t>((e0 - e3 + 32) >> 6);
  }
}

void h264f_idct4x4_add_c(const int16_t *c, uint8_t *dst, int stride)
{
  int d[16];
  for (int i = 0; i < 16; i++)
    d[i] = c[i];
  int16_t r[16];
  h264f_idct4x4(d, r);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      dst[y * stride + x] = static_cast<uint8_t>(h264f_clip_u8(dst[y * stride + x] + r[4 * y + x]));
}

void h264f_idct4x4_dc_add_c(int dc, uint8_t *dst, int stride)
{
  // With only a DC, both passes of the full transform merely copy it, so one rounded value serves
  // all 16 samples.
  const int v = static_cast<int16_t>((dc + 32) >> 6);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      dst[y * stride + x] = static_cast<uint8_t>(h264f_clip_u8(dst[y * stride + x] + v));
}

void h264f_idct4x4_add(const int16_t *c, uint8_t *dst, int stride)
{
  if (h264f_use_simd)
    h264f_idct4x4_add_sse2(c, dst, stride);
  else
    h264f_idct4x4_add_c(c, dst, stride);
}

void h264f_idct4x4_add_pair(const int16_t *a, const int16_t *b, uint8_t *dst, int stride)
{
  // The processor's own flag: the codec's feature record has no AVX2 entry.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // The processor check is made once, on the first call, but h264f_use_simd is read each time, so
  // clearing it later still takes effect.
  if (h264f_use_simd && avx2) {
    h264f_idct4x4_add_pair_avx2(a, b, dst, stride);
    return;
  }
  h264f_idct4x4_add(a, dst, stride);
  h264f_idct4x4_add(b, dst + 4, stride);
}

void h264f_idct4x4_dc_add(int dc, uint8_t *dst, int stride)
{
  if (h264f_use_simd)
    h264f_idct4x4_dc_add_sse2(dc, dst, stride);
  else
    h264f_idct4x4_dc_add_c(dc, dst, stride);
}
