#include "duplexaudiodevice.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioio.h"

GST_DEBUG_CATEGORY_STATIC(duplex_audio_device_debug);
#define GST_CAT_DEFAULT duplex_audio_device_debug

#define DUPLEX_AUDIO_CAPS "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved"

// ---- device

struct _GstDuplexAudioDevice {
  GstDevice parent;
  gchar *element; // "duplexaudiosrc" or "duplexaudiosink"
  gchar *name;
};

G_DEFINE_TYPE(GstDuplexAudioDevice, gst_duplex_audio_device, GST_TYPE_DEVICE)

static GstElement *gst_duplex_audio_device_create_element(GstDevice *device, const gchar *name)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE(device);
  GstElement *e = gst_element_factory_make(self->element, name);
  if (e)
    g_object_set(e, "device-name", self->name, nullptr);
  return e;
}

static gboolean gst_duplex_audio_device_reconfigure_element(GstDevice *device, GstElement *element)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE(device);
  GstElementFactory *f = gst_element_get_factory(element);
  if (!f || strcmp(GST_OBJECT_NAME(f), self->element) != 0)
    return FALSE;
  g_object_set(element, "device-name", self->name, nullptr);
  return TRUE;
}

static void gst_duplex_audio_device_finalize(GObject *object)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE(object);
  g_free(self->element);
  g_free(self->name);
  G_OBJECT_CLASS(gst_duplex_audio_device_parent_class)->finalize(object);
}

static void gst_duplex_audio_device_class_init(GstDuplexAudioDeviceClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = gst_duplex_audio_device_finalize;
  GST_DEVICE_CLASS(klass)->create_element = gst_duplex_audio_device_create_element;
  GST_DEVICE_CLASS(klass)->reconfigure_element = gst_duplex_audio_device_reconfigure_element;
}

static void gst_duplex_audio_device_init(GstDuplexAudioDevice *) {}

static GstDevice *gst_duplex_audio_device_new(bool capture, const std::string &name,
                                              bool is_default)
{
  GstCaps *caps = gst_caps_from_string(DUPLEX_AUDIO_CAPS);
  GstStructure *props =
      gst_structure_new("duplexaudio-device", "device-name", G_TYPE_STRING, name.c_str(),
                        "is-default", G_TYPE_BOOLEAN, is_default ? TRUE : FALSE, nullptr);
  auto *d = (GstDuplexAudioDevice *)g_object_new(
      GST_TYPE_DUPLEX_AUDIO_DEVICE, "display-name", name.c_str(), "caps", caps, "device-class",
      capture ? "Audio/Source" : "Audio/Sink", "properties", props, nullptr);
  gst_caps_unref(caps);
  gst_structure_free(props);
  d->element = g_strdup(capture ? "duplexaudiosrc" : "duplexaudiosink");
  d->name = g_strdup(name.c_str());
  return GST_DEVICE(d);
}

// ---- provider

namespace
{
struct Entry {
  bool capture;
  std::string name;
  bool is_default;
};

struct Lister {
  bool capture;
  std::vector<Entry> *out;
};

void add_entry(const char *name, int is_default, void *user)
{
  auto *l = (Lister *)user;
  if (name)
    l->out->push_back({l->capture, name, is_default == 1});
}

std::vector<Entry> list_entries()
{
  std::vector<Entry> entries;
  Lister capture{true, &entries};
  audio_list_capture_devices(add_entry, &capture);
  Lister playout{false, &entries};
  audio_list_playout_devices(add_entry, &playout);
  return entries;
}
} // namespace

struct _GstDuplexAudioDeviceProvider {
  GstDeviceProvider parent;
  AudioDeviceWatch watch;
  std::thread *thread;
  std::mutex *mutex;
  std::condition_variable *cond;
  bool dirty;
  bool stopping;
};

G_DEFINE_TYPE(GstDuplexAudioDeviceProvider, gst_duplex_audio_device_provider,
              GST_TYPE_DEVICE_PROVIDER)

static GList *gst_duplex_audio_device_provider_probe(GstDeviceProvider *)
{
  GList *devices = nullptr;
  for (const Entry &e : list_entries())
    devices = g_list_append(devices, gst_duplex_audio_device_new(e.capture, e.name, e.is_default));
  return devices;
}

// Brings the provider's device list in line with what the back end lists now.
static void sync_devices(GstDuplexAudioDeviceProvider *self)
{
  std::vector<Entry> now = list_entries();
  GstDeviceProvider *provider = GST_DEVICE_PROVIDER(self);
  // The list itself, not gst_device_provider_get_devices(): that waits for a start or stop
  // in progress, and stop waits for this thread.
  GST_OBJECT_LOCK(provider);
  GList *current = g_list_copy_deep(
      provider->devices,
      [](gconstpointer d, gpointer) { return (gpointer)gst_object_ref((gpointer)d); }, nullptr);
  GST_OBJECT_UNLOCK(provider);
  for (GList *l = current; l; l = l->next) {
    auto *d = GST_DUPLEX_AUDIO_DEVICE(l->data);
    bool capture = strcmp(d->element, "duplexaudiosrc") == 0;
    bool kept = false;
    for (const Entry &e : now)
      kept |= e.capture == capture && e.name == d->name;
    if (!kept) {
      GST_INFO_OBJECT(self, "device gone: %s", d->name);
      gst_device_provider_device_remove(provider, GST_DEVICE(d));
    }
  }
  for (const Entry &e : now) {
    bool known = false;
    for (GList *l = current; l; l = l->next) {
      auto *d = GST_DUPLEX_AUDIO_DEVICE(l->data);
      known |= (strcmp(d->element, "duplexaudiosrc") == 0) == e.capture && e.name == d->name;
    }
    if (!known) {
      GST_INFO_OBJECT(self, "device added: %s", e.name.c_str());
      gst_device_provider_device_add(provider,
                                     gst_duplex_audio_device_new(e.capture, e.name, e.is_default));
    }
  }
  g_list_free_full(current, gst_object_unref);
}

static void on_devices_changed(void *user)
{
  auto *self = (GstDuplexAudioDeviceProvider *)user;
  std::lock_guard<std::mutex> lock(*self->mutex);
  self->dirty = true;
  self->cond->notify_all();
}

static gboolean gst_duplex_audio_device_provider_start(GstDeviceProvider *provider)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE_PROVIDER(provider);
  self->stopping = false;
  self->dirty = true;
  // The back end's events come on its own thread; listing runs on ours, so neither waits
  // for the other.
  self->thread = new std::thread([self] {
    std::unique_lock<std::mutex> lock(*self->mutex);
    while (!self->stopping) {
      self->cond->wait(lock, [self] { return self->stopping || self->dirty; });
      if (self->stopping)
        break;
      self->dirty = false;
      lock.unlock();
      sync_devices(self);
      lock.lock();
    }
  });
  self->watch = audio_watch_devices(on_devices_changed, self);
  if (!self->watch)
    GST_INFO_OBJECT(self, "the sound back end reports no hot-plug");
  return TRUE;
}

static void gst_duplex_audio_device_provider_stop(GstDeviceProvider *provider)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE_PROVIDER(provider);
  audio_unwatch_devices(self->watch);
  self->watch = nullptr;
  if (self->thread) {
    {
      std::lock_guard<std::mutex> lock(*self->mutex);
      self->stopping = true;
      self->cond->notify_all();
    }
    self->thread->join();
    delete self->thread;
    self->thread = nullptr;
  }
}

static void gst_duplex_audio_device_provider_finalize(GObject *object)
{
  auto *self = GST_DUPLEX_AUDIO_DEVICE_PROVIDER(object);
  delete self->mutex;
  delete self->cond;
  G_OBJECT_CLASS(gst_duplex_audio_device_provider_parent_class)->finalize(object);
}

static void gst_duplex_audio_device_provider_class_init(GstDuplexAudioDeviceProviderClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = gst_duplex_audio_device_provider_finalize;
  GstDeviceProviderClass *dc = GST_DEVICE_PROVIDER_CLASS(klass);
  dc->probe = gst_duplex_audio_device_provider_probe;
  dc->start = gst_duplex_audio_device_provider_start;
  dc->stop = gst_duplex_audio_device_provider_stop;
  gst_device_provider_class_set_static_metadata(
      dc, "Duplex Audio Device Provider", "Source/Sink/Audio",
      "Lists the sound devices of the audio engine and follows their hot-plug", "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(duplex_audio_device_debug, "duplexaudiodevice", 0,
                          "Duplex Audio Devices");
}

static void gst_duplex_audio_device_provider_init(GstDuplexAudioDeviceProvider *self)
{
  self->mutex = new std::mutex;
  self->cond = new std::condition_variable;
  self->thread = nullptr;
  self->watch = nullptr;
  // Calls record and play through the audio engine: a device monitor lists its devices, the
  // server's default first and each once, not the same devices again from GStreamer's own
  // sound providers, whose first device need not be the one the engine takes.
  for (const char *other : {"pulsedeviceprovider", "alsadeviceprovider"})
    gst_device_provider_hide_provider(GST_DEVICE_PROVIDER(self), other);
}

GST_DEVICE_PROVIDER_REGISTER_DEFINE(duplexaudiodeviceprovider, "duplexaudiodeviceprovider",
                                    GST_RANK_MARGINAL, GST_TYPE_DUPLEX_AUDIO_DEVICE_PROVIDER)
