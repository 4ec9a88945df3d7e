// The bridge over the whole protocol stack against kamailio on 127.0.0.1: registration, a
// wrong password, presence and the take-down, as the call agent's callbacks report them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_harness.h"
#include "kamailio.h"

namespace
{

const char *kPidf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                    "entity=\"sip:alice@127.0.0.1\"><tuple id=\"a1\"><status><basic>open"
                    "</basic></status></tuple></presence>";

const char kOffer[] = "v=0\r\n"
                      "o=brasolin 1 1 IN IP4 127.0.0.1\r\n"
                      "s=-\r\n"
                      "c=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\n"
                      "m=audio 40000 RTP/AVP 0\r\n"
                      "a=rtpmap:0 PCMU/8000\r\n";

class BridgeKamailio : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
  }
  void start(std::vector<std::string> fragments)
  {
    KamailioOptions o;
    o.fragments = std::move(fragments);
    if (o.fragments == std::vector<std::string>{"presence"})
      o.tables = {"presentity", "active_watchers", "watchers", "xcap"};
    ASSERT_TRUE(kam.start(o)) << kam.error();
    ASSERT_TRUE(bridge.start("sip:alice@127.0.0.1")) << bridge.seen();
  }
  bool configure(const char *pPassword)
  {
    G2FSM_OBPROXY_LIST proxies;
    memset(&proxies, 0, sizeof proxies);
    snprintf(proxies.proxy[0], sizeof proxies.proxy[0], "127.0.0.1:%d", kam.tcpPort());
    proxies.count = 1;
    return g2fsm_config_req("127.0.0.1", &proxies, 0, "alice", 0, pPassword, 0, "tcp", 0, "", 0, "",
                            "", "") &&
           bridge.wait("config_cnf");
  }

  Kamailio kam;
  BridgeHarness bridge;
};

TEST_F(BridgeKamailio, RegistersAndGoesIdle)
{
  ASSERT_NO_FATAL_FAILURE(start({"registrar"}));
  ASSERT_TRUE(configure("secret")) << bridge.seen();
  ASSERT_TRUE(g2fsm_register_req("alice", "127.0.0.1"));
  ASSERT_TRUE(bridge.wait("reg_status_ind")) << bridge.seen() << kam.log();
  EXPECT_EQ(bridge.line("reg_status_ind"), "reg_status_ind 1 ok");
  // The take-down chain through the DNS resolver and the stack.
  ASSERT_TRUE(g2fsm_set_to_idle());
  EXPECT_TRUE(bridge.wait("reset_to_idle_cnf", 15000)) << bridge.seen();
}

TEST_F(BridgeKamailio, WrongPasswordReportsFailure)
{
  ASSERT_NO_FATAL_FAILURE(start({"registrar"}));
  ASSERT_TRUE(configure("wrong")) << bridge.seen();
  ASSERT_TRUE(g2fsm_register_req("alice@127.0.0.1", "127.0.0.1"));
  ASSERT_TRUE(bridge.wait("reg_status_ind", 15000)) << bridge.seen() << kam.log();
  EXPECT_EQ(bridge.line("reg_status_ind").rfind("reg_status_ind 0 ", 0), 0u) << bridge.seen();
  // A literal address is its own look-up.
  ASSERT_TRUE(g2fsm_send_hostbyname_req("127.0.0.1", "tcp"));
  EXPECT_TRUE(bridge.wait("hostbyname_result 127.0.0.1 1")) << bridge.seen();
}

TEST_F(BridgeKamailio, MessageThroughTheProxyComesBack)
{
  ASSERT_NO_FATAL_FAILURE(start({"registrar", "proxy"}));
  ASSERT_TRUE(configure("secret")) << bridge.seen();
  ASSERT_TRUE(g2fsm_register_req("alice", "127.0.0.1"));
  ASSERT_TRUE(bridge.wait("reg_status_ind 1 ok")) << bridge.seen() << kam.log();
  // To ourselves through the proxy: it arrives as a message and is confirmed to the sender.
  ASSERT_TRUE(g2fsm_message_req("alice@127.0.0.1", "hello there", "text/plain", 41));
  ASSERT_TRUE(bridge.wait("message_ind")) << bridge.seen() << kam.log();
  EXPECT_EQ(bridge.line("message_ind"), "message_ind sip:alice@127.0.0.1 text/plain hello there");
  EXPECT_TRUE(bridge.wait("message_cnf 41")) << bridge.seen();
  // Nobody registered under that name: the proxy's refusal.
  ASSERT_TRUE(g2fsm_message_req("nobody@127.0.0.1", "hello", "text/plain", 42));
  ASSERT_TRUE(bridge.wait("message_rej 42")) << bridge.seen();
  EXPECT_EQ(bridge.line("message_rej 42").rfind("message_rej 42 404", 0), 0u) << bridge.seen();
}

// Messages take the proxy's route over the configured transport whatever the stack sent before:
// challenged registrations and calls in between leave nothing behind in the records they use.
TEST_F(BridgeKamailio, FiftyMessagesAmongChallengedRequestsAllReachTheProxy)
{
  ASSERT_NO_FATAL_FAILURE(start({"message_log", "registrar", "proxyauth_message", "proxy"}));
  ASSERT_TRUE(configure("secret")) << bridge.seen();
  ASSERT_TRUE(g2fsm_register_req("alice", "127.0.0.1"));
  ASSERT_TRUE(bridge.wait("reg_status_ind 1 ok")) << bridge.seen() << kam.log();
  const int kMessages = 50;
  for (int i = 0; i < kMessages; i++) {
    bridge.calls().clear();
    if (i % 10 == 5) {
      ASSERT_TRUE(g2fsm_register_req("alice", "127.0.0.1"));
      ASSERT_TRUE(bridge.wait("reg_status_ind 1 ok")) << i << bridge.seen() << kam.log();
    }
    if (i % 5 == 2) {
      // Challenged (407), resent with credentials, then refused: nobody is registered there.
      ASSERT_TRUE(g2fsm_invite_req(kOffer, 100 + i, "sip:nobody@127.0.0.1", 0, "127.0.0.1",
                                   "Alice", -1));
      ASSERT_TRUE(bridge.wait("invite_rej " + std::to_string(100 + i), 15000))
          << i << bridge.seen() << kam.log();
    }
    std::string body = "message " + std::to_string(i);
    ASSERT_TRUE(g2fsm_message_req("alice@127.0.0.1", body.c_str(), "text/plain", 1000 + i));
    ASSERT_TRUE(bridge.wait("message_cnf " + std::to_string(1000 + i)))
        << i << bridge.seen() << kam.log();
    EXPECT_EQ(bridge.line("message_ind"), "message_ind sip:alice@127.0.0.1 text/plain " + body);
  }
  // Each message reached the proxy, over TCP only.
  std::set<std::string> callIds;
  std::istringstream log(kam.log());
  for (std::string l; std::getline(log, l);) {
    size_t at = l.find("message-arrived ");
    if (at == std::string::npos)
      continue;
    std::istringstream fields(l.substr(at + strlen("message-arrived ")));
    std::string proto, callId;
    fields >> proto >> callId;
    EXPECT_EQ(proto, "tcp") << l;
    callIds.insert(callId);
  }
  EXPECT_EQ(callIds.size(), size_t(kMessages)) << kam.log();
}

TEST_F(BridgeKamailio, PublishesAndSubscribesPresence)
{
  ASSERT_NO_FATAL_FAILURE(start({"presence"}));
  ASSERT_TRUE(configure("secret")) << bridge.seen();
  ASSERT_TRUE(g2fsm_publish_req("application/pidf+xml", "presence", kPidf, 31));
  ASSERT_TRUE(bridge.wait("publish_")) << bridge.seen();
  EXPECT_EQ(bridge.line("publish_"), "publish_cnf 31");
  ASSERT_TRUE(g2fsm_subscribe_presence("presence", "alice", 32, 600, 0, "127.0.0.1"));
  ASSERT_TRUE(bridge.wait("subscribe_cnf 0 32 tcp")) << bridge.seen();
  ASSERT_TRUE(bridge.wait("event_ind 32 presence")) << bridge.seen();
  EXPECT_NE(bridge.line("event_ind 32").find("<basic>open</basic>"), std::string::npos)
      << bridge.seen();
}

} // namespace
