// Processes: the runtime's start and stop, the process event sources and
// run-to-completion dispatch.
#include "fsmcfg.h"
#include "fsmpriv.h"

#include <atomic>
#include <cstring>

namespace
{

// The process source of GLib: ready while the process queue holds a message.
struct FsmSource {
  // Must stay the first member: GLib hands the callbacks a GSource pointer, and they cast it
  // straight to FsmSource.
  GSource base;
  FsmProcess *pProc;
  YvosPtrq *pQueue; // owned: freed with its messages when the source goes
  // Borrowed: the process holds the reference in pMainContext, and fsm_stopProcesses drops that
  // one only after it has released the source.
  GMainContext *pContext;
  // Set by the first post after the source last looked at its queue: a burst of posts
  // (every media packet sent is one) wakes the context once, not once per message.
  std::atomic<bool> bWakePending;
};

// Cleared before the queue is looked at, so that a post the look misses wakes the context.
bool hasItems(FsmSource *src)
{
  src->bWakePending.store(false);
  return YVOS_ptrqHasItems(src->pQueue);
}

// A time-out of -1 puts no limit on the poll, so an idle context sleeps until another source is
// ready or wakeContext wakes it.
gboolean sourcePrepare(GSource *pSource, gint *pTimeout)
{
  *pTimeout = -1;
  return hasItems(reinterpret_cast<FsmSource *>(pSource));
}

gboolean sourceCheck(GSource *pSource)
{
  return hasItems(reinterpret_cast<FsmSource *>(pSource));
}

// Runs at most FSM_DISPATCH_BATCH messages a turn, so that a full queue cannot starve the
// context's other sources. What is left keeps the source ready for the next round.
gboolean sourceDispatch(GSource *pSource, GSourceFunc, gpointer)
{
  auto *src = reinterpret_cast<FsmSource *>(pSource);
  for (int n = 0; n < FSM_DISPATCH_BATCH && !g_source_is_destroyed(pSource); n++) {
    auto *pMsg = static_cast<MsgBuf *>(YVOS_ptrqTryGet(src->pQueue));
    if (!pMsg)
      break;
    // Ownership of the message passes on here: it is freed, kept or sent on by the time this
    // returns, along with everything it sent within the process.
    fsm_runToCompletion(pMsg, src->pProc);
  }
  // The source stays attached with an empty queue; only fsm_stopProcesses takes it away.
  return G_SOURCE_CONTINUE;
}

// GLib calls this when the last reference to the source goes, normally at the unref in
// fsm_stopProcesses. GLib frees the FsmSource itself afterwards, so only the queue and its
// messages are released here.
void sourceFinalize(GSource *pSource)
{
  auto *src = reinterpret_cast<FsmSource *>(pSource);
  // Messages still queued when the process goes are freed, not leaked.
  unsigned dropped = 0;
  while (void *p = YVOS_ptrqTryGet(src->pQueue)) {
    sys_freeBuf(static_cast<MsgBuf *>(p));
    dropped++;
  }
  if (dropped)
    yv_log_print(nullptr, 7, "fsm: %u queued messages dropped at stop", dropped);
  YVOS_ptrqDestroy(src->pQueue);
}

// Jobs and task functions running now (protocol thread only): the runtime cannot be
// taken down under them.
int s_jobDepth;

// Must have static lifetime, since each source keeps a pointer to this table rather than a copy.
GSourceFuncs s_sourceFuncs = {sourcePrepare,  sourceCheck, sourceDispatch,
                              sourceFinalize, nullptr,     nullptr};

// Any thread, after every post to the process queue.
void wakeContext(void *pData)
{
  auto *src = static_cast<FsmSource *>(pData);
  if (src->bWakePending.load())
    return;
  // The thread running the context posts from a dispatch (a timer's expiry, a socket's
  // indication): it looks at the queue before it next sleeps, and a wake-up would only cost
  // it an empty round of the loop.
  if (g_main_context_is_owner(src->pContext))
    return;
  // Several threads may pass the load above together. The exchange gives false to just one of
  // them, which wakes the context; the others get true and leave. The owner's early return leaves
  // the flag clear, so a later post from another thread still wakes the context.
  if (!src->bWakePending.exchange(true))
    g_main_context_wakeup(src->pContext);
}

// Resets what belongs to one message. The instance fields (specId, ind, pInstData, traceFlags) and
// the internal queue are left alone, so callers set or clear those themselves.
void clearMessageFields(FsmContext *ctx)
{
  ctx->srcSpec = FSM_SPEC_NONE;
  ctx->srcInd = -1;
  ctx->pMsg = nullptr;
  ctx->msgId = FSM_MSG_NONE;
  ctx->kind = ' ';
  ctx->bHeld = 0;
}

// Calls a task slot (resetTask or destructTask) for every local instance of the
// species that run in this process, in module, index and instance order.
void runTasks(SysGlobalData *pRuntime, FsmProcess *pProc, bool reset)
{
  FsmContext *ctx = &pProc->ctx;
  for (uint32_t m = 0; m < FSM_MAX_MODULES; m++) {
    for (uint32_t i = 0; i < pRuntime->aSpecCount[m]; i++) {
      SpecDesc *pDesc = &pRuntime->apSpecDesc[m][i];
      // All rows of a species carry the queue of the process it was registered for, so row 0
      // decides for the whole species. Row 0 exists whenever pInst does, as sys_regSpec refuses a
      // count of 0.
      if (!pDesc->pOps || !pDesc->pInst || pDesc->pInst[0].pQueue != pProc->pQueue)
        continue;
      void (*task)(FsmContext *) = reset ? pDesc->pOps->resetTask : pDesc->pOps->destructTask;
      if (!task)
        continue;
      // Module in the upper half, index in the lower: module 2, index 5 gives 0x00020005.
      uint32_t specId = (m << 16) | i;
      for (int32_t ind = 0; ind <= pDesc->highInd; ind++) {
        FsmInstRow *pRow = &pDesc->pInst[ind];
        // Only node 0 rows are local. A destructor also needs instance data, so an instance whose
        // resetTask left none is not destructed.
        if (pRow->remote != 0 || (!reset && !pRow->pInstData))
          continue;
        clearMessageFields(ctx);
        ctx->specId = specId;
        ctx->ind = ind;
        ctx->pInstData = reset ? nullptr : pRow->pInstData;
        ctx->traceFlags = fsm_traceFlagsOf(pDesc, ind);
        const char *what = reset ? "resetTask" : "destructTask";
        if (ctx->traceFlags & FSM_TRACE_TASK)
          fsm_traceOut("fsm-A: %s-%d %s start", fsm_getSpecName(specId), ind, what);
        // A counter rather than a flag, because a task or job that iterates the main context can
        // have further jobs nested in it.
        s_jobDepth++;
        task(ctx);
        s_jobDepth--;
        if (ctx->traceFlags & FSM_TRACE_TASK)
          fsm_traceOut("fsm-A: %s-%d %s end", fsm_getSpecName(specId), ind, what);
        // resetTask hands over its instance data through ctx->pInstData. If it leaves null there,
        // fsm_runToCompletion drops every message to the instance. After destructTask the pointer
        // is cleared for the same effect.
        pRow->pInstData = reset ? ctx->pInstData : nullptr;
      }
    }
  }
  ctx->specId = FSM_SPEC_NONE;
  ctx->ind = -1;
  ctx->pInstData = nullptr;
  ctx->traceFlags = 0;
}

// Start-up in three passes over all processes: create the instances, run what their resetTasks
// sent internally, then attach the sources. The order ensures that no job runs before every
// process has its instances, and posts made meanwhile wait in the process queues.
gboolean startupIdle(gpointer pData)
{
  auto *pRuntime = static_cast<SysGlobalData *>(pData);
  for (uint32_t p = 0; p < pRuntime->numProcs; p++)
    runTasks(pRuntime, &pRuntime->pProcs[p], true);
  for (uint32_t p = 0; p < pRuntime->numProcs; p++)
    fsm_runToCompletion(nullptr, &pRuntime->pProcs[p]);
  for (uint32_t p = 0; p < pRuntime->numProcs; p++)
    g_source_attach(pRuntime->pProcs[p].pSource, pRuntime->pProcs[p].pMainContext);
  // Drops the reference kept for cancelling. The null pointer tells fsm_stopProcesses that
  // start-up has run, and G_SOURCE_REMOVE detaches the source.
  g_source_unref(pRuntime->pStartupIdle);
  pRuntime->pStartupIdle = nullptr;
  return G_SOURCE_REMOVE;
}

// Fills the nodes in blocks: first 0, last 1, perNode 2 gives 0, 0, 1, 1, so instances 0 and 1 are
// local and 2 and 3 belong to node 1. pNodes must have room for (last - first + 1) * perNode
// entries.
int defaultSpread(int32_t first, int32_t last, int32_t perNode, int32_t *pNodes)
{
  int32_t k = 0;
  for (int32_t node = first; node <= last; node++)
    for (int32_t i = 0; i < perNode; i++)
      pNodes[k++] = node;
  return 0;
}

// Node numbers of the instances; node 0 is this node, so its instances are local.
void sys_assignSpreadInfo(SpecDesc *pDesc, const int32_t *pNodes)
{
  for (int32_t ind = 0; ind <= pDesc->highInd; ind++) {
    FsmInstRow *pRow = &pDesc->pInst[ind];
    // A refused row keeps remote at -1. It therefore counts as not local, gets no instance data,
    // and messages to it are dropped.
    if (pNodes[ind] < 0) {
      fsm_warn("sys_assignSpreadInfo: Weird(1) - this should never happen! Check "
               "fsm_openInterprocessorCommDevs!!");
      continue;
    }
    if (pRow->remote != -1) {
      fsm_warn("sys_assignSpreadInfo: Weird(2) - this should never happen! Check "
               "fsm_openInterprocessorCommDevs!!");
      continue;
    }
    pRow->remote = pNodes[ind];
  }
}

// Stands in for an entry without operations, so that pOps is non-null for every registered
// species. Its null slots mean no tasks are called and messages are dropped with a warning.
const SpecOps s_emptyOps = {};

// Configures one species of the configuration table for a process.
void sys_regSpec(SysGlobalData *pRuntime, FsmProcess *pProc, const FsmCfgEntry *pEntry)
{
  SpecDesc *pDesc = sys_getSpecDesc(pRuntime, pEntry->specId);
  // A non-null pOps marks the species as registered. The first entry wins, and fsm_stopProcesses
  // clears the mark so that a later start can register again.
  if (pDesc->pOps) {
    fsm_warn("sys_regSpec: F This spec is already registered:%d, %s", int(pEntry->specId),
             fsm_getSpecName(pEntry->specId));
    return;
  }
  const FsmSpecParams &prm = pEntry->params;
  int64_t count = prm.count;
  if (prm.count == -1) {
    // A count of -1 asks for a layout computed from the node range: nodes 0 to 1 with 4 per node
    // give (1 - 0 + 1) * 4 = 8 instances. Widening to 64 bits first keeps the range check below
    // from seeing a wrapped 32-bit value.
    count = (int64_t(prm.lastNode) - prm.firstNode + 1) * prm.perNode;
  } else if (prm.count > 0 && !prm.pNodes) {
    // An explicit count needs its node list; without one it is turned into a value that the range
    // check rejects.
    count = -1;
  }
  if (count == 0) {
    fsm_warn("Error - Invalid configuration 0 individuals is not legal!");
    return;
  }
  // At most 65536 instances, so highInd is at most 65535.
  if (count < 0 || count > 0x10000) {
    fsm_warn("sys_regSpec: invalid instance layout for %s", fsm_getSpecName(pEntry->specId));
    return;
  }
  int32_t *pNodes = g_new0(int32_t, count);
  if (prm.count == -1) {
    FsmSpreadFunc spread = prm.spread ? prm.spread : defaultSpread;
    int rc = spread(prm.firstNode, prm.lastNode, prm.perNode, pNodes);
    if (rc != 0) {
      fsm_warn("Spread function returned error code %d", rc);
      g_free(pNodes);
      return;
    }
  } else {
    memcpy(pNodes, prm.pNodes, size_t(count) * sizeof(int32_t));
  }
  auto *pInst = static_cast<FsmInstRow *>(g_try_malloc0(size_t(count) * sizeof(FsmInstRow)));
  if (!pInst) {
    yv_log_print(nullptr, 7, "Error - unable to allocate memory for routing table");
    sys_fatalError("sys_allocIndInfo", "Error - unable to allocate memory for routing table");
  }
  for (int64_t i = 0; i < count; i++)
    pInst[i] = FsmInstRow{-1, pProc->pQueue, nullptr};
  // Set only after every check has passed, so a rejected entry leaves the species unconfigured and
  // open to a later entry.
  pDesc->pOps = pEntry->pOps ? pEntry->pOps : &s_emptyOps;
  pDesc->highInd = int32_t(count - 1);
  pDesc->pInst = pInst;
  sys_assignSpreadInfo(pDesc, pNodes);
  g_free(pNodes);
}

} // namespace

// ---------------------------------------------------------------------------------

void fsm_runToCompletion(MsgBuf *pMsg, FsmProcess *pProc)
{
  FsmContext *ctx = &pProc->ctx;
  SysGlobalData *pRuntime = ctx->pRuntime;
  // A job may iterate the main context itself and so run this recursively: the
  // interrupted message's fields come back afterwards.
  FsmContext saved = *ctx;
  // The given message comes first, then the internal queue until it is empty, including whatever
  // the jobs add on the way. A null pMsg, as at start-up, just drains that queue.
  for (;;) {
    MsgBuf *pCur;
    char kind;
    if (pMsg) {
      pCur = pMsg;
      // Cleared so that the next round turns to the internal queue.
      pMsg = nullptr;
      kind = ' ';
    } else if (ctx->pFifoHead) {
      pCur = ctx->pFifoHead;
      ctx->pFifoHead = pCur->pNext;
      if (!ctx->pFifoHead)
        ctx->pFifoTail = nullptr;
      // Unlinked before the job sees it, since the job may keep the buffer or send it on.
      pCur->pNext = nullptr;
      kind = 'I';
    } else {
      break;
    }
    SpecDesc *pDesc = sys_getSpecDesc(pRuntime, pCur->dstSpec);
    FsmInstRow *pRow = sys_findInstance(pRuntime, pCur->dstSpec, pCur->dstInd);
    // pRow is tested first, so pDesc is not read for an address that matches no instance. Missing
    // instance data means a remote instance, one that was never set up or one already destructed.
    if (!pRow || !pDesc->pOps->job || !pRow->pInstData) {
      fsm_warn("fsm: %s to %s(0x%08x)-%d dropped: no instance to run it",
               fsm_getMsgName(pCur->msgId), fsm_getSpecName(pCur->dstSpec), pCur->dstSpec,
               pCur->dstInd);
      // Freed directly: fsm_returnMsgBuf compares the buffer's destination with ctx->specId, which
      // has not been set for this message.
      sys_freeBuf(pCur);
      continue;
    }
    ctx->msgId = pCur->msgId;
    ctx->specId = pCur->dstSpec;
    ctx->ind = pCur->dstInd;
    ctx->srcSpec = pCur->srcSpec;
    ctx->srcInd = pCur->srcInd;
    ctx->pMsg = pCur;
    ctx->pInstData = pRow->pInstData;
    ctx->kind = kind;
    // The runtime owns the buffer unless the job gives it up. fsm_keepMsgBuf clears this flag, and
    // fsm_returnMsgBuf clears both it and pMsg.
    ctx->bHeld = 1;
    ctx->traceFlags = fsm_traceFlagsOf(pDesc, ctx->ind);
    if (ctx->traceFlags & FSM_TRACE_RECV) {
      if (ctx->traceFlags & FSM_TRACE_BUF)
        fsm_traceLog("fsm-%c: %s-%d <- %s-%d [%c] %s [%p]", 'R', fsm_getSpecName(ctx->specId),
                     ctx->ind, fsm_getSpecName(ctx->srcSpec), ctx->srcInd, kind,
                     fsm_getMsgName(ctx->msgId), static_cast<void *>(pCur));
      else
        fsm_traceLog("fsm-%c: %s-%d <- %s-%d [%c] %s", 'R', fsm_getSpecName(ctx->specId), ctx->ind,
                     fsm_getSpecName(ctx->srcSpec), ctx->srcInd, kind, fsm_getMsgName(ctx->msgId));
    }
    s_jobDepth++;
    pDesc->pOps->job(ctx);
    s_jobDepth--;
    // Needs ctx->specId still set to the receiver, because fsm_returnMsgBuf refuses a buffer
    // addressed to another species.
    if (ctx->bHeld && ctx->pMsg)
      fsm_returnMsgBuf(ctx, ctx->pMsg);
    clearMessageFields(ctx);
  }
  // Restored field by field, leaving out pFifoHead and pFifoTail. This run has drained the
  // internal queue, and copying the whole saved context back would revive pointers to messages
  // already handled.
  ctx->specId = saved.specId;
  ctx->ind = saved.ind;
  ctx->srcSpec = saved.srcSpec;
  ctx->srcInd = saved.srcInd;
  ctx->pMsg = saved.pMsg;
  ctx->pInstData = saved.pInstData;
  ctx->msgId = saved.msgId;
  ctx->traceFlags = saved.traceFlags;
  ctx->kind = saved.kind;
  ctx->bHeld = saved.bHeld;
}

void fsm_runQueuedMessages(void)
{
  SysGlobalData *pRuntime = g_pFsmRuntime;
  // One message per process a round, as the process sources share a priority.
  for (bool ran = true; ran && pRuntime && pRuntime->pProcs;) {
    ran = false;
    for (uint32_t p = 0; p < pRuntime->numProcs; p++) {
      FsmProcess *pProc = &pRuntime->pProcs[p];
      // A source has no context until startupIdle attaches it.
      if (!g_source_get_context(pProc->pSource))
        continue; // not started yet: its messages wait for the start-up
      if (auto *pMsg = static_cast<MsgBuf *>(YVOS_ptrqTryGet(pProc->pQueue))) {
        fsm_runToCompletion(pMsg, pProc);
        // Any message run calls for another round, since its job may have posted to a process
        // already passed. With 3 and 1 messages queued and nothing new sent, the rounds run 2, 1
        // and 1 messages, and a fourth finds nothing and ends the loop.
        ran = true;
      }
    }
  }
}

bool fsm_init(SysGlobalData **ppRuntime, const FsmPoolCfg *, GMainContext *pMainContext)
{
  g_return_val_if_fail(pMainContext != nullptr, false);
  // Held from the check to the publishing of the pointer, so two concurrent calls cannot both
  // create a runtime, and readers see it only once its tables are filled.
  g_rw_lock_writer_lock(&g_fsmRuntimeLock);
  if (g_pFsmRuntime) {
    g_rw_lock_writer_unlock(&g_fsmRuntimeLock);
    yv_log_warning(nullptr, "fsm_init: the runtime is running already");
    return false;
  }
  auto *pRuntime = g_new0(SysGlobalData, 1);
  pRuntime->pMainContext = g_main_context_ref(pMainContext);
  pRuntime->pSpecNames = fsm_FillGlobNames(fsm_getStaticSpecNames(), &pRuntime->specNamesCount);
  pRuntime->pMsgNames = fsm_FillGlobNames(fsm_getStaticMsgNames(), &pRuntime->msgNamesCount);
  // One descriptor per species name, all unconfigured.
  for (uint32_t m = 0; m < pRuntime->specNamesCount && m < FSM_MAX_MODULES; m++) {
    const char *const *pp = pRuntime->pSpecNames[m].ppNames;
    uint32_t n = 0;
    // A name list ends with a null pointer, and its length becomes the number of species in the
    // module.
    while (pp && pp[n])
      n++;
    if (!n)
      continue;
    auto *pDesc = static_cast<SpecDesc *>(g_try_malloc0(n * sizeof(SpecDesc)));
    if (!pDesc) {
      yv_log_print(nullptr, 7, "sys_initGlobalData: Unable to allocate spec table of size %u",
                   unsigned(n * sizeof(SpecDesc)));
      break;
    }
    for (uint32_t i = 0; i < n; i++)
      pDesc[i].reserved = -1;
    pRuntime->apSpecDesc[m] = pDesc;
    pRuntime->aSpecCount[m] = n;
  }
  pRuntime->bStarted = true;
  g_pFsmRuntime = pRuntime;
  g_rw_lock_writer_unlock(&g_fsmRuntimeLock);
  fsm_bindTimers(pMainContext);
  if (ppRuntime)
    *ppRuntime = pRuntime;
  return true;
}

// The count picks a layout and is not the number of rows: 1 gives the connection process alone,
// any other value gives both, so the 4 passed by fsm_start yields 2. The caller frees the result
// with fsm_freeProcTable.
FsmProcTable *fsm_newProcTable(uint32_t count, const FsmAllocator *pAllocator)
{
  struct Row {
    uint32_t id;
    const char *name, *queue;
    int priority;
  };
  static const Row rows[] = {{FSM_PROC_MAIN, "FsmMain", "Qsfsm1", 1},
                             {FSM_PROC_CONN, "FsmConn", "Qsfsm2", 3}};
  // Asked for one process, the connection handler's alone.
  const Row *first = count == 1 ? &rows[1] : &rows[0];
  uint32_t n = count == 1 ? 1 : 2;
  auto *pTable = g_new0(FsmProcTable, 1);
  pTable->count = n;
  pTable->pProcs = g_new0(FsmProcDesc, n);
  pTable->pAllocator = pAllocator;
  for (uint32_t i = 0; i < n; i++) {
    FsmProcDesc &d = pTable->pProcs[i];
    d.procId = first[i].id;
    d.pName = first[i].name;
    d.pQueueName = first[i].queue;
    d.queueLen = 200;
    d.pAttrib = yvos_task_attrib_new();
    yvos_task_attrib_setPriority(d.pAttrib, first[i].priority);
    yvos_task_attrib_setStackSize(d.pAttrib, 0x8000);
  }
  return pTable;
}

// The names are string literals and the allocator is the caller's, so neither is freed. The table
// may go as soon as fsm_startProcesses returns, which copies the process names.
void fsm_freeProcTable(FsmProcTable *pTable)
{
  if (!pTable)
    return;
  for (uint32_t i = 0; i < pTable->count; i++)
    yvos_task_attrib_free(pTable->pProcs[i].pAttrib);
  g_free(pTable->pProcs);
  g_free(pTable);
}

// Builds the processes and registers their species, but creates no instances: that is left to an
// idle source, so the resetTasks run on the thread iterating the context. A true result therefore
// does not mean that any instance exists yet.
bool fsm_startProcesses(SysGlobalData *pRuntime, const FsmProcTable *pTable,
                        const FsmCfgEntry *pCfg, GMainContext *pMainContext)
{
  g_return_val_if_fail(pRuntime && pTable && pCfg && pMainContext, false);
  if (pRuntime->pProcs) {
    yv_log_warning(nullptr, "fsm_startProcesses: processes run already");
    return false;
  }
  g_rw_lock_writer_lock(&g_fsmRuntimeLock);
  pRuntime->numProcs = pTable->count;
  pRuntime->pProcs = g_new0(FsmProcess, pTable->count);
  for (uint32_t p = 0; p < pTable->count; p++) {
    FsmProcess *pProc = &pRuntime->pProcs[p];
    pProc->spare = -1;
    pProc->ctx.pRuntime = pRuntime;
    pProc->ctx.specId = FSM_SPEC_NONE;
    pProc->ctx.ind = -1;
    clearMessageFields(&pProc->ctx);
    pProc->procId = pTable->pProcs[p].procId;
    pProc->pName = g_strdup(pTable->pProcs[p].pName);
  }
  for (const FsmCfgEntry *e = pCfg; e->specId != FSM_SPEC_NONE; e++) {
    if (!sys_getSpecDesc(pRuntime, e->specId))
      // A configuration naming no known species is a build fault; it is skipped.
      fsm_warn("F fsm_checkModules: Specie 0x%08x from fsmcfg.c is not allocated", e->specId);
  }
  for (uint32_t p = 0; p < pTable->count; p++) {
    FsmProcess *pProc = &pRuntime->pProcs[p];
    // Created but not attached, so posted messages gather in the queue without being dispatched.
    // The reference from creation belongs to the process until fsm_stopProcesses.
    GSource *pSource = g_source_new(&s_sourceFuncs, sizeof(FsmSource));
    auto *src = reinterpret_cast<FsmSource *>(pSource);
    src->pProc = pProc;
    // Lets a job that iterates the main context itself still have queued messages dispatched; GLib
    // otherwise blocks a source during its own dispatch.
    g_source_set_can_recurse(pSource, TRUE);
    g_source_set_priority(pSource, FSM_SOURCE_PRIORITY);
    g_source_set_name(pSource, pProc->pName);
    src->pQueue = YVOS_ptrqCreate(pTable->pProcs[p].pQueueName, pTable->pProcs[p].queueLen);
    src->pContext = pMainContext;
    // g_source_new returns raw zeroed memory, so the atomic has to be constructed in place. This
    // and pContext come before the post hook is installed, because wakeContext reads both.
    new (&src->bWakePending) std::atomic<bool>(false);
    YVOS_ptrqOnPost(src->pQueue, wakeContext, src);
    // Has to precede sys_regSpec, which copies this queue into every instance row.
    pProc->pQueue = src->pQueue;
    pProc->pSource = pSource;
    pProc->pMainContext = g_main_context_ref(pMainContext);
    for (const FsmCfgEntry *e = pCfg; e->specId != FSM_SPEC_NONE; e++)
      if (e->procId == pProc->procId && sys_getSpecDesc(pRuntime, e->specId))
        sys_regSpec(pRuntime, pProc, e);
  }
  // fsm_init has set this already, but fsm_stopProcesses clears it, and processes can be started
  // again on the same runtime.
  pRuntime->bStarted = true;
  pRuntime->pStartupIdle = g_idle_source_new();
  g_source_set_callback(pRuntime->pStartupIdle, startupIdle, pRuntime, nullptr);
  g_source_attach(pRuntime->pStartupIdle, pMainContext);
  g_rw_lock_writer_unlock(&g_fsmRuntimeLock);
  return true;
}

void fsm_stopProcesses(SysGlobalData *pRuntime)
{
  // Makes a repeated call harmless: fsm_stop calls this directly and then once more through
  // fsm_terminate.
  if (!pRuntime || !pRuntime->pProcs)
    return;
  // The running job's process and instance would be freed under it.
  if (s_jobDepth > 0)
    g_assertion_message_expr(YV_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                             "fsm_stopProcesses outside every job");
  // Instances never created need no destruction; the start-up must not run later.
  if (pRuntime->pStartupIdle) {
    g_source_destroy(pRuntime->pStartupIdle);
    g_source_unref(pRuntime->pStartupIdle);
    pRuntime->pStartupIdle = nullptr;
  }
  for (uint32_t p = 0; p < pRuntime->numProcs; p++)
    runTasks(pRuntime, &pRuntime->pProcs[p], false);

  // Taking the lock exclusive waits for the posts that hold it shared. The flag is cleared before
  // any row or queue is freed, and after the destructors, which may still send.
  g_rw_lock_writer_lock(&g_fsmRuntimeLock);
  pRuntime->bStarted = false;
  g_rw_lock_writer_unlock(&g_fsmRuntimeLock);

  for (uint32_t m = 0; m < FSM_MAX_MODULES; m++)
    for (uint32_t i = 0; i < pRuntime->aSpecCount[m]; i++) {
      SpecDesc *pDesc = &pRuntime->apSpecDesc[m][i];
      // The descriptors stay until fsm_terminate; only their configuration goes, so that
      // sys_regSpec accepts the species again.
      pDesc->pOps = nullptr;
      g_free(pDesc->pInst);
      pDesc->pInst = nullptr;
      pDesc->highInd = 0;
    }
  for (uint32_t p = 0; p < pRuntime->numProcs; p++) {
    FsmProcess *pProc = &pRuntime->pProcs[p];
    // Messages sent by the destructors to their own process.
    while (MsgBuf *pBuf = pProc->ctx.pFifoHead) {
      pProc->ctx.pFifoHead = pBuf->pNext;
      sys_freeBuf(pBuf);
    }
    pProc->ctx.pFifoTail = nullptr;
    // Destroying detaches the source from its context, and the unref then normally finalizes it,
    // which frees the queue. Instance rows pointing to that queue are gone by now.
    g_source_destroy(pProc->pSource);
    g_source_unref(pProc->pSource);
    g_main_context_unref(pProc->pMainContext);
    g_free(pProc->pName);
  }
  g_free(pRuntime->pProcs);
  pRuntime->pProcs = nullptr;
  pRuntime->numProcs = 0;
}

// Ends the runtime for good, stopping the processes first if they still run. Timers are cancelled
// after the destructors, which can still stop their own.
void fsm_terminate(SysGlobalData *pRuntime)
{
  if (!pRuntime)
    return;
  fsm_stopProcesses(pRuntime);
  fsm_unbindTimers();
  g_rw_lock_writer_lock(&g_fsmRuntimeLock);
  if (g_pFsmRuntime == pRuntime)
    g_pFsmRuntime = nullptr;
  g_rw_lock_writer_unlock(&g_fsmRuntimeLock);
  for (uint32_t m = 0; m < FSM_MAX_MODULES; m++)
    g_free(pRuntime->apSpecDesc[m]);
  g_free(pRuntime->pSpecNames);
  g_free(pRuntime->pMsgNames);
  g_main_context_unref(pRuntime->pMainContext);
  g_free(pRuntime);
}

bool fsm_start(const FsmCfgEntry *pCfg, GMainContext *pMainContext)
{
  yv_log_reset();
  SysGlobalData *pRuntime = nullptr;
  if (!fsm_init(&pRuntime, fsmcfg_getPoolCfg(), pMainContext))
    return false;
  fsm_setVerbose();
  FsmProcTable *pTable = fsm_newProcTable(4, nullptr);
  bool ok = fsm_startProcesses(pRuntime, pTable, pCfg, pMainContext);
  fsm_freeProcTable(pTable);
  // Without processes the runtime is of no use, and leaving it in place would make the next
  // fsm_init fail.
  if (!ok)
    fsm_terminate(pRuntime);
  return ok;
}

// Without a runtime the pointer is null, and both calls below return at once.
void fsm_stop(void)
{
  SysGlobalData *pRuntime = g_pFsmRuntime;
  yv_log_freeModules();
  fsm_stopProcesses(pRuntime);
  fsm_terminate(pRuntime);
}
