/* "rux_dsvideosrc": the demo camera, a live test pattern. */
#include "gstdevicesprivate.h"

// A bin around one live videotestsrc. Unlike the camera and window sources, it builds its child at
// construction and keeps it through all state changes, so it needs no state handling of its own.
// Its one property is stored under the object lock and read back, but does not reach the pattern.
struct RuxDsVideoSrc {
  GstBin parent;
  gboolean skip_odd_frames; // LOCK: object lock
};
struct RuxDsVideoSrcClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(RuxDsVideoSrc, rux_ds_video_src, GST_TYPE_BIN)

enum { PROP_0, PROP_SKIP_ODD_FRAMES };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void rux_ds_video_src_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec)
{
  RuxDsVideoSrc *self = (RuxDsVideoSrc *)object;
  // Unknown ids are turned away before the lock is taken, so the warning is issued without holding
  // it.
  if (id != PROP_SKIP_ODD_FRAMES) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  self->skip_odd_frames = g_value_get_boolean(value);
  GST_OBJECT_UNLOCK(self);
}

static void rux_ds_video_src_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec)
{
  RuxDsVideoSrc *self = (RuxDsVideoSrc *)object;
  if (id != PROP_SKIP_ODD_FRAMES) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_boolean(value, self->skip_odd_frames);
  GST_OBJECT_UNLOCK(self);
}

static void rux_ds_video_src_class_init(RuxDsVideoSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = rux_ds_video_src_set_property;
  object_class->get_property = rux_ds_video_src_get_property;
  g_object_class_install_property(
      object_class, PROP_SKIP_ODD_FRAMES,
      g_param_spec_boolean("skip-odd-frames", "Skip odd frames",
                           "Accepted for compatibility; the pattern has no odd frames", FALSE,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Demo camera", "Source/Video",
                                        "A live test pattern in place of a camera", "BRASOLIN");
}

static void rux_ds_video_src_init(RuxDsVideoSrc *self)
{
  // The pad is added first, so it exists even if the pattern cannot be made; it then stays without
  // a target.
  GstPad *ghost = gstdevices::add_untargeted_ghost_pad(GST_ELEMENT(self), "src", GST_PAD_SRC);
  GstElement *pattern = gst_element_factory_make("videotestsrc", "pattern");
  if (!pattern)
    return;
  // Live, so that frames come at the pace of the clock, as from a camera, and not as fast as they
  // can be drawn.
  g_object_set(pattern, "is-live", TRUE, NULL);
  // The bin takes over the floating reference, so the pattern needs no unref here or at the end.
  gst_bin_add(GST_BIN(self), pattern);
  GstPad *pad = gst_element_get_static_pad(pattern, "src");
  gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), pad);
  // Releases the reference from the lookup; the ghost pad keeps its link to the target.
  gst_object_unref(pad);
}
