// The socket handler machine (SockHandler, one instance on process "FsmMain"): owns a socket
// library of 100 sockets and serves the NET requests of the SIP transport, the keep-alives
// and the DNS client.
#ifndef SOCKHANDLER_SOCKHANDLER_H
#define SOCKHANDLER_SOCKHANDLER_H

#include "fsm.h"
#include "socklib.h"

#define SOCKHANDLER_SOCKETS 100

typedef struct SockHandlerData {
  StateJob job;
  SockMap map;
} SockHandlerData;

void SockHandler_init(FsmContext *ctx, SockHandlerData *pData);
void SockHandler_destruct(FsmContext *ctx, SockHandlerData *pData);
void SockHandler_Ready(FsmContext *ctx);
extern const SpecOps SockHandler_specOps;

// The handler's address for the request functions.
static inline FsmAddr SockHandler_addr(void)
{
  return FsmAddr{FSMSPEC_SockHandler, 0};
}

#endif
