// Every piece of the pad sits at a fixed place on its 130 x 130 background.

#include "zunaui-fecc-pad.h"

#include "zunaui-button.h"
#include "zunaui-view.h"

namespace {

// Lays out six image buttons on a fixed square and turns their presses and releases into start and
// stop calls on a presenter. The button table drives everything: its order gives the direction
// number, and its entries give the image, actor name and box. The buttons are made in init, while
// the background waits for the resources, so only the background can be absent during allocation.
// The presenter arrives through the view interface, whose show and hide put the pad into its
// container and take it out.
constexpr gfloat kSize = 130;

// The boxes are relative to the pad, each 17 by 17. Left starts 18 from one edge and right ends at
// 112, which is 18 from the other.
struct PadButton {
  const char *name;  // also its image
  ClutterActorBox box;
};

// In direction order: left 0, right 1, up 2, down 3, zoom in 4, zoom out 5.
constexpr PadButton kButtons[] = {
    {"fecc-left", {18, 56, 35, 73}},    {"fecc-right", {95, 56, 112, 73}},
    {"fecc-up", {56, 18, 73, 35}},      {"fecc-down", {56, 95, 73, 112}},
    {"fecc-zoom-in", {56, 39, 73, 56}}, {"fecc-zoom-out", {56, 74, 73, 91}},
};
// Sizes the button array and bounds the loops, so a new table entry is picked up by all of them;
// its index then reaches the presenter as a direction.
constexpr int kCount = G_N_ELEMENTS(kButtons);

}  // namespace

struct _ZunauiFeccView {
  ZunauiActor parent_instance;
  ZunaInterfaceFeccPresenter *presenter;  // not owned
  ClutterActor *container;                // not owned
  ClutterActor *background;
  ClutterActor *buttons[kCount];
};

static void zunaui_fecc_view_view_init(ZunaFeccViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiFeccView, zunaui_fecc_view, ZUNAUI_TYPE_ACTOR,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_FECC_VIEW, zunaui_fecc_view_view_init))

static gboolean on_press(ClutterActor *button, ClutterEvent *event, gpointer data) {
  auto *self = ZUNAUI_FECC_VIEW(data);
  if (zunaui_button_event_counts(button, event)) {
    guint direction = 0;
    // The index is the direction: a press on the third button, fecc-up, passes 2. The search has
    // no end check, so this handler may only be connected to actors stored in the array.
    while (self->buttons[direction] != button)
      direction++;
    if (self->presenter)
      zuna_interface_fecc_presenter_start(self->presenter, direction);
    else
      g_warning("Button pressed on FECC view but no presenter set");
  }
  // The press is consumed even when it does not count or no presenter is set, so it does not reach
  // the actors behind the pad.
  return TRUE;
}

static gboolean on_release(ClutterActor *button, ClutterEvent *event, gpointer data) {
  auto *self = ZUNAUI_FECC_VIEW(data);
  if (zunaui_button_event_counts(button, event)) {
    // No direction is needed: stop ends whichever movement was started.
    if (self->presenter)
      zuna_interface_fecc_presenter_stop(self->presenter);
    else
      g_warning("Button released on FECC view but no presenter set");
  }
  return TRUE;
}

static void zunaui_fecc_view_dispose(GObject *object) {
  auto *self = ZUNAUI_FECC_VIEW(object);
  if (self->background)
    clutter_actor_destroy(self->background);
  self->background = nullptr;
  // Cleared as they are destroyed, so that a repeated dispose finds nothing left to do.
  for (ClutterActor *&button : self->buttons) {
    if (button)
      clutter_actor_destroy(button);
    button = nullptr;
  }
  // Only forgotten, since the pad holds no reference to it.
  self->presenter = nullptr;
  G_OBJECT_CLASS(zunaui_fecc_view_parent_class)->dispose(object);
}

static void zunaui_fecc_view_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *self = ZUNAUI_FECC_VIEW(actor);
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string("fecc-bkg"));
  self->background = zunaui_image_collection_get_texture(coll, 0);
  g_object_unref(coll);
  clutter_actor_set_name(self->background, "fecc-bkg");
  // A null sibling means the bottom of the stack, which puts the background under the buttons that
  // init already added.
  clutter_actor_insert_child_below(CLUTTER_ACTOR(actor), self->background, nullptr);
  for (ClutterActor *button : self->buttons)
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
}

// Minimum and natural size are the same and the offered height is ignored, as the pad does not
// scale. Callers may pass null for a value they do not want.
static void zunaui_fecc_view_get_preferred_width(ClutterActor *, gfloat, gfloat *min,
                                                 gfloat *natural) {
  if (min)
    *min = kSize;
  if (natural)
    *natural = kSize;
}

static void zunaui_fecc_view_get_preferred_height(ClutterActor *, gfloat, gfloat *min,
                                                  gfloat *natural) {
  if (min)
    *min = kSize;
  if (natural)
    *natural = kSize;
}

static void zunaui_fecc_view_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                      ClutterAllocationFlags flags) {
  auto *self = ZUNAUI_FECC_VIEW(actor);
  if (self->background) {
    // The pad's own box is not used for the children: given more room, they stay in the top left
    // 130 by 130.
    ClutterActorBox all = {0, 0, kSize, kSize};
    clutter_actor_allocate(self->background, &all, flags);
  }
  for (int i = 0; i < kCount; i++)
    clutter_actor_allocate(self->buttons[i], &kButtons[i].box, flags);
  CLUTTER_ACTOR_CLASS(zunaui_fecc_view_parent_class)->allocate(actor, box, flags);
}

static void zunaui_fecc_view_class_init(ZunauiFeccViewClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_fecc_view_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_fecc_view_allocate;
  actor_class->get_preferred_width = zunaui_fecc_view_get_preferred_width;
  actor_class->get_preferred_height = zunaui_fecc_view_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_fecc_view_apply_resources;
}

static void zunaui_fecc_view_init(ZunauiFeccView *self) {
  for (int i = 0; i < kCount; i++) {
    // The quark keeps the pointer and makes no copy, which is fine as the names are string
    // literals.
    ClutterActor *button = zunaui_image_button_new(g_quark_from_static_string(kButtons[i].name), 0);
    clutter_actor_set_name(button, kButtons[i].name);
    g_signal_connect(button, "button-press-event", G_CALLBACK(on_press), self);
    g_signal_connect(button, "button-release-event", G_CALLBACK(on_release), self);
    clutter_actor_add_child(CLUTTER_ACTOR(self), button);
    self->buttons[i] = button;
  }
}

// Null is accepted: later presses then only log a warning. No reference is taken, so the presenter
// must stay alive until it is replaced or the pad is disposed of.
static void fecc_set_presenter(ZunaFeccView *view, ZunaInterfaceFeccPresenter *presenter) {
  ZUNAUI_FECC_VIEW(view)->presenter = presenter;
}

static void fecc_show(ZunaFeccView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view), ZUNAUI_FECC_VIEW(view)->container);
}

static void fecc_hide(ZunaFeccView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view), ZUNAUI_FECC_VIEW(view)->container);
}

static void zunaui_fecc_view_view_init(ZunaFeccViewInterface *iface) {
  iface->set_presenter = fecc_set_presenter;
  iface->show = fecc_show;
  iface->hide = fecc_hide;
}

ClutterActor *zunaui_fecc_view_new(ClutterActor *container) {
  auto *self = ZUNAUI_FECC_VIEW(g_object_new(ZUNAUI_TYPE_FECC_VIEW, nullptr));
  // Set after construction, so a pad created directly with g_object_new has no container to be
  // shown in.
  self->container = container;
  return CLUTTER_ACTOR(self);
}
