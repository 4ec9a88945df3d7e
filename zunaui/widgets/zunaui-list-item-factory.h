// Makes and refreshes the item actors of a list view: one per cell, header items for the
// header row and for rows marked as headers.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_LIST_ITEM_FACTORY (zunaui_list_item_factory_get_type())
G_DECLARE_INTERFACE(ZunauiListItemFactory, zunaui_list_item_factory, ZUNAUI, LIST_ITEM_FACTORY,
                    GObject)

// A column's own way to make an item from a cell value (a new actor, or NULL for none).
typedef ClutterActor *(*ZunauiListItemCreateFunc)(ZunauiListItemFactory *factory,
                                                  const GValue *value);
// A column's own way to show a new cell value in its item.
typedef void (*ZunauiListItemUpdateFunc)(ZunauiListItemFactory *factory, ClutterActor *item,
                                         const GValue *value);

struct _ZunauiListItemFactoryInterface {
  GTypeInterface parent_iface;

  // `value` is a column title (an unsigned resource id) or the cell of a header row.
  ClutterActor *(*create_header_item)(ZunauiListItemFactory *factory, const GValue *value);
  ClutterActor *(*create_item)(ZunauiListItemFactory *factory, ClutterModelIter *iter, guint column,
                               ZunauiListItemCreateFunc create);
  void (*update_item)(ZunauiListItemFactory *factory, ClutterActor *item, ClutterModelIter *iter,
                      guint column, ZunauiListItemUpdateFunc update);
};

ClutterActor *zunaui_list_item_factory_create_header_item(ZunauiListItemFactory *factory,
                                                          const GValue *value);
ClutterActor *zunaui_list_item_factory_create_item(ZunauiListItemFactory *factory,
                                                   ClutterModelIter *iter, guint column,
                                                   ZunauiListItemCreateFunc create);
void zunaui_list_item_factory_update_item(ZunauiListItemFactory *factory, ClutterActor *item,
                                          ClutterModelIter *iter, guint column,
                                          ZunauiListItemUpdateFunc update);

G_END_DECLS
