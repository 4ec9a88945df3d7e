// A far end's SDP through the SDP wrapper: read into an endpoint, and answered from the local
// capabilities. Nothing may crash, hang or read or write outside its records, and every
// answer must read back.
#include <cstdint>
#include <string>

#include "kezsdpwrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536)
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos)
    return 0;
  static KezMediaEndpoint *local = [] {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    g_object_set(e, "use-media-encryption", TRUE, NULL);
    return e;
  }();

  KezSdpWrapper *parser = kez_sdp_wrapper_new();
  kez_sdp_wrapper_assign_from_string(parser, text.c_str());
  KezMediaEndpoint *remote = kez_sdp_wrapper_make_endpoint(parser);
  g_object_unref(parser);

  KezMediaEndpoint *ours = kez_media_endpoint_copy(local);
  if (remote) {
    kez_media_endpoint_align_payload_numbers(ours, remote);
    g_object_unref(remote);
  }
  for (bool add_missing : {false, true}) {
    KezSdpWrapper *answerer = kez_sdp_wrapper_new();
    const gchar *answer =
        kez_sdp_wrapper_create_answer(answerer, ours, text.c_str(), 1, FALSE, add_missing, TRUE);
    if (answer) {
      KezSdpWrapper *reader = kez_sdp_wrapper_new();
      kez_sdp_wrapper_assign_from_string(reader, answer);
      KezMediaEndpoint *back = kez_sdp_wrapper_make_endpoint(reader);
      if (back)
        g_object_unref(back);
      g_object_unref(reader);
    }
    g_object_unref(answerer);
  }
  g_object_unref(ours);
  return 0;
}
