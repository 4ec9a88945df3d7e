// What the STUN and TURN clients share: a thread context with its pool of instances, the
// log line, bounded text copies and the retransmission schedule.
#ifndef STUNCLIENTCTX_H
#define STUNCLIENTCTX_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "stunclient.h"
#include "yvos_mutex.h"

namespace stunclientctx
{

// 100, 200, 400, 800 and 1600 x 5 ms.
constexpr int kDefaultRetrans[STUNCLIENT_MAX_RETRANSMITS + 1] = {100,  200,  400,  800,  1600,
                                                                 1600, 1600, 1600, 1600, 0};

struct ContextBase {
  bool initialised;
  int numInstances;
  int maxInstances;
  int tickPeriodMs;
  StunInfoFunc logFunc;
  bool threadSafe;
};

// A context whose instances are allocated on demand, up to maxInstances, and reused.
// Instance needs inUse, inst, threadCtx and mutex.
template <typename Instance> struct Context : ContextBase {
  Instance **instances;
};

// Formats one line for the context's log function; nothing without a context or function.
void ctxLog(const ContextBase *c, int category, const char *pFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Bounded copy that refuses what does not fit; NULL gives an empty text.
bool copyText(char *pDst, size_t size, const char *pSrc);

// Copies a schedule (ms, ended by 0 or after N - 1 values) into a zeroed table of N;
// false when it is empty.
template <size_t N> bool copyRetransTable(int (&dst)[N], const int *pSrc)
{
  for (size_t i = 0; i + 1 < N && pSrc[i] > 0; i++)
    dst[i] = pSrc[i];
  return dst[0] > 0;
}

// The context of threadCtx once it is set up, else NULL.
template <typename Ctx, size_t N> Ctx *initialisedContext(Ctx (&contexts)[N], int threadCtx)
{
  if (threadCtx < 0 || (size_t)threadCtx >= N)
    return nullptr;
  Ctx *c = &contexts[threadCtx];
  return c->initialised ? c : nullptr;
}

// Sets the context up for maxInstances; set up already, it only takes the new threadSafe.
template <typename Instance>
bool setUp(Context<Instance> *c, int maxInstances, int tickPeriodMs, StunInfoFunc logFunc,
           bool threadSafe)
{
  if (c->initialised) {
    c->threadSafe = threadSafe;
    return true;
  }
  c->instances = static_cast<Instance **>(calloc((size_t)maxInstances, sizeof(Instance *)));
  if (!c->instances)
    return false;
  c->numInstances = 0;
  c->maxInstances = maxInstances;
  c->tickPeriodMs = tickPeriodMs;
  c->logFunc = logFunc;
  c->threadSafe = threadSafe;
  c->initialised = true;
  return true;
}

// Frees every instance and clears the whole context, so it can be set up again.
template <typename Ctx> void tearDown(Ctx *c)
{
  for (int i = 0; i < c->numInstances; i++) {
    yvos_mutex_free(c->instances[i]->mutex);
    free(c->instances[i]);
  }
  free(c->instances);
  memset(c, 0, sizeof(*c));
}

// A free instance: a reused one, or a new one while the limit allows. pTag names the client
// in the log lines ("STUNCLIENT").
template <typename Instance>
Instance *takeInstance(Context<Instance> *c, int threadCtx, const char *pTag)
{
  for (int i = 0; i < c->numInstances; i++)
    if (!c->instances[i]->inUse)
      return c->instances[i];
  if (c->numInstances >= c->maxInstances) {
    ctxLog(c, StunInfoCategory_Error,
           "\n<%s> Failed to Create thread %d inst %d, maximum instances %d exceeded  !!\n", pTag,
           threadCtx, c->numInstances, c->maxInstances);
    return nullptr;
  }
  auto *in = static_cast<Instance *>(calloc(1, sizeof(Instance)));
  if (!in)
    return nullptr;
  if (c->threadSafe && !yvos_mutex_new(&in->mutex)) {
    free(in);
    return nullptr;
  }
  in->inst = c->numInstances;
  in->threadCtx = threadCtx;
  c->instances[c->numInstances++] = in;
  ctxLog(c, StunInfoCategory_Trace, "\n<%s> Create inst[%d].threadCtx %d\n", pTag, in->inst,
         threadCtx);
  return in;
}

// Clears an instance for a new transaction, keeping its index and mutex, and marks it busy
// (in its first state, 0).
template <typename Instance> void resetInstance(Instance *in, int threadCtx)
{
  int inst = in->inst;
  YvosMutex *mutex = in->mutex;
  memset(in, 0, sizeof(*in));
  in->inst = inst;
  in->mutex = mutex;
  in->threadCtx = threadCtx;
  in->inUse = true;
}

// Holds an instance's mutex for a scope when its context is thread-safe.
class InstanceLock
{
public:
  InstanceLock(const ContextBase *c, YvosMutex *pMutex) : m_mutex(c->threadSafe ? pMutex : nullptr)
  {
    yvos_mutex_lock(m_mutex);
  }
  ~InstanceLock() { yvos_mutex_unlock(m_mutex); }
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

private:
  YvosMutex *m_mutex;
};

} // namespace stunclientctx

#endif
