// The pause before an automatic sign-in is tried again: 5, 10, 20, 40, 60, 120, then 240 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Rux
{
class ILoginWaitStrategy
{
public:
  virtual ~ILoginWaitStrategy() = default;
  // Stops any running wait, then runs callback on a thread of its own after the next delay.
  virtual void start(std::function<void()> callback) = 0;
  // Stops a running wait (the callback does not run) and starts the series again.
  virtual void cancel() = 0;
  // The next wait is the first of the series again.
  virtual void reset() = 0;
};

// How the waiting thread passes the time; tests give one that does not sleep.
class IWaitClock
{
public:
  virtual ~IWaitClock() = default;
  // Waits on cv (lock held) for delay or until cancelled() holds; true when the delay ran out
  // without cancellation.
  virtual bool wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                    std::chrono::seconds delay, const std::function<bool()> &cancelled) = 0;
};

class SimpleLoginWait : public ILoginWaitStrategy
{
public:
  // A null clock means the steady clock.
  explicit SimpleLoginWait(IWaitClock *clock = nullptr);
  // Cancels a running wait and joins its thread.
  ~SimpleLoginWait() override;
  SimpleLoginWait(const SimpleLoginWait &) = delete;
  SimpleLoginWait &operator=(const SimpleLoginWait &) = delete;

  void start(std::function<void()> callback) override;
  void cancel() override;
  void reset() override;

  // The delay of the last start in seconds, 0 after a reset.
  int last_delay() const;
  // The delay that follows last: the first of 5, 10, 20, 40, 60, 120, 240 above it, else 240.
  static int next_delay(int last);

private:
  void stop();
  void run(std::function<void()> callback, std::chrono::seconds delay);

  IWaitClock *clock_;
  std::mutex control_;      // serialises start, cancel and destruction: one worker at a time
  std::thread worker_;      // CONTROL: control_
  mutable std::mutex lock_; // guards the members below
  std::condition_variable cv_;
  int last_delay_ = 0;
  bool cancelled_ = false;
};
} // namespace Rux
