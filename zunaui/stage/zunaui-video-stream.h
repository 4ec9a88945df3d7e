// One video picture on the stage: its video element and the clutter-gst sink that feeds it.
// Presenters and the renderer hold streams; the element itself belongs to the stage.
#pragma once

#include <clutter/clutter.h>
#include <gst/gst.h>

#include "zunaui-layout-manager.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VIDEO_STREAM (zunaui_video_stream_get_type())
G_DECLARE_FINAL_TYPE(ZunauiVideoStream, zunaui_video_stream, ZUNAUI, VIDEO_STREAM, GObject)

// Origin 0 to 3 (ZunauiVideoOrigin); anything else is a programming error.
ZunauiVideoStream *zunaui_video_stream_new(ZunauiVideoOrigin origin);
ZunauiVideoOrigin zunaui_video_stream_get_origin(ZunauiVideoStream *stream);
// The stream's video element (borrowed).
ClutterActor *zunaui_video_stream_get_element(ZunauiVideoStream *stream);
// The quality step last accepted by a "set-quality" handler (0 at first).
gfloat zunaui_video_stream_get_quality(ZunauiVideoStream *stream);

// Makes the clutter-gst sink that draws into the element's picture; returns (transfer full).
// Once per stream, on the main thread.
GstElement *zunaui_video_stream_create_sink(ZunauiVideoStream *stream);
void zunaui_video_stream_set_participant(ZunauiVideoStream *stream, const gchar *name,
                                         const gchar *address);
void zunaui_video_stream_set_simulcast(ZunauiVideoStream *stream, gboolean simulcast);

G_END_DECLS
