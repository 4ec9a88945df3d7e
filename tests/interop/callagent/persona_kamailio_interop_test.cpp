// A persona over the SIP factory against kamailio, registering over TCP (no retransmissions to
// count) without provisioning: the
// right password signs in only once the registrar holds the binding; a wrong one ends the
// sign-in with reason 4 (access denied) after one answered challenge, and nothing more is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kezlogger.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezsipfactory.h"

namespace
{

// The media start-up at the first sign-in reports to the framework's logger.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_logger_initialize(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string kamcmd(const Kamailio &kam, const std::string &args)
{
  const std::string out = kam.dir() + "/kamcmd.txt";
  const std::string cmd = "kamcmd -s unix:" + kam.dir() + "/ctl.sock " + args + " >" + out +
                          " 2>&1";
  if (system(cmd.c_str()) != 0)
    return "";
  return slurp(out);
}

// REGISTER requests kamailio received so far; -1 when it cannot tell.
int registers_received(const Kamailio &kam)
{
  const std::string text = kamcmd(kam, "stats.get_statistics rcv_requests_register");
  const std::string key = "rcv_requests_register = ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

class PersonaSignIn
{
public:
  PersonaSignIn()
  {
    // The program's own set-up: its network agent, the three files of the factory.
    factory_ = kez_sip_factory_new();
    g_object_set(factory_, "my-contacts-file", (dir_ / "contacts.xml").c_str(),
                 "recent-calls-file", (dir_ / "recent.xml").c_str(), "bitrate-history-file",
                 (dir_ / "bitrates.xml").c_str(), NULL);
    persona_ = kez_persona_new(KEZ_FACTORY(factory_));
    login_ = kezfake::login_recorder_new();
    g_object_set(persona_, "login-listener", login_, NULL);
  }
  ~PersonaSignIn()
  {
    kez_persona_close(persona_);
    kez_persona_ensure_task_manager_join(persona_);
    g_object_unref(persona_);
    kez_sip_factory_close(factory_);
    g_object_unref(factory_);
    g_object_unref(login_);
  }
  void start(int port, const char *user, const char *password)
  {
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    const std::string server = "127.0.0.1:" + std::to_string(port);
    g_object_set(boot, "user", user, "password", password, "domain", "127.0.0.1",
                 "internal-server", server.c_str(), "external-server", "", "use-provisioning",
                 FALSE, "register-client", TRUE, "encryption-policy", "ForceTcpNoSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
    kez_persona_start(persona_, boot);
    g_object_unref(boot);
  }
  bool wait(const std::string &prefix, double seconds)
  {
    return kezfake::login_wait(login_, prefix, seconds);
  }
  std::string lines()
  {
    std::string out;
    for (const std::string &l : kezfake::login_lines(login_))
      out += l + "\n";
    return out;
  }
  KezPersona *persona() { return persona_; }

private:
  kez_test::TempDir dir_;
  KezSipFactory *factory_;
  KezPersona *persona_;
  KezLoginListener *login_;
};

class KamailioPersona : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
    KamailioOptions o;
    o.fragments = {"ctl", "stats", "registrar", "proxy"};
    o.users = {{"alice", "wonder"}};
    ASSERT_TRUE(kam.start(o)) << kam.error();
  }
  Kamailio kam;
};

TEST_F(KamailioPersona, RightPasswordSignsInOnceTheBindingExists)
{
  PersonaSignIn s;
  s.start(kam.tcpPort(), "alice", "wonder");
  ASSERT_TRUE(s.wait("success", 60)) << s.lines() << kam.log();
  // Signed in means registered: the binding is there when success is reported.
  EXPECT_NE(kamcmd(kam, "ul.dump").find("AoR: alice"), std::string::npos) << kam.log();
  kez_persona_sign_out(s.persona());
  EXPECT_TRUE(s.wait("sign-out", 60)) << s.lines();
}

TEST_F(KamailioPersona, WrongPasswordIsAccessDeniedAfterOneAnsweredChallenge)
{
  PersonaSignIn s;
  s.start(kam.tcpPort(), "alice", "not-the-password");
  ASSERT_TRUE(s.wait("failure ", 60)) << s.lines() << kam.log();
  EXPECT_TRUE(s.wait("failure 4 401 ", 0)) << s.lines();
  EXPECT_EQ(s.lines().find("success"), std::string::npos) << s.lines();
  EXPECT_EQ(KEZ_PERSONA_FAILED, kez_persona_get_state(s.persona()));
  // The failure is reported after the persona closed. The registrar saw one REGISTER and its
  // answer to the challenge (and the same pair un-registering as the stack went idle); the
  // credentials are never tried again.
  const int seen = registers_received(kam);
  EXPECT_GE(seen, 2) << kam.log();
  EXPECT_LE(seen, 4) << kam.log();
  sleep(3);
  EXPECT_EQ(registers_received(kam), seen) << kam.log();
  EXPECT_EQ(kamcmd(kam, "ul.dump").find("AoR: alice"), std::string::npos);
}

} // namespace
