// Counts the video elements of the stage per origin, derives the layout mode from the counts,
// keeps the layouts of each mode and makes one of them current; a double click on an element
// switches between the layouts of the mode.
#pragma once

#include "zunaui-enums.h"
#include "zunaui-layout-manager.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_LAYOUT_CONTROLLER (zunaui_layout_controller_get_type())
G_DECLARE_FINAL_TYPE(ZunauiLayoutController, zunaui_layout_controller, ZUNAUI, LAYOUT_CONTROLLER,
                     GObject)

ZunauiLayoutController *zunaui_layout_controller_new(void);
// Makes the layouts of every mode and hands each the container (the stage). Once.
void zunaui_layout_controller_setup(ZunauiLayoutController *controller, ClutterActor *container);
// FALSE for anything but a video element.
gboolean zunaui_layout_controller_add_element(ZunauiLayoutController *controller,
                                              ClutterActor *actor);
gboolean zunaui_layout_controller_remove_element(ZunauiLayoutController *controller,
                                                 ClutterActor *actor);
// The elements, most recent first (borrowed).
GList *zunaui_layout_controller_get_elements(ZunauiLayoutController *controller);
// The current layout with a new reference, or NULL.
ZunauiLayoutManager *zunaui_layout_controller_get_layout(ZunauiLayoutController *controller);
ZunauiLayoutMode zunaui_layout_controller_get_mode(ZunauiLayoutController *controller);
// The layouts of a mode, in order (borrowed).
GList *zunaui_layout_controller_get_mode_layouts(ZunauiLayoutController *controller,
                                                 ZunauiLayoutMode mode);
void zunaui_layout_controller_allocate(ZunauiLayoutController *controller,
                                       const ClutterActorBox *box, ClutterAllocationFlags flags);
guint zunaui_layout_controller_get_toolbar_bottom_offset(ZunauiLayoutController *controller);
// Lays the blur over every element, or takes it off.
void zunaui_layout_controller_set_blur(ZunauiLayoutController *controller, gboolean enabled);
// What a double click on `element` does (also reached from its button release).
void zunaui_layout_controller_element_activated(ZunauiLayoutController *controller,
                                                ClutterActor *element);

G_END_DECLS
