// The poster of an outgoing call while the far end rings: three arrows light up one after
// another beside the picture, and a cancel button.
#pragma once

#include "zunaui-poster.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_POSTER_RINGING (zunaui_poster_ringing_get_type())
G_DECLARE_FINAL_TYPE(ZunauiPosterRinging, zunaui_poster_ringing, ZUNAUI, POSTER_RINGING,
                     ZunauiPoster)

// `text` and `details` (the far end's name and address) are copied and may be NULL.
ClutterActor *zunaui_poster_ringing_new(const gchar *text, const gchar *details);
// The looping timeline of the arrows (NULL before resources are applied).
ClutterTimeline *zunaui_poster_ringing_get_timeline(ZunauiPosterRinging *poster);

G_END_DECLS
