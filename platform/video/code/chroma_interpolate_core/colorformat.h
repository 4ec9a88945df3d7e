// Frame format descriptor of one side of a colour conversion, and its format ids.
#pragma once

#include <cstdint>

// Channel k of a descriptor: 0 is Y or R, 1 is U or G, 2 is V or B, 3 is alpha.
struct ColorChannel {
  int32_t mask;        // one-byte mask in a packed pixel, read big-endian over bpp / 8 bytes
  int32_t mask2;       // the same for the second pixel of a packed 4:2:2 group
  int32_t byte_index;  // byte of the pixel holding the channel (from mask)
  int32_t byte_index2; // the same for the second pixel of a group (from mask2)
  int32_t plane_offset;
  int32_t plane_height;
  int32_t plane_width;
  int32_t plane_stride;
};

// 51 signed 32-bit words; cleared to zero before it is filled.
struct ColorFormat {
  int32_t color_model; // COLOR_MODEL_*
  int32_t size;        // frame size in bytes; the dispatcher stores the actual buffer size
  int32_t width;
  int32_t height;
  int32_t stride; // bytes per line of a packed frame (I420: the luma line)
  int32_t planar;
  int32_t active_channels;
  int32_t pixels_per_group; // 2 for packed 4:2:2
  int32_t depth;
  int32_t bpp;
  int32_t endianness; // 4321 for big-endian RGB
  ColorChannel channel[4];
  int32_t reserved_a;
  int32_t reserved_b;
  int32_t chroma_v_factor;
  int32_t chroma_h_factor;
  int32_t reserved_c;
  int32_t reserved_d;
  int32_t reserved_e;
  int32_t reserved_f;
};
static_assert(sizeof(ColorFormat) == 51 * sizeof(int32_t), "descriptor is 51 words");

enum {
  COLOR_MODEL_RGB = 0,
  COLOR_MODEL_BT601 = 1,
  COLOR_MODEL_BT709 = 2,
};

// Format ids: rows and columns of the variant table.
enum {
  COLOR_FORMAT_NONE = -1,
  COLOR_FORMAT_RGBX32 = 0, // R G B x
  COLOR_FORMAT_XRGB32 = 1,
  COLOR_FORMAT_BGRX32 = 2,
  COLOR_FORMAT_XBGR32 = 3,
  COLOR_FORMAT_RGB = 4, // R G B at any other bpp
  COLOR_FORMAT_BGR = 5,
  COLOR_FORMAT_YUY2 = 6,
  COLOR_FORMAT_YVYU = 7,
  COLOR_FORMAT_UYVY = 8,
  COLOR_FORMAT_VYUY = 9,
  COLOR_FORMAT_YUY2_709 = 10,
  COLOR_FORMAT_YVYU_709 = 11,
  COLOR_FORMAT_HDYC = 12,
  COLOR_FORMAT_VYUY_709 = 13,
  COLOR_FORMAT_RGBA = 14,
  COLOR_FORMAT_ARGB = 15,
  COLOR_FORMAT_BGRA = 16,
  COLOR_FORMAT_ABGR = 17,
  COLOR_FORMAT_AYUV = 18,
  COLOR_FORMAT_PLANAR444 = 19,
  COLOR_FORMAT_PLANAR444_709 = 20,
  COLOR_FORMAT_PLANAR422 = 21,
  COLOR_FORMAT_PLANAR422_709 = 22,
  COLOR_FORMAT_I420 = 23,
  COLOR_FORMAT_I420_709 = 24,
  COLOR_FORMAT_PLANAR444A = 25,
  COLOR_FORMAT_PLANAR444A_709 = 26,
  COLOR_FORMAT_PLANAR422A = 27,
  COLOR_FORMAT_PLANAR422A_709 = 28,
  COLOR_FORMAT_I420A = 29,
  COLOR_FORMAT_I420A_709 = 30,
  COLOR_FORMAT_I420_ADAPTIVE = 31, // source only: I420 through the adaptive chroma interpolator
  COLOR_FORMAT_SOURCE_IDS = 32,
  COLOR_FORMAT_DESTINATION_IDS = 31,
};

// Places the byte indexes of a packed descriptor from its masks; returns the
// number of masks that could not be placed (0 when all are placed).
int color_format_resolve_masks(ColorFormat *format);

// Format id 0 to 30 of a descriptor, or -1.
int color_format_classify(ColorFormat format);
