// The call's toolbar: self view, camera, microphone, speaker volume, full screen, presentation
// and end call, side by side on a shadowed strip. Camera, microphone and speaker go to the
// toolbar presenter; the other buttons are reported by "button-action" with their
// ZunauiToolbarButton flag.
#pragma once

#include "zunaui-shadow-group.h"
#include "zunaui-toolbar-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_TOOLBAR (zunaui_toolbar_get_type())
G_DECLARE_FINAL_TYPE(ZunauiToolbar, zunaui_toolbar, ZUNAUI, TOOLBAR, ZunauiShadowGroup)

// A toolbar shown into `container` (not owned); every button starts disabled.
ClutterActor *zunaui_toolbar_new(ClutterActor *container);
// Shows (active) or clears the "off" look of the image buttons in `mask` (ZunauiToolbarButton
// flags); the volume button has no such look and is left alone.
void zunaui_toolbar_set_button_state(ZunauiToolbar *toolbar, guint mask, gboolean active);
// TRUE while the pointer is over one of the buttons.
gboolean zunaui_toolbar_has_pointer(ZunauiToolbar *toolbar);

G_END_DECLS
