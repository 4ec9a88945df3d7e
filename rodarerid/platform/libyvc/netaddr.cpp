/*
 * Turns IPv4 and IPv6 addresses from text, integers or raw bytes into NetAddr records and back,
 * and compares and edits those records. The parsers work on local buffers and reach a record only
 * after the whole text has passed; each initialiser that accepts its input then ends in fill(),
 * which rewrites the record completely. The flags say which parts of a record are set, so readers
 * test a flag rather than a field's value. Formatting goes the other way, through one IPv4 and one
 * IPv6 routine that check the space before they write. Nothing here allocates memory or keeps
 * state between calls.
 */
#include "netaddr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <glib.h>

#include "strutil.h"
#include "yvreport.h"

namespace
{

constexpr uint8_t kBad[] = "[bad]";

// Leaves an error marker in the caller's buffer, cut to fit. A null or zero-sized buffer is left
// alone, so callers may pass on whatever they were given.
void setBad(char *buf, size_t size)
{
  if (buf && size)
    StrUtil_copy(buf, size, reinterpret_cast<const char *>(kBad));
}

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// Port from the text after a ':': the first run of digits, 0 when none; -2 when above 65535.
int portAfterColon(const char *p)
{
  // Characters before the first digit are skipped, and the scan ends at the first character after
  // the digits. Text with no digits therefore gives 0, not an error.
  while (*p && !isDigit(*p))
    p++;
  long v = 0;
  for (; isDigit(*p); p++) {
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v never grows past 655359 before the return and cannot
    // overflow, however long the run of digits is.
    if (v > 65535)
      return -2;
  }
  return static_cast<int>(v);
}

// Dotted quad over exactly [s, s+len): four parts of 1-3 digits, at most 255, no leading zero.
bool parseDotted(const char *s, size_t len, uint32_t *out)
{
  if (len < 7 || len > 15)
    return false;
  uint32_t v = 0;
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= len || s[i] != '.')
        return false;
      i++;
    }
    size_t start = i;
    unsigned int n = 0;
    // Stops after three digits, so n is at most 999. A fourth digit is left unread and then fails
    // the test for '.' or the final length test.
    while (i < len && isDigit(s[i]) && i - start < 3)
      n = n * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t digits = i - start;
    // A lone "0" passes but "01" does not, so no part can be taken for octal.
    if (digits == 0 || n > 255 || (digits > 1 && s[start] == '0'))
      return false;
    v = (v << 8) | n;
  }
  if (i != len)
    return false;
  *out = v;
  return true;
}

// IPv4 text; with wantPort the port after ':' goes to *port (-1 when there is no ':').
bool parseIPv4(const char *s, uint32_t *out, bool wantPort, int *port)
{
  if (!s)
    return false;
  const char *colon = strchr(s, ':');
  size_t len = colon ? static_cast<size_t>(colon - s) : strlen(s);
  if (!parseDotted(s, len, out))
    return false;
  if (wantPort) {
    *port = -1;
    if (colon) {
      int p = portAfterColon(colon + 1);
      if (p < 0)
        return false;
      *port = p;
    }
  }
  return true;
}

// Replaces an unsupported protocol with NET_PROTO_NONE after reporting it. The initialisers ignore
// the result and carry on without a protocol, while NetAddr_setProto uses it to leave the record
// unchanged.
bool checkProto(NetProto *proto, const char *fn)
{
  if (*proto == NET_PROTO_TCP || *proto == NET_PROTO_UDP || *proto == NET_PROTO_NONE)
    return true;
  yv_error(__FILE__, __LINE__, "%s: Invald net proto: %d", fn, *proto);
  *proto = NET_PROTO_NONE;
  return false;
}

// The type must already be IPv4 or IPv6, since any other value would be handled as 16 bytes of
// IPv6. The bytes must not lie inside *a, because the record is cleared before they are copied.
void fill(NetAddr *a, int type, const uint8_t *bytes, int port, NetProto proto)
{
  // Clearing first zeroes scopeId and, for IPv4, the 12 unused address bytes.
  memset(a, 0, sizeof *a);
  a->type = type;
  a->flags =
      NETADDR_FLAG_ADDR | (type == NETADDR_TYPE_IPV4 ? NETADDR_FLAG_IPV4 : NETADDR_FLAG_IPV6);
  memcpy(a->addr, bytes, type == NETADDR_TYPE_IPV4 ? 4 : 16);
  a->proto = NET_PROTO_NONE;
  a->port = NETADDR_PORT_UNSET;
  if (proto != NET_PROTO_NONE) {
    a->proto = proto;
    a->flags |= NETADDR_FLAG_PROTO;
  }
  // Port 0 counts as set. Port 65535 is stored as 0xffff, the same value as NETADDR_PORT_UNSET, so
  // only the flag tells the two apart.
  if (port >= 0 && port <= 65535) {
    a->port = htons(static_cast<uint16_t>(port));
    a->flags |= NETADDR_FLAG_PORT;
  }
}

void fillIPv4(NetAddr *a, uint32_t v, int port, NetProto proto)
{
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  fill(a, NETADDR_TYPE_IPV4, b, port, proto);
}

bool isIp(const NetAddr *a)
{
  return a->type == NETADDR_TYPE_IPV4 || a->type == NETADDR_TYPE_IPV6;
}

size_t addrLen(const NetAddr *a)
{
  return a->type == NETADDR_TYPE_IPV4 ? 4 : 16;
}

// Compressed IPv6 text; false when a step lacks room for its group and five more characters.
bool formatIPv6(const uint8_t *b, char *buf, size_t size, size_t *outLen)
{
  uint16_t g[8];
  for (int i = 0; i < 8; i++)
    g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Finds the longest run of at least two zero groups. The strict comparison keeps the first of
  // two equally long runs.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0)
      j++;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  size_t pos = 0;
  for (int i = 0; i < 8; i++) {
    char step[8];
    int n;
    if (i == bestStart) {
      n = snprintf(step, sizeof step, "::");
      i += bestLen - 1;
    } else {
      // No ':' goes before the first group or right after the "::", which already ends in one.
      // Groups 2001,db8,0,0,0,0,0,1 give bestStart 2 and bestLen 5, and the steps "2001", ":db8",
      // "::" and "1".
      bool sep = i > 0 && i != bestStart + bestLen;
      n = snprintf(step, sizeof step, sep ? ":%x" : "%x", g[i]);
    }
    // Tested before every copy, so the NUL after the loop always has room. "::1" needs a size of
    // 8: its last step has pos 2 and n 1, plus 5.
    if (pos + static_cast<size_t>(n) + 5 > size)
      return false;
    memcpy(buf + pos, step, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
  }
  buf[pos] = '\0';
  *outLen = pos;
  return true;
}

} // namespace

bool NetProto_isReliable(NetProto proto)
{
  if (proto == NET_PROTO_TCP)
    return true;
  if (proto != NET_PROTO_UDP)
    yv_error(__FILE__, __LINE__, "NetProto_isReliable: Invalid proto: %d", proto);
  return false;
}

const char *NetProto_toString(NetProto proto)
{
  switch (proto) {
  case NET_PROTO_TCP:
    return "TCP";
  case NET_PROTO_UDP:
    return "UDP";
  default:
    return nullptr;
  }
}

void NetAddr_initAsIPv4(NetAddr *pAddr, uint32_t ipv4, int port, NetProto proto)
{
  checkProto(&proto, "NetAddr_initAsIPv4");
  fillIPv4(pAddr, ipv4, port, proto);
}

void NetAddr_initAsIPv6(NetAddr *pAddr, const uint8_t ipv6[16], int port, NetProto proto)
{
  checkProto(&proto, "NetAddr_initAsIPv6");
  fill(pAddr, NETADDR_TYPE_IPV6, ipv6, port, proto);
}

void NetAddr_initAny(NetAddr *pAddr, int type)
{
  static const uint8_t zero[16] = {};
  if (type != NETADDR_TYPE_IPV4 && type != NETADDR_TYPE_IPV6) {
    yv_error(__FILE__, __LINE__, "Unknown addr type");
    return;
  }
  fill(pAddr, type, zero, -1, NET_PROTO_NONE);
}

void NetAddr_initFromByteArray(NetAddr *pAddr, int type, const uint8_t *pBytes)
{
  if (type != NETADDR_TYPE_IPV4 && type != NETADDR_TYPE_IPV6) {
    yv_error(__FILE__, __LINE__, "NetAddr_initFromByteArray(): Unknown type %d", type);
    return;
  }
  fill(pAddr, type, pBytes, -1, NET_PROTO_NONE);
}

bool NetAddr_initFromIPv4String(NetAddr *pAddr, const char *pStr, int port, NetProto proto)
{
  uint32_t v;
  if (!parseIPv4(pStr, &v, false, nullptr))
    return false;
  // Runs only after the text has parsed, so a failed attempt reports no protocol error.
  checkProto(&proto, "NetAddr_initAsIPv4");
  fillIPv4(pAddr, v, port, proto);
  return true;
}

bool NetAddr_initFromIPv4StringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto)
{
  uint32_t v;
  int port;
  if (!parseIPv4(pStr, &v, true, &port))
    return false;
  checkProto(&proto, "NetAddr_initAsIPv4");
  fillIPv4(pAddr, v, port, proto);
  return true;
}

bool NetAddr_parseIPv6(const char *pStr, uint8_t out[16], int *pPort)
{
  if (!pStr)
    return false;
  const char *p = pStr;
  bool bracket = false;
  if (*p == '[') {
    bracket = true;
    p++;
  }
  uint8_t buf[16] = {};
  int n = 0;    // bytes filled
  int gap = -1; // byte position of the "::"
  // A leading ':' is valid only as the start of "::".
  if (*p == ':') {
    if (p[1] != ':')
      return false;
    gap = 0;
    p += 2;
  }
  while (*p && *p != ']') {
    const char *q = p;
    // Decimal digits are hex digits too, so the character that ends the run decides whether this
    // is a group or a dotted tail.
    while (g_ascii_xdigit_value(*q) >= 0)
      q++;
    if (*q == '.') {
      // Dotted IPv4 tail: the last 32 bits, and the end of the address.
      const char *e = q;
      while (*e && *e != ']')
        e++;
      uint32_t v4;
      // The dotted tail takes four bytes, so at most 12 may be filled already.
      if (n > 12 || !parseDotted(p, static_cast<size_t>(e - p), &v4))
        return false;
      buf[n++] = uint8_t(v4 >> 24);
      buf[n++] = uint8_t(v4 >> 16);
      buf[n++] = uint8_t(v4 >> 8);
      buf[n++] = uint8_t(v4);
      p = e;
      break;
    }
    size_t len = static_cast<size_t>(q - p);
    // Rejects an empty group, as in ":::", one of more than four digits, and a ninth group.
    if (len == 0 || len > 4 || n >= 16)
      return false;
    unsigned v = 0;
    for (; p < q; p++)
      v = v << 4 | static_cast<unsigned>(g_ascii_xdigit_value(*p));
    buf[n++] = uint8_t(v >> 8);
    buf[n++] = uint8_t(v);
    if (*p == ':') {
      if (p[1] == ':') {
        // A second "::" would leave the number of zeros in each gap undecided.
        if (gap >= 0)
          return false;
        gap = n;
        p += 2;
      } else {
        p++;
        // A single ':' must be followed by another group, so "1:2:" fails while "1::" passes.
        if (!*p || *p == ']')
          return false;
      }
    } else if (*p && *p != ']') {
      return false;
    }
  }
  // Brackets must come as a pair: both "[::1" and "::1]" fail here.
  if (bracket != (*p == ']'))
    return false;
  if (gap >= 0) {
    if (n == 16)
      return false; // "::" stands for at least one group
    // Moves the groups after the gap to the end and zeroes the space between. For "1::2", n is 4
    // and gap is 2, so two bytes move to offset 14 and the 12 bytes from offset 2 become zero.
    int tail = n - gap;
    memmove(buf + 16 - tail, buf + gap, static_cast<size_t>(tail));
    memset(buf + gap, 0, static_cast<size_t>(16 - tail - gap));
  } else if (n != 16) {
    return false;
  }
  int port = -1;
  if (bracket) {
    p++;
    if (*p == ':') {
      port = portAfterColon(p + 1);
      if (port < 0)
        return false;
    } else if (*p) {
      return false;
    }
  }
  memcpy(out, buf, 16);
  if (pPort)
    *pPort = port;
  return true;
}

bool NetAddr_initFromIPv6String(NetAddr *pAddr, const char *pStr, int port, NetProto proto)
{
  uint8_t b[16];
  if (!NetAddr_parseIPv6(pStr, b, nullptr))
    return false;
  checkProto(&proto, "NetAddr_initAsIPv6");
  fill(pAddr, NETADDR_TYPE_IPV6, b, port, proto);
  return true;
}

bool NetAddr_initFromIPv6StringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto)
{
  uint8_t b[16];
  int port;
  if (!NetAddr_parseIPv6(pStr, b, &port))
    return false;
  checkProto(&proto, "NetAddr_initAsIPv6");
  fill(pAddr, NETADDR_TYPE_IPV6, b, port, proto);
  return true;
}

// Tries IPv4 first and IPv6 only if that fails. The failed attempt leaves the record as it was.
bool NetAddr_initFromString(NetAddr *pAddr, const char *pStr, int port, NetProto proto)
{
  if (!pStr)
    yv_fatal(__FILE__, __LINE__, "szAddr");
  return NetAddr_initFromIPv4String(pAddr, pStr, port, proto) ||
         NetAddr_initFromIPv6String(pAddr, pStr, port, proto);
}

bool NetAddr_initFromStringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto)
{
  if (!pStr)
    yv_fatal(__FILE__, __LINE__, "szAddr");
  return NetAddr_initFromIPv4StringWithPort(pAddr, pStr, proto) ||
         NetAddr_initFromIPv6StringWithPort(pAddr, pStr, proto);
}

void NetAddr_setProto(NetAddr *pAddr, NetProto proto)
{
  if (!isIp(pAddr)) {
    yv_error(__FILE__, __LINE__, "NetAddr_setProto: Not an IP address");
    return;
  }
  if (proto == NET_PROTO_NONE) {
    pAddr->proto = NET_PROTO_NONE;
    pAddr->flags &= ~NETADDR_FLAG_PROTO;
    return;
  }
  // An unsupported value leaves the old protocol and its flag in place; only NET_PROTO_NONE clears
  // them.
  if (!checkProto(&proto, "NetAddr_setProto"))
    return;
  pAddr->proto = proto;
  pAddr->flags |= NETADDR_FLAG_PROTO;
}

void NetAddr_setIpPort(NetAddr *pAddr, int port)
{
  if (!isIp(pAddr)) {
    yv_error(__FILE__, __LINE__, "NetAddr_setIpPort: Not an IP address");
    return;
  }
  // A port out of range, such as -1, removes the port.
  if (port < 0 || port > 65535) {
    pAddr->port = NETADDR_PORT_UNSET;
    pAddr->flags &= ~NETADDR_FLAG_PORT;
    return;
  }
  pAddr->port = htons(static_cast<uint16_t>(port));
  pAddr->flags |= NETADDR_FLAG_PORT;
}

void NetAddr_clear(NetAddr *pAddr)
{
  memset(pAddr, 0, sizeof *pAddr);
  // Zero means IPv4 for the type and TCP for the protocol, so the cleared bytes alone would not
  // read as unset.
  pAddr->type = NETADDR_TYPE_UNSET;
  pAddr->proto = NET_PROTO_NONE;
  pAddr->port = NETADDR_PORT_UNSET;
}

void NetAddr_copy(NetAddr *pDst, const NetAddr *pSrc)
{
  if (pDst != pSrc)
    memcpy(pDst, pSrc, sizeof *pDst);
}

int NetAddr_getIpPort(const NetAddr *pAddr)
{
  return (pAddr->flags & NETADDR_FLAG_PORT) ? ntohs(pAddr->port) : -1;
}

uint32_t NetAddr_getIPv4(const NetAddr *pAddr)
{
  const uint8_t *b = pAddr->addr;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

bool NetAddr_isReliable(const NetAddr *pAddr)
{
  return NetProto_isReliable(pAddr->proto);
}

// Compares addresses only, ignoring port and protocol. Two records without an address count as
// equal.
bool NetAddr_equalIp(const NetAddr *pA, const NetAddr *pB)
{
  bool setA = pA->flags & NETADDR_FLAG_ADDR;
  bool setB = pB->flags & NETADDR_FLAG_ADDR;
  if (!setA && !setB)
    return true;
  if (!setA || !setB || pA->type != pB->type || !isIp(pA))
    return false;
  return memcmp(pA->addr, pB->addr, addrLen(pA)) == 0;
}

bool NetAddr_alike(const NetAddr *pA, const NetAddr *pB)
{
  // With equal flags, testing a flag on pA below covers pB as well.
  if (pA->flags != pB->flags)
    return false;
  if ((pA->flags & NETADDR_FLAG_PROTO) && pA->proto != pB->proto)
    return false;
  if (!(pA->flags & NETADDR_FLAG_ADDR))
    return true;
  if (!isIp(pA) || !isIp(pB)) {
    yv_error(__FILE__, __LINE__, "NetAddr_alike: Unknown address type");
    return false;
  }
  if (pA->type != pB->type || memcmp(pA->addr, pB->addr, addrLen(pA)) != 0)
    return false;
  if ((pA->flags & NETADDR_FLAG_PORT) && pA->port != pB->port)
    return false;
  if (pA->type == NETADDR_TYPE_IPV6 && (pA->flags & NETADDR_FLAG_SCOPE) &&
      pA->scopeId != pB->scopeId)
    return false;
  return true;
}

bool NetAddr_isAddrAny(const NetAddr *pAddr)
{
  static const uint8_t zero[16] = {};
  if (!isIp(pAddr)) {
    yv_error(__FILE__, __LINE__, "NetAddr_isAddrAny(): Unknown type");
    return false;
  }
  return memcmp(pAddr->addr, zero, addrLen(pAddr)) == 0;
}

bool NetAddr_isNetworkAddress(const NetAddr *pAddr, int prefixLen)
{
  if (!isIp(pAddr)) {
    yv_error(__FILE__, __LINE__,
             "NetAddr_isNetworkAddress: struct net_addr not of supported type.");
    return false;
  }
  int bits = static_cast<int>(addrLen(pAddr)) * 8;
  if (prefixLen < 0)
    prefixLen = 0;
  for (int i = prefixLen; i < bits; i++)
    if (pAddr->addr[i / 8] & (0x80 >> (i % 8)))
      return false;
  return true;
}

int NetAddr_toByteArray(const NetAddr *pAddr, uint8_t *pOut, size_t outLen)
{
  if (!isIp(pAddr)) {
    yv_error(__FILE__, __LINE__, "NetAddr_toByteArray(): struct net_addr not of supported type.");
    return 0;
  }
  size_t len = addrLen(pAddr);
  if (outLen < len)
    yv_fatal(__FILE__, __LINE__, "destlen >= len");
  memcpy(pOut, pAddr->addr, len);
  return static_cast<int>(len);
}

bool NetAddr_ipv4ToString(uint32_t ipv4, int port, char *pBuf, size_t size)
{
  if (!pBuf)
    return false;
  bool withPort = port >= 0 && port <= 65535;
  // Sized for the longest text, whatever the address: 15 characters and a NUL make 16, and ':'
  // with five digits makes 22.
  if (size < 16 || (withPort && size < 22)) {
    setBad(pBuf, size);
    return false;
  }
  if (withPort)
    snprintf(pBuf, size, "%u.%u.%u.%u:%d", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff,
             ipv4 & 0xff, port);
  else
    snprintf(pBuf, size, "%u.%u.%u.%u", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff,
             ipv4 & 0xff);
  return true;
}

bool NetAddr_toString(const NetAddr *pAddr, char *pBuf, size_t size, bool bWithPort)
{
  if (!pBuf)
    return false;
  int port = bWithPort ? NetAddr_getIpPort(pAddr) : -1;
  if (pAddr->type == NETADDR_TYPE_IPV4)
    return NetAddr_ipv4ToString(NetAddr_getIPv4(pAddr), port, pBuf, size);
  if (pAddr->type != NETADDR_TYPE_IPV6) {
    setBad(pBuf, size);
    return false;
  }
  char text[48];
  size_t len;
  // Holds back one byte for the '['; the snprintf result below catches a buffer too short for the
  // rest.
  size_t off = port >= 0 ? 1 : 0;
  if (size <= off || !formatIPv6(pAddr->addr, text, size - off, &len)) {
    setBad(pBuf, size);
    return false;
  }
  if (port < 0) {
    memcpy(pBuf, text, len + 1);
    return true;
  }
  int n = snprintf(pBuf, size, "[%s]:%d", text, port);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    setBad(pBuf, size);
    return false;
  }
  return true;
}

bool NetAddr_toURLString(const NetAddr *pAddr, char *pBuf, size_t size)
{
  if (!pBuf)
    return false;
  if (pAddr->type == NETADDR_TYPE_IPV4)
    return NetAddr_ipv4ToString(NetAddr_getIPv4(pAddr), -1, pBuf, size);
  char text[48];
  size_t len;
  if (pAddr->type != NETADDR_TYPE_IPV6 || size < 2 ||
      !formatIPv6(pAddr->addr, text, size - 1, &len) || len + 3 > size) {
    setBad(pBuf, size);
    return false;
  }
  snprintf(pBuf, size, "[%s]", text);
  return true;
}

void NetAddr_print(const NetAddr *pAddr, bool bWithPort)
{
  char buf[NETADDR_STRLEN];
  if (NetAddr_toString(pAddr, buf, sizeof buf, bWithPort))
    printf("%s", buf);
  else
    printf("invalid");
}
