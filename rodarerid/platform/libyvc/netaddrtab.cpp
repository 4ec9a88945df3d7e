/*
 * Keeps addresses by value in a fixed array, where the entries below iCount are the ones in use.
 * Call NetAddrTab_init before the rest, since it sets the count they rely on.
 */
#include "netaddrtab.h"

#include "yvreport.h"

void NetAddrTab_init(NetAddrTab *pTab)
{
  pTab->iCount = 0;
}

void NetAddrTab_add(NetAddrTab *pTab, const NetAddr *pAddr)
{
  if (pTab->iCount < 0)
    pTab->iCount = 0;
  if (pTab->iCount >= NETADDRTAB_MAX) {
    yv_error(__FILE__, __LINE__, "NetAddrTab_add: Addr tab full at size %d", NETADDRTAB_MAX);
    return;
  }
  NetAddr_copy(&pTab->addrs[pTab->iCount++], pAddr);
}

NetAddr *NetAddrTab_get(NetAddrTab *pTab, int index)
{
  if (index < 0 || index >= pTab->iCount || index >= NETADDRTAB_MAX)
    return nullptr;
  // Points into the table itself, so changes made through it alter the stored entry.
  return &pTab->addrs[index];
}

int NetAddrTab_getCount(const NetAddrTab *pTab)
{
  return pTab->iCount;
}

bool NetAddrTab_isEmpty(const NetAddrTab *pTab)
{
  return pTab->iCount <= 0;
}

void NetAddrTab_setProto(NetAddrTab *pTab, NetProto proto)
{
  // The second bound keeps the loop inside the array even if iCount is too large.
  for (int i = 0; i < pTab->iCount && i < NETADDRTAB_MAX; i++)
    NetAddr_setProto(&pTab->addrs[i], proto);
}

void NetAddrTab_setIpPort(NetAddrTab *pTab, int port)
{
  for (int i = 0; i < pTab->iCount && i < NETADDRTAB_MAX; i++)
    NetAddr_setIpPort(&pTab->addrs[i], port);
}
