/*
 * Forwards list item requests to whatever object implements the factory interface. The two create
 * calls hand back the actor the implementation made, and the update call passes an existing item
 * on to be refreshed. An argument that is no factory logs a critical and ends the call, with NULL
 * from the create calls. Nothing is stored here, so an item's look and lifetime are up to the
 * implementation and the caller.
 */
#include "zunaui-list-item-factory.h"

G_DEFINE_INTERFACE(ZunauiListItemFactory, zunaui_list_item_factory, G_TYPE_OBJECT)

static void zunaui_list_item_factory_default_init(ZunauiListItemFactoryInterface *) {}

ClutterActor *zunaui_list_item_factory_create_header_item(ZunauiListItemFactory *factory,
                                                          const GValue *value) {
  g_return_val_if_fail(ZUNAUI_IS_LIST_ITEM_FACTORY(factory), nullptr);
  ZunauiListItemFactoryInterface *iface = ZUNAUI_LIST_ITEM_FACTORY_GET_IFACE(factory);
  // The empty default init leaves the method slots NULL, so an implementation must fill each slot
  // before it is called through.
  g_assert(iface->create_header_item != NULL);
  return iface->create_header_item(factory, value);
}

ClutterActor *zunaui_list_item_factory_create_item(ZunauiListItemFactory *factory,
                                                   ClutterModelIter *iter, guint column,
                                                   ZunauiListItemCreateFunc create) {
  g_return_val_if_fail(ZUNAUI_IS_LIST_ITEM_FACTORY(factory), nullptr);
  ZunauiListItemFactoryInterface *iface = ZUNAUI_LIST_ITEM_FACTORY_GET_IFACE(factory);
  g_assert(iface->create_item != NULL);
  return iface->create_item(factory, iter, column, create);
}

void zunaui_list_item_factory_update_item(ZunauiListItemFactory *factory, ClutterActor *item,
                                          ClutterModelIter *iter, guint column,
                                          ZunauiListItemUpdateFunc update) {
  g_return_if_fail(ZUNAUI_IS_LIST_ITEM_FACTORY(factory));
  ZunauiListItemFactoryInterface *iface = ZUNAUI_LIST_ITEM_FACTORY_GET_IFACE(factory);
  g_assert(iface->update_item != NULL);
  iface->update_item(factory, item, iter, column, update);
}
