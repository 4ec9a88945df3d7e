/* KezDefaultAudioRenderer: the speaker branch of a received audio stream. */
#include "kezdefaultaudiorenderer.h"

#include "gstdevices.h"
#include "kezassert.h"
#include "kezbasegrabber.h"
#include "kezdefaultaudiorenderer.priv.h"
#include "kezgstutil.h"
#include "kezpadwrapper.h"

namespace
{

// Under the mutex: an empty name keeps the current speaker, as does an unknown one.
void apply_device_locked(KezDefaultAudioRendererPrivate *priv)
{
  // Without a sink the name just stays stored; add_play_and_get_sinkpad calls this again once it
  // has made one.
  if (!priv->sink || !priv->device_name || !*priv->device_name)
    return;
  kez_apply_device_name(priv->sink, gstdevices::kAudioSink, priv->device_name, TRUE);
}

void stop_locked(KezDefaultAudioRendererPrivate *priv)
{
  if (!priv->bin)
    return;
  // An element must be in the NULL state before its last reference goes, so the branch is shut
  // down first, then taken out of the parent, then released.
  change_element_state(priv->bin, GST_STATE_NULL, TRUE);
  if (priv->parent)
    gst_bin_remove(GST_BIN(priv->parent), priv->bin);
  gst_clear_object(&priv->parent);
  gst_clear_object(&priv->bin);
  // The sink is a borrowed pointer that lives only as long as the bin. Left set, it would make a
  // later set_device or list_devices touch a freed element.
  priv->sink = NULL;
}

// Builds converter, queue and speaker sink in one bin, starts it, adds it to the parent and
// returns the bin's sink pad for the caller to link. One branch exists at a time: the asserts
// require a stop before the next call.
KezPadWrapper *add_play_and_get_sinkpad(KezRenderer *renderer, KezElementWrapper *parent_wrapper)
{
  KezDefaultAudioRendererPrivate *priv = KEZ_DEFAULT_AUDIO_RENDERER(renderer)->priv;
  GstElement *parent = GST_ELEMENT(kez_element_wrapper_get_element(parent_wrapper));
  KEZ_ASSERT(parent);
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->bin == NULL);
  KEZ_ASSERT(priv->parent == NULL);
  GstElement *bin = gst_bin_new(priv->name);
  GstElement *audio_convert_recv = kez_element_factory_make("ruxaudioconvert", NULL);
  KEZ_ASSERT(audio_convert_recv);
  GstElement *audio_queue = kez_element_factory_make("queue", NULL);
  KEZ_ASSERT(audio_queue);
  GstElement *sink = kez_element_factory_make("duplexaudiosink", "audio-sink");
  KEZ_ASSERT(sink);
  g_object_set(sink, "async", TRUE, "sync", TRUE, NULL);
  // Set before the device is applied, because apply_device_locked works on this field. The speaker
  // is thus chosen before the branch starts.
  priv->sink = sink;
  apply_device_locked(priv);
  gst_bin_add_many(GST_BIN(bin), audio_convert_recv, audio_queue, sink, NULL);
  gboolean ret = gst_element_link_many(audio_convert_recv, audio_queue, sink, NULL);
  KEZ_ASSERT(ret);
  bin_make_ghost_pad_to_element(GST_BIN(bin), audio_convert_recv, "sink");
  // The bin deals with its sink's asynchronous state change by itself, so that a sink still
  // waiting for its first buffer does not hold up the parent's state.
  g_object_set(bin, "async-handling", TRUE, NULL);
  lock_and_play_element(bin);
  priv->parent = GST_ELEMENT(gst_object_ref(parent));
  // Sinking the floating reference makes this one the renderer's own, while the parent takes
  // another when the bin is added. That is why stop_locked can remove the bin from the parent and
  // still clear the field afterwards.
  priv->bin = GST_ELEMENT(gst_object_ref_sink(bin));
  KEZ_ASSERT(gst_bin_add(GST_BIN(parent), bin));
  // Fetched before the unlock, so that a stop from another thread cannot clear the bin first.
  GstPad *pad = gst_element_get_static_pad(bin, "sink");
  g_mutex_unlock(&priv->mutex);
  gst_object_unref(parent);
  return wrap_pad(pad);
}

// Harmless without a branch, since stop_locked returns when there is no bin; after it a new branch
// can be added.
void stop(KezRenderer *renderer)
{
  KezDefaultAudioRendererPrivate *priv = KEZ_DEFAULT_AUDIO_RENDERER(renderer)->priv;
  g_mutex_lock(&priv->mutex);
  stop_locked(priv);
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_default_audio_renderer_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = add_play_and_get_sinkpad;
  iface->stop = stop;
}

void kez_default_audio_renderer_finalize_hook(KezDefaultAudioRenderer *self)
{
  g_free(self->priv->device_name);
}

KezDefaultAudioRenderer *kez_default_audio_renderer_new(const gchar *name, gint stream_id)
{
  return KEZ_DEFAULT_AUDIO_RENDERER(
      g_object_new(KEZ_TYPE_DEFAULT_AUDIO_RENDERER, "name", name, "stream-id", stream_id, NULL));
}

// Stops the branch on the first call and remembers that, so later calls do nothing.
void kez_default_audio_renderer_close(KezDefaultAudioRenderer *self)
{
  g_return_if_fail(KEZ_IS_DEFAULT_AUDIO_RENDERER(self));
  g_mutex_lock(&self->priv->mutex);
  if (!self->priv->closed) {
    self->priv->closed = TRUE;
    stop_locked(self->priv);
  }
  g_mutex_unlock(&self->priv->mutex);
}

void kez_default_audio_renderer_set_device(KezDefaultAudioRenderer *self, const gchar *device_name)
{
  g_return_if_fail(KEZ_IS_DEFAULT_AUDIO_RENDERER(self));
  g_mutex_lock(&self->priv->mutex);
  g_free(self->priv->device_name);
  // NULL is stored as an empty name, which apply_device_locked takes as no choice. The name
  // outlives the branch and is applied again to the next one.
  self->priv->device_name = g_strdup(device_name ? device_name : "");
  apply_device_locked(self->priv);
  g_mutex_unlock(&self->priv->mutex);
}

KezMediaDeviceList *kez_default_audio_renderer_list_devices(KezDefaultAudioRenderer *self)
{
  g_return_val_if_fail(KEZ_IS_DEFAULT_AUDIO_RENDERER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  GstElement *sink = NULL;
  // Both paths end with one reference of our own: an added one on the playing sink, or the sunk
  // floating one of a temporary sink. The single unref below therefore fits both, and it frees the
  // temporary one.
  if (self->priv->sink) {
    sink = GST_ELEMENT(gst_object_ref(self->priv->sink));
  } else {
    // Made for the listing only.
    sink = kez_element_factory_make("duplexaudiosink", "audio-sink");
    if (sink)
      gst_object_ref_sink(sink);
  }
  KezMediaDeviceList *list = kez_list_devices_of_element(sink, gstdevices::kAudioSink);
  if (sink)
    gst_object_unref(sink);
  g_mutex_unlock(&self->priv->mutex);
  return list;
}
