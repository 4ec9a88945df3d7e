// The contract between the DTMF keypad and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Two GObject interfaces for a keypad and the object that handles its keys. The view side is
// small: it is given a presenter, then shown or hidden. Key presses and the wish to close travel
// the other way, through the presenter's slots, so the keypad needs no knowledge of what a key
// leads to.
G_BEGIN_DECLS

typedef struct _ZunaKeypadView ZunaKeypadView;
// Both instance types stay incomplete here, so they can be used only through pointers and the
// functions below.
typedef struct _ZunaInterfaceKeypadPresenter ZunaInterfaceKeypadPresenter;

#define ZUNA_TYPE_KEYPAD_VIEW (zuna_keypad_view_get_type())
// Warns on a wrong type but does not turn the pointer into NULL; use the IS macro to test.
#define ZUNA_KEYPAD_VIEW(obj)                                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_KEYPAD_VIEW, ZunaKeypadView))
#define ZUNA_IS_KEYPAD_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_KEYPAD_VIEW))
#define ZUNA_KEYPAD_VIEW_GET_IFACE(obj)                                                            \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_KEYPAD_VIEW, ZunaKeypadViewInterface))
typedef struct _ZunaKeypadViewInterface ZunaKeypadViewInterface;
// The slots of a keypad view, with the GType header first as the type system requires.
struct _ZunaKeypadViewInterface {
  GTypeInterface parent_iface;
  void (*set_presenter)(ZunaKeypadView *self, ZunaInterfaceKeypadPresenter *presenter);
  void (*show)(ZunaKeypadView *self);
  void (*hide)(ZunaKeypadView *self);
};
GType zuna_keypad_view_get_type(void);
void zuna_keypad_view_set_presenter(ZunaKeypadView *self, ZunaInterfaceKeypadPresenter *presenter);
void zuna_keypad_view_show(ZunaKeypadView *self);
void zuna_keypad_view_hide(ZunaKeypadView *self);

#define ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER (zuna_interface_keypad_presenter_get_type())
#define ZUNA_INTERFACE_KEYPAD_PRESENTER(obj)                                                       \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER,                         \
                              ZunaInterfaceKeypadPresenter))
#define ZUNA_IS_INTERFACE_KEYPAD_PRESENTER(obj)                                                    \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER))
#define ZUNA_INTERFACE_KEYPAD_PRESENTER_GET_IFACE(obj)                                             \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER,                      \
                                 ZunaInterfaceKeypadPresenterInterface))
typedef struct _ZunaInterfaceKeypadPresenterInterface ZunaInterfaceKeypadPresenterInterface;
struct _ZunaInterfaceKeypadPresenterInterface {
  GTypeInterface parent_iface;
  // `key` is a bare guint with no range in its type, so both sides have to agree on the values
  // used.
  void (*on_key)(ZunaInterfaceKeypadPresenter *self, guint key);
  void (*on_close)(ZunaInterfaceKeypadPresenter *self);
};
GType zuna_interface_keypad_presenter_get_type(void);
void zuna_interface_keypad_presenter_on_key(ZunaInterfaceKeypadPresenter *self, guint key);
void zuna_interface_keypad_presenter_on_close(ZunaInterfaceKeypadPresenter *self);

G_END_DECLS
