// The strip over the call: call timer, the far end's name and description, an encryption
// padlock, and the info, keypad and camera-control buttons at the right. Too narrow for the
// description, it drops the description and the padlock.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-infobar-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_INFOBAR (zunaui_infobar_get_type())
G_DECLARE_FINAL_TYPE(ZunauiInfobar, zunaui_infobar, ZUNAUI, INFOBAR, ZunauiActor)

// An infobar shown into `container` (not owned).
ClutterActor *zunaui_infobar_new(ClutterActor *container);
void zunaui_infobar_start_timer(ZunauiInfobar *infobar);
void zunaui_infobar_stop_timer(ZunauiInfobar *infobar);
// NULL or empty for none.
void zunaui_infobar_set_name(ZunauiInfobar *infobar, const gchar *text);
void zunaui_infobar_set_description(ZunauiInfobar *infobar, const gchar *text);
void zunaui_infobar_set_encrypted(ZunauiInfobar *infobar, gboolean encrypted);

G_END_DECLS
