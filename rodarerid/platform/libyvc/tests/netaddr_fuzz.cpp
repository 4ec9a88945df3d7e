// Address text from the network (SIP headers, SDP) through every parser and back to text.
#include <cstdint>
#include <cstring>
#include <string>

#include "netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
  NetAddr a;
  char buf[NETADDR_STRLEN];
  NetAddr_clear(&a);
  if (NetAddr_initFromStringWithPort(&a, text.c_str(), NET_PROTO_TCP)) {
    if (!NetAddr_toString(&a, buf, sizeof buf, true))
      __builtin_trap();
    // What we write must read back as the same address.
    NetAddr b;
    if (!NetAddr_initFromStringWithPort(&b, buf, NET_PROTO_TCP) || !NetAddr_alike(&a, &b))
      __builtin_trap();
  }
  NetAddr_initFromString(&a, text.c_str(), 5060, NET_PROTO_UDP);
  NetAddr_toURLString(&a, buf, size % sizeof buf);
  return 0;
}
