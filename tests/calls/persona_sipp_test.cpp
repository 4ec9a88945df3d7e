// A persona over the SIP factory, signed in without a server (loopback: own address 127.0.0.1,
// no REGISTER), against sipp on 127.0.0.1 over TCP (a reliable transport ends each transaction
// at once, so fifty calls in a row stay within the stack's transaction table): callers who give up
// before the alert leave missed calls, and a far end that refuses our hold and resume still lets
// the calls go on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kez_offered_listener.h"
#include "kezbootstrapconfig.h"
#include "kezconference.h"
#include "kezconferencelistener.h"
#include "kezconferencemanager.h"
#include "kezconferencestoryboard.h"
#include "kezcontact.h"
#include "kezdefaultgrabberfactory.h"
#include "kezdispatcherthread.h"
#include "kezfactory.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezpromise.h"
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
  return std::string(s ? s : ".") + "/tests/calls/scenarios/" + name;
}

using kez_test::Offered;

// The persona, as the program sets it up, with test sources and renderers instead of devices.
class SipPersona
{
public:
  SipPersona()
  {
    factory_ = kez_sip_factory_new();
    g_object_set(factory_, "my-contacts-file", (dir_ / "contacts.xml").c_str(), "recent-calls-file",
                 (dir_ / "recent.xml").c_str(), "bitrate-history-file",
                 (dir_ / "bitrates.xml").c_str(), NULL);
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
    manager = kez_persona_get_conference_manager(persona);
    KezDispatcher *dispatcher = NULL;
    g_object_get(manager, "dispatcher", &dispatcher, NULL);
    listener_ = G_OBJECT(
        g_object_new(kez_test::offered_listener_get_type(), "dispatcher", dispatcher, NULL));
    if (dispatcher)
      g_object_unref(dispatcher);
    g_object_set_data(listener_, "offered", &offered);
    kez_persona_set_conference_listener(persona, KEZ_CONFERENCE_LISTENER(listener_));
  }
  ~SipPersona()
  {
    if (kez_persona_get_state(persona) == KEZ_PERSONA_STARTED) {
      kez_persona_sign_out(persona);
      kezfake::login_wait(login_, "sign-out", 20);
    }
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    g_object_set_data(listener_, "offered", NULL);
    for (KezConference *c : offered.calls)
      g_object_unref(c);
    g_object_unref(listener_);
    g_object_unref(manager);
    g_object_unref(persona);
    kez_sip_factory_close(factory_);
    g_object_unref(factory_);
    g_object_unref(login_);
  }
  bool sign_in()
  {
    port = kez_test::free_sip_port();
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    // No password and no server: the loopback sign-in.
    g_object_set(boot, "user", "alice", "domain", "127.0.0.1", "internal-server", "",
                 "external-server", "", "use-provisioning", FALSE, "register-client", FALSE,
                 "encryption-policy", "ForceTcpNoSrtp", "sip-listening-port", port, NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    return kezfake::login_wait(login_, "success", 30);
  }
  std::string login_lines()
  {
    std::string out;
    for (const std::string &l : kezfake::login_lines(login_))
      out += l + "\n";
    return out;
  }
  // A started call to @uri (new reference).
  KezConference *call(const std::string &uri)
  {
    KezContact *contact = kez_contact_new(uri.c_str());
    KezConference *c = kez_persona_create_conference(persona, contact);
    g_object_unref(contact);
    if (c)
      kez_conference_start(c);
    return c;
  }
  size_t offered_count()
  {
    std::lock_guard<std::mutex> guard(offered.lock);
    return offered.calls.size();
  }

  KezPersona *persona = nullptr;
  KezConferenceManager *manager = nullptr;
  int port = 0;
  Offered offered;

private:
  kez_test::TempDir dir_;
  KezSipFactory *factory_ = nullptr;
  KezLoginListener *login_ = nullptr;
  GObject *listener_ = nullptr;
};

// One sipp run in a folder of its own, on ports of its own, stopped by its pid.
class Sipp
{
public:
  // @target: our address for a caller scenario, empty for an answering one.
  bool start(const std::string &file, int calls, const std::string &target = "")
  {
    port = kez_test::free_port(SOCK_STREAM);
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     scenario(file),
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-mp",
                                     std::to_string(kez_test::free_port(SOCK_DGRAM)),
                                     "-s",
                                     "alice",
                                     "-m",
                                     std::to_string(calls),
                                     "-l",
                                     "1",
                                     "-r",
                                     "1000",
                                     "-t",
                                     "t1",
                                     "-nostdin",
                                     "-trace_err",
                                     "-timeout",
                                     "90s",
                                     "-timeout_error"};
    if (!target.empty()) {
      // The CANCEL's 200 may cross our ACK: ignored, not a reason to abort and send BYE.
      argv.insert(argv.end(), {"-default_behaviors", "none", target});
    }
    argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path()});
    return proc_.start(argv, dir_ / "sipp.log");
  }
  int wait(int timeout_ms) { return proc_.wait(timeout_ms); }
  std::string uri() const { return "sip:svc@127.0.0.1:" + std::to_string(port) + ";transport=tcp"; }
  std::string log() const
  {
    std::string out = slurp(dir_ / "sipp.log");
    std::string cmd = "cat '" + dir_.path() + "'/*_errors.log 2>/dev/null | head -80";
    if (FILE *f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      pclose(f);
    }
    return out;
  }
  int port = 0;

private:
  kez_test::TempDir dir_;
  kez_test::ChildProcess proc_;
};

struct Outcome {
  gint state;
  gint reason;
  gboolean missed;
};

Outcome outcome_of(KezConference *c)
{
  KezConferenceStoryboard *sb = kez_conference_get_storyboard(c);
  Outcome o{kez_conference_get_state(c), sb ? kez_conference_storyboard_get_ended_reason(sb) : -1,
            sb ? kez_conference_storyboard_is_missed(sb) : FALSE};
  if (sb)
    g_object_unref(sb);
  return o;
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

class PersonaSipp : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (access("/usr/bin/sipp", X_OK) != 0)
      GTEST_SKIP() << "sipp not installed";
    ASSERT_TRUE(alice.sign_in()) << alice.login_lines();
  }
  SipPersona alice;
};

// Fifty callers in a row, each cancelling its INVITE at once: most are gone before the bridge
// saw our alert. Each call ends as one whose caller gave up while it rang: a missed call.
TEST_F(PersonaSipp, CallersWhoGiveUpBeforeTheAlertLeaveMissedCalls)
{
  const std::string us = "127.0.0.1:" + std::to_string(alice.port);
  Sipp later;
  ASSERT_TRUE(later.start("uac_ringing_cancel.xml", 1, us));
  ASSERT_EQ(0, later.wait(60000)) << later.log();
  ASSERT_TRUE(eventually([&] { return alice.offered_count() == 1; }, 5));
  KezConference *reference = alice.offered.calls[0];
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(reference, 5000));
  const Outcome gave_up_later = outcome_of(reference);
  EXPECT_TRUE(gave_up_later.missed) << gave_up_later.reason;

  Sipp at_once;
  ASSERT_TRUE(at_once.start("uac_invite_cancel.xml", 50, us));
  ASSERT_EQ(0, at_once.wait(120000)) << at_once.log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::lock_guard<std::mutex> guard(alice.offered.lock);
  ASSERT_EQ(51u, alice.offered.calls.size());
  int ringing = 0, not_missed = 0;
  for (size_t i = 1; i < alice.offered.calls.size(); i++) {
    const Outcome o = outcome_of(alice.offered.calls[i]);
    ringing += o.state == KEZ_CONFERENCE_RINGING;
    not_missed += !o.missed;
    EXPECT_EQ(gave_up_later.reason, o.reason) << "call " << i;
  }
  EXPECT_EQ(0, ringing);
  EXPECT_EQ(0, not_missed);
}

// The far end of the first call refuses our hold (488) when the second call starts, and later
// our resume: a refusal is an answer, so the second call connects and the resume makes the
// first call the active one again.
TEST_F(PersonaSipp, RefusedHoldLetsTheNextCallConnect)
{
  Sipp refusing, taking;
  ASSERT_TRUE(refusing.start("uas_hold_refused.xml", 1));
  ASSERT_TRUE(taking.start("uas_hold_taken.xml", 1));
  KezConference *first = alice.call(refusing.uri());
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(
      eventually([&] { return kez_conference_get_state(first) == KEZ_CONFERENCE_CONNECTED; }, 20))
      << refusing.log();
  KezConference *second = alice.call(taking.uri());
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(
      eventually([&] { return kez_conference_get_state(second) == KEZ_CONFERENCE_CONNECTED; }, 30))
      << kez_conference_get_state(second) << taking.log();
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(first));

  KezPromise *resume = kez_conference_outgoing_resume_promise(first);
  ASSERT_NE(nullptr, resume);
  EXPECT_TRUE(kez_promise_wait(resume));
  g_object_unref(resume);
  EXPECT_TRUE(kez_conference_manager_has_active_conference(alice.manager));
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(first));
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(second));

  kez_conference_stop(first);
  kez_conference_stop(second);
  EXPECT_TRUE(kez_conference_wait_for_closed_timeout(first, 10000));
  EXPECT_TRUE(kez_conference_wait_for_closed_timeout(second, 10000));
  EXPECT_EQ(0, refusing.wait(20000)) << refusing.log();
  EXPECT_EQ(0, taking.wait(20000)) << taking.log();
  g_object_unref(first);
  g_object_unref(second);
}

} // namespace
