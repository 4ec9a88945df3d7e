// bfcp-decode FILE: decodes FILE as one datagram and prints one line per message. Exit 2 on
// a refused input (unreadable, too long or a malformed message).
#include <cstdio>
#include <cstring>

#include "bfcpmsg.h"

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: bfcp-decode FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "bfcp-decode: cannot open %s\n", argv[1]);
    return 2;
  }
  static uint8_t buf[BFCP_PACKET_SIZE + 1];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  static BFCP_PACKET packet;
  if (n > BFCP_PACKET_SIZE) {
    fprintf(stderr, "bfcp-decode: datagram longer than %d bytes\n", BFCP_PACKET_SIZE);
    return 2;
  }
  BFCP_PACKET_clear(&packet);
  memcpy(packet.data, buf, n);
  packet.length = uint32_t(n);
  bool more = true;
  while (more) {
    BFCPMSG m;
    BFCPMSG_init(&m);
    if (!BFCPMSG_decode(&m, &more, &packet)) {
      fprintf(stderr, "bfcp-decode: malformed message\n");
      return 2;
    }
    printf("prim=%d conf=%u trans=%u user=%u floors=", m.primitive, m.confId, m.transId, m.userId);
    int shown = 0;
    for (uint16_t id : m.floorIds)
      if (id != 0)
        printf(shown++ ? ",%u" : "%u", id);
    if (!shown)
      printf("0");
    printf(" freq=%u status=%d err=%d\n", m.floorReqId, m.reqStatus, m.errorCode);
  }
  return 0;
}
