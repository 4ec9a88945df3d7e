// One-shot timers in hundredths of a second; the expiry arrives as a message.
#include "fsmpriv.h"

namespace
{

struct FsmTimer {
  GSource *pSource;
  uint32_t msgId;
  uint32_t ownerSpec;
  int32_t ownerInd;
  uint32_t userValue;
  guint id;
};

// Pending timers by id, each holding a reference on its source, so that a stop from
// any thread never meets a source that is going away.
GMutex s_timerLock;
GHashTable *s_pTimers;         // LOCK: s_timerLock
GMainContext *s_pTimerContext; // LOCK: s_timerLock

gboolean timerExpired(gpointer pData)
{
  auto *pTimer = static_cast<FsmTimer *>(pData);
  g_mutex_lock(&s_timerLock);
  bool pending = s_pTimers && g_hash_table_steal(s_pTimers, GUINT_TO_POINTER(pTimer->id));
  g_mutex_unlock(&s_timerLock);
  if (!pending)
    return G_SOURCE_REMOVE; // stopped meanwhile on another thread
  MsgBuf *pBuf = sys_allocMsgBuf(sys_getGlobalData(), FsmAddr{FSMSPEC_FSM_TIMER, 0}, 4);
  *static_cast<uint32_t *>(MsgBuf_getData(pBuf)) = pTimer->userValue;
  sys_postMsg(nullptr, pTimer->msgId, pTimer->ownerSpec, pTimer->ownerInd, FSMSPEC_FSM_TIMER, 0,
              pBuf);
  g_source_unref(pTimer->pSource); // the table's reference
  return G_SOURCE_REMOVE;
}

} // namespace

void fsm_bindTimers(GMainContext *pMainContext)
{
  g_mutex_lock(&s_timerLock);
  if (!s_pTimers)
    s_pTimers = g_hash_table_new(g_direct_hash, g_direct_equal);
  s_pTimerContext = pMainContext;
  g_mutex_unlock(&s_timerLock);
}

void fsm_unbindTimers(void)
{
  // Timers still pending belong to machines that no longer exist: cancel them, so
  // that no expiry reaches a later start of the runtime.
  g_mutex_lock(&s_timerLock);
  GHashTable *pTimers = s_pTimers;
  s_pTimers = nullptr;
  s_pTimerContext = nullptr;
  g_mutex_unlock(&s_timerLock);
  if (!pTimers)
    return;
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, pTimers);
  while (g_hash_table_iter_next(&it, nullptr, &value)) {
    GSource *pSource = static_cast<FsmTimer *>(value)->pSource;
    g_source_destroy(pSource);
    g_source_unref(pSource);
  }
  g_hash_table_destroy(pTimers);
}

uint32_t sys_startTimer(uint32_t ticks, uint32_t msgId, uint32_t ownerSpec, int32_t ownerInd,
                        uint32_t userValue)
{
  guint64 ms = guint64(ticks) * 10;
  auto *pTimer = g_new0(FsmTimer, 1);
  pTimer->msgId = msgId;
  pTimer->ownerSpec = ownerSpec;
  pTimer->ownerInd = ownerInd;
  pTimer->userValue = userValue;
  pTimer->pSource = g_timeout_source_new(guint(MIN(ms, guint64(G_MAXUINT))));
  g_source_set_callback(pTimer->pSource, timerExpired, pTimer, g_free);
  g_mutex_lock(&s_timerLock);
  if (!s_pTimerContext) {
    g_mutex_unlock(&s_timerLock);
    g_rw_lock_reader_lock(&g_fsmRuntimeLock);
    fsm_warn("sys_startTimer: %s for %s-%d refused: the runtime is not running",
             fsm_getMsgName(msgId), fsm_getSpecName(ownerSpec), ownerInd);
    g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
    g_source_unref(pTimer->pSource);
    return 0;
  }
  // Attached under the lock: the expiry, on the context's thread, finds it in the table.
  guint id = g_source_attach(pTimer->pSource, s_pTimerContext);
  pTimer->id = id;
  g_hash_table_insert(s_pTimers, GUINT_TO_POINTER(id), pTimer);
  g_mutex_unlock(&s_timerLock);
  return id; // the timer may have expired and gone already
}

void sys_stopTimer(uint32_t timerId)
{
  if (timerId == 0)
    return;
  g_mutex_lock(&s_timerLock);
  FsmTimer *pTimer = nullptr;
  if (s_pTimers) {
    pTimer = static_cast<FsmTimer *>(g_hash_table_lookup(s_pTimers, GUINT_TO_POINTER(timerId)));
    if (pTimer)
      g_hash_table_steal(s_pTimers, GUINT_TO_POINTER(timerId));
  }
  GSource *pSource = pTimer ? pTimer->pSource : nullptr;
  g_mutex_unlock(&s_timerLock);
  if (pSource) {
    g_source_destroy(pSource);
    g_source_unref(pSource);
  }
}

uint32_t fsm_startTimer(FsmContext *ctx, uint32_t ticks, uint32_t msgId, uint32_t userValue)
{
  if (ctx->traceFlags & FSM_TRACE_TIMER)
    fsm_traceOut("fsm-T: %s-%d startTimer %s %d.%02d sec", fsm_getSpecName(ctx->specId), ctx->ind,
                 fsm_getMsgName(msgId), int(ticks / 100), int(ticks % 100));
  return sys_startTimer(ticks, msgId, ctx->specId, ctx->ind, userValue);
}

void fsm_stopTimer(FsmContext *ctx, uint32_t timerId)
{
  if (ctx->traceFlags & FSM_TRACE_TIMER)
    fsm_traceOut("fsm-T: %s-%d stopTimer %u", fsm_getSpecName(ctx->specId), ctx->ind, timerId);
  sys_stopTimer(timerId);
}
