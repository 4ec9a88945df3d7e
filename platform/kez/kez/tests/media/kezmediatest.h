/* Shared set-up of the media pipeline tests: GStreamer once per process, main-context pumping. */
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>

class KezGstEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};

// Runs @context until @done holds or @timeout_ms passes; returns the last answer of @done.
inline bool kez_test_pump_until(GMainContext *context, const std::function<bool()> &done,
                                int timeout_ms = 5000)
{
  const gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    if (!g_main_context_iteration(context, FALSE))
      g_usleep(1000);
  }
  return true;
}

// The name of the element at the other end of @element's pad @pad_name, "" when unlinked.
inline std::string kez_test_peer_element_name(GstElement *element, const char *pad_name)
{
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  if (!pad)
    return "";
  GstPad *peer = gst_pad_get_peer(pad);
  gst_object_unref(pad);
  if (!peer)
    return "";
  GstElement *parent = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  std::string name = parent ? GST_ELEMENT_NAME(parent) : "";
  if (parent)
    gst_object_unref(parent);
  return name;
}
