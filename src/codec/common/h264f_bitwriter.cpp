#include "h264f_bitwriter.h"

#include <initializer_list>

namespace
{

inline void store(H264fBitWriter *bw, uint8_t b)
{
  if (bw->pos >= bw->escape_start) {
    if (bw->zeros == 2 && b <= 3) {
      if (bw->pos < bw->capacity)
        bw->output[bw->pos] = 3;
      else
        bw->overflow = 1;
      bw->pos++;
      bw->zeros = 0;
    }
    bw->zeros = b == 0 ? bw->zeros + 1 : 0;
  }
  if (bw->pos < bw->capacity)
    bw->output[bw->pos] = b;
  else
    bw->overflow = 1;
  bw->pos++;
}

} // namespace

void h264f_bw_start(H264fBitWriter *bw, uint8_t *out, uint32_t capacity)
{
  bw->output = out;
  bw->capacity = out ? capacity : 0;
  bw->pos = 0;
  bw->zeros = 0;
  bw->acc = 0;
  bw->acc_bits = 0;
  bw->overflow = 0;
  bw->escape_start = 0;
  bw->bits = 0;
  h264f_bw_checkpoint(bw);
}

void h264f_bw_raw_byte(H264fBitWriter *bw, uint8_t b)
{
  if (bw->pos < bw->capacity)
    bw->output[bw->pos] = b;
  else
    bw->overflow = 1;
  bw->pos++;
  bw->escape_start = bw->pos;
}

void h264f_bw_store_pending(H264fBitWriter *bw)
{
  while (bw->acc_bits >= 8) {
    bw->acc_bits -= 8;
    store(bw, static_cast<uint8_t>(bw->acc >> bw->acc_bits));
  }
  bw->acc &= (1ull << bw->acc_bits) - 1;
}

void h264f_bw_checkpoint(H264fBitWriter *bw)
{
  bw->checkpoint = {bw->pos, bw->zeros, bw->acc, bw->acc_bits, bw->overflow, bw->bits};
}

void h264f_bw_rollback(H264fBitWriter *bw)
{
  const H264fBitWriterMark &m = bw->checkpoint;
  bw->pos = m.pos;
  bw->zeros = m.zeros;
  bw->acc = m.acc;
  bw->acc_bits = m.acc_bits;
  bw->overflow = m.overflow;
  bw->bits = m.bits;
}

uint32_t h264f_bw_size_if_finished(const H264fBitWriter *bw, uint32_t extra_bits)
{
  // The stop bit adds one bit; each further byte may need an emulation-prevention byte
  // before it (every second one at worst, counted as every one).
  const uint64_t bits = static_cast<uint64_t>(bw->acc_bits) + extra_bits + 1;
  const uint64_t bytes = (bits + 7) / 8;
  const uint64_t total = bw->pos + 2 * bytes;
  return total > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(total);
}

uint32_t h264f_bw_finish(H264fBitWriter *bw)
{
  const uint64_t bits = bw->bits;
  h264f_bw_put(bw, 1, 1);
  if (bw->acc_bits)
    h264f_bw_put(bw, 8 - bw->acc_bits, 0);
  bw->bits = bits;
  if (bw->overflow)
    return 0;
  return bw->pos;
}

void h264f_bw_nal_start(H264fBitWriter *bw, int nal_ref_idc, int nal_unit_type)
{
  for (uint8_t b : {0, 0, 0, 1})
    h264f_bw_raw_byte(bw, b);
  h264f_bw_put(bw, 8, static_cast<uint32_t>(((nal_ref_idc & 3) << 5) | (nal_unit_type & 31)));
}
