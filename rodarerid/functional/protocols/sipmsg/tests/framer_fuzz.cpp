// Arbitrary bytes as a TCP stream cut into pieces chosen by the first byte: the framer must
// always make progress and never read or write outside its input and buffers.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sipframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipMsg msg;
  static SipPartialDecoder decoder;
  static bool quiet = (SipMsg_setDecodeWarnings(false), true);
  (void)quiet;
  if (size < 1 || size > 200000)
    return 0;
  const size_t piece = 1 + data[0] * 37u % 4096u;
  const bool stream = (data[0] & 1) == 0;
  const char *p = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  SipPartialDecoder_reset(&decoder, &msg);
  while (left > 0) {
    uint32_t n = static_cast<uint32_t>(left < piece ? left : piece);
    uint32_t rem = 0;
    int r = SipPartialDecoder_process(&decoder, p, n, stream, &rem);
    if (rem > n)
      abort();
    if (r != SIP_PARTIAL_MORE) {
      SipPartialDecoder_errorText(&decoder);
      SipPartialDecoder_reset(&decoder, &msg);
    } else if (rem != 0) {
      abort(); // "more" always takes every byte
    }
    p += n - rem;
    left -= n - rem;
  }
  return 0;
}
