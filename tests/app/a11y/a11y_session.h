// A desktop's accessibility set-up of the test's own: a private session bus and an
// accessibility bus (its registry daemon started by the bus, ending with it), each a
// dbus-daemon stopped by the pid started here; and the assistive-technology client
// (a11y_client.py, on Debian's python3 with python3-gi) asking a process's windows.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace A11yTesting
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  int status = -1;
  std::string out;
  // The "problem:" lines of a walk.
  std::string problems() const
  {
    std::string found;
    for (size_t p = out.find("problem:"); p != std::string::npos; p = out.find("problem:", p + 1))
      found += out.substr(p, out.find('\n', p) - p) + "\n";
    return found;
  }
  int objects() const
  {
    const size_t at = out.rfind("objects ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
  }
};

class Bus
{
public:
  Bus() = default;
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;
  ~Bus() { stop(); }

  bool start(const std::string &config_option, const fs::path &socket)
  {
    address = "unix:path=" + socket.string();
    std::vector<std::string> args{"dbus-daemon", config_option, "--nofork", "--address=" + address};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
                       end_with_parent, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << (error ? error->message : "");
      g_clear_error(&error);
      return false;
    }
    for (int i = 0; i < 200 && !fs::exists(socket); i++)
      std::this_thread::sleep_for(50ms);
    return fs::exists(socket);
  }
  void stop()
  {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  std::string address;

private:
  // A test that dies (an abort is what some of them look for) takes its buses with it.
  static void end_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

  GPid pid_ = 0;
};

// Both buses in folder, named in this process's environment for what it starts (and for
// itself, when GTK starts after this).
class Session
{
public:
  bool start(const fs::path &folder)
  {
    if (!fs::exists("/usr/bin/python3")) {
      ADD_FAILURE() << "/usr/bin/python3 (Debian's, with python3-gi) is missing";
      return false;
    }
    if (!session_.start("--session", folder / "session-bus"))
      return false;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", session_.address.c_str(), TRUE);
    // The registry daemon the bus starts finds the bus by this, as the program does.
    const fs::path a11y_socket = folder / "a11y-bus";
    g_setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + a11y_socket.string()).c_str(), TRUE);
    if (!a11y_.start("--config-file=/usr/share/defaults/at-spi2/accessibility.conf", a11y_socket))
      return false;
    // The test runner turns GTK's bridge off for every other test.
    g_unsetenv("NO_AT_BRIDGE");
    g_unsetenv("GTK_A11Y");
    return true;
  }
  void stop()
  {
    a11y_.stop();
    session_.stop();
  }

private:
  Bus session_, a11y_;
};

inline std::string client_command(pid_t pid, const std::string &args)
{
  const char *dir = g_getenv("KEZ_SOURCE_DIR");
  return "/usr/bin/python3 " + std::string(dir ? dir : ".") + "/tests/app/a11y/a11y_client.py " +
         std::to_string(pid) + " " + args;
}

// The client's answer about another process (arguments quoted by the shell's rules).
inline Answer ask(pid_t pid, const std::string &args)
{
  Answer a;
  gchar *out = nullptr;
  gint status = -1;
  if (g_spawn_command_line_sync(client_command(pid, args).c_str(), &out, nullptr, &status, nullptr))
    a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  a.out = out ? out : "";
  g_free(out);
  return a;
}

// The client's answer about this very process: pump runs this process's main loop meanwhile,
// for the answers to be given.
inline Answer ask_self(const std::string &args, const std::function<void()> &pump)
{
  Answer a;
  gchar **argv = nullptr;
  if (!g_shell_parse_argv(client_command(getpid(), args).c_str(), nullptr, &argv, nullptr))
    return a;
  GPid pid = 0;
  gint out = -1;
  const bool started =
      g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                               &pid, nullptr, &out, nullptr, nullptr);
  g_strfreev(argv);
  if (!started)
    return a;
  // Read as it comes: a long walk would fill the pipe and wait for us.
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  const auto drain = [&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(out, chunk, sizeof chunk)) > 0)
      a.out.append(chunk, size_t(n));
  };
  const gint64 end = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  int status = 0;
  bool ended = false;
  while (!ended && g_get_monotonic_time() < end) {
    pump();
    drain();
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended)
      g_usleep(1000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
  drain();
  close(out);
  a.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return a;
}
} // namespace A11yTesting
