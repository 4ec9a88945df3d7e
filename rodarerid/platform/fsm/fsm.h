// FSM runtime: species and addresses, processes on a GLib main context, message
// buffers, run-to-completion dispatch, timers and names.
//
// Threads: everything that takes an FsmContext runs on the thread that iterates the
// main context given to fsm_startProcesses (the protocol thread), inside a job or a
// task function. sys_postMsg, sys_sendFarMsg, sys_getBuf, sys_freeBuf, sys_startTimer
// and sys_stopTimer may be called from any thread.
#ifndef FSM_FSM_H
#define FSM_FSM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <glib.h>

#include "fsmids.h"
#include "glib/ptrq.h"
#include "yvos_task_attrib.h"

// Ids are (module << 16) | index; modules are numbered below FSM_MAX_MODULES.
#define FSM_MAX_MODULES 12
#define FSM_SPEC_NONE 0xffffffffu
#define FSM_MSG_NONE 0xffffffffu
#define FSM_MODULE_OF(id) ((uint32_t)(id) >> 16)
#define FSM_INDEX_OF(id) ((uint32_t)(id)&0xffffu)

// Runtime debug messages (module 8: no names); every process answers them.
#define FSM_STATUS_DUMP_MSG 0x80000u
#define FSM_DEBUG_CMD_MSG 0x80001u

// Process ids of the two processes.
// GLib priority of the process sources, above every default source of their context.
#define FSM_SOURCE_PRIORITY (-100)
// Queued messages a process source runs per dispatch, so that the other sources of its
// context (the sockets above all) are served between batches.
#define FSM_DISPATCH_BATCH 64
#define FSM_PROC_CONN 1u
#define FSM_PROC_MAIN 2u

// Trace bits of a species.
#define FSM_TRACE_TASK 0x0080u
#define FSM_TRACE_STATE 0x0100u
#define FSM_TRACE_RECV 0x0600u
#define FSM_TRACE_BUF 0x0800u
#define FSM_TRACE_SEND 0x3000u
#define FSM_TRACE_TIMER 0x4000u

typedef struct FsmAddr {
  uint32_t specId;
  int32_t ind;
} FsmAddr;

// ---------------------------------------------------------------------------------
// Message buffer: a 64-byte header, then the payload.
//
//   0  magic 0x4d736700     4  (pad)        8  link (process-local FIFO)
//  16  dst species         20  dst instance 24  src species   28  src instance
//  32  message id          36  requested payload size         40  payload size
//  44  zero word           48..63 reserved, zeroed
//
// Before it is sent the destination fields hold the owner's address.
#define MSGBUF_MAGIC 0x4d736700u
#define MSGBUF_HEADER_SIZE 64u
#define POOL_NOT_MSG_ID 1u
// Pattern a new payload holds in the sanitizer build (FSM_POISON_BUFFERS); other builds leave
// it as the allocator gives it. Callers write every field they send.
#define FSM_POISON_BYTE 0xa5

typedef struct MsgBuf {
  uint32_t magic;
  uint32_t pad;
  struct MsgBuf *pNext;
  uint32_t dstSpec;
  int32_t dstInd;
  uint32_t srcSpec;
  int32_t srcInd;
  uint32_t msgId;
  uint32_t reqSize;
  uint32_t size;
  uint32_t zero;
  uint32_t reserved[4];
} MsgBuf;
static_assert(sizeof(MsgBuf) == MSGBUF_HEADER_SIZE, "header is 64 bytes");

static inline void *MsgBuf_getData(MsgBuf *pBuf)
{
  return reinterpret_cast<uint8_t *>(pBuf) + MSGBUF_HEADER_SIZE;
}

// ---------------------------------------------------------------------------------
// Species operations and generated state tables.
typedef struct FsmContext FsmContext;
typedef struct SysGlobalData SysGlobalData;
typedef struct FsmProcess FsmProcess;

// The function of a state; the first word of every instance record holds the current one.
typedef void (*StateJob)(FsmContext *ctx);

typedef struct SpecOps {
  void (*job)(FsmContext *ctx);
  void (*resetTask)(FsmContext *ctx);
  void (*destructTask)(FsmContext *ctx);
  const char *(*stateName)(int32_t stateId);
  int32_t (*stateIdByName)(const char *pName);
  int32_t (*stateIdOfJob)(const void *pInstData);
  void (*jobOfStateId)(StateJob *pOut, int32_t stateId);
} SpecOps;

typedef struct FsmStateRow {
  int32_t stateId;
  const char *pName;
  StateJob job;
} FsmStateRow;

typedef struct FsmStateTable {
  int32_t count;
  int32_t count2;
  const FsmStateRow *pRows;
  const SpecOps *pOps;
} FsmStateTable;

// ---------------------------------------------------------------------------------
// Configuration.

// Gives node numbers to the instances of a range-form species (nodes has
// (last - first + 1) * perNode entries); nonzero is an error code.
typedef int (*FsmSpreadFunc)(int32_t firstNode, int32_t lastNode, int32_t perNode, int32_t *pNodes);

typedef struct FsmSpecParams {
  int32_t count;         // instances, or -1 for the range form
  const int32_t *pNodes; // count form: one node number per instance
  FsmSpreadFunc spread;  // range form; NULL numbers node by node
  int32_t firstNode;
  int32_t lastNode;
  int32_t perNode;
} FsmSpecParams;

typedef struct FsmCfgEntry {
  uint32_t specId; // FSM_SPEC_NONE ends the table
  const SpecOps *pOps;
  uint32_t procId;
  FsmSpecParams params;
} FsmCfgEntry;

typedef struct FsmPoolClass {
  uint32_t size;
  uint32_t count;
} FsmPoolClass;

// Buffer size classes; recorded only (every buffer comes from the heap by itself).
typedef struct FsmPoolCfg {
  uint32_t count;
  const FsmPoolClass *pClasses;
} FsmPoolCfg;

typedef struct FsmAllocator {
  void *(*alloc)(size_t size);
  void (*free)(void *p);
} FsmAllocator;

typedef struct FsmProcDesc {
  uint32_t procId;
  const char *pName;
  const char *pQueueName;
  uint32_t queueLen;
  yvos_task_attrib *pAttrib;
} FsmProcDesc;

typedef struct FsmProcTable {
  uint32_t count;
  FsmProcDesc *pProcs;
  const FsmAllocator *pAllocator;
} FsmProcTable;

// ---------------------------------------------------------------------------------
// Run-time records.

typedef struct FsmModuleNames {
  const char *const *ppNames; // NULL-ended; NULL for a module without names
  int32_t module;             // -1 ends a static table; -1 marks an unused row
  const char *pModuleName;
} FsmModuleNames;

typedef struct FsmInstRow {
  int32_t remote;   // 0 for a local instance
  YvosPtrq *pQueue; // queue of the process that runs the species
  void *pInstData;  // NULL before resetTask
} FsmInstRow;

typedef struct SpecDesc {
  const SpecOps *pOps; // NULL until configured
  int32_t highInd;
  FsmInstRow *pInst;
  // Set from any thread while the protocol thread reads them.
  std::atomic<uint16_t> traceFlags;
  std::atomic<uint16_t> traceInst; // 0: every instance; k: instance k - 1 only
  int32_t reserved;
} SpecDesc;
static_assert(std::atomic<uint16_t>::is_always_lock_free, "trace fields are plain words");
static_assert(sizeof(std::atomic<uint16_t>) == sizeof(uint16_t), "trace fields are plain words");

struct FsmContext {
  SysGlobalData *pRuntime;
  uint32_t specId;
  int32_t ind;
  uint32_t srcSpec;
  int32_t srcInd;
  MsgBuf *pMsg;
  void *pInstData;
  MsgBuf *pFifoHead;
  MsgBuf *pFifoTail;
  uint32_t msgId;
  uint16_t traceFlags;
  char kind;
  uint8_t bHeld;
};

struct FsmProcess {
  int32_t spare;
  FsmContext ctx;
  YvosPtrq *pQueue;
  GMainContext *pMainContext;
  GSource *pSource;
  uint32_t procId;
  char *pName;
};

struct SysGlobalData {
  GMainContext *pMainContext;
  FsmModuleNames *pSpecNames;
  uint32_t specNamesCount;
  FsmModuleNames *pMsgNames;
  uint32_t msgNamesCount;
  SpecDesc *apSpecDesc[FSM_MAX_MODULES];
  uint32_t aSpecCount[FSM_MAX_MODULES];
  uint32_t numProcs;
  FsmProcess *pProcs;
  bool bStarted;
  bool bVerbose;
  GSource *pStartupIdle; // pending until the instances are created
};

// ---------------------------------------------------------------------------------
// Start and stop (protocol thread).

// Builds the one runtime over the static name tables and binds the timers to the
// context. False when a runtime exists already.
bool fsm_init(SysGlobalData **ppRuntime, const FsmPoolCfg *pPoolCfg, GMainContext *pMainContext);
void fsm_setVerbose(void);
FsmProcTable *fsm_newProcTable(uint32_t count, const FsmAllocator *pAllocator);
void fsm_freeProcTable(FsmProcTable *pTable);
// Creates the processes and configures the species of cfg; the instances are created
// by an idle callback on the context, after which the processes run.
bool fsm_startProcesses(SysGlobalData *pRuntime, const FsmProcTable *pTable,
                        const FsmCfgEntry *pCfg, GMainContext *pMainContext);
// Destructs the instances, unconfigures the species, frees queued messages.
void fsm_stopProcesses(SysGlobalData *pRuntime);
// Cancels pending timers and frees the runtime; sys_getGlobalData() is NULL afterwards.
void fsm_terminate(SysGlobalData *pRuntime);

// The whole start and stop in their designed order (log modules, runtime, two
// processes over the given configuration).
bool fsm_start(const FsmCfgEntry *pCfg, GMainContext *pMainContext);
void fsm_stop(void);

SysGlobalData *sys_getGlobalData(void);

// ---------------------------------------------------------------------------------
// Sending.

// From inside a job. buf NULL sends an empty message; a buffer the instance holds
// (including the current message) is handed over. A message that cannot be delivered
// is freed and logged. True when it was queued.
bool fsm_sendMsg(FsmContext *ctx, uint32_t msgId, uint32_t dstSpec, int32_t dstInd, MsgBuf *pBuf);
// To the running instance, ahead of every other queued message of the process.
bool fsm_sendQuickSelfMsg(FsmContext *ctx, uint32_t msgId, MsgBuf *pBuf);
// Any thread. buf NULL sends an empty message owned by the source.
bool sys_sendFarMsg(uint32_t msgId, uint32_t dstSpec, int32_t dstInd, uint32_t srcSpec,
                    int32_t srcInd, MsgBuf *pBuf);
// The low-level post (pRuntime NULL: the current runtime); any thread.
bool sys_postMsg(SysGlobalData *pRuntime, uint32_t msgId, uint32_t dstSpec, int32_t dstInd,
                 uint32_t srcSpec, int32_t srcInd, MsgBuf *pBuf);
void fsm_keepMsgBuf(FsmContext *ctx);
void fsm_unexpectedMsg(FsmContext *ctx, MsgBuf *pMsg);

// ---------------------------------------------------------------------------------
// Buffers.
MsgBuf *fsm_getBuf(FsmContext *ctx, uint32_t size);
MsgBuf *sys_getBuf(FsmAddr addr, uint32_t size);
MsgBuf *sys_allocMsgBuf(SysGlobalData *pRuntime, FsmAddr addr, uint32_t size);
MsgBuf *sys_newMsgBuf(uint32_t size);
void fsm_returnMsgBuf(FsmContext *ctx, MsgBuf *pBuf);
void sys_freeBuf(MsgBuf *pBuf);
// A payload or a process record is about to be freed: records inside it that own memory of
// their own (a SIP message's body block) let go of it. Defined by the module that has such
// records; referenced weakly, so a program without one calls nothing.
extern "C" void fsm_releasingMemory(void *p, size_t size) __attribute__((weak));

// ---------------------------------------------------------------------------------
// Timers, in hundredths of a second. The expiry arrives as msgId from (FSM_TIMER, 0)
// with the user value as its 4-byte payload; a stopped timer whose expiry is already
// queued still delivers it. Ids are nonzero; 0 means no timer.
uint32_t fsm_startTimer(FsmContext *ctx, uint32_t ticks, uint32_t msgId, uint32_t userValue);
void fsm_stopTimer(FsmContext *ctx, uint32_t timerId);
uint32_t sys_startTimer(uint32_t ticks, uint32_t msgId, uint32_t ownerSpec, int32_t ownerInd,
                        uint32_t userValue);
void sys_stopTimer(uint32_t timerId);

// Test clock, so that no test waits for a protocol time-out. fsm_useManualClock(true)
// stops fsm_getTimeMs at its current reading and takes every FSM timer off the real
// clock: pending timers keep the time they have left, and no timer (not even one of 0
// ticks) expires until fsm_advanceClock reaches its due time. Turning it off puts the
// pending timers back on the real clock with the time they have left. The switch
// outlives fsm_stop; a test turns it off when done. Any thread.
void fsm_useManualClock(bool on);
// Moves the test clock on by ms and delivers every timer due by then, in due order
// (start order for the same time). Each expiry runs to completion, with everything it
// sends, before the clock moves to the next, so a timer started by an expiry within
// the span fires too. The work runs on the runtime's main context: on the calling
// thread when it can own the context (it iterates the context itself, or nobody does),
// otherwise on the thread iterating it while the caller waits. Call it from outside
// every job. Does nothing but warn when the test clock is off.
void fsm_advanceClock(uint32_t ms);

// ---------------------------------------------------------------------------------
// Look-ups and reports.
bool fsm_verifyAddr(SysGlobalData *pRuntime, FsmAddr addr);
uint32_t fsm_getSpecIdByName(const char *pName);
const char *fsm_getSpecName(uint32_t specId);
const char *fsm_getMsgName(uint32_t msgId);
const char *fsm_getStateName(FsmContext *ctx);
int32_t fsm_getNumInd(uint32_t specId);
// NULL for an id outside the species tables.
SpecDesc *sys_getSpecDesc(SysGlobalData *pRuntime, uint32_t specId);
GMainContext *fsm_getMainContext(FsmContext *ctx);
// Monotonic milliseconds (the test clock while it is on); wraps at 32 bits.
uint32_t fsm_getTimeMs(void);
// 'F' and 'E' reports always pass, others only when verbose; nothing without a context.
void fsm_printf(FsmContext *ctx, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
// Trace flags of a species by name; resets the trace instance to every instance.
bool fsm_setSpecTrace(const char *pSpecName, uint16_t flags);

// The table by module number (freed with g_free), or NULL when it names no module above 0.
FsmModuleNames *fsm_FillGlobNames(const FsmModuleNames *pTable, uint32_t *pOutCount);
// The static name tables (generated from names/*.names).
const FsmModuleNames *fsm_getStaticSpecNames(void);
const FsmModuleNames *fsm_getStaticMsgNames(void);

// ---------------------------------------------------------------------------------
// Machinery of the generated state tables.
void fsm_commonJob(FsmContext *ctx);
static inline void fsm_setStateJob(FsmContext *ctx, StateJob job)
{
  *static_cast<StateJob *>(ctx->pInstData) = job;
}
static inline StateJob fsm_getStateJob(const void *pInstData)
{
  return *static_cast<const StateJob *>(pInstData);
}
// Allocates the zeroed record, stores the initial job, runs init, checks the job.
void fsm_tableResetTask(FsmContext *ctx, size_t recordSize, StateJob initial,
                        void (*init)(FsmContext *ctx, void *pInstData));
void fsm_tableDestructTask(FsmContext *ctx, void (*destruct)(FsmContext *ctx, void *pInstData));
const char *fsm_tableStateName(const FsmStateTable *pTable, int32_t stateId);
int32_t fsm_tableStateIdByName(const FsmStateTable *pTable, const char *pName);
int32_t fsm_tableStateIdOfJob(const FsmStateTable *pTable, const void *pInstData);
void fsm_tableJobOfStateId(const FsmStateTable *pTable, StateJob *pOut, int32_t stateId);

#endif
