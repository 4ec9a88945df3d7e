// The ruxh264fcodec plug-in: the H.264 encoder and decoder elements, the simulcast and
// temporal-layer elements, the payloader bin and the timestamp jitter buffer.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType rux_h264_encb_get_type(void);
GType rux_h264decb_get_type(void);
GType rux_h264_encbs_get_type(void);
GType rux_h264_simulcast_dec_bin_get_type(void);
GType rux_h264_temporal_splitter_get_type(void);
GType rux_h264_temporal_funnel_get_type(void);
GType rux_ts_jitter_buffer_get_type(void);
GType rux_payloader_bin_get_type(void);

// Emits the change notifications of "error-state" and then "happy" on element.
void rux_h264decb_notify_state(GstElement *element);

// Registers the eight factories in order; stops at the first that fails.
gboolean rux_h264f_codec_plugin_init(GstPlugin *plugin);

G_END_DECLS
