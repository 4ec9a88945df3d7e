/* What the media tools share: protocol thread, port allocation, arguments and counts. */
#include "kezmediatool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connhandler.h"
#include "fsm.h"
#include "kezbuffercounter.h"
#include "kezconnectionlistener.h"
#include "kezmediaendpoint.h"
#include "kezmediareceiver.h"

// Gives the media tools a protocol thread, port allocation, integer parsing and read-outs of a
// session's counters. KezToolProtocolThread runs the connection handler in a GLib loop of its own,
// and its constructor returns once started has left 0. Port results come back through PortListener
// under a mutex while the requesting thread polls for the last one. The read-outs give 0 when the
// element or receiver they need is absent.
extern const SpecOps connhandler_specOps;

namespace
{

// Runs every millisecond on the protocol loop until the handler instance exists, then sets
// started, which releases the waiting constructor, and removes itself.
gboolean wait_for_handler(gpointer self)
{
  if (!connhandler_instance())
    return G_SOURCE_CONTINUE;
  static_cast<KezToolProtocolThread *>(self)->started = 1;
  return G_SOURCE_REMOVE;
}

// The ports of one allocation, as the protocol thread reports them.
struct PortListener {
  // The pointers refer to locals of kez_tool_allocate_ports, which fills them in before it posts
  // the request.
  GObject parent;
  std::mutex *mutex;
  std::vector<int> *ports; // 0 for a failed allocation
  bool *done;
};
struct PortListenerClass {
  GObjectClass parent;
};

void on_port_allocated(KezConnectionListener *l, gint, gint, gint port, const gchar *,
                       const gchar *, gboolean last)
{
  auto *self = reinterpret_cast<PortListener *>(l);
  std::lock_guard lock(*self->mutex);
  self->ports->push_back(port);
  if (last)
    *self->done = true;
}

void port_listener_iface_init(KezConnectionListenerInterface *iface)
{
  iface->on_port_allocated = on_port_allocated;
}

GType port_listener_get_type();
G_DEFINE_TYPE_WITH_CODE(PortListener, port_listener, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_connection_listener_get_type(),
                                              port_listener_iface_init))

void port_listener_class_init(PortListenerClass *) {}
void port_listener_init(PortListener *) {}

std::atomic<int> pipeline_errors{0};

// Counts messages containing the gst_error marker, then hands every message to GLib's default
// handler so that it is still printed.
void count_errors(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
  if (message && strstr(message, ": gst_error: "))
    pipeline_errors++;
  g_log_default_handler(domain, level, message, nullptr);
}

} // namespace

KezToolProtocolThread::KezToolProtocolThread()
{
  kez_main_context_wrapper_set_main_context(wrapper, context);
  // Launched from the constructor body because started is declared after thread: by now every
  // member the lambda uses is initialised.
  thread = std::thread([this] {
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {-1, nullptr, nullptr, 0, 0, 1}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    g_main_context_push_thread_default(context);
    if (!fsm_start(cfg, context)) {
      // The loop never runs in this case; the constructor still returns, so callers have to check
      // started.
      started = -1;
    } else {
      // The instances come up from the loop; requests posted before are refused.
      GSource *poll = g_timeout_source_new(1);
      g_source_set_callback(poll, wait_for_handler, this, nullptr);
      g_source_attach(poll, context);
      g_source_unref(poll);
      g_main_loop_run(loop);
      fsm_stop();
      // What the runtime's stop left to the loop.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context);
  });
  while (started.load() == 0)
    g_usleep(1000);
}

KezToolProtocolThread::~KezToolProtocolThread()
{
  // A value of 1 is set from inside the running loop, so this quit cannot come before
  // g_main_loop_run and be lost. After -1 the thread ends by itself.
  if (started.load() == 1)
    g_main_loop_quit(loop);
  thread.join();
  g_object_unref(wrapper);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

std::vector<int> kez_tool_allocate_ports(KezConnectionManager *manager, gint allocation_id,
                                         int range_start, int range_end)
{
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  // Drops whatever descriptors the new endpoint has, leaving just the audio and video ones added
  // below.
  kez_media_endpoint_clear_session_descriptors(endpoint);
  g_object_set(endpoint, "media-port-range-start", range_start, "media-port-range-end", range_end,
               NULL);
  for (const char *type : {"audio", "video"}) {
    KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(type, "main");
    kez_media_endpoint_add_session_descriptor(endpoint, d);
    g_object_unref(d);
  }
  std::mutex mutex;
  std::vector<int> ports;
  bool done = false;
  auto *listener = static_cast<PortListener *>(g_object_new(port_listener_get_type(), NULL));
  listener->mutex = &mutex;
  listener->ports = &ports;
  listener->done = &done;
  bool posted =
      kez_connection_manager_allocate_ports(manager, allocation_id, endpoint,
                                            KEZ_CONNECTION_LISTENER(listener)) == allocation_id;
  g_object_unref(endpoint);
  // Polls for roughly five seconds at least, and not at all if the request was refused. The lock
  // is released before each sleep so that the listener can append.
  for (int i = 0; posted && i < 5000; i++) {
    {
      std::lock_guard lock(mutex);
      if (done)
        break;
    }
    g_usleep(1000);
  }
  std::lock_guard lock(mutex);
  if (!done)
    kez_connection_manager_cancel_allocation(manager, allocation_id);
  g_object_unref(listener);
  std::sort(ports.begin(), ports.end());
  // Sorting moves a failed port's 0 to the front, so one test finds any failure: 0, 20000, 20001,
  // 20002 yields an empty result. Four is the RTP and RTCP pair of both media.
  if (!done || ports.size() < 4 || ports[0] <= 0)
    return {};
  return ports;
}

bool kez_tool_parse_int(const char *text, long min, long max, long *out)
{
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Rejects overflow (errno), trailing text such as "12x", and empty text, where end stays at the
  // start. On failure *out is left untouched, though strtol does accept leading blanks.
  if (errno || !end || *end || end == text || v < min || v > max)
    return false;
  *out = v;
  return true;
}

gint kez_tool_int_property(gpointer object, const char *name)
{
  gint v = 0;
  g_object_get(object, name, &v, NULL);
  return v;
}

gint kez_tool_decoded(KezMediaSession *session)
{
  KezMediaReceiverList *list = NULL;
  g_object_get(session, "media-receiver-list", &list, NULL);
  gint count = 0;
  // The list may still be empty and the receiver may have no monitor yet; both count as 0 frames.
  // Each object fetched here is a reference that has to be released.
  if (list && kez_media_receiver_list_size(list) > 0) {
    KezMediaReceiver *r = kez_media_receiver_list_get_at(list, 0);
    KezBufferCounter *counter = NULL;
    g_object_get(r, "decoded-sample-monitor", &counter, NULL);
    if (counter) {
      count = kez_tool_int_property(counter, "buffer-count");
      g_object_unref(counter);
    }
    g_object_unref(r);
  }
  if (list)
    g_object_unref(list);
  return count;
}

guint kez_tool_recovered(KezMediaSession *session)
{
  GstElement *fec = kez_media_session_get_single_element_by_name(session, "fec_decoder");
  guint count = 0;
  if (fec) {
    g_object_get(fec, "stats", &count, NULL);
    gst_object_unref(fec);
  }
  return count;
}

void kez_tool_count_pipeline_errors()
{
  // Covers all levels of the domain, since the errors are recognised by their text and not by
  // their level.
  g_log_set_handler("KEZ", GLogLevelFlags(G_LOG_LEVEL_MASK), count_errors, nullptr);
}

int kez_tool_pipeline_errors()
{
  return pipeline_errors.load();
}
