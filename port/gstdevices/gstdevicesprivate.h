/* The device elements' types and their shared debug category. */
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(gstdevices_debug);
#define GST_CAT_DEFAULT gstdevices_debug

G_BEGIN_DECLS

GType ks_video_src_get_type(void);
GType print_window_src_get_type(void);
GType direct_draw_sink_get_type(void);
GType video_fit_get_type(void);
GType rux_ds_video_src_get_type(void);

G_END_DECLS

namespace gstdevices
{

// Adds a ghost pad @name without target to @bin, from a template of @direction and ANY caps.
GstPad *add_untargeted_ghost_pad(GstElement *bin, const char *name, GstPadDirection direction);

// Makes @factory as a child of @bin named @name; NULL (with an error message posted from
// @bin) when GStreamer does not have it.
GstElement *add_child(GstElement *bin, const char *factory, const char *name);

// A bin's child posts errors and warnings under the bin's own name, so that those watching
// the bus by element name (the camera's and the window's source) see them.
gboolean repost_as_self(GstBin *bin, GstMessage *message);

} // namespace gstdevices
