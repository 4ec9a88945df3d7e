/* KezDefaultRenderer: a video window for a received or preview stream. */
#include "kezdefaultrenderer.h"

#include "kezassert.h"
#include "kezdefaultrenderer.priv.h"
#include "kezgstutil.h"
#include "kezpadwrapper.h"

namespace
{

KezPadWrapper *add_play_and_get_sinkpad(KezRenderer *renderer, KezElementWrapper *parent_wrapper)
{
  KezDefaultRendererPrivate *priv = KEZ_DEFAULT_RENDERER(renderer)->priv;
  GstElement *parent = GST_ELEMENT(kez_element_wrapper_get_element(parent_wrapper));
  KEZ_ASSERT(parent);
  priv->parent = parent; // the wrapper's reference
  KEZ_ASSERT(priv->bin == NULL);
  priv->bin = gst_bin_new(priv->name);
  KEZ_ASSERT(priv->bin);
  gst_object_ref_sink(priv->bin);
  GstElement *convert = kez_element_factory_make("ruxcolorspaceconvert", NULL);
  KEZ_ASSERT(convert);
  addlink_element_to_bin(GST_BIN(priv->bin), convert);
  GstElement *queue = kez_element_factory_make("queue", NULL);
  KEZ_ASSERT(queue);
  // 1: upstream; while two frames wait, new ones are dropped.
  g_object_set(queue, "leaky", 1, "max-size-buffers", 2, "max-size-bytes", 0, "max-size-time",
               (guint64)0, NULL);
  addlink_element_to_bin(GST_BIN(priv->bin), queue);
  GstElement *display_sink = kez_element_factory_make("directdrawsink", "video-sink");
  KEZ_ASSERT(display_sink);
  g_object_set(display_sink, "async", TRUE, "sync", TRUE, "max-lateness", (gint64)-1, NULL);
  addlink_element_to_bin(GST_BIN(priv->bin), display_sink);
  bin_make_ghost_pad_to_element(GST_BIN(priv->bin), convert, "sink");
  g_object_set(priv->bin, "async-handling", TRUE, NULL);
  lock_and_play_element(priv->bin);
  gboolean result = gst_bin_add(GST_BIN(parent), priv->bin);
  KEZ_ASSERT(result);
  return wrap_pad(gst_element_get_static_pad(priv->bin, "sink"));
}

void stop(KezRenderer *renderer)
{
  KezDefaultRendererPrivate *priv = KEZ_DEFAULT_RENDERER(renderer)->priv;
  if (!priv->bin)
    return;
  change_element_state(priv->bin, GST_STATE_NULL, TRUE);
  if (priv->parent)
    gst_bin_remove(GST_BIN(priv->parent), priv->bin);
  gst_clear_object(&priv->bin);
  gst_clear_object(&priv->parent);
}

} // namespace

void kez_default_renderer_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = add_play_and_get_sinkpad;
  iface->stop = stop;
}

KezDefaultRenderer *kez_default_renderer_new(const gchar *name, guint stream_id)
{
  return KEZ_DEFAULT_RENDERER(
      g_object_new(KEZ_TYPE_DEFAULT_RENDERER, "name", name, "stream-id", stream_id, NULL));
}

void kez_default_renderer_close(KezDefaultRenderer *self)
{
  g_return_if_fail(KEZ_IS_DEFAULT_RENDERER(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean first = !self->priv->closed;
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
  if (first)
    stop(KEZ_RENDERER(self));
}
