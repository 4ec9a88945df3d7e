// Fuzz target: caps of both sides and one frame, as they reach the element from upstream.
// Input: sink caps text, a newline, src caps text, a newline, then the frame's bytes.
#include <gst/gst.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ruxcolorspaceconvert.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  g_unsetenv("GST_PLUGIN_PATH");
  gst_init(nullptr, nullptr);
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  rux_colorspace_convert_plugin_init(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  const void *nl1 = size ? memchr(text, '\n', size) : nullptr;
  if (!nl1)
    return 0;
  const size_t a = static_cast<const char *>(nl1) - text;
  const void *nl2 = memchr(text + a + 1, '\n', size - a - 1);
  if (!nl2)
    return 0;
  const size_t b = static_cast<const char *>(nl2) - text;
  const std::string sink_text(text, a), src_text(text + a + 1, b - a - 1);
  GstCaps *sink = gst_caps_from_string(sink_text.c_str());
  GstCaps *src = gst_caps_from_string(src_text.c_str());
  if (!sink || !src || !gst_caps_is_fixed(sink) || !gst_caps_is_fixed(src)) {
    if (sink)
      gst_caps_unref(sink);
    if (src)
      gst_caps_unref(src);
    return 0;
  }
  GstElement *element = gst_element_factory_make("ruxcolorspaceconvert", nullptr);
  GstBaseTransform *trans = GST_BASE_TRANSFORM(element);
  GstBaseTransformClass *klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
  gst_element_set_state(element, GST_STATE_PAUSED);

  GstCaps *offer = klass->transform_caps(trans, GST_PAD_SINK, sink, nullptr);
  gst_caps_unref(offer);
  gsize other = 0;
  klass->transform_size(trans, GST_PAD_SINK, sink, size - b - 1, src, &other);
  if (klass->set_caps(trans, sink, src)) {
    // The frame exactly as long as the input gave it, so a read past it is caught.
    const size_t frame = size - b - 1;
    GstBuffer *in = frame ? gst_buffer_new_memdup(data + b + 1, frame) : gst_buffer_new();
    GstBuffer *out = nullptr;
    if (klass->prepare_output_buffer(trans, in, &out) == GST_FLOW_OK && out) {
      klass->transform(trans, in, out);
      gst_buffer_unref(out);
    }
    gst_buffer_unref(in);
  }
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
  gst_caps_unref(sink);
  gst_caps_unref(src);
  return 0;
}
