#include "h264f_mvpred.h"

uint64_t h264f_predict_motion_vector(const H264fMotion *motion, int row_pitch, int block,
                                     int height, int width, int ref_idx, int a_avail, int b_avail,
                                     int c_avail, int d_avail)
{
  return h264f_predict_motion_vector_inline(motion, row_pitch, block, height, width, ref_idx,
                                            a_avail, b_avail, c_avail, d_avail);
}
