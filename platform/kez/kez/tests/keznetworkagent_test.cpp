// Network agent, DNS provider and outbound-proxy pool.
#include <gtest/gtest.h>

#include "kezdnsprovider.h"
#include "kezobproxypool.h"
#include "childproc.h"
#include "kezwinnetworkagent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <atomic>
#include <set>
#include <string>

namespace
{

// Frees the string after copying it, so a getter's result can be compared inside one expectation
// without a leak. NULL turns into "(null)", which lets a table row expect a missing result as
// text.
std::string take(gchar *s)
{
  std::string out = s ? s : "(null)";
  g_free(s);
  return out;
}

TEST(NetworkAgent, OwnAddressTowardADestination)
{
  KezWinNetworkAgent *agent = kez_win_network_agent_new();
  KezNetworkAgent *iface = KEZ_NETWORK_AGENT(agent);
  struct Case {
    const char *destination;
    const char *expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"sip.example.com", "(null)"}, // names are not resolved here
      {"", "(null)"},
      {NULL, "(null)"},
      {"10.1.2", "(null)"},
  };
  // The message replaces NULL with a word, since streaming a null char pointer is undefined.
  for (const auto &c : cases)
    EXPECT_EQ(take(kez_network_agent_get_own_ip_for(iface, c.destination)), c.expected)
        << (c.destination ? c.destination : "NULL");
  gchar *domain = kez_network_agent_get_dns_domain(iface);
  EXPECT_NE(domain, nullptr); // empty when the machine has none
  g_free(domain);
  kez_win_network_agent_close(agent);
  // Closing twice must be allowed, and the closed agent must still serialize.
  kez_win_network_agent_close(agent);
  GString *s = kez_win_network_agent_write_serialize(agent, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<WinNetworkAgent/>");
  g_string_free(s, TRUE);
  g_object_unref(agent);
}

TEST(ObProxyPool, OrderedConsumption)
{
  EXPECT_EQ(kez_ob_proxy_pool_get_population(NULL), 0u);
  kez_ob_proxy_pool_set_populated(NULL);
  KezObProxyPool *pool = kez_ob_proxy_pool_new();
  EXPECT_FALSE(kez_ob_proxy_pool_is_populated(pool));
  EXPECT_EQ(kez_ob_proxy_pool_pop(pool), nullptr);
  EXPECT_EQ(kez_ob_proxy_pool_copy_first(pool), nullptr);
  for (const char *a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    kez_ob_proxy_pool_add_host_ip(pool, a);
  EXPECT_EQ(kez_ob_proxy_pool_get_population(pool), 3u);
  // Indexes start at 0: of three addresses the last is at 2, and 3 gives NULL.
  EXPECT_EQ(take(kez_ob_proxy_pool_copy_index(pool, 2)), "10.0.0.3");
  EXPECT_EQ(kez_ob_proxy_pool_copy_index(pool, 3), nullptr);
  // Addresses leave in the order they were added. Pop removes the first one while copy_first
  // leaves it in place, so two remain for has_more.
  EXPECT_EQ(take(kez_ob_proxy_pool_pop(pool)), "10.0.0.1");
  EXPECT_EQ(take(kez_ob_proxy_pool_copy_first(pool)), "10.0.0.2");
  EXPECT_TRUE(kez_ob_proxy_pool_has_more(pool));
  // The flag is set by hand, so that reset has both a flag and two addresses to clear.
  kez_ob_proxy_pool_set_populated(pool);
  kez_ob_proxy_pool_reset(pool);
  EXPECT_FALSE(kez_ob_proxy_pool_is_populated(pool));
  EXPECT_FALSE(kez_ob_proxy_pool_has_more(pool));
  g_object_unref(pool);
}

TEST(DnsProvider, FillsThePoolFromTheResolver)
{
  KezDnsProvider *dns = kez_dns_provider_new();
  KezObProxyPool *pool = kez_ob_proxy_pool_new();
  // If populate kept earlier entries, this one would turn up in the set compared at the end.
  kez_ob_proxy_pool_add_host_ip(pool, "stale");

  EXPECT_EQ(kez_ob_proxy_pool_populate(pool, "", KEZ_HOST_ADDRESS_PROVIDER(dns)), 0u);
  // Populated means that a lookup was made, even one that yielded no address.
  EXPECT_TRUE(kez_ob_proxy_pool_is_populated(pool));
  EXPECT_EQ(kez_ob_proxy_pool_populate(pool, NULL, KEZ_HOST_ADDRESS_PROVIDER(dns)), 0u);
  EXPECT_EQ(
      kez_ob_proxy_pool_populate(pool, "no-such-host.invalid", KEZ_HOST_ADDRESS_PROVIDER(dns)), 0u);

  // The reference: what the C library's resolver answers for the same name.
  std::set<std::string> expected;
  struct addrinfo hints = {}, *res = NULL;
  // AF_INET makes the cast to sockaddr_in below valid, and naming one socket type avoids an entry
  // per type for the same address.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ASSERT_EQ(getaddrinfo("localhost", NULL, &hints, &res), 0);
  for (auto *ai = res; ai; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof text);
    expected.insert(text);
  }
  freeaddrinfo(res);
  guint n = kez_ob_proxy_pool_populate(pool, "localhost", KEZ_HOST_ADDRESS_PROVIDER(dns));
  EXPECT_GE(n, 1u);
  std::set<std::string> got;
  // Popping empties the pool; as sets, the two answers compare without regard to order or repeats.
  while (kez_ob_proxy_pool_has_more(pool))
    got.insert(take(kez_ob_proxy_pool_pop(pool)));
  EXPECT_EQ(got, expected);
  g_object_unref(pool);
  g_object_unref(dns);
}

} // namespace

namespace
{

// The monitor cannot subscribe at first (no file descriptors left); it logs, retries, and once
// it succeeds reports a change, since one may have gone unseen.
TEST(NetworkAgent, MonitorFailureIsRetriedNotFinal)
{
  // Runs in a child because running out of descriptors would hit the whole test process.
  int rc = childproc::run_in_child(
      [] {
        // Done before the agent exists, so that its first attempt to subscribe already fails.
        rlimit old = childproc::exhaust_descriptors();
        KezWinNetworkAgent *agent = kez_win_network_agent_new();
        static std::atomic<int> changes{0};
        g_signal_connect(agent, "address-changed",
                         G_CALLBACK(+[](KezNetworkAgent *, gpointer) { changes++; }), NULL);
        g_usleep(300000);
        // Nothing may be reported while descriptors are gone. This test changes no address itself,
        // so the count awaited after the restore comes from the retry.
        int before = changes;
        childproc::restore_descriptors(old);
        gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (changes == 0 && g_get_monotonic_time() < deadline)
          g_usleep(10000);
        int after = changes;
        kez_win_network_agent_close(agent);
        g_object_unref(agent);
        return before == 0 && after >= 1 ? 0 : 1;
      },
      20);
  ASSERT_GE(rc, 0) << "the child did not exit";
  EXPECT_EQ(rc, 0);
}

} // namespace
