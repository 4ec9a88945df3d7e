// Indicator presenter: a state change makes one new indicator, which the stage shows for a while
// and then destroys; repeated reports of the same state make none.

#include "zuna-indicator-presenter.h"

#include "zuna-presenter-private.h"

struct _ZunaIndicatorPresenter {
  GObject parent_instance;
  ZunaViewFactory *view_factory;
  ClutterActor *container; // the stage; not referenced
  gboolean camera_muted;
  gboolean microphone_muted;
  gboolean farend_microphone_muted;
  gboolean speaker_muted;
  gboolean quality_low;
};

G_DEFINE_FINAL_TYPE(ZunaIndicatorPresenter, zuna_indicator_presenter, G_TYPE_OBJECT)

namespace
{

// The view factory's indicator kinds: the first of each pair for the normal state, the second
// for muted or low.
struct Kinds {
  guint normal;
  guint raised;
};
constexpr Kinds kCamera{0, 1};
constexpr Kinds kSpeaker{2, 3};
constexpr Kinds kMicrophone{4, 5};
constexpr Kinds kFarendMicrophone{6, 7};
constexpr Kinds kQuality{8, 9};

void indicate(ZunaIndicatorPresenter *self, gboolean *last, gboolean value, Kinds kinds)
{
  value = !!value;
  if (*last == value)
    return;
  *last = value;
  ZunaView *indicator = zuna_presenter::take_view(zuna_view_factory_create_indicator(
      self->view_factory, self->container, value ? kinds.raised : kinds.normal));
  if (!indicator)
    return;
  zuna_view_show(indicator);
  // Shown, the indicator belongs to the stage, which destroys it when it has faded.
  g_object_unref(indicator);
}

} // namespace

static void zuna_indicator_presenter_dispose(GObject *object)
{
  g_clear_object(&ZUNA_INDICATOR_PRESENTER(object)->view_factory);
  G_OBJECT_CLASS(zuna_indicator_presenter_parent_class)->dispose(object);
}

static void zuna_indicator_presenter_class_init(ZunaIndicatorPresenterClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = zuna_indicator_presenter_dispose;
}

static void zuna_indicator_presenter_init(ZunaIndicatorPresenter *) {}

ZunaIndicatorPresenter *zuna_indicator_presenter_new(ZunaViewFactory *factory,
                                                     ClutterActor *container)
{
  g_return_val_if_fail(ZUNA_IS_VIEW_FACTORY(factory), NULL);
  auto *self =
      static_cast<ZunaIndicatorPresenter *>(g_object_new(ZUNA_TYPE_INDICATOR_PRESENTER, NULL));
  self->view_factory = ZUNA_VIEW_FACTORY(g_object_ref(factory));
  self->container = container;
  return self;
}

void zuna_indicator_presenter_set_camera_muted(ZunaIndicatorPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_INDICATOR_PRESENTER(self));
  indicate(self, &self->camera_muted, muted, kCamera);
}

void zuna_indicator_presenter_set_microphone_muted(ZunaIndicatorPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_INDICATOR_PRESENTER(self));
  indicate(self, &self->microphone_muted, muted, kMicrophone);
}

void zuna_indicator_presenter_set_farend_microphone_muted(ZunaIndicatorPresenter *self,
                                                          gboolean muted)
{
  g_return_if_fail(ZUNA_IS_INDICATOR_PRESENTER(self));
  indicate(self, &self->farend_microphone_muted, muted, kFarendMicrophone);
}

void zuna_indicator_presenter_set_speaker_muted(ZunaIndicatorPresenter *self, gboolean muted)
{
  g_return_if_fail(ZUNA_IS_INDICATOR_PRESENTER(self));
  indicate(self, &self->speaker_muted, muted, kSpeaker);
}

void zuna_indicator_presenter_set_quality_low(ZunaIndicatorPresenter *self, gboolean low)
{
  g_return_if_fail(ZUNA_IS_INDICATOR_PRESENTER(self));
  indicate(self, &self->quality_low, low, kQuality);
}
