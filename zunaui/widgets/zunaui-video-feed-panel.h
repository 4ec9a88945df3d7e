// The strip under the multistream thumbnail bar: a three-piece background, a back button
// ("back-button-pressed") and an indicator marking the selected feed's slot with a name.
#pragma once

#include "zunaui-video-feed-panel-indicator.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VIDEO_FEED_PANEL (zunaui_video_feed_panel_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiVideoFeedPanel, zunaui_video_feed_panel, ZUNAUI, VIDEO_FEED_PANEL,
                         ZunauiActor)

struct _ZunauiVideoFeedPanelClass {
  ZunauiActorClass parent_class;
};

ClutterActor *zunaui_video_feed_panel_new(void);

G_END_DECLS
