// The contract between the conference stage and the conference presenter: the presenter
// shows a call's progress on the view, the view hands key presses back.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

// Gives the declarations C linkage. The source file gets it for its definitions by including this
// header, so both sides agree on the symbol names.
G_BEGIN_DECLS

typedef struct _ZunaConferenceView ZunaConferenceView;
// Both names are declared ahead of the structs because the view's slots take a presenter. The
// types stay incomplete, as an interface has no instance data, and are used through pointers
// alone.
typedef struct _ZunaInterfaceConferencePresenter ZunaInterfaceConferencePresenter;

// Expands to a function call, so the type is registered on first use and the macro is no
// compile-time constant.
#define ZUNA_TYPE_CONFERENCE_VIEW (zuna_conference_view_get_type())
// The cast is checked at run time unless GLib's cast checks are turned off. A mismatch logs a
// warning and still returns the pointer.
#define ZUNA_CONFERENCE_VIEW(obj)                                                                  \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_CONFERENCE_VIEW, ZunaConferenceView))
// A quiet test, which gives FALSE for NULL as well as for an object of another type.
#define ZUNA_IS_CONFERENCE_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_CONFERENCE_VIEW))
// Finds the slot table through the object's class, so obj must not be NULL. For an object that
// doesn't implement the interface the result is NULL, and calling a slot through it would crash.
#define ZUNA_CONFERENCE_VIEW_GET_IFACE(obj)                                                        \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_CONFERENCE_VIEW, ZunaConferenceViewInterface))
typedef struct _ZunaConferenceViewInterface ZunaConferenceViewInterface;
// The slots that a view fills in when its class is registered. The interface's default_init is
// empty, so a slot left out stays NULL, and the matching public function would then call a null
// pointer.
struct _ZunaConferenceViewInterface {
  // Must stay first, because GObject reads the struct as a GTypeInterface.
  GTypeInterface parent_iface;
  void (*set_presenter)(ZunaConferenceView *self, ZunaInterfaceConferencePresenter *presenter);
  // The last flag differs between this slot and conference_started, transferred here and encrypted
  // there, although both signatures have the same shape.
  void (*conference_starting)(ZunaConferenceView *self, const gchar *display_name, const gchar *uri,
                              gboolean transferred);
  void (*conference_started)(ZunaConferenceView *self, const gchar *display_name, const gchar *uri,
                             gboolean encrypted);
  void (*conference_transfer)(ZunaConferenceView *self, const gchar *display_name,
                              const gchar *uri);
  // Name and address come with a hold from the far side, while outgoing_hold below has nothing but
  // the view itself.
  void (*incoming_hold)(ZunaConferenceView *self, const gchar *display_name, const gchar *uri);
  void (*outgoing_hold)(ZunaConferenceView *self);
  void (*incoming_resume)(ZunaConferenceView *self);
  void (*outgoing_resume)(ZunaConferenceView *self);
  // Has the signature of conference_started, so a view can serve both slots with the same display
  // code.
  void (*conference_updated)(ZunaConferenceView *self, const gchar *display_name, const gchar *uri,
                             gboolean encrypted);
  // The state is an enum value to branch on, and reason is separate text.
  void (*conference_ended)(ZunaConferenceView *self, ZunaConferenceViewLeaveState state,
                           const gchar *display_name, const gchar *uri, const gchar *reason);
  // The two texts have no fixed meaning in this contract. What they hold depends on the poster.
  void (*poster_show)(ZunaConferenceView *self, ZunaPoster poster, const gchar *text1,
                      const gchar *text2);
  void (*show_leave_poster)(ZunaConferenceView *self, ZunaConferenceViewLeaveState state,
                            const gchar *display_name, const gchar *uri, const gchar *reason);
  // Takes a category, not the ZunaPoster given to poster_show, so a caller need not know which
  // poster is up.
  void (*poster_hide)(ZunaConferenceView *self, ZunaPosterCategory categories);
};
// Defined by G_DEFINE_INTERFACE in the source file, which builds this name from the
// zuna_conference_view prefix.
GType zuna_conference_view_get_type(void);
// Each function from here to poster_hide forwards to the slot of the same name with the arguments
// in the same order, so a signature has to change in the slot, here and in the source file
// together.
void zuna_conference_view_set_presenter(ZunaConferenceView *self,
                                        ZunaInterfaceConferencePresenter *presenter);
void zuna_conference_view_conference_starting(ZunaConferenceView *self, const gchar *display_name,
                                              const gchar *uri, gboolean transferred);
void zuna_conference_view_conference_started(ZunaConferenceView *self, const gchar *display_name,
                                             const gchar *uri, gboolean encrypted);
void zuna_conference_view_incoming_hold(ZunaConferenceView *self, const gchar *display_name,
                                        const gchar *uri);
void zuna_conference_view_outgoing_hold(ZunaConferenceView *self);
void zuna_conference_view_incoming_resume(ZunaConferenceView *self);
void zuna_conference_view_conference_updated(ZunaConferenceView *self, const gchar *display_name,
                                             const gchar *uri, gboolean encrypted);
void zuna_conference_view_conference_ended(ZunaConferenceView *self,
                                           ZunaConferenceViewLeaveState state,
                                           const gchar *display_name, const gchar *uri,
                                           const gchar *reason);
void zuna_conference_view_poster_show(ZunaConferenceView *self, ZunaPoster poster,
                                      const gchar *text1, const gchar *text2);
void zuna_conference_view_poster_hide(ZunaConferenceView *self, ZunaPosterCategory categories);

#define ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER (zuna_interface_conference_presenter_get_type())
// Casts to the interface type, so any object that implements it will pass, whatever its class.
#define ZUNA_INTERFACE_CONFERENCE_PRESENTER(obj)                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER,                     \
                              ZunaInterfaceConferencePresenter))
#define ZUNA_IS_INTERFACE_CONFERENCE_PRESENTER(obj)                                                \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER))
// Has the same conditions as the view's macro, a non-NULL object that implements the interface.
#define ZUNA_INTERFACE_CONFERENCE_PRESENTER_GET_IFACE(obj)                                         \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER,                  \
                                 ZunaInterfaceConferencePresenterInterface))
typedef struct _ZunaInterfaceConferencePresenterInterface ZunaInterfaceConferencePresenterInterface;
// The presenter's side of the contract. Here the view is the caller and the presenter fills the
// slots.
struct _ZunaInterfaceConferencePresenterInterface {
  GTypeInterface parent_iface;
  void (*key_press)(ZunaInterfaceConferencePresenter *self, guint keyval);
  void (*key_release)(ZunaInterfaceConferencePresenter *self, guint keyval);
  // Kept apart from key_press and key_release, so the caller chooses the kind of report and the
  // presenter need not work it out from keyval.
  void (*key_dtmf)(ZunaInterfaceConferencePresenter *self, guint keyval);
  void (*reserved)(ZunaInterfaceConferencePresenter *self);
};
GType zuna_interface_conference_presenter_get_type(void);
// Calls on a presenter, so the view must have been given one through set_presenter before it can
// use these.
void zuna_interface_conference_presenter_key_press(ZunaInterfaceConferencePresenter *self,
                                                   guint keyval);
void zuna_interface_conference_presenter_key_release(ZunaInterfaceConferencePresenter *self,
                                                     guint keyval);
void zuna_interface_conference_presenter_key_dtmf(ZunaInterfaceConferencePresenter *self,
                                                  guint keyval);

G_END_DECLS
