/*
 * Ties one SockMap to a state machine: the map is built when the instance starts, is fed the NET
 * requests that reach the Ready state, and is torn down, sockets included, with the instance.
 */
#include "sockhandler.h"

#include "sockhandler_fsmtab.h"

void SockHandler_init(FsmContext *ctx, SockHandlerData *pData)
{
  socklib_init(&pData->map, SOCKHANDLER_SOCKETS, ctx);
}

void SockHandler_destruct(FsmContext *, SockHandlerData *pData)
{
  socklib_destroy(&pData->map);
}

void SockHandler_Ready(FsmContext *ctx)
{
  SockHandlerData *pData = static_cast<SockHandlerData *>(ctx->pInstData);
  switch (ctx->msgId) {
  case NET_Connect_Req:
  case NET_Close_Req:
  case NET_Write_Req:
  case NET_Read_Res:
  case NET_Send_Req:
  case NET_Accept_Res:
  case NET_Accept_Rej:
  case NET_SetSockOpts_Req:
  case NET_Ssl_Req:
  case NET_Turn_Allocate_Req:
  case NET_Turn_CreatePermission_Req:
  case NET_Turn_Enable:
  case NET_Turn_ChannelBind_Req:
  case NET_Turn_Release_Req:
  case FSM_STATUS_DUMP_MSG:
  case FSM_DEBUG_CMD_MSG: {
    // The library decides when the buffer is freed.
    MsgBuf *pMsg = ctx->pMsg;
    // Must come before SOCKLIB_processMessage, which may free the message or queue it beyond this
    // call.
    fsm_keepMsgBuf(ctx);
    SOCKLIB_processMessage(&pData->map, ctx, pMsg);
    break;
  }
  default:
    fsm_unexpectedMsg(ctx, ctx->pMsg);
    break;
  }
}
