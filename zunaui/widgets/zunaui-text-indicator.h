// A status indicator whose tab shows a text on a band beside its icon.
#pragma once

#include "zunaui-indicator.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_TEXT_INDICATOR (zunaui_text_indicator_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiTextIndicator, zunaui_text_indicator, ZUNAUI, TEXT_INDICATOR,
                         ZunauiIndicator)

struct _ZunauiTextIndicatorClass {
  ZunauiIndicatorClass parent_class;
};

ClutterActor *zunaui_text_indicator_new(ZunauiResource string_resource,
                                        ZunauiResource image_resource, ZunauiIndicatorMode mode,
                                        gint context_id, guint timeout);

// The stage's status indicators, right side, shown into `container`. Each pair shares a context
// id, so showing one replaces the other; the "on" and "ok" forms go 1 s after sliding back.
ClutterActor *zunaui_text_indicator_new_quality_low(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_quality_ok(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_volume_off(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_volume_on(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_camera_off(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_camera_on(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_farend_microphone_off(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_farend_microphone_on(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_microphone_off(ClutterActor *container);
ClutterActor *zunaui_text_indicator_new_microphone_on(ClutterActor *container);

G_END_DECLS
