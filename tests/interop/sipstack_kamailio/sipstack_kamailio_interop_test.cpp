// Registration, publication and subscription of our stack against kamailio: REGISTER
// challenged and accepted, refreshed at three quarters of Expires on the advanced clock and
// removed; PUBLISH with SIP-ETag, its refresh with SIP-If-Match and the 412 of a lost tag;
// SUBSCRIBE to presence and the NOTIFY with the PIDF document delivered upward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kamailio.h"
#include "sipevnotify.h"
#include "sipreg.h"
#include "siptrnsp.h"
#include "sipua.h"
#include "sipua_harness.h"

extern const SpecOps SipTrans_specOps, SipTrnsp_specOps, SockHandler_specOps;

namespace
{

int freeTcpPort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

const char *kPidf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                    "entity=\"sip:alice@127.0.0.1\"><tuple id=\"t1\"><status><basic>open"
                    "</basic></status></tuple></presence>";

class KamailioStack : public SipUaHarness
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
    ASSERT_TRUE(kam_.start(options())) << kam_.error();
    ourPort_ = freeTcpPort();
    SipUaHarness::SetUp();
    configure();
  }
  virtual KamailioOptions options() const
  {
    KamailioOptions o;
    o.fragments = {"registrar"};
    return o;
  }
  void TearDown() override
  {
    if (HasFailure())
      fprintf(stderr, "%s\n", kam_.log().c_str());
    if (context_)
      SipUaHarness::TearDown();
  }
  void addSpecies(std::vector<FsmCfgEntry> &cfg) override
  {
    auto range = [](int32_t n) { return FsmSpecParams{-1, nullptr, nullptr, 0, 0, n}; };
    cfg.push_back({FSMSPEC_SipTrans, &SipTrans_specOps, FSM_PROC_MAIN, range(25)});
    cfg.push_back({FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, range(1)});
    cfg.push_back({FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, range(1)});
  }
  SIPIntConfig baseConfig() override
  {
    SIPIntConfig c = SipUaHarness::baseConfig();
    c.sockHandlerAddr = FsmAddr{FSMSPEC_SockHandler, 0};
    c.dnsAddr = FsmAddr{FSM_SPEC_NONE, -1};
    NetAddr_initFromString(&c.profile.ifAddrV4, "127.0.0.1", -1, NET_PROTO_NONE);
    c.profile.sipPort = ourPort_;
    c.profile.tlsPort = 0;
    c.profile.defaultTransport = SIP_DEFAULT_TRNSP_TCP;
    snprintf(c.profile.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN, "127.0.0.1:%d", kam_.tcpPort());
    c.connectTimeout = 5;
    c.bConnectTimeout = 1;
    return c;
  }
  std::vector<int32_t> regStatuses()
  {
    std::vector<int32_t> v;
    for (const UaRec *r : at(FSMSPEC_SipStack, SIP_Reg_Status_Ind))
      v.push_back(r->as<SipRegStatusInd>()->status);
    return v;
  }
  size_t count(uint32_t msgId) { return at(FSMSPEC_SipStack, msgId).size(); }
  bool waitFor(uint32_t msgId, size_t n)
  {
    return pump([&] { return count(msgId) >= n; }, 10000);
  }
  SipRegPriv *reg() { return static_cast<SipRegPriv *>(instData(FSMSPEC_SipReg, 0)); }
  SipEvNotifyPriv *ev() { return static_cast<SipEvNotifyPriv *>(instData(FSMSPEC_SipEvNotify, 0)); }

  void registerAlice()
  {
    SipRegisterReq r;
    memset(&r, 0, sizeof r);
    snprintf(r.aor, sizeof r.aor, "sip:alice@127.0.0.1");
    send(FSMSPEC_SipStack, SIP_Register_Req, FSMSPEC_SipUa, 0, &r, sizeof r);
    advance(300);
  }

  void publish(int32_t expires)
  {
    auto r = std::make_unique<SipEvNotifyPublishReq>();
    memset(static_cast<void *>(r.get()), 0, sizeof *r);
    r->ids[2] = 9;
    snprintf(r->event, sizeof r->event, "presence");
    SIPUTILS_setBody(&r->body, kPidf, uint32_t(strlen(kPidf)), "application/pidf+xml", "");
    snprintf(r->addr.toUri, sizeof r->addr.toUri, "sip:alice@127.0.0.1");
    snprintf(r->addr.fromUri, sizeof r->addr.fromUri, "sip:alice@127.0.0.1");
    r->expires = expires;
    send(FSMSPEC_SipStack, SipEvNotify_Publish_Req, FSMSPEC_SipEvNotify, 0, r.get(), sizeof *r);
  }

  Kamailio kam_;
  int ourPort_ = 0;
};

TEST_F(KamailioStack, RegisterChallengedRefreshedAndRemoved)
{
  registerAlice();
  ASSERT_TRUE(pump(
      [&] {
        auto s = regStatuses();
        return !s.empty() && s.back() == SIP_REG_STATUS_REGISTERED;
      },
      10000))
      << "statuses " << regStatuses().size();
  EXPECT_EQ(reg()->pEntries[0].refresh, 2700);
  // kamailio asks for Digest credentials first: the accepted REGISTER answered that.
  EXPECT_EQ(reg()->lctx.mode, SIPAUTH_MODE_DIGEST);

  // Refresh at three quarters of the 3600 s: nothing before, a new 200 after.
  size_t before = count(SIP_Reg_Status_Ind);
  advance(2680 * 1000, 10000);
  EXPECT_EQ(reg()->pEntries[0].status, SIP_REG_STATUS_REGISTERED);
  advance(20 * 1000, 10000);
  EXPECT_TRUE(pump(
      [&] {
        return reg()->pEntries[0].status == SIP_REG_STATUS_REGISTERED &&
               reg()->pEntries[0].refresh > 2000;
      },
      10000));
  EXPECT_EQ(count(SIP_Reg_Status_Ind), before + 1);

  send(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Req, FSMSPEC_SipUa, 0, nullptr, 0);
  ASSERT_TRUE(waitFor(SIP_UnRegister_And_UnSubscribe_Cnf, 1));
  EXPECT_EQ(regStatuses().back(), SIP_REG_STATUS_INACTIVE);
  advance(5000);
  EXPECT_EQ(count(SIP_UnRegister_And_UnSubscribe_Cnf), 1u);
}

// kamailio as presence server (no authentication).
class KamailioPresence : public KamailioStack
{
protected:
  KamailioOptions options() const override
  {
    KamailioOptions o;
    o.fragments = {"presence"};
    o.tables = {"presentity", "active_watchers", "watchers", "xcap"};
    return o;
  }
};

TEST_F(KamailioPresence, PublishWithEntityTagAndSubscribeGetsPidf)
{
  publish(120);
  ASSERT_TRUE(waitFor(SipEvNotify_Publish_Cnf, 1));
  ASSERT_TRUE(ev()->pPubs[0].bHasEtag);
  std::string etag = ev()->pPubs[0].etag;

  // The refresh carries SIP-If-Match and is accepted.
  advance(90 * 1000, 10000);
  ASSERT_TRUE(waitFor(SipEvNotify_Publish_Cnf, 2));
  EXPECT_EQ(count(SipEvNotify_Publish_Rej), 0u);

  auto r = std::make_unique<SipEvNotifySubscribeReq>();
  memset(static_cast<void *>(r.get()), 0, sizeof *r);
  r->ids[0] = 3;
  snprintf(r->event, sizeof r->event, "presence");
  r->expires = 600;
  snprintf(r->addr.toUri, sizeof r->addr.toUri, "sip:alice@127.0.0.1");
  snprintf(r->addr.fromUri, sizeof r->addr.fromUri, "sip:bob@127.0.0.1");
  send(FSMSPEC_SipStack, SipEvNotify_Subscribe_Req, FSMSPEC_SipEvNotify, 0, r.get(), sizeof *r);
  ASSERT_TRUE(waitFor(SipEvNotify_Subscribe_Cnf, 1));
  ASSERT_TRUE(waitFor(SipEvNotify_Event_Ind, 1));
  const auto *e = at(FSMSPEC_SipStack, SipEvNotify_Event_Ind)[0]->as<SipEvNotifyEventInd>();
  std::string body(SipBody_text(&e->body), e->body.length);
  EXPECT_NE(body.find("<basic>open</basic>"), std::string::npos) << body;
  EXPECT_EQ(e->ids[0], 3);

  // A lost entity tag: the server answers 412, reported upward; the tag is dropped.
  snprintf(ev()->pPubs[0].etag, sizeof ev()->pPubs[0].etag, "bogus%s", etag.c_str());
  advance(100 * 1000, 10000);
  ASSERT_TRUE(waitFor(SipEvNotify_Publish_Rej, 1));
  EXPECT_EQ(at(FSMSPEC_SipStack, SipEvNotify_Publish_Rej)[0]->as<SipEvNotifyPublishRej>()->status,
            412);
  EXPECT_FALSE(ev()->pPubs[0].bHasEtag);
}

} // namespace

namespace
{

// kamailio as registrar and record-routing proxy: a MESSAGE to a registered user is relayed.
class KamailioProxy : public KamailioStack
{
protected:
  KamailioOptions options() const override
  {
    KamailioOptions o;
    o.fragments = {"registrar", "proxy"};
    return o;
  }
};

TEST_F(KamailioProxy, MessageRelayedToTheRegisteredUser)
{
  registerAlice();
  ASSERT_TRUE(pump(
      [&] {
        auto s = regStatuses();
        return !s.empty() && s.back() == SIP_REG_STATUS_REGISTERED;
      },
      10000));
  // Relayed to alice's contact, which is this stack: it takes the message (SIP_Message_Ind to
  // its user) and its 200 comes back through the proxy to the sender, matched by the request id.
  auto q = std::make_unique<SipMessageReq>();
  memset(static_cast<void *>(q.get()), 0, sizeof *q);
  q->hdr.cookie = 41;
  snprintf(q->fromUri, sizeof q->fromUri, "sip:alice@127.0.0.1");
  snprintf(q->toUri, sizeof q->toUri, "sip:alice@127.0.0.1");
  SIPUTILS_setBody(&q->body, "hello", 5, "text/plain", "");
  send(FSMSPEC_SipStack, SIP_Message_Req, FSMSPEC_SipUa, 0, q.get(), sizeof *q);
  ASSERT_TRUE(waitFor(SIP_Message_Cnf, 1));
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_Message_Cnf)[0]->as<SipMessageRes>()->requestId, 41);
  ASSERT_TRUE(waitFor(SIP_Message_Ind, 1));
  const auto *in = at(FSMSPEC_SipStack, SIP_Message_Ind)[0]->as<SipMessageReq>();
  EXPECT_STREQ(in->fromUri, "sip:alice@127.0.0.1");
  EXPECT_EQ(std::string(SipBody_text(&in->body), in->body.length), "hello");
  EXPECT_STREQ(in->body.contentType, "text/plain");
  // A user that is not registered: the proxy's 404.
  snprintf(q->toUri, sizeof q->toUri, "sip:nobody@127.0.0.1");
  q->hdr.cookie = 42;
  send(FSMSPEC_SipStack, SIP_Message_Req, FSMSPEC_SipUa, 0, q.get(), sizeof *q);
  ASSERT_TRUE(waitFor(SIP_Message_Rej, 1));
  const auto *r = at(FSMSPEC_SipStack, SIP_Message_Rej)[0]->as<SipMessageRes>();
  EXPECT_EQ(r->requestId, 42);
  EXPECT_EQ(r->status, 404);
}

} // namespace

namespace
{

// The proxy asks for credentials (407) before it relays a MESSAGE.
class KamailioProxyAuth : public KamailioStack
{
protected:
  KamailioOptions options() const override
  {
    KamailioOptions o;
    o.fragments = {"registrar", "proxyauth_message", "proxy"};
    return o;
  }
};

TEST_F(KamailioProxyAuth, ChallengedMessageResentWithProxyAuthorization)
{
  registerAlice();
  ASSERT_TRUE(pump(
      [&] {
        auto s = regStatuses();
        return !s.empty() && s.back() == SIP_REG_STATUS_REGISTERED;
      },
      10000));
  auto q = std::make_unique<SipMessageReq>();
  memset(static_cast<void *>(q.get()), 0, sizeof *q);
  q->hdr.cookie = 7;
  snprintf(q->fromUri, sizeof q->fromUri, "sip:alice@127.0.0.1");
  snprintf(q->toUri, sizeof q->toUri, "sip:alice@127.0.0.1");
  SIPUTILS_setBody(&q->body, "hi", 2, "text/plain", "");
  send(FSMSPEC_SipStack, SIP_Message_Req, FSMSPEC_SipUa, 0, q.get(), sizeof *q);
  // Past the 407: relayed to alice (this stack), which takes it; its 200 comes back.
  ASSERT_TRUE(waitFor(SIP_Message_Cnf, 1));
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_Message_Cnf)[0]->as<SipMessageRes>()->requestId, 7);
  SipUaPriv *ua = static_cast<SipUaPriv *>(instData(FSMSPEC_SipUa, 0));
  EXPECT_EQ(ua->bProxyChallenge, 1);
  // Later requests carry the credentials from the start.
  q->hdr.cookie = 8;
  send(FSMSPEC_SipStack, SIP_Message_Req, FSMSPEC_SipUa, 0, q.get(), sizeof *q);
  ASSERT_TRUE(waitFor(SIP_Message_Cnf, 2));
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_Message_Cnf)[1]->as<SipMessageRes>()->requestId, 8);
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_Message_Ind).size(), 2u);
}

} // namespace

namespace
{

// The REGISTERs kamailio received, as its log shows them: CSeq number and Contact values.
std::vector<std::pair<int, std::string>> registersLogged(const Kamailio &kam)
{
  std::vector<std::pair<int, std::string>> v;
  const std::string log = kam.log();
  const std::string key = "register-log ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    size_t start = at + key.size();
    std::string line = log.substr(start, log.find('\n', start) - start);
    size_t sp = line.find(' ');
    v.emplace_back(atoi(line.c_str()), sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return v;
}

class KamailioRegFlow : public KamailioStack
{
protected:
  KamailioOptions options() const override
  {
    KamailioOptions o;
    o.fragments = {"register_log", "registrar"};
    return o;
  }
  // As the program signs in at its servers: the Contact names the connection's own port.
  SIPIntConfig baseConfig() override
  {
    SIPIntConfig c = KamailioStack::baseConfig();
    c.serverProps.flags[LOCALPORT_IN_CONTACT] = 1;
    return c;
  }
  // Moves the clock on until the registration has been confirmed that often.
  bool registered(size_t atLeast)
  {
    auto done = [&] {
      auto s = regStatuses();
      size_t n = 0;
      for (int32_t v : s)
        n += v == SIP_REG_STATUS_REGISTERED;
      return n >= atLeast && s.back() == SIP_REG_STATUS_REGISTERED;
    };
    for (int i = 0; i < 40 && !done(); i++) {
      pump(done, 250);
      advance(500);
    }
    return done();
  }
  // Frees the registration's connection, as the keep-alive does when the flow died.
  void dropFlow()
  {
    auto *t = static_cast<SipTrnspPriv *>(instData(FSMSPEC_SipTrnsp, 0));
    int index = -1;
    for (int i = 0; i < SIPTRNSP_CLIENT_ENTRIES; i++)
      if (t->SockMap.aEntries[i].bRegFlow)
        index = i;
    ASSERT_GE(index, 0);
    std::string args = "FreeSockMapEntry";
    args += '\0';
    args += std::to_string(index);
    args += '\0';
    std::vector<char> buf(sizeof(int32_t) + args.size());
    int32_t argc = 2;
    memcpy(buf.data(), &argc, sizeof argc);
    memcpy(buf.data() + sizeof argc, args.data(), args.size());
    send(FSMSPEC_SipStack, 0x80001, FSMSPEC_SipTrnsp, 0, buf.data(), uint32_t(buf.size()));
  }
};

// After the registration's connection was lost, the REGISTER over the new one removes the
// binding left behind; the refresh after it carries the new binding only.
TEST_F(KamailioRegFlow, RefreshAfterReconnectionCarriesItsOwnContactOnly)
{
  registerAlice();
  ASSERT_TRUE(registered(1)) << kam_.log();
  dropFlow();
  ASSERT_TRUE(registered(2)) << kam_.log();
  const size_t before = registersLogged(kam_).size();
  advance(2700 * 1000, 10000);
  ASSERT_TRUE(registered(3)) << kam_.log();
  pump([&] { return registersLogged(kam_).size() > before; }, 5000);
  auto regs = registersLogged(kam_);
  ASSERT_GT(regs.size(), before) << kam_.log();
  ASSERT_FALSE(regs.empty()) << kam_.log();
  std::string all;
  for (auto &r : regs)
    all += std::to_string(r.first) + " " + r.second + "\n";
  // The REGISTER over the new connection removed the binding left behind.
  EXPECT_TRUE(std::any_of(regs.begin(), regs.end(), [](const auto &r) {
    return r.second.find("expires=0") != r.second.npos;
  })) << all;
  const std::string last = regs.back().second;
  EXPECT_EQ(last.find(','), std::string::npos) << all;
  EXPECT_EQ(last.find("expires=0"), std::string::npos) << all;
}

} // namespace
