// The dialog is the button's first child, so it is painted and picked below the button's own
// pieces; the level images are raised over the background once both exist.

#include "zunaui-volume-button.h"

#include <cmath>

#include "zunaui-volume-dialog.h"

namespace {

// Keeps a volume, a mute flag and a pop-up dialog in step, and draws the result as one visible
// image out of a grid of level and look. Volume changes come back from the dialog through
// on_dialog_value_changed, which updates the stored volume, lifts the mute when needed and
// redraws. Clicks and property writes change the mute flag first and move the dialog's slider
// second, since that callback decides by the flag. Enter and leave events of button and dialog
// share one pair of handlers, and a short timer bridges the gap between them. The images exist
// only after resources are applied, so drawing and layout check for them first.
enum { PROP_0, PROP_VOLUME_VALUE, PROP_VOLUME_MUTED, N_PROPS };
GParamSpec *props[N_PROPS];

constexpr guint kEnabled = ZUNAUI_PRESENTATION_SOURCE_STATE_NORMAL;
constexpr guint kHot = ZUNAUI_PRESENTATION_SOURCE_STATE_HOT;
constexpr guint kPressed = ZUNAUI_PRESENTATION_SOURCE_STATE_PRESSED;
// The grace time covers the pointer's way from button to dialog: leave clears dialog_shown and
// starts the timer, an enter within 30 ms sets it again, and the timer then finds nothing to hide.
constexpr guint kSlideMs = 250, kHideGraceMs = 30;

// The symbol's look: a pressed button keeps its pressed look after the pointer has left.
guint drawing_state(guint state) {
  // The result is the second index into the image grid: 0 disabled, 1 plain, 2 hot, 3 pressed.
  // Without the enabled bit the other bits do not count.
  if (!(state & kEnabled))
    return 0;
  // Tested before hot, so a button that is both pressed and hot gives 3.
  if (state & kPressed)
    return 3;
  return (state & kHot) ? 2 : 1;
}

}  // namespace

typedef struct {
  // First index is the volume level, second the look from drawing_state. The grid is filled in one
  // go, so a null image[0][0] means that no image exists yet.
  ClutterActor *image[ZUNAUI_VOLUME_STATES][ZUNAUI_IMAGE_STATES];
  ClutterActor *dialog;
  // The volume to return to after a mute. While muted it keeps its value although the dialog's
  // slider stands at 0.
  gdouble volume_value;
  gboolean muted;
  // Set while a property write is applied: the dialog's resulting change stays silent.
  gboolean setting;
  // Source id of the pending hide timer, 0 when none is pending.
  guint hide_timeout;
  // Whether the dialog is wanted, not whether it is visible: it is already FALSE while the dialog
  // slides away.
  gboolean dialog_shown;
  // The full height, measured in init before the dialog is collapsed; the slide uses it as its
  // target.
  gfloat dialog_height;
} ZunauiVolumeButtonPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiVolumeButton, zunaui_volume_button, ZUNAUI_TYPE_BUTTON)

static ZunauiVolumeButtonPrivate *volume_priv(ZunauiVolumeButton *button) {
  return static_cast<ZunauiVolumeButtonPrivate *>(
      zunaui_volume_button_get_instance_private(button));
}

// Runs the state_changed method again with the states the button already has, so the symbol is
// redrawn after a volume or mute change.
static void refresh_state(ZunauiVolumeButton *button) {
  auto *base = ZUNAUI_BUTTON(button);
  ZUNAUI_BUTTON_GET_CLASS(base)->state_changed(base, zunaui_button_get_previous_state(base),
                                               zunaui_button_get_state(base));
}

static guint current_level(ZunauiVolumeButtonPrivate *priv) {
  if (priv->muted)
    return 0;
  gdouble volume = zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(priv->dialog));
  return static_cast<guint>(std::ceil(volume * 4));
}

static void on_dialog_value_changed(ZunauiVolumeDialog *, gdouble value, gpointer data) {
  auto *button = ZUNAUI_VOLUME_BUTTON(data);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  // Moving the slider above 0 while muted lifts the mute.
  if (priv->muted && value > 0) {
    priv->muted = FALSE;
    if (!priv->setting)
      g_object_notify_by_pspec(G_OBJECT(button), props[PROP_VOLUME_MUTED]);
  }
  // Muting drives the slider to 0 and so ends up here too. Skipping the store then keeps the old
  // volume: from 0.6, a mute reports 0, volume_value stays 0.6, and unmuting goes back to it.
  if (!priv->muted) {
    priv->volume_value = value;
    if (!priv->setting)
      g_object_notify_by_pspec(G_OBJECT(button), props[PROP_VOLUME_VALUE]);
  }
  refresh_state(button);
}

static void on_hide_completed(ClutterTimeline *timeline, gpointer data) {
  auto *button = ZUNAUI_VOLUME_BUTTON(data);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  // A one-shot handler: clutter_actor_animate reuses a running animation of the same actor, so a
  // handler left connected could fire at the end of a later slide.
  g_signal_handlers_disconnect_by_func(timeline, reinterpret_cast<gpointer>(on_hide_completed),
                                       data);
  // The pointer may have come back while the dialog slid away: it stays then.
  if (!priv->dialog_shown)
    clutter_actor_hide(priv->dialog);
}

static gboolean on_hide_timeout(gpointer data) {
  auto *button = ZUNAUI_VOLUME_BUTTON(data);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  // The source ends with this call, so its id must be forgotten, or dispose would remove a source
  // that no longer exists and leave would not start a new timer.
  priv->hide_timeout = 0;
  if (clutter_actor_is_visible(priv->dialog) && !priv->dialog_shown) {
    // The values travel as varargs, so y and height must be written as floating-point numbers; an
    // integer 0 would be read wrongly.
    ClutterAnimation *animation =
        clutter_actor_animate(priv->dialog, CLUTTER_EASE_IN_OUT_CUBIC, kSlideMs, "opacity", 0,
                              "y", 0.0f, "height", 0.0f, nullptr);
    g_signal_connect(clutter_animation_get_timeline(animation), "completed",
                     G_CALLBACK(on_hide_completed), button);
  }
  return G_SOURCE_REMOVE;
}

static gboolean zunaui_volume_button_enter(ClutterActor *actor, ClutterCrossingEvent *event) {
  auto *button = ZUNAUI_VOLUME_BUTTON(actor);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  // A pending hide timer is not cancelled here; it sees dialog_shown set and leaves the dialog
  // alone.
  if (zunaui_button_is_enabled(ZUNAUI_BUTTON(button)) && !priv->dialog_shown) {
    clutter_actor_set_width(priv->dialog, clutter_actor_get_width(actor));
    clutter_actor_show(priv->dialog);
    // y and height move together, so the lower edge stays on the button's top edge: for a height
    // of 130 the dialog is at y -65 with height 65 halfway.
    clutter_actor_animate(priv->dialog, CLUTTER_EASE_IN_OUT_CUBIC, kSlideMs, "opacity", 255, "y",
                          -priv->dialog_height, "height", priv->dialog_height, nullptr);
    priv->dialog_shown = TRUE;
  }
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class);
  // Clutter's class slots for events may be empty, hence the test before chaining up.
  return parent->enter_event ? parent->enter_event(actor, event) : FALSE;
}

static gboolean zunaui_volume_button_leave(ClutterActor *actor, ClutterCrossingEvent *event) {
  auto *button = ZUNAUI_VOLUME_BUTTON(actor);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  priv->dialog_shown = FALSE;
  // One timer at a time: another leave during the grace period uses the one already running.
  if (!priv->hide_timeout)
    priv->hide_timeout = g_timeout_add(kHideGraceMs, on_hide_timeout, button);
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class);
  return parent->leave_event ? parent->leave_event(actor, event) : FALSE;
}

// Handled as if the pointer had entered the button itself, so moving from the button onto the
// dialog keeps it open.
static gboolean on_dialog_enter(ClutterActor *, ClutterEvent *event, gpointer data) {
  return zunaui_volume_button_enter(CLUTTER_ACTOR(data),
                                    reinterpret_cast<ClutterCrossingEvent *>(event));
}

static gboolean on_dialog_leave(ClutterActor *, ClutterEvent *event, gpointer data) {
  return zunaui_volume_button_leave(CLUTTER_ACTOR(data),
                                    reinterpret_cast<ClutterCrossingEvent *>(event));
}

static gboolean zunaui_volume_button_release(ClutterActor *actor, ClutterButtonEvent *event) {
  auto *button = ZUNAUI_VOLUME_BUTTON(actor);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  auto *any = reinterpret_cast<ClutterEvent *>(event);
  // Releases on the dialog bubble up to the button as their parent. Comparing the source keeps a
  // release on the slider from toggling the mute.
  if (clutter_event_get_button(any) == 1 && clutter_event_get_source(any) == actor &&
      zunaui_button_is_enabled(ZUNAUI_BUTTON(button))) {
    // The flag must flip before the slider moves. If the slider went to 0 first,
    // on_dialog_value_changed would store 0 and the volume to return to would be lost.
    priv->muted = !priv->muted;
    zunaui_volume_dialog_set_volume(ZUNAUI_VOLUME_DIALOG(priv->dialog),
                                    priv->muted ? 0.0 : priv->volume_value);
    // No property write took place, so the change has to be announced by hand.
    g_object_notify_by_pspec(G_OBJECT(button), props[PROP_VOLUME_MUTED]);
    refresh_state(button);
  }
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class);
  return parent->button_release_event ? parent->button_release_event(actor, event) : FALSE;
}

static void zunaui_volume_button_set_property(GObject *object, guint id, const GValue *value,
                                              GParamSpec *pspec) {
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(object));
  auto *dialog = ZUNAUI_VOLUME_DIALOG(priv->dialog);
  switch (id) {
    case PROP_VOLUME_VALUE:
      priv->setting = TRUE;
      // A volume set while muted is just remembered and takes effect on unmuting. Otherwise it
      // goes through the dialog, whose signal stores it in volume_value.
      if (priv->muted)
        priv->volume_value = g_value_get_double(value);
      else
        g_object_set_property(G_OBJECT(dialog), "volume-value", value);
      priv->setting = FALSE;
      break;
    case PROP_VOLUME_MUTED:
      priv->muted = g_value_get_boolean(value);
      // GObject itself notifies the property being written. With this flag set, the slider's move
      // does not also announce volume-value.
      priv->setting = TRUE;
      zunaui_volume_dialog_set_volume(dialog, priv->muted ? 0.0 : priv->volume_value);
      priv->setting = FALSE;
      refresh_state(ZUNAUI_VOLUME_BUTTON(object));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      return;
  }
  clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
}

static void zunaui_volume_button_get_property(GObject *object, guint id, GValue *value,
                                              GParamSpec *pspec) {
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(object));
  switch (id) {
    case PROP_VOLUME_VALUE:
      g_value_set_double(value, priv->volume_value);
      break;
    case PROP_VOLUME_MUTED:
      g_value_set_boolean(value, priv->muted);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_volume_button_dispose(GObject *object) {
  auto *button = ZUNAUI_VOLUME_BUTTON(object);
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  // The timer holds a plain pointer to the button and must not outlive it.
  if (priv->hide_timeout)
    g_source_remove(priv->hide_timeout);
  priv->hide_timeout = 0;
  for (auto &level : priv->image)
    for (ClutterActor *&image : level) {
      if (image)
        clutter_actor_destroy(image);
      image = nullptr;
    }
  if (priv->dialog) {
    // A slide still running must not call back into a dead button.
    if (ClutterAnimation *animation = clutter_actor_get_animation(priv->dialog))
      g_signal_handlers_disconnect_by_data(clutter_animation_get_timeline(animation), button);
    clutter_actor_destroy(priv->dialog);
    priv->dialog = nullptr;
  }
  G_OBJECT_CLASS(zunaui_volume_button_parent_class)->dispose(object);
}

static void zunaui_volume_button_apply_resources(ZunauiActor *actor,
                                                 ZunauiResourceManager *manager) {
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(actor));
  ClutterActor *self = CLUTTER_ACTOR(actor);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->dialog), manager);
  // Resources can be applied once per button; a second call would stop here.
  g_assert(priv->image[0][0] == NULL);
  for (guint level = 0; level < ZUNAUI_VOLUME_STATES; level++) {
    gchar *name = g_strdup_printf("tb-volume-0%d", level);
    ZunauiImageCollection *coll =
        zunaui_resource_manager_get_image_collection(manager, g_quark_from_string(name));
    g_assert(zunaui_image_collection_count(coll) == ZUNAUI_IMAGE_STATES);
    for (guint s = 0; s < ZUNAUI_IMAGE_STATES; s++) {
      ClutterActor *image = zunaui_image_collection_get_texture(coll, s);
      clutter_actor_set_name(image, name);
      // Hiding an actor before it has a parent also stops Clutter from showing it when it is
      // added.
      clutter_actor_hide(image);
      clutter_actor_add_child(self, image);
      priv->image[level][s] = image;
    }
    g_object_unref(coll);
    g_free(name);
  }
  ZUNAUI_ACTOR_CLASS(zunaui_volume_button_parent_class)->apply_resources(actor, manager);
  for (auto &level : priv->image)
    for (ClutterActor *image : level)
      clutter_actor_set_child_above_sibling(self, image, nullptr);
}

static void zunaui_volume_button_state_changed(ZunauiButton *base, guint old_state,
                                               guint new_state) {
  ZUNAUI_BUTTON_CLASS(zunaui_volume_button_parent_class)->state_changed(base, old_state,
                                                                       new_state);
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(base));
  // Construct-time writes of the mute property already lead here through refresh_state, before
  // there are any images.
  if (!priv->image[0][0])
    return;
  guint level = current_level(priv);
  g_assert(level < ZUNAUI_VOLUME_STATES);
  guint look = drawing_state(new_state);
  // Shows the one image that matches level and look and hides the rest, so no earlier state has to
  // be tracked.
  for (guint l = 0; l < ZUNAUI_VOLUME_STATES; l++)
    for (guint s = 0; s < ZUNAUI_IMAGE_STATES; s++) {
      if (l == level && s == look)
        clutter_actor_show(priv->image[l][s]);
      else
        clutter_actor_hide(priv->image[l][s]);
    }
}

static void zunaui_volume_button_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                          ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class)->allocate(actor, box, flags);
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(actor));
  // The dialog gets its own position and size, which the slide animates, and so can reach beyond
  // the button's box.
  clutter_actor_allocate_preferred_size(priv->dialog, flags);
  if (!priv->image[0][0])
    return;
  gfloat w, h;
  clutter_actor_get_preferred_size(priv->image[0][0], nullptr, nullptr, &w, &h);
  ClutterActorBox symbol;
  // Centred on whole pixels and shared by all images: a 24 by 24 image in a 60 by 40 button gets
  // 18, 8 to 42, 32.
  symbol.x1 = std::floor((box->x2 - box->x1 - w) * 0.5f);
  symbol.y1 = std::floor((box->y2 - box->y1 - h) * 0.5f);
  symbol.x2 = symbol.x1 + w;
  symbol.y2 = symbol.y1 + h;
  for (auto &level : priv->image)
    for (ClutterActor *image : level)
      clutter_actor_allocate(image, &symbol, flags);
}

static void zunaui_volume_button_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                     gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0, image = 0;
  CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class)
      ->get_preferred_width(actor, for_height, &parent_min, &parent_natural);
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(actor));
  if (priv->image[0][0])
    clutter_actor_get_preferred_width(priv->image[0][0], -1, nullptr, &image);
  if (min)
    *min = parent_min;
  // The image adds to the parent's natural width, whereas the height takes the larger of the two:
  // a parent of 20 by 20 and a 24 by 24 image ask for 44 by 24.
  if (natural)
    *natural = parent_natural + image;
}

static void zunaui_volume_button_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                      gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0, image = 0;
  CLUTTER_ACTOR_CLASS(zunaui_volume_button_parent_class)
      ->get_preferred_height(actor, for_width, &parent_min, &parent_natural);
  ZunauiVolumeButtonPrivate *priv = volume_priv(ZUNAUI_VOLUME_BUTTON(actor));
  if (priv->image[0][0])
    clutter_actor_get_preferred_height(priv->image[0][0], -1, nullptr, &image);
  if (min)
    *min = parent_min;
  if (natural)
    *natural = MAX(parent_natural, image);
}

static void zunaui_volume_button_class_init(ZunauiVolumeButtonClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_volume_button_set_property;
  object_class->get_property = zunaui_volume_button_get_property;
  object_class->dispose = zunaui_volume_button_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_volume_button_allocate;
  actor_class->get_preferred_width = zunaui_volume_button_get_preferred_width;
  actor_class->get_preferred_height = zunaui_volume_button_get_preferred_height;
  actor_class->enter_event = zunaui_volume_button_enter;
  actor_class->leave_event = zunaui_volume_button_leave;
  actor_class->button_release_event = zunaui_volume_button_release;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_volume_button_apply_resources;
  ZUNAUI_BUTTON_CLASS(klass)->state_changed = zunaui_volume_button_state_changed;

  // As construct properties both are written during creation, right after init, so the dialog must
  // exist by then.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                        G_PARAM_STATIC_STRINGS);
  props[PROP_VOLUME_VALUE] = g_param_spec_double("volume-value", "Volume value", "Volume value",
                                                 0.0, 1.0, 0.5, flags);
  props[PROP_VOLUME_MUTED] =
      g_param_spec_boolean("volume-muted", "Volume muted", "Volume muted", FALSE, flags);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_volume_button_init(ZunauiVolumeButton *button) {
  ZunauiVolumeButtonPrivate *priv = volume_priv(button);
  priv->dialog = zunaui_volume_dialog_new();
  clutter_actor_hide(priv->dialog);
  clutter_actor_add_child(CLUTTER_ACTOR(button), priv->dialog);
  // Must come before the height is set to 0 below, as a fixed height would then be returned
  // instead of the natural one.
  clutter_actor_get_preferred_height(priv->dialog, -1, nullptr, &priv->dialog_height);
  // Starts collapsed and transparent, the state the first slide opens from. It must be reactive to
  // get the enter and leave events that keep it open.
  g_object_set(priv->dialog, "name", "volume-button-dialog", "reactive", TRUE, "width", 0.0f,
               "height", 0.0f, "opacity", 0, nullptr);
  g_signal_connect(priv->dialog, "value-changed", G_CALLBACK(on_dialog_value_changed), button);
  g_signal_connect(priv->dialog, "enter-event", G_CALLBACK(on_dialog_enter), button);
  g_signal_connect(priv->dialog, "leave-event", G_CALLBACK(on_dialog_leave), button);
  // Starts from the dialog's own volume, so both agree before any value-changed signal has
  // arrived.
  priv->volume_value = zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(priv->dialog));
}

ClutterActor *zunaui_volume_button_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_VOLUME_BUTTON, "background-resource",
                                    g_quark_from_static_string("tb-blue-center"), nullptr));
}
