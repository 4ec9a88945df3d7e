// The call window's controller. Every status event of the calls it follows is queued by the
// framework on the main thread's dispatcher, so the presenter runs on the main thread only and
// keeps no lock; the stage, the sub-presenters and the media UI are called from there.

#include "zuna-conference-presenter.h"

#include <clutter/clutter.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kezcontact.h"
#include "kezwindowinfo.h"
#include "kezwindowselector.h"
#include "x11_window.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-participant-presenter.h"
#include "zuna-quality-monitor.h"
#include "zuna-stream-manager.h"
#include "zuna-toolbar-presenter.h"
#include "zunaui-conference-context.h"
#include "zunaui-conference-media-ui.h"
#include "zunaui-conference-view.h"
#include "zunaui-data-view-ui.h"
#include "zunaui-image-data.h"
#include "zunaui-presentation-control.h"
#include "zunaui-threads.h"

namespace
{

// Property ids start after PROP_0 because GObject does not accept 0 as a property id.
enum { PROP_0, PROP_CONFERENCE, PROP_STREAM_MANAGER };
// N_SIGNALS comes last so that it gives the size of the array of signal ids below.
enum { SIGNAL_RINGING, SIGNAL_ENDED, N_SIGNALS };
// Filled in class_init; the emitting helpers index it with the enum above.
guint signals[N_SIGNALS];

// Toolbar states. The held state leaves the user the end of the call: with no call on the
// stage, ending ends the held ones.
constexpr gint kToolbarNoCall = 0;
// Set when a call starts, is resumed or is activated.
constexpr gint kToolbarActive = 1;
constexpr gint kToolbarHeldByFarEnd = 2;
constexpr gint kToolbarHeld = kToolbarHeldByFarEnd;

// Codes run from 0 to 15; zuna_conference_presenter_send_dtmf turns anything outside that range
// into 0.
constexpr gint kHighestDtmfCode = 15;
// The answer of presentation_get_window_id while nothing is being sent. Window handles taken into
// the selector's list are above 0, so this value matches none of them and no row is marked as
// shared.
constexpr gint kNoWindow = -1;

} // namespace

// Zero-filled by GObject, with no C++ constructors run, which is why the list of held calls is a
// pointer created in init and deleted in finalize. A followed call is either the active one or in
// the held list, not both, and moves between them with its single reference.
struct _ZunaConferencePresenterPrivate {
  // Null while no call is on the stage.
  KezConference *conference;          // the active call, one reference
  std::vector<KezConference *> *held; // in the order they were held, one reference each
  // TRUE between the two "ringing" emissions, so that repeated ringing events give one TRUE and
  // the end of ringing gives one FALSE.
  gboolean ringing;
  // The key of the latest press, or 0 once a camera key was released. It tells a repeated press
  // from a new one.
  guint last_key;
  // Taken from the argument of conference_activate and cleared before that function returns; it
  // decides there whether the conference-starting poster goes up.
  gboolean starting_conference;
  // One reference, given at construction; dispose needs it to detach the active call's streams, so
  // it goes after that call.
  ZunaStreamManager *stream_manager;
  // Made in constructed; it becomes the participant listener of a call when the presenter first
  // follows it, and stays so while the call is held.
  ZunaParticipantPresenter *participant_presenter;
  // Weak: the stage owns the presenter's view side and may go first.
  ZunaConferenceView *view;
  // Listens to the active call's conference info; deactivate and detach_from take it off again.
  ZunaQualityMonitor *quality_monitor;
  // Weak like the view, but detach_ui leaves it set: it changes with the next attach_ui or goes
  // with the object.
  ZunauiConferenceMediaUi *media_ui;
  // Weak: whichever selector last asked for the window list. It may close before the list arrives.
  ZunauiDataViewUi *presentation_source_target;
  // This and the sub-presenters below hold one reference each. They may be null when the caller
  // passed none, so they are checked before use.
  ZunaHoldPresenter *hold_presenter;
  ZunaFeccPresenter *fecc_presenter;
  ZunaInfobarPresenter *infobar_presenter;
  ZunaKeypadPresenter *keypad_presenter;
  ZunaInfoPresenter *info_presenter;
  ZunaToolbarPresenter *toolbar_presenter;
  ZunaIndicatorPresenter *indicator_presenter;
  // One worker so that DTMF events keep their order and never block the main thread.
  GThreadPool *dtmf_worker;
};

static void conference_presenter_iface_init(ZunaInterfaceConferencePresenterInterface *iface);
static void conference_context_iface_init(ZunauiConferenceContextInterface *iface);
static void presentation_control_iface_init(ZunauiPresentationControlInterface *iface);

// The presenter derives from the framework's status listener, so it can be handed to a call
// directly as its listener. The two interfaces are what the stage sees of it: one for keys, the
// context for attaching and ending, and the control for presentations.
G_DEFINE_TYPE_WITH_CODE(ZunaConferencePresenter, zuna_conference_presenter,
                        KEZ_TYPE_CONFERENCE_STATUS_LISTENER,
                        G_ADD_PRIVATE(ZunaConferencePresenter)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER,
                                                  conference_presenter_iface_init)
                                G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_CONFERENCE_CONTEXT,
                                                      conference_context_iface_init)
                                    G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_PRESENTATION_CONTROL,
                                                          presentation_control_iface_init))

namespace
{

// Takes a plain pointer because a GObject's interface, parent and own pointers are all the same
// address. One helper thus serves the listener events, the interface functions and the GObject
// functions, with GObject's cast check on the type.
ZunaConferencePresenter *as_presenter(gpointer object)
{
  return ZUNA_CONFERENCE_PRESENTER(object);
}

// Who a call is with, as the view shows it.
struct CallDescription {
  // The defaults stand when the call has no contact, or when the contact's field is null or empty.
  std::string name = "Unknown Name";
  std::string address = "Unknown Address";
  gboolean encrypted = FALSE;
};

// Reads the contact's name and address afresh, so a change during the call shows on the next
// event. Encryption is asked for on request; otherwise the field stays FALSE and must not be shown
// as the call's state.
CallDescription describe(KezConference *conference, bool with_encryption = false)
{
  CallDescription description;
  KezContact *contact = NULL;
  // g_object_get hands out a reference for the contact and copies of the strings, so all three are
  // released below once the std::string copies are made.
  g_object_get(conference, "contact", &contact, NULL);
  if (contact) {
    gchar *name = NULL, *uri = NULL;
    g_object_get(contact, "display-name", &name, "uri", &uri, NULL);
    if (name && *name)
      description.name = name;
    if (uri && *uri)
      description.address = uri;
    g_free(name);
    g_free(uri);
    g_object_unref(contact);
  }
  if (with_encryption)
    description.encrypted = kez_conference_get_is_call_encrypted(conference);
  return description;
}

// Maps the framework's reason numbers, 1 to 15, to the view's leave states. Any other number is
// logged and shown as a hang-up of the far end, the same as reason 2, so the view has a state to
// show in every case.
ZunaConferenceViewLeaveState leave_state(gint reason)
{
  switch (reason) {
  case 1:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_HANG_UP;
  case 2:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP;
  case 3:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_REJECTED;
  case 4:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_REJECTED;
  case 5:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_UNABLE_TO_CONNECT;
  case 6:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_SECURITY_MISMATCH;
  case 7:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_MEDIA_DECRYPTION_FAILURE;
  case 8:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_FORBIDDEN;
  case 9:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_NOT_FOUND;
  case 10:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_NETWORK_ERROR;
  case 11:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_INVALID_URI;
  case 12:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_BUSY;
  case 13:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_BUSY;
  case 14:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_NOT_RESPONDING;
  case 15:
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_ANSWERED_ELSEWHERE;
  default:
    // The reason comes from the far end's signalling: the call has ended all the same.
    g_warning("Conference ended with unknown reason %d", reason);
    return ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP;
  }
}

// Compares pointers and does not look into the call, so it also serves to test a call from a late
// event.
bool is_held(ZunaConferencePresenterPrivate *priv, KezConference *conference)
{
  return std::find(priv->held->begin(), priv->held->end(), conference) != priv->held->end();
}

// Points a weak field at another object, or at nothing when given null. GObject sets the field to
// null when the object goes, so the registration is tied to the field's address: the field must be
// cleared through here before its memory is freed, as dispose does.
void set_weak(gpointer *field, gpointer object)
{
  // The same object again would otherwise be registered twice for one field.
  if (*field == object)
    return;
  // Without this, the end of the old object would clear the field while it already points at the
  // new one.
  if (*field)
    g_object_remove_weak_pointer(G_OBJECT(*field), field);
  *field = object;
  if (object)
    g_object_add_weak_pointer(G_OBJECT(object), field);
}

// The toolbar and the indicator are expected to be there, so their absence is logged; the other
// sub-presenters are skipped silently.
bool have_toolbar(ZunaConferencePresenterPrivate *priv)
{
  if (!priv->toolbar_presenter)
    g_warning("Conference presenter had no toolbar presenter");
  return priv->toolbar_presenter != NULL;
}

bool have_indicator(ZunaConferencePresenterPrivate *priv)
{
  if (!priv->indicator_presenter)
    g_warning("Conference presenter had no indicator presenter");
  return priv->indicator_presenter != NULL;
}

void toolbar_state(ZunaConferencePresenterPrivate *priv, gint state)
{
  if (have_toolbar(priv))
    zuna_toolbar_presenter_set_state(priv->toolbar_presenter, state);
}

// The toolbar with no call on the stage: calls still held keep the end of the call in reach.
void toolbar_state_without_active(ZunaConferencePresenterPrivate *priv)
{
  // With one call held this gives state 2, with none state 0. Callers must update the held list
  // first.
  toolbar_state(priv, priv->held->empty() ? kToolbarNoCall : kToolbarHeld);
}

// Does nothing without an infobar.
void infobar_shown(ZunaConferencePresenterPrivate *priv, bool shown)
{
  if (!priv->infobar_presenter)
    return;
  if (shown)
    zuna_infobar_presenter_show(priv->infobar_presenter);
  else
    zuna_infobar_presenter_hide(priv->infobar_presenter);
}

// Safe to call for a call that never rang: the signal goes out only if TRUE was emitted before.
// The flag is cleared first, so a handler that leads back here does not emit a second FALSE.
void end_ringing(ZunaConferencePresenter *self)
{
  if (!self->priv->ringing)
    return;
  self->priv->ringing = FALSE;
  g_signal_emit(self, signals[SIGNAL_RINGING], 0, FALSE);
}

// Connects a call's streams to the stage's stream manager or takes them off. Only the active
// call's streams are attached, so each path that takes a call off the stage goes through here with
// false. A call without a stream manager is left alone; the getter's reference is dropped at the
// end.
void attach_streams(ZunaConferencePresenterPrivate *priv, KezConference *conference, bool attach)
{
  KezConferenceStreamManager *streams = kez_conference_get_stream_manager(conference);
  if (!streams)
    return;
  if (attach)
    zuna_stream_manager_attach(priv->stream_manager, streams);
  else
    zuna_stream_manager_detach(priv->stream_manager, streams);
  g_object_unref(streams);
}

void show_conference_ended(ZunaConferencePresenter *self, KezConference *conference, gint reason,
                           const gchar *text)
{
  // Worked out before the view is checked, so an unknown reason is logged even with no view
  // attached.
  const ZunaConferenceViewLeaveState state = leave_state(reason);
  if (self->priv->view) {
    const CallDescription call = describe(conference);
    zuna_conference_view_conference_ended(self->priv->view, state, call.name.c_str(),
                                          call.address.c_str(), text);
  }
  // Emitted with or without a view. on_conference_ended comes here for the window's last call
  // only, so listeners may take the signal as the window having no call left.
  g_signal_emit(self, signals[SIGNAL_ENDED], 0, conference);
}

// Stops following a call and drops the presenter's reference to it.
void detach_from(ZunaConferencePresenter *self, KezConference *conference)
{
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Events already queued on the dispatcher can still arrive after this; on_conference_ended and
  // the resume and transfer handlers therefore check that the call is still followed.
  kez_conference_remove_status_listener(conference, KEZ_CONFERENCE_STATUS_LISTENER(self));
  kez_conference_set_participant_listener(conference, NULL);
  // A held call lost its info listener in deactivate, so only the active call has one to remove.
  if (conference == priv->conference) {
    if (priv->quality_monitor)
      kez_conference_remove_conference_info_listener(
          conference, KEZ_CONFERENCE_INFO_LISTENER(priv->quality_monitor));
    priv->conference = NULL;
  } else {
    auto found = std::find(priv->held->begin(), priv->held->end(), conference);
    // A call in neither place has no reference of ours, so returning here avoids dropping one that
    // belongs to someone else.
    if (found == priv->held->end())
      return;
    priv->held->erase(found);
  }
  // This may be the last reference: a caller that uses the call afterwards must hold its own.
  g_object_unref(conference);
}

// The active call leaves the stage and joins the calls held in the window.
void deactivate(ZunaConferencePresenter *self)
{
  // The status and participant listeners stay on the call, as its resume and its end must still
  // reach the presenter. What goes is what belongs to the stage: the streams, the info listener
  // and the infobar. With no active call nothing happens, so conference_activate can call this
  // unconditionally.
  ZunaConferencePresenterPrivate *priv = self->priv;
  KezConference *conference = priv->conference;
  if (!conference)
    return;
  priv->conference = NULL;
  attach_streams(priv, conference, false);
  priv->held->push_back(conference); // takes over the active call's reference
  if (priv->hold_presenter)
    zuna_hold_presenter_outgoing_hold(priv->hold_presenter, conference);
  kez_conference_remove_conference_info_listener(
      conference, KEZ_CONFERENCE_INFO_LISTENER(priv->quality_monitor));
  // Comes after the call joined the held list, so the toolbar gets the held state and the user can
  // still end the call.
  toolbar_state_without_active(priv);
  if (priv->infobar_presenter) {
    zuna_infobar_presenter_hide(priv->infobar_presenter);
    // Camera control stays off until conference_activate reads the setting of the next active
    // call.
    zuna_infobar_presenter_set_fecc_enabled(priv->infobar_presenter, FALSE);
  }
}

using DtmfRequest = std::pair<KezConference *, gint>;

// Drops a request and its reference to the call. The pool also uses it for requests it discards
// unsent when dispose frees it.
void dtmf_free(gpointer data)
{
  auto *request = static_cast<DtmfRequest *>(data);
  g_object_unref(request->first);
  delete request;
}

// Runs on the worker thread. It touches the request alone and not the presenter, which may be gone
// by the time a digit has been sent.
void dtmf_send(gpointer data, gpointer)
{
  auto *request = static_cast<DtmfRequest *>(data);
  kez_conference_send_dtmf(request->first, request->second);
  dtmf_free(request);
}

// The window list of the presentation selector, the shared window first.
ClutterModel *build_presentation_sources(ZunaConferencePresenter *self, KezWindowInfoList *list)
{
  // Columns: window id, title, icon, and whether this window is being shared. The caller owns the
  // model, which is empty rather than null when there is nothing to offer.
  ClutterModel *model =
      clutter_list_model_new(4, G_TYPE_UINT, "id", G_TYPE_STRING, "title", ZUNAUI_TYPE_IMAGE_DATA,
                             "image", G_TYPE_BOOLEAN, "sharing");
  // Other programs' windows are X11 windows: elsewhere (Wayland) there is nothing to offer.
  GdkDisplay *display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    g_message("No presentation sources: the display is not an X11 display");
    return model;
  }
  // -1 while no presentation is being sent.
  const gint shared = zunaui_presentation_control_get_window_id(ZUNAUI_PRESENTATION_CONTROL(self));
  // A null list counts as an empty one.
  const gint count = list ? kez_window_info_list_size(list) : 0;
  for (gint i = 0; i < count; i++) {
    KezWindowInfo *info = kez_window_info_list_get_at(list, i);
    gint64 handle = 0;
    g_object_get(info, "window-handle", &handle, NULL);
    g_object_unref(info);
    // X11 window ids are 29-bit; anything else is no window we can show.
    if (handle <= 0 || handle > G_MAXINT32)
      continue;
    // The range check above makes this conversion lossless, and keeps the id within the signed int
    // that the presentation control uses for windows.
    const guint id = guint(handle);
    const std::string title = Port::Shell::x11_window_title(id);
    // Stays null for a window without an icon; the row is added all the same. Icon pixels take 4
    // bytes each, so an icon 48 pixels wide has rows of 192 bytes.
    ZunauiImageData *image = NULL;
    Port::Shell::X11Icon icon;
    if (Port::Shell::x11_window_icon(id, icon))
      image = zunaui_image_data_new(icon.bgra.data(), TRUE, guint(icon.width), guint(icon.height),
                                    guint(icon.width) * 4, 4, TRUE);
    const gboolean sharing = handle == shared;
    // An untitled window gets a null title, not an empty one.
    const gchar *title_value = title.empty() ? NULL : title.c_str();
    // Prepending brings the shared window to the top wherever it stood in the list; the others
    // keep the list's order. With windows 10, 20 and 30 and 20 shared, the rows are 20, 10, 30.
    if (sharing)
      clutter_model_prepend(model, 0, id, 1, title_value, 2, image, 3, TRUE, -1);
    else
      clutter_model_append(model, 0, id, 1, title_value, 2, image, 3, FALSE, -1);
    // The model's row holds its own reference to the image, so ours can go.
    g_clear_object(&image);
  }
  return model;
}

} // namespace

/* ---- the framework's status events (main thread, through the dispatcher) ---- */

static void on_conference_starting(KezConferenceStatusListener *listener, KezConference *conference)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  ZunaConferencePresenterPrivate *priv = self->priv;
  if (priv->view) {
    const CallDescription call = describe(conference);
    zuna_conference_view_conference_starting(priv->view, call.name.c_str(), call.address.c_str(),
                                             priv->starting_conference);
  }
  priv->starting_conference = FALSE;
  // Back to no call until on_conference_started or an activation sets the active state.
  toolbar_state(priv, kToolbarNoCall);
}

static void on_conference_ringing(KezConferenceStatusListener *listener, KezConference *)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  // The event may come more than once for a call; listeners hear of ringing once, until
  // end_ringing.
  if (self->priv->ringing)
    return;
  self->priv->ringing = TRUE;
  g_signal_emit(self, signals[SIGNAL_RINGING], 0, TRUE);
}

static void on_incoming_transfer(KezConferenceStatusListener *listener, KezConference *conference,
                                 KezConference *new_conference)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  ZunaConferencePresenterPrivate *priv = self->priv;
  if (conference != priv->conference && !is_held(priv, conference)) {
    // A transfer queued before the call left this window.
    g_warning("Transfer of a call the conference window no longer shows ignored");
    return;
  }
  // If the transferred call was the active one, this moves it to the held calls, so its own end,
  // arriving later, is handled there as the end of a held call and does not close the window for
  // the new one.
  zuna_conference_presenter_conference_activate(self, new_conference, FALSE);
  if (priv->view) {
    // The poster names the new call, not the one transferred. It comes after the activation, which
    // itself reports the call to the view as started.
    const CallDescription call = describe(new_conference);
    zuna_conference_view_poster_show(priv->view, ZUNA_POSTER_TRANSFER, call.name.c_str(),
                                     call.address.c_str());
  }
}

static void on_conference_started(KezConferenceStatusListener *listener, KezConference *conference)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  ZunaConferencePresenterPrivate *priv = self->priv;
  infobar_shown(priv, true);
  // Checked once for both calls, so a missing toolbar is logged once.
  if (have_toolbar(priv)) {
    zuna_toolbar_presenter_show(priv->toolbar_presenter);
    zuna_toolbar_presenter_set_state(priv->toolbar_presenter, kToolbarActive);
  }
  if (priv->view) {
    const CallDescription call = describe(conference, true);
    zuna_conference_view_conference_started(priv->view, call.name.c_str(), call.address.c_str(),
                                            call.encrypted);
  }
  // The call has been taken, so ringing is over. A call that ends without starting stops it in
  // on_conference_ended instead.
  end_ringing(self);
}

static void on_conference_incoming_hold(KezConferenceStatusListener *listener,
                                        KezConference *conference)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (priv->view) {
    const CallDescription call = describe(conference);
    zuna_conference_view_incoming_hold(priv->view, call.name.c_str(), call.address.c_str());
  }
  // A hold by the far end leaves the call on the stage as the active one, with its streams
  // attached; only a hold from our side goes through deactivate. For a call that is not active the
  // toolbar and infobar belong to another call, so they are left alone.
  if (conference == priv->conference) {
    toolbar_state(priv, kToolbarHeldByFarEnd);
    infobar_shown(priv, false);
  }
}

static void on_conference_outgoing_hold(KezConferenceStatusListener *listener,
                                        KezConference *conference)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  // When another call was activated, deactivate has already moved this one to the held list, and
  // the event only has to reach the view.
  if (conference == self->priv->conference)
    deactivate(self);
  if (self->priv->view)
    zuna_conference_view_outgoing_hold(self->priv->view);
}

static void on_conference_incoming_resume(KezConferenceStatusListener *listener, KezConference *)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (priv->view)
    zuna_conference_view_incoming_resume(priv->view);
  toolbar_state(priv, kToolbarActive);
  infobar_shown(priv, true);
}

static void on_conference_outgoing_resume(KezConferenceStatusListener *listener,
                                          KezConference *conference)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  ZunaConferencePresenterPrivate *priv = self->priv;
  // A held call comes back to the stage here, and the call active until then takes its place among
  // the held ones.
  if (conference != priv->conference) {
    if (!is_held(priv, conference)) {
      // The call ended (or left the window) while its resume was under way.
      g_warning("Resume of a call that is no longer held ignored");
      return;
    }
    zuna_conference_presenter_conference_activate(self, conference, FALSE);
  }
  // Needed for a call that is already active when the event comes, as no activation runs for it;
  // after an activation this repeats what was set there.
  toolbar_state(priv, kToolbarActive);
  infobar_shown(priv, true);
}

static void on_send_presentation_denied(KezConferenceStatusListener *listener, KezConference *)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  // The arguments for the called function follow as pairs of type and value, closed by
  // G_TYPE_INVALID; the media UI itself is the first pair.
  if (priv->media_ui)
    zunaui_threads_invoke_async(G_CALLBACK(zunaui_conference_media_ui_notify_presentation_denied),
                                ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, priv->media_ui, G_TYPE_INVALID);
}

static void on_send_presentation_started(KezConferenceStatusListener *, KezConference *conference)
{
  kez_conference_start_presentation_preview(conference);
}

static void on_conference_ended(KezConferenceStatusListener *listener, KezConference *conference,
                                gint reason, const gchar *reason_phrase)
{
  ZunaConferencePresenter *self = as_presenter(listener);
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Taken before anything is detached, because detach_from clears the active call.
  const bool active = conference == priv->conference;
  if (!active && !is_held(priv, conference)) {
    // Queued before the presenter stopped following the call.
    g_debug("End of a call the conference window does not show ignored");
    return;
  }
  // True when no other call is left in the window. With A active and B held, the end of A is not
  // the last, and neither is the end of B while A goes on; when B ends after A, nothing is active
  // and one call is held, so it is the last.
  const bool last =
      (active && priv->held->empty()) || (!priv->conference && priv->held->size() == 1);
  // The signal handlers and the detach may drop every other reference.
  g_object_ref(conference);
  if (active) {
    // The streams leave the stage while the call is still followed; detach_from does not do this.
    attach_streams(priv, conference, false);
    end_ringing(self);
    if (last) {
      // Before the detach, so handlers of "ended" still find the call as the presenter's active
      // one.
      show_conference_ended(self, conference, reason, reason_phrase);
      detach_from(self, conference);
    } else {
      // Held calls remain: no "ended" signal goes out, only the poster is taken down, and the
      // toolbar below gets the held state.
      detach_from(self, conference);
      if (priv->view)
        zuna_conference_view_poster_hide(priv->view, ZUNA_POSTER_CATEGORY_CONFERENCE);
    }
    infobar_shown(priv, false);
    toolbar_state_without_active(priv);
  } else {
    // A held call that ends is reported to the hold presenter as resumed, the counterpart of the
    // hold reported in deactivate.
    if (priv->hold_presenter)
      zuna_hold_presenter_outgoing_resume(priv->hold_presenter, conference);
    end_ringing(self);
    if (last)
      show_conference_ended(self, conference, reason, reason_phrase);
    // Must come before the toolbar update, which counts the held calls: when the last one ends the
    // count has to be 0 to give the no-call state.
    detach_from(self, conference);
    // While another call is on the stage, the toolbar shows that call's state and is not touched.
    if (!priv->conference)
      toolbar_state_without_active(priv);
  }
  g_object_unref(conference);
}

static void on_conference_updated(KezConferenceStatusListener *listener, KezConference *conference)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (!priv->view)
    return;
  // Read again with encryption, since the name, the address and the encryption are all passed on
  // together.
  const CallDescription call = describe(conference, true);
  zuna_conference_view_conference_updated(priv->view, call.name.c_str(), call.address.c_str(),
                                          call.encrypted);
}

static void on_audio_only_update(KezConferenceStatusListener *listener, KezConference *,
                                 gboolean audio_only, gboolean downscaled)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (!priv->media_ui) {
    g_warning("Audio-only change of a call while no media UI is attached");
    return;
  }
  zunaui_threads_invoke_async(G_CALLBACK(zunaui_conference_media_ui_notify_farend_audio_only),
                              ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, priv->media_ui, G_TYPE_BOOLEAN,
                              audio_only, G_TYPE_BOOLEAN, downscaled, G_TYPE_INVALID);
}

static void on_microphone_mute(KezConferenceStatusListener *listener, KezConference *,
                               gboolean muted)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  // The indicator and the toolbar are checked apart, so one of them missing does not keep the
  // change from the other.
  if (have_indicator(priv))
    zuna_indicator_presenter_set_microphone_muted(priv->indicator_presenter, muted);
  if (have_toolbar(priv))
    zuna_toolbar_presenter_set_microphone_muted(priv->toolbar_presenter, muted);
}

static void on_camera_mute(KezConferenceStatusListener *listener, KezConference *, gboolean muted)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (have_indicator(priv))
    zuna_indicator_presenter_set_camera_muted(priv->indicator_presenter, muted);
  if (have_toolbar(priv))
    zuna_toolbar_presenter_set_camera_muted(priv->toolbar_presenter, muted);
}

static void on_farend_microphone_mute(KezConferenceStatusListener *listener, KezConference *,
                                      gboolean muted)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  // The far end's microphone is shown by the indicator alone; the toolbar carries the state of our
  // own devices.
  if (have_indicator(priv))
    zuna_indicator_presenter_set_farend_microphone_muted(priv->indicator_presenter, muted);
}

static void on_farend_camera_mute(KezConferenceStatusListener *listener, KezConference *,
                                  gboolean muted)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (priv->media_ui)
    zunaui_threads_invoke_async(G_CALLBACK(zunaui_conference_media_ui_notify_farend_camera_mute),
                                ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, priv->media_ui, G_TYPE_BOOLEAN,
                                muted, G_TYPE_INVALID);
}

static void on_speaker_mute(KezConferenceStatusListener *listener, KezConference *, gboolean muted)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (have_indicator(priv))
    zuna_indicator_presenter_set_speaker_muted(priv->indicator_presenter, muted);
  if (have_toolbar(priv))
    zuna_toolbar_presenter_set_speaker_muted(priv->toolbar_presenter, muted);
}

static void on_speaker_level_change(KezConferenceStatusListener *listener, KezConference *,
                                    gint level)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  // Both limits are valid levels. The check comes before the conversion to unsigned, where -1
  // would become 4294967295.
  if (level < 0 || level > 100) {
    g_warning("Speaker level %d outside 0 to 100 ignored", level);
    return;
  }
  if (have_toolbar(priv))
    zuna_toolbar_presenter_speaker_volume(priv->toolbar_presenter, guint(level));
}

static void on_update_presentation_window_list(KezConferenceStatusListener *listener,
                                               KezWindowInfoList *list)
{
  // The answer to presentation_sources_request, which arrives later through the dispatcher.
  ZunaConferencePresenter *self = as_presenter(listener);
  if (!self->priv->presentation_source_target)
    return; // the selector has gone meanwhile
  ClutterModel *model = build_presentation_sources(self, list);
  zunaui_data_view_ui_set_data_model(self->priv->presentation_source_target, model);
  g_object_unref(model);
}

static void on_fecc_enable(KezConferenceStatusListener *listener, KezConference *, gboolean enabled)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(listener)->priv;
  if (priv->infobar_presenter)
    zuna_infobar_presenter_set_fecc_enabled(priv->infobar_presenter, enabled);
}

/* ---- requests of the stage (main thread) ---- */

static gint fecc_direction(guint key)
{
  // Turns a key into a camera direction or zoom code from 0 to 5. The key handlers also use -1 as
  // the test for a key that does not control the camera, so every code must stay at 0 or above.
  switch (key) {
  case CLUTTER_KEY_Left:
    return 0;
  case CLUTTER_KEY_Right:
    return 1;
  case CLUTTER_KEY_Up:
    return 2;
  case CLUTTER_KEY_Down:
    return 3;
  case CLUTTER_KEY_plus:
    return 4;
  case CLUTTER_KEY_minus:
    return 5;
  default:
    return -1;
  }
}

static void key_press(ZunaInterfaceConferencePresenter *presenter, guint key)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(presenter)->priv;
  const gint direction = fecc_direction(key);
  if (direction >= 0) {
    // A held key repeats its press: camera control starts once per press.
    if (key != priv->last_key) {
      // The key is still recorded below, so holding it without a call logs the warning once, not
      // on each repeat.
      if (!priv->conference)
        g_warning("Camera control key with no active call ignored");
      else if (priv->fecc_presenter)
        zuna_fecc_presenter_start(priv->fecc_presenter, direction);
    }
  } else if (key == CLUTTER_KEY_h) {
    // Only asks for the hold; the call leaves the stage when on_conference_outgoing_hold arrives.
    if (priv->conference)
      kez_conference_hold(priv->conference);
    else
      g_warning("Hold key with no active call ignored");
  }
  // Recorded for every key, ignored ones too. Left pressed and repeated starts the camera once;
  // after its release sets this to 0, the next press of Left starts it again.
  priv->last_key = key;
}

static void key_release(ZunaInterfaceConferencePresenter *presenter, guint key)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(presenter)->priv;
  // Camera keys count only with Control held: when Control goes up first, the camera key's own
  // release comes without it and never reaches us, so a move still running ends here.
  const bool control = key == CLUTTER_KEY_Control_L || key == CLUTTER_KEY_Control_R;
  // Goes on for a camera key's own release, or for Control while the last press was a camera key.
  // With Left down and Control released first, the last key is Left (code 0), so the camera stops;
  // with no camera key pressed, the last key gives -1 and Control does nothing.
  if (fecc_direction(key) < 0 && !(control && fecc_direction(priv->last_key) >= 0))
    return;
  if (priv->conference && priv->fecc_presenter)
    zuna_fecc_presenter_stop(priv->fecc_presenter);
  // Forgets the key, so the next press counts as new and a following release of Control finds
  // nothing to stop.
  priv->last_key = 0;
}

static void key_dtmf(ZunaInterfaceConferencePresenter *presenter, guint key)
{
  // Keys 1 to 9 give their digit, as in CLUTTER_KEY_5 less CLUTTER_KEY_0 being 5; the 0 key and
  // any other key give 0.
  const gint code = key >= CLUTTER_KEY_1 && key <= CLUTTER_KEY_9 ? gint(key - CLUTTER_KEY_0) : 0;
  zuna_conference_presenter_send_dtmf(as_presenter(presenter), code);
}

// Fills the interface's reserved slot with a function that does nothing, so that calling it is
// harmless.
static void key_reserved(ZunaInterfaceConferencePresenter *) {}

static void conference_presenter_iface_init(ZunaInterfaceConferencePresenterInterface *iface)
{
  iface->key_press = key_press;
  iface->key_release = key_release;
  iface->key_dtmf = key_dtmf;
  iface->reserved = key_reserved;
}

static void attach_ui(ZunauiConferenceContext *context, ZunaConferenceView *view,
                      ZunauiConferenceMediaUi *media_ui)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(context)->priv;
  // Either argument may be null, which clears the field. A new pair replaces the old one without a
  // detach between them.
  set_weak(reinterpret_cast<gpointer *>(&priv->view), view);
  set_weak(reinterpret_cast<gpointer *>(&priv->media_ui), media_ui);
}

static void detach_ui(ZunauiConferenceContext *context)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(context)->priv;
  if (priv->keypad_presenter)
    zuna_keypad_presenter_hide(priv->keypad_presenter);
  if (priv->fecc_presenter)
    zuna_fecc_presenter_hide(priv->fecc_presenter);
  // The calls and their listeners stay as they are. From now on the handlers skip the view until
  // attach_ui gives another.
  set_weak(reinterpret_cast<gpointer *>(&priv->view), NULL);
}

static void end_request(ZunauiConferenceContext *context)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(context)->priv;
  if (priv->conference) {
    // Asks only the active call to stop; held calls go on. The presenter lets go of the call when
    // on_conference_ended arrives, not here.
    kez_conference_stop(priv->conference);
    return;
  }
  zuna_conference_presenter_end_held(as_presenter(context));
}

static ZunauiPresentationControl *presentation_sources_request(ZunauiConferenceContext *context,
                                                               ZunauiDataViewUi *ui)
{
  ZunaConferencePresenter *self = as_presenter(context);
  // Stored before the request, so that the list finds its selector when it arrives.
  set_weak(reinterpret_cast<gpointer *>(&self->priv->presentation_source_target), ui);
  KezWindowSelector *selector = kez_window_selector_new(KEZ_CONFERENCE_STATUS_LISTENER(self), NULL);
  kez_window_selector_request_window_list(selector);
  g_object_unref(selector);
  // The presenter is its own presentation control; the caller gets a new reference and must drop
  // it.
  return ZUNAUI_PRESENTATION_CONTROL(g_object_ref(self));
}

static void conference_context_iface_init(ZunauiConferenceContextInterface *iface)
{
  iface->attach_ui = attach_ui;
  iface->detach_ui = detach_ui;
  iface->end_request = end_request;
  iface->presentation_sources_request = presentation_sources_request;
}

static void presentation_start(ZunauiPresentationControl *control, gint window_id)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(control)->priv;
  if (!priv->conference)
    return;
  // An id of 0 or less names no X11 window to restore, but it is still passed to the call.
  if (window_id > 0)
    Port::Shell::x11_window_restore(gulong(window_id));
  kez_conference_start_presentation(priv->conference, guint(window_id));
}

static void presentation_stop(ZunauiPresentationControl *control)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(control)->priv;
  if (priv->conference)
    kez_conference_stop_presentation(priv->conference);
}

static gint presentation_get_window_id(ZunauiPresentationControl *control)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(control)->priv;
  // Without this check a window id left over from a presentation no longer sent could mark a row
  // as shared.
  if (!priv->conference || !kez_conference_is_presentation_sending(priv->conference))
    return kNoWindow;
  return gint(kez_conference_get_presentation_window_id(priv->conference));
}

static void presentation_control_iface_init(ZunauiPresentationControlInterface *iface)
{
  iface->start = presentation_start;
  iface->stop = presentation_stop;
  iface->get_window_id = presentation_get_window_id;
}

/* ---- life cycle ---- */

static void zuna_conference_presenter_init(ZunaConferencePresenter *self)
{
  self->priv = static_cast<ZunaConferencePresenterPrivate *>(
      zuna_conference_presenter_get_instance_private(self));
  // Needed before any property is set: the construct-only properties are set after init, and
  // dispose reads the list without a null check.
  self->priv->held = new std::vector<KezConference *>();
  // At most one thread runs at a time, and it is not reserved for this pool. dtmf_free is given so
  // that requests dropped by dispose release their calls.
  self->priv->dtmf_worker = g_thread_pool_new_full(dtmf_send, NULL, dtmf_free, 1, FALSE, NULL);
}

static void zuna_conference_presenter_set_property(GObject *object, guint id, const GValue *value,
                                                   GParamSpec *pspec)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(object)->priv;
  switch (id) {
  case PROP_CONFERENCE:
    // The property is construct-only, so the field is still null from the zero-filled private
    // data.
    g_assert(priv->conference == NULL && "priv->conference == NULL");
    // Takes a reference of its own; a null value stays null.
    priv->conference = KEZ_CONFERENCE(g_value_dup_object(value));
    break;
  case PROP_STREAM_MANAGER:
    g_assert(priv->stream_manager == NULL && "priv->stream_manager == NULL");
    priv->stream_manager = ZUNA_STREAM_MANAGER(g_value_dup_object(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_conference_presenter_get_property(GObject *object, guint id, GValue *value,
                                                   GParamSpec *pspec)
{
  ZunaConferencePresenterPrivate *priv = as_presenter(object)->priv;
  // Only the active call can be read; the stream manager's property is write-only.
  switch (id) {
  case PROP_CONFERENCE:
    g_value_set_object(value, priv->conference);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_conference_presenter_constructed(GObject *object)
{
  G_OBJECT_CLASS(zuna_conference_presenter_parent_class)->constructed(object);
  ZunaConferencePresenter *self = as_presenter(object);
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Construct properties are set by now, so a null here means the object was made without a stream
  // manager, and it stops at once.
  g_assert(priv->stream_manager != NULL && "priv->stream_manager != NULL");
  KezDispatcher *dispatcher = NULL;
  // The property belongs to a parent class, as it is not installed here. Reading it gives a
  // reference, dropped once the participant presenter has been made.
  g_object_get(self, "dispatcher", &dispatcher, NULL);
  priv->participant_presenter = zuna_participant_presenter_new(priv->stream_manager, dispatcher);
  g_clear_object(&dispatcher);
  priv->quality_monitor = zuna_quality_monitor_new();
}

static void zuna_conference_presenter_dispose(GObject *object)
{
  // GObject may dispose an object more than once, so each step leaves its field null or its list
  // empty and a second run finds nothing to do. The held list itself stays until finalize.
  ZunaConferencePresenter *self = as_presenter(object);
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Digits still queued are dropped; one being played finishes on the worker, which holds its
  // own reference to the call, so the main thread does not wait for it.
  if (priv->dtmf_worker) {
    g_thread_pool_free(priv->dtmf_worker, TRUE, FALSE);
    priv->dtmf_worker = NULL;
  }
  g_clear_object(&priv->info_presenter);
  // Comes before the stream manager and the quality monitor are dropped, as both are needed to
  // take this call off.
  if (priv->conference) {
    attach_streams(priv, priv->conference, false);
    detach_from(self, priv->conference);
  }
  g_clear_object(&priv->stream_manager);
  g_clear_object(&priv->participant_presenter);
  g_clear_object(&priv->quality_monitor);
  // Each detach removes the call it is given from the list, so the loop ends. The streams of held
  // calls were detached when they left the stage.
  while (!priv->held->empty())
    detach_from(self, priv->held->back());
  // The three weak fields are unregistered here; otherwise these objects, ending later, would
  // write into the presenter's freed memory.
  set_weak(reinterpret_cast<gpointer *>(&priv->view), NULL);
  set_weak(reinterpret_cast<gpointer *>(&priv->media_ui), NULL);
  set_weak(reinterpret_cast<gpointer *>(&priv->presentation_source_target), NULL);
  g_clear_object(&priv->hold_presenter);
  g_clear_object(&priv->fecc_presenter);
  g_clear_object(&priv->infobar_presenter);
  g_clear_object(&priv->keypad_presenter);
  g_clear_object(&priv->toolbar_presenter);
  g_clear_object(&priv->indicator_presenter);
  G_OBJECT_CLASS(zuna_conference_presenter_parent_class)->dispose(object);
}

static void zuna_conference_presenter_finalize(GObject *object)
{
  // Empty by now: dispose has released the calls in it.
  delete as_presenter(object)->priv->held;
  G_OBJECT_CLASS(zuna_conference_presenter_parent_class)->finalize(object);
}

static void zuna_conference_presenter_class_init(ZunaConferencePresenterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zuna_conference_presenter_set_property;
  object_class->get_property = zuna_conference_presenter_get_property;
  object_class->constructed = zuna_conference_presenter_constructed;
  object_class->dispose = zuna_conference_presenter_dispose;
  object_class->finalize = zuna_conference_presenter_finalize;

  // Construct-only for outside callers; later changes come from conference_activate, which sets
  // the field directly and sends the notification by hand.
  g_object_class_install_property(
      object_class, PROP_CONFERENCE,
      g_param_spec_object(
          "conference", "Conference", "Conference", KEZ_TYPE_CONFERENCE,
          GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_STREAM_MANAGER,
      g_param_spec_object(
          "stream-manager", "Stream manager", "Stream manager to query stream from",
          ZUNA_TYPE_STREAM_MANAGER,
          GParamFlags(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  // Carries TRUE when ringing begins and FALSE when it ends.
  signals[SIGNAL_RINGING] = g_signal_new("ringing", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                         NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  // Carries the call that ended; emitted when it was the last one in the window.
  signals[SIGNAL_ENDED] = g_signal_new("ended", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                       NULL, NULL, NULL, G_TYPE_NONE, 1, KEZ_TYPE_CONFERENCE);

  // The framework's events are virtual functions of the parent class; these are the overrides a
  // call reaches through the listener it was given.
  KezConferenceStatusListenerClass *listener_class = KEZ_CONFERENCE_STATUS_LISTENER_CLASS(klass);
  listener_class->on_conference_starting = on_conference_starting;
  listener_class->on_conference_ringing = on_conference_ringing;
  listener_class->on_incoming_transfer = on_incoming_transfer;
  listener_class->on_conference_started = on_conference_started;
  listener_class->on_conference_incoming_hold = on_conference_incoming_hold;
  listener_class->on_conference_outgoing_hold = on_conference_outgoing_hold;
  listener_class->on_conference_incoming_resume = on_conference_incoming_resume;
  listener_class->on_conference_outgoing_resume = on_conference_outgoing_resume;
  listener_class->on_send_presentation_denied = on_send_presentation_denied;
  listener_class->on_send_presentation_started = on_send_presentation_started;
  listener_class->on_conference_ended = on_conference_ended;
  listener_class->on_conference_updated = on_conference_updated;
  listener_class->on_audio_only_update = on_audio_only_update;
  listener_class->on_microphone_mute = on_microphone_mute;
  listener_class->on_camera_mute = on_camera_mute;
  listener_class->on_farend_microphone_mute = on_farend_microphone_mute;
  listener_class->on_farend_camera_mute = on_farend_camera_mute;
  listener_class->on_speaker_mute = on_speaker_mute;
  listener_class->on_speaker_level_change = on_speaker_level_change;
  listener_class->on_update_presentation_window_list = on_update_presentation_window_list;
  listener_class->on_fecc_enable = on_fecc_enable;
}

/* ---- public functions (main thread) ---- */

ZunaConferencePresenter *zuna_conference_presenter_new(
    ZunaStreamManager *stream_manager, KezDispatcher *dispatcher, ZunaHoldPresenter *hold,
    ZunaFeccPresenter *fecc, ZunaInfobarPresenter *infobar, ZunaKeypadPresenter *keypad,
    ZunaInfoPresenter *info, ZunaToolbarPresenter *toolbar, ZunaIndicatorPresenter *indicator)
{
  // Construction sets the stream manager and the dispatcher, which constructed needs. The
  // sub-presenters follow as plain fields, since they in turn need the finished presenter.
  auto *self =
      ZUNA_CONFERENCE_PRESENTER(g_object_new(ZUNA_TYPE_CONFERENCE_PRESENTER, "stream-manager",
                                             stream_manager, "dispatcher", dispatcher, NULL));
  ZunaConferencePresenterPrivate *priv = self->priv;
  // All the references are stored before any sub-presenter is given its way back to this object,
  // so a call back from one of them finds the others in place.
  priv->hold_presenter = hold ? ZUNA_HOLD_PRESENTER(g_object_ref(hold)) : NULL;
  priv->fecc_presenter = fecc ? ZUNA_FECC_PRESENTER(g_object_ref(fecc)) : NULL;
  priv->infobar_presenter = infobar ? ZUNA_INFOBAR_PRESENTER(g_object_ref(infobar)) : NULL;
  priv->keypad_presenter = keypad ? ZUNA_KEYPAD_PRESENTER(g_object_ref(keypad)) : NULL;
  priv->info_presenter = info ? ZUNA_INFO_PRESENTER(g_object_ref(info)) : NULL;
  priv->toolbar_presenter = toolbar ? ZUNA_TOOLBAR_PRESENTER(g_object_ref(toolbar)) : NULL;
  priv->indicator_presenter = indicator ? ZUNA_INDICATOR_PRESENTER(g_object_ref(indicator)) : NULL;
  if (info) {
    g_object_set(info, "dispatcher", dispatcher, NULL);
    zuna_info_presenter_set_conference_presenter(info, self);
  }
  if (hold)
    zuna_hold_presenter_set_conference_presenter(hold, self);
  if (fecc)
    zuna_fecc_presenter_set_conference_presenter(fecc, self);
  if (infobar)
    zuna_infobar_presenter_set_conference_presenter(infobar, self);
  if (keypad)
    zuna_keypad_presenter_set_conference_presenter(keypad, self);
  if (toolbar) {
    zuna_toolbar_presenter_set_conference_presenter(toolbar, self);
    // The toolbar shows from the start in its no-call state, before any call is activated.
    zuna_toolbar_presenter_show(toolbar);
    zuna_toolbar_presenter_set_state(toolbar, kToolbarNoCall);
  }
  return self;
}

void zuna_conference_presenter_conference_activate(ZunaConferencePresenter *self,
                                                   KezConference *conference,
                                                   gboolean starting_conference)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  g_return_if_fail(KEZ_IS_CONFERENCE(conference));
  ZunaConferencePresenterPrivate *priv = self->priv;
  if (conference == priv->conference)
    return; // already on the stage
  // Kept because the call is taken off the held list below, while the hold presenter must still be
  // told of its resume at the end.
  const bool was_held = is_held(priv, conference);
  priv->starting_conference = starting_conference;
  // Puts the current call on hold in the window's books first, so the stage is free. With A active
  // and B held, activating B gives the held list B, A here, then A alone once B is taken out, with
  // B active.
  deactivate(self);
  if (was_held) {
    // The held list's reference becomes the active call's.
    priv->held->erase(std::find(priv->held->begin(), priv->held->end(), conference));
    priv->conference = conference;
  } else {
    // A new call: take a reference and subscribe. A held call is still subscribed from its first
    // activation, so it must not pass through here again.
    g_assert(priv->conference == NULL && "priv->conference == NULL");
    priv->conference = KEZ_CONFERENCE(g_object_ref(conference));
    kez_conference_add_status_listener(conference, KEZ_CONFERENCE_STATUS_LISTENER(self));
    kez_conference_set_participant_listener(
        conference, KEZ_CONFERENCE_PARTICIPANT_LISTENER(priv->participant_presenter));
  }
  // Done for held calls too, as deactivate took their streams and info listener off.
  attach_streams(priv, conference, true);
  zuna_quality_monitor_listen(priv->quality_monitor, self);
  kez_conference_add_conference_info_listener(conference,
                                              KEZ_CONFERENCE_INFO_LISTENER(priv->quality_monitor));
  // The field was set without g_object_set, so GObject does not know of the change and has to be
  // told.
  g_object_notify(G_OBJECT(self), "conference");
  if (was_held && priv->hold_presenter)
    zuna_hold_presenter_outgoing_resume(priv->hold_presenter, conference);
  // A call back from hold is shown as started as well, which puts its name, address and encryption
  // on the view in place of the previous call's.
  if (priv->view) {
    const CallDescription call = describe(conference, true);
    zuna_conference_view_conference_started(priv->view, call.name.c_str(), call.address.c_str(),
                                            call.encrypted);
    if (priv->starting_conference)
      zuna_conference_view_poster_show(priv->view, ZUNA_POSTER_CONFERENCE_STARTING, NULL, NULL);
  }
  priv->starting_conference = FALSE;
  infobar_shown(priv, true);
  toolbar_state(priv, kToolbarActive);
  // Undoes the switch-off in deactivate, with the setting of this call and not the previous one's.
  if (priv->infobar_presenter)
    zuna_infobar_presenter_set_fecc_enabled(priv->infobar_presenter,
                                            kez_conference_fecc_enabled(conference));
}

KezConference *zuna_conference_presenter_get_conference(ZunaConferencePresenter *self)
{
  g_return_val_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self), NULL);
  // Borrowed: a caller that keeps the call must take its own reference. Null while no call is on
  // the stage, even if calls are held.
  return self->priv->conference;
}

gboolean zuna_conference_presenter_is_held(ZunaConferencePresenter *self, KezConference *conference)
{
  g_return_val_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self), FALSE);
  // FALSE for the active call and for calls the window does not follow.
  return is_held(self->priv, conference);
}

void zuna_conference_presenter_conference_join_all(ZunaConferencePresenter *self)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  ZunaConferencePresenterPrivate *priv = self->priv;
  // The hold presenter receives the outcome of the join, so joining without one is a programming
  // error.
  g_assert(priv->hold_presenter && "priv->hold_presenter");
  // The join starts from the active call, or from the one held longest when none is active. With
  // no call at all there is nothing to join, and a critical message is logged.
  KezConference *from = priv->conference;
  if (!from && !priv->held->empty())
    from = priv->held->front();
  if (!from) {
    g_critical("file %s: line %d: should not be reached", __FILE__, __LINE__);
    return;
  }
  kez_conference_join(from, KEZ_JOIN_LISTENER(priv->hold_presenter));
}

void zuna_conference_presenter_end_held(ZunaConferencePresenter *self)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  // A stop may end a call at once; walk a copy.
  const std::vector<KezConference *> held = *self->priv->held;
  for (KezConference *conference : held)
    kez_conference_stop(conference);
}

void zuna_conference_presenter_show_join_problem(ZunaConferencePresenter *self, ZunaPoster kind)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  if (self->priv->view)
    zuna_conference_view_poster_show(self->priv->view, kind, "...", "---");
}

void zuna_conference_presenter_overlay_show(ZunaConferencePresenter *self, gint kind)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  // The kinds here are numbered apart from those of overlay_open: 0 is the info overlay here and
  // the keypad there.
  if (kind == 0 && self->priv->info_presenter)
    zuna_info_presenter_show(self->priv->info_presenter);
}

void zuna_conference_presenter_overlay_open(ZunaConferencePresenter *self, gint kind)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Closing first keeps the keypad and the camera control from being open together. The infobar's
  // toggles are left alone, since one of these overlays may be about to open. A kind other than 0
  // or 1 just closes both.
  zuna_conference_presenter_close_overlays(self, FALSE);
  if (kind == 0 && priv->keypad_presenter)
    zuna_keypad_presenter_show(priv->keypad_presenter);
  else if (kind == 1 && priv->fecc_presenter)
    zuna_fecc_presenter_show(priv->fecc_presenter);
}

void zuna_conference_presenter_close_overlays(ZunaConferencePresenter *self, gboolean reset_infobar)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  ZunaConferencePresenterPrivate *priv = self->priv;
  // Resets the toggles when the overlays close for a reason other than the toggles themselves.
  if (reset_infobar && priv->infobar_presenter)
    zuna_infobar_presenter_reset_toggles(priv->infobar_presenter);
  if (priv->keypad_presenter)
    zuna_keypad_presenter_hide(priv->keypad_presenter);
  if (priv->fecc_presenter)
    zuna_fecc_presenter_hide(priv->fecc_presenter);
}

void zuna_conference_presenter_set_quality_low(ZunaConferencePresenter *self, gboolean low)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  if (have_indicator(self->priv))
    zuna_indicator_presenter_set_quality_low(self->priv->indicator_presenter, low);
}

void zuna_conference_presenter_send_dtmf(ZunaConferencePresenter *self, gint code)
{
  g_return_if_fail(ZUNA_IS_CONFERENCE_PRESENTER(self));
  ZunaConferencePresenterPrivate *priv = self->priv;
  if (!priv->conference) {
    g_warning("DTMF with no active call ignored");
    return;
  }
  // An invalid code is sent as 0 rather than dropped: 15 goes out as it is, 16 and -1 as 0.
  if (code < 0 || code > kHighestDtmfCode)
    code = 0;
  // The request holds its own reference, so the call outlives its place in the window until the
  // worker has sent the digit or the pool has dropped the request.
  auto *request = new DtmfRequest(KEZ_CONFERENCE(g_object_ref(priv->conference)), code);
  g_thread_pool_push(priv->dtmf_worker, request, NULL);
}
