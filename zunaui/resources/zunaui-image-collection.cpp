// One texture per sub-image holds the pixels; textures handed out share its Cogl texture.

#include "zunaui-image-collection.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Splits one picture into its sub-images and gives out textures that show them. Construction fixes
// the number of sub-images and makes a blank texture for each in `images`. Filling has the
// provider load those, then passes each resulting Cogl handle to the textures on the matching list
// in `handed_out`. A texture joins its list when it is requested and leaves it through a weak
// reference when it goes away, so views may ask for textures before or after the pixels arrive.
// The horizontal layout functions at the end use no collection; they only place three actors side
// by side.
struct _ZunauiImageCollection {
  GObject parent_instance;
  ZunauiResource resource;
  GPtrArray *images;                           // ClutterTexture, one per sub-image (owned)
  // A pointer, because GObject allocates the instance as zeroed memory and runs no C++
  // constructor; init creates the vector and finalize deletes it. The outer index matches
  // `images`.
  std::vector<std::vector<ClutterActor *>> *handed_out;  // per sub-image, not owned
};

enum { PROP_0, PROP_RESOURCE, N_PROPS };
static GParamSpec *properties[N_PROPS];

G_DEFINE_TYPE(ZunauiImageCollection, zunaui_image_collection, G_TYPE_OBJECT)

namespace {

// Weak-reference callback of a handed-out texture. `gone` is already being torn down, so it serves
// only as an address to search for, not as a usable actor. Each texture is pushed once, onto one
// list, so the first match ends the search.
void forget_texture(gpointer data, GObject *gone) {
  auto *self = static_cast<ZunauiImageCollection *>(data);
  for (auto &list : *self->handed_out) {
    auto it = std::find(list.begin(), list.end(), reinterpret_cast<ClutterActor *>(gone));
    if (it != list.end()) {
      list.erase(it);
      return;
    }
  }
  g_warn_if_reached();
}

}  // namespace

// The construct-only resource is set by now, which it is not yet in init, so the number of
// sub-images can be looked up here. Resource 0 gives a collection without images.
static void zunaui_image_collection_constructed(GObject *object) {
  auto *self = ZUNAUI_IMAGE_COLLECTION(object);
  G_OBJECT_CLASS(zunaui_image_collection_parent_class)->constructed(object);
  guint count = self->resource ? zunaui_image_resource_get_subimage_count(self->resource) : 0;
  // Sinking turns the floating reference of each new actor into the one that the array's free
  // function later drops.
  for (guint i = 0; i < count; i++)
    g_ptr_array_add(self->images, g_object_ref_sink(clutter_texture_new()));
  // One empty list per image, so an index that is valid for `images` is valid here too.
  self->handed_out->resize(count);
}

static void zunaui_image_collection_set_property(GObject *object, guint id, const GValue *value,
                                                 GParamSpec *pspec) {
  auto *self = ZUNAUI_IMAGE_COLLECTION(object);
  if (id == PROP_RESOURCE)
    self->resource = g_value_get_uint(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_image_collection_get_property(GObject *object, guint id, GValue *value,
                                                 GParamSpec *pspec) {
  auto *self = ZUNAUI_IMAGE_COLLECTION(object);
  if (id == PROP_RESOURCE)
    g_value_set_uint(value, self->resource);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The weak references must go before `handed_out` is deleted: a texture that outlives the
// collection would otherwise call forget_texture with a freed pointer.
static void zunaui_image_collection_finalize(GObject *object) {
  auto *self = ZUNAUI_IMAGE_COLLECTION(object);
  // Textures still on the stage outlive us: they keep their pixels, we stop tracking them.
  for (auto &list : *self->handed_out)
    for (ClutterActor *texture : list)
      g_object_weak_unref(G_OBJECT(texture), forget_texture, self);
  delete self->handed_out;
  // Destroying disposes the actor but leaves the array's own reference, which the unref below
  // drops. Handed-out textures keep their pixels because each holds its own reference to the Cogl
  // texture.
  for (guint i = 0; i < self->images->len; i++)
    clutter_actor_destroy(CLUTTER_ACTOR(g_ptr_array_index(self->images, i)));
  g_ptr_array_unref(self->images);
  G_OBJECT_CLASS(zunaui_image_collection_parent_class)->finalize(object);
}

static void zunaui_image_collection_class_init(ZunauiImageCollectionClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zunaui_image_collection_constructed;
  object_class->set_property = zunaui_image_collection_set_property;
  object_class->get_property = zunaui_image_collection_get_property;
  object_class->finalize = zunaui_image_collection_finalize;
  // Construct-only, since the lengths of `images` and `handed_out` are derived from the resource
  // once and are not worked out again.
  properties[PROP_RESOURCE] =
      g_param_spec_uint("resource", "Resource", "Resource", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                 G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, properties);
}

static void zunaui_image_collection_init(ZunauiImageCollection *self) {
  self->images = g_ptr_array_new_with_free_func(g_object_unref);
  self->handed_out = new std::vector<std::vector<ClutterActor *>>;
}

ZunauiImageCollection *zunaui_image_collection_new(ZunauiResource resource) {
  g_return_val_if_fail(zunaui_resource_is_defined(resource), nullptr);
  return ZUNAUI_IMAGE_COLLECTION(
      g_object_new(ZUNAUI_TYPE_IMAGE_COLLECTION, "resource", resource, nullptr));
}

ZunauiResource zunaui_image_collection_get_resource(ZunauiImageCollection *collection) {
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_COLLECTION(collection), 0);
  return collection->resource;
}

guint zunaui_image_collection_count(ZunauiImageCollection *collection) {
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_COLLECTION(collection), 0);
  return collection->images->len;
}

// The result carries a floating reference, which the parent sinks when the texture is added to it.
// Before the first successful fill it comes back blank and gets its pixels from
// zunaui_image_collection_fill.
ClutterActor *zunaui_image_collection_get_texture(ZunauiImageCollection *collection,
                                                  guint index) {
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_COLLECTION(collection), nullptr);
  g_return_val_if_fail(index < collection->images->len, nullptr);
  auto *image = CLUTTER_TEXTURE(g_ptr_array_index(collection->images, index));
  ClutterActor *texture = clutter_texture_new();
  CoglHandle pixels = clutter_texture_get_cogl_texture(image);
  if (pixels != nullptr)
    clutter_texture_set_cogl_texture(CLUTTER_TEXTURE(texture), pixels);
  (*collection->handed_out)[index].push_back(texture);
  // A weak reference lets the texture die with its parent; a strong one would keep it alive for as
  // long as the collection.
  g_object_weak_ref(G_OBJECT(texture), forget_texture, collection);
  return texture;
}

gboolean zunaui_image_collection_fill(ZunauiImageCollection *collection,
                                      ZunauiResourceProvider *provider) {
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_COLLECTION(collection), FALSE);
  g_return_val_if_fail(ZUNAUI_IS_RESOURCE_PROVIDER(provider), FALSE);
  if (collection->images->len == 0)
    return FALSE;
  gboolean filled = zunaui_resource_provider_update_textures_hsplit_array(
      provider, collection->images, collection->resource);
  // Runs even when loading failed, because some parts may have been replaced before the failure
  // and their textures must follow. An image that kept its old pixels just passes the same handle
  // on again.
  for (guint i = 0; i < collection->images->len; i++) {
    CoglHandle pixels =
        clutter_texture_get_cogl_texture(CLUTTER_TEXTURE(g_ptr_array_index(collection->images, i)));
    // An image that has never been loaded has nothing to share, so its textures stay as they are.
    if (pixels == nullptr)
      continue;
    for (ClutterActor *texture : (*collection->handed_out)[i])
      clutter_texture_set_cogl_texture(CLUTTER_TEXTURE(texture), pixels);
  }
  return filled;
}

// The ends keep their natural widths and the middle takes what remains. With ends 10 and 12 wide
// in a box from x 0 to 100, left is 0-10, right 88-100 and middle 10-88. In a box only 15 wide,
// right becomes 3-15 and middle 10-10. The middle box is computed from the other two, so it has to
// be written last.
void zunaui_image_collection_get_horiz_boxes(ClutterActor *left, ClutterActor *middle,
                                             ClutterActor *right, const ClutterActorBox *box,
                                             gboolean stretch, ClutterActorBox *left_box,
                                             ClutterActorBox *middle_box,
                                             ClutterActorBox *right_box) {
  g_return_if_fail(CLUTTER_IS_ACTOR(left) && CLUTTER_IS_ACTOR(middle) && CLUTTER_IS_ACTOR(right));
  gfloat left_width = 0, left_height = 0, right_width = 0, right_height = 0;
  clutter_actor_get_preferred_size(left, nullptr, nullptr, &left_width, &left_height);
  clutter_actor_get_preferred_size(right, nullptr, nullptr, &right_width, &right_height);
  // A mismatch is only reported; the left piece's height is then used for all three.
  if (left_height != right_height)
    g_warning("Left and right pieces differ in height (%g, %g)", left_height, right_height);
  gfloat y1 = box->y1, y2 = box->y2;
  // Rounding down keeps the offset from the top of the box a whole number. For a box from y 10 to
  // 50 and pieces 25 high, floor(7.5) is 7, so they span 17-42. Pieces taller than the box stick
  // out at both ends: at 45 high, floor(-2.5) is -3 and they span 7-52.
  if (!stretch) {
    y1 = std::floor((box->y2 - box->y1 - left_height) * 0.5f) + box->y1;
    y2 = y1 + left_height;
  }
  *left_box = {box->x1, y1, box->x1 + left_width, y2};
  *right_box = {box->x2 - right_width, y1, box->x2, y2};
  // In a box narrower than both ends the ends overlap and the middle is left empty, never
  // negative.
  *middle_box = {left_box->x2, y1, std::max(left_box->x2, right_box->x1), y2};
}

void zunaui_image_collection_allocate_horiz(ClutterActor *left, ClutterActor *middle,
                                            ClutterActor *right, const ClutterActorBox *box,
                                            gboolean stretch, ClutterAllocationFlags flags) {
  ClutterActorBox boxes[3];
  zunaui_image_collection_get_horiz_boxes(left, middle, right, box, stretch, &boxes[0],
                                          &boxes[1], &boxes[2]);
  clutter_actor_allocate(left, &boxes[0], flags);
  clutter_actor_allocate(middle, &boxes[1], flags);
  clutter_actor_allocate(right, &boxes[2], flags);
}

// All four looks get the same box, so switching between them moves nothing. A look that lacks even
// one piece is skipped whole, because the layout needs all three actors.
void zunaui_image_collection_allocate_horiz_looks(ClutterActor *left[4], ClutterActor *middle[4],
                                                  ClutterActor *right[4],
                                                  const ClutterActorBox *box, gboolean stretch,
                                                  ClutterAllocationFlags flags) {
  for (int look = 0; look < 4; look++) {
    if (left[look] && middle[look] && right[look])
      zunaui_image_collection_allocate_horiz(left[look], middle[look], right[look], box, stretch,
                                             flags);
  }
}
