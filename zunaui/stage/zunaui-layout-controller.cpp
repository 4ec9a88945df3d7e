// The mode follows the per-origin counts after every change; the layouts of each mode are
// made once, at setup, and live as long as the controller.

#include "zunaui-layout-controller.h"

#include <cstdlib>

#include "zunaui-blur-effect.h"
#include "zunaui-conference-layouts.h"
#include "zunaui-multistream-layouts.h"
#include "zunaui-video-element.h"

namespace {

// Keeps one layout of the stage current according to how many video elements of each origin are
// present. Adding or removing an element changes a per-origin count, and evaluate turns the four
// counts into a mode; a new mode is announced first, then make_current brings in the first layout
// of that mode. Double clicks and the bar's back button go through make_current too, so they
// change the layout while the mode stays. Setup has to run before elements are added, because it
// fills the lists in which a mode finds its layouts.
enum { SIGNAL_MODE_SWITCH, SIGNAL_LAYOUT_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

constexpr guint kNoLayoutToolbarOffset = 40;
constexpr gint kDefaultGicThreshold = 2;
// The mode itself indexes the per-mode lists, so ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC has to stay
// the highest mode; one numbered above it would have no slot.
constexpr guint kModes = ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC + 1;
const char kBlur[] = "zunaui-blur";

}  // namespace

struct _ZunauiLayoutController {
  GObject parent_instance;
  GList *elements;  // most recent first; the stage owns them
  // Follows from the counts alone; a double click may make another layout current without changing
  // it.
  ZunauiLayoutMode mode;
  ZunauiLayoutManager *current;  // borrowed from `layouts`
  GList *layouts[kModes];        // each list holds a reference to its layouts
  gint counts[ZUNAUI_VIDEO_ORIGIN_COUNT];
  // Kept so that elements added later get the effect too.
  gboolean blur;
};

G_DEFINE_TYPE(ZunauiLayoutController, zunaui_layout_controller, G_TYPE_OBJECT)

static gboolean on_button_release(ClutterActor *actor, ClutterEvent *event, gpointer data);

// The threshold of remote streams above which the bar layout takes over; read every time.
static gint gic_threshold() {
  // A value of 4 keeps up to four remote cameras in the grid, and the fifth brings the bar.
  const char *text = g_getenv("ZUNA_AUTO_JUMP_TO_GIC");
  if (!text)
    return kDefaultGicThreshold;
  // Text that is no number counts as 0, so any two remote streams select the bar.
  return static_cast<gint>(std::strtol(text, nullptr, 10));
}

static ZunauiLayoutMode mode_from_counts(const ZunauiLayoutController *self) {
  const gint L = g_atomic_int_get(&self->counts[ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA]);
  const gint LP = g_atomic_int_get(&self->counts[ZUNAUI_VIDEO_ORIGIN_LOCAL_PRESENTATION]);
  const gint R = g_atomic_int_get(&self->counts[ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA]);
  const gint RP = g_atomic_int_get(&self->counts[ZUNAUI_VIDEO_ORIGIN_REMOTE_PRESENTATION]);
  // With fewer than two remote cameras a presentation decides before a camera does, and a remote
  // one before a local one: one remote camera with a local presentation gives DUO_OUT, and a
  // remote presentation on top of that gives DUO_IN.
  if (R < 2) {
    if (RP > 0)
      return ZUNAUI_LAYOUT_MODE_DUO_IN;
    if (LP > 0)
      return ZUNAUI_LAYOUT_MODE_DUO_OUT;
    if (R == 1)
      return ZUNAUI_LAYOUT_MODE_REMOTE;
    if (L > 0)
      return ZUNAUI_LAYOUT_MODE_SELFVIEW;
    return ZUNAUI_LAYOUT_MODE_NONE;
  }
  // With the default threshold of 2, two remote cameras stay in MULTISTREAM and three go to
  // MULTISTREAM_GIC; a remote presentation brings the bar already at two cameras.
  if (R > gic_threshold() || RP > 0)
    return ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC;
  return ZUNAUI_LAYOUT_MODE_MULTISTREAM;
}

static void make_current(ZunauiLayoutController *self, ZunauiLayoutManager *layout) {
  // Asking for the layout already in place neither resets its state nor emits the signal.
  if (layout == self->current)
    return;
  // The old layout lets go of the elements before the new one takes them. Setup and teardown write
  // to the same element properties, so a late teardown would undo what the new setup had set.
  if (self->current) {
    for (GList *l = self->elements; l; l = l->next)
      zunaui_layout_manager_remove_element(CLUTTER_ACTOR(l->data), self->current);
    zunaui_layout_manager_detach(self->current);
  }
  self->current = layout;
  if (layout) {
    // Attaching comes before the elements are added: it asserts that the layout is empty, and the
    // bar resets its selection there.
    zunaui_layout_manager_attach(layout);
    for (GList *l = self->elements; l; l = l->next)
      zunaui_layout_manager_add_element(CLUTTER_ACTOR(l->data), layout);
  }
  g_signal_emit(self, signals[SIGNAL_LAYOUT_CHANGED], 0, layout, layout);
}

static ZunauiLayoutManager *first_layout(ZunauiLayoutController *self, ZunauiLayoutMode mode) {
  // The order in the table of setup decides which layout this is; a mode without a row there has
  // an empty list and gives NULL.
  GList *list = self->layouts[mode];
  return list ? ZUNAUI_LAYOUT_MANAGER(list->data) : nullptr;
}

// TRUE when the mode changed (the new layout then holds every element).
static gboolean evaluate(ZunauiLayoutController *self) {
  ZunauiLayoutMode mode = mode_from_counts(self);
  if (mode == self->mode)
    return FALSE;
  // Stored before the signal, so a mode-switch handler that asks for the mode gets the new one,
  // while the layout it can get is still the old one.
  self->mode = mode;
  g_signal_emit(self, signals[SIGNAL_MODE_SWITCH], 0, mode);
  make_current(self, first_layout(self, mode));
  return TRUE;
}

static void apply_blur(ZunauiLayoutController *self, ClutterActor *element) {
  // Taking the named effect off first keeps a second call from stacking another blur on the
  // element.
  clutter_actor_remove_effect_by_name(element, kBlur);
  if (self->blur)
    clutter_actor_add_effect_with_name(element, kBlur, zunaui_blur_effect_new());
}

// In MULTISTREAM the first layout is the grid, so the button leaves the bar that a double click
// had opened; in MULTISTREAM_GIC the first layout is the bar itself and nothing changes.
static void on_back_button(ZunauiLayoutController *self) {
  make_current(self, first_layout(self, self->mode));
}

static void zunaui_layout_controller_dispose(GObject *object) {
  auto *self = ZUNAUI_LAYOUT_CONTROLLER(object);
  // The controller holds no reference to the elements but has handlers connected to them, so each
  // one must have been removed by now.
  g_assert(self->elements == nullptr);
  // The pointer is borrowed, so it is detached and cleared while the lists still keep the layout
  // alive.
  if (self->current) {
    zunaui_layout_manager_detach(self->current);
    self->current = nullptr;
  }
  for (GList *&list : self->layouts) {
    // A caller of zunaui_layout_controller_get_layout may keep a layout alive longer than the
    // controller, and a handler left on it would then run with a dead pointer.
    for (GList *l = list; l; l = l->next)
      g_signal_handlers_disconnect_by_data(l->data, self);
    g_list_free_full(list, g_object_unref);
    // GObject may run dispose more than once; an emptied list gives the second run nothing to do.
    list = nullptr;
  }
  G_OBJECT_CLASS(zunaui_layout_controller_parent_class)->dispose(object);
}

static void zunaui_layout_controller_class_init(ZunauiLayoutControllerClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_layout_controller_dispose;
  GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_MODE_SWITCH] =
      g_signal_new("mode-switch", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, ZUNAUI_TYPE_LAYOUT_MODE);
  signals[SIGNAL_LAYOUT_CHANGED] =
      g_signal_new("layout-changed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 2, ZUNAUI_TYPE_LAYOUT_MANAGER, ZUNAUI_TYPE_LAYOUT_MANAGER);
}

// GObject hands out zeroed memory, so the lists, the counts and the current layout start out empty
// without code here.
static void zunaui_layout_controller_init(ZunauiLayoutController *) {}

ZunauiLayoutController *zunaui_layout_controller_new(void) {
  return ZUNAUI_LAYOUT_CONTROLLER(g_object_new(ZUNAUI_TYPE_LAYOUT_CONTROLLER, nullptr));
}

void zunaui_layout_controller_setup(ZunauiLayoutController *controller, ClutterActor *container) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller));
  auto *self = controller;
  using Make = ZunauiLayoutManager *(*)();
  // The first layout of a row is the one a mode change selects, and a double click searches the
  // row from left to right. Entries not given are null and end the row.
  const struct {
    ZunauiLayoutMode mode;
    Make make[3];
  } table[] = {
      {ZUNAUI_LAYOUT_MODE_SELFVIEW, {zunaui_selfview_mode_layout_new}},
      {ZUNAUI_LAYOUT_MODE_REMOTE,
       {zunaui_remote_mode_remote_main_layout_new, zunaui_remote_mode_local_main_layout_new}},
      {ZUNAUI_LAYOUT_MODE_DUO_IN,
       {zunaui_duo_mode_remote_duo_layout_new, zunaui_duo_mode_remote_main_layout_new,
        zunaui_duo_mode_local_main_layout_new}},
      {ZUNAUI_LAYOUT_MODE_DUO_OUT,
       {zunaui_duo_out_mode_remote_main_layout_new, zunaui_duo_out_mode_local_duo_layout_new,
        zunaui_duo_out_mode_local_main_layout_new}},
      {ZUNAUI_LAYOUT_MODE_MULTISTREAM, {zunaui_multistream_mode_dynamic_layout_new}},
      {ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC, {zunaui_multistream_mode_bar_layout_new}},
  };
  g_return_if_fail(self->layouts[ZUNAUI_LAYOUT_MODE_SELFVIEW] == nullptr);
  for (const auto &row : table) {
    for (Make make : row.make) {
      if (!make)
        break;
      ZunauiLayoutManager *layout = make();
      // The list takes over the constructor's reference, which dispose gives back.
      self->layouts[row.mode] = g_list_append(self->layouts[row.mode], layout);
      // The hook is optional: the bar uses it to put its panel into the container, while the grid
      // leaves it unset.
      if (auto set_container = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->set_container)
        set_container(layout, container);
      if (ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(layout))
        g_signal_connect_swapped(layout, "back-button-pressed", G_CALLBACK(on_back_button), self);
    }
  }
}

gboolean zunaui_layout_controller_add_element(ZunauiLayoutController *controller,
                                              ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return FALSE;
  auto *self = controller;
  // Adding the same actor twice would count it twice, and one removal would not bring the count
  // back.
  g_return_val_if_fail(g_list_find(self->elements, actor) == nullptr, FALSE);
  const guint origin = zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(actor));
  // Count and list are both brought up to date before evaluate runs, since it derives the mode
  // from the one and a layout switch hands over the elements of the other.
  g_atomic_int_inc(&self->counts[origin]);
  self->elements = g_list_prepend(self->elements, actor);
  g_signal_connect(actor, "button-release-event", G_CALLBACK(on_button_release), self);
  apply_blur(self, actor);
  if (!evaluate(self) && self->current)
    zunaui_layout_manager_add_element(actor, self->current);
  return TRUE;
}

gboolean zunaui_layout_controller_remove_element(ZunauiLayoutController *controller,
                                                 ClutterActor *actor) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), FALSE);
  if (!ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return FALSE;
  auto *self = controller;
  if (!g_list_find(self->elements, actor))
    return FALSE;
  // The origin is construct-only, so this is the same count that the add raised.
  const guint origin = zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(actor));
  g_atomic_int_add(&self->counts[origin], -1);
  // Out of the current layout first: a mode change must not hand it to the next one.
  if (self->current)
    zunaui_layout_manager_remove_element(actor, self->current);
  self->elements = g_list_remove(self->elements, actor);
  g_signal_handlers_disconnect_by_func(actor, reinterpret_cast<gpointer>(on_button_release), self);
  clutter_actor_remove_effect_by_name(actor, kBlur);
  // The element is out of the list by now, so a switch here moves only the remaining ones.
  evaluate(self);
  return TRUE;
}

GList *zunaui_layout_controller_get_elements(ZunauiLayoutController *controller) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), nullptr);
  return controller->elements;
}

ZunauiLayoutManager *zunaui_layout_controller_get_layout(ZunauiLayoutController *controller) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), nullptr);
  return controller->current ? ZUNAUI_LAYOUT_MANAGER(g_object_ref(controller->current))
                             : nullptr;
}

ZunauiLayoutMode zunaui_layout_controller_get_mode(ZunauiLayoutController *controller) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), ZUNAUI_LAYOUT_MODE_NONE);
  return controller->mode;
}

GList *zunaui_layout_controller_get_mode_layouts(ZunauiLayoutController *controller,
                                                 ZunauiLayoutMode mode) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), nullptr);
  // The cast turns a negative mode into a huge number, so one comparison covers both ends of the
  // range.
  g_return_val_if_fail(static_cast<guint>(mode) < kModes, nullptr);
  return controller->layouts[mode];
}

void zunaui_layout_controller_allocate(ZunauiLayoutController *controller,
                                       const ClutterActorBox *box, ClutterAllocationFlags flags) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller));
  if (controller->current)
    zunaui_layout_manager_allocate(controller->current, box, flags);
}

guint zunaui_layout_controller_get_toolbar_bottom_offset(ZunauiLayoutController *controller) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller), kNoLayoutToolbarOffset);
  if (!controller->current)
    return kNoLayoutToolbarOffset;
  return zunaui_layout_get_preferred_toolbar_bottom_offset(controller->current);
}

void zunaui_layout_controller_set_blur(ZunauiLayoutController *controller, gboolean enabled) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller));
  controller->blur = enabled;
  for (GList *l = controller->elements; l; l = l->next)
    apply_blur(controller, CLUTTER_ACTOR(l->data));
}

void zunaui_layout_controller_element_activated(ZunauiLayoutController *controller,
                                                ClutterActor *element) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_CONTROLLER(controller));
  g_return_if_fail(ZUNAUI_IS_VIDEO_ELEMENT(element));
  auto *self = controller;
  const guint origin = zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(element));
  // The grid enlarges no feed, so a double click on a remote one opens the bar, although the mode
  // remains MULTISTREAM.
  if (self->mode == ZUNAUI_LAYOUT_MODE_MULTISTREAM) {
    if (origin != ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA &&
        origin != ZUNAUI_VIDEO_ORIGIN_REMOTE_PRESENTATION)
      return;
    ZunauiLayoutManager *bar = first_layout(self, ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC);
    if (!bar)
      return;
    make_current(self, bar);
    // Selecting has to follow make_current, because attaching the bar clears its selection. When
    // the bar is already current, only the selection changes.
    zunaui_multistream_mode_bar_layout_set_selected(ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(bar),
                                                    element);
    return;
  }
  for (GList *l = self->layouts[self->mode]; l; l = l->next) {
    auto *layout = ZUNAUI_LAYOUT_MANAGER(l->data);
    // Cleared anew for each layout, because a hook may set just the fields it wants and leave the
    // others as it finds them.
    ZunauiChildAppearance info = {};
    ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->query_video_origin(layout, origin, &info);
    if (info.focus) {
      make_current(self, layout);
      return;
    }
  }
  // No layout of the mode shows this origin full size: keep the current one rather than
  // leave the stage without a layout (its video would vanish).
}

static gboolean on_button_release(ClutterActor *actor, ClutterEvent *event, gpointer data) {
  // The third click of a quick series has count 3 and does not switch again; such releases go on
  // to further handlers.
  if (clutter_event_get_click_count(event) != 2)
    return FALSE;
  zunaui_layout_controller_element_activated(ZUNAUI_LAYOUT_CONTROLLER(data), actor);
  return TRUE;
}
