// Parameter sets, slice headers and the two SEI messages.
#include "h264f_enc.h"

namespace
{

// Writes the H.264 parameter sets, slice headers and SEI messages field by field through a bit
// writer. Apart from the marking syntax, which is embedded in slice headers and in one SEI, each
// writer opens its own NAL unit and returns its length in bits, start code and NAL header
// included. The fields depend on each other: what the SPS and PPS declare fixes which fields a
// slice header holds and how wide they are. The writers end at their last field, so closing the
// NAL unit is up to the caller.
const uint8_t kVevoUuid[16] = {0x8a, 0xb2, 0xc3, 0x44, 0x85, 0x84, 0x2f, 0xfd,
                               0xa1, 0x12, 0x7a, 0xbc, 0x75, 0x10, 0x22, 0x87};

} // namespace

// Levels 0, 1 and 2 give 3, 2 and 1, and higher ones stay at 1. The result is never 0 for a valid
// level, which is why slice headers can always carry marking syntax.
int h264f_enc_nal_ref_idc(int idr, int temporal_level)
{
  if (idr)
    return 3;
  const int v = 3 - temporal_level;
  return v < 1 ? 1 : v;
}

int h264f_enc_write_sps(H264fBitWriter *bw, const H264fEncSeqParams *seq)
{
  h264f_bw_nal_start(bw, 3, 7);
  int bits = 40;
  bits += h264f_bw_put(bw, 8, 66);
  bits += h264f_bw_put(bw, 8, 0x80); // constraint_set0_flag, then zeros
  bits += h264f_bw_put(bw, 8, seq->level_idc);
  bits += h264f_bw_ue(bw, seq->seq_parameter_set_id);
  // log2_max_frame_num_minus4: 11 + 4 = 15 bits, the width used for frame_num in the slice header.
  // Change both together.
  bits += h264f_bw_ue(bw, 11);
  // Picture order count type 2 makes output order equal decoding order, so slice headers carry no
  // order count.
  bits += h264f_bw_ue(bw, 2);
  bits += h264f_bw_ue(bw, seq->num_ref_frames);
  bits += h264f_bw_put(bw, 1, 0);
  bits += h264f_bw_ue(bw, static_cast<uint32_t>(seq->width_mbs - 1));
  bits += h264f_bw_ue(bw, static_cast<uint32_t>(seq->height_mbs - 1));
  bits += h264f_bw_put(bw, 1, 1);
  bits += h264f_bw_put(bw, 1, 0);
  const bool crop = seq->crop_right || seq->crop_bottom;
  bits += h264f_bw_put(bw, 1, crop ? 1 : 0);
  if (crop) {
    bits += h264f_bw_ue(bw, 0);
    // Cropping is counted in units of two luma samples for 4:2:0 frames. A height of 1080 needs 68
    // macroblock rows (1088), so crop_bottom = 8 is written as 4.
    bits += h264f_bw_ue(bw, seq->crop_right / 2u);
    bits += h264f_bw_ue(bw, 0);
    bits += h264f_bw_ue(bw, seq->crop_bottom / 2u);
  }
  const bool vui = seq->sar_width && seq->sar_height;
  bits += h264f_bw_put(bw, 1, vui ? 1 : 0);
  if (vui) {
    bits += h264f_bw_put(bw, 1, 1);
    // 255 announces an explicit aspect ratio, so the two 16-bit values must follow.
    bits += h264f_bw_put(bw, 8, 255);
    bits += h264f_bw_put(bw, 16, seq->sar_width);
    bits += h264f_bw_put(bw, 16, seq->sar_height);
    bits += h264f_bw_put(bw, 8, 0); // the eight presence flags that follow, all 0
  }
  return bits;
}

int h264f_enc_write_pps(H264fBitWriter *bw, const H264fEncSeqParams *seq)
{
  h264f_bw_nal_start(bw, 3, 8);
  int bits = 40;
  bits += h264f_bw_ue(bw, seq->pic_parameter_set_id);
  bits += h264f_bw_ue(bw, seq->seq_parameter_set_id);
  bits += h264f_bw_put(bw, 1, 0);
  bits += h264f_bw_put(bw, 1, 0);
  bits += h264f_bw_ue(bw, 0);
  // Both default reference counts are written as count minus one, so a slice uses one reference
  // unless it overrides this.
  bits += h264f_bw_ue(bw, 0);
  bits += h264f_bw_ue(bw, 0);
  bits += h264f_bw_put(bw, 1, 0);
  bits += h264f_bw_put(bw, 2, 0);
  bits += h264f_bw_se(bw, seq->pic_init_qp - 26);
  bits += h264f_bw_se(bw, 0);
  bits += h264f_bw_se(bw, 0);
  bits += h264f_bw_put(bw, 3, 0); // deblocking control, constrained intra, redundant_pic_cnt
  return bits;
}

// The op list must end with an op 0 entry, which is itself written as the terminator. A single op
// 1 with value 0 takes 1 + 3 + 1 + 1 = 6 bits.
int h264f_enc_write_marking(H264fBitWriter *bw, const H264fEncFrameInfo *info)
{
  int bits = 0;
  const bool ops = info->mmco[0].op != 0;
  if (info->is_idr) {
    bits += h264f_bw_put(bw, 1, 0);
    bits += h264f_bw_put(bw, 1, ops ? 1 : 0);
    return bits;
  }
  bits += h264f_bw_put(bw, 1, ops ? 1 : 0);
  if (!ops)
    return bits;
  for (int k = 0; k < 16; k++) {
    const h264f_mmco &m = info->mmco[k];
    bits += h264f_bw_ue(bw, static_cast<uint32_t>(m.op));
    if (m.op == 0)
      break;
    // Op 5 has no operand and op 3 has two.
    if (m.op != 5)
      bits += h264f_bw_ue(bw, static_cast<uint32_t>(m.value1));
    if (m.op == 3)
      bits += h264f_bw_ue(bw, static_cast<uint32_t>(m.value2));
  }
  return bits;
}

int h264f_enc_write_slice_header(H264fBitWriter *bw, const H264fEncSeqParams *seq,
                                 const H264fEncSliceHeader *sh)
{
  h264f_bw_nal_start(bw, h264f_enc_nal_ref_idc(sh->idr, sh->temporal_level), sh->idr ? 5 : 1);
  // 40 bits fit a four-byte start code plus the NAL header; slices after the first use the
  // three-byte form.
  int bits = sh->first_mb > 0 ? 32 : 40;
  bits += h264f_bw_ue(bw, static_cast<uint32_t>(sh->first_mb));
  bits += h264f_bw_ue(bw, sh->idr ? 7 : 5);
  bits += h264f_bw_ue(bw, seq->pic_parameter_set_id);
  bits += h264f_bw_put(bw, 15, static_cast<uint32_t>(sh->frame_num));
  if (sh->idr) {
    bits += h264f_bw_ue(bw, seq->idr_pic_id);
  } else {
    bits += h264f_bw_put(bw, 1, 0);
    // An idc of 3 ends the reordering list, so finding it first means there is none.
    const bool reorder = sh->reorder[0].idc != 3;
    bits += h264f_bw_put(bw, 1, reorder ? 1 : 0);
    if (reorder)
      for (int k = 0; k < 17; k++) {
        bits += h264f_bw_ue(bw, static_cast<uint32_t>(sh->reorder[k].idc));
        if (sh->reorder[k].idc == 3)
          break;
        bits += h264f_bw_ue(bw, static_cast<uint32_t>(sh->reorder[k].value));
      }
  }
  bits += h264f_enc_write_marking(bw, sh->info);
  bits += h264f_bw_se(bw, sh->slice_qp - seq->pic_init_qp);
  return bits;
}

int h264f_enc_write_user_data_sei(H264fBitWriter *bw, const uint8_t *message, uint32_t length)
{
  h264f_bw_nal_start(bw, 0, 6);
  int bits = 40;
  bits += h264f_bw_put(bw, 8, 5);
  // The size includes the 16 UUID bytes and is sent as a run of 255s plus a remainder: 500 message
  // bytes give 516, written as 255, 255, 6. The 64-bit type keeps the sum from wrapping.
  uint64_t size = static_cast<uint64_t>(length) + 16;
  while (size >= 255) {
    bits += h264f_bw_put(bw, 8, 0xff);
    size -= 255;
    // Stops early when the buffer is full; 0 tells the caller that the message did not fit.
    if (bw->overflow)
      return 0;
  }
  bits += h264f_bw_put(bw, 8, static_cast<uint32_t>(size));
  for (uint8_t b : kVevoUuid)
    bits += h264f_bw_put(bw, 8, b);
  for (uint32_t i = 0; i < length && !bw->overflow; i++)
    bits += h264f_bw_put(bw, 8, message[i]);
  return bw->overflow ? 0 : bits;
}

int h264f_enc_write_marking_sei(H264fBitWriter *bw, const H264fEncFrameInfo *info)
{
  // The payload size precedes the payload, so a first pass over a writer without a buffer counts
  // the bits. Both passes must cover the same fields. 12 bits round up to 2 bytes.
  H264fBitWriter count;
  h264f_bw_start(&count, nullptr, 0);
  const int payload = 1 + h264f_bw_ue(&count, static_cast<uint32_t>(info->frame_num)) +
                      h264f_enc_write_marking(&count, info);
  h264f_bw_nal_start(bw, 0, 6);
  int bits = 40;
  bits += h264f_bw_put(bw, 8, 7);
  bits += h264f_bw_put(bw, 8, static_cast<uint32_t>((payload + 7) / 8));
  bits += h264f_bw_put(bw, 1, info->is_idr ? 1 : 0);
  bits += h264f_bw_ue(bw, static_cast<uint32_t>(info->frame_num));
  bits += h264f_enc_write_marking(bw, info);
  return bits;
}
