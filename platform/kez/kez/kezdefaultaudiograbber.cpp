/* KezDefaultAudioGrabber: the microphone. */
#include "kezdefaultaudiograbber.h"

#include "kezassert.h"
#include "kezbasegrabber.priv.h"
#include "kezdefaultaudiograbber.priv.h"
#include "kezgstutil.h"

namespace
{

// 48 kHz mono float in 10 ms blocks, as the duplex source delivers.
GstElement *make_test_source(KezBaseGrabberPrivate *base)
{
  GstElement *bin = gst_bin_new("audio-src");
  GstElement *audiotestsrc = kez_element_factory_make("audiotestsrc", NULL);
  KEZ_ASSERT(audiotestsrc);
  // 480 samples at 48000 per second last 10 ms, so this number and the rate in the caps below must
  // change together. A live source produces at the pace of the clock, as a real microphone does.
  g_object_set(audiotestsrc, "is-live", TRUE, "samplesperbuffer", 480, NULL);
  GstElement *capsfilter = kez_element_factory_make("capsfilter", NULL);
  KEZ_ASSERT(capsfilter);
  GstCaps *caps =
      gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=1");
  // The filter's property holds its own reference to the caps, so the local one is dropped.
  g_object_set(capsfilter, "caps", caps, NULL);
  gst_caps_unref(caps);
  addlink_element_to_bin(GST_BIN(bin), audiotestsrc);
  addlink_element_to_bin(GST_BIN(bin), capsfilter);
  bin_make_ghost_pad_to_element(GST_BIN(bin), capsfilter, "src");
  // The test bin takes over the clock its future parent uses, if there is one, so both run on the
  // same time. The getter returns a reference, which is released once the clock is set.
  if (base->parent) {
    GstClock *clock = gst_element_get_clock(base->parent);
    if (clock) {
      gst_element_set_clock(bin, clock);
      gst_object_unref(clock);
    }
  }
  return bin;
}

KezElementWrapper *create_source_element(KezBaseGrabber *grabber)
{
  KezBaseGrabberPrivate *base = grabber->priv;
  GstElement *source_element = NULL;
  if (base->use_devices) {
    // Named so that its bus errors reach the conference manager as microphone events.
    source_element = kez_element_factory_make("duplexaudiosrc", "microphone_src");
    KEZ_ASSERT(source_element);
  } else {
    source_element = make_test_source(base);
  }
  // A new element has a floating reference, which the first bin to add it would claim. Sinking it
  // first gives the wrapper a real one.
  return wrap_element(GST_ELEMENT(gst_object_ref_sink(source_element)));
}

// Under the grabber's mutex.
KezElementWrapper *fill_device_bin(KezBaseGrabber *grabber)
{
  KezBaseGrabberPrivate *base_priv = grabber->priv;
  KEZ_ASSERT(base_priv->bin != NULL);
  GstBin *bin = GST_BIN(base_priv->bin);
  KezElementWrapper *made = kez_base_grabber_create_source_element(grabber);
  // The wrapper goes away on the next line while the source is still needed, so the reference
  // obtained here has to carry it until the unref after the bin has taken its own.
  GstElement *src = GST_ELEMENT(kez_element_wrapper_get_element(made));
  g_object_unref(made);
  gst_clear_object(&base_priv->src); // a new device gets a new source
  kez_base_grabber_set_source_element(grabber, src);
  // The chosen device is applied while the source is still outside the bin.
  kez_base_grabber_apply_device_locked(grabber);
  gboolean result = gst_bin_add(bin, src);
  KEZ_ASSERT(result);
  gst_object_unref(src);
  GstElement *queue = kez_element_factory_make("queue", NULL);
  KEZ_ASSERT(queue);
  // The order of these calls is the order of the chain: source, queue, volume.
  addlink_element_to_bin(bin, queue);
  GstElement *mic_volume_adjust = kez_element_factory_make("volume", NULL);
  KEZ_ASSERT(mic_volume_adjust);
  // Full volume and not muted, so the sound passes unchanged until someone adjusts it.
  g_object_set(mic_volume_adjust, "volume", 1.0, "mute", FALSE, NULL);
  addlink_element_to_bin(bin, mic_volume_adjust);
  // The last element of the chain is handed back as its output end. The bin owns the element,
  // hence the extra reference for the wrapper.
  return wrap_element(GST_ELEMENT(gst_object_ref(mic_volume_adjust)));
}

} // namespace

void kez_default_audio_grabber_class_init_hook(KezDefaultAudioGrabberClass *klass)
{
  // Fills the base class's slots once per class; the shared grabber code then reaches the
  // microphone versions through them. device_bin_configure is not set here, unlike in the camera
  // grabber.
  KezBaseGrabberClass *base = KEZ_BASE_GRABBER_CLASS(klass);
  base->fill_device_bin = fill_device_bin;
  base->create_source_element = create_source_element;
}

KezDefaultAudioGrabber *kez_default_audio_grabber_new(gint grabber_type, const gchar *name,
                                                      gboolean use_devices)
{
  return KEZ_DEFAULT_AUDIO_GRABBER(g_object_new(KEZ_TYPE_DEFAULT_AUDIO_GRABBER, "grabber-type",
                                                grabber_type, "name", name, "use-devices",
                                                use_devices, NULL));
}
