// The conference manager's device events, passed on to the stage's device UI on the main thread.

#include "zuna-device-manager.h"

#include "zunaui-device-ui.h"
#include "zunaui-threads.h"

namespace
{

// Turns the status listener's seven device callbacks into calls on one device UI. Small generated
// functions give each callback an event code and pass it to device_event, which moves to the main
// thread if it has to and then picks the UI call. The UI comes in once, as a construct-only
// property, and the object holds it until dispose. Events rely on it being there, so construction
// asserts it.
enum { PROP_0, PROP_DEVICE_UI };

// The codes cross threads as a plain G_TYPE_INT, which is why device_event takes a gint and not
// this enum.
enum DeviceEvent {
  MICROPHONE_PLAY,
  MICROPHONE_NOT_FOUND,
  MICROPHONE_READ_ERROR,
  CAMERA_PLAY,
  CAMERA_NOT_FOUND,
  CAMERA_BUSY,
  CAMERA_READ_ERROR,
};

} // namespace

struct _ZunaDeviceManagerPrivate {
  ZunauiDeviceUi *ui; // one reference
};

G_DEFINE_TYPE_WITH_PRIVATE(ZunaDeviceManager, zuna_device_manager,
                           KEZ_TYPE_CONFERENCE_MANAGER_STATUS_LISTENER)

static void device_event(ZunaDeviceManager *self, gint event)
{
  // The conference manager may call from its own threads; the stage is the main thread's.
  if (!zunaui_threads_is_main_thread()) {
    // Queues this same function, so the second run finds itself on the main thread and goes on to
    // the switch. The type and value pairs must match the parameters of device_event in order, and
    // G_TYPE_INVALID ends the list.
    zunaui_threads_invoke_async(G_CALLBACK(device_event), ZUNA_TYPE_DEVICE_MANAGER, self,
                                G_TYPE_INT, event, G_TYPE_INVALID);
    return;
  }
  ZunauiDeviceUi *ui = self->priv->ui;
  g_assert(ui && "priv->ui");
  // What the device UI is told beside an error; the stage reads none of it.
  ZunauiDeviceDetails details = {-1, 0, 0};
  switch (event) {
  case MICROPHONE_PLAY:
    zunaui_device_ui_audio_grabber_restored(ui, 0);
    break;
  case MICROPHONE_NOT_FOUND:
    zunaui_device_ui_audio_grabber_not_found(ui);
    break;
  case MICROPHONE_READ_ERROR:
    zunaui_device_ui_audio_grabber_error(ui, &details);
    break;
  case CAMERA_PLAY:
    zunaui_device_ui_video_grabber_restored(ui, 0);
    break;
  case CAMERA_NOT_FOUND:
    zunaui_device_ui_video_grabber_not_found(ui);
    break;
  case CAMERA_BUSY:
    zunaui_device_ui_video_grabber_busy(ui, &details);
    break;
  case CAMERA_READ_ERROR:
    zunaui_device_ui_video_grabber_error(ui, &details);
    break;
  // An unknown code is dropped without a message.
  default:
    break;
  }
}

// Makes one function with the listener's slot signature per event, since the slots carry no event
// argument. For example, DEVICE_SLOT(on_camera_busy, CAMERA_BUSY) defines
// on_camera_busy(listener), which calls device_event with code 5.
#define DEVICE_SLOT(slot, event)                                                                   \
  static void slot(KezConferenceManagerStatusListener *listener)                                   \
  {                                                                                                \
    device_event(ZUNA_DEVICE_MANAGER(listener), event);                                            \
  }
DEVICE_SLOT(on_microphone_play, MICROPHONE_PLAY)
DEVICE_SLOT(on_microphone_not_found, MICROPHONE_NOT_FOUND)
DEVICE_SLOT(on_microphone_read_error, MICROPHONE_READ_ERROR)
DEVICE_SLOT(on_camera_play, CAMERA_PLAY)
DEVICE_SLOT(on_camera_not_found, CAMERA_NOT_FOUND)
DEVICE_SLOT(on_camera_busy, CAMERA_BUSY)
DEVICE_SLOT(on_camera_read_error, CAMERA_READ_ERROR)
#undef DEVICE_SLOT

static void zuna_device_manager_init(ZunaDeviceManager *self)
{
  // Instance init runs before construct properties are set, so set_property can already use priv.
  self->priv =
      static_cast<ZunaDeviceManagerPrivate *>(zuna_device_manager_get_instance_private(self));
}

static void zuna_device_manager_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  ZunaDeviceManagerPrivate *priv = ZUNA_DEVICE_MANAGER(object)->priv;
  switch (id) {
  case PROP_DEVICE_UI:
    // A second value would overwrite the pointer and leak the first reference. Private data starts
    // zeroed, so the first set passes.
    g_assert(priv->ui == NULL && "priv->ui == NULL");
    // Takes the reference that dispose gives back. A NULL value gets through here and is caught in
    // constructed.
    priv->ui = ZUNAUI_DEVICE_UI(g_value_dup_object(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_device_manager_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  switch (id) {
  case PROP_DEVICE_UI:
    g_value_set_object(value, ZUNA_DEVICE_MANAGER(object)->priv->ui);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_device_manager_constructed(GObject *object)
{
  G_OBJECT_CLASS(zuna_device_manager_parent_class)->constructed(object);
  // Construct properties are set by now, so a missing UI stops the program here and not at the
  // first device event.
  g_assert(ZUNA_DEVICE_MANAGER(object)->priv->ui != NULL && "self->priv->ui != NULL");
}

static void zuna_device_manager_dispose(GObject *object)
{
  // GObject may run dispose more than once; clearing the pointer makes a second run harmless.
  g_clear_object(&ZUNA_DEVICE_MANAGER(object)->priv->ui);
  G_OBJECT_CLASS(zuna_device_manager_parent_class)->dispose(object);
}

static void zuna_device_manager_class_init(ZunaDeviceManagerClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zuna_device_manager_set_property;
  object_class->get_property = zuna_device_manager_get_property;
  object_class->constructed = zuna_device_manager_constructed;
  object_class->dispose = zuna_device_manager_dispose;
  g_object_class_install_property(
      object_class, PROP_DEVICE_UI,
      g_param_spec_object(
          "device-ui", "Device UI", "Device ui to interface with.", ZUNAUI_TYPE_DEVICE_UI,
          GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  // The slots belong to the parent class, and filling them here is what connects the framework's
  // events to this type.
  KezConferenceManagerStatusListenerClass *listener_class =
      KEZ_CONFERENCE_MANAGER_STATUS_LISTENER_CLASS(klass);
  listener_class->on_microphone_play = on_microphone_play;
  listener_class->on_microphone_not_found = on_microphone_not_found;
  listener_class->on_microphone_read_error = on_microphone_read_error;
  listener_class->on_camera_play = on_camera_play;
  listener_class->on_camera_not_found = on_camera_not_found;
  listener_class->on_camera_busy = on_camera_busy;
  listener_class->on_camera_read_error = on_camera_read_error;
}

ZunaDeviceManager *zuna_device_manager_new(ZunauiDeviceUi *ui, KezDispatcher *dispatcher)
{
  // This class installs no "dispatcher" property; it is inherited from the listener type.
  return ZUNA_DEVICE_MANAGER(
      g_object_new(ZUNA_TYPE_DEVICE_MANAGER, "device-ui", ui, "dispatcher", dispatcher, NULL));
}
