// DNS responses from the network: the first byte picks the record kind asked for, the rest
// is the datagram.
#include <cstddef>
#include <cstdint>

#include "dnscodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 65536)
    return 0;
  static const DnsSubKind kinds[] = {DNS_SUB_A, DNS_SUB_AAAA, DNS_SUB_SRV, DNS_SUB_NAPTR};
  static DnsDecoded out;
  DnsSubKind kind = kinds[data[0] % 4];
  if (DNSC_decodeResponse(data + 1, static_cast<int>(size - 1), kind, &out) == DNS_ERR_OK &&
      out.srvCount > 0)
    dnsSrvSort(out.srv, out.srvCount);
  return 0;
}
