// Registration and dispatch of the fecc view interfaces: each public function calls the slot of the
// instance's interface as it is, unchecked, as the contract says.

#include "zunaui-fecc-view.h"

G_DEFINE_INTERFACE(ZunaFeccView, zuna_fecc_view, G_TYPE_OBJECT)

static void zuna_fecc_view_default_init(ZunaFeccViewInterface *) {}

void zuna_fecc_view_set_presenter(ZunaFeccView *self, ZunaInterfaceFeccPresenter *presenter)
{
  ZUNA_FECC_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_fecc_view_show(ZunaFeccView *self)
{
  ZUNA_FECC_VIEW_GET_IFACE(self)->show(self);
}

void zuna_fecc_view_hide(ZunaFeccView *self)
{
  ZUNA_FECC_VIEW_GET_IFACE(self)->hide(self);
}

G_DEFINE_INTERFACE(ZunaInterfaceFeccPresenter, zuna_interface_fecc_presenter, G_TYPE_OBJECT)

static void zuna_interface_fecc_presenter_default_init(ZunaInterfaceFeccPresenterInterface *) {}

void zuna_interface_fecc_presenter_start(ZunaInterfaceFeccPresenter *self, guint direction)
{
  ZUNA_INTERFACE_FECC_PRESENTER_GET_IFACE(self)->start(self, direction);
}

void zuna_interface_fecc_presenter_stop(ZunaInterfaceFeccPresenter *self)
{
  ZUNA_INTERFACE_FECC_PRESENTER_GET_IFACE(self)->stop(self);
}
