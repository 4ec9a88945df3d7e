// The DNS service and its clients beside the socket handler and the test client (SipTest)
// as requester, on the manual FSM clock, with in-test DNS servers polled while the runtime
// runs.
#ifndef DNS_TESTS_DNS_TEST_FIXTURE_H
#define DNS_TESTS_DNS_TEST_FIXTURE_H

#include <cstring>
#include <vector>

#include "dns.h"
#include "dns_test_server.h"
#include "dnspriv.h"
#include "netmsgs.h"
#include "sock_test_client.h"

// Tests configure the service, send look-ups as the SipTest species and read the answers from
// recs. Time-outs happen only when advance moves the clock.
class DnsTest : public SockTest
{
protected:
  const FsmCfgEntry *config() override
  {
    static const int32_t node0[] = {0};
    // Static, because the caller gets a pointer into the vector that must outlive this call. It is
    // filled anew every time, so species added by one test class do not stay for the next.
    static std::vector<FsmCfgEntry> cfg;
    cfg = {
        {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_DNS, &DNS_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_DNSC, &DNSC_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, DNS_NUM_CLIENTS}},
    };
    // Added species must come before the FSM_SPEC_NONE entry, which closes the table.
    addSpecies(cfg);
    cfg.push_back({FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}});
    return cfg.data();
  }
  virtual void addSpecies(std::vector<FsmCfgEntry> &) {}

  void SetUp() override
  {
    // The manual clock is switched on before the runtime starts and off only after it has stopped,
    // so the runtime never sees the clock change.
    fsm_useManualClock(true);
    SockTest::SetUp();
  }
  void TearDown() override
  {
    SockTest::TearDown();
    fsm_useManualClock(false);
  }

  // Iterates the runtime and the test servers until pred holds (real time bound).
  bool run(const std::function<bool()> &pred, int timeoutMs = 3000)
  {
    // The servers are polled before the condition is tested, so it sees the queries that have just
    // arrived.
    return pump(
        [&] {
          for (auto *s : servers_)
            s->poll();
          return pred();
        },
        timeoutMs);
  }
  void settle(int ms = 50)
  {
    // The condition never holds, so this runs for the full time given.
    run([] { return false; }, ms);
  }
  // Moves the FSM clock on, with the servers answering in between.
  void advance(uint32_t ms)
  {
    // Work already queued is finished at the old time first; otherwise the jump could overtake a
    // message on its way. The second wait lets the effects of expired timers play out.
    settle(20);
    fsm_advanceClock(ms);
    settle(50);
  }
  // Only the pointer is kept, so the server must live as long as the test still runs the runtime.
  void watch(dnstest::Server &s) { servers_.push_back(&s); }

  // Configures the DNS service; true when it confirmed.
  bool configure(std::vector<NetAddr> servers, const char *domain = "",
                 int protocol = DNS_PROTO_IPV4)
  {
    // Only records after this position count, so the answer to an earlier configuration is not
    // taken for this one.
    size_t before = recs.size();
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsConfig));
      auto *c = static_cast<DnsConfig *>(MsgBuf_getData(pBuf));
      memset(c, 0, sizeof *c);
      g_strlcpy(c->searchDomain, domain, sizeof c->searchDomain);
      // The true number is sent even above DNS_MAX_SERVERS, while the loop copies only what fits;
      // a test can thus provoke the rejection for too many servers.
      c->serverCount = static_cast<int32_t>(servers.size());
      for (size_t i = 0; i < servers.size() && i < DNS_MAX_SERVERS; i++)
        c->servers[i] = servers[i];
      c->protocol = protocol;
      fsm_sendMsg(ctx, DNS_Config_Req, FSMSPEC_DNS, 0, pBuf);
    });
    uint32_t got = 0;
    run([&] {
      for (size_t i = before; i < recs.size(); i++)
        if (recs[i].msgId == DNS_Config_Cnf || recs[i].msgId == DNS_Config_Rej) {
          got = recs[i].msgId;
          return true;
        }
      return false;
    });
    settle(20);
    // False for a rejection and equally when no answer came in time.
    return got == DNS_Config_Cnf;
  }

  // Only sends the request; waitAnswer or answers picks up the result by the same query id.
  void lookup(const char *name, uint16_t type, int32_t queryId)
  {
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameReq));
      auto *r = static_cast<DnsHostByNameReq *>(MsgBuf_getData(pBuf));
      memset(r, 0, sizeof *r);
      r->requester = FsmAddr{FSMSPEC_SipTest, 0};
      r->queryId = queryId;
      g_strlcpy(r->name, name, sizeof r->name);
      r->queryType = type;
      fsm_sendMsg(ctx, DNS_HostByName_Req, FSMSPEC_DNS, 0, pBuf);
    });
  }

  // Answers (Cnf or Rej) recorded for that query id.
  std::vector<const SockRec *> answers(int32_t queryId)
  {
    // The pointers lead into recs, in order of arrival. More than one for an id means the service
    // answered a look-up twice.
    std::vector<const SockRec *> out;
    for (const SockRec &r : recs) {
      if (r.msgId == DNS_HostByName_Cnf && r.as<DnsHostByNameCnf>()->queryId == queryId)
        out.push_back(&r);
      if (r.msgId == DNS_HostByName_Rej && r.as<DnsHostByNameRej>()->queryId == queryId)
        out.push_back(&r);
    }
    return out;
  }
  const SockRec *waitAnswer(int32_t queryId, int timeoutMs = 3000)
  {
    run([&] { return !answers(queryId).empty(); }, timeoutMs);
    auto a = answers(queryId);
    return a.empty() ? nullptr : a.front();
  }
  static std::string addrs(const DnsHostByNameCnf *c)
  {
    std::string s;
    for (int i = 0; i < c->hits; i++) {
      char t[NETADDR_STRLEN];
      NetAddr_toString(&c->addrs[i], t, sizeof t, NetAddr_getIpPort(&c->addrs[i]) >= 0);
      s += std::string(t) + " ";
    }
    return s;
  }

  std::vector<dnstest::Server *> servers_;
};

#endif
