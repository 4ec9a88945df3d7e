// A table of actors over a ClutterModel: one row per model row, one item per column made by a
// list item factory, an optional header row, per-row header, underline and padding flags read
// from model columns, and scrolling through two adjustments (clip and translation).
#pragma once

#include "zunaui-actor.h"
#include "zunaui-data-view-ui.h"
#include "zunaui-list-item-factory.h"
#include "zunaui-scrollable.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_LIST_VIEW (zunaui_list_view_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiListView, zunaui_list_view, ZUNAUI, LIST_VIEW, ZunauiActor)

struct _ZunauiListViewClass {
  ZunauiActorClass parent_class;
};

// Converts a model value for a row key; `destination` arrives zeroed and is initialised here.
// A destination left uninitialised stores nothing.
typedef void (*ZunauiListViewTransformFunc)(const GValue *source, GValue *destination);

ClutterActor *zunaui_list_view_new(void);
// Nothing is rebuilt: the factory makes the items of rows updated from now on.
void zunaui_list_view_set_factory(ZunauiListView *self, ZunauiListItemFactory *factory);
// A column showing model column `model_column`. A `width` above 0 is fixed, otherwise the
// column is as wide as the widest item of the flexible columns. `property_name` is the item
// property that takes the cell when the view has no factory.
void zunaui_list_view_add_column(ZunauiListView *self, const gchar *property_name,
                                 guint model_column, gfloat width, ZunauiResource title,
                                 ZunauiListItemCreateFunc create, ZunauiListItemUpdateFunc update);
// Stores each row's value of the model column named `column_name` under the row key `key`
// ("header", "underline", "padding-top", "padding-bottom").
void zunaui_list_view_add_row_property(ZunauiListView *self, const gchar *column_name,
                                       const gchar *key, ZunauiListViewTransformFunc transform);
void zunaui_list_view_show_header(ZunauiListView *self, gboolean show);

G_END_DECLS
