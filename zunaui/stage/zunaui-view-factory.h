// Makes the conference views, so that presenters never name a widget type.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"
#include "zunaui-fecc-view.h"
#include "zunaui-hold-view.h"
#include "zunaui-info-view.h"
#include "zunaui-infobar-view.h"
#include "zunaui-keypad-view.h"
#include "zunaui-toolbar-view.h"
#include "zunaui-view.h"

G_BEGIN_DECLS

typedef struct _ZunaViewFactory ZunaViewFactory;

#define ZUNA_TYPE_VIEW_FACTORY (zuna_view_factory_get_type())
#define ZUNA_VIEW_FACTORY(obj)                                                                     \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_VIEW_FACTORY, ZunaViewFactory))
#define ZUNA_IS_VIEW_FACTORY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_VIEW_FACTORY))
#define ZUNA_VIEW_FACTORY_GET_IFACE(obj)                                                           \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_VIEW_FACTORY, ZunaViewFactoryInterface))
typedef struct _ZunaViewFactoryInterface ZunaViewFactoryInterface;
struct _ZunaViewFactoryInterface {
  GTypeInterface parent_iface;
  ZunaHoldView *(*create_hold_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaFeccView *(*create_fecc_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaInfobarView *(*create_infobar_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaKeypadView *(*create_keypad_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaInfoView *(*create_info_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaToolbarView *(*create_toolbar_view)(ZunaViewFactory *self, ClutterActor *container);
  ZunaView *(*create_indicator)(ZunaViewFactory *self, ClutterActor *container, guint kind);
};
GType zuna_view_factory_get_type(void);
ZunaHoldView *zuna_view_factory_create_hold_view(ZunaViewFactory *self, ClutterActor *container);
ZunaFeccView *zuna_view_factory_create_fecc_view(ZunaViewFactory *self, ClutterActor *container);
ZunaInfobarView *zuna_view_factory_create_infobar_view(ZunaViewFactory *self,
                                                       ClutterActor *container);
ZunaKeypadView *zuna_view_factory_create_keypad_view(ZunaViewFactory *self,
                                                     ClutterActor *container);
ZunaInfoView *zuna_view_factory_create_info_view(ZunaViewFactory *self, ClutterActor *container);
ZunaToolbarView *zuna_view_factory_create_toolbar_view(ZunaViewFactory *self,
                                                       ClutterActor *container);
ZunaView *zuna_view_factory_create_indicator(ZunaViewFactory *self, ClutterActor *container,
                                             guint kind);

// The factory of the stage's own widgets. Each view is made for `container` (the stage) and
// goes into it when shown; the caller owns one reference to it (the stage keeps its own while
// the view is shown). Indicator kinds: 0 camera on, 1 camera off, 2 speaker on, 3 speaker off,
// 4 microphone on, 5 microphone off, 6 far-end microphone on, 7 far-end microphone off,
// 8 quality ok, 9 quality low; any other kind is refused (NULL).
#define ZUNAUI_TYPE_VIEW_FACTORY (zunaui_view_factory_get_type())
G_DECLARE_FINAL_TYPE(ZunauiViewFactory, zunaui_view_factory, ZUNAUI, VIEW_FACTORY, GObject)
ZunaViewFactory *zunaui_view_factory_new(void);

G_END_DECLS
