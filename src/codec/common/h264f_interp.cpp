/*
 * Produces motion-compensated prediction blocks at quarter-sample luma and eighth-sample chroma
 * positions. The general entry points choose an SSSE3, SSE2 or plain C form from the block width
 * and the processor, and the fixed-size ones call them with a 16-byte destination row. A separate
 * by-sample route takes padded planes and full coordinates and computes luma one sample at a time
 * through a table. Source pointers address the whole sample at the block's corner, and fractional
 * luma filters read up to two samples before the block and three after it, so the plane has to be
 * readable there.
 */
#include "h264f_interp.h"

#include "h264f_common.h"

#include <cstring>

namespace
{

// The six-tap filter (1, -5, 20, 20, -5, 1) over p[-2 step] .. p[3 step], unrounded: over
// samples for the half samples and the centre's first pass, over those sums for its second.
template <class T> inline int tap6(const T *p, int step)
{
  // The weights add up to 32, so a flat area of 100 gives 3200. From 8-bit samples the sum lies in
  // -2550..10710, and a second pass over such sums still fits an int.
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Half sample b (step 1) or h (step = stride) of the sample at p.
inline uint8_t half_sample(const uint8_t *p, int step)
{
  // Adds half of 32 and divides by it. The negative weights can overshoot, so the clip is needed:
  // 0 0 255 255 0 0 gives 10200, which rounds to 319 and ends as 255.
  return static_cast<uint8_t>(h264f_clip_u8((tap6(p, step) + 16) >> 5));
}

// Centre sample j from the unrounded vertical sums t[-2] .. t[3] of its six columns.
inline uint8_t centre_sample(const int *t)
{
  // Two passes scale by 32 * 32 = 1024, hence 512 and 10. A flat 100 gives 3200, then 102400, then
  // 100 again.
  return static_cast<uint8_t>(h264f_clip_u8((tap6(t, 1) + 512) >> 10));
}

// Ties round up: 10 and 11 give 11.
inline uint8_t avg(int a, int b)
{
  return static_cast<uint8_t>((a + b + 1) >> 1);
}

// The width is a template argument so that memcpy gets a constant size. Source and destination
// must not overlap.
template <int W> void copy_rows(const uint8_t *src, int stride, uint8_t *dst, int dst_stride, int h)
{
  // The usual heights with the loop unrolled whole: whole-sample blocks (most of a still
  // scene) are copied often enough for the loop's own steps to count.
  auto rows = [&]<int H>() {
    for (int y = 0; y < H; y++)
      std::memcpy(dst + y * dst_stride, src + y * stride, W);
  };
  if (h == 8)
    rows.template operator()<8>();
  else if (h == 4)
    rows.template operator()<4>();
  else
    for (int y = 0; y < h; y++)
      std::memcpy(dst + y * dst_stride, src + y * stride, W);
}

// The processor's own flag: the codec's feature record reports SSSE3 on Intel processors
// only, and these kernels give the same bytes on any processor that has the instructions.
bool has_ssse3()
{
  // Asked once, at the first call; later calls reuse the stored answer.
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

} // namespace

// The local arrays limit a block to 16x16. The half samples the position needs are computed for
// the whole block first, then combined per sample. A position above 15 writes nothing.
void h264f_luma_interp_c(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                         int32_t dst_stride, int w, int h)
{
  if (position > 15)
    return;
  // The position is fx + 4 * fy in quarter samples: 6 is fx 2, fy 1.
  const int fx = position & 3, fy = position >> 2;
  if (position == 0) {
    for (int y = 0; y < h; y++)
      std::memcpy(dst + y * dst_stride, src + y * stride, w);
    return;
  }
  // Half samples: b rows 0..h (row h for s), v columns 0..w (column w for m), centre j.
  uint8_t b[17][16], v[16][17], j[16][16];
  // These three conditions must agree with the switch below, since a case that reads an array not
  // filled here would use uninitialised values. b serves positions 1-3, 5-7 and 13-15; j serves 6,
  // 9, 10, 11 and 14; v serves the positions with fy not 0 and fx not 2.
  const bool need_b = fx != 0 && fy != 2;
  const bool need_j = (fx == 2 && fy != 0) || (fy == 2 && fx != 0);
  const bool need_v = fy != 0 && fx != 2;
  if (need_b) {
    // At fy 3 the nearer horizontal half sample belongs to the row below, so one extra row is
    // made: 17 for a height of 16.
    for (int y = 0; y < h + (fy == 3 ? 1 : 0); y++)
      for (int x = 0; x < w; x++)
        b[y][x] = half_sample(src + y * stride + x, 1);
  }
  if (need_v) {
    // At fx 3 the nearer vertical half sample is one column to the right, so column w is made as
    // well.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w + (fx == 3 ? 1 : 0); x++)
        v[y][x] = half_sample(src + y * stride + x, stride);
  }
  if (need_j) {
    // Room for 16 columns plus two on the left and three on the right. t[x + 2] holds the vertical
    // sum of column x, unrounded, because rounding before the second pass would change the result.
    int t[21];
    for (int y = 0; y < h; y++) {
      for (int x = -2; x < w + 3; x++)
        t[x + 2] = tap6(src + y * stride + x, stride);
      for (int x = 0; x < w; x++)
        j[y][x] = centre_sample(t + x + 2);
    }
  }
  for (int y = 0; y < h; y++) {
    uint8_t *d = dst + y * dst_stride;
    const uint8_t *g = src + y * stride;
    for (int x = 0; x < w; x++) {
      int val;
      // Positions 2, 8 and 10 are half samples themselves; the others average the two neighbours
      // they lie between. Position 7, fx 3 and fy 1, takes b of this row and v of the next column.
      switch (position) {
      case 1:
        val = avg(g[x], b[y][x]);
        break;
      case 2:
        val = b[y][x];
        break;
      case 3:
        val = avg(g[x + 1], b[y][x]);
        break;
      case 4:
        val = avg(g[x], v[y][x]);
        break;
      case 5:
        val = avg(b[y][x], v[y][x]);
        break;
      case 6:
        val = avg(b[y][x], j[y][x]);
        break;
      case 7:
        val = avg(b[y][x], v[y][x + 1]);
        break;
      case 8:
        val = v[y][x];
        break;
      case 9:
        val = avg(v[y][x], j[y][x]);
        break;
      case 10:
        val = j[y][x];
        break;
      case 11:
        val = avg(j[y][x], v[y][x + 1]);
        break;
      case 12:
        val = avg(g[x + stride], v[y][x]);
        break;
      case 13:
        val = avg(v[y][x], b[y + 1][x]);
        break;
      case 14:
        val = avg(j[y][x], b[y + 1][x]);
        break;
      // Position 15, as 0 has returned above: the vertical half to the right and the horizontal
      // half below.
      default:
        val = avg(v[y][x + 1], b[y + 1][x]);
        break;
      }
      d[x] = static_cast<uint8_t>(val);
    }
  }
}

// Bilinear weights in eighths that add up to 64. For x_frac 2 and y_frac 4 they are 24, 8, 24 and
// 8. A weighted mean of bytes cannot leave 0..255, so no clip is needed.
void h264f_chroma_interp_c(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                           uint8_t *dst, int32_t dst_stride, int w, int h)
{
  const int a = (8 - x_frac) * (8 - y_frac), b = x_frac * (8 - y_frac);
  const int c = (8 - x_frac) * y_frac, d = x_frac * y_frac;
  for (int y = 0; y < h; y++) {
    const uint8_t *s = src + y * stride;
    uint8_t *o = dst + y * dst_stride;
    if (x_frac == 0 && y_frac == 0) {
      std::memcpy(o, s, w);
      continue;
    }
    for (int x = 0; x < w; x++) {
      // The tests on the weights are about reads, not speed: with x_frac 0 the column right of the
      // block is not touched, and with y_frac 0 the row below it is not.
      int v = a * s[x] + (b ? b * s[x + 1] : 0) + (c ? c * s[x + stride] : 0) +
              (d ? d * s[x + stride + 1] : 0);
      o[x] = static_cast<uint8_t>((v + 32) >> 6);
    }
  }
}

void h264f_luma_interp(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst,
                       int32_t dst_stride, int w, int h)
{
  // SSSE3 takes widths that are multiples of 8, SSE2 also takes width 4, and other widths go to C.
  // has_ssse3 is asked last, after the cheaper tests.
  if (h264f_use_simd && (w & 7) == 0 && has_ssse3())
    h264f_luma_interp_ssse3(stride, position, src, dst, dst_stride, w, h);
  else if (h264f_use_simd && ((w & 7) == 0 || w == 4))
    h264f_luma_interp_sse2(stride, position, src, dst, dst_stride, w, h);
  else
    h264f_luma_interp_c(stride, position, src, dst, dst_stride, w, h);
}

void h264f_chroma_interp(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src,
                         uint8_t *dst, int32_t dst_stride, int w, int h)
{
  // Other widths with a whole-sample vector go on to the forms below.
  if (x_frac == 0 && y_frac == 0 && (w == 8 || w == 4)) {
    // Whole-sample vectors (most of a still scene): a plain copy in every form.
    if (w == 8)
      copy_rows<8>(src, stride, dst, dst_stride, h);
    else
      copy_rows<4>(src, stride, dst, dst_stride, h);
    return;
  }
  // SSSE3 is used for widths 4 and 8, SSE2 for 4 and multiples of 8. Width 2 ends in the C form
  // here.
  if (h264f_use_simd && (w == 4 || w == 8) && has_ssse3())
    h264f_chroma_interp_ssse3(x_frac, y_frac, stride, src, dst, dst_stride, w, h);
  else if (h264f_use_simd && (w == 4 || (w & 7) == 0))
    h264f_chroma_interp_sse2(x_frac, y_frac, stride, src, dst, dst_stride, w, h);
  else
    h264f_chroma_interp_c(x_frac, y_frac, stride, src, dst, dst_stride, w, h);
}

void h264f_chroma_interp_pair_c(int32_t x_frac, int32_t y_frac, int32_t stride,
                                const uint8_t *src_cb, const uint8_t *src_cr, uint8_t *dst_cb,
                                uint8_t *dst_cr, int32_t dst_stride, int w, int h)
{
  h264f_chroma_interp_c(x_frac, y_frac, stride, src_cb, dst_cb, dst_stride, w, h);
  h264f_chroma_interp_c(x_frac, y_frac, stride, src_cr, dst_cr, dst_stride, w, h);
}

// Both components share one vector, one source stride and one destination stride, which lets the
// paired kernel handle them together.
void h264f_chroma_interp_pair(int32_t x_frac, int32_t y_frac, int32_t stride,
                              const uint8_t *src_cb, const uint8_t *src_cr, uint8_t *dst_cb,
                              uint8_t *dst_cr, int32_t dst_stride, int w, int h)
{
  if (x_frac == 0 && y_frac == 0) {
    // Whole-sample vectors: plain copies in every form.
    auto copy = [&]<int W>() {
      copy_rows<W>(src_cb, stride, dst_cb, dst_stride, h);
      copy_rows<W>(src_cr, stride, dst_cr, dst_stride, h);
    };
    if (w == 8)
      return copy.template operator()<8>();
    if (w == 4)
      return copy.template operator()<4>();
    if (w == 2)
      return copy.template operator()<2>();
  }
  // The paired kernel is called for even heights only. It is also the vector route for width 2;
  // when it cannot be used, the components are predicted one after the other.
  if (h264f_use_simd && (w == 2 || w == 4 || w == 8) && (h & 1) == 0 && has_ssse3())
    return h264f_chroma_interp_pair_ssse3(x_frac, y_frac, stride, src_cb, src_cr, dst_cb, dst_cr,
                                          dst_stride, w, h);
  h264f_chroma_interp(x_frac, y_frac, stride, src_cb, dst_cb, dst_stride, w, h);
  h264f_chroma_interp(x_frac, y_frac, stride, src_cr, dst_cr, dst_stride, w, h);
}

// The fixed-size forms write into a buffer with 16-byte rows, whatever the block width.
void h264f_luma_interp_16x16(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst)
{
  h264f_luma_interp(stride, position, src, dst, 16, 16, 16);
}
void h264f_luma_interp_16x8(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst)
{
  h264f_luma_interp(stride, position, src, dst, 16, 16, 8);
}
void h264f_luma_interp_8x16(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst)
{
  h264f_luma_interp(stride, position, src, dst, 16, 8, 16);
}
void h264f_luma_interp_8x8(int32_t stride, uint32_t position, const uint8_t *src, uint8_t *dst)
{
  h264f_luma_interp(stride, position, src, dst, 16, 8, 8);
}

// Cb and Cr lie side by side in the same 16-byte rows: Cb from column 0, Cr from column 8.
void h264f_chroma_interp_8x8(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst)
{
  h264f_chroma_interp_pair(x_frac, y_frac, stride, src_cb, src_cr, dst, dst + 8, 16, 8, 8);
}
void h264f_chroma_interp_8x4(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst)
{
  h264f_chroma_interp_pair(x_frac, y_frac, stride, src_cb, src_cr, dst, dst + 8, 16, 8, 4);
}
// Cr still starts at column 8 although the block is 4 wide, so columns 4..7 are left between the
// two.
void h264f_chroma_interp_4x8(int32_t x_frac, int32_t y_frac, int32_t stride, const uint8_t *src_cb,
                             const uint8_t *src_cr, uint8_t *dst)
{
  h264f_chroma_interp_pair(x_frac, y_frac, stride, src_cb, src_cr, dst, dst + 8, 16, 4, 8);
}

// One luma sample at each quarter-sample position relative to the integer sample G at g,
// every one computed on its own from the samples around G (sample names as in the
// standard's figure: b, h, j, m, s half samples; the others quarter samples).
namespace
{

// The stride is unused here, but the parameter keeps the signature that the table needs.
uint8_t h264f_luma_sample_int(const uint8_t *g, int32_t)
{
  return g[0];
}
uint8_t h264f_luma_sample_b(const uint8_t *g, int32_t)
{
  return half_sample(g, 1);
}
uint8_t h264f_luma_sample_h(const uint8_t *g, int32_t stride)
{
  return half_sample(g, stride);
}
// The first pass of the six columns is kept unrounded; j is never made from rounded halves.
uint8_t h264f_luma_sample_j(const uint8_t *g, int32_t stride)
{
  // t[k] is the vertical sum of column k - 2, so t + 2 is the column of G.
  int t[6];
  for (int k = 0; k < 6; k++)
    t[k] = tap6(g + k - 2, stride);
  return centre_sample(t + 2);
}
uint8_t h264f_luma_sample_a(const uint8_t *g, int32_t)
{
  return avg(g[0], half_sample(g, 1));
}
uint8_t h264f_luma_sample_c(const uint8_t *g, int32_t)
{
  return avg(g[1], half_sample(g, 1));
}
uint8_t h264f_luma_sample_d(const uint8_t *g, int32_t stride)
{
  return avg(g[0], half_sample(g, stride));
}
// The diagonal samples e, g, p and r average one horizontal and one vertical half sample, without
// the centre j.
uint8_t h264f_luma_sample_e(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g, 1), half_sample(g, stride));
}
// Samples f, i, k and q average a half sample with j, which is worked out afresh each time: six
// vertical filters and one across them per output sample.
uint8_t h264f_luma_sample_f(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g, 1), h264f_luma_sample_j(g, stride));
}
// g + 1 moves to the next column, so the second term is the vertical half sample m right of G.
uint8_t h264f_luma_sample_g(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g, 1), half_sample(g + 1, stride));
}
uint8_t h264f_luma_sample_i(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g, stride), h264f_luma_sample_j(g, stride));
}
uint8_t h264f_luma_sample_k(const uint8_t *g, int32_t stride)
{
  return avg(h264f_luma_sample_j(g, stride), half_sample(g + 1, stride));
}
uint8_t h264f_luma_sample_n(const uint8_t *g, int32_t stride)
{
  return avg(g[stride], half_sample(g, stride));
}
// g + stride moves down a row, so the second term is the horizontal half sample s below G.
uint8_t h264f_luma_sample_p(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g, stride), half_sample(g + stride, 1));
}
uint8_t h264f_luma_sample_q(const uint8_t *g, int32_t stride)
{
  return avg(h264f_luma_sample_j(g, stride), half_sample(g + stride, 1));
}
uint8_t h264f_luma_sample_r(const uint8_t *g, int32_t stride)
{
  return avg(half_sample(g + 1, stride), half_sample(g + stride, 1));
}

// Indexed by the position xFrac + 4 * yFrac.
constexpr uint8_t (*const h264f_luma_sample_table[16])(const uint8_t *, int32_t) = {
    h264f_luma_sample_int, h264f_luma_sample_a, h264f_luma_sample_b, h264f_luma_sample_c,
    h264f_luma_sample_d,   h264f_luma_sample_e, h264f_luma_sample_f, h264f_luma_sample_g,
    h264f_luma_sample_h,   h264f_luma_sample_i, h264f_luma_sample_j, h264f_luma_sample_k,
    h264f_luma_sample_n,   h264f_luma_sample_p, h264f_luma_sample_q, h264f_luma_sample_r,
};

} // namespace

// plane is the corner of the padded plane, and y and x are in quarter samples with y given first.
// The pads are added so that coordinate 0 lands on the first picture sample and small negative
// ones fall in the padding.
void h264f_luma_interp_by_sample(const uint8_t *plane, int32_t stride, int32_t y, int32_t x,
                                 uint8_t *out, int32_t out_stride, int32_t rows, int32_t cols)
{
  if (rows <= 0)
    return;
  // The shift rounds down and the mask stays non-negative, so the two agree for negative
  // coordinates: x = -3 is whole sample -1 with fraction 1, that is -1 + 1/4.
  const uint8_t *g = plane + ((y >> 2) + H264F_LUMA_PAD) * stride + (x >> 2) + H264F_LUMA_PAD;
  // For x = 5 and y = 6 the fractions are 1 and 2, giving index 9, sample i. One function serves
  // the whole block because the fraction is the same for each of its samples.
  const auto sample = h264f_luma_sample_table[(x & 3) + 4 * (y & 3)];
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      out[r * out_stride + c] = sample(g + r * stride + c, stride);
}

void h264f_chroma_interp_by_sample(const uint8_t *plane, int32_t stride, int32_t y, int32_t x,
                                   uint8_t *out, int32_t out_stride, int32_t rows, int32_t cols)
{
  // Chroma coordinates are in eighths: x = 13 is whole sample 1 with fraction 5. The C form is
  // called directly, and it takes the width before the height, hence cols before rows.
  const uint8_t *src = plane + ((y >> 3) + H264F_CHROMA_PAD) * stride + (x >> 3) + H264F_CHROMA_PAD;
  h264f_chroma_interp_c(x & 7, y & 7, stride, src, out, out_stride, cols, rows);
}
