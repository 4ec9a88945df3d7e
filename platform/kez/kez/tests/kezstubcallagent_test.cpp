// The simulated call agent: sign-in rules, calls between agents, refer, and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kezbootstrapconfig.h"
#include "kezconfig.h"
#include "kezconfiguration.h"
#include "kezprovdata.h"
#include "kezsim_recorder.h"
#include "kezstubcallagent.h"
#include "kezstubtestvalues.h"

namespace
{

KezConfig *make_config(const char *uri)
{
  KezConfig *config = kez_config_new();
  if (uri) {
    KezSip *sip = kez_sip_new();
    g_object_set(sip, "sign-on-uri", uri, NULL);
    KezServices *services = kez_services_new();
    g_object_set(services, "sip", sip, NULL);
    KezProvData *prov = kez_prov_data_new();
    g_object_set(prov, "services", services, NULL);
    g_object_set(config, "prov-data", prov, NULL);
    g_object_unref(prov);
    g_object_unref(services);
    g_object_unref(sip);
  }
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "local-capabilities", caps, NULL);
  g_object_unref(caps);
  return config;
}

KezStubCallAgent *make_agent(const char *uri, kezsim::Recorder *rec = nullptr,
                             const char *party = nullptr)
{
  KezStubCallAgent *agent = kez_stub_call_agent_new();
  if (rec)
    rec->watch(agent, party);
  KezConfig *config = make_config(uri);
  EXPECT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(agent), config, NULL));
  g_object_unref(config);
  return agent;
}

KezCallAgent *ca(KezStubCallAgent *a)
{
  return KEZ_CALL_AGENT(a);
}

void settle(KezStubCallAgent *a, KezStubCallAgent *b)
{
  for (int i = 0; i < 4; i++) {
    kez_stub_call_agent_wait_idle(a);
    kez_stub_call_agent_wait_idle(b);
  }
}

KezMediaEndpoint *endpoint_with_role(int role)
{
  KezMediaEndpoint *ep = kez_media_endpoint_new();
  KezFloorControlInfo *info = kez_floor_control_info_new();
  g_object_set(info, "role", role, NULL);
  g_object_set(ep, "floor-control-info", info, NULL);
  g_object_unref(info);
  return ep;
}

int call_id_of(const std::string &incoming)
{
  // "B incoming-call <id> <uri> <endpoint>"
  return std::stoi(incoming.substr(incoming.find("call ") + 5));
}

struct CallCase {
  const char *name;
  bool late;
  int reject;                    // 0: answered
  bool hangup_early;             // caller hangs up before the answer
  bool hide;                     // hide_next_session before the caller's hang-up
  const char *callee;            // URI called
  std::vector<std::string> want; // lines, with {id} for the call id
};

class CallTable : public ::testing::TestWithParam<CallCase>
{
};

TEST_P(CallTable, SignalsInOrder)
{
  const CallCase &c = GetParam();
  kezsim::Recorder rec;
  KezStubCallAgent *a = make_agent("sim-a@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "A");
  KezStubCallAgent *b = make_agent("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "B");
  rec.clear();
  KezContact *to = kez_contact_new(c.callee);
  KezMediaEndpoint *ep = endpoint_with_role(2);
  ASSERT_EQ(0, kez_call_agent_session_start(ca(a), to, ep, 11, c.late, 0));
  settle(a, b);
  int id = 0;
  std::vector<std::string> got = rec.lines();
  if (!got.empty() && got[0].rfind("B incoming-call", 0) == 0) {
    id = call_id_of(got[0]);
    if (c.hangup_early) {
      ASSERT_EQ(0, kez_call_agent_session_end(ca(a), 11));
    } else {
      kez_call_agent_alert_confirm(ca(b), id, 22, NULL);
      settle(a, b);
      if (c.reject) {
        kez_call_agent_reject_incoming_call(ca(b), 22, c.reject, "busy");
      } else {
        kez_call_agent_accept_incoming_call(ca(b), ep, 22, FALSE);
        settle(a, b);
        kez_call_agent_ack_call_confirm(ca(a), ep, 11);
        settle(a, b);
        if (c.hide) {
          kez_stub_call_agent_hide_next_session(a);
          EXPECT_EQ(-1, kez_call_agent_session_end(ca(a), 11));
          settle(a, b);
        }
        EXPECT_EQ(0, kez_call_agent_session_end(ca(a), 11));
      }
    }
    settle(a, b);
    got = rec.lines();
  }
  std::vector<std::string> want;
  for (std::string w : c.want) {
    size_t p = w.find("{id}");
    if (p != std::string::npos)
      w.replace(p, 4, std::to_string(id));
    want.push_back(w);
  }
  EXPECT_EQ(want, got);
  // A call to nobody waits until the caller ends it.
  if (std::string(c.callee).find("nobody") == std::string::npos) {
    EXPECT_EQ(0u, kez_stub_call_agent_count_sessions(a));
  }
  g_object_unref(ep);
  g_object_unref(to);
  g_object_unref(a);
  g_object_unref(b);
}

const std::string B = "sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN;
const std::string A = "sim-a@" KEZ_STUB_TEST_PROXY_DOMAIN;

std::vector<std::string> answered(bool late)
{
  std::vector<std::string> v = {"B incoming-call {id} " + A + (late ? " -" : " endpoint"),
                                "A alert-indication 11", "A call-confirm 11 endpoint - 0"};
  if (late)
    v.push_back("B call-confirm-acked 22 endpoint");
  v.push_back("B remote-hangup 22 200 Remote hangup");
  v.push_back("A hangup-confirm 11");
  return v;
}

std::vector<std::string> rejected(int reason)
{
  return {"B incoming-call {id} " + A + " endpoint", "A alert-indication 11",
          "A call-reject 11 " + std::to_string(reason) + " busy"};
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallTable,
    ::testing::Values(CallCase{"normal", false, 0, false, false, B.c_str(), answered(false)},
                      CallCase{"late", true, 0, false, false, B.c_str(), answered(true)},
                      CallCase{"reject1", false, 1, false, false, B.c_str(), rejected(2)},
                      CallCase{"reject3", false, 3, false, false, B.c_str(), rejected(4)},
                      CallCase{"reject12", false, 12, false, false, B.c_str(), rejected(13)},
                      CallCase{"reject7", false, 7, false, false, B.c_str(), rejected(7)},
                      CallCase{
                          "emptyuri", false, 0, false, false, "", {"A call-reject 11 9 Not found"}},
                      CallCase{"unregistered", false, 0, false, false, "nobody@x", {}},
                      CallCase{"hidden", false, 0, false, true, B.c_str(), answered(false)},
                      CallCase{"early",
                               false,
                               0,
                               true,
                               false,
                               B.c_str(),
                               {"B incoming-call {id} " + A + " endpoint",
                                "B remote-hangup 0 200 Remote hangup", "A hangup-confirm 11"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StubCallAgent, AnswerSwapsFloorRoleAndLeavesCallerCopyAlone)
{
  struct {
    int given, want;
  } table[] = {{2, 0}, {0, 1}, {1, 1}};
  for (auto row : table) {
    KezStubCallAgent *a = make_agent("sim-a@" KEZ_STUB_TEST_PROXY_DOMAIN);
    KezStubCallAgent *b = make_agent("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
    std::atomic<int> role{-9}, call{0};
    g_signal_connect(b, "incoming-call",
                     G_CALLBACK(+[](KezCallAgent *, gint id, KezContact *, KezMediaEndpoint *,
                                    std::atomic<int> *out) { *out = id; }),
                     &call);
    g_signal_connect(a, "call-confirm",
                     G_CALLBACK(+[](KezCallAgent *, gint, KezMediaEndpoint *ep, gchar *, gboolean,
                                    std::atomic<int> *out) {
                       KezFloorControlInfo *info = NULL;
                       g_object_get(ep, "floor-control-info", &info, NULL);
                       int r = -1;
                       g_object_get(info, "role", &r, NULL);
                       g_object_unref(info);
                       *out = r;
                     }),
                     &role);
    KezContact *to = kez_contact_new("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
    KezMediaEndpoint *ep = endpoint_with_role(row.given);
    kez_call_agent_session_start(ca(a), to, ep, 5, FALSE, 0);
    settle(a, b);
    kez_call_agent_alert_confirm(ca(b), call, 6, NULL);
    kez_call_agent_accept_incoming_call(ca(b), ep, 6, FALSE);
    settle(a, b);
    EXPECT_EQ(row.want, role.load()) << row.given;
    KezFloorControlInfo *mine = NULL;
    g_object_get(ep, "floor-control-info", &mine, NULL);
    int r = -1;
    g_object_get(mine, "role", &r, NULL);
    EXPECT_EQ(row.given, r);
    g_object_unref(mine);
    g_object_unref(ep);
    g_object_unref(to);
    g_object_unref(a);
    g_object_unref(b);
  }
}

TEST(StubCallAgent, BothEndsHangingUpAtOnceNeverAbort)
{
  KezStubCallAgent *a = make_agent("sim-a@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezStubCallAgent *b = make_agent("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
  std::atomic<int> call{0};
  g_signal_connect(b, "incoming-call",
                   G_CALLBACK(+[](KezCallAgent *, gint id, KezContact *, KezMediaEndpoint *,
                                  std::atomic<int> *out) { *out = id; }),
                   &call);
  KezContact *to = kez_contact_new("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezMediaEndpoint *ep = kez_media_endpoint_new();
  for (int round = 0; round < 200; round++) {
    gint ca_id = 1000 + round, cb_id = 5000 + round;
    kez_call_agent_session_start(ca(a), to, ep, ca_id, FALSE, 0);
    settle(a, b);
    kez_call_agent_alert_confirm(ca(b), call, cb_id, NULL);
    kez_call_agent_accept_incoming_call(ca(b), ep, cb_id, FALSE);
    settle(a, b);
    std::thread ta([&] { kez_call_agent_session_end(ca(a), ca_id); });
    std::thread tb([&] { kez_call_agent_session_end(ca(b), cb_id); });
    ta.join();
    tb.join();
    settle(a, b);
    ASSERT_EQ(0u, kez_stub_call_agent_count_sessions(a)) << round;
    ASSERT_EQ(0u, kez_stub_call_agent_count_sessions(b)) << round;
  }
  g_object_unref(ep);
  g_object_unref(to);
  g_object_unref(a);
  g_object_unref(b);
}

TEST(StubCallAgent, ReferToRegisteredAndUnknownTargets)
{
  kezsim::Recorder rec;
  KezStubCallAgent *a = make_agent("sim-a@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "A");
  KezStubCallAgent *b = make_agent("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "B");
  KezStubCallAgent *c = make_agent("sim-c@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "C");
  std::atomic<int> call{0};
  g_signal_connect(b, "incoming-call",
                   G_CALLBACK(+[](KezCallAgent *, gint id, KezContact *, KezMediaEndpoint *,
                                  std::atomic<int> *out) { *out = id; }),
                   &call);
  KezContact *to = kez_contact_new("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezMediaEndpoint *ep = kez_media_endpoint_new();
  kez_call_agent_session_start(ca(a), to, ep, 1, FALSE, 0);
  settle(a, b);
  kez_call_agent_alert_confirm(ca(b), call, 2, NULL);
  kez_call_agent_accept_incoming_call(ca(b), ep, 2, FALSE);
  settle(a, b);
  rec.clear();
  KezContact *target = kez_contact_new("sim-c@" KEZ_STUB_TEST_PROXY_DOMAIN);
  kez_call_agent_refer(ca(a), 1, target);
  settle(a, b);
  kez_call_agent_refer_completed(ca(b), 2);
  settle(a, b);
  kez_call_agent_refer_failed(ca(b), 2);
  settle(a, b);
  KezContact *unknown = kez_contact_new("nobody@" KEZ_STUB_TEST_PROXY_DOMAIN);
  kez_call_agent_refer(ca(a), 1, unknown);
  settle(a, b);
  std::vector<std::string> want = {"B incoming-refer 2 sim-c@" KEZ_STUB_TEST_PROXY_DOMAIN,
                                   "A refer-confirmed 1", "A notify-refer-status 1 1",
                                   "A notify-refer-status 1 2", "A refer-rejected 1"};
  EXPECT_EQ(want, rec.lines());
  for (GObject *o : {G_OBJECT(unknown), G_OBJECT(target), G_OBJECT(ep), G_OBJECT(to), G_OBJECT(a),
                     G_OBJECT(b), G_OBJECT(c)})
    g_object_unref(o);
}

TEST(StubCallAgent, SignalDelegateEmitsOnceAndNothingWhenCancelled)
{
  kezsim::Recorder rec;
  KezStubCallAgent *b = make_agent("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN, &rec, "B");
  rec.clear();
  KezContact *to = kez_contact_new("sim-b@" KEZ_STUB_TEST_PROXY_DOMAIN);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *args = g_value_array_new(1);
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  g_value_set_string(&v, "gone");
  g_value_array_append(args, &v);
  g_value_unset(&v);
  KezStubSignalDelegate *d = kez_stub_signal_delegate_new(to, "registration-failed", args);
  KezTask *task = kez_task_new(KEZ_TASK_DELEGATE(d));
  kez_task_run(task);
  kez_task_run(task);
  KezStubSignalDelegate *d2 = kez_stub_signal_delegate_new(to, "registration-failed", args);
  KezTask *cancelled = kez_task_new(KEZ_TASK_DELEGATE(d2));
  kez_task_cancel_no_wait(cancelled);
  kez_task_run(cancelled);
  g_value_array_free(args);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_EQ(std::vector<std::string>{"B registration-failed gone"}, rec.lines());
  for (GObject *o :
       {G_OBJECT(cancelled), G_OBJECT(d2), G_OBJECT(task), G_OBJECT(d), G_OBJECT(to), G_OBJECT(b)})
    g_object_unref(o);
}

} // namespace
