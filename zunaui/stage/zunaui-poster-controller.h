// Keeps the stage's posters in order of importance value, shows one of them and centres them
// all. The shown poster changes only when it is removed; the first listed one follows it.
#pragma once

#include "zunaui-poster.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_POSTER_CONTROLLER (zunaui_poster_controller_get_type())
G_DECLARE_FINAL_TYPE(ZunauiPosterController, zunaui_poster_controller, ZUNAUI,
                     POSTER_CONTROLLER, GObject)

ZunauiPosterController *zunaui_poster_controller_new(void);
// FALSE for anything but a poster. The controller does not own its posters: a destroyed one
// is removed as if by zunaui_poster_controller_remove.
gboolean zunaui_poster_controller_add(ZunauiPosterController *controller, ClutterActor *actor);
// FALSE for anything but a listed poster.
gboolean zunaui_poster_controller_remove(ZunauiPosterController *controller, ClutterActor *actor);
// Destroys every listed poster whose category shares a bit with `categories`.
void zunaui_poster_controller_remove_category(ZunauiPosterController *controller,
                                              ZunaPosterCategory categories);
// The shown poster (borrowed), NULL when none.
ClutterActor *zunaui_poster_controller_get_current(ZunauiPosterController *controller);
void zunaui_poster_controller_allocate(ZunauiPosterController *controller,
                                       const ClutterActorBox *box, ClutterAllocationFlags flags);

G_END_DECLS
