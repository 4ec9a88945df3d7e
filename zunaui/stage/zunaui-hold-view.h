// The contract between the list of calls on hold and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Two GObject interfaces that face each other: the view takes the rows to show, and the presenter
// takes what is asked of those rows. Neither side needs the other's concrete type, as each knows
// only an opaque instance pointer and a table of function slots. The conference_id is the key they
// share: it comes in with a new row, names the row to remove, and goes back to the presenter in
// resume.
G_BEGIN_DECLS

typedef struct _ZunaHoldView ZunaHoldView;
// Named ahead of its own section because the view's set_presenter slot already takes a pointer to
// it.
typedef struct _ZunaInterfaceHoldPresenter ZunaInterfaceHoldPresenter;

#define ZUNA_TYPE_HOLD_VIEW (zuna_hold_view_get_type())
// A checked cast: GObject logs a warning when the instance does not implement the interface, but
// still hands the pointer back.
#define ZUNA_HOLD_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_HOLD_VIEW, ZunaHoldView))
#define ZUNA_IS_HOLD_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_HOLD_VIEW))
#define ZUNA_HOLD_VIEW_GET_IFACE(obj)                                                              \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_HOLD_VIEW, ZunaHoldViewInterface))
typedef struct _ZunaHoldViewInterface ZunaHoldViewInterface;
// The slots a class fills in when it implements the view. parent_iface has to stay first, since
// GType reads the table as a plain GTypeInterface.
struct _ZunaHoldViewInterface {
  GTypeInterface parent_iface;
  void (*set_presenter)(ZunaHoldView *self, ZunaInterfaceHoldPresenter *presenter);
  void (*show)(ZunaHoldView *self);
  void (*hide)(ZunaHoldView *self);
  // Carries everything a row needs in one call; there is no slot for changing a row, so new values
  // mean a remove and another add.
  void (*add_outgoing_hold)(ZunaHoldView *self, const gchar *display_name, gint conference_id,
                            gboolean joinable);
  void (*remove_outgoing_hold)(ZunaHoldView *self, gint conference_id);
};
GType zuna_hold_view_get_type(void);
void zuna_hold_view_set_presenter(ZunaHoldView *self, ZunaInterfaceHoldPresenter *presenter);
void zuna_hold_view_show(ZunaHoldView *self);
void zuna_hold_view_hide(ZunaHoldView *self);
void zuna_hold_view_add_outgoing_hold(ZunaHoldView *self, const gchar *display_name,
                                      gint conference_id, gboolean joinable);
void zuna_hold_view_remove_outgoing_hold(ZunaHoldView *self, gint conference_id);

#define ZUNA_TYPE_INTERFACE_HOLD_PRESENTER (zuna_interface_hold_presenter_get_type())
#define ZUNA_INTERFACE_HOLD_PRESENTER(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_HOLD_PRESENTER,                           \
                              ZunaInterfaceHoldPresenter))
#define ZUNA_IS_INTERFACE_HOLD_PRESENTER(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_HOLD_PRESENTER))
#define ZUNA_INTERFACE_HOLD_PRESENTER_GET_IFACE(obj)                                               \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_HOLD_PRESENTER,                        \
                                 ZunaInterfaceHoldPresenterInterface))
typedef struct _ZunaInterfaceHoldPresenterInterface ZunaInterfaceHoldPresenterInterface;
struct _ZunaInterfaceHoldPresenterInterface {
  GTypeInterface parent_iface;
  // Acts on the one conference named, while join_all takes no id and so concerns the whole list.
  void (*resume)(ZunaInterfaceHoldPresenter *self, gint conference_id);
  void (*join_all)(ZunaInterfaceHoldPresenter *self);
  void (*end_all)(ZunaInterfaceHoldPresenter *self);
};
GType zuna_interface_hold_presenter_get_type(void);
void zuna_interface_hold_presenter_resume(ZunaInterfaceHoldPresenter *self, gint conference_id);
void zuna_interface_hold_presenter_join_all(ZunaInterfaceHoldPresenter *self);

G_END_DECLS
