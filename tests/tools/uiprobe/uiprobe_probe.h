// Drives uiprobe as a program from a test: its lines, its exit status and where shots go.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace uiprobe_test
{
// Spawns a child process with stdin, stdout and stderr on pipes and lets a test talk to it line by
// line. send writes a command, wait_for consumes output up to a matching line and files whatever
// it passes in seen, and wait reaps the child and stores its status, which tells the destructor
// that nothing is left to stop. The free functions build file paths, with the process id in
// temporary names so that parallel runs do not collide.
class Probe
{
public:
  explicit Probe(std::vector<std::string> args)
  {
    const char *tool = std::getenv("UIPROBE");
    EXPECT_NE(tool, nullptr) << "UIPROBE names the tool";
    std::vector<char *> argv{const_cast<char *>(tool ? tool : "uiprobe")};
    // These pointers borrow the strings' own buffers, so args must not change before the spawn
    // call returns.
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    GError *error = nullptr;
    // Without the do-not-reap flag GLib would not leave the child for waitpid, and wait could not
    // get its status.
    EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid_, &in_, &out_, &err_, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
  }
  ~Probe()
  {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    close(in_);
    close(out_);
    close(err_);
  }

  void send(const std::string &line)
  {
    ASSERT_EQ(write(in_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1));
  }

  // The next output line holding what, within 20 s (a loaded machine); lines before it are kept.
  bool wait_for(const std::string &what)
  {
    const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
      size_t nl;
      // Buffered lines come before the poll: one read may bring several lines, and those after an
      // earlier match are still waiting here.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen += line + "\n";
        if (line.find(what) != std::string::npos)
          return true;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
          return false;
        buffer_.append(chunk, size_t(n));
      }
    }
    return false;
  }

  int wait()
  {
    int status = 0;
    for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      g_usleep(50000);
    // A child ended by a signal has no exit code and is reported as 128.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }

  GPid pid() const { return pid_; }

  std::string error_text()
  {
    std::string out;
    char chunk[1024];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0)
      out.append(chunk, size_t(n));
    return out;
  }

  std::string seen;

private:
  GPid pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string buffer_;
};

// Shots are kept as test artefacts when UIPROBE_SHOTS names a folder.
inline std::string shot_path(const char *name)
{
  const char *dir = std::getenv("UIPROBE_SHOTS");
  if (!dir || !*dir)
    return std::string(g_get_tmp_dir()) + "/uiprobe-" + std::to_string(getpid()) + "-" + name;
  g_mkdir_with_parents(dir, 0755);
  return std::string(dir) + "/" + name;
}

inline std::string temp_path(const char *name)
{
  return std::string(g_get_tmp_dir()) + "/uiprobe-" + std::to_string(getpid()) + "-" + name;
}
} // namespace uiprobe_test
