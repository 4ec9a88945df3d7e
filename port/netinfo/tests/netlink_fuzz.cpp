#include "addrchange.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Netlink datagrams arrive aligned; an exact-size copy keeps reads past the end visible.
  std::vector<uint8_t> copy(data, data + (data ? size : 0));
  size_t count = netinfo::count_address_events(copy.data(), copy.size());
  if (count > copy.size() / 16)
    std::abort();
  return 0;
}
