// Internals shared by the runtime's sources.
#ifndef FSM_FSMPRIV_H
#define FSM_FSMPRIV_H

#include "fsm.h"
#include "yvos_log.h"

#include <cstdio>
#include <cstdlib>

// The one runtime. Readers (posts from any thread, name look-ups) hold the lock
// shared; start, the clearing of the started flag and the release of the runtime
// hold it exclusive, so a post never meets a queue that is being destroyed.
extern SysGlobalData *g_pFsmRuntime;
extern GRWLock g_fsmRuntimeLock;

// Formats and writes one trace line to standard output, adding the newline.
void fsm_traceOut(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);
// A trace line to the "SIP" domain at debug level.
void fsm_traceLog(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);
// A message that cannot be delivered: logged at warning level (always).
void fsm_warn(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);

// Fatal stop of the runtime (assertion failure in the "SIP" domain).
[[noreturn]] void sys_fatalError(const char *pFunc, const char *pText);

// Address check without reports; the caller holds the runtime lock or runs on the
// protocol thread.
FsmInstRow *sys_findInstance(SysGlobalData *pRuntime, uint32_t specId, int32_t ind);
// Runs one queued message and everything it sends within its process.
void fsm_runToCompletion(MsgBuf *pMsg, FsmProcess *pProc);

// The trace flags that apply to instance ind of the species.
static inline uint16_t fsm_traceFlagsOf(const SpecDesc *pDesc, int32_t ind)
{
  uint16_t inst = pDesc->traceInst.load(std::memory_order_relaxed);
  return (inst == 0 || inst == ind + 1) ? pDesc->traceFlags.load(std::memory_order_relaxed) : 0;
}

// Runs every message queued for a started process, with everything it sends, until
// the queues are empty (protocol thread, outside every job).
void fsm_runQueuedMessages(void);

// Timers: bound to the runtime's context by fsm_init, cancelled by fsm_terminate.
void fsm_bindTimers(GMainContext *pMainContext);
void fsm_unbindTimers(void);

#endif
