// A day of use of the SIP call agent over the whole stack, signed in at kamailio over TCP with
// baresip as the far end: still reachable after calls and a quiet minute, and after the server
// dropped the registration's connection; a CANCEL that reaches the ringing callee; a sign-out
// that leaves no binding behind; chat messages to a peer that takes text/plain only, and one
// refused in every format (sipp) reported not delivered with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "baresip.h"
#include "callagent_alice.h"
#include "callagent_harness.h"
#include "chat_log.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kez_test_time.h"
#include "kezcontact.h"
#include "kezimconference.h"
#include "kezimhtmltextmessage.h"
#include "kezimiscomposingmessage.h"

namespace
{

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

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
  const std::string cmd =
      "kamcmd -s unix:" + kam.dir() + "/ctl.sock " + args + " >" + out + " 2>&1";
  if (system(cmd.c_str()) != 0)
    return "";
  return slurp(out);
}

// The Contact lines of kamailio's location table.
int bindings(const Kamailio &kam)
{
  const std::string dump = kamcmd(kam, "ul.dump");
  int n = 0;
  for (size_t at = dump.find("Address:"); at != std::string::npos;
       at = dump.find("Address:", at + 1))
    n++;
  return n;
}

int registersReceived(const Kamailio &kam)
{
  const std::string text = kamcmd(kam, "stats.get_statistics rcv_requests_register");
  const std::string key = "rcv_requests_register = ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// The port of Alice's first binding ("Address: sip:alice@127.0.0.1:PORT..."), or -1.
int alicePort(const Kamailio &kam)
{
  const std::string dump = kamcmd(kam, "ul.dump");
  const std::string key = "sip:alice@127.0.0.1:";
  const size_t at = dump.find(key);
  return at == std::string::npos ? -1 : atoi(dump.c_str() + at + key.size());
}

// Whether kamailio still holds a TCP connection from that port.
bool serverHoldsConnectionFrom(const Kamailio &kam, int port)
{
  return kamcmd(kam, "core.tcp_list").find(": " + std::to_string(port) + "\n") != std::string::npos;
}

class DayOfUse : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || !Baresip::available())
      GTEST_SKIP() << "kamailio or baresip not installed";
    ASSERT_TRUE(kez_test::stack_linked());
  }
  void startServer(std::vector<std::string> extra = {})
  {
    KamailioOptions k;
    k.fragments = {"ctl", "stats", "registrar", "proxy"};
    k.fragments.insert(k.fragments.end(), extra.begin(), extra.end());
    k.users = {{"alice", "wonder"}, {"bob", "builder"}, {"carol", "singer"}};
    ASSERT_TRUE(kam.start(k)) << kam.error();
    proxy = "127.0.0.1:" + std::to_string(kam.tcpPort());
  }
  void startBob(bool autoAnswer, std::vector<std::string> contacts = {})
  {
    BaresipOptions o;
    o.user = "bob";
    o.password = "builder";
    o.registrar = proxy;
    o.transport = "tcp";
    o.bAutoAnswer = autoAnswer;
    o.contacts = std::move(contacts);
    ASSERT_TRUE(bob.start(o)) << bob.error() << kam.log();
  }
  // Bob calls Alice once; her "incoming-call" line or empty.
  std::string bobCalls(Alice &alice, int waitMs = 5000)
  {
    if (!bob.command("dial", "sip:alice@" + proxy + ";transport=tcp"))
      return "";
    std::string incoming = alice.wait({"incoming-call"}, waitMs);
    if (incoming.empty())
      bob.command("hangup");
    return incoming;
  }
  // An incoming call answered by Alice and ended by Bob.
  void answerAndLetBobHangUp(Alice &alice, const std::string &incoming, int conferenceId)
  {
    int callId = std::stoi(kez_test::split(incoming)[1]);
    KezContact *caller = kez_contact_new("sip:bob@127.0.0.1");
    kez_call_agent_alert_confirm(alice.agent, callId, conferenceId, caller);
    g_object_unref(caller);
    ASSERT_EQ(kez_call_agent_accept_incoming_call(alice.agent, alice.local, conferenceId, FALSE),
              conferenceId);
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10000)) << bob.log();
    ASSERT_TRUE(bob.command("hangup"));
    ASSERT_EQ(
        alice.wait({"remote-hangup"}).rfind("remote-hangup " + std::to_string(conferenceId), 0), 0u)
        << alice.all();
  }
  // A call from Alice that Bob answers by himself, ended by Alice.
  void aliceCallsAndHangsUp(Alice &alice, int conferenceId)
  {
    KezContact *target = kez_contact_new("sip:bob@127.0.0.1");
    ASSERT_EQ(
        kez_call_agent_session_start(alice.agent, target, alice.local, conferenceId, FALSE, -1), 0);
    g_object_unref(target);
    std::string confirm = alice.wait({"call-confirm", "call-reject", "remote-hangup"});
    ASSERT_EQ(confirm.rfind("call-confirm " + std::to_string(conferenceId), 0), 0u)
        << alice.all() << bob.log();
    kez_call_agent_ack_call_confirm(alice.agent, NULL, conferenceId);
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10000)) << bob.log();
    kez_call_agent_session_end(alice.agent, conferenceId);
    ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  }

  Kamailio kam;
  Baresip bob;
  std::string proxy;
};

// The registration's connection outlives calls and the idle sweep that follows them (it runs
// every 30 s and closes unused connections some 30 s after the last call): ten calls placed
// and hung up from either side, ending 12 s apart so that their ends fall all over the sweep's
// cycle, then a quiet minute; baresip still reaches Alice at her first try.
TEST_F(DayOfUse, ReachableAfterTenCallsAndAMinuteIdle)
{
  startServer();
  startBob(true);
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  for (int i = 0; i < 10; i++) {
    const int id = 100 + i;
    if (i % 2 == 0) {
      aliceCallsAndHangsUp(alice, id);
    } else {
      std::string incoming;
      for (int k = 0; k < 3 && incoming.empty(); k++)
        incoming = bobCalls(alice);
      ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log() << kam.log();
      answerAndLetBobHangUp(alice, incoming, id);
    }
    if (HasFatalFailure())
      return;
    std::this_thread::sleep_for(std::chrono::seconds(11));
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::string incoming = bobCalls(alice, 10000);
  ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log() << kam.log();
  answerAndLetBobHangUp(alice, incoming, 200);
  EXPECT_EQ(alice.all().find("registration-failed"), std::string::npos) << alice.all();
}

// The own presence status as the program's presence controller reads it (-3: none).
int ownStatus(KezCallAgent *agent)
{
  KezPresenceContext *own = kez_call_agent_get_presence_status(agent);
  gint status = -3;
  if (own) {
    g_object_get(own, "status", &status, NULL);
    g_object_unref(own);
  }
  return status;
}

// The own presence each time the agent tells it changed by itself (publish result -1), as
// "TEXT STATUS", read inside the signal.
struct OwnPresenceLog {
  kez_test::SignalLog log;
  static void changed(KezCallAgent *agent, gint id, gboolean, const gchar *text, gpointer data)
  {
    if (id == -1)
      static_cast<OwnPresenceLog *>(data)->log.add(std::string(text) + " " +
                                                   std::to_string(ownStatus(agent)));
  }
};

// kamailio closes TCP connections after four quiet seconds: each time the registration's
// connection goes, Alice registers again at once over a new one (without the sign-in failing),
// the binding it replaces is removed, and baresip keeps reaching her. Between the loss and the
// registrar's answer her own presence reads offline, then what it was.
TEST_F(DayOfUse, DroppedRegistrationConnectionIsRegisteredAgainAtOnce)
{
  startServer({"shortlived"});
  startBob(true);
  Alice alice(proxy);
  OwnPresenceLog presence;
  const gulong handler = g_signal_connect(alice.agent, "publish-presence-result",
                                          G_CALLBACK(OwnPresenceLog::changed), &presence);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  const int before = ownStatus(alice.agent);
  ASSERT_NE(before, 0);
  const int first = registersReceived(kam);
  // The first drop comes after four quiet seconds; the REGISTER follows it at once.
  Clock::time_point t = Clock::now();
  while (registersReceived(kam) <= first && msSince(t) < 15000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(registersReceived(kam), first) << kam.log() << alice.all();
  EXPECT_EQ(presence.log.waitFor({"connection"}, 5000), "connection lost 0") << alice.all();
  EXPECT_EQ(presence.log.waitFor({"registered"}, 5000),
            "registered again " + std::to_string(before))
      << alice.all();
  EXPECT_EQ(ownStatus(alice.agent), before);
  std::string incoming;
  for (int k = 0; k < 3 && incoming.empty(); k++)
    incoming = bobCalls(alice);
  ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log() << kam.log();
  answerAndLetBobHangUp(alice, incoming, 300);
  EXPECT_EQ(alice.all().find("registration-failed"), std::string::npos) << alice.all();
  // One binding for Alice and one for Bob: each new one replaced the one before.
  EXPECT_EQ(bindings(kam), 2) << kamcmd(kam, "ul.dump");
  g_signal_handler_disconnect(alice.agent, handler);
}

// Signing out after the connection changed removes the binding registered, not one of the new
// connection's port that the registrar never had.
TEST_F(DayOfUse, SignOutRemovesTheBindingAfterTheConnectionChanged)
{
  startServer({"shortlived"});
  {
    Alice alice(proxy);
    ASSERT_TRUE(alice.signIn()) << alice.all();
    ASSERT_EQ(bindings(kam), 1) << kamcmd(kam, "ul.dump");
    const int port = alicePort(kam);
    ASSERT_TRUE(serverHoldsConnectionFrom(kam, port)) << kamcmd(kam, "core.tcp_list");
    // Until the server has closed the connection the binding was registered over.
    Clock::time_point t = Clock::now();
    while (serverHoldsConnectionFrom(kam, port) && msSince(t) < 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(serverHoldsConnectionFrom(kam, port)) << kamcmd(kam, "core.tcp_list");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Clock::time_point t = Clock::now();
  while (bindings(kam) > 0 && msSince(t) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bindings(kam), 0) << kamcmd(kam, "ul.dump") << kam.log();
}

// Hanging up a call that rings at the far end sends the CANCEL the way of the INVITE, through
// kamailio: the callee stops ringing at once.
TEST_F(DayOfUse, CancelReachesTheRingingCallee)
{
  startServer();
  startBob(false);
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  KezContact *target = kez_contact_new("sip:bob@127.0.0.1");
  ASSERT_EQ(kez_call_agent_session_start(alice.agent, target, alice.local, 5, FALSE, -1), 0);
  g_object_unref(target);
  ASSERT_TRUE(bob.waitEvent("CALL_INCOMING", 10000)) << bob.log() << alice.all();
  // The ringing reaches Alice too: a CANCEL before any provisional answer is not this case.
  alice.wait({"alert-indication"}, 5000);
  Clock::time_point t = Clock::now();
  kez_call_agent_session_end(alice.agent, 5);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 3000)) << bob.log() << kam.log();
  EXPECT_LT(msSince(t), 1000);
}

// baresip takes MESSAGE in text/plain only and answers 415 to the chat's text/html and to
// is-composing: the message goes again as text/plain and arrives, the next one goes so at
// once, and no is-composing follows the refused one.
TEST_F(DayOfUse, ChatToAPeerThatTakesPlainTextOnly)
{
  startServer();
  startBob(false);
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  kez_test::SignalLog log;
  const std::function<void(const std::string &)> line = [&](const std::string &l) { log.add(l); };
  GObject *listener = chat_log_new(&line);
  KezContact *contact = kez_contact_new("sip:bob@127.0.0.1");
  KezImConference *chat = kez_im_conference_new(contact, alice.agent);
  kez_im_conference_set_im_listener(chat, KEZ_CONFERENCE_IM_LISTENER(listener));
  auto send = [&](gpointer m) {
    kez_im_conference_send_message(chat, KEZ_IM_MESSAGE(m));
    g_object_unref(m);
  };
  send(kez_im_is_composing_message_new_active(15, "text/html"));
  send(kez_im_html_text_message_new("<span>fish &amp; chips</span>"));
  EXPECT_EQ(log.waitFor({"chat-sent"}, 15000), "chat-sent fish & chips delivered")
      << alice.all() << bob.log();
  send(kez_im_is_composing_message_new_idle("text/html"));
  send(kez_im_html_text_message_new("<span>again</span>"));
  EXPECT_EQ(log.waitFor({"chat-sent"}, 15000), "chat-sent again delivered") << alice.all();
  // Four MESSAGE requests: the refused is-composing, the refused HTML, and two in text/plain.
  int refused = 0, taken = 0;
  for (Clock::time_point t = Clock::now(); taken < 2 && msSince(t) < 3000;) {
    refused = taken = 0;
    for (const std::string &l : alice.lines()) {
      refused += l.rfind("im-message-send-result", 0) == 0 && l.find(" FALSE 415") != l.npos;
      taken += l.rfind("im-message-send-result", 0) == 0 && l.find(" TRUE ") != l.npos;
    }
    if (taken < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(refused, 2) << alice.all();
  EXPECT_EQ(taken, 2) << alice.all();
  kez_im_conference_set_im_listener(chat, NULL);
  g_object_unref(chat);
  g_object_unref(contact);
  g_object_unref(listener);
}

// A far end that refuses text/html (415) and then text/plain too (488): sipp answering over TCP,
// bound in kamailio's location table as carol. The message goes twice and the chat is told
// once, with the reason of the last refusal.
TEST_F(DayOfUse, ChatMessageRefusedInEveryFormatIsNotDelivered)
{
  if (access("/usr/bin/sipp", X_OK) != 0)
    GTEST_SKIP() << "sipp not installed";
  startServer();
  kez_test::TempDir sippDir;
  const int sippPort = kez_test::free_port(SOCK_STREAM);
  const char *source = getenv("KEZ_SOURCE_DIR");
  const std::string scenario =
      std::string(source ? source : ".") + "/tests/interop/callagent/uas_message_refused.xml";
  kez_test::ChildProcess sipp;
  // In its own folder: sipp writes its error trace where it runs.
  ASSERT_TRUE(sipp.start({"sh",
                          "-c",
                          "cd \"$0\" && exec \"$@\"",
                          sippDir.path(),
                          "sipp",
                          "-sf",
                          scenario,
                          "-i",
                          "127.0.0.1",
                          "-p",
                          std::to_string(sippPort),
                          "-t",
                          "t1",
                          "-m",
                          "2",
                          "-nostdin",
                          "-trace_err",
                          "-timeout",
                          "60s",
                          "-timeout_error"},
                         sippDir / "sipp.log"));
  const std::string contact = "sip:carol@127.0.0.1:" + std::to_string(sippPort) + ";transport=tcp";
  kamcmd(kam, "ul.add location carol '" + contact + "' 3600 1.0 . 0 0 0");
  ASSERT_NE(kamcmd(kam, "ul.dump").find(contact), std::string::npos) << kamcmd(kam, "ul.dump");
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  kez_test::SignalLog log;
  const std::function<void(const std::string &)> line = [&](const std::string &l) { log.add(l); };
  GObject *listener = chat_log_new(&line);
  KezContact *carol = kez_contact_new("sip:carol@127.0.0.1");
  KezImConference *chat = kez_im_conference_new(carol, alice.agent);
  kez_im_conference_set_im_listener(chat, KEZ_CONFERENCE_IM_LISTENER(listener));
  KezImMessage *m = KEZ_IM_MESSAGE(kez_im_html_text_message_new("<span>fish &amp; chips</span>"));
  kez_im_conference_send_message(chat, m);
  EXPECT_EQ(log.waitFor({"chat-sent"}, 15000),
            "chat-sent fish & chips failed: 488: Not Acceptable Here")
      << alice.all() << slurp(sippDir / "sipp.log") << kam.log();
  // sipp ends well once both requests had the answer of their format.
  EXPECT_EQ(sipp.wait(20000), 0) << slurp(sippDir / "sipp.log");
  EXPECT_EQ(log.lines().size(), 1u);
  // The agent's second result comes on its own thread, maybe after the chat's report.
  auto refused = [&] {
    int n = 0;
    for (const std::string &l : alice.lines())
      n += l.rfind("im-message-send-result", 0) == 0 && l.find(" FALSE ") != l.npos;
    return n;
  };
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kez_test::deadline_ms(5000));
  while (refused() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused(), 2) << alice.all();
  g_object_unref(m);
  kez_im_conference_set_im_listener(chat, NULL);
  g_object_unref(chat);
  g_object_unref(carol);
  g_object_unref(listener);
}

} // namespace
