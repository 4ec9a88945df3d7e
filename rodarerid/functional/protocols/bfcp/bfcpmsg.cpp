// BFCP message codec and builders.
#include "bfcpmsg.h"

#include <cstdio>
#include <cstring>

namespace
{

// Types 2, 3, 4, 5, 6, 10, 11, 15, 17, 16, each shifted left by one.
const uint8_t kSupportedAttrs[] = {0x04, 0x06, 0x08, 0x0A, 0x0C, 0x14, 0x16, 0x1E, 0x22, 0x20};
// encodeAttr writes the length and padding for these eleven entries as fixed numbers, so adding or
// removing one means changing those as well.
const uint8_t kSupportedPrims[] = {1, 2, 4, 7, 8, 11, 12, 13, 91, 92, 93};

// Multi-byte fields travel high byte first: 0x1234 is stored as 0x12, 0x34. get16 is the inverse,
// and neither checks that two bytes are available.
void put16(uint8_t *p, uint32_t v)
{
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t *p)
{
  return uint16_t((p[0] << 8) | p[1]);
}

// Attributes start on 4-byte boundaries, so a length of 13 occupies 16 bytes and a length of 12
// stays 12.
uint32_t roundUp4(uint32_t n)
{
  return (n + 3u) & ~3u;
}

// Write cursor over a packet that it does not own. Bytes beyond BFCP_PACKET_SIZE are dropped and
// the position stays at the limit, so the padding loop in BFCPMSG_encode relies on that size being
// a multiple of 4.
class Writer
{
public:
  explicit Writer(BFCP_PACKET *p) : p_(p) {}
  void byte(uint32_t v)
  {
    if (pos_ < BFCP_PACKET_SIZE)
      p_->data[pos_++] = uint8_t(v);
  }
  // Keeps only the low 16 bits, which lets the encoder pass a 32-bit conference id once shifted
  // and once as it is.
  void word(uint32_t v)
  {
    byte(v >> 8);
    byte(v);
  }
  uint32_t pos() const { return pos_; }
  void seek(uint32_t pos) { pos_ = pos; }

private:
  BFCP_PACKET *p_;
  uint32_t pos_ = 0;
};

// The first byte of an attribute is its type shifted left by one, with the low bit left at 0; 0x0A
// is type 5. The second byte is the length, which counts these two bytes but not the padding added
// by BFCPMSG_encode.
void encodeAttr(Writer &w, uint8_t code, const BFCPMSG *m)
{
  switch (code) {
  case BFCP_ATTR_BENEFICIARY_ID:
    w.byte(0x02), w.byte(0x04), w.word(m->beneficiaryId);
    break;
  case BFCP_ATTR_FLOOR_ID:
    // Each used slot becomes an attribute of its own. Zero marks an empty slot, so floor 0 cannot
    // be sent this way.
    for (uint16_t id : m->floorIds)
      if (id != 0)
        w.byte(0x04), w.byte(0x04), w.word(id);
    break;
  case BFCP_ATTR_FLOOR_REQUEST_ID:
    w.byte(0x06), w.byte(0x04), w.word(m->floorReqId);
    break;
  case BFCP_ATTR_PRIORITY:
    // Priority sits in the top three bits, so 3 becomes 0x60; the decoder shifts it back down.
    w.byte(0x08), w.byte(0x04), w.byte(uint32_t(m->priority) << 5), w.byte(0);
    break;
  case BFCP_ATTR_REQUEST_STATUS:
    w.byte(0x0A), w.byte(0x04), w.byte(uint32_t(m->reqStatus)), w.byte(m->queuePos);
    break;
  case BFCP_ATTR_ERROR_CODE:
    w.byte(0x0C), w.byte(0x04), w.byte(uint32_t(m->errorCode)), w.byte(0);
    break;
  case BFCP_ATTR_SUPPORTED_ATTRIBUTES:
    // The length 0x0C is 2 header bytes plus the 10 entries of kSupportedAttrs. That is already a
    // multiple of 4, so no padding follows.
    w.byte(0x14), w.byte(0x0C);
    for (uint8_t a : kSupportedAttrs)
      w.byte(a);
    break;
  case BFCP_ATTR_SUPPORTED_PRIMITIVES:
    // The length 0x0D is 2 header bytes plus 11 primitives. The three zeros fill the 13 bytes up
    // to 16 and are not part of the length.
    w.byte(0x16), w.byte(0x0D);
    for (uint8_t p : kSupportedPrims)
      w.byte(p);
    w.byte(0), w.byte(0), w.byte(0);
    break;
  case BFCP_ATTR_FLOOR_REQUEST_INFORMATION:
    // This group's length of 0x14 covers its own 4 bytes and the nested attributes of 8, 4 and 4
    // bytes. The 8-byte one is itself a group, holding the request status written after it.
    // Changing what is nested means changing the lengths of the enclosing groups.
    w.byte(0x1E), w.byte(0x14), w.word(m->floorReqId);
    w.byte(0x24), w.byte(0x08), w.word(m->floorReqId);
    w.byte(0x0A), w.byte(0x04), w.byte(uint32_t(m->reqStatus)), w.byte(m->queuePos);
    w.byte(0x22), w.byte(0x04), w.word(m->floorIds[0]);
    w.byte(0x20), w.byte(0x04), w.word(m->requestedById);
    break;
  case BFCP_ATTR_FLOOR_REQUEST_STATUS:
    w.byte(0x22), w.byte(0x04), w.word(m->floorIds[0]);
    break;
  default:
    break;
  }
}

void logDrop(const char *pWhat, uint32_t type, uint32_t len, uint32_t off)
{
  yv_log_print(nullptr, 7, "BFCPMSG_decode: %s (type %u, length %u at offset %u)", pWhat, type, len,
               off);
}

} // namespace

void BFCP_PACKET_clear(BFCP_PACKET *pPacket)
{
  memset(pPacket, 0, sizeof *pPacket);
}

uint16_t BFCP_PACKET_getTransId(const BFCP_PACKET *pPacket)
{
  return get16(pPacket->data + 8);
}

// Drops the first n bytes and moves the rest to the front: with length 48 and n 32, 16 bytes
// remain. Taking everything or more leaves length 0. Bytes behind the new length keep their old
// content, so readers must go by length.
void BFCP_PACKET_consume(BFCP_PACKET *pPacket, uint32_t n)
{
  if (n >= pPacket->length || n >= BFCP_PACKET_SIZE) {
    pPacket->length = 0;
    return;
  }
  uint32_t rest = pPacket->length - n;
  // Limits the move to the buffer even when the stored length is larger than the array.
  if (rest > BFCP_PACKET_SIZE - n)
    rest = BFCP_PACKET_SIZE - n;
  // Source and destination can overlap, which memcpy does not allow.
  memmove(pPacket->data, pPacket->data + n, rest);
  pPacket->length = rest;
}

// Data that does not fit is refused as a whole, not cut. The packet is cleared first, so a refusal
// leaves it with length 0.
bool BFCP_PACKET_fill(BFCP_PACKET *pPacket, const uint8_t *pData, uint32_t len, const char *pWho)
{
  BFCP_PACKET_clear(pPacket);
  if (!pData || len > BFCP_PACKET_SIZE) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s: refusing received data of %u bytes (at most %d)",
          pWho, len, BFCP_PACKET_SIZE);
    return false;
  }
  memcpy(pPacket->data, pData, len);
  pPacket->length = len;
  return true;
}

// Puts the bytes saved by BFCP_STREAM_keepPartial in front of the new ones: 8 kept and 20 received
// give a packet of 28. The kept bytes are given up even when the new data is refused, so the next
// call starts afresh.
bool BFCP_STREAM_join(BFCP_STREAM *pStream, const uint8_t *pData, uint32_t len,
                      BFCP_PACKET *pPacket, const char *pWho)
{
  BFCP_PACKET_clear(pPacket);
  uint32_t kept = pStream->length;
  pStream->length = 0;
  // The subtraction is unsigned and needs kept to be at most BFCP_PACKET_SIZE, a limit that
  // BFCP_STREAM_keepPartial enforces when it stores data.
  if (!pData || len > BFCP_PACKET_SIZE - kept) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
          "%s: refusing received data of %u bytes after %u kept (at most %d)", pWho, len, kept,
          BFCP_PACKET_SIZE);
    return false;
  }
  memcpy(pPacket->data, pStream->data, kept);
  memcpy(pPacket->data + kept, pData, len);
  pPacket->length = kept + len;
  return true;
}

// Saves the packet only if it could be the start of an unfinished message, testing just the header
// fields that have arrived. The limits must match those in BFCPMSG_decode. On false the stream is
// left untouched.
bool BFCP_STREAM_keepPartial(BFCP_STREAM *pStream, const BFCP_PACKET *pPacket)
{
  const uint8_t *d = pPacket->data;
  uint32_t len = pPacket->length;
  if (len == 0 || len > BFCP_PACKET_SIZE || (d[0] >> 5) == 0)
    return false;
  if (len >= 2 && d[1] > 93)
    return false;
  if (len >= 4) {
    uint32_t words = get16(d + 2);
    // With a payload of 2 words the message takes 12 + 8 = 20 bytes, so 19 bytes are kept and 20
    // are not. Waiting for more data would not help a message that is already complete.
    if (words >= 255 || len >= BFCP_HEADER_SIZE + 4 * words)
      return false;
  }
  memcpy(pStream->data, d, len);
  pStream->length = len;
  return true;
}

// Zero carries meaning in this struct: it ends attrList and marks unused floor and capability
// slots.
void BFCPMSG_init(BFCPMSG *pMsg)
{
  memset(pMsg, 0, sizeof *pMsg);
}

// Fills the fields a primitive needs and lists its attributes in attrList, whose order becomes the
// order on the wire. A value that is set but not listed is not encoded. Primitives without a case,
// such as BFCP_HELLO, become a bare header.
bool BFCPMSG_build(BFCPMSG *pMsg, uint32_t primitive, uint32_t confId, uint16_t transId,
                   uint16_t userId, uint16_t floorId, uint16_t floorReqId, int32_t reqStatus,
                   int32_t errorCode, uint16_t requestedById)
{
  BFCPMSG_init(pMsg);
  pMsg->version = 1;
  pMsg->primitive = uint16_t(primitive);
  pMsg->confId = confId;
  pMsg->transId = transId;
  pMsg->userId = userId;
  switch (pMsg->primitive) {
  case BFCP_FLOOR_REQUEST:
    pMsg->floorIds[0] = floorId;
    pMsg->attrList[0] = BFCP_ATTR_FLOOR_ID;
    break;
  case BFCP_FLOOR_RELEASE:
    pMsg->floorReqId = floorReqId;
    pMsg->floorIds[0] = floorId;
    pMsg->attrList[0] = BFCP_ATTR_FLOOR_REQUEST_ID;
    pMsg->attrList[1] = BFCP_ATTR_FLOOR_ID;
    break;
  case BFCP_FLOOR_REQUEST_STATUS:
  case BFCP_FLOOR_STATUS:
    pMsg->floorIds[0] = floorId;
    pMsg->floorReqId = floorReqId;
    pMsg->reqStatus = reqStatus;
    pMsg->queuePos = 0;
    pMsg->requestedById = requestedById;
    // A floor status names the floor in front of the request information; a floor request status
    // carries the information alone, with the floor nested inside it.
    if (pMsg->primitive == BFCP_FLOOR_STATUS) {
      pMsg->attrList[0] = BFCP_ATTR_FLOOR_ID;
      pMsg->attrList[1] = BFCP_ATTR_FLOOR_REQUEST_INFORMATION;
    } else {
      pMsg->attrList[0] = BFCP_ATTR_FLOOR_REQUEST_INFORMATION;
    }
    break;
  case BFCP_FLOOR_QUERY:
    pMsg->floorIds[0] = floorId;
    break;
  case BFCP_HELLO_ACK:
    pMsg->attrList[0] = BFCP_ATTR_SUPPORTED_ATTRIBUTES;
    pMsg->attrList[1] = BFCP_ATTR_SUPPORTED_PRIMITIVES;
    break;
  case BFCP_ERROR:
    pMsg->errorCode = errorCode;
    pMsg->attrList[0] = BFCP_ATTR_ERROR_CODE;
    break;
  default:
    break;
  }
  return true;
}

// Writes the 12-byte header, then the attributes listed in attrList up to the first zero. A floor
// request takes 12 + 4 = 16 bytes, a floor request status 12 + 20 = 32.
void BFCPMSG_encode(BFCP_PACKET *pPacket, const BFCPMSG *pMsg)
{
  BFCP_PACKET_clear(pPacket);
  Writer w(pPacket);
  // The version takes the top three bits, so version 1 gives 0x20.
  w.byte(uint32_t(pMsg->version) << 5);
  w.byte(uint32_t(pMsg->primitive));
  // Holds the place of the payload length, which is known only after the attributes are written.
  w.word(0);
  w.word(pMsg->confId >> 16);
  w.word(pMsg->confId);
  w.word(pMsg->transId);
  w.word(pMsg->userId);
  for (int i = 0; i < BFCP_ATTR_LIST_SIZE && pMsg->attrList[i] != 0; i++) {
    encodeAttr(w, pMsg->attrList[i], pMsg);
    // The next attribute must start on a 4-byte boundary, and the payload length counts whole
    // words.
    while (w.pos() % 4 != 0)
      w.byte(0);
  }
  pPacket->length = w.pos();
  // The length is in 4-byte words without the header: a 32-byte message stores 5.
  put16(pPacket->data + 2, (pPacket->length - BFCP_HEADER_SIZE) / 4);
}

// Reads the first message in the packet. Fields the message lacks are not touched, so pMsg must go
// through BFCPMSG_init before each call. On false, pMsg may be partly filled and the packet is
// unchanged.
bool BFCPMSG_decode(BFCPMSG *pMsg, bool *pMore, BFCP_PACKET *pPacket)
{
  *pMore = false;
  uint32_t len = pPacket->length > BFCP_PACKET_SIZE ? BFCP_PACKET_SIZE : pPacket->length;
  if (len < BFCP_HEADER_SIZE)
    return false;
  const uint8_t *d = pPacket->data;
  pMsg->version = uint8_t(d[0] >> 5);
  pMsg->primitive = d[1];
  pMsg->payloadLength = get16(d + 2);
  pMsg->confId = (uint32_t(get16(d + 4)) << 16) | get16(d + 6);
  pMsg->transId = get16(d + 8);
  pMsg->userId = get16(d + 10);
  // A payload of at most 254 words is accepted, which is 1028 bytes with the header. The last test
  // fails when part of the message has yet to arrive, the case BFCP_STREAM_keepPartial picks out.
  if (pMsg->version == 0 || pMsg->payloadLength >= 255 || pMsg->primitive > 93 ||
      len < BFCP_HEADER_SIZE + 4u * pMsg->payloadLength)
    return false;

  // Attributes are measured against the end of this message, not of the packet, because another
  // message may follow. Both this end and the offsets are multiples of 4, so the loop stops
  // exactly on it.
  const uint32_t end = BFCP_HEADER_SIZE + 4u * pMsg->payloadLength;
  int nFloors = 0;
  uint32_t off = BFCP_HEADER_SIZE;
  while (off < end) {
    if (end - off < 2) {
      logDrop("truncated attribute header", 0, 0, off);
      return false;
    }
    // The shift drops the low bit, so an attribute is recognised whether that bit is set or not.
    uint32_t type = d[off] >> 1;
    uint32_t alen = d[off + 1];
    // The length includes the two header bytes, so less than 2 is invalid. Checking the upper
    // limit here keeps the reads below inside the payload.
    if (alen < 2 || alen > end - off) {
      logDrop("attribute length outside the payload", type, alen, off);
      return false;
    }
    const uint8_t *c = d + off + 2;
    uint32_t next;
    switch (type) {
    case BFCP_ATTR_FLOOR_ID:
    case BFCP_ATTR_FLOOR_REQUEST_STATUS:
    case BFCP_ATTR_FLOOR_REQUEST_ID:
    case BFCP_ATTR_FLOOR_REQUEST_INFORMATION:
    case BFCP_ATTR_OVERALL_REQUEST_STATUS:
    case BFCP_ATTR_REQUESTED_BY_INFORMATION:
    case BFCP_ATTR_PRIORITY:
    case BFCP_ATTR_REQUEST_STATUS:
      if (alen < 4) {
        logDrop("attribute too short for its value", type, alen, off);
        return false;
      }
      // A 20-byte request information at offset 12 is walked through offsets 16, 20, 24 and 28 and
      // ends at 32. Floors from plain and nested attributes share one list, so a floor status
      // built here decodes with the same floor in the first two slots.
      if (type == BFCP_ATTR_FLOOR_ID || type == BFCP_ATTR_FLOOR_REQUEST_STATUS) {
        if (nFloors < BFCP_MAX_FLOOR_IDS)
          pMsg->floorIds[nFloors++] = get16(c);
        else
          logDrop("ignoring a FLOOR-ID beyond the third", type, alen, off);
      } else if (type == BFCP_ATTR_REQUESTED_BY_INFORMATION) {
        pMsg->requestedById = get16(c);
      } else if (type == BFCP_ATTR_PRIORITY) {
        pMsg->priority = c[0] >> 5;
      } else if (type == BFCP_ATTR_REQUEST_STATUS) {
        pMsg->reqStatus = c[0];
        pMsg->queuePos = c[1];
      } else {
        // A floor request id and both groups that begin with one end up here, and the last one
        // read wins.
        pMsg->floorReqId = get16(c);
      }
      // Grouped attributes are entered: their nested attributes fill the same fields.
      next = off + 4;
      break;
    case BFCP_ATTR_ERROR_CODE:
      if (alen < 3) {
        logDrop("ERROR-CODE without a code", type, alen, off);
        return false;
      }
      // Only the code itself is read; further bytes are skipped through the attribute length.
      pMsg->errorCode = c[0];
      next = off + roundUp4(alen);
      break;
    case BFCP_ATTR_SUPPORTED_ATTRIBUTES: {
      uint32_t n = alen - 2;
      uint32_t read;
      // In the one-byte form an entry is its type shifted left by one, so a leading zero points to
      // the high byte of a 16-bit value. In that form the low byte is the type and is stored
      // without a shift.
      if (n > 0 && c[0] == 0) {
        // An older peer writes each type as a 16-bit value.
        uint32_t values = alen >= 3 ? (alen - 3) / 2 : 0;
        for (uint32_t i = 0; i < values; i++) {
          if (i < BFCP_SUPPORTED_ATTRS_SIZE)
            pMsg->supportedAttrs[i] = c[2 * i + 1];
        }
        read = 2 * values;
        n = values;
      } else {
        // The shift undoes the encoding: 0x14 is stored as 10. Entries beyond the array are left
        // out.
        for (uint32_t i = 0; i < n && i < BFCP_SUPPORTED_ATTRS_SIZE; i++)
          pMsg->supportedAttrs[i] = c[i] >> 1;
        read = n;
      }
      if (n > BFCP_SUPPORTED_ATTRS_SIZE)
        logDrop("ignoring supported attributes beyond the 19th", type, alen, off);
      next = off + roundUp4(2 + read);
      break;
    }
    case BFCP_ATTR_SUPPORTED_PRIMITIVES: {
      uint32_t n = alen - 2;
      for (uint32_t i = 0; i < n && i < BFCP_SUPPORTED_PRIMS_SIZE; i++)
        pMsg->supportedPrims[i] = c[i];
      if (n > BFCP_SUPPORTED_PRIMS_SIZE)
        logDrop("ignoring supported primitives beyond the 17th", type, alen, off);
      // The full attribute length is skipped even if some primitives did not fit, so the next
      // attribute is still found.
      next = off + roundUp4(alen);
      break;
    }
    default: // STATUS-INFO and everything not read
      next = off + roundUp4(alen);
      break;
    }
    off = next;
  }
  // Bytes behind this message belong to the next one. If 48 bytes arrived and this message took
  // 32, the other 16 move to the front and the caller can decode again. When nothing follows, the
  // packet stays as it was.
  if (off != len) {
    BFCP_PACKET_consume(pPacket, off);
    *pMore = true;
  }
  return true;
}

// Only the low byte selects the text, so 0x105 reads as error 5. The result is a constant string
// and not null.
const char *BFCPMSG_errorText(int32_t code)
{
  switch (code & 0xff) {
  case 0:
    return "No error";
  case 1:
    return "BFCP Error 1: Conference does not Exist";
  case 2:
    return "BFCP Error 2: User does not Exist";
  case 3:
    return "BFCP Error 3: Unknown Primitive";
  case 4:
    return "BFCP Error 4: Unknown Mandatory Attribute";
  case 5:
    return "BFCP Error 5: Unauthorized Operation";
  case 6:
    return "BFCP Error 6: Invalid Floor ID";
  case 7:
    return "BFCP Error 7: Floor Request ID Does Not Exist";
  case 8:
    return "BFCP Error 8: You have Already Reached the Maximum Number of Ongoing Floor Requests "
           "for this Floor";
  case 9:
    return "BFCP Error 9: Use TLS";
  default:
    return "BFCP Error:  Unknown error message.";
  }
}

// Returns null for a primitive without a case; BFCPMSG_format then prints the number instead.
const char *BFCPMSG_primitiveName(int32_t primitive)
{
  switch (primitive) {
  case BFCP_FLOOR_REQUEST:
    return "BFCP_FLOOR_REQUEST";
  case BFCP_FLOOR_RELEASE:
    return "BFCP_FLOOR_RELEASE";
  case BFCP_FLOOR_REQUEST_STATUS:
    return "BFCP_FLOOR_REQUEST_STATUS";
  case BFCP_FLOOR_STATUS:
    return "BFCP_FLOOR_STATUS";
  case BFCP_HELLO:
    return "BFCP_HELLO";
  case BFCP_HELLO_ACK:
    return "BFCP_HELLO_ACK";
  case BFCP_ERROR:
    return "BFCP_ERROR";
  case BFCP_FLOOR_REQ_STATUS_ACK:
    return "BFCP_FLOOR_REQ_STATUS_ACK";
  case BFCP_ERROR_ACK:
    return "BFCP_ERROR_ACK";
  case BFCP_FLOOR_STATUS_ACK:
    return "BFCP_FLOOR_STATUS_ACK";
  default:
    return nullptr;
  }
}

// Status values start at 1, so 3 picks names[2], GRANTED. Outside 1 to 7 the result is null, and
// callers must test for it.
const char *BFCPMSG_statusName(int32_t status)
{
  static const char *const names[] = {"PENDING",   "ACCEPTED", "GRANTED", "DENIED",
                                      "CANCELLED", "RELEASED", "REVOKED"};
  return status >= 1 && status <= 7 ? names[status - 1] : nullptr;
}

// Returns the number of characters written without the terminator. Text that does not fit is cut,
// and the output stays terminated; with size 0, pOut is not touched.
size_t BFCPMSG_format(const BFCPMSG *pMsg, char *pOut, size_t size)
{
  size_t used = 0;
  if (size == 0)
    return 0;
  pOut[0] = 0;
  // Appends one piece of at most 99 characters. used stays below size, so size - 1 - used cannot
  // wrap, and once the output is full further pieces add nothing.
  auto put = [&](const char *pFormat, auto... args) {
    char piece[100];
    snprintf(piece, sizeof piece, pFormat, args...);
    size_t n = strlen(piece);
    if (used + n >= size)
      n = size - 1 - used;
    memcpy(pOut + used, piece, n);
    used += n;
    pOut[used] = 0;
  };
  put("%s", "******* Printing the BFCPMSG *********\n");
  put("Version \t:%d\n", pMsg->version);
  const char *pName = BFCPMSG_primitiveName(pMsg->primitive);
  if (pName)
    put("Primitive \t:%s\n", pName);
  else
    put("Primitive \t:%d\n", pMsg->primitive);
  put("PayloadLength \t:%d\n", pMsg->payloadLength);
  put("Conference ID \t:%d\n", int(pMsg->confId));
  put("Transaction ID \t:%d\n", pMsg->transId);
  put("User ID      \t:%d\n", pMsg->userId);
  put("%s", "******* BODY *************************\n");
  put("FloorID      \t:%d\n", pMsg->floorIds[0]);
  put("FloorReqID   \t:%d\n", pMsg->floorReqId);
  put("Pri          \t:%d\n", pMsg->priority);
  const char *pStatus = BFCPMSG_statusName(pMsg->reqStatus);
  if (pStatus)
    put("RequestStatus\t:%s\n", pStatus);
  else
    put("RequestStatus\t:Unknown req status: %d\n", pMsg->reqStatus);
  put("QueuePos      \t:%d\n", pMsg->queuePos);
  put("ErrorCode     \t:%d - %s\n", pMsg->errorCode, BFCPMSG_errorText(pMsg->errorCode));
  put("%s", "Primitives  \t:");
  for (uint8_t p : pMsg->supportedPrims)
    if (p != 0)
      put("%d ", p);
  put("%s", "\nAttributes\t\t:");
  for (uint8_t a : pMsg->supportedAttrs)
    if (a != 0)
      put("%d ", a);
  return used;
}

// The level is tested first so that the text is not formatted when it would not be logged.
void BFCPMSG_print(const LogModule *pLog, const BFCPMSG *pMsg)
{
  if (!yv_log_isEnabled(pLog, 7))
    return;
  char text[BFCP_DUMP_SIZE];
  BFCPMSG_format(pMsg, text, sizeof text);
  yv_log_print(pLog, 7, "%s", text);
}

void BFCPMSG_dumpPacket(const LogModule *pLog, const BFCP_PACKET *pPacket)
{
  if (!yv_log_isEnabled(pLog, 7))
    return;
  // Decoding removes a message from the packet when another follows, so it works on a copy and the
  // caller's packet stays intact.
  BFCP_PACKET copy = *pPacket;
  BFCPMSG msg;
  BFCPMSG_init(&msg);
  bool more;
  // The result is ignored on purpose of logging alone: after a failure the fields read so far are
  // printed and the others show as zero. Only the first message is shown.
  BFCPMSG_decode(&msg, &more, &copy);
  BFCPMSG_print(pLog, &msg);
}

namespace
{
// Shared by the builders below and returns the encoded length in bytes. transId comes before
// userId here, while several builders take them the other way round; both are uint16_t, so the
// compiler does not notice a swap.
uint32_t buildEncode(BFCP_PACKET *pPacket, uint32_t primitive, uint32_t confId, uint16_t transId,
                     uint16_t userId, uint16_t floorId, uint16_t floorReqId, int32_t status,
                     uint16_t requestedById)
{
  BFCPMSG msg;
  BFCP_PACKET_clear(pPacket);
  BFCPMSG_build(&msg, primitive, confId, transId, userId, floorId, floorReqId, status, 0,
                requestedById);
  BFCPMSG_encode(pPacket, &msg);
  return pPacket->length;
}
} // namespace

uint32_t bfcp_build_hello(BFCP_PACKET *pPacket, uint32_t confId, uint16_t userId, uint16_t transId)
{
  uint32_t n = buildEncode(pPacket, BFCP_HELLO, confId, transId, userId, 0, 0, 0, 0);
  BFCPMSG_dumpPacket(yv_log_getModule("bfcp_fcs"), pPacket);
  return n;
}

uint32_t bfcp_build_floor_query(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                uint16_t userId, uint16_t transId)
{
  return buildEncode(pPacket, BFCP_FLOOR_QUERY, confId, transId, userId, floorId, 0, 0, 0);
}

// For primitives that need no values, such as the acknowledgements, which come out as a bare
// 12-byte header. BFCP_HELLO_ACK also works, since BFCPMSG_build adds its two capability lists,
// for 40 bytes in all.
uint32_t bfcp_build_simple(BFCP_PACKET *pPacket, uint32_t primitive, uint32_t confId,
                           uint16_t userId, uint16_t transId)
{
  return buildEncode(pPacket, primitive, confId, transId, userId, 0, 0, 0, 0);
}

uint32_t bfcp_build_floor_request_status(BFCP_PACKET *pPacket, uint32_t confId, uint16_t transId,
                                         uint16_t userId, uint16_t floorId, uint16_t floorReqId,
                                         int32_t status, uint16_t requestedById)
{
  return buildEncode(pPacket, BFCP_FLOOR_REQUEST_STATUS, confId, transId, userId, floorId,
                     floorReqId, status, requestedById);
}

// The caller has no say in the floor request id, which is fixed at 5 in this message.
// requestedById ends up nested in the request information.
uint32_t bfcp_build_floor_status(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                 uint16_t userId, int32_t status, uint16_t transId,
                                 uint16_t requestedById)
{
  return buildEncode(pPacket, BFCP_FLOOR_STATUS, confId, transId, userId, floorId, 5, status,
                     requestedById);
}

uint32_t bfcp_build_floor_request(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                  uint16_t userId, uint16_t transId)
{
  return buildEncode(pPacket, BFCP_FLOOR_REQUEST, confId, transId, userId, floorId, 0, 0, 0);
}

// floorReqId must be the id of the request being released. It is written ahead of the floor id,
// giving 12 + 4 + 4 = 20 bytes.
uint32_t bfcp_build_floor_release(BFCP_PACKET *pPacket, uint32_t confId, uint16_t floorId,
                                  uint16_t userId, uint16_t transId, uint16_t floorReqId)
{
  return buildEncode(pPacket, BFCP_FLOOR_RELEASE, confId, transId, userId, floorId, floorReqId, 0,
                     0);
}
