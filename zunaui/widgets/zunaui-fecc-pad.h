// The far-end camera control: a 130 x 130 pad of six buttons (left, right, up, down, zoom in,
// zoom out); pressing one starts the far camera moving that way, releasing stops it.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-fecc-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_FECC_VIEW (zunaui_fecc_view_get_type())
G_DECLARE_FINAL_TYPE(ZunauiFeccView, zunaui_fecc_view, ZUNAUI, FECC_VIEW, ZunauiActor)

// A pad shown into `container` (not owned).
ClutterActor *zunaui_fecc_view_new(ClutterActor *container);

G_END_DECLS
