#include "resolvconf.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string_view text(reinterpret_cast<const char *>(data), data ? size : 0);
  netinfo::ResolverConfig config = netinfo::parse_resolver_config(text);
  if (config.servers.size() > netinfo::kMaxNameServers)
    std::abort();
  if (config.domain.size() > netinfo::kMaxDomainName)
    std::abort();
  if (!config.domain.empty() && (config.search.empty() || config.search.front() != config.domain))
    std::abort();
  return 0;
}
