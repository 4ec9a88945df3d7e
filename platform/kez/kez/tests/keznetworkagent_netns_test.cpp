// The network agent reports an address added in a private network namespace.
#include <gtest/gtest.h>

#include "kezwinnetworkagent.h"
#include "netns.h"

#include <atomic>

namespace
{

TEST(NetworkAgentNetns, ReportsANewAddressWithinTwoSeconds)
{
  int rc = netns::run_in_private_netns([] {
    std::string interface = netns::prepare_test_interface();
    if (interface.empty())
      return 10;
    KezWinNetworkAgent *agent = kez_win_network_agent_new();
    // A lambda becomes a plain C callback only without captures, so the counter is static. It is
    // atomic since the report may come from another thread while this one merely sleeps.
    static std::atomic<int> changes{0};
    g_signal_connect(agent, "address-changed",
                     G_CALLBACK(+[](KezNetworkAgent *, gpointer) { changes++; }), NULL);
    if (!netns::add_test_address(interface, "10.78.0.1/24"))
      return 12;
    // The monotonic clock keeps a change of the wall time from stretching or cutting the two
    // seconds.
    gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (changes == 0 && g_get_monotonic_time() < deadline)
      g_usleep(5000);
    gchar *own = kez_network_agent_get_own_ip_for(KEZ_NETWORK_AGENT(agent), "10.78.0.77");
    bool own_ok = own && g_str_equal(own, "10.78.0.1");
    g_free(own);
    kez_win_network_agent_close(agent);
    g_object_unref(agent);
    // Checked after the agent is released; a missing report gives 13 even when the own address is
    // wrong too.
    if (changes == 0)
      return 13;
    return own_ok ? 0 : 14;
  });
  if (rc == netns::kUnavailable)
    GTEST_SKIP() << "cannot create a private network namespace here";
  EXPECT_EQ(rc, 0) << "10 no interface, 12 no address, 13 no report within 2 s, "
                      "14 wrong own address";
}

} // namespace
