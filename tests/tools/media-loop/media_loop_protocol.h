// The protocol runtime with the connection handler on a thread of its own, and media ports
// allocated through a connection manager: the network side of media-loop and the packet-road
// benchmark.
#pragma once

#include <glib-object.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "connhandler.h"
#include "fsm.h"
#include "kezconnectionlistener.h"
#include "kezconnectionmanager.h"
#include "kezmaincontextwrapper.h"
#include "kezmediaendpoint.h"
#include "kezmediasessiondescriptor.h"

extern const SpecOps connhandler_specOps;

// Each program includes this once; what it defines stays inside that program's unit.
namespace media_loop
{
namespace
{

// The protocol runtime with the connection handler, on a thread of its own.
struct ProtocolThread {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  std::thread thread;
  std::atomic<int> started{0}; // 1 running, -1 the runtime did not start
  ProtocolThread()
  {
    kez_main_context_wrapper_set_main_context(wrapper, context);
    thread = std::thread([this] {
      static const FsmCfgEntry cfg[] = {
          {FSMSPEC_connhandler,
           &connhandler_specOps,
           FSM_PROC_CONN,
           {-1, nullptr, nullptr, 0, 0, 1}},
          {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
      };
      g_main_context_push_thread_default(context);
      if (!fsm_start(cfg, context)) {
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
  static gboolean wait_for_handler(gpointer self)
  {
    if (!connhandler_instance())
      return G_SOURCE_CONTINUE;
    static_cast<ProtocolThread *>(self)->started = 1;
    return G_SOURCE_REMOVE;
  }
  ~ProtocolThread()
  {
    if (started.load() == 1)
      g_main_loop_quit(loop);
    thread.join();
    g_object_unref(wrapper);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// The ports of one allocation, as the protocol thread reports them.
struct PortListener {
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

// Allocates the RTP and RTCP ports of an audio and a video line, from a random start in the
// endpoint's range; sorted, so RTP (even) comes before its RTCP. Empty when it failed.
std::vector<int> allocate_ports(KezConnectionManager *manager, gint allocation_id)
{
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  kez_media_endpoint_clear_session_descriptors(endpoint);
  g_object_set(endpoint, "media-port-range-start", 20000, "media-port-range-end", 40000, NULL);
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
  if (!done || ports.size() < 4 || ports[0] <= 0)
    return {};
  return ports;
}

} // namespace
} // namespace media_loop
