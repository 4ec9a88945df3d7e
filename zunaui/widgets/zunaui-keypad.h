// The DTMF keypad: a draggable dialog with twelve keys, 1 to 9, asterisk, 0 and hash, whose
// releases send their tone (0 to 9, asterisk 10, hash 11) through the keypad presenter.
#pragma once

#include "zunaui-dialog.h"
#include "zunaui-keypad-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_KEYPAD (zunaui_keypad_get_type())
G_DECLARE_FINAL_TYPE(ZunauiKeypad, zunaui_keypad, ZUNAUI, KEYPAD, ZunauiDialog)

// A keypad shown into `container` (not owned).
ClutterActor *zunaui_keypad_new(ClutterActor *container);

G_END_DECLS
