// Received bytes as the transport takes them: framed (a stream in pieces, or one datagram),
// then each message checked; requests get their Via annotated and the error answer built and
// encoded. Nothing may read or write outside its buffers, and an answer must always encode.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sipframe.h"
#include "siptrnspcheck.h"

namespace
{

void checkOne(SipMsg *m, const NetAddr *src)
{
  static SipMsg answer;
  static char buf[65536];
  char reason[SIPTRNSP_REASON_MAX + 1];
  if (m->bIsRequest) {
    int status = sipTrnspValidateRequest(m, reason, sizeof reason);
    if (status == 0) {
      sipTrnspAnnotateVia(m, src);
    } else if (sipTrnspBuildErrorResponse(&answer, m, src, status, reason)) {
      Stream s;
      Stream_initString(&s, buf, sizeof buf);
      if (!SipMsg_encode(&answer, &s))
        abort();
    }
  } else {
    sipTrnspValidateResponse(m, reason, sizeof reason);
  }
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  SipMsg_encode(m, &s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipMsg msg;
  static SipPartialDecoder decoder;
  static bool quiet = (SipMsg_setDecodeWarnings(false), true);
  (void)quiet;
  if (size < 1 || size > 100000)
    return 0;
  NetAddr src;
  NetAddr_initFromString(&src, (data[0] & 2) ? "::1" : "192.0.2.7", 40000 + data[0], NET_PROTO_UDP);
  const bool stream = (data[0] & 1) == 0;
  const size_t piece = stream ? 1 + data[0] * 37u % 5120u : size;
  const char *p = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  SipPartialDecoder_reset(&decoder, &msg);
  while (left > 0) {
    uint32_t n = static_cast<uint32_t>(left < piece ? left : piece);
    uint32_t rem = 0;
    int r = SipPartialDecoder_process(&decoder, p, n, stream, &rem);
    if (rem > n)
      abort();
    if (r == SIP_PARTIAL_COMPLETE || r == SIP_PARTIAL_FLAWED)
      checkOne(&msg, &src);
    if (r != SIP_PARTIAL_MORE)
      SipPartialDecoder_reset(&decoder, &msg);
    if (!stream)
      break;
    if (n == rem)
      break;
    p += n - rem;
    left -= n - rem;
  }
  return 0;
}
