// ICE agent (RFC 5245) for up to 6 media streams of 2 components (RTP 1, RTCP 2).
//
// Single-threaded and passive: the owner hands it the local and remote ICE data of a session,
// calls ICELIB_tick every tickIntervalMs and feeds it the Binding requests and responses that
// arrive; the agent answers through the callbacks. Every table is a fixed array inside
// IcelibInstance; nothing is allocated. A full table logs and drops the addition.
#ifndef ICELIB_ICELIB_H
#define ICELIB_ICELIB_H

#include <cstdint>

#include "netaddr.h"
#include "sipmedialib.h"

#define ICELIB_MAX_STREAMS ICE_MAX_MEDIA
#define ICELIB_MAX_PAIRS 40
#define ICELIB_MAX_TRANSACTIONS 5
#define ICELIB_MAX_COMPONENTS 5
#define ICELIB_MAX_FIFO 40
#define ICELIB_MAX_DISCOVERED ICE_MAX_CANDIDATES
// Requests that arrive before the check lists form, kept until they do.
#define ICELIB_MAX_EARLY_REQUESTS 10
#define ICELIB_TRANSID_SIZE 12
#define ICELIB_UFRAG_PAIR_SIZE (2 * ICE_TEXT_LEN)
#define ICELIB_LOG_LINE 200
#define ICELIB_FAIL_AFTER_MS 5000
// User value 1 of a stream whose credentials stay empty.
#define ICELIB_NO_CREDENTIALS 0xFFFFu

// Candidate type preferences and nomination weights.
#define ICELIB_PREF_HOST 126
#define ICELIB_PREF_SRFLX 100
#define ICELIB_PREF_RELAY 0
#define ICELIB_PREF_PRFLX 110
#define ICELIB_WEIGHT_HOST 50
#define ICELIB_WEIGHT_SRFLX 25
#define ICELIB_WEIGHT_RELAY 10
#define ICELIB_WEIGHT_PRFLX 20
#define ICELIB_READY_WEIGHT 150

// Log levels.
#define ICELIB_LOG_DEBUG (-1)
#define ICELIB_LOG_INFO 0
#define ICELIB_LOG_WARNING 1
#define ICELIB_LOG_ERROR 2

enum IcelibPairState {
  ICELIB_PAIR_IDLE = 0,
  ICELIB_PAIR_PAIRED = 1,
  ICELIB_PAIR_REMOVED = 2,
  ICELIB_PAIR_FROZEN = 3,
  ICELIB_PAIR_WAITING = 4,
  ICELIB_PAIR_INPROGRESS = 5,
  ICELIB_PAIR_SUCCEEDED = 6,
  ICELIB_PAIR_FAILED = 7,
};

// State of the agent and of a check list.
enum IcelibState {
  ICELIB_IDLE = 0,
  ICELIB_RUNNING = 1,
  ICELIB_COMPLETED = 2,
  ICELIB_FAILED = 3,
};

typedef struct IcelibTransactionId {
  uint8_t octet[ICELIB_TRANSID_SIZE];
} IcelibTransactionId;

typedef struct IcelibConfig {
  uint32_t tickIntervalMs;
  uint32_t keepAliveIntervalS;
  uint32_t maxCheckListPairs; // capped at ICELIB_MAX_PAIRS
  bool aggressiveNomination;
  bool iceLite;
  int32_t logLevel; // lowest level passed to the log callback
} IcelibConfig;

typedef struct IcelibPair {
  int32_t state; // IcelibPairState
  uint32_t pairId;
  uint32_t refersToPairId;
  bool isDefault;
  bool useCandidate;
  bool triggeredUseCandidate; // the peer nominated this pair before its check succeeded
  bool nominated;
  bool useCandidateSent;
  uint64_t pairPriority;
  const ICE_CANDIDATE *pLocalCandidate;
  const ICE_CANDIDATE *pRemoteCandidate;
  IcelibTransactionId transactionIds[ICELIB_MAX_TRANSACTIONS];
  uint32_t numberOfTransactionIds;
} IcelibPair;

typedef struct IcelibCheckList {
  uint32_t id; // stream index
  const char *pLocalUfrag;
  const char *pRemoteUfrag;
  const char *pLocalPasswd;
  const char *pRemotePasswd;
  int32_t state; // IcelibState
  bool timerRunning;
  bool stopChecks;
  IcelibPair pairs[ICELIB_MAX_PAIRS];
  uint32_t numberOfPairs;
  uint32_t componentIds[ICELIB_MAX_COMPONENTS];
  uint32_t numberOfComponents;
  uint32_t nextPairNumber;
  char formedUfrag[ICE_TEXT_LEN]; // the local ufrag the list was formed with
} IcelibCheckList;

typedef struct IcelibValidList {
  IcelibPair pairs[ICELIB_MAX_PAIRS];
  uint32_t numberOfPairs;
  uint32_t nextPairId;
  uint32_t readyToNominateWeighting;
  uint32_t nominatedPathScore; // best type weight
} IcelibValidList;

typedef struct IcelibTriggeredFifo {
  int64_t pairIds[ICELIB_MAX_FIFO]; // -1: removed
  uint32_t inIndex;
  uint32_t outIndex;
  bool isFull;
} IcelibTriggeredFifo;

typedef struct IcelibActiveRemote {
  ICE_REMOTE_LINE line; // component id and address, at most 2
  int32_t types[ICE_MAX_REMOTE_CANDIDATES];
} IcelibActiveRemote;

typedef struct IcelibStreamController {
  IcelibCheckList checkList;
  IcelibValidList validList;
  IcelibTriggeredFifo triggeredChecksFifo;
  ICE_MEDIA_STREAM discoveredLocalCandidates;
  ICE_MEDIA_STREAM discoveredRemoteCandidates;
  IcelibActiveRemote remoteCandidates;
} IcelibStreamController;

// An incoming check, as ICELIB_incommingBindingRequest takes it.
typedef struct IcelibBindingRequest {
  uint32_t userValue1;
  uint32_t userValue2;
  char ufragPair[ICELIB_UFRAG_PAIR_SIZE];
  uint32_t peerPriority;
  bool useCandidate;
  bool iceControlling;
  bool iceControlled;
  uint64_t tieBreaker;
  IcelibTransactionId transactionId;
  NetAddr source;
  NetAddr destination;
  bool fromRelay;
  NetAddr relayedAddr;
  uint16_t componentId;
} IcelibBindingRequest;

typedef struct IcelibEarlyRequest {
  IcelibBindingRequest req;
  bool answered;
} IcelibEarlyRequest;

// Callbacks.
typedef void (*ICELIB_sendConnectivityCheck)(void *pUserData, const NetAddr *pDest,
                                             const NetAddr *pSrc, uint32_t userValue1,
                                             uint32_t userValue2, uint32_t componentId,
                                             bool useRelay, const char *pUfragPair,
                                             const char *pPasswd, uint32_t peerPriority,
                                             bool useCandidate, bool iceControlling,
                                             uint64_t tieBreaker, IcelibTransactionId transId);
// errorCode: 200 for a success response, 487 on a role conflict.
typedef void (*ICELIB_sendConnectivityResp)(void *pUserData, uint32_t userValue1,
                                            uint32_t userValue2, uint16_t componentId,
                                            const NetAddr *pReqDest, const NetAddr *pReqSource,
                                            const NetAddr *pMapped, uint16_t errorCode,
                                            IcelibTransactionId transId, bool viaRelay,
                                            const char *pUfragPair, const char *pPasswd);
typedef void (*ICELIB_sendKeepAlive)(void *pUserData, uint32_t userValue1, uint32_t userValue2,
                                     uint32_t mediaIdx);
typedef void (*ICELIB_connectivityChecksComplete)(void *pUserData, uint32_t userValue1,
                                                  bool isControlling, bool iceFailed);
typedef void (*ICELIB_cancelCheck)(void *pUserData, uint32_t userValue1,
                                   IcelibTransactionId transId);
typedef void (*ICELIB_passwordUpdate)(void *pUserData, uint32_t userValue1, uint32_t userValue2,
                                      const char *pPasswd);
typedef void (*ICELIB_logCallback)(void *pUserData, int level, const char *pText);

typedef struct IcelibCallbacks {
  ICELIB_sendConnectivityCheck sendCheck;
  void *pSendCheckUserData;
  ICELIB_sendConnectivityResp sendResp;
  void *pSendRespUserData;
  ICELIB_sendKeepAlive keepAlive;
  void *pKeepAliveUserData;
  ICELIB_connectivityChecksComplete complete;
  void *pCompleteUserData;
  ICELIB_cancelCheck cancelCheck;
  void *pCancelCheckUserData;
  ICELIB_passwordUpdate passwordUpdate;
  void *pPasswordUserData;
  ICELIB_logCallback log;
  void *pLogUserData;
} IcelibCallbacks;

typedef struct IcelibInstance {
  int32_t iceState; // IcelibState
  IcelibConfig config;
  IcelibCallbacks callbacks;
  ICE_MEDIA localIceMedia;
  ICE_MEDIA remoteIceMedia;
  bool iceControlling;
  bool checkListsReady;
  bool remoteCandidatesSet;
  bool localCandidatesSet;
  uint64_t tieBreaker;
  IcelibStreamController streamControllers[ICELIB_MAX_STREAMS];
  uint32_t numberOfStreamControllers;
  uint32_t roundRobinIndex;
  uint32_t tickCount;
  uint32_t keepAliveTickCount;
  IcelibEarlyRequest earlyRequests[ICELIB_MAX_EARLY_REQUESTS];
  uint32_t numberOfEarlyRequests;
} IcelibInstance;

// Set-up and callbacks.
void ICELIB_setup(IcelibInstance *pInstance, const IcelibConfig *pConfig);
void ICELIB_setSendCheckCallback(IcelibInstance *pInstance, ICELIB_sendConnectivityCheck fn,
                                 void *pUserData);
void ICELIB_setSendResponseCallback(IcelibInstance *pInstance, ICELIB_sendConnectivityResp fn,
                                    void *pUserData);
void ICELIB_setKeepAliveCallback(IcelibInstance *pInstance, ICELIB_sendKeepAlive fn,
                                 void *pUserData);
void ICELIB_setCompleteCallback(IcelibInstance *pInstance, ICELIB_connectivityChecksComplete fn,
                                void *pUserData);
void ICELIB_setCancelCheckCallback(IcelibInstance *pInstance, ICELIB_cancelCheck fn,
                                   void *pUserData);
void ICELIB_setPasswordCallback(IcelibInstance *pInstance, ICELIB_passwordUpdate fn,
                                void *pUserData);
void ICELIB_setLogCallback(IcelibInstance *pInstance, ICELIB_logCallback fn, void *pUserData,
                           int32_t minLevel);

// Candidates.
uint32_t ICELIB_calculatePriority(int32_t type, uint32_t componentId);
// Fills one local stream; NULL addresses are absent. Returns the candidate count.
int32_t ICELIB_initLocalMediaStream(ICE_MEDIA_STREAM *pStream, uint32_t userValue1,
                                    uint32_t userValue2, const NetAddr *pHostRtp,
                                    const NetAddr *pHostRtcp, const NetAddr *pRflxRtp,
                                    const NetAddr *pRflxRtcp, const NetAddr *pRelayRtp,
                                    const NetAddr *pRelayRtcp);
// False when the remote data fail the ICE-support check; both may start the checks.
bool ICELIB_addLocalCandidates(IcelibInstance *pInstance, const ICE_MEDIA *pLocal,
                               bool checkStreamCounts, bool controlling);
bool ICELIB_addRemoteCandidates(IcelibInstance *pInstance, const ICE_MEDIA *pRemote,
                                bool checkStreamCounts, bool controlling);
bool ICELIB_verifyIceSupport(IcelibInstance *pInstance, const ICE_MEDIA *pRemote);

// Results.
const ICE_REMOTE_LINE *ICELIB_getActiveRemoteCandidates(IcelibInstance *pInstance,
                                                        uint32_t streamIdx);
int32_t ICELIB_getActiveRemoteType(const IcelibInstance *pInstance, uint32_t streamIdx,
                                   uint32_t componentId);
const ICE_CANDIDATE *ICELIB_getNominatedLocalCandidate(IcelibInstance *pInstance,
                                                       uint32_t streamIdx, uint32_t componentId);
uint32_t ICELIB_getStreamCount(const IcelibInstance *pInstance);

// Running.
void ICELIB_tick(IcelibInstance *pInstance);
void ICELIB_incommingBindingRequest(IcelibInstance *pInstance, const IcelibBindingRequest *pReq);
void ICELIB_incommingBindingResponse(IcelibInstance *pInstance, uint16_t errorCode,
                                     IcelibTransactionId transId, const NetAddr *pSource,
                                     const NetAddr *pDestination, const NetAddr *pMapped);
void ICELIB_restart(IcelibInstance *pInstance);
void ICELIB_clear(IcelibInstance *pInstance);

// Names and small helpers.
const char *ICELIB_pairStateName(int32_t state);
const char *ICELIB_candidateTypeShort(int32_t type);
uint64_t ICELIB_pairPriority(uint32_t controllingPrio, uint32_t controlledPrio);
// The local and remote passwords are looked up by the destination of a check: the stream index
// whose local candidates (or discovered ones) hold that address, -1 when none.
int32_t ICELIB_findStreamByLocalAddr(const IcelibInstance *pInstance, const NetAddr *pAddr);
// The check list's pair with that transaction id, or NULL.
IcelibPair *ICELIB_findPairByTransId(IcelibInstance *pInstance, IcelibTransactionId transId,
                                     uint32_t *pStreamIdx);

#endif
