// Registration and dispatch of the hold view interfaces: each public function calls the slot of the
// instance's interface as it is, unchecked, as the contract says.

#include "zunaui-hold-view.h"

// The prerequisite G_TYPE_OBJECT limits implementations to GObject classes. The empty default_init
// below leaves the slots NULL until a class fills them.
G_DEFINE_INTERFACE(ZunaHoldView, zuna_hold_view, G_TYPE_OBJECT)

static void zuna_hold_view_default_init(ZunaHoldViewInterface *) {}

void zuna_hold_view_set_presenter(ZunaHoldView *self, ZunaInterfaceHoldPresenter *presenter)
{
  ZUNA_HOLD_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

void zuna_hold_view_show(ZunaHoldView *self)
{
  ZUNA_HOLD_VIEW_GET_IFACE(self)->show(self);
}

void zuna_hold_view_hide(ZunaHoldView *self)
{
  ZUNA_HOLD_VIEW_GET_IFACE(self)->hide(self);
}

// The conference_id is the key of the entry, and the same number comes back in
// remove_outgoing_hold and in the presenter's resume. Duplicates are not checked here.
void zuna_hold_view_add_outgoing_hold(ZunaHoldView *self, const gchar *display_name,
                                      gint conference_id, gboolean joinable)
{
  ZUNA_HOLD_VIEW_GET_IFACE(self)->add_outgoing_hold(self, display_name, conference_id, joinable);
}

// Needs just the id given when the hold was added. What happens with an unknown id is left to the
// view.
void zuna_hold_view_remove_outgoing_hold(ZunaHoldView *self, gint conference_id)
{
  ZUNA_HOLD_VIEW_GET_IFACE(self)->remove_outgoing_hold(self, conference_id);
}

// The presenter's half, a separate interface that the view calls.
G_DEFINE_INTERFACE(ZunaInterfaceHoldPresenter, zuna_interface_hold_presenter, G_TYPE_OBJECT)

static void zuna_interface_hold_presenter_default_init(ZunaInterfaceHoldPresenterInterface *) {}

// Picks one held conference by its id, whereas join_all names none and leaves the choice to the
// presenter.
void zuna_interface_hold_presenter_resume(ZunaInterfaceHoldPresenter *self, gint conference_id)
{
  ZUNA_INTERFACE_HOLD_PRESENTER_GET_IFACE(self)->resume(self, conference_id);
}

void zuna_interface_hold_presenter_join_all(ZunaInterfaceHoldPresenter *self)
{
  ZUNA_INTERFACE_HOLD_PRESENTER_GET_IFACE(self)->join_all(self);
}
