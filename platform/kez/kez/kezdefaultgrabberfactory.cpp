/* KezDefaultGrabberFactory: the framework's grabber factory. */
#include "kezdefaultgrabberfactory.h"

#include "kezdefaultaudiograbber.h"
#include "kezdefaultgrabber.h"
#include "kezdefaultgrabberfactory.priv.h"
#include "kezfeccgrabber.h"

namespace
{

// Under the mutex: the cached grabber of @type, made when missing (NULL for other types).
KezGrabber *cached_locked(KezDefaultGrabberFactoryPrivate *priv, gint type)
{
  // The factory keeps the reference that the constructor returns, and the caller merely borrows
  // the pointer. Whoever uses it beyond the mutex must take a reference first, as create and
  // list_devices do.
  switch (type) {
  case KEZ_GRABBER_TYPE_MICROPHONE:
    if (!priv->main_audio_grabber)
      priv->main_audio_grabber = KEZ_GRABBER(kez_default_audio_grabber_new(
          KEZ_GRABBER_TYPE_MICROPHONE, "grabber_audio_main", priv->use_devices));
    return priv->main_audio_grabber;
  case KEZ_GRABBER_TYPE_CAMERA:
    if (!priv->main_video_grabber)
      priv->main_video_grabber = KEZ_GRABBER(
          kez_default_grabber_new(KEZ_GRABBER_TYPE_CAMERA, "camera", priv->use_devices));
    return priv->main_video_grabber;
  case KEZ_GRABBER_TYPE_DESKTOP_WINDOW:
    if (!priv->presentation_video_grabber)
      priv->presentation_video_grabber = KEZ_GRABBER(kez_default_grabber_new(
          KEZ_GRABBER_TYPE_DESKTOP_WINDOW, "desktop_window", priv->use_devices));
    return priv->presentation_video_grabber;
  default:
    return NULL;
  }
}

// Microphone, camera and window grabbers are shared: asking twice for a camera gives the same
// object with one more reference. The caller owns the reference it gets, and NULL means an unknown
// type or no chosen window.
KezGrabber *create(KezGrabberFactory *factory, gint type)
{
  KezDefaultGrabberFactoryPrivate *priv = KEZ_DEFAULT_GRABBER_FACTORY(factory)->priv;
  // This kind is made new on every call and not cached, so no lock is needed and the caller gets
  // the sole reference held here.
  if (type == KEZ_GRABBER_TYPE_FECC)
    return KEZ_GRABBER(kez_fecc_grabber_new(KEZ_GRABBER_TYPE_FECC, "fecc", priv->use_devices));
  KezGrabber *grabber = NULL;
  g_mutex_lock(&priv->mutex);
  // Checked before cached_locked, so that no window grabber is made, or handed out again, while
  // there is no window to show.
  if (type == KEZ_GRABBER_TYPE_DESKTOP_WINDOW && priv->grab_window_id == 0) {
    g_warning("no window is chosen for sharing: no presentation source");
  } else if ((grabber = cached_locked(priv, type))) {
    g_object_ref(grabber);
    // The stored choice is applied on each call, so a device picked before the grabber existed
    // takes effect now. The last branch is reached by the window type alone, as cached_locked
    // gives NULL for other types.
    if (type == KEZ_GRABBER_TYPE_MICROPHONE)
      kez_base_grabber_set_device(KEZ_BASE_GRABBER(grabber), priv->default_audio_device);
    else if (type == KEZ_GRABBER_TYPE_CAMERA)
      kez_base_grabber_set_device(KEZ_BASE_GRABBER(grabber), priv->default_video_device);
    else
      g_object_set(grabber, "grab-window-id", priv->grab_window_id, NULL);
  }
  g_mutex_unlock(&priv->mutex);
  return grabber;
}

KezMediaDeviceList *list_devices(KezGrabberFactory *factory, gint type)
{
  KezDefaultGrabberFactoryPrivate *priv = KEZ_DEFAULT_GRABBER_FACTORY(factory)->priv;
  // Windows are not listed as devices, so the answer is an empty list, while an unsupported type
  // gets NULL. A caller can tell the two apart.
  if (type == KEZ_GRABBER_TYPE_DESKTOP_WINDOW)
    return kez_media_device_list_new();
  if (type != KEZ_GRABBER_TYPE_MICROPHONE && type != KEZ_GRABBER_TYPE_CAMERA)
    return NULL;
  g_mutex_lock(&priv->mutex);
  // The type check above rules out a NULL from cached_locked. Listing makes the grabber if it is
  // missing, and it then stays cached for create.
  KezGrabber *grabber = KEZ_GRABBER(g_object_ref(cached_locked(priv, type)));
  // Released before the listing, so a slow device query does not block the factory's other calls;
  // the reference taken above keeps the grabber alive meanwhile.
  g_mutex_unlock(&priv->mutex);
  KezMediaDeviceList *list = kez_base_grabber_list_devices(KEZ_BASE_GRABBER(grabber));
  g_object_unref(grabber);
  return list;
}

// Remembers the name and passes it on at once if the grabber exists; otherwise create applies it
// later. Types other than microphone and camera change nothing.
void set_media_device(KezGrabberFactory *factory, gint type, const gchar *device_name)
{
  KezDefaultGrabberFactoryPrivate *priv = KEZ_DEFAULT_GRABBER_FACTORY(factory)->priv;
  g_mutex_lock(&priv->mutex);
  if (type == KEZ_GRABBER_TYPE_MICROPHONE) {
    g_free(priv->default_audio_device);
    // NULL is stored as an empty name, so the grabber is given a string and not NULL.
    priv->default_audio_device = g_strdup(device_name ? device_name : "");
    if (priv->main_audio_grabber)
      kez_base_grabber_set_device(KEZ_BASE_GRABBER(priv->main_audio_grabber),
                                  priv->default_audio_device);
  } else if (type == KEZ_GRABBER_TYPE_CAMERA) {
    g_free(priv->default_video_device);
    priv->default_video_device = g_strdup(device_name ? device_name : "");
    if (priv->main_video_grabber)
      kez_base_grabber_set_device(KEZ_BASE_GRABBER(priv->main_video_grabber),
                                  priv->default_video_device);
  }
  g_mutex_unlock(&priv->mutex);
}

} // namespace

void kez_default_grabber_factory_grabber_factory_iface_init(KezGrabberFactoryInterface *iface)
{
  // Connects the interface's three calls to the functions above, through which callers reach them
  // without knowing this class.
  iface->create = create;
  iface->list_devices = list_devices;
  iface->set_media_device = set_media_device;
}

KezDefaultGrabberFactory *kez_default_grabber_factory_new(void)
{
  return KEZ_DEFAULT_GRABBER_FACTORY(g_object_new(KEZ_TYPE_DEFAULT_GRABBER_FACTORY, NULL));
}
