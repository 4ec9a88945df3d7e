// The call-information panel ("conference-info"): a table of the call's statistics with a
// transmit and a receive column, in sections general, video, audio and, while a presentation
// is sent or received, presentation. Its presenter pushes the figures; the panel formats them.
// The table sits in a framed overlay whose close button asks the presenter to close the panel.
#pragma once

#include "zunaui-info-view.h"
#include "zunaui-overlay.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_INFO_VIEW (zunaui_info_view_get_type())
G_DECLARE_FINAL_TYPE(ZunauiInfoView, zunaui_info_view, ZUNAUI, INFO_VIEW, ZunauiOverlayBin)

// Model columns: the row's label (a text resource quark), the transmit and receive texts, and
// whether the row heads a section.
enum {
  ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE,
  ZUNAUI_INFO_VIEW_COLUMN_TX,
  ZUNAUI_INFO_VIEW_COLUMN_RX,
  ZUNAUI_INFO_VIEW_COLUMN_HEADER,
};

// A panel titled "conference-info", shown into `container` (not owned). Closing it
// (zunaui_overlay_close, the close button) tells the presenter, which hides it; the panel stays.
ClutterActor *zunaui_info_view_new(ClutterActor *container);
// The table (borrowed).
ClutterModel *zunaui_info_view_get_model(ZunauiInfoView *view);

G_END_DECLS
