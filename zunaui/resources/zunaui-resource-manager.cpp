// Collections are kept per resource for the manager's life; a new provider refills them in
// place, so textures already on the stage change with it.

#include "zunaui-resource-manager.h"

#include <vector>

// Caches one image collection per resource and feeds them from the current provider. A lookup
// makes the collection, stores it and fills it if a provider is set; otherwise it stays blank
// until a provider arrives and the whole table is filled. Whenever "shadow-top" is filled, its
// last pixel is also read into the shadow-fill-color property. Texts take their string from the
// provider when they are made and are tracked by weak references, so the manager does not keep
// them alive. The free functions at the end keep no state and help with actors and number ranges.
struct _ZunauiResourceManager {
  GObject parent_instance;
  ZunauiResourceProvider *provider;
  GHashTable *collections;  // resource -> ZunauiImageCollection (one reference each)
  ClutterColor shadow_fill_color;
  GSList *texts;            // ClutterText made here, until finalized (not owned)
};

enum { PROP_0, PROP_RESOURCE_PROVIDER, PROP_SHADOW_FILL_COLOR, N_PROPS };
static GParamSpec *properties[N_PROPS];

G_DEFINE_TYPE(ZunauiResourceManager, zunaui_resource_manager, G_TYPE_OBJECT)

namespace {

// Black at 38/255, about 15% opacity. It holds until a "shadow-top" picture has been read, and is
// also the declared default of the property.
constexpr ClutterColor kDefaultShadow = {0, 0, 0, 38};

// Weak-reference callback of a text made here; `gone` is only compared as an address. Taking it
// off the list keeps dispose from touching a dead actor.
void forget_text(gpointer data, GObject *gone) {
  auto *self = static_cast<ZunauiResourceManager *>(data);
  self->texts = g_slist_remove(self->texts, gone);
}

// The shadow's edge colour is the last pixel of "shadow-top".
void update_shadow_fill_color(ZunauiResourceManager *self) {
  // Reached only through fill, whose callers make sure that a provider is set.
  ZunauiResource shadow = g_quark_from_static_string("shadow-top");
  guint width = 0, height = 0;
  gsize size = zunaui_resource_provider_get_image_size(self->provider, shadow, &width, &height);
  // Less than one four-byte pixel leaves the colour as it was, and also keeps `size - 4` below
  // from wrapping around.
  if (size < 4)
    return;
  std::vector<guint8> pixels(size);
  gboolean bgr = FALSE;
  if (!zunaui_resource_provider_fill_image(self->provider, shadow, pixels.data(), size, &bgr))
    return;
  // For a picture of 400 bytes this points at byte 396. If the bytes there are 10, 20, 30, 255 and
  // the provider reports blue first, the colour becomes red 30, green 20, blue 10, alpha 255;
  // otherwise red is 10 and blue 30.
  const guint8 *last = pixels.data() + size - 4;
  self->shadow_fill_color.red = bgr ? last[2] : last[0];
  self->shadow_fill_color.green = last[1];
  self->shadow_fill_color.blue = bgr ? last[0] : last[2];
  self->shadow_fill_color.alpha = last[3];
  g_object_notify_by_pspec(G_OBJECT(self), properties[PROP_SHADOW_FILL_COLOR]);
}

// The result of the load is not passed on: after a failure the collection stays in the table with
// whatever pixels it has. "shadow-top" is read a second time for its colour, because the
// collection keeps textures and not bytes.
void fill(ZunauiResourceManager *self, ZunauiImageCollection *collection) {
  zunaui_image_collection_fill(collection, self->provider);
  if (zunaui_image_collection_get_resource(collection) ==
      g_quark_from_static_string("shadow-top"))
    update_shadow_fill_color(self);
}

// Setting the same provider again returns early and reloads nothing. A null provider empties the
// table, which drops only the manager's references; a collection that someone else holds lives on
// with its pixels.
void set_provider(ZunauiResourceManager *self, ZunauiResourceProvider *provider) {
  if (provider == self->provider)
    return;
  g_clear_object(&self->provider);
  if (provider == nullptr) {
    g_hash_table_remove_all(self->collections);
    return;
  }
  // Has to be stored before the loop, because fill reads the provider from `self`.
  self->provider = ZUNAUI_RESOURCE_PROVIDER(g_object_ref(provider));
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, self->collections);
  // The table must not gain or lose entries during this walk. That includes handlers of
  // shadow-fill-color, which run inside fill.
  while (g_hash_table_iter_next(&iter, nullptr, &value))
    fill(self, ZUNAUI_IMAGE_COLLECTION(value));
}

}  // namespace

static void zunaui_resource_manager_set_property(GObject *object, guint id, const GValue *value,
                                                 GParamSpec *pspec) {
  auto *self = ZUNAUI_RESOURCE_MANAGER(object);
  if (id == PROP_RESOURCE_PROVIDER)
    set_provider(self, ZUNAUI_RESOURCE_PROVIDER(g_value_get_object(value)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_resource_manager_get_property(GObject *object, guint id, GValue *value,
                                                 GParamSpec *pspec) {
  auto *self = ZUNAUI_RESOURCE_MANAGER(object);
  switch (id) {
    case PROP_RESOURCE_PROVIDER: g_value_set_object(value, self->provider); break;
    case PROP_SHADOW_FILL_COLOR: clutter_value_set_color(value, &self->shadow_fill_color); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

// GObject may run dispose more than once, so each step leaves a state that the next run can pass
// over: a null provider, an empty table and a null list. The table itself lasts until finalize for
// that reason.
static void zunaui_resource_manager_dispose(GObject *object) {
  auto *self = ZUNAUI_RESOURCE_MANAGER(object);
  g_clear_object(&self->provider);
  g_hash_table_remove_all(self->collections);
  // Texts may outlive the manager, and without this their weak references would call forget_text
  // with a freed pointer.
  for (GSList *l = self->texts; l; l = l->next)
    g_object_weak_unref(G_OBJECT(l->data), forget_text, self);
  g_clear_pointer(&self->texts, g_slist_free);
  G_OBJECT_CLASS(zunaui_resource_manager_parent_class)->dispose(object);
}

static void zunaui_resource_manager_finalize(GObject *object) {
  g_hash_table_unref(ZUNAUI_RESOURCE_MANAGER(object)->collections);
  G_OBJECT_CLASS(zunaui_resource_manager_parent_class)->finalize(object);
}

static void zunaui_resource_manager_class_init(ZunauiResourceManagerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_resource_manager_set_property;
  object_class->get_property = zunaui_resource_manager_get_property;
  object_class->dispose = zunaui_resource_manager_dispose;
  object_class->finalize = zunaui_resource_manager_finalize;
  properties[PROP_RESOURCE_PROVIDER] = g_param_spec_object(
      "resource-provider", "Resource Provider", "Resource Provider",
      ZUNAUI_TYPE_RESOURCE_PROVIDER,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  // Read-only from outside; changes are announced by the explicit notify in
  // update_shadow_fill_color.
  properties[PROP_SHADOW_FILL_COLOR] = clutter_param_spec_color(
      "shadow-fill-color", "Shadow fill color", "Color of the edge of the shadow",
      &kDefaultShadow, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, properties);
}

static void zunaui_resource_manager_init(ZunauiResourceManager *self) {
  // The resource number itself is the key, packed into the pointer, so keys need no freeing.
  // Removing an entry drops the table's reference to its collection.
  self->collections = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                            g_object_unref);
  self->shadow_fill_color = kDefaultShadow;
}

ZunauiResourceManager *zunaui_resource_manager_new(void) {
  return ZUNAUI_RESOURCE_MANAGER(g_object_new(ZUNAUI_TYPE_RESOURCE_MANAGER, nullptr));
}

ZunauiImageCollection *zunaui_resource_manager_get_image_collection(
    ZunauiResourceManager *manager, ZunauiResource resource) {
  g_return_val_if_fail(ZUNAUI_IS_RESOURCE_MANAGER(manager), nullptr);
  g_return_val_if_fail(zunaui_resource_is_defined(resource), nullptr);
  gpointer key = GUINT_TO_POINTER(resource);
  auto *collection =
      static_cast<ZunauiImageCollection *>(g_hash_table_lookup(manager->collections, key));
  if (collection == nullptr) {
    collection = zunaui_image_collection_new(resource);
    // The table takes over the creation reference, and the caller gets a separate one at the end.
    // Storing comes before filling, so a shadow-fill-color handler that asks for the same resource
    // finds this collection instead of making another.
    g_hash_table_insert(manager->collections, key, collection);
    if (manager->provider)
      fill(manager, collection);
  }
  return ZUNAUI_IMAGE_COLLECTION(g_object_ref(collection));
}

// The actor is returned with a floating reference for its parent to sink. The list entry and the
// weak reference belong together: forget_text removes the first when the second fires.
ClutterActor *zunaui_resource_manager_create_text(ZunauiResourceManager *manager,
                                                  ZunauiResource text) {
  g_return_val_if_fail(ZUNAUI_IS_RESOURCE_MANAGER(manager), nullptr);
  ClutterActor *actor = clutter_text_new();
  if (manager->provider && zunaui_resource_is_defined(text))
    zunaui_resource_provider_update_text_texture(manager->provider, CLUTTER_TEXT(actor), text);
  manager->texts = g_slist_prepend(manager->texts, actor);
  g_object_weak_ref(G_OBJECT(actor), forget_text, manager);
  return actor;
}

// The allocation box is relative to the actor's parent, so x and y must be in the parent's
// coordinates, not the stage's or the actor's own.
gboolean zunaui_actor_contains_point(ClutterActor *actor, gfloat x, gfloat y) {
  g_return_val_if_fail(CLUTTER_IS_ACTOR(actor), FALSE);
  ClutterActorBox box;
  clutter_actor_get_allocation_box(actor, &box);
  return clutter_actor_box_contains(&box, x, y);
}

// Walks up the parent chain, so any depth counts. An actor is not its own ancestor, and a null on
// either side gives FALSE.
gboolean zunaui_actor_is_ancestor(ClutterActor *ancestor, ClutterActor *actor) {
  if (ancestor == nullptr || actor == nullptr || ancestor == actor)
    return FALSE;
  for (ClutterActor *parent = clutter_actor_get_parent(actor); parent;
       parent = clutter_actor_get_parent(parent)) {
    if (parent == ancestor)
      return TRUE;
  }
  return FALSE;
}

// Null entries are skipped, so arrays with optional pieces can be passed as they are.
void zunaui_actors_foreach(void (*function)(ClutterActor *actor), ClutterActor **actors,
                           guint count) {
  for (guint i = 0; i < count; i++) {
    if (actors[i] != nullptr)
      function(actors[i]);
  }
}

// `t` is not limited to 0..1: from 10 to 20, 0.25 gives 12.5 and 1.5 gives 25.
gdouble zunaui_lerp(gdouble a, gdouble b, gdouble t) { return a + (b - a) * t; }

// The bounds come first and the value last, unlike GLib's CLAMP: (0, 1, 1.5) gives 1.
gdouble zunaui_clamp(gdouble low, gdouble high, gdouble value) {
  return CLAMP(value, low, high);
}
