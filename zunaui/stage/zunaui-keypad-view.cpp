// Registration and dispatch of the keypad view interfaces: each public function calls the slot of
// the instance's interface as it is, unchecked, as the contract says.

#include "zunaui-keypad-view.h"

G_DEFINE_INTERFACE(ZunaKeypadView, zuna_keypad_view, G_TYPE_OBJECT)

static void zuna_keypad_view_default_init(ZunaKeypadViewInterface *) {}

void zuna_keypad_view_set_presenter(ZunaKeypadView *self, ZunaInterfaceKeypadPresenter *presenter)
{
  ZUNA_KEYPAD_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_keypad_view_show(ZunaKeypadView *self)
{
  ZUNA_KEYPAD_VIEW_GET_IFACE(self)->show(self);
}

void zuna_keypad_view_hide(ZunaKeypadView *self)
{
  ZUNA_KEYPAD_VIEW_GET_IFACE(self)->hide(self);
}

G_DEFINE_INTERFACE(ZunaInterfaceKeypadPresenter, zuna_interface_keypad_presenter, G_TYPE_OBJECT)

static void zuna_interface_keypad_presenter_default_init(ZunaInterfaceKeypadPresenterInterface *) {}

void zuna_interface_keypad_presenter_on_key(ZunaInterfaceKeypadPresenter *self, guint key)
{
  ZUNA_INTERFACE_KEYPAD_PRESENTER_GET_IFACE(self)->on_key(self, key);
}

void zuna_interface_keypad_presenter_on_close(ZunaInterfaceKeypadPresenter *self)
{
  ZUNA_INTERFACE_KEYPAD_PRESENTER_GET_IFACE(self)->on_close(self);
}
