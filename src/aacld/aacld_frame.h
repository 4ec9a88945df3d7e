/* Steps of the frame decode between the spectral decoding and the spectral tools: code book per
 * band, intensity stereo on the quantised values, inverse quantisation of a channel into window
 * order, and M/S stereo. Quantised values are in bitstream order: per window group, per band,
 * window by window; spectra are in window order, @windowLines lines per window. */
#pragma once

#include "aacld_filterbank.h"
#include "aacld_rawblock.h"
#include "aacld_syntax.h"
#include "aacld_tools.h"

#include <stdint.h>

namespace aacld
{

/* One channel's decoded side information as these steps read it. */
struct AacldChannelView {
  const AacldIcsInfo *ics = nullptr;
  const AacldSectionData *sec = nullptr;
  int16_t *quant = nullptr; // bitstream order
  int16_t *sf = nullptr;    // window group x max_sfb + band
  float *spectrum = nullptr;
};

/* Code book of every band below max_sfb, indexed window group x max_sfb + band. */
void aacld_bandCodebooks(const AacldIcsInfo &ics, const AacldSectionData &sec, uint8_t *cb);

/* Intensity stereo of a common-window pair: bands whose right code book is 15 (14 inverted,
 * inverted again under ms_mask_present 1 with ms_used) take the left values, the right scale
 * factor becoming the left one minus the intensity position. */
void aacld_intensityStereo(AacldChannelView &left, AacldChannelView &right, const uint16_t *offsets,
                           int msMaskPresent, const uint8_t (*msUsed)[51]);

/* Inverse quantisation of one channel into window order; lines above max_sfb become 0. */
void aacld_dequantiseChannel(const AacldChannelView &ch, const uint16_t *offsets, int windowLines);

/* M/S stereo of a common-window pair in window order, skipping noise and intensity bands. */
void aacld_msStereo(AacldChannelView &left, AacldChannelView &right, const uint16_t *offsets,
                    int windowLines, int msMaskPresent, const uint8_t (*msUsed)[51]);

/* What a decoder keeps per channel between frames. */
struct AacldDecoderChannel {
  AacldFilterbankChannel fb;
  AacldAnalysisChannel ltpFb; // the long-term predictor's forward transform
  LtpHistory history;
  uint16_t prevLag = 0;
};

struct AacldFrameState {
  AacldDecoderChannel ch[2];
  uint32_t pnsSeed = 0;
  AacldBandCache bands;
  FilterbankMemo filterbank;
};

/* Turns one read raw data block into @frameLength samples per channel in -1.0 .. 1.0 at
 * @out[c]. Returns the channels written, 0 when the block holds no element for the stream's
 * channel configuration. */
int decAacldDecodeFrame(AacldFrameState &st, const AudioSpecificConfig &asc,
                        const AacldFrameSyntax &fs, AacldFrameOutputs q, float *const *out,
                        int frameLength);

} // namespace aacld
