// Registration of the ruxrtp elements, in the order the media code expects.
#include "ruxrtp.h"

namespace
{

const RuxRtpElementRegister kElements[] = {
    G_PASTE(gst_element_register_, rtpg7221pay),
    G_PASTE(gst_element_register_, rtpg7221depay),
    G_PASTE(gst_element_register_, rtpaacldpay),
    G_PASTE(gst_element_register_, rtpaaclddepay),
    G_PASTE(gst_element_register_, ruxsrtpencoder),
    G_PASTE(gst_element_register_, ruxsrtpdecoder),
    G_PASTE(gst_element_register_, ruxrtpfecencoder),
    G_PASTE(gst_element_register_, ruxrtpfecdecoder),
    G_PASTE(gst_element_register_, ruxrtph224pay),
    G_PASTE(gst_element_register_, ruxrtph224depay),
    G_PASTE(gst_element_register_, ruxudpsrc),
    G_PASTE(gst_element_register_, ruxudpsink),
    G_PASTE(gst_element_register_, ruxrtcpdemux),
};

} // namespace

gboolean rux_rtp_register_elements(GstPlugin *plugin, const RuxRtpElementRegister *table,
                                   gsize count)
{
  for (gsize i = 0; i < count; i++)
    if (!table[i](plugin))
      return FALSE;
  return TRUE;
}

gboolean rux_rtp_plugin_init(GstPlugin *plugin)
{
  return rux_rtp_register_elements(plugin, kElements, G_N_ELEMENTS(kElements));
}
