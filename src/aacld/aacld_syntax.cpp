#include "aacld_syntax.h"

#include <stdio.h>
#include <string.h>

namespace aacld
{

PayloadReader::PayloadReader(const uint8_t *data, size_t bytes, int startBit)
    : data_(data), total_((int64_t)bytes * 8), pos_(startBit)
{
}

uint32_t PayloadReader::read(int n)
{
  if (n <= 0)
    return 0;
  if (n <= 25 && pos_ + n <= total_) {
    const uint32_t v = peek(n);
    pos_ += n;
    count_ += n;
    return v;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t b = 0;
    if (pos_ < total_)
      b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
    else
      overrun_ = true;
    v = (v << 1) | b;
    ++pos_;
  }
  count_ += n;
  return v;
}

void PayloadReader::seek(int64_t bits)
{
  pos_ += bits - count_;
  count_ = bits;
  if (pos_ < 0)
    pos_ = 0;
  if (pos_ > total_)
    overrun_ = true;
}

void PayloadReader::byteAlign()
{
  skip((8 - (count_ & 7)) & 7);
}

int aacld_icsWindowLengthIndex(const AudioSpecificConfig &asc, const AacldIcsInfo &ics)
{
  return aacld_windowLengthIndex(ics.window_sequence, asc.frameLengthFlag, asc.audioObjectType);
}

void read_ltp_data(PayloadReader &r, AacldLtpFields &ltp, int maxSfb)
{
  ltp.ltp_lag_update = (uint8_t)r.read(1);
  if (ltp.ltp_lag_update)
    ltp.ltp_lag = (uint16_t)r.read(10);
  ltp.ltp_coef = (uint8_t)r.read(3);
  for (int b = 0; b < maxSfb && b < 51; ++b)
    ltp.ltp_long_used[b] = (uint8_t)r.read(1);
}

int read_ics_info(const AudioSpecificConfig &asc, PayloadReader &r, AacldIcsInfo &ics,
                  bool commonWindow, int trace)
{
  ics.ics_reserved_bit = (uint8_t)r.read(1);
  if (ics.ics_reserved_bit) {
    printf("MPEG-4 AAC Decode Error : illegal ics_reserved_bit \n");
    return 2;
  }
  ics.window_sequence = (int32_t)r.read(2);
  if (asc.audioObjectType == 23 && ics.window_sequence != ONLY_LONG_SEQUENCE) {
    printf("Decode Error : Only long windows allowed for MPEG-4 AAC LD \n");
    return 2;
  }
  ics.window_shape = (int32_t)r.read(1);
  AacldBandCache cache;
  const int sfIndex = GA_SMPLRATE_checkAndDefaultize(asc.samplingFrequencyIndex);
  const int bands = cache.numBands(aacld_icsWindowLengthIndex(asc, ics), sfIndex);
  if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) {
    ics.max_sfb = (uint8_t)r.read(4);
    ics.scale_factor_grouping = (uint8_t)r.read(7);
    ics.num_window_groups = 1;
    memset(ics.window_group_length, 0, sizeof(ics.window_group_length));
    ics.window_group_length[0] = 1;
    for (int w = 1; w < 8; ++w) {
      if (ics.scale_factor_grouping & (0x40 >> (w - 1)))
        ++ics.window_group_length[ics.num_window_groups - 1];
      else
        ics.window_group_length[ics.num_window_groups++] = 1;
    }
    ics.predictor_data_present = 0;
    /* Checked here as for long windows, so the band tables are never read past their end. */
    if (bands < ics.max_sfb) {
      printf("read_ics_info: invalid number of scalefactor bands %d\n", ics.max_sfb);
      ics.max_sfb = (uint8_t)bands;
      return 2;
    }
  } else {
    ics.num_window_groups = 1;
    memset(ics.window_group_length, 0, sizeof(ics.window_group_length));
    ics.window_group_length[0] = 1;
    ics.max_sfb = (uint8_t)r.read(6);
    if (bands < ics.max_sfb) {
      printf("read_ics_info: invalid number of scalefactor bands %d\n", ics.max_sfb);
      ics.max_sfb = (uint8_t)bands;
      return 2;
    }
    ics.predictor_data_present = (uint8_t)r.read(1);
    if (ics.predictor_data_present && asc.audioObjectType != 23) {
      printf("read_ics_info: predictor_data only supported for AAC-LD\n");
      return 2;
    }
    if (!commonWindow && ics.predictor_data_present) {
      ics.ltp_data_present[0] = (uint8_t)r.read(1);
      if (ics.ltp_data_present[0])
        read_ltp_data(r, ics.ltp[0], ics.max_sfb);
    }
  }
  if (trace >= 3) {
    printf("ICS Info : Window shape %d, Max Sfb %d, Pred data present %d \n", ics.window_shape,
           ics.max_sfb, ics.predictor_data_present);
    if (!commonWindow && ics.ltp_data_present[0]) {
      printf("Ltp Data : \n");
      printf("lag_update %d, lag %d ,coeff %d \n", ics.ltp[0].ltp_lag_update, ics.ltp[0].ltp_lag,
             ics.ltp[0].ltp_coef);
      printf("Ltp used (per sfb) : \n");
      for (int b = 0; b < ics.max_sfb; ++b)
        printf("%d,", ics.ltp[0].ltp_long_used[b]);
      printf("\n");
    }
  }
  return 0;
}

int read_section_data(PayloadReader &r, const AacldIcsInfo &ics, AacldSectionData &sec,
                      int numBands, int sectionResilience, int trace)
{
  const bool eight = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  const int bits = eight ? 3 : 5;
  const int esc = (1 << bits) - 1;
  const int groups = ics.num_window_groups;
  int bound = eight ? numBands * groups : numBands;
  if (bound > 120)
    bound = 120;
  int status = 0;
  int count = 0;
  memset(sec.num_sec, 0, sizeof(sec.num_sec));
  if (!sectionResilience) {
    for (int g = 0; g < groups; ++g) {
      int sum = 0;
      while (sum < ics.max_sfb && count < bound && !r.overrun()) {
        sec.sect_cb[count] = (uint8_t)r.read(4);
        int inc = (int)r.read(bits), len = inc;
        for (int more = 0; more < 2 && inc == esc; ++more) {
          inc = (int)r.read(bits);
          len += inc;
        }
        sec.sect_len[count] = (uint8_t)(len > 255 ? 255 : len);
        sum += len;
        ++count;
        ++sec.num_sec[g];
      }
      if (sum > ics.max_sfb) {
        if (trace >= 1)
          printf("MPEG-4 AAC Decode Error: Mismatch between max_sfb(%d) and sect_len_incr sum "
                 "(%d)\n",
                 ics.max_sfb, sum);
        status = 2;
      }
    }
  } else {
    int sum = 0;
    while (sum < ics.max_sfb && count < bound && !r.overrun()) {
      const int cb = (int)r.read(5);
      int len = 1;
      if (cb != 11 && cb < 16) {
        len = (int)r.read(5);
        if (len == 31)
          len += (int)r.read(5);
      }
      sec.sect_cb[count] = (uint8_t)cb;
      sec.sect_len[count] = (uint8_t)len;
      sum += len;
      ++count;
      ++sec.num_sec[0];
    }
    if (sum > ics.max_sfb) {
      if (trace >= 1)
        printf("MPEG-4 AAC Decode Error: Mismatch between max_sfb(%d) and sect_len_incr sum "
               "(%d)\n",
               ics.max_sfb, sum);
      status = 2;
    }
  }
  if (count > ics.max_sfb * groups) {
    if (trace >= 1)
      printf("MPEG-4 AAC Decode Error : more sections than sfbs!, %d\n", count);
    status = 2;
  }
  if (r.overrun())
    status = 2;
  if (trace >= 3) {
    int s = 0;
    for (int g = 0; g < groups; ++g) {
      printf("Section data window gr %d (Group len %d): Number of sections = %d \n", g,
             ics.window_group_length[g], sec.num_sec[g]);
      for (int i = 0; i < sec.num_sec[g]; ++i, ++s)
        printf("Section %d : HCB %d, Length %d \n", i, sec.sect_cb[s], sec.sect_len[s]);
    }
  }
  return status;
}

void read_rvlc_side_info(PayloadReader &r, const AacldSectionData &sec, AacldRvlcSideInfo &rv)
{
  bool noise = false;
  for (int i = 0; i < sec.num_sec[0]; ++i)
    noise |= sec.sect_cb[i] == kNoiseHcb;
  rv.sf_concealment = (uint8_t)r.read(1);
  rv.rev_global_gain = (uint8_t)r.read(8);
  rv.length_of_rvlc_sf = (uint16_t)r.read(9);
  if (noise)
    rv.dpcm_noise_nrg = (uint16_t)r.read(9);
  rv.sf_escapes_present = (uint8_t)r.read(1);
  if (rv.sf_escapes_present)
    rv.length_of_rvlc_escapes = (uint8_t)r.read(8);
  if (noise)
    rv.dpcm_noise_last_position = (uint16_t)r.read(9);
}

int read_pulse_data(PayloadReader &r, const AacldIcsInfo &ics, AacldPulseData &pulse)
{
  if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) {
    printf("MPEG-4 AAC Decode Error: Short window and pulse data illegal \n");
    return 2;
  }
  pulse.pulse_data_present = 1;
  pulse.number_pulse = (uint16_t)r.read(2);
  pulse.pulse_start_sfb = (uint16_t)r.read(6);
  for (int i = 0; i <= pulse.number_pulse; ++i) {
    pulse.pulse_offset[i] = (uint16_t)r.read(5);
    pulse.pulse_amp[i] = (uint16_t)r.read(4);
  }
  return 0;
}

void read_tns_data(PayloadReader &r, const AacldIcsInfo &ics, AacldTnsData &tns)
{
  const bool eight = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
  const int windows = eight ? 8 : 1;
  const int nBits = eight ? 1 : 2, lenBits = eight ? 4 : 6, ordBits = eight ? 3 : 5;
  for (int w = 0; w < windows; ++w) {
    tns.nFilt[w] = (int)r.read(nBits);
    if (tns.nFilt[w])
      tns.coefRes[w] = (int)r.read(1);
    for (int f = 0; f < tns.nFilt[w]; ++f) {
      tns.length[w][f] = (int)r.read(lenBits);
      tns.order[w][f] = (int)r.read(ordBits);
      if (!tns.order[w][f])
        continue;
      tns.direction[w][f] = (int)r.read(1);
      tns.coefCompress[w][f] = (int)r.read(1);
      const int bits = 3 + tns.coefRes[w] - tns.coefCompress[w][f];
      /* Orders above 20 are read to stay in step; tns_decode clamps them to the maximum. */
      for (int i = 0; i < tns.order[w][f]; ++i) {
        const int c = (int)r.read(bits);
        if (i < kMaxTnsOrder)
          tns.coef[w][f][i] = c;
      }
    }
  }
}

int aacld_applyPulses(const AacldPulseData &pulse, const uint16_t *offsets, int numBands,
                      int16_t *quant, int lines)
{
  if (!pulse.pulse_data_present)
    return 0;
  if (pulse.pulse_start_sfb >= numBands)
    return 2;
  int k = offsets[pulse.pulse_start_sfb];
  for (int i = 0; i <= pulse.number_pulse; ++i) {
    k += pulse.pulse_offset[i];
    if (k >= lines)
      return 2;
    if (quant[k] > 0)
      quant[k] = (int16_t)(quant[k] + pulse.pulse_amp[i]);
    else
      quant[k] = (int16_t)(quant[k] - pulse.pulse_amp[i]);
  }
  return 0;
}

int read_dynamic_range_info(PayloadReader &r, AacldExtensionPayload &ext)
{
  int n = 1;
  ext.pce_tag_present = (uint8_t)r.read(1);
  if (ext.pce_tag_present) {
    ext.pce_instance_tag = (uint8_t)r.read(4);
    ext.drc_tag_reserved_bits = (uint8_t)r.read(4);
    ++n;
  }
  ext.excluded_chns_present = (uint8_t)r.read(1);
  if (ext.excluded_chns_present) {
    for (int i = 0; i < 7; ++i)
      ext.exclude_mask[i] = (uint8_t)r.read(1);
    r.read(1); // additional_excluded_chns: more channels than this decoder has
    ++n;
  }
  int bands = 1;
  ext.drc_bands_present = (uint8_t)r.read(1);
  if (ext.drc_bands_present) {
    ext.drc_band_incr = (uint8_t)r.read(4);
    ext.drc_interpolation_scheme = (uint8_t)r.read(4);
    ++n;
    bands = ext.drc_band_incr + 1;
    for (int b = 0; b < bands; ++b) {
      ext.drc_band_top[b] = (uint8_t)r.read(8);
      ++n;
    }
  }
  ext.prog_ref_level_present = (uint8_t)r.read(1);
  if (ext.prog_ref_level_present) {
    ext.prog_ref_level = (uint8_t)r.read(7);
    ext.prog_ref_level_reserved_bits = (uint8_t)r.read(1);
    ++n;
  }
  for (int b = 0; b < bands; ++b) {
    ext.dyn_rng_sgn[b] = (uint8_t)r.read(1);
    ext.dyn_rng_ctl[b] = (uint8_t)r.read(7);
    ++n;
  }
  return n;
}

int read_extension_payload(PayloadReader &r, AacldExtensionPayload &ext, int cnt, int trace)
{
  if (cnt <= 0)
    return 1;
  ext.extension_type = (int32_t)r.read(4);
  switch (ext.extension_type) {
  case 11: {
    if (trace >= 2)
      printf("MPEG-4 AAC extension_payload DRC ignored\n");
    const int n = read_dynamic_range_info(r, ext);
    return n < cnt ? n : cnt;
  }
  case 1:
    r.skip(4 + 8 * (int64_t)(cnt - 1));
    return cnt;
  case 2: {
    ext.data_element_version = (int32_t)r.read(4);
    if (ext.data_element_version != 0) {
      r.skip(8 * (int64_t)(cnt - 1));
      return cnt;
    }
    int sum = 0, parts = 0;
    do {
      ext.dataElementLengthPart = (int32_t)r.read(8);
      sum += ext.dataElementLengthPart;
      ++parts;
    } while (ext.dataElementLengthPart == 255 && !r.overrun() && parts < cnt);
    /* A declared length beyond the element or the payload is cut to what is there. */
    int avail = cnt - parts - 1;
    if (avail > r.bitsLeft() / 8)
      avail = (int)(r.bitsLeft() / 8);
    if (avail < 0)
      avail = 0;
    const int n = sum < avail ? sum : avail;
    for (int i = 0; i < n; ++i)
      ext.data_element_byte[i < 1536 ? i : 1535] = (uint8_t)r.read(8);
    ext.data_element_count = n;
    return sum + parts + 1;
  }
  default:
    r.skip(4 + 8 * (int64_t)(cnt - 1));
    return cnt;
  }
}

int read_fill_element(PayloadReader &r, AacldExtensionPayload &ext, int trace)
{
  int count = (int)r.read(4);
  if (count == 15)
    count += (int)r.read(8) - 1;
  if ((int64_t)count * 8 > r.bitsLeft())
    return 2;
  while (count > 0 && !r.overrun())
    count -= read_extension_payload(r, ext, count, trace);
  return r.overrun() ? 2 : 0;
}

int read_data_stream_element(PayloadReader &r)
{
  r.read(4);
  const int align = (int)r.read(1);
  int count = (int)r.read(8);
  if (count == 255)
    count += (int)r.read(8);
  if (align)
    r.byteAlign();
  if ((int64_t)count * 8 > r.bitsLeft())
    return 2;
  r.skip(8 * (int64_t)count);
  return 0;
}

} // namespace aacld
