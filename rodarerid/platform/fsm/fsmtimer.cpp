// One-shot timers in hundredths of a second; the expiry arrives as a message.
//
// Each timer runs on the real clock as a GLib time-out source, or, while the test
// clock is on, as a due time that fsm_advanceClock reaches.
#include "fsmpriv.h"

#include <atomic>

namespace
{

struct FsmTimer {
  GSource *pSource; // NULL on the test clock
  uint64_t dueMs;   // test clock only
  uint64_t seq;     // start order, for timers due at the same time
  uint32_t msgId;
  uint32_t ownerSpec;
  int32_t ownerInd;
  uint32_t userValue;
  uint32_t id;
};

// Pending timers by id, each holding a reference on its source, so that a stop from
// any thread never meets a source that is going away. A real timer's record belongs
// to its source (freed with it); a test-clock timer's record belongs to the table.
GMutex s_timerLock;
GHashTable *s_pTimers;         // LOCK: s_timerLock
GMainContext *s_pTimerContext; // LOCK: s_timerLock
uint32_t s_lastId;             // LOCK: s_timerLock
uint64_t s_lastSeq;            // LOCK: s_timerLock

// The test clock; written under s_timerLock, read anywhere.
std::atomic<bool> s_manual;
std::atomic<uint64_t> s_manualNowMs;

uint64_t realNowMs()
{
  return uint64_t(g_get_monotonic_time() / 1000);
}

void postExpiry(const FsmTimer &t)
{
  MsgBuf *pBuf = sys_allocMsgBuf(sys_getGlobalData(), FsmAddr{FSMSPEC_FSM_TIMER, 0}, 4);
  *static_cast<uint32_t *>(MsgBuf_getData(pBuf)) = t.userValue;
  sys_postMsg(nullptr, t.msgId, t.ownerSpec, t.ownerInd, FSMSPEC_FSM_TIMER, 0, pBuf);
}

gboolean timerExpired(gpointer pData)
{
  auto *pTimer = static_cast<FsmTimer *>(pData);
  g_mutex_lock(&s_timerLock);
  // The id may meanwhile name another record: this one was stopped, or moved to the
  // test clock.
  bool pending =
      s_pTimers && g_hash_table_lookup(s_pTimers, GUINT_TO_POINTER(pTimer->id)) == pTimer;
  if (pending)
    g_hash_table_steal(s_pTimers, GUINT_TO_POINTER(pTimer->id));
  g_mutex_unlock(&s_timerLock);
  if (!pending)
    return G_SOURCE_REMOVE;
  postExpiry(*pTimer);
  g_source_unref(pTimer->pSource); // the table's reference
  return G_SOURCE_REMOVE;
}

// A copy of t running on the real clock for ms; the caller attaches it.
FsmTimer *newRealTimer(const FsmTimer &t, uint64_t ms)
{
  auto *pTimer = g_new(FsmTimer, 1);
  *pTimer = t;
  pTimer->pSource = g_timeout_source_new(guint(MIN(ms, guint64(G_MAXUINT))));
  g_source_set_callback(pTimer->pSource, timerExpired, pTimer, g_free);
  return pTimer;
}

// Destroys the timer's source or frees its test-clock record.
void dropTimer(FsmTimer *pTimer)
{
  if (GSource *pSource = pTimer->pSource) {
    g_source_destroy(pSource);
    g_source_unref(pSource);
  } else {
    g_free(pTimer);
  }
}

// A nonzero id no pending timer uses. LOCK: s_timerLock
uint32_t nextId()
{
  do
    s_lastId++;
  while (s_lastId == 0 || g_hash_table_contains(s_pTimers, GUINT_TO_POINTER(s_lastId)));
  return s_lastId;
}

// Takes the earliest test-clock timer due by targetMs out of the table and moves the
// clock to its due time; false (clock at targetMs) when none is due.
bool takeDueTimer(uint64_t targetMs, FsmTimer *pOut)
{
  g_mutex_lock(&s_timerLock);
  FsmTimer *pFirst = nullptr;
  if (s_pTimers) {
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s_pTimers);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      auto *p = static_cast<FsmTimer *>(value);
      if (p->pSource || p->dueMs > targetMs)
        continue;
      if (!pFirst || p->dueMs < pFirst->dueMs ||
          (p->dueMs == pFirst->dueMs && p->seq < pFirst->seq))
        pFirst = p;
    }
  }
  if (pFirst) {
    g_hash_table_steal(s_pTimers, GUINT_TO_POINTER(pFirst->id));
    if (pFirst->dueMs > s_manualNowMs)
      s_manualNowMs = pFirst->dueMs;
    *pOut = *pFirst;
    g_free(pFirst);
  } else if (targetMs > s_manualNowMs) {
    s_manualNowMs = targetMs;
  }
  g_mutex_unlock(&s_timerLock);
  return pFirst != nullptr;
}

// On the main context: each due expiry, with everything it sends, runs to completion
// before the clock moves on to the next.
void advanceOnContext(uint64_t targetMs)
{
  FsmTimer t;
  while (takeDueTimer(targetMs, &t)) {
    postExpiry(t);
    fsm_runQueuedMessages();
  }
}

struct AdvanceJob {
  GMutex lock;
  GCond done;
  uint64_t targetMs;
  bool claimed;  // LOCK: lock
  bool finished; // LOCK: lock
};

gboolean advanceOnOwner(gpointer pData)
{
  auto *pJob = static_cast<AdvanceJob *>(pData);
  g_mutex_lock(&pJob->lock);
  bool mine = !pJob->claimed;
  pJob->claimed = true;
  g_mutex_unlock(&pJob->lock);
  if (mine) {
    advanceOnContext(pJob->targetMs);
    g_mutex_lock(&pJob->lock);
    pJob->finished = true;
    g_cond_signal(&pJob->done);
    g_mutex_unlock(&pJob->lock);
  }
  return G_SOURCE_REMOVE;
}

// Runs the advance on the context's owner: here when this thread can own the context,
// else on the thread iterating it, which the caller waits for. Should that thread stop
// iterating before it picks the work up, the caller does it itself.
void runOnContext(GMainContext *pContext, uint64_t targetMs)
{
  if (g_main_context_acquire(pContext)) {
    advanceOnContext(targetMs);
    g_main_context_release(pContext);
    return;
  }
  AdvanceJob job;
  g_mutex_init(&job.lock);
  g_cond_init(&job.done);
  job.targetMs = targetMs;
  job.claimed = job.finished = false;
  GSource *pSource = g_idle_source_new();
  g_source_set_priority(pSource, G_PRIORITY_HIGH);
  g_source_set_callback(pSource, advanceOnOwner, &job, nullptr);
  g_source_attach(pSource, pContext);
  g_mutex_lock(&job.lock);
  while (!job.finished) {
    if (!job.claimed && g_main_context_acquire(pContext)) {
      job.claimed = true;
      g_mutex_unlock(&job.lock);
      advanceOnContext(targetMs);
      g_main_context_release(pContext);
      g_mutex_lock(&job.lock);
      job.finished = true;
      break;
    }
    g_cond_wait_until(&job.done, &job.lock, g_get_monotonic_time() + 20 * G_TIME_SPAN_MILLISECOND);
  }
  g_mutex_unlock(&job.lock);
  g_source_destroy(pSource); // cannot be dispatching now: finished is set
  g_source_unref(pSource);
  g_cond_clear(&job.done);
  g_mutex_clear(&job.lock);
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
  while (g_hash_table_iter_next(&it, nullptr, &value))
    dropTimer(static_cast<FsmTimer *>(value));
  g_hash_table_destroy(pTimers);
}

uint32_t fsm_getTimeMs(void)
{
  return uint32_t(s_manual ? s_manualNowMs.load() : realNowMs());
}

void fsm_useManualClock(bool on)
{
  g_mutex_lock(&s_timerLock);
  if (on == s_manual) {
    g_mutex_unlock(&s_timerLock);
    return;
  }
  uint64_t nowMs = on ? realNowMs() : s_manualNowMs.load();
  if (on)
    s_manualNowMs = nowMs;
  s_manual = on;
  // Pending timers change clocks keeping the time they have left.
  GPtrArray *pMoved = g_ptr_array_new();
  if (s_pTimers) {
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s_pTimers);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
      auto *p = static_cast<FsmTimer *>(value);
      FsmTimer *pNew;
      if (on) {
        gint64 readyUs = g_source_get_ready_time(p->pSource);
        gint64 leftUs = MAX(readyUs - g_get_monotonic_time(), gint64(0));
        pNew = g_new(FsmTimer, 1);
        *pNew = *p;
        pNew->pSource = nullptr;
        pNew->dueMs = nowMs + uint64_t((leftUs + 999) / 1000);
      } else {
        pNew = newRealTimer(*p, p->dueMs > nowMs ? p->dueMs - nowMs : 0);
        g_source_attach(pNew->pSource, s_pTimerContext);
      }
      g_ptr_array_add(pMoved, p);
      g_hash_table_iter_replace(&it, pNew);
    }
  }
  g_mutex_unlock(&s_timerLock);
  // Outside the lock: a source's finalization may run an expiry check that takes it.
  for (guint i = 0; i < pMoved->len; i++)
    dropTimer(static_cast<FsmTimer *>(g_ptr_array_index(pMoved, i)));
  g_ptr_array_free(pMoved, TRUE);
}

void fsm_advanceClock(uint32_t ms)
{
  g_mutex_lock(&s_timerLock);
  bool manual = s_manual;
  uint64_t targetMs = s_manualNowMs + ms;
  GMainContext *pContext = s_pTimerContext ? g_main_context_ref(s_pTimerContext) : nullptr;
  g_mutex_unlock(&s_timerLock);
  if (!manual) {
    g_rw_lock_reader_lock(&g_fsmRuntimeLock);
    fsm_warn("fsm_advanceClock: the test clock is off");
    g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
    if (pContext)
      g_main_context_unref(pContext);
    return;
  }
  if (!pContext) { // no runtime: no timers, only the clock moves
    FsmTimer none;
    takeDueTimer(targetMs, &none);
    return;
  }
  runOnContext(pContext, targetMs);
  g_main_context_unref(pContext);
}

uint32_t sys_startTimer(uint32_t ticks, uint32_t msgId, uint32_t ownerSpec, int32_t ownerInd,
                        uint32_t userValue)
{
  uint64_t ms = uint64_t(ticks) * 10;
  FsmTimer t{};
  t.msgId = msgId;
  t.ownerSpec = ownerSpec;
  t.ownerInd = ownerInd;
  t.userValue = userValue;
  g_mutex_lock(&s_timerLock);
  if (!s_pTimerContext) {
    g_mutex_unlock(&s_timerLock);
    g_rw_lock_reader_lock(&g_fsmRuntimeLock);
    fsm_warn("sys_startTimer: %s for %s-%d refused: the runtime is not running",
             fsm_getMsgName(msgId), fsm_getSpecName(ownerSpec), ownerInd);
    g_rw_lock_reader_unlock(&g_fsmRuntimeLock);
    return 0;
  }
  t.id = nextId();
  t.seq = ++s_lastSeq;
  FsmTimer *pTimer;
  if (s_manual) {
    pTimer = g_new(FsmTimer, 1);
    *pTimer = t;
    pTimer->dueMs = s_manualNowMs + ms;
  } else {
    // Attached under the lock: the expiry, on the context's thread, finds it in the table.
    pTimer = newRealTimer(t, ms);
    g_source_attach(pTimer->pSource, s_pTimerContext);
  }
  g_hash_table_insert(s_pTimers, GUINT_TO_POINTER(t.id), pTimer);
  g_mutex_unlock(&s_timerLock);
  return t.id; // the timer may have expired and gone already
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
  g_mutex_unlock(&s_timerLock);
  if (pTimer)
    dropTimer(pTimer);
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
