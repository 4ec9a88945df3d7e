// Buttons of the conference stage. Their pieces are their children: Clutter paints, picks and
// maps them; the button only shows the pieces of the current look and places them.

#include "zunaui-button.h"

#include <cmath>

namespace {

// Bits of a button's state word. They combine freely: a button can be pressed without being hot,
// or disabled while still hot, so code turns the word into a look instead of comparing it whole.
constexpr guint kEnabled = ZUNAUI_PRESENTATION_SOURCE_STATE_NORMAL;
constexpr guint kHot = ZUNAUI_PRESENTATION_SOURCE_STATE_HOT;
constexpr guint kPressed = ZUNAUI_PRESENTATION_SOURCE_STATE_PRESSED;
// Looks index the per-look arrays below: 0 disabled, 1 normal, 2 hot, 3 pressed.
constexpr int kLooks = 4;
constexpr const char *kFont = "Tahoma 8";
constexpr gfloat kLabelGap = 4;

// GObject reserves property id 0, so the real ids start at 1 and slot 0 of the table stays empty.
enum { BUTTON_PROP_0, BUTTON_PROP_GRAB_POINTER, BUTTON_PROP_BACKGROUND, BUTTON_N_PROPS };
GParamSpec *button_props[BUTTON_N_PROPS];

enum {
  IMAGE_PROP_0,
  IMAGE_PROP_IMAGE,
  IMAGE_PROP_ACTIVE,
  IMAGE_PROP_STRETCH,
  IMAGE_PROP_TEXT,
  IMAGE_PROP_TEXT_COLOR,
  IMAGE_N_PROPS
};
GParamSpec *image_props[IMAGE_N_PROPS];

enum { TEXT_PROP_0, TEXT_PROP_TEXT_RESOURCE, TEXT_PROP_TEXT, TEXT_N_PROPS };
GParamSpec *text_props[TEXT_N_PROPS];

// The label's look: a pressed button shows its pressed text even after the pointer has left.
guint text_drawing_state(guint state) {
  // Being disabled outranks the other bits, which may still be set.
  if (!(state & kEnabled))
    return 0;
  // Pressed is tested before hot, unlike in zunaui_button_get_drawing_state. Enabled and pressed
  // but not hot gives 3 here and 1 there.
  if (state & kPressed)
    return 3;
  return (state & kHot) ? 2 : 1;
}

// Accepts null, so callers can pass the slots of image sets that were never loaded.
void show_if(ClutterActor *actor, gboolean show) {
  if (!actor)
    return;
  if (show)
    clutter_actor_show(actor);
  else
    clutter_actor_hide(actor);
}

// Clears the slot as well, so a second dispose, which GObject permits, finds null and does
// nothing.
void destroy_actor(ClutterActor **actor) {
  if (*actor)
    clutter_actor_destroy(*actor);
  *actor = nullptr;
}

// The hidden textures of an image set of exactly `count` images, as children of `parent`.
void load_images(ClutterActor *parent, ZunauiResourceManager *manager, ZunauiResource resource,
                 guint count, ClutterActor **out) {
  ZunauiImageCollection *coll = zunaui_resource_manager_get_image_collection(manager, resource);
  // Callers index `out` by fixed positions, so a set of another size stops the program here
  // instead of leaving slots unfilled or writing past the array.
  g_assert(zunaui_image_collection_count(coll) == count);
  for (guint i = 0; i < count; i++) {
    out[i] = zunaui_image_collection_get_texture(coll, i);
    // Hidden before it is added, because Clutter shows a new child on adding unless it was hidden
    // beforehand. Otherwise the images of all looks would be visible at once.
    clutter_actor_hide(out[i]);
    clutter_actor_add_child(parent, out[i]);
  }
  // Only the collection's reference is given back; the textures live on as children of `parent`.
  g_object_unref(coll);
}

}  // namespace

// ---- ZunauiButton ----

typedef struct {
  // The background is cut into three pieces per look. Either all twelve slots are filled or all
  // are null, so the code tests bkg_left[0] alone to learn whether there is a background.
  ClutterActor *bkg_left[kLooks];
  ClutterActor *bkg_middle[kLooks];
  ClutterActor *bkg_right[kLooks];
  // 0 means no background; the button then asks for no size of its own.
  ZunauiResource background;
  guint state;
  // The state before the latest change call. It equals `state` when that call altered no bit.
  guint previous_state;
  gboolean grab_pointer;
} ZunauiButtonPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiButton, zunaui_button, ZUNAUI_TYPE_ACTOR)

static ZunauiButtonPrivate *button_priv(ZunauiButton *button) {
  return static_cast<ZunauiButtonPrivate *>(zunaui_button_get_instance_private(button));
}

// The one way the state changes: the old state is kept and the class hears of the change.
static void zunaui_button_change_state(ZunauiButton *button, guint clear, guint set) {
  ZunauiButtonPrivate *priv = button_priv(button);
  priv->previous_state = priv->state;
  // `clear` is applied last, so a bit named in both masks ends up off. With both masks 0 the state
  // stays as it is, but the class handler still runs and refreshes the visible pieces.
  priv->state = (priv->state | set) & ~clear;
  // Calls the class's function directly, so a subclass override runs first and has to chain up for
  // the background to follow.
  ZUNAUI_BUTTON_GET_CLASS(button)->state_changed(button, priv->previous_state, priv->state);
}

static void zunaui_button_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(object));
  switch (id) {
    case BUTTON_PROP_GRAB_POINTER:
      priv->grab_pointer = g_value_get_boolean(value);
      break;
    case BUTTON_PROP_BACKGROUND:
      // Only stored here; the pieces are loaded from it when the resources are applied.
      priv->background = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_button_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(object));
  switch (id) {
    case BUTTON_PROP_GRAB_POINTER:
      g_value_set_boolean(value, priv->grab_pointer);
      break;
    case BUTTON_PROP_BACKGROUND:
      g_value_set_uint(value, priv->background);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The pieces go before chaining up: Clutter's own dispose destroys the remaining children, which
// would leave these slots pointing at dead actors.
static void zunaui_button_dispose(GObject *object) {
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(object));
  for (int s = 0; s < kLooks; s++) {
    destroy_actor(&priv->bkg_left[s]);
    destroy_actor(&priv->bkg_middle[s]);
    destroy_actor(&priv->bkg_right[s]);
  }
  G_OBJECT_CLASS(zunaui_button_parent_class)->dispose(object);
}

static void zunaui_button_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *button = ZUNAUI_BUTTON(actor);
  ZunauiButtonPrivate *priv = button_priv(button);
  // Resources may be applied only once to a button with a background, since a second load would
  // overwrite the slots while the first pieces were still children.
  g_assert(priv->bkg_left[0] == NULL);
  if (priv->background) {
    ClutterActor *pieces[ZUNAUI_IMAGE_BKG_STATES];
    load_images(CLUTTER_ACTOR(actor), manager, priv->background, ZUNAUI_IMAGE_BKG_STATES, pieces);
    for (int s = 0; s < kLooks; s++) {
      // The set is ordered look by look, each as left, middle, right. Look 2 (hot) takes images 6,
      // 7 and 8, and look 3 ends at image 11.
      priv->bkg_left[s] = pieces[3 * s];
      priv->bkg_middle[s] = pieces[3 * s + 1];
      priv->bkg_right[s] = pieces[3 * s + 2];
    }
  }
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_button_parent_class);
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  // Changes no bit, but makes state_changed show the current look, as the pieces were loaded
  // hidden. It reaches the subclass override too, so a subclass that wants its own pieces shown by
  // this call must create them before chaining up.
  zunaui_button_change_state(button, 0, 0);
}

// Swaps the background from the old look to the new one. `old_state` must lead to the look on
// screen or to one already hidden, because no other look is hidden here.
static void zunaui_button_real_state_changed(ZunauiButton *button, guint old_state,
                                             guint new_state) {
  ZunauiButtonPrivate *priv = button_priv(button);
  if (!priv->bkg_left[0])
    return;
  guint old_look = zunaui_button_get_drawing_state(old_state);
  guint new_look = zunaui_button_get_drawing_state(new_state);
  // Hiding comes before showing because both looks can be the same. For 1 to 1, as on the refresh
  // after loading, the pieces are hidden and shown again; the reverse order would leave them
  // hidden.
  clutter_actor_hide(priv->bkg_left[old_look]);
  clutter_actor_hide(priv->bkg_middle[old_look]);
  clutter_actor_hide(priv->bkg_right[old_look]);
  clutter_actor_show(priv->bkg_left[new_look]);
  clutter_actor_show(priv->bkg_middle[new_look]);
  clutter_actor_show(priv->bkg_right[new_look]);
}

static void zunaui_button_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags) {
  // The actor's own box has to be recorded even when there is no background to place.
  clutter_actor_set_allocation(actor, box, flags);
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(actor));
  if (!priv->bkg_left[0])
    return;
  // Children are placed in the button's own coordinates, so the box is moved to the origin:
  // 30..110 across becomes 0..80.
  ClutterActorBox local = {0, 0, box->x2 - box->x1, box->y2 - box->y1};
  zunaui_image_collection_allocate_horiz_looks(priv->bkg_left, priv->bkg_middle, priv->bkg_right,
                                               &local, TRUE, flags);
}

// The natural width is that of the two end pieces, as the middle one adds nothing: ends of 6 and 6
// give 12. Look 0 is measured for all looks. Subclasses add their content to this result.
static void zunaui_button_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                              gfloat *natural) {
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(actor));
  gfloat width = 0;
  if (priv->bkg_left[0]) {
    gfloat left, right;
    // -1 asks for the width without a given height.
    clutter_actor_get_preferred_width(priv->bkg_left[0], -1, nullptr, &left);
    clutter_actor_get_preferred_width(priv->bkg_right[0], -1, nullptr, &right);
    width = left + right;
  }
  if (min)
    *min = 0;
  if (natural)
    *natural = width;
}

static void zunaui_button_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                               gfloat *natural) {
  ZunauiButtonPrivate *priv = button_priv(ZUNAUI_BUTTON(actor));
  gfloat height = 0;
  if (priv->bkg_left[0]) {
    clutter_actor_get_preferred_height(priv->bkg_left[0], -1, nullptr, &height);
    // Drops the fraction, so 23.7 becomes 23 and the button asks for a whole number of pixels.
    height = std::trunc(height);
  }
  if (min)
    *min = 0;
  if (natural)
    *natural = height;
}

// Turns pointer events into state bits. The parent class sees the event first and its answer is
// returned unchanged, so the button's own handling never stops an event from travelling on.
static gboolean zunaui_button_event(ClutterActor *actor, ClutterEvent *event) {
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_button_parent_class);
  gboolean result = parent->event ? parent->event(actor, event) : FALSE;
  auto *button = ZUNAUI_BUTTON(actor);
  ZunauiButtonPrivate *priv = button_priv(button);
  ClutterActor *source = clutter_event_get_source(event);
  ClutterInputDevice *device = clutter_event_get_device(event);
  switch (clutter_event_type(event)) {
    case CLUTTER_ENTER:
      // Events also bubble up from children; only those whose source is the button itself change
      // the hot bit.
      if (source == actor)
        zunaui_button_change_state(button, 0, kHot);
      break;
    case CLUTTER_LEAVE:
      // The pressed bit is left alone, so coming back with the mouse button still down restores
      // the pressed background.
      if (source == actor)
        zunaui_button_change_state(button, kHot, 0);
      break;
    case CLUTTER_BUTTON_PRESS:
      // Only the primary mouse button presses. The bit is set on a disabled button as well, but
      // its look stays 0.
      if (clutter_event_get_button(event) == 1 && source == actor) {
        zunaui_button_change_state(button, 0, kPressed);
        // The grab routes the release here even when the pointer has left the button.
        if (priv->grab_pointer && device)
          clutter_input_device_grab(device, actor);
      }
      break;
    case CLUTTER_BUTTON_RELEASE:
      // The source is not compared here, unlike on press: under the grab the pointer may be over
      // another actor, and the pressed bit must still be cleared.
      if (clutter_event_get_button(event) == 1) {
        zunaui_button_change_state(button, kPressed, 0);
        // Gives up the grab only if this button holds it, so a grab taken by another actor in the
        // meantime is left in place.
        if (priv->grab_pointer && device &&
            clutter_input_device_get_grabbed_actor(device) == actor)
          clutter_input_device_ungrab(device);
      }
      break;
    default:
      break;
  }
  return result;
}

static void zunaui_button_class_init(ZunauiButtonClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_button_set_property;
  object_class->get_property = zunaui_button_get_property;
  object_class->dispose = zunaui_button_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_button_allocate;
  actor_class->get_preferred_width = zunaui_button_get_preferred_width;
  actor_class->get_preferred_height = zunaui_button_get_preferred_height;
  actor_class->event = zunaui_button_event;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_button_apply_resources;
  klass->state_changed = zunaui_button_real_state_changed;

  // Both values are fixed at construction, so they are known before the resources are applied and
  // no setter has to rebuild loaded pieces.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                        G_PARAM_STATIC_STRINGS);
  button_props[BUTTON_PROP_GRAB_POINTER] = g_param_spec_boolean(
      "grab-pointer", "Grab pointer", "Whether to grab pointer on press or not.", TRUE, flags);
  button_props[BUTTON_PROP_BACKGROUND] = g_param_spec_uint(
      "background-resource", "Background Resource", "Background Resource", 0, G_MAXUINT, 0,
      flags);
  g_object_class_install_properties(object_class, BUTTON_N_PROPS, button_props);
}

static void zunaui_button_init(ZunauiButton *button) {
  ZunauiButtonPrivate *priv = button_priv(button);
  // Runs before the construct properties are set. Both states start equal, so the first change has
  // a valid old look to hide.
  priv->state = priv->previous_state = kEnabled;
  priv->grab_pointer = TRUE;
  // Without "reactive" Clutter would deliver no pointer events to the button. The request mode
  // makes layout settle the height first and then ask for the width.
  g_object_set(button, "reactive", TRUE, "request-mode", CLUTTER_REQUEST_WIDTH_FOR_HEIGHT,
               nullptr);
}

// Touches only the enabled bit. Hot and pressed survive while disabled, so a button enabled again
// under the pointer goes straight from look 0 to look 2.
void zunaui_button_set_enabled(ZunauiButton *button, gboolean enabled) {
  g_return_if_fail(ZUNAUI_IS_BUTTON(button));
  if (enabled)
    zunaui_button_change_state(button, 0, kEnabled);
  else
    zunaui_button_change_state(button, kEnabled, 0);
}

gboolean zunaui_button_is_enabled(ZunauiButton *button) {
  g_return_val_if_fail(ZUNAUI_IS_BUTTON(button), FALSE);
  return (button_priv(button)->state & kEnabled) != 0;
}

// Tells a handler whether to act on an event. A release grabbed by the button but made over
// another actor has that actor as its source, so dragging off the button before letting go does
// not count.
gboolean zunaui_button_event_counts(ClutterActor *button, ClutterEvent *event) {
  g_return_val_if_fail(ZUNAUI_IS_BUTTON(button), FALSE);
  return clutter_event_get_source(event) == button &&
         zunaui_button_is_enabled(ZUNAUI_BUTTON(button));
}

guint zunaui_button_get_state(ZunauiButton *button) {
  g_return_val_if_fail(ZUNAUI_IS_BUTTON(button), 0);
  return button_priv(button)->state;
}

guint zunaui_button_get_previous_state(ZunauiButton *button) {
  g_return_val_if_fail(ZUNAUI_IS_BUTTON(button), 0);
  return button_priv(button)->previous_state;
}

// The look of the background and the symbols. Pressed shows only while the pointer is over the
// button: enabled, hot and pressed gives 3, but after the pointer leaves the same press gives 1.
guint zunaui_button_get_drawing_state(guint state) {
  if (!(state & kEnabled))
    return 0;
  if (!(state & kHot))
    return 1;
  return (state & kPressed) ? 3 : 2;
}

// ---- ZunauiImageButton ----

typedef struct {
  // One image per look, indexed by zunaui_button_get_drawing_state. Slot 0 tells whether the set
  // is loaded.
  ClutterActor *image[ZUNAUI_IMAGE_STATES];
  // The set shown in place of `image` while `active` is true; all null when no active resource was
  // given.
  ClutterActor *active_image[ZUNAUI_IMAGE_STATES];
  // Null when the button has no text.
  ClutterActor *label;
  ZunauiResource image_resource;
  ZunauiResource active_resource;
  ZunauiResource text_resource;
  ClutterColor text_color;
  // Kept at exactly TRUE or FALSE, so the setter can compare it directly.
  gboolean active;
  gboolean stretch;
} ZunauiImageButtonPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiImageButton, zunaui_image_button, ZUNAUI_TYPE_BUTTON)

static ZunauiImageButtonPrivate *image_priv(ZunauiImageButton *button) {
  return static_cast<ZunauiImageButtonPrivate *>(zunaui_image_button_get_instance_private(button));
}

static void zunaui_image_button_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec) {
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(object));
  switch (id) {
    case IMAGE_PROP_IMAGE:
      priv->image_resource = g_value_get_uint(value);
      break;
    case IMAGE_PROP_ACTIVE:
      priv->active_resource = g_value_get_uint(value);
      break;
    case IMAGE_PROP_STRETCH:
      priv->stretch = g_value_get_boolean(value);
      // Stretching can be switched at any time, and only a new allocation moves the symbol.
      clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
      break;
    case IMAGE_PROP_TEXT:
      priv->text_resource = g_value_get_uint(value);
      break;
    case IMAGE_PROP_TEXT_COLOR: {
      const ClutterColor *color = clutter_value_get_color(value);
      // A null colour keeps the one already stored.
      if (color)
        priv->text_color = *color;
      if (priv->label) {
        clutter_text_set_color(CLUTTER_TEXT(priv->label), &priv->text_color);
        clutter_actor_queue_redraw(CLUTTER_ACTOR(object));
      }
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_image_button_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec) {
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(object));
  switch (id) {
    case IMAGE_PROP_IMAGE:
      g_value_set_uint(value, priv->image_resource);
      break;
    case IMAGE_PROP_ACTIVE:
      g_value_set_uint(value, priv->active_resource);
      break;
    case IMAGE_PROP_STRETCH:
      g_value_set_boolean(value, priv->stretch);
      break;
    case IMAGE_PROP_TEXT:
      g_value_set_uint(value, priv->text_resource);
      break;
    case IMAGE_PROP_TEXT_COLOR:
      clutter_value_set_color(value, &priv->text_color);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_image_button_dispose(GObject *object) {
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(object));
  for (int s = 0; s < ZUNAUI_IMAGE_STATES; s++) {
    destroy_actor(&priv->image[s]);
    destroy_actor(&priv->active_image[s]);
  }
  destroy_actor(&priv->label);
  G_OBJECT_CLASS(zunaui_image_button_parent_class)->dispose(object);
}

static void zunaui_image_button_apply_resources(ZunauiActor *actor,
                                                ZunauiResourceManager *manager) {
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(actor));
  // As with the background, the symbols can be loaded only once.
  g_assert(priv->image[0] == NULL);
  g_assert(priv->active_image[0] == NULL);
  if (priv->image_resource)
    load_images(CLUTTER_ACTOR(actor), manager, priv->image_resource, ZUNAUI_IMAGE_STATES,
                priv->image);
  if (priv->active_resource)
    load_images(CLUTTER_ACTOR(actor), manager, priv->active_resource, ZUNAUI_IMAGE_STATES,
                priv->active_image);
  if (priv->text_resource) {
    destroy_actor(&priv->label);
    priv->label = zunaui_resource_manager_create_text(manager, priv->text_resource);
    clutter_text_set_font_name(CLUTTER_TEXT(priv->label), kFont);
    clutter_text_set_color(CLUTTER_TEXT(priv->label), &priv->text_color);
    clutter_actor_add_child(CLUTTER_ACTOR(actor), priv->label);
  }
  // Chained up after the symbols are loaded, because the button's version ends by calling
  // state_changed, which shows the symbol of the current look. Loaded later, the symbols would
  // stay hidden until the next state change.
  ZUNAUI_ACTOR_CLASS(zunaui_image_button_parent_class)->apply_resources(actor, manager);
  // The background pieces came after the symbol: the symbol and label go back on top of them.
  ClutterActor *self = CLUTTER_ACTOR(actor);
  // A null sibling means above all other children, so each raised piece ends over those raised
  // before it. The label is raised last and lies on top.
  for (ClutterActor *image : priv->image)
    if (image)
      clutter_actor_set_child_above_sibling(self, image, nullptr);
  for (ClutterActor *image : priv->active_image)
    if (image)
      clutter_actor_set_child_above_sibling(self, image, nullptr);
  if (priv->label)
    clutter_actor_set_child_above_sibling(self, priv->label, nullptr);
}

static void zunaui_image_button_state_changed(ZunauiButton *button, guint old_state,
                                              guint new_state) {
  ZUNAUI_BUTTON_CLASS(zunaui_image_button_parent_class)->state_changed(button, old_state,
                                                                      new_state);
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(button));
  // Without a plain symbol there is nothing to swap. `active` keeps its value here, so it can be
  // set before the resources are applied and takes effect then.
  if (!priv->image[0])
    return;
  // Without an active set there is nothing to toggle to.
  if (!priv->active_image[0])
    priv->active = FALSE;
  guint old_look = zunaui_button_get_drawing_state(old_state);
  guint new_look = zunaui_button_get_drawing_state(new_state);
  // Both sets are hidden for the old look, as `active` may have been toggled since it was shown.
  show_if(priv->image[old_look], FALSE);
  show_if(priv->active_image[old_look], FALSE);
  // Exactly one set is shown for the new look. Going from normal to hot while active hides
  // image[1] and active_image[1], keeps image[2] hidden and shows active_image[2].
  show_if(priv->image[new_look], !priv->active);
  show_if(priv->active_image[new_look], priv->active);
}

// The symbol's natural size, 0 x 0 when none is loaded.
static void symbol_size(ZunauiImageButtonPrivate *priv, gfloat *w, gfloat *h) {
  *w = *h = 0;
  // The image of look 0 stands for every look and for the active set.
  if (priv->image[0])
    clutter_actor_get_preferred_size(priv->image[0], nullptr, nullptr, w, h);
}

static void zunaui_image_button_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                         ClutterAllocationFlags flags) {
  // Records the button's allocation and places the background; the rest works in coordinates that
  // start at 0, 0.
  CLUTTER_ACTOR_CLASS(zunaui_image_button_parent_class)->allocate(actor, box, flags);
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(actor));
  gfloat width = box->x2 - box->x1, height = box->y2 - box->y1;
  gfloat label_w = 0, label_h = 0;
  if (priv->label)
    clutter_actor_get_preferred_size(priv->label, nullptr, nullptr, &label_w, &label_h);
  ClutterActorBox symbol = {0, 0, 0, 0};
  if (priv->stretch) {
    symbol = {0, 0, width, height};
  } else {
    gfloat w, h;
    symbol_size(priv, &w, &h);
    // Symbol, gap and label are centred as one group. In a width of 100, a symbol of 16 and a
    // label of 40 form a group of 60: the symbol takes 20..36 and the label 40..80.
    gfloat group = w + (priv->label ? label_w + kLabelGap : 0);
    // Rounded down to keep the symbol on whole pixels, 20.5 becoming 20. A group wider than the
    // button gets a negative start and sticks out on both sides.
    symbol.x1 = std::floor((width - group) * 0.5f);
    symbol.y1 = std::floor((height - h) * 0.5f);
    symbol.x2 = symbol.x1 + w;
    symbol.y2 = symbol.y1 + h;
  }
  // Hidden images get the same box as the visible one, so the symbol does not move when the look
  // or `active` changes.
  for (int s = 0; s < ZUNAUI_IMAGE_STATES; s++) {
    if (priv->image[s])
      clutter_actor_allocate(priv->image[s], &symbol, flags);
    if (priv->active_image[s])
      clutter_actor_allocate(priv->active_image[s], &symbol, flags);
  }
  if (priv->label) {
    ClutterActorBox label;
    label.x1 = symbol.x2 + kLabelGap;
    label.x2 = label.x1 + label_w;
    // The label is centred by its own height, independently of the symbol's.
    label.y1 = std::floor((height - label_h) * 0.5f);
    label.y2 = label.y1 + label_h;
    clutter_actor_allocate(priv->label, &label, flags);
  }
}

// The parts lie side by side, so their natural widths add up: a background of 12, a symbol of 16
// and a label of 40 give 68. The minimum stays that of the base button.
static void zunaui_image_button_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                    gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0;
  CLUTTER_ACTOR_CLASS(zunaui_image_button_parent_class)
      ->get_preferred_width(actor, for_height, &parent_min, &parent_natural);
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(actor));
  if (priv->image[0]) {
    gfloat w, h;
    symbol_size(priv, &w, &h);
    parent_natural += w;
    if (priv->label) {
      gfloat label_w = 0;
      clutter_actor_get_preferred_width(priv->label, -1, nullptr, &label_w);
      parent_natural += label_w;
    }
  }
  if (min)
    *min = parent_min;
  if (natural)
    *natural = parent_natural;
}

static void zunaui_image_button_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                     gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0;
  CLUTTER_ACTOR_CLASS(zunaui_image_button_parent_class)
      ->get_preferred_height(actor, for_width, &parent_min, &parent_natural);
  ZunauiImageButtonPrivate *priv = image_priv(ZUNAUI_IMAGE_BUTTON(actor));
  gfloat w, h;
  symbol_size(priv, &w, &h);
  // The parts share one row, so the tallest decides: a background of 20, a symbol of 24 and a
  // label of 13 give 24.
  gfloat result = MAX(parent_natural, h);
  if (priv->label) {
    gfloat label_h = 0;
    clutter_actor_get_preferred_height(priv->label, -1, nullptr, &label_h);
    result = MAX(result, label_h);
  }
  if (min)
    *min = parent_min;
  if (natural)
    *natural = result;
}

static void zunaui_image_button_class_init(ZunauiImageButtonClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_image_button_set_property;
  object_class->get_property = zunaui_image_button_get_property;
  object_class->dispose = zunaui_image_button_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_image_button_allocate;
  actor_class->get_preferred_width = zunaui_image_button_get_preferred_width;
  actor_class->get_preferred_height = zunaui_image_button_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_image_button_apply_resources;
  ZUNAUI_BUTTON_CLASS(klass)->state_changed = zunaui_image_button_state_changed;

  auto once = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                       G_PARAM_STATIC_STRINGS);
  image_props[IMAGE_PROP_IMAGE] = g_param_spec_uint("image-resource", "Image Resource",
                                                    "Image Resource", 0, G_MAXUINT, 0, once);
  image_props[IMAGE_PROP_ACTIVE] =
      g_param_spec_uint("active-resource", "Active Image Resource",
                        "Image Resource visible when button is active", 0, G_MAXUINT, 0, once);
  // Set at construction but not limited to it, unlike the other properties here; its setter
  // therefore queues a relayout.
  image_props[IMAGE_PROP_STRETCH] = g_param_spec_boolean(
      "stretch", "stretch", "Whether or not to stretch the symbol", FALSE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  image_props[IMAGE_PROP_TEXT] = g_param_spec_uint("text-resource", "Text Resource",
                                                   "Text Resource", 0, G_MAXUINT, 0, once);
  static const ClutterColor white = {255, 255, 255, 255};
  image_props[IMAGE_PROP_TEXT_COLOR] =
      clutter_param_spec_color("text-color", "Text Color", "Text Color", &white, once);
  g_object_class_install_properties(object_class, IMAGE_N_PROPS, image_props);
}

static void zunaui_image_button_init(ZunauiImageButton *button) {
  // Private data starts zeroed, which would be a fully transparent colour; opaque white holds
  // until the construct property is set.
  image_priv(button)->text_color = {255, 255, 255, 255};
}

// Either resource may be 0 to leave that part out. The images are not created here but when the
// resources are applied.
ClutterActor *zunaui_image_button_new(ZunauiResource image, ZunauiResource background) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_IMAGE_BUTTON, "image-resource", image,
                                    "background-resource", background, nullptr));
}

ClutterActor *zunaui_image_button_new_with_text(ZunauiResource image, ZunauiResource background,
                                                ZunauiResource text, const ClutterColor *color) {
  // Static, so that the fallback for a null `color` has an address to pass on.
  static const ClutterColor white = {255, 255, 255, 255};
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_IMAGE_BUTTON, "image-resource", image,
                                    "background-resource", background, "text-resource", text,
                                    "text-color", color ? color : &white, nullptr));
}

ClutterActor *zunaui_image_button_new_with_active(ZunauiResource image, ZunauiResource active,
                                                  ZunauiResource background) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_IMAGE_BUTTON, "image-resource", image,
                                    "active-resource", active, "background-resource",
                                    background, nullptr));
}

void zunaui_image_button_set_active(ZunauiImageButton *button, gboolean active) {
  g_return_if_fail(ZUNAUI_IS_IMAGE_BUTTON(button));
  ZunauiImageButtonPrivate *priv = image_priv(button);
  // Any nonzero value becomes TRUE, so that 2 and TRUE do not count as a change in the comparison
  // below.
  active = active != FALSE;
  if (priv->active == active)
    return;
  priv->active = active;
  auto *base = ZUNAUI_BUTTON(button);
  // The state bits are unchanged, so the handler is called directly with the last pair of states;
  // zunaui_button_change_state would overwrite the previous state. The handler also resets
  // `active` to FALSE if a symbol but no active set is loaded.
  ZUNAUI_BUTTON_GET_CLASS(base)->state_changed(base, zunaui_button_get_previous_state(base),
                                               zunaui_button_get_state(base));
}

gboolean zunaui_image_button_get_active(ZunauiImageButton *button) {
  g_return_val_if_fail(ZUNAUI_IS_IMAGE_BUTTON(button), FALSE);
  return image_priv(button)->active;
}

// ---- ZunauiTextButton ----

typedef struct {
  // One text actor per look, so that each keeps its own colour. All four exist from init until
  // dispose and carry the same string.
  ClutterActor *text[kLooks];
  // 0 when there is none, or once a string has been set through "text".
  ZunauiResource text_resource;
} ZunauiTextButtonPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiTextButton, zunaui_text_button, ZUNAUI_TYPE_BUTTON)

static ZunauiTextButtonPrivate *text_priv(ZunauiTextButton *button) {
  return static_cast<ZunauiTextButtonPrivate *>(zunaui_text_button_get_instance_private(button));
}

static void zunaui_text_button_set_property(GObject *object, guint id, const GValue *value,
                                            GParamSpec *pspec) {
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(object));
  switch (id) {
    case TEXT_PROP_TEXT_RESOURCE:
      priv->text_resource = g_value_get_uint(value);
      break;
    case TEXT_PROP_TEXT: {
      const char *text = g_value_get_string(value);
      for (ClutterActor *actor : priv->text)
        clutter_text_set_text(CLUTTER_TEXT(actor), text ? text : "");
      // Forgets the resource, so that applying the resources later does not replace the string set
      // here.
      priv->text_resource = 0;
      clutter_actor_queue_relayout(CLUTTER_ACTOR(object));
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_text_button_get_property(GObject *object, guint id, GValue *value,
                                            GParamSpec *pspec) {
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(object));
  switch (id) {
    case TEXT_PROP_TEXT_RESOURCE:
      g_value_set_uint(value, priv->text_resource);
      break;
    case TEXT_PROP_TEXT:
      // The slots are null after dispose, when the property can still be read.
      g_value_set_string(value, priv->text[0] ? clutter_text_get_text(CLUTTER_TEXT(priv->text[0]))
                                              : nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_text_button_dispose(GObject *object) {
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(object));
  // Iterates by reference so that destroy_actor clears the slot itself and not a copy.
  for (ClutterActor *&actor : priv->text)
    destroy_actor(&actor);
  G_OBJECT_CLASS(zunaui_text_button_parent_class)->dispose(object);
}

static void zunaui_text_button_apply_resources(ZunauiActor *actor,
                                               ZunauiResourceManager *manager) {
  // Chained up first, so the background pieces are already children when the new texts are added
  // and the texts lie above them.
  ZUNAUI_ACTOR_CLASS(zunaui_text_button_parent_class)->apply_resources(actor, manager);
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(actor));
  // Without a resource the actors from init stay, and the chained call has already shown the right
  // one.
  if (!priv->text_resource)
    return;
  for (ClutterActor *&text : priv->text) {
    ClutterColor color;
    // The colour is read before the old actor is destroyed, which carries the grey of the disabled
    // look and the white of the others over to the new actors.
    clutter_text_get_color(CLUTTER_TEXT(text), &color);
    destroy_actor(&text);
    text = zunaui_resource_manager_create_text(manager, priv->text_resource);
    clutter_text_set_font_name(CLUTTER_TEXT(text), kFont);
    clutter_text_set_color(CLUTTER_TEXT(text), &color);
    clutter_actor_hide(text);
    clutter_actor_add_child(CLUTTER_ACTOR(actor), text);
  }
  // The chained call ran state_changed on the actors just replaced, so one of the new ones has to
  // be shown here; the next state change picks the look again.
  clutter_actor_show(priv->text[1]);
}

static void zunaui_text_button_state_changed(ZunauiButton *button, guint old_state,
                                             guint new_state) {
  // Updates the background, which follows a different rule from the text: after dragging off while
  // pressed, the background shows look 1 and the text look 3.
  ZUNAUI_BUTTON_CLASS(zunaui_text_button_parent_class)->state_changed(button, old_state,
                                                                     new_state);
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(button));
  // All but the new look are hidden, so the state-1 text shown after the resources are
  // applied cannot stay on top of another look.
  guint new_look = text_drawing_state(new_state);
  for (guint s = 0; s < kLooks; s++)
    show_if(priv->text[s], s == new_look);
}

static void zunaui_text_button_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                        ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_text_button_parent_class)->allocate(actor, box, flags);
  ZunauiTextButtonPrivate *priv = text_priv(ZUNAUI_TEXT_BUTTON(actor));
  gfloat w, h;
  // One measurement serves all looks, since they share string and font.
  clutter_actor_get_preferred_size(priv->text[0], nullptr, nullptr, &w, &h);
  ClutterActorBox text;
  // Centred and rounded down: a text 31 wide in a button of 80 starts at 24, not 24.5, and ends at
  // 55.
  text.x1 = std::floor((box->x2 - box->x1 - w) * 0.5f);
  text.y1 = std::floor((box->y2 - box->y1 - h) * 0.5f);
  text.x2 = text.x1 + w;
  text.y2 = text.y1 + h;
  for (ClutterActor *actor_text : priv->text)
    clutter_actor_allocate(actor_text, &text, flags);
}

// The text's width is added to that of the background's end pieces, leaving them room beside it:
// ends of 12 together and a text of 31 give 43.
static void zunaui_text_button_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                   gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0, text_w = 0;
  CLUTTER_ACTOR_CLASS(zunaui_text_button_parent_class)
      ->get_preferred_width(actor, for_height, &parent_min, &parent_natural);
  clutter_actor_get_preferred_width(text_priv(ZUNAUI_TEXT_BUTTON(actor))->text[0], -1, nullptr,
                                    &text_w);
  if (min)
    *min = parent_min;
  if (natural)
    *natural = parent_natural + text_w;
}

static void zunaui_text_button_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                    gfloat *min, gfloat *natural) {
  gfloat parent_min = 0, parent_natural = 0, text_h = 0;
  CLUTTER_ACTOR_CLASS(zunaui_text_button_parent_class)
      ->get_preferred_height(actor, for_width, &parent_min, &parent_natural);
  clutter_actor_get_preferred_height(text_priv(ZUNAUI_TEXT_BUTTON(actor))->text[0], -1, nullptr,
                                     &text_h);
  if (min)
    *min = parent_min;
  // The text lies over the background, so the larger height counts, not the sum.
  if (natural)
    *natural = MAX(parent_natural, text_h);
}

static void zunaui_text_button_class_init(ZunauiTextButtonClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_text_button_set_property;
  object_class->get_property = zunaui_text_button_get_property;
  object_class->dispose = zunaui_text_button_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_text_button_allocate;
  actor_class->get_preferred_width = zunaui_text_button_get_preferred_width;
  actor_class->get_preferred_height = zunaui_text_button_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_text_button_apply_resources;
  ZUNAUI_BUTTON_CLASS(klass)->state_changed = zunaui_text_button_state_changed;

  text_props[TEXT_PROP_TEXT_RESOURCE] = g_param_spec_uint(
      "text-resource", "Text Resource", "Text Resource", 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  // Not a construct property on purpose of order: otherwise its null default would pass through
  // the setter during construction and reset the text resource to 0.
  text_props[TEXT_PROP_TEXT] =
      g_param_spec_string("text", "Text", "Text", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, TEXT_N_PROPS, text_props);
}

// The actors are made here, before any property is set, because the "text" setter, the size
// requests and the allocation use them without testing for null.
static void zunaui_text_button_init(ZunauiTextButton *button) {
  ZunauiTextButtonPrivate *priv = text_priv(button);
  static const ClutterColor disabled = {126, 127, 129, 255};
  static const ClutterColor normal = {255, 255, 255, 255};
  for (int s = 0; s < kLooks; s++) {
    // Look 0 gets the grey of a disabled button and the others white. All start empty and hidden
    // until a state change or the applied resources show one.
    priv->text[s] = clutter_text_new_full(kFont, "", s == 0 ? &disabled : &normal);
    clutter_actor_hide(priv->text[s]);
    clutter_actor_add_child(CLUTTER_ACTOR(button), priv->text[s]);
  }
}

// The string is not loaded here: the texts stay empty until the resources are applied.
ClutterActor *zunaui_text_button_new(ZunauiResource text, ZunauiResource background) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_TEXT_BUTTON, "text-resource", text,
                                    "background-resource", background, nullptr));
}
