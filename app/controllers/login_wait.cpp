// The retry wait: one worker thread at a time sleeps on a condition variable that cancel wakes.
#include "login_wait.h"

#include <array>

namespace Rux
{
namespace
{
constexpr std::array<int, 8> kDelays{5, 5, 10, 20, 40, 60, 120, 240};
constexpr int kLongestDelay = 240;

class SteadyClock : public IWaitClock
{
public:
  bool wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
            std::chrono::seconds delay, const std::function<bool()> &cancelled) override
  {
    return !cv.wait_for(lock, delay, cancelled);
  }
};

SteadyClock steady_clock;
} // namespace

SimpleLoginWait::SimpleLoginWait(IWaitClock *clock) : clock_(clock ? clock : &steady_clock) {}

SimpleLoginWait::~SimpleLoginWait()
{
  std::lock_guard<std::mutex> control(control_);
  stop();
}

int SimpleLoginWait::next_delay(int last)
{
  for (int delay : kDelays)
    if (delay > last)
      return delay;
  return kLongestDelay;
}

void SimpleLoginWait::start(std::function<void()> callback)
{
  std::lock_guard<std::mutex> control(control_);
  stop();
  int delay;
  {
    std::lock_guard<std::mutex> guard(lock_);
    delay = last_delay_ = next_delay(last_delay_);
    cancelled_ = false;
  }
  worker_ =
      std::thread(&SimpleLoginWait::run, this, std::move(callback), std::chrono::seconds(delay));
}

void SimpleLoginWait::cancel()
{
  std::lock_guard<std::mutex> control(control_);
  stop();
  reset();
}

void SimpleLoginWait::reset()
{
  std::lock_guard<std::mutex> guard(lock_);
  last_delay_ = 0;
}

int SimpleLoginWait::last_delay() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return last_delay_;
}

// control_ held.
void SimpleLoginWait::stop()
{
  if (!worker_.joinable())
    return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  cv_.notify_all();
  // The callback itself may end the wait; a thread cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void SimpleLoginWait::run(std::function<void()> callback, std::chrono::seconds delay)
{
  bool elapsed;
  {
    std::unique_lock<std::mutex> lock(lock_);
    elapsed = clock_->wait(lock, cv_, delay, [this] { return cancelled_; });
  }
  if (!elapsed || !callback)
    return;
  try {
    callback();
  } catch (...) {
    // A failed retry must not end the program; the next report decides what follows.
  }
}
} // namespace Rux
