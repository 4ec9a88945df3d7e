// Base of every actor on the conference stage.

#include "zunaui-actor.h"

#include <cfloat>
#include <cmath>

#include "zunaui-marshal.h"

namespace {

// Gives actors pointer dragging, one-time resource loading and aligned allocation. A press on a
// draggable actor arms a drag: drag-begin may refuse it or change the bounds, then one event
// handler is connected, on the stage or, once the pointer is grabbed, on the actor itself. Motions
// become drag-motion, whose default handler moves the actor within the bounds. The button release
// emits drag-end if there was any motion, then resets the drag state, which lives in the
// instance's private data.
enum { PROP_0, PROP_DRAGGABLE, N_PROPS };
enum { SIGNAL_DRAG_BEGIN, SIGNAL_DRAG_MOTION, SIGNAL_DRAG_END, N_SIGNALS };

GParamSpec *props[N_PROPS];
guint signals[N_SIGNALS];

}  // namespace

typedef struct {
  gboolean draggable;
  gboolean resources_applied;
  gboolean dragging;  // set once the first motion of a drag is seen
  // Filled when a drag is armed. The signals pass its address, so a drag-begin handler that
  // changes it sets the limits for the motions that follow.
  ClutterActorBox bounds;
  // The press point in the actor's own coordinates, not the stage's.
  gfloat press_x, press_y;
  gulong handler_id;  // the drag's event handler while armed, 0 when idle
  // Where the handler is connected: the actor while it holds the pointer grab, else the stage.
  ClutterActor *handler_target;
  // The device whose grab the reset must release; NULL while the drag runs through the stage
  // handler.
  ClutterInputDevice *grabbed;
} ZunauiActorPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(ZunauiActor, zunaui_actor, CLUTTER_TYPE_ACTOR)

static gboolean zunaui_actor_drag_event(ClutterActor *target, ClutterEvent *event, gpointer data);

// The drag's handler watches its target weakly: an actor taken off a stage that is then
// destroyed must not disconnect from a dead stage.
static void zunaui_actor_connect_drag(ZunauiActorPrivate *priv, ClutterActor *target,
                                      const char *signal, ZunauiActor *self) {
  priv->handler_target = target;
  // GObject keeps the address of this field, so the weak pointer must be removed before the
  // private data is freed. zunaui_actor_disconnect_drag() does that.
  g_object_add_weak_pointer(G_OBJECT(target), reinterpret_cast<gpointer *>(&priv->handler_target));
  priv->handler_id = g_signal_connect(target, signal, G_CALLBACK(zunaui_actor_drag_event), self);
}

static void zunaui_actor_disconnect_drag(ZunauiActorPrivate *priv) {
  // A destroyed target took its handlers along, so just the id is left to clear. With a live
  // target, the disconnect must come before the pointer is forgotten below.
  if (priv->handler_target) {
    g_signal_handler_disconnect(priv->handler_target, priv->handler_id);
    g_object_remove_weak_pointer(G_OBJECT(priv->handler_target),
                                 reinterpret_cast<gpointer *>(&priv->handler_target));
  }
  priv->handler_target = nullptr;
  priv->handler_id = 0;
}

// Any handler of "drag-begin" returning FALSE refuses the drag.
static gboolean zunaui_actor_all_true(GSignalInvocationHint *, GValue *accumulated,
                                      const GValue *handler_return, gpointer) {
  // GLib stops the emission when an accumulator returns FALSE, so the first refusal is final and
  // the handlers after it do not run.
  gboolean go = g_value_get_boolean(handler_return);
  g_value_set_boolean(accumulated, go);
  return go;
}

static void zunaui_actor_set_property(GObject *object, guint id, const GValue *value,
                                      GParamSpec *pspec) {
  auto *priv = static_cast<ZunauiActorPrivate *>(
      zunaui_actor_get_instance_private(ZUNAUI_ACTOR(object)));
  if (id == PROP_DRAGGABLE)
    priv->draggable = g_value_get_boolean(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_actor_get_property(GObject *object, guint id, GValue *value,
                                      GParamSpec *pspec) {
  auto *priv = static_cast<ZunauiActorPrivate *>(
      zunaui_actor_get_instance_private(ZUNAUI_ACTOR(object)));
  if (id == PROP_DRAGGABLE)
    g_value_set_boolean(value, priv->draggable);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_actor_dispose(GObject *object) {
  // A drag still armed must not leave a handler on the stage pointing at a dead actor.
  zunaui_actor_reset_drag(ZUNAUI_ACTOR(object));
  G_OBJECT_CLASS(zunaui_actor_parent_class)->dispose(object);
}

static gboolean zunaui_actor_button_press(ClutterActor *actor, ClutterButtonEvent *event) {
  auto *self = ZUNAUI_ACTOR(actor);
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(self));
  if (!priv->draggable)
    return FALSE;
  if (!zunaui_actor_begin_drag(self, event->x, event->y))
    return FALSE;
  // Hold the pointer so the drag follows it even where another actor lies on top.
  ClutterInputDevice *device = clutter_event_get_device(reinterpret_cast<ClutterEvent *>(event));
  // zunaui_actor_begin_drag() has connected to the stage, but events of a grabbed device go
  // straight to the grabbing actor and bypass the stage's capture phase, so the handler moves to
  // the actor. The first test of the target keeps a second press during an armed drag from
  // grabbing twice. Other device types stay with the stage handler.
  if (device && priv->handler_target != actor &&
      clutter_input_device_get_device_type(device) == CLUTTER_POINTER_DEVICE) {
    zunaui_actor_disconnect_drag(priv);
    clutter_input_device_grab(device, actor);
    priv->grabbed = device;
    zunaui_actor_connect_drag(priv, actor, "event", self);
  }
  return TRUE;
}

static gboolean zunaui_actor_real_drag_begin(ZunauiActor *, gfloat, gfloat, gfloat, gfloat,
                                             ClutterActorBox *) {
  return TRUE;
}

static void zunaui_actor_real_drag_motion(ZunauiActor *actor, gfloat, gfloat, gfloat dx,
                                          gfloat dy, ClutterActorBox *bounds) {
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(actor));
  if (!priv->dragging)
    return;
  ClutterActor *self = CLUTTER_ACTOR(actor);
  gfloat x, y, w, h, ax, ay;
  clutter_actor_get_position(self, &x, &y);
  clutter_actor_get_size(self, &w, &h);
  clutter_actor_get_anchor_point(self, &ax, &ay);
  // dx is how far the pointer has slipped from the press point, measured on the actor itself, so
  // it returns to 0 once the actor catches up. Pressed at 10 and now at 25, an unscaled actor
  // moves by 15 and the pointer is at 10 again. Positions refer to the anchor point, hence ax:
  // bounds 0 to 200, width 40 and anchor 20 allow 20 to 180.
  x = CLAMP(x + dx, bounds->x1 + ax, bounds->x2 - w + ax);
  y = CLAMP(y + dy, bounds->y1 + ay, bounds->y2 - h + ay);
  clutter_actor_set_position(self, x, y);
}

static void zunaui_actor_class_init(ZunauiActorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_actor_set_property;
  object_class->get_property = zunaui_actor_get_property;
  object_class->dispose = zunaui_actor_dispose;
  CLUTTER_ACTOR_CLASS(klass)->button_press_event = zunaui_actor_button_press;
  klass->drag_begin = zunaui_actor_real_drag_begin;
  klass->drag_motion = zunaui_actor_real_drag_motion;

  props[PROP_DRAGGABLE] = g_param_spec_boolean(
      "draggable", "draggable",
      "Whether or not the actor supports to automatically begin dragging when pressed", FALSE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  // The bounds travel as a plain pointer, not a boxed copy, so handlers can change the actor's own
  // box. RUN_LAST puts the class handler after the normally connected ones, which can therefore
  // refuse first.
  signals[SIGNAL_DRAG_BEGIN] = g_signal_new(
      "drag-begin", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(ZunauiActorClass, drag_begin),
      zunaui_actor_all_true, nullptr, zunaui_marshal_generic, G_TYPE_BOOLEAN, 5,
      G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_POINTER);
  signals[SIGNAL_DRAG_MOTION] = g_signal_new(
      "drag-motion", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(ZunauiActorClass, drag_motion),
      nullptr, nullptr, zunaui_marshal_generic, G_TYPE_NONE, 5, G_TYPE_FLOAT, G_TYPE_FLOAT,
      G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_POINTER);
  // There is no accumulator, so the last handler to run decides the value. Without handlers or a
  // class override the emission gives FALSE.
  signals[SIGNAL_DRAG_END] = g_signal_new(
      "drag-end", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(ZunauiActorClass, drag_end), nullptr,
      nullptr, zunaui_marshal_generic, G_TYPE_BOOLEAN, 5, G_TYPE_FLOAT, G_TYPE_FLOAT,
      G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_POINTER);
}

static void zunaui_actor_init(ZunauiActor *) {}

void zunaui_actor_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  g_return_if_fail(ZUNAUI_IS_ACTOR(actor));
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(actor));
  if (priv->resources_applied)
    return;
  ZunauiActorClass *klass = ZUNAUI_ACTOR_GET_CLASS(actor);
  if (klass->apply_resources)
    klass->apply_resources(actor, manager);
  // The flag is set even when the class has no hook, and a later call with another manager does
  // nothing.
  priv->resources_applied = TRUE;
}

// Places a span on one axis without checking that it fits. Between 0 and 100, size 30 gives 0 to
// 30, 35 to 65 or 70 to 100. Centring rounds down to a whole number: size 33 starts at 33, not
// 33.5.
static void aligned_axis(gfloat size, gfloat low, gfloat high, ZunauiAlignment align,
                         gfloat *out_low, gfloat *out_high) {
  switch (align) {
    case ZUNAUI_ALIGNMENT_NEAR:
      *out_low = low;
      *out_high = low + size;
      break;
    case ZUNAUI_ALIGNMENT_CENTER:
      *out_low = std::floor((high + low - size) * 0.5f);
      *out_high = *out_low + size;
      break;
    case ZUNAUI_ALIGNMENT_FAR:
      *out_low = high - size;
      *out_high = high;
      break;
    default:
      g_assert_not_reached();
  }
}

void zunaui_aligned_box(gfloat width, gfloat height, const ClutterActorBox *box,
                        ZunauiAlignment x_align, ZunauiAlignment y_align, gboolean clamp,
                        ClutterActorBox *result) {
  aligned_axis(width, box->x1, box->x2, x_align, &result->x1, &result->x2);
  aligned_axis(height, box->y1, box->y2, y_align, &result->y1, &result->y2);
  // An oversized span sticks out until it is cut: 120 centred in 0 to 100 is -10 to 110, and
  // clamping makes it 0 to 100.
  if (clamp) {
    result->x1 = MAX(result->x1, box->x1);
    result->y1 = MAX(result->y1, box->y1);
    result->x2 = MIN(result->x2, box->x2);
    result->y2 = MIN(result->y2, box->y2);
  }
  // A negative size or an inverted box can put the far edge before the near one; this collapses
  // the result to an empty box.
  result->x2 = MAX(result->x2, result->x1);
  result->y2 = MAX(result->y2, result->y1);
}

void zunaui_actor_allocate_aligned(ClutterActor *actor, gfloat width, gfloat height,
                                   const ClutterActorBox *box, ClutterAllocationFlags flags,
                                   ZunauiAlignment x_align, ZunauiAlignment y_align,
                                   gboolean clamp) {
  g_return_if_fail(CLUTTER_IS_ACTOR(actor));
  g_return_if_fail(box != nullptr);
  ClutterActorBox result;
  zunaui_aligned_box(width, height, box, x_align, y_align, clamp, &result);
  clutter_actor_allocate(actor, &result, flags);
}

void zunaui_actor_allocate_preferred_aligned(ClutterActor *actor, const ClutterActorBox *box,
                                             ClutterAllocationFlags flags,
                                             ZunauiAlignment x_align, ZunauiAlignment y_align,
                                             gboolean clamp) {
  g_return_if_fail(CLUTTER_IS_ACTOR(actor));
  g_return_if_fail(box != nullptr);
  gfloat width = 0, height = 0;
  // Each mode first asks for the dimension the other depends on, using the box's extent, then
  // derives the second from that answer. Natural sizes can exceed the box; `clamp` decides whether
  // they are cut.
  if (clutter_actor_get_request_mode(actor) == CLUTTER_REQUEST_WIDTH_FOR_HEIGHT) {
    clutter_actor_get_preferred_height(actor, box->x2 - box->x1, nullptr, &height);
    clutter_actor_get_preferred_width(actor, height, nullptr, &width);
  } else {
    clutter_actor_get_preferred_width(actor, box->y2 - box->y1, nullptr, &width);
    clutter_actor_get_preferred_height(actor, width, nullptr, &height);
  }
  zunaui_actor_allocate_aligned(actor, width, height, box, flags, x_align, y_align, clamp);
}

// Serves both the stage and the actor connection, so the dragged actor comes in as data and the
// target is ignored.
static gboolean zunaui_actor_drag_event(ClutterActor *, ClutterEvent *event, gpointer data) {
  auto *self = ZUNAUI_ACTOR(data);
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(self));
  ClutterEventType type = clutter_event_type(event);
  if (type != CLUTTER_MOTION && type != CLUTTER_BUTTON_RELEASE)
    return FALSE;
  gfloat stage_x, stage_y, x = 0, y = 0;
  clutter_event_get_coords(event, &stage_x, &stage_y);
  gboolean transformed =
      clutter_actor_transform_stage_point(CLUTTER_ACTOR(self), stage_x, stage_y, &x, &y);
  if (type == CLUTTER_MOTION) {
    // Motion counts as a drag even when the point cannot be mapped into the actor; just the signal
    // is skipped then. Returning FALSE lets the event travel on.
    priv->dragging = TRUE;
    if (transformed)
      g_signal_emit(self, signals[SIGNAL_DRAG_MOTION], 0, stage_x, stage_y, x - priv->press_x,
                    y - priv->press_y, &priv->bounds);
    return FALSE;
  }
  gboolean result = FALSE;
  // A press released without motion is a plain click: it emits no drag-end and the release is
  // passed on.
  if (priv->dragging) {
    gfloat dx = transformed ? x - priv->press_x : 0, dy = transformed ? y - priv->press_y : 0;
    // A drag-end handler may drop the last reference while the reset below still needs the actor.
    // Resetting after the emission also keeps zunaui_actor_is_dragging() TRUE when the handlers
    // start.
    g_object_ref(self);
    g_signal_emit(self, signals[SIGNAL_DRAG_END], 0, stage_x, stage_y, dx, dy, &priv->bounds,
                  &result);
    zunaui_actor_reset_drag(self);
    g_object_unref(self);
  } else {
    zunaui_actor_reset_drag(self);
  }
  return result;
}

gboolean zunaui_actor_begin_drag(ZunauiActor *actor, gfloat stage_x, gfloat stage_y) {
  g_return_val_if_fail(ZUNAUI_IS_ACTOR(actor), FALSE);
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(actor));
  ClutterActor *self = CLUTTER_ACTOR(actor);
  ClutterActor *stage = clutter_actor_get_stage(self);
  if (!stage) {
    g_warning("Stageless actor cant begin_drag()!");
    return FALSE;
  }
  // A drag that is armed but has not moved yet passes this check and is armed anew from the new
  // press point.
  if (priv->dragging)
    return FALSE;
  gfloat x, y;
  if (!clutter_actor_transform_stage_point(self, stage_x, stage_y, &x, &y))
    return FALSE;
  // The default limit is the parent's transformed size, or practically none without a parent. It
  // is set before drag-begin so that handlers can adjust it.
  priv->bounds = {0, 0, G_MAXFLOAT, G_MAXFLOAT};
  if (ClutterActor *parent = clutter_actor_get_parent(self))
    clutter_actor_get_transformed_size(parent, &priv->bounds.x2, &priv->bounds.y2);
  gboolean go = FALSE;
  g_signal_emit(actor, signals[SIGNAL_DRAG_BEGIN], 0, stage_x, stage_y, x, y, &priv->bounds,
                &go);
  if (!go)
    return FALSE;
  // An earlier press may have left its handler connected; a second connection would report each
  // event twice.
  if (priv->handler_target == nullptr) {
    zunaui_actor_connect_drag(priv, stage, "captured-event", actor);
  }
  priv->press_x = x;
  priv->press_y = y;
  return TRUE;
}

// Harmless when no drag is armed, so dispose can call it unconditionally. It cancels silently,
// without emitting drag-end.
void zunaui_actor_reset_drag(ZunauiActor *actor) {
  g_return_if_fail(ZUNAUI_IS_ACTOR(actor));
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(actor));
  priv->dragging = FALSE;
  priv->press_x = priv->press_y = 0;
  zunaui_actor_disconnect_drag(priv);
  if (priv->grabbed) {
    clutter_input_device_ungrab(priv->grabbed);
    priv->grabbed = nullptr;
  }
}

gboolean zunaui_actor_is_dragging(ZunauiActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_ACTOR(actor), FALSE);
  auto *priv = static_cast<ZunauiActorPrivate *>(zunaui_actor_get_instance_private(actor));
  return priv->dragging;
}
