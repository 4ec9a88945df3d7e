/*
 * Checks interface_for_address against the running system: the interface found for a local address
 * must have the hardware address that sysfs shows, and text that is not a local IPv4 address must
 * be refused with a reason.
 */
#include "adapters.h"
#include "bestroute.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::string mac_text(const std::array<uint8_t, 6> &mac)
{
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// The kernel's own account of the interface is the reference.
std::string sysfs_mac(const std::string &name)
{
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(InterfaceForAddress, FindsTheInterfaceOfALocalAddress)
{
  std::vector<std::string> addresses = {"127.0.0.1"};
  // Adds an address of a real interface when the machine has a route; otherwise only loopback is
  // tested.
  if (auto own = netinfo::best_source_address("192.0.2.77"))
    addresses.push_back(*own);
  for (const auto &address : addresses) {
    std::string error;
    auto info = netinfo::interface_for_address(address, &error);
    ASSERT_TRUE(info.has_value()) << address << ": " << error;
    EXPECT_NE(info->index, 0u) << address;
    std::string expected = sysfs_mac(info->name);
    // A missing or empty sysfs file gives an empty line, and there is then nothing to compare
    // with.
    if (!expected.empty()) {
      ASSERT_TRUE(info->mac.has_value()) << info->name;
      EXPECT_EQ(mac_text(*info->mac), expected) << info->name;
    }
  }
  EXPECT_EQ(netinfo::interface_for_address("127.0.0.1")->name, "lo");
}

TEST(InterfaceForAddress, RefusesUnknownAndMalformedAddresses)
{
  for (const char *bad : {"", "203.0.113.254", "1.2.3", "lo", "127.0.0.1 "}) {
    std::string error;
    EXPECT_FALSE(netinfo::interface_for_address(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // The length of 10 takes in the NUL after the nine characters, so this view differs from a valid
  // address by that byte alone.
  EXPECT_FALSE(netinfo::interface_for_address(std::string_view("127.0.0.1\0", 10)).has_value());
}

} // namespace
