/* KezDefaultGrabber: the camera and the shared window. */
#include "kezdefaultgrabber.h"

#include "kezassert.h"
#include "kezbasegrabber.priv.h"
#include "kezdefaultgrabber.priv.h"
#include "kezgstutil.h"

namespace
{

// The demo value when demo mode is on, else NULL; read anew on every use.
const gchar *demo_mode()
{
  // Two values, in either case of letters, turn demo mode on; another value or an unset variable
  // means off.
  const gchar *value = g_getenv("KEZ_DEMO_MODE");
  if (value &&
      (g_ascii_strcasecmp(value, "Dalvane") == 0 || g_ascii_strcasecmp(value, "Pellisk") == 0))
    return value;
  return NULL;
}

const char *source_factory(KezBaseGrabberPrivate *base)
{
  // Demo mode comes before everything else: even a window grabber, or one told not to use devices,
  // gets this source.
  if (demo_mode())
    return "rux_dsvideosrc";
  if (!base->use_devices)
    return "videotestsrc";
  switch (base->grabber_type) {
  case KEZ_GRABBER_TYPE_NONE:
  case KEZ_GRABBER_TYPE_OTHER:
    return "videotestsrc";
  case KEZ_GRABBER_TYPE_CAMERA:
    return "ksvideosrc";
  case KEZ_GRABBER_TYPE_DESKTOP_WINDOW:
    return "printwindowsrc";
  default:
    // A type without a video source, such as the microphone, gives NULL; create_source_element
    // passes it on and fill_device_bin then stops at its assert.
    return NULL;
  }
}

KezElementWrapper *create_source_element(KezBaseGrabber *grabber)
{
  KezDefaultGrabber *self = KEZ_DEFAULT_GRABBER(grabber);
  const char *factory = source_factory(grabber->priv);
  if (!factory)
    return NULL;
  GstElement *src = kez_base_grabber_create_src_element(grabber, factory);
  if (!src)
    return NULL;
  // The properties are chosen by the factory name and not by the grabber type, because demo mode
  // or missing devices can give a camera grabber another kind of source, which would not have the
  // camera's properties.
  if (g_str_equal(factory, "ksvideosrc")) {
    g_object_set(src, "enable-quirks", FALSE, NULL);
  } else if (g_str_equal(factory, "videotestsrc")) {
    g_object_set(src, "is-live", TRUE, "pattern", 5, NULL);
  } else if (g_str_equal(factory, "printwindowsrc")) {
    // The window must be known by now; the factory sets it before it hands out the grabber.
    g_object_set(src, "handle", self->priv->grab_window_id, NULL);
  } else if (g_str_equal(factory, "rux_dsvideosrc")) {
    // The environment is read again here and may have changed since the factory was picked, hence
    // the check for NULL. "Pellisk" selects the same source but leaves this property alone.
    const gchar *demo = demo_mode();
    if (demo && g_ascii_strcasecmp(demo, "Dalvane") == 0)
      g_object_set(src, "skip-odd-frames", TRUE, NULL);
  }
  return wrap_element(src);
}

void append(GstElement *bin, GstElement *element)
{
  // Successive calls build the chain, so the order of the append calls in fill_device_bin is the
  // order in which video flows.
  addlink_element_to_bin(GST_BIN(bin), element);
}

void set_caps_from_string(GstElement *filter, const char *text)
{
  GstCaps *caps = gst_caps_from_string(text);
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);
}

// Under the grabber's mutex (step A builds the device).
KezElementWrapper *fill_device_bin(KezBaseGrabber *grabber)
{
  KezBaseGrabberPrivate *base = grabber->priv;
  GstElement *bin = base->bin;
  KEZ_ASSERT(bin != NULL);
  // An existing source is used again when the bin is rebuilt, whereas the audio grabber makes a
  // new one each time. The device is applied only to a source made here.
  if (!base->src) {
    KezElementWrapper *made = kez_base_grabber_create_source_element(grabber);
    GstElement *src = made ? GST_ELEMENT(kez_element_wrapper_get_element(made)) : NULL;
    if (made)
      g_object_unref(made);
    KEZ_ASSERT(src);
    kez_base_grabber_set_source_element(grabber, src);
    gst_object_unref(src);
    kez_base_grabber_apply_device_locked(grabber);
  }
  // The bin takes a reference of its own; the grabber keeps its one.
  addlink_element_to_bin(GST_BIN(bin), base->src);
  if (base->grabber_type == KEZ_GRABBER_TYPE_DESKTOP_WINDOW) {
    GstElement *videofit = kez_element_factory_make("videofit", NULL);
    KEZ_ASSERT(videofit != NULL);
    append(bin, videofit);
  }
  // The demo camera is pinned to 1280x720 UYVY. The scaler behind it allows camcapsfilter to be
  // given a different size later without the link failing on it.
  if (demo_mode() && base->grabber_type == KEZ_GRABBER_TYPE_CAMERA) {
    GstElement *capsfilter = kez_element_factory_make("capsfilter", NULL);
    KEZ_ASSERT(capsfilter != NULL);
    set_caps_from_string(capsfilter, "video/x-raw,format=UYVY,width=1280,height=720");
    append(bin, capsfilter);
    GstElement *videoscale = kez_element_factory_make("videoscale", NULL);
    KEZ_ASSERT(videoscale != NULL);
    append(bin, videoscale);
  }
  // This filter starts without caps and lets everything through until device_bin_configure sets
  // them. That function finds it and "camconvert" by name, so the names must stay the same in both
  // places.
  GstElement *capsfilter = kez_element_factory_make("capsfilter", "camcapsfilter");
  KEZ_ASSERT(capsfilter != NULL);
  append(bin, capsfilter);
  GstElement *camera_convert = kez_element_factory_make("ruxcolorspaceconvert", "camconvert");
  KEZ_ASSERT(camera_convert);
  append(bin, camera_convert);
  capsfilter = kez_element_factory_make("capsfilter", "camconvertcapsfilter");
  KEZ_ASSERT(capsfilter);
  append(bin, capsfilter);
  // Whatever format the source delivers, the converter has to turn it into I420 here, so what
  // follows the device bin sees one format.
  set_caps_from_string(capsfilter, "video/x-raw,format=I420");
  // The bin owns the filter; the wrapper for the output end needs a reference of its own.
  return wrap_element(GST_ELEMENT(gst_object_ref(capsfilter)));
}

// Returns a new reference, or NULL when the bin has no such element; the caller has to release it.
GstElement *child(GstElement *bin, const char *name)
{
  return gst_bin_get_by_name(GST_BIN(bin), name);
}

// Under the grabber's mutex, with the device bin stopped.
void device_bin_configure(KezBaseGrabber *grabber, KezCapsWrapper *wrapper)
{
  GstElement *bin = grabber->priv->bin;
  GstCaps *caps = kez_caps_wrapper_get_caps(wrapper);
  // A single structure is required, since the choice of decoder below looks at structure 0 alone.
  KEZ_ASSERT(caps && gst_caps_get_size(caps) == 1);
  GstElement *filter = child(bin, "camcapsfilter");
  KEZ_ASSERT(filter);
  g_object_set(filter, "caps", caps, NULL);
  GstElement *decoder = child(bin, "camdecode");
  // The decoder belongs in the bin exactly while the camera delivers JPEG. Changing from JPEG to
  // raw video removes it, changing back adds a new one, and equal kinds leave the chain as it is.
  const bool jpeg = gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
  if (jpeg && !decoder) {
    GstElement *convert = child(bin, "camconvert");
    KEZ_ASSERT(convert);
    decoder = kez_element_factory_make("ruxjpegdec", "camdecode");
    KEZ_ASSERT(decoder != NULL);
    // A pad has one peer at a time, so the direct link must go before the decoder can be put
    // between the two.
    gst_element_unlink(filter, convert);
    // The bin claims the new decoder's floating reference, so unlike a decoder found by name it is
    // not released here.
    gst_bin_add(GST_BIN(bin), decoder);
    gst_element_link_many(filter, decoder, convert, NULL);
    gst_object_unref(convert);
  } else if (!jpeg && decoder) {
    GstElement *convert = child(bin, "camconvert");
    KEZ_ASSERT(convert);
    gst_element_unlink_many(filter, decoder, convert, NULL);
    // The decoder must be in the NULL state before it is let go. The reference from the lookup
    // keeps it valid after the bin has dropped its own, until the unref below.
    gst_element_set_state(decoder, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(bin), decoder);
    gst_element_link(filter, convert);
    gst_object_unref(convert);
    gst_object_unref(decoder);
  } else if (decoder) {
    // JPEG with a decoder already in place: only the reference from the lookup is returned.
    gst_object_unref(decoder);
  }
  gst_object_unref(filter);
  gst_caps_unref(caps);
}

} // namespace

void kez_default_grabber_class_init_hook(KezDefaultGrabberClass *klass)
{
  // Unlike the audio grabber this one also sets device_bin_configure, because the caps decide
  // whether a JPEG decoder is needed.
  KezBaseGrabberClass *base = KEZ_BASE_GRABBER_CLASS(klass);
  base->fill_device_bin = fill_device_bin;
  base->device_bin_configure = device_bin_configure;
  base->create_source_element = create_source_element;
}

KezDefaultGrabber *kez_default_grabber_new(gint grabber_type, const gchar *name,
                                           gboolean use_devices)
{
  return KEZ_DEFAULT_GRABBER(g_object_new(KEZ_TYPE_DEFAULT_GRABBER, "grabber-type", grabber_type,
                                          "name", name, "use-devices", use_devices, NULL));
}
