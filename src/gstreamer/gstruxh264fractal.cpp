// Registration of the ruxh264fcodec plug-in's elements, in the order the media code expects.
#include "gstruxh264fractal.h"

namespace
{

struct Factory {
  const char *name;
  GType (*get_type)(void);
};

// Never auto-plugged: the media pipeline asks for each by name ("ruxpayloderbin" is
// spelled so there).
const Factory kFactories[] = {
    {"ruxenc_h264b", rux_h264_encb_get_type},
    {"ruxdec_h264b", rux_h264decb_get_type},
    {"ruxenc_h264bs", rux_h264_encbs_get_type},
    {"ruxdec_h264simulcastbin", rux_h264_simulcast_dec_bin_get_type},
    {"rux_h264temporalsplitter", rux_h264_temporal_splitter_get_type},
    {"rux_h264temporalfunnel", rux_h264_temporal_funnel_get_type},
    {"ruxtsjitterbuffer", rux_ts_jitter_buffer_get_type},
    {"ruxpayloderbin", rux_payloader_bin_get_type},
};

} // namespace

gboolean rux_h264f_codec_plugin_init(GstPlugin *plugin)
{
  for (const Factory &f : kFactories)
    if (!gst_element_register(plugin, f.name, GST_RANK_NONE, f.get_type()))
      return FALSE;
  return TRUE;
}
