// The contract between the infobar and its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Two GObject interfaces for a bar of controls and the object that acts on them. The view is given
// its presenter, shown or hidden, and told about fecc availability and when to reset its toggles.
// The presenter receives the actions, and its toggle functions answer with a gboolean, so the bar
// learns the outcome from the call itself and not from a later one.
G_BEGIN_DECLS

typedef struct _ZunaInfobarView ZunaInfobarView;
// Declared this early so that the view's table can name the presenter before the presenter's own
// section.
typedef struct _ZunaInterfaceInfobarPresenter ZunaInterfaceInfobarPresenter;

// Expands to a function call, not a constant: GType registers the interface the first time it is
// asked for.
#define ZUNA_TYPE_INFOBAR_VIEW (zuna_infobar_view_get_type())
#define ZUNA_INFOBAR_VIEW(obj)                                                                     \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INFOBAR_VIEW, ZunaInfobarView))
#define ZUNA_IS_INFOBAR_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INFOBAR_VIEW))
#define ZUNA_INFOBAR_VIEW_GET_IFACE(obj)                                                           \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INFOBAR_VIEW, ZunaInfobarViewInterface))
typedef struct _ZunaInfobarViewInterface ZunaInfobarViewInterface;
// The table each implementing class fills. Its first member must stay the GTypeInterface header
// that GType expects there.
struct _ZunaInfobarViewInterface {
  GTypeInterface parent_iface;
  void (*set_presenter)(ZunaInfobarView *self, ZunaInterfaceInfobarPresenter *presenter);
  void (*show)(ZunaInfobarView *self);
  void (*hide)(ZunaInfobarView *self);
  // Availability is set apart from the toggles themselves: this slot and reset_toggles are
  // separate calls.
  void (*set_fecc_available)(ZunaInfobarView *self, gboolean available);
  void (*reset_toggles)(ZunaInfobarView *self);
};
GType zuna_infobar_view_get_type(void);
void zuna_infobar_view_set_presenter(ZunaInfobarView *self,
                                     ZunaInterfaceInfobarPresenter *presenter);
void zuna_infobar_view_show(ZunaInfobarView *self);
void zuna_infobar_view_hide(ZunaInfobarView *self);
void zuna_infobar_view_set_fecc_available(ZunaInfobarView *self, gboolean available);
void zuna_infobar_view_reset_toggles(ZunaInfobarView *self);

#define ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER (zuna_interface_infobar_presenter_get_type())
#define ZUNA_INTERFACE_INFOBAR_PRESENTER(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER,                        \
                              ZunaInterfaceInfobarPresenter))
#define ZUNA_IS_INTERFACE_INFOBAR_PRESENTER(obj)                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER))
#define ZUNA_INTERFACE_INFOBAR_PRESENTER_GET_IFACE(obj)                                            \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER,                     \
                                 ZunaInterfaceInfobarPresenterInterface))
typedef struct _ZunaInterfaceInfobarPresenterInterface ZunaInterfaceInfobarPresenterInterface;
// on_info returns nothing, while the two toggles return a gboolean; an implementation has to give
// a definite value in both.
struct _ZunaInterfaceInfobarPresenterInterface {
  GTypeInterface parent_iface;
  void (*on_info)(ZunaInterfaceInfobarPresenter *self);
  gboolean (*keypad_toggle)(ZunaInterfaceInfobarPresenter *self);
  gboolean (*on_fecc_toggle)(ZunaInterfaceInfobarPresenter *self);
};
GType zuna_interface_infobar_presenter_get_type(void);
void zuna_interface_infobar_presenter_on_info(ZunaInterfaceInfobarPresenter *self);
gboolean zuna_interface_infobar_presenter_keypad_toggle(ZunaInterfaceInfobarPresenter *self);
gboolean zuna_interface_infobar_presenter_on_fecc_toggle(ZunaInterfaceInfobarPresenter *self);

G_END_DECLS
