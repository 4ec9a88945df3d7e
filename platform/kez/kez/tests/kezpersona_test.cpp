// The persona: start-up, names, states, sign-in through bootstrap provisioning, sign-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kezassert.h"
#include "kezconferencemanager.priv.h"
#include "kezmainpipeline.priv.h"
#include "kezlogger.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezpersonafakes.h"
#include "kezstubcallagent.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"

namespace
{

// The program starts the framework first; the death tests below check that start-up itself, so
// here only the logger the media start-up reports to.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_logger_initialize(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A persona on its own simulated back end with the fake provisioning.
struct Signed {
  KezProvisioning *prov = nullptr;
  KezFactory *factory = nullptr;
  KezPersona *persona = nullptr;
  KezLoginListener *login = nullptr;

  explicit Signed(const std::string &user)
  {
    KezProvData *data = kezfake::prov_data_for(user + "@" KEZ_STUB_TEST_PROXY_DOMAIN);
    prov = kezfake::provisioning_new(data);
    g_object_unref(data);
    KezStubFactory *stub = kez_stub_factory_new(NULL, NULL);
    factory = kezfake::factory_new(KEZ_FACTORY(stub), prov);
    g_object_unref(stub);
    persona = kez_persona_new(factory);
    login = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login, NULL);
  }
  ~Signed()
  {
    kez_persona_close(persona);
    g_object_unref(persona);
    g_object_unref(login);
    g_object_unref(factory);
    g_object_unref(prov);
  }
  std::vector<std::string> lines() { return kezfake::login_lines(login); }
};

TEST(Persona, NamesCycleThroughTwentyFiveLetters)
{
  kez_persona_reset_debug_name_count();
  std::string names;
  for (int i = 0; i < 26; i++) {
    KezPersona *p = kez_persona_new(NULL);
    gchar *name = NULL;
    g_object_get(p, "debug-name", &name, NULL);
    names += name;
    g_free(name);
    kez_persona_close(p);
    g_object_unref(p);
  }
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYA", names);
  kez_persona_reset_debug_name_count();
  KezPersona *p = kez_persona_new(NULL);
  gchar *name = NULL;
  g_object_get(p, "debug-name", &name, NULL);
  EXPECT_STREQ("A", name);
  g_free(name);
  KezConferenceManager *m = kez_persona_get_conference_manager(p);
  g_object_get(m, "debug-name", &name, NULL);
  EXPECT_STREQ("A", name);
  g_free(name);
  g_object_unref(m);
  kez_persona_close(p);
  g_object_unref(p);
}

TEST(Persona, SignOutOnceThenNothingAfterClose)
{
  const int threads = kezfake::thread_count();
  {
    Signed s("sim-a");
    EXPECT_EQ(KEZ_PERSONA_NOT_STARTED, kez_persona_get_state(s.persona));
    EXPECT_EQ(nullptr, kez_persona_get_active_conference(s.persona));
    EXPECT_TRUE(kez_persona_sign_out(s.persona));
    EXPECT_FALSE(kez_persona_sign_out(s.persona));
    ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out"));
    EXPECT_EQ(KEZ_PERSONA_STOPPED, kez_persona_get_state(s.persona));
    EXPECT_FALSE(kez_persona_sign_out(s.persona));
    EXPECT_EQ(-1, kez_persona_get_speaker_level(s.persona));
    EXPECT_FALSE(kez_persona_is_microphone_mute(s.persona));
    KezContact *c = kez_contact_new("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
    EXPECT_EQ(nullptr, kez_persona_create_conference(s.persona, c));
    g_object_unref(c);
    EXPECT_EQ(std::vector<std::string>{"sign-out"}, s.lines());
  }
  EXPECT_EQ(threads, kezfake::thread_count());
}

// The sign-out task closes the persona, and the close lets go of that task before the persona
// is stopped: a sign-out asked for meanwhile must not queue a second one (the listener would
// hear "sign-out" twice).
TEST(Persona, SignOutDuringTheFirstOnesCloseQueuesNothing)
{
  for (int round = 0; round < 20; round++) {
    Signed s("sim-a");
    ASSERT_TRUE(kez_persona_sign_out(s.persona)) << "round " << round;
    int queued_again = 0;
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (kez_persona_get_state(s.persona) != KEZ_PERSONA_STOPPED &&
           g_get_monotonic_time() < deadline)
      queued_again += kez_persona_sign_out(s.persona);
    ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out")) << "round " << round;
    EXPECT_EQ(0, queued_again) << "round " << round;
    EXPECT_EQ(std::vector<std::string>{"sign-out"}, s.lines()) << "round " << round;
  }
}

TEST(Persona, StartWithoutBootstrapMakesAnEmptyConfigAndSignsIn)
{
  Signed s("sim-a");
  KezConfig *config = NULL;
  g_object_get(s.persona, "config", &config, NULL);
  EXPECT_EQ(nullptr, config);
  kez_persona_start(s.persona, NULL);
  g_object_get(s.persona, "config", &config, NULL);
  EXPECT_NE(nullptr, config);
  if (config)
    g_object_unref(config);
  ASSERT_TRUE(kezfake::login_wait(s.login, "success"));
  EXPECT_EQ(KEZ_PERSONA_STARTED, kez_persona_get_state(s.persona));
  EXPECT_EQ((std::vector<std::string>{"progress 1 ", "success"}), s.lines());
  EXPECT_TRUE(kezfake::provisioning_attempts(s.prov).empty());
  EXPECT_EQ(50, kez_persona_get_speaker_level(s.persona));
  EXPECT_TRUE(kez_persona_sign_out(s.persona));
  ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out"));
  EXPECT_EQ(KEZ_PERSONA_STOPPED, kez_persona_get_state(s.persona));
}

// Whether the manager's main pipeline shows the self view; it is made on the first start.
bool shows_self_view(KezPersona *persona)
{
  KezConferenceManager *manager = kez_persona_get_conference_manager(persona);
  if (!manager)
    return false;
  bool shown = false;
  g_mutex_lock(&manager->priv->mutex);
  KezMainPipeline *pipeline = manager->priv->main_pipeline;
  if (pipeline) {
    g_mutex_lock(&pipeline->priv->mutex);
    shown = pipeline->priv->self_view != NULL;
    g_mutex_unlock(&pipeline->priv->mutex);
  }
  g_mutex_unlock(&manager->priv->mutex);
  g_object_unref(manager);
  return shown;
}

bool wait_self_view(KezPersona *persona, bool wanted)
{
  for (int i = 0; i < 3000; i++) {
    if (shows_self_view(persona) == wanted)
      return true;
    g_usleep(10000);
  }
  return false;
}

// GStreamer keeps idle pool threads once a pipeline ran, so the thread count is left to the
// persona call tests, which settle a baseline first.
TEST(Persona, SelfViewStartsAndStopsOnTheTaskThreadAndNotAfterClose)
{
  {
    Signed s("sim-a");
    kez_persona_start(s.persona, NULL);
    ASSERT_TRUE(kezfake::login_wait(s.login, "success"));
    kez_persona_start_self_view(s.persona);
    EXPECT_TRUE(wait_self_view(s.persona, true));
    kez_persona_stop_self_view(s.persona);
    EXPECT_TRUE(wait_self_view(s.persona, false));
    EXPECT_TRUE(kez_persona_sign_out(s.persona));
    ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out"));
    kez_persona_close(s.persona);
    // Closed: nothing is queued, so nothing starts.
    kez_persona_start_self_view(s.persona);
    g_usleep(100000);
    EXPECT_FALSE(shows_self_view(s.persona));
  }
}

struct MatrixRow {
  const char *name;
  const char *internal;
  const char *external;
  std::vector<std::pair<gint, kezfake::Answer>> answers;
  std::vector<gint> attempts;
  std::string outcome; // "success" or "failure N"
};

TEST(Persona, BootstrapProvisioningOrder)
{
  const char *in = "int." KEZ_STUB_TEST_PROXY_DOMAIN;
  const char *ex = "ext." KEZ_STUB_TEST_PROXY_DOMAIN;
  auto fail = [](gint code) {
    kezfake::Answer a;
    a.error = code;
    return a;
  };
  auto refuse = [](gint code) {
    kezfake::Answer a;
    a.start_result = code;
    return a;
  };
  const MatrixRow table[] = {
      {"internal ok", in, ex, {}, {0}, "success"},
      {"internal 8, external tried", in, ex, {{0, fail(8)}}, {0, 1}, "success"},
      {"internal 9, external tried", in, ex, {{0, fail(9)}}, {0, 1}, "success"},
      {"internal 10, external tried", in, ex, {{0, fail(10)}}, {0, 1}, "success"},
      {"internal refused 10, external tried", in, ex, {{0, refuse(10)}}, {0, 1}, "success"},
      {"internal 4, no external", in, ex, {{0, fail(4)}}, {0}, "failure 4"},
      {"both 9, no domain", in, ex, {{0, fail(9)}, {1, fail(9)}}, {0, 1}, "failure 9"},
      {"external only", "", ex, {}, {1}, "success"},
      {"no server: domain only", "", "", {{2, fail(5)}}, {2}, "failure 5"},
      {"start refused 11", in, "", {{0, refuse(11)}}, {0}, "failure 11"},
  };
  for (const MatrixRow &row : table) {
    SCOPED_TRACE(row.name);
    Signed s("sim-a");
    for (const auto &a : row.answers)
      kezfake::provisioning_set_answer(s.prov, a.first, a.second);
    KezBootstrapConfig *boot = kezfake::boot_config_for("sim-a", row.internal, row.external);
    kez_persona_start(s.persona, boot);
    g_object_unref(boot);
    ASSERT_TRUE(kezfake::login_wait(s.login, row.outcome));
    EXPECT_EQ(row.attempts, kezfake::provisioning_attempts(s.prov));
    // Each attempt is announced with its server (or the domain) before it is made.
    std::vector<std::string> progress;
    for (const auto &l : s.lines())
      if (l.rfind("progress 0 ", 0) == 0)
        progress.push_back(l.substr(11));
    std::vector<std::string> servers;
    for (gint i : row.attempts)
      servers.push_back(i == 0 ? row.internal : i == 1 ? row.external : KEZ_STUB_TEST_PROXY_DOMAIN);
    EXPECT_EQ(servers, progress);
    if (row.outcome == "success") {
      EXPECT_EQ(KEZ_PERSONA_STARTED, kez_persona_get_state(s.persona));
      // Registration progress comes with the domain before the call agent is configured.
      ASSERT_GE(s.lines().size(), 2u);
      EXPECT_EQ("progress 1 " KEZ_STUB_TEST_PROXY_DOMAIN, s.lines()[s.lines().size() - 2]);
      kez_persona_sign_out(s.persona);
      ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out"));
    } else {
      // A bootstrap failure ends stopped, not failed, and the persona reports it once.
      kez_persona_ensure_task_manager_join(s.persona);
      EXPECT_EQ(KEZ_PERSONA_STOPPED, kez_persona_get_state(s.persona));
      int finals = 0;
      for (const auto &l : s.lines())
        finals += l.rfind("failure", 0) == 0 || l == "sign-out" || l == "success";
      EXPECT_EQ(1, finals);
    }
  }
}

// A failure after the sign-in (a network change) signs out with the reason; FAILED stays.
TEST(Persona, NetworkChangeAfterSignInFails)
{
  Signed s("sim-a");
  KezBootstrapConfig *boot = kezfake::boot_config_for("sim-a", KEZ_STUB_TEST_PROXY_DOMAIN, "");
  kez_persona_start(s.persona, boot);
  g_object_unref(boot);
  ASSERT_TRUE(kezfake::login_wait(s.login, "success"));
  KezCallAgent *agent = kez_factory_provide_call_agent(s.factory);
  g_signal_emit_by_name(agent, "network-connection-changed");
  g_object_unref(agent);
  ASSERT_TRUE(kezfake::login_wait(s.login, "failure 2 network interface changed"));
  kez_persona_ensure_task_manager_join(s.persona);
  EXPECT_EQ(KEZ_PERSONA_FAILED, kez_persona_get_state(s.persona));
  kez_persona_close(s.persona);
  EXPECT_EQ(KEZ_PERSONA_FAILED, kez_persona_get_state(s.persona));
  gchar *phrase = NULL;
  g_object_get(s.persona, "failure-reason-phrase", &phrase, NULL);
  EXPECT_STREQ("network interface changed", phrase);
  g_free(phrase);
}

// A registrar that refused the credentials is reason 4 (never worth retrying with the same
// password); any other registration failure stays reason 1. The cause is the phrase.
TEST(Persona, RegistrarRefusalIsAccessDenied)
{
  struct Row {
    const char *cause;
    int reason;
  };
  const Row rows[] = {
      {"401 Unauthorized", 4},
      {"407 Proxy Authentication Required", 4},
      {"403 Forbidden", 4},
      {"404 Not Found", 1},
      {"408 Request Timeout", 1},
      {"4010 Odd", 1},
      {"Unable to connect to 127.0.0.1:5060", 1},
      {"network connection lost", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cause);
    Signed s("sim-a");
    KezBootstrapConfig *boot = kezfake::boot_config_for("sim-a", KEZ_STUB_TEST_PROXY_DOMAIN, "");
    kez_persona_start(s.persona, boot);
    g_object_unref(boot);
    ASSERT_TRUE(kezfake::login_wait(s.login, "success"));
    KezCallAgent *agent = kez_factory_provide_call_agent(s.factory);
    g_signal_emit_by_name(agent, "registration-failed", row.cause);
    g_object_unref(agent);
    EXPECT_TRUE(kezfake::login_wait(
        s.login, "failure " + std::to_string(row.reason) + " " + std::string(row.cause)))
        << ::testing::PrintToString(s.lines());
    kez_persona_ensure_task_manager_join(s.persona);
    EXPECT_EQ(KEZ_PERSONA_FAILED, kez_persona_get_state(s.persona));
  }
}

// The call agent refusing its configuration is reason 1 and leaves the persona FAILED.
TEST(Persona, RefusedCallAgentConfiguration)
{
  Signed s("rejecteduser");
  KezBootstrapConfig *boot =
      kezfake::boot_config_for(KEZ_STUB_TEST_REJECTED_USER, KEZ_STUB_TEST_PROXY_DOMAIN, "");
  kez_persona_start(s.persona, boot);
  g_object_unref(boot);
  ASSERT_TRUE(kezfake::login_wait(s.login, "failure 1"));
  kez_persona_ensure_task_manager_join(s.persona);
  EXPECT_EQ(KEZ_PERSONA_FAILED, kez_persona_get_state(s.persona));
}

// Sign-out while the sign-in waits: the wait ends and only the sign-out is reported.
TEST(Persona, SignOutDuringProvisioningWait)
{
  Signed s("sim-a");
  kezfake::Answer silent;
  silent.silent = true;
  kezfake::provisioning_set_answer(s.prov, 0, silent);
  KezBootstrapConfig *boot = kezfake::boot_config_for("sim-a", "int.x", "");
  kez_persona_start(s.persona, boot);
  g_object_unref(boot);
  kez_persona_sign_out(s.persona);
  ASSERT_TRUE(kezfake::login_wait(s.login, "sign-out"));
  kez_persona_ensure_task_manager_join(s.persona);
  for (const auto &l : s.lines())
    EXPECT_NE("success", l);
}

TEST(PersonaDeathTest, AssertionPrintsTheTerminalProblemText)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_unsetenv("VLKTEST");
        kez_logger_uninitialize(); // start-up initialises it again
        kez_persona_startup();
        KEZ_ASSERT(1 + 1 == 3);
      },
      "The application has encountered a terminal problem.\n\nLocation: .*kezpersona_test.cpp:"
      "[0-9]+\n\nMessage: .*1 \\+ 1 == 3.*\nDomain: ");
}

TEST(PersonaDeathTest, NoTerminalProblemTextUnderVlktest)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_setenv("VLKTEST", "1", TRUE);
        kez_logger_uninitialize(); // start-up initialises it again
        kez_persona_startup();
        if (getenv("VLKTEST"))
          fprintf(stderr, "test mode\n");
        KEZ_ASSERT(1 + 1 == 3);
      },
      "test mode\n(.|\n)*1 \\+ 1 == 3");
}

// Start-up makes criticals fatal for every domain and warnings for GLib's own.
TEST(PersonaDeathTest, CriticalsAreFatalAfterStartup)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_setenv("VLKTEST", "1", TRUE);
        kez_logger_uninitialize(); // start-up initialises it again
        kez_persona_startup();
        g_log("SomeModule", G_LOG_LEVEL_CRITICAL, "bad thing");
      },
      "bad thing");
}

} // namespace
