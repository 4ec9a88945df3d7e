// The call history: the recent-calls window's list and its count of missed calls the user has
// not seen yet.
#pragma once

#include "back_end_slot.h"
#include "rux_controls.h"
#include "rux_lists.h"

#include "cxxkez.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Rux
{
class RecentCallsController : public IRecentCallsControl, public Kez::RecentCallsListenerBase
{
public:
  explicit RecentCallsController(IRecentCallsUI *window = nullptr) : window_(window) {}
  ~RecentCallsController() override;
  RecentCallsController(const RecentCallsController &) = delete;
  RecentCallsController &operator=(const RecentCallsController &) = delete;

  void set_window(IRecentCallsUI *window) { window_ = window; }
  // Where the account keeps its seen mark between runs: load gives -1 when none is kept.
  // Without it every sign-in marks the list seen.
  void set_seen_keeper(std::function<int64_t()> load, std::function<void(int64_t)> save)
  {
    load_seen_ = std::move(load);
    save_seen_ = std::move(save);
  }
  // Main thread. Takes the wrapper (null detaches): listens, asks for the list, and takes the
  // kept seen mark or else marks it seen.
  void set_back_end(Kez::RecentCallsBackend *back_end);

  // IRecentCallsControl. Without a back end: nothing, and no new missed calls.
  void clear() override;
  void mark_seen() override;
  bool is_new_missed_call(const Kez::ConferenceStoryboard &call) override;
  int count_new_missed_calls(bool new_only) override;

  // Kez::RecentCallsListenerBase: the back end's thread.
  void on_recent_calls_returned(Kez::RecentCalls *calls, int request_id) override;
  void on_recent_calls_updated(Kez::RecentCalls *calls) override;
  void on_recent_calls_stored_success(int) override {}
  void on_recent_calls_stored_failure(int) override {}

private:
  IRecentCallsUI *window_;
  BackEndSlot<Kez::RecentCallsBackend> back_end_;
  // When the newest call was initiated as the list was last marked seen (seconds since 1970).
  std::atomic<int64_t> seen_time_{0};
  std::function<int64_t()> load_seen_;
  std::function<void(int64_t)> save_seen_;
};
} // namespace Rux
