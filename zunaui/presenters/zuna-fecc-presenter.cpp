// Camera-control presenter: the panel's buttons become far-end camera commands on the active
// call, only when that call offers camera control.

#include "zuna-fecc-presenter.h"

#include "zuna-presenter-private.h"

// Passes the camera panel's button presses to the active call and keeps the panel's shown state. A
// press enters through the interface slots on_start and on_stop, which call the public start and
// stop; these look up the call afresh and do nothing when it offers no camera control. The
// conference presenter must be set before the first start or stop, because the lookup asserts it.
// Showing and hiding the panel does not depend on a call.
struct _ZunaFeccPresenter {
  GObject parent_instance;
  ZunaFeccView *view; // made on first use
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  gboolean shown;
};

// Declared early because the type macro below names it before its definition.
static void fecc_presenter_iface_init(ZunaInterfaceFeccPresenterInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZunaFeccPresenter, zuna_fecc_presenter, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_FECC_PRESENTER,
                                                    fecc_presenter_iface_init))

namespace
{

// Directions 1 right, 2 up, 3 down, 4 zoom in, 5 zoom out; 0 (left) for anything else.
constexpr guint kLastDirection = 5;

// The active call when it offers camera control, else NULL.
KezConference *controllable_call(ZunaFeccPresenter *self, const char *request)
{
  g_assert(self->conference_presenter);
  KezConference *conference = zuna_presenter::active_call(self->conference_presenter, request);
  return conference && kez_conference_fecc_enabled(conference) ? conference : NULL;
}

// The view gets this presenter's interface, so its buttons come back through on_start and on_stop.
ZunaFeccView *ensure_view(ZunaFeccPresenter *self)
{
  return zuna_presenter::ensure_view(
      self->view, self->view_factory, self->container, zuna_view_factory_create_fecc_view,
      zuna_fecc_view_set_presenter, ZUNA_INTERFACE_FECC_PRESENTER(self));
}

// The interface slot returns nothing, so the 0 or 1 from start is dropped and a press without a
// controllable call simply has no effect.
void on_start(ZunaInterfaceFeccPresenter *iface, guint direction)
{
  zuna_fecc_presenter_start(ZUNA_FECC_PRESENTER(iface), direction);
}

void on_stop(ZunaInterfaceFeccPresenter *iface)
{
  zuna_fecc_presenter_stop(ZUNA_FECC_PRESENTER(iface));
}

} // namespace

static void fecc_presenter_iface_init(ZunaInterfaceFeccPresenterInterface *iface)
{
  iface->start = on_start;
  iface->stop = on_stop;
}

static void zuna_fecc_presenter_dispose(GObject *object)
{
  ZunaFeccPresenter *self = ZUNA_FECC_PRESENTER(object);
  // The container and the conference presenter are borrowed, so they are not released here.
  g_clear_object(&self->view);
  g_clear_object(&self->view_factory);
  G_OBJECT_CLASS(zuna_fecc_presenter_parent_class)->dispose(object);
}

static void zuna_fecc_presenter_class_init(ZunaFeccPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_fecc_presenter_dispose;
}

// GObject zeroes the instance, so the panel starts as not shown and with no view.
static void zuna_fecc_presenter_init(ZunaFeccPresenter *) {}

ZunaFeccPresenter *zuna_fecc_presenter_new(ZunaViewFactory *factory, ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self = static_cast<ZunaFeccPresenter *>(g_object_new(ZUNA_TYPE_FECC_PRESENTER, NULL));
  self->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->container = container;
  return self;
}

void zuna_fecc_presenter_set_conference_presenter(ZunaFeccPresenter *self,
                                                  ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_FECC_PRESENTER(self));
  self->conference_presenter = presenter;
}

void zuna_fecc_presenter_show(ZunaFeccPresenter *self)
{
  g_return_if_fail(ZUNA_IS_FECC_PRESENTER(self));
  if (self->shown)
    return;
  self->shown = TRUE;
  zuna_fecc_view_show(ensure_view(self));
}

void zuna_fecc_presenter_hide(ZunaFeccPresenter *self)
{
  g_return_if_fail(ZUNA_IS_FECC_PRESENTER(self));
  // A hide before the first show ends here, so no view is made just to be hidden.
  if (!self->shown)
    return;
  self->shown = FALSE;
  zuna_fecc_view_hide(ensure_view(self));
}

gint zuna_fecc_presenter_start(ZunaFeccPresenter *self, guint direction)
{
  g_return_val_if_fail(ZUNA_IS_FECC_PRESENTER(self), 0);
  KezConference *conference = controllable_call(self, "Camera control");
  if (!conference)
    return 0;
  // Direction 4 goes through as 4, while 7 becomes 0. The parameter is unsigned, so a negative
  // number passed in turns into a large one and also becomes 0.
  kez_conference_fecc_start(conference,
                            direction <= kLastDirection ? static_cast<gint>(direction) : 0);
  return 1;
}

gint zuna_fecc_presenter_stop(ZunaFeccPresenter *self)
{
  g_return_val_if_fail(ZUNA_IS_FECC_PRESENTER(self), 0);
  // The call is looked up again, not remembered from start, so a stop after the call has gone
  // returns 0.
  KezConference *conference = controllable_call(self, "Camera control stop");
  if (!conference)
    return 0;
  kez_conference_fecc_stop(conference);
  return 1;
}
