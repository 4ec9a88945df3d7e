// Registration and dispatch of the infobar view interfaces: each public function calls the slot of
// the instance's interface as it is, unchecked, as the contract says.

#include "zunaui-infobar-view.h"

// Defines the infobar's two interfaces and forwards each public call to the instance's own table.
// Commands and state go to the view; user actions go to the presenter, whose two toggle calls also
// bring an answer back. Neither default_init sets a slot, so what is called is exactly what the
// implementing class put there.
G_DEFINE_INTERFACE(ZunaInfobarView, zuna_infobar_view, G_TYPE_OBJECT)

static void zuna_infobar_view_default_init(ZunaInfobarViewInterface *) {}

void zuna_infobar_view_set_presenter(ZunaInfobarView *self,
                                     ZunaInterfaceInfobarPresenter *presenter)
{
  ZUNA_INFOBAR_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_infobar_view_show(ZunaInfobarView *self)
{
  ZUNA_INFOBAR_VIEW_GET_IFACE(self)->show(self);
}

void zuna_infobar_view_hide(ZunaInfobarView *self)
{
  ZUNA_INFOBAR_VIEW_GET_IFACE(self)->hide(self);
}

void zuna_infobar_view_set_fecc_available(ZunaInfobarView *self, gboolean available)
{
  ZUNA_INFOBAR_VIEW_GET_IFACE(self)->set_fecc_available(self, available);
}

// Takes no argument: which toggles there are, and what their rest state is, is left to the
// implementation.
void zuna_infobar_view_reset_toggles(ZunaInfobarView *self)
{
  ZUNA_INFOBAR_VIEW_GET_IFACE(self)->reset_toggles(self);
}

G_DEFINE_INTERFACE(ZunaInterfaceInfobarPresenter, zuna_interface_infobar_presenter, G_TYPE_OBJECT)

static void zuna_interface_infobar_presenter_default_init(ZunaInterfaceInfobarPresenterInterface *)
{
}

void zuna_interface_infobar_presenter_on_info(ZunaInterfaceInfobarPresenter *self)
{
  ZUNA_INTERFACE_INFOBAR_PRESENTER_GET_IFACE(self)->on_info(self);
}

// The slot's answer is returned unchanged, so its meaning is set by the implementing presenter.
gboolean zuna_interface_infobar_presenter_keypad_toggle(ZunaInterfaceInfobarPresenter *self)
{
  return ZUNA_INTERFACE_INFOBAR_PRESENTER_GET_IFACE(self)->keypad_toggle(self);
}

gboolean zuna_interface_infobar_presenter_on_fecc_toggle(ZunaInterfaceInfobarPresenter *self)
{
  return ZUNA_INTERFACE_INFOBAR_PRESENTER_GET_IFACE(self)->on_fecc_toggle(self);
}
