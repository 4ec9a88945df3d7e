// Address-change notification: the Linux stand-in for NotifyAddrChange and CancelIPChangeNotify.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace netinfo
{

// Counts the IPv4 address additions and removals in one netlink datagram. Stops at the first
// malformed header, so a short or lying length never leads past the end of the buffer.
size_t count_address_events(const uint8_t *data, size_t size);

// Waits for changes of the machine's IPv4 addresses on a NETLINK_ROUTE socket. One thread waits;
// any thread may call stop(), which wakes the waiter and every later wait for good.
class AddrChangeNotifier
{
public:
  enum class Event { kChanged, kStopped, kFailed };

  AddrChangeNotifier();
  ~AddrChangeNotifier();
  AddrChangeNotifier(const AddrChangeNotifier &) = delete;
  AddrChangeNotifier &operator=(const AddrChangeNotifier &) = delete;

  // Opens the subscription (once; later calls succeed at once). Changes that happen after a
  // successful subscribe() are reported by the next wait(); after a failed one, the wait that
  // subscribes again reports a change first.
  bool subscribe(std::string *error);
  // Drops the subscription; the next subscribe() opens a new one.
  void unsubscribe();
  // Blocks until an address changes (a burst is reported once), stop() is called, or the socket
  // fails. kFailed leaves the notifier unsubscribed, with the reason in *error; the next wait
  // subscribes again and, once that works, first reports a change, since whatever happened in
  // between went unseen.
  Event wait(std::string *error);
  // Sleeps for the delay unless stopped; false when stop() ended or preceded the sleep.
  bool pause(std::chrono::milliseconds delay);
  void stop();
  bool stop_requested() const { return stopped_.load(); }

private:
  int netlink_fd_ = -1; // owned by the waiting thread
  int wake_fd_ = -1;    // eventfd, written once by stop()
  bool resync_ = false; // owned by the subscribing thread: a failure may have hidden a change
  std::atomic<bool> stopped_{false};
  std::mutex mutex_; // LOCK: guards nothing but the pause condition
  std::condition_variable pause_cond_;
};

} // namespace netinfo
