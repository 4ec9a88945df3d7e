// ruxudpsrc and ruxudpsink: the pipeline's ends of a media session's connection. They own no
// socket; the framework's network stack injects received datagrams and sends what the sink
// hands out.
#pragma once

#include <gst/base/gstbasesink.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define RUX_TYPE_UDP_SINK (rux_udp_sink_get_type())
#define RUX_UDP_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_UDP_SINK, RuxUdpSink))
#define RUX_UDP_SINK_CLASS(klass)                                                                  \
  (G_TYPE_CHECK_CLASS_CAST((klass), RUX_TYPE_UDP_SINK, RuxUdpSinkClass))

typedef struct _RuxUdpSink RuxUdpSink;
typedef struct _RuxUdpSinkClass RuxUdpSinkClass;

struct _RuxUdpSink {
  GstBaseSink parent;
  guint32 socket_id; // read atomically: it may change while streaming
};

struct _RuxUdpSinkClass {
  GstBaseSinkClass parent_class;
  void (*send_buffer)(RuxUdpSink *sink, guint socket_id, GstBuffer *buffer);
};

GType rux_udp_sink_get_type(void);

#define RUX_TYPE_UDP_SRC (rux_udp_src_get_type())
#define RUX_UDP_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_UDP_SRC, RuxUdpSrc))
#define RUX_UDP_SRC_CLASS(klass)                                                                   \
  (G_TYPE_CHECK_CLASS_CAST((klass), RUX_TYPE_UDP_SRC, RuxUdpSrcClass))

typedef struct _RuxUdpSrc RuxUdpSrc;
typedef struct _RuxUdpSrcClass RuxUdpSrcClass;

// Most buffers the source holds; beyond it the oldest goes.
#define RUX_UDP_SRC_MAX_QUEUED 2000

struct _RuxUdpSrc {
  GstPushSrc parent;
  guint32 socket_id;
  GMutex lock;
  GCond cond;
  gboolean flushing; // set from creation until the first start
  gboolean waiting;  // the streaming thread waits for a buffer and no signal is on its way
  GQueue queue;
  guint64 dropped;        // buffers dropped because the queue was full
  gint64 last_drop_warn;  // monotonic time of the last overflow warning
  guint64 dropped_warned; // dropped count at that warning
};

struct _RuxUdpSrcClass {
  GstPushSrcClass parent_class;
  void (*receive_buffer)(RuxUdpSrc *src, GstBuffer *buffer);
};

GType rux_udp_src_get_type(void);

G_END_DECLS
