/*
 * Writes one block of levels and runs as CAVLC codes. The order is fixed by the syntax:
 * coeff_token, trailing-one signs, the other levels from the last in scan order back to the first,
 * total_zeros, then the runs. Codes pass through a local 64-bit batch, so the bit writer is called
 * seldom. The lengths summed for the return value include bits the batch still holds.
 */
#include "h264f_cavlc_write.h"

#include "h264f_cavlc_tables.h"

namespace
{

// Collects a block's codes in 64 bits and hands them to the writer in few puts.
struct Batch {
  H264fBitWriter *bw;
  uint64_t acc = 0;
  int n = 0;
  explicit Batch(H264fBitWriter *w) : bw(w) {}
  void flush()
  {
    // A put carries at most 32 bits, so a longer batch goes out upper part first: 40 pending bits
    // become puts of 8 and 32.
    if (n > 32)
      h264f_bw_put(bw, n - 32, static_cast<uint32_t>(acc >> 32));
    if (n > 0)
      h264f_bw_put(bw, n < 32 ? n : 32, static_cast<uint32_t>(acc));
    acc = 0;
    n = 0;
  }
  // The len (0..32) low bits of value; returns len.
  int put(int len, uint32_t value)
  {
    if (len <= 0)
      return 0;
    if (n + len > 64)
      flush();
    const uint64_t mask = len >= 32 ? 0xffffffffull : ((1ull << len) - 1);
    acc = (acc << len) | (value & mask);
    n += len;
    return len;
  }
  // Runs on every return of the block writer, so the early return for an empty block still
  // delivers its token.
  ~Batch() { flush(); }
};

} // namespace

int h264f_cavlc_write_block(H264fBitWriter *bw_out, int nc, int max_coeff, int count,
                            const int32_t *level, const uint8_t *run)
{
  Batch batch(bw_out);
  Batch *bw = &batch;
  int bits = 0;
  if (count < 0)
    count = 0;
  if (count > max_coeff)
    count = max_coeff;
  int t1 = 0;
  for (int i = count - 1; i >= 0 && t1 < 3; i--) {
    if (level[i] != 1 && level[i] != -1)
      break;
    t1++;
  }
  const int idx = 4 * count + t1;
  if (nc < 0) {
    bits += bw->put(h264f_chroma_dc_token_len[idx], h264f_chroma_dc_token_code[idx]);
  } else {
    const int col = nc < 2 ? 0 : (nc < 4 ? 1 : (nc < 8 ? 2 : 3));
    bits += bw->put(h264f_coeff_token_len[col][idx], h264f_coeff_token_code[col][idx]);
  }
  if (count == 0)
    return bits;
  for (int i = count - 1; i >= count - t1; i--)
    bits += bw->put(1, level[i] < 0 ? 1 : 0);

  int suffix_length = (count > 10 && t1 < 3) ? 1 : 0;
  for (int i = count - 1 - t1; i >= 0; i--) {
    const int32_t v = level[i];
    int64_t code = v > 0 ? 2 * static_cast<int64_t>(v) - 2 : -2 * static_cast<int64_t>(v) - 1;
    // With fewer than three trailing ones this level cannot be 1 or -1, so its code drops by 2:
    // level 2 maps to 2 and is sent as 0.
    const bool first_reduced = i == count - 1 - t1 && t1 < 3;
    if (first_reduced)
      code -= 2;
    // The escape carries levelCode up to its base plus 4095.
    const int64_t escape_base = suffix_length == 0 ? 30 : (15ll << suffix_length);
    if (code > escape_base + 4095)
      code = escape_base + 4095;
    if (suffix_length == 0) {
      if (code < 14) {
        bits += bw->put(static_cast<int>(code) + 1, 1);
      } else if (code < 30) {
        bits += bw->put(15, 1);
        bits += bw->put(4, static_cast<uint32_t>(code - 14));
      } else {
        bits += bw->put(16, 1);
        bits += bw->put(12, static_cast<uint32_t>(code - 30));
      }
    } else {
      if (code < escape_base) {
        // Quotient in unary, remainder in suffix_length bits: code 4 (level 3) at suffix_length 1
        // is sent as 001, then 0.
        bits += bw->put(static_cast<int>(code >> suffix_length) + 1, 1);
        bits += bw->put(suffix_length, static_cast<uint32_t>(code & ((1 << suffix_length) - 1)));
      } else {
        bits += bw->put(16, 1);
        bits += bw->put(12, static_cast<uint32_t>(code - escape_base));
      }
    }
    // The level the decoder sees drives the adaptation.
    int64_t coded = code + (first_reduced ? 2 : 0);
    const int64_t seen = (coded & 1) ? (coded + 1) / 2 : coded / 2 + 1;
    if (suffix_length == 0)
      suffix_length = 1;
    // The threshold is 3, 6, 12, 24, 48 for lengths 1 to 5, so a large first level can go from 0
    // straight to 2.
    if (seen > (3ll << (suffix_length - 1)) && suffix_length < 6)
      suffix_length++;
  }

  if (count < max_coeff) {
    int total_zeros = 0;
    for (int i = 0; i < count; i++)
      total_zeros += run[i];
    if (nc < 0)
      bits += bw->put(h264f_chroma_dc_total_zeros_len[count - 1][total_zeros],
                      h264f_chroma_dc_total_zeros_code[count - 1][total_zeros]);
    else
      bits += bw->put(h264f_total_zeros_len[count - 1][total_zeros],
                      h264f_total_zeros_code[count - 1][total_zeros]);
    int zeros_left = total_zeros;
    // The run of level 0 is never sent: it is whatever zeros are left. Once none are left, the
    // remaining runs must be 0.
    for (int i = count - 1; i > 0 && zeros_left > 0; i--) {
      const int t = zeros_left < 7 ? zeros_left - 1 : 6;
      bits += bw->put(h264f_run_before_len[t][run[i]], h264f_run_before_code[t][run[i]]);
      zeros_left -= run[i];
    }
  }
  return bits;
}
