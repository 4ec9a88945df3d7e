#include "ruxaudio.h"

#include "duplexaudio.h"
#include "duplexaudiodevice.h"
#include "ruxaudioconvert.h"
#include "ruxdtmfadd.h"
#include "ruxmeasure.h"

gboolean rux_audio_plugin_init(GstPlugin *plugin)
{
  // Stops at the first registration that fails.
  return GST_ELEMENT_REGISTER(ruxvideodetect, plugin) &&
         GST_ELEMENT_REGISTER(ruxvideomark, plugin) && GST_ELEMENT_REGISTER(qovideomark, plugin) &&
         GST_ELEMENT_REGISTER(ruxaudiodetect, plugin) &&
         GST_ELEMENT_REGISTER(ruxaudiomark, plugin) &&
         GST_ELEMENT_REGISTER(duplexaudiosink, plugin) &&
         GST_ELEMENT_REGISTER(duplexaudiosrc, plugin) && GST_ELEMENT_REGISTER(ruxdetect, plugin) &&
         GST_ELEMENT_REGISTER(ruxaudioconvert, plugin) && GST_ELEMENT_REGISTER(ruxdtmfadd, plugin);
}

gboolean rux_audio_device_provider_init(GstPlugin *plugin)
{
  return GST_DEVICE_PROVIDER_REGISTER(duplexaudiodeviceprovider, plugin);
}
