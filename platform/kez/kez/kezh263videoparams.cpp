/* KezH263VideoParams: H.263 picture formats, each with its frame-rate divisor. */
#include "kezh263videoparams.h"

#include "kezassert.h"
#include "kezh263videoparams.priv.h"

namespace
{

// Keeps the H.263 picture sizes an object may use, as a list of format specs built from a fixed
// table, each with a frame-rate divisor where 0 means the size is off. The init hook creates the
// list, the setters change divisors by name, and the interface slots read them to test a format or
// narrow caps. All of them reach the list through for_each_spec, so they share its order and its
// handling of a null list.
struct Format {
  const char *name;
  gint width;
  gint height;
};

// Rows run from the largest picture to the smallest, and restrict_formats appends its caps in this
// order. Each name carries the "h263-" prefix that kez_h263_video_params_set_format puts before a
// size name.
const Format kFormats[] = {
    {"h263-hd", 1280, 720},   {"h263-xga", 1024, 768}, {"h263-w4cif", 1024, 576},
    {"h263-svga", 800, 600},  {"h263-4cif", 704, 576}, {"h263-ntsc", 720, 480},
    {"h263-vga", 640, 480},   {"h263-wcif", 512, 288}, {"h263-cif", 352, 288},
    {"h263-qntsc", 352, 240}, {"h263-qcif", 176, 144}, {"h263-sqcif", 128, 96},
};

KezH263VideoParams *self_of(KezVideoParams *params)
{
  return KEZ_H263_VIDEO_PARAMS(params);
}

// Calls @fn(spec) for every format spec, in order.
template <typename Fn> void for_each_spec(KezH263VideoParams *self, Fn fn)
{
  // Without a list @fn is not called at all, so the getter then returns 0 and the setter logs its
  // warning.
  KezFormatSpecList *specs = self->priv->format_specs;
  if (!specs)
    return;
  // The size is read once, so @fn must not add or remove specs.
  gint n = kez_format_spec_list_size(specs);
  for (gint i = 0; i < n; i++) {
    KezFormatSpec *spec = kez_format_spec_list_get_at(specs, i);
    fn(spec);
    // Drops the reference get_at handed out; an @fn that wants to keep the spec must take its own.
    g_object_unref(spec);
  }
}

gint spec_int(KezFormatSpec *spec, const char *property)
{
  // The property must be of type gint, since g_object_get writes through this pointer without
  // checking its size.
  gint value = 0;
  g_object_get(spec, property, &value, NULL);
  return value;
}

KezVideoParams *h263_copy(KezVideoParams *params)
{
  return KEZ_VIDEO_PARAMS(kez_h263_video_params_copy(self_of(params)));
}

gboolean h263_is_similar(KezVideoParams *, KezVideoParams *other)
{
  return KEZ_IS_H263_VIDEO_PARAMS(other);
}

gchar *h263_get_debug_representation(KezVideoParams *params, gint indent)
{
  // Two spaces per level, so an indent of 3 gives six; a negative indent counts as 0.
  gchar *pad = g_strnfill(2 * MAX(indent, 0), ' ');
  gchar *text = g_strdup_printf("%sMax bitrate: %d\n", pad, self_of(params)->priv->max_bitrate);
  g_free(pad);
  return text;
}

gint h263_restrict_bitrate(KezVideoParams *, gint kbps)
{
  return kbps;
}

void h263_adjust_to_cpu_score(KezVideoParams *params, gint score)
{
  // Scores 0 to 32 give 4, 33 to 65 give 2, and 66 upwards give 1; from 30 frames per second that
  // leaves 7, 15 and 30 in restrict_formats.
  gint divisor = score < 33 ? 4 : score < 66 ? 2 : 1;
  for_each_spec(self_of(params), [divisor](KezFormatSpec *spec) {
    // A format at 0 must be skipped, because writing a divisor there would switch it on.
    if (kez_format_spec_get_framerate_divisor(spec) != 0)
      kez_format_spec_change_framerate_divisor(spec, divisor);
  });
}

gboolean h263_can_do_format(KezVideoParams *params, KezFormatSpec *tested)
{
  gboolean found = FALSE;
  for_each_spec(self_of(params), [&](KezFormatSpec *spec) {
    // for_each_spec cannot stop early, so the found flag spares the remaining specs the
    // comparison.
    if (!found && kez_format_spec_get_framerate_divisor(spec) != 0 &&
        kez_format_spec_compare_resolution_ensure_compatible_framerate(spec, tested))
      found = TRUE;
  });
  return found;
}

gboolean structure_name_in(GstCaps *caps, const gchar *name)
{
  for (guint i = 0; i < gst_caps_get_size(caps); i++)
    if (gst_structure_has_name(gst_caps_get_structure(caps, i), name))
      return TRUE;
  return FALSE;
}

KezCapsWrapper *h263_restrict_formats(KezVideoParams *params, KezCapsWrapper *wrapper)
{
  GstCaps *caps = kez_caps_wrapper_get_caps(wrapper);
  // Null caps leave nothing to narrow; the same wrapper goes back with a new reference, so the
  // caller has one to release here too.
  if (!caps)
    return KEZ_CAPS_WRAPPER(g_object_ref(wrapper));
  GstCaps *allowed = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    // The name belongs to a structure inside caps, which is why caps is released only after the
    // loop.
    const gchar *name = gst_structure_get_name(gst_caps_get_structure(caps, i));
    // Several structures may share a media type; the formats are added once per name, so three
    // "video/x-raw" entries do not triple the list.
    if (structure_name_in(allowed, name))
      continue;
    gboolean any = FALSE;
    for_each_spec(self_of(params), [&](KezFormatSpec *spec) {
      gint divisor = kez_format_spec_get_framerate_divisor(spec);
      if (divisor == 0)
        return;
      gint fps_n = spec_int(spec, "fps-n");
      // The upper rate below is worked out as 30 / divisor, which holds only for specs based on 30
      // frames per second.
      KEZ_ASSERT(fps_n == 30);
      any = TRUE;
      // Integer division rounds the top rate down: divisor 2 allows 0 to 15 frames per second,
      // divisor 4 allows 0 to 7.
      gst_caps_append_structure(
          allowed, gst_structure_new(name, "width", G_TYPE_INT, spec_int(spec, "width"), "height",
                                     G_TYPE_INT, spec_int(spec, "height"), "framerate",
                                     GST_TYPE_FRACTION_RANGE, 0, 1, 30 / divisor, 1, NULL));
    });
    // Without a supported format, CIF at up to 15 frames per second is always possible.
    if (!any)
      gst_caps_append_structure(
          allowed, gst_structure_new(name, "width", G_TYPE_INT, 352, "height", G_TYPE_INT, 288,
                                     "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, 15, 1, NULL));
  }
  // The intersection is a new caps object that keeps the other fields of the incoming structures,
  // so both inputs can be released afterwards.
  GstCaps *result = gst_caps_intersect(caps, allowed);
  gst_caps_unref(allowed);
  gst_caps_unref(caps);
  return wrap_caps(result);
}

gboolean h263_can_do_frame_size(KezVideoParams *, gint, gint)
{
  return TRUE;
}

} // namespace

void kez_h263_video_params_init_hook(KezH263VideoParams *self)
{
  KezFormatSpecList *specs = kez_format_spec_list_new();
  for (const Format &f : kFormats) {
    KezFormatSpec *spec = kez_format_spec_new(f.width, f.height, 30, 0, f.name);
    kez_format_spec_list_append(specs, spec);
    // The list holds its own reference after the append, so the creating one is dropped.
    g_object_unref(spec);
  }
  self->priv->format_specs = specs;
}

void kez_h263_video_params_video_params_iface_init(KezVideoParamsInterface *iface)
{
  iface->copy = h263_copy;
  iface->is_similar = h263_is_similar;
  iface->get_debug_representation = h263_get_debug_representation;
  iface->restrict_bitrate = h263_restrict_bitrate;
  iface->adjust_to_cpu_score = h263_adjust_to_cpu_score;
  iface->can_do_format = h263_can_do_format;
  iface->restrict_formats = h263_restrict_formats;
  iface->can_do_frame_size = h263_can_do_frame_size;
}

void kez_h263_video_params_set_fps_divisor(KezH263VideoParams *self, const gchar *name,
                                           gint divisor)
{
  g_return_if_fail(KEZ_IS_H263_VIDEO_PARAMS(self));
  g_return_if_fail(name != NULL);
  // Tells an unknown name from a known one, as for_each_spec itself reports nothing back.
  gboolean something_was_done = FALSE;
  for_each_spec(self, [&](KezFormatSpec *spec) {
    if (kez_format_spec_matches_name(spec, name)) {
      kez_format_spec_change_framerate_divisor(spec, divisor);
      something_was_done = TRUE;
    }
  });
  if (!something_was_done)
    g_warning("H.263 parameters have no format named \"%s\"; ignored", name);
}

gint kez_h263_video_params_get_fps_divisor(KezH263VideoParams *self, const gchar *name)
{
  g_return_val_if_fail(KEZ_IS_H263_VIDEO_PARAMS(self), 0);
  g_return_val_if_fail(name != NULL, 0);
  gint divisor = 0;
  gboolean found = FALSE;
  for_each_spec(self, [&](KezFormatSpec *spec) {
    // The first match decides, and the flag is needed because a matching format may itself have
    // divisor 0.
    if (!found && kez_format_spec_matches_name(spec, name)) {
      divisor = kez_format_spec_get_framerate_divisor(spec);
      found = TRUE;
    }
  });
  return divisor;
}

void kez_h263_video_params_set_format(KezH263VideoParams *self, const gchar *size_name,
                                      gint divisor)
{
  g_return_if_fail(KEZ_IS_H263_VIDEO_PARAMS(self));
  g_return_if_fail(size_name != NULL);
  // "cif" becomes "h263-cif"; the joined string is only needed during the call and is freed after
  // it.
  gchar *name = g_strconcat("h263-", size_name, NULL);
  kez_h263_video_params_set_fps_divisor(self, name, divisor);
  g_free(name);
}

// The specs stay in the list with their sizes and names, so a later set by name can switch a
// format on again.
void kez_h263_video_params_clear_formats(KezH263VideoParams *self)
{
  g_return_if_fail(KEZ_IS_H263_VIDEO_PARAMS(self));
  for_each_spec(self,
                [](KezFormatSpec *spec) { kez_format_spec_change_framerate_divisor(spec, 0); });
}
