/* KezSelfViewCameraFormatSelector: the self view's camera selector. */
#include "kezselfviewcameraformatselector.h"

#include "kezselfviewcameraformatselector.priv.h"
#include "kezvideoparamsfilter.h"

namespace
{

// Specialises the base camera format selector by overriding two of its virtual methods: one
// supplies a video parameter filter set up with this rate, the other a fixed priority of 1.
constexpr gint kSelfViewKbps = 1300;

KezParamsFilter *self_view_make_params_filter(KezBaseCameraFormatSelector *)
{
  KezParamsFilter *filter = KEZ_PARAMS_FILTER(kez_video_params_filter_new());
  kez_params_filter_initialize(filter, kSelfViewKbps, NULL);
  return filter;
}

gint self_view_priority(KezBaseCameraFormatSelector *)
{
  return 1;
}

} // namespace

void kez_self_view_camera_format_selector_class_init_hook(
    KezSelfViewCameraFormatSelectorClass *klass)
{
  // Both overrides are set on the class, so they hold for all instances. The base calls them
  // through these slots, and their signatures must match the base class's declarations.
  KezBaseCameraFormatSelectorClass *base = KEZ_BASE_CAMERA_FORMAT_SELECTOR_CLASS(klass);
  base->make_params_filter = self_view_make_params_filter;
  base->priority = self_view_priority;
}

KezSelfViewCameraFormatSelector *
kez_self_view_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score)
{
  return KEZ_SELF_VIEW_CAMERA_FORMAT_SELECTOR(
      g_object_new(KEZ_TYPE_SELF_VIEW_CAMERA_FORMAT_SELECTOR, "remote-video-desc", remote,
                   "cpu-score", cpu_score, NULL));
}
