// Best local address toward a destination: the Linux stand-in for GetBestRoute2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netinfo
{

// The local IPv4 address the kernel would use as source toward a dotted IPv4 destination, found
// by connecting a UDP socket (nothing is sent). Host names, empty text, malformed addresses and
// unreachable destinations give no answer, with the reason in *error when given.
std::optional<std::string> best_source_address(std::string_view destination,
                                               std::string *error = nullptr);

} // namespace netinfo
