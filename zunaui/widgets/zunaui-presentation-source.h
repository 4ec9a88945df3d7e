// One application or screen offered for presentation: a tile with four looks (disabled,
// normal, hot, pressed), a thumbnail, a two-line title and a stop button.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-enums.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_PRESENTATION_SOURCE (zunaui_presentation_source_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiPresentationSource, zunaui_presentation_source, ZUNAUI,
                         PRESENTATION_SOURCE, ZunauiActor)

struct _ZunauiPresentationSourceClass {
  ZunauiActorClass parent_class;

  void (*change_state)(ZunauiPresentationSource *source, ZunauiPresentationSourceState old_state,
                       ZunauiPresentationSourceState new_state);
  void (*start_presentation)(ZunauiPresentationSource *source, guint id);
  void (*stop_presentation)(ZunauiPresentationSource *source, guint id);
};

ClutterActor *zunaui_presentation_source_new(guint id, const gchar *name, const gchar *title);
ZunauiPresentationSourceState zunaui_presentation_source_get_state(
    ZunauiPresentationSource *source);

G_END_DECLS
