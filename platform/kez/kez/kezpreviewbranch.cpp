/* The branch the self view and the presentation preview share. */
#include "kezpreviewbranch.h"

#include "kezassert.h"
#include "kezgstutil.h"

void kez_preview_branch_init(KezPreviewBranch *branch)
{
  g_weak_ref_init(&branch->parent, NULL);
  branch->unlinked = FALSE;
  branch->renderer_pad = NULL;
  branch->queue = NULL;
  branch->grabber_pad = NULL;
}

void kez_preview_branch_clear(KezPreviewBranch *branch)
{
  g_weak_ref_clear(&branch->parent);
  gst_clear_object(&branch->renderer_pad);
  gst_clear_object(&branch->grabber_pad);
  gst_clear_object(&branch->queue);
}

namespace
{

GstElement *make_queue()
{
  GstElement *queue = kez_element_factory_make("queue", NULL);
  KEZ_ASSERT(queue);
  // 2: downstream; a renderer that stalls loses the oldest frames, never the grabber's time.
  g_object_set(queue, "leaky", 2, "max-size-buffers", 3, "max-size-bytes", 0, "max-size-time",
               (guint64)0, NULL);
  return GST_ELEMENT(gst_object_ref_sink(queue));
}

} // namespace

void kez_preview_branch_link(KezPreviewBranch *branch, GMutex *mutex, KezRendererInfo *info,
                             KezGrabberDescriptor *descriptor)
{
  KezMainPipeline *pipeline = KEZ_MAIN_PIPELINE(g_weak_ref_get(&branch->parent));
  g_mutex_lock(mutex);
  bool wanted = pipeline && !branch->renderer_pad && !branch->unlinked;
  g_mutex_unlock(mutex);
  GstPad *renderer_pad = wanted ? kez_main_pipeline_acquire_renderer_pad(pipeline, info) : NULL;
  g_object_unref(info);

  g_mutex_lock(mutex);
  if (renderer_pad && (branch->renderer_pad || branch->unlinked)) {
    // Another link got there first, or an unlink came in between.
    g_mutex_unlock(mutex);
    kez_main_pipeline_release_renderer_pad(pipeline, renderer_pad);
    gst_object_unref(renderer_pad);
    renderer_pad = NULL;
    g_mutex_lock(mutex);
  }
  if (renderer_pad) {
    if (!branch->queue) {
      branch->queue = make_queue();
      KEZ_ASSERT(branch->queue);
      kez_main_pipeline_add_element(pipeline, branch->queue);
    }
    GstPad *src = gst_element_get_static_pad(branch->queue, "src");
    GstPad *sink = gst_element_get_static_pad(branch->queue, "sink");
    lock_and_play_element(branch->queue);
    branch->renderer_pad = renderer_pad;
    gst_pad_link_full(src, renderer_pad, GST_PAD_LINK_CHECK_NOTHING);
    // The renderer is in place before the grabber delivers its first buffer.
    branch->grabber_pad = kez_main_pipeline_acquire_grabber_pad(pipeline, descriptor, sink);
    if (!branch->grabber_pad)
      g_message("the preview has no source: it stays empty");
    gst_object_unref(src);
    gst_object_unref(sink);
  }
  g_mutex_unlock(mutex);
  g_object_unref(descriptor);
  if (pipeline)
    g_object_unref(pipeline);
}

void kez_preview_branch_unlink(KezPreviewBranch *branch, GMutex *mutex)
{
  g_mutex_lock(mutex);
  if (branch->unlinked) {
    g_mutex_unlock(mutex);
    return;
  }
  branch->unlinked = TRUE;
  GstPad *grabber_pad = branch->grabber_pad;
  branch->grabber_pad = NULL;
  GstPad *renderer_pad = branch->renderer_pad;
  branch->renderer_pad = NULL;
  GstElement *queue = branch->queue ? GST_ELEMENT(gst_object_ref(branch->queue)) : NULL;
  GstPad *src = queue ? gst_element_get_static_pad(queue, "src") : NULL;
  GstPad *sink = queue ? gst_element_get_static_pad(queue, "sink") : NULL;
  g_mutex_unlock(mutex);

  KezMainPipeline *pipeline = KEZ_MAIN_PIPELINE(g_weak_ref_get(&branch->parent));
  if (grabber_pad) {
    if (pipeline)
      kez_main_pipeline_release_grabber_pad(pipeline, grabber_pad, sink);
    gst_object_unref(grabber_pad);
  }
  if (queue) {
    if (renderer_pad)
      gst_pad_unlink(src, renderer_pad);
    stop_element(queue);
    if (pipeline)
      kez_main_pipeline_remove_element(pipeline, queue);
  }
  if (renderer_pad) {
    if (pipeline)
      kez_main_pipeline_release_renderer_pad(pipeline, renderer_pad);
    gst_object_unref(renderer_pad);
  }
  if (pipeline)
    g_object_unref(pipeline);

  g_mutex_lock(mutex);
  if (src)
    gst_object_unref(src);
  if (sink)
    gst_object_unref(sink);
  if (queue)
    gst_object_unref(queue);
  g_mutex_unlock(mutex);
}
