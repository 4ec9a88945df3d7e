// The picture is a plain actor showing a ClutterContent (the video sink's, once attached) so
// that its preferred size is the frame size. Border rectangles are paint nodes drawn before
// the children; the children paint as reflection, picture, feed info bar, back side.

#include "zunaui-video-element.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-feed-infobar.h"
#include "zunaui-layout-manager.h"

namespace {

// GObject reserves property id 0, so real ids start at 1. The same ids index props, and N_PROPS
// sizes that array.
enum {
  PROP_0,
  PROP_ORIGIN,
  PROP_TEXTURE,
  PROP_DROP_SHADOW,
  PROP_REFLECTION,
  PROP_REFLECTION_SIZE,
  PROP_REFLECTION_SPACING,
  PROP_BORDER_SIZE,
  PROP_FEED_INFOBAR,
  PROP_FEED_INFOBAR_FADE,
  PROP_FEED_FLIPABLE,
  PROP_OFFSET_X,
  PROP_OFFSET_Y,
  PROP_DISPLAY_NAME,
  PROP_WEIGHT,
  N_PROPS
};
GParamSpec *props[N_PROPS];

// Indexes into signals. class_init fills the array, so it holds usable ids once the class has been
// set up.
enum { SIGNAL_SIZE_CHANGE, SIGNAL_HIGHER, SIGNAL_LOWER, SIGNAL_WEIGHT_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

constexpr guint kShadowSize = 7;
// Milliseconds. A flip plays two steps of 500, about 1000 in all. Flipping back waits 100 before
// its first step, which makes about 1100. The info bar stays opaque for 1000 and then fades over
// 500.
constexpr guint kFlipMs = 500, kFlipBackDelayMs = 100, kFadeMs = 500, kFadeDelayMs = 1000;
constexpr gfloat kMotionSlack = 3;
// kBackMargin is the total taken from each dimension, not the margin per side: the centred back
// side keeps 40 free on each edge.
constexpr gfloat kBackMargin = 80, kBackTextTop = 30, kBackCloseMargin = 30;
constexpr guint8 kReflectionOpacity = 128, kFlippedOpacity = 128;
constexpr ClutterColor kBorderColor = {255, 255, 255, 128};
const char kDefaultName[] = "Unknown name";

// The states run in a ring: front, flipping, back, flipping back, front. flip() and flip_back()
// enter the two moving states and flip_step_done() enters the two resting ones. FLIP_FRONT is 0,
// so the zeroed private data starts there.
enum FlipState { FLIP_FRONT, FLIP_FLIPPING, FLIP_BACK, FLIP_FLIPPING_BACK };

}  // namespace

// State shared by the layout, fade, flip and text code. The actor pointers are children of the
// element, or of its back side, and dispose clears them, while content and fade_timeline are
// references held here. The strings are owned copies, never NULL between init and finalize, which
// lets update_back_text print them unchecked.
typedef struct {
  guint origin;
  ClutterActor *picture;  // shows the content; the "texture"
  ClutterContent *content;
  // 0 while no handler is connected, either because there is no content or because its type has no
  // size-change signal.
  gulong content_size_handler;
  // Whole pixels as last reported by the content, 0 x 0 without one. Only update_frame_size writes
  // them, which is how it can tell whether a size is new.
  guint frame_width, frame_height;
  gfloat offset_x, offset_y;
  gfloat weight;
  ClutterActor *reflection;  // a clone of the picture, or NULL
  // A fraction of the element's height, not of the picture's.
  gfloat reflection_size;
  guint reflection_spacing;
  gfloat border_size;
  gboolean drop_shadow;
  gboolean feed_infobar;
  gboolean fade;
  gboolean flipable;
  ClutterActor *infobar;
  ClutterTimeline *fade_timeline;
  // The last accepted pointer position in the element's own coordinates, the same space as the
  // info bar's allocation. Movements too small to count do not update it.
  gfloat pointer_x, pointer_y;
  ClutterActor *back;
  // This and back_close are children of back and are destroyed with it, so dispose only clears the
  // two pointers.
  ClutterActor *back_text;
  ClutterActor *back_close;
  gchar *display_name;
  gchar *name, *uri, *codec, *resolution;
  gfloat fps;
  gint bitrate, packets_lost, packets_expected, jitter;
  FlipState flip;
  guint flip_running;  // transitions of the current flip step still playing
  // Where the element sits in its free space, per axis: 0 is the left or top end and 1 the right
  // or bottom. A drag stores values clamped to that range, while set_anchor_fraction stores what
  // it is given.
  gfloat anchor_x, anchor_y;
} ZunauiVideoElementPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiVideoElement, zunaui_video_element, ZUNAUI_TYPE_SHADOW_GROUP)

static ZunauiVideoElementPrivate *element_priv(ZunauiVideoElement *element) {
  return static_cast<ZunauiVideoElementPrivate *>(
      zunaui_video_element_get_instance_private(element));
}

// Rebuilds the whole details text from the stored fields, so each setter that changes one of them
// has to call this afterwards. It needs back_text to exist and the strings to be set, which is why
// init calls it only after creating both.
static void update_back_text(ZunauiVideoElement *element) {
  ZunauiVideoElementPrivate *priv = element_priv(element);
  gchar *text = g_strdup_printf(
      "Remote URI:\t%s\nCodec:\t\t%s\nResolution:\t%s\nFps:\t\t\t%f\nBitrate:\t\t%i\n"
      "Packet loss:\t%i of %i\nJitter:\t\t%i",
      priv->uri, priv->codec, priv->resolution, static_cast<double>(priv->fps), priv->bitrate,
      priv->packets_lost, priv->packets_expected, priv->jitter);
  clutter_text_set_text(CLUTTER_TEXT(priv->back_text), text);
  g_free(text);
}

// ---- Feed info bar fading

static gboolean pointer_grab_active(ClutterActor *actor) {
  ClutterDeviceManager *devices = clutter_device_manager_get_default();
  ClutterInputDevice *pointer =
      devices ? clutter_device_manager_get_core_device(devices, CLUTTER_POINTER_DEVICE) : nullptr;
  (void)actor;
  // Any grab on the core pointer counts, whichever actor holds it, so a drag elsewhere on the
  // stage also keeps the bar visible. Without a device manager or pointer the answer is FALSE.
  return pointer && clutter_input_device_get_grabbed_actor(pointer) != nullptr;
}

// Puts the bar back to fully opaque and begins the wait again. Stopping first matters because
// starting a timeline that is already waiting or playing does nothing, so the old delay would
// simply run on. With fading turned off the bar just stays opaque.
static void restart_fade(ZunauiVideoElement *element) {
  ZunauiVideoElementPrivate *priv = element_priv(element);
  clutter_timeline_stop(priv->fade_timeline);
  clutter_actor_set_opacity(priv->infobar, 255);
  if (priv->fade)
    clutter_timeline_start(priv->fade_timeline);
}

static void on_fade_frame(ClutterTimeline *timeline, gint, gpointer data) {
  auto *element = ZUNAUI_VIDEO_ELEMENT(data);
  // The progress already has the easing applied. Halfway through, at 250 of 500 ms, the sine
  // ease-out gives about 0.707, so the opacity is 255 * 0.293, rounded to 75. At the end it is 0,
  // and the bar stays invisible until restart_fade runs again.
  gdouble progress = clutter_timeline_get_progress(timeline);
  clutter_actor_set_opacity(element_priv(element)->infobar,
                            static_cast<guint8>(std::lround(255 * (1 - progress))));
}

// The bar stays while the pointer rests on it or something holds the pointer.
static void on_fade_started(ClutterTimeline *, gpointer data) {
  // The timeline has a delay, so "started" arrives when the wait is over and not inside
  // clutter_timeline_start. That is why restarting from here is no endless recursion: it buys
  // another 1000 ms, after which the same test runs again. With a delay of 0 the restart would
  // emit "started" at once and recurse.
  auto *element = ZUNAUI_VIDEO_ELEMENT(data);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  ClutterActorBox bar;
  clutter_actor_get_allocation_box(priv->infobar, &bar);
  // The right and bottom edges are exclusive. The initial position of -G_MAXFLOAT lies outside
  // every bar, so an element the pointer has never visited fades normally.
  gboolean resting = priv->pointer_x >= bar.x1 && priv->pointer_x < bar.x2 &&
                     priv->pointer_y >= bar.y1 && priv->pointer_y < bar.y2;
  if (resting || pointer_grab_active(CLUTTER_ACTOR(element)))
    restart_fade(element);
}

// ---- Flipping

static void flip_step_done(ZunauiVideoElement *element);

static void on_flip_transition_stopped(ClutterTransition *, gboolean finished, gpointer data) {
  auto *element = ZUNAUI_VIDEO_ELEMENT(data);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  // dispose zeroes the counter before it removes transitions, and the removal can still report
  // them as stopped. Without this test the unsigned counter would wrap from 0 to a huge value.
  if (priv->flip_running == 0)
    return;
  // The transitions of a step run in parallel and only the last one to stop moves the flip on.
  // With four running, the first three just count down 3, 2, 1. A last transition that was cut
  // short does not begin the next step.
  if (--priv->flip_running == 0 && finished)
    flip_step_done(element);
}

// Starts one property transition and counts it as part of the current flip step. All transitions
// of a step must be started in the same go, because the step ends as soon as flip_running returns
// to 0.
static void animate(ZunauiVideoElement *element, ClutterActor *actor, const char *name,
                    const char *property, GType type, gdouble from, gdouble to,
                    ClutterAnimationMode mode, guint delay) {
  ClutterTransition *t = clutter_property_transition_new(property);
  // The value type has to match both the property and the C argument passed through the variable
  // argument list: opacity is an unsigned integer and rotation angles are doubles. A wrong cast
  // here would be read as garbage.
  if (type == G_TYPE_UINT) {
    clutter_transition_set_from(t, G_TYPE_UINT, static_cast<guint>(from));
    clutter_transition_set_to(t, G_TYPE_UINT, static_cast<guint>(to));
  } else {
    clutter_transition_set_from(t, G_TYPE_DOUBLE, from);
    clutter_transition_set_to(t, G_TYPE_DOUBLE, to);
  }
  ClutterTimeline *timeline = CLUTTER_TIMELINE(t);
  clutter_timeline_set_duration(timeline, kFlipMs);
  clutter_timeline_set_delay(timeline, delay);
  clutter_timeline_set_progress_mode(timeline, mode);
  clutter_transition_set_remove_on_complete(t, TRUE);
  // Counted before the transition is added, since adding it starts it and its stop handler
  // decrements the same counter.
  element_priv(element)->flip_running++;
  // Tied to the element's lifetime, so a transition that outlives the element cannot call back
  // with a dead pointer.
  g_signal_connect_object(t, "stopped", G_CALLBACK(on_flip_transition_stopped), element,
                          static_cast<GConnectFlags>(0));
  // An actor refuses a second transition under a name still in use, and the previous step's
  // transition may still be registered when the next step begins. The names therefore differ from
  // step to step.
  clutter_actor_add_transition(actor, name, t);
  // The actor keeps its own reference while the transition plays, so the one from the constructor
  // is dropped here.
  g_object_unref(t);
}

// Runs when every transition of a step has finished and picks what comes next from the flip state
// and the picture's angle. No step number is stored: the angle left by the finished step tells
// which one it was, so the end angles used in animate calls and the tests here must agree.
static void flip_step_done(ZunauiVideoElement *element) {
  ZunauiVideoElementPrivate *priv = element_priv(element);
  if (priv->flip == FLIP_FLIPPING) {
    // The first step ends at 90 degrees, which is below 180, so the second step starts. That one
    // ends at 180, and the next call lands in the other branch and settles on FLIP_BACK.
    if (clutter_actor_get_rotation_angle(priv->picture, CLUTTER_Y_AXIS) < 180) {
      // Second step: the picture turns on while the back side comes round.
      animate(element, priv->picture, "flip-2-opacity", "opacity", G_TYPE_UINT, 255,
              kFlippedOpacity, CLUTTER_LINEAR, 0);
      animate(element, priv->back, "flip-2-opacity", "opacity", G_TYPE_UINT, 0, 255,
              CLUTTER_LINEAR, 0);
      // At 90 degrees the picture is edge-on and so invisible, which hides the change of steps.
      // The first step accelerates and this one slows down, so the two read as one turn.
      animate(element, priv->picture, "flip-2-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 90,
              180, CLUTTER_EASE_OUT_SINE, 0);
      // The back side goes from edge-on at 270 to 360, which looks the same as 0 but keeps the
      // turn in the picture's direction. It rests at 360, and flip_back starts from that value.
      animate(element, priv->back, "flip-2-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 270, 360,
              CLUTTER_EASE_OUT_SINE, 0);
    } else {
      priv->flip = FLIP_BACK;
    }
  } else if (priv->flip == FLIP_FLIPPING_BACK) {
    // Flipping back passes here twice: at 90 degrees the picture still has to turn to 0, and at 0
    // the flip is over.
    if (clutter_actor_get_rotation_angle(priv->picture, CLUTTER_Y_AXIS) > 0) {
      animate(element, priv->picture, "flip-back-2-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 90, 0,
              CLUTTER_EASE_OUT_SINE, 0);
    } else {
      priv->flip = FLIP_FRONT;
      clutter_actor_set_opacity(priv->back, 0);
      clutter_actor_set_opacity(priv->picture, 255);
      // flip() hid the bar without touching the feed-infobar setting, so the setting decides
      // whether it returns. A change made during the flip takes effect here too.
      if (priv->feed_infobar)
        clutter_actor_show(priv->infobar);
    }
  }
}

static void on_info_action(ZunauiFeedInfobar *, gpointer data) {
  zunaui_video_element_flip(ZUNAUI_VIDEO_ELEMENT(data));
}

static gboolean on_back_close(ClutterActor *, ClutterEvent *, gpointer data) {
  zunaui_video_element_flip_back(ZUNAUI_VIDEO_ELEMENT(data));
  return TRUE;
}

// ---- Frame size

static void on_content_size_change(gpointer, gint, gint, gpointer data) {
  // The numbers in the signal are ignored. The content is asked again, so this path and
  // set_content share the same comparison and notifications.
  zunaui_video_element_update_frame_size(ZUNAUI_VIDEO_ELEMENT(data));
}

// Drops the held content and its handler. The handler carries a bare element pointer, so it must
// be disconnected while the content is still alive and before the element goes away. A second call
// finds no content and returns.
static void forget_content(ZunauiVideoElementPrivate *priv) {
  if (!priv->content)
    return;
  if (priv->content_size_handler)
    g_signal_handler_disconnect(priv->content, priv->content_size_handler);
  priv->content_size_handler = 0;
  g_clear_object(&priv->content);
}

// ---- Reflection

static void set_reflection(ZunauiVideoElement *element, gboolean on) {
  ZunauiVideoElementPrivate *priv = element_priv(element);
  // Creates or destroys the clone only on a real change, so repeated calls with the same value
  // merely queue a layout.
  if (on && !priv->reflection) {
    priv->reflection = clutter_clone_new(priv->picture);
    clutter_actor_set_name(priv->reflection, "reflection");
    clutter_actor_set_opacity(priv->reflection, kReflectionOpacity);
    // Upside down about its own middle.
    clutter_actor_set_pivot_point(priv->reflection, 0.5f, 0.5f);
    // A vertical scale of -1 about the middle mirrors the clone inside its own box, so its top
    // edge shows the bottom of the picture.
    clutter_actor_set_scale(priv->reflection, 1.0, -1.0);
    clutter_actor_insert_child_below(CLUTTER_ACTOR(element), priv->reflection, priv->picture);
  } else if (!on && priv->reflection) {
    clutter_actor_destroy(priv->reflection);
    priv->reflection = nullptr;
  }
  clutter_actor_queue_relayout(CLUTTER_ACTOR(element));
}

// ---- Class

static void zunaui_video_element_set_property(GObject *object, guint id, const GValue *value,
                                              GParamSpec *pspec) {
  auto *element = ZUNAUI_VIDEO_ELEMENT(object);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  switch (id) {
    case PROP_ORIGIN:
      priv->origin = g_value_get_uint(value);
      break;
    case PROP_DROP_SHADOW:
      priv->drop_shadow = g_value_get_boolean(value);
      // The shadow itself belongs to the parent class, and size 0 turns it off. The value goes
      // through a variable argument list, hence the unsigned 0u beside a guint constant.
      g_object_set(object, "shadow-size", priv->drop_shadow ? kShadowSize : 0u, nullptr);
      break;
    case PROP_REFLECTION:
      set_reflection(element, g_value_get_boolean(value));
      break;
    case PROP_REFLECTION_SIZE:
      priv->reflection_size = g_value_get_float(value);
      // Setting a size switches the reflection on even if it was off, and so does setting the
      // spacing. To set either and have no reflection, set "reflection" to FALSE afterwards.
      set_reflection(element, TRUE);
      break;
    case PROP_REFLECTION_SPACING:
      priv->reflection_spacing = g_value_get_uint(value);
      set_reflection(element, TRUE);
      break;
    case PROP_BORDER_SIZE:
      priv->border_size = g_value_get_float(value);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(element));
      break;
    case PROP_FEED_INFOBAR:
      priv->feed_infobar = g_value_get_boolean(value);
      // The bar belongs to the front. During a flip or on the back only the setting is stored, and
      // flip_step_done shows the bar when the front returns.
      if (priv->feed_infobar && priv->flip == FLIP_FRONT)
        clutter_actor_show(priv->infobar);
      else
        clutter_actor_hide(priv->infobar);
      break;
    case PROP_FEED_INFOBAR_FADE:
      priv->fade = g_value_get_boolean(value);
      restart_fade(element);
      break;
    case PROP_FEED_FLIPABLE:
      priv->flipable = g_value_get_boolean(value);
      zunaui_feed_infobar_set_info_visible(ZUNAUI_FEED_INFOBAR(priv->infobar), priv->flipable);
      break;
    case PROP_OFFSET_X:
      priv->offset_x = g_value_get_float(value);
      clutter_actor_queue_redraw(CLUTTER_ACTOR(element));
      break;
    case PROP_OFFSET_Y:
      priv->offset_y = g_value_get_float(value);
      clutter_actor_queue_redraw(CLUTTER_ACTOR(element));
      break;
    case PROP_DISPLAY_NAME:
      zunaui_video_element_set_display_name(element, g_value_get_string(value));
      break;
    case PROP_WEIGHT:
      priv->weight = g_value_get_float(value);
      // Emitted on every set, even when the value is unchanged, so a handler must not set the
      // weight again unconditionally.
      g_signal_emit(element, signals[SIGNAL_WEIGHT_CHANGED], 0, priv->weight);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_video_element_get_property(GObject *object, guint id, GValue *value,
                                              GParamSpec *pspec) {
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(object));
  switch (id) {
    case PROP_ORIGIN:
      g_value_set_uint(value, priv->origin);
      break;
    case PROP_TEXTURE:
      g_value_set_object(value, priv->picture);
      break;
    case PROP_DROP_SHADOW: {
      guint shadow = 0;
      // Asks the parent's property instead of the stored flag, so a shadow size set directly is
      // reported as well.
      g_object_get(object, "shadow-size", &shadow, nullptr);
      g_value_set_boolean(value, shadow != 0);
      break;
    }
    case PROP_REFLECTION:
      g_value_set_boolean(value, priv->reflection != nullptr);
      break;
    case PROP_REFLECTION_SIZE:
      g_value_set_float(value, priv->reflection_size);
      break;
    case PROP_REFLECTION_SPACING:
      g_value_set_uint(value, priv->reflection_spacing);
      break;
    case PROP_BORDER_SIZE:
      g_value_set_float(value, priv->border_size);
      break;
    case PROP_FEED_INFOBAR:
      g_value_set_boolean(value, priv->feed_infobar);
      break;
    case PROP_FEED_INFOBAR_FADE:
      g_value_set_boolean(value, priv->fade);
      break;
    case PROP_FEED_FLIPABLE:
      g_value_set_boolean(value, priv->flipable);
      break;
    case PROP_OFFSET_X:
      g_value_set_float(value, priv->offset_x);
      break;
    case PROP_OFFSET_Y:
      g_value_set_float(value, priv->offset_y);
      break;
    case PROP_DISPLAY_NAME:
      g_value_set_string(value, priv->display_name);
      break;
    case PROP_WEIGHT:
      g_value_set_float(value, priv->weight);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Can run more than once, so each resource is tested and cleared. Callbacks go first: the content
// handler and the timeline hold bare element pointers and must be silent before the children they
// touch are destroyed.
static void zunaui_video_element_dispose(GObject *object) {
  auto *element = ZUNAUI_VIDEO_ELEMENT(object);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  forget_content(priv);
  if (priv->fade_timeline) {
    clutter_timeline_stop(priv->fade_timeline);
    g_clear_object(&priv->fade_timeline);
  }
  // Makes on_flip_transition_stopped ignore the stops caused by the removals below, so no flip
  // step starts on a dying element.
  priv->flip_running = 0;
  // The reflection comes before the picture because it is a clone of it.
  for (ClutterActor **child : {&priv->reflection, &priv->picture, &priv->infobar, &priv->back}) {
    if (*child) {
      clutter_actor_remove_all_transitions(*child);
      clutter_actor_destroy(*child);
    }
    *child = nullptr;
  }
  priv->back_text = priv->back_close = nullptr;
  G_OBJECT_CLASS(zunaui_video_element_parent_class)->dispose(object);
}

// The strings are freed here and not in dispose, so they remain valid while dispose runs.
static void zunaui_video_element_finalize(GObject *object) {
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(object));
  for (gchar *text : {priv->display_name, priv->name, priv->uri, priv->codec, priv->resolution})
    g_free(text);
  G_OBJECT_CLASS(zunaui_video_element_parent_class)->finalize(object);
}

static void zunaui_video_element_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                          ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_video_element_parent_class)->allocate(actor, box, flags);
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(actor));
  // W and H include the border. With W = 100 and b = 4 the picture spans 4 to 96. If the element
  // is narrower than its two borders, say W = 6, MAX gives 4 to 4: an empty box instead of a
  // negative width.
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1, b = priv->border_size;
  // The picture turns about its own centre (its pivot), which is the element's centre.
  ClutterActorBox picture = {b, b, MAX(b, W - b), MAX(b, H - b)};
  clutter_actor_allocate(priv->picture, &picture, flags);
  if (priv->reflection) {
    // The reflection lies below the element's own box and is not part of its size. With no border,
    // H = 100, spacing 4 and size 0.5 it runs from y = 104 to 154.
    gfloat top = picture.y2 + priv->reflection_spacing;
    ClutterActorBox r = {picture.x1, top, picture.x2, top + priv->reflection_size * H};
    clutter_actor_allocate(priv->reflection, &r, flags);
  }
  gfloat bar_h = 0;
  // The bar takes the full width, the height it asks for at that width, and sits on the bottom
  // edge over the picture.
  clutter_actor_get_preferred_height(priv->infobar, W, nullptr, &bar_h);
  ClutterActorBox bar = {0, H - bar_h, W, H};
  clutter_actor_allocate(priv->infobar, &bar, flags);
  // For a 320 x 240 element the back side is 240 x 160, placed from (40, 40) to (280, 200). An
  // element of 80 or less in one direction gets an empty back side there.
  const gfloat bw = MAX(0.0f, W - kBackMargin), bh = MAX(0.0f, H - kBackMargin);
  ClutterActorBox back = {(W - bw) / 2, (H - bh) / 2, (W + bw) / 2, (H + bh) / 2};
  clutter_actor_allocate(priv->back, &back, flags);
  // The clip is in the back side's own coordinates, hence the origin 0, 0 and not the box's
  // position.
  clutter_actor_set_clip(priv->back, 0, 0, bw, bh);
  ClutterActorBox everything = {0, 0, bw, bh};
  // The white sheet is far larger than any element; the clip cuts it.
  if (ClutterActor *sheet = clutter_actor_get_first_child(priv->back)) {
    ClutterActorBox s = {0, 0, 10000, 10000};
    clutter_actor_allocate(sheet, &s, flags);
  }
  zunaui_actor_allocate_preferred_aligned(priv->back_text, &everything, flags,
                                          ZUNAUI_ALIGNMENT_CENTER, ZUNAUI_ALIGNMENT_NEAR, FALSE);
  // The helper centres the text at the top edge. Its result is read back, moved down by 30 with
  // the size kept, and allocated again.
  ClutterActorBox t;
  clutter_actor_get_allocation_box(priv->back_text, &t);
  t.y1 += kBackTextTop;
  t.y2 += kBackTextTop;
  clutter_actor_allocate(priv->back_text, &t, flags);
  gfloat cw = 0, ch = 0;
  clutter_actor_get_preferred_size(priv->back_close, nullptr, nullptr, &cw, &ch);
  // Right-aligned, 30 in from the top and right edges. With bw = 240 and a button 20 wide it spans
  // x from 190 to 210.
  ClutterActorBox c = {bw - kBackCloseMargin - cw, kBackCloseMargin, bw - kBackCloseMargin,
                       kBackCloseMargin + ch};
  clutter_actor_allocate(priv->back_close, &c, flags);
}

// The border lies under the children, as four rectangles that neither gap nor overlap.
static void zunaui_video_element_paint_node(ClutterActor *actor, ClutterPaintNode *root) {
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(actor));
  const gfloat b = priv->border_size;
  if (b <= 0)
    return;
  gfloat W = 0, H = 0;
  clutter_actor_get_size(actor, &W, &H);
  ClutterColor color = kBorderColor;
  // A colour node does not take on the actor's opacity, so it is multiplied in here. At a paint
  // opacity of 128 the border's alpha becomes 128 * 128 / 255, which truncates to 64.
  color.alpha = static_cast<guint8>(color.alpha * clutter_actor_get_paint_opacity(actor) / 255);
  // Each side owns one corner. For 100 x 80 with b = 4 they are top (4, 0)-(100, 4), right (96,
  // 4)-(100, 80), bottom (0, 76)-(96, 80) and left (0, 0)-(4, 76). The colour is translucent, so
  // overlapping corners would show as brighter squares.
  const ClutterActorBox sides[] = {
      {b, 0, W, b}, {W - b, b, W, H}, {0, H - b, W - b, H}, {0, 0, b, H - b}};
  for (const ClutterActorBox &side : sides) {
    ClutterPaintNode *node = clutter_color_node_new(&color);
    clutter_paint_node_set_name(node, "border");
    clutter_paint_node_add_rectangle(node, &side);
    clutter_paint_node_add_child(root, node);
    // The root holds its own reference after add_child, so the local one is released.
    clutter_paint_node_unref(node);
  }
}

static void zunaui_video_element_apply_transform(ClutterActor *actor, CoglMatrix *matrix) {
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(actor));
  // Applied ahead of the parent class's transform, so the offset is measured along the parent's
  // axes and the element's own scale or rotation does not change it.
  cogl_matrix_translate(matrix, priv->offset_x, priv->offset_y, 0);
  CLUTTER_ACTOR_CLASS(zunaui_video_element_parent_class)->apply_transform(actor, matrix);
}

static gboolean zunaui_video_element_motion(ClutterActor *actor, ClutterMotionEvent *event) {
  gfloat x = 0, y = 0;
  // Event coordinates are relative to the stage, while pointer_moved compares against the bar in
  // element coordinates. If the transform cannot be inverted the event is ignored.
  if (clutter_actor_transform_stage_point(actor, event->x, event->y, &x, &y))
    zunaui_video_element_pointer_moved(ZUNAUI_VIDEO_ELEMENT(actor), x, y);
  // The event is only observed. Returning FALSE lets other handlers still receive it.
  return FALSE;
}

static void zunaui_video_element_apply_resources(ZunauiActor *actor,
                                                 ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_video_element_parent_class)->apply_resources(actor, manager);
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(actor));
  // The info bar and the close button are ZunauiActors held inside this element, so the resource
  // manager is passed on to them by hand.
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->infobar), manager);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->back_close), manager);
}

// The drop keeps the place as a fraction of the free space, so it survives resizing.
static gboolean zunaui_video_element_drag_end(ZunauiActor *actor, gfloat, gfloat, gfloat, gfloat,
                                              ClutterActorBox *) {
  ClutterActor *self = CLUTTER_ACTOR(actor);
  ZunauiVideoElementPrivate *priv = element_priv(ZUNAUI_VIDEO_ELEMENT(actor));
  ClutterActor *parent = clutter_actor_get_parent(self);
  gfloat x, y, w, h, ax, ay, pw = 0, ph = 0;
  clutter_actor_get_position(self, &x, &y);
  clutter_actor_get_size(self, &w, &h);
  clutter_actor_get_anchor_point(self, &ax, &ay);
  if (parent)
    clutter_actor_get_size(parent, &pw, &ph);
  // No free space on an axis leaves that fraction as it was (no division by zero).
  if (pw - w > 0)
    priv->anchor_x = CLAMP((x - ax) / (pw - w), 0.0f, 1.0f);
  if (ph - h > 0)
    priv->anchor_y = CLAMP((y - ay) / (ph - h), 0.0f, 1.0f);
  // The new fractions take effect in the next layout, when allocate_inset reads them.
  clutter_actor_queue_relayout(self);
  return FALSE;
}

static void zunaui_video_element_class_init(ZunauiVideoElementClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  object_class->set_property = zunaui_video_element_set_property;
  object_class->get_property = zunaui_video_element_get_property;
  object_class->dispose = zunaui_video_element_dispose;
  object_class->finalize = zunaui_video_element_finalize;
  actor_class->allocate = zunaui_video_element_allocate;
  actor_class->paint_node = zunaui_video_element_paint_node;
  actor_class->apply_transform = zunaui_video_element_apply_transform;
  actor_class->motion_event = zunaui_video_element_motion;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_video_element_apply_resources;
  ZUNAUI_ACTOR_CLASS(klass)->drag_end = zunaui_video_element_drag_end;

  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The upper limit 3 must match the check in zunaui_video_element_new. Being construct-only, the
  // origin cannot change later.
  props[PROP_ORIGIN] = g_param_spec_uint(
      "origin", "Origin", "Where the video comes from", 0, 3, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  props[PROP_TEXTURE] =
      g_param_spec_object("texture", "Texture", "The actor showing the video", CLUTTER_TYPE_ACTOR,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  props[PROP_DROP_SHADOW] =
      g_param_spec_boolean("drop-shadow", "Drop shadow", "Whether a shadow is drawn", FALSE, rw);
  props[PROP_REFLECTION] = g_param_spec_boolean("reflection", "Reflection",
                                                "Whether a reflection is drawn", FALSE, rw);
  props[PROP_REFLECTION_SIZE] = g_param_spec_float(
      "reflection-size", "Reflection size", "Reflection height per element height", 0, 1, 0.5f,
      rw);
  props[PROP_REFLECTION_SPACING] = g_param_spec_uint(
      "reflection-spacing", "Reflection spacing", "Pixels between picture and reflection", 0,
      1024, 0, rw);
  props[PROP_BORDER_SIZE] =
      g_param_spec_float("border-size", "Border size", "Width of the border", 0, 64, 0, rw);
  props[PROP_FEED_INFOBAR] = g_param_spec_boolean("feed-infobar", "Feed infobar",
                                                  "Whether the feed info bar shows", FALSE, rw);
  props[PROP_FEED_INFOBAR_FADE] = g_param_spec_boolean(
      "feed-infobar-fade", "Feed infobar fade", "Whether the feed info bar fades out", TRUE, rw);
  props[PROP_FEED_FLIPABLE] = g_param_spec_boolean(
      "feed-flipable", "Feed flipable", "Whether the info button flips the element", TRUE, rw);
  props[PROP_OFFSET_X] =
      g_param_spec_float("offset-x", "Offset x", "Painting offset", -10000, 10000, 0, rw);
  props[PROP_OFFSET_Y] =
      g_param_spec_float("offset-y", "Offset y", "Painting offset", -10000, 10000, 0, rw);
  props[PROP_DISPLAY_NAME] = g_param_spec_string("display-name", "Display name",
                                                 "Name on the feed info bar", kDefaultName, rw);
  props[PROP_WEIGHT] = g_param_spec_float("weight", "Weight", "Importance among the streams",
                                          -10000, 10000, 0, rw);
  // Entry 0 of props stays empty, as GObject expects. Every other id needs its spec assigned
  // before this call.
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_SIZE_CHANGE] = g_signal_new("size-change", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                             nullptr, nullptr, G_TYPE_NONE, 1,
                                             CLUTTER_TYPE_GEOMETRY);
  signals[SIGNAL_HIGHER] = g_signal_new("request-higher-quality-stream", type, G_SIGNAL_RUN_LAST,
                                        0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_LOWER] = g_signal_new("request-lower-quality-stream", type, G_SIGNAL_RUN_LAST, 0,
                                       nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_WEIGHT_CHANGED] = g_signal_new("weight-changed", type, G_SIGNAL_RUN_LAST, 0,
                                                nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                                                G_TYPE_FLOAT);
}

// Builds the children in paint order and sets the defaults. Only "origin" is a construct property,
// so the defaults declared in the other specs are not applied by GObject: fields that start
// non-zero, such as reflection_size, fade and flipable, must be given the same values here.
static void zunaui_video_element_init(ZunauiVideoElement *element) {
  ZunauiVideoElementPrivate *priv = element_priv(element);
  ClutterActor *self = CLUTTER_ACTOR(element);
  priv->display_name = g_strdup(kDefaultName);
  priv->name = g_strdup("unknown name");
  priv->uri = g_strdup("unknown uri");
  priv->codec = g_strdup("unknown stream codec");
  priv->resolution = g_strdup("unknown resolution");
  priv->reflection_size = 0.5f;
  priv->fade = TRUE;
  priv->flipable = TRUE;

  priv->picture = clutter_actor_new();
  clutter_actor_set_name(priv->picture, "texture");
  clutter_actor_set_request_mode(priv->picture, CLUTTER_REQUEST_CONTENT_SIZE);
  clutter_actor_set_pivot_point(priv->picture, 0.5f, 0.5f);
  clutter_actor_add_child(self, priv->picture);

  priv->infobar = zunaui_feed_infobar_new();
  clutter_actor_set_name(priv->infobar, "feed-infobar");
  // Matches the default FALSE of feed-infobar.
  clutter_actor_hide(priv->infobar);
  clutter_actor_add_child(self, priv->infobar);
  g_signal_connect(priv->infobar, "info-action", G_CALLBACK(on_info_action), element);
  // Swapped, so the callback receives the element first, and the request is emitted again as the
  // element's own signal. The unary plus turns the lambda into a plain function pointer, which
  // G_CALLBACK needs.
  g_signal_connect_swapped(priv->infobar, "increase-action",
                           G_CALLBACK(+[](gpointer e) {
                             g_signal_emit(e, signals[SIGNAL_HIGHER], 0);
                           }),
                           element);
  g_signal_connect_swapped(priv->infobar, "decrease-action",
                           G_CALLBACK(+[](gpointer e) {
                             g_signal_emit(e, signals[SIGNAL_LOWER], 0);
                           }),
                           element);

  priv->back = clutter_actor_new();
  clutter_actor_set_name(priv->back, "back-side");
  clutter_actor_set_pivot_point(priv->back, 0.5f, 0.5f);
  // The back side exists from the start but is transparent until the second flip step fades it in.
  clutter_actor_set_opacity(priv->back, 0);
  ClutterActor *sheet = clutter_actor_new();
  static const ClutterColor kSheet = {255, 255, 255, 128};
  clutter_actor_set_background_color(sheet, &kSheet);
  clutter_actor_set_size(sheet, 10000, 10000);
  // Must remain the first child: allocate looks the sheet up that way, and the text and button
  // have to paint over it.
  clutter_actor_add_child(priv->back, sheet);
  priv->back_text = clutter_text_new_with_text("Tahoma 10", "");
  clutter_actor_add_child(priv->back, priv->back_text);
  priv->back_close = zunaui_image_button_new(g_quark_from_static_string("dlg-close"), 0);
  clutter_actor_set_reactive(priv->back_close, TRUE);
  clutter_actor_add_child(priv->back, priv->back_close);
  g_signal_connect(priv->back_close, "button-release-event", G_CALLBACK(on_back_close), element);
  clutter_actor_add_child(self, priv->back);
  update_back_text(element);

  priv->fade_timeline = clutter_timeline_new(kFadeMs);
  clutter_timeline_set_delay(priv->fade_timeline, kFadeDelayMs);
  clutter_timeline_set_progress_mode(priv->fade_timeline, CLUTTER_EASE_OUT_SINE);
  g_signal_connect(priv->fade_timeline, "new-frame", G_CALLBACK(on_fade_frame), element);
  g_signal_connect(priv->fade_timeline, "started", G_CALLBACK(on_fade_started), element);
  // So far away that the first real movement exceeds the slack and is accepted.
  priv->pointer_x = priv->pointer_y = -G_MAXFLOAT;

  clutter_actor_set_size(self, 100, 100);
  clutter_actor_set_reactive(self, TRUE);
}

// Takes an origin from 0 to 3 and returns NULL with a warning for anything larger.
ClutterActor *zunaui_video_element_new(guint origin) {
  g_return_val_if_fail(origin <= 3, nullptr);
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_VIDEO_ELEMENT, "origin", origin, nullptr));
}

guint zunaui_video_element_get_origin(ZunauiVideoElement *element) {
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element), 0);
  return element_priv(element)->origin;
}

// Swaps the displayed content, and NULL removes it. The old content is released first because the
// stored handler id belongs to it. Removing content makes the frame size 0 x 0, which listeners
// hear about if it was different before.
void zunaui_video_element_set_content(ZunauiVideoElement *element, ClutterContent *content) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  g_return_if_fail(content == nullptr || CLUTTER_IS_CONTENT(content));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  forget_content(priv);
  if (content) {
    priv->content = CLUTTER_CONTENT(g_object_ref(content));
    // ClutterGstContent tells of new frame sizes itself.
    if (g_signal_lookup("size-change", G_OBJECT_TYPE(content)))
      priv->content_size_handler = g_signal_connect(
          content, "size-change", G_CALLBACK(on_content_size_change), element);
  }
  clutter_actor_set_content(priv->picture, content);
  zunaui_video_element_update_frame_size(element);
}

// Asks the content for its size and, only if it differs from the stored one, updates the details
// text, queues layouts and emits size-change. A missing content or one without a preferred size
// counts as 0 x 0, so an element that never had a frame emits nothing and keeps "unknown
// resolution".
void zunaui_video_element_update_frame_size(ZunauiVideoElement *element) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  gfloat w = 0, h = 0;
  if (priv->content && !clutter_content_get_preferred_size(priv->content, &w, &h))
    w = h = 0;
  const guint width = w > 0 ? static_cast<guint>(w) : 0, height = h > 0 ? static_cast<guint>(h) : 0;
  if (width == priv->frame_width && height == priv->frame_height)
    return;
  // Stored before anything is announced, so a size-change handler that calls get_frame_size
  // already reads the new values.
  priv->frame_width = width;
  priv->frame_height = height;
  clutter_actor_queue_relayout(priv->picture);
  gchar *text = g_strdup_printf("(%i x %i)", static_cast<gint>(width), static_cast<gint>(height));
  zunaui_video_element_set_display_resolution(element, text);
  g_free(text);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(element));
  // Lives on the stack for the emission only, so a handler must copy the geometry if it wants to
  // keep it.
  ClutterGeometry geometry = {0, 0, width, height};
  g_signal_emit(element, signals[SIGNAL_SIZE_CHANGE], 0, &geometry);
}

void zunaui_video_element_get_frame_size(ZunauiVideoElement *element, guint *width,
                                         guint *height) {
  // The usual guard macro would return without writing the outputs. Here they are set to 0 x 0
  // even for an invalid element, with the same warning. Either pointer may be NULL.
  guint w = 0, h = 0;
  if (ZUNAUI_IS_VIDEO_ELEMENT(element)) {
    w = element_priv(element)->frame_width;
    h = element_priv(element)->frame_height;
  } else {
    g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "ZUNAUI_IS_VIDEO_ELEMENT(element)");
  }
  if (width)
    *width = w;
  if (height)
    *height = h;
}

void zunaui_video_element_get_video_size(ZunauiVideoElement *element, guint *width,
                                         guint *height) {
  zunaui_video_element_get_frame_size(element, width, height);
}

void zunaui_video_element_set_display_name(ZunauiVideoElement *element, const gchar *name) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  // Copied before the old string is freed, so the caller may pass a pointer to the current name.
  // NULL brings back the default name.
  gchar *copy = g_strdup(name ? name : kDefaultName);
  g_free(priv->display_name);
  priv->display_name = copy;
  zunaui_feed_infobar_set_name(ZUNAUI_FEED_INFOBAR(priv->infobar), copy);
  // Needed for direct callers, since only g_object_set would notify by itself.
  g_object_notify_by_pspec(G_OBJECT(element), props[PROP_DISPLAY_NAME]);
}

void zunaui_video_element_set_display_uri(ZunauiVideoElement *element, const gchar *address) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  g_return_if_fail(address != nullptr);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  g_free(priv->uri);
  priv->uri = g_strdup(address);
  update_back_text(element);
}

void zunaui_video_element_set_display_resolution(ZunauiVideoElement *element, const gchar *text) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  g_return_if_fail(text != nullptr);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  g_free(priv->resolution);
  priv->resolution = g_strdup(text);
  update_back_text(element);
}

// Stores all the figures and then rebuilds the text once. The resolution is not among them: it
// comes from set_display_resolution, which update_frame_size also calls.
void zunaui_video_element_set_stream_info(ZunauiVideoElement *element, const gchar *codec,
                                          gfloat fps, gint bitrate, gint packets_lost,
                                          gint packets_expected, gint jitter) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  g_return_if_fail(codec != nullptr);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  g_free(priv->codec);
  priv->codec = g_strdup(codec);
  priv->fps = fps;
  priv->bitrate = bitrate;
  priv->packets_lost = packets_lost;
  priv->packets_expected = packets_expected;
  priv->jitter = jitter;
  update_back_text(element);
}

const gchar *zunaui_video_element_get_details_text(ZunauiVideoElement *element) {
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element), nullptr);
  // The string belongs to the text actor. Callers must not free it, and should copy it if they
  // need it past the next update.
  return clutter_text_get_text(CLUTTER_TEXT(element_priv(element)->back_text));
}

void zunaui_video_element_set_quality_control(ZunauiVideoElement *element, gboolean enabled) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  // The state is kept in the info bar alone, and there is no property for it here.
  zunaui_feed_infobar_set_adjust_visible(ZUNAUI_FEED_INFOBAR(element_priv(element)->infobar),
                                         enabled);
}

// Stores the fractions unclamped and moves the anchor point to match the current size: x = 0.25 on
// a width of 200 puts it at 50. The anchor is in pixels, so it has to be computed again after a
// resize, which allocate_inset does.
void zunaui_video_element_set_anchor_fraction(ZunauiVideoElement *element, gfloat x, gfloat y) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  priv->anchor_x = x;
  priv->anchor_y = y;
  gfloat w, h;
  clutter_actor_get_size(CLUTTER_ACTOR(element), &w, &h);
  clutter_actor_set_anchor_point(CLUTTER_ACTOR(element), w * x, h * y);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(element));
}

void zunaui_video_element_get_anchor_fraction(ZunauiVideoElement *element, gfloat *x, gfloat *y) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  if (x)
    *x = element_priv(element)->anchor_x;
  if (y)
    *y = element_priv(element)->anchor_y;
}

// Returns to the top-left corner. The fractions and the actor's anchor are cleared together,
// because otherwise the next allocate_inset would bring the old anchor back. Unlike
// set_anchor_fraction, it does not queue a layout itself.
void zunaui_video_element_reset_anchor(ZunauiVideoElement *element) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  priv->anchor_x = priv->anchor_y = 0;
  clutter_actor_set_anchor_point_from_gravity(CLUTTER_ACTOR(element), CLUTTER_GRAVITY_NONE);
  clutter_actor_set_anchor_point(CLUTTER_ACTOR(element), 0, 0);
}

// For a container to call from its own allocation in place of clutter_actor_allocate. It fits the
// element into box using the frame size, border and fractions, then allocates it at the size and
// position just set.
void zunaui_video_element_allocate_inset(ZunauiVideoElement *element, const ClutterActorBox *box,
                                         ClutterAllocationFlags flags) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  g_return_if_fail(box != nullptr);
  ZunauiVideoElementPrivate *priv = element_priv(element);
  ClutterActor *self = CLUTTER_ACTOR(element);
  ClutterActorBox inset;
  // During a drag the pointer decides the position, so the layout must not pull the element back.
  // Then, or when no inset box results, the present size and position stay, and inset is not read
  // because it may be unset.
  if (!zunaui_actor_is_dragging(ZUNAUI_ACTOR(element)) &&
      zunaui_inset_box(priv->frame_width, priv->frame_height, priv->border_size, priv->anchor_x,
                       priv->anchor_y, box, &inset)) {
    const gfloat w = inset.x2 - inset.x1, h = inset.y2 - inset.y1;
    clutter_actor_set_size(self, w, h);
    clutter_actor_set_position(self, inset.x1, inset.y1);
    clutter_actor_set_anchor_point(self, w * priv->anchor_x, h * priv->anchor_y);
  }
  // Reached in every case: an actor still has to be allocated in each layout pass even if nothing
  // moved.
  clutter_actor_allocate_preferred_size(self, flags);
}

// Starts the turn to the back side and returns at once; flip_step_done carries it on. Calls in any
// state but the front are dropped, not queued, so a double click cannot start two turns.
void zunaui_video_element_flip(ZunauiVideoElement *element) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  if (priv->flip != FLIP_FRONT)
    return;
  priv->flip = FLIP_FLIPPING;
  // Hidden because the bar does not turn with the picture and would stay flat in front of it.
  clutter_actor_hide(priv->infobar);
  animate(element, priv->picture, "flip-1-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 0, 90,
          CLUTTER_EASE_IN_SINE, 0);
}

void zunaui_video_element_flip_back(ZunauiVideoElement *element) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  // Only a back side at rest can turn back, so a click on its close button in any other state has
  // no effect.
  if (priv->flip != FLIP_BACK)
    return;
  priv->flip = FLIP_FLIPPING_BACK;
  // These four play the second flip step in reverse, so their start values must equal the end
  // values used there. All share the same delay and duration and thus end together, edge-on.
  animate(element, priv->picture, "flip-back-1-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 180, 90,
          CLUTTER_EASE_IN_SINE, kFlipBackDelayMs);
  animate(element, priv->back, "flip-back-1-rotation", "rotation-angle-y", G_TYPE_DOUBLE, 360, 270,
          CLUTTER_EASE_IN_SINE, kFlipBackDelayMs);
  animate(element, priv->picture, "flip-back-1-opacity", "opacity", G_TYPE_UINT, kFlippedOpacity, 255,
          CLUTTER_LINEAR, kFlipBackDelayMs);
  animate(element, priv->back, "flip-back-1-opacity", "opacity", G_TYPE_UINT, 255, 0, CLUTTER_LINEAR,
          kFlipBackDelayMs);
}

gboolean zunaui_video_element_is_flipping(ZunauiVideoElement *element) {
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element), FALSE);
  FlipState s = element_priv(element)->flip;
  return s == FLIP_FLIPPING || s == FLIP_FLIPPING_BACK;
}

// The element keeps ownership, so the caller must not unref the result. It is NULL once the
// element has been disposed.
ClutterTimeline *zunaui_video_element_get_fade_timeline(ZunauiVideoElement *element) {
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element), nullptr);
  return element_priv(element)->fade_timeline;
}

void zunaui_video_element_pointer_moved(ZunauiVideoElement *element, gfloat x, gfloat y) {
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  ZunauiVideoElementPrivate *priv = element_priv(element);
  // Small jitter must not keep the bar awake. Ignored moves leave the stored position alone, so
  // slow drift adds up: from x = 100, moving to 102 is ignored, but 103 is 3 away from 100 and
  // restarts the fade.
  if (std::fabs(x - priv->pointer_x) < kMotionSlack && std::fabs(y - priv->pointer_y) < kMotionSlack)
    return;
  priv->pointer_x = x;
  priv->pointer_y = y;
  restart_fade(element);
}
