/*
 * Builds XOR parity packets over groups of RTP packets and uses them to rebuild one lost packet
 * per group. On the sending side, protect looks up the running group by SSRC, folds the packet
 * into it and copies the FEC packet out once the group is full, closed on request or unable to
 * take the packet. On the receiving side, media packets are copied into a history ring, and an FEC
 * packet is matched against that ring by SSRC and sequence number. Sender and receiver share no
 * state; each needs its reset first, then start or enable, before it does any work.
 */
#include "fec_rfc5109.h"

#include <cstdlib>
#include <cstring>

#include "byteorder.h"

namespace
{

// FEC header (after the RTP header): E L P X CC, M PT, SN base, TS recovery, length
// recovery; then the ULP header: protection length and mask.
const size_t kFecHdr = 10;
// Offsets from the start of the packet: 12 bytes of RTP header plus the 10-byte FEC header give
// 22, and the mask follows the two length bytes.
const size_t kProtectionLengthAt = 22;
const size_t kMaskAt = 24;
const size_t kLongMaskExtra = 4;
const uint8_t kLongMaskBit = 0x40;

bool isRtp(const uint8_t *packet, size_t len)
{
  // The length test must come before the subtraction, which would wrap for short input. The upper
  // bound lets callers keep the protected length in 16 bits.
  return packet && len >= FEC_RTP_HEADER_SIZE && (packet[0] >> 6) == 2 &&
         len - FEC_RTP_HEADER_SIZE <= 0xffff;
}

// Leaves used, ssrc and fecSeq alone, so the stream keeps its slot and its FEC numbering from one
// group to the next.
void clearGroup(FecRfc5109Group *g)
{
  g->packetsInGroup = 0;
  g->groupComplete = false;
  g->largestLength = 0;
}

FecRfc5109Group *groupFor(FecRfc5109Tx *tx, uint32_t ssrc)
{
  FecRfc5109Group *freeSlot = nullptr;
  FecRfc5109Group *oldest = &tx->groups[0];
  for (auto &g : tx->groups) {
    if (g.used && g.ssrc == ssrc)
      return &g;
    if (!g.used && !freeSlot)
      freeSlot = &g;
    if (g.lastUse < oldest->lastUse)
      oldest = &g;
  }
  // More senders than slots: the least recently used stream loses its running group.
  FecRfc5109Group *g = freeSlot ? freeSlot : oldest;
  g->used = true;
  g->ssrc = ssrc;
  g->fecSeq = 0;
  clearGroup(g);
  return g;
}

void emit(FecRfc5109Group *g, FecRfc5109Out *out)
{
  // largestLength is the longest protected part in the group, so only the part of the buffer that
  // carries parity is sent.
  out->length = uint16_t(FEC_HEADER_SIZE + g->largestLength);
  std::memcpy(out->data, g->fecPacket, out->length);
  g->fecSeq++;
  clearGroup(g);
}

void freeSlot(FecRfc5109Rx *rx, int slot)
{
  FecRfc5109Slot &s = rx->history[slot];
  // An empty slot returns early, so filledSlots drops only for a copy that was really held.
  if (!s.packet)
    return;
  std::free(s.packet);
  s.packet = nullptr;
  rx->filledSlots--;
}

void clearHistory(FecRfc5109Rx *rx)
{
  for (int i = 0; i < FEC_HISTORY_SLOTS; i++)
    freeSlot(rx, i);
  rx->filledSlots = 0;
  rx->nextSlot = 0;
  rx->lastSlot = -1;
}

void storeMedia(FecRfc5109Rx *rx, const uint8_t *data, size_t len)
{
  const int slot = rx->nextSlot;
  // Once the ring has wrapped, this slot holds the oldest copy. The position advances before the
  // allocation, so a failed malloc leaves an empty slot rather than an old packet.
  freeSlot(rx, slot);
  rx->nextSlot = uint16_t((slot + 1) % FEC_HISTORY_SLOTS);
  rx->lastSlot = int16_t(slot);
  auto *copy = static_cast<uint8_t *>(std::malloc(len));
  if (!copy)
    return;
  std::memcpy(copy, data, len);
  FecRfc5109Slot &s = rx->history[slot];
  s.packet = copy;
  s.payloadLength = uint16_t(len - FEC_RTP_HEADER_SIZE);
  s.ssrc = ByteOrder_get32(data + 8);
  s.seq = ByteOrder_get16(data + 2);
  rx->filledSlots++;
}

// Releases the group's packets found in the history; present holds slot indices, so this must run
// before the state is cleared for the next FEC packet.
void freePresent(FecRfc5109Rx *rx)
{
  for (int i = 0; i < rx->fec.numPresent; i++)
    freeSlot(rx, rx->fec.present[i]);
}

FecRxResult receiveFec(FecRfc5109Rx *rx, uint8_t *data, size_t len)
{
  fecPacketState &st = rx->fec;
  std::memset(&st, 0, sizeof st);
  st.fecPacket = data;
  st.fecLength = len;
  if (len < FEC_HEADER_SIZE)
    return FEC_RX_DROP;

  // Standard peers use the long 48-bit mask for wide groups; its header is 4 bytes longer.
  const uint8_t *fecHdr = data + FEC_RTP_HEADER_SIZE;
  const bool longMask = (fecHdr[0] & kLongMaskBit) != 0;
  const unsigned maskBits = longMask ? 48 : FEC_MASK_BITS;
  const size_t headerSize = FEC_HEADER_SIZE + (longMask ? kLongMaskExtra : 0);
  if (len < headerSize)
    return FEC_RX_DROP;
  const uint16_t snBase = ByteOrder_get16(fecHdr + 2);
  const uint16_t protectionLength = ByteOrder_get16(data + kProtectionLengthAt);
  uint64_t mask = ByteOrder_get16(data + kMaskAt);
  // The 16 bits already read become bits 47 to 32 and the next four bytes the rest, so the SN base
  // stays at the top bit in both mask forms.
  if (longMask)
    mask = mask << 32 | ByteOrder_get32(data + kMaskAt + 2);
  // A damaged or hostile FEC packet claiming more payload than it carries.
  if (protectionLength > len - headerSize)
    return FEC_RX_DROP;
  st.numProtected = uint16_t(__builtin_popcountll(mask));
  if (st.numProtected == 0)
    return FEC_RX_DROP;

  const uint32_t ssrc = ByteOrder_get32(data + 8);
  // Bits still set are packets not yet found. Clearing a bit on its first match means a duplicate
  // in the history is counted once, which also keeps numPresent within the 48 entries of present.
  uint64_t remaining = mask;
  for (int i = 0; i < FEC_HISTORY_SLOTS; i++) {
    const FecRfc5109Slot &s = rx->history[i];
    if (!s.packet || s.ssrc != ssrc)
      continue;
    // The 16-bit cast handles sequence wrap: with base 65534, packet 1 gives offset 3. A packet
    // before the base gives a huge offset and is skipped.
    const unsigned d = uint16_t(s.seq - snBase);
    if (d >= maskBits)
      continue;
    const uint64_t bit = uint64_t(1) << (maskBits - 1 - d);
    if (remaining & bit) {
      remaining &= ~bit;
      st.present[st.numPresent++] = i;
    }
  }
  st.numMissing = uint16_t(st.numProtected - st.numPresent);
  // One XOR equation can yield one unknown: with none missing there is nothing to rebuild, with
  // two or more they cannot be told apart. The matched copies are released here as well.
  if (st.numMissing != 1) {
    freePresent(rx);
    return FEC_RX_DROP;
  }
  // Exactly one bit is left, and 63 minus the leading zeros is its position. For a short mask with
  // 0x1000 left, that is 63 - 51 = 12, so the index is 15 - 12 = 3 and the lost packet is base +
  // 3.
  const unsigned missingIndex = maskBits - 1 - unsigned(63 - __builtin_clzll(remaining));
  st.missingSeq = uint16_t(snBase + missingIndex);

  // XORing the present packets out of the recovery fields leaves the lost packet's own values. The
  // top two bits of the first byte are not part of the parity and are replaced by RTP version 2
  // below.
  uint8_t b0 = fecHdr[0], b1 = fecHdr[1];
  uint32_t ts = ByteOrder_get32(fecHdr + 4);
  uint16_t length = ByteOrder_get16(fecHdr + 8);
  for (int i = 0; i < st.numPresent; i++) {
    const FecRfc5109Slot &s = rx->history[st.present[i]];
    b0 ^= s.packet[0] & 0x3f;
    b1 ^= s.packet[1];
    ts ^= ByteOrder_get32(s.packet + 4);
    length ^= s.payloadLength;
  }
  // A longer result would need parity bytes the packet does not have. Up to this point data has
  // not been written, so a dropped packet is left as it came.
  if (length > protectionLength)
    return FEC_RX_DROP;
  st.recoveredLength = length;

  st.rtpHeader[0] = uint8_t((b0 & 0x3f) | 0x80);
  st.rtpHeader[1] = b1;
  ByteOrder_put16(st.rtpHeader + 2, st.missingSeq);
  ByteOrder_put32(st.rtpHeader + 4, ts);
  ByteOrder_put32(st.rtpHeader + 8, ssrc);

  // Rebuilt in place: the payload moves forward over the FEC headers.
  uint8_t *payload = data + FEC_RTP_HEADER_SIZE;
  // Source and destination overlap, being 14 bytes apart with the short mask and 18 with the long
  // one, hence memmove.
  std::memmove(payload, data + headerSize, length);
  for (int i = 0; i < st.numPresent; i++) {
    const FecRfc5109Slot &s = rx->history[st.present[i]];
    // A shorter packet counts as padded with zeros, which XOR leaves unchanged; bytes of a longer
    // one beyond the recovered length are not needed.
    const size_t n = s.payloadLength < length ? s.payloadLength : length;
    const uint8_t *src = s.packet + FEC_RTP_HEADER_SIZE;
    for (size_t k = 0; k < n; k++)
      payload[k] ^= src[k];
  }
  std::memcpy(data, st.rtpHeader, FEC_RTP_HEADER_SIZE);
  freePresent(rx);
  rx->recoveredLength = length;
  return FEC_RX_RECOVERED;
}

} // namespace

void FecRfc5109Tx_reset(FecRfc5109Tx *tx, uint8_t payloadNumber)
{
  // Also clears active, so protect returns 0 until start is called.
  std::memset(tx, 0, sizeof *tx);
  tx->payloadNumber = payloadNumber;
}

void FecRfc5109Tx_start(FecRfc5109Tx *tx, uint16_t groupSize)
{
  tx->active = true;
  const uint16_t maxGroup = FEC_MASK_BITS;
  // Clamped to what the short mask can describe: 0 becomes 1 and 20 becomes 16.
  tx->groupSize = groupSize < 1 ? 1 : groupSize > maxGroup ? maxGroup : groupSize;
  tx->useCounter = 0;
  for (auto &g : tx->groups) {
    g.used = false;
    g.fecSeq = 0;
    clearGroup(&g);
  }
}

void FecRfc5109Tx_stop(FecRfc5109Tx *tx)
{
  tx->active = false;
  // Unfinished groups are discarded without sending their FEC packet.
  for (auto &g : tx->groups)
    clearGroup(&g);
}

bool FecRfc5109Tx_firstPacket(uint8_t *fec, size_t fecSize, const uint8_t *packet, size_t len,
                              uint8_t payloadNumber, uint16_t fecSeq)
{
  if (!fec || !isRtp(packet, len) || fecSize < FEC_HEADER_SIZE ||
      len - FEC_RTP_HEADER_SIZE > fecSize - FEC_HEADER_SIZE)
    return false;
  const uint16_t plen = uint16_t(len - FEC_RTP_HEADER_SIZE);
  // The whole buffer is zeroed, not just this packet's part: a later, longer packet is XORed into
  // bytes beyond it, which must start at zero.
  std::memset(fec, 0, fecSize);
  fec[0] = 0x80;
  fec[1] = payloadNumber & 0x7f;
  ByteOrder_put16(fec + 2, fecSeq);
  std::memcpy(fec + 4, packet + 4, 8); // timestamp and SSRC
  uint8_t *fecHdr = fec + FEC_RTP_HEADER_SIZE;
  // The parity of a single packet is the packet itself, so the fields are copied. Masking out the
  // RTP version leaves the E and L bits clear, which announces the short mask.
  fecHdr[0] = packet[0] & 0x3f;
  fecHdr[1] = packet[1];
  std::memcpy(fecHdr + 2, packet + 2, 2); // SN base
  std::memcpy(fecHdr + 4, packet + 4, 4); // TS recovery
  ByteOrder_put16(fecHdr + 8, plen);
  uint8_t *ulp = fec + FEC_RTP_HEADER_SIZE + kFecHdr;
  ByteOrder_put16(ulp, plen);
  // The top mask bit stands for the SN base, which is this packet.
  ulp[2] = 0x80;
  std::memcpy(fec + FEC_HEADER_SIZE, packet + FEC_RTP_HEADER_SIZE, plen);
  return true;
}

bool FecRfc5109Tx_addPacket(uint8_t *fec, size_t fecSize, const uint8_t *packet, size_t len)
{
  if (!fec || !isRtp(packet, len) || fecSize < FEC_HEADER_SIZE ||
      len - FEC_RTP_HEADER_SIZE > fecSize - FEC_HEADER_SIZE)
    return false;
  if (std::memcmp(fec + 8, packet + 8, 4) != 0)
    return false;
  uint8_t *fecHdr = fec + FEC_RTP_HEADER_SIZE;
  uint8_t *ulp = fecHdr + kFecHdr;
  // Offset from the group's first packet, modulo 65536. With base 1, packet 40 gives 39 and is
  // refused, as is a packet older than the base.
  const unsigned d = uint16_t(ByteOrder_get16(packet + 2) - ByteOrder_get16(fecHdr + 2));
  const uint16_t mask = ByteOrder_get16(ulp + 2);
  // Outside the short mask, or already in the group: folding it in would corrupt recovery.
  if (d >= FEC_MASK_BITS || (mask & (0x8000u >> d)))
    return false;
  const uint16_t plen = uint16_t(len - FEC_RTP_HEADER_SIZE);

  // The FEC packet's own timestamp follows the packet folded in last; the XOR of the timestamps is
  // kept separately in the FEC header.
  std::memcpy(fec + 4, packet + 4, 4);
  fecHdr[0] ^= packet[0] & 0x3f;
  fecHdr[1] ^= packet[1];
  for (int i = 0; i < 4; i++)
    fecHdr[4 + i] ^= packet[4 + i];
  ByteOrder_put16(fecHdr + 8, ByteOrder_get16(fecHdr + 8) ^ plen);
  // The protection length is the maximum of the lengths, whereas the length recovery field above
  // is their XOR.
  if (plen > ByteOrder_get16(ulp))
    ByteOrder_put16(ulp, plen);
  ByteOrder_put16(ulp + 2, uint16_t(mask | (0x8000u >> d)));
  uint8_t *payload = fec + FEC_HEADER_SIZE;
  const uint8_t *src = packet + FEC_RTP_HEADER_SIZE;
  for (size_t k = 0; k < plen; k++)
    payload[k] ^= src[k];
  return true;
}

int FecRfc5109Tx_protect(FecRfc5109Tx *tx, const uint8_t *packet, size_t len, bool closeGroup,
                         FecRfc5109Out out[2])
{
  if (!tx || !out || !isRtp(packet, len) || len - FEC_RTP_HEADER_SIZE > FEC_MAX_PROTECTED_LENGTH)
    return -1;
  if (!tx->active)
    return 0;
  FecRfc5109Group *g = groupFor(tx, ByteOrder_get32(packet + 8));
  // Marks the stream as the most recently used, so groupFor evicts another one first.
  g->lastUse = ++tx->useCounter;
  int count = 0;
  // A successful add is the normal path and skips the firstPacket call below. After a refusal,
  // emit sets packetsInGroup to 0 and advances fecSeq, so the same packet then opens a new group.
  if (g->packetsInGroup > 0 &&
      !FecRfc5109Tx_addPacket(g->fecPacket, sizeof g->fecPacket, packet, len)) {
    // The packet cannot join the running group: close it early and start afresh.
    emit(g, &out[count++]);
  }
  if (g->packetsInGroup == 0 && !FecRfc5109Tx_firstPacket(g->fecPacket, sizeof g->fecPacket, packet,
                                                          len, tx->payloadNumber, g->fecSeq))
    return count > 0 ? count : -1;
  g->packetsInGroup++;
  const uint16_t plen = uint16_t(len - FEC_RTP_HEADER_SIZE);
  if (plen > g->largestLength)
    g->largestLength = plen;
  g->groupComplete = g->packetsInGroup >= tx->groupSize;
  // Both entries of out are filled when a packet that could not join the old group also arrives
  // with closeGroup set.
  if (g->groupComplete || closeGroup)
    emit(g, &out[count++]);
  return count;
}

void FecRfc5109Rx_reset(FecRfc5109Rx *rx, uint16_t payloadNumber)
{
  // Must come before the memset, which would wipe the pointers to the heap copies and leak them.
  clearHistory(rx);
  std::memset(rx, 0, sizeof *rx);
  rx->lastSlot = -1;
  rx->payloadNumber = payloadNumber;
}

void FecRfc5109Rx_enable(FecRfc5109Rx *rx)
{
  rx->enabled = 1;
  rx->recoveredLength = 0;
  std::memset(&rx->fec, 0, sizeof rx->fec);
  clearHistory(rx);
}

void FecRfc5109Rx_disable(FecRfc5109Rx *rx)
{
  rx->enabled = 0;
  clearHistory(rx);
}

FecRxResult FecRfc5109Rx_receive(FecRfc5109Rx *rx, uint8_t *data, size_t len)
{
  // While disabled, FEC packets pass through like media and nothing is stored.
  if (!rx || !rx->enabled || !data || len < FEC_RTP_HEADER_SIZE)
    return FEC_RX_PASS;
  // The mask removes the marker bit, which shares this byte with the payload type.
  if ((data[1] & 0x7f) != rx->payloadNumber) {
    if (isRtp(data, len))
      storeMedia(rx, data, len);
    return FEC_RX_PASS;
  }
  return receiveFec(rx, data, len);
}
