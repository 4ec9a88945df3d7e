/* KezParamsFilter: the base of the capture-format filters, with the bitrate test they share. */
#include "kezparamsfilter.h"

#include "kezassert.h"
#include "kezparamsfilter.priv.h"

namespace
{

// Below this many bits per pixel a picture is not worth sending.
constexpr double kMinBitsPerPixel = 0.041;

gboolean base_apply_restrictions(KezParamsFilter *, KezCapsWrapper *, gint, KezVideoParams *)
{
  return FALSE;
}

gboolean base_apply_caps(KezParamsFilter *, KezCapsWrapper *)
{
  return FALSE;
}

gboolean base_apply_cpu_score(KezParamsFilter *, gint, KezCapsWrapper *)
{
  return FALSE;
}

gboolean base_apply_params(KezParamsFilter *, KezVideoParams *, KezCapsWrapper *)
{
  return TRUE;
}

} // namespace

void kez_params_filter_class_init_hook(KezParamsFilterClass *klass)
{
  klass->apply_restrictions = base_apply_restrictions;
  klass->apply_caps = base_apply_caps;
  klass->apply_cpu_score = base_apply_cpu_score;
  klass->apply_params = base_apply_params;
}

void kez_params_filter_init_hook(KezParamsFilter *self)
{
  self->priv->format_spec = kez_format_spec_new(0, 0, 0, 0, "generic");
}

void kez_params_filter_initialize(KezParamsFilter *self, gint kbps, KezFormatSpec *spec)
{
  g_return_if_fail(KEZ_IS_PARAMS_FILTER(self));
  KezParamsFilterPrivate *priv = self->priv;
  priv->initial_bitrate = kbps;
  priv->restricted_bitrate = kbps;
  if (spec) {
    g_object_ref(spec);
    g_clear_object(&priv->format_spec);
    priv->format_spec = spec;
  }
}

void kez_params_filter_restrict_bitrate(KezParamsFilter *self, KezVideoParams *params)
{
  g_return_if_fail(KEZ_IS_PARAMS_FILTER(self));
  KezParamsFilterPrivate *priv = self->priv;
  priv->restricted_bitrate = params
                                 ? kez_video_params_restrict_bitrate(params, priv->initial_bitrate)
                                 : priv->initial_bitrate;
}

gboolean kez_params_filter_compare(KezParamsFilter *a, KezParamsFilter *b)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(a) && KEZ_IS_PARAMS_FILTER(b), FALSE);
  KEZ_ASSERT(a->priv->format_spec && b->priv->format_spec);
  return kez_format_spec_compare(a->priv->format_spec, b->priv->format_spec) &&
         a->priv->initial_bitrate == b->priv->initial_bitrate;
}

gboolean kez_params_filter_is_format_acceptable_for_current_bitrate(KezParamsFilter *self,
                                                                    KezFormatSpec *spec)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(self), FALSE);
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(spec), FALSE);
  gfloat bits = (gfloat)self->priv->restricted_bitrate * 1000.0f;
  gfloat bits_per_pixel = bits / (gfloat)kez_format_spec_pixels_per_second(spec);
  return bits_per_pixel >= kMinBitsPerPixel;
}

gboolean kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(KezParamsFilter *self,
                                                                       KezFormatSpec *spec,
                                                                       gboolean wide)
{
  return kez_params_filter_is_format_acceptable_for_current_bitrate(self, spec) &&
         (!wide || kez_format_spec_is_wide_aspect(spec));
}

gboolean kez_params_filter_is_current_resolution_acceptable_for_bitrate(KezParamsFilter *self)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(self), FALSE);
  KEZ_ASSERT(self->priv->format_spec);
  return kez_params_filter_is_format_acceptable_for_current_bitrate(self, self->priv->format_spec);
}

gboolean
kez_params_filter_is_current_resolution_acceptable_for_bitrate_and_aspect(KezParamsFilter *self,
                                                                          gboolean wide)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(self), FALSE);
  KEZ_ASSERT(self->priv->format_spec);
  return kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(
      self, self->priv->format_spec, wide);
}

gint kez_params_filter_current_pixels_per_second(KezParamsFilter *self)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(self), 0);
  KEZ_ASSERT(self->priv->format_spec);
  return kez_format_spec_pixels_per_second(self->priv->format_spec);
}

gboolean kez_params_filter_has_resolution_and_framerate(KezParamsFilter *self)
{
  g_return_val_if_fail(KEZ_IS_PARAMS_FILTER(self), FALSE);
  KezParamsFilterPrivate *priv = self->priv;
  KEZ_ASSERT(priv->format_spec);
  return kez_format_spec_has_resolution_and_framerate(priv->format_spec);
}
