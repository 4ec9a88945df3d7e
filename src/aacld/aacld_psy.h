/* The encoder's psychoacoustic model: per frame and channel, the noise energy each scale factor
 * band may carry unheard, from an FFT of the windowed block grouped into third-Bark
 * partitions, with tonality-dependent masking, spreading, the threshold in quiet and a limit
 * against pre-echo. Tables for 48 kHz and 480-sample frames. */
#pragma once

#include <stdint.h>

namespace aacld
{

constexpr int kPsyPartitions = 70;
constexpr int kPsyBlock = 960;
constexpr int kPsyFft = 1024;

struct PsyModelState {
  float prevThr[2][kPsyPartitions] = {};
  int channels = -1;
  int codedBands = -1;
  int analysedBins = -1;
};

/* Builds the tables once per process; thread-safe. */
void psy_initTables();
void psy_reset(PsyModelState &s);
/* What configure asks of the model: the window key of its one window slot and the bands to
 * cover. */
struct PsyModelSetup {
  int windowKey = 3;
  int requestedBands = 64;
};

/* False (after the message) for anything but 48 kHz with 480-sample frames. The requested band
 * count is lowered to the table's band count. */
bool mp4psymodel_init(PsyModelState &s, PsyModelSetup &setup, int sfIndex, int channels);
/* @prev and @cur: the channel's last and current 480 input samples (scaled by 32768); @thr
 * receives one threshold per band of the 480-sample table; @fft is 2 x kPsyFft floats. */
void psy_analyzeFrame(PsyModelState &s, int channel, const float *prev, const float *cur,
                      float *thr, float *fft);

} // namespace aacld
