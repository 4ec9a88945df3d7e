// The marker of the multistream feed panel: a three-piece marker over the selected slot, and
// a name on a light band under it ("display-name").
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_VIDEO_FEED_PANEL_INDICATOR (zunaui_video_feed_panel_indicator_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiVideoFeedPanelIndicator, zunaui_video_feed_panel_indicator, ZUNAUI,
                         VIDEO_FEED_PANEL_INDICATOR, ZunauiActor)

struct _ZunauiVideoFeedPanelIndicatorClass {
  ZunauiActorClass parent_class;
};

ClutterActor *zunaui_video_feed_panel_indicator_new(void);

G_END_DECLS
