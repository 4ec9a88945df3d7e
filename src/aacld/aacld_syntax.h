/* Readers of the raw data block's side information: the payload bit reader, ics_info with the
 * AAC-LD long-term-prediction data, section data, RVLC side information, pulse and TNS data,
 * and the fill and data elements. Readers return 0 (read), 1 (fatal for the element) or 2 (a
 * syntax error the error tolerance may absorb). */
#pragma once

#include "aacld_tables.h"
#include "aacld_tools.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace aacld
{

/* Bit reader over one payload. Reads past its end yield zero bits and mark it overrun, so a
 * damaged payload fails its length check instead of reading outside the buffer. */
/* The 57 or more bits from bit @pos of the @bytes bytes at @data at the top of a word, zeros
 * past the end: one load where eight bytes remain. */
inline uint64_t aacld_bitsAt(const uint8_t *data, int64_t bytes, int64_t pos)
{
  const int64_t byte = pos >> 3;
  uint64_t w = 0;
  if (byte + 8 <= bytes) {
    memcpy(&w, data + byte, 8);
    w = __builtin_bswap64(w);
  } else {
    for (int i = 0; i < 8; ++i)
      w = (w << 8) | (byte + i < bytes ? data[byte + i] : 0u);
  }
  return w << (pos & 7);
}

class PayloadReader
{
public:
  PayloadReader(const uint8_t *data, size_t bytes, int startBit = 0);
  /* 0 to 32 bits, most significant first. */
  uint32_t read(int n);
  /* The next 1 to 25 bits without taking them; zeros past the end. */
  uint32_t peek(int n) const { return (uint32_t)(aacld_bitsAt(data_, total_ >> 3, pos_) >> (64 - n)); }
  void skip(int64_t n)
  {
    if (n < 0)
      n = 0;
    pos_ += n;
    count_ += n;
    if (pos_ > total_)
      overrun_ = true;
  }
  /* Moves to the next byte boundary counted from the first bit. */
  void byteAlign();
  /* Moves to where @bits bits had been read (forwards or back). */
  void seek(int64_t bits);
  int64_t bitsRead() const { return count_; }
  int64_t bitsLeft() const { return total_ - pos_; }
  bool overrun() const { return overrun_; }
  /* For decoders that keep their own bit position and hand it back with skip(). */
  const uint8_t *buffer() const { return data_; }
  int64_t bitPosition() const { return pos_; }
  int64_t bitLimit() const { return total_; }

private:
  const uint8_t *data_;
  int64_t total_; // bits available from the start of the buffer
  int64_t pos_;   // next bit from the start of the buffer
  int64_t count_ = 0;
  bool overrun_ = false;
};

struct AacldLtpFields {
  uint8_t ltp_lag_update = 0;
  uint16_t ltp_lag = 0;
  uint8_t ltp_coef = 0;
  uint8_t ltp_long_used[51] = {};
};

struct AacldIcsInfo {
  uint8_t ics_reserved_bit = 0;
  int32_t window_sequence = 0;
  int32_t window_shape = 0;
  uint8_t max_sfb = 0;
  uint8_t scale_factor_grouping = 0;
  uint8_t predictor_data_present = 0;
  uint8_t ltp_data_present[2] = {};
  AacldLtpFields ltp[2];
  uint16_t num_window_groups = 1;
  uint16_t window_group_length[8] = {1};
};

struct AacldSectionData {
  uint8_t sect_cb[120] = {};
  uint8_t sect_len[120] = {};
  uint16_t num_sec[8] = {};
};

struct AacldPulseData {
  uint16_t pulse_data_present = 0;
  uint16_t number_pulse = 0;
  uint16_t pulse_start_sfb = 0;
  uint16_t pulse_offset[4] = {};
  uint16_t pulse_amp[4] = {};
};

struct AacldRvlcSideInfo {
  uint8_t sf_concealment = 0;
  uint8_t rev_global_gain = 0;
  uint16_t length_of_rvlc_sf = 0;
  uint16_t dpcm_noise_nrg = 0;
  uint8_t sf_escapes_present = 0;
  uint8_t length_of_rvlc_escapes = 0;
  uint16_t dpcm_noise_last_position = 0;
};

struct AacldExtensionPayload {
  int32_t extension_type = 0;
  uint8_t pce_tag_present = 0, pce_instance_tag = 0, drc_tag_reserved_bits = 0;
  uint8_t excluded_chns_present = 0;
  uint8_t exclude_mask[7] = {};
  uint8_t drc_bands_present = 0, drc_band_incr = 0, drc_interpolation_scheme = 0;
  uint8_t drc_band_top[51] = {};
  uint8_t prog_ref_level_present = 0, prog_ref_level = 0, prog_ref_level_reserved_bits = 0;
  uint8_t dyn_rng_sgn[51] = {};
  uint8_t dyn_rng_ctl[51] = {};
  int32_t data_element_version = 0;
  int32_t dataElementLengthPart = 0;
  int32_t data_element_count = 0;
  uint8_t data_element_byte[1536] = {};
};

/* Window-length index of a channel stream with this ics_info. */
int aacld_icsWindowLengthIndex(const AudioSpecificConfig &asc, const AacldIcsInfo &ics);

/* ics_info; reads channel 0's LTP data outside common-window mode. */
int read_ics_info(const AudioSpecificConfig &asc, PayloadReader &r, AacldIcsInfo &ics,
                  bool commonWindow, int trace);
/* ltp_data of AAC-LD for a channel: lag update, lag, gain index, one flag per band. */
void read_ltp_data(PayloadReader &r, AacldLtpFields &ltp, int maxSfb);
int read_section_data(PayloadReader &r, const AacldIcsInfo &ics, AacldSectionData &sec,
                      int numBands, int sectionResilience, int trace);
void read_rvlc_side_info(PayloadReader &r, const AacldSectionData &sec, AacldRvlcSideInfo &rv);
/* pulse_data after its present flag; 2 for eight short windows. */
int read_pulse_data(PayloadReader &r, const AacldIcsInfo &ics, AacldPulseData &pulse);
void read_tns_data(PayloadReader &r, const AacldIcsInfo &ics, AacldTnsData &tns);
/* Adds the pulses to the quantised spectrum of a long window; 2 when they point outside it. */
int aacld_applyPulses(const AacldPulseData &pulse, const uint16_t *offsets, int numBands,
                      int16_t *quant, int lines);

/* extension_payload(cnt): returns the bytes it used, never more than @cnt. */
int read_extension_payload(PayloadReader &r, AacldExtensionPayload &ext, int cnt, int trace);
int read_dynamic_range_info(PayloadReader &r, AacldExtensionPayload &ext);
/* Fill element after its id: returns 0, or 2 when its count runs past the payload. */
int read_fill_element(PayloadReader &r, AacldExtensionPayload &ext, int trace);
/* Data stream element after its id: 0, or 2 when its bytes run past the payload. */
int read_data_stream_element(PayloadReader &r);

} // namespace aacld
