// The framework renderer of one video stream: its sink branch is the colour-space converter
// followed by the stream's clutter-gst sink, which draws into the stream's video element.
#pragma once

#include "kezrenderer.h"
#include "zunaui-video-stream.h"

G_BEGIN_DECLS

#define ZUNA_TYPE_VIDEO_RENDERER (zuna_video_renderer_get_type())
G_DECLARE_FINAL_TYPE(ZunaVideoRenderer, zuna_video_renderer, ZUNA, VIDEO_RENDERER, GObject)

// Returns (transfer full); holds a reference to `stream`, released on the main thread.
ZunaVideoRenderer *zuna_video_renderer_new(ZunauiVideoStream *stream);
// The renderer's stream (borrowed).
ZunauiVideoStream *zuna_video_renderer_get_stream(ZunaVideoRenderer *renderer);
// The factory that made the renderer (held weakly): once it is shut down the renderer adds no
// sink branch.
void zuna_video_renderer_set_factory(ZunaVideoRenderer *renderer, GObject *factory);

G_END_DECLS

#ifdef __cplusplus
#include <functional>
// Runs `function` on the main thread (inline when called there) and waits for it; FALSE when
// the UI no longer hands calls over and it never ran.
gboolean zuna_run_on_main_thread(const std::function<void()> &function);
#endif
