// The keys are laid out in four rows of three inside the dialog's frame.

#include "zunaui-keypad.h"

#include "zunaui-button.h"
#include "zunaui-view.h"

namespace {

// One entry per key. The position in the table decides the place on the dialog and the index in
// the keypad's own array.
struct Key {
  const char *image;  // also the key's name
  // Not the same as the index: the asterisk is at index 9 with tone 10, and 0 is at index 10 with
  // tone 0.
  guint tone;
};

// Row by row, as on a telephone.
constexpr Key kKeys[] = {
    {"keypad-1", 1}, {"keypad-2", 2},        {"keypad-3", 3}, {"keypad-4", 4},
    {"keypad-5", 5}, {"keypad-6", 6},        {"keypad-7", 7}, {"keypad-8", 8},
    {"keypad-9", 9}, {"keypad-asterisk", 10}, {"keypad-0", 0}, {"keypad-hash", 11},
};
// Sizes the actor array and bounds the loops. The preferred size, however, is written for four
// rows of three, so a longer table needs changes there too.
constexpr int kCount = G_N_ELEMENTS(kKeys);
// The first key's offset inside the dialog, and the gap between neighbouring keys in both
// directions.
constexpr gfloat kLeft = 23, kTop = 36, kSpacing = 6;

}  // namespace

// A key's release is looked up in the array and sent to the presenter as a tone. The keys are
// children of the dialog, so the pointers are borrowed.
struct _ZunauiKeypad {
  ZunauiDialog parent_instance;
  ZunaInterfaceKeypadPresenter *presenter;  // not owned
  ClutterActor *container;                  // not owned
  ClutterActor *keys[kCount];
};

static void zunaui_keypad_view_init(ZunaKeypadViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiKeypad, zunaui_keypad, ZUNAUI_TYPE_DIALOG,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_KEYPAD_VIEW, zunaui_keypad_view_init))

static gboolean on_key_release(ClutterActor *key, ClutterEvent *, gpointer data) {
  auto *self = ZUNAUI_KEYPAD(data);
  if (self->presenter) {
    int i = 0;
    // The search has no bound of its own: it ends because this handler is connected only to actors
    // stored in the array. Keep it that way.
    while (self->keys[i] != key)
      i++;
    zuna_interface_keypad_presenter_on_key(self->presenter, kKeys[i].tone);
  }
  return TRUE;
}

// Does not hide the dialog itself; the presenter is told and can hide it through the view
// interface. FALSE says that there was no presenter to take the request.
static gboolean zunaui_keypad_close(ZunauiDialog *dialog) {
  auto *self = ZUNAUI_KEYPAD(dialog);
  if (!self->presenter)
    return FALSE;
  zuna_interface_keypad_presenter_on_close(self->presenter);
  return TRUE;
}

static void zunaui_keypad_dispose(GObject *object) {
  auto *self = ZUNAUI_KEYPAD(object);
  // Iterates by reference so that the array slots are cleared and a repeated dispose finds nothing
  // to destroy.
  for (ClutterActor *&key : self->keys) {
    if (key)
      clutter_actor_destroy(key);
    key = nullptr;
  }
  self->presenter = nullptr;
  G_OBJECT_CLASS(zunaui_keypad_parent_class)->dispose(object);
}

static void zunaui_keypad_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_keypad_parent_class)->apply_resources(actor, manager);
  for (ClutterActor *key : ZUNAUI_KEYPAD(actor)->keys)
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(key), manager);
}

// The first key is measured for all twelve, so the layout expects key images of one size.
static void key_size(ZunauiKeypad *self, gfloat *w, gfloat *h) {
  clutter_actor_get_preferred_size(self->keys[0], nullptr, nullptr, w, h);
}

static void zunaui_keypad_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                              gfloat *natural) {
  gfloat w, h;
  key_size(ZUNAUI_KEYPAD(actor), &w, &h);
  if (min)
    *min = 0;
  // For keys 40 wide this is 178. The last column ends at 23 + 3 * 40 + 2 * 6 = 155, which leaves
  // 23 on the right, as on the left.
  if (natural)
    *natural = 3 * w + 58;
}

static void zunaui_keypad_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                               gfloat *natural) {
  gfloat w, h;
  key_size(ZUNAUI_KEYPAD(actor), &w, &h);
  if (min)
    *min = 0;
  // For keys 30 high this is 187; the last row ends at 36 + 4 * 30 + 3 * 6 = 174.
  if (natural)
    *natural = 4 * h + 67;
}

static void zunaui_keypad_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_keypad_parent_class)->allocate(actor, box, flags);
  auto *self = ZUNAUI_KEYPAD(actor);
  gfloat w, h;
  key_size(self, &w, &h);
  for (int i = 0; i < kCount; i++) {
    // Index 7, the 8 key, gives row 2 and column 1; with keys of 40 by 30 its corner is at x = 23
    // + 46 = 69 and y = 36 + 72 = 108.
    const int row = i / 3, column = i % 3;
    ClutterActorBox place;
    place.x1 = kLeft + column * (w + kSpacing);
    place.y1 = kTop + row * (h + kSpacing);
    place.x2 = place.x1 + w;
    place.y2 = place.y1 + h;
    clutter_actor_allocate(self->keys[i], &place, flags);
  }
}

static void zunaui_keypad_class_init(ZunauiKeypadClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_keypad_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_keypad_allocate;
  actor_class->get_preferred_width = zunaui_keypad_get_preferred_width;
  actor_class->get_preferred_height = zunaui_keypad_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_keypad_apply_resources;
  ZUNAUI_DIALOG_CLASS(klass)->close = zunaui_keypad_close;
}

// Fills the array in table order, which the release handler and the layout both depend on.
static void zunaui_keypad_init(ZunauiKeypad *self) {
  for (int i = 0; i < kCount; i++) {
    ClutterActor *key = zunaui_image_button_new(g_quark_from_static_string(kKeys[i].image),
                                                g_quark_from_static_string("button-white"));
    clutter_actor_set_name(key, kKeys[i].image);
    g_signal_connect(key, "button-release-event", G_CALLBACK(on_key_release), self);
    clutter_actor_add_child(CLUTTER_ACTOR(self), key);
    self->keys[i] = key;
  }
}

static void keypad_set_presenter(ZunaKeypadView *view, ZunaInterfaceKeypadPresenter *presenter) {
  ZUNAUI_KEYPAD(view)->presenter = presenter;
}

static void keypad_show(ZunaKeypadView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view), ZUNAUI_KEYPAD(view)->container);
}

static void keypad_hide(ZunaKeypadView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view), ZUNAUI_KEYPAD(view)->container);
}

static void zunaui_keypad_view_init(ZunaKeypadViewInterface *iface) {
  iface->set_presenter = keypad_set_presenter;
  iface->show = keypad_show;
  iface->hide = keypad_hide;
}

// The title bar settings go in as properties at construction; the container follows afterwards and
// is first used by show.
ClutterActor *zunaui_keypad_new(ClutterActor *container) {
  auto *self = ZUNAUI_KEYPAD(g_object_new(
      ZUNAUI_TYPE_KEYPAD, "titlebar", TRUE, "closeable", TRUE, "draggable-titlebar", TRUE,
      "dialog-title-resource", g_quark_from_static_string("keypad"), nullptr));
  self->container = container;
  return CLUTTER_ACTOR(self);
}
