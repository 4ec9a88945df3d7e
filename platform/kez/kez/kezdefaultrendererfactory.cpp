/* KezDefaultRendererFactory: the framework's renderer factory. */
#include "kezdefaultrendererfactory.h"

#include "kezdefaultaudiorenderer.h"
#include "kezdefaultrenderer.h"
#include "kezdefaultrendererfactory.priv.h"
#include "kezfeccrenderer.h"

namespace
{

KezRenderer *create(KezRendererFactory *factory, KezRendererInfo *info)
{
  KezDefaultRendererFactoryPrivate *priv = KEZ_DEFAULT_RENDERER_FACTORY(factory)->priv;
  gchar *name = kez_renderer_info_make_name(info, "renderer");
  gint stream_id = 0;
  g_object_get(info, "stream-id", &stream_id, NULL);
  KezRenderer *renderer = NULL;
  if (kez_renderer_info_is_media_type(info, "audio")) {
    KezDefaultAudioRenderer *audio = kez_default_audio_renderer_new(name, stream_id);
    // Under the mutex, so that a speaker chosen meanwhile reaches this renderer too.
    g_mutex_lock(&priv->mutex);
    kez_default_audio_renderer_set_device(audio, priv->default_audio_device);
    g_set_object(&priv->main_audio_renderer, KEZ_RENDERER(audio));
    g_mutex_unlock(&priv->mutex);
    renderer = KEZ_RENDERER(audio);
  } else if (kez_renderer_info_is_media_type(info, "application")) {
    renderer = KEZ_RENDERER(kez_fecc_renderer_new(name, info));
  } else {
    renderer = KEZ_RENDERER(kez_default_renderer_new(name, (guint)stream_id));
  }
  g_free(name);
  return renderer;
}

KezMediaDeviceList *list_devices(KezRendererFactory *factory, const gchar *media_type,
                                 const gchar *label)
{
  KezDefaultRendererFactoryPrivate *priv = KEZ_DEFAULT_RENDERER_FACTORY(factory)->priv;
  if (g_strcmp0(media_type, "audio") != 0)
    return kez_media_device_list_new();
  g_mutex_lock(&priv->mutex);
  if (!priv->main_audio_renderer) {
    gchar *name = g_strconcat("renderer_", media_type, "_", label ? label : "", NULL);
    priv->main_audio_renderer = KEZ_RENDERER(kez_default_audio_renderer_new(name, -1));
    g_free(name);
  }
  KezDefaultAudioRenderer *renderer =
      KEZ_DEFAULT_AUDIO_RENDERER(g_object_ref(priv->main_audio_renderer));
  g_mutex_unlock(&priv->mutex);
  KezMediaDeviceList *list = kez_default_audio_renderer_list_devices(renderer);
  g_object_unref(renderer);
  return list;
}

void set_media_device(KezRendererFactory *factory, const gchar *media_type, const gchar *,
                      const gchar *device_name)
{
  KezDefaultRendererFactoryPrivate *priv = KEZ_DEFAULT_RENDERER_FACTORY(factory)->priv;
  if (g_strcmp0(media_type, "audio") != 0)
    return;
  g_mutex_lock(&priv->mutex);
  g_free(priv->default_audio_device);
  priv->default_audio_device = g_strdup(device_name ? device_name : "");
  if (priv->main_audio_renderer && KEZ_IS_DEFAULT_AUDIO_RENDERER(priv->main_audio_renderer))
    kez_default_audio_renderer_set_device(KEZ_DEFAULT_AUDIO_RENDERER(priv->main_audio_renderer),
                                          priv->default_audio_device);
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_default_renderer_factory_renderer_factory_iface_init(KezRendererFactoryInterface *iface)
{
  iface->create = create;
  iface->list_devices = list_devices;
  iface->set_media_device = set_media_device;
}

KezDefaultRendererFactory *kez_default_renderer_factory_new(void)
{
  return KEZ_DEFAULT_RENDERER_FACTORY(g_object_new(KEZ_TYPE_DEFAULT_RENDERER_FACTORY, NULL));
}
