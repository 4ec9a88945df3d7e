// The common job of every species and the functions behind generated state tables.
#include "fsmpriv.h"

#include <cstring>
#include <malloc.h>

// Runs each instance as a state machine whose current state is a function pointer in the first
// word of its record. The reset function allocates that record and stores the initial job; after
// that the common job calls whichever job the record holds, and a job changes state by overwriting
// the word. The destruct function releases the record, and a message that finds no record or no
// job is only reported. The remaining functions translate between state ids, names and jobs using
// the generated rows.
void fsm_commonJob(FsmContext *ctx)
{
  if (!ctx->pInstData) {
    fsm_unexpectedMsg(ctx, ctx->pMsg);
    return;
  }
  StateJob before = fsm_getStateJob(ctx->pInstData);
  if (!before) {
    fsm_unexpectedMsg(ctx, ctx->pMsg);
    return;
  }
  if (!(ctx->traceFlags & FSM_TRACE_STATE)) {
    before(ctx);
    return;
  }
  // The state name may live in a shared buffer: keep a copy across the job.
  char oldName[64];
  g_strlcpy(oldName, fsm_getStateName(ctx), sizeof oldName);
  uint32_t msgId = ctx->msgId;
  before(ctx);
  // The job may have given up its record, so the pointer is tested again before the state is read.
  if (ctx->pInstData && fsm_getStateJob(ctx->pInstData) != before)
    fsm_traceOut("fsm-X: %s-%d %s->%s %s", fsm_getSpecName(ctx->specId), ctx->ind, oldName,
                 fsm_getStateName(ctx), fsm_getMsgName(msgId));
}

void fsm_tableResetTask(FsmContext *ctx, size_t recordSize, StateJob initial,
                        void (*init)(FsmContext *ctx, void *pInstData))
{
  // Never smaller than one pointer, so storing the job stays in bounds even for a record size of
  // 0.
  void *pData = g_malloc0(MAX(recordSize, sizeof(StateJob)));
  *static_cast<StateJob *>(pData) = initial;
  // Set before init runs, so whatever init calls through ctx finds the record.
  ctx->pInstData = pData;
  if (init)
    init(ctx, pData);
  if (!fsm_getStateJob(pData)) {
    printf("fsm-W: %s-%d TFSM StateJob is NULL\n", fsm_getSpecName(ctx->specId), ctx->ind);
    fflush(stdout);
    abort();
  }
}

void fsm_tableDestructTask(FsmContext *ctx, void (*destruct)(FsmContext *ctx, void *pInstData))
{
  if (!ctx->pInstData)
    return;
  if (destruct)
    destruct(ctx, ctx->pInstData);
  if (fsm_releasingMemory)
    fsm_releasingMemory(ctx->pInstData, malloc_usable_size(ctx->pInstData));
  g_free(ctx->pInstData);
  ctx->pInstData = nullptr;
}

const char *fsm_tableStateName(const FsmStateTable *pTable, int32_t stateId)
{
  if (stateId < 0 || stateId >= pTable->count)
    return nullptr;
  // The id is used as the row index, so rows must be ordered by state id from 0.
  return pTable->pRows[stateId].pName;
}

int32_t fsm_tableStateIdByName(const FsmStateTable *pTable, const char *pName)
{
  for (int32_t i = 0; pName && i < pTable->count; i++)
    if (strcmp(pTable->pRows[i].pName, pName) == 0)
      return pTable->pRows[i].stateId;
  return -1;
}

int32_t fsm_tableStateIdOfJob(const FsmStateTable *pTable, const void *pInstData)
{
  StateJob job = pInstData ? fsm_getStateJob(pInstData) : nullptr;
  for (int32_t i = 0; job && i < pTable->count; i++)
    if (pTable->pRows[i].job == job)
      return pTable->pRows[i].stateId;
  return 0;
}

void fsm_tableJobOfStateId(const FsmStateTable *pTable, StateJob *pOut, int32_t stateId)
{
  *pOut = (stateId >= 0 && stateId < pTable->count) ? pTable->pRows[stateId].job : nullptr;
}
