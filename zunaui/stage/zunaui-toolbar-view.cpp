// Registration and dispatch of the toolbar view interfaces: each public function calls the slot of
// the instance's interface as it is, unchecked, as the contract says.

#include "zunaui-toolbar-view.h"

// Registers two GObject interfaces that face each other and forwards calls through them. State and
// commands travel to the view through its setters, and input travels back to the presenter through
// the on_ functions; set_presenter gives the view the object to report to. Nothing is stored here,
// so the effect of a call, and any order between calls, is up to the implementing class.
G_DEFINE_INTERFACE(ZunaToolbarView, zuna_toolbar_view, G_TYPE_OBJECT)

static void zuna_toolbar_view_default_init(ZunaToolbarViewInterface *) {}

// Takes no reference on the presenter, so how long the pointer stays valid is for the implementing
// view and the presenter's owner to settle.
void zuna_toolbar_view_set_presenter(ZunaToolbarView *self,
                                     ZunaInterfaceToolbarPresenter *presenter)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_toolbar_view_show(ZunaToolbarView *self)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->show(self);
}

void zuna_toolbar_view_set_call_state(ZunaToolbarView *self, gint state)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->set_call_state(self, state);
}

void zuna_toolbar_view_set_microphone_muted(ZunaToolbarView *self, gboolean muted)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->set_microphone_muted(self, muted);
}

void zuna_toolbar_view_set_camera_muted(ZunaToolbarView *self, gboolean muted)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->set_camera_muted(self, muted);
}

void zuna_toolbar_view_set_speaker_muted(ZunaToolbarView *self, gboolean muted)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->set_speaker_muted(self, muted);
}

// The volume passes through with no range check. It is unsigned, so an int of -1 would reach the
// view as 4294967295, not as a negative number.
void zuna_toolbar_view_speaker_volume(ZunaToolbarView *self, guint volume)
{
  ZUNA_TOOLBAR_VIEW_GET_IFACE(self)->speaker_volume(self, volume);
}

G_DEFINE_INTERFACE(ZunaInterfaceToolbarPresenter, zuna_interface_toolbar_presenter, G_TYPE_OBJECT)

static void zuna_interface_toolbar_presenter_default_init(ZunaInterfaceToolbarPresenterInterface *)
{
}

// Carries no muted flag, unlike the setter on the view, so the presenter cannot learn the wanted
// state from this call alone.
void zuna_interface_toolbar_presenter_on_microphone_mute(ZunaInterfaceToolbarPresenter *self)
{
  ZUNA_INTERFACE_TOOLBAR_PRESENTER_GET_IFACE(self)->on_microphone_mute(self);
}

void zuna_interface_toolbar_presenter_on_camera_mute(ZunaInterfaceToolbarPresenter *self)
{
  ZUNA_INTERFACE_TOOLBAR_PRESENTER_GET_IFACE(self)->on_camera_mute(self);
}

void zuna_interface_toolbar_presenter_on_speaker_mute(ZunaInterfaceToolbarPresenter *self)
{
  ZUNA_INTERFACE_TOOLBAR_PRESENTER_GET_IFACE(self)->on_speaker_mute(self);
}

void zuna_interface_toolbar_presenter_on_speaker_volume(ZunaInterfaceToolbarPresenter *self,
                                                        guint volume)
{
  ZUNA_INTERFACE_TOOLBAR_PRESENTER_GET_IFACE(self)->on_speaker_volume(self, volume);
}
