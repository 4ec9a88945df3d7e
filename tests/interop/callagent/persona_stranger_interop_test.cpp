// A persona over the SIP factory signed in at kamailio, over TCP (calls come over the
// registration's connection) and over UDP (from the server's address): an INVITE that sipp
// sends straight to our listening port, as "Mallory", is refused with 403 and leaves nothing
// behind (no incoming call, no missed call in Recent calls, nothing in the recent-calls file);
// a call through the server still rings and, cancelled, is a missed call. Over TCP, a caller
// whose offer is large (40 KB: long ICE candidate and codec lists), relayed over the
// registration's connection, rings; so does baresip's call placed a second after it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "baresip.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kez_offered_listener.h"
#include "kezbootstrapconfig.h"
#include "kezconference.h"
#include "kezconferencelistener.h"
#include "kezconferencemanager.h"
#include "kezdefaultgrabberfactory.h"
#include "kezfactory.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezrecentcalls.h"
#include "kezrecentcallsbackend.h"
#include "kezsipfactory.h"
#include "kezteststubrenderer.h"

namespace
{

class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_persona_startup(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string scenario(const std::string &name)
{
  const char *s = getenv("KEZ_SOURCE_DIR");
  return std::string(s ? s : ".") + "/tests/" + name;
}

template <typename F> bool eventually(F done, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using kez_test::Offered;

// The persona as the program sets it up, with test sources and renderers instead of devices.
class SignedIn
{
public:
  SignedIn()
  {
    factory_ = kez_sip_factory_new();
    g_object_set(factory_, "my-contacts-file", (dir_ / "contacts.xml").c_str(), "recent-calls-file",
                 recentFile().c_str(), "bitrate-history-file", (dir_ / "bitrates.xml").c_str(),
                 NULL);
    KezTestRendererFactory *renderers = kez_test_renderer_factory_new();
    kez_factory_set_renderer_factory(KEZ_FACTORY(factory_), KEZ_RENDERER_FACTORY(renderers));
    g_object_unref(renderers);
    KezDefaultGrabberFactory *grabbers = kez_default_grabber_factory_new();
    g_object_set(grabbers, "use-devices", FALSE, NULL);
    kez_factory_set_grabber_factory(KEZ_FACTORY(factory_), KEZ_GRABBER_FACTORY(grabbers));
    g_object_unref(grabbers);
    persona = kez_persona_new(KEZ_FACTORY(factory_));
    login_ = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login_, NULL);
    manager_ = kez_persona_get_conference_manager(persona);
    KezDispatcher *dispatcher = NULL;
    g_object_get(manager_, "dispatcher", &dispatcher, NULL);
    listener_ = G_OBJECT(
        g_object_new(kez_test::offered_listener_get_type(), "dispatcher", dispatcher, NULL));
    if (dispatcher)
      g_object_unref(dispatcher);
    g_object_set_data(listener_, "offered", &offered_);
    kez_persona_set_conference_listener(persona, KEZ_CONFERENCE_LISTENER(listener_));
  }
  ~SignedIn()
  {
    if (kez_persona_get_state(persona) == KEZ_PERSONA_STARTED) {
      kez_persona_sign_out(persona);
      kezfake::login_wait(login_, "sign-out", 20);
    }
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    g_object_set_data(listener_, "offered", NULL);
    for (KezConference *c : offered_.calls)
      g_object_unref(c);
    g_object_unref(listener_);
    g_object_unref(manager_);
    g_object_unref(persona);
    kez_sip_factory_close(factory_);
    g_object_unref(factory_);
    g_object_unref(login_);
  }
  bool signIn(int serverPort, const char *policy)
  {
    port = kez_test::free_sip_port();
    const std::string server = "127.0.0.1:" + std::to_string(serverPort);
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "user", "alice", "password", "wonder", "domain", "127.0.0.1",
                 "internal-server", server.c_str(), "external-server", "", "use-provisioning",
                 FALSE, "register-client", TRUE, "encryption-policy", policy, "sip-listening-port",
                 port, NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    return kezfake::login_wait(login_, "success", 60);
  }
  std::string loginLines()
  {
    std::string out;
    for (const std::string &l : kezfake::login_lines(login_))
      out += l + "\n";
    return out;
  }
  size_t offeredCount()
  {
    std::lock_guard<std::mutex> guard(offered_.lock);
    return offered_.calls.size();
  }
  // The calls Recent calls lists.
  int recentCount()
  {
    KezRecentCallsBackend *backend = kez_factory_get_recent_calls(KEZ_FACTORY(factory_));
    KezRecentCalls *calls = kez_recent_calls_backend_get_cached_recent_calls(backend);
    const int n = calls ? kez_recent_calls_get_call_count(calls) : -1;
    if (calls)
      g_object_unref(calls);
    g_object_unref(backend);
    return n;
  }
  std::string recentFile() const { return dir_ / "recent.xml"; }

  KezPersona *persona = nullptr;
  int port = 0;

private:
  kez_test::TempDir dir_;
  KezSipFactory *factory_ = nullptr;
  KezLoginListener *login_ = nullptr;
  KezConferenceManager *manager_ = nullptr;
  GObject *listener_ = nullptr;
  Offered offered_;
};

// One sipp caller in a folder of its own, stopped by its pid.
class Sipp
{
public:
  bool start(const std::string &file, const std::string &target, const char *transport)
  {
    const bool udp = std::string(transport) == "u1";
    std::vector<std::string> argv = {
        "sipp", "-sf", file[0] == '/' ? file : scenario(file), "-i", "127.0.0.1", "-p",
        std::to_string(kez_test::free_port(udp ? SOCK_DGRAM : SOCK_STREAM)), "-mp",
        std::to_string(kez_test::free_port(SOCK_DGRAM)), "-s", "alice", "-m", "1", "-l", "1", "-t",
        transport, "-nostdin", "-trace_err", "-timeout", "40s", "-timeout_error",
        // The CANCEL's 200 may cross the 487: ignored, not a reason to abort.
        "-default_behaviors", "none", target};
    argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path()});
    return proc_.start(argv, dir_ / "sipp.log");
  }
  int wait(int timeoutMs) { return proc_.wait(timeoutMs); }
  const std::string &dir() const { return dir_.path(); }
  std::string log() const
  {
    std::string out = slurp(dir_ / "sipp.log");
    const std::string cmd = "cat '" + dir_.path() + "'/*_errors.log 2>/dev/null | head -80";
    if (FILE *f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      pclose(f);
    }
    return out;
  }

private:
  kez_test::TempDir dir_;
  kez_test::ChildProcess proc_;
};

struct Transport {
  const char *name;
  const char *policy; // the sign-in's encryption policy
  const char *sipp;   // sipp's transport
};
void PrintTo(const Transport &t, std::ostream *os)
{
  *os << t.name;
}

class Stranger : public ::testing::TestWithParam<Transport>
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || access("/usr/bin/sipp", X_OK) != 0)
      GTEST_SKIP() << "kamailio or sipp not installed";
    KamailioOptions o;
    o.fragments = {"registrar", "proxy"};
    o.users = {{"alice", "wonder"}};
    ASSERT_TRUE(kam.start(o)) << kam.error();
    ASSERT_TRUE(alice.signIn(serverPort(), GetParam().policy)) << alice.loginLines() << kam.log();
  }
  int serverPort() const { return GetParam().sipp[0] == 'u' ? kam.udpPort() : kam.tcpPort(); }
  Kamailio kam;
  SignedIn alice;
};

TEST_P(Stranger, InviteStraightToTheListeningPortIsRefusedAndLeavesNothing)
{
  const std::string us = "127.0.0.1:" + std::to_string(alice.port);
  const int before = alice.recentCount();
  ASSERT_GE(before, 0);
  Sipp mallory;
  ASSERT_TRUE(
      mallory.start("interop/callagent/scenarios/uac_stranger_invite.xml", us, GetParam().sipp));
  EXPECT_EQ(0, mallory.wait(60000)) << mallory.log();
  // What a ringing call would have shown by now, it does not show later either.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(0u, alice.offeredCount());
  EXPECT_EQ(before, alice.recentCount());
  EXPECT_EQ(std::string::npos, slurp(alice.recentFile()).find("Mallory"));

  // A caller through the server rings; cancelled, it is a missed call.
  const std::string server = "127.0.0.1:" + std::to_string(serverPort());
  Sipp caller;
  ASSERT_TRUE(caller.start("calls/scenarios/uac_ringing_cancel.xml", server, GetParam().sipp));
  EXPECT_EQ(0, caller.wait(60000)) << caller.log() << kam.log();
  EXPECT_TRUE(eventually([&] { return alice.offeredCount() == 1; }, 10));
  EXPECT_TRUE(eventually([&] { return alice.recentCount() == before + 1; }, 10));
}

INSTANTIATE_TEST_SUITE_P(Transports, Stranger,
                         ::testing::Values(Transport{"tcp", "ForceTcpNoSrtp", "t1"},
                                           Transport{"udp", "ForceUdpNoSrtp", "u1"}),
                         [](const ::testing::TestParamInfo<Transport> &i) {
                           return std::string(i.param.name);
                         });

// A caller through the server whose offer is about `size` bytes: host candidates after the
// media line, as a peer with many addresses sends them. It ends once the call rings (100
// first, maybe); the call is left to the callee's side.
std::string largeOfferScenario(const std::string &folder, size_t size)
{
  std::string text = slurp(scenario("calls/scenarios/uac_ringing_cancel.xml"));
  const std::string at = "a=rtpmap:0 PCMU/8000\n";
  const std::string ring = "<recv response=\"180\"/>\n";
  const size_t pos = text.find(at), end = text.find(ring);
  if (pos == std::string::npos || end == std::string::npos)
    return "";
  text = text.substr(0, end + ring.size()) + "</scenario>\n";
  std::string candidates;
  for (int i = 0; text.size() + candidates.size() < size + 700; i++)
    candidates += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 127.0.0.1 " +
                  std::to_string(41000 + i % 20000) + " typ host\n";
  text.insert(pos + at.size(), candidates);
  const std::string path = folder + "/uac_large_offer.xml";
  std::ofstream out(path);
  out << text;
  return out ? path : "";
}

// Over the registration's connection, a call whose offer is 40 KB rings, and so does baresip's
// call placed a second after it.
TEST(LargeOffer, RingsAndSoDoesTheCallPlacedASecondAfterIt)
{
  if (!Kamailio::available() || !Baresip::available() || access("/usr/bin/sipp", X_OK) != 0)
    GTEST_SKIP() << "kamailio, baresip or sipp not installed";
  Kamailio kam;
  KamailioOptions o;
  o.fragments = {"largemessages", "registrar", "proxy"};
  o.users = {{"alice", "wonder"}, {"bob", "builder"}};
  ASSERT_TRUE(kam.start(o)) << kam.error();
  const std::string server = "127.0.0.1:" + std::to_string(kam.tcpPort());
  SignedIn alice;
  ASSERT_TRUE(alice.signIn(kam.tcpPort(), "ForceTcpNoSrtp")) << alice.loginLines() << kam.log();
  Baresip bob;
  BaresipOptions b;
  b.user = "bob";
  b.password = "builder";
  b.registrar = server;
  b.transport = "tcp";
  ASSERT_TRUE(bob.start(b)) << bob.error() << kam.log();

  Sipp caller;
  const std::string file = largeOfferScenario(caller.dir(), 40000);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(caller.start(file, server, "t1"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(bob.command("dial", "sip:alice@" + server + ";transport=tcp")) << bob.log();
  EXPECT_TRUE(bob.waitEvent("CALL_RINGING", 20000)) << bob.log() << kam.log();
  EXPECT_TRUE(eventually([&] { return alice.offeredCount() == 2; }, 10))
      << alice.offeredCount() << " calls offered\n"
      << kam.log();
  EXPECT_EQ(0, caller.wait(60000)) << caller.log() << kam.log();
  bob.command("hangup");
  bob.waitEvent("CALL_CLOSED", 10000);
}

} // namespace
