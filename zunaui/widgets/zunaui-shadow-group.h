// A soft drop shadow drawn around the group's own box, outside it, from nine pieces; panels
// derive from it and lie over their shadow.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_SHADOW_GROUP (zunaui_shadow_group_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiShadowGroup, zunaui_shadow_group, ZUNAUI, SHADOW_GROUP,
                         ZunauiActor)

struct _ZunauiShadowGroupClass {
  ZunauiActorClass parent_class;
};

G_END_DECLS
