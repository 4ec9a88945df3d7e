// A horizontal slider: a value between a lower and an upper bound, a track drawn white before
// the thumb and blue after it, and a thumb the user drags along the slider's own axis.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_SLIDER (zunaui_slider_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiSlider, zunaui_slider, ZUNAUI, SLIDER, ZunauiActor)

struct _ZunauiSliderClass {
  ZunauiActorClass parent_class;
};

// A slider with value, lower and upper 0; read and write them as the properties "value",
// "lower" and "upper".
ClutterActor *zunaui_slider_new(void);

G_END_DECLS
