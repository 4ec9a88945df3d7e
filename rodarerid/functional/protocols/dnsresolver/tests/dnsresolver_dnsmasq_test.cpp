// The resolver's TLS SRV, TCP SRV and A steps against dnsmasq.
#include <gtest/gtest.h>

#include "dnsmasq_peer.h"
#include "resolver_test_fixture.h"

namespace
{

// Runs the resolver against a real dnsmasq whose records make different look-up steps succeed.
// Set-up starts the server first, because its port must be known before the resolver is configured
// with it.
class ResolverDnsmasqTest : public ResolverTest
{
protected:
  void SetUp() override
  {
    ResolverTest::SetUp();
    ASSERT_TRUE(dnsmasq.start(
        dir, {"--srv-host=_sips._tcp.tls.zuna.test,t2.zuna.test,5061,1,0",
              "--srv-host=_sip._tcp.tcponly.zuna.test,t1.zuna.test,5060,1,0",
              "--srv-host=_turn._udp.zuna.test,turn1.zuna.test,3478,1,0",
              "--host-record=t1.zuna.test,10.0.0.21", "--host-record=plain.zuna.test,10.0.0.22",
              "--host-record=t2.zuna.test,10.0.0.23", "--host-record=turn1.zuna.test,10.0.0.24"}))
        << dnsmasq.log();
    NetAddr server = dnsmasq.addr();
    ASSERT_EQ(configureResolver({"127.0.0.1"}, NetAddr_getIpPort(&server)), DNS_Config_Cnf);
  }
  dnstest::Dnsmasq dnsmasq;
};

// tcponly.zuna.test has only a _sip._tcp record: type AUTO gets past the missing TLS record and
// finds port 5060, while type TLS never asks for it and is refused, since the name has no address
// of its own either.
TEST_F(ResolverDnsmasqTest, AutoTakesTheFirstStepThatAnswers)
{
  struct {
    const char *name;
    int32_t type;
    bool turn;
    const char *answer;
  } const cases[] = {
      {"tls.zuna.test", DNSRESOLVER_TYPE_AUTO, false, "10.0.0.23:5061 "},
      {"tcponly.zuna.test", DNSRESOLVER_TYPE_AUTO, false, "10.0.0.21:5060 "},
      {"plain.zuna.test", DNSRESOLVER_TYPE_AUTO, false, "10.0.0.22 "},
      {"tcponly.zuna.test", DNSRESOLVER_TYPE_TLS, false, "rej"},
      {"zuna.test", 0, true, "turn 10.0.0.24:3478 "},
      {"nothing.zuna.test", DNSRESOLVER_TYPE_AUTO, false, "rej"},
  };
  size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    resolve(c.name, c.type, c.turn);
    // Answers pile up over the cases, so the count to wait for grows by one each time.
    ASSERT_TRUE(waitAnswers(++n)) << dnsmasq.log();
    EXPECT_EQ(text(resolverAnswers().back()), c.answer);
  }
}

} // namespace
