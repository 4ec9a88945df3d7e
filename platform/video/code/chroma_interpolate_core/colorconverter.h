// Converter core: configuration from two descriptors, the variant table and the dispatch.
#pragma once

#include <cstdint>

#include "colorformat.h"

// The conversion-core record. A record may be used for conversion only while isInit is 1.
struct ColorConverter {
  int32_t isInit;
  ColorFormat destination;
  ColorFormat source;
  int32_t width;
  int32_t height;
  int32_t adaptive_chroma;
  int32_t demo_mode; // read only by the variants of source id 31
  int32_t source_id;
  int32_t destination_id;
};

// One cell of the variant table: converts one whole frame from the cell's source id to its
// destination id, reading the geometry words of the two descriptors. The sizes are not read;
// the caller guarantees buffers that hold the geometry the descriptors describe.
typedef void (*ColorConversionVariant)(const ColorConverter *colorconverter, const uint8_t *source,
                                       uint8_t *destination, int source_size, int destination_size);

enum {
  COLOR_CONVERTER_VARIANTS = COLOR_FORMAT_SOURCE_IDS * COLOR_FORMAT_DESTINATION_IDS, // 992
};

// Processor features the table may use.
enum {
  COLOR_CPU_SSE2 = 1u << 0,
  COLOR_CPU_AVX2 = 1u << 1,
  COLOR_CPU_AVX512BW = 1u << 2,
  COLOR_CPU_AVX512VNNI = 1u << 3, // with AVX512-VBMI; only beside COLOR_CPU_AVX512BW
};

// Configures the record: 0 on success, -1 when a side has no format id or the size rule fails
// (width a multiple of 16, even height), otherwise the positive count of unplaceable masks.
int color_converter_init(ColorConverter *converter, const ColorFormat *source,
                         const ColorFormat *destination, int width, int height, int adaptive_chroma,
                         int demo_mode);

// Applies new flags to a configured record: 0 when both sides still classify, -1 otherwise.
int color_converter_reconfigure(ColorConverter *converter, int adaptive_chroma, int demo_mode);

// Converts one frame through the cell of the configured ids; records both sizes. Returns 0, or
// -1 without touching the destination when the record is not initialised or a buffer cannot
// hold every line and plane that its descriptor describes.
int color_converter_convert(ColorConverter *converter, const uint8_t *source, uint8_t *destination,
                            int source_size, int destination_size);

// Fills the process-wide variant table (idempotent; every call stores the same values).
void color_converter_fill_table(void);

// The process-wide table, row by row: cell (s, d) is entry s * 31 + d.
const ColorConversionVariant *color_converter_table(void);

// Builds a table for the given processor features into out (992 entries); 0 gives the
// scalar table. Lets tests set each vector cell beside its scalar twin.
void color_converter_build_table(unsigned cpu_flags, ColorConversionVariant *out);

// Names the variant for audits of the table: its family ("template" with the cell whose
// arithmetic it instantiates, "fast", "camera", "adaptive", "planar422-copy", ...) and, for
// vector forms, the instruction set. Writes at most len bytes including the terminator.
void color_converter_describe(ColorConversionVariant variant, char *name, int len);

// Bytes a frame of the descriptor needs at width x height, or -1 when its strides cannot
// describe such a frame (a line longer than its stride, a negative offset).
long long color_format_frame_bytes(const ColorFormat *format, int id, int width, int height,
                                   int source);

// Features of this processor (COLOR_CPU_*), detected once.
unsigned color_converter_cpu_flags(void);
