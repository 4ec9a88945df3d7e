// Bit writer that builds one NAL unit at a time in a caller's buffer: Annex-B start code,
// emulation prevention as bytes are stored, checkpoint and rollback for cutting slices,
// and a hard capacity that is never written past.
#pragma once

#include <cstddef>
#include <cstdint>

struct H264fBitWriterMark {
  uint32_t pos;
  uint32_t zeros;
  uint64_t acc;
  int32_t acc_bits;
  int32_t overflow;
  uint64_t bits;
};

struct H264fBitWriter {
  uint8_t *output;
  uint32_t capacity; // bytes of output; nothing is stored at or past it
  uint32_t pos;      // bytes stored so far, emulation-prevention bytes included
  uint32_t zeros;    // zero bytes in a row at the end of the escaped bytes
  uint64_t acc;      // pending bits, the newest in the low bits
  int32_t acc_bits;
  int32_t overflow;      // a byte did not fit into capacity
  uint32_t escape_start; // raw bytes at the start (the start code) that are never escaped
  uint64_t bits;         // bits put since start, raw bytes excluded
  H264fBitWriterMark checkpoint;
};

// Binds the writer to out (capacity bytes; 0 makes a writer that only counts bits).
void h264f_bw_start(H264fBitWriter *bw, uint8_t *out, uint32_t capacity);
// Stores a byte as it is, before any bit was put (start code).
void h264f_bw_raw_byte(H264fBitWriter *bw, uint8_t b);
// Stores the whole bytes pending in the accumulator (emulation prevention on the way).
void h264f_bw_store_pending(H264fBitWriter *bw);
// Appends the n (0..32) low bits of value, most significant first; returns n.
inline int h264f_bw_put(H264fBitWriter *bw, int n, uint32_t value)
{
  if (n <= 0)
    return 0;
  const uint64_t mask = n >= 32 ? 0xffffffffull : ((1ull << n) - 1);
  bw->acc = (bw->acc << n) | (value & mask);
  bw->acc_bits += n;
  bw->bits += static_cast<uint64_t>(n);
  if (bw->acc_bits >= 8)
    h264f_bw_store_pending(bw);
  return n;
}
// Code lengths without writing.
inline int h264f_ue_len(uint32_t v)
{
  const uint64_t x = static_cast<uint64_t>(v) + 1;
  return 2 * (63 - __builtin_clzll(x)) + 1;
}
inline int h264f_se_len(int32_t v)
{
  const int64_t w = v;
  return h264f_ue_len(static_cast<uint32_t>(w > 0 ? 2 * w - 1 : -2 * w));
}
inline int h264f_bw_ue(H264fBitWriter *bw, uint32_t v)
{
  const uint64_t x = static_cast<uint64_t>(v) + 1;
  const int len = h264f_ue_len(v);
  const int zeros = len / 2;
  // Split so that no single put exceeds 32 bits.
  h264f_bw_put(bw, zeros, 0);
  h264f_bw_put(bw, zeros + 1, static_cast<uint32_t>(x));
  return len;
}
inline int h264f_bw_se(H264fBitWriter *bw, int32_t v)
{
  const int64_t w = v;
  return h264f_bw_ue(bw, static_cast<uint32_t>(w > 0 ? 2 * w - 1 : -2 * w));
}
void h264f_bw_checkpoint(H264fBitWriter *bw);
void h264f_bw_rollback(H264fBitWriter *bw);
// Bytes the NAL unit takes when finished now with extra_bits more bits: stop bit, padding
// and the emulation-prevention bytes those last bytes may need, counted at their worst.
uint32_t h264f_bw_size_if_finished(const H264fBitWriter *bw, uint32_t extra_bits);
// Appends rbsp_trailing_bits and returns the length of the unit, or 0 when it did not fit
// into capacity (nothing was written past it).
uint32_t h264f_bw_finish(H264fBitWriter *bw);
// Starts a NAL unit: start code 00 00 00 01 and the header byte.
void h264f_bw_nal_start(H264fBitWriter *bw, int nal_ref_idc, int nal_unit_type);
