/* "directdrawsink": a video window through the desktop's video sink (a fakesink without a
 * display); "sync", "async" and "max-lateness" reach the sink it picks. */
#include <gst/base/gstbasesink.h>

#include "gstdevicesprivate.h"

struct DirectDrawSink {
  GstBin parent;
  GstPad *ghost;
  GstElement *window; // the sink in use; state changes only
  // LOCK: object lock.
  gboolean sync;
  gboolean async;
  gint64 max_lateness;
};
struct DirectDrawSinkClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(DirectDrawSink, direct_draw_sink, GST_TYPE_BIN)

enum { PROP_0, PROP_SYNC, PROP_ASYNC, PROP_MAX_LATENESS };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void apply_to_sink(DirectDrawSink *self, GstElement *element)
{
  if (!GST_IS_BASE_SINK(element))
    return;
  GST_OBJECT_LOCK(self);
  gboolean sync = self->sync, async = self->async;
  gint64 max_lateness = self->max_lateness;
  GST_OBJECT_UNLOCK(self);
  g_object_set(element, "sync", sync, "async", async, "max-lateness", max_lateness, NULL);
}

static void apply_to_all(DirectDrawSink *self)
{
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(self));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    apply_to_sink(self, GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

static void direct_draw_sink_deep_element_added(GstBin *bin, GstBin *sub_bin, GstElement *child)
{
  apply_to_sink((DirectDrawSink *)bin, child);
  GST_BIN_CLASS(direct_draw_sink_parent_class)->deep_element_added(bin, sub_bin, child);
}

static void direct_draw_sink_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec)
{
  DirectDrawSink *self = (DirectDrawSink *)object;
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_SYNC:
    self->sync = g_value_get_boolean(value);
    break;
  case PROP_ASYNC:
    self->async = g_value_get_boolean(value);
    break;
  case PROP_MAX_LATENESS:
    self->max_lateness = g_value_get_int64(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
  apply_to_all(self);
}

static void direct_draw_sink_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec)
{
  DirectDrawSink *self = (DirectDrawSink *)object;
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_SYNC:
    g_value_set_boolean(value, self->sync);
    break;
  case PROP_ASYNC:
    g_value_set_boolean(value, self->async);
    break;
  case PROP_MAX_LATENESS:
    g_value_set_int64(value, self->max_lateness);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static GstStateChangeReturn direct_draw_sink_change_state(GstElement *element,
                                                          GstStateChange transition);

static void direct_draw_sink_class_init(DirectDrawSinkClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = direct_draw_sink_set_property;
  object_class->get_property = direct_draw_sink_get_property;
  const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_SYNC,
      g_param_spec_boolean("sync", "Sync", "Show frames at their time", TRUE, flags));
  g_object_class_install_property(
      object_class, PROP_ASYNC,
      g_param_spec_boolean("async", "Async", "Go to PAUSED asynchronously", TRUE, flags));
  g_object_class_install_property(
      object_class, PROP_MAX_LATENESS,
      g_param_spec_int64("max-lateness", "Max lateness",
                         "Frames later than this (ns) are dropped; -1 never", -1, G_MAXINT64,
                         20 * GST_MSECOND, flags));
  GST_BIN_CLASS(klass)->deep_element_added = direct_draw_sink_deep_element_added;
  element_class->change_state = direct_draw_sink_change_state;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "Video window", "Sink/Video",
                                        "Shows video in a window of the desktop", "BRASOLIN");
}

// Makes @factory the window's sink behind the ghost pad and brings it to READY; FALSE when
// GStreamer lacks it or it cannot open its display.
static gboolean use_sink(DirectDrawSink *self, const char *factory)
{
  GstElement *sink = gst_element_factory_make(factory, "window");
  if (!sink)
    return FALSE;
  gst_object_ref_sink(sink);
  // Tried on a bus of its own: a candidate that cannot open the display is no error of ours.
  GstBus *trial = gst_bus_new();
  gst_element_set_bus(sink, trial);
  gboolean ok = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_bus(sink, NULL);
  gst_object_unref(trial);
  if (!ok) {
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
    return FALSE;
  }
  gst_bin_add(GST_BIN(self), sink);
  gst_object_unref(sink);
  self->window = sink;
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), pad);
  gst_object_unref(pad);
  return TRUE;
}

// The desktop's own video sinks only: autovideosink would go on to the console sinks (KMS,
// DirectFB) when the display cannot be opened, and DirectFB then brings the process down.
static void choose_window(DirectDrawSink *self)
{
  const char *x11[] = {"xvimagesink", "ximagesink", "glimagesink", NULL};
  const char *wayland[] = {"waylandsink", "glimagesink", NULL};
  const char **candidates = g_getenv("DISPLAY")           ? x11
                            : g_getenv("WAYLAND_DISPLAY") ? wayland
                                                          : NULL;
  for (const char **c = candidates; c && *c; c++) {
    if (use_sink(self, *c)) {
      GST_INFO_OBJECT(self, "showing video with %s", *c);
      return;
    }
  }
  // Frames are dropped; the call goes on.
  GST_ELEMENT_WARNING(self, RESOURCE, OPEN_WRITE, ("no video window can be opened"),
                      ("no display, or none of its video sinks starts"));
  use_sink(self, "fakesink");
}

static GstStateChangeReturn direct_draw_sink_change_state(GstElement *element,
                                                          GstStateChange transition)
{
  DirectDrawSink *self = (DirectDrawSink *)element;
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->window)
    choose_window(self);
  return GST_ELEMENT_CLASS(direct_draw_sink_parent_class)->change_state(element, transition);
}

static void direct_draw_sink_init(DirectDrawSink *self)
{
  self->sync = TRUE;
  self->async = TRUE;
  self->max_lateness = 20 * GST_MSECOND;
  self->ghost = gstdevices::add_untargeted_ghost_pad(GST_ELEMENT(self), "sink", GST_PAD_SINK);
}
