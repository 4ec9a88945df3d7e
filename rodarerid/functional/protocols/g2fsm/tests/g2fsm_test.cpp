// The bridge between stand-ins for its neighbours: what it sends the stack and what it reports
// to the call agent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dnsresolver.h"
#include "g2fsm.h"
#include "g2fsmfakes.h"
#include "g2fsmpriv.h"
#include "sipevnotify.h"
#include "sipreg.h"
#include "siptrnsp.h"
#include "siptrnspmsgs.h"
#include "sipua.h"
#include "connhandler.h"

namespace
{

const char kSdp[] = "v=0\r\no=brasolin 1 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\n"
                    "t=0 0\r\nm=audio 5004 RTP/AVP 0\r\n";

std::string text(const char *p, size_t n)
{
  return std::string(p, strnlen(p, n));
}

template <size_t N> std::string text(const char (&p)[N])
{
  return text(p, N);
}

class Bridge : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(rig.started());
    rig.ready();
  }

  // An outgoing call the far end answered.
  void connect(int32_t userId, int32_t stackId)
  {
    ASSERT_TRUE(g2fsm_invite_req(kSdp, userId, "bob@example.com", 0, "example.com", "Alice", -1));
    rig.drain();
    auto cnf = std::make_unique<SipInviteCnf>(zeroed<SipInviteCnf>());
    cnf->hdr = SipApiHeader{userId, stackId, 5};
    rig.post(FSMSPEC_SipStack, SIP_Invite_Cnf, *cnf);
  }

  void incoming(int32_t stackId, const char *pType, const char *pBoundary = "")
  {
    auto ind = std::make_unique<SipInviteInd>(zeroed<SipInviteInd>());
    ind->hdr = SipApiHeader{-1, stackId, 9};
    strcpy(ind->from, "sip:carol@example.com");
    strcpy(ind->display, "Carol");
    SIPUTILS_setBody(&ind->body, kSdp, uint32_t(strlen(kSdp)), pType, pBoundary);
    rig.post(FSMSPEC_SipStack, SIP_Invite_Ind, *ind);
  }

  BridgeRig rig;
};

// ---- address helpers

TEST(G2fsmEscape, UserPartIsEscapedAndHostKept)
{
  struct Case {
    std::string in;
    bool bSome;
    std::string out;
  } cases[] = {
      {"john doe@example.com", true, "john%20doe@example.com"},
      {"o'brien@example.com", true, "o%27brien@example.com"},
      {"a;b@host;x=y z", true, "a%3Bb@host;x=y z"},
      {"plain", true, "plain"},
      {"user@", true, "user"},
      {"@example.com", false, ""},
      {"", false, ""},
      {std::string(256, 'a'), false, ""},
      // The escape of the blank no longer fits: refused rather than cut.
      {std::string(252, 'a') + " ", true, std::string(252, 'a') + "%20"},
      {std::string(253, 'a') + " ", false, ""},
      {std::string(255, 'a'), true, std::string(255, 'a')},
  };
  for (const Case &c : cases) {
    char *pGot = g2fsm_escape_uri_user(c.in.c_str());
    if (!c.bSome)
      EXPECT_EQ(pGot, nullptr) << c.in;
    else
      EXPECT_STREQ(pGot, c.out.c_str()) << c.in;
    g_free(pGot);
  }
  EXPECT_EQ(g2fsm_escape_uri_user(nullptr), nullptr);
}

TEST(G2fsmEscape, RequestUri)
{
  struct Case {
    const char *pUri, *pDomain, *pFallback, *pOut;
  } cases[] = {
      {"192.0.2.5", "example.com", nullptr, "sip:192.0.2.5"},
      {"sip:192.0.2.5", "example.com", nullptr, "sip:192.0.2.5"},
      {"bob@other.org", "example.com", nullptr, "bob@other.org"},
      {"bob", "example.com", "fallback.org", "bob@example.com"},
      {"bob", "", "fallback.org", "bob@fallback.org"},
      {"bob", "", "abc", nullptr},
      {"bob", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char *pGot = g2fsm_create_valid_sip_uri(c.pUri, c.pDomain, c.pFallback);
    if (!c.pOut)
      EXPECT_EQ(pGot, nullptr) << c.pUri;
    else
      EXPECT_STREQ(pGot, c.pOut) << c.pUri;
    g_free(pGot);
  }
}

TEST(G2fsmEscape, TransportCodes)
{
  struct Case {
    const char *pName;
    int32_t code;
  } cases[] = {{"udp", 1}, {"UDP", 1}, {"tcp", 0}, {"tls", 2}, {"auto", 3}, {"", 3}, {nullptr, 3}};
  for (const Case &c : cases)
    EXPECT_EQ(g2fsm_transport_code(c.pName), c.code) << (c.pName ? c.pName : "(null)");
}

// ---- session map

TEST(G2fsmSessionMap, TenSessionsAndUniqueUserIds)
{
  G2FSM_SESSION map[G2FSM_SESSIONS];
  session_map_init(map);
  for (int i = 1; i <= G2FSM_SESSIONS; i++)
    ASSERT_NE(session_map_add(map, i, -1, 0), nullptr) << i;
  EXPECT_EQ(session_map_add(map, 11, -1, 0), nullptr);
  ASSERT_TRUE(session_map_free(map, 3, -1));
  EXPECT_EQ(session_map_add(map, 4, -1, 0), nullptr) << "user id 4 is in use";
  EXPECT_NE(session_map_add(map, 11, -1, 0), nullptr);
  session_map_clear(map);
}

TEST(G2fsmSessionMap, FreeMatchesBothIds)
{
  G2FSM_SESSION map[G2FSM_SESSIONS];
  session_map_init(map);
  session_map_add(map, 0, 4, 0);  // incoming, not alerted
  session_map_add(map, 7, 0, 0);  // outgoing, stack id 0
  session_map_add(map, 8, -1, 0); // outgoing, not answered yet
  // Another call's stack id with this user id, or this stack id with another user id: no.
  EXPECT_FALSE(session_map_free(map, 7, 4));
  EXPECT_FALSE(session_map_free(map, 0, 0));
  ASSERT_NE(session_map_find_user(map, 7), nullptr);
  ASSERT_NE(session_map_find_user(map, 0), nullptr);
  EXPECT_TRUE(session_map_free(map, 7, 0));
  EXPECT_TRUE(session_map_free(map, 8, 3)); // its stack id is not known yet
  EXPECT_TRUE(session_map_free(map, 0, 4));
  for (const G2FSM_SESSION &s : map)
    EXPECT_FALSE(s.inUse);
  session_map_clear(map);
}

// ---- configuration and take-down

TEST_F(Bridge, ConfigurationRecordFollowsTheRequest)
{
  struct Case {
    const char *pTransport;
    int32_t code;
    uint8_t bCrypto;
  } cases[] = {{"udp", 1, 0}, {"tcp", 0, 0}, {"tls", 2, 1}, {"auto", 3, 1}};
  G2FSM_OBPROXY_LIST proxies = zeroed<G2FSM_OBPROXY_LIST>();
  strcpy(proxies.proxy[0], "192.0.2.10:5060");
  strcpy(proxies.proxy[1], "192.0.2.11:5060");
  proxies.count = 2;
  for (const Case &c : cases) {
    rig.all().clear();
    ASSERT_TRUE(g2fsm_config_req("127.0.0.1", &proxies, 5070, "alice", 0, "secret", 24,
                                 c.pTransport, 1, "cn.example.com", 1, "", "", ""));
    rig.drain();
    auto recs = rig.sent(FSMSPEC_SipStack, SIP_Config_Req);
    ASSERT_EQ(recs.size(), 1u) << rig.names();
    const SIPConfigReq *r = recs[0].as<SIPConfigReq>();
    ASSERT_NE(r, nullptr);
    const SIPConfigProfile &p = r->profile[0];
    EXPECT_EQ(p.defaultTransport, c.code) << c.pTransport;
    EXPECT_EQ(r->bCryptoSupport, c.bCrypto) << c.pTransport;
    EXPECT_EQ(text(r->tlsCipherList), "ALL:@STRENGTH");
    EXPECT_EQ(r->bTlsVerify, 1);
    EXPECT_EQ(r->bEncryption, 1);
    EXPECT_EQ(r->flag1, 1);
    EXPECT_EQ(text(r->tlsCommonName), "cn.example.com");
    EXPECT_EQ(text(r->trustedCaFile), std::string(g_get_user_config_dir()) + "/zuna.pem");
    EXPECT_EQ(r->numProfiles, 1);
    EXPECT_EQ(p.bSet, 1);
    EXPECT_EQ(p.registrar.expires, 3600);
    EXPECT_EQ(p.registrar.keepAliveInterval, 24);
    EXPECT_EQ(p.registrar.bKeepAlive, 1);
    EXPECT_EQ(p.registrar.bIce, 0);
    EXPECT_EQ(text(p.registrar.loginName), "alice");
    EXPECT_EQ(text(p.registrar.password), "secret");
    EXPECT_EQ(p.sipPort, 5070);
    EXPECT_EQ(p.tlsPort, 5071);
    EXPECT_EQ(text(p.outboundProxy[0]), "192.0.2.10:5060");
    EXPECT_EQ(text(p.outboundProxy[1]), "");
    EXPECT_EQ(r->connectTimeout, 20);
    EXPECT_EQ(r->bConnectTimeout, 1);
    EXPECT_EQ(r->extOptionCount, 2);
    EXPECT_EQ(r->extOptions[1], 1);
    EXPECT_EQ(rig.sent(FSMSPEC_dnsresolver, DNSRESOLVER_Config_Req).size(), 1u);
  }
  // No proxy: a shorter connect time-out and no outbound proxy.
  rig.all().clear();
  ASSERT_TRUE(g2fsm_config_req("127.0.0.1", nullptr, 0, "alice", 0, "secret", 0, "udp", 0, "", 0,
                               "192.0.2.20", "tu", "tp"));
  rig.drain();
  auto recs = rig.sent(FSMSPEC_SipStack, SIP_Config_Req);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].as<SIPConfigReq>()->connectTimeout, 10);
  EXPECT_EQ(recs[0].as<SIPConfigReq>()->profile[0].tlsPort, 0);
  EXPECT_EQ(recs[0].as<SIPConfigReq>()->profile[0].registrar.bIce, 1);
  // The DNS resolver's confirmation configures TURN with the default port.
  rig.post(FSMSPEC_dnsresolver, DNS_Config_Cnf);
  auto conn = rig.sent(FSMSPEC_connhandler, CONN_Config_Req);
  ASSERT_EQ(conn.size(), 1u) << rig.names();
  EXPECT_EQ(text(conn[0].as<CONN_CONFIG_REQ>()->turnServer), "192.0.2.20:3478");
  EXPECT_EQ(text(conn[0].as<CONN_CONFIG_REQ>()->localIp), "127.0.0.1");
}

// The transport listens on UDP only when asked: a UDP configuration is confirmed once the
// listeners, UDP among them, answer; the other transports are confirmed at once.
TEST_F(Bridge, UdpConfigurationOpensTheUdpListenerBeforeConfirming)
{
  struct Case {
    const char *pTransport;
    int32_t port;
    bool bUdpInUse;
    bool bAsks;
    const char *pReport; // after the stack's confirmation (and the listeners' answer)
  } cases[] = {
      {"udp", 5070, true, true, "config_cnf"},   {"udp", 5070, false, true, "config_rej"},
      {"udp", 0, false, false, "config_cnf"}, // no port: nothing to listen on
      {"tcp", 5070, false, false, "config_cnf"}, {"tls", 5070, false, false, "config_cnf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pTransport) + " " + std::to_string(c.port));
    rig.all().clear();
    rig.callbacks().clear();
    ASSERT_TRUE(g2fsm_config_req("127.0.0.1", nullptr, c.port, "alice", 0, "secret", 0,
                                 c.pTransport, 0, "", 0, "", "", ""));
    rig.drain();
    rig.post(FSMSPEC_SipStack, SIP_Config_Cnf);
    auto listen = rig.sent(FSMSPEC_SipTrnsp, SipTrnsp_Open_Listen_Req);
    if (!c.bAsks) {
      EXPECT_TRUE(listen.empty()) << rig.names();
      EXPECT_EQ(rig.calls("config_"), std::vector<std::string>{c.pReport});
      continue;
    }
    ASSERT_EQ(listen.size(), 1u) << rig.names();
    const SipTrnspListenReq *l = listen[0].as<SipTrnspListenReq>();
    ASSERT_NE(l, nullptr);
    char a[64];
    ASSERT_TRUE(NetAddr_toString(&l->addrs[SIPTRNSP_LISTEN_V4_UDP], a, sizeof a, true));
    EXPECT_EQ(std::string(a), "127.0.0.1:5070");
    EXPECT_FALSE(NetAddr_isReliable(&l->addrs[SIPTRNSP_LISTEN_V4_UDP]));
    // The transport reopens every listener it is given: TCP and TLS stay.
    ASSERT_TRUE(NetAddr_toString(&l->addrs[SIPTRNSP_LISTEN_V4_TCP], a, sizeof a, true));
    EXPECT_EQ(std::string(a), "127.0.0.1:5070");
    EXPECT_TRUE(NetAddr_isReliable(&l->addrs[SIPTRNSP_LISTEN_V4_TCP]));
    ASSERT_TRUE(NetAddr_toString(&l->addrs[SIPTRNSP_LISTEN_V4_TLS], a, sizeof a, true));
    EXPECT_EQ(std::string(a), "127.0.0.1:5071");
    EXPECT_EQ(l->replyAddr.specId, uint32_t(FSMSPEC_G2FSM));
    EXPECT_TRUE(rig.calls("config_").empty()) << "confirmed before the listeners answered";
    auto resp = zeroed<SipTrnspListenResp>();
    resp.word = 1;
    resp.inUse[SIPTRNSP_LISTEN_V4_UDP] = c.bUdpInUse;
    resp.inUse[SIPTRNSP_LISTEN_V4_TCP] = 1;
    rig.post(FSMSPEC_SipTrnsp, SipTrnsp_Open_Listen_Resp, resp);
    EXPECT_EQ(rig.calls("config_"), std::vector<std::string>{c.pReport});
    // A late or repeated answer reports nothing more.
    rig.post(FSMSPEC_SipTrnsp, SipTrnsp_Open_Listen_Resp, resp);
    EXPECT_EQ(rig.calls("config_").size(), 1u);
  }
}

TEST_F(Bridge, CredentialsThatDoNotFitAreRefused)
{
  std::string longName(65, 'u');
  EXPECT_FALSE(g2fsm_config_req("127.0.0.1", nullptr, 0, longName.c_str(), 0, "pw", 0, "udp", 0, "",
                                0, "", "", ""));
  EXPECT_FALSE(g2fsm_config_req("127.0.0.1", nullptr, 0, "alice", 0, longName.c_str(), 0, "udp", 0,
                                "", 0, "", "", ""));
  EXPECT_TRUE(g2fsm_config_req("127.0.0.1", nullptr, 0, std::string(64, 'u').c_str(), 0,
                               std::string(64, 'p').c_str(), 0, "udp", 0, "", 0, "", "", ""));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Config_Req).size(), 1u);
}

TEST_F(Bridge, TakeDownChainEndsInResetToIdle)
{
  connect(3, 0);
  ASSERT_TRUE(g2fsm_set_to_idle());
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_dnsresolver, DNS_Force_To_Idle_Req).size(), 1u);
  rig.post(FSMSPEC_dnsresolver, DNS_Force_To_Idle_Cnf);
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Req).size(), 1u);
  rig.post(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf);
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Reset_To_Idle_Req).size(), 1u);
  EXPECT_TRUE(rig.calls("reset_to_idle_cnf").empty());
  rig.post(FSMSPEC_SipStack, SIP_Reset_To_Idle_Cnf);
  EXPECT_EQ(rig.calls("reset_to_idle_cnf").size(), 1u) << rig.names();
  // Idle again: a registration report is dropped, and the call's record is gone.
  auto st = zeroed<SipRegStatusInd>();
  st.status = 2;
  rig.post(FSMSPEC_SipStack, SIP_Reg_Status_Ind, st);
  EXPECT_TRUE(rig.calls("reg_status_ind").empty());
  // A new table is taken in Idle.
  G2FSM_CALLBACKS t = recordingCallbacks();
  EXPECT_TRUE(g2fsm_initialize(&t));
  rig.drain();
}

TEST_F(Bridge, ReportsAfterTheCallAgentLeftAreDropped)
{
  ASSERT_TRUE(g2fsm_save_callagent_instance(nullptr));
  rig.drain();
  rig.post(FSMSPEC_SipStack, SIP_Config_Cnf);
  rig.post(FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Rej);
  EXPECT_TRUE(rig.callbacks().empty()) << rig.names();
}

TEST_F(Bridge, RegistrationStatus)
{
  struct Case {
    int32_t status;
    const char *pCall; // nullptr: no report
  } cases[] = {{0, nullptr},
               {1, nullptr},
               {2, "reg_status_ind 1 ok"},
               {3, nullptr},
               {4, "reg_status_ind 0 403 Forbidden"},
               {9, nullptr}};
  for (const Case &c : cases) {
    rig.callbacks().clear();
    auto st = zeroed<SipRegStatusInd>();
    st.status = c.status;
    strcpy(st.cause, "403 Forbidden");
    rig.post(FSMSPEC_SipStack, SIP_Reg_Status_Ind, st);
    if (c.pCall)
      EXPECT_EQ(rig.calls("reg_status_ind"), std::vector<std::string>{c.pCall});
    else
      EXPECT_TRUE(rig.calls("reg_status_ind").empty()) << c.status;
  }
}

TEST_F(Bridge, HostLookUp)
{
  ASSERT_TRUE(g2fsm_send_hostbyname_req("192.0.2.9", "udp"));
  rig.drain();
  EXPECT_EQ(rig.calls("hostbyname_result"),
            std::vector<std::string>{"hostbyname_result 192.0.2.9 1"});
  EXPECT_TRUE(rig.sent(FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Reg).empty());
  ASSERT_TRUE(g2fsm_send_hostbyname_req("sip.example.com", "tls"));
  rig.drain();
  auto q = rig.sent(FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Reg);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].as<DnsResolverReq>()->type, DNSRESOLVER_TYPE_TLS);
  auto a = zeroed<DnsResolverAnswer>();
  NetAddr_initFromString(&a.addrs[0], "192.0.2.7", 5061, NET_PROTO_TCP);
  NetAddr_initFromString(&a.addrs[1], "192.0.2.8", 5061, NET_PROTO_TCP);
  a.count = 2;
  rig.callbacks().clear();
  rig.post(FSMSPEC_dnsresolver, DNSRESOLVER_HostByName_Cnf, a);
  EXPECT_EQ(rig.calls("hostbyname_result"),
            (std::vector<std::string>{"hostbyname_result 192.0.2.7:5061 2",
                                      "hostbyname_result 192.0.2.8:5061 2"}));
}

// ---- calls

TEST_F(Bridge, EleventhCallAndReusedIdAreRefusedWithNothingSent)
{
  for (int32_t id = 1; id <= 10; id++)
    ASSERT_TRUE(g2fsm_invite_req(kSdp, id, "bob@example.com", 0, "example.com", "Alice", -1));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 10u);
  EXPECT_TRUE(rig.calls("invite_rej").empty());
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 11, "bob@example.com", 0, "example.com", "Alice", -1));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 10u);
  EXPECT_EQ(rig.calls("invite_rej"),
            std::vector<std::string>{"invite_rej 11 503 Service Unavailable"});
  // The stack refuses call 4: its entry is free again, for a new call with that id.
  auto rej = zeroed<SipInviteRej>();
  rej.hdr = SipApiHeader{4, -1, 0};
  rej.reason.status = 486;
  strcpy(rej.reason.text, "Busy Here");
  rig.post(FSMSPEC_SipStack, SIP_Invite_Rej, rej);
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 4, "bob@example.com", 0, "example.com", "Alice", -1));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 11u);
  // A user id in use.
  rig.callbacks().clear();
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 5, "bob@example.com", 0, "example.com", "Alice", -1));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 11u);
  EXPECT_EQ(rig.calls("invite_rej"),
            std::vector<std::string>{"invite_rej 5 503 Service Unavailable"});
}

TEST(BridgeIdle, CallBeforeConfigurationIsStillAnswered)
{
  BridgeRig rig;
  ASSERT_TRUE(rig.started());
  G2FSM_CALLBACKS t = recordingCallbacks();
  g2fsm_initialize(&t);
  static int agent;
  g2fsm_save_callagent_instance(&agent);
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 5, "bob@example.com", 0, "example.com", "", -1));
  rig.drain();
  ASSERT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 1u);
  auto rej = zeroed<SipInviteRej>();
  rej.hdr = SipApiHeader{5, -1, 0};
  rej.reason.cause = 3;
  rig.post(FSMSPEC_SipStack, SIP_Invite_Rej, rej);
  EXPECT_EQ(rig.calls("invite_rej"), std::vector<std::string>{"invite_rej 5 0 "});
  // Its record is gone: the id can be used again.
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 5, "bob@example.com", 0, "example.com", "", -1));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).size(), 2u);
}

TEST_F(Bridge, OutgoingCallRecord)
{
  ASSERT_TRUE(g2fsm_invite_req(kSdp, 12, "bob smith", 1, "example.com", "Alice", -1));
  rig.drain();
  auto recs = rig.sent(FSMSPEC_SipStack, SIP_Invite_Req);
  ASSERT_EQ(recs.size(), 1u);
  const SipInviteReq *q = recs[0].as<SipInviteReq>();
  EXPECT_EQ(q->hdr.userID, 12);
  EXPECT_EQ(q->hdr.stackID, -1);
  EXPECT_EQ(text(q->destination), "sip:bob%20smith@example.com");
  EXPECT_EQ(text(q->localAor), "sip:alice@example.com");
  EXPECT_EQ(text(q->displayName), "Alice");
  EXPECT_EQ(q->bSecure, 1);
  EXPECT_EQ(q->referred, 0);
  EXPECT_EQ(text(q->body.contentType), "application/sdp");
  EXPECT_EQ(std::string(SipBody_text(&q->body), q->body.length), kSdp);
  // The answer is acknowledged and reported.
  auto cnf = std::make_unique<SipInviteCnf>(zeroed<SipInviteCnf>());
  cnf->hdr = SipApiHeader{12, 2, 77};
  strcpy(cnf->contact, "sip:bob@192.0.2.4");
  SIPUTILS_setBody(&cnf->body, kSdp, uint32_t(strlen(kSdp)), "application/sdp", "");
  cnf->uaClass = SipUaClassWords{768, 1, 0};
  rig.post(FSMSPEC_SipStack, SIP_Invite_Cnf, *cnf);
  auto ack = rig.sent(FSMSPEC_SipStack, SIP_Invite_Cnf_Ack);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].as<SipBodyMsg>()->hdr.stackID, 2);
  EXPECT_EQ(ack[0].as<SipBodyMsg>()->hdr.cookie, 77);
  EXPECT_EQ(rig.calls("invite_cnf"),
            std::vector<std::string>{"invite_cnf 12 0 0 sip:bob@192.0.2.4 " + std::string(kSdp)});
}

TEST_F(Bridge, OverlongSdpFailsTheRequest)
{
  std::string sdp(10000, 'x');
  EXPECT_FALSE(g2fsm_invite_req(sdp.c_str(), 1, "bob@example.com", 0, "", "", -1));
  EXPECT_FALSE(g2fsm_invite_res(1, 0, sdp.c_str()));
  EXPECT_FALSE(g2fsm_update_req(1, sdp.c_str()));
  EXPECT_FALSE(g2fsm_update_res(1, sdp.c_str()));
  EXPECT_TRUE(g2fsm_update_req(1, std::string(9999, 'x').c_str()));
  // An address whose escape does not fit.
  EXPECT_FALSE(g2fsm_invite_req(kSdp, 1, (std::string(250, ' ') + "@x").c_str(), 0, "", "", -1));
  rig.drain();
  EXPECT_TRUE(rig.sent(FSMSPEC_SipStack, SIP_Invite_Req).empty());
}

TEST_F(Bridge, SecondFastUpdateWaitsForAnAnswer)
{
  connect(3, 1);
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(g2fsm_info_req(3));
  rig.drain();
  auto infos = rig.sent(FSMSPEC_SipStack, SIP_Info_Req);
  ASSERT_EQ(infos.size(), 1u);
  const SipUaBodyOnly *b = infos[0].as<SipUaBodyOnly>();
  EXPECT_EQ(text(b->body.contentType), "application/media_control+xml");
  EXPECT_EQ(b->body.length, 168u);
  EXPECT_EQ(std::string(SipBody_text(&b->body), b->body.length),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><media_control><vc_primitive><to_encoder>"
            "<picture_fast_update></picture_fast_update></to_encoder></vc_primitive>"
            "</media_control>\r\n");
  // An answer and a refusal (also the stack's time-out) each free the slot.
  rig.post(FSMSPEC_SipStack, SIP_Info_Cnf, SipApiHeaderMsg{SipApiHeader{3, 1, 5}, 0});
  ASSERT_TRUE(g2fsm_info_req(3));
  ASSERT_TRUE(g2fsm_info_req(3));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Info_Req).size(), 2u);
  auto rej = zeroed<SipReasonMsg>();
  rej.hdr = SipApiHeader{3, 1, 5};
  rig.post(FSMSPEC_SipStack, SIP_Info_Rej, rej);
  ASSERT_TRUE(g2fsm_info_req(3));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Info_Req).size(), 3u);
}

TEST_F(Bridge, IncomingContentTypes)
{
  struct Case {
    const char *pType, *pBoundary;
    bool bAccepted;
  } cases[] = {
      {"application/sdp", "", true},
      {"Application/SDP", "", true},
      {"application/sdp; charset=utf-8", "", true},
      {"text/plain", "", false},
      {"application/sdpx", "", false},
      {"multipart/mixed", "xyz", false},
      {"application/sdp", "xyz", false},
  };
  int32_t stackId = 0;
  for (const Case &c : cases) {
    rig.all().clear();
    rig.callbacks().clear();
    incoming(stackId, c.pType, c.pBoundary);
    auto dny = rig.sent(FSMSPEC_SipStack, SIP_Invite_Dny);
    if (c.bAccepted) {
      EXPECT_TRUE(dny.empty()) << c.pType;
      ASSERT_EQ(rig.calls("invite_ind").size(), 1u) << c.pType;
      // Decline it, before the alert, by its call id: answered and freed.
      ASSERT_TRUE(g2fsm_invite_dny(stackId, 486, "Busy Here"));
      rig.drain();
      dny = rig.sent(FSMSPEC_SipStack, SIP_Invite_Dny);
      ASSERT_EQ(dny.size(), 1u);
      EXPECT_EQ(dny[0].as<SipInviteDny>()->reason.status, 486u);
    } else {
      EXPECT_TRUE(rig.calls("invite_ind").empty()) << c.pType;
      ASSERT_EQ(dny.size(), 1u) << c.pType;
      EXPECT_EQ(dny[0].as<SipInviteDny>()->reason.status, 415u);
      EXPECT_EQ(text(dny[0].as<SipInviteDny>()->reason.text), "Unsupported Content-Type");
    }
    EXPECT_EQ(dny[0].as<SipInviteDny>()->hdr.stackID, stackId);
    stackId++;
  }
}

TEST_F(Bridge, SecondIncomingCallBeforeAlertIsBusy)
{
  incoming(0, "application/sdp");
  incoming(1, "application/sdp");
  EXPECT_EQ(rig.calls("invite_ind").size(), 1u);
  auto dny = rig.sent(FSMSPEC_SipStack, SIP_Invite_Dny);
  ASSERT_EQ(dny.size(), 1u);
  EXPECT_EQ(dny[0].as<SipInviteDny>()->hdr.stackID, 1);
  EXPECT_EQ(dny[0].as<SipInviteDny>()->reason.status, 486u);
  // After the alert the next one comes through.
  ASSERT_TRUE(g2fsm_alert_req(0, 21));
  rig.drain();
  auto alert = rig.sent(FSMSPEC_SipStack, SIP_Alert_Req);
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].as<SipApiHeader>()->userID, 21);
  EXPECT_EQ(alert[0].as<SipApiHeader>()->stackID, 0);
  incoming(2, "application/sdp");
  EXPECT_EQ(rig.calls("invite_ind").size(), 2u);
}

TEST_F(Bridge, UnmappedRejectStatusIsSentAs603)
{
  struct Case {
    int32_t status;
    uint32_t sent;
    const char *pText;
  } cases[] = {{0, 603, "unknown reason"},
               {-1, 603, "unknown reason"},
               {200, 603, "unknown reason"},
               {486, 486, "Busy Here"},
               {603, 603, "Busy Here"}};
  int32_t stackId = 0;
  for (const Case &c : cases) {
    rig.all().clear();
    incoming(stackId, "application/sdp");
    ASSERT_TRUE(g2fsm_alert_req(stackId, 40 + stackId));
    ASSERT_TRUE(g2fsm_invite_dny(40 + stackId, c.status, "Busy Here"));
    rig.drain();
    auto dny = rig.sent(FSMSPEC_SipStack, SIP_Invite_Dny);
    ASSERT_EQ(dny.size(), 1u) << c.status;
    EXPECT_EQ(dny[0].as<SipInviteDny>()->reason.status, c.sent) << c.status;
    EXPECT_EQ(text(dny[0].as<SipInviteDny>()->reason.text), c.pText) << c.status;
    stackId++;
  }
}

TEST_F(Bridge, ReferCarriesIntoTheStack)
{
  connect(6, 2);
  auto refer = std::make_unique<SipReferInd>(zeroed<SipReferInd>());
  refer->hdr = SipApiHeader{6, 2, 5};
  strcpy(refer->referTo, "sip:dave@example.com");
  refer->dialogRef = 3;
  rig.post(FSMSPEC_SipStack, SIP_Refer_Ind, *refer);
  EXPECT_EQ(rig.calls("refer_ind"), std::vector<std::string>{"refer_ind sip:dave@example.com 6"});
  auto notify = rig.sent(FSMSPEC_SipStack, SIP_ReferNotify_Req);
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].as<SipReferNotifyReq>()->status, 100);
  EXPECT_EQ(notify[0].as<SipReferNotifyReq>()->dialogRef, 3);
  ASSERT_TRUE(g2fsm_refer_res(6));
  ASSERT_TRUE(g2fsm_refernotify_req(6, 200, "OK"));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Refer_Res).size(), 1u);
  notify = rig.sent(FSMSPEC_SipStack, SIP_ReferNotify_Req);
  ASSERT_EQ(notify.size(), 2u);
  EXPECT_EQ(notify[1].as<SipReferNotifyReq>()->status, 200);
  EXPECT_EQ(notify[1].as<SipReferNotifyReq>()->dialogRef, 3);
  ASSERT_TRUE(g2fsm_refer_dny(6));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Refer_Dny).size(), 1u);
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_ReferNotify_Req).back().as<SipReferNotifyReq>()->status,
            603);
  // Our own REFER refused by the far end.
  auto rej = zeroed<SipReferRej>();
  rej.hdr = SipApiHeader{6, 2, 5};
  rig.post(FSMSPEC_SipStack, SIP_Refer_Rej, rej);
  EXPECT_EQ(rig.calls("refer_rej"), std::vector<std::string>{"refer_rej 6"});
}

TEST_F(Bridge, ReferWithoutSessionGets481)
{
  auto refer = std::make_unique<SipReferInd>(zeroed<SipReferInd>());
  refer->hdr = SipApiHeader{-1, 7, 5};
  strcpy(refer->referTo, "sip:dave@example.com");
  rig.post(FSMSPEC_SipStack, SIP_Refer_Ind, *refer);
  EXPECT_TRUE(rig.calls("refer_ind").empty());
  auto notify = rig.sent(FSMSPEC_SipStack, SIP_ReferNotify_Req);
  ASSERT_EQ(notify.size(), 1u) << rig.names();
  EXPECT_EQ(notify[0].as<SipReferNotifyReq>()->status, 481);
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Refer_Dny).size(), 1u);
}

TEST_F(Bridge, ByeAndFakeDisconnect)
{
  connect(8, 3);
  ASSERT_TRUE(g2fsm_bye_req(8));
  rig.drain();
  ASSERT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Bye_Req).size(), 1u);
  rig.post(FSMSPEC_SipStack, SIP_Bye_Cnf, SipApiHeaderMsg{SipApiHeader{8, 3, 5}, 0});
  EXPECT_EQ(rig.calls("bye_cnf"), std::vector<std::string>{"bye_cnf 8"});
  // The id is free again.
  connect(8, 4);
  ASSERT_TRUE(g2fsm_fake_disc_ind("media failed", 8));
  rig.drain();
  EXPECT_EQ(rig.calls("bye_ind"), std::vector<std::string>{"bye_ind 8 481 media failed"});
  // The stack's call is ended too.
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Bye_Req).size(), 2u);
  EXPECT_TRUE(rig.sent(FSMSPEC_SipStack, SIP_Bye_Res).empty());
}

// ---- subscriptions

void subscribeCnf(BridgeRig &rig, int32_t id)
{
  auto c = zeroed<SipEvNotifySubscribeCnf>();
  c.ids[2] = id;
  NetAddr_initFromString(&c.local, "192.0.2.1", 5060, NET_PROTO_UDP);
  NetAddr_initFromString(&c.remote, "192.0.2.2", 5060, NET_PROTO_UDP);
  strcpy(c.toUri, "sip:provisioning@example.com");
  rig.post(FSMSPEC_SipStack, SIP_Subscribe_Cnf, c);
}

void notify(BridgeRig &rig, int32_t id, const char *pEvent, const char *pState, const char *pBody)
{
  auto e = std::make_unique<SipEvNotifyEventInd>(zeroed<SipEvNotifyEventInd>());
  e->ids[2] = id;
  strcpy(e->event, pEvent);
  strcpy(e->subscriptionState, pState);
  SipBody_setText(&e->body, pBody, uint32_t(strlen(pBody)));
  rig.post(FSMSPEC_SipStack, SIP_Event_Ind, *e);
}

TEST_F(Bridge, ProvisioningSubscriptionRecord)
{
  ASSERT_TRUE(g2fsm_provisioning_subscribe_req("provisioning@example.com", "alice", "example.com",
                                               "192.0.2.10", 7, 1, "ua-profile;profile-type=user",
                                               0));
  rig.drain();
  auto recs = rig.sent(FSMSPEC_SipStack, SIP_Subscribe_Req);
  ASSERT_EQ(recs.size(), 1u);
  const auto *q = recs[0].as<SipEvNotifySubscribeReq>();
  EXPECT_EQ(q->ids[2], 7);
  EXPECT_EQ(q->expires, 3600);
  EXPECT_EQ(text(q->event), "ua-profile;profile-type=user");
  EXPECT_EQ(text(q->addr.fromUri), "sip:alice@example.com");
  EXPECT_EQ(text(q->addr.requestUri), "sip:alice@example.com");
  EXPECT_EQ(text(q->addr.toUri), "sip:provisioning@example.com");
  EXPECT_EQ(text(q->addr.route), "192.0.2.10");
  subscribeCnf(rig, 7);
  EXPECT_EQ(rig.calls("subscribe_cnf"),
            std::vector<std::string>{
                "subscribe_cnf 1 7 sip:provisioning@example.com udp 0 192.0.2.1 192.0.2.2"});
  // An empty Event value sends nothing.
  ASSERT_TRUE(
      g2fsm_provisioning_subscribe_req("p@example.com", "alice", "example.com", "", 8, 0, "", 0));
  rig.drain();
  EXPECT_EQ(rig.sent(FSMSPEC_SipStack, SIP_Subscribe_Req).size(), 1u);
}

TEST_F(Bridge, FirstNotifyGuardPerSubscription)
{
  struct Case {
    const char *pEvent, *pState, *pBody; // nullptr: no NOTIFY
    bool bTimeout;
  } cases[] = {
      {nullptr, nullptr, nullptr, true},           {"ua-profile", "active", "<ProvData/>", false},
      {"ua-profile", "terminated", "", false},     {"ua-profile", "active", "", true},
      {"presence", "active", "<presence/>", true},
  };
  int32_t id = 20;
  for (const Case &c : cases) {
    rig.callbacks().clear();
    ASSERT_TRUE(g2fsm_provisioning_subscribe_req("provisioning@example.com", "alice", "example.com",
                                                 "", id, 0, "ua-profile", 0));
    rig.drain();
    subscribeCnf(rig, id);
    rig.advance(10000);
    if (c.pEvent)
      notify(rig, id, c.pEvent, c.pState, c.pBody);
    rig.advance(14000);
    EXPECT_TRUE(rig.calls("notify_timeout").empty()) << "early, case " << id;
    rig.advance(2000);
    EXPECT_EQ(rig.calls("notify_timeout").size(), c.bTimeout ? 1u : 0u) << "case " << id;
    // Once only, also when the subscription is confirmed again.
    subscribeCnf(rig, id);
    rig.advance(30000);
    EXPECT_EQ(rig.calls("notify_timeout").size(), c.bTimeout ? 1u : 0u) << "case " << id;
    id++;
  }
}

TEST_F(Bridge, PresenceRequests)
{
  struct Case {
    const char *pUri;
    int32_t expiry, anyway;
    uint32_t msgId; // 0: refused
  } cases[] = {
      {"bob@example.com", 3600, 0, SIP_Subscribe_Req},
      {"bob@example.com", 0, 1, SIP_Subscribe_Req},
      {"bob@example.com", 0, 0, SIP_Un_Subscribe_Req},
      {"SIP:", 3600, 0, 0},
      {"", 3600, 0, 0},
  };
  int32_t id = 30;
  for (const Case &c : cases) {
    rig.all().clear();
    rig.callbacks().clear();
    ASSERT_TRUE(
        g2fsm_subscribe_presence("presence", c.pUri, id, c.expiry, c.anyway, "example.com"));
    rig.drain();
    if (c.msgId) {
      auto recs = rig.sent(FSMSPEC_SipStack, c.msgId);
      ASSERT_EQ(recs.size(), 1u) << c.pUri << rig.names();
    } else {
      EXPECT_TRUE(rig.sent(FSMSPEC_SipStack, SIP_Subscribe_Req).empty());
      ASSERT_EQ(rig.calls("subscribe_rej").size(), 1u) << "'" << c.pUri << "'";
      EXPECT_EQ(
          rig.calls("subscribe_rej")[0].rfind("subscribe_rej 0 " + std::to_string(id) + " 400", 0),
          0u);
    }
    id++;
  }
  // A user name without domain is completed.
  rig.all().clear();
  ASSERT_TRUE(g2fsm_subscribe_presence("presence", "bob", 40, 3600, 0, "example.com"));
  rig.drain();
  auto recs = rig.sent(FSMSPEC_SipStack, SIP_Subscribe_Req);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(text(recs[0].as<SipEvNotifySubscribeReq>()->addr.toUri), "sip:bob@example.com");
  EXPECT_EQ(text(recs[0].as<SipEvNotifySubscribeReq>()->addr.fromUri), "sip:alice@example.com");
}

TEST_F(Bridge, MessagesAndPublication)
{
  ASSERT_TRUE(g2fsm_message_req("bob@example.com", "hello", "text/plain", 9));
  ASSERT_TRUE(g2fsm_publish_req("application/pidf+xml", "presence", "<presence/>", 10));
  rig.drain();
  auto m = rig.sent(FSMSPEC_SipStack, SIP_Message_Req);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].as<SipMessageReq>()->hdr.cookie, 9);
  EXPECT_EQ(text(m[0].as<SipMessageReq>()->toUri), "sip:bob@example.com");
  EXPECT_EQ(text(m[0].as<SipMessageReq>()->body.contentType), "text/plain");
  auto p = rig.sent(FSMSPEC_SipStack, SIP_Publish_Req);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].as<SipEvNotifyPublishReq>()->expires, 1800);
  EXPECT_EQ(p[0].as<SipEvNotifyPublishReq>()->ids[2], 10);
  auto res = zeroed<SipMessageRes>();
  res.requestId = 9;
  res.status = 404;
  strcpy(res.reason, "Not Found");
  rig.post(FSMSPEC_SipStack, SIP_Message_Rej, res);
  EXPECT_EQ(rig.calls("message_rej"), std::vector<std::string>{"message_rej 9 404: Not Found"});
}

TEST_F(Bridge, ShortRecordsFromNeighboursAreDropped)
{
  uint8_t few[4] = {1, 2, 3, 4};
  for (uint32_t id : {uint32_t(SIP_Invite_Ind), uint32_t(SIP_Invite_Cnf), uint32_t(SIP_Event_Ind),
                      uint32_t(SIP_Subscribe_Cnf), uint32_t(SIP_Reg_Status_Ind),
                      uint32_t(SIP_Refer_Ind), uint32_t(SIP_Bye_Ind)})
    rig.post(FSMSPEC_SipStack, id, few, sizeof few);
  rig.post(FSMSPEC_SipStack, SIP_Bye_Ind);
  EXPECT_TRUE(rig.callbacks().empty()) << rig.names();
}

} // namespace
