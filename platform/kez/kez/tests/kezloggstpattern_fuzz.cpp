// The GStreamer log pattern comes from the environment and the program's settings.
#include "kezloggstadapter.h"

#include <cstdint>
#include <string>

namespace
{
KezLogGstAdapter *adapter = NULL;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  gst_init(NULL, NULL);
  KezLogger *logger = kez_logger_new();
  adapter = kez_log_gst_adapter_new(logger);
  g_object_unref(logger);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string pattern(reinterpret_cast<const char *>(data), data ? size : 0);
  kez_log_gst_adapter_set_log_pattern(adapter, pattern.c_str());
  // GStreamer keeps every category rule for the life of the process; dropped here so that
  // a million inputs do not pile them up.
  gst_debug_set_threshold_from_string("", TRUE);
  return 0;
}
