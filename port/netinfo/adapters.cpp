/*
 * Finds the network interface that holds an IPv4 address, using two walks over one getifaddrs
 * list. The first walk matches the address and yields the name; the second uses that name to find
 * the link-layer entry, since the hardware address is listed separately from the IPv4 one. Bad
 * text, a failed listing and an address nobody holds all give an empty result.
 */
#include "adapters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace netinfo
{

namespace
{

void set_error(std::string *error, std::string text)
{
  if (error)
    *error = std::move(text);
}

} // namespace

std::optional<InterfaceInfo> interface_for_address(std::string_view address, std::string *error)
{
  char text[INET_ADDRSTRLEN];
  in_addr wanted{};
  if (address.empty() || address.size() >= sizeof text ||
      address.find('\0') != std::string_view::npos) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  if (inet_pton(AF_INET, text, &wanted) != 1) {
    set_error(error, "not an IPv4 address");
    return std::nullopt;
  }

  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    set_error(error, std::string("getifaddrs: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::optional<InterfaceInfo> found;
  for (ifaddrs *it = list; it && !found; it = it->ifa_next) {
    // An entry may come without an address, so the pointer is tested before the family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name)
      continue;
    in_addr held;
    std::memcpy(&held, &reinterpret_cast<const sockaddr_in *>(it->ifa_addr)->sin_addr, sizeof held);
    if (held.s_addr != wanted.s_addr)
      continue;
    found.emplace();
    // An alias ("eth0:1") belongs to its interface.
    std::string name = it->ifa_name;
    found->name = name.substr(0, name.find(':'));
  }
  if (found) {
    found->index = if_nametoindex(found->name.c_str());
    for (ifaddrs *it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name ||
          found->name != it->ifa_name)
        continue;
      sockaddr_ll link;
      std::memcpy(&link, it->ifa_addr, sizeof link);
      // Any other length leaves mac empty. The walk ends at this entry either way.
      if (link.sll_halen == 6) {
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), link.sll_addr, mac.size());
        found->mac = mac;
      }
      break;
    }
  } else {
    set_error(error, std::string("no interface holds ") + text);
  }
  freeifaddrs(list);
  return found;
}

} // namespace netinfo
