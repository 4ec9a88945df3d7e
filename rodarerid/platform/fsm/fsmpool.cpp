// Message buffers: allocation, ownership checks and release.
#include "fsmpriv.h"

#include <cstring>
#include <malloc.h>

MsgBuf *sys_newMsgBuf(uint32_t size)
{
  static_assert(sizeof(size_t) > sizeof(uint32_t), "payload size plus header cannot wrap");
  auto *msgBuf = static_cast<MsgBuf *>(g_try_malloc(size_t(size) + MSGBUF_HEADER_SIZE));
  if (!msgBuf)
    g_assertion_message_expr(YV_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "msgBuf != NULL");
  memset(msgBuf, 0, MSGBUF_HEADER_SIZE);
  msgBuf->magic = MSGBUF_MAGIC;
  msgBuf->pNext = nullptr;
  msgBuf->dstSpec = FSM_SPEC_NONE;
  msgBuf->dstInd = -1;
  msgBuf->srcSpec = FSM_SPEC_NONE;
  msgBuf->srcInd = -1;
  msgBuf->msgId = POOL_NOT_MSG_ID;
  msgBuf->reqSize = size;
  msgBuf->size = size;
#ifdef FSM_POISON_BUFFERS
  // A payload field read before it is written shows up as this pattern, not as the zeros a
  // fresh page happens to hold: the sanitizer build would otherwise hide what reuse exposes.
  memset(MsgBuf_getData(msgBuf), FSM_POISON_BYTE, size);
#endif
  return msgBuf;
}

MsgBuf *sys_allocMsgBuf(SysGlobalData *, FsmAddr addr, uint32_t size)
{
  MsgBuf *pBuf = sys_newMsgBuf(size);
  if (!pBuf) {
    yv_log_print(nullptr, 7, "F Buffer allocation by %s[%d] failed for buffer of length %d",
                 fsm_getSpecName(addr.specId), addr.ind, int(size));
    sys_fatalError(G_STRFUNC, "buffer allocation failed");
  }
  pBuf->dstSpec = addr.specId;
  pBuf->dstInd = addr.ind;
  return pBuf;
}

MsgBuf *sys_getBuf(FsmAddr addr, uint32_t size)
{
  return sys_allocMsgBuf(sys_getGlobalData(), addr, size);
}

MsgBuf *fsm_getBuf(FsmContext *ctx, uint32_t size)
{
  bool trace = ctx->traceFlags & FSM_TRACE_BUF;
  if (trace)
    printf("fsm-P: %s-%d getBuf(%d)", fsm_getSpecName(ctx->specId), ctx->ind, int(size));
  MsgBuf *pBuf = sys_allocMsgBuf(ctx->pRuntime, FsmAddr{ctx->specId, ctx->ind}, size);
  if (trace) {
    printf("(%d)[%p]\n", int(pBuf->size), static_cast<void *>(pBuf));
    fflush(stdout);
  }
  return pBuf;
}

void sys_freeBuf(MsgBuf *pBuf)
{
  if (!pBuf)
    return;
  // The whole block: a payload's size field may have been set below what was allocated.
  if (fsm_releasingMemory && pBuf->magic == MSGBUF_MAGIC)
    fsm_releasingMemory(MsgBuf_getData(pBuf), malloc_usable_size(pBuf) - MSGBUF_HEADER_SIZE);
  pBuf->magic = 0; // a second release of a stale pointer then fails the magic checks
  g_free(pBuf);
}

void fsm_returnMsgBuf(FsmContext *ctx, MsgBuf *pBuf)
{
  if (!pBuf)
    return;
  if (pBuf->magic != MSGBUF_MAGIC || pBuf->dstSpec != ctx->specId) {
    fsm_printf(ctx,
               "F Pool return other FSMs buffer or return twice. self: (%d-%s:%d) dest: (%d-%s)",
               int(ctx->specId), fsm_getSpecName(ctx->specId), ctx->ind, int(pBuf->dstSpec),
               fsm_getSpecName(pBuf->dstSpec));
    return;
  }
  if (ctx->traceFlags & FSM_TRACE_BUF)
    fsm_traceOut("fsm-P: %s-%d returnMsgBuf %s [%p]", fsm_getSpecName(ctx->specId), ctx->ind,
                 fsm_getMsgName(pBuf->msgId), static_cast<void *>(pBuf));
  // Returning the current message: the runtime must not free it again after the job.
  if (pBuf == ctx->pMsg) {
    ctx->pMsg = nullptr;
    ctx->bHeld = 0;
  }
  sys_freeBuf(pBuf);
}

void fsm_keepMsgBuf(FsmContext *ctx)
{
  if (!ctx->bHeld) {
    fsm_printf(ctx, "F keepMsgBuf called twice,or buffer already sent");
    return;
  }
  ctx->bHeld = 0;
  if (ctx->traceFlags & FSM_TRACE_BUF)
    fsm_traceOut("fsm-P: %s-%d Keep msg buffer", fsm_getSpecName(ctx->specId), ctx->ind);
}
