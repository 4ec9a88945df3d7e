// STUN message codec: encoder, decoder, integrity, fingerprint and helpers.
#include "stunlib.h"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace
{

// Converts a StunMessage record to a STUN or TURN packet and back, with helpers that fill records,
// recognise packets and print them. The encoder moves a Writer over the caller's buffer, leaving
// the header for last because its length, HMAC and CRC depend on what was written before them. The
// decoder zeroes the record, walks the attributes and notes where MESSAGE-INTEGRITY begins;
// stunlib_checkIntegrity then needs that record together with the same packet bytes. The msTurn
// flag selects a variant with little padding, no fingerprint and extra attributes, so both ends
// must agree on it. Log output goes through the one hook held here.
StunPrintFunc g_printFunc = nullptr;

void stunPrint(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
// The hook receives a started va_list and must consume it before returning, since va_end runs
// right after it. The format attribute on the declaration lets the compiler check arguments
// against the format at every call.
void stunPrint(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  if (g_printFunc) {
    g_printFunc(pFormat, args);
  } else {
    vfprintf(stderr, pFormat, args);
    fflush(stderr);
  }
  va_end(args);
}

// Number of bytes that bring len up to a multiple of four. For 5 it is 4 - 1 = 3; for 8 the
// subtraction gives 4, which the outer mask turns into 0, so an aligned value gets no padding.
constexpr uint32_t pad4(uint32_t len)
{
  return (4 - (len & 3)) & 3;
}

// Writes byte by byte in network order, so the result depends neither on the host's byte order nor
// on the alignment of p. The other put and get helpers work the same way.
void put16(uint8_t *p, uint16_t v)
{
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

void put32(uint8_t *p, uint32_t v)
{
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

uint16_t get16(const uint8_t *p)
{
  return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t *p)
{
  // The casts matter: an uncast p[0] is promoted to signed int, and shifting a byte of 0x80 or
  // more left by 24 would overflow it.
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint64_t get64(const uint8_t *p)
{
  return ((uint64_t)get32(p) << 32) | get32(p + 4);
}

// Output cursor over the caller's buffer; every write checks the room first.
struct Writer {
  uint8_t *buf;
  uint32_t size;
  uint32_t pos;

  // Compares with the space left instead of adding n to pos, so a huge n cannot wrap the sum. This
  // relies on pos never exceeding size: a Writer must start inside its buffer, and code that moves
  // pos by hand must check the room first.
  bool room(uint32_t n) const { return n <= size - pos; }
  bool u8(uint8_t v)
  {
    if (!room(1))
      return false;
    buf[pos++] = v;
    return true;
  }
  bool u16(uint16_t v)
  {
    if (!room(2))
      return false;
    put16(buf + pos, v);
    pos += 2;
    return true;
  }
  bool u32(uint32_t v)
  {
    if (!room(4))
      return false;
    put32(buf + pos, v);
    pos += 4;
    return true;
  }
  // High word first. If only the first half fits, those four bytes stay written, so a false result
  // means the whole message has to be dropped.
  bool u64(uint64_t v) { return u32((uint32_t)(v >> 32)) && u32((uint32_t)v); }
  bool bytes(const void *p, uint32_t n)
  {
    if (!room(n))
      return false;
    // Skipping the copy for n = 0 lets an empty value come with a null pointer, which memcpy does
    // not permit even for zero bytes.
    if (n)
      memcpy(buf + pos, p, n);
    pos += n;
    return true;
  }
  bool fill(uint8_t c, uint32_t n)
  {
    if (!room(n))
      return false;
    memset(buf + pos, c, n);
    pos += n;
    return true;
  }
  // Tests all four bytes at once, so an attribute type is never written without its length.
  bool head(uint16_t type, uint16_t len) { return room(4) && u16(type) && u16(len); }
};

bool encodeU32Atr(Writer &w, uint16_t type, uint32_t v)
{
  return w.head(type, 4) && w.u32(v);
}
bool encodeU64Atr(Writer &w, uint16_t type, uint64_t v)
{
  return w.head(type, 8) && w.u64(v);
}
bool encodeFlagAtr(Writer &w, uint16_t type)
{
  return w.head(type, 0);
}

// The length field holds the text length alone; the padding follows uncounted. A 5-byte text with
// padding gives a length field of 5 and takes 4 + 5 + 3 = 12 bytes. The room for all of it is
// tested first, so a text that does not fit leaves the buffer untouched.
bool encodeTextAtr(Writer &w, uint16_t type, const StunText &t, bool pad, char padChar)
{
  if (t.length > STUN_MAX_STRING)
    return false;
  uint32_t p = pad ? pad4(t.length) : 0;
  return w.room(4 + t.length + p) && w.head(type, t.length) && w.bytes(t.value, t.length) &&
         w.fill((uint8_t)padChar, p);
}

// The value is a zero byte, the family, the port and the address: 8 bytes for IPv4 and 20 for
// IPv6. Ports and address words are kept as host integers in the record and become network order
// here. An unknown family fails before anything is written.
bool encodeAddressAtr(Writer &w, uint16_t type, const StunAddress &a)
{
  if (a.familyType == STUN_ADDR_IPv4Family) {
    return w.head(type, 8) && w.u8(0) && w.u8(a.familyType) && w.u16(a.port) && w.u32(a.addr.v4);
  }
  if (a.familyType == STUN_ADDR_IPv6Family) {
    return w.head(type, 20) && w.u8(0) && w.u8(a.familyType) && w.u16(a.port) &&
           w.u32(a.addr.v6[0]) && w.u32(a.addr.v6[1]) && w.u32(a.addr.v6[2]) && w.u32(a.addr.v6[3]);
  }
  stunPrint("unknown IP family type (%02x) to encode!\n", a.familyType);
  return false;
}

// The 16 bytes an IPv6 address is XORed with: cookie and transaction id.
void xorMask(const StunMsgId &id, uint32_t mask[4])
{
  mask[0] = STUN_MAGIC_COOKIE;
  // Octets 0-3, 4-7 and 8-11 of the id become words 1 to 3. They are read as big-endian because
  // the address words they are combined with are host integers that stand for big-endian bytes.
  for (int i = 0; i < 3; i++)
    mask[i + 1] = get32(id.octet + 4 * i);
}

bool encodeXorAddressAtr(Writer &w, uint16_t type, const StunAddress &a, const StunMsgId &id)
{
  // The port is XORed with the upper half of the cookie. With the standard cookie 0x2112A442, port
  // 3478 (0x0D96) goes out as 0x2C84.
  uint16_t xport = (uint16_t)(a.port ^ (STUN_MAGIC_COOKIE >> 16));
  if (a.familyType == STUN_ADDR_IPv4Family) {
    return w.head(type, 8) && w.u8(0) && w.u8(a.familyType) && w.u16(xport) &&
           w.u32(a.addr.v4 ^ STUN_MAGIC_COOKIE);
  }
  if (a.familyType == STUN_ADDR_IPv6Family) {
    uint32_t mask[4];
    xorMask(id, mask);
    return w.head(type, 20) && w.u8(0) && w.u8(a.familyType) && w.u16(xport) &&
           w.u32(a.addr.v6[0] ^ mask[0]) && w.u32(a.addr.v6[1] ^ mask[1]) &&
           w.u32(a.addr.v6[2] ^ mask[2]) && w.u32(a.addr.v6[3] ^ mask[3]);
  }
  stunPrint("unknown IP family type (%x) to encode!\n", a.familyType);
  return false;
}

// The value starts with 16 zero bits, then the hundreds digit and the rest of the code: 401 is
// class 4, number 1. A 5-byte reason gets 3 pad bytes and a length of 4 + 5 + 3 = 12, which is
// already a multiple of four, so a reader adds no padding of its own.
bool encodeErrorAtr(Writer &w, const StunError &e, bool pad)
{
  if (e.reason.length > STUN_MAX_STRING)
    return false;
  uint32_t p = pad ? pad4(e.reason.length) : 0;
  // The length counts the padding too.
  uint32_t len = 4 + e.reason.length + p;
  return w.room(4 + len) && w.head(STUN_ATTR_ErrorCode, (uint16_t)len) && w.u16(0) &&
         w.u8(e.errorClass & 0x07) && w.u8(e.number) && w.bytes(e.reason.value, e.reason.length) &&
         w.fill((uint8_t)e.reason.padChar, p);
}

bool encodeUnknownAtr(Writer &w, const StunUnknownList &l)
{
  if (l.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES)
    return false;
  // Two bytes per type: three types give a length of 6, and with the extra zero word the attribute
  // takes 4 + 6 + 2 = 12 bytes.
  if (!w.head(STUN_ATTR_UnknownAttribute, (uint16_t)(2 * l.numAttributes)))
    return false;
  for (int i = 0; i < l.numAttributes; i++)
    if (!w.u16(l.attrType[i]))
      return false;
  // An odd count is followed by one 16-bit 0 that the length does not count.
  return (l.numAttributes & 1) ? w.u16(0) : true;
}

bool encodeDataAtr(Writer &w, const StunDataRef &d, bool pad)
{
  // The length field has 16 bits, so a larger payload could not be described. The limit also keeps
  // the sum in the room test below from wrapping.
  if (d.dataLen > 0xFFFF)
    return false;
  uint32_t p = pad ? pad4(d.dataLen) : 0;
  if (!w.room(4 + d.dataLen + p) || !w.head(STUN_ATTR_Data, (uint16_t)d.dataLen))
    return false;
  // A null pData reserves the space without writing it: the length and the position advance as
  // usual, and the bytes stay as the buffer holds them. An integrity or fingerprint added
  // afterwards covers those bytes as they are at that moment. memmove is used so that the payload
  // may overlap its destination in the output buffer.
  if (d.pData) {
    if (d.dataLen)
      memmove(w.buf + w.pos, d.pData, d.dataLen);
  }
  w.pos += d.dataLen;
  return w.fill(0xFF, p);
}

// HMAC-SHA1 over the chunks. EVP_MAC is fetched once and shared; contexts are per call.
EVP_MAC *hmacAlgorithm()
{
  // A function-local static is initialised once, even when several threads arrive together. If the
  // fetch fails, the null result stays for the life of the process and each later hmacSha1 call
  // returns false.
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Takes the input in up to three pieces so that stunlib_checkIntegrity can put a rebuilt header
// start in front of the received bytes without copying or changing the packet. The second and
// third pieces may be null when their size is 0. The result in out is meaningful only when the
// function returns true.
bool hmacSha1(const uint8_t *pKey, uint32_t keyLen, const uint8_t *p1, size_t n1, const uint8_t *p2,
              size_t n2, const uint8_t *p3, size_t n3, uint8_t out[STUN_HMAC_SIZE])
{
  EVP_MAC *mac = hmacAlgorithm();
  if (!mac)
    return false;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  if (!ctx)
    return false;
  char digest[] = "SHA1";
  // A size of 0 makes OpenSSL take the length of the digest name with strlen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const uint8_t emptyKey[1] = {0};
  size_t outLen = 0;
  // The chain stops at the first failing step, and the context is released below whichever way it
  // ends.
  bool ok = EVP_MAC_init(ctx, keyLen ? pKey : emptyKey, keyLen, params) == 1 &&
            EVP_MAC_update(ctx, p1, n1) == 1 && (n2 == 0 || EVP_MAC_update(ctx, p2, n2) == 1) &&
            (n3 == 0 || EVP_MAC_update(ctx, p3, n3) == 1) &&
            EVP_MAC_final(ctx, out, &outLen, STUN_HMAC_SIZE) == 1 && outLen == STUN_HMAC_SIZE;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Stores the text by length, without a terminator, and sets the presence flag. A null or overlong
// text returns false and leaves both the old text and the flag as they were. An empty string is
// accepted and makes the attribute present with length 0.
bool setText(StunText &t, bool &has, const char *pText, char padChar, size_t maxLen)
{
  if (!pText)
    return false;
  // Scanning one byte past the limit is enough to tell a text that just fits from one that does
  // not, without walking a very long string. With maxLen 10, a 10-byte text returns 10 and passes;
  // a longer one returns 11 and is refused.
  size_t len = strnlen(pText, maxLen + 1);
  if (len > maxLen)
    return false;
  memcpy(t.value, pText, len);
  t.length = (uint16_t)len;
  t.padChar = (uint8_t)padChar;
  has = true;
  return true;
}

// ---- decoding ----

bool decodeAddress(const uint8_t *p, uint32_t len, StunAddress &a)
{
  // Four bytes cover the ignored first byte, the family and the port. The family has to be read
  // before the full size, 8 or 20, can be demanded. Bytes beyond that size are ignored, and the
  // record is written only after the checks have passed.
  if (len < 4)
    return false;
  uint8_t family = p[1];
  if (family == STUN_ADDR_IPv4Family) {
    if (len < 8)
      return false;
    a.familyType = family;
    a.port = get16(p + 2);
    a.addr.v4 = get32(p + 4);
    return true;
  }
  if (family == STUN_ADDR_IPv6Family) {
    if (len < 20)
      return false;
    a.familyType = family;
    a.port = get16(p + 2);
    for (int i = 0; i < 4; i++)
      a.addr.v6[i] = get32(p + 4 + 4 * i);
    return true;
  }
  stunPrint("Decode IP: Got unfamiliar IP family type: %02x\n", family);
  return false;
}

// Reads the fields as a plain address and then removes the mask in place; XOR undoes itself, so
// this is the same operation the encoder applies. For IPv6 the id must be the one from this
// message's header, which is why the header is parsed before the attributes.
bool decodeXorAddress(const uint8_t *p, uint32_t len, StunAddress &a, const StunMsgId &id)
{
  if (!decodeAddress(p, len, a))
    return false;
  a.port ^= (uint16_t)(STUN_MAGIC_COOKIE >> 16);
  if (a.familyType == STUN_ADDR_IPv4Family) {
    a.addr.v4 ^= STUN_MAGIC_COOKIE;
  } else {
    // Only IPv6 can arrive here, because decodeAddress refuses every family but the two it knows.
    uint32_t mask[4];
    xorMask(id, mask);
    for (int i = 0; i < 4; i++)
      a.addr.v6[i] ^= mask[i];
  }
  return true;
}

// A text longer than the record holds is refused: a cut realm or nonce would only make
// the next authenticated request fail later and less clearly.
bool decodeText(const uint8_t *p, uint32_t len, StunText &t, uint32_t restLen)
{
  // restLen is used just for the log line. The bound must come before the copy, since len is taken
  // from the packet and can be as large as 65535.
  if (len > STUN_MAX_STRING) {
    stunPrint("stunDecodeStringAtr: failed nBufLen %u atrLen %u\n", restLen, len);
    return false;
  }
  memcpy(t.value, p, len);
  t.length = (uint16_t)len;
  return true;
}

bool decodeError(const uint8_t *p, uint32_t len, StunError &e, uint32_t restLen)
{
  // The test for fewer than four bytes comes first because len - 4 is unsigned and would wrap to a
  // huge number.
  if (len < 4 || len - 4 > STUN_MAX_STRING) {
    stunPrint("stunDecodeErrorAtr: failed nBufLen %u atrLen %u\n", restLen, len);
    return false;
  }
  e.reserved = get16(p);
  e.errorClass = p[2] & 0x07;
  e.number = p[3];
  memcpy(e.reason.value, p + 4, len - 4);
  e.reason.length = (uint16_t)(len - 4);
  return true;
}

void hexDump(const uint8_t *p, uint32_t len)
{
  // Sixteen bytes to a row, with a newline after the last byte even when the row is short: 20
  // bytes end their rows at indexes 15 and 19. A length of 0 prints nothing.
  for (uint32_t i = 0; i < len; i++)
    stunPrint("%02x%s", p[i], (i % 16 == 15 || i + 1 == len) ? "\n" : " ");
}

} // namespace

// Passing null brings back the output to stderr. The pointer is an ordinary global without a lock,
// so set it before other threads start using these functions.
void stunlib_setPrintFunc(StunPrintFunc func)
{
  g_printFunc = func;
}

// Returns the number of bytes in the packet, or 0 on failure, when the buffer may already hold
// part of a message. A null pKey leaves out MESSAGE-INTEGRITY. The header length is worked out
// here; msgLength in the record is not used for it and is not updated.
uint32_t stunlib_EncodeMessage(const StunMessage *pMsg, uint8_t *pBuf, uint32_t bufLen,
                               const uint8_t *pKey, uint32_t keyLen, bool verbose, bool msTurn)
{
  // The size test is also what allows the Writer to start behind the header: with a smaller buffer
  // its size - pos would wrap and every room test would pass.
  if (!pMsg || !pBuf || bufLen < STUN_HEADER_SIZE) {
    if (verbose)
      stunPrint("invalid arguments (%p, %p, %d)\n", (const void *)pMsg, (void *)pBuf, (int)bufLen);
    return 0;
  }
  const StunMessage &m = *pMsg;
  Writer w{pBuf, bufLen, STUN_HEADER_SIZE};
  const bool pad = !msTurn;
  // Send and Data indications, as well as all MS-TURN messages, go out without a FINGERPRINT.
  bool addFingerprint = !msTurn && m.msgHdr.msgType != STUN_MSG_SendIndicationMsg &&
                        m.msgHdr.msgType != STUN_MSG_DataIndicationMsg;

// Evaluates expr only if the attribute is present, and leaves the enclosing function with 0 when
// it fails. The text is used as a printf format, so it must be a literal without percent signs.
// The do-while wrapper makes each use a single statement.
#define STUN_ENCODE(cond, expr, text)                                                              \
  do {                                                                                             \
    if ((cond) && !(expr)) {                                                                       \
      if (verbose)                                                                                 \
        stunPrint(text);                                                                           \
      return 0;                                                                                    \
    }                                                                                              \
  } while (0)

  if (msTurn) {
    // Has to remain the first attribute: stunlib_isStunMsg looks for this value at a fixed offset,
    // and anything written before it would move it. The constant is what gets sent; the bytes kept
    // in msMagicCookie are not read.
    STUN_ENCODE(m.hasMsMagicCookie,
                encodeU32Atr(w, STUN_ATTR_MS2_MagicCookie, STUN_MS_MAGIC_COOKIE),
                "Invalid MagicCookie\n");
    STUN_ENCODE(m.hasMsVersion, encodeU32Atr(w, STUN_ATTR_MS2_MsVersion, m.msVersion),
                "Invalid STUN_ATTR_MS2_MsVersion\n");
  }
  STUN_ENCODE(m.hasSoftware,
              encodeTextAtr(w, STUN_ATTR_Software, m.software, pad, (char)m.software.padChar),
              "Invalid Software (Name)\n");
  STUN_ENCODE(m.hasPriority, encodeU32Atr(w, STUN_ATTR_Priority, m.priority),
              "Invalid Priority attribute\n");
  STUN_ENCODE(m.hasControlled, encodeU64Atr(w, STUN_ATTR_ICEControlled, m.controlled),
              "Invalid ICEControlled\n");
  STUN_ENCODE(m.hasUsername,
              encodeTextAtr(w, STUN_ATTR_Username, m.username, pad, (char)m.username.padChar),
              "Invalid Username\n");
  STUN_ENCODE(m.hasNonce, encodeTextAtr(w, STUN_ATTR_Nonce, m.nonce, pad, (char)m.nonce.padChar),
              "Invalid Nonce attribute\n");
  STUN_ENCODE(m.hasRealm, encodeTextAtr(w, STUN_ATTR_Realm, m.realm, pad, (char)m.realm.padChar),
              "Invalid Realm attribute\n");
  STUN_ENCODE(m.hasLifetime, encodeU32Atr(w, STUN_ATTR_Lifetime, m.lifetime),
              "Invalid Lifetime attribute\n");
  if (msTurn) {
    STUN_ENCODE(m.hasBandwidth, encodeU32Atr(w, STUN_ATTR_MS2_Bandwidth, m.bandwidth),
                "Invalid Bandwidth attribute\n");
    STUN_ENCODE(m.hasDestinationAddress,
                encodeAddressAtr(w, STUN_ATTR_MS2_DestinationAddress, m.destinationAddress),
                "Invalid Destination Address\n");
  }
  STUN_ENCODE(m.hasRequestedTransport,
              w.head(STUN_ATTR_RequestedTransport, 4) && w.u8(m.requestedTransport) && w.fill(0, 3),
              "Invalid RequestedTransport attribute\n");
  STUN_ENCODE(m.hasControlling, encodeU64Atr(w, STUN_ATTR_ICEControlling, m.controlling),
              "Invalid IceControlling\n");
  STUN_ENCODE(m.hasMappedAddress, encodeAddressAtr(w, STUN_ATTR_MappedAddress, m.mappedAddress),
              "mappedAddress failed \n");
  STUN_ENCODE(m.hasErrorCode, encodeErrorAtr(w, m.errorCode, pad), "Invalid Error attribute\n");
  STUN_ENCODE(m.hasUnknownAttributes, encodeUnknownAtr(w, m.unknownAttributes),
              "Invalid unknown attribute\n");
  STUN_ENCODE(m.hasXorMappedAddress,
              encodeXorAddressAtr(w, STUN_ATTR_XorMappedAddress, m.xorMappedAddress, m.msgHdr.id),
              "Invalid xorMappedAddress\n");
  STUN_ENCODE(m.hasChannelNumber,
              w.head(STUN_ATTR_ChannelNumber, 4) && w.u16(m.channelNumber) &&
                  w.u16(m.channelReserved),
              "Invalid ChannelNumber attribute\n");
  STUN_ENCODE(m.hasAlternateServer,
              encodeAddressAtr(w, STUN_ATTR_AlternateServer, m.alternateServer),
              "Invalid Alternate Server\n");
  // The count comes from the caller's record and is tested before it is used to index the array.
  if (m.xorPeerAddrEntries > STUN_MAX_PEER_ADDR) {
    if (verbose)
      stunPrint("Invalid Peer Address entry  %d\n", (int)m.xorPeerAddrEntries);
    return 0;
  }
  // Every peer becomes an attribute of its own, in array order; the decoder collects them again in
  // the same order.
  for (uint32_t i = 0; i < m.xorPeerAddrEntries; i++) {
    if (!encodeXorAddressAtr(w, STUN_ATTR_XorPeerAddress, m.xorPeerAddress[i], m.msgHdr.id)) {
      if (verbose)
        stunPrint("Invalid Peer Address entry  %d\n", (int)i);
      return 0;
    }
  }
  STUN_ENCODE(m.hasXorRelayAddress,
              encodeXorAddressAtr(w, STUN_ATTR_XorRelayAddress, m.xorRelayAddress, m.msgHdr.id),
              "xorRelayAddress failed \n");
  STUN_ENCODE(m.hasUseCandidate, encodeFlagAtr(w, STUN_ATTR_UseCandidate),
              "Invalid UseCandidate\n");
  STUN_ENCODE(m.hasDontFragment, encodeFlagAtr(w, STUN_ATTR_DontFragment),
              "Invalid DontFragment\n");
  STUN_ENCODE(m.hasEvenPort,
              w.head(STUN_ATTR_EvenPort, 1) && w.u8(m.evenPort) && w.fill(0, pad ? 3 : 0),
              "Invalid EvenPort attribute\n");
  STUN_ENCODE(m.hasReservationToken,
              encodeU64Atr(w, STUN_ATTR_ReservationToken, m.reservationToken),
              "Invalid Reservation Token attribute\n");
  if (msTurn) {
    // The 24 in the length must equal STUN_MS_CONNECTION_ID_SIZE plus the four bytes of the
    // sequence number, and the decoder demands the same 24.
    STUN_ENCODE(m.hasMsSeqNum,
                w.head(STUN_ATTR_MS2_SequenceNumber, 24) &&
                    w.bytes(m.msConnectionId, STUN_MS_CONNECTION_ID_SIZE) &&
                    w.u32(m.msSequenceNumber),
                "Invalid SequenceNumber\n");
    STUN_ENCODE(m.hasServiceQuality,
                w.head(STUN_ATTR_MS2_ServiceQuality, 4) && w.u16(m.streamType) &&
                    w.u16(m.serviceQuality),
                "Invalid ServiceQuality\n");
    // CANDIDATE-IDENTIFIER is padded with zero bytes even in MS-TURN mode.
    STUN_ENCODE(m.hasCandidateIdentifier,
                encodeTextAtr(w, STUN_ATTR_MS2_CandidateIdentifier, m.candidateIdentifier, true, 0),
                "Invalid CandidateIdentifier\n");
  }
  if (m.hasData && !encodeDataAtr(w, m.data, pad)) {
    if (verbose) {
      stunPrint("<stunEncodeDataAtr> Unable to encode data attr!!\n");
      stunPrint("Invalid Data attribute\n");
    }
    return 0;
  }
#undef STUN_ENCODE

  if (pKey) {
    // The HMAC covers the bytes before this position. The attribute itself is reserved first,
    // because the header that goes into the HMAC must already count it.
    uint32_t miPos = w.pos;
    if (!w.head(STUN_ATTR_MessageIntegrity, STUN_HMAC_SIZE) || !w.fill(0, STUN_HMAC_SIZE)) {
      if (verbose)
        stunPrint("Faild to encode integrity!\n");
      return 0;
    }
    // Writes a first version of the header whose length ends at MESSAGE-INTEGRITY. With 40 bytes
    // of attributes miPos is 60, w.pos becomes 84 and the length is 64. The results of these
    // writes need no check, since the buffer is known to hold a header.
    Writer h{pBuf, bufLen, 0};
    h.u16(m.msgHdr.msgType);
    h.u16((uint16_t)(w.pos - STUN_HEADER_SIZE));
    h.u32(STUN_MAGIC_COOKIE);
    h.bytes(m.msgHdr.id.octet, STUN_MSG_ID_SIZE);
    uint8_t hash[STUN_HMAC_SIZE];
    if (!hmacSha1(pKey, keyLen, pBuf, miPos, nullptr, 0, nullptr, 0, hash)) {
      stunPrint("Failed to write Integrity hash\n");
      return 0;
    }
    memcpy(pBuf + miPos + 4, hash, STUN_HMAC_SIZE);
  }

  // A message too long for the 16-bit length is dropped here. The length written for the HMAC
  // above may have been cut to 16 bits in that case, but such a packet is never returned.
  if (w.pos - STUN_HEADER_SIZE > 0xFFFF)
    return 0;
  if (addFingerprint) {
    if (!w.room(8) || w.pos + 8 - STUN_HEADER_SIZE > 0xFFFF) {
      stunPrint("Faild to add CRC Fingerprint\n");
      return 0;
    }
  }
  // The CRC covers the header, so the length must include the 8 bytes of FINGERPRINT before the
  // CRC is taken. In the example with w.pos at 84, total is 92 and the final length 72, replacing
  // the 64 used for the HMAC.
  uint32_t total = w.pos + (addFingerprint ? 8 : 0);
  Writer h{pBuf, bufLen, 0};
  h.u16(m.msgHdr.msgType);
  h.u16((uint16_t)(total - STUN_HEADER_SIZE));
  h.u32(STUN_MAGIC_COOKIE);
  h.bytes(m.msgHdr.id.octet, STUN_MSG_ID_SIZE);
  if (addFingerprint) {
    uint32_t crc = stunlib_calculateFingerprint(pBuf, w.pos);
    // Both writes fit, because the eight bytes were checked before the header was written.
    w.head(STUN_ATTR_FingerPrint, 4);
    w.u32(crc);
  }
  if (verbose) {
    stunlib_printMessage(pMsg);
    stunlib_printBuffer(pBuf, w.pos, "STUN");
  }
  return w.pos;
}

// Returns true only if the whole message was parsed and, when a key is given, its HMAC matched.
// After false the record may be partly filled and should not be used. The decoded data points into
// pBuf, which must therefore outlive the record's use. pIntegrityKey ends at its first zero byte;
// for a binary key pass null here and call stunlib_checkIntegrity with the key's length.
bool stunlib_DecodeMessage(const uint8_t *pBuf, uint32_t bufLen, StunMessage *pMsg,
                           StunUnknownList *pUnknown, const char *pIntegrityKey, bool verbose,
                           bool msTurn)
{
  if (!pBuf || !pMsg) {
    if (verbose)
      stunPrint("No buffer or no message recieved\n");
    return false;
  }
  // Clears all presence flags and the peer count, on which the duplicate handling below depends.
  memset(pMsg, 0, sizeof(*pMsg));
  if (pUnknown)
    pUnknown->numAttributes = 0;
  StunMessage &m = *pMsg;
  if (verbose) {
    stunPrint("STUN_parse, buffer to parse: \n");
    hexDump(pBuf, bufLen);
  }
  if (bufLen < STUN_HEADER_SIZE) {
    stunPrint("stunlib_DecodeMessage: The length in msg (%d) is larger than rest of buffer (%d)!\n",
              STUN_HEADER_SIZE, (int)bufLen);
    return false;
  }
  m.msgHdr.msgType = get16(pBuf);
  m.msgHdr.msgLength = get16(pBuf + 2);
  // The cookie is copied but not compared at this point; stunlib_isStunMsg is the function that
  // tests it.
  memcpy(m.msgHdr.cookie, pBuf + 4, 4);
  memcpy(m.msgHdr.id.octet, pBuf + 8, STUN_MSG_ID_SIZE);
  if (verbose)
    stunPrint("After parsed header:\n");
  uint32_t restLen = bufLen - STUN_HEADER_SIZE;
  // Tested apart from the inequality below so that the subtraction in that log line cannot wrap.
  if (m.msgHdr.msgLength > restLen) {
    stunPrint("stunlib_DecodeMessage: The length in msg (%d) is larger than rest of buffer (%d)!\n",
              m.msgHdr.msgLength, (int)restLen);
    return false;
  }
  // A datagram holds exactly one message: bytes after it mean the length was damaged.
  if (m.msgHdr.msgLength != restLen) {
    stunPrint("stunlib_DecodeMessage: %d bytes after the message (length %d)\n",
              (int)(restLen - m.msgHdr.msgLength), m.msgHdr.msgLength);
    return false;
  }
  uint32_t pos = STUN_HEADER_SIZE;
  bool afterIntegrity = false;
  bool afterFingerprint = false;

  // Here pos + restLen always equals bufLen. Every pass consumes at least the four bytes of an
  // attribute head, so the loop ends even when the values are empty.
  while (restLen > 0) {
    if (verbose)
      stunPrint("Parsing attribute head with restlen=%d at %p\n", (int)restLen,
                (const void *)(pBuf + pos));
    if (restLen < 4) {
      stunPrint("stunlib_DecodeMessage: Failed to parse Attribute head (%d)\n", (int)restLen);
      return false;
    }
    uint16_t type = get16(pBuf + pos);
    uint32_t len = get16(pBuf + pos + 2);
    if (verbose)
      stunPrint("Attribute Header parsed: type == %d, length == %d\n", type, (int)len);
    // CANDIDATE-IDENTIFIER is padded even in MS-TURN mode.
    uint32_t padLen = (!msTurn || type == STUN_ATTR_MS2_CandidateIdentifier) ? pad4(len) : 0;
    // The padding must be present too, even after the last attribute: a length of 5 needs 8 bytes
    // behind the head. restLen is at least 4 by now, so the subtraction cannot wrap.
    if (len + padLen > restLen - 4) {
      stunPrint("<stunmsg> Message length or attribute length error.\n");
      return false;
    }
    const uint8_t *v = pBuf + pos + 4;
    bool ok = true;

    // FINGERPRINT ends the message, and only it may follow MESSAGE-INTEGRITY: anything
    // else there is not covered by the HMAC, so a damaged message could pass as whole.
    if (afterFingerprint || (afterIntegrity && type != STUN_ATTR_FingerPrint)) {
      stunPrint("<stunmsg> Attribute 0x%04x after %s.\n", type,
                afterFingerprint ? "FINGERPRINT" : "MESSAGE-INTEGRITY");
      return false;
    }
    if (type == STUN_ATTR_FingerPrint) {
      if (len != 4) {
        ok = false;
      } else {
        // Covers everything before this attribute, with the header length as received, which
        // already counts the fingerprint, just as the encoder computes it.
        uint32_t crc = stunlib_calculateFingerprint(pBuf, pos);
        if (crc != get32(v)) {
          // A mismatch means this is not a STUN message at all (media on a shared port).
          stunPrint("stunlib_DecodeMessage: --Fingerprint CRC error\n");
          return false;
        }
        afterFingerprint = true;
      }
    } else {
      // For attributes guarded by a presence flag the first occurrence wins, and a repeat is
      // skipped without an error. The form ok = m.hasX = decode(...) sets the flag and the result
      // together, so a failed decode leaves the attribute absent. Minimum-length tests accept
      // longer values and read just the leading bytes.
      switch (type) {
      case STUN_ATTR_MappedAddress:
        // In MS-TURN mode this attribute carries the relayed address in XORed form, so it fills
        // xorRelayAddress and mappedAddress stays absent.
        if (msTurn) {
          if (!m.hasXorRelayAddress)
            ok = m.hasXorRelayAddress = decodeXorAddress(v, len, m.xorRelayAddress, m.msgHdr.id);
        } else if (!m.hasMappedAddress) {
          ok = m.hasMappedAddress = decodeAddress(v, len, m.mappedAddress);
        }
        break;
      case STUN_ATTR_Username:
        if (!m.hasUsername)
          ok = m.hasUsername = decodeText(v, len, m.username, restLen);
        break;
      case STUN_ATTR_MessageIntegrity:
        if (len != STUN_HMAC_SIZE) {
          ok = false;
          break;
        }
        m.hasMessageIntegrity = true;
        // Offset of the attribute head from the start of the packet, as stunlib_checkIntegrity
        // expects it. It fits 16 bits: a packet has at most 20 + 65535 = 65555 bytes and this
        // attribute takes 24 of them, so pos is at most 65531.
        m.integrityOffset = (uint16_t)pos;
        memcpy(m.integrity, v, STUN_HMAC_SIZE);
        afterIntegrity = true;
        break;
      case STUN_ATTR_ErrorCode:
        if (!m.hasErrorCode)
          ok = m.hasErrorCode = decodeError(v, len, m.errorCode, restLen);
        break;
      case STUN_ATTR_UnknownAttribute:
        if (!m.hasUnknownAttributes) {
          // The count is taken from the packet and checked against the list's limit before any
          // type is stored. A length of 6 gives three types.
          if (len / 2 > STUN_MAX_UNKNOWN_ATTRIBUTES) {
            stunPrint("<stunmsg> UNKNOWN-ATTRIBUTES with %u types, at most %d can be held.\n",
                      len / 2, STUN_MAX_UNKNOWN_ATTRIBUTES);
            return false;
          }
          m.unknownAttributes.numAttributes = (uint16_t)(len / 2);
          for (uint32_t i = 0; i < len / 2; i++)
            m.unknownAttributes.attrType[i] = get16(v + 2 * i);
          m.hasUnknownAttributes = true;
        }
        break;
      case STUN_ATTR_ChannelNumber:
        if (len < 4) {
          ok = false;
        } else if (!m.hasChannelNumber) {
          m.channelNumber = get16(v);
          m.channelReserved = get16(v + 2);
          m.hasChannelNumber = true;
        }
        break;
      case STUN_ATTR_Lifetime:
        if (len < 4)
          ok = false;
        else if (!m.hasLifetime)
          m.lifetime = get32(v), m.hasLifetime = true;
        break;
      case STUN_ATTR_AlternateServerOld:
      case STUN_ATTR_AlternateServer:
        if (!m.hasAlternateServer)
          ok = m.hasAlternateServer = decodeAddress(v, len, m.alternateServer);
        break;
      case STUN_ATTR_MS2_MagicCookie:
        if (len != 4) {
          stunPrint("stunDecodeMagicCookieAtr() failed len %d, should be 4\n", (int)len);
          return false;
        }
        memcpy(m.msMagicCookie, v, 4);
        m.hasMsMagicCookie = true;
        break;
      case STUN_ATTR_MS2_Bandwidth:
        if (len < 4)
          ok = false;
        else if (!m.hasBandwidth)
          m.bandwidth = get32(v), m.hasBandwidth = true;
        break;
      case STUN_ATTR_MS2_DestinationAddress:
      case STUN_ATTR_XorPeerAddress: {
        // The record holds STUN_MAX_PEER_ADDR peers; more make the message unusable.
        if (m.xorPeerAddrEntries >= STUN_MAX_PEER_ADDR) {
          stunPrint("<stunmsg> More than %d peer addresses, message refused.\n",
                    STUN_MAX_PEER_ADDR);
          return false;
        }
        StunAddress &a = m.xorPeerAddress[m.xorPeerAddrEntries];
        // A destination address is stored as a peer, so look for it in xorPeerAddress;
        // destinationAddress is not filled by the decoder. In MS-TURN mode both attribute types
        // carry the address without XOR.
        bool plain = type == STUN_ATTR_MS2_DestinationAddress || msTurn;
        ok = plain ? decodeAddress(v, len, a) : decodeXorAddress(v, len, a, m.msgHdr.id);
        if (ok)
          m.xorPeerAddrEntries++;
        break;
      }
      case STUN_ATTR_Data:
        if (!m.hasData) {
          // The payload is not copied. offset counts from the start of the packet and dataLen
          // leaves out the padding.
          m.data.dataLen = len;
          m.data.offset = pos + 4;
          m.data.pData = v;
          m.hasData = true;
        }
        break;
      case STUN_ATTR_Realm:
        if (!m.hasRealm)
          ok = m.hasRealm = decodeText(v, len, m.realm, restLen);
        break;
      case STUN_ATTR_Nonce:
        if (!m.hasNonce)
          ok = m.hasNonce = decodeText(v, len, m.nonce, restLen);
        break;
      case STUN_ATTR_XorRelayAddress:
        if (!m.hasXorRelayAddress)
          ok = m.hasXorRelayAddress = decodeXorAddress(v, len, m.xorRelayAddress, m.msgHdr.id);
        break;
      case STUN_ATTR_EvenPort:
        if (len < 1)
          ok = false;
        else if (!m.hasEvenPort)
          m.evenPort = v[0], m.hasEvenPort = true;
        break;
      case STUN_ATTR_RequestedTransport:
        if (len < 4) {
          ok = false;
        } else if (!m.hasRequestedTransport) {
          m.requestedTransport = v[0];
          memcpy(m.requestedTransportRffu, v + 1, 3);
          m.hasRequestedTransport = true;
        }
        break;
      case STUN_ATTR_DontFragment:
        m.hasDontFragment = true;
        break;
      case STUN_ATTR_XorMappedAddress:
      case STUN_ATTR_XorMappedAddressOld:
        if (!m.hasXorMappedAddress)
          ok = m.hasXorMappedAddress = decodeXorAddress(v, len, m.xorMappedAddress, m.msgHdr.id);
        break;
      case STUN_ATTR_ReservationToken:
        if (len < 8)
          ok = false;
        else if (!m.hasReservationToken)
          m.reservationToken = get64(v), m.hasReservationToken = true;
        break;
      case STUN_ATTR_Priority:
        if (len < 4)
          ok = false;
        else if (!m.hasPriority)
          m.priority = get32(v), m.hasPriority = true;
        break;
      case STUN_ATTR_UseCandidate:
        m.hasUseCandidate = true;
        break;
      case STUN_ATTR_MS2_MsVersion:
        if (len < 4)
          ok = false;
        else if (!m.hasMsVersion)
          m.msVersion = get32(v), m.hasMsVersion = true;
        break;
      case STUN_ATTR_Software:
        if (!m.hasSoftware)
          ok = m.hasSoftware = decodeText(v, len, m.software, restLen);
        break;
      case STUN_ATTR_ICEControlled:
        if (len < 8)
          ok = false;
        else if (!m.hasControlled)
          m.controlled = get64(v), m.hasControlled = true;
        break;
      case STUN_ATTR_ICEControlling:
        if (len < 8)
          ok = false;
        else if (!m.hasControlling)
          m.controlling = get64(v), m.hasControlling = true;
        break;
      case STUN_ATTR_MS2_SequenceNumber:
        if (len < 24) {
          ok = false;
        } else if (!m.hasMsSeqNum) {
          memcpy(m.msConnectionId, v, STUN_MS_CONNECTION_ID_SIZE);
          m.msSequenceNumber = get32(v + STUN_MS_CONNECTION_ID_SIZE);
          m.hasMsSeqNum = true;
        }
        break;
      case STUN_ATTR_MS2_CandidateIdentifier:
        if (!m.hasCandidateIdentifier)
          ok = m.hasCandidateIdentifier = decodeText(v, len, m.candidateIdentifier, restLen);
        break;
      case STUN_ATTR_MS2_ServiceQuality:
        break;
      default:
        // In STUN, types below 0x8000 must be understood by the receiver, while higher ones may be
        // ignored. An unknown type does not make decoding fail, so the caller has to look at
        // pUnknown and decide whether to reject the message. When the list is full, further types
        // are only logged.
        if (type < 0x8000 && pUnknown) {
          if (pUnknown->numAttributes < STUN_MAX_UNKNOWN_ATTRIBUTES)
            pUnknown->attrType[pUnknown->numAttributes++] = type;
          else
            stunPrint("<stunmsg> Unknown attribute 0x%04x not listed, list full.\n", type);
        }
        break;
      }
    }
    if (!ok) {
      stunPrint("<stunmsg> Attribute 0x%04x (length %u) could not be decoded.\n", type, len);
      return false;
    }
    // Stepping over the padding as well puts pos on the next attribute head; a length of 5
    // advances by 12.
    pos += 4 + len + padLen;
    restLen -= 4 + len + padLen;
  }

  if (verbose) {
    stunPrint("STUN_parse, message parsed: \n");
    stunlib_printMessage(pMsg);
    if (pUnknown && pUnknown->numAttributes) {
      stunPrint("STUN_parse, Unknown attributes encountered\n");
      for (int i = 0; i < pUnknown->numAttributes; i++)
        stunPrint("  0x%04x\n", pUnknown->attrType[i]);
    }
  }

  // With a key given, a message that carries no MESSAGE-INTEGRITY is refused instead of being
  // accepted unchecked.
  if (pIntegrityKey) {
    if (!m.hasMessageIntegrity) {
      stunPrint("<stunmsg> Missing integrity attribute\n");
      return false;
    }
    if (!stunlib_checkIntegrity(pBuf, bufLen, pMsg, (const uint8_t *)pIntegrityKey,
                                (uint32_t)strlen(pIntegrityKey))) {
      // Never the key: it is a password.
      stunPrint("<STUNMSG>  Integrity Failed!\n");
      return false;
    }
  }
  return true;
}

// pMsg must come from decoding these same bytes, because the offset is read from it. A null key is
// allowed when keyLen is 0; hmacSha1 then supplies its own pointer.
bool stunlib_checkIntegrity(const uint8_t *pBuf, uint32_t bufLen, const StunMessage *pMsg,
                            const uint8_t *pKey, uint32_t keyLen)
{
  if (!pBuf || !pMsg || !pMsg->hasMessageIntegrity || (!pKey && keyLen))
    return false;
  uint32_t off = pMsg->integrityOffset;
  // Ensures that the attribute lies behind the header and that its hash is inside the buffer, so
  // the sizes computed below cannot wrap.
  if (off < STUN_HEADER_SIZE || (uint64_t)off + 4 + STUN_HMAC_SIZE > bufLen)
    return false;
  // The HMAC covers the header with a length that ends at MESSAGE-INTEGRITY.
  uint8_t hdr[4];
  memcpy(hdr, pBuf, 2);
  // Restores the length the sender hashed, dropping a FINGERPRINT that was counted later. For an
  // offset of 60 this gives 60 + 4 + 20 - 20 = 64, even if the received header says 72. Working on
  // a copy leaves the const packet unchanged.
  put16(hdr + 2, (uint16_t)(off + 4 + STUN_HMAC_SIZE - STUN_HEADER_SIZE));
  uint8_t hash[STUN_HMAC_SIZE];
  if (!hmacSha1(pKey, keyLen, hdr, 4, pBuf + 4, STUN_HEADER_SIZE - 4, pBuf + STUN_HEADER_SIZE,
                off - STUN_HEADER_SIZE, hash))
    return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
  // reveal how many bytes matched.
  return CRYPTO_memcmp(hash, pBuf + off + 4, STUN_HMAC_SIZE) == 0;
}

// Tells STUN from other traffic by the two zero top bits of the first byte and the cookie at
// offset 4. It reads just these marks, so a true result does not mean that the message will
// decode. A non-null pIsMsStun is set in every case, including when the function returns false.
bool stunlib_isStunMsg(const uint8_t *pBuf, uint32_t bufLen, bool *pIsMsStun)
{
  if (pIsMsStun)
    *pIsMsStun = false;
  if (!pBuf || bufLen < STUN_MIN_PACKET_SIZE || pBuf[0] >= 64 ||
      get32(pBuf + 4) != STUN_MAGIC_COOKIE)
    return false;
  if (pIsMsStun && bufLen >= STUN_MS_COOKIE_OFFSET + 4 &&
      get32(pBuf + STUN_MS_COOKIE_OFFSET) == STUN_MS_MAGIC_COOKIE)
    *pIsMsStun = true;
  return true;
}

// Channel numbers start at 0x4000, whose first byte is 64, whereas STUN messages begin with a byte
// below 64. No length is passed, so at least one byte must be readable.
bool stunlib_isTurnChannelData(const uint8_t *pBuf)
{
  return pBuf && pBuf[0] > 63;
}

// pOut needs room for four bytes; neither the pointer nor the channel range is checked.
uint32_t stunlib_encodeChannelDataHdr(uint16_t channel, uint16_t length, uint8_t *pOut)
{
  put16(pOut, channel);
  put16(pOut + 2, length);
  return STUN_CHANNEL_DATA_HDR_SIZE;
}

// Gives back the length the header claims. No buffer size is passed in, so the caller must provide
// four readable bytes and compare the claimed length with what was received.
uint32_t stunlib_decodeChannelDataHdr(uint16_t *pChannel, uint16_t *pLength, const uint8_t *pBuf)
{
  *pChannel = get16(pBuf);
  *pLength = get16(pBuf + 2);
  return STUN_CHANNEL_DATA_HDR_SIZE;
}

uint16_t stunlib_newChannelNumber(void)
{
  uint16_t r = 0;
  if (RAND_bytes((unsigned char *)&r, sizeof(r)) != 1)
    r = 0;
  // Keeps 14 random bits and sets bit 14, so the result lies between 0x4000 and 0x7FFF: 0xC123
  // becomes 0x0123 and then 0x4123. If the random source fails the result is 0x4000. Nothing here
  // knows which channels are in use, so the caller must handle a repeat.
  return (uint16_t)((r & 0x3FFF) | 0x4000);
}

// Writes a bare header with length 0, without attributes, integrity or fingerprint. Returns the
// header size, or 0 if a pointer is null or the buffer is too small.
uint32_t stunlib_encodeKeepAliveMsg(bool indication, const StunMsgId *pTransId, uint8_t *pBuf,
                                    uint32_t bufLen)
{
  if (!pBuf || !pTransId || bufLen < STUN_HEADER_SIZE)
    return 0;
  put16(pBuf, indication ? STUN_MSG_BindIndicationMsg : STUN_MSG_BindRequestMsg);
  put16(pBuf + 2, 0);
  put32(pBuf + 4, STUN_MAGIC_COOKIE);
  memcpy(pBuf + 8, pTransId->octet, STUN_MSG_ID_SIZE);
  return STUN_HEADER_SIZE;
}

// The id is fully determined by its arguments: the same value and flag give the same id, so the
// caller must vary them between transactions. Only the first four salt characters are used. For
// value 1 the first four octets are 00 00 00 01 and the last four 63 61 66 64.
void stunlib_createTransId(StunMsgId *pTransId, uint32_t value, uint8_t flag)
{
  static const char kSalt[] = "cafeogslikt";
  uint8_t *o = pTransId->octet;
  put32(o, value);
  o[4] = 0;
  o[5] = flag;
  o[6] = 0;
  o[7] = 0;
  put32(o + 8, value);
  for (int i = 0; i < 4; i++)
    o[8 + i] ^= (uint8_t)kSalt[i];
}

// Orders by family, then port, then address, and returns -1, 0 or 1. A null address sorts before a
// non-null one, and two nulls are equal.
int stunlib_compareAddr(const StunAddress *pA, const StunAddress *pB)
{
  if (!pA || !pB)
    return pA ? 1 : (pB ? -1 : 0);
  if (pA->familyType != pB->familyType)
    return pA->familyType < pB->familyType ? -1 : 1;
  if (pA->port != pB->port)
    return pA->port < pB->port ? -1 : 1;
  // Address words compare as signed 32-bit values: an address with the top bit set
  // orders before one without.
  auto order = [](uint32_t a, uint32_t b) {
    return (int32_t(a) > int32_t(b)) - (int32_t(a) < int32_t(b));
  };
  if (pA->familyType == STUN_ADDR_IPv4Family)
    return order(pA->addr.v4, pB->addr.v4);
  if (pA->familyType == STUN_ADDR_IPv6Family) {
    for (int i = 0; i < 4; i++)
      if (pA->addr.v6[i] != pB->addr.v6[i])
        return order(pA->addr.v6[i], pB->addr.v6[i]);
  }
  // Reached for equal IPv6 addresses, and also for two addresses of the same unknown family and
  // port, which count as equal without their address bytes being compared.
  return 0;
}

bool stunlib_isRequest(const StunMessage *pMsg)
{
  // The class is held in a few bits of the message type, so one mask serves requests of every
  // method. A null message gives false here and in the tests below.
  return pMsg && (pMsg->msgHdr.msgType & STUN_CLASS_MASK) == STUN_CLASS_REQUEST;
}

bool stunlib_isSuccessResp(const StunMessage *pMsg)
{
  return pMsg && (pMsg->msgHdr.msgType & STUN_CLASS_MASK) == STUN_CLASS_SUCCESS_RESP;
}

bool stunlib_isErrorResp(const StunMessage *pMsg)
{
  return pMsg && (pMsg->msgHdr.msgType & STUN_CLASS_MASK) == STUN_CLASS_ERROR_RESP;
}

bool stunlib_isResponse(const StunMessage *pMsg)
{
  return stunlib_isSuccessResp(pMsg) || stunlib_isErrorResp(pMsg);
}

// The same log line appears for a null name, because setText returns false for both cases. After a
// failure an earlier name is still in place. pMsg itself must not be null, which applies to the
// other add functions too.
bool stunlib_addUserName(StunMessage *pMsg, const char *pUsername, char padChar)
{
  if (!setText(pMsg->username, pMsg->hasUsername, pUsername, padChar, STUN_MAX_USERNAME)) {
    stunPrint("<STUNMSG> Username string to long!\n");
    return false;
  }
  return true;
}

bool stunlib_addRealm(StunMessage *pMsg, const char *pRealm, char padChar)
{
  if (!setText(pMsg->realm, pMsg->hasRealm, pRealm, padChar, STUN_MAX_REALM)) {
    stunPrint("<STUNMSG> Realm string to long!\n");
    return false;
  }
  return true;
}

bool stunlib_addNonce(StunMessage *pMsg, const char *pNonce, char padChar)
{
  if (!setText(pMsg->nonce, pMsg->hasNonce, pNonce, padChar, STUN_MAX_STRING)) {
    stunPrint("<STUNMSG> Nonce string to long!\n");
    return false;
  }
  return true;
}

bool stunlib_addSoftware(StunMessage *pMsg, const char *pSoftware, char padChar)
{
  if (!setText(pMsg->software, pMsg->hasSoftware, pSoftware, padChar, STUN_MAX_STRING)) {
    stunPrint("<STUNMSG> Software string to long!\n");
    return false;
  }
  return true;
}

void stunlib_addRequestedTransport(StunMessage *pMsg, uint8_t protocol)
{
  pMsg->requestedTransport = protocol;
  memset(pMsg->requestedTransportRffu, 0, 3);
  pMsg->hasRequestedTransport = true;
}

void stunlib_addChannelNumber(StunMessage *pMsg, uint16_t channel)
{
  pMsg->channelNumber = channel;
  // The encoder sends this field as it stands, so a value left from earlier use has to be cleared.
  pMsg->channelReserved = 0;
  pMsg->hasChannelNumber = true;
}

void stunlib_addMsMagicCookie(StunMessage *pMsg)
{
  // Stored in wire order, the same form the decoder leaves in this field. The encoder goes by the
  // flag, and writes the attribute only in MS-TURN mode.
  put32(pMsg->msMagicCookie, STUN_MS_MAGIC_COOKIE);
  pMsg->hasMsMagicCookie = true;
}

void stunlib_addMsVersion(StunMessage *pMsg, uint32_t version)
{
  pMsg->msVersion = version;
  pMsg->hasMsVersion = true;
}

void stunlib_addMsSeqNum(StunMessage *pMsg, const uint8_t connectionId[STUN_MS_CONNECTION_ID_SIZE],
                         uint32_t sequenceNumber)
{
  memcpy(pMsg->msConnectionId, connectionId, STUN_MS_CONNECTION_ID_SIZE);
  pMsg->msSequenceNumber = sequenceNumber;
  pMsg->hasMsSeqNum = true;
}

// Builds the STUN long-term credential key, the MD5 of username, realm and password joined by
// colons, for example user:realm:pass. The result is a raw digest that may contain zero bytes, so
// always pass it on with its size, never as a C string. After false the content of key must not be
// used.
bool stunlib_createMD5Key(uint8_t key[STUN_MD5_KEY_SIZE], const char *pUserName, const char *pRealm,
                          const char *pPassword)
{
  if (!key || !pUserName || !pRealm || !pPassword)
    return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx)
    return false;
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, pUserName, strlen(pUserName)) == 1 &&
            EVP_DigestUpdate(ctx, ":", 1) == 1 &&
            EVP_DigestUpdate(ctx, pRealm, strlen(pRealm)) == 1 &&
            EVP_DigestUpdate(ctx, ":", 1) == 1 &&
            EVP_DigestUpdate(ctx, pPassword, strlen(pPassword)) == 1 &&
            EVP_DigestFinal_ex(ctx, key, &len) == 1 && len == STUN_MD5_KEY_SIZE;
  EVP_MD_CTX_free(ctx);
  return ok;
}

uint32_t stunlib_calculateFingerprint(const uint8_t *pBuf, size_t len)
{
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; a STUN message is far below that, but stay exact anyway.
  while (len > 0) {
    // Each piece fits zlib's length type, and the running crc carries over, so the result equals
    // that of a single pass.
    uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
    crc = crc32(crc, pBuf, n);
    pBuf += n;
    len -= n;
  }
  return (uint32_t)crc ^ STUN_FINGERPRINT_XOR;
}

// pOut must hold the two characters of 0x, two digits per octet and the terminator: 2 + 24 + 1 =
// 27 characters for a 12-byte id. No size is passed, so nothing is cut.
void stunlib_transIdToText(const StunMsgId *pTransId, char *pOut)
{
  static const char hex[] = "0123456789abcdef";
  pOut[0] = '0';
  pOut[1] = 'x';
  for (int i = 0; i < STUN_MSG_ID_SIZE; i++) {
    pOut[2 + 2 * i] = hex[pTransId->octet[i] >> 4];
    pOut[3 + 2 * i] = hex[pTransId->octet[i] & 15];
  }
  pOut[2 + 2 * STUN_MSG_ID_SIZE] = '\0';
}

// addr is a host integer with the first part in the top byte: 0xC0000201 prints as 192.0.2.1.
// Sixteen characters hold the longest result; a smaller buffer gets a shortened text.
void stunlib_ipv4ToText(uint32_t addr, char *pOut, size_t outSize)
{
  snprintf(pOut, outSize, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
           addr & 0xFF);
}

// Accepts exactly four decimal parts of one to three digits. The result is stored only on success,
// so a refused text leaves *pAddr as it was.
bool stunlib_textToIpv4(const char *pText, uint32_t *pAddr)
{
  if (!pText || !pAddr)
    return false;
  uint32_t addr = 0;
  const char *p = pText;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (*p != '.')
        return false;
      p++;
    }
    if (*p < '0' || *p > '9')
      return false;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (uint32_t)(*p - '0');
      // Tested after every digit, so v cannot grow beyond 2559 before it is refused, and a long
      // run of digits cannot overflow it.
      if (++digits > 3 || v > 255)
        return false;
      p++;
    }
    addr = (addr << 8) | v;
  }
  if (*p != '\0' && *p != ':')
    return false;
  *pAddr = addr;
  return true;
}

// Returns string literals, which must not be freed. The result is for display and cannot be mapped
// back, since two data indication types share one name and unknown types share another.
const char *stunlib_msgTypeToString(uint16_t msgType)
{
  switch (msgType) {
  case STUN_MSG_BindRequestMsg:
    return "BindRequest";
  case STUN_MSG_BindResponseMsg:
    return "BindResponse";
  case STUN_MSG_BindIndicationMsg:
    return "BindInd";
  case STUN_MSG_BindErrorResponseMsg:
    return "BindErrorResponse";
  case STUN_MSG_AllocateRequestMsg:
    return "AllocateRequest";
  case STUN_MSG_AllocateResponseMsg:
    return "AllocateResponse";
  case STUN_MSG_AllocateErrorResponseMsg:
    return "AllocateErrorResponse";
  case STUN_MSG_RefreshRequestMsg:
    return "RefreshRequest";
  case STUN_MSG_RefreshResponseMsg:
    return "RefreshResponse";
  case STUN_MSG_RefreshErrorResponseMsg:
    return "RefreshErrorResponse";
  case STUN_MSG_SetActiveDestReqMsg:
    return "SetActiveDestReq";
  case STUN_MSG_SetActiveDestResponseMsg:
    return "SetActiveDestResp";
  case STUN_MSG_SetActiveDestErrorResponseMsg:
    return "SetActiveDestErrorResp";
  case STUN_MSG_CreatePermissionRequestMsg:
    return "CreatePermissionReq";
  case STUN_MSG_CreatePermissionResponseMsg:
    return "CreatePermissionResp";
  case STUN_MSG_CreatePermissionErrorResponseMsg:
    return "CreatePermissionError";
  case STUN_MSG_ChannelBindRequestMsg:
    return "ChannelBindRequest";
  case STUN_MSG_ChannelBindResponseMsg:
    return "ChannelBindResponse";
  case STUN_MSG_ChannelBindErrorResponseMsg:
    return "ChannelBindErrorResponse";
  case STUN_MSG_SendIndicationMsg:
    return "STUN_MSG_SendInd";
  case STUN_MSG_DataIndicationMsg:
  case STUN_MSG_MS2_DataIndicationMsg:
    return "DataIndication";
  default:
    return "???";
  }
}

namespace
{

void printAddress(const char *pName, const StunAddress &a)
{
  if (a.familyType == STUN_ADDR_IPv4Family) {
    stunPrint("  %s \t= {%d.%d.%d.%d:%d}\n", pName, (int)(a.addr.v4 >> 24),
              (int)((a.addr.v4 >> 16) & 0xFF), (int)((a.addr.v4 >> 8) & 0xFF),
              (int)(a.addr.v4 & 0xFF), a.port);
  } else {
    // Each 32-bit word is printed as two 16-bit groups, without the :: abbreviation. Any family
    // other than IPv4 takes this branch.
    stunPrint("  %s \t= {%x:%x:%x:%x:%x:%x:%x:%x port %d}\n", pName, a.addr.v6[0] >> 16,
              a.addr.v6[0] & 0xFFFF, a.addr.v6[1] >> 16, a.addr.v6[1] & 0xFFFF, a.addr.v6[2] >> 16,
              a.addr.v6[2] & 0xFFFF, a.addr.v6[3] >> 16, a.addr.v6[3] & 0xFFFF, a.port);
  }
}

void printText(const char *pName, const StunText &t)
{
  // The precision limits the output to the stored length; the text has no terminator to stop at.
  stunPrint("  %s \t= \"%.*s\"\n", pName, (int)t.length, t.value);
}

} // namespace

// Prints the header and those attributes it has a line for, if present. It also serves the
// encoder's verbose output, where the length shown is the record's own field and not the length of
// the packet just written.
void stunlib_printMessage(const StunMessage *pMsg)
{
  if (!pMsg)
    return;
  const StunMessage &m = *pMsg;
  char id[STUN_TRANSID_TEXT_SIZE];
  stunlib_transIdToText(&m.msgHdr.id, id);
  stunPrint("{\n");
  stunPrint("  msgHdr.type \t= %d\n", m.msgHdr.msgType);
  stunPrint("  msgHdr.length \t= %d\n", m.msgHdr.msgLength);
  stunPrint("  msgHdr.id \t= %s\n", id);
  if (m.hasMappedAddress)
    printAddress("mappedAddress", m.mappedAddress);
  if (m.hasUsername)
    printText("username", m.username);
  if (m.hasMessageIntegrity) {
    stunPrint("  integrity.offset = %02u", m.integrityOffset);
    for (int i = 0; i < STUN_HMAC_SIZE; i++)
      stunPrint(" %02x", m.integrity[i]);
    stunPrint("\n");
  }
  if (m.hasErrorCode)
    stunPrint("  error = {%d %d, \"%.*s\"[%d]}\n", m.errorCode.errorClass, m.errorCode.number,
              (int)m.errorCode.reason.length, m.errorCode.reason.value, m.errorCode.reason.length);
  if (m.hasXorMappedAddress)
    printAddress("xorMappedAddress", m.xorMappedAddress);
  if (m.hasSoftware)
    printText("software", m.software);
  if (m.hasLifetime)
    stunPrint("  lifetime \t= %u\n", m.lifetime);
  if (m.hasAlternateServer)
    printAddress("alternateServer", m.alternateServer);
  // The second bound keeps the loop inside the array when a record filled by hand carries too
  // large a count.
  for (uint32_t i = 0; i < m.xorPeerAddrEntries && i < STUN_MAX_PEER_ADDR; i++)
    printAddress("xorPeerAddress", m.xorPeerAddress[i]);
  if (m.hasData)
    stunPrint("  data \t= %u bytes\n", m.data.dataLen);
  if (m.hasNonce)
    printText("nonce", m.nonce);
  if (m.hasRealm)
    printText("realm", m.realm);
  if (m.hasXorRelayAddress)
    printAddress("xorRelayAddress", m.xorRelayAddress);
  if (m.hasChannelNumber)
    stunPrint("  channelNumber \t= %d\n", m.channelNumber);
  if (m.hasPriority)
    stunPrint("  priority \t= %u\n", m.priority);
  if (m.hasControlling)
    stunPrint("  controlling \t= 0x%llx\n", (unsigned long long)m.controlling);
  if (m.hasControlled)
    stunPrint("  controlled \t= 0x%llx\n", (unsigned long long)m.controlled);
  if (m.hasRequestedTransport)
    stunPrint("  requestedTransport \t= %d\n", m.requestedTransport);
  if (m.hasReservationToken)
    stunPrint("  reservationToken \t= 0x%llx\n", (unsigned long long)m.reservationToken);
  if (m.hasUseCandidate)
    stunPrint("  useCandidate\n");
  stunPrint("}\n");
}

void stunlib_printBuffer(const uint8_t *pBuf, uint32_t len, const char *pName)
{
  if (!pBuf)
    return;
  // The name may be null; an empty one is printed instead, because %s needs a valid string.
  stunPrint("%s Buffer (%u bytes):\n", pName ? pName : "", len);
  hexDump(pBuf, len);
}
