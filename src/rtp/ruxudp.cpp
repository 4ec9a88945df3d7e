/**
 * SECTION:element-ruxudpsrc
 *
 * A live source of packets injected with the action signal "receive-buffer" (the emitter
 * hands its reference over). Buffers are pushed in injection order, stamped with the running
 * time. Buffers injected while the source is not started or is flushing are released.
 *
 * SECTION:element-ruxudpsink
 *
 * Hands every buffer to the "send-buffer" handlers together with "socket-id"; the handlers
 * see the buffer only during the emission.
 */
#include "ruxudp.h"

#include "ruxrtp.h"

GST_DEBUG_CATEGORY_STATIC(rux_udp_sink_debug);
GST_DEBUG_CATEGORY_STATIC(rux_udp_src_debug);

namespace
{

enum { PROP_0, PROP_SOCKET_ID };
enum { SIGNAL_SEND_BUFFER, SIGNAL_SINK_LAST };
enum { SIGNAL_RECEIVE_BUFFER, SIGNAL_SRC_LAST };

guint sink_signals[SIGNAL_SINK_LAST];
guint src_signals[SIGNAL_SRC_LAST];

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// "socket-id" may change while the streaming thread reads it.
void set_socket_id(guint32 *id, const GValue *value)
{
  g_atomic_int_set(reinterpret_cast<gint *>(id), gint(g_value_get_uint(value)));
}

guint get_socket_id(guint32 *id)
{
  return guint(g_atomic_int_get(reinterpret_cast<gint *>(id)));
}

} // namespace

// ---- sink ----

G_DEFINE_TYPE(RuxUdpSink, rux_udp_sink, GST_TYPE_BASE_SINK)
GST_ELEMENT_REGISTER_DEFINE(ruxudpsink, "ruxudpsink", GST_RANK_NONE, RUX_TYPE_UDP_SINK);

#define GST_CAT_DEFAULT rux_udp_sink_debug

static void rux_udp_sink_set_property(GObject *object, guint id, const GValue *value,
                                      GParamSpec *pspec)
{
  if (id == PROP_SOCKET_ID)
    set_socket_id(&RUX_UDP_SINK(object)->socket_id, value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void rux_udp_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_SOCKET_ID)
    g_value_set_uint(value, get_socket_id(&RUX_UDP_SINK(object)->socket_id));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static GstFlowReturn rux_udp_sink_render(GstBaseSink *base, GstBuffer *buffer)
{
  RuxUdpSink *sink = RUX_UDP_SINK(base);
  const guint id = get_socket_id(&sink->socket_id);
  g_signal_emit(sink, sink_signals[SIGNAL_SEND_BUFFER], 0, id, buffer);
  return GST_FLOW_OK;
}

static void rux_udp_sink_send_buffer(RuxUdpSink *, guint, GstBuffer *) {}

static void rux_udp_sink_class_init(RuxUdpSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSinkClass *sink_class = GST_BASE_SINK_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(rux_udp_sink_debug, "ruxudpsink", 0, "Brasolin GStreamer UDP sink");
  gobject_class->set_property = rux_udp_sink_set_property;
  gobject_class->get_property = rux_udp_sink_get_property;
  g_object_class_install_property(
      gobject_class, PROP_SOCKET_ID,
      g_param_spec_uint("socket-id", "socket id used in send-buffer signal",
                        "socket id used in send-buffer signal", 0, G_MAXUINT32, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  klass->send_buffer = rux_udp_sink_send_buffer;
  // Emitted for every packet: a typed marshaller, not the generic one through libffi.
  sink_signals[SIGNAL_SEND_BUFFER] = g_signal_new(
      "send-buffer", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(RuxUdpSinkClass, send_buffer), nullptr, nullptr,
      g_cclosure_marshal_VOID__UINT_POINTER, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_POINTER);
  g_signal_set_va_marshaller(sink_signals[SIGNAL_SEND_BUFFER], G_TYPE_FROM_CLASS(klass),
                             g_cclosure_marshal_VOID__UINT_POINTERv);

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "UDP sink", "Sink/Network",
                                        "Hands packets to the framework's connection",
                                        "Brasolin Media Team");
  sink_class->render = rux_udp_sink_render;
}

static void rux_udp_sink_init(RuxUdpSink *sink)
{
  sink->socket_id = 0;
}

#undef GST_CAT_DEFAULT

// ---- source ----

G_DEFINE_TYPE(RuxUdpSrc, rux_udp_src, GST_TYPE_PUSH_SRC)
GST_ELEMENT_REGISTER_DEFINE(ruxudpsrc, "ruxudpsrc", GST_RANK_NONE, RUX_TYPE_UDP_SRC);

#define GST_CAT_DEFAULT rux_udp_src_debug

static void rux_udp_src_set_property(GObject *object, guint id, const GValue *value,
                                     GParamSpec *pspec)
{
  if (id == PROP_SOCKET_ID)
    set_socket_id(&RUX_UDP_SRC(object)->socket_id, value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void rux_udp_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  if (id == PROP_SOCKET_ID)
    g_value_set_uint(value, get_socket_id(&RUX_UDP_SRC(object)->socket_id));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void rux_udp_src_clear_queue(RuxUdpSrc *src)
{
  while (GstBuffer *b = static_cast<GstBuffer *>(g_queue_pop_head(&src->queue)))
    gst_buffer_unref(b);
}

static void rux_udp_src_receive_buffer(RuxUdpSrc *src, GstBuffer *buffer)
{
  if (!buffer)
    return;
  g_mutex_lock(&src->lock);
  if (src->flushing) {
    g_mutex_unlock(&src->lock);
    gst_buffer_unref(buffer);
    return;
  }
  if (g_queue_get_length(&src->queue) >= RUX_UDP_SRC_MAX_QUEUED) {
    // A sender outrunning the pipeline must not grow memory without end; old packets are
    // the least useful to a real-time receiver.
    gst_buffer_unref(static_cast<GstBuffer *>(g_queue_pop_head(&src->queue)));
    src->dropped++;
    const gint64 now = g_get_monotonic_time();
    if (src->last_drop_warn == 0 || now - src->last_drop_warn >= G_USEC_PER_SEC) {
      GST_WARNING_OBJECT(src,
                         "queue full, dropped %" G_GUINT64_FORMAT " old buffers (%" G_GUINT64_FORMAT
                         " in all)",
                         src->dropped - src->dropped_warned, src->dropped);
      src->last_drop_warn = now;
      src->dropped_warned = src->dropped;
    }
  }
  g_queue_push_tail(&src->queue, buffer);
  // Only a waiting streaming thread needs the signal, and one signal serves every buffer queued
  // before it runs: a burst of packets read at once wakes it once. Signalled after the unlock,
  // so that it does not wake only to block on the lock. The emitter holds a reference on the
  // source through the emission.
  const gboolean wake = src->waiting;
  src->waiting = FALSE;
  g_mutex_unlock(&src->lock);
  if (wake)
    g_cond_signal(&src->cond);
}

static GstFlowReturn rux_udp_src_create(GstPushSrc *push, GstBuffer **out)
{
  RuxUdpSrc *src = RUX_UDP_SRC(push);
  g_mutex_lock(&src->lock);
  // Wake-ups without a buffer (spurious, or a signal from start) wait again.
  while (!src->flushing && g_queue_is_empty(&src->queue)) {
    src->waiting = TRUE;
    g_cond_wait(&src->cond, &src->lock);
    src->waiting = FALSE;
  }
  if (src->flushing) {
    g_mutex_unlock(&src->lock);
    return GST_FLOW_FLUSHING;
  }
  *out = static_cast<GstBuffer *>(g_queue_pop_head(&src->queue));
  g_mutex_unlock(&src->lock);
  return GST_FLOW_OK;
}

static gboolean rux_udp_src_start(GstBaseSrc *base)
{
  RuxUdpSrc *src = RUX_UDP_SRC(base);
  g_mutex_lock(&src->lock);
  src->flushing = FALSE;
  g_cond_broadcast(&src->cond);
  g_mutex_unlock(&src->lock);
  return TRUE;
}

static gboolean rux_udp_src_stop(GstBaseSrc *base)
{
  RuxUdpSrc *src = RUX_UDP_SRC(base);
  g_mutex_lock(&src->lock);
  src->flushing = TRUE;
  rux_udp_src_clear_queue(src);
  g_cond_broadcast(&src->cond);
  g_mutex_unlock(&src->lock);
  return TRUE;
}

static gboolean rux_udp_src_unlock(GstBaseSrc *base)
{
  RuxUdpSrc *src = RUX_UDP_SRC(base);
  g_mutex_lock(&src->lock);
  src->flushing = TRUE;
  g_cond_broadcast(&src->cond);
  g_mutex_unlock(&src->lock);
  return TRUE;
}

// The base class calls this after a flush; without it the source would stay dead.
static gboolean rux_udp_src_unlock_stop(GstBaseSrc *base)
{
  RuxUdpSrc *src = RUX_UDP_SRC(base);
  g_mutex_lock(&src->lock);
  src->flushing = FALSE;
  g_mutex_unlock(&src->lock);
  return TRUE;
}

static void rux_udp_src_finalize(GObject *object)
{
  RuxUdpSrc *src = RUX_UDP_SRC(object);
  rux_udp_src_clear_queue(src);
  g_cond_clear(&src->cond);
  g_mutex_clear(&src->lock);
  G_OBJECT_CLASS(rux_udp_src_parent_class)->finalize(object);
}

static void rux_udp_src_class_init(RuxUdpSrcClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(rux_udp_src_debug, "ruxudpsrc", 0, "Brasolin GStreamer UDP src");
  gobject_class->set_property = rux_udp_src_set_property;
  gobject_class->get_property = rux_udp_src_get_property;
  gobject_class->finalize = rux_udp_src_finalize;
  g_object_class_install_property(
      gobject_class, PROP_SOCKET_ID,
      g_param_spec_uint("socket-id", "socket id", "socket id", 0, G_MAXUINT32, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  klass->receive_buffer = rux_udp_src_receive_buffer;
  src_signals[SIGNAL_RECEIVE_BUFFER] = g_signal_new(
      "receive-buffer", G_TYPE_FROM_CLASS(klass), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_STRUCT_OFFSET(RuxUdpSrcClass, receive_buffer), nullptr, nullptr,
      g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  g_signal_set_va_marshaller(src_signals[SIGNAL_RECEIVE_BUFFER], G_TYPE_FROM_CLASS(klass),
                             g_cclosure_marshal_VOID__POINTERv);

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "UDP src", "Source/Network",
                                        "Pushes packets the framework's connection received",
                                        "Brasolin Media Team");
  base_class->start = rux_udp_src_start;
  base_class->stop = rux_udp_src_stop;
  base_class->unlock = rux_udp_src_unlock;
  base_class->unlock_stop = rux_udp_src_unlock_stop;
  push_class->create = rux_udp_src_create;
}

static void rux_udp_src_init(RuxUdpSrc *src)
{
  g_mutex_init(&src->lock);
  g_cond_init(&src->cond);
  g_queue_init(&src->queue);
  src->flushing = TRUE;
  gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(GST_BASE_SRC(src), TRUE);
}
