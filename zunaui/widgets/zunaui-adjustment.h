// A bounded scroll position shared by a scrolled view and its scroll bars. "changed" tells of
// a new lower, upper, step or page size; a new value is only notified ("notify::value").
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_ADJUSTMENT (zunaui_adjustment_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiAdjustment, zunaui_adjustment, ZUNAUI, ADJUSTMENT, GObject)

struct _ZunauiAdjustmentClass {
  GObjectClass parent_class;

  void (*changed)(ZunauiAdjustment *adjustment);
};

ZunauiAdjustment *zunaui_adjustment_new(gdouble value, gdouble lower, gdouble upper,
                                        gdouble small_step, gdouble big_step, gdouble page_size);
gdouble zunaui_adjustment_get_value(ZunauiAdjustment *self);
// Limited to [lower, upper - page size] (lower when the page is larger than the range).
void zunaui_adjustment_set_value(ZunauiAdjustment *self, gdouble value);
// Each out pointer may be NULL.
void zunaui_adjustment_get_values(ZunauiAdjustment *self, gdouble *value, gdouble *lower,
                                  gdouble *upper, gdouble *small_step, gdouble *big_step,
                                  gdouble *page_size);

// A scrollable view's extent: lower 0, upper `content`, page and big step `visible`, small
// step a sixth of it; the value is kept in range. NULL is ignored.
void zunaui_adjustment_set_extent(ZunauiAdjustment *adjustment, gfloat content, gfloat visible);
// The value, 0 for NULL.
gdouble zunaui_adjustment_value_or_zero(ZunauiAdjustment *adjustment);
// A new adjustment for a view made before it has a size: upper the actor's width (or height),
// page the part of it its stage (or the default stage) shows, at least 1.
ZunauiAdjustment *zunaui_adjustment_new_for_actor(ClutterActor *actor, gboolean vertical);

G_END_DECLS
