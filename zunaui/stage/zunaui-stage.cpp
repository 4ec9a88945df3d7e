// The stage's chrome (toolbar, infobar, keypad, camera-control panel, overlay) are ordinary
// children that the widgets add themselves ("shown into the container"); the stage sorts each
// new child by type as it arrives ("actor-added") and lets go of it as it leaves
// ("actor-removed"). Allocation and painting are the stage's own, in a fixed back-to-front
// order, so the current layout alone decides which video elements show.

#include "zunaui-stage.h"

#include <clutter/gdk/clutter-gdk.h>
#include <gtk/gtk.h>

#include <cmath>
#include <initializer_list>

#include "zunaui-actor.h"
#include "zunaui-check.h"
#include "zunaui-device-ui.h"
#include "zunaui-fecc-pad.h"
#include "zunaui-grid-view.h"
#include "zunaui-image-collection.h"
#include "zunaui-indicator-controller.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-layout-controller.h"
#include "zunaui-overlay.h"
#include "zunaui-poster-controller.h"
#include "zunaui-poster-ringing.h"
#include "zunaui-poster-conference-starting.h"
#include "zunaui-presentation-source.h"
#include "zunaui-text-indicator.h"
#include "zunaui-resource-manager.h"
#include "zunaui-threads.h"
#include "zunaui-toolbar.h"
#include "zunaui-video-element.h"
#include "zunaui-video-feed-panel.h"
#include "zunaui-view.h"

namespace {

// Turns the calls of a conference presenter into what one Clutter actor shows. The view, media and
// device interfaces make posters, indicators and infobar texts; new posters, indicators and video
// elements become children, and the "actor-added" handler passes them to the controller that lists
// and places them. A call comes in through zunaui_stage_set_context and leaves with a NULL
// context, after which a queued check emits "idle" once nothing holds the stage any longer. A
// timeline fades the chrome while the pointer rests, and full-screen state is taken from the host
// window's reports, not from the requests. The interface methods and the setters for context and
// full screen must run on the main thread.
enum { PROP_0, PROP_RESOURCE_PROVIDER, N_PROPS };
GParamSpec *props[N_PROPS];

enum { SIGNAL_SELFVIEW_TOGGLE_REQUEST, SIGNAL_IDLE, SIGNAL_FULLSCREEN, SIGNAL_UNFULLSCREEN, N_SIGNALS };
guint signals[N_SIGNALS];

constexpr guint kFadeMs = 500;
// Counted from the last wake: the chrome stays opaque for 1000 ms, then fades for 500 ms, so it is
// gone after 1.5 s without pointer motion.
constexpr guint kFadeDelayMs = 1000;
constexpr gfloat kWakeDistance = 3;
constexpr guint kOverlayInMs = 500;
constexpr guint kBriefFadeMs = 320;
constexpr guint kBriefDelayMs = 6000;
// A brief poster is destroyed on reaching this opacity; it does not fade down to 0.
constexpr guint8 kBriefOpacity = 32;
constexpr gfloat kOverlayMargin = 40;
// The toolbar's own height and the gap above it, which the indicators and the camera-control
// panel keep clear of.
constexpr gfloat kToolbarBand = 42 + 8;
// The toolbar's camera, microphone and volume buttons.
constexpr guint kDeviceButtons = ZUNAUI_TOOLBAR_BUTTON_CAMERA | ZUNAUI_TOOLBAR_BUTTON_MICROPHONE |
                                 ZUNAUI_TOOLBAR_BUTTON_VOLUME;

// Or-ing enum values yields an integer in C++, which does not convert back by itself; the cast is
// kept in this one place.
constexpr ZunaPosterCategory category(guint bits) {
  return static_cast<ZunaPosterCategory>(bits);
}
// A mask removes a poster that shares any one bit with it. This bit is also in the hold,
// audio-only, far-camera and presentation masks below, so hiding by any of those takes the
// conference posters away as well.
constexpr ZunaPosterCategory kCallPosters = ZUNA_POSTER_CATEGORY_CONFERENCE;
constexpr ZunaPosterCategory kHoldPosters =
    category(ZUNA_POSTER_CATEGORY_CONFERENCE | ZUNA_POSTER_CATEGORY_INFO);
constexpr ZunaPosterCategory kAudioOnlyPosters = category(
    ZUNA_POSTER_CATEGORY_VIDEO | ZUNA_POSTER_CATEGORY_CONFERENCE | ZUNA_POSTER_CATEGORY_INFO);
constexpr ZunaPosterCategory kFarCameraPosters = category(
    ZUNA_POSTER_CATEGORY_VIDEO | ZUNA_POSTER_CATEGORY_CONFERENCE | ZUNA_POSTER_CATEGORY_WARNING);
constexpr ZunaPosterCategory kPresentationPosters = category(ZUNA_POSTER_CATEGORY_VIDEO |
                                                             ZUNA_POSTER_CATEGORY_PRESENTATION |
                                                             ZUNA_POSTER_CATEGORY_CONFERENCE);
constexpr ZunaPosterCategory kCameraPosters =
    category(ZUNA_POSTER_CATEGORY_VIDEO | ZUNA_POSTER_CATEGORY_DEVICE);
// Shares the DEVICE bit with the camera mask, so a poster of that category is removed by either.
constexpr ZunaPosterCategory kMicrophonePosters =
    category(ZUNA_POSTER_CATEGORY_AUDIO | ZUNA_POSTER_CATEGORY_DEVICE);

}  // namespace

struct _ZunauiStage {
  ClutterActor parent_instance;
  ZunaInterfaceConferencePresenter *presenter;  // not owned
  // The three controllers, the manager, the timeline and the behaviour are owned, one reference
  // each. Dispose sets them to NULL, which is why code that can still run afterwards tests them
  // first.
  ZunauiLayoutController *layout_ctrl;
  ZunauiPosterController *poster_ctrl;
  ZunauiIndicatorController *indicator_ctrl;
  ZunauiConferenceContext *context;  // one reference, or NULL
  ZunauiResourceManager *manager;
  ClutterTimeline *fade_timeline;
  ClutterBehaviour *fade;
  // Children of the stage, NULL when absent.
  ClutterActor *background;
  // This and the other chrome pointers are borrowed. They are set when the actor arrives on the
  // stage and cleared by the "actor-removed" handler, so destroying such an actor is enough to
  // reset its field.
  ClutterActor *infobar;
  ClutterActor *toolbar;
  ClutterActor *keypad;
  ClutterActor *overlay;
  ClutterActor *fecc;
  // Where the pointer was when it last woke the chrome, not where it was last seen; the two differ
  // by less than kWakeDistance on each axis.
  gfloat last_x, last_y;
  // Where full screen goes: the GtkWindow around the GtkClutterEmbed, or the bare ClutterStage.
  GtkWidget *window;      // weak
  ClutterActor *host;     // weak
  // The state the host last reported. A request does not change it, so it lags until the window
  // has really switched.
  gboolean fullscreen;
  // Set once dispose has begun; an idle check still in the queue then does nothing.
  gboolean disposing;
  // A call left the stage: once its leave poster has gone the window goes with it, whatever
  // video is left (the self view would otherwise keep it for ever).
  gboolean leaving;
};

static void conference_view_init(ZunaConferenceViewInterface *iface);
static void media_ui_init(ZunauiConferenceMediaUiInterface *iface);
static void device_ui_init(ZunauiDeviceUiInterface *iface);
static void stream_factory_init(ZunauiVideoStreamFactoryInterface *iface);

// One object implements all four interfaces, so calls from the presenter, the media side, the
// device side and the stream code meet in the same instance and share its controllers.
G_DEFINE_TYPE_WITH_CODE(ZunauiStage, zunaui_stage, CLUTTER_TYPE_ACTOR,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_CONFERENCE_VIEW, conference_view_init)
                            G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, media_ui_init)
                                G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_DEVICE_UI, device_ui_init)
                                    G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_VIDEO_STREAM_FACTORY,
                                                          stream_factory_init))

// ---- idle ------------------------------------------------------------------------------------

static void idle_check(ZunauiStage *self) {
  // This runs some time after it was queued, so nothing known at that moment is relied on and all
  // conditions are tested afresh.
  if (self->disposing || !self->layout_ctrl)
    return;
  // An attached call or a poster on show keeps the stage busy. Nothing is rescheduled here: the
  // last poster's removal and the detaching of the context each queue a check of their own.
  if (self->context || zunaui_poster_controller_get_current(self->poster_ctrl))
    return;
  // Without a call having left, the video must be gone too. After a leave that condition is
  // dropped, since a self view can stay on.
  if (!self->leaving &&
      zunaui_layout_controller_get_mode(self->layout_ctrl) != ZUNAUI_LAYOUT_MODE_NONE)
    return;
  // Used up before the signal, so a handler that starts another call finds the state already
  // reset.
  self->leaving = FALSE;
  g_signal_emit(self, signals[SIGNAL_IDLE], 0);
}

// Deferred because the callers are inside a controller's signal or halfway through a context
// change; the check should judge the state that results. The argument list is pairs of type and
// value, closed by G_TYPE_INVALID.
static void queue_idle_check(ZunauiStage *self) {
  zunaui_threads_invoke_async(G_CALLBACK(idle_check), ZUNAUI_TYPE_STAGE, self, G_TYPE_INVALID);
}

// An empty layout alone does not mean idle: a context or a poster may remain, and idle_check
// decides that.
static void on_mode_switch(ZunauiLayoutController *, ZunauiLayoutMode mode, gpointer data) {
  if (mode == ZUNAUI_LAYOUT_MODE_NONE)
    queue_idle_check(ZUNAUI_STAGE(data));
}

// The poster is NULL just when the controller's list has run empty, so a change from one poster to
// the next queues nothing.
static void on_poster_changed(ZunauiPosterController *, ClutterActor *poster, gpointer data) {
  if (!poster)
    queue_idle_check(ZUNAUI_STAGE(data));
}

// ---- chrome fade -----------------------------------------------------------------------------

static void wake(ZunauiStage *self) {
  // While an overlay is open the chrome is not woken, and a fade that is under way runs on. The
  // timeline is NULL after dispose.
  if (self->overlay || !self->fade_timeline)
    return;
  // Stopping also cancels a delay still being waited out, so each wake buys the full second again.
  // It comes before the opacity is set, or a running fade would overwrite the 255 at its next
  // frame.
  clutter_timeline_stop(self->fade_timeline);
  for (ClutterActor *chrome : {self->toolbar, self->infobar, self->keypad, self->fecc})
    if (chrome)
      clutter_actor_set_opacity(chrome, 255);
  clutter_timeline_start(self->fade_timeline);
}

// Accepts NULL and hidden actors and answers FALSE for them, so callers need not ask whether a
// piece of chrome exists.
static gboolean pointer_inside(ClutterActor *actor, gfloat x, gfloat y) {
  return actor && clutter_actor_is_visible(actor) && zunaui_actor_contains_point(actor, x, y);
}

// A button or a drag holds the pointer: the pointer's own grab, which our widgets take, or the
// old global one.
static gboolean pointer_held() {
  ClutterDeviceManager *devices = clutter_device_manager_get_default();
  ClutterInputDevice *pointer =
      devices ? clutter_device_manager_get_core_device(devices, CLUTTER_POINTER_DEVICE) : nullptr;
  return clutter_get_pointer_grab() ||
         (pointer && clutter_input_device_get_grabbed_actor(pointer) != nullptr);
}

// The fade runs only when nothing of the chrome is in use.
static void on_fade_started(ClutterTimeline *, gpointer data) {
  // "started" comes after the delay, so this is the last chance to call the fade off. wake()
  // restarts the delay, and the question is put again a second later for as long as the pointer
  // stays on the chrome. With an overlay open wake() does nothing and the fade goes ahead.
  auto *self = ZUNAUI_STAGE(data);
  if (pointer_held()) {
    wake(self);
    return;
  }
  // The toolbar tells by itself whether it has the pointer; the others are tested against the
  // position of the last wake, since no motion event is at hand here.
  if ((self->toolbar && zunaui_toolbar_has_pointer(ZUNAUI_TOOLBAR(self->toolbar))) ||
      pointer_inside(self->keypad, self->last_x, self->last_y) ||
      pointer_inside(self->fecc, self->last_x, self->last_y) ||
      pointer_inside(self->infobar, self->last_x, self->last_y))
    wake(self);
}

// The behaviour keeps an actor after it has left the stage, as the toolbar does when it is hidden.
// Coming back it is still applied, and applying it twice would draw a warning from Clutter.
static void apply_fade(ZunauiStage *self, ClutterActor *actor) {
  if (self->fade && !clutter_behaviour_is_applied(self->fade, actor))
    clutter_behaviour_apply(self->fade, actor);
}

// The keypad and the camera panel belong to one call and are destroyed, which clears their fields
// through the "actor-removed" handler. Infobar and toolbar outlive the call and are merely reset.
// The final wake() therefore sees just what is left.
static void reset_chrome(ZunauiStage *self) {
  if (self->infobar)
    clutter_actor_hide(self->infobar);
  if (self->keypad)
    clutter_actor_destroy(self->keypad);
  if (self->fecc)
    clutter_actor_destroy(self->fecc);
  if (self->toolbar)
    zunaui_toolbar_set_button_state(ZUNAUI_TOOLBAR(self->toolbar), kDeviceButtons, FALSE);
  wake(self);
}

// ---- full screen -----------------------------------------------------------------------------

static void fullscreen_changed(ZunauiStage *self, gboolean fullscreen) {
  // Makes each signal stand for a real change, however often the host reports. The comparison
  // needs plain TRUE or FALSE: a raw mask bit would differ from TRUE and pass for a change, so the
  // callers reduce theirs first.
  if (fullscreen == self->fullscreen)
    return;
  self->fullscreen = fullscreen;
  if (self->toolbar)
    zunaui_toolbar_set_button_state(ZUNAUI_TOOLBAR(self->toolbar),
                                    ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN, fullscreen);
  g_signal_emit(self, signals[fullscreen ? SIGNAL_FULLSCREEN : SIGNAL_UNFULLSCREEN], 0);
}

// GTK sends this event for maximizing, focus and other states too, hence the look at changed_mask.
// Returning FALSE lets the window's other handlers see it.
static gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    fullscreen_changed(ZUNAUI_STAGE(data),
                       (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

static void on_host_fullscreen(ClutterStage *, gpointer data) {
  fullscreen_changed(ZUNAUI_STAGE(data), TRUE);
}

static void on_host_unfullscreen(ClutterStage *, gpointer data) {
  fullscreen_changed(ZUNAUI_STAGE(data), FALSE);
}

// The weak pointers must be taken off with the very address they were registered with; left
// behind, GObject would later write NULL into a field that holds another host, or into freed
// memory. If the host died first, its weak pointer has already cleared the field and the block is
// skipped. The `fullscreen` flag is left for find_host to correct.
static void forget_host(ZunauiStage *self) {
  if (self->window) {
    g_signal_handlers_disconnect_by_data(self->window, self);
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    self->window = nullptr;
  }
  if (self->host) {
    g_signal_handlers_disconnect_by_data(self->host, self);
    g_object_remove_weak_pointer(G_OBJECT(self->host), reinterpret_cast<gpointer *>(&self->host));
    self->host = nullptr;
  }
}

// The GtkWindow that holds the GtkClutterEmbed drawing `stage`, if any.
static GtkWidget *window_of(ClutterActor *stage) {
  // GTK stores the owning widget as the user data of its GdkWindow, which is the way back from
  // Clutter to GTK.
  GdkWindow *gdk_window = clutter_gdk_get_stage_window(CLUTTER_STAGE(stage));
  if (!gdk_window)
    return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk_window, &widget);
  if (!GTK_IS_WIDGET(widget))
    return nullptr;
  GtkWidget *toplevel = gtk_widget_get_toplevel(GTK_WIDGET(widget));
  // gtk_widget_get_toplevel returns the topmost ancestor even when the widget sits in no window,
  // so its type has to be checked.
  return GTK_IS_WINDOW(toplevel) ? toplevel : nullptr;
}

// Follows the full-screen state of whatever shows the stage; looked up again at every map,
// since the embed's window exists only once it is realized.
static void find_host(ZunauiStage *self) {
  ClutterActor *stage = clutter_actor_get_stage(CLUTTER_ACTOR(self));
  if (!stage)
    return;
  GtkWidget *window = window_of(stage);
  // Nothing to do when the same GtkWindow is found again, or when there is still none and the bare
  // stage is the one already followed. If an embed has turned up since, `window` is set while
  // self->window is NULL, and the code goes on to swap the stage's handlers for the window's.
  if (self->window == window && (window || self->host == stage))
    return;
  forget_host(self);
  if (window) {
    self->window = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer *>(&self->window));
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), self);
    GdkWindow *gdk_window = gtk_widget_get_window(window);
    // The signals report changes alone, so the state the new host is already in has to be read
    // once. A window with no GdkWindow yet counts as not full screen.
    fullscreen_changed(self, gdk_window && (gdk_window_get_state(gdk_window) &
                                            GDK_WINDOW_STATE_FULLSCREEN));
  } else {
    self->host = stage;
    g_object_add_weak_pointer(G_OBJECT(stage), reinterpret_cast<gpointer *>(&self->host));
    g_signal_connect(stage, "fullscreen", G_CALLBACK(on_host_fullscreen), self);
    g_signal_connect(stage, "unfullscreen", G_CALLBACK(on_host_unfullscreen), self);
    fullscreen_changed(self, clutter_stage_get_fullscreen(CLUTTER_STAGE(stage)));
  }
}

// ---- posters ---------------------------------------------------------------------------------

struct BriefFade {
  ClutterActor *poster;  // weak
  guint8 from;
};

static void on_brief_frame(ClutterTimeline *timeline, gint, gpointer data) {
  auto *fade = static_cast<BriefFade *>(data);
  if (!fade->poster)
    return;
  // The eased progress runs from 0 to 1 between the starting opacity and 32. From 255 at 0.5 this
  // gives 255 - 111.5 = 143.5, rounded to 144. The difference is negative, which works because
  // both guint8 values are promoted to int.
  const gdouble t = clutter_timeline_get_progress(timeline);
  clutter_actor_set_opacity(fade->poster,
                            static_cast<guint8>(std::lround(fade->from + (kBriefOpacity - fade->from) * t)));
}

static void on_brief_completed(ClutterTimeline *, gpointer data) {
  // Destroying the poster takes it off the stage and off the controller's list, and the next one
  // listed comes up. If none is left, that queues the idle check.
  auto *fade = static_cast<BriefFade *>(data);
  if (fade->poster)
    clutter_actor_destroy(fade->poster);
}

static void brief_fade_free(gpointer data) {
  // Runs when the "new-frame" handler is released, which is when the timeline goes. The poster may
  // be gone by then, and its weak pointer has then set the field to NULL.
  auto *fade = static_cast<BriefFade *>(data);
  if (fade->poster)
    g_object_remove_weak_pointer(G_OBJECT(fade->poster), reinterpret_cast<gpointer *>(&fade->poster));
  delete fade;
}

// The poster fades 6 s after it was shown and then goes. The timeline lives as long as the
// poster; a poster taken away earlier stops it.
static void fade_briefly(ClutterActor *poster) {
  auto *fade = new BriefFade{poster, clutter_actor_get_opacity(poster)};
  g_object_add_weak_pointer(G_OBJECT(poster), reinterpret_cast<gpointer *>(&fade->poster));
  ClutterTimeline *timeline = clutter_timeline_new(kBriefFadeMs);
  clutter_timeline_set_delay(timeline, kBriefDelayMs);
  clutter_timeline_set_progress_mode(timeline, CLUTTER_EASE_OUT_CIRC);
  // This connection owns `fade` and frees it through its destroy notify. The "completed" handler
  // below borrows the same pointer, so the two must stay on the same timeline.
  g_signal_connect_data(timeline, "new-frame", G_CALLBACK(on_brief_frame), fade,
                        [](gpointer data, GClosure *) { brief_fade_free(data); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(timeline, "completed", G_CALLBACK(on_brief_completed), fade);
  // Swapped, so the timeline arrives as the first argument of clutter_timeline_stop. The poster's
  // data set on the next line holds the reference from clutter_timeline_new, and so the timeline
  // is still there when "destroy" is emitted.
  g_signal_connect_swapped(poster, "destroy", G_CALLBACK(clutter_timeline_stop), timeline);
  g_object_set_data_full(G_OBJECT(poster), "zunaui-brief-fade", timeline, g_object_unref);
  clutter_timeline_start(timeline);
}

static void on_ringing_cancel(ClutterActor *, gpointer data);

// Builds the poster for `kind` and adds it as a child; the "actor-added" handler then lists it,
// and the controller decides whether it shows at once or waits behind the current one. `text` and
// `details` matter for the ringing, hold, transfer and join-problem kinds and are ignored by the
// rest.
static void show_poster(ZunauiStage *self, ZunaPoster kind, const gchar *text,
                        const gchar *details) {
  ClutterActor *poster = nullptr;
  switch (kind) {
    case ZUNA_POSTER_RINGING:
      poster = zunaui_poster_ringing_new(text, details);
      // The ringing poster has a button of its own, which ends the call by the same path as the
      // toolbar's.
      g_signal_connect(poster, "button-action", G_CALLBACK(on_ringing_cancel), self);
      break;
    case ZUNA_POSTER_CONFERENCE_STARTING:
      poster = zunaui_poster_conference_starting_new();
      break;
    case ZUNA_POSTER_HOLD:
      poster = zunaui_poster_new_hold(text, details);
      break;
    case ZUNA_POSTER_TRANSFER:
      poster = zunaui_poster_new_transfer(text, details);
      break;
    case ZUNA_POSTER_JOIN_HOLD_PROBLEM:
      poster = zunaui_poster_new_join_hold_problem(text, details);
      break;
    case ZUNA_POSTER_JOIN_CALLING_MCU_PROBLEM:
      poster = zunaui_poster_new_join_calling_mcu_problem(text, details);
      break;
    case ZUNA_POSTER_JOIN_REFER_PROBLEM:
      poster = zunaui_poster_new_join_refer_problem(text, details);
      break;
    case ZUNA_POSTER_NO_INCOMING_VIDEO:
      poster = zunaui_poster_new_video_no_incoming();
      break;
    case ZUNA_POSTER_AUDIO_ONLY:
      poster = zunaui_poster_new_audio_only();
      break;
    case ZUNA_POSTER_DOWNSCALE_AUDIO_ONLY:
      poster = zunaui_poster_new_downscaled_call();
      break;
    case ZUNA_POSTER_ADJUSTING:
      poster = zunaui_poster_new_adjusting_call();
      break;
    case ZUNA_POSTER_CAMERA_NOT_FOUND:
    case ZUNA_POSTER_CAMERA_BUSY:
    case ZUNA_POSTER_CAMERA_READ_ERROR:
      poster = zunaui_poster_new_camera_problem(kind);
      break;
    case ZUNA_POSTER_PRESENTATION_DENIED:
      poster = zunaui_poster_new_presentation_denied();
      break;
    default:
      // Ended and failed come only with a leave state (show_leave_poster).
      g_critical("file %s: line %d: poster kind %d cannot be shown this way", __FILE__, __LINE__,
                 static_cast<int>(kind));
      return;
  }
  clutter_actor_add_child(CLUTTER_ACTOR(self), poster);
  // The denial goes away by itself. The other kinds stay until a call hides their category, and
  // keep the stage from going idle meanwhile.
  if (kind == ZUNA_POSTER_PRESENTATION_DENIED)
    fade_briefly(poster);
}

// Picks one of three forms: a hang-up by either side gives the ended poster with name and address,
// a state with a known reason gives the failed poster, and any other state gives the ended poster
// with address and text. All of them fade briefly, so the stage can go idle afterwards without
// further calls.
static void show_leave_poster(ZunauiStage *self, ZunaConferenceViewLeaveState state,
                              const gchar *name, const gchar *address, const gchar *text) {
  const char *failed = nullptr;
  switch (state) {
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_HANG_UP:
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP: {
      ClutterActor *poster = zunaui_poster_new_ended(name, address);
      clutter_actor_add_child(CLUTTER_ACTOR(self), poster);
      fade_briefly(poster);
      return;
    }
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_REJECTED:
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_REJECTED:
      failed = "call-rejected";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_UNABLE_TO_CONNECT:
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_FORBIDDEN:
      failed = "call-denied";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_SECURITY_MISMATCH:
      failed = "call-denied-encryption";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_NOT_FOUND:
      failed = "user-not-found";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_NOT_RESPONDING:
      failed = "user-not-responding";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_ANSWERED_ELSEWHERE:
      failed = "call-answered-elsewhere";
      break;
    case ZUNA_CONFERENCE_VIEW_LEAVE_STATE_MEDIA_DECRYPTION_FAILURE:
      failed = "call-decryption-failure";
      break;
    default:
      break;
  }
  // For example the NOT_FOUND state sets "user-not-found", whose quark selects the failed poster,
  // shown with the name. A state not listed leaves `failed` NULL and a missing text becomes an
  // empty string. g_quark_from_static_string keeps the pointer itself, so `failed` has to point to
  // literals.
  ClutterActor *poster = failed
                             ? zunaui_poster_new_failed(g_quark_from_static_string(failed), name)
                             : zunaui_poster_new_ended(address, text ? text : "");
  clutter_actor_add_child(CLUTTER_ACTOR(self), poster);
  fade_briefly(poster);
}

// Works by shared bits, so one call can destroy several posters or none. If the shown one goes,
// the first remaining poster takes its place; if the list runs empty, an idle check is queued.
static void hide_posters(ZunauiStage *self, ZunaPosterCategory categories) {
  ZUNAUI_CHECK(self->poster_ctrl);
  zunaui_poster_controller_remove_category(self->poster_ctrl, categories);
}

// ---- children --------------------------------------------------------------------------------

static void end_request(ZunauiStage *self);
static void open_presentation_selector(ZunauiStage *self);

static void on_toolbar_action(ClutterActor *, guint button, gpointer data) {
  auto *self = ZUNAUI_STAGE(data);
  switch (button) {
    case ZUNAUI_TOOLBAR_BUTTON_SELFVIEW:
      g_signal_emit(self, signals[SIGNAL_SELFVIEW_TOGGLE_REQUEST], 0);
      break;
    case ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN:
      // Asks for the opposite of the reported state. The button's look is not touched here: it
      // follows in fullscreen_changed once the window has switched.
      zunaui_stage_set_fullscreen(self, !self->fullscreen);
      break;
    case ZUNAUI_TOOLBAR_BUTTON_PRESENTATION:
      open_presentation_selector(self);
      break;
    case ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE:
      end_request(self);
      break;
    default:
      break;
  }
}

// Merely asks for the end, as the toolbar's button does; the poster stays until the view is told
// what became of the call.
static void on_ringing_cancel(ClutterActor *, gpointer data) {
  end_request(ZUNAUI_STAGE(data));
}

// Centres the keypad once, as it arrives: 200 by 300 on an 800 by 600 stage lands at 300, 150.
// Later allocations read the position back, so one set by others is kept. A keypad larger than the
// stage gets a negative position here, which the allocation raises to 0.
static void place_keypad(ZunauiStage *self) {
  gfloat w = 0, h = 0, kw = 0, kh = 0;
  clutter_actor_get_size(CLUTTER_ACTOR(self), &w, &h);
  clutter_actor_get_preferred_size(self->keypad, nullptr, nullptr, &kw, &kh);
  clutter_actor_set_position(self->keypad, std::floor((w - kw) / 2), std::floor((h - kh) / 2));
}

static void add_overlay(ZunauiStage *self, ClutterActor *overlay) {
  // There is one overlay at a time. The old one goes while the field still points to it, so that
  // the removal handler recognises it, clears the field and switches the blur off; the new one is
  // stored after that.
  if (self->overlay && self->overlay != overlay)
    clutter_actor_destroy(self->overlay);
  self->overlay = overlay;
  clutter_actor_set_pivot_point(overlay, 0.5f, 0.5f);
  // Set before the easing state is saved, so the jump to 0 is not part of the animation; the
  // growth to 1 inside the state is what runs for 500 ms, from the centre because of the pivot.
  clutter_actor_set_scale(overlay, 0, 0);
  clutter_actor_save_easing_state(overlay);
  clutter_actor_set_easing_mode(overlay, CLUTTER_EASE_OUT_CUBIC);
  clutter_actor_set_easing_duration(overlay, kOverlayInMs);
  clutter_actor_set_scale(overlay, 1, 1);
  clutter_actor_restore_easing_state(overlay);
}

// Every actor a widget puts on the stage passes here: resources first, then by type.
static void zunaui_stage_container_add(ClutterContainer *, ClutterActor *actor, gpointer data) {
  auto *self = ZUNAUI_STAGE(data);
  // make_background stores its actor in the field before adding it, which is how it is recognised
  // here and left out.
  if (!ZUNAUI_IS_ACTOR(actor) || actor == self->background)
    return;
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(actor), self->manager);
  if (ZUNAUI_IS_POSTER(actor)) {
    zunaui_poster_controller_add(self->poster_ctrl, actor);
  } else if (ZUNAUI_IS_INDICATOR(actor)) {
    zunaui_indicator_controller_add(self->indicator_ctrl, actor);
  } else if (ZUNAUI_IS_VIDEO_ELEMENT(actor)) {
    zunaui_layout_controller_add_element(self->layout_ctrl, actor);
  } else if (ZUNAUI_IS_OVERLAY(actor)) {
    add_overlay(self, actor);
  } else if (ZUNAUI_IS_TOOLBAR(actor)) {
    // The same toolbar can arrive again; connecting it a second time would run every action twice
    // and, for full screen, ask for the switch two times over.
    if (self->toolbar != actor) {
      if (self->toolbar)
        g_signal_handlers_disconnect_by_func(self->toolbar,
                                             reinterpret_cast<gpointer>(on_toolbar_action), self);
      self->toolbar = actor;
      g_signal_connect(actor, "button-action", G_CALLBACK(on_toolbar_action), self);
      // A toolbar that was off the stage missed the changes made in the meantime, so it is given
      // the present state.
      zunaui_toolbar_set_button_state(ZUNAUI_TOOLBAR(actor), ZUNAUI_TOOLBAR_BUTTON_FULLSCREEN,
                                      self->fullscreen);
    }
    apply_fade(self, actor);
  } else if (ZUNAUI_IS_INFOBAR(actor)) {
    if (self->infobar && self->infobar != actor) {
      // A second infobar would cover the first; it stays a plain child.
      g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__,
                 "priv->infobar == NULL");
      return;
    }
    self->infobar = actor;
    apply_fade(self, actor);
  } else if (ZUNAUI_IS_KEYPAD(actor)) {
    // Stored before place_keypad, which reads the field. The fade is applied first and does not
    // depend on the position.
    self->keypad = actor;
    apply_fade(self, actor);
    place_keypad(self);
  } else if (ZUNAUI_IS_FECC_VIEW(actor)) {
    self->fecc = actor;
    apply_fade(self, actor);
  }
}

static void zunaui_stage_container_remove(ClutterContainer *, ClutterActor *actor, gpointer data) {
  auto *self = ZUNAUI_STAGE(data);
  // Chrome is told by its pointer and the rest by type, so an actor that was refused on arrival,
  // such as a second infobar, does not clear the field of the one in use.
  if (actor == self->background) {
    self->background = nullptr;
  } else if (actor == self->overlay) {
    self->overlay = nullptr;
    // The blur goes off with the overlay, whichever way the overlay was closed.
    if (self->layout_ctrl)
      zunaui_layout_controller_set_blur(self->layout_ctrl, FALSE);
  } else if (actor == self->toolbar) {
    // The toolbar view's hide takes it off; the stage forgets it until it is shown again.
    g_signal_handlers_disconnect_by_func(actor, reinterpret_cast<gpointer>(on_toolbar_action),
                                         self);
    self->toolbar = nullptr;
  } else if (actor == self->infobar) {
    self->infobar = nullptr;
  } else if (actor == self->keypad) {
    self->keypad = nullptr;
  } else if (actor == self->fecc) {
    self->fecc = nullptr;
  } else if (ZUNAUI_IS_POSTER(actor)) {
    // A destroyed poster may already have left the list through its own "destroy" handler; the
    // controller then returns FALSE and nothing changes. A poster merely taken off the stage is
    // unlisted here.
    zunaui_poster_controller_remove(self->poster_ctrl, actor);
  } else if (ZUNAUI_IS_INDICATOR(actor)) {
    zunaui_indicator_controller_remove(self->indicator_ctrl, actor);
  } else if (ZUNAUI_IS_VIDEO_ELEMENT(actor)) {
    zunaui_layout_controller_remove_element(self->layout_ctrl, actor);
  }
  if (clutter_actor_is_visible(CLUTTER_ACTOR(self)))
    clutter_actor_queue_redraw(CLUTTER_ACTOR(self));
}

// A child the stage does not place by type: drawn and allocated as a plain child, under all
// of the call's own actors.
static gboolean is_plain_child(ZunauiStage *self, ClutterActor *child) {
  // Children placed by type are painted and allocated by their own code. Counting one of them as
  // plain would paint it twice and give it its preferred size. The feed panel is excluded because
  // its layout looks after it.
  if (child == self->background || child == self->toolbar || child == self->infobar ||
      child == self->keypad || child == self->fecc || child == self->overlay)
    return FALSE;
  return !(ZUNAUI_IS_POSTER(child) || ZUNAUI_IS_INDICATOR(child) ||
           ZUNAUI_IS_VIDEO_ELEMENT(child) || ZUNAUI_IS_VIDEO_FEED_PANEL(child));
}

static void make_background(ZunauiStage *self) {
  // Called at each map and when a provider is set; the first texture found is kept. Where the
  // provider has none the field stays NULL and the next call tries again.
  if (self->background)
    return;
  ZunauiImageCollection *collection = zunaui_resource_manager_get_image_collection(
      self->manager, g_quark_from_static_string("background"));
  ZUNAUI_CHECK(collection);
  self->background = zunaui_image_collection_get_texture(collection, 0);
  g_object_unref(collection);
  if (!self->background)
    return;
  clutter_actor_set_name(self->background, "background");
  // The field must be set by now, since adding emits "actor-added" and the handler compares the
  // actor with it.
  clutter_actor_add_child(CLUTTER_ACTOR(self), self->background);
}

// ---- ClutterActor ----------------------------------------------------------------------------

static void paint_children(ZunauiStage *self) {
  // The order of the calls is the stacking order, and what comes later covers what came before.
  // Picking uses this function too, so the actor seen on top is also the one that gets the
  // pointer. A new kind of child must be added here and to is_plain_child.
  ClutterActor *actor = CLUTTER_ACTOR(self);
  for (ClutterActor *c = clutter_actor_get_first_child(actor); c; c = clutter_actor_get_next_sibling(c))
    if (is_plain_child(self, c))
      clutter_actor_paint(c);
  if (self->background)
    clutter_actor_paint(self->background);
  if (self->layout_ctrl) {
    if (ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(self->layout_ctrl)) {
      zunaui_layout_manager_paint(layout);
      // zunaui_layout_controller_get_layout hands out a reference, which is dropped again after
      // the painting.
      g_object_unref(layout);
    }
  }
  if (self->toolbar)
    clutter_actor_paint(self->toolbar);
  // Just the current poster is painted; the others are on the stage but hidden.
  if (self->poster_ctrl)
    if (ClutterActor *poster = zunaui_poster_controller_get_current(self->poster_ctrl))
      clutter_actor_paint(poster);
  if (self->indicator_ctrl)
    for (GList *l = zunaui_indicator_controller_get_indicators(self->indicator_ctrl, nullptr); l;
         l = l->next)
      clutter_actor_paint(CLUTTER_ACTOR(l->data));
  // The overlay comes last and covers everything, the other chrome included. clutter_actor_paint
  // skips actors that are not mapped, so a hidden infobar needs no test.
  for (ClutterActor *chrome : {self->keypad, self->fecc, self->infobar, self->overlay})
    if (chrome)
      clutter_actor_paint(chrome);
}

static void zunaui_stage_paint(ClutterActor *actor) {
  paint_children(ZUNAUI_STAGE(actor));
}

static void zunaui_stage_pick(ClutterActor *actor, const ClutterColor *color) {
  // The stage draws its own area in its pick colour first, so a spot that no reactive child covers
  // still belongs to it; that is where the double click for full screen lands.
  if (clutter_actor_should_pick_paint(actor)) {
    gfloat w = 0, h = 0;
    clutter_actor_get_size(actor, &w, &h);
    // Clutter 1's pick still draws through Cogl's implicit source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    cogl_set_source_color4ub(color->red, color->green, color->blue, color->alpha);
    cogl_rectangle(0, 0, w, h);
#pragma GCC diagnostic pop
  }
  // In pick mode clutter_actor_paint makes the children draw their pick colours, so the same
  // routine serves both.
  paint_children(ZUNAUI_STAGE(actor));
}

static void zunaui_stage_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                  ClutterAllocationFlags flags) {
  auto *self = ZUNAUI_STAGE(actor);
  // Stores the box without chaining up: the parent class would run its layout manager over the
  // children and undo the placement below.
  clutter_actor_set_allocation(actor, box, flags);
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  // Children are placed in the stage's own coordinates, so their frame begins at 0, 0 wherever the
  // stage itself lies.
  const ClutterActorBox all = {0, 0, W, H};
  for (ClutterActor *c = clutter_actor_get_first_child(actor); c; c = clutter_actor_get_next_sibling(c))
    if (is_plain_child(self, c))
      clutter_actor_allocate_preferred_size(c, flags);
  if (self->background)
    clutter_actor_allocate(self->background, &all, flags);
  zunaui_layout_controller_allocate(self->layout_ctrl, &all, flags);
  if (self->infobar) {
    gfloat h = 0;
    // The bar spans the full width, so its height is asked for at that width.
    clutter_actor_get_preferred_height(self->infobar, W, nullptr, &h);
    const ClutterActorBox bar = {0, 0, W, h};
    clutter_actor_allocate(self->infobar, &bar, flags);
  }
  zunaui_poster_controller_allocate(self->poster_ctrl, &all, flags);
  // Read once, after the layout has been allocated, and used for the toolbar, the camera panel and
  // the indicators alike, so that the three move up together.
  const gfloat offset =
      static_cast<gfloat>(zunaui_layout_controller_get_toolbar_bottom_offset(self->layout_ctrl));
  if (self->toolbar) {
    gfloat w = 0, h = 0;
    clutter_actor_get_preferred_size(self->toolbar, nullptr, nullptr, &w, &h);
    // With a height of 600 and an offset of 20, a toolbar 42 high runs from 538 to 580.
    const gfloat x = std::floor((W - w) / 2), bottom = H - offset;
    const ClutterActorBox bar = {x, bottom - h, x + w, bottom};
    clutter_actor_allocate(self->toolbar, &bar, flags);
  }
  if (self->keypad) {
    gfloat w = 0, h = 0;
    clutter_actor_get_preferred_size(self->keypad, nullptr, nullptr, &w, &h);
    // The keypad keeps the position it has been given, rounded down and held at 0 or more, so its
    // top left corner stays reachable.
    const gfloat x = MAX(0.0f, std::floor(clutter_actor_get_x(self->keypad)));
    const gfloat y = MAX(0.0f, std::floor(clutter_actor_get_y(self->keypad)));
    const ClutterActorBox pad = {x, y, x + w, y + h};
    clutter_actor_allocate(self->keypad, &pad, flags);
  }
  if (self->fecc) {
    gfloat w = 0, h = 0;
    clutter_actor_get_preferred_size(self->fecc, nullptr, nullptr, &w, &h);
    // Continuing the example, the 50 of the toolbar band put the panel's lower edge at 530, 8
    // above the toolbar; a panel 100 high starts at 430.
    const gfloat x = std::floor((W - w) / 2), top = H - offset - kToolbarBand - h;
    const ClutterActorBox pad = {x, top, x + w, top + h};
    clutter_actor_allocate(self->fecc, &pad, flags);
  }
  if (self->overlay) {
    // Leaves 40 free on all sides. On a stage 70 wide the right edge would come to 30, left of the
    // left edge at 40; MAX makes that an empty box rather than an inverted one.
    const ClutterActorBox frame = {kOverlayMargin, kOverlayMargin, MAX(kOverlayMargin, W - kOverlayMargin),
                                   MAX(kOverlayMargin, H - kOverlayMargin)};
    clutter_actor_allocate(self->overlay, &frame, flags);
  }
  // The last argument is the lower limit for the indicators, the same line on which the camera
  // panel ends.
  zunaui_indicator_controller_allocate(self->indicator_ctrl, &all, flags,
                                       H - offset - kToolbarBand);
}

static gboolean zunaui_stage_key_press(ClutterActor *actor, ClutterKeyEvent *event) {
  auto *self = ZUNAUI_STAGE(actor);
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class);
  const guint key = event->keyval;
  // With Control held the key goes to the presenter as a key press and is not taken as a tone or
  // as a way out of full screen. The parent class still sees it.
  if (event->modifier_state & CLUTTER_CONTROL_MASK) {
    if (self->presenter)
      zuna_interface_conference_presenter_key_press(self->presenter, key);
    return parent->key_press_event ? parent->key_press_event(actor, event) : FALSE;
  }
  // The keyvals of the main row. The digits of a numeric keypad have keyvals of their own and fall
  // outside this range.
  const gboolean digit = key >= CLUTTER_KEY_0 && key <= CLUTTER_KEY_9;
  if (digit && self->presenter)
    zuna_interface_conference_presenter_key_dtmf(self->presenter, key);
  // In full screen a digit does two things: it has been sent as a tone above and now also leaves
  // full screen. Escape only leaves. Either is consumed; outside full screen both go on to the
  // parent class.
  if ((digit || key == CLUTTER_KEY_Escape) && self->fullscreen) {
    zunaui_stage_set_fullscreen(self, FALSE);
    return TRUE;
  }
  return parent->key_press_event ? parent->key_press_event(actor, event) : FALSE;
}

static gboolean zunaui_stage_key_release(ClutterActor *actor, ClutterKeyEvent *event) {
  auto *self = ZUNAUI_STAGE(actor);
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class);
  // The counterpart of the Control branch in the key press, for which Control must still be down
  // when the key comes up. Tones have no release.
  if ((event->modifier_state & CLUTTER_CONTROL_MASK) && self->presenter)
    zuna_interface_conference_presenter_key_release(self->presenter, event->keyval);
  return parent->key_release_event ? parent->key_release_event(actor, event) : FALSE;
}

static gboolean zunaui_stage_button_release(ClutterActor *actor, ClutterButtonEvent *event) {
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class);
  if (parent->button_release_event && parent->button_release_event(actor, event))
    return TRUE;
  // Acts on the second release of a double click. The new state is the opposite of the one the
  // host last reported.
  if (clutter_event_get_click_count(reinterpret_cast<ClutterEvent *>(event)) == 2) {
    auto *self = ZUNAUI_STAGE(actor);
    zunaui_stage_set_fullscreen(self, !self->fullscreen);
    return TRUE;
  }
  return FALSE;
}

// Pointer motion anywhere on the stage, also over its children, keeps the chrome awake.
static gboolean zunaui_stage_captured_event(ClutterActor *actor, ClutterEvent *event) {
  auto *self = ZUNAUI_STAGE(actor);
  // Captured events pass from the ClutterStage down towards the actor under the pointer, so motion
  // is noticed here before a child can consume it.
  if (clutter_event_type(event) == CLUTTER_MOTION) {
    gfloat x = 0, y = 0;
    clutter_event_get_coords(event, &x, &y);
    // Measured from the last wake and not from the last event, so slow motion adds up: two steps
    // of 2 to the right make 4 and wake the chrome on the second. Smaller jitter is ignored.
    if (std::fabs(x - self->last_x) >= kWakeDistance ||
        std::fabs(y - self->last_y) >= kWakeDistance) {
      self->last_x = x;
      self->last_y = y;
      wake(self);
    }
  }
  auto *parent = CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class);
  // The motion is not consumed here; the children get it unless the parent class says otherwise.
  return parent->captured_event ? parent->captured_event(actor, event) : FALSE;
}

static void zunaui_stage_map(ClutterActor *actor) {
  auto *self = ZUNAUI_STAGE(actor);
  // A provider set while the stage was unmapped loads nothing, so the background is made here at
  // the latest.
  make_background(self);
  CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class)->map(actor);
  find_host(self);
  // Clutter drops the key focus of an actor that is unmapped (the window hidden between calls):
  // shown again, the stage takes it back, or the call's keys would reach nothing.
  ClutterActor *parent = clutter_actor_get_parent(actor);
  if (CLUTTER_IS_STAGE(parent))
    clutter_stage_set_key_focus(CLUTTER_STAGE(parent), actor);
}

// GtkClutterEmbed gives the key focus back to the bare stage each time its window gains the
// focus: while shown, the stage actor takes it again, or the call's keys would reach nothing.
static void on_host_key_focus(ClutterStage *host, GParamSpec *, gpointer data) {
  // Focus held by some other actor, such as a field in an overlay, is respected. Setting the focus
  // notifies again, but by then it is neither NULL nor the host, so the handler stops there.
  ClutterActor *focus = clutter_stage_get_key_focus(host);
  if ((focus == nullptr || focus == CLUTTER_ACTOR(host)) && clutter_actor_is_mapped(CLUTTER_ACTOR(data)))
    clutter_stage_set_key_focus(host, CLUTTER_ACTOR(data));
}

// Put on a ClutterStage, the stage fills it and takes its key focus.
static void zunaui_stage_parent_set(ClutterActor *actor, ClutterActor *old_parent) {
  auto *parent_class = CLUTTER_ACTOR_CLASS(zunaui_stage_parent_class);
  if (parent_class->parent_set)
    parent_class->parent_set(actor, old_parent);
  // The handler carries a bare pointer to the actor, so the old stage must not keep it once the
  // actor has moved on or is being destroyed.
  if (CLUTTER_IS_STAGE(old_parent))
    g_signal_handlers_disconnect_by_func(old_parent, reinterpret_cast<gpointer>(on_host_key_focus),
                                         actor);
  // Removes all constraints, whoever set them. Without this the actor would still follow the size
  // of its former parent.
  clutter_actor_clear_constraints(actor);
  ClutterActor *parent = clutter_actor_get_parent(actor);
  // Inside any other parent it is sized like an ordinary actor and has to be given the focus by
  // others.
  if (!CLUTTER_IS_STAGE(parent))
    return;
  clutter_actor_add_constraint(actor, clutter_bind_constraint_new(parent, CLUTTER_BIND_SIZE, 0));
  clutter_stage_set_key_focus(CLUTTER_STAGE(parent), actor);
  g_signal_connect(parent, "notify::key-focus", G_CALLBACK(on_host_key_focus), actor);
}

// ---- GObject ---------------------------------------------------------------------------------

static void zunaui_stage_set_property(GObject *object, guint id, const GValue *value,
                                      GParamSpec *pspec) {
  auto *self = ZUNAUI_STAGE(object);
  switch (id) {
    case PROP_RESOURCE_PROVIDER:
      // The stage keeps no copy: the manager holds the provider, and reading the property asks the
      // manager too.
      g_object_set_property(G_OBJECT(self->manager), "resource-provider", value);
      // Unmapped, the map handler will do this. A background already made stays as it is when the
      // provider changes.
      if (clutter_actor_is_mapped(CLUTTER_ACTOR(self)))
        make_background(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_stage_get_property(GObject *object, guint id, GValue *value,
                                      GParamSpec *pspec) {
  auto *self = ZUNAUI_STAGE(object);
  switch (id) {
    case PROP_RESOURCE_PROVIDER:
      g_object_get_property(G_OBJECT(self->manager), "resource-provider", value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_stage_dispose(GObject *object) {
  auto *self = ZUNAUI_STAGE(object);
  ClutterActor *actor = CLUTTER_ACTOR(object);
  // GObject may run dispose more than once, first from clutter_actor_destroy and again with the
  // last reference. The teardown is done in the first run.
  if (!self->disposing) {
    self->disposing = TRUE;
    // The host usually outlives the stage, and its handlers and weak pointers refer to this
    // object.
    forget_host(self);
    if (self->fade_timeline)
      clutter_timeline_stop(self->fade_timeline);
    // The children go while the controllers still list them; the feed panel belongs to its
    // layout, which takes it off when the layout controller goes.
    ClutterActor *child = clutter_actor_get_first_child(actor);
    while (child) {
      // Fetched before the child is destroyed, as the child has no sibling afterwards.
      ClutterActor *next = clutter_actor_get_next_sibling(child);
      if (!ZUNAUI_IS_VIDEO_FEED_PANEL(child))
        clutter_actor_destroy(child);
      child = next;
    }
    // Drops the stage's own "actor-added" and "actor-removed" handlers. From here on children can
    // leave, the feed panel among them, without reaching controllers that are about to go.
    g_signal_handlers_disconnect_by_data(self, self);
    if (self->context) {
      // A context that outlived the stage must not call a view that is gone.
      ZunauiConferenceContext *context = self->context;
      // Cleared before detaching, so that whatever the context calls back meanwhile finds no call
      // attached.
      self->context = nullptr;
      zunaui_conference_context_detach_ui(context);
      g_object_unref(context);
    }
    g_clear_object(&self->fade);
    g_clear_object(&self->fade_timeline);
    // Others may hold the controllers through the getters and keep them alive; their signals must
    // not come to a stage that is gone.
    if (self->layout_ctrl)
      g_signal_handlers_disconnect_by_data(self->layout_ctrl, self);
    if (self->poster_ctrl)
      g_signal_handlers_disconnect_by_data(self->poster_ctrl, self);
    g_clear_object(&self->layout_ctrl);
    g_clear_object(&self->poster_ctrl);
    g_clear_object(&self->indicator_ctrl);
  }
  G_OBJECT_CLASS(zunaui_stage_parent_class)->dispose(object);
  // The manager goes after the parent's dispose. Clearing sets the field to NULL, so a second run
  // does nothing.
  g_clear_object(&self->manager);
}

static void zunaui_stage_class_init(ZunauiStageClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_stage_set_property;
  object_class->get_property = zunaui_stage_get_property;
  object_class->dispose = zunaui_stage_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->paint = zunaui_stage_paint;
  actor_class->pick = zunaui_stage_pick;
  actor_class->allocate = zunaui_stage_allocate;
  actor_class->key_press_event = zunaui_stage_key_press;
  actor_class->key_release_event = zunaui_stage_key_release;
  actor_class->button_release_event = zunaui_stage_button_release;
  actor_class->captured_event = zunaui_stage_captured_event;
  actor_class->map = zunaui_stage_map;
  actor_class->parent_set = zunaui_stage_parent_set;

  props[PROP_RESOURCE_PROVIDER] = g_param_spec_object(
      "resource-provider", "Resource Provider", "Resource Provider", ZUNAUI_TYPE_RESOURCE_PROVIDER,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  // Slot 0 stays NULL, since GObject reserves property id 0.
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_SELFVIEW_TOGGLE_REQUEST] =
      g_signal_new("selfview-toggle-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_IDLE] = g_signal_new("idle", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                      nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_FULLSCREEN] = g_signal_new("fullscreen", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                            nullptr, nullptr, G_TYPE_NONE, 0);
  signals[SIGNAL_UNFULLSCREEN] = g_signal_new("unfullscreen", type, G_SIGNAL_RUN_LAST, 0,
                                              nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void zunaui_stage_init(ZunauiStage *self) {
  ClutterActor *actor = CLUTTER_ACTOR(self);
  // Without this the stage would neither be picked nor receive the double click on its empty
  // areas.
  clutter_actor_set_reactive(actor, TRUE);
  // Outside the stage, so that no chrome counts as pointed at before the first motion.
  self->last_x = self->last_y = -1;
  self->manager = zunaui_resource_manager_new();
  self->layout_ctrl = zunaui_layout_controller_new();
  g_signal_connect(self->layout_ctrl, "mode-switch", G_CALLBACK(on_mode_switch), self);
  self->poster_ctrl = zunaui_poster_controller_new();
  g_signal_connect(self->poster_ctrl, "poster-changed", G_CALLBACK(on_poster_changed), self);
  self->indicator_ctrl = zunaui_indicator_controller_new();
  // Connected before the layout controller is set up, so anything it puts on the actor is sorted
  // like other children. The manager and the controllers, which the handler uses, exist by now.
  g_signal_connect(actor, "actor-added", G_CALLBACK(zunaui_stage_container_add), self);
  g_signal_connect(actor, "actor-removed", G_CALLBACK(zunaui_stage_container_remove), self);
  zunaui_layout_controller_setup(self->layout_ctrl, actor);
  self->fade_timeline = clutter_timeline_new(kFadeMs);
  clutter_timeline_set_delay(self->fade_timeline, kFadeDelayMs);
  g_signal_connect(self->fade_timeline, "started", G_CALLBACK(on_fade_started), self);
  ClutterAlpha *alpha = clutter_alpha_new_full(self->fade_timeline, CLUTTER_EASE_OUT_SINE);
  // The alpha ties the behaviour to the timeline: opacity goes from 255 to 0 on all actors applied
  // to it, so the pieces of chrome fade in step.
  self->fade = clutter_behaviour_opacity_new(alpha, 255, 0);
  // No chrome exists yet, so in effect this starts the timeline.
  reset_chrome(self);
}

// ---- ZunaConferenceView ----------------------------------------------------------------------

#define VIEW_ENTRY(view)                                                  \
  g_return_if_fail(ZUNAUI_IS_STAGE(view));                                \
  g_return_if_fail(zunaui_threads_is_main_thread());                      \
  auto *self = ZUNAUI_STAGE(view)

static void view_set_presenter(ZunaConferenceView *view,
                               ZunaInterfaceConferencePresenter *presenter) {
  VIEW_ENTRY(view);
  // No reference is taken, so the presenter must be replaced or set to NULL before it goes. The
  // key handlers do without one.
  self->presenter = presenter;
}

// The infobar's name and address; an address that only repeats the name is shown once.
static void set_call_texts(ZunauiInfobar *bar, const gchar *name, const gchar *address) {
  zunaui_infobar_set_name(bar, name);
  zunaui_infobar_set_description(bar, g_strcmp0(name, address) == 0 ? nullptr : address);
}

static void view_conference_starting(ZunaConferenceView *view, const gchar *name,
                                     const gchar *address, gboolean starting_conference) {
  VIEW_ENTRY(view);
  // The two kinds differ in what the user can do: the ringing poster has a button that ends the
  // call, while the conference one is made without texts or handler.
  show_poster(self, starting_conference ? ZUNA_POSTER_CONFERENCE_STARTING : ZUNA_POSTER_RINGING,
              name, address);
  // Hidden until the call is up, when view_conference_started fills it and shows it again.
  if (self->infobar)
    clutter_actor_hide(self->infobar);
  wake(self);
}

static void view_conference_started(ZunaConferenceView *view, const gchar *name,
                                    const gchar *address, gboolean encrypted) {
  VIEW_ENTRY(view);
  if (self->infobar) {
    auto *bar = ZUNAUI_INFOBAR(self->infobar);
    // The texts and the encryption mark are set before the bar appears, so nothing of an earlier
    // call is seen.
    set_call_texts(bar, name, address);
    zunaui_infobar_set_encrypted(bar, encrypted);
    clutter_actor_show(self->infobar);
    zunaui_infobar_start_timer(bar);
  }
  wake(self);
  // Clears what was put up while the call was being made. A poster without the conference bit
  // stays and becomes the shown one.
  hide_posters(self, kCallPosters);
}

static void view_show_transfer_poster(ZunaConferenceView *view, const gchar *name,
                                      const gchar *address) {
  VIEW_ENTRY(view);
  show_poster(self, ZUNA_POSTER_TRANSFER, name, address);
}

static void view_show_hold_poster(ZunaConferenceView *view, const gchar *name,
                                  const gchar *address) {
  VIEW_ENTRY(view);
  show_poster(self, ZUNA_POSTER_HOLD, name, address);
}

static void view_outgoing_hold(ZunaConferenceView *view) {
  // A hold from this side shows nothing; the slot is filled so that the call has something to land
  // on.
  VIEW_ENTRY(view);
  (void)self;
}

static void view_hide_hold_poster(ZunaConferenceView *view) {
  VIEW_ENTRY(view);
  // Takes all posters of the conference and info categories, not just the one for the hold.
  hide_posters(self, kHoldPosters);
}

static void view_unused(ZunaConferenceView *view) {
  VIEW_ENTRY(view);
  (void)self;
}

static void view_update_call_info(ZunaConferenceView *view, const gchar *name,
                                  const gchar *address, gboolean encrypted) {
  VIEW_ENTRY(view);
  if (!self->infobar)
    return;
  auto *bar = ZUNAUI_INFOBAR(self->infobar);
  // Unlike the start of a call this leaves the timer alone, so the duration runs on when a name or
  // the encryption changes.
  set_call_texts(bar, name, address);
  zunaui_infobar_set_encrypted(bar, encrypted);
  clutter_actor_show(self->infobar);
}

static void view_conference_ended(ZunaConferenceView *view, ZunaConferenceViewLeaveState state,
                                  const gchar *name, const gchar *address, const gchar *text) {
  VIEW_ENTRY(view);
  // Device buttons, keypad and camera panel go back to their state between calls. The infobar is
  // hidden by this too, so its texts can be emptied below unseen.
  reset_chrome(self);
  if (self->infobar) {
    auto *bar = ZUNAUI_INFOBAR(self->infobar);
    zunaui_infobar_stop_timer(bar);
    zunaui_infobar_set_name(bar, nullptr);
    zunaui_infobar_set_description(bar, nullptr);
  }
  // Must come before the leave poster: with a call poster still on show the new one would be
  // listed but hidden, and this mask could take it away as well.
  hide_posters(self, kCallPosters);
  show_leave_poster(self, state, name, address, text);
}

static void view_show_poster(ZunaConferenceView *view, ZunaPoster kind, const gchar *text,
                             const gchar *details) {
  VIEW_ENTRY(view);
  show_poster(self, kind, text, details);
}

static void view_show_leave_poster(ZunaConferenceView *view, ZunaConferenceViewLeaveState state,
                                   const gchar *name, const gchar *address, const gchar *text) {
  VIEW_ENTRY(view);
  // Shows the poster alone; the chrome, the infobar and the other posters are left as they are,
  // unlike at the end of a call.
  show_leave_poster(self, state, name, address, text);
}

static void view_hide_posters(ZunaConferenceView *view, ZunaPosterCategory categories) {
  VIEW_ENTRY(view);
  hide_posters(self, categories);
}

// Hold and resume count by who caused them: the incoming pair shows and hides posters, while the
// outgoing pair does nothing visible.
static void conference_view_init(ZunaConferenceViewInterface *iface) {
  iface->set_presenter = view_set_presenter;
  iface->conference_starting = view_conference_starting;
  iface->conference_started = view_conference_started;
  iface->conference_transfer = view_show_transfer_poster;
  iface->incoming_hold = view_show_hold_poster;
  iface->outgoing_hold = view_outgoing_hold;
  iface->incoming_resume = view_hide_hold_poster;
  iface->outgoing_resume = view_unused;
  iface->conference_updated = view_update_call_info;
  iface->conference_ended = view_conference_ended;
  iface->poster_show = view_show_poster;
  iface->show_leave_poster = view_show_leave_poster;
  iface->poster_hide = view_hide_posters;
}

// ---- ZunauiConferenceMediaUi ---------------------------------------------------------------------

// A new indicator goes onto the stage, which keeps it until it goes by itself.
static void show_indicator(ClutterActor *indicator) {
  // A new actor's reference is floating. Sinking it gives this function one of its own for the
  // time of the call; after the unref the stage's reference is what keeps the indicator.
  g_object_ref_sink(indicator);
  zuna_view_show(ZUNA_VIEW(indicator));
  g_object_unref(indicator);
}

static void media_notify_quality(ZunauiConferenceMediaUi *ui, gboolean low) {
  // Accepted without a call attached, unlike the notices below: this makes an indicator and no
  // poster, and indicators do not hold up the idle check.
  VIEW_ENTRY(ui);
  ClutterActor *actor = CLUTTER_ACTOR(self);
  show_indicator(low ? zunaui_text_indicator_new_quality_low(actor)
                     : zunaui_text_indicator_new_quality_ok(actor));
}

// The presenter queues these to the stage, so one queued just before the call's end runs after
// it: its hiding would take the leave poster away and its poster would outlive the call, keeping
// the stage from going idle (the window stays). A notice counts only while a call is attached.
#define MEDIA_ENTRY(ui) \
  VIEW_ENTRY(ui);       \
  if (!self->context)   \
    return

static void media_notify_farend_camera_mute(ZunauiConferenceMediaUi *ui, gboolean muted) {
  MEDIA_ENTRY(ui);
  // Done for both values: unmuting just clears, and muting clears before it shows, so the new
  // poster does not queue behind an older one of these categories.
  hide_posters(self, kFarCameraPosters);
  if (muted)
    show_poster(self, ZUNA_POSTER_NO_INCOMING_VIDEO, nullptr, nullptr);
}

static void media_notify_farend_audio_only(ZunauiConferenceMediaUi *ui, gboolean audio_only,
                                           gboolean downscaled) {
  MEDIA_ENTRY(ui);
  // A return to video clears and shows nothing. `downscaled` matters only when `audio_only` is
  // set, where it picks between two posters.
  hide_posters(self, kAudioOnlyPosters);
  if (audio_only)
    show_poster(self, downscaled ? ZUNA_POSTER_DOWNSCALE_AUDIO_ONLY : ZUNA_POSTER_AUDIO_ONLY,
                nullptr, nullptr);
}

static void media_notify_presentation_denied(ZunauiConferenceMediaUi *ui) {
  MEDIA_ENTRY(ui);
  hide_posters(self, kPresentationPosters);
  // Fades by itself, so there is no notice to take it back.
  show_poster(self, ZUNA_POSTER_PRESENTATION_DENIED, nullptr, nullptr);
}

static void media_ui_init(ZunauiConferenceMediaUiInterface *iface) {
  iface->notify_quality = media_notify_quality;
  iface->notify_farend_camera_mute = media_notify_farend_camera_mute;
  iface->notify_farend_audio_only = media_notify_farend_audio_only;
  iface->notify_presentation_denied = media_notify_presentation_denied;
}

// ---- ZunauiDeviceUi ------------------------------------------------------------------------------

static void camera_problem(ZunauiDeviceUi *ui, ZunaPoster kind) {
  // The three camera notices meet here, so one problem replaces the other. No call is needed, and
  // the poster keeps the stage from going idle until it is hidden.
  VIEW_ENTRY(ui);
  hide_posters(self, kCameraPosters);
  show_poster(self, kind, nullptr, nullptr);
}

static void device_video_not_found(ZunauiDeviceUi *ui) {
  camera_problem(ui, ZUNA_POSTER_CAMERA_NOT_FOUND);
}

static void device_video_busy(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *) {
  camera_problem(ui, ZUNA_POSTER_CAMERA_BUSY);
}

static void device_video_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *) {
  camera_problem(ui, ZUNA_POSTER_CAMERA_READ_ERROR);
}

static void device_video_restored(ZunauiDeviceUi *ui, gint) {
  VIEW_ENTRY(ui);
  // Clears a camera problem of any of the three kinds, whichever camera came back.
  hide_posters(self, kCameraPosters);
}

static void device_audio_restored(ZunauiDeviceUi *ui, gint) {
  VIEW_ENTRY(ui);
  hide_posters(self, kMicrophonePosters);
}

// A missing or failing microphone shows nothing on the stage.
static void device_audio_not_found(ZunauiDeviceUi *ui) {
  VIEW_ENTRY(ui);
  (void)self;
}

static void device_audio_error(ZunauiDeviceUi *ui, const ZunauiDeviceDetails *) {
  VIEW_ENTRY(ui);
  (void)self;
}

static void device_ui_init(ZunauiDeviceUiInterface *iface) {
  iface->video_grabber_not_found = device_video_not_found;
  iface->audio_grabber_not_found = device_audio_not_found;
  iface->video_grabber_busy = device_video_busy;
  iface->video_grabber_error = device_video_error;
  iface->audio_grabber_error = device_audio_error;
  iface->video_grabber_restored = device_video_restored;
  iface->audio_grabber_restored = device_audio_restored;
}

// ---- ZunauiVideoStreamFactory --------------------------------------------------------------------

static ZunauiVideoStream *factory_create_video_stream(ZunauiVideoStreamFactory *factory,
                                                      ZunauiVideoOrigin origin) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(factory), nullptr);
  g_return_val_if_fail(zunaui_threads_is_main_thread(), nullptr);
  // Refused before any stream is made: the count itself and anything above it is no origin.
  g_return_val_if_fail(origin < ZUNAUI_VIDEO_ORIGIN_COUNT, nullptr);
  ZunauiVideoStream *ret = zunaui_video_stream_new(origin);
  ZUNAUI_CHECK(ret != NULL, nullptr);
  ClutterActor *element = zunaui_video_stream_get_element(ret);
  if (element == nullptr) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, "element != NULL");
    // The stream is of no use without an element to place, and it would leak if it were not
    // released here.
    g_object_unref(ret);
    return nullptr;
  }
  // Through "actor-added" this reaches the layout controller, so the element takes part in the
  // layout before the caller has the stream. The stream's reference passes to the caller.
  clutter_actor_add_child(CLUTTER_ACTOR(factory), element);
  return ret;
}

static void stream_factory_init(ZunauiVideoStreamFactoryInterface *iface) {
  iface->create_video_stream = factory_create_video_stream;
}

// ---- presentation selector -----------------------------------------------------------------------

constexpr char kPresentationControl[] = "zunaui-presentation-control";

// The overlay around the selector's grid.
static ClutterActor *overlay_of(ClutterActor *actor) {
  // Starts with the actor itself and returns NULL when no overlay is found on the way up.
  while (actor && !ZUNAUI_IS_OVERLAY(actor))
    actor = clutter_actor_get_parent(actor);
  return actor;
}

static void on_source_start(ZunauiPresentationSource *, guint id, gpointer grid) {
  auto *control = static_cast<ZunauiPresentationControl *>(
      g_object_get_data(G_OBJECT(grid), kPresentationControl));
  // Must come before the overlay is destroyed: the control hangs on the grid inside it and is
  // released with it. The interface takes a signed window id, hence the cast.
  if (control)
    zunaui_presentation_control_start(control, static_cast<gint>(id));
  if (ClutterActor *overlay = overlay_of(CLUTTER_ACTOR(grid)))
    clutter_actor_destroy(overlay);
}

static void on_source_stop(ZunauiPresentationSource *, guint, gpointer grid) {
  auto *control = static_cast<ZunauiPresentationControl *>(
      g_object_get_data(G_OBJECT(grid), kPresentationControl));
  // The id is not needed, as the control knows which window is being shared. As with starting, the
  // control is used before the overlay takes it along.
  if (control)
    zunaui_presentation_control_stop(control);
  if (ClutterActor *overlay = overlay_of(CLUTTER_ACTOR(grid)))
    clutter_actor_destroy(overlay);
}

static void on_source_created(ZunauiGridView *grid, ClutterActor *item, gpointer) {
  // Connected with the grid as the object, so the handlers vanish with it and cannot be called
  // with a grid that is gone.
  g_signal_connect_object(item, "start-presentation", G_CALLBACK(on_source_start), grid,
                          static_cast<GConnectFlags>(0));
  g_signal_connect_object(item, "stop-presentation", G_CALLBACK(on_source_stop), grid,
                          static_cast<GConnectFlags>(0));
}

static void open_presentation_selector(ZunauiStage *self) {
  // The sources come from the call's context; without a call there is nothing to list.
  if (!self->context)
    return;
  ClutterActor *grid =
      zunaui_grid_view_new(ZUNAUI_TYPE_PRESENTATION_SOURCE, ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL);
  g_object_set(grid, "column-gap", 16.0f, "row-gap", 16.0f, nullptr);
  auto *view = ZUNAUI_GRID_VIEW(grid);
  zunaui_grid_view_add_attribute(view, "id", "id", nullptr);
  zunaui_grid_view_add_attribute(view, "name", "name", nullptr);
  zunaui_grid_view_add_attribute(view, "title", "title", nullptr);
  zunaui_grid_view_add_attribute(view, "image", "image-data", nullptr);
  zunaui_grid_view_add_attribute(view, "sharing", "stop-button", nullptr);
  // Connected before the sources are requested, so items created during the request get their
  // handlers too.
  g_signal_connect(grid, "item-created", G_CALLBACK(on_source_created), nullptr);
  ClutterActor *overlay = zunaui_overlay_bin_new(g_quark_from_static_string("select-presentation"),
                                                 grid, ZUNAUI_ALIGNMENT_CENTER,
                                                 ZUNAUI_ALIGNMENT_CENTER);
  // Goes through add_overlay, which replaces an overlay already open and lets this one grow in.
  // The stage then owns the overlay with the grid inside.
  clutter_actor_add_child(CLUTTER_ACTOR(self), overlay);
  ZunauiPresentationControl *control = zunaui_conference_context_presentation_sources_request(
      self->context, ZUNAUI_DATA_VIEW_UI(grid));
  // The control lives as long as the grid.
  if (control)
    g_object_set_data_full(G_OBJECT(grid), kPresentationControl, control, g_object_unref);
}

// ---- public ----------------------------------------------------------------------------------

static void end_request(ZunauiStage *self) {
  // This is a request: the context stays attached until zunaui_stage_set_context takes it away.
  if (self->context)
    zunaui_conference_context_end_request(self->context);
}

void zunaui_stage_set_context(ZunauiStage *stage, ZunauiConferenceContext *context) {
  g_return_if_fail(ZUNAUI_IS_STAGE(stage));
  g_return_if_fail(zunaui_threads_is_main_thread());
  g_return_if_fail(context == nullptr || ZUNAUI_IS_CONFERENCE_CONTEXT(context));
  auto *self = stage;
  // An open overlay, such as the presentation selector, belongs to the call that is going, so it
  // is closed first.
  if (self->overlay)
    clutter_actor_destroy(self->overlay);
  // Taken before the old one is released: given the same context again, the release could
  // otherwise free it.
  if (context)
    g_object_ref(context);
  const gboolean had_context = self->context != nullptr;
  if (ZunauiConferenceContext *old = self->context) {
    // The field is empty while the old context is detached, so notices that arrive in between are
    // dropped by MEDIA_ENTRY.
    self->context = nullptr;
    zunaui_conference_context_detach_ui(old);
    g_object_unref(old);
  }
  zunaui_indicator_controller_reset(self->indicator_ctrl);
  // A call replaced by NULL gives TRUE, and a further NULL keeps it. NULL on a stage that had no
  // call gives FALSE, so idle then still waits for the video to go. A new context gives FALSE as
  // well.
  self->leaving = context == nullptr && (self->leaving || had_context);
  if (context) {
    // Set before attaching, because the media notices are dropped while it is NULL and the context
    // may send some as soon as it knows the stage.
    self->context = context;
    zunaui_conference_context_attach_ui(context, ZUNA_CONFERENCE_VIEW(self),
                                        ZUNAUI_CONFERENCE_MEDIA_UI(self));
  } else {
    // A leave poster still on show makes this check give up; its removal queues the next one.
    queue_idle_check(self);
  }
}

ZunauiVideoStreamFactory *zunaui_stage_get_video_stream_factory(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  // The factory is the stage itself with a reference added, which the caller has to drop; until
  // then the stage stays alive.
  return ZUNAUI_VIDEO_STREAM_FACTORY(g_object_ref(stage));
}

ClutterActor *zunaui_stage_new(void) {
  // Returned with the floating reference of a new actor, which the parent takes over when it is
  // added.
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_STAGE, nullptr));
}

void zunaui_stage_set_fullscreen(ZunauiStage *stage, gboolean fullscreen) {
  g_return_if_fail(ZUNAUI_IS_STAGE(stage));
  g_return_if_fail(zunaui_threads_is_main_thread());
  // Looked up again, since the stage may have come into another window after it was last mapped.
  find_host(stage);
  // Only asks the host. The field, the toolbar button and the signals follow when the host reports
  // the change, and if there is no host nothing happens.
  if (stage->window) {
    if (fullscreen)
      gtk_window_fullscreen(GTK_WINDOW(stage->window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(stage->window));
  } else if (stage->host) {
    clutter_stage_set_fullscreen(CLUTTER_STAGE(stage->host), fullscreen);
  }
}

gboolean zunaui_stage_get_fullscreen(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), FALSE);
  // Still the old value right after a request, until the host has answered.
  return stage->fullscreen;
}

GObject *zunaui_stage_get_layout_controller(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  // Borrowed, unlike the stream factory above, and NULL once the stage has been disposed. The same
  // holds for the next two getters.
  return G_OBJECT(stage->layout_ctrl);
}

GObject *zunaui_stage_get_poster_controller(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return G_OBJECT(stage->poster_ctrl);
}

GObject *zunaui_stage_get_indicator_controller(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return G_OBJECT(stage->indicator_ctrl);
}

ClutterActor *zunaui_stage_get_toolbar(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  // Borrowed, and NULL while no toolbar is on the stage, so callers should ask again rather than
  // keep it. The getters below follow the same rule.
  return stage->toolbar;
}

ClutterActor *zunaui_stage_get_infobar(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return stage->infobar;
}

ClutterActor *zunaui_stage_get_keypad(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return stage->keypad;
}

ClutterActor *zunaui_stage_get_fecc(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return stage->fecc;
}

ClutterActor *zunaui_stage_get_overlay(ZunauiStage *stage) {
  g_return_val_if_fail(ZUNAUI_IS_STAGE(stage), nullptr);
  return stage->overlay;
}
