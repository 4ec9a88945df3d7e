/* KezPresentationFormatSelector: the shared window's selector. */
#include "kezpresentationformatselector.h"

#include "kezpresentationformatselector.priv.h"
#include "kezpresentationvideoparamsfilter.h"

namespace
{

KezParamsFilter *presentation_make_params_filter(KezBaseCameraFormatSelector *self)
{
  return kez_base_camera_format_selector_start_at_remote_bitrate(
      self, KEZ_PARAMS_FILTER(kez_presentation_video_params_filter_new()));
}

gint presentation_priority(KezBaseCameraFormatSelector *)
{
  return 1;
}

} // namespace

void kez_presentation_format_selector_class_init_hook(KezPresentationFormatSelectorClass *klass)
{
  KezBaseCameraFormatSelectorClass *base = KEZ_BASE_CAMERA_FORMAT_SELECTOR_CLASS(klass);
  base->make_params_filter = presentation_make_params_filter;
  base->priority = presentation_priority;
}

KezPresentationFormatSelector *
kez_presentation_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score)
{
  return KEZ_PRESENTATION_FORMAT_SELECTOR(g_object_new(KEZ_TYPE_PRESENTATION_FORMAT_SELECTOR,
                                                       "remote-video-desc", remote, "cpu-score",
                                                       cpu_score, NULL));
}
