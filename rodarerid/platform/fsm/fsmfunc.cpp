// Sending, address checks, names and reports of the runtime.
#include "fsmpriv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Delivers messages between instances and resolves the ids, names and states used in reports. A
// send checks the destination, then either links the buffer into the process-local list of the
// context or goes through sys_postMsg, which fills in the header and posts to the queue of the
// destination's process. Each successful send takes over the buffer. All of it works on the one
// runtime behind this pointer; the entry points meant for other threads hold the lock below as
// readers while they use it, while code on the protocol thread reads it directly.
SysGlobalData *g_pFsmRuntime = nullptr;
// A GRWLock in static storage is ready for use without g_rw_lock_init.
GRWLock g_fsmRuntimeLock;

namespace
{

SpecDesc *findSpecDesc(SysGlobalData *pRuntime, uint32_t specId)
{
  // Both halves of the id are checked: 0x20003 is index 3 of module 2, and FSM_SPEC_NONE fails
  // because its module, 0xffff, is beyond the table.
  uint32_t module = FSM_MODULE_OF(specId);
  if (!pRuntime || module >= FSM_MAX_MODULES ||
      FSM_INDEX_OF(specId) >= pRuntime->aSpecCount[module])
    return nullptr;
  return &pRuntime->apSpecDesc[module][FSM_INDEX_OF(specId)];
}

const char *findName(const FsmModuleNames *pNames, uint32_t count, uint32_t id)
{
  uint32_t module = FSM_MODULE_OF(id);
  if (!pNames || id == 0xffffffffu || module >= count || !pNames[module].ppNames)
    return nullptr;
  const char *const *pp = pNames[module].ppNames;
  // The list has a closing NULL but no length, so it is walked up to the index; an index past the
  // end gives NULL instead of a read beyond the list.
  for (uint32_t i = 0; pp[i]; i++)
    if (i == FSM_INDEX_OF(id))
      return pp[i];
  return nullptr;
}

void traceSend(FsmContext *ctx, uint32_t msgId, uint32_t dstSpec, int32_t dstInd, MsgBuf *pBuf)
{
  if (!(ctx->traceFlags & FSM_TRACE_SEND))
    return;
  if (ctx->traceFlags & FSM_TRACE_BUF)
    fsm_traceLog("fsm-%c: %s-%d -> %s-%d  %s [%p]", 'S', fsm_getSpecName(ctx->specId), ctx->ind,
                 fsm_getSpecName(dstSpec), dstInd, fsm_getMsgName(msgId),
                 static_cast<void *>(pBuf));
  else
    fsm_traceLog("fsm-%c: %s-%d -> %s-%d  %s", 'S', fsm_getSpecName(ctx->specId), ctx->ind,
                 fsm_getSpecName(dstSpec), dstInd, fsm_getMsgName(msgId));
}

// A buffer from a send must carry the magic; anything else is a caller's bug.
void checkMagic(FsmContext *ctx, MsgBuf *pBuf)
{
  if (pBuf && pBuf->magic != MSGBUF_MAGIC) {
    fsm_printf(ctx, "F Sending buffer %p that has bad magic", static_cast<void *>(pBuf));
    // Does not return, so the senders that call this first can rely on a valid header afterwards.
    g_assertion_message_expr(YV_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                             "pBuf->magic == MSGBUF_MAGIC");
  }
}

} // namespace

// ---------------------------------------------------------------------------------
// Reports.

void fsm_traceOut(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  vprintf(pFormat, args);
  va_end(args);
  putchar('\n');
  // Flushed line by line so that the trace is already out if the process aborts next.
  fflush(stdout);
}

void fsm_traceLog(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  yv_log_vprint(nullptr, 7, pFormat, args);
  va_end(args);
}

void fsm_warn(const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  yv_log_vwarning(nullptr, pFormat, args);
  va_end(args);
}

void sys_fatalError(const char *pFunc, const char *pText)
{
  g_assertion_message(YV_LOG_DOMAIN, __FILE__, __LINE__, pFunc, pText);
  // g_assertion_message can return when GLib's test assertions are set nonfatal; this makes the
  // stop certain.
  abort();
}

void fsm_printf(FsmContext *ctx, const char *pFormat, ...)
{
  SysGlobalData *pRuntime = ctx ? ctx->pRuntime : nullptr;
  // The severity is the first letter of the format string itself, so a format starting with "E "
  // passes without verbose and one starting with "W " needs it.
  bool always = pFormat[0] == 'F' || pFormat[0] == 'E';
  if (!ctx || !(always || (pRuntime && pRuntime->bVerbose)))
    return;
  va_list args;
  va_start(args, pFormat);
  yv_log_vprint(nullptr, 7, pFormat, args);
  va_end(args);
}

void fsm_setVerbose(void)
{
  // The flag lives in the runtime, so the call has no effect while there is none.
  if (g_pFsmRuntime)
    g_pFsmRuntime->bVerbose = true;
}

void fsm_unexpectedMsg(FsmContext *ctx, MsgBuf *pMsg)
{
  // The job may already have handed its message on, and then the id kept in the context is used.
  // Only a report is made here; the buffer is neither freed nor kept.
  uint32_t msgId = pMsg ? pMsg->msgId : ctx->msgId;
  fsm_printf(ctx, "E UNEXPECTED MESSAGE!: %s (%s(%d))", fsm_getMsgName(msgId),
             fsm_getSpecName(ctx->specId), ctx->ind);
}

// ---------------------------------------------------------------------------------
// Look-ups.

SysGlobalData *sys_getGlobalData(void)
{
  // Read without the lock; the pointer must not be kept across fsm_terminate, which frees what it
  // points to.
  return g_pFsmRuntime;
}

SpecDesc *sys_getSpecDesc(SysGlobalData *pRuntime, uint32_t specId)
{
  // Callers pass ids they have checked; a bad one still gives NULL, never a stray read.
  return findSpecDesc(pRuntime, specId);
}

FsmInstRow *sys_findInstance(SysGlobalData *pRuntime, uint32_t specId, int32_t ind)
{
  if (!pRuntime || !pRuntime->bStarted)
    return nullptr;
  SpecDesc *pDesc = findSpecDesc(pRuntime, specId);
  // The unsigned comparison covers both ends: with highInd 24, index 25 is refused, and so is -1,
  // which becomes 4294967295.
  if (!pDesc || !pDesc->pOps || !pDesc->pInst || uint32_t(ind) > uint32_t(pDesc->highInd))
    return nullptr;
  return &pDesc->pInst[ind];
}

// Applies the same tests as sys_findInstance, one at a time, so that each failure has its own
// report. An address that passes here therefore resolves there as long as the runtime does not
// change in between.
bool fsm_verifyAddr(SysGlobalData *pRuntime, FsmAddr addr)
{
  if (!pRuntime || !pRuntime->bStarted)
    return false;
  SpecDesc *pDesc = findSpecDesc(pRuntime, addr.specId);
  const char *pName = fsm_getSpecName(addr.specId);
  if (!pDesc) {
    fsm_printf(nullptr, "W fsm_verifyAddr: spec is invalid. Addr: %s(0x%08x)-%d", pName,
               addr.specId, addr.ind);
    return false;
  }
  if (!pDesc->pOps || !pDesc->pInst) {
    fsm_printf(nullptr, "W fsm_verifyAddr: pSpecDesc is NULL. Addr: %s(0x%08x)-%d", pName,
               addr.specId, addr.ind);
    return false;
  }
  if (uint32_t(addr.ind) > uint32_t(pDesc->highInd)) {
    fsm_printf(nullptr, "F fsm_verifyAddr: Ind(%d) is greater than HighInd(%d) Addr: %s(0x%08x)-%d",
               addr.ind, pDesc->highInd, pName, addr.specId, addr.ind);
    return false;
  }
  return true;
}

uint32_t fsm_getSpecIdByName(const char *pName)
{
  SysGlobalData *pRuntime = g_pFsmRuntime;
  if (!pName || !pRuntime || !pRuntime->pSpecNames)
    return FSM_SPEC_NONE;
  for (uint32_t m = 0; m < pRuntime->specNamesCount; m++) {
    const char *const *pp = pRuntime->pSpecNames[m].ppNames;
    // Case is ignored and only the first 30 characters count, so species names must differ within
    // those. The lowest module wins, then the lowest index; module 2, index 3 gives 0x20003.
    for (uint32_t i = 0; pp && pp[i]; i++)
      if (g_ascii_strncasecmp(pName, pp[i], 30) == 0)
        return (m << 16) | i;
  }
  return FSM_SPEC_NONE;
}

const char *fsm_getSpecName(uint32_t specId)
{
  SysGlobalData *pRuntime = g_pFsmRuntime;
  const char *p =
      pRuntime ? findName(pRuntime->pSpecNames, pRuntime->specNamesCount, specId) : nullptr;
  // A placeholder instead of NULL, so callers can pass the result straight to %s.
  return p ? p : "***";
}

const char *fsm_getMsgName(uint32_t msgId)
{
  SysGlobalData *pRuntime = g_pFsmRuntime;
  const char *p =
      pRuntime ? findName(pRuntime->pMsgNames, pRuntime->msgNamesCount, msgId) : nullptr;
  return p ? p : "**********";
}

const char *fsm_getStateName(FsmContext *ctx)
{
  // Shared by all calls: a number returned from here lasts only until the next state without a
  // name is formatted.
  static char s_number[10];
  SpecDesc *pDesc = findSpecDesc(ctx->pRuntime, ctx->specId);
  if (!pDesc || !pDesc->pOps || !ctx->pInstData)
    return "***";
  int32_t id = pDesc->pOps->stateIdOfJob ? pDesc->pOps->stateIdOfJob(ctx->pInstData) : 0;
  const char *p = pDesc->pOps->stateName ? pDesc->pOps->stateName(id) : nullptr;
  if (p)
    return p;
  snprintf(s_number, sizeof s_number, "%d", int(id));
  return s_number;
}

int32_t fsm_getNumInd(uint32_t specId)
{
  SpecDesc *pDesc = findSpecDesc(g_pFsmRuntime, specId);
  // highInd is the last valid index, so 24 means 25 instances. An unknown species, or one without
  // instance rows, counts as 0.
  return pDesc && pDesc->pInst ? pDesc->highInd + 1 : 0;
}

GMainContext *fsm_getMainContext(FsmContext *ctx)
{
  SysGlobalData *pRuntime = ctx ? ctx->pRuntime : nullptr;
  // A context is recognised by its address inside a process record, so a copy of an FsmContext
  // matches nothing and ends in the assertion below.
  for (uint32_t i = 0; pRuntime && i < pRuntime->numProcs; i++)
    if (&pRuntime->pProcs[i].ctx == ctx)
      return pRuntime->pProcs[i].pMainContext;
  g_assertion_message_expr(YV_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "ctx of a process");
  return nullptr;
}

bool fsm_setSpecTrace(const char *pSpecName, uint16_t flags)
{
  // The call agent may set trace levels from another thread.
  g_rw_lock_reader_lock(&g_fsmRuntimeLock);
  // An unknown name becomes FSM_SPEC_NONE, which the look-up turns into NULL.
  SpecDesc *pDesc = findSpecDesc(g_pFsmRuntime, fsm_getSpecIdByName(pSpecName));
  if (pDesc) {
    pDesc->traceFlags.store(flags, std::memory_order_relaxed);
    pDesc->traceInst.store(0, std::memory_order_relaxed);
  }
  g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
  // The lock is gone by now, so pDesc is only compared with NULL and no longer read through.
  if (!pDesc)
    yv_log_print(nullptr, 7, "Could not find the SPECIE for fsm: %s", pSpecName ? pSpecName : "");
  return pDesc != nullptr;
}

// ---------------------------------------------------------------------------------
// Sending.

bool sys_postMsg(SysGlobalData *pRuntime, uint32_t msgId, uint32_t dstSpec, int32_t dstInd,
                 uint32_t srcSpec, int32_t srcInd, MsgBuf *pBuf)
{
  if (pBuf && pBuf->magic != MSGBUF_MAGIC) {
    // Not a buffer of ours: it cannot be freed safely either.
    fsm_warn("F Sending buffer %p that has bad magic", static_cast<void *>(pBuf));
    return false;
  }
  // Held from the look-up to the post, so that the row and its queue stay valid in between.
  g_rw_lock_reader_lock(&g_fsmRuntimeLock);
  if (!pRuntime)
    pRuntime = g_pFsmRuntime;
  // A pointer that is not the current runtime is only compared, never followed, so a caller
  // holding one from before a stop gets a dropped message.
  FsmInstRow *pRow =
      pRuntime == g_pFsmRuntime ? sys_findInstance(pRuntime, dstSpec, dstInd) : nullptr;
  if (!pRow || pRow->remote != 0) {
    // Names are looked up under the lock: a stop on the protocol thread frees them.
    fsm_warn("sys_postMsg: %s dropped: %s(0x%08x)-%d is not reachable (from %s(0x%08x)-%d)",
             fsm_getMsgName(msgId), fsm_getSpecName(dstSpec), dstSpec, dstInd,
             fsm_getSpecName(srcSpec), srcSpec, srcInd);
    g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
    // Consumed on this failure too, so the caller must not touch the buffer again. The bad-magic
    // return above is the exception and leaves it alone.
    sys_freeBuf(pBuf);
    return false;
  }
  // An empty message still needs a buffer, because the ids travel in its header.
  if (!pBuf)
    pBuf = sys_allocMsgBuf(pRuntime, FsmAddr{srcSpec, srcInd}, 0);
  pBuf->pNext = nullptr;
  pBuf->dstSpec = dstSpec;
  pBuf->dstInd = dstInd;
  pBuf->srcSpec = srcSpec;
  pBuf->srcInd = srcInd;
  pBuf->msgId = msgId;
  // The header must be complete before this call: the receiver may run on another thread at once,
  // and from here on the buffer is no longer ours.
  YVOS_ptrqPost(pRow->pQueue, pBuf);
  g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
  return true;
}

bool sys_sendFarMsg(uint32_t msgId, uint32_t dstSpec, int32_t dstInd, uint32_t srcSpec,
                    int32_t srcInd, MsgBuf *pBuf)
{
  g_rw_lock_reader_lock(&g_fsmRuntimeLock);
  SysGlobalData *pRuntime = g_pFsmRuntime;
  bool valid = fsm_verifyAddr(pRuntime, FsmAddr{dstSpec, dstInd});
  if (!valid)
    fsm_warn("F sys_sendFarMsg: Destination address is not valid. Src: %s(0x%08x)-%d Dst: "
             "%s(0x%08x)-%d Msg: %s(%d)",
             fsm_getSpecName(srcSpec), srcSpec, srcInd, fsm_getSpecName(dstSpec), dstSpec, dstInd,
             fsm_getMsgName(msgId), int(msgId));
  // Released before sys_postMsg, which takes the same lock itself.
  g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
  if (!valid) {
    sys_freeBuf(pBuf);
    return false;
  }
  // sys_postMsg checks again under the lock: the runtime may stop in between.
  return sys_postMsg(pRuntime, msgId, dstSpec, dstInd, srcSpec, srcInd, pBuf);
}

bool fsm_sendMsg(FsmContext *ctx, uint32_t msgId, uint32_t dstSpec, int32_t dstInd, MsgBuf *pBuf)
{
  checkMagic(ctx, pBuf);
  // Done before the address check because a failed check frees the buffer, and the context must
  // not go on pointing to it.
  if (pBuf && pBuf == ctx->pMsg) {
    ctx->pMsg = nullptr; // forwarded: no longer ours to free
    ctx->bHeld = 0;
  }
  SysGlobalData *pRuntime = ctx->pRuntime;
  if (!fsm_verifyAddr(pRuntime, FsmAddr{dstSpec, dstInd})) {
    fsm_warn("F fsm_sendMsgWithPriority: Invalid destination address: Src: %s(0x%08x)-%d Dest: "
             "%s(0x%08x)-%d, Msg: %s(%d)",
             fsm_getSpecName(ctx->specId), ctx->specId, ctx->ind, fsm_getSpecName(dstSpec), dstSpec,
             dstInd, fsm_getMsgName(msgId), int(msgId));
    sys_freeBuf(pBuf);
    return false;
  }
  if (!pBuf)
    pBuf = fsm_getBuf(ctx, 0);
  traceSend(ctx, msgId, dstSpec, dstInd, pBuf);

  FsmInstRow *pRow = sys_findInstance(pRuntime, dstSpec, dstInd);
  FsmInstRow *pSelf = sys_findInstance(pRuntime, ctx->specId, ctx->ind);
  // Species of one process share its queue, so equal queue pointers mean the same process. Without
  // a row for the sender the message takes the general way through sys_postMsg.
  if (pRow->remote == 0 && pSelf && pRow->pQueue == pSelf->pQueue) {
    // Same process: a list append, no queue and no wake-up.
    pBuf->pNext = nullptr;
    pBuf->msgId = msgId;
    pBuf->dstSpec = dstSpec;
    pBuf->dstInd = dstInd;
    pBuf->srcSpec = ctx->specId;
    pBuf->srcInd = ctx->ind;
    if (ctx->pFifoTail)
      ctx->pFifoTail->pNext = pBuf;
    else
      ctx->pFifoHead = pBuf;
    ctx->pFifoTail = pBuf;
    return true;
  }
  // Only messages for another process, or for a remote instance, get here; sys_postMsg drops the
  // remote ones.
  return sys_postMsg(pRuntime, msgId, dstSpec, dstInd, ctx->specId, ctx->ind, pBuf);
}

// No address check is needed, since the destination is the instance now running.
bool fsm_sendQuickSelfMsg(FsmContext *ctx, uint32_t msgId, MsgBuf *pBuf)
{
  checkMagic(ctx, pBuf);
  if (pBuf && pBuf == ctx->pMsg) {
    ctx->pMsg = nullptr;
    ctx->bHeld = 0;
  }
  if (!pBuf)
    pBuf = fsm_getBuf(ctx, 0);
  traceSend(ctx, msgId, ctx->specId, ctx->ind, pBuf);
  pBuf->msgId = msgId;
  pBuf->dstSpec = ctx->specId;
  pBuf->dstInd = ctx->ind;
  pBuf->srcSpec = ctx->specId;
  pBuf->srcInd = ctx->ind;
  // Goes in at the head, so two quick messages sent as A, then B, are listed as B, A.
  pBuf->pNext = ctx->pFifoHead;
  ctx->pFifoHead = pBuf;
  // On an empty list the tail has to be set as well; otherwise the next fsm_sendMsg would see no
  // tail and overwrite the head, losing this message.
  if (!ctx->pFifoTail)
    ctx->pFifoTail = pBuf;
  return true;
}

// ---------------------------------------------------------------------------------
// Names.

FsmModuleNames *fsm_FillGlobNames(const FsmModuleNames *pTable, uint32_t *pOutCount)
{
  int32_t largest = -1;
  for (const FsmModuleNames *p = pTable; p && p->module != -1; p++)
    if (p->module > largest)
      largest = p->module;
  // Also catches a NULL or empty table, where largest is still -1.
  if (largest <= 0) {
    yv_log_print(nullptr, 7, "fsm_FillGlobNames: No modules found");
    return nullptr;
  }
  // One row for each number up to the largest: modules 2 and 5 give 6 rows, with 0, 1, 3 and 4
  // left unused.
  uint32_t count = uint32_t(largest) + 1;
  auto *pNames = static_cast<FsmModuleNames *>(g_try_malloc(count * sizeof(FsmModuleNames)));
  if (!pNames) {
    yv_log_print(nullptr, 7, "fsm_FillGlobNames: Unable to allocate memory of size %d",
                 int(count * sizeof(FsmModuleNames)));
    return nullptr;
  }
  for (uint32_t i = 0; i < count; i++)
    pNames[i] = FsmModuleNames{nullptr, -1, nullptr};
  // Copies rows, not names, so the static strings must outlive the result. If a module is listed
  // twice, the later row wins.
  for (const FsmModuleNames *p = pTable; p->module != -1; p++)
    if (p->module >= 0)
      pNames[p->module] = *p;
  // Written only on success; after a NULL return the caller's count is unchanged.
  if (pOutCount)
    *pOutCount = count;
  return pNames;
}
