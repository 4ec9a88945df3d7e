// Fuzz target: the PSCP items of SDES packets from a far end, and layer choices between them,
// into a simulcast receive controller. Input: records separated by '\n', each
// "ssrc|spatial id|temporal id|spatial name|width|height" (missing fields stay out of the
// structure); a record starting with '?' chooses the layer named by the rest.
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kezpscprecvcontroller.h"

// GLib drops its first quark block on purpose once GStreamer's quarks outgrow it; the leak
// suppression names the block's constructor frame, which only full unwinding sees.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
  return "fast_unwind_on_malloc=0";
}

namespace
{

std::vector<std::string> split(const std::string &text, char by)
{
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(by, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return out;
    start = end + 1;
  }
}

// Without an RTP session every start and stop is refused with a critical; that is expected.
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    gst_init(NULL, NULL);
    g_log_set_handler("KEZ", GLogLevelFlags(G_LOG_LEVEL_MASK), quiet, NULL);
    return true;
  }();
  (void)started;
  KezPscpRecvController *controller = kez_pscp_recv_controller_new();
  const char *fields[] = {"PSCP_spatial_id", "PSCP_temporal_id", "PSCP_spatial_name", "PSCP_width",
                          "PSCP_height"};
  for (const std::string &record : split(std::string((const char *)data, size), '\n')) {
    if (!record.empty() && record[0] == '?') {
      KezSimulcastSpatialCapability *c = kez_simulcast_spatial_capability_new();
      g_object_set(c, "id", (gint)g_ascii_strtoll(record.c_str() + 1, NULL, 10), NULL);
      kez_pscp_recv_controller_set_spatial_capability(controller, c);
      g_object_unref(c);
      continue;
    }
    std::vector<std::string> parts = split(record, '|');
    const guint ssrc = (guint)g_ascii_strtoull(parts[0].c_str(), NULL, 10);
    GstStructure *s =
        gst_structure_new("application/x-rtp-source-sdes", "ssrc", G_TYPE_UINT, ssrc, NULL);
    for (size_t i = 1; i < parts.size() && i <= G_N_ELEMENTS(fields); i++) {
      if (g_utf8_validate(parts[i].data(), parts[i].size(), NULL))
        gst_structure_set(s, fields[i - 1], G_TYPE_STRING, parts[i].c_str(), NULL);
    }
    KezStructureWrapper *wrapper = kez_structure_wrapper_new();
    kez_structure_wrapper_set_structure(wrapper, s);
    gst_structure_free(s);
    kez_pscp_recv_controller_update_sdes(controller, ssrc, wrapper);
    g_object_unref(wrapper);
  }
  KezSimulcastSpatialCapabilityList *caps =
      kez_pscp_recv_controller_get_spatial_capabilities(controller);
  if (caps)
    g_object_unref(caps);
  g_object_unref(controller);
  return 0;
}
