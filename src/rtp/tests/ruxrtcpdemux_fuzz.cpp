// Fuzz target: compound RTCP through the demultiplexer with request pads.
// Input: one byte of pad count (low two bits), four bytes of SSRC per pad, then packets.
#include <gst/rtp/gstrtcpbuffer.h>

#include <string>
#include <vector>

#include "rtp_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  rtp_fuzz_init();
  return 0;
}

namespace
{

// Every output must be a normal compound.
void drain_checked(GstHarness *h)
{
  while (GstBuffer *b = gst_harness_try_pull(h)) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(b, GST_MAP_READ, &rtcp))
      __builtin_trap();
    gst_rtcp_buffer_unmap(&rtcp);
    gst_buffer_unref(b);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput in{data, size};
  uint8_t count = 0;
  if (!in.take(&count))
    return 0;
  GstHarness *h = gst_harness_new_with_padnames("ruxrtcpdemux", "sink", "src");
  gst_harness_set_src_caps_str(h, "application/x-rtcp");
  std::vector<GstHarness *> pads;
  for (int i = 0; i < (count & 3); i++) {
    uint32_t ssrc = 0;
    for (int k = 0; k < 4; k++) {
      uint8_t v = 0;
      in.take(&v);
      ssrc = ssrc << 8 | v;
    }
    const std::string name = "src_" + std::to_string(ssrc);
    // A second request for one SSRC is refused by GStreamer itself.
    if (GstPad *existing = gst_element_get_static_pad(h->element, name.c_str())) {
      gst_object_unref(existing);
      continue;
    }
    pads.push_back(gst_harness_new_with_element(h->element, nullptr, name.c_str()));
  }
  while (GstBuffer *b = in.packet()) {
    gst_harness_push(h, b);
    drain_checked(h);
    for (GstHarness *p : pads)
      drain_checked(p);
  }
  for (GstHarness *p : pads)
    gst_harness_teardown(p);
  gst_harness_teardown(h);
  return 0;
}
