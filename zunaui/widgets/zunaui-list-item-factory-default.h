// The list view's usual factory: ClutterText items ("Tahoma 10", header items "Tahoma 12") in
// fixed colours, texts from cell values or from resource strings.
#pragma once

#include "zunaui-list-item-factory.h"
#include "zunaui-resource-manager.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_LIST_ITEM_FACTORY_DEFAULT (zunaui_list_item_factory_default_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiListItemFactoryDefault, zunaui_list_item_factory_default, ZUNAUI,
                         LIST_ITEM_FACTORY_DEFAULT, GObject)

struct _ZunauiListItemFactoryDefaultClass {
  GObjectClass parent_class;
};

ZunauiListItemFactory *zunaui_list_item_factory_default_new(void);

// Column creators. The resource one shows the resource string of an unsigned resource id
// (empty for 0) through the factory's "resource-manager"; the string one shows the cell's text.
ClutterActor *zunaui_list_item_factory_default_create_resource_text(ZunauiListItemFactory *factory,
                                                                    const GValue *value);
ClutterActor *zunaui_list_item_factory_default_create_string_text(ZunauiListItemFactory *factory,
                                                                  const GValue *value);
// The resource column's updater: a refreshed row keeps showing the resource string, not the
// id's number.
void zunaui_list_item_factory_default_update_resource_text(ZunauiListItemFactory *factory,
                                                           ClutterActor *item, const GValue *value);

G_END_DECLS
