#include "neighbours.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "netns.h"

namespace
{

const char kHeading[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
                        "Window\tIRTT\n";

TEST(DefaultGateway, RouteTableLines)
{
  struct Case {
    const char *pTable;
    const char *pInterface;
    const char *pGateway; // nullptr: none
  } cases[] = {
      // 10.78.0.254 through v0 (the file prints the address as a little-endian word).
      {"v0\t00000000\tFE004E0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "v0", "10.78.0.254"},
      {"v0\t00000000\tFE004E0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "v1", nullptr},
      // A network route, a default route without the gateway flag, one that is down.
      {"v0\t00004E0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "v0", nullptr},
      {"v0\t00000000\tFE004E0A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "v0", nullptr},
      {"v0\t00000000\tFE004E0A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "v0", nullptr},
      // The first default route of the interface wins; malformed lines are skipped.
      {"v0\tzz\n"
       "v0\t00000000\tGGGGGGGG\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "v0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "v0\t00000000\t0200A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "v0", "192.168.0.1"},
      {"", "v0", nullptr},
  };
  for (const Case &c : cases) {
    auto got = netinfo::parse_default_gateway(std::string(kHeading) + c.pTable, c.pInterface);
    if (c.pGateway)
      EXPECT_EQ(got.value_or("(none)"), c.pGateway) << c.pTable;
    else
      EXPECT_FALSE(got) << c.pTable;
  }
}

std::string run(const std::string &command)
{
  std::string out;
  if (FILE *f = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f))
      out += buf;
    pclose(f);
  }
  return out;
}

std::string hex(const std::array<uint8_t, 6> &mac)
{
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

// In a namespace of its own: an interface with a default route through a gateway whose
// neighbour entry the kernel holds, compared with what "ip neigh" shows; then a gateway that
// never answers, which gives no address after the bounded wait.
TEST(GatewayMac, EqualsIpNeighInPrivateNamespace)
{
  int rc = netns::run_in_private_netns([] {
    if (!netns::run("ip link add v0 type veth peer name v1") || !netns::run("ip link set v0 up") ||
        !netns::run("ip link set v1 up") || !netns::add_test_address("v0", "10.78.0.1/24") ||
        !netns::run("ip route add default via 10.78.0.254 dev v0"))
      return 10;
    if (!netns::run("ip neigh replace 10.78.0.254 lladdr 02:11:22:33:44:55 dev v0 nud permanent"))
      return 11;
    std::string shown = run("ip neigh show 10.78.0.254 dev v0");
    auto mac = netinfo::gateway_mac_for_address("10.78.0.1", nullptr, 200);
    if (!mac)
      return 12;
    if (shown.find("lladdr " + hex(*mac)) == std::string::npos)
      return 13;
    // No answer for an unknown gateway: nothing, after the bounded wait.
    if (!netns::run("ip neigh flush dev v0") || !netns::run("ip route del default") ||
        !netns::run("ip route add default via 10.78.0.253 dev v0"))
      return 14;
    if (netinfo::gateway_mac_for_address("10.78.0.1", nullptr, 300))
      return 15;
    return 0;
  });
  if (rc == netns::kUnavailable)
    GTEST_SKIP() << "cannot create a private network namespace here";
  EXPECT_EQ(rc, 0) << "10 no interface, 11 no neighbour entry, 12 no address found, 13 differs "
                      "from ip neigh, 14 no new route, 15 an address for a silent gateway";
}

// A gateway behind an interface that resolves no neighbours (a tunnel, "arp off", loopback)
// has no address: the answer is none, at once, not the kernel's stand-in entry or a wait. Every
// call's start and end ask for it.
TEST(GatewayMac, NoWaitThroughAnInterfaceWithoutNeighbours)
{
  const struct {
    const char *name;
    const char *setup;
  } cases[] = {
      {"arp off", "ip link add n0 type veth peer name n1 && ip link set n0 arp off && "
                  "ip link set n0 up && ip link set n1 up && ip addr add 10.79.0.1/24 dev n0 && "
                  "ip route add default via 10.79.0.254 dev n0"},
      {"loopback", "ip link set lo up && ip addr add 10.79.0.1/8 dev lo && "
                   "ip route add default via 10.79.0.254 dev lo"},
  };
  for (const auto &c : cases) {
    int rc = netns::run_in_private_netns([&] {
      if (!netns::run(std::string("{ ") + c.setup + "; }"))
        return netns::kUnavailable;
      std::string error;
      const auto start = std::chrono::steady_clock::now();
      if (netinfo::gateway_mac_for_address("10.79.0.1", &error, 2000))
        return 10;
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1000))
        return 11;
      return error.find("resolves no hardware addresses") == std::string::npos ? 12 : 0;
    });
    if (rc == netns::kUnavailable) {
      printf("%s: cannot make that network here\n", c.name);
      continue;
    }
    EXPECT_EQ(rc, 0) << c.name << ": 10 an address, 11 waited, 12 another reason";
  }
}

TEST(GatewayMac, NotAnAddressOrNotOurs)
{
  std::string error;
  EXPECT_FALSE(netinfo::gateway_mac_for_address("not an address", &error, 0));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(netinfo::gateway_mac_for_address("192.0.2.123", &error, 0));
}

} // namespace
