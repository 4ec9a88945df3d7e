#include "ipc.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "kez_temp_files.h"

using namespace Rux;
namespace fs = std::filesystem;

namespace
{
// Removed when the tests end.
const KezTempDir g_home("zuna-dde");
const fs::path g_root = [] {
  const fs::path root = g_home.path;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  return root;
}();

struct Handler : IPC::IRequestHandler
{
  std::atomic<int> exits{0}, shows{0};
  void on_exit_request() override { exits++; }
  void on_show_request() override { shows++; }
};

// Runs fn on another thread while the main context serves; returns fn's result.
template <typename Fn>
auto serve_while(Fn fn)
{
  auto future = std::async(std::launch::async, fn);
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return future.get();
}

// A connection to the service's socket, or -1.
int connect_service()
{
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, DDE::socket_path("Zuna").c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return close(fd), -1;
  return fd;
}

// Reads the topic's acceptance and the 2-byte answer, closes @fd and returns the answer, or -1.
int read_answer(int fd)
{
  uint8_t buf[3];
  size_t got = 0;
  while (got < 3) {
    const ssize_t n = recv(fd, buf + got, 3 - got, 0);
    if (n <= 0)
      break;
    got += size_t(n);
  }
  close(fd);
  return got == 3 && buf[0] == 1 ? buf[1] | (buf[2] << 8) : -1;
}

// Sends raw bytes after the topic and returns the 2-byte answer, or -1.
int raw_execute(const std::string &topic, const std::string &payload)
{
  const int fd = connect_service();
  if (fd < 0)
    return -1;
  const std::string msg = topic + "\n" + payload;
  (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  return read_answer(fd);
}

std::string utf16(const std::string &ascii, bool zero)
{
  std::string out;
  for (char c : ascii)
    out += c, out += '\0';
  if (zero)
    out += std::string(2, '\0');
  const uint32_t n = uint32_t(out.size());
  return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + out;
}
}  // namespace

TEST(DdeCommands, HandleCommand)
{
  Handler h;
  struct Case { const char *text; DDE::CommandResult want; int exits, shows; };
  for (const Case &c : {Case{"xcommand show", DDE::kHandled, 0, 1},
                        Case{"please xcommand exit now", DDE::kHandled, 1, 0},
                        Case{"xcommand show xcommand exit", DDE::kHandled, 1, 0},
                        Case{"XCOMMAND SHOW", DDE::kNotRecognised, 0, 0},
                        Case{"", DDE::kNotRecognised, 0, 0}}) {
    h.exits = h.shows = 0;
    EXPECT_EQ(IPC::Server::handle_command(h, c.text), c.want) << c.text;
    EXPECT_EQ(h.exits, c.exits) << c.text;
    EXPECT_EQ(h.shows, c.shows) << c.text;
  }
}

TEST(DdeWire, ServerAndClient)
{
  // No server: 4 at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IPC::send_show_command(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

  Handler h;
  {
    IPC::Server server(h);
    EXPECT_EQ(fs::status(g_root / "BRASOLIN").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_THROW(IPC::Server second(h), DDE::Exception);  // the service is taken

    EXPECT_EQ(serve_while([] { return IPC::send_show_command(); }), 0);
    EXPECT_EQ(h.shows, 1);

    // Another instance's probe (connected and closed at once) queued ahead of its command:
    // the command is served, not answered busy.
    {
      const int probe = connect_service();
      ASSERT_GE(probe, 0);
      close(probe);
      const int fd = connect_service();
      ASSERT_GE(fd, 0);
      const std::string msg = "System\n" + utf16("xcommand show", true);
      ASSERT_EQ(send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
      EXPECT_EQ(serve_while([fd] { return read_answer(fd); }), DDE::kFack);
      EXPECT_EQ(h.shows, 2);
      h.shows = 1;
    }
    EXPECT_EQ(serve_while([] { return DDE::Client("Zuna").execute("XCOMMAND EXIT", 1000); }), 1);
    EXPECT_EQ(serve_while([] { return DDE::Client("Zuna").execute("x", 1000, "Other"); }), 4);
    EXPECT_EQ(serve_while([] { return raw_execute("System", utf16("xcommand exit", true)); }),
              DDE::kFack);
    EXPECT_EQ(h.exits, 1);
    EXPECT_EQ(serve_while([] { return raw_execute("System", std::string("\3\0\0\0abc", 7)); }),
              DDE::kFnotprocessed);
    EXPECT_EQ(serve_while([] { return raw_execute("System", std::string("\xff\xff\xff\x7f", 4)); }),
              DDE::kFnotprocessed);

    // A client that goes silent is dropped after a second; meanwhile others get busy.
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, DDE::socket_path("Zuna").c_str());
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    for (int i = 0; i < 20; i++)
      g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(serve_while([] { return IPC::send_show_command(); }), 2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    while (std::chrono::steady_clock::now() < until)
      g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(serve_while([] { return IPC::send_show_command(); }), 0);
    close(silent);
  }
  EXPECT_FALSE(fs::exists(DDE::socket_path("Zuna")));

  // A server that never runs its loop: the client waits out its time-out (3).
  IPC::Server idle(h);
  EXPECT_EQ(DDE::Client("Zuna").execute("xcommand show", 200), 3);
}
