// The FEC receive path over a sequence of packets. Input: records of a 2-byte big-endian
// length and that many bytes; each record goes to the receiver. Records with the high bit
// of the length set also go through a sender first, and its FEC packets reach the receiver
// after them, so recovery runs over well-formed and hostile groups alike.
#include <vector>

#include "fec_rfc5109.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FecRfc5109Rx rx{};
  FecRfc5109Rx_reset(&rx, 22);
  FecRfc5109Rx_enable(&rx);
  static FecRfc5109Tx tx;
  FecRfc5109Tx_reset(&tx, 22);
  FecRfc5109Tx_start(&tx, 4);
  static FecRfc5109Out out[2];

  size_t at = 0;
  while (at + 2 <= size) {
    const bool viaSender = data[at] & 0x80;
    size_t len = size_t((data[at] & 0x7f) << 8 | data[at + 1]);
    at += 2;
    if (len > size - at)
      len = size - at;
    // Exact-size copies so any read past a packet is caught.
    std::vector<uint8_t> packet(data + at, data + at + len);
    at += len;
    int n = viaSender ? FecRfc5109Tx_protect(&tx, packet.data(), packet.size(), false, out) : 0;
    if (FecRfc5109Rx_receive(&rx, packet.data(), packet.size()) == FEC_RX_RECOVERED &&
        12u + rx.recoveredLength > packet.size())
      __builtin_trap();
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> fec(out[i].data, out[i].data + out[i].length);
      if (FecRfc5109Rx_receive(&rx, fec.data(), fec.size()) == FEC_RX_RECOVERED &&
          12u + rx.recoveredLength > fec.size())
        __builtin_trap();
    }
  }
  FecRfc5109Rx_disable(&rx);
  return 0;
}
