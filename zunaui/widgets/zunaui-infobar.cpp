// Children in paint order: background, timer, name, description, the two padlocks, then the
// three buttons. The padlocks and the background exist once resources are applied.

#include "zunaui-infobar.h"

#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-stopwatch.h"
#include "zunaui-view.h"

namespace {

// The timer and the two labels share this font and the colour below, so the bar's texts look
// alike.
constexpr const char *kFont = "Tahoma 10";
constexpr ClutterColor kTextColor = {51, 51, 51, 255};
// kEdge is kept free at both ends of the bar, kButtonGap to the left of each button, and kGap
// after the timer, after the name and on the left of the padlock.
constexpr gfloat kEdge = 8, kButtonGap = 2, kGap = 8;

// Starts empty and stays on one line; a text wider than its allocation ends in an ellipsis. The
// result is floating until it is added to the bar.
ClutterActor *label(const char *name) {
  ClutterActor *text = clutter_text_new_full(kFont, "", &kTextColor);
  clutter_text_set_ellipsize(CLUTTER_TEXT(text), PANGO_ELLIPSIZE_END);
  clutter_text_set_line_wrap(CLUTTER_TEXT(text), FALSE);
  clutter_actor_set_name(text, name);
  return text;
}

// Gives the natural size only, measured without a constraint in either direction.
void natural_size(ClutterActor *actor, gfloat *w, gfloat *h) {
  clutter_actor_get_preferred_size(actor, nullptr, nullptr, w, h);
}

}  // namespace

// The child pointers are borrowed: the actor tree owns the children, and dispose destroys them and
// clears the fields. The background and both padlocks are null until apply_resources, so layout
// code tests for them first. The padlocks are created together, so a test of one covers both.
struct _ZunauiInfobar {
  ZunauiActor parent_instance;
  ZunaInterfaceInfobarPresenter *presenter;  // not owned
  ClutterActor *container;                   // not owned
  ClutterActor *background;
  ClutterActor *timer;
  ClutterActor *name;
  ClutterActor *description;
  ClutterActor *padlock_off;
  ClutterActor *padlock_on;
  ClutterActor *info;
  ClutterActor *keypad;
  ClutterActor *fecc;
  // Kept apart from the padlocks because it can be set before they exist, and because layout needs
  // it to bring the right one back.
  gboolean encrypted;
};

static void zunaui_infobar_view_init(ZunaInfobarViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiInfobar, zunaui_infobar, ZUNAUI_TYPE_ACTOR,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INFOBAR_VIEW, zunaui_infobar_view_init))

static void set_active(ClutterActor *toggle, gboolean active) {
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(toggle), active);
}

// The on/off state lives in the button itself; the bar holds no copy that could drift from it.
static gboolean is_active(ClutterActor *toggle) {
  return zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(toggle));
}

// One handler serves the three buttons and tells them apart by pointer. A toggle changes its look
// before the presenter is called, and it changes even when no presenter is set; then only a
// warning is logged.
static gboolean on_button_release(ClutterActor *button, ClutterEvent *event, gpointer data) {
  auto *self = ZUNAUI_INFOBAR(data);
  // A release that does not count is passed on, so other handlers may still see it.
  if (!zunaui_button_event_counts(button, event))
    return FALSE;
  if (button == self->info) {
    if (self->presenter)
      zuna_interface_infobar_presenter_on_info(self->presenter);
    else
      g_warning("info button released but had no presenter");
  } else if (button == self->keypad) {
    // The keypad and the camera control share one place on the stage: one toggle at a time.
    set_active(self->fecc, FALSE);
    // With the camera control on and the keypad off, one release gives camera off and keypad on; a
    // second release leaves both off.
    set_active(self->keypad, !is_active(self->keypad));
    // The call carries no state and names only the keypad, even when the line above has just
    // switched the camera toggle off.
    if (self->presenter)
      zuna_interface_infobar_presenter_keypad_toggle(self->presenter);
    else
      g_warning("keypad button released but had no presenter");
  } else {
    // Only the three buttons are connected to this handler, so what remains here is the camera
    // control.
    set_active(self->keypad, FALSE);
    set_active(self->fecc, !is_active(self->fecc));
    if (self->presenter)
      zuna_interface_infobar_presenter_on_fecc_toggle(self->presenter);
    else
      g_warning("fecc button released but had no presenter");
  }
  // Stops the event here, so actors behind the button do not handle the same release.
  return TRUE;
}

// Exactly one of the pair is shown, following the stored flag. Before resources are applied there
// is nothing to switch and the flag just waits.
static void show_padlock(ZunauiInfobar *self) {
  if (!self->padlock_on)
    return;
  if (self->encrypted) {
    clutter_actor_show(self->padlock_on);
    clutter_actor_hide(self->padlock_off);
  } else {
    clutter_actor_show(self->padlock_off);
    clutter_actor_hide(self->padlock_on);
  }
}

// GObject may run dispose more than once, so each child is destroyed only while its pointer is set
// and the pointer is then cleared.
static void zunaui_infobar_dispose(GObject *object) {
  auto *self = ZUNAUI_INFOBAR(object);
  // The loop runs over the addresses of the fields, not their values, so that the fields
  // themselves become null.
  for (ClutterActor **child : {&self->background, &self->timer, &self->name, &self->description,
                               &self->padlock_off, &self->padlock_on, &self->info, &self->keypad,
                               &self->fecc}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  self->presenter = nullptr;
  G_OBJECT_CLASS(zunaui_infobar_parent_class)->dispose(object);
}

// Creates the actors that need images and hands the manager to the buttons made in init. It relies
// on init having added the description, which is the anchor for the padlocks.
static void zunaui_infobar_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *self = ZUNAUI_INFOBAR(actor);
  ClutterActor *me = CLUTTER_ACTOR(actor);
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string("ib-background"));
  self->background = zunaui_image_collection_get_texture(coll, 0);
  // The collection reference was only needed to fetch the texture and is given back at once.
  g_object_unref(coll);
  clutter_actor_set_name(self->background, "background");
  // A null sibling means below all children. The texts and buttons are already in the bar, and a
  // background added on top would cover them.
  clutter_actor_insert_child_below(me, self->background, nullptr);
  coll = zunaui_resource_manager_get_image_collection(manager,
                                                      g_quark_from_static_string("ib-padlock"));
  // Image 0 of the strip is the unencrypted padlock, image 1 the encrypted one.
  self->padlock_off = zunaui_image_collection_get_texture(coll, 0);
  self->padlock_on = zunaui_image_collection_get_texture(coll, 1);
  g_object_unref(coll);
  clutter_actor_set_name(self->padlock_off, "padlock-off");
  clutter_actor_set_name(self->padlock_on, "padlock-on");
  clutter_actor_insert_child_above(me, self->padlock_off, self->description);
  clutter_actor_insert_child_above(me, self->padlock_on, self->padlock_off);
  for (ClutterActor *button : {self->info, self->keypad, self->fecc})
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
  // The flag may have been set before the padlocks existed.
  zunaui_infobar_set_encrypted(self, self->encrypted);
  clutter_actor_queue_relayout(me);
}

// The height given is ignored. The minimum counts the timer and the buttons and leaves out texts
// and padlock. With a timer of 50 and buttons of 20 minimum and 24 natural, low is 50 + 60 + 28 =
// 138. With a name of 80, a description of 100 and a padlock of 16, high is 50 + 72 + 28 + 180 + 8
// + 16 + 8 = 362.
static void zunaui_infobar_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                               gfloat *natural) {
  auto *self = ZUNAUI_INFOBAR(actor);
  gfloat low = 0, high = 0;
  for (ClutterActor *part : {self->timer, self->info, self->keypad, self->fecc}) {
    gfloat m = 0, n = 0;
    clutter_actor_get_preferred_width(part, -1, &m, &n);
    // The timer counts whole in both.
    low += part == self->timer ? n : m;
    high += n;
  }
  low += 28;
  high += 28;
  for (ClutterActor *text : {self->name, self->description}) {
    gfloat n = 0;
    clutter_actor_get_preferred_width(text, -1, nullptr, &n);
    high += n;
  }
  high += kGap;
  // Without resources there is no padlock to make room for. The unencrypted one is measured for
  // both.
  if (self->padlock_off) {
    gfloat n = 0;
    clutter_actor_get_preferred_width(self->padlock_off, -1, nullptr, &n);
    high += n + kGap;
  }
  // A caller may ask for just one of the two figures and pass null for the other.
  if (min)
    *min = low;
  if (natural)
    *natural = high;
}

// The background image sets the height of the bar, whatever the width; until it exists the parent
// class answers.
static void zunaui_infobar_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                gfloat *min, gfloat *natural) {
  auto *self = ZUNAUI_INFOBAR(actor);
  if (self->background)
    clutter_actor_get_preferred_height(self->background, -1, min, natural);
  else
    CLUTTER_ACTOR_CLASS(zunaui_infobar_parent_class)
        ->get_preferred_height(actor, for_width, min, natural);
}

// The actor gets its preferred size at the left of the strip from x1 to x2, centred over the bar's
// height.
static void place_centred(ClutterActor *actor, gfloat x1, gfloat x2, gfloat height,
                          ClutterAllocationFlags flags) {
  ClutterActorBox area = {x1, 0, x2, height};
  zunaui_actor_allocate_preferred_aligned(actor, &area, flags, ZUNAUI_ALIGNMENT_NEAR,
                                          ZUNAUI_ALIGNMENT_CENTER, TRUE);
}

// Works inwards from both ends: buttons from the right, timer and name from the left, and the
// description takes what remains. Child boxes are relative to the bar, so they start at 0 and not
// at box->x1.
static void zunaui_infobar_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                    ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_infobar_parent_class)->allocate(actor, box, flags);
  auto *self = ZUNAUI_INFOBAR(actor);
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  if (self->background) {
    ClutterActorBox all = {0, 0, W, H};
    clutter_actor_allocate(self->background, &all, flags);
  }
  gfloat right = W - kEdge, left = kEdge, w, h;
  // The first in the list ends up rightmost. In a bar 400 wide with buttons of 30, info takes 362
  // to 392, keypad 330 to 360 and fecc 298 to 328, which leaves right at 296.
  for (ClutterActor *button : {self->info, self->keypad, self->fecc}) {
    natural_size(button, &w, &h);
    place_centred(button, right - w, right, H, flags);
    right -= w + kButtonGap;
  }
  natural_size(self->timer, &w, &h);
  place_centred(self->timer, left, left + w, H, flags);
  left += kGap + w;
  natural_size(self->name, &w, &h);
  place_centred(self->name, left, left + w, H, flags);
  left += w + kGap;
  gfloat padlock = 0;
  if (self->padlock_off)
    clutter_actor_get_preferred_width(self->padlock_off, -1, nullptr, &padlock);
  // Continuing the example with a timer of 50, a name of 80 and a padlock of 16: left is 154 and
  // right becomes 272, so the description gets 118 and the padlock sits from 280 to 296.
  right -= self->padlock_off ? padlock + kGap : 0;
  // Nothing is left for the description, so it and both padlocks are hidden and need no box. Even
  // a sliver of room keeps them, with the text ellipsized.
  if (left >= right) {
    clutter_actor_hide(self->description);
    if (self->padlock_off) {
      clutter_actor_hide(self->padlock_off);
      clutter_actor_hide(self->padlock_on);
    }
    return;
  }
  // Undoes the hiding of an earlier, narrower layout; show_padlock below does the same for the
  // padlock.
  clutter_actor_show(self->description);
  natural_size(self->description, &w, &h);
  ClutterActorBox description = {left, 0, right, H};
  // The width passed is the room available and not the natural width, which is what makes a long
  // description end in an ellipsis.
  zunaui_actor_allocate_aligned(self->description, right - left, h, &description, flags,
                                ZUNAUI_ALIGNMENT_NEAR, ZUNAUI_ALIGNMENT_CENTER, TRUE);
  if (self->padlock_off) {
    show_padlock(self);
    // Both padlocks get the same place, so switching between them moves nothing.
    for (ClutterActor *lock : {self->padlock_off, self->padlock_on})
      place_centred(lock, right + kGap, right + kGap + padlock, H, flags);
  }
}

static void zunaui_infobar_class_init(ZunauiInfobarClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_infobar_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_infobar_allocate;
  actor_class->get_preferred_width = zunaui_infobar_get_preferred_width;
  actor_class->get_preferred_height = zunaui_infobar_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_infobar_apply_resources;
}

// Makes the children that can exist without a resource manager; they get their place in allocate.
static void zunaui_infobar_init(ZunauiInfobar *self) {
  ClutterActor *me = CLUTTER_ACTOR(self);
  self->timer = zunaui_stopwatch_new();
  // The stopwatch is itself a ClutterText, so it is styled like the labels.
  clutter_text_set_font_name(CLUTTER_TEXT(self->timer), kFont);
  clutter_text_set_color(CLUTTER_TEXT(self->timer), &kTextColor);
  clutter_text_set_ellipsize(CLUTTER_TEXT(self->timer), PANGO_ELLIPSIZE_END);
  clutter_actor_set_name(self->timer, "stopwatch");
  self->name = label("name-field");
  self->description = label("description-field");
  self->info = zunaui_image_button_new(g_quark_from_static_string("ib-info"), 0);
  clutter_actor_set_name(self->info, "info");
  self->keypad = zunaui_image_button_new_with_active(
      g_quark_from_static_string("overlay-keypad"),
      g_quark_from_static_string("overlay-keypad-pushed"), 0);
  clutter_actor_set_name(self->keypad, "keypad");
  self->fecc = zunaui_image_button_new_with_active(
      g_quark_from_static_string("overlay-fecc"), g_quark_from_static_string("overlay-fecc-pushed"),
      0);
  clutter_actor_set_name(self->fecc, "fecc");
  // The camera control stays disabled until the presenter reports it available through
  // set_fecc_available.
  zunaui_button_set_enabled(ZUNAUI_BUTTON(self->fecc), FALSE);
  // The order of adding is the paint order; apply_resources later slips the background below it
  // and the padlocks in after the description.
  for (ClutterActor *child : {self->timer, self->name, self->description, self->info,
                              self->keypad, self->fecc})
    clutter_actor_add_child(me, child);
  for (ClutterActor *button : {self->info, self->keypad, self->fecc})
    g_signal_connect(button, "button-release-event", G_CALLBACK(on_button_release), self);
}

// No reference is taken: the presenter must outlive the bar or be replaced, and null is accepted
// because the button handler checks for it.
static void infobar_set_presenter(ZunaInfobarView *view, ZunaInterfaceInfobarPresenter *presenter) {
  ZUNAUI_INFOBAR(view)->presenter = presenter;
}

static void infobar_show(ZunaInfobarView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view), ZUNAUI_INFOBAR(view)->container);
}

static void infobar_hide(ZunaInfobarView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view), ZUNAUI_INFOBAR(view)->container);
}

static void infobar_set_fecc_available(ZunaInfobarView *view, gboolean available) {
  zunaui_button_set_enabled(ZUNAUI_BUTTON(ZUNAUI_INFOBAR(view)->fecc), available);
}

// Switches both toggles off without calling the presenter back, so the presenter can use it freely
// from its own handlers.
static void infobar_reset_toggles(ZunaInfobarView *view) {
  set_active(ZUNAUI_INFOBAR(view)->keypad, FALSE);
  set_active(ZUNAUI_INFOBAR(view)->fecc, FALSE);
}

static void zunaui_infobar_view_init(ZunaInfobarViewInterface *iface) {
  iface->set_presenter = infobar_set_presenter;
  iface->show = infobar_show;
  iface->hide = infobar_hide;
  iface->set_fecc_available = infobar_set_fecc_available;
  iface->reset_toggles = infobar_reset_toggles;
}

// The container is stored after construction, so init cannot use it. The bar is not added to it
// until show is called.
ClutterActor *zunaui_infobar_new(ClutterActor *container) {
  auto *self = ZUNAUI_INFOBAR(g_object_new(ZUNAUI_TYPE_INFOBAR, nullptr));
  self->container = container;
  return CLUTTER_ACTOR(self);
}

void zunaui_infobar_start_timer(ZunauiInfobar *infobar) {
  g_return_if_fail(ZUNAUI_IS_INFOBAR(infobar));
  zunaui_stopwatch_start(ZUNAUI_STOPWATCH(infobar->timer));
}

void zunaui_infobar_stop_timer(ZunauiInfobar *infobar) {
  g_return_if_fail(ZUNAUI_IS_INFOBAR(infobar));
  zunaui_stopwatch_stop(ZUNAUI_STOPWATCH(infobar->timer));
}

void zunaui_infobar_set_name(ZunauiInfobar *infobar, const gchar *text) {
  g_return_if_fail(ZUNAUI_IS_INFOBAR(infobar));
  clutter_text_set_text(CLUTTER_TEXT(infobar->name), text ? text : "");
}

void zunaui_infobar_set_description(ZunauiInfobar *infobar, const gchar *text) {
  g_return_if_fail(ZUNAUI_IS_INFOBAR(infobar));
  clutter_text_set_text(CLUTTER_TEXT(infobar->description), text ? text : "");
}

// The flag is stored first because show_padlock reads it. Called before resources are applied,
// this only records the flag, and apply_resources calls it again with the stored value.
void zunaui_infobar_set_encrypted(ZunauiInfobar *infobar, gboolean encrypted) {
  g_return_if_fail(ZUNAUI_IS_INFOBAR(infobar));
  infobar->encrypted = encrypted;
  show_padlock(infobar);
  // A narrow bar hides both padlocks again.
  clutter_actor_queue_relayout(CLUTTER_ACTOR(infobar));
}
