// The ruxrtp plug-in: the RTP-side elements of a media session.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GST_ELEMENT_REGISTER_DECLARE(rtpg7221pay);
GST_ELEMENT_REGISTER_DECLARE(rtpg7221depay);
GST_ELEMENT_REGISTER_DECLARE(rtpaacldpay);
GST_ELEMENT_REGISTER_DECLARE(rtpaaclddepay);
GST_ELEMENT_REGISTER_DECLARE(ruxsrtpencoder);
GST_ELEMENT_REGISTER_DECLARE(ruxsrtpdecoder);
GST_ELEMENT_REGISTER_DECLARE(ruxrtpfecencoder);
GST_ELEMENT_REGISTER_DECLARE(ruxrtpfecdecoder);
GST_ELEMENT_REGISTER_DECLARE(ruxrtph224pay);
GST_ELEMENT_REGISTER_DECLARE(ruxrtph224depay);
GST_ELEMENT_REGISTER_DECLARE(ruxudpsrc);
GST_ELEMENT_REGISTER_DECLARE(ruxudpsink);
GST_ELEMENT_REGISTER_DECLARE(ruxrtcpdemux);

typedef gboolean (*RuxRtpElementRegister)(GstPlugin *plugin);

// Calls the registrations in order and stops at the first that fails.
gboolean rux_rtp_register_elements(GstPlugin *plugin, const RuxRtpElementRegister *table,
                                   gsize count);

// Makes and adds the always pads "sink" and "src" of a one-in, one-out element; the sink pad
// runs chain, and caps and allocation queries pass through.
void rux_rtp_add_filter_pads(GstElement *element, GstStaticPadTemplate *sink_template,
                             GstStaticPadTemplate *src_template, GstPad **sinkpad, GstPad **srcpad,
                             GstPadChainFunction chain);

// Registers the thirteen elements into plugin (NULL: statically into the registry).
gboolean rux_rtp_plugin_init(GstPlugin *plugin);

G_END_DECLS
