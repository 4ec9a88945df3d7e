/*
 * Rebuilds time samples from one parsed raw data block, one or two channels at a time. Intensity
 * stereo first edits the quantised values; each channel is then dequantised into window order,
 * noise and M/S stereo work on the spectra, and a last loop per channel runs prediction, noise
 * shaping and the inverse filterbank. The steps share per-channel views that point into the
 * caller's quantised values and scale factors and a local spectrum. Overlap, prediction history,
 * lag and noise seed persist in the frame state, so frames must be decoded in stream order.
 */
#include "aacld_frame.h"

#include "aacld_iquant.h"

#include <string.h>

#include <optional>

namespace aacld
{

// Sections lie in one flat list across groups, so s runs on while band restarts at 0 in each
// group. With max_sfb 10 and group 1 sections of 4 and 6 bands, entries 10 to 13 and 14 to 19 are
// filled. Bands no section covers keep book 0; cb must have room for 120 entries.
void aacld_bandCodebooks(const AacldIcsInfo &ics, const AacldSectionData &sec, uint8_t *cb)
{
  memset(cb, 0, 120);
  int s = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    int band = 0;
    for (int i = 0; i < sec.num_sec[g] && s < 120; ++i, ++s)
      for (int k = 0; k < sec.sect_len[s] && band < ics.max_sfb; ++k, ++band)
        if (g * ics.max_sfb + band < 120)
          cb[g * ics.max_sfb + band] = sec.sect_cb[s];
  }
}

// Must run before dequantisation, since it edits quantised values and scale factors. The right
// channel is then dequantised like any other, with its level set by the new scale factor: left 140
// and position 12 give 128.
void aacld_intensityStereo(AacldChannelView &left, AacldChannelView &right, const uint16_t *offsets,
                           int msMaskPresent, const uint8_t (*msUsed)[51])
{
  const AacldIcsInfo &ics = *left.ics;
  uint8_t cbRight[120];
  aacld_bandCodebooks(ics, *right.sec, cbRight);
  int pos = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    const int windows = ics.window_group_length[g];
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int n = windows * (offsets[b + 1] - offsets[b]);
      const int m = g * ics.max_sfb + b;
      int sign = m < 120 && cbRight[m] == 15 ? 1 : m < 120 && cbRight[m] == 14 ? -1 : 0;
      // Only mask mode 1 flips the sign: book 15 with its flag set gives -1, book 14 gives +1.
      if (sign && msMaskPresent == 1 && msUsed && msUsed[g][b])
        sign = -sign;
      if (sign) {
        for (int i = pos; i < pos + n; ++i)
          right.quant[i] = (int16_t)(sign * left.quant[i]);
        right.sf[m] = (int16_t)(left.sf[m] - right.sf[m]);
      }
      // Advances for untouched bands too, because pos must stay in step with the bitstream order.
      pos += n;
    }
  }
}

void aacld_dequantiseChannel(const AacldChannelView &ch, const uint16_t *offsets, int windowLines)
{
  const AacldIcsInfo &ics = *ch.ics;
  int pos = 0, window = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    const int windows = ics.window_group_length[g];
    // The limit of 64 is the size of exps; other groups take the band by band path below.
    if (windows == 1 && offsets[0] == 0 && ics.max_sfb <= 64) {
      /* One window: its bands' lines follow one another as in the spectrum. */
      int16_t exps[64];
      for (int b = 0; b < ics.max_sfb; ++b) {
        const int sf = ch.sf[g * ics.max_sfb + b] - 100;
        // The exponent is the negated scale factor less 100, held to -155 .. 100: a scale factor
        // of 160 gives -60.
        exps[b] = (int16_t)-(sf < -100 ? -100 : sf > 155 ? 155 : sf);
      }
      aacld_inverseQuantiseWindow(ch.quant + pos, ch.spectrum + window * windowLines, exps,
                                  offsets, ics.max_sfb);
      pos += offsets[ics.max_sfb];
      ++window;
      continue;
    }
    for (int b = 0; b < ics.max_sfb; ++b) {
      int sf = ch.sf[g * ics.max_sfb + b] - 100;
      sf = sf < -100 ? -100 : sf > 155 ? 155 : sf;
      const int16_t e = (int16_t)-sf;
      const int width = offsets[b + 1] - offsets[b];
      // Undoes the interleaving: with 3 windows and a band 4 lines wide, 12 successive values go
      // to the same lines of three consecutive windows.
      for (int w = 0; w < windows; ++w) {
        aacld_inverseQuantiseBand(ch.quant + pos,
                                  ch.spectrum + (window + w) * windowLines + offsets[b], e, width);
        pos += width;
      }
    }
    window += windows;
  }
  // The caller's spectrum starts uninitialised, so the lines above the last coded band must be
  // cleared here.
  for (int w = 0; w < window; ++w)
    memset(ch.spectrum + w * windowLines + offsets[ics.max_sfb], 0,
           sizeof(float) * (windowLines - offsets[ics.max_sfb]));
}

// Works in place on dequantised spectra. The flags are read in mode 2 as well as mode 1, so msUsed
// must be filled for both.
void aacld_msStereo(AacldChannelView &left, AacldChannelView &right, const uint16_t *offsets,
                    int windowLines, int msMaskPresent, const uint8_t (*msUsed)[51])
{
  if (msMaskPresent != 1 && msMaskPresent != 2)
    return;
  const AacldIcsInfo &ics = *left.ics;
  uint8_t cbLeft[120], cbRight[120];
  aacld_bandCodebooks(ics, *left.sec, cbLeft);
  aacld_bandCodebooks(ics, *right.sec, cbRight);
  int window = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    const int windows = ics.window_group_length[g];
    for (int b = 0; b < ics.max_sfb; ++b) {
      const int m = g * ics.max_sfb + b;
      if (!msUsed[g][b] || m >= 120 || cbLeft[m] == kNoiseHcb || cbRight[m] == kNoiseHcb ||
          cbRight[m] == 14 || cbRight[m] == 15)
        continue;
      for (int w = 0; w < windows; ++w) {
        float *l = left.spectrum + (window + w) * windowLines;
        float *r = right.spectrum + (window + w) * windowLines;
        for (int k = offsets[b]; k < offsets[b + 1]; ++k) {
          // Both inputs are read first, as the next line overwrites the left one.
          const float a = l[k], d = r[k];
          l[k] = a + d;
          r[k] = a - d;
        }
      }
    }
    window += windows;
  }
}

} // namespace aacld

namespace aacld
{

namespace
{

int tns_max_order(const AudioSpecificConfig &asc, int sfIndex)
{
  if (sfIndex >= 15)
    return 0;
  if (asc.audioObjectType == 23)
    return sfIndex == 3 || sfIndex == 4 ? 20 : sfIndex >= 5 && sfIndex <= 7 ? 12 : 0;
  return 12;
}

} // namespace

// Both early returns come before the overlap, histories, lag or noise seed change. Any channel
// configuration other than 2 is decoded as one channel.
int decAacldDecodeFrame(AacldFrameState &st, const AudioSpecificConfig &asc,
                        const AacldFrameSyntax &fs, AacldFrameOutputs q, float *const *out,
                        int frameLength)
{
  const int channels = asc.channelConfiguration == 2 ? 2 : 1;
  if ((channels == 1 && fs.element != ID_SCE) || (channels == 2 && fs.element != ID_CPE))
    return 0;
  const AacldChannelStream *cs[2] = {channels == 1 ? &fs.sce : &fs.cpe.ch[0], &fs.cpe.ch[1]};
  const bool common = channels == 2 && fs.cpe.common_window;
  const int sfIndex = GA_SMPLRATE_checkAndDefaultize(asc.samplingFrequencyIndex);

  alignas(64) float spec[2][kMaxFrameLength];
  AacldChannelView view[2];
  int wli[2];
  const uint16_t *offsets[2];
  uint8_t cb[2][120];
  int16_t bandValue[2][120];
  uint8_t groupLen[2][8];
  for (int c = 0; c < channels; ++c) {
    view[c].ics = &cs[c]->ics;
    view[c].sec = &cs[c]->sec;
    view[c].quant = q.quant + c * frameLength;
    view[c].sf = q.sf + c * 120;
    view[c].spectrum = spec[c];
    // Follows the channel's own window sequence, so short blocks get short band offsets.
    wli[c] = aacld_icsWindowLengthIndex(asc, cs[c]->ics);
    offsets[c] = st.bands.bandOffsets(wli[c], sfIndex);
    if (!offsets[c])
      return 0;
  }
  if (common)
    aacld_intensityStereo(view[0], view[1], offsets[0], fs.cpe.ms_mask_present, fs.cpe.ms_used);

  AacldPnsChannel pns[2];
  uint8_t msFlat[120] = {};
  for (int c = 0; c < channels; ++c) {
    const AacldIcsInfo &ics = cs[c]->ics;
    const int windowLines = aacld_windowLengthOfIndex(wli[c]) / 2;
    aacld_dequantiseChannel(view[c], offsets[c], windowLines);
    aacld_bandCodebooks(ics, cs[c]->sec, cb[c]);
    for (int m = 0; m < 120; ++m) {
      // Same value and limits as the dequantiser's exponent, taken after intensity stereo has
      // changed the right scale factors.
      const int v = 100 - view[c].sf[m];
      bandValue[c][m] = (int16_t)(v < -155 ? -155 : v > 100 ? 100 : v);
    }
    for (int g = 0; g < 8; ++g)
      groupLen[c][g] = (uint8_t)ics.window_group_length[g];
    pns[c].codebook = cb[c];
    pns[c].bandValue = bandValue[c];
    pns[c].numBands = ics.max_sfb;
    pns[c].maxSfb = ics.max_sfb;
    pns[c].numGroups = ics.num_window_groups;
    pns[c].groupLength = groupLen[c];
    pns[c].offsets = offsets[c];
    pns[c].windowLines = windowLines;
    pns[c].spectrum = spec[c];
  }
  // Flattens the flags to the index the code books use: with max_sfb 14, group 2 band 3 becomes
  // 31.
  if (common)
    for (int g = 0; g < fs.cpe.ics.num_window_groups && g < 8; ++g)
      for (int b = 0; b < fs.cpe.ics.max_sfb && g * fs.cpe.ics.max_sfb + b < 120; ++b)
        msFlat[g * fs.cpe.ics.max_sfb + b] = fs.cpe.ms_used[g][b];
  // One call serves both channels and carries the seed on to the next frame.
  pns_decode(st.pnsSeed, pns, channels, common ? msFlat : nullptr);
  if (common)
    aacld_msStereo(view[0], view[1], offsets[0], aacld_windowLengthOfIndex(wli[0]) / 2,
                   fs.cpe.ms_mask_present, fs.cpe.ms_used);

  for (int c = 0; c < channels; ++c) {
    const AacldIcsInfo &ics = cs[c]->ics;
    AacldDecoderChannel &dc = st.ch[c];
    /* The filter data is copied and decoded only for a channel that has it; both are large. */
    std::optional<AacldTnsData> tnsData;
    std::optional<AacldTnsCoefs> tnsCoefs;
    const bool eight = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
    if (cs[c]->tns_data_present) {
      tnsData.emplace(cs[c]->tns);
      tnsCoefs.emplace();
      tns_decode(*tnsData, *tnsCoefs, tns_max_order(asc, sfIndex), eight ? 8 : 1);
    }

    // With a common window both channels' prediction fields sit in the shared info, indexed by
    // channel; otherwise each channel uses entry 0 of its own.
    const AacldLtpFields *ltp = nullptr;
    if (ics.predictor_data_present) {
      if (common && fs.cpe.ics.ltp_data_present[c])
        ltp = &fs.cpe.ics.ltp[c];
      else if (!common && ics.ltp_data_present[0])
        ltp = &ics.ltp[0];
    }
    const bool ld480 = asc.audioObjectType == 23 && wli[c] == 3;
    if (ltp && ld480) {
      AacldLtpData data;
      // Without an update the lag of the last transmitted one is reused.
      data.lag = ltp->ltp_lag_update ? ltp->ltp_lag : dc.prevLag;
      data.coefIndex = ltp->ltp_coef;
      memcpy(data.used, ltp->ltp_long_used, sizeof(ltp->ltp_long_used));
      alignas(64) float pred[960], shaped[480];
      // Needs the overlap left by the previous frame, so it must precede this frame's inverse
      // transform. The 960 predicted samples then become 480 coefficients in place.
      ltp_predict(dc.history, data, dc.fb.overlap, pred);
      filterbank_forward(st.filterbank, dc.ltpFb, pred, 3, ics.window_shape, ONLY_LONG_SEQUENCE, 23,
                         1);
      // The spectrum has not had its synthesis filter yet, so the prediction gets the matching
      // analysis filter before the two are added; the synthesis filter below then runs over the
      // sum.
      if (cs[c]->tns_data_present)
        tns_analysisFilter(*tnsData, ics.max_sfb, *tnsCoefs, pred, shaped, sfIndex, st.bands);
      else
        memcpy(shaped, pred, sizeof(shaped));
      uint8_t noise[64] = {};
      for (int b = 0; b < ics.max_sfb && b < 64; ++b)
        noise[b] = cb[c][b] == kNoiseHcb;
      ltp_addPrediction(data, spec[c], shaped, noise, ics.max_sfb, offsets[c],
                        st.bands.bandOfFourLines(wli[c], sfIndex));
      if (ltp->ltp_lag_update)
        dc.prevLag = ltp->ltp_lag;
    } else {
      // No forward transform ran, so the shape is noted by hand for the next predicted frame.
      dc.ltpFb.prevShape = ics.window_shape;
    }
    if (cs[c]->tns_data_present)
      tns_synthesisFilter(*tnsData, ics.max_sfb, *tnsCoefs, spec[c], wli[c], ics.window_sequence,
                          sfIndex, st.bands);
    // The filterbank takes the long index even for short blocks and derives the short one itself.
    const int longIndex =
        aacld_windowLengthIndex(ONLY_LONG_SEQUENCE, asc.frameLengthFlag, asc.audioObjectType);
    filterbank_inverse(st.filterbank, dc.fb, spec[c], longIndex, ics.window_shape,
                       ics.window_sequence, asc.audioObjectType);
    // The history takes the samples before they are scaled to the output range, where 16384
    // becomes 0.5.
    if (ld480)
      ltp_updateHistory(dc.history, spec[c]);
    for (int n = 0; n < frameLength; ++n)
      out[c][n] = spec[c][n] * (1.0f / 32768.0f);
  }
  return channels;
}

} // namespace aacld
