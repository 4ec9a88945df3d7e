// Two baresips register with Digest auth to kamailio (registrar and record-routing proxy) and
// one calls the other through it, over UDP, TCP and TLS.
#include <gtest/gtest.h>

#include "baresip.h"
#include "kamailio.h"

namespace
{

class BaresipKamailio : public ::testing::TestWithParam<const char *>
{
};

TEST_P(BaresipKamailio, RegisterAndCallThroughProxy)
{
  std::string transport = GetParam();
  bool bTls = transport == "tls";
  if (!Kamailio::available(bTls) || !Baresip::available())
    GTEST_SKIP() << "kamailio or baresip not installed";
  Kamailio kam;
  KamailioOptions ko;
  ko.fragments = {"registrar", "proxy"};
  if (bTls)
    ko.fragments.insert(ko.fragments.begin(), "tls");
  ko.users = {{"alice", "wonder"}, {"bob", "builder"}};
  ASSERT_TRUE(kam.start(ko)) << kam.error();
  int port = bTls ? kam.tlsPort() : kam.udpPort();
  std::string registrar = "127.0.0.1:" + std::to_string(port);

  Baresip alice, bob;
  BaresipOptions ao;
  ao.user = "alice";
  ao.password = "wonder";
  ao.registrar = registrar;
  ao.transport = transport;
  ao.caFile = bTls ? kam.caFile() : "";
  BaresipOptions bo = ao;
  bo.user = "bob";
  bo.password = "builder";
  ASSERT_TRUE(alice.start(ao)) << alice.error() << kam.log();
  ASSERT_TRUE(bob.start(bo)) << bob.error() << kam.log();

  ASSERT_TRUE(alice.command("dial", bob.aor())) << alice.log();
  ASSERT_TRUE(bob.waitEvent("CALL_INCOMING", 10000)) << bob.log();
  ASSERT_TRUE(bob.command("accept"));
  EXPECT_TRUE(alice.waitEvent("CALL_ESTABLISHED", 10000)) << alice.log();
  EXPECT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10000)) << bob.log();
  ASSERT_TRUE(alice.command("hangup"));
  EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  EXPECT_TRUE(alice.waitEvent("CALL_CLOSED", 10000)) << alice.log();
}

INSTANTIATE_TEST_SUITE_P(Transports, BaresipKamailio, ::testing::Values("udp", "tcp", "tls"));

} // namespace
