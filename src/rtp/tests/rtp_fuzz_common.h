// Shared set-up of the ruxrtp fuzz targets: GStreamer quiet, elements registered, and a
// reader of length-prefixed packets.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

#include "ruxrtp.h"

// GLib drops its first quark block on purpose once GStreamer's quarks outgrow it; the leak
// suppression names the block's constructor frame, which only full unwinding sees.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
  return "fast_unwind_on_malloc=0";
}

inline void rtp_fuzz_init()
{
  g_unsetenv("GST_PLUGIN_PATH");
  gst_init(nullptr, nullptr);
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  rux_rtp_plugin_init(nullptr);
}

// Input cursor: packets are a 2-byte big-endian length and that many bytes (fewer at the end).
struct FuzzInput {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;

  bool take(uint8_t *out)
  {
    if (pos >= size)
      return false;
    *out = data[pos++];
    return true;
  }
  // The next packet; NULL at the end of the input.
  GstBuffer *packet()
  {
    if (pos + 2 > size)
      return nullptr;
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos)
      len = size - pos;
    // An exact-size copy, so the sanitizer sees a read past its end.
    GstBuffer *b = len ? gst_buffer_new_memdup(data + pos, len) : gst_buffer_new();
    pos += len;
    return b;
  }
};

// Pulls and releases whatever the harness holds.
inline void rtp_fuzz_drain(GstHarness *h)
{
  while (GstBuffer *b = gst_harness_try_pull(h))
    gst_buffer_unref(b);
}
