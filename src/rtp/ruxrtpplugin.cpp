// Registration of the ruxrtp elements, in the order the media code expects.
#include "ruxrtp.h"

namespace
{

// Each entry is a function generated by GST_ELEMENT_REGISTER_DEFINE: pasting gst_element_register_
// and ruxsrtpencoder gives gst_element_register_ruxsrtpencoder. A new element needs an entry here,
// or plugin init does not register it.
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
  // Stops at the first failure, so the entries after it stay unregistered and the caller gets
  // FALSE; an empty table counts as success.
  for (gsize i = 0; i < count; i++)
    if (!table[i](plugin))
      return FALSE;
  return TRUE;
}

void rux_rtp_add_filter_pads(GstElement *element, GstStaticPadTemplate *sink_template,
                             GstStaticPadTemplate *src_template, GstPad **sinkpad, GstPad **srcpad,
                             GstPadChainFunction chain)
{
  *sinkpad = gst_pad_new_from_static_template(sink_template, "sink");
  // The chain function is set before the pad joins the element, so no buffer can reach a pad
  // without one.
  gst_pad_set_chain_function(*sinkpad, chain);
  GST_PAD_SET_PROXY_CAPS(*sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(*sinkpad);
  // The element takes ownership of the pad; the pointer handed back is borrowed and lasts as long
  // as the element keeps the pad.
  gst_element_add_pad(element, *sinkpad);
  *srcpad = gst_pad_new_from_static_template(src_template, "src");
  GST_PAD_SET_PROXY_CAPS(*srcpad);
  gst_element_add_pad(element, *srcpad);
}

gboolean rux_rtp_plugin_init(GstPlugin *plugin)
{
  return rux_rtp_register_elements(plugin, kElements, G_N_ELEMENTS(kElements));
}
