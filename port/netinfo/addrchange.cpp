/*
 * Turns the kernel's IPv4 address notifications into change reports and lets another thread end
 * the wait. wait() subscribes if needed, polls the netlink socket and the eventfd together, then
 * drains the socket and counts the address messages. stop() sets stopped_, which is not cleared
 * again; the eventfd merely wakes the poll. Failures set resync_, so the first wait with a working
 * subscription reports a change.
 */
#include "addrchange.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netinfo
{

namespace
{

std::string errno_text(const char *what, int err)
{
  return std::string(what) + ": " + std::strerror(err);
}

void set_error(std::string *error, std::string text)
{
  if (error)
    *error = std::move(text);
}

} // namespace

size_t count_address_events(const uint8_t *data, size_t size)
{
  size_t count = 0;
  size_t offset = 0;
  // offset stays below size after every step, so the subtraction cannot wrap. The header is copied
  // out because data need not be aligned for it.
  while (data && size - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    // A length under the header's own size is refused; zero would otherwise keep the loop on the
    // same message forever.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset)
      break;
    if (header.nlmsg_type == NLMSG_DONE)
      break;
    if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR)
      count++;
    size_t step = NLMSG_ALIGN(header.nlmsg_len);
    // Messages are padded to 4 bytes, but the last one may lack its padding: with 22 bytes left, a
    // length of 21 is counted, its step becomes 24, and the walk ends here instead of passing the
    // end.
    if (step >= size - offset)
      break;
    offset += step;
  }
  return count;
}

AddrChangeNotifier::AddrChangeNotifier() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AddrChangeNotifier::~AddrChangeNotifier()
{
  // No thread may still be inside wait() or pause() here, since the descriptors and the condition
  // go away.
  unsubscribe();
  if (wake_fd_ >= 0)
    close(wake_fd_);
}

bool AddrChangeNotifier::subscribe(std::string *error)
{
  if (netlink_fd_ >= 0)
    return true;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    set_error(error, errno_text("netlink socket", errno));
    resync_ = true;
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
    // close() may change errno, so the bind error is kept first.
    int err = errno;
    close(fd);
    set_error(error, errno_text("netlink bind", err));
    resync_ = true;
    return false;
  }
  // Stored only after bind has worked, so a non-negative netlink_fd_ means a live subscription.
  netlink_fd_ = fd;
  return true;
}

void AddrChangeNotifier::unsubscribe()
{
  if (netlink_fd_ >= 0) {
    close(netlink_fd_);
    netlink_fd_ = -1;
  }
}

AddrChangeNotifier::Event AddrChangeNotifier::wait(std::string *error)
{
  if (netlink_fd_ < 0 && !subscribe(error))
    return stopped_.load() ? Event::kStopped : Event::kFailed;
  // The subscription is already open here, so changes made while the caller reacts to this report
  // are queued for the next wait.
  if (resync_ && !stopped_.load()) {
    resync_ = false;
    return Event::kChanged;
  }

  alignas(nlmsghdr) uint8_t buffer[8192];
  for (;;) {
    if (stopped_.load())
      return Event::kStopped;
    // Nothing reads the eventfd, so once stop() has written to it, it stays readable.
    pollfd fds[2] = {{netlink_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Without a wake-up descriptor the stop flag is looked at every 100 ms instead.
    int n = poll(fds, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 100);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      set_error(error, errno_text("poll", errno));
      unsubscribe();
      resync_ = true;
      return Event::kFailed;
    }
    if (stopped_.load())
      return Event::kStopped;
    if (n == 0)
      continue;
    // An error flagged along with readable data goes on to recvfrom, whose errno then decides.
    if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP) && !(fds[0].revents & POLLIN)) {
      set_error(error, "netlink socket error");
      unsubscribe();
      resync_ = true;
      return Event::kFailed;
    }
    if (!(fds[0].revents & POLLIN))
      continue;

    // Drain everything queued so that one burst of changes is one report.
    bool changed = false;
    for (;;) {
      sockaddr_nl sender{};
      socklen_t sender_len = sizeof sender;
      ssize_t got = recvfrom(netlink_fd_, buffer, sizeof buffer, 0,
                             reinterpret_cast<sockaddr *>(&sender), &sender_len);
      if (got < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        if (errno == ENOBUFS) {
          // The kernel dropped notifications: something changed, we cannot say what.
          changed = true;
          continue;
        }
        set_error(error, errno_text("netlink receive", errno));
        unsubscribe();
        // This also covers changes already drained in this pass, which the early return does not
        // report.
        resync_ = true;
        return Event::kFailed;
      }
      // Only the kernel speaks on this socket; anything else is ignored.
      if (sender_len != sizeof sender || sender.nl_pid != 0)
        continue;
      if (count_address_events(buffer, static_cast<size_t>(got)) > 0)
        changed = true;
    }
    if (changed)
      return Event::kChanged;
  }
}

bool AddrChangeNotifier::pause(std::chrono::milliseconds delay)
{
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: true once stopped, false when the full delay has
  // passed, hence the negation.
  return !pause_cond_.wait_for(lock, delay, [this] { return stopped_.load(); });
}

void AddrChangeNotifier::stop()
{
  {
    // Setting the flag under the mutex keeps it from falling between pause()'s check and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  pause_cond_.notify_all();
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of exactly 8 bytes.
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
}

} // namespace netinfo
