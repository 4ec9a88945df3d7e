// Motion-vector prediction of a P partition from the motion field of the picture.
#pragma once

#include "h264f_common.h"

// Result: low 32 bits the predicted vector word, high 32 bits a reference index.
uint64_t h264f_predict_motion_vector(const H264fMotion *motion, int row_pitch, int block,
                                     int height, int width, int ref_idx, int a_avail, int b_avail,
                                     int c_avail, int d_avail);
