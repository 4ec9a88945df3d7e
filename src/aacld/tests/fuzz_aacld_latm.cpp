// Fuzz target: LOAS frames through the AudioMuxElement reader, the side information readers of
// the payload's first channel element, and the whole payload and frame decode over complete
// synthetic code books (the decoding rules are the same whatever the books' figures).
#include "aacld_latm.h"
#include "aacld_frame.h"
#include "aacld_math.h"
#include "aacld_syntax.h"
#include "aacld_test_books.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace aacld;

namespace
{

void side_info(const AudioSpecificConfig &asc, const LatmPayload &p)
{
  PayloadReader r(p.start, (size_t)p.bytes + (p.startBit ? 1 : 0), p.startBit);
  AacldExtensionPayload ext;
  for (int element = 0; element < 16 && !r.overrun(); ++element) {
    const int id = asc.audioObjectType == 23 ? 0 : (int)r.read(3);
    if (id == 7)
      return;
    if (id == 4) {
      if (read_data_stream_element(r))
        return;
      continue;
    }
    if (id == 6) {
      if (read_fill_element(r, ext, 0))
        return;
      continue;
    }
    if (id != 0 && id != 1)
      return;
    r.read(4);
    int common = 0;
    AacldIcsInfo ics;
    if (id == 1 && (common = (int)r.read(1)) != 0 && read_ics_info(asc, r, ics, true, 0))
      return;
    if (common)
      r.read(2);
    r.read(8);
    if (!common && read_ics_info(asc, r, ics, false, 0))
      return;
    AacldBandCache bands;
    const int wli = aacld_icsWindowLengthIndex(asc, ics);
    const int n = bands.numBands(wli, asc.samplingFrequencyIndex);
    AacldSectionData sec;
    if (read_section_data(r, ics, sec, n, asc.aacSectionDataResilienceFlag, 0))
      return;
    AacldRvlcSideInfo rv;
    read_rvlc_side_info(r, sec, rv);
    AacldPulseData pulse;
    if (r.read(1) && read_pulse_data(r, ics, pulse) == 0) {
      int16_t q[1024] = {};
      aacld_applyPulses(pulse, bands.bandOffsets(wli, asc.samplingFrequencyIndex), n, q,
                        aacld_windowLengthOfIndex(wli) / 2);
    }
    AacldTnsData tns;
    read_tns_data(r, ics, tns);
    AacldTnsCoefs k;
    tns_decode(tns, k, 20, ics.window_sequence == EIGHT_SHORT_SEQUENCE ? 8 : 1);
    return; // spectral data follows
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  /* The readers report refusals on standard output: keep the runs quiet. */
  fft_initTables();
  aacld_init_power_tables();
  filterbank_initTables();
  aacld_init_tool_tables();
  if (!freopen("/dev/null", "w", stdout))
    return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  LatmMuxState state;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t *el = nullptr;
    size_t len = 0;
    const size_t used = loas_frame(data + pos, size - pos, &el, &len);
    if (!used)
      break;
    LatmReader r(el, len);
    LatmPayload payload;
    for (int sub = 0; sub <= state.smc.numSubFrames && sub < 2; ++sub) {
      if (read_AudioMuxElement(r, state, sub, 0, payload))
        break;
      side_info(state.smc.config, payload);
      static aacld_test::Books books;
      static auto frame = std::make_unique<AacldFrameState>();
      static std::vector<int16_t> sf(240), quant(2048);
      static std::vector<float> out(2048);
      std::fill(sf.begin(), sf.end(), 0);
      std::fill(quant.begin(), quant.end(), 0);
      AacldFrameSyntax fs;
      const int n = state.frameLength;
      if (read_payload(state.smc.config, payload, fs, {sf.data(), quant.data()}, n, 0, books.set) ==
          0) {
        float *outs[2] = {out.data(), out.data() + 1024};
        decAacldDecodeFrame(*frame, state.smc.config, fs, {sf.data(), quant.data()}, outs, n);
      }
    }
    pos += used;
  }
  return 0;
}
