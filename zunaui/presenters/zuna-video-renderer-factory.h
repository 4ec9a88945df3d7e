// The program's renderer factory: video streams are built on the stage and shown through a
// ZunaVideoRenderer; audio and everything else is left to the framework's default factory.
#pragma once

#include "kezdefaultrendererfactory.h"
#include "zunaui-video-stream-factory.h"

G_BEGIN_DECLS

typedef struct _ZunaVideoRendererFactory ZunaVideoRendererFactory;
typedef struct {
  KezDefaultRendererFactoryClass parent_class;
} ZunaVideoRendererFactoryClass;

#define ZUNA_TYPE_VIDEO_RENDERER_FACTORY (zuna_video_renderer_factory_get_type())
#define ZUNA_VIDEO_RENDERER_FACTORY(obj)                                                           \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_VIDEO_RENDERER_FACTORY, ZunaVideoRendererFactory))
#define ZUNA_IS_VIDEO_RENDERER_FACTORY(obj)                                                        \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_VIDEO_RENDERER_FACTORY))
GType zuna_video_renderer_factory_get_type(void) G_GNUC_CONST;

// Returns (transfer full); `stream_factory` may be NULL and set later ("video-stream-factory").
ZunaVideoRendererFactory *zuna_video_renderer_factory_new(ZunauiVideoStreamFactory *stream_factory);
// The window that shows the streams is going away: later video requests get NULL (logged),
// and so do sink branches of renderers this factory made. Any thread; once is enough.
void zuna_video_renderer_factory_shutdown(ZunaVideoRendererFactory *factory);
gboolean zuna_video_renderer_factory_is_shut_down(ZunaVideoRendererFactory *factory);

G_END_DECLS
