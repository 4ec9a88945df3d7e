// Half-sample planes of a reconstructed, border-extended luma plane: H between horizontal
// neighbours, V between vertical neighbours, over the whole bordered area, with the
// picture's edges replicated as the standard's sample clamping does.
#include "olv_internal.h"

#include "h264f_common.h"

#include <emmintrin.h>

#include <cstring>
#include <initializer_list>

namespace
{

// The planes share this layout: f, h and v point at picture sample (0, 0), so rows and columns
// from -16 up to size + 15 are addressed with plain signed offsets.
constexpr int B = 16; // border of the planes

// The weights 1, -5, 20, 20, -5, 1 add up to 32, so adding 16 and shifting by 5 rounds to nearest
// and leaves flat areas unchanged. A step of 0, 0, 0, 255, 255, 255 sums to 4080 and gives 128.
// Two bright samples in the middle of dark ones sum to 10200, which shifts to 319 and needs the
// clip to 255.
inline uint8_t tap6(int a, int b, int c, int d, int e, int f)
{
  return static_cast<uint8_t>(h264f_clip_u8((a - 5 * b + 20 * c + 20 * d - 5 * e + f + 16) >> 5));
}

// Six rows (or six shifted loads) p0..p5 of 8 samples: the filtered 8 samples.
inline __m128i tap6_sse2(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i p4, __m128i p5)
{
  // Interleaving with zero widens the unsigned bytes to 16-bit lanes. Sums run from -2550 to 10710
  // before rounding, so signed 16-bit arithmetic holds them exactly.
  const __m128i z = _mm_setzero_si128();
  auto w = [&](__m128i v) { return _mm_unpacklo_epi8(v, z); };
  const __m128i s05 = _mm_add_epi16(w(p0), w(p5));
  const __m128i s14 = _mm_add_epi16(w(p1), w(p4));
  const __m128i s23 = _mm_add_epi16(w(p2), w(p3));
  __m128i v = _mm_sub_epi16(_mm_mullo_epi16(s23, _mm_set1_epi16(20)),
                            _mm_mullo_epi16(s14, _mm_set1_epi16(5)));
  v = _mm_add_epi16(_mm_add_epi16(v, s05), _mm_set1_epi16(16));
  // The shift has to be arithmetic because the outer -5 taps can make the sum negative; packus
  // then clamps to 0..255 as the plain form does.
  v = _mm_srai_epi16(v, 5);
  // The eight results fill the low half and are repeated in the high half, so callers store just
  // the low 64 bits.
  return _mm_packus_epi16(v, v);
}

// The same for 16 samples: the low and the high eight in 16-bit lanes.
inline __m128i tap6_16_sse2(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                            const uint8_t *p3, const uint8_t *p4, const uint8_t *p5)
{
  const __m128i z = _mm_setzero_si128();
  auto ld = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
  const __m128i a0 = ld(p0), a1 = ld(p1), a2 = ld(p2), a3 = ld(p3), a4 = ld(p4), a5 = ld(p5);
  const __m128i k20 = _mm_set1_epi16(20), k5 = _mm_set1_epi16(5), k16 = _mm_set1_epi16(16);
  // The unpack step is passed in as a parameter, so one body filters both halves with identical
  // arithmetic.
  auto half = [&](auto unpack) {
    const __m128i s05 = _mm_add_epi16(unpack(a0, z), unpack(a5, z));
    const __m128i s14 = _mm_add_epi16(unpack(a1, z), unpack(a4, z));
    const __m128i s23 = _mm_add_epi16(unpack(a2, z), unpack(a3, z));
    __m128i v = _mm_sub_epi16(_mm_mullo_epi16(s23, k20), _mm_mullo_epi16(s14, k5));
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v, s05), k16), 5);
  };
  const __m128i lo = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
  const __m128i hi = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
  // lo holds samples 0-7 and hi 8-15, so packing them in this order restores the sample order.
  return _mm_packus_epi16(lo, hi);
}

// Reads exactly eight bytes, which keeps the 8-sample steps from loading past the columns they
// need.
inline __m128i load8(const uint8_t *p)
{
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// Row of F for picture row r: the border rows hold the replicas, beyond them the edge.
const uint8_t *f_row(const uint8_t *f, int r, int height, int stride)
{
  // Clamping to the outermost border row gives the same samples as going further out, since the
  // border repeats the edge. With a border of 16, the V loop asks for rows -5 to height + 4, so
  // neither clamp takes effect there.
  if (r < -B)
    r = -B;
  if (r > height + B - 1)
    r = height + B - 1;
  return f + static_cast<long>(r) * stride;
}

// Kernel level: 0 plain, 1 SSE2, 2 AVX2 then SSE2 for the rest of a row.
inline void build(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height, int stride,
                  int level)
{
  const bool simd = level > 0;
  // The border rows of F repeat its first and last rows, and so do those of H.
  for (int r = 0; r < height; r++) {
    const uint8_t *row = f + static_cast<long>(r) * stride;
    uint8_t *out = h + static_cast<long>(r) * stride;
    // Columns whose six samples lie in the border: directly.
    int c = -B + 2;
    // Column c reads c - 2 to c + 3, so the directly filtered columns run from -14 to width + 12
    // and touch exactly the bordered row. At width 128 that is 155 columns: four AVX2 steps, then
    // one of 16, one of 8 and three single samples.
    const int end = width + B - 3;
    if (level > 1)
      c = OLV_HalfSampleRowH_avx2(row, out, c, end);
    // Each stage resumes at the c the previous one left and takes a step if it fits before end, so
    // no step writes past end; at level 1 this loop starts the row.
    if (simd)
      for (; c + 16 <= end; c += 16)
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + c),
            tap6_16_sse2(row + c - 2, row + c - 1, row + c, row + c + 1, row + c + 2, row + c + 3));
    if (simd)
      for (; c + 8 <= end; c += 8)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + c),
                         tap6_sse2(load8(row + c - 2), load8(row + c - 1), load8(row + c),
                                   load8(row + c + 1), load8(row + c + 2), load8(row + c + 3)));
    for (; c < end; c++)
      out[c] = tap6(row[c - 2], row[c - 1], row[c], row[c + 1], row[c + 2], row[c + 3]);
    // The outermost columns read beyond the border: the edge samples repeat.
    auto at = [&](int x) { return row[x < 0 ? 0 : (x >= width ? width - 1 : x)]; };
    // The six positions of each of these columns all clamp to the same edge sample, so the result
    // equals that sample.
    for (int x : {-B, -B + 1, width + B - 3, width + B - 2, width + B - 1})
      out[x] = tap6(at(x - 2), at(x - 1), at(x), at(x + 1), at(x + 2), at(x + 3));
  }
  // Must follow the row loop, since it copies the finished rows 0 and height - 1. Each copy starts
  // at the left border and is one stride long, so the stride must be at least width + 32 to cover
  // both side borders.
  for (int r = 1; r <= B; r++) {
    std::memcpy(h - static_cast<long>(r) * stride - B, h - B, static_cast<size_t>(stride));
    std::memcpy(h + static_cast<long>(height - 1 + r) * stride - B,
                h + static_cast<long>(height - 1) * stride - B, static_cast<size_t>(stride));
  }
  // V rows above -3 and below height + 1 filter replicas only: copies of those two rows.
  for (int r = -3; r <= height + 1; r++) {
    const uint8_t *rows[6];
    // rows[2] is row r and rows[3] the one below, so V at r lies halfway between r and r + 1. For
    // r = 0 the rows are -2 to 3.
    for (int k = 0; k < 6; k++)
      rows[k] = f_row(f, r - 2 + k, height, stride);
    uint8_t *out = v + static_cast<long>(r) * stride;
    // The vertical filter needs no side neighbours, so it covers the full bordered width without
    // special edge columns.
    int c = -B;
    if (level > 1)
      c = OLV_HalfSampleRowV_avx2(rows, out, c, width + B);
    if (simd)
      for (; c + 16 <= width + B; c += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + c),
                         tap6_16_sse2(rows[0] + c, rows[1] + c, rows[2] + c, rows[3] + c,
                                      rows[4] + c, rows[5] + c));
    if (simd)
      for (; c + 8 <= width + B; c += 8)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + c),
                         tap6_sse2(load8(rows[0] + c), load8(rows[1] + c), load8(rows[2] + c),
                                   load8(rows[3] + c), load8(rows[4] + c), load8(rows[5] + c)));
    for (; c < width + B; c++)
      out[c] = tap6(rows[0][c], rows[1][c], rows[2][c], rows[3][c], rows[4][c], rows[5][c]);
  }
  // Runs after the filter loop because its sources, rows -3 and height + 1, are produced there. It
  // fills 13 rows above, and the next loop 14 below.
  for (int r = -B; r < -3; r++)
    std::memcpy(v + static_cast<long>(r) * stride - B, v - 3l * stride - B,
                static_cast<size_t>(stride));
  for (int r = height + 2; r < height + B; r++)
    std::memcpy(v + static_cast<long>(r) * stride - B,
                v + static_cast<long>(height + 1) * stride - B, static_cast<size_t>(stride));
}

} // namespace

void OLV_BuildHalfSamplePlanes_c(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                 int stride)
{
  build(f, h, v, width, height, stride, 0);
}

void OLV_BuildHalfSamplePlanes_sse2(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                    int stride)
{
  build(f, h, v, width, height, stride, 1);
}

// Level 2 is passed without a CPU check, so the caller must know that AVX2 is present.
void OLV_BuildHalfSamplePlanes_avx2(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                    int stride)
{
  build(f, h, v, width, height, stride, 2);
}

namespace
{

// The generic kernel with the size built in, for the common picture sizes.
int simd_level()
{
  // The CPU is queried once, at the first call, while h264f_use_simd is read on each call and can
  // still switch to the plain path.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return h264f_use_simd ? (avx2 ? 2 : 1) : 0;
}

// Constant width, height and stride let the compiler specialise the inlined loops; the SIMD level
// is still chosen at run time. The stride is fixed at W + 32, with no padding beyond the two
// borders.
template <int W, int H> void build_sized(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build(f, h, v, W, H, W + 32, simd_level());
}

void OLV_HalfSamplePlanes128x96(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<128, 96>(f, h, v);
}

void OLV_HalfSamplePlanes176x144(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<176, 144>(f, h, v);
}

void OLV_HalfSamplePlanes352x240(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<352, 240>(f, h, v);
}

void OLV_HalfSamplePlanes352x288(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<352, 288>(f, h, v);
}

void OLV_HalfSamplePlanes512x288(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<512, 288>(f, h, v);
}

void OLV_HalfSamplePlanes576x448(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<576, 448>(f, h, v);
}

void OLV_HalfSamplePlanes640x480(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<640, 480>(f, h, v);
}

void OLV_HalfSamplePlanes704x480(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<704, 480>(f, h, v);
}

void OLV_HalfSamplePlanes768x448(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<768, 448>(f, h, v);
}

void OLV_HalfSamplePlanes704x576(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<704, 576>(f, h, v);
}

void OLV_HalfSamplePlanes800x600(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<800, 600>(f, h, v);
}

void OLV_HalfSamplePlanes1024x576(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<1024, 576>(f, h, v);
}

void OLV_HalfSamplePlanes1024x768(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<1024, 768>(f, h, v);
}

void OLV_HalfSamplePlanes1280x720(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<1280, 720>(f, h, v);
}

// 1080-line pictures, coded 1088 lines high.
void OLV_HalfSamplePlanes1920x1080(const uint8_t *f, uint8_t *h, uint8_t *v)
{
  build_sized<1920, 1088>(f, h, v);
}

void OLV_HalfSamplePlanesAnySize(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                                 int stride)
{
  build(f, h, v, width, height, stride, simd_level());
}

using SizedFn = void (*)(const uint8_t *, uint8_t *, uint8_t *);

struct SizedEntry {
  int w, h;
  SizedFn fn;
};

// The order is significant: sizeClass n selects entry n - 1, so class 8 is 704x480. The entry
// count also has to match the upper bound tested in OLV_BuildHalfSamplePlanes.
const SizedEntry kSized[15] = {
    {128, 96, OLV_HalfSamplePlanes128x96},       {176, 144, OLV_HalfSamplePlanes176x144},
    {352, 240, OLV_HalfSamplePlanes352x240},     {352, 288, OLV_HalfSamplePlanes352x288},
    {512, 288, OLV_HalfSamplePlanes512x288},     {576, 448, OLV_HalfSamplePlanes576x448},
    {640, 480, OLV_HalfSamplePlanes640x480},     {704, 480, OLV_HalfSamplePlanes704x480},
    {768, 448, OLV_HalfSamplePlanes768x448},     {704, 576, OLV_HalfSamplePlanes704x576},
    {800, 600, OLV_HalfSamplePlanes800x600},     {1024, 576, OLV_HalfSamplePlanes1024x576},
    {1024, 768, OLV_HalfSamplePlanes1024x768},   {1280, 720, OLV_HalfSamplePlanes1280x720},
    {1920, 1088, OLV_HalfSamplePlanes1920x1080},
};

} // namespace

void OLV_BuildHalfSamplePlanes(const uint8_t *f, uint8_t *h, uint8_t *v, int width, int height,
                               int stride, int sizeClass)
{
  if (sizeClass >= 1 && sizeClass <= 15) {
    const SizedEntry &e = kSized[sizeClass - 1];
    // A sized kernel ignores the caller's dimensions, so all three must match its built-in ones.
    // Class 15 with height 1080 instead of 1088, or with a wider stride, falls through to the
    // general kernel, as does a class outside 1..15.
    if (e.w == width && e.h == height && stride == width + 32) {
      e.fn(f, h, v);
      return;
    }
  }
  OLV_HalfSamplePlanesAnySize(f, h, v, width, height, stride);
}
