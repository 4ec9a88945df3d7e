// The resolver's steps, queue, SRV list and configurations against an in-test DNS server.
#include <gtest/gtest.h>

#include "resolver_test_fixture.h"

namespace
{

using dnstest::Query;

// Checks which DNS questions the resolver asks, in what order, and what it answers. The in-test
// server replies by fixed rules and records each query, so a test can compare both the questions
// and the final address list. Tests configure the resolver through the base fixture, send look-ups
// and wait until enough answers have come in. The SRV list test also sends a look-up before any
// configuration, which a list file must survive.
class DnsResolverTest : public ResolverTest
{
protected:
  void SetUp() override
  {
    ResolverTest::SetUp();
    watch(server);
    // SRV names have nothing; every other name is 10.0.0.1, and _sip._tcp.srv.test is a
    // target list.
    server.respond = [](const Query &q) -> std::optional<dnstest::Bytes> {
      if (q.type == DNS_RR_SRV && q.name == "_sip._tcp.srv.test")
        return dnstest::response(q, 0,
                                 {{"", DNS_RR_SRV, 60, dnstest::srv(1, 0, 5070, "a.srv.test")}});
      if (q.type == DNS_RR_SRV || q.name == "missing.test")
        return dnstest::response(q, 3, {});
      return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.1")}});
    };
  }
  std::vector<std::string> asked()
  {
    std::vector<std::string> v;
    // Queries stay in the order the server received them, so comparing this list also checks the
    // order of the steps.
    for (const auto &q : server.queries)
      v.push_back(q.name + (q.type == DNS_RR_SRV ? "/SRV" : q.type == DNS_RR_A ? "/A" : "/?"));
    return v;
  }
  void writeFile(const std::string &name, const std::string &text)
  {
    std::ofstream f(dir / name);
    f << text;
  }
  dnstest::Server server;
};

// The row with type 7 shows an unknown type acting as TCP, and a name that already starts with
// _sip._tcp. being asked without a second prefix. Its answer carries port 5070 from the SRV
// record, while addresses found by the A step alone have no port.
TEST_F(DnsResolverTest, StepsByTypeAndName)
{
  ASSERT_EQ(configureResolver({"127.0.0.1"}, server.port()), DNS_Config_Cnf);
  struct {
    std::string name;
    int32_t type;
    std::vector<std::string> asked;
    std::string answer;
  } const cases[] = {
      {"example.test",
       DNSRESOLVER_TYPE_AUTO,
       {"_sips._tcp.example.test/SRV", "_sip._tcp.example.test/SRV", "example.test/A"},
       "10.0.0.1 "},
      {"tls.test", DNSRESOLVER_TYPE_TLS, {"_sips._tcp.tls.test/SRV", "tls.test/A"}, "10.0.0.1 "},
      {"tcp.test", DNSRESOLVER_TYPE_TCP, {"_sip._tcp.tcp.test/SRV", "tcp.test/A"}, "10.0.0.1 "},
      {"_sip._tcp.srv.test", 7, {"_sip._tcp.srv.test/SRV", "a.srv.test/A"}, "10.0.0.1:5070 "},
      {"missing.test",
       DNSRESOLVER_TYPE_TCP,
       {"_sip._tcp.missing.test/SRV", "missing.test/A"},
       "rej"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Queries are cleared for each case but answers are not, hence the count taken before the
    // request.
    server.queries.clear();
    size_t before = resolverAnswers().size();
    resolve(c.name, c.type);
    ASSERT_TRUE(waitAnswers(before + 1));
    EXPECT_EQ(asked(), c.asked);
    EXPECT_EQ(text(resolverAnswers().back()), c.answer);
  }
}

// Twelve requests go out: first.test runs, turn.test and n0 to n8 fill the ten waiting places, and
// n9 finds no room. Its refusal overtakes the others and arrives as the first answer.
TEST_F(DnsResolverTest, RequestsDuringALookUpWaitTheirTurnAndTheEleventhIsRefused)
{
  ASSERT_EQ(configureResolver({"127.0.0.1"}, server.port()), DNS_Config_Cnf);
  resolve("first.test", DNSRESOLVER_TYPE_AUTO);
  resolve("turn.test", 0, true);
  for (int i = 0; i < 10; i++)
    resolve("n" + std::to_string(i) + ".test", DNSRESOLVER_TYPE_TCP);
  // Eleven wait behind the first: the last one is refused at once.
  ASSERT_TRUE(waitAnswers(12, 5000));
  auto a = resolverAnswers();
  EXPECT_EQ(text(a[0]), "rej");       // the eleventh, refused while ten waited
  EXPECT_EQ(text(a[1]), "10.0.0.1 "); // first.test
  EXPECT_EQ(text(a[2]), "turn 10.0.0.1 ");
  for (size_t i = 3; i < a.size(); i++)
    EXPECT_EQ(text(a[i]), "10.0.0.1 ");
  // The TURN look-up ran second, by SRV and then A.
  auto q = asked();
  // first.test takes queries 0 to 2 (TLS SRV, TCP SRV, A), so the TURN look-up starts at index 3.
  ASSERT_GE(q.size(), 5u);
  EXPECT_EQ(q[3], "_turn._udp.turn.test/SRV");
  EXPECT_EQ(q[4], "turn.test/A");
}

TEST_F(DnsResolverTest, SrvListFileAnswersInEveryState)
{
  // The second line has the lower priority value, 10, and so comes first in the answer. The third
  // would sort ahead of both but is dropped because its host is not an IP address.
  writeFile("srv_list.txt", "10.0.0.2 5060 20 0\n10.0.0.1 5061 10 0\nsip.example.net 5062 1 0\n");
  writeFile("empty_srv_list.txt", "");
  std::string path = dir / "srv_list.txt";
  std::string empty = dir / "empty_srv_list.txt";

  resolve(path, 0); // not configured yet
  ASSERT_TRUE(waitAnswers(1));
  EXPECT_EQ(text(resolverAnswers()[0]), "10.0.0.1:5061 10.0.0.2:5060 ");

  ASSERT_EQ(configureResolver({"127.0.0.1"}, server.port()), DNS_Config_Cnf);
  resolve("example.test", DNSRESOLVER_TYPE_AUTO);
  resolve(path, 0); // during the look-up: no waiting for DNS
  resolve(empty, 0);
  resolve(dir / "no_srv_list.txt", 0);
  // One answer from before the configuration, three for the files and one for example.test. The
  // DNS answer comes last although it was requested before the files.
  ASSERT_TRUE(waitAnswers(5));
  auto a = resolverAnswers();
  EXPECT_EQ(text(a[1]), "10.0.0.1:5061 10.0.0.2:5060 ");
  EXPECT_EQ(text(a[2]), "rej");
  EXPECT_EQ(text(a[3]), "rej");
  EXPECT_EQ(text(a[4]), "10.0.0.1 ");
  // All three queries belong to example.test; the list files cause none.
  EXPECT_EQ(server.queries.size(), 3u);

  // More than 20 records: the first 20.
  std::string many;
  for (int i = 1; i <= 25; i++)
    many += "10.0.1." + std::to_string(i) + " 5060 " + std::to_string(i) + " 0\n";
  writeFile("many_srv_list.txt", many);
  resolve(dir / "many_srv_list.txt", 0);
  ASSERT_TRUE(waitAnswers(6));
  const auto *ans = resolverAnswers()[5]->as<DnsResolverAnswer>();
  ASSERT_EQ(ans->count, 20);
  EXPECT_EQ(NetAddr_getIPv4(&ans->addrs[19]), 0x0a000114u);
}

TEST_F(DnsResolverTest, ASecondConfigurationRebuildsTheClient)
{
  ASSERT_EQ(configureResolver({"127.0.0.1"}, server.port()), DNS_Config_Cnf);
  dnstest::Server other;
  watch(other);
  // This server gives a different address from the first one, so the answer itself shows which of
  // them was asked.
  other.respond = [](const Query &q) -> std::optional<dnstest::Bytes> {
    if (q.type == DNS_RR_SRV)
      return dnstest::response(q, 3, {});
    return dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.9.9.9")}});
  };
  ASSERT_EQ(configureResolver({"127.0.0.1"}, other.port()), DNS_Config_Cnf);
  resolve("host.test", DNSRESOLVER_TYPE_TCP);
  ASSERT_TRUE(waitAnswers(1));
  EXPECT_EQ(text(resolverAnswers()[0]), "10.9.9.9 ");
  EXPECT_TRUE(server.queries.empty());

  // No server: refused by the DNS client, the resolver is idle again and refuses look-ups.
  EXPECT_EQ(configureResolver({}, server.port()), DNS_Config_Rej);
  // The earlier working configuration must not remain in use after the rejected one, so this
  // look-up is refused.
  resolve("host.test", DNSRESOLVER_TYPE_TCP);
  ASSERT_TRUE(waitAnswers(2));
  EXPECT_EQ(text(resolverAnswers()[1]), "rej");
}

TEST_F(DnsResolverTest, ShortNamesGetTheMachinesDomain)
{
  ASSERT_EQ(configureResolver({"127.0.0.1"}, server.port(), "search corp.test\n"), DNS_Config_Cnf);
  resolve("registrar", DNSRESOLVER_TYPE_TCP);
  ASSERT_TRUE(waitAnswers(1));
  // The search domain is added in both steps, also to the SRV name, which already contains dots.
  EXPECT_EQ(asked(), (std::vector<std::string>{"_sip._tcp.registrar.corp.test/SRV",
                                               "registrar.corp.test/A"}));
}

} // namespace
