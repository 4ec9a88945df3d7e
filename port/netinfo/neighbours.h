// The default gateway of an interface and the hardware address of a neighbour: the Linux
// stand-in for the gateway of GetAdaptersInfo and for SendARP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netinfo
{

inline constexpr const char *kRouteTablePath = "/proc/net/route";

// The gateway (dotted IPv4) of the first default route through @interface in the text of
// /proc/net/route; none when there is no such route. Malformed lines are skipped.
std::optional<std::string> parse_default_gateway(std::string_view route_table,
                                                 std::string_view interface);

// The same from the file.
std::optional<std::string> default_gateway(std::string_view interface,
                                           const std::string &path = kRouteTablePath,
                                           std::string *error = nullptr);

// The hardware address the kernel's neighbour table holds for the dotted IPv4 @address on
// @interface, asked with RTM_GETNEIGH; none while it is unknown (or incomplete, or failed).
std::optional<std::array<uint8_t, 6>>
neighbour_mac(std::string_view address, std::string_view interface, std::string *error = nullptr);

// The hardware address of the default gateway of the interface that holds @own_address:
// looks the neighbour up and, when the kernel does not know it yet, sends one datagram from
// the own address toward the gateway so that it resolves, and waits up to @wait_ms. Through
// an interface that resolves no neighbours (loopback, a tunnel, "arp off") it does not wait.
std::optional<std::array<uint8_t, 6>> gateway_mac_for_address(std::string_view own_address,
                                                              std::string *error = nullptr,
                                                              int wait_ms = 1000);

} // namespace netinfo
