// Hold presenter: the hold list shows while this side holds calls and goes when the last one
// leaves it. Join problems reported by the framework become posters.

#include "zuna-hold-presenter.h"

#include "zuna-presenter-private.h"
#include "zunaui-threads.h"

// Keeps the list of held calls in step with the hold view. The conference presenter's side reports
// holds and resumes through outgoing_hold and outgoing_resume, which change both the array and the
// view. Requests from the view go the other way, through the interface slots, and leave the array
// alone. Join problems arrive as listener events, move to the GUI thread and go on to the
// conference presenter, which must be set before such an event or a join-all or end-all request.
struct _ZunaHoldPresenterPrivate {
  ZunaHoldView *view; // while calls are held
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  // Held calls, oldest first. One reference each: a resume request from the list may come
  // after the conference presenter let the call go.
  GPtrArray *held;
};

// Declared early because the type macro below names it before its definition.
static void hold_presenter_iface_init(ZunaInterfaceHoldPresenterInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunaHoldPresenter, zuna_hold_presenter, KEZ_TYPE_JOIN_LISTENER,
                        G_ADD_PRIVATE(ZunaHoldPresenter)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_HOLD_PRESENTER,
                                                  hold_presenter_iface_init))

namespace
{

// Returns a borrowed pointer: the array keeps the reference, so a caller that needs the call after
// it leaves the list must take its own.
KezConference *find_held(ZunaHoldPresenterPrivate *priv, gint conference_id)
{
  for (guint i = 0; i < priv->held->len; i++) {
    auto *conference = static_cast<KezConference *>(g_ptr_array_index(priv->held, i));
    if (kez_conference_get_conference_id(conference) == conference_id)
      return conference;
  }
  return NULL;
}

void on_resume(ZunaInterfaceHoldPresenter *iface, gint conference_id)
{
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(iface)->priv;
  KezConference *conference = find_held(priv, conference_id);
  if (!conference) {
    // The call ended or was resumed while the request was on its way.
    g_warning("Resume of call %d not sent: it is no longer held", conference_id);
    return;
  }
  // This just asks for the resume. The entry stays in the array and in the view until
  // outgoing_resume is called for it.
  kez_conference_resume(conference);
}

// Joining is the conference presenter's work; the held list is not touched here.
void on_join_all(ZunaInterfaceHoldPresenter *iface)
{
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(iface)->priv;
  g_assert(priv->conference_presenter);
  zuna_conference_presenter_conference_join_all(priv->conference_presenter);
}

void on_end_all(ZunaInterfaceHoldPresenter *iface)
{
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(iface)->priv;
  g_assert(priv->conference_presenter);
  zuna_conference_presenter_end_held(priv->conference_presenter);
}

// Join events are queued on the GUI thread's dispatcher; one drained elsewhere moves there.
void show_join_problem(KezJoinListener *listener, ZunaPoster poster)
{
  // A false result means the call was handed to the owner thread, where this function runs again
  // from the top, so this run must end. The poster travels as an int, and the pairs must follow
  // the parameter order.
  if (!zunaui_threads_invoke_unless_owner(G_CALLBACK(show_join_problem), G_TYPE_OBJECT, listener,
                                          G_TYPE_INT, poster, G_TYPE_INVALID))
    return;
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(listener)->priv;
  g_assert(priv->conference_presenter);
  zuna_conference_presenter_show_join_problem(priv->conference_presenter, poster);
}

// The three notify functions differ just in the poster they choose; the thread change is left to
// show_join_problem.
void notify_hold_problem(KezJoinListener *listener)
{
  show_join_problem(listener, ZUNA_POSTER_JOIN_HOLD_PROBLEM);
}

void notify_problem_calling_mcu(KezJoinListener *listener)
{
  show_join_problem(listener, ZUNA_POSTER_JOIN_CALLING_MCU_PROBLEM);
}

void notify_problem_referring_to_mcu(KezJoinListener *listener)
{
  show_join_problem(listener, ZUNA_POSTER_JOIN_REFER_PROBLEM);
}

} // namespace

static void hold_presenter_iface_init(ZunaInterfaceHoldPresenterInterface *iface)
{
  iface->resume = on_resume;
  iface->join_all = on_join_all;
  iface->end_all = on_end_all;
}

static void zuna_hold_presenter_dispose(GObject *object)
{
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(object)->priv;
  // g_clear_object sets the field to NULL before it drops the reference, so if that destroys the
  // view, on_view_destroyed finds nothing left to release.
  g_clear_object(&priv->view);
  g_clear_object(&priv->view_factory);
  // Shrinking to 0 releases the held calls through the array's free function. The array itself
  // stays until finalize, because dispose may run more than once.
  if (priv->held)
    g_ptr_array_set_size(priv->held, 0);
  G_OBJECT_CLASS(zuna_hold_presenter_parent_class)->dispose(object);
}

static void zuna_hold_presenter_finalize(GObject *object)
{
  g_ptr_array_unref(ZUNA_HOLD_PRESENTER(object)->priv->held);
  G_OBJECT_CLASS(zuna_hold_presenter_parent_class)->finalize(object);
}

static void zuna_hold_presenter_class_init(ZunaHoldPresenterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zuna_hold_presenter_dispose;
  object_class->finalize = zuna_hold_presenter_finalize;
  KezJoinListenerClass *join_class = KEZ_JOIN_LISTENER_CLASS(klass);
  join_class->notify_hold_problem = notify_hold_problem;
  join_class->notify_problem_calling_mcu = notify_problem_calling_mcu;
  join_class->notify_problem_referring_to_mcu = notify_problem_referring_to_mcu;
}

static void zuna_hold_presenter_init(ZunaHoldPresenter *self)
{
  self->priv =
      static_cast<ZunaHoldPresenterPrivate *>(zuna_hold_presenter_get_instance_private(self));
  // With this free function, taking a call out of the array also drops its reference, so no
  // separate unref is needed.
  self->priv->held = g_ptr_array_new_with_free_func(g_object_unref);
}

ZunaHoldPresenter *zuna_hold_presenter_new(ZunaViewFactory *factory, ClutterActor *container,
                                           KezDispatcher *dispatcher)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  // The "dispatcher" property comes from the join listener parent, as this class installs none.
  auto *self = static_cast<ZunaHoldPresenter *>(
      g_object_new(ZUNA_TYPE_HOLD_PRESENTER, "dispatcher", dispatcher, NULL));
  self->priv->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->priv->container = container;
  return self;
}

void zuna_hold_presenter_set_conference_presenter(ZunaHoldPresenter *self,
                                                  ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_HOLD_PRESENTER(self));
  self->priv->conference_presenter = presenter;
}

// The stage's indicator controller may destroy the hold indicator on its own (a call ended,
// another indicator took its place): the presenter then forgets it and makes a new one when
// a call is held again.
static void on_view_destroyed(ClutterActor *view, gpointer data)
{
  ZunaHoldPresenterPrivate *priv = ZUNA_HOLD_PRESENTER(data)->priv;
  // The comparison keeps a late signal from an earlier view from dropping the one now in use.
  if (priv->view && G_OBJECT(priv->view) == G_OBJECT(view))
    g_clear_object(&priv->view);
}

void zuna_hold_presenter_outgoing_hold(ZunaHoldPresenter *self, KezConference *conference)
{
  g_return_if_fail(ZUNA_IS_HOLD_PRESENTER(self));
  g_assert(conference);
  ZunaHoldPresenterPrivate *priv = self->priv;
  // The view is made for the first held call and reused while it lives; later holds just add a
  // row.
  if (!priv->view) {
    zuna_presenter::ensure_view(priv->view, priv->view_factory, priv->container,
                                zuna_view_factory_create_hold_view, zuna_hold_view_set_presenter,
                                ZUNA_INTERFACE_HOLD_PRESENTER(self));
    // The view type is an interface to this code, and the "destroy" signal belongs to actors,
    // hence the check. Connecting with g_signal_connect_object ends the connection when the
    // presenter goes, so the handler does not run with a dead one.
    if (CLUTTER_IS_ACTOR(priv->view))
      g_signal_connect_object(priv->view, "destroy", G_CALLBACK(on_view_destroyed), self,
                              GConnectFlags(0));
    zuna_hold_view_show(priv->view);
  }
  g_ptr_array_add(priv->held, g_object_ref(conference));
  // The name is a new string that is freed below. It may be NULL, so the view is given an empty
  // string in its place.
  gchar *name = kez_conference_get_remote_display_name(conference);
  gboolean joinable = FALSE;
  g_object_get(conference, "is-joinable", &joinable, NULL);
  zuna_hold_view_add_outgoing_hold(priv->view, name ? name : "",
                                   kez_conference_get_conference_id(conference), joinable);
  g_free(name);
}

void zuna_hold_presenter_outgoing_resume(ZunaHoldPresenter *self, KezConference *conference)
{
  g_return_if_fail(ZUNA_IS_HOLD_PRESENTER(self));
  ZunaHoldPresenterPrivate *priv = self->priv;
  // The view may already have been destroyed by the stage; the array must be updated all the same.
  // The id is read before the removal below, which may drop the last reference to the call.
  if (priv->view)
    zuna_hold_view_remove_outgoing_hold(priv->view, kez_conference_get_conference_id(conference));
  g_ptr_array_remove(priv->held, conference);
  // With two calls held, the first resume leaves a length of 1 and the view stays; the second
  // leaves 0 and the view goes.
  if (priv->held->len == 0 && priv->view) {
    zuna_hold_view_hide(priv->view);
    // Hiding may already have destroyed the view and cleared the field through on_view_destroyed;
    // g_clear_object accepts NULL, so that is fine.
    g_clear_object(&priv->view);
  }
}
