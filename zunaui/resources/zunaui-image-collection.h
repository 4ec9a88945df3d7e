// All sub-images of one named picture. Textures handed out share the sub-image's pixels and
// follow it when the picture is loaded again.
#pragma once

#include "zunaui-resource-provider.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_IMAGE_COLLECTION (zunaui_image_collection_get_type())
G_DECLARE_FINAL_TYPE(ZunauiImageCollection, zunaui_image_collection, ZUNAUI, IMAGE_COLLECTION,
                     GObject)

ZunauiImageCollection *zunaui_image_collection_new(ZunauiResource resource);
ZunauiResource zunaui_image_collection_get_resource(ZunauiImageCollection *collection);
guint zunaui_image_collection_count(ZunauiImageCollection *collection);
// A new ClutterTexture sharing sub-image `index`; the caller parents (and so owns) it. NULL
// for an index out of range.
ClutterActor *zunaui_image_collection_get_texture(ZunauiImageCollection *collection,
                                                  guint index);
// Loads the picture from `provider` and passes the new pixels to every texture handed out.
gboolean zunaui_image_collection_fill(ZunauiImageCollection *collection,
                                      ZunauiResourceProvider *provider);

// Boxes of a left piece, a stretchable middle and a right piece in `box`: the full height when
// stretching, else the pieces' natural height centred.
void zunaui_image_collection_get_horiz_boxes(ClutterActor *left, ClutterActor *middle,
                                             ClutterActor *right, const ClutterActorBox *box,
                                             gboolean stretch, ClutterActorBox *left_box,
                                             ClutterActorBox *middle_box,
                                             ClutterActorBox *right_box);
// Allocates three pieces so; the _looks form does it for each of four looks whose pieces exist.
void zunaui_image_collection_allocate_horiz(ClutterActor *left, ClutterActor *middle,
                                            ClutterActor *right, const ClutterActorBox *box,
                                            gboolean stretch, ClutterAllocationFlags flags);
void zunaui_image_collection_allocate_horiz_looks(ClutterActor *left[4], ClutterActor *middle[4],
                                                  ClutterActor *right[4],
                                                  const ClutterActorBox *box, gboolean stretch,
                                                  ClutterAllocationFlags flags);

G_END_DECLS
