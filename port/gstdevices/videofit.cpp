/* "videofit": scales a picture into the size downstream asks for, keeping its aspect with
 * borders. */
#include "gstdevicesprivate.h"

struct VideoFit {
  GstBin parent;
};
struct VideoFitClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(VideoFit, video_fit, GST_TYPE_BIN)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
// Both templates accept any caps, so the limits that count are those of the children behind the
// ghost pads.
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void video_fit_class_init(VideoFitClass *klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Video fit", "Filter/Converter/Video",
                                        "Scales into the negotiated size with borders", "BRASOLIN");
}

// Builds the chain ghost sink, videoscale, capsfilter, ghost src. The ghost pads come first, so
// the element has both pads even when a child cannot be made.
static void video_fit_init(VideoFit *self)
{
  GstElement *bin = GST_ELEMENT(self);
  GstPad *sink_ghost = gstdevices::add_untargeted_ghost_pad(bin, "sink", GST_PAD_SINK);
  GstPad *src_ghost = gstdevices::add_untargeted_ghost_pad(bin, "src", GST_PAD_SRC);
  GstElement *scale = gst_element_factory_make("videoscale", "scale");
  GstElement *filter = gst_element_factory_make("capsfilter", "square");
  if (!scale || !filter) {
    // A new element carries a floating reference; sinking it gives one we own, and dropping that
    // frees the child that was made.
    if (scale)
      gst_object_unref(gst_object_ref_sink(scale));
    if (filter)
      gst_object_unref(gst_object_ref_sink(filter));
    return; // untargeted pads: linking fails and says why
  }
  // A 640x480 picture with square pixels going into 1280x720 becomes 960x720 with a 160-pixel
  // border on either side, instead of being stretched.
  g_object_set(scale, "add-borders", TRUE, NULL);
  // Square pixels, so that the borders keep the picture's proportions.
  GstCaps *caps = gst_caps_from_string("video/x-raw,pixel-aspect-ratio=1/1");
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);
  // The bin takes over the floating references, so neither child is released here. Both need this
  // common parent before they can be linked.
  gst_bin_add_many(GST_BIN(self), scale, filter, NULL);
  gst_element_link(scale, filter);
  GstPad *pad = gst_element_get_static_pad(scale, "sink");
  gst_ghost_pad_set_target(GST_GHOST_PAD(sink_ghost), pad);
  gst_object_unref(pad);
  pad = gst_element_get_static_pad(filter, "src");
  gst_ghost_pad_set_target(GST_GHOST_PAD(src_ghost), pad);
  gst_object_unref(pad);
}
