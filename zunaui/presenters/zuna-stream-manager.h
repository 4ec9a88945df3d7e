// Which framework stream id belongs to which video stream on the stage, and the stage's weight
// and quality requests passed on to the active call's stream manager.
#pragma once

#include "kezconferencestreammanager.h"
#include "zuna-video-renderer-factory.h"
#include "zunaui-video-stream.h"

G_BEGIN_DECLS

#define ZUNA_TYPE_STREAM_MANAGER (zuna_stream_manager_get_type())
G_DECLARE_FINAL_TYPE(ZunaStreamManager, zuna_stream_manager, ZUNA, STREAM_MANAGER, GObject)

// Returns (transfer full); watches the factory's "renderer-created".
ZunaStreamManager *zuna_stream_manager_new(ZunaVideoRendererFactory *factory);
// One call's stream manager at a time; a second attach without detach is refused (critical).
void zuna_stream_manager_attach(ZunaStreamManager *manager,
                                KezConferenceStreamManager *conf_stream_mgr);
void zuna_stream_manager_detach(ZunaStreamManager *manager,
                                KezConferenceStreamManager *conf_stream_mgr);
// Returns (transfer full) (nullable) the stream registered under `stream_id`.
ZunauiVideoStream *zuna_stream_manager_get_stream(ZunaStreamManager *manager, gint stream_id);

G_END_DECLS
