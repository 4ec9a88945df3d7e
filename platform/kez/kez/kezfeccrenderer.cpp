/* KezFeccRenderer: the application sink of the incoming H.224 stream. */
#include "kezfeccrenderer.h"

#include <gst/app/gstappsink.h>

#include "kezassert.h"
#include "kezfeccrenderer.priv.h"
#include "kezgstutil.h"

namespace
{

// The streaming thread: the frame is posted to the service's own context.
GstFlowReturn new_buffer_cb(GstAppSink *sink, gpointer user_data)
{
  auto *self = KEZ_FECC_RENDERER(user_data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (!sample)
    return GST_FLOW_OK;
  g_mutex_lock(&self->priv->mutex);
  KezFecc *fecc = self->priv->fecc ? KEZ_FECC(g_object_ref(self->priv->fecc)) : NULL;
  g_mutex_unlock(&self->priv->mutex);
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  if (fecc && buffer)
    kez_fecc_post_buffer(fecc, buffer);
  g_clear_object(&fecc);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

KezPadWrapper *add_play_and_get_sinkpad(KezRenderer *renderer, KezElementWrapper *parent)
{
  KezFeccRenderer *self = KEZ_FECC_RENDERER(renderer);
  KezFeccRendererPrivate *priv = self->priv;
  KezFecc *fecc = NULL;
  if (priv->renderer_info) {
    GObject *o = NULL;
    g_object_get(priv->renderer_info, "fecc", &o, NULL);
    fecc = o ? KEZ_FECC(o) : NULL;
  }
  g_mutex_lock(&priv->mutex);
  if (fecc && !priv->fecc)
    priv->fecc = KEZ_FECC(g_object_ref(fecc));
  gboolean have_fecc = priv->fecc != NULL;
  g_mutex_unlock(&priv->mutex);
  g_clear_object(&fecc);
  if (!have_fecc) {
    // Nothing could use the frames: the stream is left unrendered.
    g_message("FECC renderer %s: its renderer info carries no camera control", priv->name);
    return NULL;
  }
  GstElement *appsink = gst_element_factory_make("appsink", NULL);
  KEZ_ASSERT(appsink);
  gst_object_ref_sink(appsink);
  GstCaps *caps = gst_caps_new_empty_simple("application/h224");
  g_object_set(appsink, "sync", FALSE, "async", FALSE, "caps", caps, NULL);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks = {};
  callbacks.new_sample = new_buffer_cb;
  // The sink holds the renderer while it may call back.
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, g_object_ref(self), g_object_unref);
  GstElement *bin = GST_ELEMENT(kez_element_wrapper_get_element(parent));
  KEZ_ASSERT(bin);
  gst_bin_add(GST_BIN(bin), appsink);
  lock_and_play_element(appsink);
  g_mutex_lock(&priv->mutex);
  if (priv->bin)
    gst_object_unref(priv->bin);
  priv->bin = bin;
  if (priv->appsink)
    gst_object_unref(priv->appsink);
  priv->appsink = appsink;
  g_mutex_unlock(&priv->mutex);
  return wrap_pad(gst_element_get_static_pad(appsink, "sink"));
}

void stop(KezRenderer *renderer)
{
  KezFeccRendererPrivate *priv = KEZ_FECC_RENDERER(renderer)->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *appsink = priv->appsink;
  GstElement *bin = priv->bin;
  priv->appsink = NULL;
  priv->bin = NULL;
  g_mutex_unlock(&priv->mutex);
  if (appsink) {
    stop_element(appsink);
    if (bin)
      gst_bin_remove(GST_BIN(bin), appsink);
    // Drops the callbacks' reference on the renderer.
    GstAppSinkCallbacks none = {};
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &none, NULL, NULL);
    gst_object_unref(appsink);
  }
  if (bin)
    gst_object_unref(bin);
}

} // namespace

KezFeccRenderer *kez_fecc_renderer_new(const gchar *name, KezRendererInfo *renderer_info)
{
  return KEZ_FECC_RENDERER(
      g_object_new(KEZ_TYPE_FECC_RENDERER, "name", name, "renderer-info", renderer_info, NULL));
}

void kez_fecc_renderer_finalize_hook(KezFeccRenderer *self)
{
  if (self->priv->appsink)
    gst_object_unref(self->priv->appsink);
  if (self->priv->bin)
    gst_object_unref(self->priv->bin);
}

void kez_fecc_renderer_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = add_play_and_get_sinkpad;
  iface->stop = stop;
}
