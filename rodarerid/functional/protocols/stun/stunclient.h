// STUN client: Binding transactions (ICE connectivity checks) with retransmission, the
// success responses to a peer's checks and the parsing of incoming checks. No thread or
// timer of its own: the owner ticks it and feeds it the decoded responses.
#ifndef STUNCLIENT_H
#define STUNCLIENT_H

#include <cstdint>

#include "stunlib.h"

#define STUNCLIENT_MAX_THREAD_CTXS 4
#define STUNCLIENT_MAX_RETRANSMITS 9
#define STUNCLIENT_ADDR_TEXT_SIZE 22 // "255.255.255.255:65535" and the NUL
#define STUNCLIENT_IP_TEXT_SIZE 16   // "255.255.255.255" and the NUL
#define STUNCLIENT_CREDENTIAL_SIZE 300
#define STUNCLIENT_SOFTWARE_MAX 99
#define STUNCLIENT_PASSWORD_RING 50
#define STUNCLIENT_REQ_BUF_SIZE 512

// Log levels handed to the log function.
enum {
  StunInfoCategory_Info = 0,  // results
  StunInfoCategory_Error = 1, // errors
  StunInfoCategory_Trace = 2, // trace
};

typedef void (*StunInfoFunc)(int category, const char *pText);

// Sends bytes to the destination ("a.b.c.d:port"); returns the bytes sent or -1.
typedef int (*StunSendFunc)(int connectionId, const uint8_t *pBuf, int len, const char *pDest,
                            void *pUserData);

enum StunResult {
  StunResult_BindOk = 0,
  StunResult_BindFail = 1,         // error response
  StunResult_BindFailNoAnswer = 2, // retransmissions ran out
  StunResult_CancelComplete = 4,   // cancelled, schedule ran out without an answer
  StunResult_MissingXorMapped = 6, // success response without XOR-MAPPED-ADDRESS
};

// Filled in before the result callback runs.
typedef struct StunCallBackData {
  StunMsgId msgId;
  int stunResult; // StunResult
  char rflxAddr[STUNCLIENT_IP_TEXT_SIZE];
  int rflxPort;
  char srcAddrStr[STUNCLIENT_ADDR_TEXT_SIZE];     // source of the response
  char dstBaseAddrStr[STUNCLIENT_ADDR_TEXT_SIZE]; // source of the request
  int errorCode; // of an error response (class * 100 + number), 0 otherwise
} StunCallBackData;

typedef void (*StunCbFunc)(void *pUserData, StunCallBackData *pData);

// What an incoming connectivity check tells the ICE process.
typedef struct StunBindReqStruct {
  StunMsgId transactionId;
  bool fromRelay;
  char ufrag[STUN_MAX_STRING]; // USERNAME, terminated
  uint32_t priority;
  bool useCandidate;
  bool iceControlling;
  bool iceControlled;
  uint64_t tieBreaker;
} StunBindReqStruct;

bool StunClientInit(int threadCtx, int maxInstances, int tickPeriodMs, StunInfoFunc logFunc,
                    bool threadSafe, const char *pSoftware);

// Frees the context's instances (the runtime's tear-down); the context can be set up again.
void StunClientDestroy(int threadCtx);

// Starts a Binding transaction; returns the instance or -1. Texts are copied; one that does
// not fit its field (addresses 21 characters, credentials 299) is refused. pRetransTable
// (ms, ended by 0, at most 9 values) may be NULL for 100, 200, 400, 800 and 1600 x 5.
int StunClientStartBindTransaction(int threadCtx, void *pUserData, const char *pDestAddr,
                                   const char *pSrcAddr, bool viaRelay, const char *pUsername,
                                   const char *pPassword, uint32_t priority, bool useCandidate,
                                   bool iceControlling, uint64_t tieBreaker,
                                   const StunMsgId *pTransId, int connectionId,
                                   StunSendFunc sendFunc, StunCbFunc resultCb,
                                   StunCallBackData *pResult, const int *pRetransTable,
                                   int turnInst);

// Advances every running timer by the tick period.
void StunClientHandleTick(int threadCtx);

// Hands a decoded message to the instance with its transaction id; returns it or -1.
int StunClientHandleIncResp(int threadCtx, const StunMessage *pMsg, const char *pSrcAddr);
// The same for a response decoded from pRaw: one whose MESSAGE-INTEGRITY does not hold with
// the transaction's password is ignored (-1), and the check goes on waiting.
int StunClientHandleIncRespChecked(int threadCtx, const StunMessage *pMsg, const char *pSrcAddr,
                                   const uint8_t *pRaw, uint32_t rawLen);

// Cancels the transaction with that id; returns the instance or -1.
int StunClientCancelBindingTransaction(int threadCtx, const StunMsgId *pTransId);

// Answers a connectivity check with a Binding success response carrying the mapped
// address; true when it was sent.
bool StunClientSendConnectivityBindingResp(int threadCtx, int connectionId,
                                           const StunMsgId *pTransId, const char *pUsername,
                                           const char *pPassword, const char *pMappedAddr,
                                           int mappedPort, const char *pDestAddr, void *pUserData,
                                           StunSendFunc sendFunc, bool viaRelay, int turnInst);

// Answers a connectivity check with a Binding error response (401, 487, ...); with a
// password it carries MESSAGE-INTEGRITY (none for 401, where the credentials failed).
bool StunClientSendConnectivityBindingErrorResp(int threadCtx, int connectionId,
                                                const StunMsgId *pTransId, const char *pPassword,
                                                int errorCode, const char *pDestAddr,
                                                void *pUserData, StunSendFunc sendFunc,
                                                bool viaRelay, int turnInst);

// Fills the ICE fields of an incoming check; false without USERNAME or PRIORITY.
bool StunClientParseBindingRequest(int threadCtx, StunBindReqStruct *pReq, const StunMessage *pMsg,
                                   bool fromRelay);

// Keeps (key, password) in the context's ring of 50.
bool StunClientSetIcePassword(int threadCtx, uint32_t key, const char *pPassword);

#endif
