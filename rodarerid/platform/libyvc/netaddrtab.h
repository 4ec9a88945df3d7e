// Fixed table of up to 50 addresses; emptying it sets the count to 0.
#ifndef YVC_NETADDRTAB_H
#define YVC_NETADDRTAB_H

#include "netaddr.h"

#define NETADDRTAB_MAX 50

typedef struct NetAddrTab {
  int32_t iCount;
  NetAddr addrs[NETADDRTAB_MAX];
} NetAddrTab;

void NetAddrTab_init(NetAddrTab *pTab);
// Appends a copy; a full table drops the address with a message.
void NetAddrTab_add(NetAddrTab *pTab, const NetAddr *pAddr);
// NULL at or past the count.
NetAddr *NetAddrTab_get(NetAddrTab *pTab, int index);
int NetAddrTab_getCount(const NetAddrTab *pTab);
bool NetAddrTab_isEmpty(const NetAddrTab *pTab);
void NetAddrTab_setProto(NetAddrTab *pTab, NetProto proto);
void NetAddrTab_setIpPort(NetAddrTab *pTab, int port);

#endif
