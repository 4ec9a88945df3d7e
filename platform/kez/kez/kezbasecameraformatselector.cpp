/* KezBaseCameraFormatSelector: chooses a capture format through a params filter. */
#include "kezbasecameraformatselector.h"

#include "kezassert.h"
#include "kezbasecameraformatselector.priv.h"
#include "kezcodec.h"
#include "kezgstutil.h"
#include "kezvideoparamsfilter.h"

namespace
{

// Without a known remote bitrate the processor score alone limits the format.
constexpr gint kNoBitrateLimitKbps = G_MAXINT / 1000;

bool fixed_int(const GstStructure *s, const char *field, gint *value)
{
  const GValue *v = gst_structure_get_value(s, field);
  if (!v || !G_VALUE_HOLDS_INT(v))
    return false;
  *value = g_value_get_int(v);
  return true;
}

// Fixed sizes the converter cannot take (not multiples of 16) leave; ranges and sizeless stay.
void drop_unaligned_sizes(GstCaps *caps)
{
  for (guint i = 0; i < gst_caps_get_size(caps);) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    gint width = 0, height = 0;
    if (fixed_int(s, "width", &width) && fixed_int(s, "height", &height) &&
        (width % 16 != 0 || height % 16 != 0)) {
      gst_caps_remove_structure(caps, i);
      i = 0;
      continue;
    }
    i++;
  }
}

// What the colourspace converter takes, and JPEG for the decoder.
GstCaps *acceptable_caps()
{
  GstElement *convert = kez_element_factory_make("ruxcolorspaceconvert", NULL);
  KEZ_ASSERT(convert);
  gst_object_ref_sink(convert);
  GstPad *sink = gst_element_get_static_pad(convert, "sink");
  GstCaps *caps = sink ? gst_pad_query_caps(sink, NULL) : gst_caps_new_empty();
  if (sink)
    gst_object_unref(sink);
  gst_object_unref(convert);
  caps = gst_caps_make_writable(caps);
  gst_caps_append_structure(caps, gst_structure_new_empty("image/jpeg"));
  return caps;
}

// One fixed format out of the filter's choice; the device's own field values (the raw format)
// come from what survived the narrowing.
GstCaps *caps_of_choice(KezParamsFilter *filter, GstCaps *offered)
{
  gchar *format = NULL;
  KezFormatSpec *spec = NULL;
  g_object_get(filter, "format", &format, "format-spec", &spec, NULL);
  if (!format || !spec) {
    g_free(format);
    if (spec)
      g_object_unref(spec);
    return gst_caps_new_empty();
  }
  gint width = 0, height = 0, fps_n = 0, fps_d = 1;
  g_object_get(spec, "width", &width, "height", &height, "fps-n", &fps_n, "fps-d", &fps_d, NULL);
  g_object_unref(spec);
  // The filter still speaks the old raw names; today both are one.
  const gchar *name = g_str_has_prefix(format, "video/x-raw") ? "video/x-raw" : format;
  GstCaps *chosen =
      gst_caps_new_simple(name, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                          "framerate", GST_TYPE_FRACTION, fps_n, fps_d > 0 ? fps_d : 1, NULL);
  g_free(format);
  GstCaps *meet = gst_caps_intersect(chosen, offered);
  if (gst_caps_is_empty(meet)) {
    gst_caps_unref(meet);
    return chosen;
  }
  gst_caps_unref(chosen);
  return gst_caps_fixate(meet);
}

KezCapsWrapper *choose(KezFormatSelector *selector, KezCapsWrapper *caps)
{
  KezBaseCameraFormatSelector *self = KEZ_BASE_CAMERA_FORMAT_SELECTOR(selector);
  GstCaps *device = caps ? kez_caps_wrapper_get_caps(caps) : NULL;
  GstCaps *acceptable = acceptable_caps();
  GstCaps *offered = device ? gst_caps_intersect(device, acceptable) : gst_caps_new_empty();
  gst_caps_unref(acceptable);
  if (device)
    gst_caps_unref(device);
  offered = gst_caps_make_writable(offered);
  drop_unaligned_sizes(offered);

  KezParamsFilter *filter = kez_base_camera_format_selector_make_params_filter(self);
  guint cpu_score = 0;
  g_object_get(self, "cpu-score", &cpu_score, NULL);
  KezCapsWrapper *wrapped = wrap_caps(gst_caps_ref(offered));
  KezVideoParams *params = kez_base_camera_format_selector_provide_params(self);
  gboolean ok = kez_params_filter_apply_restrictions(filter, wrapped, (gint)cpu_score, params);
  g_object_unref(wrapped);
  if (params)
    g_object_unref(params);
  GstCaps *result = ok ? caps_of_choice(filter, offered) : gst_caps_new_empty();
  gst_caps_unref(offered);
  g_object_set(self, "params-filter", filter, NULL);
  g_object_unref(filter);
  return wrap_caps(result);
}

gint get_priority(KezFormatSelector *selector)
{
  return kez_base_camera_format_selector_priority(KEZ_BASE_CAMERA_FORMAT_SELECTOR(selector));
}

KezMediaSessionDescriptor *remote_of(KezBaseCameraFormatSelector *self)
{
  KezMediaSessionDescriptor *remote = NULL;
  g_object_get(self, "remote-video-desc", &remote, NULL);
  return remote;
}

KezParamsFilter *base_make_params_filter(KezBaseCameraFormatSelector *self)
{
  return kez_base_camera_format_selector_start_at_remote_bitrate(
      self, KEZ_PARAMS_FILTER(kez_video_params_filter_new()));
}

gint base_priority(KezBaseCameraFormatSelector *)
{
  return 2;
}

KezVideoParams *base_provide_params(KezBaseCameraFormatSelector *self)
{
  KezMediaSessionDescriptor *remote = remote_of(self);
  if (!remote)
    return NULL;
  KezVideoParams *params = NULL;
  KezCodec *codec = kez_media_session_descriptor_get_codec(remote, 0);
  if (codec) {
    g_object_get(codec, "video-params", &params, NULL);
    g_object_unref(codec);
  }
  g_object_unref(remote);
  return params;
}

} // namespace

KezParamsFilter *
kez_base_camera_format_selector_start_at_remote_bitrate(KezBaseCameraFormatSelector *self,
                                                        KezParamsFilter *filter)
{
  KezMediaSessionDescriptor *remote = remote_of(self);
  gint total = 0;
  if (remote) {
    g_object_get(remote, "total-bitrate", &total, NULL);
    g_object_unref(remote);
  }
  gfloat kbps = (gfloat)total * 0.001f;
  gint start = (gint)kbps;
  if (!(kbps > 0.0f)) {
    g_debug("no remote video bitrate (%d bit/s): the processor score alone limits the format",
            total);
    start = kNoBitrateLimitKbps;
  }
  kez_params_filter_initialize(filter, start, NULL);
  return filter;
}

void kez_base_camera_format_selector_format_selector_iface_init(KezFormatSelectorInterface *iface)
{
  iface->choose = choose;
  iface->get_priority = get_priority;
}

void kez_base_camera_format_selector_class_init_hook(KezBaseCameraFormatSelectorClass *klass)
{
  klass->make_params_filter = base_make_params_filter;
  klass->priority = base_priority;
  klass->provide_params = base_provide_params;
}

KezBaseCameraFormatSelector *kez_base_camera_format_selector_new(KezMediaSessionDescriptor *remote,
                                                                 guint cpu_score)
{
  return KEZ_BASE_CAMERA_FORMAT_SELECTOR(g_object_new(KEZ_TYPE_BASE_CAMERA_FORMAT_SELECTOR,
                                                      "remote-video-desc", remote, "cpu-score",
                                                      cpu_score, NULL));
}
