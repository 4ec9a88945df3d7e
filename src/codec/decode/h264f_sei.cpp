#include "h264f_decoder.h"

const uint8_t h264f_sei_uuid[16] = {0x8a, 0xb2, 0xc3, 0x44, 0x85, 0x84, 0x2f, 0xfd,
                                    0xa1, 0x12, 0x7a, 0xbc, 0x75, 0x10, 0x22, 0x87};

namespace
{

// payloadType and payloadSize: runs of 0xFF plus a last byte.
bool read_sei_number(h264f_bitreader *br, uint32_t *out)
{
  uint32_t v = 0;
  for (;;) {
    if (h264f_bits_left(br) < 8)
      return false;
    const uint32_t b = h264f_read_bits(br, 8);
    v += b;
    if (b != 0xff)
      break;
    if (v > (1u << 24))
      return false;
  }
  *out = v;
  return true;
}

void skip_bytes(h264f_bitreader *br, uint32_t n)
{
  br->pos += int64_t(n) * 8;
  if (br->pos > int64_t(br->size) * 8)
    br->overrun = 1;
}

} // namespace

int h264f_parse_sei(h264f_bitreader *br, H264fDpb *dpb, const H264fDecoderCallbacks *cb,
                    H264fErrorReport *report)
{
  int handled = 0;
  // Every message of the unit, each found from the size of the one before.
  while (h264f_more_rbsp_data(br)) {
    uint32_t type = 0, size = 0;
    if (!read_sei_number(br, &type) || !read_sei_number(br, &size))
      break;
    if (size > h264f_bytes_left(br)) {
      H264F_REPORT(report, RUX_H264_UNEXPECTED_EOS, 0);
      break;
    }
    const int64_t start = br->pos;
    if (type == 5) {
      if (size >= 16) {
        bool match = true;
        for (int i = 0; i < 16; i++)
          if (h264f_read_bits(br, 8) != h264f_sei_uuid[i])
            match = false;
        if (match) {
          // The payload lies byte-aligned in the unescaped buffer.
          const uint8_t *payload = br->data + (br->pos >> 3);
          if (cb && cb->received_sei_user_data_cb)
            cb->received_sei_user_data_cb(cb->context, payload, size - 16);
          handled = 1;
        }
      }
    } else if (type == 7) {
      const int idr = static_cast<int>(h264f_read_bits(br, 1));
      const uint32_t fn = h264f_read_ue(br);
      int long_term = 0, adaptive = 0;
      h264f_mmco ops[H264F_MAX_COMMANDS + 1] = {};
      if (idr) {
        h264f_read_bits(br, 1);
        long_term = static_cast<int>(h264f_read_bits(br, 1));
      } else {
        adaptive = static_cast<int>(h264f_read_bits(br, 1));
        if (adaptive)
          h264f_parse_mmco_list(ops, br);
      }
      if (!br->overrun && br->pos <= start + int64_t(size) * 8 && fn <= 0xffff) {
        h264f_apply_marking_repetition(dpb, static_cast<int>(fn), idr, long_term, adaptive, ops,
                                       cb);
        handled = 1;
      }
    } else {
      H264F_REPORT(report, RUX_H264_UNSUPPORTED_SEI_TYPE, 0);
      handled = 1;
    }
    br->pos = start;
    br->overrun = 0;
    skip_bytes(br, size);
  }
  return handled;
}
