// Registrations leave nothing behind: the whole stack registered at kamailio over TCP through a
// relay the test controls. The relay drops the registration's connection, then drops the next
// one before kamailio has seen anything on it, so that two connections went before a 200
// came back; the REGISTER on the third connection removes every binding left behind, and
// kamailio's location table (ul.dump) holds one binding of alice. Over UDP, the REGISTER after
// the stack's listener moved to another port removes the binding of the old one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fakebridge.h"
#include "kez_free_port.h"
#include "kamailio.h"

namespace
{

std::string slurp(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// kamailio's location table as kamcmd prints it.
std::string ulDump(const Kamailio &kam)
{
  std::string out = kam.dir() + "/ul.txt";
  std::string cmd = "kamcmd -s unix:" + kam.dir() + "/ctl.sock ul.dump >" + out + " 2>&1";
  if (system(cmd.c_str()) != 0)
    return "";
  return slurp(out);
}

std::vector<std::string> bindingsOf(const std::string &dump)
{
  std::vector<std::string> v;
  for (size_t at = 0; (at = dump.find("Address: ", at)) != std::string::npos; at++)
    v.push_back(dump.substr(at + 9, dump.find('\n', at) - at - 9));
  return v;
}

// A TCP relay on 127.0.0.1 to kamailio's TCP port, one connection at a time. drop() closes the
// connection it relays; with dropUnseen set, the next connection is closed as soon as the stack
// writes on it, before anything reaches kamailio.
class Relay
{
public:
  bool start(int serverPort)
  {
    serverPort_ = serverPort;
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len))
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~Relay()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (listen_ >= 0)
      close(listen_);
  }
  int port() const { return port_; }
  void drop() { dropNow_ = true; }
  void dropUnseen() { dropUnseen_ = true; }
  int accepted() const { return accepted_; }
  int dropped() const { return dropped_; }

private:
  static int connectTo(int port)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
      return fd;
    if (fd >= 0)
      close(fd);
    return -1;
  }
  void run()
  {
    int client = -1, server = -1;
    bool unseen = false;
    auto closePair = [&] {
      if (client >= 0)
        close(client);
      if (server >= 0)
        close(server);
      client = server = -1;
      dropped_++;
    };
    while (!stop_) {
      if (dropNow_.exchange(false) && client >= 0)
        closePair();
      pollfd p[3] = {{listen_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 3, 50) <= 0)
        continue;
      if (p[0].revents & POLLIN) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          if (client >= 0)
            closePair();
          client = fd;
          accepted_++;
          unseen = dropUnseen_.exchange(false);
          server = unseen ? -1 : connectTo(serverPort_);
        }
      }
      char buf[8192];
      if (client >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0 || unseen) {
          closePair();
          continue;
        }
        if (server < 0 || write(server, buf, size_t(n)) != n)
          closePair();
      }
      if (server >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0 || write(client, buf, size_t(n)) != n)
          closePair();
      }
    }
    if (client >= 0 || server >= 0)
      closePair();
  }

  int listen_ = -1;
  int port_ = 0;
  int serverPort_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, dropNow_{false}, dropUnseen_{false};
  std::atomic<int> accepted_{0}, dropped_{0};
};

// kamailio as registrar with its control socket, and the whole stack configured for it.
class BindingsAtKamailio : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || system("command -v kamcmd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "kamailio or kamcmd not installed";
    KamailioOptions ko;
    ko.fragments = {"ctl", "registrar"};
    ko.users = {{"alice", "wonder"}};
    ASSERT_TRUE(kam.start(ko)) << kam.error();
    rig = std::make_unique<SipStackRig>(clock);
    ASSERT_TRUE(rig->start());
  }
  // Registers alice at registrar ("HOST:PORT") over transport.
  void signIn(const std::string &transport, const std::string &registrar)
  {
    rc.user = "alice";
    rc.password = "wonder";
    rc.transport = transport;
    rc.registrar = registrar;
    ASSERT_TRUE(rig->configure(SipStackRig::config(rc))) << SipStackRig::names();
    rig->registerAor("sip:alice@" + rc.registrar);
    ASSERT_TRUE(registered(10000)) << SipStackRig::names() << kam.log();
  }
  // On the test clock, the clock moves on (a second at a time) while nothing comes.
  bool registered(int timeoutMs)
  {
    int status = 0;
    std::string cause;
    for (int waited = 0; status != SipStackRig::kRegistered;) {
      const int step = clock == SipStackRig::Clock::Manual ? 100 : timeoutMs;
      auto ind = rig->wait(SIP_Reg_Status_Ind, step);
      if (ind && !SipStackRig::regStatus(*ind, &status, &cause))
        return false;
      if (ind)
        continue;
      if ((waited += step) >= timeoutMs)
        return false;
      if (clock == SipStackRig::Clock::Manual)
        rig->advance(1000);
    }
    return true;
  }

  SipStackRig::Clock clock = SipStackRig::Clock::Real;
  Kamailio kam;
  std::unique_ptr<SipStackRig> rig;
  RigConfig rc;
};

TEST_F(BindingsAtKamailio, TwoDropsBeforeThe200LeaveOneBinding)
{
  Relay relay;
  ASSERT_TRUE(relay.start(kam.tcpPort()));
  signIn("tcp", "127.0.0.1:" + std::to_string(relay.port()));
  auto first = bindingsOf(ulDump(kam));
  ASSERT_EQ(first.size(), 1u) << ulDump(kam);

  // The registration's connection goes, and so does the next one before its REGISTER arrives.
  relay.dropUnseen();
  relay.drop();
  ASSERT_TRUE(rig->pump([&] { return relay.accepted() >= 3; }, 60000)) << "no third connection\n"
                                                                       << SipStackRig::names();
  ASSERT_TRUE(registered(30000)) << SipStackRig::names() << kam.log();
  rig->settle(500);
  auto after = bindingsOf(ulDump(kam));
  ASSERT_EQ(after.size(), 1u) << "bindings left behind:\n" << ulDump(kam);
  EXPECT_NE(after[0], first[0]);
}

// On the test clock, so that the registration's refresh comes at once.
class BindingsAtKamailioOnTestClock : public BindingsAtKamailio
{
protected:
  void SetUp() override
  {
    clock = SipStackRig::Clock::Manual;
    rc.expires = 120;
    BindingsAtKamailio::SetUp();
  }
};

TEST_F(BindingsAtKamailioOnTestClock, RefreshAfterTheUdpListenerMovedLeavesOneBinding)
{
  signIn("udp", "127.0.0.1:" + std::to_string(kam.udpPort()));
  auto first = bindingsOf(ulDump(kam));
  ASSERT_EQ(first.size(), 1u) << ulDump(kam);
  const std::string oldPort = ":" + std::to_string(rc.sipPort);
  ASSERT_NE(first[0].find(oldPort), std::string::npos) << first[0];

  const int moved = kez_test::free_sip_port();
  ASSERT_TRUE(rig->listenUdp(moved)) << SipStackRig::names();
  // The refresh, at three quarters of the 120 s.
  rig->advance(95000);
  const std::string movedPort = ":" + std::to_string(moved);
  ASSERT_TRUE(rig->pump([&] { return ulDump(kam).find(movedPort) != std::string::npos; }, 10000))
      << SipStackRig::names() << ulDump(kam);
  rig->settle(500);
  auto after = bindingsOf(ulDump(kam));
  ASSERT_EQ(after.size(), 1u) << "bindings left behind:\n" << ulDump(kam);
  EXPECT_NE(after[0].find(movedPort), std::string::npos) << after[0];
}

} // namespace
