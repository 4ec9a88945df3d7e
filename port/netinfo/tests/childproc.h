// Test helper: runs a body in a forked child, so what it does to the process (limits,
// namespaces, threads left behind) never reaches the test runner.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace childproc
{

// The body's result as the child's exit code; -1 when the child did not exit by itself
// (killed by its alarm after timeout_seconds, or crashed), fork_failed when there is none.
inline int run_in_child(const std::function<int()> &body, int timeout_seconds, int fork_failed = -1)
{
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return fork_failed;
  if (pid == 0) {
    alarm(timeout_seconds);
    int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lowers the descriptor limit to the lowest free descriptor, so the next one asked for is
// refused; returns the limit to restore.
inline rlimit exhaust_descriptors()
{
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest = dup(0);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &tight);
  return old;
}

inline void restore_descriptors(const rlimit &old)
{
  setrlimit(RLIMIT_NOFILE, &old);
}

} // namespace childproc
