// Fuzz target: the BFCP decoder over every message of a datagram, the dump of each and the
// re-encoding of what decoded, then the same bytes as a TCP stream cut in two.
#include <cstdint>
#include <cstring>

#include "bfcpmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > BFCP_PACKET_SIZE)
    return 0;
  BFCP_PACKET packet;
  BFCP_PACKET_clear(&packet);
  if (size > 0)
    memcpy(packet.data, data, size);
  packet.length = uint32_t(size);
  bool more = true;
  for (int i = 0; more && i < 1024; i++) {
    BFCPMSG msg;
    BFCPMSG_init(&msg);
    bool ok = BFCPMSG_decode(&msg, &more, &packet);
    char text[BFCP_DUMP_SIZE];
    BFCPMSG_format(&msg, text, sizeof text);
    if (!ok)
      break;
    BFCP_PACKET out;
    BFCPMSG_build(&msg, uint32_t(msg.primitive), msg.confId, msg.transId, msg.userId,
                  msg.floorIds[0], msg.floorReqId, msg.reqStatus, msg.errorCode, msg.requestedById);
    BFCPMSG_encode(&out, &msg);
  }

  // The same bytes as a TCP stream cut in two where the first byte says.
  static BFCP_STREAM s_stream;
  s_stream.length = 0;
  size_t cut = size ? data[0] % (size + 1) : 0;
  const uint8_t *pieces[2] = {data, data + cut};
  size_t lengths[2] = {cut, size - cut};
  for (int i = 0; i < 2; i++) {
    if (!BFCP_STREAM_join(&s_stream, size ? pieces[i] : packet.data, uint32_t(lengths[i]), &packet,
                          "fuzz") ||
        BFCP_STREAM_keepPartial(&s_stream, &packet))
      continue;
    for (bool more2 = true; more2;) {
      BFCPMSG msg;
      BFCPMSG_init(&msg);
      if (!BFCPMSG_decode(&msg, &more2, &packet))
        break;
    }
  }
  return 0;
}
