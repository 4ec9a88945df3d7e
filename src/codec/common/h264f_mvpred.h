// Motion-vector prediction of a P partition from the motion field of the picture.
#pragma once

#include "h264f_common.h"

#include <algorithm>

// Result: low 32 bits the predicted vector word, high 32 bits a reference index.
uint64_t h264f_predict_motion_vector(const H264fMotion *motion, int row_pitch, int block,
                                     int height, int width, int ref_idx, int a_avail, int b_avail,
                                     int c_avail, int d_avail);

// The same, inlined where a caller passes constants (the decoder's P_Skip macroblocks).
namespace h264f_mvpred_detail
{

struct Nb {
  int x, y, ref;
  bool avail;
};

inline Nb read(const H264fMotion *motion, int offset, bool avail)
{
  if (!avail)
    return {0, 0, -1, false};
  const H264fMotion &m = motion[offset];
  return {m.mv_x, m.mv_y, m.ref_idx, true};
}

inline int median(int a, int b, int c)
{
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

inline uint64_t pack(int x, int y, int ref)
{
  return (static_cast<uint64_t>(static_cast<uint32_t>(ref)) << 32) | h264f_mv_word(x, y);
}

} // namespace h264f_mvpred_detail

inline uint64_t h264f_predict_motion_vector_inline(const H264fMotion *motion, int row_pitch,
                                                   int block, int height, int width, int ref_idx,
                                                   int a_avail, int b_avail, int c_avail,
                                                   int d_avail)
{
  using namespace h264f_mvpred_detail;
  const int r = block >> 2, c = block & 3;
  const int off_a = c > 0 ? block - 1 : block + 3 - 16;
  const int off_b = r > 0 ? block - 4 : block + 12 - row_pitch;
  const int k = block + width / 4 - 1;
  int off_c;
  if (k >= 4)
    off_c = k - 3;
  else if (k == 3)
    off_c = 28 - row_pitch;
  else
    off_c = k + 13 - row_pitch;
  int off_d;
  if (r > 0 && c > 0)
    off_d = block - 5;
  else if (r > 0)
    off_d = block - 17;
  else if (c > 0)
    off_d = block + 11 - row_pitch;
  else
    off_d = -1 - row_pitch;

  Nb A = read(motion, off_a, a_avail);
  Nb B = read(motion, off_b, b_avail);
  Nb C = read(motion, off_c, c_avail);
  if (!c_avail)
    C = read(motion, off_d, d_avail);

  const int ref8 = static_cast<int8_t>(ref_idx);
  // Only A in the picture: B and C take its place, as in H.264 8.4.1.3.1.
  if (!B.avail && !C.avail && A.avail)
    return pack(A.x, A.y, A.ref);

  // Directional rules of 16x8 and 8x16 partitions.
  if (width == 16 && height == 8) {
    if (block == 0 && B.ref == ref_idx)
      return pack(B.x, B.y, B.ref);
    if (block == 8 && A.ref == ref_idx)
      return pack(A.x, A.y, A.ref);
  } else if (width == 8 && height == 16) {
    if (block == 0 && A.ref == ref_idx)
      return pack(A.x, A.y, A.ref);
    if (block == 2 && C.ref == ref_idx)
      return pack(C.x, C.y, C.ref);
  }

  const bool ma = A.ref == ref_idx, mb = B.ref == ref_idx, mc = C.ref == ref_idx;
  if (ma + mb + mc == 1) {
    if (ma)
      return pack(A.x, A.y, A.ref);
    if (mb)
      return pack(B.x, B.y, B.ref);
    return pack(C.x, C.y, C.ref);
  }
  return pack(median(A.x, B.x, C.x), median(A.y, B.y, C.y), ref8);
}
