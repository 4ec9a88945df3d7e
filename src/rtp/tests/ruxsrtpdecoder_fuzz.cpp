// Fuzz target: the SRTP decoder given a crypto-settings text and packets.
// Input: a flags byte (bit 0 RTCP, bits 1-2 failure threshold - 1), the crypto text up to a
// newline, then packets.
#include <cstring>
#include <string>

#include "rtp_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  rtp_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput in{data, size};
  uint8_t flags = 0;
  if (!in.take(&flags))
    return 0;
  const void *nl = std::memchr(data + in.pos, '\n', size - in.pos);
  if (!nl)
    return 0;
  const size_t end = static_cast<const uint8_t *>(nl) - data;
  const std::string text(reinterpret_cast<const char *>(data + in.pos), end - in.pos);
  in.pos = end + 1;

  GstHarness *h = gst_harness_new("ruxsrtpdecoder");
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(h->element, bus);
  g_object_set(h->element, "packet-type", guint(flags & 1), "authentication-failure-threshold",
               guint(((flags >> 1) & 3) + 1), nullptr);
  gst_harness_set_src_caps_str(h, (flags & 1) ? "application/x-rtcp" : "application/x-rtp");
  g_object_set(h->element, "crypto-settings", text.c_str(), nullptr);
  while (GstBuffer *b = in.packet()) {
    gst_harness_push(h, b);
    rtp_fuzz_drain(h);
  }
  gst_bus_set_flushing(bus, TRUE);
  gst_harness_teardown(h);
  gst_object_unref(bus);
  return 0;
}
