// Toolbar presenter: the framework's mute and volume state goes to the toolbar only when it
// changes; the toolbar's buttons ask the active call for the opposite of the last reported state.

#include "zuna-toolbar-presenter.h"

#include "zuna-presenter-private.h"

// State moves in two separate directions here. Reports from the conference presenter enter through
// the public setters, are compared with the fields below and reach the view only when they differ.
// Button presses enter through the interface functions, which read those fields to work out the
// request but do not write them, so a flag flips only once the changed state is reported back. The
// view is made by whichever call first needs it. The conference presenter has to be set before the
// buttons are used.
struct _ZunaToolbarPresenter {
  GObject parent_instance;
  ZunaToolbarView *view; // made on first use
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  gboolean shown;
  gboolean camera_muted;
  gboolean microphone_muted;
  gboolean speaker_muted;
  guint volume; // 0 to 100
};

static void toolbar_presenter_iface_init(ZunaInterfaceToolbarPresenterInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZunaToolbarPresenter, zuna_toolbar_presenter, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER,
                                                    toolbar_presenter_iface_init))

namespace
{

constexpr guint kMaxVolume = 100;
// Also the value that the first report is compared with: a first report of 50 counts as unchanged
// and does not reach the view.
constexpr guint kInitialVolume = 50;

// Every call to the view goes through here, so a setter that has something to show can create the
// view even before show is called.
ZunaToolbarView *ensure_view(ZunaToolbarPresenter *self)
{
  return zuna_presenter::ensure_view(
      self->view, self->view_factory, self->container, zuna_view_factory_create_toolbar_view,
      zuna_toolbar_view_set_presenter, ZUNA_INTERFACE_TOOLBAR_PRESENTER(self));
}

// Passes a mute state on to the view only when it differs from the last one.
void show_if_changed(ZunaToolbarPresenter *self, gboolean *last, gboolean muted,
                     void (*show)(ZunaToolbarView *, gboolean))
{
  // A gboolean is an int, so a caller may pass a value such as 4 for true. Reduced to 0 or 1, it
  // compares equal to a stored TRUE.
  muted = !!muted;
  // GObject zero-fills new instances, so the stored state starts as not muted; a first report of
  // FALSE is dropped without making a view.
  if (*last == muted)
    return;
  *last = muted;
  show(ensure_view(self), muted);
}

ZunaToolbarPresenter *from_iface(ZunaInterfaceToolbarPresenter *iface)
{
  return ZUNA_TOOLBAR_PRESENTER(iface);
}

// Asks for the opposite of the last reported state and leaves the field alone. Two presses before
// the next report therefore send the same request twice. Without an active call the press has no
// effect.
void on_microphone_mute(ZunaInterfaceToolbarPresenter *iface)
{
  ZunaToolbarPresenter *self = from_iface(iface);
  if (KezConference *call =
          zuna_presenter::active_call(self->conference_presenter, "Microphone mute"))
    kez_conference_mute_microphone(call, !self->microphone_muted);
}

void on_camera_mute(ZunaInterfaceToolbarPresenter *iface)
{
  ZunaToolbarPresenter *self = from_iface(iface);
  // Unlike the other buttons, this one asserts that
  // zuna_toolbar_presenter_set_conference_presenter has been called with a presenter.
  g_assert(self->conference_presenter);
  if (KezConference *call = zuna_presenter::active_call(self->conference_presenter, "Camera mute"))
    kez_conference_mute_camera(call, !self->camera_muted);
}

void on_speaker_mute(ZunaInterfaceToolbarPresenter *iface)
{
  ZunaToolbarPresenter *self = from_iface(iface);
  if (KezConference *call = zuna_presenter::active_call(self->conference_presenter, "Speaker mute"))
    kez_conference_mute_speaker(call, !self->speaker_muted);
}

void on_speaker_volume(ZunaInterfaceToolbarPresenter *iface, guint volume)
{
  ZunaToolbarPresenter *self = from_iface(iface);
  // The parameter is unsigned, so a negative number converted on the way in, such as -1, arrives
  // as a huge value and is refused here too. After this check the cast to gint cannot overflow.
  if (volume > kMaxVolume) {
    g_warning("Speaker volume %u not sent: the volume goes from 0 to %u", volume, kMaxVolume);
    return;
  }
  if (KezConference *call =
          zuna_presenter::active_call(self->conference_presenter, "Speaker volume"))
    kez_conference_set_speaker_level(call, static_cast<gint>(volume));
}

} // namespace

static void toolbar_presenter_iface_init(ZunaInterfaceToolbarPresenterInterface *iface)
{
  iface->on_microphone_mute = on_microphone_mute;
  iface->on_camera_mute = on_camera_mute;
  iface->on_speaker_mute = on_speaker_mute;
  iface->on_speaker_volume = on_speaker_volume;
}

// Releases only what the presenter owns. The container and the conference presenter are borrowed
// pointers and get no unref.
static void zuna_toolbar_presenter_dispose(GObject *object)
{
  ZunaToolbarPresenter *self = ZUNA_TOOLBAR_PRESENTER(object);
  g_clear_object(&self->view);
  g_clear_object(&self->view_factory);
  G_OBJECT_CLASS(zuna_toolbar_presenter_parent_class)->dispose(object);
}

static void zuna_toolbar_presenter_class_init(ZunaToolbarPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_toolbar_presenter_dispose;
}

static void zuna_toolbar_presenter_init(ZunaToolbarPresenter *self)
{
  self->volume = kInitialVolume;
}

ZunaToolbarPresenter *zuna_toolbar_presenter_new(ZunaViewFactory *factory, ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self = static_cast<ZunaToolbarPresenter *>(g_object_new(ZUNA_TYPE_TOOLBAR_PRESENTER, NULL));
  self->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  // Stored without a reference, so the stage must stay alive for as long as a view may still have
  // to be made in it.
  self->container = container;
  return self;
}

void zuna_toolbar_presenter_set_conference_presenter(ZunaToolbarPresenter *self,
                                                     ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  self->conference_presenter = presenter;
}

void zuna_toolbar_presenter_show(ZunaToolbarPresenter *self)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  self->shown = TRUE;
  zuna_toolbar_view_show(ensure_view(self));
}

// No last state is kept for this one: repeated values are passed on to the view each time.
void zuna_toolbar_presenter_set_state(ZunaToolbarPresenter *self, gint state)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  zuna_toolbar_view_set_call_state(ensure_view(self), state);
}

void zuna_toolbar_presenter_set_camera_muted(ZunaToolbarPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  show_if_changed(self, &self->camera_muted, muted, zuna_toolbar_view_set_camera_muted);
}

void zuna_toolbar_presenter_set_microphone_muted(ZunaToolbarPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  show_if_changed(self, &self->microphone_muted, muted, zuna_toolbar_view_set_microphone_muted);
}

void zuna_toolbar_presenter_set_speaker_muted(ZunaToolbarPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  show_if_changed(self, &self->speaker_muted, muted, zuna_toolbar_view_set_speaker_muted);
}

void zuna_toolbar_presenter_speaker_volume(ZunaToolbarPresenter *self, guint volume)
{
  g_return_if_fail(ZUNA_IS_TOOLBAR_PRESENTER(self));
  // A refused volume leaves the stored one untouched, so the next valid report is still compared
  // with the last one accepted.
  if (volume > kMaxVolume) {
    g_warning("Speaker volume %u not shown: the volume goes from 0 to %u", volume, kMaxVolume);
    return;
  }
  if (self->volume == volume)
    return;
  self->volume = volume;
  zuna_toolbar_view_speaker_volume(ensure_view(self), volume);
}
