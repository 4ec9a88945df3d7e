// The buttons are the toolbar's children in the order of kButtons, which is also their order
// on screen.

#include "zunaui-toolbar.h"

#include <cmath>

#include "zunaui-button.h"
#include "zunaui-view.h"
#include "zunaui-volume-button.h"

namespace {

// Builds a row of buttons from one table, lays them out side by side and routes what the user does
// with them. A button sits in the instance's array at the index of its table row, so one index
// leads to both the actor and its flag. Camera, microphone and speaker actions go to the
// presenter, while the other buttons leave as a signal. In the other direction the presenter
// drives the toolbar through the ZunaToolbarView interface, which sets the enabled buttons, the
// mute looks and the volume. A presenter has to be set before its buttons do more than log a
// warning.
enum { SIGNAL_BUTTON_ACTION, N_SIGNALS };
guint signals[N_SIGNALS];

// One row per button. The two nullable names also choose the constructor in zunaui_toolbar_init:
// no image makes the volume button, an active image makes a button with two looks, and otherwise a
// plain image button is made.
struct ButtonKind {
  ZunauiToolbarButton flag;
  const char *image;   // NULL: the volume button
  const char *active;  // NULL: none
  const char *background;
};

constexpr ButtonKind kButtons[] = {
    {ZUNAUI_TOOLBAR_BUTTON_SELFVIEW, "tb-selfview", nullptr, "tb-blue-left"},
    {ZUNAUI_TOOLBAR_BUTTON_CAMERA, "tb-camera", "tb-camera-off", "tb-blue-center"},
    {ZUNAUI_TOOLBAR_BUTTON_MICROPHONE, "tb-microphone", "tb-microphone-off", "tb-blue-center"},
    {ZUNAUI_TOOLBAR_BUTTON_VOLUME, nullptr, nullptr, "tb-blue-center"},
    {ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN, "tb-fullscreen", "tb-fullscreen-off", "tb-blue-center"},
    {ZUNAUI_TOOLBAR_BUTTON_PRESENTATION, "tb-presentation", nullptr, "tb-blue-center"},
    {ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE, "tb-end-conference", nullptr, "tb-red-right"},
};
constexpr int kCount = G_N_ELEMENTS(kButtons);
// Indexes into kButtons and into the buttons array. They have to be changed together with the
// order of the rows, or clicks and mute looks would land on the wrong button.
constexpr int kSelfview = 0, kCamera = 1, kMicrophone = 2, kVolume = 3;

constexpr guint kAllButtons = ZUNAUI_TOOLBAR_BUTTON_SELFVIEW | ZUNAUI_TOOLBAR_BUTTON_CAMERA |
                              ZUNAUI_TOOLBAR_BUTTON_MICROPHONE | ZUNAUI_TOOLBAR_BUTTON_VOLUME |
                              ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN |
                              ZUNAUI_TOOLBAR_BUTTON_PRESENTATION |
                              ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE;

// Returns the registered nick of a flag. The flag has to be a value of the flags type, because
// g_flags_get_first_value gives NULL when nothing matches. The class is referenced first so that
// it exists during the lookup.
const char *nick_of(ZunauiToolbarButton flag) {
  GFlagsClass *klass = G_FLAGS_CLASS(g_type_class_ref(ZUNAUI_TYPE_TOOLBAR_BUTTON));
  const char *nick = g_flags_get_first_value(klass, flag)->value_nick;
  g_type_class_unref(klass);
  return nick;
}

}  // namespace

struct _ZunauiToolbar {
  ZunauiShadowGroup parent_instance;
  ZunaInterfaceToolbarPresenter *presenter;  // not owned
  ClutterActor *container;                   // not owned
  // Filled by zunaui_toolbar_init in the order of kButtons and cleared to NULL by dispose.
  ClutterActor *buttons[kCount];
  // The id of the "notify::volume-value" handler, kept so that toolbar_speaker_volume can block
  // it.
  gulong volume_handler;
};

static void zunaui_toolbar_view_init(ZunaToolbarViewInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiToolbar, zunaui_toolbar, ZUNAUI_TYPE_SHADOW_GROUP,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_TOOLBAR_VIEW, zunaui_toolbar_view_init))

static gboolean on_button_release(ClutterActor *button, ClutterEvent *event, gpointer data) {
  auto *self = ZUNAUI_TOOLBAR(data);
  if (!zunaui_button_event_counts(button, event))
    return FALSE;
  int index = 0;
  // The search needs no end check: this handler is connected only to actors that are stored in the
  // array.
  while (self->buttons[index] != button)
    index++;
  switch (index) {
    case kCamera:
      if (self->presenter)
        zuna_interface_toolbar_presenter_on_camera_mute(self->presenter);
      else
        g_warning("Tried to mute camera on toolbar but had no presenter");
      break;
    case kMicrophone:
      if (self->presenter)
        zuna_interface_toolbar_presenter_on_microphone_mute(self->presenter);
      else
        g_warning("Tried to mute microphone on toolbar but had no presenter");
      break;
    case kVolume:
      // Handled here, so the button's own mute toggle does not run as well: the speaker
      // follows the presenter.
      if (self->presenter)
        zuna_interface_toolbar_presenter_on_speaker_mute(self->presenter);
      else
        g_warning("Tried to mute speaker on toolbar but had no presenter");
      break;
    default:
      // Self view, full screen, presentation and end call end up here. Index 4, for example, sends
      // ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN.
      g_signal_emit(self, signals[SIGNAL_BUTTON_ACTION], 0, kButtons[index].flag);
  }
  // Ends the handling of the event for each button, even when there was no presenter and only a
  // warning was logged.
  return TRUE;
}

// Reports a volume picked on the button. Values set by toolbar_speaker_volume do not arrive here,
// as it blocks this handler meanwhile.
static void on_volume_value(GObject *button, GParamSpec *, gpointer data) {
  auto *self = ZUNAUI_TOOLBAR(data);
  if (!self->presenter) {
    g_warning("Tried to set volume on toolbar but had no presenter");
    return;
  }
  gdouble value = 0;
  g_object_get(button, "volume-value", &value, nullptr);
  // The button works with a fraction and the presenter with whole percent; the cast cuts off the
  // rest, so 0.756 is sent as 75.
  zuna_interface_toolbar_presenter_on_speaker_volume(self->presenter,
                                                     static_cast<guint>(value * 100));
}

// The presenter call carries no mute value, so a change of the property reaches it as the same
// message as a click on the volume button.
static void on_volume_muted(GObject *, GParamSpec *, gpointer data) {
  auto *self = ZUNAUI_TOOLBAR(data);
  if (self->presenter)
    zuna_interface_toolbar_presenter_on_speaker_mute(self->presenter);
  else
    g_warning("Tried to set volume on toolbar but had no presenter");
}

static void zunaui_toolbar_dispose(GObject *object) {
  auto *self = ZUNAUI_TOOLBAR(object);
  // Dispose can run more than once, so each slot is cleared after its button is destroyed. The
  // loop takes references to the pointers because a copy would leave the array unchanged.
  for (ClutterActor *&button : self->buttons) {
    if (button)
      clutter_actor_destroy(button);
    button = nullptr;
  }
  // Borrowed, so it is dropped without an unref.
  self->presenter = nullptr;
  G_OBJECT_CLASS(zunaui_toolbar_parent_class)->dispose(object);
}

static void zunaui_toolbar_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_toolbar_parent_class)->apply_resources(actor, manager);
  for (ClutterActor *button : ZUNAUI_TOOLBAR(actor)->buttons)
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
}

// Sums the natural widths, the same ones that allocate hands out, so the natural width fits the
// row exactly: seven buttons of 40 give 280. The caller may pass NULL for either result.
static void zunaui_toolbar_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                               gfloat *min, gfloat *natural) {
  gfloat sum = 0;
  for (ClutterActor *button : ZUNAUI_TOOLBAR(actor)->buttons) {
    gfloat w = 0;
    clutter_actor_get_preferred_width(button, for_height, nullptr, &w);
    sum += w;
  }
  if (min)
    *min = 0;
  if (natural)
    *natural = sum;
}

// The self view button speaks for the whole row, since allocate gives each button the same full
// height.
static void zunaui_toolbar_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                gfloat *min, gfloat *natural) {
  clutter_actor_get_preferred_height(ZUNAUI_TOOLBAR(actor)->buttons[kSelfview], for_width, min,
                                     natural);
}

static void zunaui_toolbar_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                    ClutterAllocationFlags flags) {
  // Chaining up stores the toolbar's own box. The children's boxes are relative to that box, which
  // is why x starts at 0 and not at box->x1.
  CLUTTER_ACTOR_CLASS(zunaui_toolbar_parent_class)->allocate(actor, box, flags);
  const gfloat H = box->y2 - box->y1;
  gfloat x = 0;
  for (ClutterActor *button : ZUNAUI_TOOLBAR(actor)->buttons) {
    gfloat w = 0;
    clutter_actor_get_preferred_width(button, H, nullptr, &w);
    // Each button starts where the one before it ended: widths of 40 and 30 give 0 to 40 and then
    // 40 to 70.
    ClutterActorBox place = {x, 0, x + w, H};
    clutter_actor_allocate(button, &place, flags);
    x += w;
  }
}

static void zunaui_toolbar_class_init(ZunauiToolbarClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_toolbar_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_toolbar_allocate;
  actor_class->get_preferred_width = zunaui_toolbar_get_preferred_width;
  actor_class->get_preferred_height = zunaui_toolbar_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_toolbar_apply_resources;
  // The class offset is 0, so there is no default handler and the signal reaches connected
  // handlers only.
  signals[SIGNAL_BUTTON_ACTION] =
      g_signal_new("button-action", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 1, ZUNAUI_TYPE_TOOLBAR_BUTTON);
}

static void zunaui_toolbar_init(ZunauiToolbar *self) {
  g_object_set(self, "shadow-size", 5, nullptr);
  for (int i = 0; i < kCount; i++) {
    const ButtonKind &kind = kButtons[i];
    ClutterActor *button;
    if (!kind.image)
      button = zunaui_volume_button_new();
    else if (kind.active)
      button = zunaui_image_button_new_with_active(g_quark_from_static_string(kind.image),
                                                   g_quark_from_static_string(kind.active),
                                                   g_quark_from_static_string(kind.background));
    else
      button = zunaui_image_button_new(g_quark_from_static_string(kind.image),
                                       g_quark_from_static_string(kind.background));
    clutter_actor_set_name(button, nick_of(kind.flag));
    // Stays so until toolbar_set_call_state picks the set for a known state.
    zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE);
    g_signal_connect(button, "button-release-event", G_CALLBACK(on_button_release), self);
    // The toolbar holds its buttons as child actors; the array entry below is a plain pointer
    // without a reference of its own.
    clutter_actor_add_child(CLUTTER_ACTOR(self), button);
    self->buttons[i] = button;
  }
  // Both notify handlers are connected after the button is built, so its initial values are not
  // reported to the presenter.
  self->volume_handler = g_signal_connect(self->buttons[kVolume], "notify::volume-value",
                                          G_CALLBACK(on_volume_value), self);
  g_signal_connect(self->buttons[kVolume], "notify::volume-muted", G_CALLBACK(on_volume_muted),
                   self);
}

// Enables the buttons of `enabled` and disables the others.
static void enable_only(ZunauiToolbar *self, guint enabled) {
  // Each button is written, not just the ones that change, so nothing is left over from the
  // previous set.
  for (int i = 0; i < kCount; i++)
    zunaui_button_set_enabled(ZUNAUI_BUTTON(self->buttons[i]),
                              (kButtons[i].flag & enabled) != 0);
}

static void toolbar_set_presenter(ZunaToolbarView *view, ZunaInterfaceToolbarPresenter *presenter) {
  // No reference is taken, so the presenter has to outlive its use here or be replaced first. NULL
  // is accepted and the handlers check for it.
  ZUNAUI_TOOLBAR(view)->presenter = presenter;
}

static void toolbar_show(ZunaToolbarView *view) {
  zunaui_view_add_to_container(CLUTTER_ACTOR(view), ZUNAUI_TOOLBAR(view)->container);
}

static void toolbar_hide(ZunaToolbarView *view) {
  zunaui_view_remove_from_container(CLUTTER_ACTOR(view), ZUNAUI_TOOLBAR(view)->container);
}

static void toolbar_set_call_state(ZunaToolbarView *view, gint state) {
  // Part of each set below. While connecting it is the whole set, which leaves only the buttons at
  // index 0 and 4 enabled.
  constexpr guint kAlways = ZUNAUI_TOOLBAR_BUTTON_SELFVIEW | ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN;
  switch (state) {
    case 0:  // connecting
      enable_only(ZUNAUI_TOOLBAR(view), kAlways);
      break;
    case 1:  // in the call
      enable_only(ZUNAUI_TOOLBAR(view), kAllButtons);
      break;
    case 2:  // on hold
      enable_only(ZUNAUI_TOOLBAR(view), kAlways | ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE);
      break;
    // An unknown state leaves the buttons as they were.
    default:
      break;
  }
}

// Changes the look only. The toolbar connects no handler to the active look, so the presenter's
// own change does not come back to it from here.
static void toolbar_set_microphone_muted(ZunaToolbarView *view, gboolean muted) {
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(ZUNAUI_TOOLBAR(view)->buttons[kMicrophone]),
                                 muted);
}

static void toolbar_set_camera_muted(ZunaToolbarView *view, gboolean muted) {
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(ZUNAUI_TOOLBAR(view)->buttons[kCamera]),
                                 muted);
}

static void toolbar_set_speaker_muted(ZunaToolbarView *, gboolean) {
  // The volume button keeps its own mute look; nothing on the toolbar shows this.
}

static void toolbar_speaker_volume(ZunaToolbarView *view, guint volume) {
  // The presenter has to stay within 0 to 100; a higher value stops the program in builds with
  // assertions.
  g_assert(volume <= 100);
  auto *self = ZUNAUI_TOOLBAR(view);
  // The presenter's own value is not reported back to it as a user's change.
  g_signal_handler_block(self->buttons[kVolume], self->volume_handler);
  // The factor also makes the argument a double, which is what on_volume_value reads from this
  // property: 50 becomes 0.5.
  g_object_set(self->buttons[kVolume], "volume-value", volume * 0.01, nullptr);
  // Only the volume handler was blocked. A change of "volume-muted" during the call above would
  // still be reported.
  g_signal_handler_unblock(self->buttons[kVolume], self->volume_handler);
}

static void zunaui_toolbar_view_init(ZunaToolbarViewInterface *iface) {
  iface->set_presenter = toolbar_set_presenter;
  iface->show = toolbar_show;
  iface->hide = toolbar_hide;
  iface->set_call_state = toolbar_set_call_state;
  iface->set_microphone_muted = toolbar_set_microphone_muted;
  iface->set_camera_muted = toolbar_set_camera_muted;
  iface->set_speaker_muted = toolbar_set_speaker_muted;
  iface->speaker_volume = toolbar_speaker_volume;
}

ClutterActor *zunaui_toolbar_new(ClutterActor *container) {
  auto *self = ZUNAUI_TOOLBAR(g_object_new(ZUNAUI_TYPE_TOOLBAR, nullptr));
  // Not a property, so it is set after construction; showing and hiding both depend on it.
  self->container = container;
  return CLUTTER_ACTOR(self);
}

void zunaui_toolbar_set_button_state(ZunauiToolbar *toolbar, guint mask, gboolean active) {
  g_return_if_fail(ZUNAUI_IS_TOOLBAR(toolbar));
  // Buttons outside the mask keep their look. A mask of camera and volume changes the camera
  // button alone.
  for (int i = 0; i < kCount; i++)
    if ((kButtons[i].flag & mask) && ZUNAUI_IS_IMAGE_BUTTON(toolbar->buttons[i]))
      zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(toolbar->buttons[i]), active);
}

gboolean zunaui_toolbar_has_pointer(ZunauiToolbar *toolbar) {
  g_return_val_if_fail(ZUNAUI_IS_TOOLBAR(toolbar), FALSE);
  // Relies on the state the buttons keep, not on pointer coordinates, so a pointer on the strip
  // but over no button gives FALSE.
  for (ClutterActor *button : toolbar->buttons)
    if (zunaui_button_get_state(ZUNAUI_BUTTON(button)) & ZUNAUI_PRESENTATION_SOURCE_STATE_HOT)
      return TRUE;
  return FALSE;
}
