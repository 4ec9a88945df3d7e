// A status tab at a bottom corner of the stage: its icon always shows, the rest slides out when
// shown and while the pointer is over it ("extent" 0 to 1) and slides back 3 s later; with a
// "timeout" it destroys itself that many milliseconds after sliding back.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_INDICATOR (zunaui_indicator_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiIndicator, zunaui_indicator, ZUNAUI, INDICATOR, ZunauiActor)

struct _ZunauiIndicatorClass {
  ZunauiActorClass parent_class;
};

// Where the indicator puts itself when shown as a view (the stage; not owned).
void zunaui_indicator_set_container(ZunauiIndicator *indicator, ClutterActor *container);
gint zunaui_indicator_get_context_id(ZunauiIndicator *indicator);
ZunauiIndicatorMode zunaui_indicator_get_mode(ZunauiIndicator *indicator);

G_END_DECLS
