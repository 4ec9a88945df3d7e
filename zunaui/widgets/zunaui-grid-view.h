// A scrollable grid of item actors, one per row of a ClutterModel, whose model columns are
// bound to item properties.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-data-view-ui.h"
#include "zunaui-scrollable.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_GRID_VIEW (zunaui_grid_view_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiGridView, zunaui_grid_view, ZUNAUI, GRID_VIEW, ZunauiActor)

struct _ZunauiGridViewClass {
  ZunauiActorClass parent_class;
  void (*item_created)(ZunauiGridView *grid, ClutterActor *item);
};

// Turns a model cell into the item property's value (`destination` is unset on entry).
typedef void (*ZunauiGridViewTransformFunc)(const GValue *source, GValue *destination);

ClutterActor *zunaui_grid_view_new(GType item_type, ZunauiItemDistribution distribution);
void zunaui_grid_view_set_model(ZunauiGridView *grid, ClutterModel *model);
// Binds the model column `column_name` to the items' `property` and refreshes every item.
void zunaui_grid_view_add_attribute(ZunauiGridView *grid, const gchar *column_name,
                                    const gchar *property, ZunauiGridViewTransformFunc transform);
// Columns and rows for a width (horizontal distribution) or height (vertical); for none the
// extent does not matter.
guint zunaui_grid_view_get_n_cols(ZunauiGridView *grid, gfloat extent);
guint zunaui_grid_view_get_n_rows(ZunauiGridView *grid, gfloat extent);
// How items fill a content box of `width` x `height`: columns, rows, the cell size (stretched
// for the horizontal and vertical distributions) and the offset of the first cell.
void zunaui_grid_view_get_best_distribution(ZunauiGridView *grid, gfloat width, gfloat height,
                                            guint *columns, guint *rows, gfloat *cell_width,
                                            gfloat *cell_height, gfloat *x_offset,
                                            gfloat *y_offset);
// The item of model row `row` (borrowed), or NULL.
ClutterActor *zunaui_grid_view_get_item(ZunauiGridView *grid, guint row);

G_END_DECLS
