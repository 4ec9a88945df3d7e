/* "printwindowsrc": one window of the X11 display, captured with ximagesrc; "handle" is the
 * window's XID (0: the whole screen). */
#include "gstdevices.h"
#include "gstdevicesprivate.h"

// Captures a window, or the whole screen, by wrapping ximagesrc in a bin with a fixed outer pad.
// The child is made and given the handle on the way from NULL to READY, and is taken out again on
// the way back or when that first step fails. A handle set while the element runs therefore waits
// for the next start from NULL. The handle is guarded by the object lock, the child pointer is
// used in state changes alone.
struct PrintWindowSrc {
  GstBin parent;
  // Borrowed; the bin owns the pad.
  GstPad *ghost;
  GstElement *kid; // state changes only
  guint handle;    // LOCK: object lock
};
struct PrintWindowSrcClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(PrintWindowSrc, print_window_src, GST_TYPE_BIN)

enum { PROP_0, PROP_HANDLE };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstStateChangeReturn print_window_src_change_state(GstElement *element,
                                                          GstStateChange transition)
{
  PrintWindowSrc *self = (PrintWindowSrc *)element;
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->kid) {
    // add_child() has already posted the error when this gives NULL, and nothing has been set up
    // yet that would need undoing.
    self->kid = gstdevices::add_child(element, "ximagesrc", "window");
    if (!self->kid)
      return GST_STATE_CHANGE_FAILURE;
    GST_OBJECT_LOCK(self);
    // Widened to 64 bits because "xid" is a 64-bit property and g_object_set() takes variable
    // arguments: a 32-bit value there would be read with the wrong size.
    guint64 xid = self->handle;
    GST_OBJECT_UNLOCK(self);
    // Damage events are an optimisation some X servers lack; whole frames always work.
    g_object_set(self->kid, "xid", xid, "use-damage", FALSE, NULL);
    GstPad *pad = gst_element_get_static_pad(self->kid, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), pad);
    gst_object_unref(pad);
  }
  // The parent class moves the children, so the new child gets its settings before this call.
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(print_window_src_parent_class)->change_state(element, transition);
  if ((transition == GST_STATE_CHANGE_READY_TO_NULL && self->kid) ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE &&
       self->kid)) {
    // Going up, this undoes a failed start, so that the next attempt makes a new child. The child
    // goes to NULL before removal, since removal may drop its last reference.
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), NULL);
    gst_element_set_state(self->kid, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), self->kid);
    self->kid = NULL;
  }
  return ret;
}

static void print_window_src_handle_message(GstBin *bin, GstMessage *message)
{
  // When this returns TRUE the message is already released, so the parent class must not see it.
  if (!gstdevices::repost_as_self(bin, message))
    GST_BIN_CLASS(print_window_src_parent_class)->handle_message(bin, message);
}

static void print_window_src_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec)
{
  PrintWindowSrc *self = (PrintWindowSrc *)object;
  if (id != PROP_HANDLE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  // Read once per start, when the child is made.
  self->handle = g_value_get_uint(value);
  GST_OBJECT_UNLOCK(self);
}

static void print_window_src_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec)
{
  PrintWindowSrc *self = (PrintWindowSrc *)object;
  if (id != PROP_HANDLE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(self);
  g_value_set_uint(value, self->handle);
  GST_OBJECT_UNLOCK(self);
}

static void print_window_src_class_init(PrintWindowSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = print_window_src_set_property;
  object_class->get_property = print_window_src_get_property;
  g_object_class_install_property(
      object_class, PROP_HANDLE,
      g_param_spec_uint("handle", "Window handle", "XID of the window to capture; 0 the screen", 0,
                        G_MAXUINT, 0, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  element_class->change_state = print_window_src_change_state;
  GST_BIN_CLASS(klass)->handle_message = print_window_src_handle_message;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Window source", "Source/Video",
                                        "Captures one X11 window", "BRASOLIN");
}

static void print_window_src_init(PrintWindowSrc *self)
{
  // Without a target until READY, yet already linkable.
  self->ghost = gstdevices::add_untargeted_ghost_pad(GST_ELEMENT(self), "src", GST_PAD_SRC);
}
