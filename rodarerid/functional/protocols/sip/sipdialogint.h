// Shared steps of the dialog machine's source files.
#ifndef SIP_SIPDIALOGINT_H
#define SIP_SIPDIALOGINT_H

#include <cstring>
#include <functional>

#include "sipdialog.h"
#include "sipfsmpayload.h"

// Seconds a peer is asked to wait when a request cannot be taken now.
#define SIPDIALOG_RETRY_AFTER 5
// The INVITE guard: how long an outgoing INVITE may wait for its final answer.
#define SIPDIALOG_GUARD_SECONDS 600

// T is the caller's choice and has to be the struct that the message id in hand carries; the
// template itself ties the two together in no way.
template <typename T> T *dlg_payload(FsmContext *ctx)
{
  return sip_payloadOf<T>(ctx);
}

// Gets a buffer of exactly sizeof(T) and hands it back twice: as the typed pointer to fill in, and
// through ppBuf as the MsgBuf to send. Fields the caller leaves alone go out as 0.
template <typename T> T *dlg_new(FsmContext *ctx, MsgBuf **ppBuf)
{
  *ppBuf = fsm_getBuf(ctx, sizeof(T));
  auto *p = static_cast<T *>(MsgBuf_getData(*ppBuf));
  // No constructor of T runs on this memory, so all-zero bytes have to be a valid start state for
  // T. The cast to void * keeps the compiler quiet when T has members that are not plain data.
  memset(static_cast<void *>(p), 0, sizeof(T));
  return p;
}

// A received request: the message in hand (kept from the runtime when stored) or one taken
// from the saved list (owned).
struct DlgReq {
  MsgBuf *pBuf;
  SipTransMsg *t;
  bool bOwned;
  bool bKept;
};

bool dlg_trace(const FsmContext *ctx);
void dlg_toStack(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, MsgBuf *pBuf);
void dlg_toUa(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, MsgBuf *pBuf);
void dlg_headerOnly(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId);
void dlg_reason(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, int32_t cause, uint32_t status,
                const char *pText);
void dlg_code(FsmContext *ctx, SipDialogPriv *p, uint32_t msgId, int32_t code);
void dlg_byeInd(FsmContext *ctx, SipDialogPriv *p, int32_t cause, uint32_t status,
                const char *pText);
void sendInviteRejToStack(FsmContext *ctx, SipDialogPriv *p, const SipRejectReason &r,
                          const char *pErrorInfo, int32_t ext421, bool bDialogEvent);
void dlg_inviteRejCause(FsmContext *ctx, SipDialogPriv *p, int32_t cause, uint32_t status,
                        const char *pText);
void dlg_self(FsmContext *ctx, uint32_t msgId);
void dlg_go(FsmContext *ctx, SipDialogPriv *p, StateJob state);
int32_t dlg_cookie(FsmContext *ctx, int32_t userValue);
int32_t dlg_userValue(int32_t cookie);

// The length is in ticks, the 1/100 s unit of the sipdialog_*_ticks values:
// SIPDIALOG_RETRANS_FIRST_TICKS, 50, is half a second and SIPDIALOG_RETRANS_GIVEUP_TICKS, 3200, is
// 32 s.
void dlg_startTimer(FsmContext *ctx, SipDialogPriv *p, SipDialogTimer *t, uint32_t ticks,
                    uint32_t msgId);
void dlg_stopTimer(FsmContext *ctx, SipDialogTimer *t);
bool dlg_timerCurrent(FsmContext *ctx, SipDialogTimer *t);
// Takes whole seconds, unlike dlg_startTimer. A value in ticks passed here would run a hundred
// times too long.
void SIPDIALOG_startSessionTimer(FsmContext *ctx, SipDialogPriv *p, int32_t seconds);
void SIPDIALOG_stopSessionTimer(FsmContext *ctx, SipDialogPriv *p);
// A 2xx to an INVITE is repeated by the dialog and not by the transaction below it (RFC 3261),
// until the ACK comes or the time for it is over. That is why these timers live here.
void dlg_start2xxTimers(FsmContext *ctx, SipDialogPriv *p);
void dlg_stop2xxTimers(FsmContext *ctx, SipDialogPriv *p);

SipUaTransReq *dlg_newRequest(FsmContext *ctx, SipDialogPriv *p, MsgBuf **ppBuf);
void dlg_sendRequest(FsmContext *ctx, SipDialogPriv *p, MsgBuf *pBuf, int32_t userValue);
bool dlg_sendInDialog(FsmContext *ctx, SipDialogPriv *p, int methodId, int32_t userValue,
                      const SIP_BODY *pBody, bool bContact,
                      const std::function<bool(SipMsg *)> &extra);
SipTransMsg *dlg_newTransMsg(FsmContext *ctx, SipDialogPriv *p, MsgBuf **ppBuf, int32_t transId,
                             int32_t userValue);
void dlg_sendResponse(FsmContext *ctx, SipDialogPriv *p, MsgBuf *pBuf, int status);
bool SIPDIALOG_makeResponse(FsmContext *ctx, SipDialogPriv *p, const SipMsg *req, int32_t transId,
                            int status, const char *pReason, int32_t userValue, int32_t retryAfter,
                            const std::function<bool(SipMsg *)> &extra);
bool dlg_answerStored(FsmContext *ctx, SipDialogPriv *p, int32_t transId, int status,
                      const char *pReason, int32_t userValue,
                      const std::function<bool(SipMsg *)> &extra);
void dlg_busy(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t);
bool dlg_store(FsmContext *ctx, SipDialogPriv *p, DlgReq &r);
void dlg_keep(FsmContext *ctx, DlgReq &r);
void dlg_releaseReq(DlgReq &r);

bool dlg_setParty(SipDialogPriv *p, const SipMsg *pSrc, int srcId, int dstId, const char *pTag);
bool dlg_setTarget(SipDialogPriv *p, const SipMsg *pSrc);
// Under RFC 3261 the calling side takes the Record-Route list of the response in reverse order and
// the called side takes that of the request as received. The flag therefore has to fit the side
// this dialog is on.
bool dlg_setRoutes(SipDialogPriv *p, const SipMsg *pSrc, bool bReversed);
void dlg_readCaps(SipDialogPriv *p, const SipMsg *m);
void dlg_capPair(const SipDialogPriv *p, uint8_t *pbReferAllowed, uint8_t *pbReplaces);
void dlg_classify(SipDialogPriv *p, const SipMsg *m, bool bServerFirst);
bool dlg_contactIsFocus(const SipMsg *m);
SipUaClassWords dlg_classWords(const SipDialogPriv *p, bool bWithFocus);
void SIPDIALOG_sendAllowedEventsIndication(FsmContext *ctx, SipDialogPriv *p, const SipMsg *m);
void dlg_end(FsmContext *ctx, SipDialogPriv *p);
void dlg_byeRequested(FsmContext *ctx, SipDialogPriv *p);
bool dlg_sendBye(FsmContext *ctx, SipDialogPriv *p);
bool dlg_sendCancel(FsmContext *ctx, SipDialogPriv *p);
// The ACK of the 2xx that sets up the dialog needs the To tag, the Record-Route list and the
// Contact of that very response, as sipdialog_build_ack uses them, so the response must still be
// in hand.
bool dlg_sendAck2xx(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp, const SIP_BODY *pBody);
// Needs no response as argument: by the time of a re-INVITE the dialog already has its tags and
// its route set.
bool dlg_sendAckReinvite(FsmContext *ctx, SipDialogPriv *p, const SIP_BODY *pBody);
void dlg_ackAndBye(FsmContext *ctx, SipDialogPriv *p, const SipMsg *rsp);
const SipTransMsg *dlg_trans(FsmContext *ctx);

// sipdialogcall.cpp
void dlg_outgoingResponse(FsmContext *ctx, SipDialogPriv *p, const SipTransMsg *t);
void SIPDIALOG_handleOutgoingTransRej(FsmContext *ctx, SipDialogPriv *p, const SipTransRej *r);
// The in-dialog request rules of the current state.
void dlg_dispatchRequest(FsmContext *ctx, SipDialogPriv *p, DlgReq &r, bool bSaved);

#endif
