// Where the renderer factory gets its video streams: the stage makes them.
#pragma once

#include "zunaui-video-stream.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VIDEO_STREAM_FACTORY (zunaui_video_stream_factory_get_type())
G_DECLARE_INTERFACE(ZunauiVideoStreamFactory, zunaui_video_stream_factory, ZUNAUI,
                    VIDEO_STREAM_FACTORY, GObject)

struct _ZunauiVideoStreamFactoryInterface {
  GTypeInterface parent_iface;

  // Returns (transfer full) a stream whose element is on the stage.
  ZunauiVideoStream *(*create_video_stream)(ZunauiVideoStreamFactory *factory,
                                            ZunauiVideoOrigin origin);
};

// Returns (transfer full).
ZunauiVideoStream *
zunaui_video_stream_factory_create_video_stream(ZunauiVideoStreamFactory *factory,
                                                ZunauiVideoOrigin origin);

G_END_DECLS
