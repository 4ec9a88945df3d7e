// The back end a directory controller talks to: replaced on the main thread at sign-in and
// sign-out, read by listener calls on the framework's threads. A reader holds its own share, so
// a back end replaced meanwhile is deleted only after the reader is done with it.
#pragma once

#include <memory>
#include <mutex>

namespace Rux
{
template <class T> class BackEndSlot
{
public:
  std::shared_ptr<T> get() const
  {
    std::lock_guard guard(lock_);
    return back_end_;
  }
  // Takes ownership of the new wrapper (may be null); returns the previous one.
  std::shared_ptr<T> replace(T *back_end)
  {
    std::shared_ptr<T> next(back_end);
    std::lock_guard guard(lock_);
    back_end_.swap(next);
    return next;
  }

private:
  mutable std::mutex lock_;
  std::shared_ptr<T> back_end_;
};
} // namespace Rux
