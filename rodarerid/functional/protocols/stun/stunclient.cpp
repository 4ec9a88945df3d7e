// STUN client: Binding transactions as small state machines per instance.
#include "stunclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stunclientctx.h"
#include "turnclient.h"
#include "yvos_mutex.h"

using stunclientctx::copyText;
using stunclientctx::ctxLog;

namespace
{

// Relayed checks use the TURN client's context of the media sockets.
constexpr int kTurnThreadCtx = 1;
// Room for the largest STUN message this client encodes together with the Send indication around
// it. Requests and responses share this limit.
constexpr uint32_t kWrappedBufSize = STUNCLIENT_REQ_BUF_SIZE + TURN_SEND_IND_HDR_SIZE + 4;

// The values index kStateNames, and STATE_Cancelled is the upper bound in stateName and setState.
// A state added at the end needs a name and a change to both bounds.
enum State { STATE_Idle = 0, STATE_WaitBindResp = 1, STATE_Cancelled = 2 };
const char *const kStateNames[] = {"Idle", "WaitBindResp", "Cancelled"};

// The values index kSignalNames, with SIG_Cancel as the upper bound in signalName, so the enum and
// the names must keep the same order.
enum Signal {
  SIG_BindReq = 0,
  SIG_BindResp = 1,
  SIG_BindRespError = 2,
  SIG_TimerTick = 3,
  SIG_TimerRetransmit = 4,
  SIG_DeAllocate = 5,
  SIG_Cancel = 6,
};
const char *const kSignalNames[] = {"BindReq",         "BindResp",   "BindRespError", "TimerTick",
                                    "TimerRetransmit", "DeAllocate", "Cancel"};

const char *signalName(int sig)
{
  return sig >= 0 && sig <= SIG_Cancel ? kSignalNames[sig] : "???";
}
const char *stateName(int st)
{
  return st >= 0 && st <= STATE_Cancelled ? kStateNames[st] : "???";
}

// Everything a transaction was started with. Texts are held in fixed arrays, so the caller's
// strings may go away after the start call; pUserData and pResult stay plain pointers and must
// remain valid until the result has been reported.
struct TransParams {
  void *pUserData;
  char destAddr[STUNCLIENT_ADDR_TEXT_SIZE];
  char srcAddr[STUNCLIENT_ADDR_TEXT_SIZE];
  bool viaRelay;
  char username[STUNCLIENT_CREDENTIAL_SIZE];
  char password[STUNCLIENT_CREDENTIAL_SIZE];
  uint32_t priority;
  bool useCandidate;
  bool iceControlling;
  uint64_t tieBreaker;
  StunMsgId transId;
  int connectionId;
  StunSendFunc sendFunc;
  StunCbFunc resultCb;
  StunCallBackData *pResult;
  // Waiting times in milliseconds. A zero entry ends the schedule early.
  int retransTable[STUNCLIENT_MAX_RETRANSMITS + 1];
  int turnInst;
};

// One transaction slot. It is taken when a transaction starts and given back when setState reaches
// Idle, so its contents mean something only while inUse is set.
struct Instance {
  int state;
  bool inUse;
  int inst;
  TransParams p;
  // Kept so that a retransmission repeats the same bytes, with the same transaction id, without
  // encoding again.
  uint8_t req[kWrappedBufSize]; // the request as sent (wrapped when relayed)
  uint32_t reqLen;
  char sendDest[STUNCLIENT_ADDR_TEXT_SIZE]; // where it went: the peer or the TURN server
  char rflxAddr[STUNCLIENT_IP_TEXT_SIZE];
  int rflxPort;
  int retransTimerMs; // 0 = stopped
  // The table entry that the next timer expiry looks at.
  int retransIndex;
  int threadCtx;
  YvosMutex *mutex;
  // The message being signalled, for BindResp/BindRespError.
  const StunMessage *pMsg;
  // Points into the stack of StunClientHandleIncRespChecked, which clears it together with pMsg
  // once the signal is done.
  const char *pMsgSrc;
};

struct PasswordEntry {
  bool used;
  uint32_t key;
  char password[STUNCLIENT_CREDENTIAL_SIZE];
};

// Adds a ring of ICE passwords, looked up by key, to the shared instance pool. nextPassword is the
// slot that the next new key will overwrite.
struct Context : stunclientctx::Context<Instance> {
  PasswordEntry passwords[STUNCLIENT_PASSWORD_RING];
  int nextPassword;
};

Context g_contexts[STUNCLIENT_MAX_THREAD_CTXS];
// Shared by all contexts, so the last init that passes a text decides what the requests of each
// context carry. An empty text leaves the attribute out.
char g_software[STUNCLIENT_SOFTWARE_MAX + 1];

// The callers treat null as a context that cannot be used, and check the index again before they
// log through g_contexts directly.
Context *context(int threadCtx)
{
  return stunclientctx::initialisedContext(g_contexts, threadCtx);
}

// The one place where the state machine changes state. An illegal value is logged and leaves the
// state as it was.
void setState(Context *c, Instance *in, int next)
{
  if (next < STATE_Idle || next > STATE_Cancelled) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> SetNextState, Illegal State %d", in->inst,
           next);
    return;
  }
  if (in->state != next)
    ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> State (%s -> %s)", in->inst,
           stateName(in->state), stateName(next));
  in->state = next;
  // Entering Idle is what releases the slot and stops its timer. This also runs when the state was
  // Idle already, which a failed BindReq relies on.
  if (next == STATE_Idle) {
    in->retransTimerMs = 0;
    in->inUse = false;
  }
}

void startTimer(Context *c, Instance *in, int durationMs)
{
  // Zero means "stopped" in retransTimerMs, so it cannot serve as a duration. A refused call
  // leaves the timer value unchanged.
  if (durationMs <= 0) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> illegal StartTimer %d, duration %d",
           in->inst, SIG_TimerRetransmit, durationMs);
    return;
  }
  ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> StartTimer(%s, %dms)", in->inst,
         signalName(SIG_TimerRetransmit), durationMs);
  in->retransTimerMs = durationMs;
}

void stopTimer(Context *c, Instance *in)
{
  ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> StopTimer(%s)", in->inst,
         signalName(SIG_TimerRetransmit));
  in->retransTimerMs = 0;
}

// Fills the result completely before calling back. Without storage from the caller the result
// lives on this stack frame, so the callback must copy whatever it wants to keep.
void report(Instance *in, int result, const char *pRespSrc, int errorCode = 0)
{
  StunCallBackData local;
  StunCallBackData *r = in->p.pResult ? in->p.pResult : &local;
  memset(r, 0, sizeof(*r));
  r->msgId = in->p.transId;
  r->stunResult = result;
  // Copies as many bytes as the result field has, so the instance field must be at least that
  // large. The address is empty text if no mapped address was received.
  memcpy(r->rflxAddr, in->rflxAddr, sizeof(r->rflxAddr));
  r->rflxPort = in->rflxPort;
  if (pRespSrc)
    copyText(r->srcAddrStr, sizeof(r->srcAddrStr), pRespSrc);
  // A response arrives at the address the request was sent from, so the transaction's source
  // becomes the result's destination.
  memcpy(r->dstBaseAddrStr, in->p.srcAddr, sizeof(r->dstBaseAddrStr));
  r->errorCode = errorCode;
  if (in->p.resultCb)
    in->p.resultCb(in->p.pUserData, r);
}

// Port of "a.b.c.d:port", -1 when there is none.
int portOf(const char *pAddr)
{
  const char *colon = strrchr(pAddr, ':');
  if (!colon || !colon[1])
    return -1;
  char *end = nullptr;
  long port = strtol(colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535)
    return -1;
  return (int)port;
}

// Wraps the encoded STUN bytes for the peer in a Send indication to the TURN server.
bool wrapForRelay(Context *c, int turnInst, const char *pPeer, const uint8_t *pStun,
                  uint32_t stunLen, uint8_t *pOut, uint32_t outSize, uint32_t *pOutLen,
                  char serverAddr[STUNCLIENT_ADDR_TEXT_SIZE])
{
  int port = portOf(pPeer);
  char ip[STUNCLIENT_IP_TEXT_SIZE];
  const char *colon = strrchr(pPeer, ':');
  size_t ipLen = colon ? (size_t)(colon - pPeer) : strlen(pPeer);
  // A negative port also covers an address without a colon. The length test keeps one byte free
  // for the terminator written below.
  if (port < 0 || ipLen >= sizeof(ip)) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> relay peer address '%s' unusable", pPeer);
    return false;
  }
  memcpy(ip, pPeer, ipLen);
  ip[ipLen] = '\0';
  // Fills the caller's serverAddr: the wrapped packet goes to the TURN server, and the peer is
  // named only inside the indication.
  if (!TurnClientGetActiveTurnServerAddr(kTurnThreadCtx, turnInst, serverAddr)) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> no TURN server for TURN instance %d", turnInst);
    return false;
  }
  *pOutLen = TurnClientEncodeSendInd(pOut, pStun, outSize, stunLen, ip, (uint16_t)port, false,
                                     kTurnThreadCtx, turnInst);
  // A length of zero from the encoder counts as failure.
  return *pOutLen > 0;
}

// Encodes the Binding request from the transaction parameters, stores it in the instance for later
// retransmissions and sends it once. False means that nothing was sent, because encoding or
// wrapping failed.
bool sendRequest(Context *c, Instance *in)
{
  StunMessage msg;
  // Clears all the has... flags, so an attribute is encoded only if it is set below.
  memset(&msg, 0, sizeof(msg));
  msg.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  msg.msgHdr.id = in->p.transId;
  bool ok = stunlib_addUserName(&msg, in->p.username, ' ');
  msg.hasPriority = true;
  msg.priority = in->p.priority;
  msg.hasUseCandidate = in->p.useCandidate;
  // The request carries one role attribute, controlling or controlled, and the tie-breaker travels
  // as its value.
  if (in->p.iceControlling) {
    msg.hasControlling = true;
    msg.controlling = in->p.tieBreaker;
  } else {
    msg.hasControlled = true;
    msg.controlled = in->p.tieBreaker;
  }
  if (g_software[0])
    ok = ok && stunlib_addSoftware(&msg, g_software, ' ');
  uint8_t stun[STUNCLIENT_REQ_BUF_SIZE];
  uint32_t len = 0;
  // The password is the key for the message integrity. If an attribute could not be added, len
  // stays 0 and the request fails below.
  if (ok)
    len = stunlib_EncodeMessage(&msg, stun, sizeof(stun), (const uint8_t *)in->p.password,
                                (uint32_t)strlen(in->p.password), false, false);
  if (len == 0) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d>  SendStunReq(BindReq), failed encode",
           in->inst);
    return false;
  }
  if (in->p.viaRelay) {
    if (!wrapForRelay(c, in->p.turnInst, in->p.destAddr, stun, len, in->req, sizeof(in->req),
                      &in->reqLen, in->sendDest))
      return false;
    ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> OUT --> STUN: %s Len=%i to peer %s via %s",
           in->inst, stunlib_msgTypeToString(msg.msgHdr.msgType), (int)len, in->p.destAddr,
           in->sendDest);
  } else {
    // The plain message fits, since req is larger than the encoding buffer by the size of the
    // indication header and 4 bytes.
    memcpy(in->req, stun, len);
    in->reqLen = len;
    memcpy(in->sendDest, in->p.destAddr, sizeof(in->sendDest));
    ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> OUT --> STUN: %s Len=%i to peer %s",
           in->inst, stunlib_msgTypeToString(msg.msgHdr.msgType), (int)len, in->p.destAddr);
  }
  // The result of the send is not looked at. A lost or failed send is made up for by the
  // retransmissions, and if those bring no answer either the transaction ends with
  // BindFailNoAnswer.
  if (in->p.sendFunc)
    in->p.sendFunc(in->p.connectionId, in->req, (int)in->reqLen, in->sendDest, in->p.pUserData);
  return true;
}

// Logs the signal and changes nothing, so an unexpected signal leaves the transaction running.
void undefinedSignal(Context *c, Instance *in, int sig)
{
  char id[STUN_TRANSID_TEXT_SIZE];
  stunlib_transIdToText(&in->p.transId, id);
  ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> undefned signal %s in state %d ('%s')",
         in->inst, signalName(sig), in->state, id);
}

// Ends the transaction for success and error responses alike. The slot goes to Idle before the
// result is reported, so the callback runs when the transaction is already over.
void handleResponse(Context *c, Instance *in, int sig)
{
  stopTimer(c, in);
  if (sig == SIG_BindRespError) {
    const StunMessage *m = in->pMsg;
    // STUN splits the code into hundreds and remainder: class 4 and number 87 give 487. A response
    // without the attribute is reported with code 0.
    int code = m && m->hasErrorCode ? m->errorCode.errorClass * 100 + m->errorCode.number : 0;
    setState(c, in, STATE_Idle);
    report(in, StunResult_BindFail, in->pMsgSrc, code);
    return;
  }
  const StunMessage *m = in->pMsg;
  // Only IPv4 mapped addresses are handled. One of another family ends the transaction with the
  // same result as a missing one.
  if (!m->hasXorMappedAddress || m->xorMappedAddress.familyType != STUN_ADDR_IPv4Family) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> Missing XorMappedAddress BindResp",
           in->inst);
    setState(c, in, STATE_Idle);
    report(in, StunResult_MissingXorMapped, in->pMsgSrc);
    return;
  }
  // Stored in the instance because report takes the address and port from there.
  stunlib_ipv4ToText(m->xorMappedAddress.addr.v4, in->rflxAddr, sizeof(in->rflxAddr));
  in->rflxPort = m->xorMappedAddress.port;
  ctxLog(c, StunInfoCategory_Info, "<STUNCLIENT:%02d> BindResp Rflx: %s:%d from src: %s", in->inst,
         in->rflxAddr, in->rflxPort, in->pMsgSrc ? in->pMsgSrc : "");
  setState(c, in, STATE_Idle);
  report(in, StunResult_BindOk, in->pMsgSrc);
}

// Returns false when the signal could not be carried out (only BindReq can fail).
bool signalInstance(Context *c, Instance *in, int sig)
{
  ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> IN <-- %s (state %s)", in->inst,
         signalName(sig), stateName(in->state));
  // BindReq leads from Idle to WaitBindResp, Cancel from there to Cancelled, and a response, the
  // end of the schedule or DeAllocate leads back to Idle.
  switch (in->state) {
  case STATE_Idle:
    switch (sig) {
    case SIG_BindReq:
      if (!sendRequest(c, in)) {
        // The state is Idle already; the call is made for its side effect of giving the slot back.
        setState(c, in, STATE_Idle);
        return false;
      }
      // The first entry sets the wait after the original send. The index stays at 0, so the first
      // retransmission waits for that same time once more.
      in->retransIndex = 0;
      startTimer(c, in, in->p.retransTable[0]);
      setState(c, in, STATE_WaitBindResp);
      return true;
    // Nothing is outstanding in Idle, so these signals are dropped without an error line.
    case SIG_BindResp:
    case SIG_DeAllocate:
    case SIG_Cancel:
      return true;
    default:
      undefinedSignal(c, in, sig);
      return true;
    }
  case STATE_WaitBindResp:
  // Both states answer to the same signals. They differ in whether an expiry resends, in the
  // result reported at the end of the schedule, and in what Cancel does.
  case STATE_Cancelled:
    switch (sig) {
    case SIG_BindResp:
    case SIG_BindRespError:
      handleResponse(c, in, sig); // a late answer to a cancelled check still counts
      return true;
    case SIG_TimerRetransmit:
      // With a table of 100, 200, 0 the request goes out at 0, 100 and 200 ms. The expiry at 400
      // ms finds the zero entry and ends the transaction, so a table of n entries gives n
      // retransmissions.
      if (in->retransIndex < STUNCLIENT_MAX_RETRANSMITS &&
          in->p.retransTable[in->retransIndex] != 0) {
        // A cancelled check runs through the rest of the schedule without sending, which leaves
        // time for an answer already on its way.
        if (in->state == STATE_WaitBindResp) {
          ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT:%02d> Retrans %s Retry: %d to %s",
                 in->inst, stunlib_msgTypeToString(STUN_MSG_BindRequestMsg), in->retransIndex + 1,
                 in->sendDest);
          if (in->p.sendFunc)
            in->p.sendFunc(in->p.connectionId, in->req, (int)in->reqLen, in->sendDest,
                           in->p.pUserData);
        }
        startTimer(c, in, in->p.retransTable[in->retransIndex]);
        in->retransIndex++;
      } else if (in->state == STATE_WaitBindResp) {
        char id[STUN_TRANSID_TEXT_SIZE];
        stunlib_transIdToText(&in->p.transId, id);
        ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> %s failed from %s to %s ('%s')",
               in->inst, stunlib_msgTypeToString(STUN_MSG_BindRequestMsg), in->p.srcAddr,
               in->p.destAddr, id);
        // The schedule is used up without an answer. There is no response source to report, hence
        // the null.
        setState(c, in, STATE_Idle);
        report(in, StunResult_BindFailNoAnswer, nullptr);
      } else {
        ctxLog(c, StunInfoCategory_Info, "<STUNCLIENT:%02d> Cancel complete %s to %s", in->inst,
               in->p.srcAddr, in->p.destAddr);
        // A cancelled transaction reports its end here, after the remaining waits, and not at the
        // moment of the cancel call.
        setState(c, in, STATE_Idle);
        report(in, StunResult_CancelComplete, nullptr);
      }
      return true;
    case SIG_DeAllocate:
      // Gives the slot back without calling the result callback.
      stopTimer(c, in);
      setState(c, in, STATE_Idle);
      return true;
    case SIG_Cancel:
      // A second cancel changes nothing.
      if (in->state == STATE_WaitBindResp)
        setState(c, in, STATE_Cancelled); // the timer keeps running
      return true;
    default:
      undefinedSignal(c, in, sig);
      return true;
    }
  default:
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT:%02d> undefned state %d, sig %s", in->inst,
           in->state, signalName(sig));
    return true;
  }
}

// The lock spans the whole signal, so sendFunc and resultCb are called while it is held.
bool signalLocked(Context *c, Instance *in, int sig)
{
  stunclientctx::InstanceLock lock(c, in->mutex);
  return signalInstance(c, in, sig);
}

// Compares the complete transaction id and skips free slots, whose old ids are still in place.
// Null if no running transaction matches.
Instance *findByTransId(Context *c, const StunMsgId &id)
{
  for (int i = 0; i < c->numInstances; i++) {
    Instance *in = c->instances[i];
    if (in->inUse && memcmp(in->p.transId.octet, id.octet, STUN_MSG_ID_SIZE) == 0)
      return in;
  }
  return nullptr;
}

} // namespace

bool StunClientInit(int threadCtx, int maxInstances, int tickPeriodMs, StunInfoFunc logFunc,
                    bool threadSafe, const char *pSoftware)
{
  // The index has to be checked before g_contexts is touched. No context exists to log through at
  // this point, so the line goes straight to logFunc.
  if (threadCtx < 0 || threadCtx >= STUNCLIENT_MAX_THREAD_CTXS) {
    if (logFunc) {
      char line[256];
      snprintf(line, sizeof(line), "\n<STUNCLIENT> Init() threadCtx %d too big, max is %d\n",
               threadCtx, STUNCLIENT_MAX_THREAD_CTXS - 1);
      logFunc(StunInfoCategory_Error, line);
    }
    return false;
  }
  if (maxInstances <= 0 || tickPeriodMs <= 0)
    return false;
  // Null keeps the text set by an earlier init. A text that does not fit makes the whole init
  // fail.
  if (pSoftware && !copyText(g_software, sizeof(g_software), pSoftware))
    return false;
  // A context torn down or never set up holds an empty password ring.
  return stunclientctx::setUp(&g_contexts[threadCtx], maxInstances, tickPeriodMs, logFunc,
                              threadSafe);
}

void StunClientDestroy(int threadCtx)
{
  if (threadCtx < 0 || threadCtx >= STUNCLIENT_MAX_THREAD_CTXS)
    return;
  stunclientctx::tearDown(&g_contexts[threadCtx]);
}

int StunClientStartBindTransaction(int threadCtx, void *pUserData, const char *pDestAddr,
                                   const char *pSrcAddr, bool viaRelay, const char *pUsername,
                                   const char *pPassword, uint32_t priority, bool useCandidate,
                                   bool iceControlling, uint64_t tieBreaker,
                                   const StunMsgId *pTransId, int connectionId,
                                   StunSendFunc sendFunc, StunCbFunc resultCb,
                                   StunCallBackData *pResult, const int *pRetransTable,
                                   int turnInst)
{
  Context *c = context(threadCtx);
  if (!c) {
    if (threadCtx >= 0 && threadCtx < STUNCLIENT_MAX_THREAD_CTXS)
      ctxLog(&g_contexts[threadCtx], StunInfoCategory_Error,
             "<STUNCLIENT> startBindTransaction() failed,  Not initialised or no memory, "
             "threadCtx %d",
             threadCtx);
    return -1;
  }
  if (!pDestAddr || !pTransId)
    return -1;
  // The parameters are collected and checked on the stack first, so a refused call does not use up
  // an instance.
  TransParams p;
  memset(&p, 0, sizeof(p));
  if (!copyText(p.destAddr, sizeof(p.destAddr), pDestAddr) ||
      !copyText(p.srcAddr, sizeof(p.srcAddr), pSrcAddr) ||
      !copyText(p.username, sizeof(p.username), pUsername) ||
      !copyText(p.password, sizeof(p.password), pPassword)) {
    ctxLog(c, StunInfoCategory_Error,
           "<STUNCLIENT> startBindTransaction() refused: an address or credential is too long");
    return -1;
  }
  p.pUserData = pUserData;
  p.viaRelay = viaRelay;
  p.priority = priority;
  p.useCandidate = useCandidate;
  p.iceControlling = iceControlling;
  p.tieBreaker = tieBreaker;
  p.transId = *pTransId;
  p.connectionId = connectionId;
  p.sendFunc = sendFunc;
  p.resultCb = resultCb;
  p.pResult = pResult;
  p.turnInst = turnInst;
  // A null table selects the default schedule. A table that copyRetransTable turns down is refused
  // here, before a timer depends on it.
  if (!stunclientctx::copyRetransTable(
          p.retransTable, pRetransTable ? pRetransTable : stunclientctx::kDefaultRetrans)) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> startBindTransaction() empty retransmit table");
    return -1;
  }

  Instance *in = stunclientctx::takeInstance(c, threadCtx, "STUNCLIENT");
  if (!in) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> No free instances, sig: %s",
           signalName(SIG_BindReq));
    return -1;
  }
  // The slot may still hold data from an earlier transaction, so it is reset before the new
  // parameters go in and the first signal is sent.
  stunclientctx::resetInstance(in, threadCtx);
  in->state = STATE_Idle;
  in->p = p;
  // On failure the state machine has released the slot already. The result callback is not called,
  // so -1 is the caller's only notice.
  if (!signalLocked(c, in, SIG_BindReq))
    return -1;
  return in->inst;
}

// Drives all retransmissions. Time is counted in calls, each worth tickPeriodMs, so the caller has
// to call at that interval.
void StunClientHandleTick(int threadCtx)
{
  Context *c = context(threadCtx);
  if (!c) {
    if (threadCtx >= 0 && threadCtx < STUNCLIENT_MAX_THREAD_CTXS)
      ctxLog(&g_contexts[threadCtx], StunInfoCategory_Error,
             "<STUNCLIENT> HandleTick() failed,  Not initialised or no memory, threadCtx %d",
             threadCtx);
    return;
  }
  for (int i = 0; i < c->numInstances; i++) {
    Instance *in = c->instances[i];
    if (!in->inUse || in->retransTimerMs <= 0)
      continue;
    // Waits are rounded up to whole ticks: 100 ms with a 30 ms tick expires on the fourth call,
    // after 120 ms.
    in->retransTimerMs -= c->tickPeriodMs;
    if (in->retransTimerMs <= 0) {
      // Set to "stopped" before the signal, because the handler may start the timer again for the
      // next wait.
      in->retransTimerMs = 0;
      signalLocked(c, in, SIG_TimerRetransmit);
    }
  }
}

int StunClientHandleIncResp(int threadCtx, const StunMessage *pMsg, const char *pSrcAddr)
{
  // Passes no raw bytes, so the integrity check is left out and the transaction id alone selects
  // the instance.
  return StunClientHandleIncRespChecked(threadCtx, pMsg, pSrcAddr, nullptr, 0);
}

int StunClientHandleIncRespChecked(int threadCtx, const StunMessage *pMsg, const char *pSrcAddr,
                                   const uint8_t *pRaw, uint32_t rawLen)
{
  Context *c = context(threadCtx);
  if (!c) {
    if (threadCtx >= 0 && threadCtx < STUNCLIENT_MAX_THREAD_CTXS)
      ctxLog(&g_contexts[threadCtx], StunInfoCategory_Error,
             "<STUNCLIENT> HandleIncResp() failed,  Not initialised or no memory, threadCtx %d",
             threadCtx);
    return -1;
  }
  if (!pMsg)
    return -1;
  int sig;
  // Only Binding messages are taken. A request whose id matches a running transaction reaches the
  // state machine as BindReq, where it is logged as undefined and leaves the transaction alone.
  switch (pMsg->msgHdr.msgType) {
  case STUN_MSG_BindResponseMsg:
    sig = SIG_BindResp;
    break;
  case STUN_MSG_BindErrorResponseMsg:
    sig = SIG_BindRespError;
    break;
  case STUN_MSG_BindRequestMsg:
    sig = SIG_BindReq;
    break;
  default:
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> unknown STUN message type (0x%02x)",
           pMsg->msgHdr.msgType);
    return -1;
  }
  char src[STUNCLIENT_ADDR_TEXT_SIZE];
  // The text is copied into a fixed buffer that lasts for the whole signal; a source that does not
  // fit drops the message before any transaction is touched.
  if (!copyText(src, sizeof(src), pSrcAddr)) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> source address text too long, discarding");
    return -1;
  }
  Instance *in = findByTransId(c, pMsg->msgHdr.id);
  if (!in) {
    ctxLog(c, StunInfoCategory_Trace,
           "<STUNCLIENT> no instance with transId, discarding, msgType %d\n ",
           pMsg->msgHdr.msgType);
    return -1;
  }
  // The check needs both the raw bytes and a password. A response that fails it is dropped without
  // a signal, so the timer runs on and a valid response can still complete the transaction.
  if (pRaw && in->p.password[0] && sig != SIG_BindReq &&
      !stunlib_checkIntegrity(pRaw, rawLen, pMsg, (const uint8_t *)in->p.password,
                              (uint32_t)strlen(in->p.password))) {
    ctxLog(c, StunInfoCategory_Error,
           "<STUNCLIENT:%02d> response without valid MESSAGE-INTEGRITY ignored", in->inst);
    return -1;
  }
  // The lock is taken here and not through signalLocked, because pMsg and pMsgSrc have to be set,
  // used and cleared under the same lock.
  stunclientctx::InstanceLock lock(c, in->mutex);
  in->pMsg = pMsg;
  in->pMsgSrc = src;
  signalInstance(c, in, sig);
  // Both pointers refer to data that may be gone after this call returns.
  in->pMsg = nullptr;
  in->pMsgSrc = nullptr;
  return in->inst;
}

int StunClientCancelBindingTransaction(int threadCtx, const StunMsgId *pTransId)
{
  Context *c = context(threadCtx);
  if (!c) {
    if (threadCtx >= 0 && threadCtx < STUNCLIENT_MAX_THREAD_CTXS)
      ctxLog(&g_contexts[threadCtx], StunInfoCategory_Error,
             "<STUNCLIENT> cancelBindingTransaction() failed,  Not initialised or no memory, "
             "threadCtx %d",
             threadCtx);
    return -1;
  }
  if (!pTransId)
    return -1;
  Instance *in = findByTransId(c, *pTransId);
  if (!in)
    return -1;
  // This only asks for cancellation. The result callback still follows, either with a late answer
  // or with CancelComplete when the schedule has run out.
  signalLocked(c, in, SIG_Cancel);
  return in->inst;
}

bool StunClientSendConnectivityBindingResp(int threadCtx, int connectionId,
                                           const StunMsgId *pTransId, const char *pUsername,
                                           const char *pPassword, const char *pMappedAddr,
                                           int mappedPort, const char *pDestAddr, void *pUserData,
                                           StunSendFunc sendFunc, bool viaRelay, int turnInst)
{
  Context *c = context(threadCtx);
  if (!pTransId || !pDestAddr || !pPassword)
    return false;
  uint32_t addr = 0;
  // The mapped address must be IPv4 text, because the response is built with an IPv4
  // XOR-MAPPED-ADDRESS.
  if (!stunlib_textToIpv4(pMappedAddr, &addr) || mappedPort < 0 || mappedPort > 65535) {
    ctxLog(c, StunInfoCategory_Error,
           "<STUNCLIENT>  CreateConnectivityBindingResp Unable to convert ipaddr str to int "
           "('%s')\n",
           pMappedAddr ? pMappedAddr : "");
    return false;
  }
  StunMessage msg;
  memset(&msg, 0, sizeof(msg));
  msg.msgHdr.msgType = STUN_MSG_BindResponseMsg;
  msg.msgHdr.id = *pTransId;
  msg.hasXorMappedAddress = true;
  msg.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
  msg.xorMappedAddress.port = (uint16_t)mappedPort;
  msg.xorMappedAddress.addr.v4 = addr;
  // The username is optional here, while a null password was refused above because it is the
  // integrity key.
  bool ok = !pUsername || stunlib_addUserName(&msg, pUsername, ' ');
  uint8_t stun[STUNCLIENT_REQ_BUF_SIZE];
  uint32_t len = ok ? stunlib_EncodeMessage(&msg, stun, sizeof(stun), (const uint8_t *)pPassword,
                                            (uint32_t)strlen(pPassword), false, false)
                    : 0;
  if (len == 0) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT>  Failed to encode Binding request response\n");
    return false;
  }
  // out and dest describe what goes on the wire: the plain message to the peer, or the wrapped one
  // to the TURN server. No instance is involved, so a lost response is not repeated.
  const uint8_t *out = stun;
  uint32_t outLen = len;
  uint8_t wrapped[kWrappedBufSize];
  char dest[STUNCLIENT_ADDR_TEXT_SIZE];
  if (viaRelay) {
    if (!wrapForRelay(c, turnInst, pDestAddr, stun, len, wrapped, sizeof(wrapped), &outLen, dest))
      return false;
    out = wrapped;
  } else if (!copyText(dest, sizeof(dest), pDestAddr)) {
    return false;
  }
  ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT> OUT --> STUN: %s Len=%i to %s",
         stunlib_msgTypeToString(msg.msgHdr.msgType), (int)outLen, dest);
  if (!sendFunc)
    return false;
  // A negative value from the send function counts as failure.
  return sendFunc(connectionId, out, (int)outLen, dest, pUserData) >= 0;
}

bool StunClientSendConnectivityBindingErrorResp(int threadCtx, int connectionId,
                                                const StunMsgId *pTransId, const char *pPassword,
                                                int errorCode, const char *pDestAddr,
                                                void *pUserData, StunSendFunc sendFunc,
                                                bool viaRelay, int turnInst)
{
  Context *c = context(threadCtx);
  // Limits the class to 3 through 6.
  if (!pTransId || !pDestAddr || !sendFunc || errorCode < 300 || errorCode > 699)
    return false;
  StunMessage msg;
  memset(&msg, 0, sizeof(msg));
  msg.msgHdr.msgType = STUN_MSG_BindErrorResponseMsg;
  msg.msgHdr.id = *pTransId;
  msg.hasErrorCode = true;
  // 487 is split into class 4 and number 87, the reverse of the calculation in handleResponse.
  msg.errorCode.errorClass = (uint8_t)(errorCode / 100);
  msg.errorCode.number = (uint8_t)(errorCode % 100);
  const char *reason = errorCode == 401   ? "Unauthorized"
                       : errorCode == 487 ? "Role Conflict"
                       : errorCode == 400 ? "Bad Request"
                                          : "Error";
  size_t reasonLen = strlen(reason);
  memcpy(msg.errorCode.reason.value, reason, reasonLen);
  msg.errorCode.reason.length = (uint16_t)reasonLen;
  msg.errorCode.reason.padChar = ' ';
  uint8_t stun[STUNCLIENT_REQ_BUF_SIZE];
  // Unlike a success response, an error may go out without a key, so a null or empty password is
  // accepted and the encoder gets a null key.
  bool withKey = pPassword && pPassword[0];
  uint32_t len = stunlib_EncodeMessage(&msg, stun, sizeof(stun),
                                       withKey ? (const uint8_t *)pPassword : nullptr,
                                       withKey ? (uint32_t)strlen(pPassword) : 0, false, false);
  if (len == 0) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT>  Failed to encode Binding error response\n");
    return false;
  }
  const uint8_t *out = stun;
  uint32_t outLen = len;
  uint8_t wrapped[kWrappedBufSize];
  char dest[STUNCLIENT_ADDR_TEXT_SIZE];
  if (viaRelay) {
    if (!wrapForRelay(c, turnInst, pDestAddr, stun, len, wrapped, sizeof(wrapped), &outLen, dest))
      return false;
    out = wrapped;
  } else if (!copyText(dest, sizeof(dest), pDestAddr)) {
    return false;
  }
  ctxLog(c, StunInfoCategory_Trace, "<STUNCLIENT> OUT --> STUN: %s %d Len=%i to %s",
         stunlib_msgTypeToString(msg.msgHdr.msgType), errorCode, (int)outLen, dest);
  return sendFunc(connectionId, out, (int)outLen, dest, pUserData) >= 0;
}

// Takes from an incoming request the values that an ICE check needs. Username and priority are
// required, and if either is missing pReq is left as it was.
bool StunClientParseBindingRequest(int threadCtx, StunBindReqStruct *pReq, const StunMessage *pMsg,
                                   bool fromRelay)
{
  Context *c = context(threadCtx);
  if (!pReq || !pMsg)
    return false;
  if (!pMsg->hasUsername) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> Missing Username in Binding Request\n");
    return false;
  }
  if (!pMsg->hasPriority) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> Missing Priority in Binding Request\n");
    return false;
  }
  // Clears the tie-breaker as well, so it is 0 if the request names no role.
  memset(pReq, 0, sizeof(*pReq));
  pReq->transactionId = pMsg->msgHdr.id;
  pReq->fromRelay = fromRelay;
  // USERNAME holds at most 256 bytes; the field keeps 255 and the NUL.
  if (pMsg->username.length >= sizeof(pReq->ufrag)) {
    ctxLog(c, StunInfoCategory_Error, "<STUNCLIENT> Username in Binding Request too long\n");
    return false;
  }
  memcpy(pReq->ufrag, pMsg->username.value, pMsg->username.length);
  pReq->ufrag[pMsg->username.length] = '\0';
  pReq->priority = pMsg->priority;
  pReq->useCandidate = pMsg->hasUseCandidate;
  pReq->iceControlling = pMsg->hasControlling;
  pReq->iceControlled = pMsg->hasControlled;
  // If both roles are present, the tie-breaker of the controlled attribute is taken, though both
  // flags are passed on.
  if (pMsg->hasControlled)
    pReq->tieBreaker = pMsg->controlled;
  else if (pMsg->hasControlling)
    pReq->tieBreaker = pMsg->controlling;
  return true;
}

// Stores or replaces the password for a key, so that a key takes up one slot at most.
bool StunClientSetIcePassword(int threadCtx, uint32_t key, const char *pPassword)
{
  Context *c = context(threadCtx);
  if (!c || !pPassword)
    return false;
  int slot = -1;
  for (int i = 0; i < STUNCLIENT_PASSWORD_RING; i++)
    if (c->passwords[i].used && c->passwords[i].key == key)
      slot = i;
  // A new key overwrites the slot that was filled longest ago and moves the position on, wrapping
  // at the end. Changing the password of a known key does not move it.
  if (slot < 0) {
    slot = c->nextPassword;
    c->nextPassword = (c->nextPassword + 1) % STUNCLIENT_PASSWORD_RING;
  }
  PasswordEntry &e = c->passwords[slot];
  if (!copyText(e.password, sizeof(e.password), pPassword))
    return false;
  // The key becomes visible to lookups only after its password has fitted.
  e.key = key;
  e.used = true;
  return true;
}
