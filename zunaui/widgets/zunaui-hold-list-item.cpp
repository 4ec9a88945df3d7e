// The children are added in painting order (background, name, stopwatch, swap button) and
// placed at fixed boxes: the list lays every item out at its natural size.

#include "zunaui-hold-list-item.h"

#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-stopwatch.h"

namespace {

// Shows one held call as a row of fixed boxes and asks the presenter to resume it when its swap
// button is released. The instance init builds all children first, because the construct
// properties that follow write into them; the constructed step then starts the stopwatch. Entering
// and leaving with the pointer, like the active property, go through set_active, which shows or
// hides the highlight and the swap button together. The presenter arrives separately, through a
// setter, and may still be absent when the button is used.
enum { PROP_0, PROP_CONFERENCE_ID, PROP_DISPLAY_NAME, PROP_IS_JOINABLE, PROP_ACTIVE, N_PROPS };
GParamSpec *props[N_PROPS];

// Shared by the name and the stopwatch, which sit in two boxes of equal height, 13 each.
constexpr const char *kFont = "Tahoma 8";
constexpr ClutterColor kTextColor = {126, 127, 129, 255};
constexpr ClutterColor kHighlight = {231, 243, 252, 255};

}  // namespace

typedef struct {
  ZunaInterfaceHoldPresenter *presenter;
  // Kept unsigned like the model column it is bound to, and cast back to gint when the presenter
  // is asked to resume the call.
  guint conference_id;
  ClutterActor *background;
  ClutterActor *display_name;
  ClutterActor *stopwatch;
  gboolean joinable;
  // Visible only while the item is active, so it cannot be clicked at other times.
  ClutterActor *swap;
} ZunauiHoldListItemPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiHoldListItem, zunaui_hold_list_item, ZUNAUI_TYPE_ACTOR)

static ZunauiHoldListItemPrivate *item_priv(ZunauiHoldListItem *self) {
  return static_cast<ZunauiHoldListItemPrivate *>(zunaui_hold_list_item_get_instance_private(self));
}

// Needs both children to exist. The active property is set during construction with FALSE as its
// default, so a new item starts with the highlight and the button hidden.
static void set_active(ZunauiHoldListItem *self, gboolean active) {
  ZunauiHoldListItemPrivate *priv = item_priv(self);
  for (ClutterActor *actor : {priv->background, priv->swap}) {
    if (active)
      clutter_actor_show(actor);
    else
      clutter_actor_hide(actor);
  }
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Returns FALSE for a release that began at another actor or on a disabled button, so the event
// travels on, and TRUE once it has been dealt with.
static gboolean button_release_cb(ClutterActor *actor, ClutterEvent *event, gpointer data) {
  g_assert(ZUNAUI_IS_BUTTON (actor));
  auto *self = ZUNAUI_HOLD_LIST_ITEM(data);
  ZunauiHoldListItemPrivate *priv = item_priv(self);
  if (clutter_event_get_source(event) != actor)
    return FALSE;
  if (!zunaui_button_is_enabled(ZUNAUI_BUTTON(actor)))
    return FALSE;
  // The string is always true and does not affect the test; it is there to appear in the message
  // if the assertion fails.
  g_assert(actor == priv->swap && "received button release callback from unknown button");
  // An item not yet given its presenter has no one to ask.
  if (priv->presenter)
    zuna_interface_hold_presenter_resume(priv->presenter, static_cast<gint>(priv->conference_id));
  // Also TRUE when no presenter is set, so the click does not go on to the actors behind the
  // button.
  return TRUE;
}

// All these properties are construct properties, so this first runs between the instance init and
// the constructed step, with the children present and the stopwatch not yet started.
static void zunaui_hold_list_item_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec) {
  auto *self = ZUNAUI_HOLD_LIST_ITEM(object);
  ZunauiHoldListItemPrivate *priv = item_priv(self);
  switch (id) {
    case PROP_CONFERENCE_ID:
      priv->conference_id = g_value_get_uint(value);
      break;
    case PROP_DISPLAY_NAME: {
      const char *name = g_value_get_string(value);
      // The property's default is NULL, which arrives here for each item created without a name
      // and becomes an empty text.
      clutter_text_set_text(CLUTTER_TEXT(priv->display_name), name ? name : "");
      break;
    }
    case PROP_IS_JOINABLE:
      priv->joinable = g_value_get_boolean(value);
      break;
    case PROP_ACTIVE:
      set_active(self, g_value_get_boolean(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Only the conference id is registered as readable.
static void zunaui_hold_list_item_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec) {
  if (id == PROP_CONFERENCE_ID)
    g_value_set_uint(value, item_priv(ZUNAUI_HOLD_LIST_ITEM(object))->conference_id);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The stopwatch starts when the item is created; the row carries no start time of its own.
static void zunaui_hold_list_item_constructed(GObject *object) {
  zunaui_stopwatch_start(ZUNAUI_STOPWATCH(item_priv(ZUNAUI_HOLD_LIST_ITEM(object))->stopwatch));
}

static void zunaui_hold_list_item_dispose(GObject *object) {
  // Before chaining up: the actor's own dispose destroys the children, after which these
  // pointers would be dangling.
  ZunauiHoldListItemPrivate *priv = item_priv(ZUNAUI_HOLD_LIST_ITEM(object));
  // Disconnected before the button is destroyed, so a button still held elsewhere cannot call back
  // into this item. The function and data must be the pair used when connecting.
  if (priv->swap)
    g_signal_handlers_disconnect_by_func(priv->swap, reinterpret_cast<gpointer>(button_release_cb),
                                         object);
  // Addresses of the fields, not copies, so that the assignment clears the fields themselves. A
  // second dispose then finds only NULL and destroys nothing twice.
  for (ClutterActor **child : {&priv->swap, &priv->display_name, &priv->stopwatch,
                               &priv->background}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_hold_list_item_parent_class)->dispose(object);
}

// Hands the manager to the swap button, whose image is looked up by name, and then asks for a new
// layout. The parent's handler is optional and is tested before the call.
static void zunaui_hold_list_item_apply_resources(ZunauiActor *actor,
                                                  ZunauiResourceManager *manager) {
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_hold_list_item_parent_class);
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(item_priv(ZUNAUI_HOLD_LIST_ITEM(actor))->swap),
                               manager);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(actor));
}

// Only the background follows the item's size; the other boxes are constants relative to its
// corner. The stopwatch ends at 174 and the button begins at 166, so they share 8 pixels, and
// there the button is on top because it was added last. At 200 by 38 the button leaves 8 to the
// right and 1 below.
static void zunaui_hold_list_item_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                           ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_hold_list_item_parent_class)->allocate(actor, box, flags);
  ZunauiHoldListItemPrivate *priv = item_priv(ZUNAUI_HOLD_LIST_ITEM(actor));
  const ClutterActorBox background = {0, 0, box->x2 - box->x1, box->y2 - box->y1},
                        name = {8, 4, 200, 17}, duration = {8, 17, 174, 30},
                        swap = {166, 21, 192, 37};
  clutter_actor_allocate(priv->background, &background, flags);
  clutter_actor_allocate(priv->display_name, &name, flags);
  clutter_actor_allocate(priv->stopwatch, &duration, flags);
  clutter_actor_allocate(priv->swap, &swap, flags);
}

// The width does not depend on the name's length. It must stay equal to the item-width set in
// zunaui_hold_indicator_new and wide enough for the box that ends at 200.
static void zunaui_hold_list_item_get_preferred_width(ClutterActor *, gfloat, gfloat *min,
                                                      gfloat *natural) {
  if (min)
    *min = 0;
  if (natural)
    *natural = 200;
}

// Matches the item-height given to the grid; the lowest fixed box, the swap button's, ends at 37.
static void zunaui_hold_list_item_get_preferred_height(ClutterActor *, gfloat, gfloat *min,
                                                       gfloat *natural) {
  if (min)
    *min = 0;
  if (natural)
    *natural = 38;
}

// TRUE marks the event as handled, so it does not bubble on to the actors that contain the item.
static gboolean zunaui_hold_list_item_enter(ClutterActor *actor, ClutterCrossingEvent *) {
  set_active(ZUNAUI_HOLD_LIST_ITEM(actor), TRUE);
  return TRUE;
}

static gboolean zunaui_hold_list_item_leave(ClutterActor *actor, ClutterCrossingEvent *) {
  set_active(ZUNAUI_HOLD_LIST_ITEM(actor), FALSE);
  return TRUE;
}

static void zunaui_hold_list_item_class_init(ZunauiHoldListItemClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_hold_list_item_set_property;
  object_class->get_property = zunaui_hold_list_item_get_property;
  object_class->constructed = zunaui_hold_list_item_constructed;
  object_class->dispose = zunaui_hold_list_item_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_hold_list_item_allocate;
  actor_class->get_preferred_width = zunaui_hold_list_item_get_preferred_width;
  actor_class->get_preferred_height = zunaui_hold_list_item_get_preferred_height;
  actor_class->enter_event = zunaui_hold_list_item_enter;
  actor_class->leave_event = zunaui_hold_list_item_leave;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_hold_list_item_apply_resources;

  // Construct properties get their defaults through the setter on creation, which is how the name
  // becomes empty and the item inactive without extra code in the init.
  auto construct = static_cast<GParamFlags>(G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  auto write = static_cast<GParamFlags>(construct | G_PARAM_WRITABLE);
  // The one property that also gets the readable flag.
  props[PROP_CONFERENCE_ID] =
      g_param_spec_uint("conference-id", "Conference ID", "The ID of the conference on hold", 0,
                        G_MAXUINT, 0, static_cast<GParamFlags>(write | G_PARAM_READABLE));
  props[PROP_DISPLAY_NAME] =
      g_param_spec_string("display-name", "Display Name", "Display Name", nullptr, write);
  props[PROP_IS_JOINABLE] = g_param_spec_boolean(
      "is-joinable", "Is joinable", "Whether or not the item is joinable", FALSE, write);
  props[PROP_ACTIVE] = g_param_spec_boolean("active", "Active",
                                            "Whether or not the item is selected", FALSE, write);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

// Creates every child before any property is set, as the setters use them unchecked.
static void zunaui_hold_list_item_init(ZunauiHoldListItem *self) {
  ZunauiHoldListItemPrivate *priv = item_priv(self);
  ClutterActor *actor = CLUTTER_ACTOR(self);
  priv->background = clutter_rectangle_new_with_color(&kHighlight);
  clutter_actor_set_name(priv->background, "background");
  priv->display_name = clutter_text_new_full(kFont, "", &kTextColor);
  clutter_actor_set_name(priv->display_name, "display-name");
  priv->stopwatch = zunaui_stopwatch_new();
  g_object_set(priv->stopwatch, "name", "duration", "font-name", kFont, "color", &kTextColor,
               "ellipsize", PANGO_ELLIPSIZE_END, "line-wrap", FALSE, nullptr);
  priv->swap = zunaui_image_button_new(g_quark_from_static_string("ind-pan-inactive-swap"), 0);
  clutter_actor_set_name(priv->swap, "swap");
  // The item is passed as data without a reference, so dispose has to undo this connection.
  g_signal_connect(priv->swap, "button-release-event", G_CALLBACK(button_release_cb), self);
  for (ClutterActor *child : {priv->background, priv->display_name, priv->stopwatch, priv->swap})
    clutter_actor_add_child(actor, child);
  // Actors get no pointer events by default; without this the enter and leave handlers would not
  // be called for the item itself.
  clutter_actor_set_reactive(actor, TRUE);
}

// NULL is accepted and turns the swap button into one that does nothing.
void zunaui_hold_list_item_set_presenter(ZunauiHoldListItem *self,
                                         ZunaInterfaceHoldPresenter *presenter) {
  g_return_if_fail(ZUNAUI_IS_HOLD_LIST_ITEM(self));
  item_priv(self)->presenter = presenter;
}
