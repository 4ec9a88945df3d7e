// Arbitrary bytes as one datagram: whatever decodes must encode, and decode again to the same
// fields.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sipmsg_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipMsg first, second;
  static bool quiet = (SipMsg_setDecodeWarnings(false), true);
  (void)quiet;
  if (size > 200000)
    return 0;
  std::string bytes(reinterpret_cast<const char *>(data), size);
  sipmsgtest::Decoded d = sipmsgtest::decode(&first, bytes, false);
  if (d.result != SIP_PARTIAL_COMPLETE)
    return 0;
  bool ok = false;
  std::string wire = sipmsgtest::encode(&first, &ok);
  if (!ok)
    abort();
  sipmsgtest::Decoded again = sipmsgtest::decode(&second, wire, true);
  if (again.result != SIP_PARTIAL_COMPLETE || !sipmsgtest::fieldDifference(&first, &second).empty())
    abort();
  return 0;
}
