// The call's video stage: one actor filling the GtkClutterEmbed's ClutterStage. It owns the
// controllers that place video, posters and indicators, hosts the call chrome (toolbar,
// infobar, keypad, camera-control panel, overlay), and is the one object through which the
// presenters reach the screen. Main thread only.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-conference-context.h"
#include "zunaui-conference-view.h"
#include "zunaui-resource-provider.h"
#include "zunaui-video-stream-factory.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_STAGE (zunaui_stage_get_type())
G_DECLARE_FINAL_TYPE(ZunauiStage, zunaui_stage, ZUNAUI, STAGE, ClutterActor)

// A new, floating stage. Put into a ClutterStage, it fills it and takes the key focus.
ClutterActor *zunaui_stage_new(void);

// The call the stage shows, or NULL: the old context is detached and the indicators go; a new
// one is attached with the stage as its view and media UI. Without one, and with no video and
// no poster left, the stage says "idle".
void zunaui_stage_set_context(ZunauiStage *stage, ZunauiConferenceContext *context);
// The stage as the maker of video streams (transfer full).
ZunauiVideoStreamFactory *zunaui_stage_get_video_stream_factory(ZunauiStage *stage);

// Full screen goes through the GtkWindow around the stage (a bare ClutterStage when there is
// none); "fullscreen" and "unfullscreen" follow the window's state, not the request.
void zunaui_stage_set_fullscreen(ZunauiStage *stage, gboolean fullscreen);
gboolean zunaui_stage_get_fullscreen(ZunauiStage *stage);

// The controllers and chrome the stage holds (borrowed; NULL when absent), for the frame and
// the tests.
GObject *zunaui_stage_get_layout_controller(ZunauiStage *stage);
GObject *zunaui_stage_get_poster_controller(ZunauiStage *stage);
GObject *zunaui_stage_get_indicator_controller(ZunauiStage *stage);
ClutterActor *zunaui_stage_get_toolbar(ZunauiStage *stage);
ClutterActor *zunaui_stage_get_infobar(ZunauiStage *stage);
ClutterActor *zunaui_stage_get_keypad(ZunauiStage *stage);
ClutterActor *zunaui_stage_get_fecc(ZunauiStage *stage);
ClutterActor *zunaui_stage_get_overlay(ZunauiStage *stage);

G_END_DECLS
