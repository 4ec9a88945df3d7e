// A whole TCP byte stream read the way the transport reads a connection: in pieces as the
// socket gives them, each message framed by its Content-Length, a refused message skipped to
// its end and the next one read at once. The messages found, refused ones included, must be
// the same however the stream is cut into pieces; no body may exceed the limit, and no byte
// may be read outside the input or the buffers.
//
// Input: the first byte chooses the piece size of the second reading (the first reads pieces
// of the transport's 5120-byte receive buffer); the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sipframe.h"

namespace
{

struct Found {
  int result;
  uint32_t end; // offset in the stream just after the message
  int status;
  uint32_t contentLength;
  uint32_t bodyHash;

  bool operator==(const Found &o) const
  {
    return result == o.result && end == o.end && status == o.status &&
           contentLength == o.contentLength && bodyHash == o.bodyHash;
  }
};

uint32_t hash(const char *p, uint32_t n)
{
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; i++)
    h = (h ^ uint8_t(p[i])) * 16777619u;
  return h;
}

// Reads the stream in pieces of `piece` bytes. A refused message that leaves the stream out of
// step ends the reading with a mark (the transport then closes the connection).
std::vector<Found> readStream(SipPartialDecoder *d, SipMsg *m, const char *data, size_t size,
                              size_t piece)
{
  std::vector<Found> found;
  SipPartialDecoder_reset(d, m);
  size_t pos = 0;
  while (pos < size) {
    uint32_t n = uint32_t(size - pos < piece ? size - pos : piece);
    uint32_t off = 0;
    int idle = 0;
    // One read: messages are taken from it until it is used up.
    while (off < n) {
      uint32_t rem = 0;
      int r = SipPartialDecoder_process(d, data + pos + off, n - off, true, &rem);
      if (rem > n - off)
        abort();
      uint32_t used = (n - off) - rem;
      off += used;
      if (r == SIP_PARTIAL_MORE) {
        if (rem != 0)
          abort(); // "more" always takes every byte
        continue;
      }
      // A line's end shows only with the byte after it, which may come in the next read: a
      // message may end before the read's first byte. Once, after a reset: never twice.
      if (used == 0 && idle++ > 0)
        abort();
      if (used > 0)
        idle = 0;
      Found f{r, uint32_t(pos + off), 0, 0, 0};
      if (r == SIP_PARTIAL_COMPLETE) {
        if (m->contentLength > SIP_PARTIAL_DECODER_BODY_MAX || (m->contentLength && !m->pBody))
          abort();
        f.contentLength = m->contentLength;
        f.bodyHash = hash(m->pBody, m->contentLength);
      } else {
        f.status = SipPartialDecoder_errorStatus(d);
        if (f.status != 400 && f.status != 413 && f.status != 513)
          abort();
        SipPartialDecoder_errorText(d);
        if (!SipPartialDecoder_inStep(d)) {
          found.push_back(f);
          found.push_back(Found{-1, 0, 0, 0, 0}); // out of step: the connection ends here
          return found;
        }
      }
      found.push_back(f);
      SipPartialDecoder_reset(d, m);
    }
    pos += n;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SipMsg msg;
  static SipPartialDecoder decoder;
  static bool quiet = (SipMsg_setDecodeWarnings(false), true);
  (void)quiet;
  if (size < 1 || size > 400000)
    return 0;
  const size_t piece = 1 + data[0] * 37u % 8192u;
  const char *p = reinterpret_cast<const char *>(data + 1);
  std::vector<Found> a = readStream(&decoder, &msg, p, size - 1, 5120);
  std::vector<Found> b = readStream(&decoder, &msg, p, size - 1, piece);
  // A message cut differently is still the same message.
  if (!(a == b))
    abort();
  return 0;
}
