// Outbound proxy choice of the registration controller and the debug console runner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "regctl.h"

namespace
{

RegControllerEntry entry(int index, const char *proxy, bool bDown)
{
  RegControllerEntry e{};
  snprintf(e.proxy, sizeof e.proxy, "%s", proxy);
  e.outboundIndex = index;
  e.down = bDown ? 1 : 0;
  return e;
}

TEST(RegController, DefaultFollowsTheProxiesThatAreUp)
{
  const LogModule *log = yv_log_getModule("SipStack");
  SIPConfigProfile profile{};
  strcpy(profile.outboundProxy[0], "sip:configured.example.com");
  RegController ctl;
  regctl_reset(&ctl, log);
  EXPECT_STREQ(regctl_current_proxy(&ctl, &profile), "sip:configured.example.com");

  RegControllerEntry a = entry(0, "sip:a.example.com", false);
  RegControllerEntry b = entry(1, "sip:b.example.com", false);
  regctl_update(&ctl, "sip:alice@example.com", &a, log);
  EXPECT_EQ(ctl.defaultIndex, 0);
  regctl_update(&ctl, "sip:alice@example.com", &b, log);
  EXPECT_EQ(ctl.defaultIndex, 0); // an up entry while a default exists changes nothing
  EXPECT_STREQ(ctl.aor, "sip:alice@example.com");

  a.down = 1;
  regctl_update(&ctl, "sip:alice@example.com", &a, log);
  EXPECT_EQ(ctl.defaultIndex, 1);
  EXPECT_STREQ(regctl_current_proxy(&ctl, &profile), "sip:b.example.com");

  b.down = 1;
  regctl_update(&ctl, "sip:alice@example.com", &b, log);
  EXPECT_EQ(ctl.defaultIndex, -1);
  EXPECT_STREQ(regctl_current_proxy(&ctl, &profile), "sip:configured.example.com");

  RegControllerEntry bad = entry(4, "sip:x", false);
  regctl_update(&ctl, "sip:alice@example.com", &bad, log);
  EXPECT_EQ(ctl.defaultIndex, -1);
}

TEST(RegController, ChoiceIsAmongTheUpEntriesOnly)
{
  RegController ctl;
  regctl_reset(&ctl, nullptr);
  ctl.entries[0] = entry(0, "sip:a", false);
  ctl.entries[1] = entry(1, "sip:b", true);
  ctl.entries[2] = entry(2, "", false); // no proxy text
  ctl.entries[3] = entry(3, "sip:d", false);
  for (int i = 0; i < 50; i++) {
    regctl_choose_default(&ctl, nullptr);
    EXPECT_TRUE(ctl.defaultIndex == 0 || ctl.defaultIndex == 3) << ctl.defaultIndex;
  }
}

NetAddr addr(const char *ip, int port)
{
  NetAddr a;
  EXPECT_TRUE(NetAddr_initFromString(&a, ip, port, NET_PROTO_UDP)) << ip;
  return a;
}

// Who may open a call, a subscription or a message: anyone while nothing is registered; once a
// registrar took a binding, only that server (its address and port, whatever the transport).
TEST(RegController, RequestsAreFromTheServerOnlyOnceRegistered)
{
  RegController ctl;
  regctl_reset(&ctl, nullptr);
  const NetAddr server = addr("192.0.2.9", 5060);
  NetAddr serverTcp = addr("192.0.2.9", 5060);
  NetAddr_setProto(&serverTcp, NET_PROTO_TCP);
  NetAddr unset;
  NetAddr_clear(&unset);
  EXPECT_TRUE(regctl_from_server(&ctl, &server, -1, nullptr));
  EXPECT_TRUE(regctl_from_server(&ctl, &unset, -1, nullptr)); // direct calling: nothing changes

  // An answer without a usable source names no server.
  NetAddr any;
  NetAddr_initAny(&any, NETADDR_TYPE_IPV4);
  regctl_note_server(&ctl, 0, &unset);
  regctl_note_server(&ctl, 0, &any);
  regctl_note_server(&ctl, 4, &server); // no such registration
  EXPECT_TRUE(regctl_from_server(&ctl, &unset, -1, nullptr));

  regctl_note_server(&ctl, 0, &server);
  const struct {
    const char *name;
    NetAddr from;
    int viaPort;
    bool ok;
  } cases[] = {
      {"the server", server, -1, true},
      {"the server over TCP", serverTcp, 5060, true},
      // A connection the server opened to our listening port: its Via names the server's port.
      {"the server from another port", addr("192.0.2.9", 40123), 5060, true},
      {"another program on the server's host", addr("192.0.2.9", 40123), 40123, false},
      {"the server's host, no Via", addr("192.0.2.9", 40123), -1, false},
      {"another host naming the server's port", addr("192.0.2.66", 5060), 5060, false},
      {"IPv6", addr("2001:db8::9", 5060), 5060, false},
      {"no address", unset, 5060, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(regctl_from_server(&ctl, &c.from, c.viaPort, nullptr), c.ok) << c.name;

  // A second registration's server is as good; a new answer moves a registration's server.
  const NetAddr other = addr("192.0.2.66", 5060), moved = addr("192.0.2.9", 40123);
  regctl_note_server(&ctl, 1, &other);
  EXPECT_TRUE(regctl_from_server(&ctl, &other, -1, nullptr));
  regctl_note_server(&ctl, 0, &moved);
  EXPECT_TRUE(regctl_from_server(&ctl, &moved, -1, nullptr));
  EXPECT_FALSE(regctl_from_server(&ctl, &server, -1, nullptr));

  // Signed out (the stack reset): direct calling again.
  regctl_reset(&ctl, nullptr);
  EXPECT_TRUE(regctl_from_server(&ctl, &other, -1, nullptr));
}

TEST(RegController, TokenAdmitsTheProviderOtherHostsAndUnregisterMarksNoServer)
{
  RegController ctl;
  regctl_reset(&ctl, nullptr);
  const std::string token0 = regctl_token(&ctl, 0), token1 = regctl_token(&ctl, 1);
  EXPECT_EQ(token0.size(), size_t(REGCTL_TOKEN_LEN));
  EXPECT_NE(token0, token1);
  const NetAddr server = addr("192.0.2.9", 5060), proxy = addr("198.51.100.7", 5060);

  // The 2xx to a REGISTER that removed the binding names no server.
  regctl_note_register(&ctl, 0, true);
  regctl_note_server(&ctl, 0, &server);
  EXPECT_TRUE(regctl_from_server(&ctl, &proxy, 5060, nullptr)) << "still direct calling";

  regctl_note_register(&ctl, 0, false);
  regctl_note_server(&ctl, 0, &server);
  const struct {
    const char *name;
    std::string token;
    bool ok;
  } cases[] = {
      {"the registration's token", token0, true},
      {"another registration's token, not registered", token1, false},
      {"a guess", "0123456789abcdef", false},
      {"a prefix of it", token0.substr(0, 8), false},
      {"empty", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(regctl_from_server(&ctl, &proxy, 5060, c.token.c_str()), c.ok) << c.name;
  EXPECT_FALSE(regctl_from_server(&ctl, &proxy, 5060, nullptr));
  EXPECT_TRUE(regctl_from_server(&ctl, &server, -1, nullptr));

  // A new sign-in draws new tokens: the old one admits nothing.
  regctl_reset(&ctl, nullptr);
  regctl_note_server(&ctl, 0, &server);
  EXPECT_FALSE(regctl_from_server(&ctl, &proxy, 5060, token0.c_str()));
}

// A look-up step: an address known at once, or a query whose addresses take port.
RegctlQuery known(const NetAddr &a, int port)
{
  RegctlQuery q{};
  q.bKnown = 1;
  q.known = a;
  q.port = port;
  return q;
}
RegctlQuery asked(int port)
{
  RegctlQuery q{};
  q.port = port;
  return q;
}

// Calls from the provider's other hosts: the addresses its server names resolve to, with the
// port an SRV target or the URI names, else either default port.
TEST(RegController, HostsTheServerNamesResolveToAreTheServerToo)
{
  RegController ctl;
  memset(static_cast<void *>(&ctl), 0, sizeof ctl);
  regctl_reset(&ctl, nullptr);
  const NetAddr server = addr("192.0.2.9", 5080);
  regctl_note_register(&ctl, 0, false);
  regctl_note_server(&ctl, 0, &server);

  // The outbound proxy is an IP address; the registrar's name has SRV targets on port 5080 and
  // an A record without a port; a proxy name is given with its port.
  const RegctlQuery steps[] = {known(server, 5080), asked(0), asked(-1), asked(7000)};
  int32_t first = 0;
  int queries = 0;
  ASSERT_TRUE(regctl_lookup_start(&ctl, 0, steps, 4, &first, &queries));
  EXPECT_EQ(queries, 3);
  int32_t again = 0;
  int none = 0;
  EXPECT_FALSE(regctl_lookup_start(&ctl, 0, steps, 4, &again, &none)) << "one at a time";
  const NetAddr srv[] = {addr("192.0.2.10", 5080), addr("192.0.2.11", 5090)};
  NetAddr plain[] = {addr("192.0.2.12", 0), addr("192.0.2.10", 0)};
  NetAddr_setIpPort(&plain[0], -1);
  NetAddr_setIpPort(&plain[1], -1);
  const NetAddr proxy[] = {addr("192.0.2.13", 0)};
  EXPECT_EQ(regctl_lookup_answer(&ctl, first + 3, proxy, 1), -1) << "not asked";
  EXPECT_EQ(regctl_lookup_answer(&ctl, first, srv, 2), 0);
  EXPECT_EQ(regctl_lookup_answer(&ctl, first, srv, 2), -1) << "answered twice";
  EXPECT_EQ(regctl_lookup_answer(&ctl, first + 1, plain, 2), 0);
  const NetAddr stranger = addr("192.0.2.66", 5080);
  EXPECT_FALSE(regctl_from_server(&ctl, &srv[0], -1, nullptr)) << "not until every answer is in";
  EXPECT_EQ(regctl_lookup_answer(&ctl, first + 2, proxy, 1), 0);
  EXPECT_EQ(regctl_hosts(&ctl, 0)->count, 6);

  const struct {
    const char *name;
    NetAddr from;
    int viaPort;
    bool ok;
  } cases[] = {
      {"an SRV target", addr("192.0.2.10", 5080), 5080, true},
      {"an SRV target from another port, its Via naming its own", addr("192.0.2.11", 40000), 5090,
       true},
      {"an SRV target naming another target's port", addr("192.0.2.11", 40000), 5080, false},
      {"an A record's host on a default port", addr("192.0.2.12", 5060), 5060, true},
      {"an A record's host over TLS", addr("192.0.2.12", 40000), 5061, true},
      {"an A record's host, another port", addr("192.0.2.12", 40000), 40000, false},
      {"the proxy's host on the port the URI names", addr("192.0.2.13", 41000), 7000, true},
      {"the proxy's host on a default port", addr("192.0.2.13", 5060), 5060, false},
      {"a stranger", stranger, 5080, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(regctl_from_server(&ctl, &c.from, c.viaPort, nullptr), c.ok) << c.name;

  // The next look-up replaces the hosts; one that finds nothing (the DNS server failing) keeps
  // them; a late answer to the first one counts for nothing.
  const RegctlQuery one[] = {asked(0)};
  ASSERT_TRUE(regctl_lookup_start(&ctl, 0, one, 1, &again, &queries));
  EXPECT_NE(again, first);
  EXPECT_EQ(regctl_lookup_answer(&ctl, again, nullptr, 0), 0);
  EXPECT_EQ(regctl_hosts(&ctl, 0)->count, 6);
  ASSERT_TRUE(regctl_lookup_start(&ctl, 0, one, 1, &again, &queries));
  EXPECT_EQ(regctl_lookup_answer(&ctl, first, &stranger, 1), -1);
  EXPECT_EQ(regctl_lookup_answer(&ctl, again, &srv[1], 1), 0);
  EXPECT_EQ(regctl_hosts(&ctl, 0)->count, 1);
  EXPECT_TRUE(regctl_from_server(&ctl, &srv[1], -1, nullptr));
  EXPECT_FALSE(regctl_from_server(&ctl, &srv[0], -1, nullptr));

  // Not registered (the stack reset): direct calling again, and no hosts kept.
  regctl_reset(&ctl, nullptr);
  EXPECT_EQ(regctl_hosts(&ctl, 0)->count, 0);
  EXPECT_TRUE(regctl_from_server(&ctl, &stranger, -1, nullptr));
}

std::vector<std::string> g_ran;

void handler(FsmContext *, void *, int argc, char **argv)
{
  std::string s = "ran";
  for (int i = 0; i < argc; i++)
    s += std::string(" ") + argv[i];
  g_ran.push_back(s);
}

std::vector<char> request(const std::vector<std::string> &args)
{
  std::vector<char> out(4);
  int32_t n = int32_t(args.size());
  memcpy(out.data(), &n, 4);
  for (const std::string &a : args)
    out.insert(out.end(), a.c_str(), a.c_str() + a.size() + 1);
  return out;
}

TEST(SipCmd, ArgumentCountsAndHelp)
{
  const SipCmd table[] = {{"setrf", 2, handler, " setrf <regno> <refresh>"},
                          {"list", 0, handler, "list data"},
                          {"any", -1, handler, "any"},
                          {nullptr, 0, nullptr, nullptr}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {{"setrf", "1", "300"}, "", {"ran 1 300"}},
      {{"setrf", "1"}, "setrf: Invalid number of arguments\nInvalid command\n", {}},
      {{"list"}, "", {"ran"}},
      {{"any", "x", "y", "z"}, "", {"ran x y z"}},
      {{"nope"}, "Invalid command\n", {}},
      {{}, "setrf\t\t setrf <regno> <refresh>\nlist\t\tlist data\nany\t\tany\n", {}},
      {{"help"}, "setrf\t\t setrf <regno> <refresh>\nlist\t\tlist data\nany\t\tany\n", {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args.empty() ? "(none)" : k.args[0]);
    g_ran.clear();
    std::vector<char> req = request(k.args);
    testing::internal::CaptureStdout();
    sipcmd_run(table, nullptr, nullptr, req.data(), uint32_t(req.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out);
    EXPECT_EQ(g_ran, k.ran);
  }
}

TEST(SipCmd, MalformedRequestsRunNothing)
{
  const SipCmd table[] = {{"list", -1, handler, "list"}, {nullptr, 0, nullptr, nullptr}};
  std::vector<char> req = request({"list", "abc"});
  int argc = 0;
  // Texts cut off, counts beyond the texts, negative counts.
  EXPECT_EQ(sipcmd_argv(req.data(), uint32_t(req.size() - 1), &argc), nullptr);
  int32_t big = 3;
  memcpy(req.data(), &big, 4);
  EXPECT_EQ(sipcmd_argv(req.data(), uint32_t(req.size()), &argc), nullptr);
  int32_t neg = -1;
  memcpy(req.data(), &neg, 4);
  EXPECT_EQ(sipcmd_argv(req.data(), uint32_t(req.size()), &argc), nullptr);
  EXPECT_EQ(sipcmd_argv(req.data(), 2, &argc), nullptr);
  g_ran.clear();
  testing::internal::CaptureStdout();
  sipcmd_run(table, nullptr, nullptr, req.data(), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(g_ran.empty());
}

} // namespace
