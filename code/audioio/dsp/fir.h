/* Fixed-ratio decimator and interpolator: factor codes 0 (copy), 1 (1.5), 2, 3, 4 and 6. */
#pragma once

namespace audiodsp
{

enum {
  FIR_FACTOR_COPY = 0,
  FIR_FACTOR_1_5 = 1,
  FIR_FACTOR_2 = 2,
  FIR_FACTOR_3 = 3,
  FIR_FACTOR_4 = 4,
  FIR_FACTOR_6 = 5,
};

/* Longest work buffer of a decimator: history plus one frame. */
constexpr int kDecimatorWorkLength = 1620;
constexpr int kDecimatorPrototypeLength = 180;
constexpr int kInterpolatorMaxFrame = 768;

struct alignas(64) decimator {
  float history[kDecimatorPrototypeLength];
  int code;
  int prototype_length; /* 180 */
  int h;                /* history length plus one */
  int frame_length;     /* input samples per call */
  int usable;           /* 0 after a refused set-up: process then only writes zeros */
};

struct alignas(64) interpolator {
  float history[30];
  int code;
  int frame_length;
  int usable;
};

/* Zeroed state, or NULL (message printed) when no memory is left. */
decimator *decimator_create();
int decimator_init(decimator *d, int code, int frame_length);
int decimator_changebuflen(decimator *d, int frame_length);
int decimator_setfactor(decimator *d, int code);
/* Output samples of one frame (input / factor). 0 when the filter is unusable; the output
 * then holds that many zeros. */
int decimator_process(decimator *d, const float *in, float *out);
void decimator_free(decimator *d);
/* Samples one decimator frame of @frame_length gives for @code, 0 for a bad code. */
int decimator_output_length(int code, int frame_length);

interpolator *interpolator_create();
int interpolator_init(interpolator *ip, int code, int frame_length);
/* Writes frame length x factor samples; 0 (zeros written) when unusable. */
int interpolator_process(interpolator *ip, const float *in, float *out);
void interpolator_free(interpolator *ip);
int interpolator_output_length(int code, int frame_length);

/* The decimator's filter step alone on @x, which already starts with its history
 * (decimator_history_length(@code) samples) and holds @n new samples after it. */
int packetloss_decimator_process(int code, const float *x, int n, float *out);
int decimator_history_length(int code);

} // namespace audiodsp
