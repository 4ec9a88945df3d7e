// Registration and dispatch of the conference view interfaces: each public function calls the slot
// of the instance's interface as it is, unchecked, as the contract says.

#include "zunaui-conference-view.h"

// Generates the get_type function and expects a default_init of the matching name. The
// G_TYPE_OBJECT prerequisite means that just GObject classes can implement the interface.
G_DEFINE_INTERFACE(ZunaConferenceView, zuna_conference_view, G_TYPE_OBJECT)

static void zuna_conference_view_default_init(ZunaConferenceViewInterface *) {}

// Gives the view the presenter to which it hands key presses. No reference is taken here, so how
// long the pointer is held is up to the implementation.
void zuna_conference_view_set_presenter(ZunaConferenceView *self,
                                        ZunaInterfaceConferencePresenter *presenter)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->set_presenter(self, presenter);
}

// The strings are passed on as pointers, with no copy made and no test for null.
void zuna_conference_view_conference_starting(ZunaConferenceView *self, const gchar *display_name,
                                              const gchar *uri, gboolean transferred)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->conference_starting(self, display_name, uri, transferred);
}

// Takes the same argument types as conference_starting, but the last flag means encrypted instead
// of transferred. The compiler can't tell the two apart, so a mixed-up call goes unnoticed.
void zuna_conference_view_conference_started(ZunaConferenceView *self, const gchar *display_name,
                                             const gchar *uri, gboolean encrypted)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->conference_started(self, display_name, uri, encrypted);
}

void zuna_conference_view_incoming_hold(ZunaConferenceView *self, const gchar *display_name,
                                        const gchar *uri)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->incoming_hold(self, display_name, uri);
}

// Unlike incoming_hold this carries no name or address, so the view gets nothing about the other
// side from the call.
void zuna_conference_view_outgoing_hold(ZunaConferenceView *self)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->outgoing_hold(self);
}

void zuna_conference_view_incoming_resume(ZunaConferenceView *self)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->incoming_resume(self);
}

// Passes the same full set of values as conference_started, not just the one that changed.
void zuna_conference_view_conference_updated(ZunaConferenceView *self, const gchar *display_name,
                                             const gchar *uri, gboolean encrypted)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->conference_updated(self, display_name, uri, encrypted);
}

// The state and the reason text travel side by side, and nothing here derives one from the other
// or checks that they agree.
void zuna_conference_view_conference_ended(ZunaConferenceView *self,
                                           ZunaConferenceViewLeaveState state,
                                           const gchar *display_name, const gchar *uri,
                                           const gchar *reason)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->conference_ended(self, state, display_name, uri, reason);
}

void zuna_conference_view_poster_show(ZunaConferenceView *self, ZunaPoster poster,
                                      const gchar *text1, const gchar *text2)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->poster_show(self, poster, text1, text2);
}

// Hiding goes by category while showing names a single poster, so the view itself has to know
// which category the poster on screen belongs to.
void zuna_conference_view_poster_hide(ZunaConferenceView *self, ZunaPosterCategory categories)
{
  ZUNA_CONFERENCE_VIEW_GET_IFACE(self)->poster_hide(self, categories);
}

// The other direction of the contract, registered as a type of its own. Its functions are called
// on the presenter, not on the view.
G_DEFINE_INTERFACE(ZunaInterfaceConferencePresenter, zuna_interface_conference_presenter,
                   G_TYPE_OBJECT)

static void
zuna_interface_conference_presenter_default_init(ZunaInterfaceConferencePresenterInterface *)
{
}

// The key value is forwarded as it comes, with no filtering or mapping on the way.
void zuna_interface_conference_presenter_key_press(ZunaInterfaceConferencePresenter *self,
                                                   guint keyval)
{
  ZUNA_INTERFACE_CONFERENCE_PRESENTER_GET_IFACE(self)->key_press(self, keyval);
}

void zuna_interface_conference_presenter_key_release(ZunaInterfaceConferencePresenter *self,
                                                     guint keyval)
{
  ZUNA_INTERFACE_CONFERENCE_PRESENTER_GET_IFACE(self)->key_release(self, keyval);
}

// Has a slot of its own, so the presenter can tell this report from a plain press or release of
// the same keyval.
void zuna_interface_conference_presenter_key_dtmf(ZunaInterfaceConferencePresenter *self,
                                                  guint keyval)
{
  ZUNA_INTERFACE_CONFERENCE_PRESENTER_GET_IFACE(self)->key_dtmf(self, keyval);
}
