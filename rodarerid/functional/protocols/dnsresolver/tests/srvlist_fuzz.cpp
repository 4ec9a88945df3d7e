// SRV list files: any bytes as the file's text.
#include <cstddef>
#include <cstdint>

#include "dnsresolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static DnsResolverAnswer out;
  dnsResolverParseSrvList(reinterpret_cast<const char *>(data), size, &out);
  return 0;
}
