/* KezPresentationPreview: the window about to be shared, on the video stage. */
#include "kezpresentationpreview.h"

#include "kezgrabber.h"
#include "kezrendererinfo.h"
#include "kezpresentationpreview.priv.h"

void kez_presentation_preview_init_hook(KezPresentationPreview *self)
{
  kez_preview_branch_init(&self->priv->branch);
}

void kez_presentation_preview_finalize_hook(KezPresentationPreview *self)
{
  kez_preview_branch_clear(&self->priv->branch);
}

void kez_presentation_preview_custom_set_property(KezPresentationPreview *self, guint prop_id,
                                                  const GValue *value)
{
  if (prop_id == KEZ_PRESENTATION_PREVIEW_PROP_PARENT)
    g_weak_ref_set(&self->priv->branch.parent, g_value_get_object(value));
}

void kez_presentation_preview_custom_get_property(KezPresentationPreview *self, guint prop_id,
                                                  GValue *value)
{
  if (prop_id == KEZ_PRESENTATION_PREVIEW_PROP_PARENT)
    g_value_take_object(value, g_weak_ref_get(&self->priv->branch.parent));
}

KezPresentationPreview *kez_presentation_preview_new(KezMainPipeline *main_pipeline)
{
  return KEZ_PRESENTATION_PREVIEW(
      g_object_new(KEZ_TYPE_PRESENTATION_PREVIEW, "parent", main_pipeline, NULL));
}

gboolean kez_presentation_preview_link(KezPresentationPreview *self)
{
  g_return_val_if_fail(KEZ_IS_PRESENTATION_PREVIEW(self), TRUE);
  // No selector: the window source keeps the format it negotiates.
  KezGrabberDescriptor *descriptor =
      kez_grabber_descriptor_new(KEZ_GRABBER_TYPE_DESKTOP_WINDOW, NULL, 0);
  KezRendererInfo *info =
      kez_renderer_info_new("video", "presentation_preview", KEZ_MEDIA_SESSION_ORIGIN_LOCAL_PREVIEW,
                            KEZ_MEDIA_SESSION_SESSION_TYPE_PRESENTATION, 0, -1);
  kez_preview_branch_link(&self->priv->branch, &self->priv->mutex, info, descriptor);
  return TRUE;
}

void kez_presentation_preview_unlink(KezPresentationPreview *self)
{
  g_return_if_fail(KEZ_IS_PRESENTATION_PREVIEW(self));
  kez_preview_branch_unlink(&self->priv->branch, &self->priv->mutex);
}
