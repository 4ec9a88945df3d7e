/* A recording stand-in for the call's operations that media negotiation reaches, for tests only:
 * the call itself is not part of this build. */
#pragma once

#include <glib-object.h>

#include <mutex>
#include <vector>

namespace kez::standin
{

struct Conference {
  std::mutex lock;
  std::vector<GObject *> fur_requests;      // one entry per kez_conference_send_fur
  std::vector<gint> latencies_set;          // every kez_conference_set_jitterbuffer_latency
  gint latency_ms = 40;                     // what kez_conference_get_jitterbuffer_latency answers
  std::vector<GObject *> info_listeners;    // added and not removed
  std::vector<GObject *> removed_listeners; // in order of removal

  void reset()
  {
    std::lock_guard<std::mutex> guard(lock);
    fur_requests.clear();
    latencies_set.clear();
    latency_ms = 40;
    info_listeners.clear();
    removed_listeners.clear();
  }
};

// The one record all stand-in calls write to, whatever conference object they are given.
Conference &conference();

} // namespace kez::standin
