// Network address record with its text and byte forms. Ports and addresses are kept in
// network byte order; the accessors take and give host order.
#ifndef YVC_NETADDR_H
#define YVC_NETADDR_H

#include <cstddef>
#include <cstdint>

typedef int32_t NetProto;
#define NET_PROTO_TCP 0
#define NET_PROTO_UDP 1
#define NET_PROTO_NONE (-1)

#define NETADDR_TYPE_IPV4 0
#define NETADDR_TYPE_IPV6 1
#define NETADDR_TYPE_UNSET (-1)

#define NETADDR_FLAG_ADDR 0x01
#define NETADDR_FLAG_PROTO 0x02
#define NETADDR_FLAG_PORT 0x04
#define NETADDR_FLAG_IPV4 0x08
#define NETADDR_FLAG_IPV6 0x10
#define NETADDR_FLAG_SCOPE 0x20

#define NETADDR_PORT_UNSET 0xffff

// Room for any text form: "[" 39 characters "]:" 5 digits and the NUL.
#define NETADDR_STRLEN 48

typedef struct net_addr {
  int32_t type; // NETADDR_TYPE_*
  NetProto proto;
  uint32_t flags;   // NETADDR_FLAG_*
  uint16_t port;    // network order; NETADDR_PORT_UNSET when not set
  uint8_t addr[16]; // network order; IPv4 uses the first 4 bytes
  uint32_t scopeId;
} NetAddr;

bool NetProto_isReliable(NetProto proto);
// "TCP", "UDP" or NULL.
const char *NetProto_toString(NetProto proto);

// port -1 = none; proto NET_PROTO_NONE = none.
void NetAddr_initAsIPv4(NetAddr *pAddr, uint32_t ipv4, int port, NetProto proto);
void NetAddr_initAsIPv6(NetAddr *pAddr, const uint8_t ipv6[16], int port, NetProto proto);
void NetAddr_initAny(NetAddr *pAddr, int type);
void NetAddr_initFromByteArray(NetAddr *pAddr, int type, const uint8_t *pBytes);

// Text parsers: true on success; on failure the record is untouched.
bool NetAddr_initFromIPv4String(NetAddr *pAddr, const char *pStr, int port, NetProto proto);
bool NetAddr_initFromIPv4StringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto);
bool NetAddr_initFromIPv6String(NetAddr *pAddr, const char *pStr, int port, NetProto proto);
bool NetAddr_initFromIPv6StringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto);
bool NetAddr_initFromString(NetAddr *pAddr, const char *pStr, int port, NetProto proto);
bool NetAddr_initFromStringWithPort(NetAddr *pAddr, const char *pStr, NetProto proto);
// IPv6 text, optionally bracketed; *pPort (when given) gets the port of "[...]:port",
// -1 when there is none. A port above 65535 fails.
bool NetAddr_parseIPv6(const char *pStr, uint8_t out[16], int *pPort);

void NetAddr_setProto(NetAddr *pAddr, NetProto proto);
void NetAddr_setIpPort(NetAddr *pAddr, int port);
void NetAddr_clear(NetAddr *pAddr);
void NetAddr_copy(NetAddr *pDst, const NetAddr *pSrc);

// Host-order port, or -1.
int NetAddr_getIpPort(const NetAddr *pAddr);
// Host-order IPv4 value.
uint32_t NetAddr_getIPv4(const NetAddr *pAddr);
bool NetAddr_isReliable(const NetAddr *pAddr);
bool NetAddr_equalIp(const NetAddr *pA, const NetAddr *pB);
bool NetAddr_alike(const NetAddr *pA, const NetAddr *pB);
bool NetAddr_isAddrAny(const NetAddr *pAddr);
bool NetAddr_isNetworkAddress(const NetAddr *pAddr, int prefixLen);
// Copies 4 or 16 bytes and returns how many (0 for an unsupported type); a buffer too short
// for the address is a programming error.
int NetAddr_toByteArray(const NetAddr *pAddr, uint8_t *pOut, size_t outLen);

// Text forms: true on success; on failure the buffer holds "[bad]" (as much as fits).
bool NetAddr_toString(const NetAddr *pAddr, char *pBuf, size_t size, bool bWithPort);
bool NetAddr_toURLString(const NetAddr *pAddr, char *pBuf, size_t size);
bool NetAddr_ipv4ToString(uint32_t ipv4, int port, char *pBuf, size_t size);
void NetAddr_print(const NetAddr *pAddr, bool bWithPort);

#endif
