/* What the media tools share: the protocol runtime with the connection handler on a thread of
 * its own, port allocation through a connection manager, argument parsing and the counts they
 * print. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kezconnectionmanager.h"
#include "kezmaincontextwrapper.h"
#include "kezmediasession.h"

// The protocol runtime with the connection handler, on a thread of its own.
struct KezToolProtocolThread {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  std::thread thread;
  std::atomic<int> started{0}; // 1 running, -1 the runtime did not start
  KezToolProtocolThread();
  ~KezToolProtocolThread();
};

// Allocates the RTP and RTCP ports of an audio and a video line and the floor control port in
// [@range_start, @range_end]; sorted, so RTP (even) comes before its RTCP. Empty when it failed.
std::vector<int> kez_tool_allocate_ports(KezConnectionManager *manager, gint allocation_id,
                                         int range_start, int range_end);

// An integer in [min, max], the whole text.
bool kez_tool_parse_int(const char *text, long min, long max, long *out);

gint kez_tool_int_property(gpointer object, const char *name);
// Frames out of the decoders of @session's first receiver.
gint kez_tool_decoded(KezMediaSession *session);
// Packets the FEC decoder of @session rebuilt.
guint kez_tool_recovered(KezMediaSession *session);

// Pipeline errors logged in the "KEZ" domain since the handler was installed.
void kez_tool_count_pipeline_errors();
int kez_tool_pipeline_errors();
