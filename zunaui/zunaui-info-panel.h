// The call-information panel ("conference-info"): a table of the call's statistics with a
// transmit and a receive column, in sections general, video, audio and, while a presentation
// is sent or received, presentation. Its presenter pushes the figures; the panel formats them.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-info-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_INFO_VIEW (zunaui_info_view_get_type())
G_DECLARE_FINAL_TYPE(ZunauiInfoView, zunaui_info_view, ZUNAUI, INFO_VIEW, ZunauiActor)

// Model columns: the row's label (a text resource quark), the transmit and receive texts, and
// whether the row heads a section.
enum {
  ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE,
  ZUNAUI_INFO_VIEW_COLUMN_TX,
  ZUNAUI_INFO_VIEW_COLUMN_RX,
  ZUNAUI_INFO_VIEW_COLUMN_HEADER,
};

// A panel shown into `container` (not owned).
ClutterActor *zunaui_info_view_new(ClutterActor *container);
// The table (borrowed).
ClutterModel *zunaui_info_view_get_model(ZunauiInfoView *view);
// Closing the panel: tells the presenter, which hides it. Returns TRUE (handled).
gboolean zunaui_info_view_close(ZunauiInfoView *view);

G_END_DECLS
