// Stacks the stage's status indicators at its bottom corners: one per context id, the highest
// context id lowest, 2 pixels apart.
#pragma once

#include "zunaui-indicator.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_INDICATOR_CONTROLLER (zunaui_indicator_controller_get_type())
G_DECLARE_FINAL_TYPE(ZunauiIndicatorController, zunaui_indicator_controller, ZUNAUI,
                     INDICATOR_CONTROLLER, GObject)

ZunauiIndicatorController *zunaui_indicator_controller_new(void);
// Lists an indicator in context-id order, destroying the one it replaces; FALSE for any other
// actor. The controller does not own its indicators: a destroyed one leaves the list.
gboolean zunaui_indicator_controller_add(ZunauiIndicatorController *controller,
                                         ClutterActor *actor);
gboolean zunaui_indicator_controller_remove(ZunauiIndicatorController *controller,
                                            ClutterActor *actor);
// Destroys every listed indicator.
void zunaui_indicator_controller_reset(ZunauiIndicatorController *controller);
// The list (borrowed) in ascending context id, and its length in `count` when given.
GList *zunaui_indicator_controller_get_indicators(ZunauiIndicatorController *controller,
                                                  guint *count);
// Places the visible indicators in `box`, the lowest ending at `bottom`.
void zunaui_indicator_controller_allocate(ZunauiIndicatorController *controller,
                                          const ClutterActorBox *box,
                                          ClutterAllocationFlags flags, gfloat bottom);

G_END_DECLS
