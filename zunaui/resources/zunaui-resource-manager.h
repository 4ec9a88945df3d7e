// The stage's images and texts by resource name, built from its resource provider and rebuilt
// when the provider changes.
#pragma once

#include "zunaui-image-collection.h"
#include "zunaui-resource-provider.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_RESOURCE_MANAGER (zunaui_resource_manager_get_type())
G_DECLARE_FINAL_TYPE(ZunauiResourceManager, zunaui_resource_manager, ZUNAUI, RESOURCE_MANAGER,
                     GObject)

ZunauiResourceManager *zunaui_resource_manager_new(void);
// The collection of `resource` (a new reference), made and filled on first use.
ZunauiImageCollection *zunaui_resource_manager_get_image_collection(
    ZunauiResourceManager *manager, ZunauiResource resource);
// A new ClutterText holding the named text (empty without a provider).
ClutterActor *zunaui_resource_manager_create_text(ZunauiResourceManager *manager,
                                                  ZunauiResource text);

// Geometry helpers of the views.
gboolean zunaui_actor_contains_point(ClutterActor *actor, gfloat x, gfloat y);
gboolean zunaui_actor_is_ancestor(ClutterActor *ancestor, ClutterActor *actor);
void zunaui_actors_foreach(void (*function)(ClutterActor *actor), ClutterActor **actors,
                           guint count);
gdouble zunaui_lerp(gdouble a, gdouble b, gdouble t);
gdouble zunaui_clamp(gdouble low, gdouble high, gdouble value);

G_END_DECLS
