// Base of every actor on the conference stage: resources applied once, and dragging with the
// pointer inside a bounding box.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"
#include "zunaui-resource-manager.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_ACTOR (zunaui_actor_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiActor, zunaui_actor, ZUNAUI, ACTOR, ClutterActor)

struct _ZunauiActorClass {
  ClutterActorClass parent_class;

  // Builds the actor's images and texts; an override calls its parent's first.
  void (*apply_resources)(ZunauiActor *actor, ZunauiResourceManager *manager);
  gboolean (*drag_begin)(ZunauiActor *actor, gfloat stage_x, gfloat stage_y, gfloat actor_x,
                         gfloat actor_y, ClutterActorBox *bounds);
  void (*drag_motion)(ZunauiActor *actor, gfloat stage_x, gfloat stage_y, gfloat dx, gfloat dy,
                      ClutterActorBox *bounds);
  gboolean (*drag_end)(ZunauiActor *actor, gfloat stage_x, gfloat stage_y, gfloat dx, gfloat dy,
                       ClutterActorBox *bounds);
};

// Calls the class's apply_resources the first time only.
void zunaui_actor_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager);
// Allocates `width` x `height` inside `box` at the given alignments; with `clamp` the result
// is cut to the box.
void zunaui_actor_allocate_aligned(ClutterActor *actor, gfloat width, gfloat height,
                                   const ClutterActorBox *box, ClutterAllocationFlags flags,
                                   ZunauiAlignment x_align, ZunauiAlignment y_align,
                                   gboolean clamp);
// As above at the actor's natural size for the box.
void zunaui_actor_allocate_preferred_aligned(ClutterActor *actor, const ClutterActorBox *box,
                                             ClutterAllocationFlags flags,
                                             ZunauiAlignment x_align, ZunauiAlignment y_align,
                                             gboolean clamp);
// Arms a drag from a press at the stage point; FALSE when the drag is refused.
gboolean zunaui_actor_begin_drag(ZunauiActor *actor, gfloat stage_x, gfloat stage_y);
void zunaui_actor_reset_drag(ZunauiActor *actor);
// TRUE while the user drags the actor (from its first motion until the release).
gboolean zunaui_actor_is_dragging(ZunauiActor *actor);

// The box an aligned allocation gives (also used by the layouts).
void zunaui_aligned_box(gfloat width, gfloat height, const ClutterActorBox *box,
                        ZunauiAlignment x_align, ZunauiAlignment y_align, gboolean clamp,
                        ClutterActorBox *result);

G_END_DECLS
