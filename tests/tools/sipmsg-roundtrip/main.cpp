// Decodes a file as one SIP message (one datagram) and prints it re-encoded.
// Exit 0 with the message on standard output, or 2 with one line of reason on standard error.
#include <cstdio>
#include <vector>

#include "sipframe.h"
#include "sipmsg.h"

namespace
{

constexpr size_t kMaxFile = 1 << 20;

SipMsg gMsg;
SipPartialDecoder gDecoder;
char gOut[1 << 17];

int refuse(const char *what, const char *detail)
{
  fprintf(stderr, "%s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 2;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    return refuse("usage: sipmsg-roundtrip FILE", nullptr);
  FILE *f = fopen(argv[1], "rb");
  if (!f)
    return refuse("cannot open file", argv[1]);
  std::vector<char> data(kMaxFile + 1);
  size_t n = fread(data.data(), 1, data.size(), f);
  fclose(f);
  if (n > kMaxFile)
    return refuse("refused", "file larger than a SIP message can be");
  SipMsg_setDecodeWarnings(false);
  SipPartialDecoder_reset(&gDecoder, &gMsg);
  uint32_t remaining = 0;
  int r = SipPartialDecoder_process(&gDecoder, data.data(), static_cast<uint32_t>(n), false,
                                    &remaining);
  if (r == SIP_PARTIAL_MORE)
    return refuse("refused", gDecoder.pendingResult != SIP_PARTIAL_MORE
                                 ? SipPartialDecoder_errorText(&gDecoder)
                                 : "incomplete message");
  if (r != SIP_PARTIAL_COMPLETE)
    return refuse("refused", SipPartialDecoder_errorText(&gDecoder));
  Stream s;
  Stream_initString(&s, gOut, sizeof gOut);
  if (!SipMsg_encode(&gMsg, &s))
    return refuse("refused", "the message cannot be encoded");
  fwrite(gOut, 1, static_cast<size_t>(Stream_getLength(&s)), stdout);
  return 0;
}
