/* KezSelfView: the user's own camera on the video stage. */
#include "kezselfview.h"

#include "kezgrabber.h"
#include "kezrendererinfo.h"
#include "kezselfview.priv.h"
#include "kezselfviewcameraformatselector.h"

// Shows the local camera through one preview branch held in the private data; the
// kez_preview_branch functions do the linking work. Init prepares the branch and finalize clears
// it. The branch holds its pipeline, the "parent" property, by weak reference, so the view does
// not keep the pipeline alive. Link builds a camera descriptor and renderer info from the
// pipeline's config and passes them to the branch together with the mutex that unlink also passes.
void kez_self_view_init_hook(KezSelfView *self)
{
  kez_preview_branch_init(&self->priv->branch);
}

void kez_self_view_finalize_hook(KezSelfView *self)
{
  kez_preview_branch_clear(&self->priv->branch);
}

void kez_self_view_custom_set_property(KezSelfView *self, guint prop_id, const GValue *value)
{
  if (prop_id == KEZ_SELF_VIEW_PROP_PARENT)
    g_weak_ref_set(&self->priv->branch.parent, g_value_get_object(value));
}

void kez_self_view_custom_get_property(KezSelfView *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_SELF_VIEW_PROP_PARENT)
    g_value_take_object(value, g_weak_ref_get(&self->priv->branch.parent));
}

KezSelfView *kez_self_view_new(KezMainPipeline *main_pipeline)
{
  return KEZ_SELF_VIEW(g_object_new(KEZ_TYPE_SELF_VIEW, "parent", main_pipeline, NULL));
}

gboolean kez_self_view_link(KezSelfView *self)
{
  g_return_val_if_fail(KEZ_IS_SELF_VIEW(self), TRUE);
  // The weak reference yields a strong one, or NULL once the pipeline is gone; then nothing is
  // linked, yet the result is still TRUE.
  KezMainPipeline *pipeline = KEZ_MAIN_PIPELINE(g_weak_ref_get(&self->priv->branch.parent));
  if (!pipeline)
    return TRUE;
  KezConfig *config = NULL;
  g_object_get(pipeline, "config", &config, NULL);
  gint cpu_score = 0;
  if (config) {
    g_object_get(config, "cpu-score", &cpu_score, NULL);
    g_object_unref(config);
  }
  g_object_unref(pipeline);
  // A missing config or a negative score becomes 0, since a plain cast would turn -1 into a huge
  // unsigned score.
  guint score = cpu_score > 0 ? (guint)cpu_score : 0;
  KezGrabberDescriptor *descriptor =
      kez_grabber_descriptor_new(KEZ_GRABBER_TYPE_CAMERA, NULL, score);
  KezSelfViewCameraFormatSelector *selector = kez_self_view_camera_format_selector_new(NULL, score);
  g_object_set(descriptor, "format-selector", selector, NULL);
  g_object_unref(selector);
  KezRendererInfo *info =
      kez_renderer_info_new("video", "preview", KEZ_MEDIA_SESSION_ORIGIN_LOCAL_PREVIEW,
                            KEZ_MEDIA_SESSION_SESSION_TYPE_MAIN, 0, -1);
  kez_preview_branch_link(&self->priv->branch, &self->priv->mutex, info, descriptor);
  return TRUE;
}

void kez_self_view_unlink(KezSelfView *self)
{
  g_return_if_fail(KEZ_IS_SELF_VIEW(self));
  kez_preview_branch_unlink(&self->priv->branch, &self->priv->mutex);
}
