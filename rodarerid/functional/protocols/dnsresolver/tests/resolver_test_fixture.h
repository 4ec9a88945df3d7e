// The resolver over the DNS client, the socket handler and the test client (SipTest) in the
// bridge's place, with the machine's resolver configuration in a temporary file.
#ifndef DNSRESOLVER_TESTS_RESOLVER_TEST_FIXTURE_H
#define DNSRESOLVER_TESTS_RESOLVER_TEST_FIXTURE_H

#include <fstream>
#include <string>
#include <vector>

#include "dns_test_fixture.h"
#include "dnsresolverpriv.h"
#include "kez_child_process.h"

// Sets up the resolver process for tests and drives it purely by messages. Configuring writes a
// resolv.conf into the temporary directory, sends its path and port, and waits for the
// confirmation or rejection. Look-ups are only sent; their results are collected from the shared
// record list recs, which the waiting helpers poll and which keeps growing during a test. Answers
// are turned into short strings so that tests can compare them directly.
class ResolverTest : public DnsTest
{
protected:
  void addSpecies(std::vector<FsmCfgEntry> &cfg) override
  {
    // Static because the configuration entry holds a pointer to it after this method returns.
    static const int32_t node0[] = {0};
    cfg.push_back(
        {FSMSPEC_dnsresolver, &dnsresolver_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}});
  }

  // Writes resolv.conf naming the servers and configures the resolver with it.
  uint32_t configureResolver(const std::vector<std::string> &servers, int port,
                             const std::string &extra = "")
  {
    std::ofstream f(dir / "resolv.conf");
    for (const auto &s : servers)
      f << "nameserver " << s << "\n";
    f << extra;
    // Closing flushes the text, so the whole file is there before the resolver is told to read it.
    f.close();
    // Only records from here on count; otherwise the reply to an earlier configuration would be
    // taken for this one.
    size_t before = recs.size();
    std::string path = dir / "resolv.conf";
    inJob([&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsResolverConfig));
      auto *c = static_cast<DnsResolverConfig *>(MsgBuf_getData(pBuf));
      memset(c, 0, sizeof *c);
      g_strlcpy(c->resolvConfPath, path.c_str(), sizeof c->resolvConfPath);
      c->dnsPort = port;
      fsm_sendMsg(ctx, DNSRESOLVER_Config_Req, FSMSPEC_dnsresolver, 0, pBuf);
    });
    // Stays 0 when neither reply arrives, which matches no message id the tests expect.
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
    return got;
  }

  void resolve(const std::string &name, int32_t type, bool turn = false)
  {
    inJob([&](FsmContext *ctx) {
      // TURN requests use this larger record too: the name comes first in both layouts, and the
      // type follows it.
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsResolverReq));
      auto *r = static_cast<DnsResolverReq *>(MsgBuf_getData(pBuf));
      memset(r, 0, sizeof *r);
      g_strlcpy(r->name, name.c_str(), sizeof r->name);
      r->type = type;
      fsm_sendMsg(ctx, turn ? DNSRESOLVER_Turn_HostByName_Reg : DNSRESOLVER_HostByName_Reg,
                  FSMSPEC_dnsresolver, 0, pBuf);
    });
  }

  // Resolver answers in arrival order.
  std::vector<const SockRec *> resolverAnswers()
  {
    std::vector<const SockRec *> out;
    for (const SockRec &r : recs)
      if (r.msgId == DNSRESOLVER_HostByName_Cnf || r.msgId == DNSRESOLVER_HostByName_Rej ||
          r.msgId == DNSRESOLVER_Turn_HostByName_Cnf || r.msgId == DNSRESOLVER_Turn_HostByName_Rej)
        out.push_back(&r);
    return out;
  }
  bool waitAnswers(size_t n, int timeoutMs = 3000)
  {
    // n counts every answer since the test began, not just new ones.
    return run([&] { return resolverAnswers().size() >= n; }, timeoutMs);
  }
  static std::string text(const SockRec *r)
  {
    if (r->msgId == DNSRESOLVER_HostByName_Rej)
      return "rej";
    if (r->msgId == DNSRESOLVER_Turn_HostByName_Rej)
      return "turn rej";
    const auto *a = r->as<DnsResolverAnswer>();
    std::string s = r->msgId == DNSRESOLVER_Turn_HostByName_Cnf ? "turn " : "";
    for (int i = 0; i < a->count; i++) {
      char t[NETADDR_STRLEN];
      NetAddr_toString(&a->addrs[i], t, sizeof t, NetAddr_getIpPort(&a->addrs[i]) >= 0);
      s += std::string(t) + " ";
    }
    return s;
  }

  kez_test::TempDir dir;
};

#endif
