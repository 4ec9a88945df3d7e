/*
 * Keeps one time, seen_time_, as the line between missed calls the user has looked at and new
 * ones. Attaching a back end registers this object as its listener, asks for the list and then
 * restores or sets that time. Lists reported later go straight to the window, while counts are
 * worked out afresh from the back end's cached list, so no calls are stored here.
 */
#include "recent_calls_controller.h"

#include <memory>

namespace Rux
{
RecentCallsController::~RecentCallsController()
{
  if (auto back_end = back_end_.replace(nullptr))
    back_end->set_recent_calls_listener(nullptr);
}

void RecentCallsController::set_back_end(Kez::RecentCallsBackend *back_end)
{
  if (auto old = back_end_.replace(back_end))
    old->set_recent_calls_listener(nullptr);
  if (auto now = back_end_.get()) {
    now->set_recent_calls_listener(this);
    now->request_recent_calls();
    // The missed calls the user has not looked at yet are still new after a restart.
    if (const int64_t kept = load_seen_ ? load_seen_() : -1; kept >= 0) {
      // A kept 0 counts as a mark too; only a negative answer, or no loader, leads on to
      // mark_seen().
      seen_time_ = kept;
      return;
    }
  }
  mark_seen();
}

void RecentCallsController::clear()
{
  if (auto back_end = back_end_.get())
    back_end->clear();
}

void RecentCallsController::mark_seen()
{
  // Stays 0 without a back end or with an empty list, so a missed call with any positive time is
  // then new.
  int64_t newest = 0;
  auto back_end = back_end_.get();
  if (back_end) {
    std::unique_ptr<Kez::RecentCalls> calls(back_end->get_cached_recent_calls());
    if (calls && calls->get_call_count() > 0) {
      std::unique_ptr<Kez::ConferenceStoryboard> call(calls->get_call_storyboard(0));
      if (call)
        newest = call->get_call_initiated_time64();
    }
  }
  seen_time_ = newest;
  // Only a signed-in account's look at its list is kept.
  if (back_end && save_seen_)
    save_seen_(newest);
}

bool RecentCallsController::is_new_missed_call(const Kez::ConferenceStoryboard &given)
{
  Kez::ConferenceStoryboard call(given);
  return call.is_missed() && call.get_call_initiated_time64() > seen_time_;
}

int RecentCallsController::count_new_missed_calls(bool new_only)
{
  auto back_end = back_end_.get();
  if (!back_end)
    return 0;
  std::unique_ptr<Kez::RecentCalls> calls(back_end->get_cached_recent_calls());
  if (!calls)
    return 0;
  // With a mark of 100 and calls at 130 (missed), 120 (answered) and 100 (missed), the result is
  // 1: the call at 100 ends the walk.
  const int64_t seen = seen_time_;
  int count = 0;
  // Newest first: the walk ends at the first call the user has seen.
  const int n = calls->get_call_count();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<Kez::ConferenceStoryboard> call(calls->get_call_storyboard(i));
    if (!call)
      continue;
    if (call->get_call_initiated_time64() <= seen)
      break;
    if (new_only ? is_new_missed_call(*call) : call->is_missed())
      ++count;
  }
  return count;
}

void RecentCallsController::on_recent_calls_returned(Kez::RecentCalls *calls, int)
{
  if (window_ && calls)
    window_->set_recent_calls(*calls);
}

void RecentCallsController::on_recent_calls_updated(Kez::RecentCalls *calls)
{
  if (window_ && calls)
    window_->set_recent_calls(*calls);
}
} // namespace Rux
