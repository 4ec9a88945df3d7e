// Fuzz target: RTP packets into the H.224, AAC-LD and G.722.1 depayloaders.
// Input: a byte choosing the depayloader and its caps, then packets.
#include "rtp_fuzz_common.h"

// Feeds arbitrary packets to a depayloader that the first input byte selects together with its
// caps. Each call builds and tears down its own harness, so no element state passes from one input
// to the next.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  rtp_fuzz_init();
  return 0;
}

namespace
{

struct Target {
  const char *factory, *caps;
};

// The G.722.1 depayloader is listed twice, to run it with and without a bitrate in the caps.
const Target kTargets[] = {
    {"ruxrtph224depay",
     "application/x-rtp,media=application,payload=96,clock-rate=4800,encoding-name=h224"},
    {"rtpaaclddepay", "application/x-rtp,media=audio,payload=96,clock-rate=90000,"
                      "encoding-name=MP4A-LATM,bitrate=64000"},
    {"rtpg7221depay", "application/x-rtp,media=audio,payload=96,clock-rate=16000,"
                      "encoding-name=G7221,bitrate=24000"},
    {"rtpg7221depay",
     "application/x-rtp,media=audio,payload=96,clock-rate=16000,encoding-name=G7221"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput in{data, size};
  uint8_t which = 0;
  if (!in.take(&which))
    return 0;
  // The modulo maps each byte value to an entry: 5 % 4 picks the second.
  const Target &t = kTargets[which % G_N_ELEMENTS(kTargets)];
  GstHarness *h = gst_harness_new(t.factory);
  gst_harness_set_src_caps_str(h, t.caps);
  while (GstBuffer *b = in.packet()) {
    gst_harness_push(h, b);
    rtp_fuzz_drain(h);
  }
  gst_harness_teardown(h);
  return 0;
}
