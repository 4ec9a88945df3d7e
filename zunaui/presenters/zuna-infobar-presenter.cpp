// Infobar presenter: the infobar's toggles open the keypad or camera control as overlays of the
// conference presenter (one at a time) and close them again.

#include "zuna-infobar-presenter.h"

#include "zuna-presenter-private.h"

// Turns infobar clicks into overlay requests on the conference presenter and remembers which
// toggle is on. The view reaches this object through the interface table, whose handlers for the
// two toggles forward to the public functions, so view and outside callers share one path into
// toggle(). The conference presenter must be set before any info or toggle request, or the
// assertion stops the program. The flags follow only toggle() and the reset function, so overlays
// closed by another route need a reset; otherwise the next toggle would close instead of open.
struct _ZunaInfobarPresenter {
  GObject parent_instance;
  ZunaInfobarView *view; // made on first use
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  gboolean shown;
  gboolean keypad_open;
  gboolean fecc_open;
};

static void infobar_presenter_iface_init(ZunaInterfaceInfobarPresenterInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZunaInfobarPresenter, zuna_infobar_presenter, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER,
                                                    infobar_presenter_iface_init))

namespace
{

// The conference presenter's overlays.
constexpr gint kInfoOverlay = 0;
// Same number as kInfoOverlay, but the two go to different calls: info uses overlay_show, while
// the keypad and camera control use overlay_open.
constexpr gint kKeypadOverlay = 0;
constexpr gint kFeccOverlay = 1;

#define CHECK_CONFERENCE_PRESENTER(self)                                                           \
  g_assert((self)->conference_presenter && "Infobar presenter missing conference presenter")

ZunaInfobarView *ensure_view(ZunaInfobarPresenter *self)
{
  // The view is created with this object already set as its presenter, so its first click has
  // somewhere to go.
  return zuna_presenter::ensure_view(
      self->view, self->view_factory, self->container, zuna_view_factory_create_infobar_view,
      zuna_infobar_view_set_presenter, ZUNA_INTERFACE_INFOBAR_PRESENTER(self));
}

// Opens @overlay when @open is clear, closes the overlays otherwise; the other toggle is
// cleared, since opening one overlay closes the other. Returns the new state of @open.
gboolean toggle(ZunaInfobarPresenter *self, gboolean *open, gboolean *other, gint overlay)
{
  // Example: with the keypad open, a camera-control toggle finds its own flag clear, opens overlay
  // 1, clears keypad_open, sets fecc_open and returns TRUE. A second one closes the overlays and
  // returns FALSE.
  CHECK_CONFERENCE_PRESENTER(self);
  if (*open)
    zuna_conference_presenter_close_overlays(self->conference_presenter, FALSE);
  else
    zuna_conference_presenter_overlay_open(self->conference_presenter, overlay);
  *other = FALSE;
  *open = !*open;
  return *open;
}

void on_info(ZunaInterfaceInfobarPresenter *iface)
{
  ZunaInfobarPresenter *self = ZUNA_INFOBAR_PRESENTER(iface);
  CHECK_CONFERENCE_PRESENTER(self);
  // Info keeps no open flag here: each click asks for the overlay again and leaves both toggles as
  // they are.
  zuna_conference_presenter_overlay_show(self->conference_presenter, kInfoOverlay);
}

gboolean on_keypad_toggle(ZunaInterfaceInfobarPresenter *iface)
{
  return zuna_infobar_presenter_keypad_toggle(ZUNA_INFOBAR_PRESENTER(iface));
}

gboolean on_fecc_toggle(ZunaInterfaceInfobarPresenter *iface)
{
  return zuna_infobar_presenter_fecc_toggle(ZUNA_INFOBAR_PRESENTER(iface));
}

} // namespace

static void infobar_presenter_iface_init(ZunaInterfaceInfobarPresenterInterface *iface)
{
  iface->on_info = on_info;
  iface->keypad_toggle = on_keypad_toggle;
  iface->on_fecc_toggle = on_fecc_toggle;
}

static void zuna_infobar_presenter_dispose(GObject *object)
{
  ZunaInfobarPresenter *self = ZUNA_INFOBAR_PRESENTER(object);
  // The container and the conference presenter are borrowed, so only these two are released.
  // Clearing the pointers lets dispose run more than once.
  g_clear_object(&self->view);
  g_clear_object(&self->view_factory);
  G_OBJECT_CLASS(zuna_infobar_presenter_parent_class)->dispose(object);
}

static void zuna_infobar_presenter_class_init(ZunaInfobarPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_infobar_presenter_dispose;
}

// Nothing to set up: GObject zero-fills the instance, so the view starts NULL and all flags start
// FALSE.
static void zuna_infobar_presenter_init(ZunaInfobarPresenter *) {}

ZunaInfobarPresenter *zuna_infobar_presenter_new(ZunaViewFactory *factory, ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self = static_cast<ZunaInfobarPresenter *>(g_object_new(ZUNA_TYPE_INFOBAR_PRESENTER, NULL));
  self->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->container = container;
  return self;
}

void zuna_infobar_presenter_set_conference_presenter(ZunaInfobarPresenter *self,
                                                     ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self));
  self->conference_presenter = presenter;
}

void zuna_infobar_presenter_show(ZunaInfobarPresenter *self)
{
  g_return_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self));
  // A repeated show stops here, so the view sees only real changes; hide does the same.
  if (self->shown)
    return;
  self->shown = TRUE;
  zuna_infobar_view_show(ensure_view(self));
}

void zuna_infobar_presenter_hide(ZunaInfobarPresenter *self)
{
  g_return_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self));
  if (!self->shown)
    return;
  self->shown = FALSE;
  zuna_infobar_view_hide(ensure_view(self));
}

void zuna_infobar_presenter_set_fecc_enabled(ZunaInfobarPresenter *self, gboolean enabled)
{
  g_return_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self));
  // Makes the view even while the infobar is hidden, so availability set before the first show is
  // not lost.
  zuna_infobar_view_set_fecc_available(ensure_view(self), enabled);
}

void zuna_infobar_presenter_reset_toggles(ZunaInfobarPresenter *self)
{
  g_return_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self));
  // Before the infobar was ever made there is nothing to reset on it.
  if (self->view)
    zuna_infobar_view_reset_toggles(self->view);
  // Only the flags change; no overlay is closed here, so the caller must see to that.
  self->keypad_open = FALSE;
  self->fecc_open = FALSE;
}

gboolean zuna_infobar_presenter_keypad_toggle(ZunaInfobarPresenter *self)
{
  g_return_val_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self), FALSE);
  return toggle(self, &self->keypad_open, &self->fecc_open, kKeypadOverlay);
}

gboolean zuna_infobar_presenter_fecc_toggle(ZunaInfobarPresenter *self)
{
  g_return_val_if_fail(ZUNA_IS_INFOBAR_PRESENTER(self), FALSE);
  return toggle(self, &self->fecc_open, &self->keypad_open, kFeccOverlay);
}
