// Arbitrary bytes into the decoder element's NAL splitting and decoding (first byte even) and
// into the temporal funnel's RTP path (first byte odd).
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

#include "gstruxh264fractal.h"

namespace
{

struct Harnesses {
  GstHarness *decoder, *funnel;
  Harnesses()
  {
    gst_init(nullptr, nullptr);
    rux_h264f_codec_plugin_init(nullptr);
    decoder = gst_harness_new("ruxdec_h264b");
    gst_harness_set_src_caps_str(decoder, "video/x-h264,stream-format=byte-stream");
    funnel = gst_harness_new_with_padnames("rux_h264temporalfunnel", "sink_%u", "src");
    gst_harness_set_src_caps_str(funnel, "application/x-rtp,media=video,payload=96,"
                                         "clock-rate=90000,encoding-name=H264");
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Harnesses h;
  if (size == 0)
    return 0;
  const bool to_funnel = data[0] & 1;
  GstBuffer *buf = gst_buffer_new_memdup(data + 1, size - 1);
  GST_BUFFER_PTS(buf) = 0;
  GstHarness *target = to_funnel ? h.funnel : h.decoder;
  gst_harness_push(target, buf);
  while (GstBuffer *out = gst_harness_try_pull(target))
    gst_buffer_unref(out);
  return 0;
}
