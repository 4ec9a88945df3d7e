// The poster shown while a transferred call is being set up: a spinning picture in place of
// the poster's graphics.
#pragma once

#include "zunaui-poster.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_POSTER_CONFERENCE_STARTING (zunaui_poster_conference_starting_get_type())
G_DECLARE_FINAL_TYPE(ZunauiPosterConferenceStarting, zunaui_poster_conference_starting, ZUNAUI,
                     POSTER_CONFERENCE_STARTING, ZunauiPoster)

ClutterActor *zunaui_poster_conference_starting_new(void);
// The looping timeline that turns the picture (NULL before resources are applied).
ClutterTimeline *zunaui_poster_conference_starting_get_timeline(
    ZunauiPosterConferenceStarting *poster);

G_END_DECLS
