/* A recording stand-in for the call's operations that media negotiation and transport reach. */
#include "kezconference_standin.h"

#include <algorithm>
#include <atomic>

#include "kezconference.h"

namespace kez::standin
{

// Gives media code call functions to link against and keeps what they were told in one shared
// record, which a test reads back. The functions take the record's lock, so callers may be on
// different threads. A latency that is set becomes the one the getter returns next. Objects are
// stored as bare pointers without a reference, so an entry may outlive its object and is good for
// comparing only.
Conference &conference()
{
  static Conference record;
  return record;
}

} // namespace kez::standin

using kez::standin::conference;

void kez_conference_send_fur(KezConference *call)
{
  std::lock_guard<std::mutex> guard(conference().lock);
  conference().fur_requests.push_back(G_OBJECT(call));
}

gint kez_conference_get_jitterbuffer_latency(KezConference *)
{
  std::lock_guard<std::mutex> guard(conference().lock);
  return conference().latency_ms;
}

void kez_conference_set_jitterbuffer_latency(KezConference *, gint latency_ms)
{
  std::lock_guard<std::mutex> guard(conference().lock);
  conference().latencies_set.push_back(latency_ms);
  conference().latency_ms = latency_ms;
}

void kez_conference_add_conference_info_listener(KezConference *,
                                                 KezConferenceInfoListener *listener)
{
  std::lock_guard<std::mutex> guard(conference().lock);
  conference().info_listeners.push_back(G_OBJECT(listener));
}

void kez_conference_remove_conference_info_listener(KezConference *,
                                                    KezConferenceInfoListener *listener)
{
  std::lock_guard<std::mutex> guard(conference().lock);
  auto &list = conference().info_listeners;
  // Drops every entry for this listener, so one removal undoes two adds.
  list.erase(std::remove(list.begin(), list.end(), G_OBJECT(listener)), list.end());
  conference().removed_listeners.push_back(G_OBJECT(listener));
}

gint kez_conference_allocate_a_conference_id(void)
{
  // Kept outside the record, so reset() does not restart the ids: 1, 2, 3 and on.
  static std::atomic<gint> next{1};
  return next.fetch_add(1);
}
