/* Stationary-noise suppression, residual-echo suppression and comfort noise: 320 gains and a
 * comfort-noise spectrum per frame. */
#pragma once

namespace audiodsp
{

constexpr int kNrBins = 320;
constexpr int kNrSumBins = 116;

struct alignas(64) noisereduction {
  float mag_mic[kNrBins], mag_res[kNrBins], mag_echo[kNrBins], mag_fast[kNrBins];
  float noise[kNrBins];
  float nr_gain[kNrBins];
  float sum_mic, sum_res, sum_echo, sum_noise, sum_fast;
  float prev_re_gain[kNrBins];
  float ratio_lo, ratio_hi;
  float mic_lo_hist[2], mic_hi_hist[2];
  float floor;         /* mu */
  float applied_floor; /* rho */
  float reference;
  short stationary, target, hold;
  float beta;
  unsigned int rng;
  float sigma;
  float suppression; /* Sigma of the frame */
  unsigned char re_gains_on, comfort_on, floor_on, band_gains_on, lo_limit_on, hi_limit_on,
      high_band_on, boost_on;
  int high_end;
  int crossfade;
};

noisereduction *noisereduction_create();
void noisereduction_init(noisereduction *nr, int analysis_mode);
/* @X, @E: microphone spectrum and echo estimate from bin 1 (320 complex); @G: 320 gains out;
 * @N: 320 complex comfort-noise values out; @c: residual-echo weight (2.0 in the chain). */
void noisereduction_process(const float *X, float x, noisereduction *nr, const float *E, float *G,
                            float *N, float c, int processing);
/* The same at a chosen level: 0 plain C, 1 SSE2 (what the above runs); both give the same bits. */
void noisereduction_process_level(int level, const float *X, float x, noisereduction *nr,
                                  const float *E, float *G, float *N, float c, int processing);
void noisereduction_delete(noisereduction *nr);

} // namespace audiodsp
