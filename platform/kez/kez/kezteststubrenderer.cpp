/* KezTestRenderer: a fakesink in place of a window or a speaker. */
#include "kezteststubrenderer.h"

#include "kezassert.h"
#include "kezgstutil.h"
#include "kezmediadevice.h"
#include "kezpadwrapper.h"
#include "kezteststubrenderer.priv.h"

namespace
{

KezPadWrapper *renderer_add_play_and_get_sinkpad(KezRenderer *renderer,
                                                 KezElementWrapper *parent_wrapper)
{
  KezTestRendererPrivate *priv = KEZ_TEST_RENDERER(renderer)->priv;
  auto *bin = (GstElement *)kez_element_wrapper_get_element(parent_wrapper);
  KEZ_ASSERT(bin && GST_IS_BIN(bin));
  g_mutex_lock(&priv->mutex);
  gchar *name = g_strdup(priv->name);
  g_mutex_unlock(&priv->mutex);
  GstElement *sink = kez_element_factory_make("fakesink", name);
  g_free(name);
  KEZ_ASSERT(sink);
  gst_object_ref_sink(sink);
  g_object_set(sink, "sync", TRUE, "async", TRUE, NULL);
  lock_and_play_element(sink);
  gboolean added = gst_bin_add(GST_BIN(bin), sink);
  KEZ_ASSERT(added);

  g_mutex_lock(&priv->mutex);
  GstElement *old_bin = priv->bin, *old_sink = priv->fakesink;
  priv->bin = bin; // the wrapper's reference
  priv->fakesink = sink;
  g_mutex_unlock(&priv->mutex);
  // A renderer is added once; a second add replaces the first branch rather than leaking it.
  if (old_sink) {
    stop_element(old_sink);
    if (old_bin)
      gst_bin_remove(GST_BIN(old_bin), old_sink);
    gst_object_unref(old_sink);
  }
  if (old_bin)
    gst_object_unref(old_bin);
  return wrap_pad(gst_element_get_static_pad(sink, "sink"));
}

void renderer_stop(KezRenderer *renderer)
{
  KezTestRendererPrivate *priv = KEZ_TEST_RENDERER(renderer)->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *bin = priv->bin, *sink = priv->fakesink;
  priv->bin = NULL;
  priv->fakesink = NULL;
  g_mutex_unlock(&priv->mutex);
  if (sink) {
    stop_element(sink);
    if (bin)
      gst_bin_remove(GST_BIN(bin), sink);
    gst_object_unref(sink);
  }
  if (bin)
    gst_object_unref(bin);
}

KezRenderer *factory_create(KezRendererFactory *, KezRendererInfo *info)
{
  gchar *name = kez_renderer_info_make_name(info, "renderer");
  gint stream_id = 0;
  g_object_get(info, "stream-id", &stream_id, NULL);
  KezTestRenderer *renderer = kez_test_renderer_new(name, stream_id);
  g_free(name);
  return KEZ_RENDERER(renderer);
}

KezMediaDeviceList *factory_list_devices(KezRendererFactory *, const gchar *, const gchar *)
{
  return kez_media_device_list_new();
}

void factory_set_media_device(KezRendererFactory *, const gchar *, const gchar *, const gchar *) {}

} // namespace

void kez_test_renderer_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = renderer_add_play_and_get_sinkpad;
  iface->stop = renderer_stop;
}

KezTestRenderer *kez_test_renderer_new(const gchar *name, gint stream_id)
{
  return KEZ_TEST_RENDERER(
      g_object_new(KEZ_TYPE_TEST_RENDERER, "name", name, "stream-id", stream_id, NULL));
}

void kez_test_renderer_close(KezTestRenderer *self)
{
  g_return_if_fail(KEZ_IS_TEST_RENDERER(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean first = !self->priv->closed;
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
  if (first)
    renderer_stop(KEZ_RENDERER(self));
}

GString *kez_test_renderer_write_serialize(KezTestRenderer *, GString *buffer)
{
  return buffer;
}

void kez_test_renderer_factory_renderer_factory_iface_init(KezRendererFactoryInterface *iface)
{
  iface->create = factory_create;
  iface->list_devices = factory_list_devices;
  iface->set_media_device = factory_set_media_device;
}
