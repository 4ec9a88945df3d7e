// The shadow pieces are the group's first children, so Clutter paints them below any content
// the group holds, whenever that content was added.

#include "zunaui-shadow-group.h"

namespace {

// Eight textures and one filled rectangle make up the shadow, all of them children of the group
// and built when resources are applied. Until then, and again after dispose, the piece pointers
// are null and the code that shows or places pieces returns early. Setting "shadow-size" shows or
// hides the pieces and queues a relayout, in which allocate puts them around the group's box; at
// size 0 they stay hidden and are not placed. The filler's colour follows a property of the
// resource manager, which is watched without a reference, so dispose has to undo that link.
enum { PROP_0, PROP_SHADOW_SIZE, N_PROPS };
GParamSpec *props[N_PROPS];

// FILLER must come right after the textured pieces: it doubles as their count, sizing kPieces and
// ending the loop that loads them. The rows of kPieces follow this order.
enum Piece {
  TOP,
  RIGHT,
  BOTTOM,
  LEFT,
  TOP_LEFT,
  TOP_RIGHT,
  BOTTOM_LEFT,
  BOTTOM_RIGHT,
  FILLER,
  N_PIECES
};

struct PieceDesign {
  const char *name;
  const char *image;
  gdouble angle;  // about the piece's own top-left point
};

// Two images serve eight pieces. Clutter's y axis points down, so a positive angle turns
// clockwise: the top edge turned by 90 becomes the right edge, and the top-left corner turned by
// 180 the bottom-right one.
const PieceDesign kPieces[FILLER] = {
    {"shadow-top", "shadow-top", 0},
    {"shadow-right", "shadow-top", 90},
    {"shadow-bottom", "shadow-top", 180},
    {"shadow-left", "shadow-top", -90},
    {"shadow-top-left", "shadow-top-left", 0},
    {"shadow-top-right", "shadow-top-left", 90},
    {"shadow-bottom-left", "shadow-top-left", -90},
    {"shadow-bottom-right", "shadow-top-left", 180},
};

}  // namespace

typedef struct {
  ClutterActor *pieces[N_PIECES];
  guint shadow_size;
  ZunauiResourceManager *manager;  // weak: followed for the filler's colour
  // Meaningful only while manager is set.
  gulong color_handler;
} ZunauiShadowGroupPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiShadowGroup, zunaui_shadow_group, ZUNAUI_TYPE_ACTOR)

static ZunauiShadowGroupPrivate *group_priv(ZunauiShadowGroup *group) {
  return static_cast<ZunauiShadowGroupPrivate *>(zunaui_shadow_group_get_instance_private(group));
}

// The size may be set before the pieces exist; apply_resources calls this again to catch up with
// it.
static void show_pieces(ZunauiShadowGroup *group) {
  ZunauiShadowGroupPrivate *priv = group_priv(group);
  if (!priv->pieces[TOP])
    return;
  for (ClutterActor *piece : priv->pieces) {
    if (priv->shadow_size)
      clutter_actor_show(piece);
    else
      clutter_actor_hide(piece);
  }
}

// g_object_get hands over a copy of the colour, freed here. A null colour leaves the filler as it
// was.
static void update_fill_color(ZunauiShadowGroup *group) {
  ZunauiShadowGroupPrivate *priv = group_priv(group);
  ClutterColor *color = nullptr;
  g_object_get(priv->manager, "shadow-fill-color", &color, nullptr);
  if (color) {
    clutter_rectangle_set_color(CLUTTER_RECTANGLE(priv->pieces[FILLER]), color);
    clutter_color_free(color);
  }
}

static void on_fill_color(GObject *, GParamSpec *, gpointer data) {
  update_fill_color(ZUNAUI_SHADOW_GROUP(data));
}

// If the manager was finalized first, the weak pointer has already cleared the field and the
// handler went with the manager. Otherwise both links must go, or the manager would later call
// into a dead group and write into its freed memory.
static void forget_manager(ZunauiShadowGroupPrivate *priv) {
  if (!priv->manager)
    return;
  g_signal_handler_disconnect(priv->manager, priv->color_handler);
  g_object_remove_weak_pointer(G_OBJECT(priv->manager),
                               reinterpret_cast<gpointer *>(&priv->manager));
  priv->manager = nullptr;
  priv->color_handler = 0;
}

static void zunaui_shadow_group_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec) {
  auto *group = ZUNAUI_SHADOW_GROUP(object);
  if (id != PROP_SHADOW_SIZE) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  group_priv(group)->shadow_size = g_value_get_uint(value);
  show_pieces(group);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
}

static void zunaui_shadow_group_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec) {
  if (id == PROP_SHADOW_SIZE)
    g_value_set_uint(value, group_priv(ZUNAUI_SHADOW_GROUP(object))->shadow_size);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_shadow_group_dispose(GObject *object) {
  ZunauiShadowGroupPrivate *priv = group_priv(ZUNAUI_SHADOW_GROUP(object));
  // Comes before the pieces go, because the colour handler writes to the filler.
  forget_manager(priv);
  // Taken by reference so that the slot itself is cleared and a second dispose finds only nulls.
  for (ClutterActor *&piece : priv->pieces) {
    if (piece)
      clutter_actor_destroy(piece);
    piece = nullptr;
  }
  G_OBJECT_CLASS(zunaui_shadow_group_parent_class)->dispose(object);
}

static void zunaui_shadow_group_apply_resources(ZunauiActor *actor,
                                                ZunauiResourceManager *manager) {
  auto *group = ZUNAUI_SHADOW_GROUP(actor);
  ZunauiShadowGroupPrivate *priv = group_priv(group);
  // Resources are applied once per group; a second pass would overwrite the pointers to the first
  // set of pieces.
  g_assert(priv->pieces[TOP] == NULL);
  ClutterActor *self = CLUTTER_ACTOR(actor);
  ClutterActor *below = clutter_actor_get_first_child(self);  // the content, if any
  for (int i = 0; i < FILLER; i++) {
    ZunauiImageCollection *coll = zunaui_resource_manager_get_image_collection(
        manager, g_quark_from_static_string(kPieces[i].image));
    priv->pieces[i] = zunaui_image_collection_get_texture(coll, 0);
    g_object_unref(coll);
    clutter_actor_set_name(priv->pieces[i], kPieces[i].name);
    clutter_actor_set_rotation_angle(priv->pieces[i], CLUTTER_Z_AXIS, kPieces[i].angle);
    clutter_actor_insert_child_below(self, priv->pieces[i], below);
  }
  priv->pieces[FILLER] = clutter_rectangle_new();
  clutter_actor_set_name(priv->pieces[FILLER], "shadow-filler");
  clutter_actor_insert_child_below(self, priv->pieces[FILLER], below);
  priv->manager = manager;
  g_object_add_weak_pointer(G_OBJECT(manager), reinterpret_cast<gpointer *>(&priv->manager));
  priv->color_handler = g_signal_connect(manager, "notify::shadow-fill-color",
                                         G_CALLBACK(on_fill_color), group);
  update_fill_color(group);
  show_pieces(group);
  clutter_actor_queue_relayout(self);
}

// When the box is smaller than twice the inner reach, the edges and the filler would get a
// negative size; they get zero instead.
static void place(ClutterActor *piece, gfloat x1, gfloat y1, gfloat x2, gfloat y2,
                  ClutterAllocationFlags flags) {
  ClutterActorBox box = {x1, y1, MAX(x1, x2), MAX(y1, y2)};
  clutter_actor_allocate(piece, &box, flags);
}

static void zunaui_shadow_group_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                         ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_shadow_group_parent_class)->allocate(actor, box, flags);
  ZunauiShadowGroupPrivate *priv = group_priv(ZUNAUI_SHADOW_GROUP(actor));
  if (!priv->pieces[TOP] || !priv->shadow_size)
    return;
  ClutterActor **p = priv->pieces;
  // As a float, s can be negated; the unsigned size would wrap. For size 10, pieces 30 high and a
  // box of 200 by 100, c is 20 and the right edge gets the unrotated box (210, 20) to (270, 50).
  // Turned by 90 about (210, 20) it covers x 180 to 210 and y 20 to 80, exactly between its two
  // corners.
  const gfloat s = priv->shadow_size, W = box->x2 - box->x1, H = box->y2 - box->y1;
  gfloat t = 0;
  clutter_actor_get_preferred_height(p[TOP], -1, nullptr, &t);
  const gfloat c = t - s;  // how far the shadow reaches inside the box
  // Unrotated boxes: each rotation about the piece's top-left lands it around the box.
  place(p[TOP_LEFT], -s, -s, c, c, flags);
  place(p[TOP], c, -s, W - c, c, flags);
  place(p[TOP_RIGHT], W + s, -s, W + s + t, -s + t, flags);
  place(p[RIGHT], W + s, c, W + s + H - 2 * c, c + t, flags);
  place(p[BOTTOM_RIGHT], W + s, H + s, W + s + t, H + s + t, flags);
  place(p[BOTTOM], W - c, H + s, 2 * W - 3 * c, H + s + t, flags);
  place(p[BOTTOM_LEFT], -s, H + s, -s + t, H + s + t, flags);
  place(p[LEFT], -s, H - c, -s + H - 2 * c, H - c + t, flags);
  place(p[FILLER], c, c, W - c, H - c, flags);
}

static void zunaui_shadow_group_class_init(ZunauiShadowGroupClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_shadow_group_set_property;
  object_class->get_property = zunaui_shadow_group_get_property;
  object_class->dispose = zunaui_shadow_group_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_shadow_group_allocate;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_shadow_group_apply_resources;

  props[PROP_SHADOW_SIZE] = g_param_spec_uint(
      "shadow-size", "Shadow size",
      "Size of the shadow, in pixels. The shadow will be placed outside the group it self.", 0,
      1024, 0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_shadow_group_init(ZunauiShadowGroup *) {}
