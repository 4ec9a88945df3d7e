/* KezPresentationVideoParamsFilter: picks the presentation's capture format from a fixed list of
 * candidates by bitrate, processor score and the codec's parameters. */
#include "kezpresentationvideoparamsfilter.h"

#include "kezparamsfilter.priv.h"
#include "kezpresentationvideoparamsfilter.priv.h"

namespace
{

const gint kSizes[][2] = {{1280, 800}, {1280, 720}, {1024, 768}, {1024, 576},
                          {704, 576},  {720, 480},  {640, 480},  {512, 288},
                          {352, 288},  {352, 240},  {176, 144},  {128, 96}};
const gint kDivisors[] = {1, 2, 3, 4, 5, 6, 10, 15};

// 704 × 576: the largest picture a slower processor gets.
constexpr gint kSlowProcessorPixels = 405504;

bool within_processor_limit(KezFormatSpec *spec, gint score)
{
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  g_object_get(spec, "width", &width, "height", &height, "fps-n", &fps_n, "fps-d", &fps_d, NULL);
  gint max_fps = score >= 90 ? 5 : score >= 60 ? 3 : 2;
  if (fps_d <= 0 || (gint64)fps_n > (gint64)max_fps * fps_d)
    return false;
  return score >= 90 || (gint64)width * height <= kSlowProcessorPixels;
}

gboolean choose(KezPresentationVideoParamsFilter *self, KezVideoParams *params, gint score)
{
  KezParamsFilter *filter = KEZ_PARAMS_FILTER(self);
  KezFormatSpecList *candidates = self->priv->format_candidates;
  gint n = candidates ? kez_format_spec_list_size(candidates) : 0;
  KezFormatSpec *chosen = NULL;
  for (gint i = 0; i < n && !chosen; i++) {
    KezFormatSpec *candidate = kez_format_spec_list_get_at(candidates, i);
    if (kez_params_filter_is_format_acceptable_for_current_bitrate(filter, candidate) &&
        within_processor_limit(candidate, score) &&
        (!params || kez_video_params_can_do_format(params, candidate)))
      chosen = candidate;
    else
      g_object_unref(candidate);
  }
  if (!chosen)
    return FALSE;
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  g_object_get(chosen, "width", &width, "height", &height, "fps-n", &fps_n, "fps-d", &fps_d, NULL);
  g_object_set(self, "format-spec", chosen, "format", "video/x-raw-rgb", NULL);
  g_object_unref(chosen);
  g_debug("%s: Candidate format of %d x %d (at framerate %d/%d) chosen.", "apply_candidate", width,
          height, fps_n, fps_d);
  return kez_params_filter_is_current_resolution_acceptable_for_bitrate(filter);
}

gboolean presentation_apply_restrictions(KezParamsFilter *filter, KezCapsWrapper *, gint score,
                                         KezVideoParams *params)
{
  kez_params_filter_restrict_bitrate(filter, params);
  return choose(KEZ_PRESENTATION_VIDEO_PARAMS_FILTER(filter), params, score);
}

gboolean presentation_apply_caps(KezParamsFilter *filter, KezCapsWrapper *)
{
  return choose(KEZ_PRESENTATION_VIDEO_PARAMS_FILTER(filter), NULL, 100);
}

gboolean presentation_apply_cpu_score(KezParamsFilter *, gint, KezCapsWrapper *)
{
  return TRUE;
}

gboolean presentation_apply_params(KezParamsFilter *, KezVideoParams *, KezCapsWrapper *)
{
  return TRUE;
}

} // namespace

void kez_presentation_video_params_filter_class_init_hook(
    KezPresentationVideoParamsFilterClass *klass)
{
  KezParamsFilterClass *base = KEZ_PARAMS_FILTER_CLASS(klass);
  base->apply_restrictions = presentation_apply_restrictions;
  base->apply_caps = presentation_apply_caps;
  base->apply_cpu_score = presentation_apply_cpu_score;
  base->apply_params = presentation_apply_params;
}

void kez_presentation_video_params_filter_init_hook(KezPresentationVideoParamsFilter *self)
{
  KezFormatSpecList *candidates = kez_format_spec_list_new();
  for (const auto &size : kSizes)
    for (gint divisor : kDivisors) {
      KezFormatSpec *spec = kez_format_spec_new(size[0], size[1], 30, divisor, "");
      kez_format_spec_list_append(candidates, spec);
      g_object_unref(spec);
    }
  self->priv->format_candidates = candidates;
}
