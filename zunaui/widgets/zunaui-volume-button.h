// The speaker button of the conference toolbar: its symbol shows the volume in five levels, a
// click mutes and unmutes, and a volume dialog slides up out of it while the pointer is over
// the button or the dialog. Watch "notify::volume-value" and "notify::volume-muted".
#pragma once

#include "zunaui-button.h"

G_BEGIN_DECLS

// Volume levels the symbol shows, 0 (muted or silent) to 4.
#define ZUNAUI_VOLUME_STATES 5

#define ZUNAUI_TYPE_VOLUME_BUTTON (zunaui_volume_button_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiVolumeButton, zunaui_volume_button, ZUNAUI, VOLUME_BUTTON,
                         ZunauiButton)

struct _ZunauiVolumeButtonClass {
  ZunauiButtonClass parent_class;
};

ClutterActor *zunaui_volume_button_new(void);

G_END_DECLS
