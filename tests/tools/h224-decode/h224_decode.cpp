// h224-decode FILE: decodes FILE as one H.224 frame and prints its client, segment octet and
// CME or H.281 content on one line. Exit 2 on a refused input.
#include <cstdio>

#include "h224engine.h"

using namespace H224Stack;

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: h224-decode FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "h224-decode: cannot open %s\n", argv[1]);
    return 2;
  }
  uint8_t buf[H224_RX_JUMBO];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n >= H224_RX_JUMBO) {
    fprintf(stderr, "h224-decode: frame of %d bytes or more\n", H224_RX_JUMBO);
    return 2;
  }
  Q922Header q;
  H224Header h;
  if (!q.read(buf, n) || !h.read(buf + 3, n - 3)) {
    fprintf(stderr, "h224-decode: malformed frame\n");
    return 2;
  }
  uint8_t seg = uint8_t((h.es ? 0x80 : 0) | (h.bs ? 0x40 : 0) | (h.c1 ? 0x20 : 0) |
                        (h.c0 ? 0x10 : 0) | h.segment);
  uint8_t client = h.client.octets[0] & 0x7F;
  printf("client=%u seg=0x%02X", client, seg);
  if (client == H224_CLIENT_CME) {
    printf(" cme=%u resp=%u clients=", h.cmeCode, h.cmeResp);
    const uint8_t *b = h.cmeBody();
    size_t bl = h.cmeBodyLength();
    size_t off = 0, count = 0;
    if (h.cmeCode == H224_CME_CLIENT_LIST && h.cmeResp == H224_CME_MESSAGE) {
      count = b[0];
      off = 1;
    } else if (h.cmeCode == H224_CME_EXTRA_CAPS) {
      count = 1;
    }
    for (size_t i = 0; i < count; i++) {
      H224ClientId id;
      size_t used = id.read(b + off, bl - off);
      if (used == 0)
        break;
      printf("%s%u%s", i ? "," : "", id.octets[0] & 0x7F, id.hasExtraCaps() ? "+" : "");
      off += used;
    }
  } else if (client == H224_CLIENT_FECC) {
    H281Message m;
    if (!m.read(h.data(), h.dataLength())) {
      printf("\n");
      fprintf(stderr, "h224-decode: malformed H.281 request\n");
      return 2;
    }
    printf(" h281=%u", m.request);
    if (m.request <= H281Message::kStop)
      printf(" action=0x%02X", h.data()[1]);
    if (m.request == H281Message::kStart)
      printf(" timeout-ms=%u", m.timeoutMs);
  }
  printf("\n");
  return 0;
}
