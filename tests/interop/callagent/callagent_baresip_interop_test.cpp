// Calls between the SIP call agent over the whole stack and baresip, both registered with
// kamailio over TCP: an outgoing call placed by sipagent-call, an incoming call answered, put
// on hold and ended by the far end, and an incoming call declined for a reason without a SIP
// status of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "baresip.h"
#include "callagent_alice.h"
#include "callagent_harness.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kezcontact.h"
#include "kezimplaintextmessage.h"
#include "kezsipfactory.h"

namespace
{

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BaresipCalls : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || !Baresip::available())
      GTEST_SKIP() << "kamailio or baresip not installed";
    ASSERT_TRUE(kez_test::stack_linked());
    KamailioOptions k;
    k.fragments = {"registrar", "proxy"};
    k.users = {{"alice", "wonder"}, {"bob", "builder"}};
    ASSERT_TRUE(kam.start(k)) << kam.error();
    proxy = "127.0.0.1:" + std::to_string(kam.tcpPort());
    udpProxy = "127.0.0.1:" + std::to_string(kam.udpPort());
  }

  void startBob(bool autoAnswer, const std::string &transport = "tcp",
                std::vector<std::string> contacts = {})
  {
    BaresipOptions o;
    o.user = "bob";
    o.password = "builder";
    o.registrar = transport == "udp" ? udpProxy : proxy;
    o.transport = transport;
    o.bAutoAnswer = autoAnswer;
    o.contacts = std::move(contacts);
    ASSERT_TRUE(bob.start(o)) << bob.error() << kam.log();
  }

  std::string callAlice(class Alice &alice);
  void outgoingCallEndedByTheFarEnd(class Alice &alice);

  Kamailio kam;
  Baresip bob;
  std::string proxy, udpProxy;
};

// Baresip calls Alice until her binding is there; the "incoming-call" line, or empty.
std::string BaresipCalls::callAlice(Alice &alice)
{
  std::string incoming;
  for (int i = 0; i < 5 && incoming.empty(); i++) {
    if (!bob.command("dial", "sip:alice@" + proxy + ";transport=tcp"))
      return "";
    incoming = alice.wait({"incoming-call"}, 4000);
    if (incoming.empty())
      bob.command("hangup");
  }
  return incoming;
}

TEST_F(BaresipCalls, SipagentCallReachesBaresipAndHangsUp)
{
  startBob(true);
  kez_test::TempDir dir;
  kez_test::ChildProcess tool;
  ASSERT_TRUE(
      tool.start({std::string(getenv("KEZ_BIN_DIR")) + "/sipagent-call", "--proxy", proxy,
                  "--transport", "tcp", "--domain", "127.0.0.1", "--user", "alice", "--password",
                  "wonder", "--call", "sip:bob@127.0.0.1", "--hold-ms", "1500"},
                 dir / "out"));
  EXPECT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 20000)) << bob.log() << slurp(dir / "out");
  EXPECT_EQ(tool.wait(40000), 0) << slurp(dir / "out") << kam.log();
  std::string out = slurp(dir / "out");
  EXPECT_NE(out.find("\ncall-confirm 1 endpoint "), std::string::npos) << out;
  EXPECT_NE(out.find("\nhangup-confirm 1\n"), std::string::npos) << out;
  EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
}

TEST_F(BaresipCalls, IncomingCallAnsweredHeldAndEndedByTheFarEnd)
{
  startBob(false);
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  std::string incoming = callAlice(alice);
  ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log() << kam.log();
  std::vector<std::string> w = kez_test::split(incoming);
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w[3], "endpoint") << incoming;
  int callId = std::stoi(w[1]);
  KezContact *caller = kez_contact_new(w[2].c_str());
  kez_call_agent_alert_confirm(alice.agent, callId, 2, caller);
  g_object_unref(caller);
  ASSERT_TRUE(bob.waitEvent("CALL_RINGING", 10000)) << bob.log();
  EXPECT_EQ(kez_call_agent_accept_incoming_call(alice.agent, alice.local, 2, FALSE), 2);
  EXPECT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10000)) << bob.log();
  EXPECT_EQ(alice.wait({"call-confirm-acked"}), "call-confirm-acked 2 (null)") << alice.all();

  // Hold: the local endpoint's media go send-only in an update the far end answers.
  kez_media_endpoint_set_on_hold_mode(alice.local, 1);
  kez_call_agent_update_session(alice.agent, 2, alice.local, FALSE);
  std::string held = alice.wait({"update-session-accepted", "update-session-rejected"});
  EXPECT_EQ(held.rfind("update-session-accepted 2 endpoint", 0), 0u) << alice.all() << bob.log();

  ASSERT_TRUE(bob.command("hangup"));
  EXPECT_EQ(alice.wait({"remote-hangup"}).rfind("remote-hangup 2 ", 0), 0u) << alice.all();
}

TEST_F(BaresipCalls, OutgoingCallEndedByTheFarEnd)
{
  startBob(true);
  Alice alice(proxy);
  outgoingCallEndedByTheFarEnd(alice);
}

TEST_F(BaresipCalls, OutgoingCallOverUdpEndedByTheFarEnd)
{
  startBob(true, "udp");
  Alice alice(udpProxy, "udp");
  outgoingCallEndedByTheFarEnd(alice);
}

void BaresipCalls::outgoingCallEndedByTheFarEnd(Alice &alice)
{
  ASSERT_TRUE(alice.signIn()) << alice.all();
  KezContact *target = kez_contact_new("sip:bob@127.0.0.1");
  EXPECT_EQ(kez_call_agent_session_start(alice.agent, target, alice.local, 4, FALSE, -1), 0);
  g_object_unref(target);
  std::string confirm = alice.wait({"call-confirm", "call-reject", "remote-hangup"});
  EXPECT_EQ(confirm.rfind("call-confirm 4 endpoint ", 0), 0u) << alice.all() << bob.log();
  kez_call_agent_ack_call_confirm(alice.agent, NULL, 4);
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10000)) << bob.log();
  ASSERT_TRUE(bob.command("hangup"));
  EXPECT_EQ(alice.wait({"remote-hangup"}).rfind("remote-hangup 4 ", 0), 0u) << alice.all();
}

// Relayed by kamailio both ways: Alice's reaches Bob's binding and is answered there (an
// unknown user gives 404); Bob's, sent by baresip's contact module, arrives with sender and text.
TEST_F(BaresipCalls, MessagesBothWaysWithBaresip)
{
  startBob(false, "tcp", {"sip:alice@" + proxy + ";transport=tcp"});
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  KezContact *to = kez_contact_new("sip:bob@127.0.0.1");
  KezImPlainTextMessage *text = kez_im_plain_text_message_new("hello bob");
  gint id = kez_call_agent_im_message_send(alice.agent, to, KEZ_IM_MESSAGE(text));
  g_object_unref(text);
  g_object_unref(to);
  EXPECT_GE(id, 7);
  EXPECT_EQ(alice.wait({"im-message-send-result"}),
            "im-message-send-result " + std::to_string(id) + " TRUE OK")
      << alice.all() << bob.log();

  KezContact *nobody = kez_contact_new("sip:nobody@127.0.0.1");
  KezImPlainTextMessage *lost = kez_im_plain_text_message_new("anyone?");
  id = kez_call_agent_im_message_send(alice.agent, nobody, KEZ_IM_MESSAGE(lost));
  g_object_unref(lost);
  g_object_unref(nobody);
  EXPECT_EQ(alice.wait({"im-message-send-result"})
                .rfind("im-message-send-result " + std::to_string(id) + " FALSE 404", 0),
            0u)
      << alice.all();

  // Alice's binding may follow "ready" by a moment: baresip tries until it is there.
  std::string incoming;
  for (int i = 0; i < 5 && incoming.empty(); i++) {
    ASSERT_TRUE(bob.command("message", "hello alice")) << bob.log();
    incoming = alice.wait({"incoming-im-message"}, 3000);
  }
  ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log() << kam.log();
  EXPECT_NE(incoming.find(" sip:bob@"), std::string::npos) << incoming;
  EXPECT_NE(incoming.find(" text=hello alice"), std::string::npos) << incoming;
}

TEST_F(BaresipCalls, UnmappedRejectReasonReachesBaresipAs603)
{
  startBob(false);
  Alice alice(proxy);
  ASSERT_TRUE(alice.signIn()) << alice.all();
  std::string incoming = callAlice(alice);
  ASSERT_FALSE(incoming.empty()) << alice.all() << bob.log();
  int callId = std::stoi(kez_test::split(incoming)[1]);
  KezContact *caller = kez_contact_new("sip:bob@127.0.0.1");
  kez_call_agent_alert_confirm(alice.agent, callId, 3, caller);
  g_object_unref(caller);
  kez_call_agent_reject_incoming_call(alice.agent, 3, 7, "not used");
  // Earlier attempts, made before the binding was there, closed with 404.
  std::string closed, all;
  while (closed.find("603") == std::string::npos && bob.waitEvent("CALL_CLOSED", 10000, &closed))
    all += closed + "\n";
  EXPECT_NE(closed.find("603"), std::string::npos) << all << bob.log();
}

} // namespace
