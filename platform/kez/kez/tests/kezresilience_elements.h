/* Small GStreamer elements with the properties and signals the resilience controls and the
 * decoder monitor work with, for tests: a Vevo-capable decoder and encoder, a decoder without
 * Vevo, an RTP FEC element and an RTP (de)payloader. Each passes buffers from "sink" to "src". */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* "enable-flux", "max-ref-frames" (default 4), "happy"; signals "request-current-rtp-time",
 * "ack-nack-reference_frame", "out-of-sync", "fast-pic-update", "received-flux-sei". */
GType kez_test_vevo_decoder_get_type(void);
/* Only "happy". */
GType kez_test_plain_decoder_get_type(void);
/* "enable-flux", "max-ref-frames", "long-term-period"; action signals
 * "acked-nacked-reference-frame", "out-of-sync", "fast-pic-update", "send-sei"; signal
 * "request-rtp-base-time". */
GType kez_test_vevo_encoder_get_type(void);
/* "enabled", "payload-number", "max-interval". */
GType kez_test_fec_get_type(void);
/* "last-rtp-time", "timestamp_base". */
GType kez_test_rtp_element_get_type(void);

G_END_DECLS
