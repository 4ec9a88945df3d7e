// Keypad presenter: shows and hides the keypad; its keys become DTMF events on the active call.

#include "zuna-keypad-presenter.h"

#include "zuna-presenter-private.h"

struct _ZunaKeypadPresenter {
  GObject parent_instance;
  ZunaKeypadView *view; // made on first use
  ZunaViewFactory *view_factory;
  ClutterActor *container;                       // the stage; not referenced
  ZunaConferencePresenter *conference_presenter; // not referenced
  gboolean shown;
};

static void keypad_presenter_iface_init(ZunaInterfaceKeypadPresenterInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZunaKeypadPresenter, zuna_keypad_presenter, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER,
                                                    keypad_presenter_iface_init))

namespace
{

// Keys 1 to 15 are DTMF events 1 to 15 (10 "*", 11 "#", 12 to 15 "A" to "D"); anything else 0.
constexpr guint kLastEvent = 15;

ZunaKeypadView *ensure_view(ZunaKeypadPresenter *self)
{
  return zuna_presenter::ensure_view(
      self->view, self->view_factory, self->container, zuna_view_factory_create_keypad_view,
      zuna_keypad_view_set_presenter, ZUNA_INTERFACE_KEYPAD_PRESENTER(self));
}

void on_key(ZunaInterfaceKeypadPresenter *iface, guint key)
{
  ZunaKeypadPresenter *self = ZUNA_KEYPAD_PRESENTER(iface);
  g_assert(self->conference_presenter);
  // The tone takes the framework 100 ms: the conference presenter's worker plays it, after
  // every key asked before (from here or the stage), and warns when no call is active.
  zuna_conference_presenter_send_dtmf(self->conference_presenter,
                                      key <= kLastEvent ? static_cast<gint>(key) : 0);
}

void on_close(ZunaInterfaceKeypadPresenter *iface)
{
  ZunaKeypadPresenter *self = ZUNA_KEYPAD_PRESENTER(iface);
  g_assert(self->conference_presenter);
  zuna_conference_presenter_close_overlays(self->conference_presenter, TRUE);
}

} // namespace

static void keypad_presenter_iface_init(ZunaInterfaceKeypadPresenterInterface *iface)
{
  iface->on_key = on_key;
  iface->on_close = on_close;
}

static void zuna_keypad_presenter_dispose(GObject *object)
{
  ZunaKeypadPresenter *self = ZUNA_KEYPAD_PRESENTER(object);
  g_clear_object(&self->view);
  g_clear_object(&self->view_factory);
  G_OBJECT_CLASS(zuna_keypad_presenter_parent_class)->dispose(object);
}

static void zuna_keypad_presenter_class_init(ZunaKeypadPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_keypad_presenter_dispose;
}

static void zuna_keypad_presenter_init(ZunaKeypadPresenter *) {}

ZunaKeypadPresenter *zuna_keypad_presenter_new(ZunaViewFactory *factory, ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self = static_cast<ZunaKeypadPresenter *>(g_object_new(ZUNA_TYPE_KEYPAD_PRESENTER, NULL));
  self->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->container = container;
  return self;
}

void zuna_keypad_presenter_set_conference_presenter(ZunaKeypadPresenter *self,
                                                    ZunaConferencePresenter *presenter)
{
  g_return_if_fail(ZUNA_IS_KEYPAD_PRESENTER(self));
  self->conference_presenter = presenter;
}

void zuna_keypad_presenter_show(ZunaKeypadPresenter *self)
{
  g_return_if_fail(ZUNA_IS_KEYPAD_PRESENTER(self));
  if (self->shown)
    return;
  self->shown = TRUE;
  zuna_keypad_view_show(ensure_view(self));
}

void zuna_keypad_presenter_hide(ZunaKeypadPresenter *self)
{
  g_return_if_fail(ZUNA_IS_KEYPAD_PRESENTER(self));
  if (!self->shown)
    return;
  self->shown = FALSE;
  zuna_keypad_view_hide(ensure_view(self));
}
