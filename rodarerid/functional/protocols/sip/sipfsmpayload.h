// An fsm message's payload read as a T, and a new zeroed one made, for the SIP machines.
#ifndef SIP_SIPFSMPAYLOAD_H
#define SIP_SIPFSMPAYLOAD_H

#include <cstring>

#include "fsm.h"

// The payload when the buffer holds at least a T, else null (the message is then dropped).
template <typename T> T *sip_payloadOf(FsmContext *ctx)
{
  if (!ctx->pMsg || ctx->pMsg->size < sizeof(T))
    return nullptr;
  return static_cast<T *>(MsgBuf_getData(ctx->pMsg));
}

// A zeroed T in a new buffer; null when no buffer is left.
template <typename T> T *sip_newPayload(FsmContext *ctx, MsgBuf **ppBuf)
{
  *ppBuf = fsm_getBuf(ctx, sizeof(T));
  if (!*ppBuf)
    return nullptr;
  auto *p = static_cast<T *>(MsgBuf_getData(*ppBuf));
  memset(static_cast<void *>(p), 0, sizeof(T));
  return p;
}

#endif
