// Hanging up as the program does, through the conference's stop: a persona over the SIP factory
// signed in at kamailio calls baresip (sound only, so the offered video, presentation and
// far-end camera control streams never start). The far end hears of the hang-up (BYE once
// answered, CANCEL while ringing) within 300 ms of the stop, whatever the media teardown costs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "baresip.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kezconference.h"
#include "kezcontact.h"
#include "kezlogger.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezsipfactory.h"
#include "kezstubfactory.h"
#include "kezteststubrenderer.h"

namespace
{

using Clock = std::chrono::steady_clock;

class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_persona_startup(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

long msSince(Clock::time_point t)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class PersonaHangUp : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || !Baresip::available())
      GTEST_SKIP() << "kamailio or baresip not installed";
    KamailioOptions k;
    k.fragments = {"registrar", "proxy"};
    k.users = {{"alice", "wonder"}, {"bob", "builder"}};
    ASSERT_TRUE(kam.start(k)) << kam.error();
    proxy = "127.0.0.1:" + std::to_string(kam.tcpPort());

    // The SIP factory with the simulated back end's sources and test renderers: no devices.
    factory = kez_sip_factory_new();
    g_object_set(factory, "my-contacts-file", (dir / "contacts.xml").c_str(), "recent-calls-file",
                 (dir / "recent.xml").c_str(), "bitrate-history-file",
                 (dir / "bitrates.xml").c_str(), NULL);
    stub = kez_stub_factory_new(NULL, NULL);
    KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(KEZ_FACTORY(stub));
    kez_factory_set_grabber_factory(KEZ_FACTORY(factory), grabbers);
    g_object_unref(grabbers);
    KezTestRendererFactory *renderers = kez_test_renderer_factory_new();
    kez_factory_set_renderer_factory(KEZ_FACTORY(factory), KEZ_RENDERER_FACTORY(renderers));
    g_object_unref(renderers);
    persona = kez_persona_new(KEZ_FACTORY(factory));
    login = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login, NULL);
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "user", "alice", "password", "wonder", "domain", "127.0.0.1",
                 "internal-server", proxy.c_str(), "external-server", "", "use-provisioning", FALSE,
                 "register-client", TRUE, "encryption-policy", "ForceTcpNoSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    ASSERT_TRUE(kezfake::login_wait(login, "success", 60)) << kam.log();
  }
  void TearDown() override
  {
    if (!persona)
      return;
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    g_object_unref(persona);
    kez_sip_factory_close(factory);
    g_object_unref(factory);
    kez_stub_factory_close(stub);
    g_object_unref(stub);
    g_object_unref(login);
  }
  void startBob(bool autoAnswer)
  {
    BaresipOptions o;
    o.user = "bob";
    o.password = "builder";
    o.registrar = proxy;
    o.transport = "tcp";
    o.bAutoAnswer = autoAnswer;
    ASSERT_TRUE(bob.start(o)) << bob.error() << kam.log();
  }
  KezConference *callBob()
  {
    KezContact *contact = kez_contact_new("sip:bob@127.0.0.1");
    KezConference *c = kez_persona_create_conference(persona, contact);
    g_object_unref(contact);
    if (c)
      kez_conference_start(c);
    return c;
  }

  Kamailio kam;
  Baresip bob;
  std::string proxy;
  kez_test::TempDir dir;
  KezSipFactory *factory = nullptr;
  KezStubFactory *stub = nullptr;
  KezPersona *persona = nullptr;
  KezLoginListener *login = nullptr;
};

TEST_F(PersonaHangUp, ByeLeavesWithin300ms)
{
  startBob(true);
  KezConference *c = callBob();
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 20000)) << bob.log() << kam.log();
  // Sound flows for a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Clock::time_point t = Clock::now();
  kez_conference_stop(c);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  const long ms = msSince(t);
  RecordProperty("far_end_closed_ms", int(ms));
  EXPECT_LT(ms, 300) << bob.log();
  g_object_unref(c);
}

TEST_F(PersonaHangUp, CancelLeavesWithin300ms)
{
  startBob(false);
  KezConference *c = callBob();
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.waitEvent("CALL_INCOMING", 20000)) << bob.log() << kam.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Clock::time_point t = Clock::now();
  kez_conference_stop(c);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  const long ms = msSince(t);
  RecordProperty("far_end_closed_ms", int(ms));
  EXPECT_LT(ms, 300) << bob.log();
  g_object_unref(c);
}

} // namespace
