// Arrow i fades in from step 3i to step 3i + 12 of a loop of 24 steps a second.

#include "zunaui-poster-ringing.h"

#include <algorithm>

namespace {

// Adds a looping row of arrows to the base poster. The id of their image arrives as a
// construct-only property; apply_resources later turns it into a group of three textures and
// starts a timeline. Each new frame of that timeline runs on_new_frame, which changes nothing but
// the arrows' opacity. allocate places the group after the base class has laid out its own pieces,
// and dispose stops the timeline before the arrows are destroyed.
enum { PROP_0, PROP_ANIMATION_RESOURCE, N_PROPS };
GParamSpec *props[N_PROPS];

// At 24 steps a second, 820 ms is 19.68 steps. The last arrow starts at step 6 and is full at step
// 18, which is 750 ms, so all three stay lit for about 70 ms before the loop starts again dark.
constexpr guint kLoopMs = 820;
constexpr int kArrows = 3;
constexpr gfloat kArrowSpacing = 17;
constexpr gfloat kGroupX = 86, kGroupY = 28;

}  // namespace

// The pointers are NULL until apply_resources runs, and stay so if animation_resource is 0. The
// arrows are children of the group and go with it; the timeline is a reference of its own that
// dispose must drop.
struct _ZunauiPosterRinging {
  ZunauiPoster parent_instance;
  ZunauiResource animation_resource;
  ClutterActor *animation;  // the arrows' group
  ClutterActor *arrows[kArrows];
  ClutterTimeline *timeline;
};

G_DEFINE_TYPE(ZunauiPosterRinging, zunaui_poster_ringing, ZUNAUI_TYPE_POSTER)

static void on_new_frame(ClutterTimeline *, gint elapsed_ms, gpointer data) {
  auto *self = static_cast<ZunauiPosterRinging *>(data);
  const double t = elapsed_ms * 0.024;
  for (int i = 0; i < kArrows; i++) {
    const double start = 3.0 * i;
    // Clamping t to the arrow's own 12 steps keeps lit between 0 and 12, and so the opacity
    // between 0 and 255. At 500 ms t is 12: arrow 0 gets 255, arrow 1 (9 of 12) gets 191 and arrow
    // 2 (6 of 12) gets 127.
    double lit = std::min(std::max(t, start), start + 12) - start;
    clutter_actor_set_opacity(self->arrows[i], static_cast<guint8>(255 * lit / 12));
  }
}

static void zunaui_poster_ringing_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec) {
  if (id == PROP_ANIMATION_RESOURCE)
    ZUNAUI_POSTER_RINGING(object)->animation_resource = g_value_get_uint(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_poster_ringing_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec) {
  if (id == PROP_ANIMATION_RESOURCE)
    g_value_set_uint(value, ZUNAUI_POSTER_RINGING(object)->animation_resource);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_poster_ringing_dispose(GObject *object) {
  auto *self = ZUNAUI_POSTER_RINGING(object);
  if (self->timeline) {
    clutter_timeline_stop(self->timeline);
    // The handler holds a plain pointer to this poster. Someone who took a reference through the
    // getter can keep the timeline alive, so it must be cut off from the poster here.
    g_signal_handlers_disconnect_by_data(self->timeline, self);
    g_clear_object(&self->timeline);
  }
  if (self->animation)
    clutter_actor_destroy(self->animation);
  self->animation = nullptr;
  // Destroying the group destroyed its children too, so only the pointers are left to clear.
  for (ClutterActor *&arrow : self->arrows)
    arrow = nullptr;
  G_OBJECT_CLASS(zunaui_poster_ringing_parent_class)->dispose(object);
}

static void zunaui_poster_ringing_apply_resources(ZunauiActor *actor,
                                                  ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_poster_ringing_parent_class)->apply_resources(actor, manager);
  auto *self = ZUNAUI_POSTER_RINGING(actor);
  if (!self->animation_resource)
    return;
  self->animation = clutter_actor_new();
  clutter_actor_set_name(self->animation, "poster-animation");
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, self->animation_resource);
  for (int i = 0; i < kArrows; i++) {
    // An actor can have only one parent, so each arrow asks for a texture of its own, all from
    // image 0.
    self->arrows[i] = zunaui_image_collection_get_texture(coll, 0);
    clutter_actor_set_position(self->arrows[i], i * kArrowSpacing, 0);
    clutter_actor_set_opacity(self->arrows[i], 0);
    clutter_actor_add_child(self->animation, self->arrows[i]);
  }
  g_object_unref(coll);
  clutter_actor_set_position(self->animation, kGroupX, kGroupY);
  clutter_actor_set_opacity(self->animation, 255);
  clutter_actor_add_child(CLUTTER_ACTOR(actor), self->animation);
  self->timeline = clutter_timeline_new(kLoopMs);
  clutter_timeline_set_repeat_count(self->timeline, -1);
  g_signal_connect(self->timeline, "new-frame", G_CALLBACK(on_new_frame), self);
  clutter_timeline_start(self->timeline);
}

static void zunaui_poster_ringing_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                           ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_poster_ringing_parent_class)->allocate(actor, box, flags);
  auto *self = ZUNAUI_POSTER_RINGING(actor);
  if (self->animation)
    clutter_actor_allocate_preferred_size(self->animation, flags);
}

static gboolean zunaui_poster_ringing_has_animation(ZunauiPoster *) {
  // TRUE makes the base poster start its texts below the picture band even if it has no graphics
  // itself.
  return TRUE;
}

static void zunaui_poster_ringing_class_init(ZunauiPosterRingingClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_poster_ringing_set_property;
  object_class->get_property = zunaui_poster_ringing_get_property;
  object_class->dispose = zunaui_poster_ringing_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_poster_ringing_allocate;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_poster_ringing_apply_resources;
  ZUNAUI_POSTER_CLASS(klass)->has_animation = zunaui_poster_ringing_has_animation;
  props[PROP_ANIMATION_RESOURCE] = g_param_spec_uint(
      "animation-resource", "Animation resource", "Animation resource", 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_poster_ringing_init(ZunauiPosterRinging *) {}

ClutterActor *zunaui_poster_ringing_new(const gchar *text, const gchar *details) {
  // g_quark_from_static_string keeps the pointer instead of copying, so the resource names must be
  // literals or live as long as the program.
  ClutterActor *poster = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER_RINGING, "graphics-resource", g_quark_from_static_string("ringing"),
      "animation-resource", g_quark_from_static_string("arrow-green"), "title-resource",
      g_quark_from_static_string("calling"), "text", text, "details", details,
      "button-text-resource", g_quark_from_static_string("cancel"),
      "button-background-resource", g_quark_from_static_string("button-red"), "importance",
      ZUNAUI_POSTER_IMPORTANCE_HIGH, "category",
      ZUNA_POSTER_CATEGORY_INFO | ZUNA_POSTER_CATEGORY_CONFERENCE, "closeable", FALSE, nullptr));
  clutter_actor_set_name(poster, "poster-ringing");
  return poster;
}

ClutterTimeline *zunaui_poster_ringing_get_timeline(ZunauiPosterRinging *poster) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER_RINGING(poster), nullptr);
  return poster->timeline;
}
