// Fuzz target: the BFCP decoder over every message of a datagram, the dump of each and the
// re-encoding of what decoded.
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
  return 0;
}
