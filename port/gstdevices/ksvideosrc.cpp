/* "ksvideosrc": the camera. A bin over the camera the device monitor names (v4l2src for a V4L2
 * camera), or over a live test pattern when the machine has no camera. */
#include "gstdevices.h"
#include "gstdevicesprivate.h"

// Wraps a camera that is chosen anew at each start. The outer source pad exists from construction,
// while the child behind it is made on the way from NULL to READY and removed on the way back, so
// a changed device name takes effect at the next start from NULL. The choice falls from the named
// device to the first one, and then to a test pattern. Properties may be set from other threads
// and are guarded by the object lock; the child is touched in state changes without it.
struct KsVideoSrc {
  GstBin parent;
  // Owned by the bin it was added to; this pointer is borrowed.
  GstPad *ghost;
  GstElement *kid; // state changes only
  // LOCK: object lock.
  gchar *device_name;
  // Stored and read back, with no effect on the choice of camera.
  gboolean enable_quirks;
};
struct KsVideoSrcClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(KsVideoSrc, ks_video_src, GST_TYPE_BIN)

enum { PROP_0, PROP_DEVICE_NAME, PROP_ENABLE_QUIRKS };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The test pattern is one still picture: drawn once and sent again at every frame's time (the
// same memory, new time stamps), rather than drawn anew for every frame of the call. It is drawn
// in I420, the format the grabber hands on, so that the grabber's converter passes the picture
// through instead of converting the same picture again for every frame.
static GstElement *make_test_pattern()
{
  GstElement *pattern = gst_element_factory_make("videotestsrc", "pattern");
  GstElement *still = gst_element_factory_make("imagefreeze", "still");
  // Without imagefreeze a plain live videotestsrc stands in and draws each frame. Without
  // videotestsrc the result is NULL, which make_camera() passes on to the state change.
  if (!pattern || !still) {
    // A new element carries a floating reference; sinking it first turns it into a real one that
    // the unref can release.
    if (still)
      gst_object_unref(gst_object_ref_sink(still));
    if (pattern)
      g_object_set(pattern, "is-live", TRUE, NULL);
    return pattern;
  }
  // One picture is enough, since imagefreeze goes on repeating it after the pattern's end of
  // stream.
  g_object_set(pattern, "num-buffers", 1, NULL);
  // The live timing belongs on the element that sends the frames out, not on the one that draws
  // the single picture.
  g_object_set(still, "is-live", TRUE, NULL);
  GstElement *bin = gst_bin_new("camera");
  gst_bin_add_many(GST_BIN(bin), pattern, still, NULL);
  GstCaps *i420 = gst_caps_from_string("video/x-raw,format=I420");
  // The filtered link puts a capsfilter between the two, which needs both to be in the same bin
  // already.
  gst_element_link_filtered(pattern, still, i420);
  gst_caps_unref(i420);
  GstPad *pad = gst_element_get_static_pad(still, "src");
  // Named "src" like the pad of a plain videotestsrc, because the state change fetches the child's
  // pad by that name.
  gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
  gst_object_unref(pad);
  return bin;
}

// Returns a new child that is not yet in the bin, or NULL if not even the pattern can be made.
static GstElement *make_camera(KsVideoSrc *self)
{
  // The name is copied so that the device probe runs without the object lock and a concurrent
  // property change cannot free the string in use.
  GST_OBJECT_LOCK(self);
  gchar *name = g_strdup(self->device_name);
  GST_OBJECT_UNLOCK(self);
  GstDevice *device = NULL;
  // NULL and the empty string both go straight to the default camera, without a warning.
  if (name && *name) {
    device = gstdevices::find(gstdevices::kVideoSource, name);
    if (!device)
      GST_WARNING_OBJECT(self, "no camera \"%s\": using the default camera", name);
  }
  if (!device)
    device = gstdevices::first(gstdevices::kVideoSource);
  g_free(name);
  GstElement *kid = NULL;
  if (device) {
    kid = gst_device_create_element(device, "camera");
    GST_INFO_OBJECT(self, "camera %" GST_PTR_FORMAT, device);
    gst_object_unref(device);
  }
  // Also reached when a device was found but could not make its element.
  if (!kid) {
    GST_INFO_OBJECT(self, "no camera: a live test pattern");
    kid = make_test_pattern();
  }
  return kid;
}

static GstStateChangeReturn ks_video_src_change_state(GstElement *element,
                                                      GstStateChange transition)
{
  KsVideoSrc *self = (KsVideoSrc *)element;
  // The child must be in place before the parent class runs, as that is what takes the children to
  // READY together with the bin.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->kid) {
    self->kid = make_camera(self);
    if (!self->kid) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("no camera and no test pattern"), (NULL));
      return GST_STATE_CHANGE_FAILURE;
    }
    gst_bin_add(GST_BIN(self), self->kid);
    GstPad *pad = gst_element_get_static_pad(self->kid, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), pad);
    gst_object_unref(pad);
  }
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(ks_video_src_parent_class)->change_state(element, transition);
  // The next start looks for the chosen camera again.
  if ((transition == GST_STATE_CHANGE_READY_TO_NULL && self->kid) ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE)) {
    // The child has to reach NULL before it is removed: the bin may hold its last reference, and
    // an element must not be disposed of in a higher state.
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), NULL);
    gst_element_set_state(self->kid, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), self->kid);
    self->kid = NULL;
  }
  return ret;
}

static void ks_video_src_handle_message(GstBin *bin, GstMessage *message)
{
  if (!gstdevices::repost_as_self(bin, message))
    GST_BIN_CLASS(ks_video_src_parent_class)->handle_message(bin, message);
}

static void ks_video_src_set_property(GObject *object, guint id, const GValue *value,
                                      GParamSpec *pspec)
{
  KsVideoSrc *self = (KsVideoSrc *)object;
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    g_free(self->device_name);
    self->device_name = g_value_dup_string(value);
    break;
  case PROP_ENABLE_QUIRKS:
    self->enable_quirks = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void ks_video_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  KsVideoSrc *self = (KsVideoSrc *)object;
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_DEVICE_NAME:
    // Copies the string while the lock keeps the setter from freeing it.
    g_value_set_string(value, self->device_name);
    break;
  case PROP_ENABLE_QUIRKS:
    g_value_set_boolean(value, self->enable_quirks);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void ks_video_src_finalize(GObject *object)
{
  g_free(((KsVideoSrc *)object)->device_name);
  G_OBJECT_CLASS(ks_video_src_parent_class)->finalize(object);
}

static void ks_video_src_class_init(KsVideoSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = ks_video_src_set_property;
  object_class->get_property = ks_video_src_get_property;
  object_class->finalize = ks_video_src_finalize;
  g_object_class_install_property(
      object_class, PROP_DEVICE_NAME,
      g_param_spec_string("device-name", "Device name",
                          "Display name of the camera; NULL for the default camera", NULL,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_ENABLE_QUIRKS,
      g_param_spec_boolean("enable-quirks", "Enable quirks",
                           "Accepted for compatibility; V4L2 cameras need no quirks", FALSE,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  element_class->change_state = ks_video_src_change_state;
  GST_BIN_CLASS(klass)->handle_message = ks_video_src_handle_message;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Camera source", "Source/Video",
                                        "The chosen camera, or a live test pattern without one",
                                        "BRASOLIN");
}

// The pad is there from the start so that the element can be linked before a camera is chosen.
static void ks_video_src_init(KsVideoSrc *self)
{
  self->ghost = gstdevices::add_untargeted_ghost_pad(GST_ELEMENT(self), "src", GST_PAD_SRC);
  // A bin normally takes this flag from a source among its children, and this one has none yet.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
