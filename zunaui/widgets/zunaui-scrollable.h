// Actors scrolled through a horizontal and a vertical adjustment ("hadjustment",
// "vadjustment" properties, which implementers override).
#pragma once

#include <clutter/clutter.h>

#include "zunaui-adjustment.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_SCROLLABLE (zunaui_scrollable_get_type())
G_DECLARE_INTERFACE(ZunauiScrollable, zunaui_scrollable, ZUNAUI, SCROLLABLE, ClutterActor)

struct _ZunauiScrollableInterface {
  GTypeInterface parent_iface;

  // Either adjustment may be NULL.
  void (*set_adjustments)(ZunauiScrollable *self, ZunauiAdjustment *hadjustment,
                          ZunauiAdjustment *vadjustment);
  // Each out pointer may be NULL.
  void (*get_adjustments)(ZunauiScrollable *self, ZunauiAdjustment **hadjustment,
                          ZunauiAdjustment **vadjustment);
};

void zunaui_scrollable_get_adjustments(ZunauiScrollable *self, ZunauiAdjustment **hadjustment,
                                       ZunauiAdjustment **vadjustment);

G_END_DECLS
