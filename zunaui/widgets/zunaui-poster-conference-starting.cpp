// The picture turns in steps of 30 degrees, 24 steps a second, about its own centre.

#include "zunaui-poster-conference-starting.h"

#include <cmath>

namespace {

// Adds a turning picture to a poster. Applying resources makes the picture from the animation
// resource and starts an endless timeline, whose frames set the picture's rotation. Without an
// animation resource there is neither picture nor timeline, and the poster asks for no extra
// height. Disposal stops the timeline before it destroys the picture, because the frame handler
// uses the picture without checking it.
enum { PROP_0, PROP_ANIMATION_RESOURCE, N_PROPS };
GParamSpec *props[N_PROPS];

// A loop holds 24 steps of 30 degrees, 720 in all, which is two full turns. The last step is at
// 690 degrees and the next loop starts at 0, so the restart does not show.
constexpr guint kLoopMs = 1000;

}  // namespace

// The timeline is held by a reference of the poster's own. The picture is a plain pointer to a
// child actor.
struct _ZunauiPosterConferenceStarting {
  ZunauiPoster parent_instance;
  ZunauiResource animation_resource;
  ClutterActor *animation;
  ClutterTimeline *timeline;
};

G_DEFINE_TYPE(ZunauiPosterConferenceStarting, zunaui_poster_conference_starting,
              ZUNAUI_TYPE_POSTER)

static void on_new_frame(ClutterTimeline *, gint elapsed_ms, gpointer data) {
  auto *self = static_cast<ZunauiPosterConferenceStarting *>(data);
  gfloat w, h;
  // The size is read at every frame so that the centre stays right if the picture is resized.
  clutter_actor_get_size(self->animation, &w, &h);
  // Rounding down makes the picture jump from step to step instead of gliding: at 100 ms, 2.4
  // becomes step 2 and 60 degrees, which holds until step 3 begins at 125 ms.
  gdouble angle = std::floor(elapsed_ms * 0.024) * 30;
  clutter_actor_set_rotation(self->animation, CLUTTER_Z_AXIS, angle, w * 0.5f, h * 0.5f, 0);
}

// Disconnecting matters even after the stop, since someone who got the timeline from the getter
// may keep it alive and start it again. A second call finds a null pointer and does nothing.
static void stop_animation(ZunauiPosterConferenceStarting *self) {
  if (self->timeline) {
    clutter_timeline_stop(self->timeline);
    g_signal_handlers_disconnect_by_data(self->timeline, self);
    g_clear_object(&self->timeline);
  }
}

static void zunaui_poster_conference_starting_set_property(GObject *object, guint id,
                                                           const GValue *value,
                                                           GParamSpec *pspec) {
  if (id == PROP_ANIMATION_RESOURCE)
    ZUNAUI_POSTER_CONFERENCE_STARTING(object)->animation_resource = g_value_get_uint(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_poster_conference_starting_get_property(GObject *object, guint id,
                                                           GValue *value, GParamSpec *pspec) {
  if (id == PROP_ANIMATION_RESOURCE)
    g_value_set_uint(value, ZUNAUI_POSTER_CONFERENCE_STARTING(object)->animation_resource);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_poster_conference_starting_dispose(GObject *object) {
  auto *self = ZUNAUI_POSTER_CONFERENCE_STARTING(object);
  stop_animation(self);
  if (self->animation)
    clutter_actor_destroy(self->animation);
  // Dispose may run again, and the null pointer keeps the picture from being destroyed twice.
  self->animation = nullptr;
  G_OBJECT_CLASS(zunaui_poster_conference_starting_parent_class)->dispose(object);
}

static void zunaui_poster_conference_starting_apply_resources(ZunauiActor *actor,
                                                              ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_poster_conference_starting_parent_class)
      ->apply_resources(actor, manager);
  auto *self = ZUNAUI_POSTER_CONFERENCE_STARTING(actor);
  // Zero is the property's default and means no animation, so the poster stays an ordinary one.
  if (!self->animation_resource)
    return;
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, self->animation_resource);
  self->animation = zunaui_image_collection_get_texture(coll, 0);
  // The texture stays in use after the collection's reference is released.
  g_object_unref(coll);
  clutter_actor_set_name(self->animation, "poster-animation");
  clutter_actor_set_opacity(self->animation, 255);
  clutter_actor_add_child(CLUTTER_ACTOR(actor), self->animation);
  self->timeline = clutter_timeline_new(kLoopMs);
  // A count of -1 repeats until stop_animation ends it.
  clutter_timeline_set_repeat_count(self->timeline, -1);
  g_signal_connect(self->timeline, "new-frame", G_CALLBACK(on_new_frame), self);
  clutter_timeline_start(self->timeline);
}

// Adds 60 to the natural height for the picture and leaves the minimum alone, so 120 becomes 180.
// The test is on the resource and not the picture, which gives the same extra height before and
// after resources are applied.
static void zunaui_poster_conference_starting_get_preferred_height(ClutterActor *actor,
                                                                   gfloat for_width, gfloat *min,
                                                                   gfloat *natural) {
  CLUTTER_ACTOR_CLASS(zunaui_poster_conference_starting_parent_class)
      ->get_preferred_height(actor, for_width, min, natural);
  if (natural && ZUNAUI_POSTER_CONFERENCE_STARTING(actor)->animation_resource)
    *natural += 60;
}

static void zunaui_poster_conference_starting_allocate(ClutterActor *actor,
                                                       const ClutterActorBox *box,
                                                       ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_poster_conference_starting_parent_class)
      ->allocate(actor, box, flags);
  // The parent lays out the poster first; the picture, when there is one, is then placed by the
  // helper for poster pictures.
  auto *self = ZUNAUI_POSTER_CONFERENCE_STARTING(actor);
  if (self->animation)
    zunaui_poster_allocate_picture(self->animation, flags);
}

// Answers for the type as a whole: TRUE even when no animation resource was given.
static gboolean zunaui_poster_conference_starting_has_animation(ZunauiPoster *) {
  return TRUE;
}

static void zunaui_poster_conference_starting_class_init(
    ZunauiPosterConferenceStartingClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_poster_conference_starting_set_property;
  object_class->get_property = zunaui_poster_conference_starting_get_property;
  object_class->dispose = zunaui_poster_conference_starting_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_poster_conference_starting_allocate;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_height =
      zunaui_poster_conference_starting_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_poster_conference_starting_apply_resources;
  ZUNAUI_POSTER_CLASS(klass)->has_animation = zunaui_poster_conference_starting_has_animation;
  // Construct-only, so the resource is fixed before apply_resources reads it.
  props[PROP_ANIMATION_RESOURCE] = g_param_spec_uint(
      "animation-resource", "Animation resource", "Animation resource", 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_poster_conference_starting_init(ZunauiPosterConferenceStarting *) {}

// Resources are named by quarks, the integer form GLib gives to strings. The picture does not turn
// yet when this returns: that starts when resources are applied. The poster is made without a
// close option.
ClutterActor *zunaui_poster_conference_starting_new(void) {
  ClutterActor *poster = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER_CONFERENCE_STARTING, "animation-resource",
      g_quark_from_static_string("transfer-loop"), "title-resource",
      g_quark_from_static_string("conference-starting"), "text-resource",
      g_quark_from_static_string("conference-starting-text"), "importance",
      ZUNAUI_POSTER_IMPORTANCE_HIGH, "category",
      ZUNA_POSTER_CATEGORY_INFO | ZUNA_POSTER_CATEGORY_CONFERENCE, "closeable", FALSE, nullptr));
  clutter_actor_set_name(poster, "poster-conference-starting");
  return poster;
}

// The timeline is borrowed. It is NULL before resources are applied, without an animation
// resource, and after disposal.
ClutterTimeline *zunaui_poster_conference_starting_get_timeline(
    ZunauiPosterConferenceStarting *poster) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER_CONFERENCE_STARTING(poster), nullptr);
  return poster->timeline;
}
