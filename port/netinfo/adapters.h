// The network interface that carries a local address: the Linux stand-in for the adapter list
// of GetAdaptersInfo and GetAdaptersAddresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netinfo
{

struct InterfaceInfo {
  std::string name;
  unsigned index = 0;
  // The hardware address, when the interface has a 6-byte one (loopback has all zeros).
  std::optional<std::array<uint8_t, 6>> mac;
};

// The interface that holds the dotted IPv4 @address; none when no interface holds it or the
// text is not an address, with the reason in *error when given.
std::optional<InterfaceInfo> interface_for_address(std::string_view address,
                                                   std::string *error = nullptr);

} // namespace netinfo
