/* The AAC filterbank: IMDCT with windowing and overlap-add for the decoder, windowed MDCT for
 * the encoder and the long-term predictor. Long and short windows of the 1024- and 960-sample
 * frames, and the AAC-LD frames of 512 and 480 samples with the sine or low-overlap shape.
 * Transforms run through an N/4-point complex FFT. */
#pragma once

namespace aacld
{

constexpr int kMaxFrameLength = 1024;

/* Inverse filterbank state of one channel: previous window shape and the falling-windowed
 * second half of the last block (already scaled, natural order). */
struct AacldFilterbankChannel {
  int prevShape = 0;
  float overlap[kMaxFrameLength] = {};
};

/* Forward filterbank state of one channel: previous window shape and the last input half. */
struct AacldAnalysisChannel {
  int prevShape = 0;
  float kept[kMaxFrameLength] = {};
};

/* The last window selection of one encoder or decoder: channels and frames that share it
 * reuse the halves instead of writing them again. A cache only; the key is compared before
 * use. */
struct FilterbankMemo {
  int windowSequence, prevShape, shape, windowLengthIndex, audioObjectType;
  bool windowsValid = false;
  float rise[kMaxFrameLength], fall[kMaxFrameLength];
};

/* A key that matches no real selection, nothing valid. */
void filterbank_initCache(FilterbankMemo &m);
/* Forgets the selection; the next transform selects again. */
void filterbank_invalidateCache(FilterbankMemo &m);

/* Builds the window and twiddle tables once per process; thread-safe. */
void filterbank_initTables();

/* One channel and one frame. @data holds N/2 coefficients on entry (eight short spectra one
 * after the other for EIGHT_SHORT) and N/2 time samples on return. @windowLengthIndex is the
 * long window's index (0, 1, 2 or 3); the short index follows from it. */
void filterbank_inverse(FilterbankMemo &memo, AacldFilterbankChannel &ch, float *data,
                        int windowLengthIndex, int windowShape, int windowSequence,
                        int audioObjectType);
/* filterbank_inverse at a level of filterbank_imdctAt (what filterbank_inverse runs is 2).
 * Every level gives the same bits. */
void filterbank_inverseAt(FilterbankMemo &memo, AacldFilterbankChannel &ch, float *data,
                          int windowLengthIndex, int windowShape, int windowSequence,
                          int audioObjectType, int level);

/* Mode 0: transforms the kept half followed by the N/2 new samples in @data and keeps the new
 * ones. Mode 1 (AAC-LD 960 only): transforms the N samples in @data and keeps nothing. The N/2
 * coefficients replace the start of @data. Returns false, touching nothing, for a mode 1 call
 * outside AAC-LD 960. */
bool filterbank_forward(FilterbankMemo &memo, AacldAnalysisChannel &ch, float *data,
                        int windowLengthIndex, int windowShape, int windowSequence,
                        int audioObjectType, int mode);

/* Writes the overlap as N/2 samples and clears it. */
void filterbank_flush(AacldFilterbankChannel &ch, float *out, int windowLengthIndex);

/* Shape 0 and an empty overlap. */
void filterbank_resetChannel(AacldFilterbankChannel &ch);

/* Bare transforms of N = 2048, 1920, 1024, 960, 256 or 240 points, for tests and tools:
 * y[n] = 2/N sum X[k] cos(2pi/N (n + n0)(k + 1/2)) over N samples from N/2 coefficients, and
 * X[k] = 2 sum z[n] cos(...) over N/2 coefficients from N samples. */
void filterbank_imdct(const float *X, float *y, int N);
/* filterbank_imdct at a chosen level: 0 plain C, 1 SSE2, 2 AVX where the processor has it
 * (what filterbank_imdct runs). Every level gives the same bits. */
void filterbank_imdctAt(const float *X, float *y, int N, int level);
void filterbank_mdct(const float *z, float *X, int N);

} // namespace aacld
