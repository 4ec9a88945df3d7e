// One scroll bar: a three-piece background, an arrow at each end that steps the adjustment once
// per left-button release, and a thumb to drag. It lays itself out horizontally; a vertical bar
// is a second one turned 90°. "scroll-start" and "scroll-stop" bracket each thumb drag.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-adjustment.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_SCROLLBAR (zunaui_scrollbar_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiScrollbar, zunaui_scrollbar, ZUNAUI, SCROLLBAR, ZunauiActor)

struct _ZunauiScrollbarClass {
  ZunauiActorClass parent_class;

  void (*scroll_start)(ZunauiScrollbar *self);
  void (*scroll_stop)(ZunauiScrollbar *self);
};

// A scroll bar with the overlay look; `adjustment` may be NULL.
ClutterActor *zunaui_scrollbar_new_overlay(ZunauiAdjustment *adjustment);
void zunaui_scrollbar_set_adjustment(ZunauiScrollbar *self, ZunauiAdjustment *adjustment);
// (nullable) The adjustment, no reference added.
ZunauiAdjustment *zunaui_scrollbar_get_adjustment(ZunauiScrollbar *self);

G_END_DECLS
