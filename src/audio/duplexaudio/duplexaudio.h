/* The microphone and speaker elements over the shared duplex audio control. */
#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_DUPLEX_AUDIO_SRC (gst_duplex_audio_src_get_type())
G_DECLARE_FINAL_TYPE(GstDuplexAudioSrc, gst_duplex_audio_src, GST, DUPLEX_AUDIO_SRC,
                     GstAudioBaseSrc)
#define GST_TYPE_DUPLEX_AUDIO_SINK (gst_duplex_audio_sink_get_type())
G_DECLARE_FINAL_TYPE(GstDuplexAudioSink, gst_duplex_audio_sink, GST, DUPLEX_AUDIO_SINK,
                     GstAudioBaseSink)

GST_ELEMENT_REGISTER_DECLARE(duplexaudiosrc);
GST_ELEMENT_REGISTER_DECLARE(duplexaudiosink);

/* The control's tick reads and writes the elements every 10 ms without a property call each
 * time. Copies the "device-name" of a duplex source or sink into @out (@size bytes, always
 * terminated; empty for any other element). */
void gst_duplex_audio_copy_device_name(GstElement *element, char *out, gsize size);
/* Sets "micdelay" of a duplex source or "speakerdelay" of a duplex sink, with the sink's render
 * delay rule, as setting the property does; "notify" is emitted only when the value changes. */
void gst_duplex_audio_report_delay(GstElement *element, gfloat delay_ms);

G_END_DECLS
