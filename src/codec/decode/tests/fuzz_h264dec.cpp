// Fuzz target: an Annex-B byte stream split into NAL units and fed to one decoder.
#include "h264f_decoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

void on_frame(void *context, const H264fFrameComplete *f)
{
  // Touch the corners of the visible picture so a bad pointer shows.
  auto *sum = static_cast<unsigned *>(context);
  *sum += f->y[0] + f->y[(f->height - 1) * f->stride + f->width - 1] + f->cb[0] + f->cr[0];
}

void on_ack(void *context, uint32_t frame_num, int32_t ack)
{
  *static_cast<unsigned *>(context) += frame_num + static_cast<unsigned>(ack);
}

void on_sei(void *context, const uint8_t *bytes, uint32_t size)
{
  for (uint32_t i = 0; i < size; i++)
    *static_cast<unsigned *>(context) += bytes[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  unsigned sum = 0;
  H264fDecoderParams params = {};
  params.max_width = 176;
  params.max_height = 144;
  params.context = &sum;
  params.report_frame_complete_cb = on_frame;
  params.reference_ack_cb = on_ack;
  params.received_sei_user_data_cb = on_sei;
  H264fDecoder *dec = rux_h264_dec_create(&params);
  if (!dec)
    return 0;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < size; i++)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  if (starts.empty() && size > 0)
    starts.push_back(0);
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    if (end <= begin)
      continue;
    // An exact copy per unit: the decoder rewrites it, and reads past it show.
    std::vector<uint8_t> unit(data + begin, data + end);
    H264fNalUnit nal = {unit.data(), static_cast<int32_t>(unit.size())};
    int32_t ok = 0;
    rux_h264_dec_decode_nal(dec, &nal, &ok);
  }
  rux_h264_dec_destroy(dec);
  return 0;
}
