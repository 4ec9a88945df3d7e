// The calls-on-hold tab at the lower left of the stage: its icon slides out into a framed list of
// the held calls, with a join-all button while any of them can be joined.
#pragma once

#include "zunaui-hold-view.h"
#include "zunaui-indicator.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_HOLD_INDICATOR (zunaui_hold_indicator_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiHoldIndicator, zunaui_hold_indicator, ZUNAUI, HOLD_INDICATOR,
                         ZunauiIndicator)

struct _ZunauiHoldIndicatorClass {
  ZunauiIndicatorClass parent_class;
};

// The hold list shown in `container` (the stage; not owned) when the view is shown.
ClutterActor *zunaui_hold_indicator_new(ClutterActor *container);
// The list of held calls: "display-name", "conference-id", "is-joinable" (borrowed).
ClutterModel *zunaui_hold_indicator_get_model(ZunauiHoldIndicator *indicator);

G_END_DECLS
