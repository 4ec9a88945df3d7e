// TURN client: one allocation per instance, driven by signals (owner requests, decoded
// responses, timer expiries).
#include "turnclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "stunclientctx.h"
#include "yvos_mutex.h"

using stunclientctx::copyText;
using stunclientctx::ctxLog;

namespace
{

static_assert(TURNCLIENT_MAX_RETRANSMITS == STUNCLIENT_MAX_RETRANSMITS,
              "the clients share their default retransmission schedule");
// With these values a request is resent every 650 ms, nine times in all, and given up 650 ms after
// the last resend, 6500 ms after the first send. The closing 0 is what ends the schedule.
constexpr int kDefaultRetransMs[TURNCLIENT_MAX_RETRANSMITS + 1] = {650, 650, 650, 650, 650,
                                                                   650, 650, 650, 650, 0};
constexpr uint32_t kMsVersion = 2;
// A server that answers every request with a fresh stale-nonce error would keep the client
// sending forever; after this many in a row the request counts as refused.
constexpr int kMaxStaleNonceRetries = 5;

// The life of an instance. An allocation goes from Idle through an unauthenticated and an
// authenticated Allocate to Allocated. From there a request moves it to the matching Wait state,
// and its answer or timeout brings it back. Only one request can be open at a time, because one
// buffer and one transaction id are kept. A failed refresh or a release leads back to Idle, which
// frees the instance.
enum State {
  STATE_Idle = 0,
  STATE_WaitAllocRespNotAut,
  STATE_WaitAllocResp,
  STATE_Allocated,
  STATE_WaitAllocRefreshResp,
  STATE_WaitChanBindResp,
  STATE_WaitCreatePermResp,
  STATE_WaitActiveDestResp,
  STATE_WaitReleaseResp,
  STATE_Count
};
// Indexed by State, so the order and number of entries must follow the enum; a state added in the
// middle shifts the log names if this is forgotten.
const char *const kStateNames[] = {"Idle",
                                   "WaitAllocRespNotAut",
                                   "WaitAllocResp",
                                   "Allocated",
                                   "WaitAllocRefreshResp",
                                   "WaitChanBindResp",
                                   "WaitCreatePermResp",
                                   "WaitActiveDestResp",
                                   "WaitReleaseResp"};

enum Signal {
  SIG_AllocateReq = 0,
  SIG_AllocateResp,
  SIG_AllocateRespError,
  SIG_CreatePermissionReq,
  SIG_CreatePermissionResp,
  SIG_CreatePermissionRespError,
  SIG_ChannelBindReq,
  SIG_ChannelBindResp,
  SIG_ChannelBindRespError,
  SIG_RefreshResp,
  SIG_RefreshRespError,
  SIG_SetActiveDestReq,
  SIG_SetActiveDestResp,
  SIG_SetActiveDestRespError,
  SIG_TimerTick,
  SIG_TimerRetransmit,
  SIG_TimerRefreshAlloc,
  SIG_TimerRefreshChannel,
  SIG_TimerRefreshPermission,
  SIG_TimerStunKeepAlive,
  SIG_DeAllocate,
  SIG_Count
};
// Indexed by Signal; keep the order the same as in the enum.
const char *const kSignalNames[] = {"AllocateReq",
                                    "AllocateResp",
                                    "AllocateRespError",
                                    "CreatePermissionReq",
                                    "CreatePermissionResp",
                                    "CreatePermissionRespError",
                                    "ChannelBindReq",
                                    "ChannelBindResp",
                                    "ChannelBindRespError",
                                    "RefreshResp",
                                    "RefreshRespError",
                                    "SetActiveDestReq",
                                    "SetActiveDestResp",
                                    "SetActiveDestRespError",
                                    "TimerTick",
                                    "TimerRetransmit",
                                    "TimerRefreshAlloc",
                                    "TimerRefreshChannel",
                                    "TimerRefreshPermission",
                                    "TimerStunKeepAlive",
                                    "DeAllocate"};

// The order is also the order of expiry within one tick. Retransmit comes first, so a request that
// times out has closed before a refresh due at the same tick is looked at, and that refresh need
// not be postponed.
enum Timer {
  TIMER_Retransmit = 0,
  TIMER_RefreshAlloc,
  TIMER_RefreshChannel,
  TIMER_RefreshPermission,
  TIMER_StunKeepAlive,
  TIMER_Count
};
// Indexed by Timer: gives the signal raised when that timer runs out, and the name used for it in
// the log.
constexpr int kTimerSignal[TIMER_Count] = {SIG_TimerRetransmit, SIG_TimerRefreshAlloc,
                                           SIG_TimerRefreshChannel, SIG_TimerRefreshPermission,
                                           SIG_TimerStunKeepAlive};

const char *signalName(int sig)
{
  return sig >= 0 && sig < SIG_Count ? kSignalNames[sig] : "???";
}
const char *stateName(int st)
{
  return st >= 0 && st < STATE_Count ? kStateNames[st] : "???";
}

// What the owner passed when starting the allocation. It is filled in and checked on the caller's
// stack and copied into the instance in one step, so a refused start leaves no instance half
// changed.
struct AllocParams {
  // Kept as "host:port". A 300 answer overwrites it with the alternate server, after which
  // requests go there and reports name it.
  char serverAddr[TURNCLIENT_ADDR_TEXT_SIZE];
  char username[TURNCLIENT_MAX_USERNAME + 1];
  char password[TURNCLIENT_MAX_PASSWORD + 1];
  int connectionId;
  // Waiting times in ms, read by retransmit(); a 0 entry ends the schedule early.
  int retransTable[TURNCLIENT_MAX_RETRANSMITS + 1];
  StunSendFunc sendFunc;
  void *pUserData;
  TurnCbFunc resultCb;
  TurnCallBackData *pResult;
  bool msTurn;
};

// One allocation with its open request, credentials, timers and grants. It is driven through
// signalInstance(), and the input fields at the end are set just before such a call and apply to
// that call alone.
struct Instance {
  int state;
  bool inUse;
  int inst;
  AllocParams p;
  int threadCtx;
  // Id of the newest request sent. An answer with another id is discarded, so sending a new
  // request makes answers to the earlier one worthless.
  StunMsgId lastReqId;
  // Together with lastRespId this recognises a repeated answer: until a new request leaves,
  // lastReqId still matches it and would not reject it.
  bool hasLastRespId;
  StunMsgId lastRespId;
  // The encoded bytes of the open request. A retransmission sends these again unchanged, so an
  // answer to either copy carries the same transaction id.
  uint8_t req[TURNCLIENT_REQ_BUF_SIZE];
  uint32_t reqLen;
  const char *reqName; // for the retransmission lines
  StunText realm;      // from the server's error responses
  StunText nonce;
  bool hasRealm;
  // Long-term key, valid once hasRealm is set; requests are signed with it from then on.
  uint8_t key[STUN_MD5_KEY_SIZE];
  // These two remember that the first grant was reported, which keeps successful refreshes silent.
  // channelBound also decides whether the permission still needs refreshing of its own.
  bool permissionInstalled;
  bool channelBound;
  char rflxAddr[TURNCLIENT_IP_TEXT_SIZE];
  int rflxPort;
  char relAddr[TURNCLIENT_IP_TEXT_SIZE];
  int relPort;
  uint32_t lifetime; // seconds; kept across resets
  bool hasMsSeqNum;
  uint8_t msConnectionId[STUN_MS_CONNECTION_ID_SIZE];
  uint32_t msSequenceNumber;
  // Channel and peer are kept after the request because refreshes and stale-nonce resends build
  // the message again from them.
  uint16_t channelNumber;
  char channelPeer[TURNCLIENT_ADDR_TEXT_SIZE];
  int numPeers;
  char peers[TURNCLIENT_MAX_PEERS][TURNCLIENT_ADDR_TEXT_SIZE];
  int timers[TIMER_Count]; // ms left, 0 = stopped
  int retransIndex;
  // Stale nonces in a row for the current request; set back to 0 when a new one starts.
  int staleNonceCount;
  YvosMutex *mutex;
  // Inputs of the signal being handled.
  const StunMessage *pMsg;
  int reqNumPeers;
  const char *const *reqPeers;
  uint16_t reqChannel;
  const char *reqPeer;
};

struct Context : stunclientctx::Context<Instance> {
  bool keepAlive;
};

// Indexed by the caller's threadCtx; a slot can be used once TurnClientInit has set it up.
Context g_contexts[TURNCLIENT_MAX_THREAD_CTXS];
// One name shared by all contexts: an init that passes a name changes it for the others too.
char g_software[STUNCLIENT_SOFTWARE_MAX + 1];

Context *context(int threadCtx)
{
  return stunclientctx::initialisedContext(g_contexts, threadCtx);
}

uint32_t randomValue()
{
  uint32_t r = 0;
  if (RAND_bytes((unsigned char *)&r, sizeof(r)) != 1)
    r = (uint32_t)rand();
  return r;
}

// "a.b.c.d:port" into an address; false unless a dotted IPv4 address and a port.
bool parseAddrPort(const char *pText, StunAddress *pAddr)
{
  uint32_t ip = 0;
  if (!stunlib_textToIpv4(pText, &ip))
    return false;
  const char *colon = strchr(pText, ':');
  // Text without a colon is accepted with port 0. CreatePermission takes such a peer, while
  // TurnClientChannelBind refuses port 0 itself.
  long port = 0;
  if (colon) {
    char *end = nullptr;
    port = strtol(colon + 1, &end, 10);
    // Rejects an empty port, trailing characters and values outside 0 to 65535, so the cast below
    // loses nothing. "65535x" stops at the x and fails.
    if (end == colon + 1 || *end != '\0' || port < 0 || port > 65535)
      return false;
  }
  memset(pAddr, 0, sizeof(*pAddr));
  pAddr->familyType = STUN_ADDR_IPv4Family;
  pAddr->port = (uint16_t)port;
  pAddr->addr.v4 = ip;
  return true;
}

// The server text as kept: "host:port", port 3478 when missing or 0.
bool normaliseServer(const char *pText, char out[TURNCLIENT_ADDR_TEXT_SIZE])
{
  if (!pText || !pText[0])
    return false;
  // A little larger than the result, so that text too long for it is measured by the check below.
  char tmp[TURNCLIENT_ADDR_TEXT_SIZE + 8];
  const char *colon = strrchr(pText, ':');
  int n;
  if (!colon) {
    n = snprintf(tmp, sizeof(tmp), "%s:%d", pText, TURNCLIENT_DEFAULT_PORT);
  } else {
    char *end = nullptr;
    long port = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || port < 0 || port > 65535)
      return false;
    if (port == 0)
      n = snprintf(tmp, sizeof(tmp), "%.*s:%d", (int)(colon - pText), pText,
                   TURNCLIENT_DEFAULT_PORT);
    else
      n = snprintf(tmp, sizeof(tmp), "%s", pText);
  }
  // snprintf returns the length it needed even when it cut the text, so a server that does not fit
  // is refused instead of being shortened to another address.
  if (n < 0 || (size_t)n >= TURNCLIENT_ADDR_TEXT_SIZE)
    return false;
  memcpy(out, tmp, (size_t)n + 1);
  return true;
}

void startTimer(Context *c, Instance *in, int timer, int durationMs)
{
  // A bad call is logged and leaves the timers alone. A valid one replaces whatever time the timer
  // had left.
  if (timer < 0 || timer >= TIMER_Count || durationMs < 0) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> illegal StartTimer %d, duration %d",
           in->inst, timer, durationMs);
    return;
  }
  ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> StartTimer(%s, %dms)", in->inst,
         signalName(kTimerSignal[timer]), durationMs);
  // A zero duration still expires, at the next tick.
  in->timers[timer] = durationMs > 0 ? durationMs : 1;
}

void stopTimer(Context *c, Instance *in, int timer)
{
  if (timer < 0 || timer >= TIMER_Count) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> illegal StopTimer %d", in->inst, timer);
    return;
  }
  if (in->timers[timer])
    ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> StopTimer(%s)", in->inst,
           signalName(kTimerSignal[timer]));
  in->timers[timer] = 0;
}

void stopAllTimers(Context *c, Instance *in)
{
  ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> StopAllTimers", in->inst);
  for (int t = 0; t < TIMER_Count; t++)
    in->timers[t] = 0;
}

void setState(Context *c, Instance *in, int next)
{
  if (next < 0 || next >= STATE_Count) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> SetNextState, Illegal State %d", in->inst,
           next);
    return;
  }
  if (in->state != next)
    ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> State (%s -> %s)", in->inst,
           stateName(in->state), stateName(next));
  // The single place where an instance is freed. Entering Idle stops its timers and clears inUse,
  // after which signals, ticks and incoming answers pass it by.
  in->state = next;
  if (next == STATE_Idle) {
    stopAllTimers(c, in);
    in->inUse = false;
  }
}

void report(Instance *in, int result)
{
  // Stands in when the owner gave no result record; the callback then gets a pointer that is valid
  // only during the call.
  TurnCallBackData local;
  TurnCallBackData *r = in->p.pResult ? in->p.pResult : &local;
  // The record is rewritten whole at each report, so an owner that needs an earlier result has to
  // keep its own copy.
  memset(r, 0, sizeof(*r));
  r->turnResult = result;
  memcpy(r->activeTurnServerAddr, in->p.serverAddr, sizeof(r->activeTurnServerAddr));
  memcpy(r->rflxAddr, in->rflxAddr, sizeof(r->rflxAddr));
  r->rflxPort = in->rflxPort;
  memcpy(r->relAddr, in->relAddr, sizeof(r->relAddr));
  r->relPort = in->relPort;
  // The callback comes last, when state and timers are already settled.
  if (in->p.resultCb)
    in->p.resultCb(in->p.pUserData, r);
}

// Ends the allocation: frees the instance first and then tells the owner why. The addresses stay
// in the instance, so the report still carries them.
void toIdle(Context *c, Instance *in, int result)
{
  setState(c, in, STATE_Idle);
  report(in, result);
}

// The end of a request made on an allocation, which stays.
void toAllocated(Context *c, Instance *in, int result)
{
  setState(c, in, STATE_Allocated);
  report(in, result);
}

// A permission or channel confirmed: its refresh is armed; only the first grant is reported.
void granted(Context *c, Instance *in, int refreshTimer, int refreshMs, bool *pGranted, int result)
{
  // Stops the resends of the request that was just answered, then arms the refresh. The refresh
  // repeats the request, comes back here and arms itself again, which keeps the grant alive.
  stopTimer(c, in, TIMER_Retransmit);
  startTimer(c, in, refreshTimer, refreshMs);
  setState(c, in, STATE_Allocated);
  // The flag tells a first grant from a refresh: a channel bound at 0 s is reported, its refresh
  // at 180 s is not.
  if (!*pGranted) {
    *pGranted = true;
    report(in, result);
  }
}

// ---- building and sending requests ----

bool addCredentials(Context *c, Instance *in, StunMessage &m)
{
  // Without a realm the request goes out without credentials, which is right for the first
  // Allocate and therefore no error.
  if (!in->hasRealm)
    return true;
  if (in->realm.length > STUN_MAX_REALM) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> REALM of %d bytes too long", in->inst,
           in->realm.length);
    return false;
  }
  m.hasRealm = true;
  m.realm = in->realm;
  m.realm.padChar = ' ';
  m.hasNonce = true;
  m.nonce = in->nonce;
  m.nonce.padChar = ' ';
  return stunlib_addUserName(&m, in->p.username, ' ');
}

void newRequest(Instance *in, StunMessage &m, uint16_t type, uint8_t flag)
{
  // Clears the has-flags of all attributes, so the message carries just what the caller adds
  // afterwards. It also makes each build a new transaction with its own id.
  memset(&m, 0, sizeof(m));
  m.msgHdr.msgType = type;
  stunlib_createTransId(&m.msgHdr.id, randomValue(), flag);
  (void)in;
}

void addMsHeader(Instance *in, StunMessage &m, bool withSeq)
{
  stunlib_addMsMagicCookie(&m);
  stunlib_addMsVersion(&m, kMsVersion);
  if (withSeq && in->hasMsSeqNum) {
    // Counted up before use: if the server's Allocate answer gave 7, the next numbered message
    // carries 8.
    in->msSequenceNumber++;
    stunlib_addMsSeqNum(&m, in->msConnectionId, in->msSequenceNumber);
  }
}

// Sends the stored request to the server.
void sendStored(Instance *in)
{
  if (in->p.sendFunc)
    in->p.sendFunc(in->p.connectionId, in->req, (int)in->reqLen, in->p.serverAddr, in->p.pUserData);
}

// Encodes and sends; remembers the transaction id. False when it could not be encoded.
bool sendTurnReq(Context *c, Instance *in, StunMessage &m, const char *pName)
{
  // No key before the first challenge, so the first Allocate leaves unsigned; after that requests
  // are signed.
  const uint8_t *key = in->hasRealm ? in->key : nullptr;
  uint32_t len = stunlib_EncodeMessage(&m, in->req, sizeof(in->req), key,
                                       key ? STUN_MD5_KEY_SIZE : 0, false, in->p.msTurn);
  if (len == 0) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d>  SendTurnReq(), failed encode", in->inst);
    return false;
  }
  // Length, name and id are taken over only after a successful encode, so a request that could not
  // be built does not change which answer is expected.
  in->reqLen = len;
  in->reqName = pName;
  in->lastReqId = m.msgHdr.id;
  ctxLog(c, StunInfoCategory_Trace,
         "<TURNCLIENT:%02d> %02x..%02x OUT-->STUN: %s sockh=%d Len=%i to %s", in->inst,
         m.msgHdr.id.octet[0], m.msgHdr.id.octet[STUN_MSG_ID_SIZE - 1],
         stunlib_msgTypeToString(m.msgHdr.msgType), in->p.connectionId, (int)len, in->p.serverAddr);
  sendStored(in);
  return true;
}

bool sendWithRetransmit(Context *c, Instance *in, StunMessage &m, const char *pName)
{
  if (!sendTurnReq(c, in, m, pName))
    return false;
  // Starts the schedule afresh, also for a resend after a stale nonce, because that is a new
  // request to the server.
  in->retransIndex = 0;
  startTimer(c, in, TIMER_Retransmit, in->p.retransTable[0]);
  return true;
}

// The probe that draws out the 401 with realm and nonce. It is also sent again after a 300, this
// time to the alternate server.
bool sendFirstAllocate(Context *c, Instance *in)
{
  StunMessage m;
  newRequest(in, m, STUN_MSG_AllocateRequestMsg, 0);
  if (in->p.msTurn) {
    addMsHeader(in, m, false);
  } else {
    if (g_software[0] && !stunlib_addSoftware(&m, g_software, ' '))
      return false;
    stunlib_addRequestedTransport(&m, STUN_REQ_TRANSPORT_UDP);
  }
  return sendWithRetransmit(c, in, m, "initial allocateReq");
}

// The same request with credentials. The caller must have taken realm and nonce first, or it would
// leave unsigned again.
bool sendAuthAllocate(Context *c, Instance *in)
{
  StunMessage m;
  newRequest(in, m, STUN_MSG_AllocateRequestMsg, 1);
  if (!addCredentials(c, in, m))
    return false;
  if (in->p.msTurn) {
    addMsHeader(in, m, false);
  } else {
    stunlib_addRequestedTransport(&m, STUN_REQ_TRANSPORT_UDP);
    if (g_software[0] && !stunlib_addSoftware(&m, g_software, ' '))
      return false;
  }
  return sendWithRetransmit(c, in, m, "allocateReq");
}

bool buildRefresh(Context *c, Instance *in, StunMessage &m)
{
  // With msTurn a refresh is sent as another Allocate, told apart by the lifetime it carries.
  newRequest(in, m, in->p.msTurn ? STUN_MSG_AllocateRequestMsg : STUN_MSG_RefreshRequestMsg, 1);
  m.hasLifetime = true;
  // Asks for the lifetime granted last. The release path sets this field to 0 beforehand, which
  // turns the same message into a request to end the allocation.
  m.lifetime = in->lifetime;
  if (!addCredentials(c, in, m))
    return false;
  if (in->p.msTurn)
    addMsHeader(in, m, true);
  else if (g_software[0] && !stunlib_addSoftware(&m, g_software, ' '))
    return false;
  return true;
}

bool sendRefresh(Context *c, Instance *in)
{
  StunMessage m;
  return buildRefresh(c, in, m) && sendWithRetransmit(c, in, m, "refreshReqChanId");
}

bool sendCreatePermission(Context *c, Instance *in)
{
  StunMessage m;
  newRequest(in, m, STUN_MSG_CreatePermissionRequestMsg, 0);
  // Rebuilt from the stored peers, so the refresh every 240 s and a stale-nonce resend ask for the
  // same list. numPeers was limited to TURNCLIENT_MAX_PEERS by the public call.
  for (int i = 0; i < in->numPeers; i++) {
    if (!parseAddrPort(in->peers[i], &m.xorPeerAddress[m.xorPeerAddrEntries])) {
      ctxLog(c, StunInfoCategory_Error,
             "<TURNCLIENT:%02d> Unable to convert ipaddr str to int ('%s')", in->inst,
             in->peers[i]);
      return false;
    }
    m.xorPeerAddrEntries++;
  }
  return addCredentials(c, in, m) && sendWithRetransmit(c, in, m, "createPermissionReq");
}

// Serves the first bind, its refreshes and stale-nonce resends alike; it reads the channel and
// peer that SIG_ChannelBindReq stored.
bool sendChannelBind(Context *c, Instance *in)
{
  StunMessage m;
  newRequest(in, m, STUN_MSG_ChannelBindRequestMsg, 0);
  if (!parseAddrPort(in->channelPeer, &m.xorPeerAddress[0])) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> Unable to convert ipaddr str to int ('%s')", in->inst,
           in->channelPeer);
    return false;
  }
  m.xorPeerAddrEntries = 1;
  stunlib_addChannelNumber(&m, in->channelNumber);
  return addCredentials(c, in, m) && sendWithRetransmit(c, in, m, "channelBindReq");
}

// The msTurn counterpart of sendChannelBind: names the peer as the destination address and sends
// no channel number.
bool sendSetActiveDest(Context *c, Instance *in)
{
  StunMessage m;
  newRequest(in, m, STUN_MSG_SetActiveDestReqMsg, 0);
  addMsHeader(in, m, false);
  if (!parseAddrPort(in->channelPeer, &m.destinationAddress)) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> Unable to convert ipaddr str to int ('%s')", in->inst,
           in->channelPeer);
    return false;
  }
  m.hasDestinationAddress = true;
  if (!addCredentials(c, in, m))
    return false;
  if (in->hasMsSeqNum) {
    in->msSequenceNumber++;
    stunlib_addMsSeqNum(&m, in->msConnectionId, in->msSequenceNumber);
  }
  return sendWithRetransmit(c, in, m, "SetActiveDestReq");
}

// Sends the Refresh with LIFETIME 0 and arms the short release timer.
bool sendRelease(Context *c, Instance *in)
{
  StunMessage m;
  // Uses sendTurnReq rather than sendWithRetransmit, because a release follows its own short
  // schedule instead of the owner's table.
  if (!buildRefresh(c, in, m) || !sendTurnReq(c, in, m, "Refresh(0)"))
    return false;
  in->retransIndex = 0;
  startTimer(c, in, TIMER_Retransmit, TURNCLIENT_RELEASE_RETRANS_MS);
  return true;
}

// Resends the stored request; false when the schedule has run out.
bool retransmit(Context *c, Instance *in)
{
  // The first entry is used twice: for the wait after the first send and again after the first
  // resend. With a table of {100, 200, 0} the request leaves at 0, 100 and 200 ms and is given up
  // at 400 ms.
  if (in->retransIndex < TURNCLIENT_MAX_RETRANSMITS && in->p.retransTable[in->retransIndex] != 0) {
    ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> %02x..%02x Retransmit %s Retry: %d",
           in->inst, in->lastReqId.octet[0], in->lastReqId.octet[STUN_MSG_ID_SIZE - 1], in->reqName,
           in->retransIndex + 1);
    sendStored(in);
    startTimer(c, in, TIMER_Retransmit, in->p.retransTable[in->retransIndex]);
    in->retransIndex++;
    return true;
  }
  ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Retransmit %s failed after %d retries",
         in->inst, in->reqName, in->retransIndex);
  return false;
}

// 0 when the message carries no error code.
int errorCodeOf(const StunMessage *m)
{
  // Joins class and number as STUN splits them: class 4 and number 38 give 438.
  return m->hasErrorCode ? m->errorCode.errorClass * 100 + m->errorCode.number : 0;
}

// Takes the message's REALM and NONCE and derives the long-term key from them.
bool useRealmNonce(Instance *in, const StunMessage *m)
{
  in->realm = m->realm;
  in->nonce = m->nonce;
  in->hasRealm = true;
  // The key derivation needs terminated text, while the attribute comes as a length and bytes.
  char realm[STUN_MAX_STRING + 1];
  memcpy(realm, in->realm.value, in->realm.length);
  realm[in->realm.length] = '\0';
  // Done again for each challenge, because the realm is part of the key and the server may have
  // changed it.
  return stunlib_createMD5Key(in->key, in->p.username, realm, in->p.password);
}

// A 438 counts only with error code, REALM and NONCE; then they are taken.
bool takeStaleNonce(Context *c, Instance *in)
{
  const StunMessage *m = in->pMsg;
  if (!m->hasErrorCode) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> No error code in RefreshRespError",
           in->inst);
    return false;
  }
  if (errorCodeOf(m) != 438)
    return false;
  if (!m->hasRealm) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> No REALM in RefreshRespError", in->inst);
    return false;
  }
  if (!m->hasNonce) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> No NONCE in RefreshRespError", in->inst);
    return false;
  }
  // Answers one to five are accepted; on the sixth the count is 6, above the limit, and the
  // request is treated as refused.
  if (++in->staleNonceCount > kMaxStaleNonceRetries) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Stale Nonce repeated %d times, giving up",
           in->inst, in->staleNonceCount - 1);
    return false;
  }
  ctxLog(c, StunInfoCategory_Info, "<TURNCLIENT:%02d> Stale Nonce %d", in->inst, errorCodeOf(m));
  return useRealmNonce(in, m);
}

// A 438 with REALM and NONCE, taken; anything else is no stale nonce, and not logged as one.
bool staleNonceRenewed(Context *c, Instance *in)
{
  const StunMessage *m = in->pMsg;
  // The attributes are looked at first so that an ordinary refusal, such as a 403 to a
  // ChannelBind, does not log the errors takeStaleNonce has for incomplete answers.
  return errorCodeOf(m) == 438 && m->hasRealm && m->hasNonce && takeStaleNonce(c, in);
}

// For the first 401. No retry limit is needed: a 401 to the authenticated Allocate that follows
// ends the attempt.
bool takeRealmNonce(Context *c, Instance *in)
{
  const StunMessage *m = in->pMsg;
  if (!m->hasRealm) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> No REALM in message!", in->inst);
    return false;
  }
  if (!m->hasNonce) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> No NONCE in message!", in->inst);
    return false;
  }
  return useRealmNonce(in, m);
}

bool takeAlternateServer(Context *c, Instance *in)
{
  const StunMessage *m = in->pMsg;
  if (!m->hasAlternateServer) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> Missing Alternative Server in AllocRespErr", in->inst);
    return false;
  }
  if (m->alternateServer.familyType != STUN_ADDR_IPv4Family) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> Alternative Server %d not supported in AllocRespErr", in->inst,
           m->alternateServer.familyType);
    return false;
  }
  char ip[TURNCLIENT_IP_TEXT_SIZE];
  stunlib_ipv4ToText(m->alternateServer.addr.v4, ip, sizeof(ip));
  char text[TURNCLIENT_ADDR_TEXT_SIZE + 8];
  snprintf(text, sizeof(text), "%s:%u", ip, m->alternateServer.port);
  // Written straight over the current server, so the next send goes to the new one. An alternate
  // server with port 0 gets 3478.
  return normaliseServer(text, in->p.serverAddr);
}

// The allocation is refreshed at half its lifetime.
int refreshMs(uint32_t lifetimeSec)
{
  // Seconds times 1000, halved: 600 gives 300000 ms and 61 gives 30500. The product is formed in
  // 64 bits and capped, because from 4294968 s on it no longer fits an int.
  uint64_t ms = (uint64_t)lifetimeSec * 500;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

void handleAllocateResp(Context *c, Instance *in)
{
  const StunMessage *m = in->pMsg;
  stopTimer(c, in, TIMER_Retransmit);
  // The attributes are checked before any of them is stored, so an incomplete answer leaves no
  // addresses from it in the instance. Only IPv4 addresses are accepted.
  if (!m->hasXorRelayAddress || m->xorRelayAddress.familyType != STUN_ADDR_IPv4Family) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Missing Xor RelayAddress AllocResp",
           in->inst);
    toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
    return;
  }
  if (!m->hasXorMappedAddress || m->xorMappedAddress.familyType != STUN_ADDR_IPv4Family) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Missing XorMappedAddress AllocResp",
           in->inst);
    toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
    return;
  }
  if (!m->hasLifetime) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Missing Lifetime in AllocResp", in->inst);
    toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
    return;
  }
  stunlib_ipv4ToText(m->xorRelayAddress.addr.v4, in->relAddr, sizeof(in->relAddr));
  in->relPort = m->xorRelayAddress.port;
  stunlib_ipv4ToText(m->xorMappedAddress.addr.v4, in->rflxAddr, sizeof(in->rflxAddr));
  in->rflxPort = m->xorMappedAddress.port;
  in->lifetime = m->lifetime;
  if (in->p.msTurn && m->hasMsSeqNum) {
    in->hasMsSeqNum = true;
    memcpy(in->msConnectionId, m->msConnectionId, STUN_MS_CONNECTION_ID_SIZE);
    in->msSequenceNumber = m->msSequenceNumber;
  }
  // Armed before the state changes and the owner is told, so the allocation is already being kept
  // up when the callback runs.
  startTimer(c, in, TIMER_RefreshAlloc, refreshMs(in->lifetime));
  ctxLog(c, StunInfoCategory_Info,
         "<TURNCLIENT:%02d> AllocResp Relay: %s:%d  Rflx: %s:%d lifetime %d sec from Server %s",
         in->inst, in->relAddr, in->relPort, in->rflxAddr, in->rflxPort, (int)in->lifetime,
         in->p.serverAddr);
  toAllocated(c, in, TurnResult_AllocOk);
}

void undefinedSignal(Context *c, Instance *in, int sig)
{
  ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> undefned signal %s in state %d", in->inst,
         signalName(sig), in->state);
}

// DeAllocate and anything a state does not handle. Returns whether the signal was taken.
bool commonHandler(Context *c, Instance *in, int sig)
{
  switch (sig) {
  case SIG_DeAllocate:
    // Has to come before sendRelease, which arms the retransmission timer; the other way round
    // that timer would be lost and an unanswered release would hang.
    stopAllTimers(c, in);
    // buildRefresh takes the lifetime from here, so this is what makes the next Refresh a release.
    in->lifetime = 0;
    in->staleNonceCount = 0;
    if (!sendRelease(c, in)) {
      toIdle(c, in, TurnResult_RelayReleaseFailed);
      return true;
    }
    setState(c, in, STATE_WaitReleaseResp);
    return true;
  case SIG_TimerRefreshAlloc:
  case SIG_TimerRefreshChannel:
  case SIG_TimerRefreshPermission:
    // A refresh due while another request is outstanding is not lost: try again shortly.
    if (in->state != STATE_Allocated && in->state != STATE_WaitReleaseResp) {
      startTimer(c, in,
                 sig == SIG_TimerRefreshAlloc     ? TIMER_RefreshAlloc
                 : sig == SIG_TimerRefreshChannel ? TIMER_RefreshChannel
                                                  : TIMER_RefreshPermission,
                 2000);
      return true;
    }
    // Not expected here: Allocated handles these timers itself, and for a release they were
    // stopped before the request left.
    undefinedSignal(c, in, sig);
    return false;
  default:
    undefinedSignal(c, in, sig);
    return false;
  }
}

// The state machine: picks by state, then by signal. False means the signal was not taken or its
// request could not be sent, and the public calls pass that on to the owner. pMsg is set for
// answers only, so m may be read in the response cases and nowhere else.
bool handleSignal(Context *c, Instance *in, int sig)
{
  const StunMessage *m = in->pMsg;
  switch (in->state) {
  case STATE_Idle:
    switch (sig) {
    case SIG_AllocateReq:
      if (!sendFirstAllocate(c, in))
        return false;
      setState(c, in, STATE_WaitAllocRespNotAut);
      return true;
    case SIG_RefreshResp:
    case SIG_DeAllocate:
      return true;
    default:
      undefinedSignal(c, in, sig);
      return false;
    }

  case STATE_WaitAllocRespNotAut:
  case STATE_WaitAllocResp: {
    // The two Allocate phases share success, timeout and release and differ in what an error
    // means: before authentication a 401 is expected, after it the same code is a refusal.
    bool notAuth = in->state == STATE_WaitAllocRespNotAut;
    switch (sig) {
    case SIG_AllocateResp:
      in->staleNonceCount = 0;
      handleAllocateResp(c, in);
      return true;
    case SIG_AllocateRespError:
      // Stopped before the code is looked at, since each outcome either sends a new request with
      // its own timer or ends the allocation.
      stopTimer(c, in, TIMER_Retransmit);
      if (notAuth) {
        if (!m->hasErrorCode) {
          ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Missing error code in AllocRespErr",
                 in->inst);
          toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
        } else if (errorCodeOf(m) == 401) {
          // The state moves on only when the challenge was complete and the second Allocate really
          // left; otherwise the owner gets a failure at once instead of waiting for a timeout.
          if (takeRealmNonce(c, in) && sendAuthAllocate(c, in))
            setState(c, in, STATE_WaitAllocResp);
          else
            toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
        } else if (errorCodeOf(m) == 300) {
          // The state stays the same, because the alternate server is again asked without
          // credentials and is expected to send its own 401.
          if (!takeAlternateServer(c, in) || !sendFirstAllocate(c, in))
            toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
        } else {
          ctxLog(c, StunInfoCategory_Error,
                 "<TURNCLIENT:%02d> Unhandled error code %d in AllocRespErr", in->inst,
                 errorCodeOf(m));
          toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
        }
        return true;
      }
      {
        int code = errorCodeOf(m);
        ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Authorisation failed code %d",
               in->inst, code);
        if (code == 300) {
          if (!takeAlternateServer(c, in) || !sendAuthAllocate(c, in))
            toIdle(c, in, TurnResult_MalformedRespWaitAlloc);
        } else if (code == 438 && takeStaleNonce(c, in)) {
          if (!sendAuthAllocate(c, in))
            toIdle(c, in, TurnResult_AllocUnauthorised);
        } else if (code == 486) {
          toIdle(c, in, TurnResult_AllocFailAllocationMismatch);
        } else {
          toIdle(c, in, TurnResult_AllocUnauthorised);
        }
      }
      return true;
    case SIG_TimerRetransmit:
      if (!retransmit(c, in))
        toIdle(c, in, TurnResult_AllocFailNoAnswer);
      return true;
    case SIG_DeAllocate:
      stopTimer(c, in, TIMER_Retransmit);
      // Nothing is granted yet, so no release is sent and the owner gets no callback. A late
      // answer finds the instance out of use and is discarded.
      setState(c, in, STATE_Idle);
      return true;
    default:
      return commonHandler(c, in, sig);
    }
  }

  case STATE_Allocated:
    switch (sig) {
    case SIG_CreatePermissionReq:
      // Copied because the caller's array is valid only during the call, while the refresh needs
      // the peers minutes later.
      in->numPeers = in->reqNumPeers;
      for (int i = 0; i < in->numPeers; i++)
        copyText(in->peers[i], sizeof(in->peers[i]), in->reqPeers[i]);
      // With msTurn no permission request is sent: the peers are stored, and the call succeeds
      // without a callback.
      if (in->p.msTurn)
        return true;
      for (int i = 0; i < in->numPeers; i++)
        ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> CreatePermReq Peer %s", in->inst,
               in->peers[i]);
      in->staleNonceCount = 0;
      if (!sendCreatePermission(c, in))
        return false;
      setState(c, in, STATE_WaitCreatePermResp);
      return true;
    case SIG_ChannelBindReq:
      in->channelNumber = in->reqChannel;
      copyText(in->channelPeer, sizeof(in->channelPeer), in->reqPeer);
      ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> ChannelBindReq chan: %d Peer %s",
             in->inst, in->channelNumber, in->channelPeer);
      // A new request gets its full number of stale-nonce retries, whatever the last one used up.
      in->staleNonceCount = 0;
      if (in->p.msTurn) {
        if (!sendSetActiveDest(c, in))
          return false;
        setState(c, in, STATE_WaitActiveDestResp);
      } else {
        if (!sendChannelBind(c, in))
          return false;
        setState(c, in, STATE_WaitChanBindResp);
      }
      return true;
    case SIG_TimerRefreshChannel:
      in->staleNonceCount = 0;
      if (in->p.msTurn ? sendSetActiveDest(c, in) : sendChannelBind(c, in))
        setState(c, in, in->p.msTurn ? STATE_WaitActiveDestResp : STATE_WaitChanBindResp);
      else
        report(in, in->p.msTurn ? TurnResult_SetActiveDestFail : TurnResult_ChanBindFail);
      return true;
    case SIG_TimerRefreshAlloc:
      in->staleNonceCount = 0;
      if (sendRefresh(c, in)) {
        setState(c, in, STATE_WaitAllocRefreshResp);
      } else {
        stopAllTimers(c, in);
        toIdle(c, in, TurnResult_RefreshFail);
      }
      return true;
    case SIG_TimerRefreshPermission:
      // With a channel bound, its refreshes keep the permission alive as well. Nothing is sent and
      // the timer is not armed again: with both granted at 0 s, the channel refreshes at 180 and
      // 360 s and the permission expiry at 240 s passes silently.
      if (in->channelBound) {
        in->permissionInstalled = false; // the channel keeps the permission alive
        return true;
      }
      in->staleNonceCount = 0;
      if (sendCreatePermission(c, in))
        setState(c, in, STATE_WaitCreatePermResp);
      else
        report(in, TurnResult_CreatePermissionFail);
      return true;
    case SIG_TimerStunKeepAlive: {
      StunMsgId id;
      stunlib_createTransId(&id, randomValue(), 0);
      uint8_t buf[STUN_HEADER_SIZE];
      uint32_t len = stunlib_encodeKeepAliveMsg(true, &id, buf, sizeof(buf));
      ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d>  OUT-->STUNKEEPALIVE: Len=%i to %s",
             in->inst, (int)len, in->p.serverAddr);
      if (in->p.sendFunc)
        in->p.sendFunc(in->p.connectionId, buf, (int)len, in->p.serverAddr, in->p.pUserData);
      if (c->keepAlive)
        startTimer(c, in, TIMER_StunKeepAlive, TURNCLIENT_KEEPALIVE_MS);
      return true;
    }
    default:
      return commonHandler(c, in, sig);
    }

  case STATE_WaitAllocRefreshResp:
    switch (sig) {
    case SIG_RefreshResp:
      stopTimer(c, in, TIMER_Retransmit);
      // An answer without a lifetime, or with 0, keeps the earlier value; a 0 taken over would
      // make the next refresh due at the very next tick.
      if (m->hasLifetime && m->lifetime > 0)
        in->lifetime = m->lifetime;
      startTimer(c, in, TIMER_RefreshAlloc, refreshMs(in->lifetime));
      setState(c, in, STATE_Allocated);
      return true;
    case SIG_RefreshRespError:
      stopTimer(c, in, TIMER_Retransmit);
      if (takeStaleNonce(c, in)) {
        // Stays in this state: the new Refresh has its own id and timer and is answered here like
        // the first.
        if (sendRefresh(c, in))
          return true;
      } else {
        ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Refresh failed code %d", in->inst,
               errorCodeOf(m));
      }
      // Unlike a failed permission or channel, a refused refresh means the allocation itself is
      // gone, so the instance ends here instead of returning to Allocated.
      stopAllTimers(c, in);
      toIdle(c, in, TurnResult_RefreshFail);
      return true;
    case SIG_TimerRetransmit:
      if (!retransmit(c, in))
        toIdle(c, in, TurnResult_RefreshFailNoAnswer);
      return true;
    case SIG_TimerRefreshChannel:
      // The request buffer is taken by the open Refresh. Putting the channel off by two seconds
      // lets it go out afterwards rather than overwrite that request.
      startTimer(c, in, TIMER_RefreshChannel, 2000);
      return true;
    case SIG_TimerRefreshPermission:
      startTimer(c, in, TIMER_RefreshPermission, 3000);
      return true;
    default:
      return commonHandler(c, in, sig);
    }

  case STATE_WaitChanBindResp:
    switch (sig) {
    case SIG_ChannelBindResp:
      granted(c, in, TIMER_RefreshChannel, TURNCLIENT_CHANNEL_REFRESH_MS, &in->channelBound,
              TurnResult_ChanBindOk);
      return true;
    case SIG_ChannelBindRespError:
      stopTimer(c, in, TIMER_Retransmit);
      // After a stale nonce the bind is sent again and the state kept, so the owner notices
      // nothing. A resend that cannot be encoded falls through to the failure below.
      if (staleNonceRenewed(c, in)) {
        ctxLog(c, StunInfoCategory_Info, "<TURNCLIENT:%02d> ChannelBind Refresh Stale Nonce %d",
               in->inst, errorCodeOf(m));
        if (sendChannelBind(c, in))
          return true;
      } else {
        ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d>  ChannelBind Refresh got ErrorCode %d",
               in->inst, errorCodeOf(m));
      }
      // Clearing the flag hands the permission back to its own refresh and makes a later
      // successful bind count as a first grant again.
      in->channelBound = false;
      stopTimer(c, in, TIMER_RefreshChannel);
      toAllocated(c, in, TurnResult_ChanBindFail);
      return true;
    case SIG_TimerRetransmit:
      if (!retransmit(c, in))
        toAllocated(c, in, TurnResult_ChanBindFailNoanswer);
      return true;
    case SIG_TimerRefreshAlloc:
      // The allocation refresh is delayed, not dropped. If it falls due at 300 s with a bind open,
      // it is tried again at 303 s; being set at half the lifetime, it leaves ample time for that.
      startTimer(c, in, TIMER_RefreshAlloc, 3000);
      return true;
    case SIG_TimerRefreshPermission:
      startTimer(c, in, TIMER_RefreshPermission, 2000);
      return true;
    default:
      return commonHandler(c, in, sig);
    }

  case STATE_WaitCreatePermResp:
    switch (sig) {
    case SIG_CreatePermissionResp:
      granted(c, in, TIMER_RefreshPermission, TURNCLIENT_PERMISSION_REFRESH_MS,
              &in->permissionInstalled, TurnResult_CreatePermissionOk);
      return true;
    case SIG_CreatePermissionRespError:
      stopTimer(c, in, TIMER_Retransmit);
      in->permissionInstalled = false;
      if (staleNonceRenewed(c, in)) {
        if (sendCreatePermission(c, in))
          return true;
      } else {
        ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> WaitCreatePermResp got ErrorCode %d",
               in->inst, errorCodeOf(m));
      }
      // The allocation survives a refused permission, so the owner can ask again with other peers.
      toAllocated(c, in, TurnResult_CreatePermissionFail);
      return true;
    case SIG_TimerRetransmit:
      if (!retransmit(c, in))
        toAllocated(c, in, TurnResult_CreatePermissionNoAnswer);
      return true;
    case SIG_TimerRefreshAlloc:
      startTimer(c, in, TIMER_RefreshAlloc, 3000);
      return true;
    case SIG_TimerRefreshChannel:
      startTimer(c, in, TIMER_RefreshChannel, 2000);
      return true;
    default:
      return commonHandler(c, in, sig);
    }

  // The msTurn counterpart of the ChannelBind wait. Here each success is reported through
  // toAllocated, not just the first.
  case STATE_WaitActiveDestResp:
    switch (sig) {
    case SIG_SetActiveDestResp:
      stopTimer(c, in, TIMER_Retransmit);
      toAllocated(c, in, TurnResult_SetActiveDestOk);
      return true;
    case SIG_SetActiveDestRespError:
      stopTimer(c, in, TIMER_Retransmit);
      ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> SetActiveDestRespError ErrorCode %d",
             in->inst, errorCodeOf(m));
      toAllocated(c, in, TurnResult_SetActiveDestFail);
      return true;
    case SIG_TimerRetransmit:
      if (!retransmit(c, in))
        toAllocated(c, in, TurnResult_SetActiveDestFailNoAnswer);
      return true;
    case SIG_TimerRefreshAlloc:
      startTimer(c, in, TIMER_RefreshAlloc, 2000);
      return true;
    default:
      return commonHandler(c, in, sig);
    }

  case STATE_WaitReleaseResp:
    switch (sig) {
    case SIG_RefreshResp:
      stopTimer(c, in, TIMER_Retransmit);
      toIdle(c, in, TurnResult_RelayReleaseComplete);
      return true;
    case SIG_RefreshRespError:
      stopTimer(c, in, TIMER_Retransmit);
      if (takeStaleNonce(c, in)) {
        // The new release restarts its short schedule. The lifetime is still 0, so it is again a
        // request to end the allocation.
        if (sendRelease(c, in))
          return true;
      } else {
        ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> Refresh failed code %d", in->inst,
               errorCodeOf(m));
      }
      toIdle(c, in, TurnResult_RelayReleaseFailed);
      return true;
    case SIG_TimerRetransmit:
      // retransIndex counts the resends here and the owner's table is not used. With the values
      // the tests see, the release leaves at 0, 150 and 300 ms and is reported as failed at 450.
      if (in->retransIndex < TURNCLIENT_RELEASE_RESENDS) {
        in->retransIndex++;
        ctxLog(c, StunInfoCategory_Trace,
               "<TURNCLIENT:%02d> %02x..%02x Retransmit Refresh(0) Retry: %d", in->inst,
               in->lastReqId.octet[0], in->lastReqId.octet[STUN_MSG_ID_SIZE - 1], in->retransIndex);
        sendStored(in);
        startTimer(c, in, TIMER_Retransmit, TURNCLIENT_RELEASE_RETRANS_MS);
      } else {
        toIdle(c, in, TurnResult_RelayReleaseFailed);
      }
      return true;
    // The release is already under way. Accepting the repeat without sending keeps the open
    // transaction valid and gives the owner a single callback.
    case SIG_DeAllocate:
      return true;
    default:
      return commonHandler(c, in, sig);
    }

  default:
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT:%02d> undefned state %d, sig %s", in->inst,
           in->state, signalName(sig));
    return false;
  }
}

Instance *instanceOf(Context *c, int threadCtx, int inst, int sig)
{
  // Only the range is checked here; whether the instance is in use is left to the caller.
  if (inst < 0 || inst >= c->numInstances) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT> sig: %s illegal context %d exceeds %d\n ",
           signalName(sig), inst, c->numInstances - 1);
    return nullptr;
  }
  (void)threadCtx;
  return c->instances[inst];
}

// Signals a busy instance; returns what the handler returned.
bool signalInstance(Context *c, Instance *in, int sig)
{
  if (!in->inUse)
    return false;
  // Held for the whole handling, so the send function and the result callback run inside it.
  stunclientctx::InstanceLock lock(c, in->mutex);
  ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> IN <-- %s (state %s)", in->inst,
         signalName(sig), stateName(in->state));
  return handleSignal(c, in, sig);
}

bool validPeer(const char *pPeer)
{
  // Rejects null, empty and overlong text before parsing, so the copy stored in the instance later
  // cannot be cut short. Host names fail in parseAddrPort.
  StunAddress a;
  return pPeer && pPeer[0] && strlen(pPeer) < TURNCLIENT_ADDR_TEXT_SIZE && parseAddrPort(pPeer, &a);
}

} // namespace

bool TurnClientInit(int threadCtx, int maxInstances, int tickPeriodMs, StunInfoFunc logFunc,
                    bool threadSafe, const char *pSoftware)
{
  if (threadCtx < 0 || threadCtx >= TURNCLIENT_MAX_THREAD_CTXS || maxInstances <= 0 ||
      tickPeriodMs <= 0)
    return false;
  // A null name keeps the one set earlier; one too long for the buffer fails the init.
  if (pSoftware && !copyText(g_software, sizeof(g_software), pSoftware))
    return false;
  Context *c = &g_contexts[threadCtx];
  bool fresh = !c->initialised;
  if (!stunclientctx::setUp(c, maxInstances, tickPeriodMs, logFunc, threadSafe))
    return false;
  if (fresh)
    c->keepAlive = true;
  return true;
}

void TurnClientDestroy(int threadCtx)
{
  if (threadCtx < 0 || threadCtx >= TURNCLIENT_MAX_THREAD_CTXS)
    return;
  stunclientctx::tearDown(&g_contexts[threadCtx]);
}

// Checks and copies everything first, then takes an instance and sends the first Allocate. A
// return of -1 means no callback will follow; otherwise the result comes later through resultCb
// under the returned number, and pResult and pUserData must stay valid until then.
int TurnClientStartAllocateTransaction(int threadCtx, void *pUserData, const char *pServerAddr,
                                       const char *pUserName, const char *pPassword,
                                       int connectionId, StunSendFunc sendFunc,
                                       const int *pRetransTable, TurnCbFunc resultCb,
                                       TurnCallBackData *pResult, bool msTurn)
{
  Context *c = context(threadCtx);
  if (!c) {
    if (threadCtx >= 0 && threadCtx < TURNCLIENT_MAX_THREAD_CTXS)
      ctxLog(&g_contexts[threadCtx], StunInfoCategory_Error,
             "<TURNCLIENT> startAllocateTransaction failed,  Not initialised or  no memory, "
             "threadCtx %d",
             threadCtx);
    return -1;
  }
  AllocParams p;
  memset(&p, 0, sizeof(p));
  if (!normaliseServer(pServerAddr, p.serverAddr)) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT> startAllocateTransaction: bad server '%.40s'",
           pServerAddr ? pServerAddr : "");
    return -1;
  }
  if (!copyText(p.username, sizeof(p.username), pUserName) ||
      !copyText(p.password, sizeof(p.password), pPassword)) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT> startAllocateTransaction: user name or password too long");
    return -1;
  }
  p.connectionId = connectionId;
  p.sendFunc = sendFunc;
  p.pUserData = pUserData;
  p.resultCb = resultCb;
  p.pResult = pResult;
  p.msTurn = msTurn;
  // The owner's table wins; without one, msTurn uses the even 650 ms steps and ordinary TURN the
  // schedule from stunclientctx.
  const int *table = pRetransTable ? pRetransTable
                     : msTurn      ? kDefaultRetransMs
                                   : stunclientctx::kDefaultRetrans;
  if (!stunclientctx::copyRetransTable(p.retransTable, table))
    return -1;

  Instance *in = stunclientctx::takeInstance(c, threadCtx, "TURNCLIENT");
  if (!in) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT> No free instances, sig: %s",
           signalName(SIG_AllocateReq));
    return -1;
  }
  // The lifetime is kept across resets.
  uint32_t lifetime = in->lifetime;
  stunclientctx::resetInstance(in, threadCtx);
  in->lifetime = lifetime;
  in->state = STATE_Idle;
  in->p = p;
  if (!signalInstance(c, in, SIG_AllocateReq)) {
    // The request could not be built. Going to Idle gives the instance back, and the return value
    // is the only notice the owner gets.
    setState(c, in, STATE_Idle);
    return -1;
  }
  return in->inst;
}

// The return value says whether the request was taken; the server's verdict comes through the
// callback. It is false while another request is open, so the owner has to wait for that result
// and ask again.
bool TurnClientCreatePermission(int threadCtx, int inst, int numPeers, const char *const *pPeers)
{
  Context *c = context(threadCtx);
  if (!c)
    return false;
  if (inst < 0 || inst >= c->numInstances) {
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT> CreatePerm - illegal context %d exceeds %d\n ",
           inst, c->numInstances - 1);
    return false;
  }
  // The request record holds TURNCLIENT_MAX_PEERS; more are refused, none dropped.
  if (numPeers < 1 || numPeers > TURNCLIENT_MAX_PEERS || !pPeers) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> CreatePerm - %d peers, between 1 and %d can be requested\n ", inst,
           numPeers, TURNCLIENT_MAX_PEERS);
    return false;
  }
  // The whole list is checked before the signal, so one bad peer refuses the request and the peers
  // stored earlier remain as they were.
  for (int i = 0; i < numPeers; i++) {
    if (!validPeer(pPeers[i])) {
      ctxLog(c, StunInfoCategory_Error,
             "<TURNCLIENT:%02d> CreatePerm - illegal peerTRansport Address\n ", inst);
      return false;
    }
  }
  Instance *in = c->instances[inst];
  in->reqNumPeers = numPeers;
  in->reqPeers = pPeers;
  bool ok = signalInstance(c, in, SIG_CreatePermissionReq);
  // The pointer belongs to the caller and must not be used after this call; the handler has copied
  // the texts by now.
  in->reqPeers = nullptr;
  return ok;
}

bool TurnClientChannelBind(int threadCtx, int inst, uint16_t channelNumber, const char *pPeer)
{
  Context *c = context(threadCtx);
  if (!c)
    return false;
  if (inst < 0 || inst >= c->numInstances) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT> ChannelBindReq - illegal context %d exceeds %d\n ", inst,
           c->numInstances - 1);
    return false;
  }
  if (channelNumber < STUN_MIN_CHANNEL_NUMBER || channelNumber > STUN_MAX_CHANNEL_NUMBER) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> ChannelBindReq - illegal channel number %0X\n ", inst, channelNumber);
    return false;
  }
  if (!validPeer(pPeer)) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> ChannelBindReq - illegal peerTRansport Address\n ", inst);
    return false;
  }
  StunAddress a;
  // Cannot fail here, since validPeer has just parsed the same text; it is repeated to get at the
  // port.
  parseAddrPort(pPeer, &a);
  if (a.port == 0) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURNCLIENT:%02d> ChannelBindReq - illegal peerTRansport Port %d\n ", inst, a.port);
    return false;
  }
  Instance *in = c->instances[inst];
  in->reqChannel = channelNumber;
  in->reqPeer = pPeer;
  bool ok = signalInstance(c, in, SIG_ChannelBindReq);
  in->reqPeer = nullptr;
  return ok;
}

// True means the release was started, was already running, or was not needed because nothing had
// been granted. An instance that is no longer in use gives false.
bool TurnClientDeAllocate(int threadCtx, int inst)
{
  Context *c = context(threadCtx);
  if (!c)
    return false;
  Instance *in = instanceOf(c, threadCtx, inst, SIG_DeAllocate);
  return in && signalInstance(c, in, SIG_DeAllocate);
}

// The only source of time: the caller has to call this once per tickPeriodMs, since the timers
// count ticks and read no clock. Resends, refreshes and timeouts, and the callbacks they cause,
// run from here.
void TurnClientHandleTick(int threadCtx)
{
  Context *c = context(threadCtx);
  if (!c)
    return;
  for (int i = 0; i < c->numInstances; i++) {
    Instance *in = c->instances[i];
    // inUse is checked again for each timer, because the signal just raised may have ended the
    // allocation.
    for (int t = 0; t < TIMER_Count && in->inUse; t++) {
      if (in->timers[t] <= 0)
        continue;
      in->timers[t] -= c->tickPeriodMs;
      if (in->timers[t] <= 0) {
        // Set to 0 before the signal, so that a handler can arm the same timer again; clearing it
        // afterwards would undo that.
        in->timers[t] = 0;
        signalInstance(c, in, kTimerSignal[t]);
      }
    }
  }
}

// Finds the request a decoded message answers, filters out repeats and strays, and turns the
// message type into a signal. It returns the instance that got the message, or -1 if it was
// discarded; the instance number says nothing about success, which the callback reports.
int TurnClientHandleIncResp(int threadCtx, int inst, const StunMessage *pMsg)
{
  Context *c = context(threadCtx);
  if (!c || !pMsg)
    return -1;
  const StunMsgId &id = pMsg->msgHdr.id;
  Instance *in = nullptr;
  // For callers that do not know the owner. Only busy instances are compared, so a freed one with
  // an old id is not found.
  if (inst < 0) {
    for (int i = 0; i < c->numInstances && !in; i++)
      if (c->instances[i]->inUse &&
          memcmp(c->instances[i]->lastReqId.octet, id.octet, STUN_MSG_ID_SIZE) == 0)
        in = c->instances[i];
    if (!in) {
      ctxLog(c, StunInfoCategory_Trace,
             "<TURNCLIENT> no instance with transId %02x..%02x, discarding, msgType %d\n ",
             id.octet[0], id.octet[STUN_MSG_ID_SIZE - 1], pMsg->msgHdr.msgType);
      return -1;
    }
  } else {
    in = instanceOf(c, threadCtx, inst, SIG_Count);
    if (!in)
      return -1;
  }
  if (!in->inUse)
    return -1;
  // Catches an answer that arrives twice, for instance because the request was resent and both
  // copies were answered. Without it a repeated success would be handled again as though it were
  // new.
  if (in->hasLastRespId && memcmp(in->lastRespId.octet, id.octet, STUN_MSG_ID_SIZE) == 0) {
    ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> %02x..%02x %s silent discard duplicate\n",
           in->inst, id.octet[0], id.octet[STUN_MSG_ID_SIZE - 1],
           stunlib_msgTypeToString(pMsg->msgHdr.msgType));
    return -1;
  }
  // Always equal after the lookup above; this matters when the caller named the instance and the
  // answer belongs to an earlier request.
  if (memcmp(in->lastReqId.octet, id.octet, STUN_MSG_ID_SIZE) != 0) {
    ctxLog(c, StunInfoCategory_Trace,
           "<TURNCLIENT:%02d> mismatched transId rec: %02x..%02x, exp: %02x..%02x discarding, "
           "msgType %s\n ",
           in->inst, id.octet[0], id.octet[STUN_MSG_ID_SIZE - 1], in->lastReqId.octet[0],
           in->lastReqId.octet[STUN_MSG_ID_SIZE - 1],
           stunlib_msgTypeToString(pMsg->msgHdr.msgType));
    return -1;
  }
  int sig;
  switch (pMsg->msgHdr.msgType) {
  case STUN_MSG_AllocateResponseMsg:
    sig = SIG_AllocateResp;
    break;
  case STUN_MSG_AllocateErrorResponseMsg:
    sig = SIG_AllocateRespError;
    break;
  case STUN_MSG_RefreshResponseMsg:
    sig = SIG_RefreshResp;
    break;
  case STUN_MSG_RefreshErrorResponseMsg:
    sig = SIG_RefreshRespError;
    break;
  case STUN_MSG_CreatePermissionResponseMsg:
    sig = SIG_CreatePermissionResp;
    break;
  case STUN_MSG_CreatePermissionErrorResponseMsg:
    sig = SIG_CreatePermissionRespError;
    break;
  case STUN_MSG_ChannelBindResponseMsg:
    sig = SIG_ChannelBindResp;
    break;
  case STUN_MSG_ChannelBindErrorResponseMsg:
    sig = SIG_ChannelBindRespError;
    break;
  case STUN_MSG_SetActiveDestResponseMsg:
    sig = SIG_SetActiveDestResp;
    break;
  case STUN_MSG_SetActiveDestErrorResponseMsg:
    sig = SIG_SetActiveDestRespError;
    break;
  case STUN_MSG_SetActiveDestReqMsg:
    sig = SIG_SetActiveDestReq;
    break;
  default:
    // Left before the id is recorded, so a message of unknown type does not make the real answer
    // look like a duplicate.
    ctxLog(c, StunInfoCategory_Error, "<TURNCLIENT> unknown STUN message type (0x%02x)",
           pMsg->msgHdr.msgType);
    return -1;
  }
  // Recorded before handling: the handler may send a new request at once, and the answered id must
  // be on record by then.
  in->hasLastRespId = true;
  in->lastRespId = id;
  ctxLog(c, StunInfoCategory_Trace, "<TURNCLIENT:%02d> %02x..%02x %s\n", in->inst, id.octet[0],
         id.octet[STUN_MSG_ID_SIZE - 1], stunlib_msgTypeToString(pMsg->msgHdr.msgType));
  in->pMsg = pMsg;
  signalInstance(c, in, sig);
  // The message belongs to the caller and is borrowed only while the signal is handled; realm and
  // nonce are taken into the instance for later requests.
  in->pMsg = nullptr;
  return in->inst;
}

bool TurnClientGetActiveTurnServerAddr(int threadCtx, int inst, char *pOut)
{
  Context *c = context(threadCtx);
  if (!pOut)
    return false;
  // Emptied first, so a caller that ignores the return value finds no old address in the buffer.
  pOut[0] = '\0';
  if (!c || inst < 0 || inst >= c->numInstances) {
    ctxLog(c, StunInfoCategory_Error,
           "TurnClientGetActiveTurnServerAddr() invalid inst %d (thread %d)\n", inst, threadCtx);
    return false;
  }
  Instance *in = c->instances[inst];
  if (!in) {
    ctxLog(c, StunInfoCategory_Error,
           "TurnClientGetActiveTurnServerAddr() NULL data inst %d (thread %d)\n", inst, threadCtx);
    return false;
  }
  if (!in->p.serverAddr[0]) {
    ctxLog(c, StunInfoCategory_Error,
           "TurnClientGetActiveTurnServerAddr() string[0] is 0, inst %d (thread %d)\n", inst,
           threadCtx);
    return false;
  }
  // Copies the full fixed size, so pOut must have room for TURNCLIENT_ADDR_TEXT_SIZE bytes however
  // short the address is. After a 300 answer this is the alternate server.
  memcpy(pOut, in->p.serverAddr, TURNCLIENT_ADDR_TEXT_SIZE);
  return true;
}

// Wraps data for a peer into pBuf and returns the encoded length, or 0 on failure. It sends
// nothing and starts no transaction in the instance. For ordinary TURN no instance is consulted;
// msTurn needs a busy one for user name, key and sequence number.
uint32_t TurnClientEncodeSendInd(uint8_t *pBuf, const uint8_t *pData, uint32_t bufLen,
                                 uint32_t dataLen, const char *pPeerAddr, uint16_t peerPort,
                                 bool msTurn, int threadCtx, int inst)
{
  Context *c = context(threadCtx);
  if (!pBuf)
    return 0;
  StunAddress peer;
  memset(&peer, 0, sizeof(peer));
  uint32_t ip = 0;
  if (!stunlib_textToIpv4(pPeerAddr, &ip)) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURN:Send_Ind> Unable to convert ipaddr str to int ('%s')\n",
           pPeerAddr ? pPeerAddr : "");
    return 0;
  }
  peer.familyType = STUN_ADDR_IPv4Family;
  peer.addr.v4 = ip;
  peer.port = peerPort;

  StunMessage m;
  memset(&m, 0, sizeof(m));
  stunlib_createTransId(&m.msgHdr.id, randomValue(), 0);
  m.hasData = true;
  m.data.dataLen = dataLen;
  // May be null when the caller has already put the data behind the header room in pBuf, which
  // saves a copy.
  m.data.pData = pData;
  if (!msTurn) {
    m.msgHdr.msgType = STUN_MSG_SendIndicationMsg;
    m.xorPeerAddrEntries = 1;
    m.xorPeerAddress[0] = peer;
    // Unsigned. 100 bytes for an IPv4 peer give 136, and a buffer of 135 makes the encoder return
    // 0.
    return stunlib_EncodeMessage(&m, pBuf, bufLen, nullptr, 0, false, false);
  }
  Instance *in = (c && inst >= 0 && inst < c->numInstances) ? c->instances[inst] : nullptr;
  if (!in || !in->inUse || in->state == STATE_Idle) {
    ctxLog(c, StunInfoCategory_Error,
           "<TURN:Send_Ind> MSSTUN,No instance data Ctx %d inst  %d or state is idle\n", threadCtx,
           inst);
    return 0;
  }
  m.msgHdr.msgType = STUN_MSG_RefreshRequestMsg; // the MS-TURN Send request
  // Advances the instance's sequence number, which refreshes and SetActiveDest requests share, so
  // calls to this function leave gaps in the numbers those carry.
  addMsHeader(in, m, true);
  if (!stunlib_addUserName(&m, in->p.username, ' '))
    return 0;
  m.hasDestinationAddress = true;
  m.destinationAddress = peer;
  return stunlib_EncodeMessage(&m, pBuf, bufLen, in->hasRealm ? in->key : nullptr,
                               in->hasRealm ? STUN_MD5_KEY_SIZE : 0, false, true);
}

int TurnClientGetSendReqHdrSize(int threadCtx, int inst)
{
  Context *c = context(threadCtx);
  Instance *in = (c && inst >= 0 && inst < c->numInstances) ? c->instances[inst] : nullptr;
  if (!in || !in->inUse || in->state == STATE_Idle) {
    ctxLog(c, StunInfoCategory_Error,
           "<TurnClientGetSendReqHdrSize> MSSTUN,No instance data Ctx %d inst  %d or state is "
           "idle\n",
           threadCtx, inst);
    // The value of the formula below for an empty user name without a sequence number: 80 - 28.
    return 52;
  }
  int size = (int)strlen(in->p.username) + 80;
  // The sequence number part is counted once the server has supplied one. A user name of 5
  // characters gives 85 with it and 57 without.
  return in->hasMsSeqNum ? size : size - 28;
}
