// The conference over the simulated back end: call set-up and tear-down, hold, updates,
// events of the call agent, statistics, and the conference's own values.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kezcall_doubles.h"
#include "kezconference.h"
#include "kezconferencebin.h"
#include "kezconferencestoryboard.h"
#include "kezconfig.h"
#include "kezconfiguration.h"
#include "kezconferencemanager.h"
#include "kezparticipant.h"
#include "kezmediacontroller.h"
#include "keznobitrateadaption.h"
#include "kezprovdata.h"
#include "kezservices.h"
#include "kezsip.h"
#include "kezstubcallagent.h"
#include "kezstubconnectionmanager.h"
#include "kezstubfloormanager.h"
#include "kezutil.h"

using namespace std::chrono_literals;
using kezcall::recorded;
using kezcall::wait_for_line;

namespace
{

const char *const kUriA = "conf-a@sim.zuna.test";
const char *const kUriB = "conf-b@sim.zuna.test";

KezConfig *make_config(const char *uri)
{
  KezConfig *config = kez_config_new();
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "sign-on-uri", uri, NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezProvData *prov = kez_prov_data_new();
  KezConfiguration *configuration = kez_configuration_new();
  g_object_set(prov, "services", services, "configuration", configuration, NULL);
  g_object_unref(configuration);
  g_object_set(config, "prov-data", prov, NULL);
  g_object_unref(prov);
  g_object_unref(services);
  g_object_unref(sip);
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "local-capabilities", caps, NULL);
  g_object_unref(caps);
  return config;
}

// A subtype of the stub call agent whose call agent methods @init replaces; registered once.
GType stub_agent_subtype(const char *name, GInterfaceInitFunc init)
{
  GTypeInfo info = {};
  info.class_size = sizeof(KezStubCallAgentClass);
  info.instance_size = sizeof(KezStubCallAgent);
  GType t = g_type_register_static(kez_stub_call_agent_get_type(), name, &info, GTypeFlags(0));
  GInterfaceInfo iface = {};
  iface.interface_init = init;
  g_type_add_interface_static(t, kez_call_agent_get_type(), &iface);
  return t;
}

// A call agent that refuses every session update at once, as a far end refusing a hold would.
GType refusing_agent_get_type()
{
  static const GType type =
      stub_agent_subtype("KezCallTestRefusingAgent", [](gpointer g_iface, gpointer) {
        static_cast<KezCallAgentInterface *>(g_iface)->update_session =
            [](KezCallAgent *agent, gint conference_id, KezMediaEndpoint *, gboolean) {
              g_signal_emit_by_name(agent, "update-session-rejected", conference_id);
              return 0;
            };
      });
  return type;
}

// A call agent that leaves our updates unanswered until the test answers them, and counts the
// far end's updates it is told to refuse.
std::atomic<int> held_updates{0}, refused_updates{0};

GType holding_agent_get_type()
{
  static const GType type =
      stub_agent_subtype("KezCallTestHoldingAgent", [](gpointer g_iface, gpointer) {
        auto *i = static_cast<KezCallAgentInterface *>(g_iface);
        i->update_session = [](KezCallAgent *, gint, KezMediaEndpoint *, gboolean) {
          held_updates++;
          return 0;
        };
        i->reject_incoming_update = [](KezCallAgent *, gint) { refused_updates++; };
      });
  return type;
}

// One side of a call: its agent, managers, listener and conferences.
struct Party {
  KezStubCallAgent *agent = nullptr;
  KezConfig *config = nullptr;
  GObject *manager = nullptr;
  KezFloorManager *floor = nullptr;
  KezConnectionManager *connections = nullptr;
  kezcall::Recording rec{};
  std::mutex lock;
  KezConference *incoming = nullptr; // the last offered call
  gulong incoming_handler = 0;

  void init(const char *uri, GType agent_type)
  {
    agent = KEZ_STUB_CALL_AGENT(g_object_new(agent_type, NULL));
    config = make_config(uri);
    EXPECT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(agent), config, NULL));
    manager = kezcall::manager_double_new();
    floor = KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
    connections = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
    kez_connection_manager_configure(connections);
    rec = kezcall::recording_new();
    incoming_handler = g_signal_connect(agent, "incoming-call", G_CALLBACK(on_incoming), this);
  }

  KezConference *make(gint dir, const char *to, const char *name)
  {
    KezBitrateAdaption *policy = KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
    KezConference *c = kez_conference_new(config, NULL, policy, dir, name);
    g_object_unref(policy);
    KezContact *contact = kez_contact_new(to);
    g_object_set(c, "conference-manager", manager, "contact", contact, "call-agent", agent,
                 "floor-manager", floor, "connection-manager", connections, NULL);
    g_object_unref(contact);
    kez_conference_add_status_listener(c, rec.listener);
    return c;
  }

  // The conference manager's part for an offered call (the manager is not in this test).
  static void on_incoming(KezCallAgent *, gint call_id, KezContact *caller, KezMediaEndpoint *offer,
                          gpointer data)
  {
    auto *self = static_cast<Party *>(data);
    gchar *uri = NULL;
    g_object_get(caller, "uri", &uri, NULL);
    KezConference *c = self->make(KEZ_CONFERENCE_INCOMING, uri, "B_incoming");
    g_free(uri);
    if (!offer)
      g_object_set(c, "late", TRUE, NULL);
    kez_conference_notify_incoming(c, call_id, offer, NULL);
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->incoming)
      g_object_unref(self->incoming);
    self->incoming = c;
  }

  KezConference *wait_incoming()
  {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (incoming)
          return KEZ_CONFERENCE(g_object_ref(incoming));
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  void fini()
  {
    g_signal_handler_disconnect(agent, incoming_handler);
    kez_stub_call_agent_close(agent);
    kezcall::manager_double_close(manager);
    g_clear_object(&incoming);
    kezcall::recording_free(rec);
    kez_connection_manager_cleanup(connections);
    g_clear_object(&connections);
    g_clear_object(&floor);
    g_clear_object(&manager);
    g_clear_object(&config);
    g_clear_object(&agent);
  }
};

// Stops @c when it is still open and waits until it is closed.
void stop_and_close(KezConference *c)
{
  kez_conference_stop(c);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(c, 5000));
}

class ConferenceCall : public ::testing::Test
{
protected:
  void SetUp() override { setup(G_TYPE_INVALID); }

  void setup(GType caller_agent)
  {
    kez_stub_call_agent_reset();
    a.init(kUriA, caller_agent ? caller_agent : kez_stub_call_agent_get_type());
    b.init(kUriB, kez_stub_call_agent_get_type());
  }

  void TearDown() override
  {
    a.fini();
    b.fini();
    kez_stub_call_agent_reset();
  }

  // A calls B and B answers; both are connected on return.
  void connect(KezConference **ca, KezConference **cb, bool late = false)
  {
    *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
    if (late)
      kez_conference_start_late(*ca);
    else
      kez_conference_start(*ca);
    *cb = b.wait_incoming();
    ASSERT_NE(*cb, nullptr);
    kez_conference_start(*cb);
    ASSERT_TRUE(kez_conference_wait_for_state(*ca, KEZ_CONFERENCE_CONNECTED));
    ASSERT_TRUE(kez_conference_wait_for_state(*cb, KEZ_CONFERENCE_CONNECTED));
    ASSERT_TRUE(wait_for_line(a.rec, "send-media-started"));
  }

  Party a, b;
};

TEST(ConferenceIds, RunOnInCreationOrder)
{
  gint first = kez_conference_allocate_a_conference_id();
  GObject *manager = kezcall::manager_double_new();
  KezConfig *config = make_config(kUriA);
  KezBitrateAdaption *policy = KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
  KezConference *c[3];
  for (int i = 0; i < 3; i++) {
    c[i] = kez_conference_new(config, NULL, policy, KEZ_CONFERENCE_OUTGOING, "ids");
    g_object_set(c[i], "conference-manager", manager, NULL);
    EXPECT_EQ(kez_conference_get_conference_id(c[i]), first + 1 + i);
    EXPECT_TRUE(kez_conference_has_id(c[i], first + 1 + i));
  }
  // The core's listeners now carry conferences as their own type.
  EXPECT_EQ(KEZ_LATE_TYPE_CONFERENCE, KEZ_TYPE_CONFERENCE);
  for (KezConference *conf : c) {
    // Never started: the stop closes it without touching a call agent and reports 1.
    stop_and_close(conf);
    EXPECT_EQ(kez_conference_get_state(conf), KEZ_CONFERENCE_NULL);
    g_object_unref(conf);
  }
  kezcall::manager_double_close(manager);
  g_object_unref(manager);
  g_object_unref(policy);
  g_object_unref(config);
}

TEST_F(ConferenceCall, OutgoingCallAnsweredAndHungUp)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  std::vector<std::string> want = {"starting", "started", "send-media-started"};
  std::vector<std::string> got;
  for (const std::string &l : recorded(a.rec))
    if (l == "starting" || l == "started" || l == "send-media-started")
      got.push_back(l);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(wait_for_line(b.rec, "started"));
  EXPECT_TRUE(wait_for_line(b.rec, "send-media-started"));
  // Marked once the acknowledgement went out, just after send-media-started.
  gboolean confirmed = FALSE;
  for (int i = 0; i < 200 && !confirmed; i++) {
    g_object_get(ca, "call-confirmed", &confirmed, NULL);
    if (!confirmed)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(confirmed);
  // The initial participant is the far end.
  KezParticipantList *parts = kez_conference_get_participants(ca);
  ASSERT_EQ(kez_participant_list_size(parts), 1);
  KezParticipant *p = kez_participant_list_get_at(parts, 0);
  gchar *uri = NULL;
  g_object_get(p, "uri", &uri, NULL);
  EXPECT_STREQ(uri, kUriB);
  g_free(uri);
  g_object_unref(p);
  g_object_unref(parts);

  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  EXPECT_TRUE(wait_for_line(a.rec, "ended 1 "));
  EXPECT_TRUE(wait_for_line(b.rec, "ended 15 Remote hangup"));
  KezConferenceStoryboard *sb = kez_conference_get_storyboard(ca);
  EXPECT_NE(kez_conference_storyboard_get_call_started_time(sb), 0u);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), 1);
  g_object_unref(sb);
  g_object_unref(ca);
  g_object_unref(cb);
}

// A ringing call: what the caller and the callee learn for each reason the callee stops with.
struct RingingStopCase {
  const char *name;
  gint reason;
  const char *callee_ended; // reported to the callee's listeners
  gint storyboard;          // the reason the callee's storyboard keeps
  bool caller_ends;         // the caller hears a rejection
};

class RingingStop : public ConferenceCall, public ::testing::WithParamInterface<RingingStopCase>
{
};

TEST_P(RingingStop, ReportsAndRejects)
{
  const RingingStopCase &c = GetParam();
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  kez_conference_start(ca);
  KezConference *cb = b.wait_incoming();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(kez_conference_get_state(cb), KEZ_CONFERENCE_RINGING);
  ASSERT_TRUE(wait_for_line(a.rec, "ringing"));
  kez_conference_stop_with_reason(cb, c.reason, "");
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  EXPECT_TRUE(wait_for_line(b.rec, c.callee_ended));
  KezConferenceStoryboard *sb = kez_conference_get_storyboard(cb);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), c.storyboard);
  g_object_unref(sb);
  if (c.caller_ends) {
    // The rejection reached the caller: no reason without a SIP status was sent.
    ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
    gboolean rejected = FALSE;
    g_object_get(ca, "call-rejected", &rejected, NULL);
    EXPECT_TRUE(rejected);
    bool started = false;
    for (const std::string &l : recorded(a.rec))
      started = started || l == "started";
    EXPECT_FALSE(started);
  } else {
    stop_and_close(ca);
  }
  g_object_unref(ca);
  g_object_unref(cb);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RingingStop,
    ::testing::Values(RingingStopCase{"none", 0, "ended 3 ", 0, true},
                      RingingStopCase{"user_reject", 12, "ended 12 ", 12, true},
                      RingingStopCase{"decryption_reason", 7, "ended 7 ", 7, true},
                      RingingStopCase{"caller_hung_up", 2, "ended 2 ", 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A far-end hang-up of a connected call: 200 is an orderly end (15), anything else reason 2,
// which sends no BYE of its own.
struct RemoteHangupCase {
  const char *name;
  gint code;
  const char *ended;
  bool far_end_keeps_call;
};

class RemoteHangup : public ConferenceCall, public ::testing::WithParamInterface<RemoteHangupCase>
{
};

TEST_P(RemoteHangup, EndsWithTheReasonOfTheCode)
{
  const RemoteHangupCase &c = GetParam();
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  // The start task marks the call confirmed just after send-media-started.
  gboolean up = FALSE;
  for (int i = 0; i < 400 && !up; i++) {
    g_object_get(ca, "call-confirmed", &up, NULL);
    if (!up)
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(up);
  g_signal_emit_by_name(a.agent, "remote-hangup", kez_conference_get_conference_id(ca), c.code,
                        "bye");
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
  EXPECT_TRUE(wait_for_line(a.rec, c.ended));
  gboolean confirmed = TRUE;
  g_object_get(ca, "call-confirmed", &confirmed, NULL);
  EXPECT_FALSE(confirmed);
  if (c.far_end_keeps_call) {
    kez_stub_call_agent_wait_idle(a.agent);
    kez_stub_call_agent_wait_idle(b.agent);
    EXPECT_EQ(kez_conference_get_state(cb), KEZ_CONFERENCE_CONNECTED);
    kez_stub_call_agent_hide_next_session(b.agent);
    stop_and_close(cb);
  } else {
    ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  }
  g_object_unref(ca);
  g_object_unref(cb);
}

INSTANTIATE_TEST_SUITE_P(Codes, RemoteHangup,
                         ::testing::Values(RemoteHangupCase{"ok", 200, "ended 15 bye", false},
                                           RemoteHangupCase{"cancelled", 487, "ended 2 bye", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConferenceCall, LateCallAppliesTheAnswerFromTheAcknowledgement)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb, true);
  gboolean late = FALSE;
  g_object_get(cb, "late", &late, NULL);
  EXPECT_TRUE(late);
  // The offer came with the ACK: the callee applies it as an update.
  EXPECT_TRUE(wait_for_line(b.rec, "updated"));
  stop_and_close(cb);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
  EXPECT_TRUE(wait_for_line(a.rec, "ended 15 Remote hangup"));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, HoldAndResumeReachBothSides)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  KezPromise *hold = kez_conference_outgoing_hold_promise(ca);
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(kez_promise_wait(hold));
  g_object_unref(hold);
  EXPECT_TRUE(wait_for_line(a.rec, "outgoing-hold"));
  EXPECT_TRUE(wait_for_line(b.rec, "incoming-hold"));
  EXPECT_TRUE(kez_conference_is_on_hold(ca));
  auto log = kezcall::manager_double_log(a.manager);
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "hold-direction " + std::to_string(kez_conference_get_conference_id(ca)) + " 1"),
      log.end());

  // Held already: nothing is sent and the promise is successful at once.
  KezPromise *again = kez_conference_outgoing_hold_promise(ca);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(kez_promise_wait(again));
  EXPECT_EQ(kez_promise_get_success(again), again);
  g_object_unref(again);

  KezPromise *resume = kez_conference_promise_resume_to_active(ca);
  ASSERT_NE(resume, nullptr);
  EXPECT_TRUE(kez_promise_wait(resume));
  g_object_unref(resume);
  EXPECT_TRUE(wait_for_line(a.rec, "outgoing-resume"));
  EXPECT_TRUE(wait_for_line(b.rec, "incoming-resume"));
  // Once the far end's answer is applied the call is off hold.
  bool held = true;
  for (int i = 0; i < 400 && held; i++) {
    held = kez_conference_is_on_hold(ca);
    if (held)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(held);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, UpdatesAreRefusedUnlessConnected)
{
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  KezMediaEndpoint *ep = kez_media_endpoint_new();
  EXPECT_EQ(kez_conference_outgoing_update_promise(ca, ep), nullptr);
  EXPECT_EQ(kez_conference_update_with_current_endpoint_promise(ca), nullptr);
  // A hold that cannot be sent leaves the hold state alone.
  EXPECT_EQ(kez_conference_outgoing_hold_promise(ca), nullptr);
  EXPECT_FALSE(kez_conference_is_on_hold(ca));
  stop_and_close(ca);
  // After the stop nothing is queued either.
  EXPECT_EQ(kez_conference_outgoing_update_promise(ca, ep), nullptr);
  g_object_unref(ep);
  g_object_unref(ca);
}

TEST_F(ConferenceCall, UpdateQueuedWhileAnotherRunsIsNotRefused)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  KezPromise *first = kez_conference_update_with_current_endpoint_promise(ca);
  KezPromise *second = kez_conference_update_with_current_endpoint_promise(ca);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(kez_promise_wait(first));
  EXPECT_TRUE(kez_promise_wait(second));
  g_object_unref(first);
  g_object_unref(second);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

class RefusedUpdate : public ConferenceCall
{
protected:
  void SetUp() override { setup(refusing_agent_get_type()); }
};

class HeldUpdate : public ConferenceCall
{
protected:
  void SetUp() override
  {
    held_updates = refused_updates = 0;
    setup(holding_agent_get_type());
  }
};

bool wait_count(const std::atomic<int> &n, int want)
{
  for (int i = 0; i < 500 && n < want; i++)
    std::this_thread::sleep_for(10ms);
  return n == want;
}

// The far end's offer that comes while one of our updates is still queued is refused at once:
// queued behind ours, it would hold up the answer ours waits for (the far end answers ours only
// once its own is answered) until ours timed out.
TEST_F(HeldUpdate, FarEndsOfferIsRefusedWhileAnUpdateOfOursIsQueued)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  const gint id = kez_conference_get_conference_id(ca);
  KezPromise *first = kez_conference_update_with_current_endpoint_promise(ca);
  KezPromise *second = kez_conference_update_with_current_endpoint_promise(ca);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_count(held_updates, 1));
  g_signal_emit_by_name(a.agent, "update-session-rejected", id);
  EXPECT_TRUE(kez_promise_wait(first));
  ASSERT_TRUE(wait_count(held_updates, 2));
  KezMediaEndpoint *offer = kez_conference_get_local_signaled_ep_copy(cb);
  ASSERT_NE(offer, nullptr);
  g_signal_emit_by_name(a.agent, "incoming-update", id, offer);
  g_object_unref(offer);
  EXPECT_EQ(refused_updates, 1);
  g_signal_emit_by_name(a.agent, "update-session-rejected", id);
  EXPECT_TRUE(kez_promise_wait(second));
  g_object_unref(first);
  g_object_unref(second);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

// A refusal is the far end's answer: the update is over, successfully, and the call goes on.
TEST_F(RefusedUpdate, RejectedHoldIsAnsweredSuccessfullyAndKeepsTheCall)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  KezPromise *hold = kez_conference_outgoing_hold_promise(ca);
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(kez_promise_wait(hold));
  EXPECT_NE(kez_promise_get_success(hold), nullptr);
  EXPECT_EQ(kez_promise_get_failure(hold), nullptr);
  g_object_unref(hold);
  EXPECT_EQ(kez_conference_get_state(ca), KEZ_CONFERENCE_CONNECTED);
  // The update lock is free again: a further update is queued and answered.
  KezPromise *next = kez_conference_update_with_current_endpoint_promise(ca);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(kez_promise_wait(next));
  g_object_unref(next);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, SignalsForOtherCallsChangeNothing)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  gint other = kez_conference_get_conference_id(ca) + 1000;
  g_signal_emit_by_name(a.agent, "call-reject", other, 3, "other");
  g_signal_emit_by_name(a.agent, "remote-hangup", other, 200, "other");
  g_signal_emit_by_name(a.agent, "alert-indication", other);
  // Id 0 (a caller's hang-up before it knew the callee's id) ends only an unanswered call.
  g_signal_emit_by_name(a.agent, "remote-hangup", 0, 200, "other");
  g_signal_emit_by_name(b.agent, "remote-hangup", 0, 200, "other");
  gboolean rejected = TRUE;
  g_object_get(ca, "call-rejected", &rejected, NULL);
  EXPECT_FALSE(rejected);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kez_conference_get_state(ca), KEZ_CONFERENCE_CONNECTED);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, HangUpBeforeTheAnswerEndsTheRingingCall)
{
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  kez_conference_start(ca);
  KezConference *cb = b.wait_incoming();
  ASSERT_NE(cb, nullptr);
  ASSERT_TRUE(wait_for_line(a.rec, "ringing"));
  kez_conference_stop(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  KezConferenceStoryboard *sb = kez_conference_get_storyboard(cb);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), KEZ_CONFERENCE_ENDED_REMOTE_HANGUP_OK);
  g_object_unref(sb);
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, WaitForStateEndsWhenTheCallGoesAway)
{
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  kez_conference_start(ca);
  KezConference *cb = b.wait_incoming();
  ASSERT_NE(cb, nullptr);
  std::atomic<int> result{-1};
  std::thread waiter(
      [&] { result = kez_conference_wait_for_state(ca, KEZ_CONFERENCE_CONNECTED) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  kez_conference_stop_with_reason(cb, 12, "busy");
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, StopTwiceQueuesOneStopAndCloseEndsEverything)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  kez_conference_stop(ca);
  kez_conference_stop_with_reason(ca, 2, "again");
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(ca, 5000));
  kez_conference_stop(ca); // closed: nothing
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  ASSERT_TRUE(wait_for_line(a.rec, "ended 1 "));
  std::this_thread::sleep_for(50ms);
  int ended = 0;
  for (const std::string &l : recorded(a.rec))
    ended += l.rfind("ended", 0) == 0;
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(kez_stub_call_agent_count_sessions(a.agent), 0u);
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, RefusedPresentationIsReportedAsDenied)
{
  // Not connected yet: the negotiator has no far-end description to enable it in.
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  kez_conference_manager_set_grab_window_id(reinterpret_cast<KezConferenceManager *>(a.manager), 7);
  kez_conference_start_send_presentation(ca);
  EXPECT_TRUE(wait_for_line(a.rec, "presentation-denied"));
  EXPECT_FALSE(kez_conference_is_presentation_sending(ca));
  stop_and_close(ca);
  g_object_unref(ca);
}

TEST_F(ConferenceCall, PresentationStartsAndStopsOnAConnectedCall)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  kez_conference_manager_set_grab_window_id(reinterpret_cast<KezConferenceManager *>(a.manager), 7);
  kez_conference_start_send_presentation(ca);
  EXPECT_TRUE(wait_for_line(a.rec, "presentation-started"));
  EXPECT_TRUE(kez_conference_is_presentation_sending(ca));
  EXPECT_EQ(kez_conference_get_presentation_window_id(ca), 7u);
  kez_conference_stop_send_presentation(ca);
  EXPECT_TRUE(wait_for_line(a.rec, "presentation-stopped"));
  EXPECT_FALSE(kez_conference_is_presentation_sending(ca));
  EXPECT_EQ(kez_conference_get_presentation_window_id(ca), 0u);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST_F(ConferenceCall, IncomingIntraRequestAsksTheBinForAKeyFrame)
{
  KezConference *ca = nullptr, *cb = nullptr;
  connect(&ca, &cb);
  // The picture-loss road: A asks for a full picture, B's call queues its intra task.
  static std::atomic<gint> requested{0};
  requested = 0;
  gulong id = g_signal_connect(
      b.agent, "incoming-intra-request",
      G_CALLBACK(+[](KezCallAgent *, gint call, gpointer) { requested = call; }), NULL);
  kez_conference_send_fur(ca);
  kez_stub_call_agent_wait_idle(a.agent);
  kez_stub_call_agent_wait_idle(b.agent);
  EXPECT_EQ(requested.load(), kez_conference_get_conference_id(cb));
  g_signal_handler_disconnect(b.agent, id);
  stop_and_close(ca);
  ASSERT_TRUE(kez_conference_wait_for_closed_timeout(cb, 5000));
  g_object_unref(ca);
  g_object_unref(cb);
}

// Statistics: nothing before the call is connected, and rates the policy cannot use are
// ignored with a warning instead of stopping the process.
TEST_F(ConferenceCall, StatisticsOnlyWhenConnectedAndNeverFatal)
{
  KezConference *ca = a.make(KEZ_CONFERENCE_OUTGOING, kUriB, "A1");
  KezConferenceInfoListener *self = KEZ_CONFERENCE_INFO_LISTENER(ca);
  // Not connected: the tick does nothing.
  kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(ca));
  // No receive rate signalled (0 kbps) and no send rate: both ignored.
  KezAccumulatedStatsList *stats = kez_accumulated_stats_list_new();
  kez_conference_info_listener_on_local_stats(self, stats);
  KezRtpRemoteReceiveStats *rr = kez_rtp_remote_receive_stats_new();
  kez_conference_info_listener_on_remote_stats(self, rr, NULL);
  gint counter = -1;
  g_object_get(ca, "update-counter", &counter, NULL);
  EXPECT_EQ(counter, 0);
  g_object_unref(rr);
  g_object_unref(stats);
  stop_and_close(ca);
  g_object_unref(ca);
}

TEST(ConferenceValues, ResolutionPreferences)
{
  GObject *manager = kezcall::manager_double_new();
  KezConfig *config = make_config(kUriA);
  KezBitrateAdaption *policy = KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
  KezConference *c = kez_conference_new(config, NULL, policy, KEZ_CONFERENCE_OUTGOING, "res");
  KezFloorManager *floor = KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
  g_object_set(c, "conference-manager", manager, "floor-manager", floor, NULL);
  struct {
    const char *text;
    gint want;
  } const set_cases[] = {{"medium", 60}, {"LOW", 30}, {"High", 100}, {"bogus", 100}};
  for (const auto &sc : set_cases) {
    SCOPED_TRACE(sc.text);
    kez_conference_set_resolution_preferences(c, sc.text);
    gint v = 0;
    g_object_get(c, "cpu-score-override", &v, NULL);
    EXPECT_EQ(v, sc.want);
  }
  KezConferenceBin *bin = kez_conference_get_conference_bin(c);
  struct {
    gint score;
    const char *want;
  } const get_cases[] = {{61, "High"}, {60, "Medium"}, {31, "Medium"}, {30, "Low"}};
  for (const auto &gc : get_cases) {
    g_object_set(bin, "cpu-score", gc.score, NULL);
    gchar *text = kez_conference_get_resolution_preferences(c);
    EXPECT_STREQ(text, gc.want) << gc.score;
    g_free(text);
  }
  g_object_unref(bin);
  // The display name falls back to the address.
  KezContact *contact = kez_contact_new("who@sim.zuna.test");
  g_object_set(c, "contact", contact, NULL);
  gchar *name = kez_conference_get_remote_display_name(c);
  EXPECT_STREQ(name, "who@sim.zuna.test");
  g_free(name);
  g_object_set(contact, "display-name", "Who", NULL);
  name = kez_conference_get_remote_display_name(c);
  EXPECT_STREQ(name, "Who");
  g_free(name);
  g_object_unref(contact);
  stop_and_close(c);
  g_object_unref(c);
  g_object_unref(floor);
  kezcall::manager_double_close(manager);
  g_object_unref(manager);
  g_object_unref(policy);
  g_object_unref(config);
}

TEST(ConferenceValues, ConferenceUriIsOneProcessWideValue)
{
  kez_conference_set_conference_uri("first@sim.zuna.test");
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++)
    writers.emplace_back([i] {
      for (int n = 0; n < 200; n++) {
        kez_conference_set_conference_uri(i % 2 ? "odd@sim.zuna.test" : "even@sim.zuna.test");
        gchar *u = kez_conference_dup_conference_uri();
        EXPECT_TRUE(g_str_has_suffix(u, "@sim.zuna.test"));
        g_free(u);
      }
    });
  for (auto &t : writers)
    t.join();
  kez_conference_set_conference_uri(NULL); // unchanged
  kez_conference_set_conference_uri("");
  gchar *u = kez_conference_dup_conference_uri();
  EXPECT_STREQ(u, "");
  g_free(u);
}

} // namespace
