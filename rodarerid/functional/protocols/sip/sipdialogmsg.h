// Building the SIP messages of a dialog: header lines, the request template, requests inside
// the dialog, ACK, CANCEL, responses. Internal to the dialog machine (and its tests).
#ifndef SIP_SIPDIALOGMSG_H
#define SIP_SIPDIALOGMSG_H

#include <cstddef>

#include "sipdialog.h"

// Adds one header given as text ("Name: value"); false when it does not decode or fit.
bool sipdialog_add_line(SipMsg *pMsg, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
// The request line from text ("INVITE sip:bob@example.com SIP/2.0").
bool sipdialog_set_request_line(SipMsg *pMsg, const char *pMethod, const char *pUri);
// Allow, Supported and the shared Allow-Events.
bool sipdialog_add_cap_headers(SipMsg *pMsg);
// A Via of our address with a new branch (kept in pBranch when given). False when the
// address type gives no usable address: nothing else may stand in for ours.
bool sipdialog_add_via(const SipDialogPriv *p, SipMsg *pMsg, char *pBranch, size_t size);
bool SIPDIALOG_getSelfAddr(const SipDialogPriv *p, char *pBuf, size_t size);
bool sipdialog_add_contact(const SipDialogPriv *p, SipMsg *pMsg);
bool sipdialog_set_body(SipMsg *pMsg, const SIP_BODY *pBody);
// Text of a URL or a name-addr header's URL.
bool sipdialog_url_text(const SipMsg *pMsg, const SipUrl *pUrl, char *pBuf, size_t size);
bool sipdialog_header_url_text(const SipMsg *pMsg, int id, int n, char *pBuf, size_t size);
// A new request inside the dialog from the template: method, CSeq, routing (loose or strict),
// Max-Forwards, Via, capability headers.
bool sipdialog_build_request(SipDialogPriv *p, SipMsg *pMsg, int methodId, int32_t cseq);
// The CANCEL of the dialog's INVITE.
bool sipdialog_build_cancel(const SipDialogPriv *p, SipMsg *pMsg);
// The ACK of a 2xx to the dialog's INVITE (routes from the response's Record-Route).
bool sipdialog_build_ack(SipDialogPriv *p, const SipMsg *pResponse, SipMsg *pAck);
// A response to a request: tags, capability headers.
bool sipdialog_build_response(const SipDialogPriv *p, const SipMsg *pRequest, int status,
                              const char *pReason, SipMsg *pOut);
// Session-timer headers (none when the server type switches them off).
bool sipdialog_add_session_timer(const SipDialogPriv *p, SipMsg *pMsg, bool bInitial,
                                 bool bResponse);
// Reads the refresh of the session timer from a message (Min-SE, Session-Expires).
int32_t SIPDIALOG_refreshSessionTimer(SipDialogPriv *p, const SipMsg *pMsg, bool bUac);
// The display text of the far end: Remote-Party-ID of the wanted party, P-Asserted-Identity,
// then the name-addr header's display name, user or host.
void sipdialog_display_text(const SipMsg *pMsg, const char *pParty, int fallbackId, char *pBuf,
                            size_t size);
// The reason a CANCEL gives for ending a call (its Reason header of protocol SIP).
void sipdialog_cancel_reason(const SipMsg *pCancel, SipRejectReason *pOut);

#endif
