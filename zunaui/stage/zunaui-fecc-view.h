// The contract between the far-end camera control and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// C linkage for the functions below, which the source file picks up by including this header.
G_BEGIN_DECLS

typedef struct _ZunaFeccView ZunaFeccView;
// Declared before the structs because set_presenter in the view's table names the presenter type.
typedef struct _ZunaInterfaceFeccPresenter ZunaInterfaceFeccPresenter;

#define ZUNA_TYPE_FECC_VIEW (zuna_fecc_view_get_type())
// Checked at run time in normal GLib builds, where a wrong object gives a warning and not a null
// result.
#define ZUNA_FECC_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_FECC_VIEW, ZunaFeccView))
#define ZUNA_IS_FECC_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_FECC_VIEW))
// Reads the object's class to find the table, so obj must be a valid, non-NULL instance. An object
// without the interface gives NULL.
#define ZUNA_FECC_VIEW_GET_IFACE(obj)                                                              \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_FECC_VIEW, ZunaFeccViewInterface))
typedef struct _ZunaFeccViewInterface ZunaFeccViewInterface;
// A class that implements the view has to fill all three slots, because the public functions call
// them without a test and the interface sets no defaults.
struct _ZunaFeccViewInterface {
  GTypeInterface parent_iface;
  // The contract doesn't say who owns the presenter, so a view that keeps the pointer must make
  // sure that it stays valid.
  void (*set_presenter)(ZunaFeccView *self, ZunaInterfaceFeccPresenter *presenter);
  void (*show)(ZunaFeccView *self);
  void (*hide)(ZunaFeccView *self);
};
GType zuna_fecc_view_get_type(void);
void zuna_fecc_view_set_presenter(ZunaFeccView *self, ZunaInterfaceFeccPresenter *presenter);
void zuna_fecc_view_show(ZunaFeccView *self);
void zuna_fecc_view_hide(ZunaFeccView *self);

#define ZUNA_TYPE_INTERFACE_FECC_PRESENTER (zuna_interface_fecc_presenter_get_type())
#define ZUNA_INTERFACE_FECC_PRESENTER(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_FECC_PRESENTER,                           \
                              ZunaInterfaceFeccPresenter))
#define ZUNA_IS_INTERFACE_FECC_PRESENTER(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_FECC_PRESENTER))
#define ZUNA_INTERFACE_FECC_PRESENTER_GET_IFACE(obj)                                               \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_FECC_PRESENTER,                        \
                                 ZunaInterfaceFeccPresenterInterface))
typedef struct _ZunaInterfaceFeccPresenterInterface ZunaInterfaceFeccPresenterInterface;
// Filled in by the presenter's class and called from the view's side, the reverse of the table
// above.
struct _ZunaInterfaceFeccPresenterInterface {
  GTypeInterface parent_iface;
  // The direction is a plain number that is passed through unchecked, so both sides must agree on
  // its values.
  void (*start)(ZunaInterfaceFeccPresenter *self, guint direction);
  // Takes no direction, so the presenter has to remember what it started if it needs that to stop.
  void (*stop)(ZunaInterfaceFeccPresenter *self);
};
GType zuna_interface_fecc_presenter_get_type(void);
void zuna_interface_fecc_presenter_start(ZunaInterfaceFeccPresenter *self, guint direction);
void zuna_interface_fecc_presenter_stop(ZunaInterfaceFeccPresenter *self);

G_END_DECLS
