// A DNS_HostByName_Req as every user of the DNS species sends it.
#include <cstring>

#include <glib.h>

#include "dns.h"

bool DNS_sendHostByNameReq(FsmContext *ctx, FsmAddr dns, int32_t queryId, const char *pName,
                           uint16_t queryType)
{
  // A name of DNS_NAME_SIZE bytes or more would not fit with its terminator, so it is refused here
  // rather than cut short by the copy below.
  if (!pName || strlen(pName) >= DNS_NAME_SIZE)
    return false;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameReq));
  if (!pBuf)
    return false;
  auto *r = static_cast<DnsHostByNameReq *>(MsgBuf_getData(pBuf));
  // The copy of the name stops at its terminator, so this clears the bytes after it.
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->requester = FsmAddr{ctx->specId, ctx->ind};
  r->queryId = queryId;
  g_strlcpy(r->name, pName, sizeof r->name);
  r->queryType = queryType;
  return fsm_sendMsg(ctx, DNS_HostByName_Req, dns.specId, dns.ind, pBuf);
}
