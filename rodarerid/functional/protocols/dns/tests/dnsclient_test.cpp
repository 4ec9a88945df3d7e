// The DNS service and clients against in-test servers, on the manual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns_test_fixture.h"

namespace
{

using dnstest::Query;
using dnstest::RR;

// Gives the sole element, or null for none and for several, so one null check also catches a
// duplicate answer.
const SockRec *only(const std::vector<const SockRec *> &v)
{
  return v.size() == 1 ? v.front() : nullptr;
}

// Gives each test one server of its own. A test that creates a second one must pass it to watch()
// itself, as SetUp() does for this one.
class DnsClientTest : public DnsTest
{
protected:
  void SetUp() override
  {
    DnsTest::SetUp();
    watch(server);
  }
  dnstest::Server server;
};

// Checks the sorted result, the number of queries behind it and the lifetime of the cached entry.
// The records arrive in the reverse of the expected order, so an unsorted result would fail.
TEST_F(DnsClientTest, SrvAnswerComesInPriorityAndWeightOrderWithPortsAndIsCached)
{
  server.respond = [](const Query &q) -> std::optional<dnstest::Bytes> {
    if (q.type == DNS_RR_SRV)
      return dnstest::response(
          q, 0,
          {{"", DNS_RR_SRV, 60, dnstest::srv(10, 0, 5061, "zero.example.test")},
           {"", DNS_RR_SRV, 60, dnstest::srv(10, 100, 5062, "hundred.example.test")},
           {"", DNS_RR_SRV, 60, dnstest::srv(5, 0, 5063, "five.example.test")}});
    // The address queries for the three targets are told apart by name, so the expected string
    // shows which target came first and whether it kept its own port.
    const char *ip = q.name == "zero.example.test"      ? "10.0.0.1"
                     : q.name == "hundred.example.test" ? "10.0.0.2"
                                                        : "10.0.0.3";
    return dnstest::response(q, 0, {{"", DNS_RR_A, 120, dnstest::a(ip)}});
  };
  ASSERT_TRUE(configure({server.addr()}));
  lookup("_sip._tcp.example.test", DNS_QTYPE_SRV, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "10.0.0.3:5063 10.0.0.2:5062 10.0.0.1:5061 ");
  // One SRV query plus one address query for each of the three targets. The second query being for
  // "five" shows that the targets are asked in sorted order.
  ASSERT_EQ(server.queries.size(), 4u);
  EXPECT_EQ(server.queries[0].type, DNS_RR_SRV);
  EXPECT_EQ(server.queries[1].name, "five.example.test");

  // Within the TTL (the SRV record's 60 s caps the addresses' 120 s): from the cache.
  advance(59000);
  lookup("_sip._tcp.example.test", DNS_QTYPE_SRV, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(server.queries.size(), 4u);

  // 59 s + 2 s = 61 s, past the 60 s of the SRV record, so the whole set of four queries is sent
  // again: 4 + 4 = 8.
  advance(2000);
  lookup("_sip._tcp.example.test", DNS_QTYPE_SRV, 3);
  ASSERT_NE(waitAnswer(3), nullptr);
  EXPECT_EQ(server.queries.size(), 8u);
}

// RCODE 3 must be remembered for 300 s. The look-up at 299 s is still answered without a query,
// and the one at 301 s reaches the server again.
TEST_F(DnsClientTest, NameErrorIsCachedForFiveMinutes)
{
  server.respond = [](const Query &q) { return dnstest::response(q, 3, {}); };
  ASSERT_TRUE(configure({server.addr()}));
  lookup("nowhere.example.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Rej);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NAME);

  advance(299000);
  lookup("nowhere.example.test", DNS_QTYPE_A, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NAME);
  EXPECT_EQ(server.queries.size(), 1u);

  advance(2000);
  lookup("nowhere.example.test", DNS_QTYPE_A, 3);
  ASSERT_NE(waitAnswer(3), nullptr);
  EXPECT_EQ(server.queries.size(), 2u);
}

// No responder is set, so the server records queries without answering. The look-up must send
// again after 3 s and give up after 3 s more, 6 s in all.
TEST_F(DnsClientTest, SilentServerGetsTwoDatagramsThreeSecondsApartAndIsNotCached)
{
  ASSERT_TRUE(configure({server.addr()}));
  lookup("host.example.test", DNS_QTYPE_A, 1);
  // The first datagram has to be out before the manual clock moves, as the 3 s are counted from
  // its sending.
  run([&] { return server.queries.size() == 1; });
  advance(2990);
  EXPECT_EQ(server.queries.size(), 1u);
  // 2990 + 10 = 3000 ms: the second datagram is due exactly now and was not there 10 ms earlier.
  advance(10);
  run([&] { return server.queries.size() == 2; });
  ASSERT_EQ(server.queries.size(), 2u);
  EXPECT_EQ(server.queries[0].id, server.queries[1].id); // the same query again
  advance(2990);
  EXPECT_TRUE(answers(1).empty());
  advance(10);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Rej);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NO_RESPONSE);

  // Skipped for that look-up only: the next one asks the server again and gets its answer.
  server.respond = [](const Query &q) {
    return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.9")}});
  };
  lookup("host.example.test", DNS_QTYPE_A, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "10.0.0.9 ");
  // The later success must not produce a second answer to the look-up that already failed.
  EXPECT_EQ(answers(1).size(), 1u);
}

TEST_F(DnsClientTest, ResponseWithAnotherIdIsInvalid)
{
  // The query is taken by value so that its id can be changed. Flipping the lowest bit makes the
  // id differ from the one sent, whatever that was.
  server.respond = [](Query q) {
    q.id ^= 1;
    return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.1")}});
  };
  ASSERT_TRUE(configure({server.addr()}));
  lookup("host.example.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Rej);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_INVALID_RESPONSE);
}

// Checks which names get the search domain appended, first by the name the server sees and then by
// the key under which the result is cached.
TEST_F(DnsClientTest, SearchDomainCompletesShortNamesInQueryAndCacheKey)
{
  server.respond = [](const Query &q) -> std::optional<dnstest::Bytes> {
    // A name error for SRV means no target addresses are looked up, so each case costs exactly one
    // query.
    if (q.type == DNS_RR_SRV)
      return dnstest::response(q, 3, {});
    return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.5")}});
  };
  ASSERT_TRUE(configure({server.addr()}, "corp.test"));
  struct {
    const char *name;
    uint16_t type;
    // The name expected in the query. A single label is completed, also behind "_sip._tcp."; a
    // name behind "_sips._tcp." and one that already has a dot go out unchanged.
    const char *asked;
  } const cases[] = {
      {"host", DNS_QTYPE_A, "host.corp.test"},
      {"_sip._tcp.host", DNS_QTYPE_SRV, "_sip._tcp.host.corp.test"},
      {"_sips._tcp.host", DNS_QTYPE_SRV, "_sips._tcp.host"},
      {"other.example", DNS_QTYPE_A, "other.example"},
  };
  int32_t id = 1;
  for (const auto &c : cases) {
    size_t before = server.queries.size();
    lookup(c.name, c.type, id);
    ASSERT_NE(waitAnswer(id), nullptr) << c.name;
    ASSERT_EQ(server.queries.size(), before + 1) << c.name;
    EXPECT_EQ(server.queries.back().name, c.asked);
    id++;
  }
  // "host" was stored as host.corp.test: the full name in any case hits the cache.
  size_t before = server.queries.size();
  lookup("HOST.Corp.Test", DNS_QTYPE_A, 99);
  const SockRec *a = waitAnswer(99);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(server.queries.size(), before);
}

// Covers the refusals that need no network: no configuration yet, a configuration without a usable
// server, and requests that cannot be asked.
TEST_F(DnsClientTest, WithoutServersLookUpsAndConfigurationsAreRefusedAtOnce)
{
  lookup("host.example.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_REFUSED);

  EXPECT_FALSE(configure({}));
  // A cleared address in the list must count as no server at all, just like the empty list above.
  NetAddr unset;
  NetAddr_clear(&unset);
  EXPECT_FALSE(configure({unset}));
  lookup("host.example.test", DNS_QTYPE_A, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_REFUSED);

  // Refused query types and an empty name.
  ASSERT_TRUE(configure({server.addr()}, "", DNS_PROTO_IPV4));
  struct {
    const char *name;
    uint16_t type;
    // With the client set to IPv4, both IPv6 query types are refused, as is a type number it does
    // not take. An empty name has an error of its own.
    DnsError error;
  } const cases[] = {{"host", DNS_QTYPE_AAAA, DNS_ERR_UNKNOWN},
                     {"host", DNS_QTYPE_SRV_AAAA, DNS_ERR_UNKNOWN},
                     {"host", 9, DNS_ERR_UNKNOWN},
                     {"", DNS_QTYPE_A, DNS_ERR_INVALID_NAME}};
  int32_t id = 10;
  for (const auto &c : cases) {
    lookup(c.name, c.type, id);
    a = waitAnswer(id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->as<DnsHostByNameRej>()->error, c.error) << c.type;
    id++;
  }
  // The server was configured for the last four look-ups, so an empty list proves they were
  // refused before anything was sent.
  EXPECT_TRUE(server.queries.empty());
}

// One of two servers stays silent. Both must be asked, and the look-up must end with the answer of
// the other.
TEST_F(DnsClientTest, EveryServerIsAskedAndTheFirstAnswerIsTheOnlyOne)
{
  dnstest::Server silent;
  watch(silent);
  server.respond = [](const Query &q) {
    return dnstest::response(q, 0, {{"", DNS_RR_AAAA, 60, dnstest::aaaa("2001:db8::7")}});
  };
  ASSERT_TRUE(configure({silent.addr(), server.addr()}, "", DNS_PROTO_BOTH));
  lookup("v6.example.test", DNS_QTYPE_AAAA, 1);
  const SockRec *a = waitAnswer(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->msgId, DNS_HostByName_Cnf);
  EXPECT_EQ(addrs(a->as<DnsHostByNameCnf>()), "2001:db8::7 ");
  EXPECT_EQ(silent.queries.size(), 1u);
  // Two steps of 3 s cover the repeat and the final time-out towards the silent server; neither
  // may add a second answer.
  advance(3000);
  advance(3000);
  EXPECT_EQ(answers(1).size(), 1u);
  // Both clients are free again: two more look-ups run at once.
  lookup("v6.example.test", DNS_QTYPE_AAAA, 2);
  lookup("other.example.test", DNS_QTYPE_AAAA, 3);
  EXPECT_NE(waitAnswer(2), nullptr);
  EXPECT_NE(waitAnswer(3), nullptr);
}

// Occupies the local port that client 0 wants, then checks that the look-up still succeeds from
// another port and that the failed bind is logged.
TEST_F(DnsClientTest, BusyLocalPortFallsBackToAnyPort)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(DNS_LOCAL_PORT_BASE);
  // Whether we or another program hold port 10000, client 0 cannot bind it; another test's
  // client may hold it for a moment only, so we keep trying to take it.
  for (int i = 0; i < 100 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0; i++)
    usleep(20000);
  server.respond = [](const Query &q) {
    return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.1")}});
  };
  ASSERT_TRUE(configure({server.addr()}));
  lookup("host.example.test", DNS_QTYPE_A, 1);
  const SockRec *a = waitAnswer(1);
  // Closed before the assertions, since a failing ASSERT leaves the function at once and would
  // keep the port taken for later tests.
  close(fd);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->msgId, DNS_HostByName_Cnf);
  ASSERT_EQ(server.queries.size(), 1u);
  EXPECT_NE(server.queries[0].sourcePort, DNS_LOCAL_PORT_BASE);
  EXPECT_TRUE(logged("W DNS client 0 cannot bind local port 10000"));
}

// Resets the service while a query is unanswered. The pending look-up must be answered exactly
// once, and the service must behave as unconfigured afterwards.
TEST_F(DnsClientTest, ForceToIdleAnswersWhatIsPending)
{
  ASSERT_TRUE(configure({server.addr()}));
  lookup("host.example.test", DNS_QTYPE_A, 1);
  // Makes sure the query is under way, so that the reset meets a pending look-up and not one still
  // to start.
  run([&] { return server.queries.size() == 1; });
  inJob([](FsmContext *ctx) { fsm_sendMsg(ctx, DNS_Force_To_Idle_Req, FSMSPEC_DNS, 0, nullptr); });
  EXPECT_GE(waitFor(DNS_Force_To_Idle_Cnf), 0);
  const SockRec *a = only(answers(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_NO_RESPONSE);
  // 7 s is beyond both 3 s waits, so a timer left running would show up here as a second answer.
  advance(7000);
  EXPECT_EQ(answers(1).size(), 1u);
  lookup("host.example.test", DNS_QTYPE_A, 2);
  a = waitAnswer(2);
  ASSERT_NE(a, nullptr);
  // The reset also dropped the server list: the look-up is refused, as it is before any
  // configuration.
  EXPECT_EQ(a->as<DnsHostByNameRej>()->error, DNS_ERR_REFUSED);
}

} // namespace
