// Test helper: a peer program (a server the test talks to) started with its output in a
// file, and stopped by SIGTERM to the pid we started, never by name.
#ifndef KEZ_CHILD_PROCESS_H
#define KEZ_CHILD_PROCESS_H

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kez_test
{

class ChildProcess
{
public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // argv[0] is the program (looked up on PATH); stdout and stderr go to logPath. extraEnv
  // holds NAME=value entries added to (or replacing) the test's environment. With console,
  // the program reads its standard input from say().
  bool start(const std::vector<std::string> &argv, const std::string &logPath,
             const std::vector<std::string> &extraEnv = {}, bool console = false)
  {
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char **e = environ; *e; e++) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto &x : extraEnv)
        replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      if (!replaced)
        envText.push_back(entry);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> env;
    for (auto &e : envText)
      env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int in[2] = {-1, -1};
    if (console) {
      // A program that has already gone makes say() fail with EPIPE, not end the test.
      signal(SIGPIPE, SIG_IGN);
      if (pipe2(in, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
      }
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    exitCode_ = -1;
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (console) {
      close(in[0]);
      stdin_ = rc == 0 ? in[1] : (close(in[1]), -1);
    }
    if (rc != 0)
      pid_ = -1;
    return rc == 0;
  }

  // Writes a line to the program's console; false when it no longer reads it.
  bool say(const std::string &line)
  {
    std::string text = line + "\n";
    return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == ssize_t(text.size());
  }

  // True while the program runs.
  bool running()
  {
    if (pid_ <= 0)
      return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return r == 0;
  }

  // Waits for the program to end by itself; its exit code, or -1 (it is then stopped) when
  // it did not end in time or ended by a signal. After running() saw it end: that exit code.
  int wait(int timeoutMs)
  {
    if (pid_ <= 0)
      return exitCode_; // reaped already by running()
    for (int waited = 0; pid_ > 0 && waited <= timeoutMs; waited += 10) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    stop();
    return -1;
  }

  // SIGTERM, then SIGKILL when it has not ended after two seconds.
  void stop()
  {
    if (stdin_ >= 0)
      close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int stdin_ = -1;
};

// A temporary folder removed with its content at the end of the scope.
class TempDir
{
public:
  TempDir()
  {
    char tmpl[] = "/tmp/kez-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir()
  {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace kez_test

#endif
