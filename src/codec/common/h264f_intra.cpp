/*
 * Builds intra-predicted blocks of 4x4, 16x16 and 8x8 samples from the neighbouring picture
 * samples and adds the residual, in the manner of H.264. A predictor first checks that the mode
 * has the neighbours it needs; if not, it falls back to the DC mode and returns 0, but still
 * writes a full block. The 4x4 form takes its left and above samples through pointers, while the
 * larger forms read them from the picture around dst, so those samples must be final before the
 * call. Plain C and SSE2 paths are chosen by h264f_use_simd and must give identical bytes. In the
 * SSE2 path two row templates make the prediction and a lambda either stores a row or adds the
 * residual first; the C path predicts the whole block and then adds.
 */
#include "h264f_intra.h"

#include "h264f_common.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

inline uint8_t px(int v)
{
  return static_cast<uint8_t>(h264f_clip_u8(v));
}

} // namespace

void h264f_add_residual_blocks_c(uint8_t *dst, int stride, const int16_t *residual, int n)
{
  // Blocks are visited in raster order and each holds its 16 values row by row. With n = 4, block
  // k = 6 gives by = 4 and bx = 8, and its values start at residual + 96.
  for (int k = 0; k < n * n; k++) {
    const int by = 4 * (k / n), bx = 4 * (k % n);
    const int16_t *r = residual + 16 * k;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        uint8_t &d = dst[(by + y) * stride + bx + x];
        // The sum is formed as int, so a large residual cannot wrap before the clip.
        d = px(d + r[4 * y + x]);
      }
  }
}

// One picture row at a time: the 4-sample rows of the blocks side by side gathered into
// 16-bit lanes, added with saturation (a sum beyond the 16-bit range clips to 0 or 255 as
// the exact sum does) and packed back with the unsigned clip.
void h264f_add_residual_blocks_sse2(uint8_t *dst, int stride, const int16_t *residual, int n)
{
  const __m128i zero = _mm_setzero_si128();
  auto row4 = [&](const int16_t *r) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r));
  };
  for (int by = 0; by < n; by++) {
    // Start of one row of n blocks, 16 values per block: with n = 4 and by = 2 this is residual +
    // 128, which is block 8.
    const int16_t *blocks = residual + 16 * n * by;
    for (int y = 0; y < 4; y++) {
      uint8_t *d = dst + (4 * by + y) * stride;
      // Row y of the leftmost block. The same row of the next block to the right is 16 values
      // further on, hence the r + 16, r + 32 and r + 48 below.
      const int16_t *r = blocks + 4 * y;
      if (n == 4) {
        const __m128i lo = _mm_unpacklo_epi64(row4(r), row4(r + 16));
        const __m128i hi = _mm_unpacklo_epi64(row4(r + 32), row4(r + 48));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
        const __m128i s0 = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), lo);
        const __m128i s1 = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(s0, s1));
      } else if (n == 2) {
        const __m128i res = _mm_unpacklo_epi64(row4(r), row4(r + 16));
        // Only eight bytes are loaded and stored here, so the samples to the right of an 8-wide
        // block are not touched.
        const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(d));
        const __m128i s0 = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), res);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(s0, s0));
      } else {
        // Reached for every n other than 4 and 2, but it handles a single block per row, so n must
        // be 1. memcpy moves exactly four bytes and puts no alignment demand on d.
        int32_t word;
        std::memcpy(&word, d, 4);
        const __m128i p = _mm_cvtsi32_si128(word);
        const __m128i s0 = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), row4(r));
        word = _mm_cvtsi128_si32(_mm_packus_epi16(s0, s0));
        std::memcpy(d, &word, 4);
      }
    }
  }
}

void h264f_add_residual_blocks(uint8_t *dst, int stride, const int16_t *residual, int n)
{
  if (h264f_use_simd)
    h264f_add_residual_blocks_sse2(dst, stride, residual, n);
  else
    h264f_add_residual_blocks_c(dst, stride, residual, n);
}

int h264f_intra_predict_4x4(int mode, uint8_t *dst, int stride, const uint8_t *left,
                            const uint8_t *above, int left_avail, int above_avail,
                            int above_left_avail, int above_right_avail)
{
  // Modes follow the H.264 4x4 numbering: 0 vertical, 1 horizontal, 2 DC, 3 to 8 the diagonal
  // directions. Mode 2 needs no neighbour, which is why it can serve as the fallback.
  int ok = 1;
  bool need_left = mode == 1 || mode == 8 || mode == 4 || mode == 5 || mode == 6;
  bool need_above = mode == 0 || mode == 3 || mode == 7 || mode == 4 || mode == 5 || mode == 6;
  bool need_al = mode == 4 || mode == 5 || mode == 6;
  // A null above counts as unavailable even when above_avail is set. A missing above-right never
  // rejects a mode, because those samples are substituted below.
  if (mode < 0 || mode > 8 || (need_left && !left_avail) ||
      (need_above && (!above_avail || !above)) || (need_al && !above_left_avail)) {
    ok = 0;
    mode = 2;
  }
  // The edges are copied to ints before dst is written. Entries left at zero belong to neighbours
  // that the check above has kept the chosen mode from using.
  int t[8] = {}, l[4] = {}, q = 0;
  if (above_avail && above) {
    for (int i = 0; i < 4; i++)
      t[i] = above[i];
    // Modes 3 and 7 read past t[3]. Without above-right samples the last one above the block is
    // repeated, so an above row of 10 20 30 40 continues as 40 40 40 40.
    for (int i = 4; i < 8; i++)
      t[i] = above_right_avail ? above[i] : above[3];
  }
  if (left_avail)
    for (int i = 0; i < 4; i++)
      l[i] = left[i];
  // The corner is reached through above, not left, so it needs a non-null above as well as its own
  // flag.
  if (above_left_avail && above)
    q = above[-1];
  int p[4][4];
  switch (mode) {
  case 0:
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        p[y][x] = t[x];
    break;
  case 1:
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        p[y][x] = l[y];
    break;
  case 2: {
    int dc = 128;
    // Same condition as the one that filled t, so a null above is not averaged in as zeros. With t
    // all 10 and l all 21 the result is (124 + 4) >> 3 = 16; with neither edge it stays 128.
    const bool ta = above_avail && above;
    if (ta && left_avail)
      dc = (t[0] + t[1] + t[2] + t[3] + l[0] + l[1] + l[2] + l[3] + 4) >> 3;
    else if (left_avail)
      dc = (l[0] + l[1] + l[2] + l[3] + 2) >> 2;
    else if (ta)
      dc = (t[0] + t[1] + t[2] + t[3] + 2) >> 2;
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        p[y][x] = dc;
    break;
  }
  // Each down-left diagonal shares one value, as only x + y matters. At x = y = 3 the third tap
  // would be t[8], past the end, so t[7] is counted again, giving it weight 3.
  case 3:
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        p[y][x] = (x == 3 && y == 3) ? (t[6] + 3 * t[7] + 2) >> 2
                                     : (t[x + y] + 2 * t[x + y + 1] + t[x + y + 2] + 2) >> 2;
    break;
  case 4: {
    // Samples along the edge: e[0..3] = l[3..0], e[4] = q, e[5..8] = t[0..3].
    int e[9] = {l[3], l[2], l[1], l[0], q, t[0], t[1], t[2], t[3]};
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        // c runs from 1 to 7, so c - 1 and c + 1 stay inside e. On the main diagonal c = 4 and the
        // filter is centred on the corner q.
        const int c = 4 + x - y;
        p[y][x] = (e[c - 1] + 2 * e[c] + e[c + 1] + 2) >> 2;
      }
    break;
  }
  case 5: {
    // Index -1 stands for the corner on both edges, which lets the filters run across it without
    // special cases.
    auto T = [&](int i) { return i < 0 ? q : t[i]; };
    auto L = [&](int i) { return i < 0 ? q : l[i]; };
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        // z picks the filter: even and not negative averages two samples above, odd and positive
        // uses three, -1 is centred on the corner, and -2 or -3 (only in column 0) runs down the
        // left edge. For x = 1, y = 2, z = 0 and a = 0, giving (q + t[0] + 1) >> 1, the same value
        // as at x = 0, y = 0.
        const int z = 2 * x - y;
        const int a = x - (y >> 1);
        int v;
        if (z >= 0 && !(z & 1))
          v = (T(a - 1) + T(a) + 1) >> 1;
        else if (z >= 0)
          v = (T(a - 2) + 2 * T(a - 1) + T(a) + 2) >> 2;
        else if (z == -1)
          v = (l[0] + 2 * q + t[0] + 2) >> 2;
        else
          v = (L(y - 1) + 2 * L(y - 2) + L(y - 3) + 2) >> 2;
        p[y][x] = v;
      }
    break;
  }
  case 6:
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        // Mode 5 with rows and columns, and l and t, exchanged. Values of z below -1 occur only in
        // row 0 at x = 2 and 3, where the filter runs along the above edge: x = 2 gives (t[1] + 2
        // * t[0] + q + 2) >> 2.
        const int z = 2 * y - x;
        int v;
        if (z >= 0 && !(z & 1)) {
          const int a = y - (x >> 1) - 1;
          v = ((a < 0 ? q : l[a]) + l[y - (x >> 1)] + 1) >> 1;
        } else if (z >= 0) {
          const int a = y - (x >> 1);
          v = ((a - 2 < 0 ? q : l[a - 2]) + 2 * (a - 1 < 0 ? q : l[a - 1]) + l[a] + 2) >> 2;
        } else if (z == -1) {
          v = (l[0] + 2 * q + t[0] + 2) >> 2;
        } else {
          v = (t[x - 1] + 2 * t[x - 2] + (x - 3 < 0 ? q : t[x - 3]) + 2) >> 2;
        }
        p[y][x] = v;
      }
    break;
  case 7:
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        // Even rows average two samples and odd rows filter three; each pair of rows moves one
        // sample to the right. i is at most 4, so the furthest read is t[6].
        const int i = x + (y >> 1);
        p[y][x] = (y & 1) ? (t[i] + 2 * t[i + 1] + t[i + 2] + 2) >> 2 : (t[i] + t[i + 1] + 1) >> 1;
      }
    break;
  default: // 8
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        // The direction runs down the left edge and leaves it at l[3]. The index y + (x >> 1)
        // equals z >> 1, so up to z = 4 the reads end at l[3]; z = 5 repeats l[3] in the filter,
        // and beyond that the block is flat. For x = 1, y = 1, z = 3 filters l[1], l[2] and l[3].
        const int z = x + 2 * y;
        int v;
        if (z > 5)
          v = l[3];
        else if (z == 5)
          v = (l[2] + 3 * l[3] + 2) >> 2;
        else if (z & 1)
          v = (l[y + (x >> 1)] + 2 * l[y + (x >> 1) + 1] + l[y + (x >> 1) + 2] + 2) >> 2;
        else
          v = (l[y + (x >> 1)] + l[y + (x >> 1) + 1] + 1) >> 1;
        p[y][x] = v;
      }
    break;
  }
  // No clip is needed, since each value is a rounded weighted mean of 8-bit samples or the
  // constant 128.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      dst[y * stride + x] = static_cast<uint8_t>(p[y][x]);
  return ok;
}

int h264f_intra_pred_4x4(int mode, uint8_t *dst, int stride, const uint8_t *left,
                         const uint8_t *above, int left_avail, int above_avail,
                         int above_left_avail, int above_right_avail, const int16_t *residual)
{
  const int ok = h264f_intra_predict_4x4(mode, dst, stride, left, above, left_avail, above_avail,
                                         above_left_avail, above_right_avail);
  // The residual is added even when the prediction fell back to DC; the caller learns of that only
  // through the return value.
  h264f_add_residual_blocks(dst, stride, residual, 1);
  return ok;
}

int h264f_intra_predict_16x16_c(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                                int above_left_avail)
{
  int ok = 1;
  // Here 0 is vertical, 1 horizontal, 2 DC and 3 plane. The plane needs both edges and the corner,
  // and DC copes with any set of neighbours.
  if (mode < 0 || mode > 3 || (mode == 0 && !above_avail) || (mode == 1 && !left_avail) ||
      (mode == 3 && !(left_avail && above_avail && above_left_avail))) {
    ok = 0;
    mode = 2;
  }
  // The pointer is formed whether or not the row above exists; it is read only under above_avail,
  // or in modes 0 and 3, which the check has already tied to that flag.
  const uint8_t *top = dst - stride;
  uint8_t pred[16][16];
  switch (mode) {
  case 0:
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        pred[y][x] = top[x];
    break;
  case 1:
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        pred[y][x] = dst[y * stride - 1];
    break;
  case 2: {
    int st = 0, sl = 0;
    for (int i = 0; i < 16; i++) {
      if (above_avail)
        st += top[i];
      if (left_avail)
        sl += dst[i * stride - 1];
    }
    int dc = 128;
    // 32 samples are averaged when both edges exist, otherwise 16. Above all 100 and left all 50
    // give (1600 + 800 + 16) >> 5 = 75.
    if (above_avail && left_avail)
      dc = (st + sl + 16) >> 5;
    else if (left_avail)
      dc = (sl + 8) >> 4;
    else if (above_avail)
      dc = (st + 8) >> 4;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        pred[y][x] = static_cast<uint8_t>(dc);
    break;
  }
  default: {
    int h = 0, v = 0;
    // h and v weigh differences of samples mirrored about position 7, the outermost pair by 8. At
    // i = 7 both sums reach the above-left corner: top[-1] and dst[-stride - 1] are the same
    // sample.
    for (int i = 0; i < 8; i++) {
      h += (i + 1) * (top[8 + i] - (6 - i >= 0 ? top[6 - i] : top[-1]));
      v += (i + 1) * (dst[(8 + i) * stride - 1] - dst[(6 - i) * stride - 1]);
    }
    const int a = 16 * (dst[15 * stride - 1] + top[15]);
    // Slopes in 1/32 of a sample per column and row. If top rises by 1 per column from the corner
    // on, h = 408 and b = (2040 + 32) >> 6 = 32, exactly one sample per column after the shift by
    // 5.
    const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        pred[y][x] = px((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
    break;
  }
  }
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      dst[y * stride + x] = pred[y][x];
  return ok;
}

namespace
{

// The 16x16 prediction row by row: fill(y, row) takes each predicted row as it is made.
template <class Fill>
inline int predict_16x16_sse2(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                              int above_left_avail, Fill fill)
{
  // This check and its fallback must stay equal to those of the C form, or the two paths would
  // differ in both samples and return value.
  int ok = 1;
  if (mode < 0 || mode > 3 || (mode == 0 && !above_avail) || (mode == 1 && !left_avail) ||
      (mode == 3 && !(left_avail && above_avail && above_left_avail))) {
    ok = 0;
    mode = 2;
  }
  const uint8_t *top = dst - stride;
  switch (mode) {
  case 0: {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
    for (int y = 0; y < 16; y++)
      fill(y, row);
    break;
  }
  case 1:
    // The left column lies outside the 16 columns being written, so filling row y does not disturb
    // the samples read for later rows.
    for (int y = 0; y < 16; y++)
      fill(y, _mm_set1_epi8(static_cast<char>(dst[y * stride - 1])));
    break;
  case 2: {
    int sum = 0;
    if (above_avail) {
      const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(top));
      // The sum of absolute differences against zero adds up the bytes of each 8-byte half. The
      // totals land in 16-bit lanes 0 and 4, and each is at most 8 * 255 = 2040.
      const __m128i sad = _mm_sad_epu8(t, _mm_setzero_si128());
      sum += _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
    }
    int sl = 0;
    if (left_avail)
      for (int i = 0; i < 16; i++)
        sl += dst[i * stride - 1];
    int dc = 128;
    if (above_avail && left_avail)
      dc = (sum + sl + 16) >> 5;
    else if (left_avail)
      dc = (sl + 8) >> 4;
    else if (above_avail)
      dc = (sum + 8) >> 4;
    const __m128i row = _mm_set1_epi8(static_cast<char>(dc));
    for (int y = 0; y < 16; y++)
      fill(y, row);
    break;
  }
  default: {
    int h = 0, v = 0;
    for (int i = 0; i < 8; i++) {
      h += (i + 1) * (top[8 + i] - (6 - i >= 0 ? top[6 - i] : top[-1]));
      v += (i + 1) * (dst[(8 + i) * stride - 1] - dst[(6 - i) * stride - 1]);
    }
    const int a = 16 * (dst[15 * stride - 1] + top[15]);
    const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
    // Every sum fits 16 bits: |b|, |c| <= 717, so a + b (x - 7) + c (y - 7) + 16 lies within
    // -11472 .. 19648; the pack clips to 0..255 as the C form does.
    const __m128i xs0 = _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0);
    const __m128i xs1 = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
    // The products reach at most 717 * 8 = 5736 in size, so keeping the low 16 bits loses nothing.
    const __m128i bx0 = _mm_mullo_epi16(xs0, vb), bx1 = _mm_mullo_epi16(xs1, vb);
    for (int y = 0; y < 16; y++) {
      const __m128i base = _mm_set1_epi16(static_cast<int16_t>(a + c * (y - 7) + 16));
      // The shift must be arithmetic: a negative sum has to stay negative for the pack to turn it
      // into 0.
      const __m128i lo = _mm_srai_epi16(_mm_add_epi16(base, bx0), 5);
      const __m128i hi = _mm_srai_epi16(_mm_add_epi16(base, bx1), 5);
      fill(y, _mm_packus_epi16(lo, hi));
    }
    break;
  }
  }
  return ok;
}

// Residual row y of n x n blocks of 4x4 (n 2 or 4) as 16-bit lanes: columns 0..7 and, for
// n 4, 8..15.
inline __m128i residual_row(const int16_t *residual, int n, int y, int half)
{
  // For n = 4, y = 6, half = 1 the offset is 64 + 8 + 32 = 104: row 2 of block 6, with the same
  // row of block 7 at r + 16. For n = 2 only half 0 is valid, since two blocks already span the
  // row.
  const int16_t *r = residual + 16 * n * (y >> 2) + 4 * (y & 3) + 32 * half;
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + 16)));
}

} // namespace

int h264f_intra_predict_16x16_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                   int above_avail, int above_left_avail)
{
  return predict_16x16_sse2(mode, dst, stride, left_avail, above_avail, above_left_avail,
                            [&](int y, __m128i row) {
                              _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + y * stride), row);
                            });
}

// The residual goes onto each row while it is still in a register, rather than the
// prediction being stored and read straight back.
int h264f_intra_pred_16x16_sse2(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                                int above_left_avail, const int16_t *residual)
{
  const __m128i zero = _mm_setzero_si128();
  // Finished rows go into dst while later ones are still being predicted. That matches predicting
  // first and adding afterwards because the template reads only samples outside the block.
  return predict_16x16_sse2(
      mode, dst, stride, left_avail, above_avail, above_left_avail, [&](int y, __m128i row) {
        const __m128i s0 =
            _mm_adds_epi16(_mm_unpacklo_epi8(row, zero), residual_row(residual, 4, y, 0));
        const __m128i s1 =
            _mm_adds_epi16(_mm_unpackhi_epi8(row, zero), residual_row(residual, 4, y, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + y * stride), _mm_packus_epi16(s0, s1));
      });
}

int h264f_intra_predict_16x16(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                              int above_left_avail)
{
  if (h264f_use_simd)
    return h264f_intra_predict_16x16_sse2(mode, dst, stride, left_avail, above_avail,
                                          above_left_avail);
  return h264f_intra_predict_16x16_c(mode, dst, stride, left_avail, above_avail, above_left_avail);
}

int h264f_intra_pred_16x16(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                           int above_left_avail, const int16_t *residual)
{
  if (h264f_use_simd)
    return h264f_intra_pred_16x16_sse2(mode, dst, stride, left_avail, above_avail, above_left_avail,
                                       residual);
  // Reached only with h264f_use_simd off, so both calls below take their C forms.
  const int ok =
      h264f_intra_predict_16x16(mode, dst, stride, left_avail, above_avail, above_left_avail);
  h264f_add_residual_blocks(dst, stride, residual, 4);
  return ok;
}

int h264f_intra_predict_chroma_c(int mode, uint8_t *dst, int stride, int left_avail,
                                 int above_avail, int above_left_avail)
{
  int ok = 1;
  // The numbering differs from 16x16: 0 is DC, 1 horizontal, 2 vertical and 3 plane, so the
  // fallback is mode 0. One call handles one 8x8 chroma plane.
  if (mode < 0 || mode > 3 || (mode == 2 && !above_avail) || (mode == 1 && !left_avail) ||
      (mode == 3 && !(left_avail && above_avail && above_left_avail))) {
    ok = 0;
    mode = 0;
  }
  const uint8_t *top = dst - stride;
  uint8_t pred[8][8];
  switch (mode) {
  case 0:
    for (int qy = 0; qy < 2; qy++)
      for (int qx = 0; qx < 2; qx++) {
        int a = 0, l = 0;
        // a sums the four samples above this quadrant's columns and l the four left of its rows,
        // both taken from outside the 8x8 block even for the inner quadrants.
        for (int i = 0; i < 4; i++) {
          if (above_avail)
            a += top[4 * qx + i];
          if (left_avail)
            l += dst[(4 * qy + i) * stride - 1];
        }
        int dc = 128;
        // The top-left and bottom-right quadrants average both edges. The top-right one prefers
        // the above edge and the bottom-left one the left edge, each using the other only when its
        // own is missing. Above all 100 and left all 50 give 75 and 100 in the upper half, 50 and
        // 75 in the lower.
        const bool diag = qx == qy;
        if (diag) {
          if (above_avail && left_avail)
            dc = (a + l + 4) >> 3;
          else if (above_avail)
            dc = (a + 2) >> 2;
          else if (left_avail)
            dc = (l + 2) >> 2;
        } else if (qx == 1) {
          if (above_avail)
            dc = (a + 2) >> 2;
          else if (left_avail)
            dc = (l + 2) >> 2;
        } else {
          if (left_avail)
            dc = (l + 2) >> 2;
          else if (above_avail)
            dc = (a + 2) >> 2;
        }
        for (int y = 0; y < 4; y++)
          for (int x = 0; x < 4; x++)
            pred[4 * qy + y][4 * qx + x] = static_cast<uint8_t>(dc);
      }
    break;
  case 1:
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        pred[y][x] = dst[y * stride - 1];
    break;
  case 2:
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        pred[y][x] = top[x];
    break;
  default: {
    int h = 0, v = 0;
    for (int i = 0; i < 4; i++) {
      // Mirrored about position 3 here; at i = 3 the index 2 - i is -1, the corner, in both sums.
      h += (i + 1) * (top[4 + i] - top[2 - i]);
      v += (i + 1) * (dst[(4 + i) * stride - 1] - dst[(2 - i) * stride - 1]);
    }
    const int a = 16 * (dst[7 * stride - 1] + top[7]);
    // The factor 34 suits the shorter edge: a rise of 1 per column gives h = 60 and b = (2040 +
    // 32) >> 6 = 32, again one sample per column.
    const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        pred[y][x] = px((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
    break;
  }
  }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      dst[y * stride + x] = pred[y][x];
  return ok;
}

namespace
{

// The chroma prediction row by row: fill(y, row) takes each predicted row (low eight bytes).
template <class Fill>
inline int predict_chroma_sse2(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                               int above_left_avail, Fill fill)
{
  int ok = 1;
  if (mode < 0 || mode > 3 || (mode == 2 && !above_avail) || (mode == 1 && !left_avail) ||
      (mode == 3 && !(left_avail && above_avail && above_left_avail))) {
    ok = 0;
    mode = 0;
  }
  const uint8_t *top = dst - stride;
  switch (mode) {
  case 0: {
    // The four 4x4 DC values as the scalar form takes them, then two rows of two.
    int a[2] = {0, 0}, l[2] = {0, 0};
    // The edge sums are gathered once, per column pair in a and per row pair in l, because two
    // quadrants share each of them.
    for (int i = 0; i < 4; i++)
      for (int k = 0; k < 2; k++) {
        if (above_avail)
          a[k] += top[4 * k + i];
        if (left_avail)
          l[k] += dst[(4 * k + i) * stride - 1];
      }
    for (int qy = 0; qy < 2; qy++) {
      int dc[2];
      for (int qx = 0; qx < 2; qx++) {
        int v = 128;
        // The choice of edges must match the C form quadrant by quadrant, including the order of
        // the fallbacks.
        if (qx == qy) {
          if (above_avail && left_avail)
            v = (a[qx] + l[qy] + 4) >> 3;
          else if (above_avail)
            v = (a[qx] + 2) >> 2;
          else if (left_avail)
            v = (l[qy] + 2) >> 2;
        } else if (qx == 1) {
          if (above_avail)
            v = (a[qx] + 2) >> 2;
          else if (left_avail)
            v = (l[qy] + 2) >> 2;
        } else {
          if (left_avail)
            v = (l[qy] + 2) >> 2;
          else if (above_avail)
            v = (a[qx] + 2) >> 2;
        }
        dc[qx] = v;
      }
      // Interleaving 32-bit groups puts four bytes of dc[0] before four of dc[1], one full
      // 8-sample row; the upper eight bytes are unused.
      const __m128i row = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(dc[0])),
                                             _mm_set1_epi8(static_cast<char>(dc[1])));
      for (int y = 0; y < 4; y++)
        fill(4 * qy + y, row);
    }
    break;
  }
  case 1:
    for (int y = 0; y < 8; y++)
      fill(y, _mm_set1_epi8(static_cast<char>(dst[y * stride - 1])));
    break;
  case 2: {
    // Loads just the eight samples above the block, so nothing beyond them is read.
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(top));
    for (int y = 0; y < 8; y++)
      fill(y, row);
    break;
  }
  default: {
    int h = 0, v = 0;
    for (int i = 0; i < 4; i++) {
      h += (i + 1) * (top[4 + i] - top[2 - i]);
      v += (i + 1) * (dst[(4 + i) * stride - 1] - dst[(2 - i) * stride - 1]);
    }
    const int a = 16 * (dst[7 * stride - 1] + top[7]);
    const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
    // |b|, |c| <= 1355 and a <= 8160: every sum lies within -10840 .. 19016, in 16 bits;
    // the pack clips to 0..255 as the scalar form does.
    const __m128i xs = _mm_setr_epi16(-3, -2, -1, 0, 1, 2, 3, 4);
    const __m128i bx = _mm_mullo_epi16(xs, _mm_set1_epi16(static_cast<int16_t>(b)));
    for (int y = 0; y < 8; y++) {
      const __m128i base = _mm_set1_epi16(static_cast<int16_t>(a + c * (y - 3) + 16));
      const __m128i p = _mm_srai_epi16(_mm_add_epi16(base, bx), 5);
      // Packing p with itself fills both halves alike; only the low eight bytes count for fill.
      fill(y, _mm_packus_epi16(p, p));
    }
    break;
  }
  }
  return ok;
}

} // namespace

int h264f_intra_predict_chroma_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                    int above_avail, int above_left_avail)
{
  return predict_chroma_sse2(mode, dst, stride, left_avail, above_avail, above_left_avail,
                             [&](int y, __m128i row) {
                               // A store of eight bytes, since a full 16-byte one would overwrite
                               // the samples to the right of the block.
                               _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * stride), row);
                             });
}

int h264f_intra_pred_chroma_sse2(int mode, uint8_t *dst, int stride, int left_avail,
                                 int above_avail, int above_left_avail, const int16_t *residual)
{
  const __m128i zero = _mm_setzero_si128();
  return predict_chroma_sse2(
      mode, dst, stride, left_avail, above_avail, above_left_avail, [&](int y, __m128i row) {
        // With n = 2, half 0 already holds all eight columns, so one addition completes the row.
        const __m128i s0 =
            _mm_adds_epi16(_mm_unpacklo_epi8(row, zero), residual_row(residual, 2, y, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * stride), _mm_packus_epi16(s0, s0));
      });
}

int h264f_intra_predict_chroma(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                               int above_left_avail)
{
  if (h264f_use_simd)
    return h264f_intra_predict_chroma_sse2(mode, dst, stride, left_avail, above_avail,
                                           above_left_avail);
  return h264f_intra_predict_chroma_c(mode, dst, stride, left_avail, above_avail, above_left_avail);
}

int h264f_intra_pred_chroma(int mode, uint8_t *dst, int stride, int left_avail, int above_avail,
                            int above_left_avail, const int16_t *residual)
{
  if (h264f_use_simd)
    return h264f_intra_pred_chroma_sse2(mode, dst, stride, left_avail, above_avail,
                                        above_left_avail, residual);
  // As in the 16x16 case, this is the C path: the whole block is predicted into dst, then the four
  // residual blocks are added in place.
  const int ok =
      h264f_intra_predict_chroma(mode, dst, stride, left_avail, above_avail, above_left_avail);
  h264f_add_residual_blocks(dst, stride, residual, 2);
  return ok;
}
