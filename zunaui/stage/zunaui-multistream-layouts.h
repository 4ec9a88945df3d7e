// The layouts of calls with several remote streams: a grid of up to six remote feeds, and a
// bar of thumbnails under one selected feed. Local feeds are corner insets in both.
#pragma once

#include "zunaui-layout-manager.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_MULTISTREAM_MODE_DYNAMIC_LAYOUT \
  (zunaui_multistream_mode_dynamic_layout_get_type())
G_DECLARE_FINAL_TYPE(ZunauiMultistreamModeDynamicLayout, zunaui_multistream_mode_dynamic_layout,
                     ZUNAUI, MULTISTREAM_MODE_DYNAMIC_LAYOUT, ZunauiLayoutManager)

#define ZUNAUI_TYPE_MULTISTREAM_MODE_BAR_LAYOUT (zunaui_multistream_mode_bar_layout_get_type())
G_DECLARE_FINAL_TYPE(ZunauiMultistreamModeBarLayout, zunaui_multistream_mode_bar_layout, ZUNAUI,
                     MULTISTREAM_MODE_BAR_LAYOUT, ZunauiLayoutManager)

// The grid holds this many feeds; further ones are hidden.
#define ZUNAUI_MULTISTREAM_MAX_CELLS 6

ZunauiLayoutManager *zunaui_multistream_mode_dynamic_layout_new(void);
ZunauiLayoutManager *zunaui_multistream_mode_bar_layout_new(void);

// Makes `element` (or none) the feed shown full size; FALSE when it already is.
gboolean zunaui_multistream_mode_bar_layout_set_selected(ZunauiMultistreamModeBarLayout *layout,
                                                         ClutterActor *element);
// The selected feed (borrowed, or NULL).
ClutterActor *zunaui_multistream_mode_bar_layout_get_selected(
    ZunauiMultistreamModeBarLayout *layout);
// The strip under the thumbnails (borrowed).
ClutterActor *zunaui_multistream_mode_bar_layout_get_panel(ZunauiMultistreamModeBarLayout *layout);
// TRUE while a multistream layout fades or moves a feed, raises its bar, or has the bar's entry
// still to play; FALSE for any other layout. Lets a caller read settled geometry.
gboolean zunaui_multistream_layout_is_animating(ZunauiLayoutManager *layout);

G_END_DECLS
