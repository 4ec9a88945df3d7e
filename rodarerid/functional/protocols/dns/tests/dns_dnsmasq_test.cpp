// The DNS client against dnsmasq on a random loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns_test_fixture.h"
#include "dnsmasq_peer.h"

namespace
{

// Gives each test its own dnsmasq process with a fixed set of records; if it fails to start, its
// log is printed with the failure.
class DnsmasqTest : public DnsTest
{
protected:
  void SetUp() override
  {
    DnsTest::SetUp();
    ASSERT_TRUE(dnsmasq.start(dir, {"--srv-host=_sip._tcp.zuna.test,five.zuna.test,5063,5,0",
                                    "--srv-host=_sip._tcp.zuna.test,zero.zuna.test,5061,10,0",
                                    "--srv-host=_sip._tcp.zuna.test,hundred.zuna.test,5062,10,100",
                                    "--host-record=five.zuna.test,10.0.0.5",
                                    "--host-record=zero.zuna.test,10.0.0.10",
                                    "--host-record=hundred.zuna.test,10.0.0.100",
                                    "--host-record=v6.zuna.test,2001:db8::6",
                                    "--host-record=both.zuna.test,10.0.0.7,2001:db8::7"}))
        << dnsmasq.log();
  }
  kez_test::TempDir dir;
  dnstest::Dnsmasq dnsmasq;
};

// Priority 5 comes first although its weight is 0. Within priority 10 the record of weight 100
// precedes the one of weight 0, which is taken only when no positive weight is left, so the order
// is fixed despite the random choice.
TEST_F(DnsmasqTest, SrvTargetsComeByPriorityThenWeightWithTheirPorts)
{
  ASSERT_TRUE(configure({dnsmasq.addr()}));
  lookup("_sip._tcp.zuna.test", DNS_QTYPE_SRV, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf) << dnsmasq.log();
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "10.0.0.5:5063 10.0.0.100:5062 10.0.0.10:5061 ");
}

TEST_F(DnsmasqTest, NameErrorIsAnsweredFromTheCacheOnceTheServerIsGone)
{
  ASSERT_TRUE(configure({dnsmasq.addr()}));
  lookup("missing.zuna.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Rej);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NAME);
  // From here on only the cache can give a name error. The manual clock is not moved, so the
  // negative entry cannot expire.
  dnsmasq.stop();
  lookup("missing.zuna.test", DNS_QTYPE_A, 2);
  a = waitAnswer(2, 1000); // no time-out: the cache answers
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NAME);
}

TEST_F(DnsmasqTest, SilentFirstServerDoesNotHoldTheAnswer)
{
  dnstest::Server silent;
  watch(silent);
  ASSERT_TRUE(configure({silent.addr(), dnsmasq.addr()}));
  lookup("five.zuna.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "10.0.0.5 ");
  // Each step equals the retransmission time of 300 ticks: the first lets the silent server's
  // client ask again, the second lets it give up. Its late rejection must not reach the requester,
  // who was answered already.
  advance(3000);
  advance(3000);
  EXPECT_EQ(answers(1).size(), 1u);
  // One query for each of the DNS_MAX_ATTEMPTS attempts.
  EXPECT_EQ(silent.queries.size(), 2u);
}

// The second part configures the service again for both families and expects the IPv4 address
// ahead of the IPv6 one.
TEST_F(DnsmasqTest, AaaaAndBothFamilies)
{
  ASSERT_TRUE(configure({dnsmasq.addr()}, "", DNS_PROTO_IPV6));
  lookup("v6.zuna.test", DNS_QTYPE_AAAA, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "2001:db8::6 ");

  ASSERT_TRUE(configure({dnsmasq.addr()}, "", DNS_PROTO_BOTH));
  lookup("both.zuna.test", DNS_QTYPE_ADDR, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "10.0.0.7 2001:db8::7 ");
}

} // namespace
