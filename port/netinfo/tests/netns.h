// Test helper: runs a body in a child process inside a private network namespace, where
// addresses can be added without touching the machine's own network.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "childproc.h"

namespace netns
{

// Exit code of a child that could not get a namespace of its own.
inline constexpr int kUnavailable = 77;

inline bool write_file(const char *path, const std::string &text)
{
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

inline bool enter_private_netns()
{
  if (unshare(CLONE_NEWNET) == 0)
    return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// The child's result, kUnavailable when no namespace could be made, or -1 when the child died.
inline int run_in_private_netns(const std::function<int()> &body, int timeout_seconds = 20)
{
  return childproc::run_in_child([&] { return enter_private_netns() ? body() : kUnavailable; },
                                 timeout_seconds, kUnavailable);
}

inline bool run(const std::string &command)
{
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Brings up an interface for test addresses: a dummy one when the kernel has the driver, else
// the namespace's own loopback. Empty when neither works.
inline std::string prepare_test_interface()
{
  if (run("ip link add zuna0 type dummy") && run("ip link set zuna0 up"))
    return "zuna0";
  if (run("ip link set lo up"))
    return "lo";
  return {};
}

inline bool add_test_address(const std::string &interface, const std::string &cidr)
{
  return run("ip addr add " + cidr + " dev " + interface);
}

} // namespace netns
