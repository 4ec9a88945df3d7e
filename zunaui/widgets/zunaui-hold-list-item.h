// One call on hold in the hold list: 200 × 38 with the caller's name and the time on hold;
// under the pointer a highlight and a swap button that asks the hold presenter to resume it.
#pragma once

#include "zunaui-actor.h"
#include "zunaui-hold-view.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_HOLD_LIST_ITEM (zunaui_hold_list_item_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiHoldListItem, zunaui_hold_list_item, ZUNAUI, HOLD_LIST_ITEM,
                         ZunauiActor)

struct _ZunauiHoldListItemClass {
  ZunauiActorClass parent_class;
};

// Stored without a reference: the presenter outlives the hold list.
void zunaui_hold_list_item_set_presenter(ZunauiHoldListItem *self,
                                         ZunaInterfaceHoldPresenter *presenter);

G_END_DECLS
