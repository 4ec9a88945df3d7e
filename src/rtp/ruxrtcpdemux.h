// ruxrtcpdemux: splits received compound RTCP so that feedback about one local sender leaves
// on that sender's own pad "src_<ssrc>".
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RUX_TYPE_RTCP_DEMUX (rux_rtcp_demux_get_type())
#define RUX_RTCP_DEMUX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_RTCP_DEMUX, RuxRtcpDemux))

typedef struct _RuxRtcpDemux RuxRtcpDemux;
typedef struct _RuxRtcpDemuxClass RuxRtcpDemuxClass;

struct _RuxRtcpDemux {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  GHashTable *pads; // SSRC -> request pad
  GMutex lock;
};

struct _RuxRtcpDemuxClass {
  GstElementClass parent_class;
};

GType rux_rtcp_demux_get_type(void);

G_END_DECLS
