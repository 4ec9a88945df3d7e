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

// Registers the thirteen elements into plugin (NULL: statically into the registry).
gboolean rux_rtp_plugin_init(GstPlugin *plugin);

G_END_DECLS
