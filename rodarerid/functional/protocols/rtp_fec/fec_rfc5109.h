// RFC 5109 forward error correction for RTP: generic XOR parity, ULP with one protection
// level. The sender folds consecutive media packets of an SSRC into one running FEC packet;
// the receiver keeps the last media packets and rebuilds a single missing packet of a
// protected group. Everything after the 12-byte fixed RTP header (CSRC list, header
// extension, payload, padding) is protected. No locks: the owner serialises calls.
#ifndef RUX_FEC_RFC5109_H
#define RUX_FEC_RFC5109_H

#include <cstddef>
#include <cstdint>

enum {
  FEC_RTP_HEADER_SIZE = 12,
  // RTP header, FEC header and ULP level-0 header with the short mask.
  FEC_HEADER_SIZE = 26,
  FEC_BUFFER_SIZE = 1728,
  FEC_MAX_PROTECTED_LENGTH = FEC_BUFFER_SIZE - FEC_HEADER_SIZE,
  FEC_MASK_BITS = 16,
  FEC_HISTORY_SLOTS = 100,
  FEC_TX_MAX_SSRC = 8,
};

typedef enum FecRxResult {
  FEC_RX_PASS = 0,      // a media packet, now also kept in the history
  FEC_RX_DROP = 1,      // an FEC packet that rebuilt nothing
  FEC_RX_RECOVERED = 2, // the packet data now hold the rebuilt packet
} FecRxResult;

// The running group of one SSRC.
typedef struct FecRfc5109Group {
  bool used;
  uint32_t ssrc;
  uint16_t packetsInGroup;
  uint16_t fecSeq; // this SSRC's FEC sequence counter
  bool groupComplete;
  uint16_t largestLength;
  uint32_t lastUse;
  uint8_t fecPacket[FEC_BUFFER_SIZE];
} FecRfc5109Group;

typedef struct FecRfc5109Tx {
  bool active;
  uint8_t payloadNumber;
  uint16_t groupSize; // most media packets per FEC packet, 1..16
  uint32_t useCounter;
  FecRfc5109Group groups[FEC_TX_MAX_SSRC];
} FecRfc5109Tx;

// An FEC packet produced by FecRfc5109Tx_protect.
typedef struct FecRfc5109Out {
  uint16_t length;
  uint8_t data[FEC_BUFFER_SIZE];
} FecRfc5109Out;

typedef struct FecRfc5109Slot {
  uint8_t *packet;        // copy of the whole media packet, NULL when empty
  uint16_t payloadLength; // protected length: packet length - 12
  uint32_t ssrc;
  uint16_t seq;
} FecRfc5109Slot;

typedef struct fecPacketState {
  uint8_t *fecPacket;
  size_t fecLength;
  int present[48]; // history slots of the protected packets that are present
  uint16_t numPresent;
  uint16_t numProtected;
  uint16_t numMissing;
  uint16_t missingSeq;
  uint8_t rtpHeader[FEC_RTP_HEADER_SIZE];
  uint16_t recoveredLength;
} fecPacketState;

typedef struct FecRfc5109Rx {
  uint16_t enabled;
  uint16_t payloadNumber;
  FecRfc5109Slot history[FEC_HISTORY_SLOTS];
  uint16_t filledSlots;
  uint16_t nextSlot; // the ring wraps after FEC_HISTORY_SLOTS
  int16_t lastSlot;  // -1 before the first packet
  uint16_t recoveredLength;
  fecPacketState fec;
} FecRfc5109Rx;

// Sender.
void FecRfc5109Tx_reset(FecRfc5109Tx *tx, uint8_t payloadNumber);
void FecRfc5109Tx_start(FecRfc5109Tx *tx, uint16_t groupSize);
void FecRfc5109Tx_stop(FecRfc5109Tx *tx);
// Starts an FEC packet in fec (fecSize bytes) from one media packet. False when the packet
// is not RTP or its protected part does not fit.
bool FecRfc5109Tx_firstPacket(uint8_t *fec, size_t fecSize, const uint8_t *packet, size_t len,
                              uint8_t payloadNumber, uint16_t fecSeq);
// Folds another media packet into fec. False, with fec unchanged, when the packet is of
// another SSRC, lies outside the 16-packet mask, or does not fit.
bool FecRfc5109Tx_addPacket(uint8_t *fec, size_t fecSize, const uint8_t *packet, size_t len);
// Protects one media packet of any SSRC. closeGroup ends its group with this packet (the
// last packet of a super-P frame). Writes the FEC packets that became due into out
// (at most two: a group closed early because the packet falls outside its mask, and the
// packet's own group) and returns their count, or -1 when the packet cannot be protected.
int FecRfc5109Tx_protect(FecRfc5109Tx *tx, const uint8_t *packet, size_t len, bool closeGroup,
                         FecRfc5109Out out[2]);

// Receiver. The state starts zero-filled; reset frees any history it still holds.
void FecRfc5109Rx_reset(FecRfc5109Rx *rx, uint16_t payloadNumber);
void FecRfc5109Rx_enable(FecRfc5109Rx *rx);
void FecRfc5109Rx_disable(FecRfc5109Rx *rx);
// data holds one RTP packet of len bytes. On FEC_RX_RECOVERED, data holds the rebuilt
// packet of 12 + rx->recoveredLength bytes (never more than len).
FecRxResult FecRfc5109Rx_receive(FecRfc5109Rx *rx, uint8_t *data, size_t len);

#endif
