// Registration and dispatch of the info view interfaces: each public function calls the slot of the
// instance's interface as it is, unchecked, as the contract says.

#include "zunaui-info-view.h"

// Defines two interfaces, one for each direction: figures go to the panel through the view
// functions, and the request to close comes back through the presenter. Both default_init
// functions are empty, so no slot has a fallback and an implementing class must fill each one that
// gets called.
G_DEFINE_INTERFACE(ZunaInfoView, zuna_info_view, G_TYPE_OBJECT)

static void zuna_info_view_default_init(ZunaInfoViewInterface *) {}

void zuna_info_view_set_presenter(ZunaInfoView *self, ZunaInterfaceInfoPresenter *presenter)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_info_view_show(ZunaInfoView *self)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->show(self);
}

void zuna_info_view_hide(ZunaInfoView *self)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->hide(self);
}

// The struct is copied on its way to the slot, but its strings are not: they need to last only as
// long as the caller keeps them.
void zuna_info_view_show_bandwidth(ZunaInfoView *self, ZunaInfoBandwidth bandwidth)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->show_bandwidth(self, bandwidth);
}

void zuna_info_view_show_session_statistics(ZunaInfoView *self,
                                            ZunaInfoSessionStatistics statistics)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->show_session_statistics(self, statistics);
}

void zuna_info_view_show_stream_statistics(ZunaInfoView *self, ZunaInfoStreamStatistics statistics)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->show_stream_statistics(self, statistics);
}

void zuna_info_view_show_video_channel(ZunaInfoView *self, ZunaInfoVideoChannel channel)
{
  ZUNA_INFO_VIEW_GET_IFACE(self)->show_video_channel(self, channel);
}

G_DEFINE_INTERFACE(ZunaInterfaceInfoPresenter, zuna_interface_info_presenter, G_TYPE_OBJECT)

static void zuna_interface_info_presenter_default_init(ZunaInterfaceInfoPresenterInterface *) {}

// The one call that runs from the panel to its presenter.
void zuna_interface_info_presenter_close(ZunaInterfaceInfoPresenter *self)
{
  ZUNA_INTERFACE_INFO_PRESENTER_GET_IFACE(self)->close(self);
}
