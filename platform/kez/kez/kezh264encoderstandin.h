/* The H.264 encoder's stand-in until the framework's own lands: openh264enc in a bin that
 * speaks the encoder's properties ("bitrate" in kbit/s, "max-bytes-per-packet", "level",
 * "max-mbps", "max-static-mbps", and "framerate" to read). */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Returns: (transfer floating) (nullable): NULL when openh264enc is not installed. */
GstElement *kez_h264_encoder_stand_in_new(const gchar *name);

G_END_DECLS
