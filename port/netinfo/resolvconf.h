// DNS domain and servers from the resolver configuration: the Linux stand-in for
// GetNetworkParams and the DNS suffix of GetAdaptersAddresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netinfo
{

inline constexpr const char *kResolverConfigPath = "/etc/resolv.conf";
// The C library's resolver uses no more name servers than this.
inline constexpr size_t kMaxNameServers = 3;
// The longest DNS name in text form.
inline constexpr size_t kMaxDomainName = 253;
// A larger file is refused rather than read in part.
inline constexpr size_t kMaxResolverConfigSize = 1 << 20;

struct ResolverConfig {
  // The "domain" line, or else the first "search" entry; empty when neither is given.
  std::string domain;
  std::vector<std::string> search;
  // Name server addresses in file order (IPv4 or IPv6 text), at most kMaxNameServers.
  std::vector<std::string> servers;
};

// Reads resolv.conf text as the C library does: keyword lines, ';' and '#' comments, "domain"
// and "search" replacing each other (the later line wins). Malformed addresses and over-long
// names are skipped.
ResolverConfig parse_resolver_config(std::string_view text);

// Reads and parses a file. A missing file is an empty configuration (the resolver then uses its
// defaults); an unreadable or oversized one fails with the reason in *error.
bool read_resolver_config(const std::string &path, ResolverConfig *config, std::string *error);

// The machine's DNS domain: the resolver configuration's domain, else the part of the host name
// after its first dot; empty when the machine has none, no answer when the file cannot be read.
std::optional<std::string> dns_domain(const std::string &path = kResolverConfigPath,
                                      std::string *error = nullptr);

} // namespace netinfo
