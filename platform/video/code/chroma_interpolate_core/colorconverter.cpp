// Converter core: configuration, the variant table and the per-frame dispatch.
#include "colorconverter.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "colorspace_adaptive.h"
#include "colorspace_camera.h"
#include "colorspace_fast.h"
#include "colorspace_packed.h"
#include "colorspace_screen.h"
#include "colorspace_template6.h"

namespace colorspace
{

void assertion_failed(const char *expr, const char *file, int line)
{
  std::fprintf(stderr, "%s:%d: assertion failed: (%s)\n", file, line, expr);
  std::abort();
}

namespace
{

constexpr bool has_alpha(int id)
{
  return (id >= 14 && id <= 18) || (id >= 25 && id <= 30);
}
constexpr bool is_yuv(int id)
{
  return (id >= 6 && id <= 13) || id >= 18;
}

// The BT.601 twin of a YUV id (a BT.601 id maps to itself).
constexpr int bt601_twin(int id)
{
  if (id >= 10 && id <= 13)
    return id - 4;
  if (id >= 19 && id <= 30 && id % 2 == 0)
    return id - 1;
  return id;
}

// Cells that produce the same output share one generic variant: the key of that variant.
constexpr std::pair<int, int> generic_key(int s, int d)
{
  if (s == 4)
    s = 0;
  else if (s == 5)
    s = 2;
  // Columns 0 and 4, 2 and 5 differ only by bpp, which the generic walk reads.
  if (d == 0)
    d = 4;
  else if (d == 2)
    d = 5;
  if (s >= 19) {
    // An alpha plane that the destination cannot carry is not read.
    if (s >= 25 && s <= 30 && !has_alpha(d))
      s -= 6;
    // Planar sources write ids 9 and 13 in the order of 8 and 12.
    if (d == 9 || d == 13)
      d -= 1;
    // Between YUV kinds only the kinds and the direction of a model change matter.
    if (is_yuv(d) && layout_of(s).model == layout_of(d).model) {
      s = bt601_twin(s);
      d = bt601_twin(d);
    }
  }
  return {s, d};
}

template <std::size_t K> constexpr ColorConversionVariant generic_cell()
{
  constexpr auto key = generic_key(static_cast<int>(K) / COLOR_FORMAT_DESTINATION_IDS,
                                   static_cast<int>(K) % COLOR_FORMAT_DESTINATION_IDS);
  return &convert_generic<key.first, key.second>;
}

template <std::size_t... K>
constexpr std::array<ColorConversionVariant, COLOR_CONVERTER_VARIANTS>
make_generic(std::index_sequence<K...>)
{
  return {{generic_cell<K>()...}};
}

constexpr std::array<ColorConversionVariant, COLOR_CONVERTER_VARIANTS> kGenericTable =
    make_generic(std::make_index_sequence<COLOR_CONVERTER_VARIANTS>{});

template <std::size_t... D>
constexpr std::array<ColorConversionVariant, COLOR_FORMAT_DESTINATION_IDS>
make_adaptive(std::index_sequence<D...>)
{
  return {{&convert_adaptive<adaptive_destination(static_cast<int>(D))>...}};
}

// Row 31: I420 through the adaptive chroma interpolator.
constexpr std::array<ColorConversionVariant, COLOR_FORMAT_DESTINATION_IDS> kAdaptiveRow =
    make_adaptive(std::make_index_sequence<COLOR_FORMAT_DESTINATION_IDS>{});

ColorConversionVariant g_table[COLOR_CONVERTER_VARIANTS];
std::once_flag g_table_once;

} // namespace
} // namespace colorspace

using namespace colorspace;

unsigned color_converter_cpu_flags(void)
{
  static const unsigned flags = [] {
    unsigned f = 0;
#if defined(COLORSPACE_HAVE_SSE2)
    // The table may be filled from a static constructor, before the runtime's own probe ran.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
      f |= COLOR_CPU_SSE2;
    if (__builtin_cpu_supports("avx2"))
      f |= COLOR_CPU_AVX2;
    if ((f & COLOR_CPU_AVX2) && __builtin_cpu_supports("avx512bw"))
      f |= COLOR_CPU_AVX512BW;
    if ((f & COLOR_CPU_AVX512BW) && __builtin_cpu_supports("avx512vnni") &&
        __builtin_cpu_supports("avx512vbmi"))
      f |= COLOR_CPU_AVX512VNNI;
#endif
    return f;
  }();
  return flags;
}

void color_converter_build_table(unsigned cpu_flags, ColorConversionVariant *out)
{
  for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
    out[k] = kGenericTable[k];
  for (int d = 0; d < COLOR_FORMAT_DESTINATION_IDS; d++)
    out[COLOR_FORMAT_I420_ADAPTIVE * COLOR_FORMAT_DESTINATION_IDS + d] = kAdaptiveRow[d];
  // Camera formats into I420: chroma rounded half up, vector forms where the processor has them.
  ColorConversionVariant camera[4] = {&camera_to_i420_c<6>, &camera_to_i420_c<7>,
                                      &camera_to_i420_c<8>, &camera_to_i420_c<9>};
#if defined(COLORSPACE_HAVE_SSE2)
  if (cpu_flags & COLOR_CPU_SSE2) {
    camera[0] = &yuy2_to_i420_sse2;
    camera[1] = &yvyu_to_i420_sse2;
    camera[2] = &uyvy_to_i420_sse2;
    camera[3] = &vyuy_to_i420_sse2;
  }
  if ((cpu_flags & (COLOR_CPU_SSE2 | COLOR_CPU_AVX2)) == (COLOR_CPU_SSE2 | COLOR_CPU_AVX2)) {
    camera[0] = &yuy2_to_i420_avx2;
    camera[1] = &yvyu_to_i420_avx2;
    camera[2] = &uyvy_to_i420_avx2;
    camera[3] = &vyuy_to_i420_avx2;
  }
#endif
  for (int k = 0; k < 4; k++)
    out[(COLOR_FORMAT_YUY2 + k) * COLOR_FORMAT_DESTINATION_IDS + COLOR_FORMAT_I420] = camera[k];
#if defined(COLORSPACE_HAVE_SSE2)
  // HD cameras labelled BT.709 into BT.709 I420: the template's copy, vector form.
  if (cpu_flags & COLOR_CPU_SSE2) {
    ColorConversionVariant *column = out + COLOR_FORMAT_I420_709;
    column[10 * COLOR_FORMAT_DESTINATION_IDS] = &packed709_to_i420_709_sse2<10>;
    column[11 * COLOR_FORMAT_DESTINATION_IDS] = &packed709_to_i420_709_sse2<11>;
    column[12 * COLOR_FORMAT_DESTINATION_IDS] = &packed709_to_i420_709_sse2<12>;
    column[13 * COLOR_FORMAT_DESTINATION_IDS] = &packed709_to_i420_709_sse2<13>;
  }
#endif
#if defined(COLORSPACE_HAVE_SSE2)
  // The adaptive display path into 32-bit RGB.
  if (cpu_flags & COLOR_CPU_SSE2) {
    ColorConversionVariant *row = out + COLOR_FORMAT_I420_ADAPTIVE * COLOR_FORMAT_DESTINATION_IDS;
    row[0] = row[4] = &adaptive_to_rgb32_sse2<0>;
    row[1] = &adaptive_to_rgb32_sse2<1>;
    row[2] = row[5] = &adaptive_to_rgb32_sse2<2>;
    row[3] = &adaptive_to_rgb32_sse2<3>;
    row[14] = &adaptive_to_rgb32_sse2<14>;
    row[15] = &adaptive_to_rgb32_sse2<15>;
    row[16] = &adaptive_to_rgb32_sse2<16>;
    row[17] = &adaptive_to_rgb32_sse2<17>;
  }
  // BT.709 I420 into 32-bit RGB: every cell holding one of these template cells (rows 24 and 30).
  if (cpu_flags & COLOR_CPU_SSE2) {
    const struct {
      ColorConversionVariant generic, vector;
    } display[] = {
        {&convert_generic<24, 4>, &i420_709_to_rgb32_sse2<0>},
        {&convert_generic<24, 1>, &i420_709_to_rgb32_sse2<1>},
        {&convert_generic<24, 5>, &i420_709_to_rgb32_sse2<2>},
        {&convert_generic<24, 3>, &i420_709_to_rgb32_sse2<3>},
        {&convert_generic<24, 14>, &i420_709_to_rgb32_sse2<14>},
        {&convert_generic<24, 15>, &i420_709_to_rgb32_sse2<15>},
        {&convert_generic<24, 16>, &i420_709_to_rgb32_sse2<16>},
        {&convert_generic<24, 17>, &i420_709_to_rgb32_sse2<17>},
    };
    for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
      for (const auto &v : display)
        if (out[k] == v.generic)
          out[k] = v.vector;
  }
  // 32-bit RGB into planar 4:2:0: every cell holding one of these template cells takes its
  // vector form (which falls back to the template for 24-bit pixels).
  if (cpu_flags & COLOR_CPU_SSE2) {
    const struct {
      ColorConversionVariant generic, vector, wide, wider, dot;
    } screen[] = {
        {&convert_generic<0, 23>, &rgb32_to_i420_sse2<0, 23>, &rgb32_to_i420_avx2<0, 23>,
         &rgb32_to_i420_avx512<0, 23>, &rgb32_to_i420_vnni<0, 23>},
        {&convert_generic<1, 23>, &rgb32_to_i420_sse2<1, 23>, &rgb32_to_i420_avx2<1, 23>,
         &rgb32_to_i420_avx512<1, 23>, &rgb32_to_i420_vnni<1, 23>},
        {&convert_generic<2, 23>, &rgb32_to_i420_sse2<2, 23>, &rgb32_to_i420_avx2<2, 23>,
         &rgb32_to_i420_avx512<2, 23>, &rgb32_to_i420_vnni<2, 23>},
        {&convert_generic<3, 23>, &rgb32_to_i420_sse2<3, 23>, &rgb32_to_i420_avx2<3, 23>,
         &rgb32_to_i420_avx512<3, 23>, &rgb32_to_i420_vnni<3, 23>},
        {&convert_generic<14, 23>, &rgb32_to_i420_sse2<0, 23>, &rgb32_to_i420_avx2<0, 23>,
         &rgb32_to_i420_avx512<0, 23>, &rgb32_to_i420_vnni<0, 23>},
        {&convert_generic<15, 23>, &rgb32_to_i420_sse2<1, 23>, &rgb32_to_i420_avx2<1, 23>,
         &rgb32_to_i420_avx512<1, 23>, &rgb32_to_i420_vnni<1, 23>},
        {&convert_generic<16, 23>, &rgb32_to_i420_sse2<2, 23>, &rgb32_to_i420_avx2<2, 23>,
         &rgb32_to_i420_avx512<2, 23>, &rgb32_to_i420_vnni<2, 23>},
        {&convert_generic<17, 23>, &rgb32_to_i420_sse2<3, 23>, &rgb32_to_i420_avx2<3, 23>,
         &rgb32_to_i420_avx512<3, 23>, &rgb32_to_i420_vnni<3, 23>},
        {&convert_generic<0, 24>, &rgb32_to_i420_sse2<0, 24>, &rgb32_to_i420_avx2<0, 24>,
         &rgb32_to_i420_avx512<0, 24>, &rgb32_to_i420_vnni<0, 24>},
        {&convert_generic<1, 24>, &rgb32_to_i420_sse2<1, 24>, &rgb32_to_i420_avx2<1, 24>,
         &rgb32_to_i420_avx512<1, 24>, &rgb32_to_i420_vnni<1, 24>},
        {&convert_generic<2, 24>, &rgb32_to_i420_sse2<2, 24>, &rgb32_to_i420_avx2<2, 24>,
         &rgb32_to_i420_avx512<2, 24>, &rgb32_to_i420_vnni<2, 24>},
        {&convert_generic<3, 24>, &rgb32_to_i420_sse2<3, 24>, &rgb32_to_i420_avx2<3, 24>,
         &rgb32_to_i420_avx512<3, 24>, &rgb32_to_i420_vnni<3, 24>},
        {&convert_generic<14, 24>, &rgb32_to_i420_sse2<0, 24>, &rgb32_to_i420_avx2<0, 24>,
         &rgb32_to_i420_avx512<0, 24>, &rgb32_to_i420_vnni<0, 24>},
        {&convert_generic<15, 24>, &rgb32_to_i420_sse2<1, 24>, &rgb32_to_i420_avx2<1, 24>,
         &rgb32_to_i420_avx512<1, 24>, &rgb32_to_i420_vnni<1, 24>},
        {&convert_generic<16, 24>, &rgb32_to_i420_sse2<2, 24>, &rgb32_to_i420_avx2<2, 24>,
         &rgb32_to_i420_avx512<2, 24>, &rgb32_to_i420_vnni<2, 24>},
        {&convert_generic<17, 24>, &rgb32_to_i420_sse2<3, 24>, &rgb32_to_i420_avx2<3, 24>,
         &rgb32_to_i420_avx512<3, 24>, &rgb32_to_i420_vnni<3, 24>},
    };
    const bool avx2 = cpu_flags & COLOR_CPU_AVX2;
    const bool avx512 = avx2 && (cpu_flags & COLOR_CPU_AVX512BW);
    const bool vnni = avx512 && (cpu_flags & COLOR_CPU_AVX512VNNI);
    for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
      for (const auto &v : screen)
        if (out[k] == v.generic)
          out[k] = vnni ? v.dot : (avx512 ? v.wider : (avx2 ? v.wide : v.vector));
  }
#endif
  // Planar 4:2:2 into its own layout copies every chroma line, not only the upper one of a block.
  for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++) {
    if (out[k] == &convert_generic<21, 21>)
      out[k] = &copy_planar422<false>;
    else if (out[k] == &convert_generic<27, 27>)
      out[k] = &copy_planar422<true>;
  }
  // I420 into 32-bit RGB: the fast arithmetic, one variant per byte layout.
  ColorConversionVariant fast[4] = {&i420_to_rgb32_fast_c<0>, &i420_to_rgb32_fast_c<1>,
                                    &i420_to_rgb32_fast_c<2>, &i420_to_rgb32_fast_c<3>};
#if defined(COLORSPACE_HAVE_SSE2)
  if (cpu_flags & COLOR_CPU_SSE2) {
    fast[0] = &i420_to_rgbx32_fast_sse2;
    fast[1] = &i420_to_xrgb32_fast_sse2;
    fast[2] = &i420_to_bgrx32_fast_sse2;
    fast[3] = &i420_to_xbgr32_fast_sse2;
  }
  if ((cpu_flags & (COLOR_CPU_SSE2 | COLOR_CPU_AVX2)) == (COLOR_CPU_SSE2 | COLOR_CPU_AVX2)) {
    fast[0] = &i420_to_rgbx32_fast_avx2;
    fast[1] = &i420_to_xrgb32_fast_avx2;
    fast[2] = &i420_to_bgrx32_fast_avx2;
    fast[3] = &i420_to_xbgr32_fast_avx2;
  }
#else
  (void)cpu_flags;
#endif
  for (int k = 0; k < 4; k++) {
    out[COLOR_FORMAT_I420 * COLOR_FORMAT_DESTINATION_IDS + k] = fast[k];
    out[COLOR_FORMAT_I420 * COLOR_FORMAT_DESTINATION_IDS + COLOR_FORMAT_RGBA + k] = fast[k];
  }
#if defined(COLORSPACE_HAVE_SSE2)
  // Planar 4:2:0 into packed 4:2:2 copies: every cell holding the generic copy takes the
  // vector form, so cells that share a variant keep sharing one.
  if (cpu_flags & COLOR_CPU_SSE2) {
    const ColorConversionVariant generic[3] = {&convert_generic<23, 6>, &convert_generic<23, 7>,
                                               &convert_generic<23, 8>};
    const bool avx2 = cpu_flags & COLOR_CPU_AVX2;
    const ColorConversionVariant vector[3] = {
        avx2 ? &i420_to_yuy2_copy_avx2 : &i420_to_yuy2_copy_sse2,
        avx2 ? &i420_to_yvyu_copy_avx2 : &i420_to_yvyu_copy_sse2,
        avx2 ? &i420_to_uyvy_copy_avx2 : &i420_to_uyvy_copy_sse2};
    for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
      for (int v = 0; v < 3; v++)
        if (out[k] == generic[v])
          out[k] = vector[v];
  }
#endif
}

void color_converter_fill_table(void)
{
  std::call_once(g_table_once,
                 [] { color_converter_build_table(color_converter_cpu_flags(), g_table); });
}

const ColorConversionVariant *color_converter_table(void)
{
  color_converter_fill_table();
  return g_table;
}

namespace
{

int classify_source(const ColorConverter *converter)
{
  const int id = color_format_classify(converter->source);
  return id == COLOR_FORMAT_I420 && converter->adaptive_chroma ? COLOR_FORMAT_I420_ADAPTIVE : id;
}

} // namespace

int color_converter_init(ColorConverter *converter, const ColorFormat *source,
                         const ColorFormat *destination, int width, int height, int adaptive_chroma,
                         int demo_mode)
{
  converter->isInit = 0;
  converter->source = *source;
  converter->destination = *destination;
  converter->width = width;
  converter->height = height;
  converter->adaptive_chroma = adaptive_chroma ? 1 : 0;
  converter->demo_mode = demo_mode ? 1 : 0;

  int result = 0;
  if (converter->destination.planar == 0)
    result = color_format_resolve_masks(&converter->destination);
  if (converter->source.planar == 0)
    result += color_format_resolve_masks(&converter->source);

  color_converter_fill_table();
  converter->source_id = classify_source(converter);
  converter->destination_id = color_format_classify(converter->destination);
  if (converter->source_id < 0 || converter->destination_id < 0)
    result = -1;
  if (height % 2 != 0 || width % 16 != 0)
    return -1;
  if (result == 0)
    converter->isInit = 1;
  return result;
}

int color_converter_reconfigure(ColorConverter *converter, int adaptive_chroma, int demo_mode)
{
  converter->adaptive_chroma = adaptive_chroma ? 1 : 0;
  converter->demo_mode = demo_mode ? 1 : 0;
  converter->isInit = 0;
  converter->source_id = classify_source(converter);
  converter->destination_id = color_format_classify(converter->destination);
  if (converter->source_id < 0 || converter->destination_id < 0)
    return -1;
  converter->isInit = 1;
  return 0;
}

void color_converter_describe(ColorConversionVariant variant, char *name, int len)
{
  if (name == nullptr || len <= 0)
    return;
  static const struct {
    ColorConversionVariant v;
    const char *name;
  } known[] = {
    {&i420_to_rgb32_fast_c<0>, "fast"},
    {&i420_to_rgb32_fast_c<1>, "fast"},
    {&i420_to_rgb32_fast_c<2>, "fast"},
    {&i420_to_rgb32_fast_c<3>, "fast"},
    {&camera_to_i420_c<6>, "camera"},
    {&camera_to_i420_c<7>, "camera"},
    {&camera_to_i420_c<8>, "camera"},
    {&camera_to_i420_c<9>, "camera"},
    {&copy_planar422<false>, "planar422-copy"},
    {&copy_planar422<true>, "planar422-copy"},
#if defined(COLORSPACE_HAVE_SSE2)
    {&i420_to_rgbx32_fast_sse2, "fast sse2"},
    {&i420_to_xrgb32_fast_sse2, "fast sse2"},
    {&i420_to_bgrx32_fast_sse2, "fast sse2"},
    {&i420_to_xbgr32_fast_sse2, "fast sse2"},
    {&i420_to_rgbx32_fast_avx2, "fast avx2"},
    {&i420_to_xrgb32_fast_avx2, "fast avx2"},
    {&i420_to_bgrx32_fast_avx2, "fast avx2"},
    {&i420_to_xbgr32_fast_avx2, "fast avx2"},
    {&i420_to_yuy2_copy_sse2, "template 23>6 sse2"},
    {&i420_to_yvyu_copy_sse2, "template 23>7 sse2"},
    {&i420_to_uyvy_copy_sse2, "template 23>8 sse2"},
    {&i420_to_yuy2_copy_avx2, "template 23>6 avx2"},
    {&i420_to_yvyu_copy_avx2, "template 23>7 avx2"},
    {&i420_to_uyvy_copy_avx2, "template 23>8 avx2"},
    {&yuy2_to_i420_sse2, "camera sse2"},
    {&yvyu_to_i420_sse2, "camera sse2"},
    {&uyvy_to_i420_sse2, "camera sse2"},
    {&vyuy_to_i420_sse2, "camera sse2"},
    {&yuy2_to_i420_avx2, "camera avx2"},
    {&yvyu_to_i420_avx2, "camera avx2"},
    {&uyvy_to_i420_avx2, "camera avx2"},
    {&vyuy_to_i420_avx2, "camera avx2"},
    {&adaptive_to_rgb32_sse2<0>, "adaptive 31>0 sse2"},
    {&adaptive_to_rgb32_sse2<1>, "adaptive 31>1 sse2"},
    {&adaptive_to_rgb32_sse2<2>, "adaptive 31>2 sse2"},
    {&adaptive_to_rgb32_sse2<3>, "adaptive 31>3 sse2"},
    {&adaptive_to_rgb32_sse2<14>, "adaptive 31>14 sse2"},
    {&adaptive_to_rgb32_sse2<15>, "adaptive 31>15 sse2"},
    {&adaptive_to_rgb32_sse2<16>, "adaptive 31>16 sse2"},
    {&adaptive_to_rgb32_sse2<17>, "adaptive 31>17 sse2"},
    {&packed709_to_i420_709_sse2<10>, "template 10>24 sse2"},
    {&packed709_to_i420_709_sse2<11>, "template 11>24 sse2"},
    {&packed709_to_i420_709_sse2<12>, "template 12>24 sse2"},
    {&packed709_to_i420_709_sse2<13>, "template 13>24 sse2"},
    {&i420_709_to_rgb32_sse2<0>, "template 24>4 sse2"},
    {&i420_709_to_rgb32_sse2<1>, "template 24>1 sse2"},
    {&i420_709_to_rgb32_sse2<2>, "template 24>5 sse2"},
    {&i420_709_to_rgb32_sse2<3>, "template 24>3 sse2"},
    {&i420_709_to_rgb32_sse2<14>, "template 24>14 sse2"},
    {&i420_709_to_rgb32_sse2<15>, "template 24>15 sse2"},
    {&i420_709_to_rgb32_sse2<16>, "template 24>16 sse2"},
    {&i420_709_to_rgb32_sse2<17>, "template 24>17 sse2"},
    {&rgb32_to_i420_sse2<0, 23>, "template 0>23 sse2"},
    {&rgb32_to_i420_sse2<1, 23>, "template 1>23 sse2"},
    {&rgb32_to_i420_sse2<2, 23>, "template 2>23 sse2"},
    {&rgb32_to_i420_sse2<3, 23>, "template 3>23 sse2"},
    {&rgb32_to_i420_sse2<0, 24>, "template 0>24 sse2"},
    {&rgb32_to_i420_sse2<1, 24>, "template 1>24 sse2"},
    {&rgb32_to_i420_sse2<2, 24>, "template 2>24 sse2"},
    {&rgb32_to_i420_sse2<3, 24>, "template 3>24 sse2"},
    {&rgb32_to_i420_avx2<0, 23>, "template 0>23 avx2"},
    {&rgb32_to_i420_avx2<1, 23>, "template 1>23 avx2"},
    {&rgb32_to_i420_avx2<2, 23>, "template 2>23 avx2"},
    {&rgb32_to_i420_avx2<3, 23>, "template 3>23 avx2"},
    {&rgb32_to_i420_avx2<0, 24>, "template 0>24 avx2"},
    {&rgb32_to_i420_avx2<1, 24>, "template 1>24 avx2"},
    {&rgb32_to_i420_avx2<2, 24>, "template 2>24 avx2"},
    {&rgb32_to_i420_avx2<3, 24>, "template 3>24 avx2"},
    {&rgb32_to_i420_avx512<0, 23>, "template 0>23 avx512"},
    {&rgb32_to_i420_avx512<1, 23>, "template 1>23 avx512"},
    {&rgb32_to_i420_avx512<2, 23>, "template 2>23 avx512"},
    {&rgb32_to_i420_avx512<3, 23>, "template 3>23 avx512"},
    {&rgb32_to_i420_avx512<0, 24>, "template 0>24 avx512"},
    {&rgb32_to_i420_avx512<1, 24>, "template 1>24 avx512"},
    {&rgb32_to_i420_avx512<2, 24>, "template 2>24 avx512"},
    {&rgb32_to_i420_avx512<3, 24>, "template 3>24 avx512"},
    {&rgb32_to_i420_vnni<0, 23>, "template 0>23 vnni"},
    {&rgb32_to_i420_vnni<1, 23>, "template 1>23 vnni"},
    {&rgb32_to_i420_vnni<2, 23>, "template 2>23 vnni"},
    {&rgb32_to_i420_vnni<3, 23>, "template 3>23 vnni"},
    {&rgb32_to_i420_vnni<0, 24>, "template 0>24 vnni"},
    {&rgb32_to_i420_vnni<1, 24>, "template 1>24 vnni"},
    {&rgb32_to_i420_vnni<2, 24>, "template 2>24 vnni"},
    {&rgb32_to_i420_vnni<3, 24>, "template 3>24 vnni"},
#endif
  };
  for (const auto &k : known)
    if (k.v == variant) {
      std::snprintf(name, len, "%s", k.name);
      return;
    }
  for (int d = 0; d < COLOR_FORMAT_DESTINATION_IDS; d++)
    if (kAdaptiveRow[d] == variant) {
      std::snprintf(name, len, "adaptive 31>%d", d);
      return;
    }
  for (int k = 0; k < COLOR_CONVERTER_VARIANTS; k++)
    if (kGenericTable[k] == variant) {
      const auto key =
          generic_key(k / COLOR_FORMAT_DESTINATION_IDS, k % COLOR_FORMAT_DESTINATION_IDS);
      std::snprintf(name, len, "template %d>%d", key.first, key.second);
      return;
    }
  std::snprintf(name, len, "unknown");
}

long long color_format_frame_bytes(const ColorFormat *f, int id, int width, int height, int source)
{
  if (width < 0 || height < 0)
    return -1;
  const Layout l = layout_of(id);
  if (!is_planar(l.kind)) {
    const long long line = static_cast<long long>(width) * (f->bpp / 8);
    if (f->bpp <= 0 || f->stride < line)
      return -1;
    return height == 0 ? 0 : static_cast<long long>(f->stride) * (height - 1) + line;
  }
  const int cw = l.kind == Kind::Planar444 ? width : width / 2;
  const int ch = l.kind == Kind::Planar420 ? height / 2 : height;
  const int y_stride = f->channel[0].plane_stride, u_stride = f->channel[1].plane_stride;
  // Strides each plane is walked with: the variants' shared ones and the plane's own, which the
  // interpolator and the camera forms use for V.
  const int chroma_stride = source && l.kind == Kind::Planar444 ? y_stride : u_stride;
  struct Plane {
    int offset, stride, columns, lines;
  } planes[5] = {
      {f->channel[0].plane_offset, y_stride, width, height},
      {f->channel[1].plane_offset, chroma_stride, cw, ch},
      {f->channel[2].plane_offset, chroma_stride, cw, ch},
      {f->channel[2].plane_offset, f->channel[2].plane_stride, cw, ch},
      {f->channel[3].plane_offset, y_stride, width, l.alpha ? height : 0},
  };
  long long end = 0;
  for (const Plane &p : planes) {
    if (p.lines == 0 || p.columns == 0)
      continue;
    if (p.offset < 0 || p.stride < p.columns)
      return -1;
    const long long last = p.offset + static_cast<long long>(p.stride) * (p.lines - 1) + p.columns;
    end = last > end ? last : end;
  }
  return end;
}

int color_converter_convert(ColorConverter *converter, const uint8_t *source, uint8_t *destination,
                            int source_size, int destination_size)
{
  converter->source.size = source_size;
  converter->destination.size = destination_size;
  // An id outside the table would call through a wild pointer; refuse it instead.
  if (converter->source_id < 0 || converter->source_id >= COLOR_FORMAT_SOURCE_IDS ||
      converter->destination_id < 0 || converter->destination_id >= COLOR_FORMAT_DESTINATION_IDS)
    return -1;
  if (!converter->isInit)
    return -1;
  // Every variant trusts the geometry: no line or plane may reach past either buffer.
  const int w = converter->width, h = converter->height;
  const long long need_src =
      color_format_frame_bytes(&converter->source, converter->source_id, w, h, 1);
  const long long need_dst =
      color_format_frame_bytes(&converter->destination, converter->destination_id, w, h, 0);
  if (w < 0 || h < 0 || need_src < 0 || need_dst < 0 || source_size < need_src ||
      destination_size < need_dst)
    return -1;
  const ColorConversionVariant variant =
      color_converter_table()[converter->source_id * COLOR_FORMAT_DESTINATION_IDS +
                              converter->destination_id];
  variant(converter, source, destination, source_size, destination_size);
  return 0;
}
