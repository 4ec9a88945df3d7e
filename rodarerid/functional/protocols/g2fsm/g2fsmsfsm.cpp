// The bridge process: its states, configuration and registration, calls, subscriptions,
// presence, messages and the provisioning subscription. Everything runs on the protocol thread,
// one message at a time; callbacks into the call agent run synchronously inside the handlers.
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <string>

#include "g2fsmpriv.h"

#include "adapters.h"
#include "dnsresolver.h"
#include "g2fsm_fsmtab.h"
#include "connhandler.h"
#include "icefsm.h"
#include "sipevnotify.h"
#include "sipoosessioninfo.h"
#include "sipreg.h"
#include "siptrnsp.h"
#include "siptrnspmsgs.h"
#include "sipua.h"
#include "yvos_log.h"

namespace
{

// Sent by the info request handler to ask the far end for a fresh picture. The receiving side, in
// doSIPInfoInd, does not compare the whole text: it looks for the type kFurType and the words
// picture_fast_update, so a far end with other spacing or attributes is still understood.
constexpr const char kFurBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><media_control><vc_primitive><to_encoder>"
    "<picture_fast_update></picture_fast_update></to_encoder></vc_primitive></media_control>\r\n";
// sizeof counts the terminating NUL, hence the minus 1; the info request passes the same
// expression as its body length. An edit of the text stops the build until the number here is
// brought in line.
static_assert(sizeof kFurBody - 1 == 168, "the fast-update request is 168 characters");
constexpr const char kFurType[] = "application/media_control+xml";

// Shared by all instances and read when a guard timer is started, so a change applies to the next
// guard and leaves a running one alone.
uint32_t s_notifyGuardTicks = G2FSM_NOTIFY_GUARD_TICKS;

#define G2LOG(...) yv_log_print(nullptr, 7, __VA_ARGS__)

// The payload as T; NULL (with a log line) when the message is shorter.
template <typename T> const T *in(FsmContext *ctx)
{
  // A longer message is accepted and its tail ignored; a message without payload counts as too
  // short. The result points into the received message and is not a copy, so whatever a handler
  // needs later it copies into the instance or the session.
  if (!ctx->pMsg || ctx->pMsg->size < sizeof(T)) {
    yv_log_warning(nullptr, "g2fsm: %s shorter than its record, dropped",
                   fsm_getMsgName(ctx->msgId));
    return nullptr;
  }
  return static_cast<const T *>(MsgBuf_getData(ctx->pMsg));
}

// A zeroed record of T; the message goes out with send().
template <typename T> T *out(FsmContext *ctx, MsgBuf **ppBuf)
{
  *ppBuf = fsm_getBuf(ctx, sizeof(T));
  // Zeroing makes unset numbers 0 and unset texts empty, and the handlers rely on it: the presence
  // subscription, for instance, leaves addr.route alone. A record that ends up not being sent has
  // to be given back by the caller, as the failure branches below do.
  auto *p = static_cast<T *>(MsgBuf_getData(*ppBuf));
  // The cast to void * lets memset clear record types that are not plain C structures without a
  // compiler warning.
  memset(static_cast<void *>(p), 0, sizeof(T));
  return p;
}

// The destination comes from the instance, where g2fsm_init puts it. A null buffer sends a message
// that consists of its id alone, as the take-down steps do.
void toStack(FsmContext *ctx, G2FSM_INSTANCE *p, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, p->stackAddr.specId, p->stackAddr.ind, pBuf);
}

void toDns(FsmContext *ctx, G2FSM_INSTANCE *p, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, p->dnsAddr.specId, p->dnsAddr.ind, pBuf);
}

// The message comes back as one of its own with this species as its source. doSIPByeInd reads that
// source to tell a disconnect made here from a BYE of the far end.
void toSelf(FsmContext *ctx, uint32_t msgId, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, FSMSPEC_G2FSM, 0, pBuf);
}

void copyText(char *pDst, size_t size, const char *pSrc)
{
  // A null source gives an empty text, and a text longer than size - 1 characters is cut without
  // notice. Where a cut value would name something else, such as the address of record in the
  // register request, the caller compares the length first.
  g_strlcpy(pDst, pSrc ? pSrc : "", size);
}

template <size_t N> void copyText(char (&dst)[N], const char *pSrc)
{
  copyText(dst, N, pSrc);
}

// A text field of a received record, which may fill its field without terminator.
template <size_t N> std::string field(const char (&src)[N])
{
  return std::string(src, strnlen(src, N));
}

// A URI with its scheme: the stack decodes full URIs.
std::string withScheme(const char *pUri)
{
  if (!pUri || !*pUri)
    return "";
  // The comparison ignores case, so "SIPS:100@pbx" passes unchanged while "100@pbx" becomes
  // "sip:100@pbx". An empty address stays empty instead of turning into a bare "sip:".
  if (g_ascii_strncasecmp(pUri, "sip:", 4) == 0 || g_ascii_strncasecmp(pUri, "sips:", 5) == 0 ||
      g_ascii_strncasecmp(pUri, "tel:", 4) == 0)
    return pUri;
  return std::string("sip:") + pUri;
}

// The body's text, up to its first NUL.
std::string bodyText(const SIP_BODY &b)
{
  const char *p = SipBody_text(&b);
  // b.length bounds the scan, because a body need not end in a NUL. A body of 10 bytes with a NUL
  // at offset 4 yields 4 characters, so the lengths reported to the call agent are those of this
  // text and may be below b.length.
  return std::string(p, strnlen(p, b.length));
}

// This overload lets a handler write field(r->sdp) whether the record holds a character array or a
// body record.
std::string field(const SIP_BODY &b)
{
  return bodyText(b);
}

// An SDP text into a message's body record; false (with a log line) when it cannot be held
// whole, so that ICE never works from a cut SDP.
bool copyText(SIP_BODY &dst, const char *pSrc, const char *pWhat)
{
  const char *p = pSrc ? pSrc : "";
  // The scan stops at ICEFSM_SDP_SIZE: a result equal to that limit means no terminator was found
  // within it, so the text is too long. The length in the log line is therefore capped at the
  // limit.
  size_t n = strnlen(p, ICEFSM_SDP_SIZE);
  if (n < ICEFSM_SDP_SIZE && SipBody_setText(&dst, p, uint32_t(n)))
    return true;
  yv_log_warning(nullptr, "g2fsm: %s of %zu characters not held - ICE not told", pWhat, n);
  return false;
}

// A body from an SDP or document text; false (with a log line) when it does not fit.
bool setBody(SIP_BODY *pBody, const char *pText, const char *pType, const char *pWhat)
{
  // The body is made empty before the text is looked at, so a null or empty text returns true with
  // a valid empty body. No text is a legitimate case here; false is kept for a text that was given
  // and could not be held.
  SIPUTILS_initBody(pBody);
  if (!pText || !*pText)
    return true;
  size_t len = strnlen(pText, G2FSM_SDP_SIZE);
  if (len >= SIP_BODY_MAX || !SIPUTILS_setBody(pBody, pText, uint32_t(len), pType, "")) {
    yv_log_warning(nullptr, "g2fsm: %s of %zu characters does not fit a body - not sent", pWhat,
                   len);
    // Clears whatever the refused attempt left behind, so the record holds an empty body and not a
    // partial one.
    SIPUTILS_initBody(pBody);
    return false;
  }
  return true;
}

// ---- callbacks

// A report goes up only while an instance is saved: after the idle confirmation the call
// agent has cleared it and a late report has nobody to reach.
bool canReport(G2FSM_INSTANCE *p, const void *pSlot, const char *pName)
{
  if (!p->pInstance) {
    G2LOG("g2fsm: %s after the call agent left, dropped", pName);
    return false;
  }
  if (!pSlot) {
    G2LOG("g2fsm: %s has no callback, dropped", pName);
    return false;
  }
  return true;
}

// The slot name serves as the member to call and, as a string, for the log. ##__VA_ARGS__ drops
// the comma for slots without further arguments, such as config_cnf, and do/while makes the macro
// one statement after an unbraced if. Arguments are not evaluated when the report is dropped. The
// call is synchronous, so texts passed from local strings are valid only until the callback
// returns. The refer handlers test their slot beforehand, which keeps an unfilled one out of the
// log.
#define REPORT(p, slot, ...)                                                                       \
  do {                                                                                             \
    if (canReport((p), reinterpret_cast<const void *>((p)->cb.slot), #slot))                       \
      (p)->cb.slot((p)->pInstance, ##__VA_ARGS__);                                                 \
  } while (0)

// ---- session records

G2FSM_SESSION *findCall(G2FSM_INSTANCE *p, const SipApiHeader &h)
{
  // The stack id goes first because an incoming call has no user id of its own until it is
  // alerted. The second look-up serves an outgoing call, whose stack id is stored only with
  // SIP_Invite_Cnf. User id 0 is excluded since it is the placeholder of a call not named yet.
  G2FSM_SESSION *s = h.stackID >= 0 ? session_map_find_stack(p->pSessionMap, h.stackID) : nullptr;
  if (!s && h.userID > 0)
    s = session_map_find_user(p->pSessionMap, h.userID);
  return s;
}

// Built anew for every message from the session's current values, so a stack id or cookie stored
// by the invite confirmation or an update indication goes into the next request without further
// work.
SipApiHeader refOf(const G2FSM_SESSION *s)
{
  return SipApiHeader{s->userId, s->stackId, s->cookie};
}

void g2fsm_free_ice_session_if_it_exists(FsmContext *ctx, G2FSM_INSTANCE *p, int32_t userId,
                                         int32_t stackId);

void releaseCall(FsmContext *ctx, G2FSM_INSTANCE *p, G2FSM_SESSION *s)
{
  // The ids are copied first because session_map_free resets the entry to -1, after which the ICE
  // look-up would have nothing to search with. On return s is an empty slot and its pData is gone,
  // so callers build their messages and reports before this call.
  int32_t userId = s->userId, stackId = s->stackId;
  session_map_free(p->pSessionMap, userId, stackId);
  g2fsm_free_ice_session_if_it_exists(ctx, p, userId, stackId);
}

bool floorQueryDropped(const SipUaClassWords &c, bool bAnswer)
{
  // Only kind 1 is affected. Version 768 counts only when bAnswer is set: an incoming call from
  // such a peer keeps its floor query, while an outgoing call answered by it loses the query.
  if (c.kind != 1)
    return false;
  return c.version == 66 || c.version == 69 || c.version == 72 || (bAnswer && c.version == 768);
}

// ---- ICE

void sendIce(FsmContext *ctx, const G2FSM_ICE_SESSION *e, uint32_t msgId, MsgBuf *pBuf)
{
  // The target comes from the entry, which g2fsm_alloc_ice_session ties to one ICE instance, so
  // all messages of a call reach the same instance for as long as the entry is held.
  fsm_sendMsg(ctx, msgId, e->iceSpec, e->iceInd, pBuf);
}

void g2fsm_send_ice_allocate(FsmContext *ctx, const G2FSM_ICE_SESSION *e)
{
  // Both call directions send this ahead of the first SDP for the instance.
  sendIce(ctx, e, ICE_Allocate_Req, nullptr);
}

void g2fsm_send_set_local_sdp(FsmContext *ctx, const G2FSM_ICE_SESSION *e, int32_t userId,
                              const char *pSdp, bool bControlling)
{
  MsgBuf *pBuf;
  auto *m = out<ICE_SET_LOCAL_SDP>(ctx, &pBuf);
  m->userId = uint32_t(userId);
  if (!copyText(m->sdp, pSdp, "local SDP")) {
    // The buffer has not been handed to fsm_sendMsg yet, so it still belongs to this function and
    // is freed here.
    sys_freeBuf(pBuf);
    return;
  }
  // The caller of a call passes true and the answering side false: in ICE the side that made the
  // offer takes the controlling role.
  m->controlling = bControlling ? 1 : 0;
  sendIce(ctx, e, ICE_Set_Local_Sdp, pBuf);
}

void g2fsm_send_set_remote_sdp(FsmContext *ctx, const G2FSM_ICE_SESSION *e, const std::string &sdp)
{
  MsgBuf *pBuf;
  // Every received body fits, so the ICE data never comes from a cut SDP.
  static_assert(ICEFSM_SDP_SIZE >= SIP_BODY_MAX, "the ICE record holds any received SDP");
  // Checked before a buffer is taken, so this exit has nothing to give back.
  if (sdp.size() >= ICEFSM_SDP_SIZE) {
    yv_log_warning(nullptr, "g2fsm: remote SDP of %zu characters does not fit - ICE not told",
                   sdp.size());
    return;
  }
  auto *m = out<ICE_SET_REMOTE_SDP>(ctx, &pBuf);
  if (!copyText(m->sdp, sdp.c_str(), "remote SDP")) {
    sys_freeBuf(pBuf);
    return;
  }
  sendIce(ctx, e, ICE_Set_Remote_Sdp, pBuf);
}

// Only opens the slot again and sends nothing. Setting both ids to -1 keeps a stale number from
// being read out of a free entry; the ICE address is written afresh by the next allocation.
void g2fsm_free_ice_fsm(G2FSM_ICE_SESSION *e)
{
  e->inUse = 0;
  e->userId = e->stackId = -1;
}

void g2fsm_free_ice_session_if_it_exists(FsmContext *ctx, G2FSM_INSTANCE *p, int32_t userId,
                                         int32_t stackId)
{
  // User id 0 and stack id -1 are placeholders, not ids. Entries start with -1 in both fields, so
  // a search for -1 would hit the ICE session of some other call; hence the two range tests.
  // Finding nothing is normal, for example when the bye request has already freed the session.
  G2FSM_ICE_SESSION *e = userId > 0 ? g2fsm_find_ice_session_by_user(p, userId) : nullptr;
  if (!e && stackId >= 0)
    e = g2fsm_find_ice_session_by_stack(p, stackId);
  if (!e)
    return;
  // Stop goes ahead of Free, both while the entry still belongs to this call. Once the function
  // returns, the next call may take the slot.
  sendIce(ctx, e, ICE_Stop, nullptr);
  sendIce(ctx, e, ICE_Free, nullptr);
  g2fsm_free_ice_fsm(e);
}

void g2fsm_send_invite_cnf_ack(FsmContext *ctx, G2FSM_INSTANCE *p, const G2FSM_SESSION *s)
{
  MsgBuf *pBuf;
  auto *a = out<SipBodyMsg>(ctx, &pBuf);
  a->hdr = refOf(s);
  // The acknowledgement has an empty body; the SDP answer has come in with the confirmation that
  // is being acknowledged.
  SIPUTILS_initBody(&a->body);
  toStack(ctx, p, SIP_Invite_Cnf_Ack, pBuf);
}

// ---- configuration helpers

// The hardware address of the adapter that holds the local address; false when none does.
bool g2fsm_get_adapter_mac(const std::string &local, uint8_t mac[6])
{
  // mac is left untouched when no adapter matches or the adapter has no hardware address. The
  // configuration request passes a field of a zeroed record, so it then stays all zero and bHasMac
  // says so.
  auto info = netinfo::interface_for_address(local);
  if (!info || !info->mac)
    return false;
  memcpy(mac, info->mac->data(), 6);
  return true;
}

void g2fsm_send_conn_config(FsmContext *ctx, G2FSM_INSTANCE *p, const char *pTurnServer)
{
  MsgBuf *pBuf;
  auto *c = out<CONN_CONFIG_REQ>(ctx, &pBuf);
  copyText(c->localIp, p->localAddress);
  // Without a server the three TURN fields keep the empty texts of the zeroed record. User name
  // and password are read from the instance, so they have to be stored there before this is
  // called.
  if (pTurnServer && *pTurnServer) {
    copyText(c->turnServer, pTurnServer);
    copyText(c->turnUser, p->turnUser);
    copyText(c->turnPassword, p->turnPassword);
  }
  // The connection handler runs on the other process.
  sys_postMsg(ctx->pRuntime, CONN_Config_Req, FSMSPEC_connhandler, 0, FSMSPEC_G2FSM, 0, pBuf);
}

std::string g2fsm_host_part(const std::string &server)
{
  // Without a colon find returns npos and substr gives the whole text: "turnhost" stays as it is,
  // "turnhost:5000" becomes "turnhost".
  return server.substr(0, server.find(':'));
}

std::string g2fsm_port_part(const std::string &server)
{
  size_t colon = server.find(':');
  return colon == std::string::npos ? "" : server.substr(colon + 1);
}

// Chooses how the connection handler learns of the TURN server. No server gives a configuration
// without TURN; a numeric address is passed on at once; a name goes to the resolver first, and the
// configuration follows when its answer arrives. It runs once the resolver has confirmed its own
// configuration, so the resolver can be asked here.
void g2fsm_config_turn(FsmContext *ctx, G2FSM_INSTANCE *p)
{
  std::string server = p->turnServer;
  if (server.empty()) {
    g2fsm_send_conn_config(ctx, p, nullptr);
    return;
  }
  std::string host = g2fsm_host_part(server);
  std::string port = g2fsm_port_part(server);
  NetAddr a;
  if (!port.empty() && NetAddr_initFromStringWithPort(&a, server.c_str(), NET_PROTO_UDP)) {
    g2fsm_send_conn_config(ctx, p, server.c_str());
    return;
  }
  // A numeric address without a port gets 3478, the standard TURN port, both for the parse and in
  // the text sent on.
  if (port.empty() && NetAddr_initFromString(&a, host.c_str(), 3478, NET_PROTO_UDP)) {
    std::string withPort = host + ":" + "3478";
    g2fsm_send_conn_config(ctx, p, withPort.c_str());
    return;
  }
  MsgBuf *pBuf;
  auto *r = out<DnsResolverTurnReq>(ctx, &pBuf);
  copyText(r->name, host.c_str());
  toDns(ctx, p, DNSRESOLVER_Turn_HostByName_Reg, pBuf);
}

void resetInstance(FsmContext *ctx, G2FSM_INSTANCE *p)
{
  // Each ICE session in use is ended through its own ids, so its ICE instance receives Stop and
  // Free before the tables are cleared.
  for (int i = 0; i < G2FSM_ICE_SESSIONS; i++)
    if (p->ice_session[i].inUse)
      g2fsm_free_ice_session_if_it_exists(ctx, p, p->ice_session[i].userId,
                                          p->ice_session[i].stackId);
  session_map_clear(p->pSessionMap);
  // Forgets registration, own address and provisioning. The callback table, the call agent's
  // instance, the stack and resolver addresses and the TURN settings stay.
  p->aor[0] = p->provEvent[0] = p->local_from_uri[0] = '\0';
  p->provAttempt = 0;
  p->provRequestId = 0;
  // Marks the provisioning as no longer waiting, which makes doG2FSMNotifyTimeout ignore a guard
  // timer that expires after the reset.
  p->bProvSettled = 1;
  p->provUser[0] = p->provDomain[0] = '\0';
}

// Ends the wait for the first provisioning NOTIFY. It may be called with no timer running, because
// id 0 stands for none. The settled flag is needed besides stopping the timer, as an expiry may
// already be queued.
void stopGuard(FsmContext *ctx, G2FSM_INSTANCE *p)
{
  if (p->notifyTimerId)
    fsm_stopTimer(ctx, p->notifyTimerId);
  p->notifyTimerId = 0;
  p->bProvSettled = 1;
}

bool samePackage(const char *pEvent, const char *pPackage)
{
  // The package name ends at the first semicolon or blank. For "ua-profile;vendor=x" n is 10, the
  // length of "ua-profile", so it matches; "ua-profile-x" gives 12 and does not. An empty package
  // matches nothing, which covers the time before any provisioning subscription.
  size_t n = strcspn(pEvent, "; \t");
  return pPackage[0] && strlen(pPackage) == n && g_ascii_strncasecmp(pEvent, pPackage, n) == 0;
}

// The media type of a Content-Type value, without parameters or blanks.
std::string mediaType(const char *pType, size_t size)
{
  std::string t(pType, strnlen(pType, size));
  // "application/sdp ; x=1" is cut to "application/sdp " and then trimmed to "application/sdp".
  // The letters keep their case, so callers compare without regard to it. A value of blanks alone
  // gives an empty text, since b is then npos.
  t = t.substr(0, t.find(';'));
  size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
  return b == std::string::npos ? "" : t.substr(b, e - b + 1);
}

// Only sends the refusal and leaves the tables alone, so a caller that has already stored the call
// runs releaseCall afterwards. It takes a header rather than a session because a call turned away
// for want of an entry has no session.
void sendInviteDny(FsmContext *ctx, G2FSM_INSTANCE *p, const SipApiHeader &h, uint8_t,
                   int32_t status, const char *pReason)
{
  MsgBuf *pBuf;
  auto *d = out<SipInviteDny>(ctx, &pBuf);
  d->hdr = h;
  SIPUTILS_setRejectReason(&d->reason, 7, uint32_t(status), pReason);
  toStack(ctx, p, SIP_Invite_Dny, pBuf);
}

// A BYE record for the call with its encryption flag and reason.
MsgBuf *byeFor(FsmContext *ctx, const G2FSM_SESSION *s, int32_t cause, uint32_t status,
               const char *pReason)
{
  // The caller owns the returned buffer until it sends it. The same record serves as a SIP_Bye_Req
  // to the stack and as the SIP_Bye_Ind the bridge sends to itself. The session must still hold
  // its pData.
  MsgBuf *pBuf;
  auto *b = out<SipByeMsg>(ctx, &pBuf);
  b->hdr = refOf(s);
  b->bEncrypted = s->pData->bEncryption;
  SIPUTILS_setRejectReason(&b->reason, cause, status, pReason);
  return pBuf;
}

// dialogRef ties the NOTIFY to the REFER it reports on. It comes from the message while the REFER
// is being received and from the session's referEventId when the outcome is reported later.
void sendReferNotify(FsmContext *ctx, G2FSM_INSTANCE *p, const SipApiHeader &h, int32_t dialogRef,
                     int32_t status, const char *pReason)
{
  MsgBuf *pBuf;
  auto *n = out<SipReferNotifyReq>(ctx, &pBuf);
  n->hdr = h;
  n->dialogRef = dialogRef;
  n->status = status;
  copyText(n->reason, pReason);
  toStack(ctx, p, SIP_ReferNotify_Req, pBuf);
}

void sendHeaderMsg(FsmContext *ctx, G2FSM_INSTANCE *p, uint32_t msgId, const SipApiHeader &h)
{
  MsgBuf *pBuf;
  auto *m = out<SipApiHeaderMsg>(ctx, &pBuf);
  m->hdr = h;
  toStack(ctx, p, msgId, pBuf);
}

std::string addrText(const NetAddr &a)
{
  char text[80];
  if (!NetAddr_toString(&a, text, sizeof text, false))
    return "";
  return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tables.

void session_map_init(G2FSM_SESSION *pMap)
{
  // Overwrites the rows without deleting their pData, so it suits fresh memory; a map that has
  // been used goes through session_map_clear.
  for (int i = 0; i < G2FSM_SESSIONS; i++)
    pMap[i] = G2FSM_SESSION{0, -1, -1, 0, nullptr};
}

void session_map_clear(G2FSM_SESSION *pMap)
{
  // Free slots hold a null pData, for which delete does nothing, so no test for use is needed.
  for (int i = 0; i < G2FSM_SESSIONS; i++)
    delete pMap[i].pData;
  session_map_init(pMap);
}

G2FSM_SESSION *session_map_add(G2FSM_SESSION *pMap, int32_t userId, int32_t stackId, int32_t cookie)
{
  // User ids are unique among the sessions in use. Because an incoming call is entered under 0
  // until it is named, this also admits just one unnamed call at a time.
  if (session_map_find_user(pMap, userId)) {
    G2LOG(" userID %d, is already in use", userId);
    return nullptr;
  }
  for (int i = 0; i < G2FSM_SESSIONS; i++) {
    G2FSM_SESSION &s = pMap[i];
    if (s.inUse)
      continue;
    s.inUse = 1;
    s.userId = userId;
    s.stackId = stackId;
    s.cookie = cookie;
    // Made and deleted as an object: its far-end SDP record owns its text.
    s.pData = new G2FSM_SESSION_DATA();
    // The floor query is on by default; doSIPInviteInd turns it off for the releases listed in
    // floorQueryDropped.
    s.pData->bFloorQuery = 1;
    return &s;
  }
  G2LOG("No more room in session_map. Max %d sip sessions at one time", G2FSM_SESSIONS);
  return nullptr;
}

bool session_map_free(G2FSM_SESSION *pMap, int32_t userId, int32_t stackId)
{
  for (int i = 0; i < G2FSM_SESSIONS; i++) {
    G2FSM_SESSION &s = pMap[i];
    // Both ids must agree; a stack id not known yet on either side does not disagree.
    if (!s.inUse || s.userId != userId ||
        (s.stackId != stackId && s.stackId != -1 && stackId != -1))
      continue;
    // An entry (5, -1) is freed by a request for (5, 12), but an entry (5, 7) is not. Deleting
    // pData also releases the far-end SDP it owns, so no pointer into it may be used afterwards.
    delete s.pData;
    s = G2FSM_SESSION{0, -1, -1, 0, nullptr};
    return true;
  }
  G2LOG("Could not find userid %d, so it has not been freed", userId);
  return false;
}

G2FSM_SESSION *session_map_find_user(G2FSM_SESSION *pMap, int32_t userId)
{
  // Looking for 0 is meaningful: it finds the incoming call the call agent has not named yet.
  for (int i = 0; i < G2FSM_SESSIONS; i++)
    if (pMap[i].inUse && pMap[i].userId == userId)
      return &pMap[i];
  return nullptr;
}

G2FSM_SESSION *session_map_find_stack(G2FSM_SESSION *pMap, int32_t stackId)
{
  // A search for -1 would match an outgoing call that the stack has not numbered yet. findCall and
  // doSIPInviteRej therefore test for a negative id before they come here.
  for (int i = 0; i < G2FSM_SESSIONS; i++)
    if (pMap[i].inUse && pMap[i].stackId == stackId)
      return &pMap[i];
  return nullptr;
}

bool session_map_set_stack_id(G2FSM_SESSION *pEntry, int32_t userId, int32_t stackId)
{
  // userId is only a cross-check that the caller holds the entry it believes to hold; on a
  // mismatch nothing is changed.
  if (pEntry->userId != userId)
    return false;
  pEntry->stackId = stackId;
  return true;
}

bool session_map_set_user_id(G2FSM_SESSION *pEntry, int32_t userId, int32_t stackId)
{
  if (pEntry->stackId != stackId)
    return false;
  pEntry->userId = userId;
  return true;
}

G2FSM_ICE_SESSION *g2fsm_alloc_ice_session(G2FSM_INSTANCE *p)
{
  for (int i = 0; i < G2FSM_ICE_SESSIONS; i++) {
    G2FSM_ICE_SESSION &e = p->ice_session[i];
    if (e.inUse)
      continue;
    // The slot number doubles as the ICE instance number, so slot 2 talks to ICE instance 2. Both
    // call ids start at -1, and the caller has to set one of them; otherwise the later look-ups
    // cannot find the entry.
    e = G2FSM_ICE_SESSION{1, -1, -1, G2FSM_ICE_SPECIES, i};
    return &e;
  }
  return nullptr;
}

G2FSM_ICE_SESSION *g2fsm_find_ice_session_by_user(G2FSM_INSTANCE *p, int32_t userId)
{
  for (auto &e : p->ice_session)
    if (e.inUse && e.userId == userId)
      return &e;
  return nullptr;
}

G2FSM_ICE_SESSION *g2fsm_find_ice_session_by_stack(G2FSM_INSTANCE *p, int32_t stackId)
{
  for (auto &e : p->ice_session)
    if (e.inUse && e.stackId == stackId)
      return &e;
  return nullptr;
}

const char *g2fsm_proto_text(const NetAddr *pAddr)
{
  // Everything that is not UDP is reported as "tcp", a TLS connection included; the subscription
  // report carries a separate flag for a secure connection.
  return pAddr->proto == NET_PROTO_UDP ? "udp" : "tcp";
}

void g2fsm_set_notify_guard_ticks(uint32_t ticks)
{
  // 0 restores the default, so a guard cannot be configured to expire without any wait.
  s_notifyGuardTicks = ticks ? ticks : G2FSM_NOTIFY_GUARD_TICKS;
}

// ---------------------------------------------------------------------------------------------
// Construction.

void g2fsm_init(FsmContext *, G2FSM_INSTANCE *p)
{
  // The rows are plain memory from GLib, while their pData objects are made with new;
  // g2fsm_destruct has to undo the two in their own ways.
  p->pSessionMap = g_new0(G2FSM_SESSION, G2FSM_SESSIONS);
  session_map_init(p->pSessionMap);
  for (auto &e : p->ice_session)
    e = G2FSM_ICE_SESSION{0, -1, -1, G2FSM_ICE_SPECIES, -1};
  p->stackAddr = FsmAddr{FSMSPEC_SipStack, 0};
  p->dnsAddr = FsmAddr{FSMSPEC_dnsresolver, 0};
  p->bIceOn = 0;
  // No provisioning subscription is pending at the start, so a guard expiry would be ignored.
  p->bProvSettled = 1;
}

void g2fsm_destruct(FsmContext *, G2FSM_INSTANCE *p)
{
  // The pData objects are deleted first, as g_free releases only the rows. Setting the pointer to
  // null makes a second call harmless.
  if (p->pSessionMap)
    session_map_clear(p->pSessionMap);
  g_free(p->pSessionMap);
  p->pSessionMap = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Idle.

// The stack's transport opens TCP and TLS listeners on configuration, UDP only when asked: a
// stack configured for UDP gets its listeners reopened with UDP among them, and the call agent
// hears of the configuration once they answer.
static void configConfirmed(FsmContext *ctx, G2FSM_INSTANCE *p)
{
  // Any other transport needs no extra listener, so the configuration is confirmed to the call
  // agent straight away.
  if (p->transportCode != SIP_DEFAULT_TRNSP_UDP) {
    REPORT(p, config_cnf);
    return;
  }
  if (p->sipPort <= 0) {
    yv_log_warning(nullptr, "g2fsm: no SIP port for the UDP listener - none opened");
    REPORT(p, config_cnf);
    return;
  }
  MsgBuf *pBuf;
  auto *l = out<SipTrnspListenReq>(ctx, &pBuf);
  // All addresses are cleared first, and the loop below fills only the entries from the IPv4 UDP
  // to the IPv4 TLS listener.
  for (auto &a : l->addrs)
    NetAddr_clear(&a);
  NetAddr any;
  const NetAddr *pIf = &p->listenAddr;
  // Without a usable local address the listeners bind to the IPv4 address 0, which means every
  // IPv4 adapter.
  if (pIf->type == NETADDR_TYPE_UNSET) {
    NetAddr_initAsIPv4(&any, 0, -1, NET_PROTO_NONE);
    pIf = &any;
  }
  // Indexed by the listener constants, so it depends on them running from 0 for UDP to 2 for TLS.
  // A SIP port of 5060 gives 5060 for UDP, 5060 for TCP and 5061 for TLS, the same plus one that
  // the configuration request uses for tlsPort.
  const int32_t ports[3] = {p->sipPort, p->sipPort, p->sipPort + 1};
  for (int k = SIPTRNSP_LISTEN_V4_UDP; k <= SIPTRNSP_LISTEN_V4_TLS; k++) {
    NetAddr_copy(&l->addrs[k], pIf);
    NetAddr_setIpPort(&l->addrs[k], ports[k]);
    // TLS runs over TCP, so its listener is opened with the TCP protocol as well.
    NetAddr_setProto(&l->addrs[k], k == SIPTRNSP_LISTEN_V4_UDP ? NET_PROTO_UDP : NET_PROTO_TCP);
  }
  copyText(l->tlsCipherList, "ALL:@STRENGTH");
  l->replyAddr = FsmAddr{FSMSPEC_G2FSM, 0};
  // Marks the coming answer as expected. doSipTrnspOpenListenResp ignores an answer while this is
  // 0, and it is there that config_cnf or config_rej goes up.
  p->bListenPending = 1;
  G2LOG("opening the UDP listener on port %d", p->sipPort);
  fsm_sendMsg(ctx, SipTrnsp_Open_Listen_Req, FSMSPEC_SipTrnsp, 0, pBuf);
}

void g2fsm_Idle_doSIPConfigCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  configConfirmed(ctx, p);
}

void g2fsm_Idle_doG2FSMInitialize(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  // The whole table is copied by value, so the sender need not keep its own. A record that is too
  // short leaves the previous table in place.
  if (auto *t = in<G2FSM_CALLBACKS>(ctx))
    p->cb = *t;
}

// ---------------------------------------------------------------------------------------------
// Common: configuration, look-ups, registration, take-down.

void g2fsm_Common_doG2FSMSaveIndData(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<G2FSM_SAVE_IND_DATA>(ctx);
  if (!m)
    return;
  std::string uri = field(m->localFromUri);
  if (uri.empty()) {
    yv_log_warning(nullptr, "%s: empty local address, not stored", __func__);
    return;
  }
  // Stored without the "sip:" because withScheme adds it again on use: "sip:100@pbx" is kept as
  // "100@pbx". A "sips:" or "tel:" address keeps its scheme, which withScheme then leaves alone.
  if (g_ascii_strncasecmp(uri.c_str(), "sip:", 4) == 0)
    uri = uri.substr(4);
  copyText(p->local_from_uri, uri.c_str());
}

void g2fsm_Common_doG2FSMSaveCallagentInstance(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<G2FSM_SAVE_CALLAGENT_INSTANCE>(ctx);
  if (!m)
    return;
  // A null instance is stored too, and from then on canReport drops every report. That is how the
  // call agent detaches itself.
  p->pInstance = m->pInstance;
  if (p->pInstance)
    REPORT(p, instance_saved);
}

void g2fsm_Common_doG2FSMConfigReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_CONFIG_REQ>(ctx);
  if (!r)
    return;
  std::string turnServer = field(r->turnServer);
  // Provisional: a configured TURN server turns ICE on, and the resolver's handlers turn it off
  // again if the name cannot be found. The flag is read as each call is set up.
  p->bIceOn = !turnServer.empty();
  G2LOG("configuring sipstack with %s", p->bIceOn ? "ICE ON" : "ICE_OFF");
  std::string local = field(r->localAddress);
  NetAddr localAddr;
  // A local address that cannot be parsed counts as not given; configConfirmed then listens on
  // every IPv4 adapter.
  if (!NetAddr_initFromString(&localAddr, local.c_str(), -1, NET_PROTO_NONE))
    NetAddr_clear(&localAddr);
  std::string transport = field(r->transport);
  int32_t code = g2fsm_transport_code(transport.c_str());
  G2LOG("sending SIP_Config_Req, with oip: %s", local.c_str());
  G2LOG("Sending SIP_Config_Req with default transport set to: '%s'", transport.c_str());

  MsgBuf *pBuf;
  auto *c = out<SIPConfigReq>(ctx, &pBuf);
  c->serverType = 0;
  // The stack names its instance after the adapter's hardware address.
  c->bHasMac = g2fsm_get_adapter_mac(local, c->macAddr) ? 1 : 0;
  c->bTlsMutualAuth = 0;
  c->bTlsVerify = uint8_t(r->bTlsVerify & 0xff);
  copyText(c->tlsCipherList, "ALL:@STRENGTH");
  c->bEncryption = r->bSrtpRequired;
  c->flag1 = 1;
  c->bSystemAuth = uint8_t(r->bSystemAuth & 0xff);
  // A path that would be cut names a different file, so one that does not fit is left out
  // altogether. The string from g_build_filename is owned here and freed below.
  char *pCa = g_build_filename(g_get_user_config_dir(), "zuna.pem", nullptr);
  if (strlen(pCa) < sizeof c->trustedCaFile)
    copyText(c->trustedCaFile, pCa);
  else
    yv_log_warning(nullptr, "%s: the CA file path does not fit, none given", __func__);
  g_free(pCa);
  copyText(c->tlsCommonName, field(r->tlsCommonName).c_str());
  c->numProfiles = 1;
  SIPConfigProfile &pr = c->profile[0];
  pr.bSet = 1;
  pr.addressType = 0;
  pr.registrar.expires = 3600;
  pr.registrar.keepAliveInterval = r->keepAlive;
  // Keep-alive is on for a positive interval, while 0 or a negative value turns it off.
  pr.registrar.bKeepAlive = r->keepAlive > 0;
  pr.registrar.bIce = p->bIceOn;
  pr.registrar.flag = 1;
  std::string user = field(r->user), password = field(r->password);
  // A length equal to the field size is refused too, as the terminator needs the last place.
  // Cutting the text instead would make the registration fail later with no visible cause.
  if (user.size() >= sizeof pr.registrar.loginName ||
      password.size() >= sizeof pr.registrar.password) {
    // The senders refuse these; a record from elsewhere is refused as well.
    yv_log_warning(nullptr, "%s: user name or password too long - configuration refused", __func__);
    // The unsent record is handed back. The state changes before the report because the callback
    // runs inside this handler, and the call agent should find the bridge already idle.
    fsm_returnMsgBuf(ctx, pBuf);
    fsm_setStateJob(ctx, g2fsm_Idle);
    REPORT(p, config_rej);
    return;
  }
  copyText(pr.registrar.loginName, user.c_str());
  copyText(pr.registrar.password, password.c_str());
  pr.sipPort = r->sipPort;
  // 5060 gives 5061 for TLS; without a SIP port the TLS port stays 0 and does not become 1.
  pr.tlsPort = r->sipPort > 0 ? r->sipPort + 1 : 0;
  pr.ifAddrV4 = localAddr;
  NetAddr_clear(&pr.ifAddrV6);
  pr.defaultTransport = code;
  int32_t proxies = r->proxies.count;
  // The count comes from the message, so it is checked against the array before use. Only the
  // first proxy is handed to the stack; with no proxy or an impossible count the field stays
  // empty.
  if (proxies > 0 && proxies <= G2FSM_OBPROXIES)
    copyText(pr.outboundProxy[0], field(r->proxies.proxy[0]).c_str());
  G2LOG("setting Outbound_proxy : '%s'", pr.outboundProxy[0]);
  pr.maxRegistrations = 1;
  c->bOutboundEnabled = 0;
  c->flag2 = 0;
  c->extOptions[0] = 0;
  c->extOptions[1] = 1;
  c->extOptionCount = 2;
  c->connectTimeout = proxies > 0 ? 20 : 10;
  c->bConnectTimeout = 1;
  // Encrypted calls only where the transport can carry keys.
  c->bCryptoSupport = code == SIP_DEFAULT_TRNSP_TLS || code == SIP_DEFAULT_TRNSP_AUTO;
  c->lastFlag = 0;
  // Kept for configConfirmed, which runs when the stack has answered and the request itself is
  // gone.
  p->transportCode = code;
  p->sipPort = r->sipPort;
  p->listenAddr = localAddr;
  // An answer to a listener request of an earlier configuration must not confirm this one.
  p->bListenPending = 0;
  toStack(ctx, p, SIP_Config_Req, pBuf);
  // The resolver's confirmation leads to g2fsm_config_turn, which reads the local address and TURN
  // settings stored below. Storing them after the send is enough, since the confirmation is
  // handled as a later message.
  toDns(ctx, p, DNSRESOLVER_Config_Req, nullptr);

  copyText(p->localAddress, local.c_str());
  copyText(p->turnUser, field(r->turnUser).c_str());
  copyText(p->turnPassword, field(r->turnPassword).c_str());
  // A configuration without TURN takes the old server away as well.
  copyText(p->turnServer, turnServer.c_str());
}

void g2fsm_Common_doG2FSMSendConfigToDns(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  toDns(ctx, p, DNSRESOLVER_Config_Req, nullptr);
}

void g2fsm_Common_doDNSConfigCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  g2fsm_config_turn(ctx, p);
}

void g2fsm_Common_doDNSRESOLVERTurnHostByNameCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *a = in<DnsResolverAnswer>(ctx);
  if (!a)
    return;
  // An answer without addresses is treated like a server that does not exist: ICE goes off and the
  // connection handler is configured without TURN.
  if (a->count <= 0) {
    yv_log_warning(nullptr, "%s: TURN server not found - calls run without ICE", __func__);
    p->bIceOn = 0;
    g2fsm_send_conn_config(ctx, p, nullptr);
    return;
  }
  NetAddr addr = a->addrs[0];
  // A negative port means the answer gave none, so the standard TURN port is filled in. Only the
  // first address of the answer is used.
  if (NetAddr_getIpPort(&addr) < 0)
    NetAddr_setIpPort(&addr, 3478);
  char text[80];
  if (!NetAddr_toString(&addr, text, sizeof text, true)) {
    p->bIceOn = 0;
    g2fsm_send_conn_config(ctx, p, nullptr);
    return;
  }
  g2fsm_send_conn_config(ctx, p, text);
}

void g2fsm_Common_doDNSRESOLVERTurnHostByNameRej(FsmContext *, G2FSM_INSTANCE *p, void *)
{
  yv_log_warning(nullptr, "%s: Could not find TURN SERVICE in DNS - calls run without ICE",
                 "g2fsm_Common_doDNSRESOLVERTurnHostByNameRej");
  p->bIceOn = 0;
}

void g2fsm_Common_doG2FSMSendHostByNameReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_HOSTBYNAME_REQ>(ctx);
  if (!r)
    return;
  std::string host = field(r->host), transport = field(r->transport);
  NetAddr a;
  // A numeric address needs no look-up: it is reported back at once as the single result, and the
  // resolver is not involved.
  if (NetAddr_initFromString(&a, host.c_str(), 5060, NET_PROTO_TCP)) {
    REPORT(p, hostbyname_result, host.c_str(), 1);
    return;
  }
  MsgBuf *pBuf;
  auto *q = out<DnsResolverReq>(ctx, &pBuf);
  copyText(q->name, host.c_str());
  // "auto" and "tls" have their own look-up types; any other text, an empty one included, is
  // looked up as TCP.
  q->type = transport == "auto"  ? DNSRESOLVER_TYPE_AUTO
            : transport == "tls" ? DNSRESOLVER_TYPE_TLS
                                 : DNSRESOLVER_TYPE_TCP;
  toDns(ctx, p, DNSRESOLVER_HostByName_Reg, pBuf);
}

void g2fsm_Common_doDNSRESOLVERHostByNameCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *a = in<DnsResolverAnswer>(ctx);
  if (!a)
    return;
  // Limits the count to the size of the address array, and a negative one to 0. The callback then
  // runs once per address, each time with the total: three addresses give three calls, each with
  // count 3.
  int32_t count = a->count < 0 ? 0 : a->count > DNS_MAX_ADDRS ? DNS_MAX_ADDRS : a->count;
  G2LOG("%s: Found %d XRN's in DNS", "g2fsm_Common_doDNSRESOLVERHostByNameCnf", count);
  for (int32_t i = 0; i < count; i++) {
    char text[80];
    if (NetAddr_toString(&a->addrs[i], text, sizeof text, true))
      REPORT(p, hostbyname_result, text, count);
  }
}

void g2fsm_Common_doDNSRESOLVERHostByNameRej(FsmContext *, G2FSM_INSTANCE *p, void *)
{
  G2LOG("%s: Could not find host in DNS", "g2fsm_Common_doDNSRESOLVERHostByNameRej");
  // A null name with count 0 tells the call agent that the look-up failed.
  REPORT(p, hostbyname_result, nullptr, 0);
}

void g2fsm_Common_doG2FSMRegisterReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_REGISTER_REQ>(ctx);
  if (!r)
    return;
  std::string aor = field(r->aor);
  // The user "100" with the domain "pbx" becomes "100@pbx" and then "sip:100@pbx". An address that
  // already holds an @ keeps its own domain.
  if (aor.find('@') == std::string::npos)
    aor += "@" + field(r->domain);
  aor = withScheme(aor.c_str());
  if (aor.size() >= SIPSTACK_URI_LEN) {
    yv_log_warning(nullptr, "%s: address of record too long - not registered", __func__);
    return;
  }
  G2LOG("%s: %s", "g2fsm_Common_doG2FSMRegisterReq", aor.c_str());
  MsgBuf *pBuf;
  auto *q = out<SipRegisterReq>(ctx, &pBuf);
  copyText(q->aor, aor.c_str());
  toStack(ctx, p, SIP_Register_Req, pBuf);
  // Kept after the request has gone, because the publish reports hand it to the call agent.
  copyText(p->aor, aor.c_str());
}

void g2fsm_Common_doG2FSMTraceLevel(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<G2FSM_TRACE_LEVEL>(ctx);
  if (!m)
    return;
  struct Row {
    const char *pName;
    uint16_t profile;
  };
  // The second column is the mask used at level 1. SipStack, for example, gets 0 at level 1 and
  // 0x1203 from level 2 on. At level 0 or below every row is switched off, and connhandler stays
  // at 3 for any positive level.
  static const Row kRows[] = {
      {"G2FSM", 0x1200},       {"SipEvNotify", 0x1203}, {"SipReg", 0},    {"SipStack", 0},
      {"SipSession", 0},       {"SipDialog", 0},        {"SipUa", 0},     {"SipTrLay", 0},
      {"SipTrans", 0},         {"SockHandler", 0},      {"SipTrnsp", 3},  {"ice_fsm", 0x1200},
      {"dnsresolver", 0x1203}, {"DNS", 0x1203},         {"DNSC", 0x1203}, {"connhandler", 3},
      {"bfcp_fcs", 0x1203},    {"bfcp_fp", 0x1203},
  };
  for (const Row &r : kRows) {
    uint16_t flags = m->level <= 0                         ? 0
                     : m->level == 1                       ? r.profile
                     : strcmp(r.pName, "connhandler") == 0 ? 3
                                                           : 0x1203;
    g2fsm_set_specie_trace(r.pName, flags);
  }
  MsgBuf *pBuf;
  auto *l = out<G2FSM_SIP_LOG_CMD>(ctx, &pBuf);
  l->bEnabled = m->level > 0;
  // The stack receives 2 for any positive level; 0 and negative values pass unchanged, with
  // bEnabled off.
  l->level = m->level >= 1 ? 2 : m->level;
  toStack(ctx, p, SIP_Log_Cmd, pBuf);
}

// First link of the take-down: the resolver goes idle, then the stack gives up registration and
// subscriptions, then the stack resets, and last this instance clears its tables and reports. Each
// step is started by the confirmation of the one before, so the stack can still use the network
// while it signs off.
void g2fsm_Common_doG2FSMSetToIdle(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  toDns(ctx, p, DNS_Force_To_Idle_Req, nullptr);
}

void g2fsm_Common_doDNSForceToIdleCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  toStack(ctx, p, SIP_UnRegister_And_UnSubscribe_Req, nullptr);
}

void g2fsm_Common_doSIPUnRegisterAndUnSubscribeCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  toStack(ctx, p, SIP_Reset_To_Idle_Req, nullptr);
}

void g2fsm_Common_doSIPResetToIdleCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  // The tables are emptied before the report, so that no call or ICE session is left when the call
  // agent hears of it.
  resetInstance(ctx, p);
  REPORT(p, reset_to_idle_cnf);
}

void g2fsm_Common_doSIPConfigRej(FsmContext *, G2FSM_INSTANCE *p, void *)
{
  REPORT(p, config_rej);
}

// ---------------------------------------------------------------------------------------------
// Ready: configuration and registration reports.

void g2fsm_Ready_doSIPConfigCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  configConfirmed(ctx, p);
}

void g2fsm_Common_doSipTrnspOpenListenResp(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<SipTrnspListenResp>(ctx);
  // Only the answer to a request made by configConfirmed is of interest; one from before a newer
  // configuration finds the flag cleared.
  if (!r || !p->bListenPending)
    return;
  p->bListenPending = 0;
  // Only the UDP entry decides. The TCP and TLS results are not looked at, since this request is
  // made just for a configuration that signs in over UDP.
  if (!r->inUse[SIPTRNSP_LISTEN_V4_UDP]) {
    // Signing in over UDP cannot work without it: refused rather than lost later.
    yv_log_warning(nullptr, "g2fsm: the UDP listener on port %d could not be opened", p->sipPort);
    fsm_setStateJob(ctx, g2fsm_Idle);
    REPORT(p, config_rej);
    return;
  }
  REPORT(p, config_cnf);
}

void g2fsm_Ready_doSIPRegStatusInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *s = in<SipRegStatusInd>(ctx);
  if (!s)
    return;
  const char *pName = "g2fsm_Ready_doSIPRegStatusInd";
  // Only two states reach the call agent: 2 as success with the text "ok" and 4 as failure with
  // the stack's cause. The others are intermediate or final states that are at most logged.
  switch (s->status) {
  case 0:
    G2LOG("%s: g2fsm got SIPRegStatusInd with status=SIP_REG_STATUS_INACTIVE", pName);
    break;
  case 1:
    break;
  case 2:
    REPORT(p, reg_status_ind, 1, "ok");
    G2LOG("%s REGISTER ok", pName);
    break;
  case 3:
    G2LOG("%s: g2fsm got SIPRegStatusInd with status=SIP_REG_STATUS_DEREGISTER", pName);
    break;
  case 4: {
    std::string cause = field(s->cause);
    G2LOG("%s Sip registration failed '%s'", pName, cause.c_str());
    REPORT(p, reg_status_ind, 0, cause.c_str());
    break;
  }
  default:
    G2LOG("%s, unknown registration status", pName);
    break;
  }
}

// ---------------------------------------------------------------------------------------------
// Calls: requests of the call agent.

void g2fsm_Common_doG2FSMInviteReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_INVITE_REQ>(ctx);
  if (!r)
    return;
  const char *pName = "g2fsm_Common_doG2FSMInviteReq";
  int32_t userId = r->userId;
  // A call the bridge cannot carry is refused before anything goes out.
  G2FSM_SESSION *s = session_map_add(p->pSessionMap, userId, -1, 0);
  if (!s) {
    yv_log_warning(nullptr, "%s: call %d refused (no free session or id in use)", pName, userId);
    REPORT(p, invite_rej, userId, 503, "Service Unavailable");
    return;
  }
  G2FSM_ICE_SESSION *e = nullptr;
  if (p->bIceOn) {
    e = g2fsm_alloc_ice_session(p);
    if (!e) {
      yv_log_warning(nullptr, "%s: call %d refused (no free ICE instance)", pName, userId);
      session_map_free(p->pSessionMap, userId, -1);
      REPORT(p, invite_rej, userId, 503, "Service Unavailable");
      return;
    }
    // The user id is all that is known now; the stack id is added to the entry when SIP_Invite_Cnf
    // arrives.
    e->userId = userId;
  }
  std::string target = field(r->requestUri), domain = field(r->domain);
  // Returns an allocated string or null. Null becomes an empty URI, which is refused below with
  // 484.
  char *pUri = g2fsm_create_valid_sip_uri(target.c_str(), p->provDomain, domain.c_str());
  std::string requestUri = pUri ? withScheme(pUri) : "";
  g_free(pUri);
  // Undoes both table entries and tells the call agent. The ICE entry is only marked free, without
  // Stop or Free, because ICE has not been sent anything for this call when refuse runs. That
  // holds only while all checks stay ahead of the ICE messages below.
  auto refuse = [&](int32_t status, const char *pReason) {
    session_map_free(p->pSessionMap, userId, -1);
    if (e) {
      e->inUse = 0;
      e->userId = -1;
    }
    REPORT(p, invite_rej, userId, status, pReason);
  };
  if (requestUri.empty() || requestUri.size() >= SIPSTACK_URI_LEN) {
    yv_log_warning(nullptr, "%s: no request URI for call %d", pName, userId);
    refuse(484, "Address Incomplete");
    return;
  }
  std::string sdp = field(r->sdp);
  MsgBuf *pBuf;
  auto *q = out<SipInviteReq>(ctx, &pBuf);
  if (!setBody(&q->body, sdp.c_str(), "application/sdp", "SDP offer")) {
    fsm_returnMsgBuf(ctx, pBuf);
    refuse(503, "Service Unavailable");
    return;
  }
  // ICE hears of the call only once the offer is known to fit, and gets the same SDP text that
  // goes into the INVITE. The remote SDP and the start follow in doSIPInviteCnf.
  if (e) {
    g2fsm_send_ice_allocate(ctx, e);
    g2fsm_send_set_local_sdp(ctx, e, userId, sdp.c_str(), true);
  }
  copyText(s->pData->remoteUri, requestUri.c_str());
  s->pData->bEncryption = r->bEncryption;
  q->hdr = SipApiHeader{userId, -1, 0};
  copyText(q->localAor, withScheme(p->local_from_uri).c_str());
  copyText(q->destination, requestUri.c_str());
  copyText(q->displayName, field(r->displayName).c_str());
  q->bSecure = r->bEncryption;
  G2LOG("%s: Outgoing to %s, encryption=%d", pName, requestUri.c_str(), r->bEncryption);
  // A negative id means the call was not caused by a transfer. An id that names no session, or the
  // new call itself, is treated the same way.
  G2FSM_SESSION *ref =
      r->referringUserId >= 0 ? session_map_find_user(p->pSessionMap, r->referringUserId) : nullptr;
  if (ref && ref != s) {
    G2LOG("%s: Call has been referred to %s", pName, requestUri.c_str());
    q->referred = 1;
    q->referringCall = refOf(ref);
    // Together with the referred-by text and the parameters saved by doSIPReferInd, this lets the
    // stack connect the new call with the REFER that asked for it.
    q->referringDialog = ref->pData->referEventId;
    copyText(q->referredBy, ref->pData->referredBy);
    copyText(q->transferTarget, ref->pData->referToParams);
  } else {
    q->referred = 0;
    // Set explicitly, since -1 is the mark for no id and the zeroed record would hold 0.
    q->referringCall = SipApiHeader{-1, -1, 0};
    q->referringDialog = -1;
  }
  toStack(ctx, p, SIP_Invite_Req, pBuf);
}

void g2fsm_Common_doG2FSMAlertReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_ALERT_REQ>(ctx);
  if (!r)
    return;
  // The call agent gives the stack's id together with the user id it has chosen. Until now the
  // session has been filed under user id 0, so naming it also makes room for the next incoming
  // call.
  G2FSM_SESSION *s = session_map_find_stack(p->pSessionMap, r->stackId);
  if (!s) {
    G2LOG("%s: Session does not exist", "g2fsm_Common_doG2FSMAlertReq");
    return;
  }
  // The look-ups return the first match, so with two sessions under one user id the second could
  // no longer be reached by it.
  G2FSM_SESSION *other = session_map_find_user(p->pSessionMap, r->userId);
  if (other && other != s) {
    yv_log_warning(nullptr, "%s: user id %d already names another call - not alerted",
                   "g2fsm_Common_doG2FSMAlertReq", r->userId);
    return;
  }
  session_map_set_user_id(s, r->userId, r->stackId);
  MsgBuf *pBuf;
  auto *a = out<SipApiHeaderMsg>(ctx, &pBuf);
  // Read after the new id is stored, so the stack receives the user id as well.
  a->hdr = refOf(s);
  toStack(ctx, p, SIP_Alert_Req, pBuf);
  // The ICE entry of an incoming call knows only the stack id. Adding the user id here lets the
  // later handlers find it by either.
  if (p->bIceOn)
    if (G2FSM_ICE_SESSION *e = g2fsm_find_ice_session_by_stack(p, r->stackId))
      e->userId = r->userId;
}

void g2fsm_Common_doG2FSMInviteRes(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_INVITE_RES>(ctx);
  if (!r)
    return;
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, r->userId);
  if (!s) {
    yv_log_warning(nullptr, "%s: Session does not exist", "g2fsm_Common_doG2FSMInviteRes");
    return;
  }
  // What the call agent decided replaces the flag taken from the INVITE, and later BYE messages
  // carry it too.
  s->pData->bEncryption = uint8_t(r->bEncryption & 0xff);
  std::string sdp = field(r->sdp);
  MsgBuf *pBuf;
  auto *q = out<SipInviteRes>(ctx, &pBuf);
  if (!setBody(&q->body, sdp.c_str(), "application/sdp", "SDP answer")) {
    // The caller learns at once; the call must not hang unanswered.
    fsm_returnMsgBuf(ctx, pBuf);
    sendInviteDny(ctx, p, refOf(s), s->pData->bEncryption, 500, "Server Internal Error");
    releaseCall(ctx, p, s);
    return;
  }
  q->hdr = refOf(s);
  copyText(q->localAddr, withScheme(p->local_from_uri).c_str());
  q->bSecure = s->pData->bEncryption;
  toStack(ctx, p, SIP_Invite_Res, pBuf);
  if (p->bIceOn) {
    G2FSM_ICE_SESSION *e = g2fsm_find_ice_session_by_user(p, s->userId);
    if (!e)
      e = g2fsm_find_ice_session_by_stack(p, s->stackId);
    if (e) {
      // The remote SDP went to ICE when the INVITE came in, so with the local one sent both sides
      // are known and ICE can be started. This side answers the offer and is therefore not
      // controlling.
      g2fsm_send_set_local_sdp(ctx, e, s->userId, sdp.c_str(), false);
      sendIce(ctx, e, ICE_Start, nullptr);
    }
  }
}

void g2fsm_Common_doG2FSMInviteDny(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_INVITE_DNY>(ctx);
  if (!r)
    return;
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, r->userId);
  // Before alert_confirm the call agent knows the call by the stack's id.
  if (!s) {
    // The number is tried as a stack id, but accepted only for a call still filed under user id 0.
    // Otherwise a stack id that equals some unknown user number could refuse a call that has
    // already been named.
    s = session_map_find_stack(p->pSessionMap, r->userId);
    if (s && s->userId != 0)
      s = nullptr;
  }
  if (!s) {
    G2LOG("%s: Session does not exist", "g2fsm_Common_doG2FSMInviteDny");
    return;
  }
  int32_t status = r->status;
  std::string reason = field(r->reason);
  // Only 300 to 699 are final refusals in SIP. 486 passes unchanged, while 0 or 180 is sent as 603
  // with a neutral reason.
  if (status < 300 || status > 699) {
    yv_log_warning(nullptr, "%s: reject status %d unmapped, sent as 603",
                   "g2fsm_Common_doG2FSMInviteDny", status);
    status = 603;
    reason = "unknown reason";
  }
  sendInviteDny(ctx, p, refOf(s), s->pData->bEncryption, status, reason.c_str());
  releaseCall(ctx, p, s);
}

void g2fsm_Common_doG2FSMByeReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_USER_ID>(ctx);
  if (!r)
    return;
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, r->userId);
  if (!s)
    return;
  G2LOG("%s: Outgoing Disconnect, userId=%d", "g2fsm_Common_doG2FSMByeReq", r->userId);
  toStack(ctx, p, SIP_Bye_Req, byeFor(ctx, s, 8, 0, "normal disconnect"));
  // ICE ends at once, but the session stays until SIP_Bye_Cnf, because that handler needs it to
  // report the user id. The later releaseCall then finds no ICE session to free.
  g2fsm_free_ice_session_if_it_exists(ctx, p, s->userId, s->stackId);
}

void g2fsm_Common_doG2FSMUpdateReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_UPDATE>(ctx);
  if (!r)
    return;
  // A new offer within a running call. The outcome comes back through doSIPUpdateCnf or
  // doSIPUpdateRej.
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, r->userId);
  if (!s)
    return;
  G2LOG("%s: Sending outgoing update with userid=%d and stackid=%d",
        "g2fsm_Common_doG2FSMUpdateReq", s->userId, s->stackId);
  MsgBuf *pBuf;
  auto *u = out<SipUpdateReq>(ctx, &pBuf);
  u->hdr = refOf(s);
  setBody(&u->body, field(r->sdp).c_str(), "application/sdp", "SDP offer");
  toStack(ctx, p, SIP_Update_Req, pBuf);
}

void g2fsm_Common_doG2FSMUpdateCnfAck(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_USER_ID>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  MsgBuf *pBuf;
  auto *a = out<SipUaBodyOnly>(ctx, &pBuf);
  a->hdr = refOf(s);
  SIPUTILS_initBody(&a->body);
  toStack(ctx, p, SIP_Update_Cnf_Ack, pBuf);
}

void g2fsm_Common_doG2FSMUpdateDny(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_USER_ID>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (s)
    sendHeaderMsg(ctx, p, SIP_Update_Dny, refOf(s));
}

void g2fsm_Common_doG2FSMUpdateRes(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_UPDATE>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  std::string sdp = field(r->sdp);
  // With ICE the answer takes a detour: the ICE instance gets the SDP, and its continuation
  // reaches doICEUpdateResCont, which sends the answer to the stack. Without ICE, without an ICE
  // entry or when the SDP cannot be held, the answer goes to the stack directly.
  if (p->bIceOn)
    if (G2FSM_ICE_SESSION *e = g2fsm_find_ice_session_by_user(p, s->userId)) {
      MsgBuf *pBuf;
      auto *u = out<ICE_UPDATE_RES>(ctx, &pBuf);
      u->userId = uint32_t(s->userId);
      if (copyText(u->sdp, sdp.c_str(), "updated SDP")) {
        sendIce(ctx, e, ICE_Update_Res, pBuf);
        // Leaving here is essential, as going on would answer the same update twice.
        return;
      }
      sys_freeBuf(pBuf);
    }
  MsgBuf *pBuf;
  auto *u = out<SipUaBodyOnly>(ctx, &pBuf);
  u->hdr = refOf(s);
  setBody(&u->body, sdp.c_str(), "application/sdp", "SDP answer");
  toStack(ctx, p, SIP_Update_Res, pBuf);
}

void g2fsm_Common_doG2FSMInfoReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_USER_ID>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  const char *pName = "g2fsm_Common_doG2FSMInfoReq";
  // furCount is the number of requests still unanswered. At the limit a new request is dropped
  // until doSIPInfoCnf has counted an answer, which keeps a silent far end from being flooded.
  if (s->pData->furCount >= G2FSM_MAX_FUR) {
    G2LOG("%s, rejected due to too many outstanding FUR's", pName);
    return;
  }
  G2LOG("%s, fur_count = %d", pName, s->pData->furCount);
  MsgBuf *pBuf;
  auto *i = out<SipUaBodyOnly>(ctx, &pBuf);
  i->hdr = refOf(s);
  SIPUTILS_setBody(&i->body, kFurBody, uint32_t(sizeof kFurBody - 1), kFurType, "");
  toStack(ctx, p, SIP_Info_Req, pBuf);
  G2LOG("%s: Sending a FUR (length=%d)(type=%s) content:'%s'", pName, int(sizeof kFurBody - 1),
        kFurType, kFurBody);
  s->pData->furCount++;
}

void g2fsm_Common_doG2FSMFakeDiscInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_FAKE_DISC_IND>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  // Takes the shape of a BYE from the stack, with status 481, so the normal path reports and frees
  // the call. Since the source is this species, doSIPByeInd then sends a real BYE to the stack.
  toSelf(ctx, SIP_Bye_Ind, byeFor(ctx, s, 6, 481, field(r->reason).c_str()));
}

// ---------------------------------------------------------------------------------------------
// Calls: indications of the stack and of ICE.

void g2fsm_Ready_doSIPInviteInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipInviteInd>(ctx);
  if (!m)
    return;
  const char *pName = "g2fsm_Ready_doSIPInviteInd";
  SipApiHeader h = m->hdr;
  // 0 is the user id of an incoming call until the alert request replaces it.
  h.userID = 0;
  // One incoming call at a time until the call agent names it.
  if (session_map_find_user(p->pSessionMap, 0)) {
    G2LOG("%s: session already exists (%d/%d)", pName, 0, h.stackID);
    // Answered with the header as received, because this call has no session of its own and the
    // one found belongs to another call.
    sendInviteDny(ctx, p, m->hdr, m->bSecure, 486, "Busy Here");
    return;
  }
  G2FSM_SESSION *s = session_map_add(p->pSessionMap, 0, h.stackID, h.cookie);
  if (!s) {
    G2LOG("%s: session already exists (%d/%d)", pName, 0, h.stackID);
    sendInviteDny(ctx, p, m->hdr, m->bSecure, 486, "Busy Here");
    return;
  }
  G2FSM_SESSION_DATA *d = s->pData;
  d->bEncryption = m->bSecure;
  std::string pai = field(m->pai), replyTo = field(m->replyTo), from = field(m->from);
  // Prefers pai, then replyTo, then from. A text of three characters or fewer is passed over, so
  // with an empty pai and the replyTo "sip:100@pbx" the latter is used; from is taken whatever its
  // length.
  copyText(d->remoteUri, (pai.size() > 3 ? pai : replyTo.size() > 3 ? replyTo : from).c_str());
  if (m->body.length > 0) {
    // A boundary or a multipart type marks a body of several parts, which is refused like any type
    // other than application/sdp. A body without a content type is refused as well, since the
    // empty text does not match.
    std::string type = mediaType(m->body.contentType, sizeof m->body.contentType);
    bool bMultipart =
        m->body.boundary[0] || g_ascii_strncasecmp(type.c_str(), "multipart/", 10) == 0;
    if (bMultipart || g_ascii_strcasecmp(type.c_str(), "application/sdp") != 0) {
      sendInviteDny(ctx, p, refOf(s), d->bEncryption, 415, "Unsupported Content-Type");
      releaseCall(ctx, p, s);
      return;
    }
    // The session needs its own copy, as the message is gone once this handler has returned.
    if (!SIPUTILS_copyBody(&d->remoteSdp, &m->body)) {
      G2LOG("g2fsm_Ready_doSIPInviteInd: body record of %u bytes is invalid - call refused",
            unsigned(m->body.length));
      sendInviteDny(ctx, p, refOf(s), d->bEncryption, 500, "Server Internal Error");
      releaseCall(ctx, p, s);
      return;
    }
  } else {
    // Remembered for doSIPInviteResAck, which tells the call agent that the INVITE came without an
    // offer.
    d->bNoSdp = 1;
  }
  G2FSM_ICE_SESSION *e = nullptr;
  if (p->bIceOn) {
    // Taken after the body has been accepted, so the refusals above concern a call without an ICE
    // entry. The stack id is the key for now, because there is no user id yet.
    e = g2fsm_alloc_ice_session(p);
    if (!e) {
      yv_log_warning(nullptr, "%s: no free ICE instance - call refused", pName);
      sendInviteDny(ctx, p, refOf(s), d->bEncryption, 503, "Service Unavailable");
      releaseCall(ctx, p, s);
      return;
    }
    e->stackId = h.stackID;
  }
  if (floorQueryDropped(m->uaClass, false)) {
    G2LOG("%s: call through XRN server release %d, floor query dropped", pName, m->uaClass.version);
    d->bFloorQuery = 0;
  }
  std::string display = field(m->display);
  std::string sdp = bodyText(d->remoteSdp);
  // The call agent receives the stack id, the only number by which it can name the call until it
  // sends the alert request.
  int32_t stackId = h.stackID;
  REPORT(p, invite_ind, stackId, m->uaClass.flag ? 1 : 0, d->bFloorQuery, d->remoteUri,
         display.c_str(), int32_t(sdp.size()), sdp.c_str());
  // Only the far end's SDP is given here. The local SDP and the start follow when the call agent
  // accepts the call.
  if (e) {
    g2fsm_send_ice_allocate(ctx, e);
    g2fsm_send_set_remote_sdp(ctx, e, sdp);
  }
}

void g2fsm_Ready_doSIPInviteCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipInviteCnf>(ctx);
  if (!m)
    return;
  const char *pName = "g2fsm_Ready_doSIPInviteCnf";
  // Searched by user id, since the session has no stack id before the next lines store it. From
  // then on findCall can match the call by its stack id.
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, m->hdr.userID);
  if (!s) {
    yv_log_warning(nullptr, "%s,could not find session", pName);
    return;
  }
  session_map_set_stack_id(s, m->hdr.userID, m->hdr.stackID);
  s->cookie = m->hdr.cookie;
  if (!SIPUTILS_copyBody(&s->pData->remoteSdp, &m->body)) {
    yv_log_warning(nullptr, "%s: body record of %u bytes is invalid - dropped", pName,
                   unsigned(m->body.length));
    return;
  }
  std::string sdp = bodyText(s->pData->remoteSdp);
  g2fsm_send_invite_cnf_ack(ctx, p, s);
  std::string contact = field(m->contact);
  if (m->uaClass.flag && !contact.empty())
    G2LOG("%s: conference has been transferred to a MCU: %s", pName, contact.c_str());
  // The local SDP went out with the INVITE, so the answer completes the pair and ICE starts. The
  // stack id goes into the entry first, which lets it be found by either id.
  if (p->bIceOn)
    if (G2FSM_ICE_SESSION *e = g2fsm_find_ice_session_by_user(p, s->userId)) {
      e->stackId = s->stackId;
      g2fsm_send_set_remote_sdp(ctx, e, sdp);
      sendIce(ctx, e, ICE_Start, nullptr);
    }
  int32_t floorQuery = 1;
  // true marks the answer to an outgoing call, so version 768 counts here as well, unlike in
  // doSIPInviteInd.
  if (floorQueryDropped(m->uaClass, true)) {
    G2LOG("%s: call through XRN server release %d, floor query dropped", pName, m->uaClass.version);
    floorQuery = 0;
  }
  REPORT(p, invite_cnf, s->userId, m->uaClass.flag ? 1 : 0, floorQuery, contact.c_str(),
         sdp.c_str());
}

void g2fsm_Ready_doSIPProvInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, *m);
  // Without a session the user id from the header is passed on, so the call agent still hears of
  // the progress.
  REPORT(p, prov_ind, s ? s->userId : m->userID);
}

void g2fsm_Ready_doSIPInviteResAck(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipInviteResAck>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s)
    return;
  // For an INVITE that came without an offer the far end's SDP arrives only here, in the
  // acknowledgement; bNoSdp goes along so the call agent can tell the two cases apart.
  std::string sdp = bodyText(m->body);
  REPORT(p, invite_res_ack, s->userId, int32_t(sdp.size()), sdp.c_str(), s->pData->bNoSdp,
         s->pData->bFloorQuery);
}

void g2fsm_Ready_doSIPInviteRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipInviteRej>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = session_map_find_user(p->pSessionMap, m->hdr.userID);
  if (!s && m->hdr.stackID >= 0)
    s = session_map_find_stack(p->pSessionMap, m->hdr.stackID);
  // The report goes up even when no session is left, with the id from the header. It is read
  // before releaseCall, which resets the entry.
  int32_t userId = s ? s->userId : m->hdr.userID;
  std::string text = field(m->reason.text);
  REPORT(p, invite_rej, userId, int32_t(m->reason.status), text.c_str());
  if (s)
    releaseCall(ctx, p, s);
  else
    g2fsm_free_ice_session_if_it_exists(ctx, p, m->hdr.userID, m->hdr.stackID);
}

void g2fsm_Ready_doSIPByeInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipByeMsg>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s) {
    G2LOG("%s, but session is already freed", "g2fsm_Ready_doSIPByeInd");
    // An ICE session may outlast its call session, so it is looked up by the header's ids on its
    // own.
    g2fsm_free_ice_session_if_it_exists(ctx, p, m->hdr.userID, m->hdr.stackID);
    return;
  }
  std::string reason = field(m->reason.text);
  REPORT(p, bye_ind, s->userId, int32_t(m->reason.status), reason.c_str());
  if (ctx->srcSpec == FSMSPEC_G2FSM) {
    // A disconnect made here: the stack still holds the call, so it is ended there.
    toStack(ctx, p, SIP_Bye_Req, byeFor(ctx, s, 8, 0, "normal disconnect"));
  } else {
    sendHeaderMsg(ctx, p, SIP_Bye_Res, m->hdr);
  }
  // Last step, because byeFor above still reads the session's encryption flag.
  releaseCall(ctx, p, s);
}

void g2fsm_Ready_doSIPByeCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, *m);
  // Normal after a disconnect made by doG2FSMFakeDiscInd: the session was released when the BYE
  // went out, so its confirmation finds nothing to report.
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doSIPByeCnf");
    g2fsm_free_ice_session_if_it_exists(ctx, p, m->userID, m->stackID);
    return;
  }
  REPORT(p, bye_cnf, s->userId);
  releaseCall(ctx, p, s);
}

void g2fsm_Ready_doSIPInternalException(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipCodeMsg>(ctx);
  if (!m)
    return;
  const char *pName = "g2fsm_Ready_doSIPInternalException";
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s) {
    G2LOG("%s, session does not exist, so simply ignoring: %d", pName, m->code);
    return;
  }
  // For these two codes the call counts as lost. The call agent is told at once, and a bye request
  // to this species then ends the call in the stack by the usual route. The session is not freed
  // here; doSIPByeCnf does that.
  if (m->code == 0 || m->code == 6) {
    REPORT(p, bye_ind, s->userId, m->code, "no response from remote");
    MsgBuf *pBuf;
    auto *b = out<G2FSM_USER_ID>(ctx, &pBuf);
    b->userId = s->userId;
    toSelf(ctx, G2FSM_Bye_Req, pBuf);
    G2LOG("%s, exception %d: disconnecting the call", pName, m->code);
  } else {
    G2LOG("%s, exception %d- UNHANDELED in g2fsm", pName, m->code);
  }
  // Goes up for every code that belongs to a known call, after bye_ind where that applies.
  REPORT(p, internal_exception);
}

void g2fsm_Ready_doSIPUpdateCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipUpdateInd>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doSIPUpdateCnf");
    return;
  }
  std::string sdp = bodyText(m->body);
  REPORT(p, update_cnf, s->userId, int32_t(sdp.size()), sdp.c_str(), s->pData->bFloorQuery);
}

void g2fsm_Ready_doSIPUpdateRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  G2LOG("g2fsm_Ready_doSIP_Update_Rej");
  auto *m = in<SipApiHeader>(ctx);
  G2FSM_SESSION *s = m ? findCall(p, *m) : nullptr;
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doSIPUpdateRej");
    return;
  }
  REPORT(p, update_rej, s->userId);
}

void g2fsm_Ready_doSIPUpdateInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipUpdateInd>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doSIPUpdateInd");
    return;
  }
  // The answer to this update is built with refOf, so the new cookie has to be stored before the
  // call agent can reply.
  s->cookie = m->hdr.cookie;
  if (m->body.length > 0) {
    if (!SIPUTILS_copyBody(&s->pData->remoteSdp, &m->body)) {
      G2LOG("g2fsm_Ready_doSIPUpdateInd: body record of %u bytes is invalid - dropped",
            unsigned(m->body.length));
      return;
    }
    std::string sdp = bodyText(s->pData->remoteSdp);
    REPORT(p, update_ind, s->userId, int32_t(sdp.size()), sdp.c_str(), s->pData->bFloorQuery);
  } else {
    // A null text with length 0 tells the call agent that the update carried no SDP at all.
    REPORT(p, update_ind, s->userId, 0, nullptr, s->pData->bFloorQuery);
  }
}

void g2fsm_Ready_doSIPUpdateReqInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, *m);
  REPORT(p, update_req_ind, s ? s->userId : m->userID);
}

void g2fsm_Ready_doSIPUpdateResAck(FsmContext *, G2FSM_INSTANCE *p, void *)
{
  REPORT(p, update_res_ack);
}

// SIP_Info_Cnf and SIP_Info_Rej: an answer, a refusal or a time-out frees one slot.
void g2fsm_Ready_doSIPInfoCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  G2FSM_SESSION *s = m ? findCall(p, *m) : nullptr;
  if (!s)
    return;
  // The test keeps an answer beyond the counted requests from driving the counter below 0, which
  // would raise the limit for later requests.
  if (s->pData->furCount > 0)
    s->pData->furCount--;
  G2LOG("%s: fur_count = %d",
        ctx->msgId == SIP_Info_Cnf ? "g2fsm_Ready_doSIPInfoCnf" : "g2fsm_Ready_doSIPInfoRej",
        s->pData->furCount);
}

void g2fsm_Ready_doSIPInfoInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipUaBodyOnly>(ctx);
  if (!m)
    return;
  G2LOG("%s", "g2fsm_Ready_doSIPInfoInd");
  G2FSM_SESSION *s = findCall(p, m->hdr);
  std::string type = mediaType(m->body.contentType, sizeof m->body.contentType);
  std::string body = bodyText(m->body);
  // Both the type and the text must fit; parameters after the type and letter case do not matter.
  // The request is answered and reported even without a session, with the user id from the header.
  if (g_ascii_strcasecmp(type.c_str(), kFurType) == 0 &&
      body.find("picture_fast_update") != std::string::npos) {
    sendHeaderMsg(ctx, p, SIP_Info_Res, m->hdr);
    REPORT(p, info_ind, s ? s->userId : m->hdr.userID);
    return;
  }
  MsgBuf *pBuf;
  auto *d = out<SipInfoDny>(ctx, &pBuf);
  d->hdr = m->hdr;
  SIPUTILS_setRejectReason(&d->reason, -1, 488, "Invalid Info body");
  // Names the one body type that is accepted, next to the 488.
  copyText(d->text, kFurType);
  toStack(ctx, p, SIP_Info_Dny, pBuf);
}

void g2fsm_Ready_doSIPReferInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipReferInd>(ctx);
  if (!m)
    return;
  const char *pName = "g2fsm_Ready_doSIPReferInd";
  G2FSM_SESSION *s = findCall(p, m->hdr);
  if (!s) {
    // No call to transfer: the far end hears 481 as the REFER's outcome.
    yv_log_warning(nullptr, "%s: REFER without a session", pName);
    sendReferNotify(ctx, p, m->hdr, m->dialogRef, 481, "Call/Transaction Does Not Exist");
    sendHeaderMsg(ctx, p, SIP_Refer_Dny, m->hdr);
    return;
  }
  // The sender of the REFER hears at once that it is being worked on. The final outcome follows
  // from the call agent through doG2FSMRefernotifyReq or a refusal in doG2FSMReferRes.
  sendReferNotify(ctx, p, m->hdr, m->dialogRef, 100, "Trying");
  copyText(s->pData->referredBy, field(m->referredBy).c_str());
  copyText(s->pData->referToParams, field(m->referToParams).c_str());
  // Needed twice later: it ties the final NOTIFY to this REFER, and it goes into the INVITE of the
  // call that the transfer brings about. A second REFER on the same call replaces it.
  s->pData->referEventId = m->dialogRef;
  std::string target = field(m->referTo);
  REPORT(p, refer_ind, target.c_str(), s->userId);
}

void g2fsm_Ready_doSIPReferCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, *m);
  int32_t userId = s ? s->userId : m->userID;
  G2LOG("%s: user id: %d", "g2fsm_Ready_doSIPReferCnf", userId);
  if (p->cb.refer_cnf)
    REPORT(p, refer_cnf, userId);
}

void g2fsm_Ready_doSIPReferRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipApiHeader>(ctx);
  if (!m)
    return;
  G2FSM_SESSION *s = findCall(p, *m);
  int32_t userId = s ? s->userId : m->userID;
  G2LOG("%s: user id: %d", "g2fsm_Ready_doSIPReferRej", userId);
  if (p->cb.refer_rej)
    REPORT(p, refer_rej, userId);
}

void g2fsm_Ready_doSIPReferStartInd(FsmContext *ctx, G2FSM_INSTANCE *, void *)
{
  auto *m = in<SipReferStartInd>(ctx);
  if (m)
    G2LOG("%s:stack %d, user %d Refered to: %s", "g2fsm_Ready_doSIPReferStartInd", m->hdr.stackID,
          m->hdr.userID, field(m->contact).c_str());
}

void g2fsm_Ready_doSIPNotifyReferInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipNotifyReferInd>(ctx);
  if (!m)
    return;
  G2LOG("%s Notify: %d", "g2fsm_Ready_doSIPNotifyReferInd", m->status);
  G2FSM_SESSION *s = findCall(p, m->hdr);
  // Progress of a transfer that this side asked for with a REFER; the status is passed on as
  // received.
  if (p->cb.refer_notification)
    REPORT(p, refer_notification, s ? s->userId : m->hdr.userID, m->status);
}

void g2fsm_Ready_doG2FSMReferReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_REFER_REQ>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  MsgBuf *pBuf;
  auto *q = out<SipReferReq>(ctx, &pBuf);
  q->hdr = refOf(s);
  q->flag = 0;
  copyText(q->referTo, withScheme(field(r->referTo).c_str()).c_str());
  // A plain transfer that replaces no existing call, so the replaced call is given as -1, meaning
  // none.
  q->bReplaces = 0;
  q->replaced = SipApiHeader{-1, -1, 0};
  q->isFocus = 0;
  toStack(ctx, p, SIP_Refer_Req, pBuf);
  G2LOG("%s:", "g2fsm_Ready_doG2FSMReferReq");
}

// The outcome of a received REFER, as the final NOTIFY to its sender.
void g2fsm_Ready_doG2FSMRefernotifyReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_REFERNOTIFY_REQ>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doG2FSMRefernotifyReq");
    return;
  }
  sendReferNotify(ctx, p, refOf(s), s->pData->referEventId, r->status, field(r->reason).c_str());
}

// G2FSM_Refer_Res and G2FSM_Refer_Dny: the call agent took or refused a received REFER.
void g2fsm_Ready_doG2FSMReferRes(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_USER_ID>(ctx);
  G2FSM_SESSION *s = r ? session_map_find_user(p->pSessionMap, r->userId) : nullptr;
  if (!s)
    return;
  bool bAccept = ctx->msgId == G2FSM_Refer_Res;
  sendHeaderMsg(ctx, p, bAccept ? SIP_Refer_Res : SIP_Refer_Dny, refOf(s));
  // A refusal needs both messages: the denial answers the REFER itself, and the NOTIFY closes the
  // progress that doSIPReferInd opened with 100.
  if (!bAccept)
    sendReferNotify(ctx, p, refOf(s), s->pData->referEventId, 603, "Declined");
}

void g2fsm_Ready_doICECompletedInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<ICE_COMPLETED_IND>(ctx);
  if (!m)
    return;
  G2LOG("%s: Ready for ICE concluding RE_INVITE", "g2fsm_Ready_doICECompletedInd");
  // The user id is the one given to ICE with the local SDP. Both addresses point into the message,
  // so the callback must copy them if it wants them later.
  if (p->cb.trigger_ice_update)
    REPORT(p, trigger_ice_update, int32_t(m->userId), &m->concluded, &m->remote);
}

void g2fsm_Ready_doICEUpdateResCont(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<ICE_UPDATE_RES_CONT>(ctx);
  // Second half of doG2FSMUpdateRes. The call may have ended while ICE was at work, in which case
  // there is nothing left to answer.
  G2FSM_SESSION *s = m ? session_map_find_user(p->pSessionMap, int32_t(m->userId)) : nullptr;
  if (!s) {
    G2LOG("%s: session does not exist", "g2fsm_Ready_doICEUpdateResCont");
    return;
  }
  MsgBuf *pBuf;
  auto *u = out<SipUaBodyOnly>(ctx, &pBuf);
  u->hdr = refOf(s);
  setBody(&u->body, field(m->sdp).c_str(), "application/sdp", "SDP answer");
  toStack(ctx, p, SIP_Update_Res, pBuf);
}

// ---------------------------------------------------------------------------------------------
// Subscriptions, presence, messages and the provisioning subscription.

void g2fsm_Common_doG2FSMProvisioningSubscribeReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_PROVISIONING_SUBSCRIBE_REQ>(ctx);
  if (!r)
    return;
  const char *pName = "g2fsm_Common_doG2FSMProvisioningSubscribeReq";
  // Attempt, request id, user and domain are kept so that a refusal can be reported with them and
  // the answers can be recognised by the request id.
  p->provAttempt = int32_t(r->attempt);
  p->provRequestId = r->requestId;
  std::string user = field(r->user), domain = field(r->domain);
  copyText(p->provDomain, domain.c_str());
  copyText(p->provUser, user.c_str());
  // A user that already holds an @ is a full address: "100" with "pbx" gives "100@pbx", while
  // "100@pbx" stays.
  std::string own = user.find('@') != std::string::npos ? user : user + "@" + domain;
  std::string event = field(r->event);
  if (event.empty()) {
    G2LOG("%s: no Event header value, nothing sent", pName);
    return;
  }
  std::string ownUri = withScheme(own.c_str()), to = withScheme(field(r->target).c_str());
  std::string server = field(r->server);
  MsgBuf *pBuf;
  auto *q = out<SipEvNotifySubscribeReq>(ctx, &pBuf);
  if (ownUri.size() >= sizeof q->addr.fromUri || to.size() >= sizeof q->addr.toUri) {
    fsm_returnMsgBuf(ctx, pBuf);
    yv_log_warning(nullptr, "%s: address too long - not subscribed", pName);
    REPORT(p, subscribe_rej, 1, r->requestId, 400, to.c_str(), "address too long", p->provUser,
           p->provDomain, p->provAttempt);
    return;
  }
  // The handlers of the answers read the request id from ids[2], so it has to be filled in here;
  // ids[0] gets the same value.
  q->ids[0] = q->ids[2] = r->requestId;
  copyText(q->event, event.c_str());
  q->expires = 3600;
  q->delay = int32_t(r->further);
  // The subscription is addressed to the user's own URI, and the server goes into the route.
  copyText(q->addr.requestUri, ownUri.c_str());
  copyText(q->addr.fromUri, ownUri.c_str());
  copyText(q->addr.toUri, to.c_str());
  copyText(q->addr.route, server.c_str());
  SIPUTILS_initBody(&q->body);
  // Does two jobs: doSIPEventInd compares the package of each NOTIFY with it, and a non-empty
  // value tells the subscribe handlers that a provisioning subscription exists.
  copyText(p->provEvent, "ua-profile");
  // A new subscription waits for its own first NOTIFY.
  stopGuard(ctx, p);
  p->bProvSettled = 0;
  toStack(ctx, p, SIP_Subscribe_Req, pBuf);
}

void g2fsm_Common_doG2FSMSubscribePresenceReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_SUBSCRIBE_PRESENCE_REQ>(ctx);
  if (!r)
    return;
  const char *pName = "g2fsm_Common_doG2FSMSubscribePresenceReq";
  std::string target = field(r->target);
  std::string event = field(r->event);
  // A bare scheme names nobody and is treated like an empty target. The first argument 0 marks the
  // refusal as not concerning provisioning.
  if (target.empty() || g_ascii_strcasecmp(target.c_str(), "sip:") == 0) {
    G2LOG("%s: No URI in presence subscribe - rejected", pName);
    REPORT(p, subscribe_rej, 0, r->requestId, 400, target.c_str(), "No URI", p->provUser,
           p->provDomain, p->provAttempt);
    return;
  }
  std::string to = withScheme(target.c_str()), from = withScheme(p->local_from_uri);
  if (to.size() >= SIPEVNOTIFY_TEXT) {
    yv_log_warning(nullptr, "%s: target too long - rejected", pName);
    REPORT(p, subscribe_rej, 0, r->requestId, 400, "", "URI too long", p->provUser, p->provDomain,
           p->provAttempt);
    return;
  }
  MsgBuf *pBuf;
  // An expiry of 0 normally means unsubscribe. With bAnyway set a SUBSCRIBE goes out even then,
  // with the expiry of 0 in it.
  if (r->expiry > 0 || r->bAnyway) {
    auto *q = out<SipEvNotifySubscribeReq>(ctx, &pBuf);
    q->ids[0] = q->ids[2] = r->requestId;
    copyText(q->event, event.c_str());
    q->expires = int32_t(r->expiry);
    copyText(q->addr.requestUri, to.c_str());
    copyText(q->addr.toUri, to.c_str());
    copyText(q->addr.fromUri, from.c_str());
    SIPUTILS_initBody(&q->body);
    toStack(ctx, p, SIP_Subscribe_Req, pBuf);
    return;
  }
  auto *u = out<SipEvNotifyUnSubscribeReq>(ctx, &pBuf);
  u->ids[0] = u->ids[2] = r->requestId;
  copyText(u->event, event.c_str());
  copyText(u->addr.requestUri, to.c_str());
  copyText(u->addr.toUri, to.c_str());
  copyText(u->addr.fromUri, from.c_str());
  toStack(ctx, p, SIP_Un_Subscribe_Req, pBuf);
}

void g2fsm_Common_doG2FSMPublishReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_PUBLISH_REQ>(ctx);
  if (!r)
    return;
  std::string own = withScheme(p->local_from_uri);
  MsgBuf *pBuf;
  auto *q = out<SipEvNotifyPublishReq>(ctx, &pBuf);
  q->ids[0] = q->ids[2] = r->requestId;
  copyText(q->event, field(r->event).c_str());
  if (!setBody(&q->body, field(r->body).c_str(), field(r->contentType).c_str(), "body")) {
    fsm_returnMsgBuf(ctx, pBuf);
    // The text has the same form, status then colon then reason, that doSIPPublishRej builds for
    // refusals from the stack.
    REPORT(p, publish_rej, r->requestId, p->aor, "400: body too long");
    return;
  }
  // One publishes one's own state, so request, sender and target are all the own address.
  copyText(q->addr.requestUri, own.c_str());
  copyText(q->addr.fromUri, own.c_str());
  copyText(q->addr.toUri, own.c_str());
  q->expires = 1800;
  toStack(ctx, p, SIP_Publish_Req, pBuf);
}

void g2fsm_Common_doG2FSMMessageReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_MESSAGE_REQ>(ctx);
  if (!r)
    return;
  MsgBuf *pBuf;
  auto *q = out<SipMessageReq>(ctx, &pBuf);
  // A message outside any call has no user or stack id; the request id travels in the cookie
  // field.
  q->hdr = SipApiHeader{-1, -1, r->requestId};
  copyText(q->fromUri, withScheme(p->local_from_uri).c_str());
  copyText(q->toUri, withScheme(field(r->target).c_str()).c_str());
  if (!setBody(&q->body, field(r->body).c_str(), field(r->contentType).c_str(), "message")) {
    fsm_returnMsgBuf(ctx, pBuf);
    REPORT(p, message_rej, r->requestId, "400: message too long");
    return;
  }
  toStack(ctx, p, SIP_Message_Req, pBuf);
}

void g2fsm_Common_doG2FSMOosessioninfoReq(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *r = in<G2FSM_OOSESSIONINFO_REQ>(ctx);
  if (!r)
    return;
  MsgBuf *pBuf;
  auto *q = out<SipOosessioninfoReq>(ctx, &pBuf);
  q->requestId = r->requestId;
  // A body that does not fit is answered with the same report as a refusal from the far end, so
  // the call agent has one failure path.
  if (!setBody(&q->body, field(r->body).c_str(), "application/brasolin-phonebook+xml", "request")) {
    fsm_returnMsgBuf(ctx, pBuf);
    REPORT(p, oosessioninfo_rej, r->requestId);
    return;
  }
  copyText(q->toUri, withScheme(field(r->target).c_str()).c_str());
  copyText(q->fromUri, withScheme(p->local_from_uri).c_str());
  toStack(ctx, p, SIP_Oosessioninfo_Req, pBuf);
}

void g2fsm_Ready_doSIPSubscribeCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipEvNotifySubscribeCnf>(ctx);
  if (!m)
    return;
  int32_t id = m->ids[2];
  // The package must be set as well as the id matching, because provRequestId is 0 before any
  // provisioning subscription and could equal a presence request's id.
  bool bProv = p->provEvent[0] && id == p->provRequestId;
  std::string uri = field(m->toUri);
  REPORT(p, subscribe_cnf, bProv ? 1 : 0, id, uri.c_str(), g2fsm_proto_text(&m->remote),
         m->bSecure ? 1 : 0, addrText(m->local).c_str(), addrText(m->remote).c_str());
  // The first NOTIFY can overtake this confirmation. It has then set bProvSettled, and starting
  // the guard would lead to a false timeout report.
  if (bProv && !p->bProvSettled) {
    if (p->notifyTimerId)
      fsm_stopTimer(ctx, p->notifyTimerId);
    // Each guard carries its own number. If guard 4 has expired but its message is still queued
    // when guard 5 starts, the handler sees 4, compares it with 5 and ignores it.
    p->notifyGeneration++;
    p->notifyTimerId =
        fsm_startTimer(ctx, s_notifyGuardTicks, G2FSM_Notify_Timeout, p->notifyGeneration);
  }
}

void g2fsm_Ready_doSIPSubscribeRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipEvNotifySubscribeRej>(ctx);
  if (!m)
    return;
  int32_t id = m->ids[2];
  bool bProv = p->provEvent[0] && id == p->provRequestId;
  // No NOTIFY will follow a refused subscription, so the wait ends here.
  if (bProv)
    stopGuard(ctx, p);
  std::string to = field(m->toUri), reason = field(m->reason);
  REPORT(p, subscribe_rej, bProv ? 1 : 0, id, m->status, to.c_str(), reason.c_str(), p->provUser,
         p->provDomain, p->provAttempt);
}

void g2fsm_Ready_doSIPUnSubscribeCnf(FsmContext *, G2FSM_INSTANCE *p, void *)
{
  REPORT(p, unsubscribe_cnf);
}

void g2fsm_Ready_doSIPEventInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipEvNotifyEventInd>(ctx);
  if (!m)
    return;
  std::string event = field(m->event), state = field(m->subscriptionState);
  // Checked before bodyText, which takes the length from the record as the bound of its scan.
  if (m->body.length >= SIP_BODY_MAX) {
    G2LOG("g2fsm_Ready_doSIPEventInd: body of %u bytes is invalid - dropped",
          unsigned(m->body.length));
    return;
  }
  std::string body = bodyText(m->body);
  bool bProvEvent = samePackage(event.c_str(), p->provEvent);
  // Only the first 10 characters are compared, as parameters may follow:
  // "terminated;reason=timeout" counts as terminated.
  bool bTerminated = g_ascii_strncasecmp(state.c_str(), "terminated", 10) == 0;
  // A NOTIFY without a body does not settle the provisioning, so the guard keeps running until the
  // content arrives. A terminated subscription settles it too, since no content can follow.
  if (bProvEvent && (bTerminated || (!body.empty() && event.size() > 1)))
    stopGuard(ctx, p);
  REPORT(p, event_ind, m->ids[2], event.c_str(), p->provEvent, state.c_str(), int32_t(body.size()),
         body.c_str());
}

void g2fsm_Ready_doSIPEventCapInd(FsmContext *ctx, G2FSM_INSTANCE *, void *)
{
  auto *m = in<SipEventCapInd>(ctx);
  if (m)
    G2LOG("%s\n: from %s, stackid=%d\n events:%s\n ", "g2fsm_Ready_doSIPEventCapInd",
          field(m->from).c_str(), -1, field(m->names).c_str());
}

void g2fsm_Ready_doG2FSMNotifyTimeout(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<uint32_t>(ctx);
  // An expiry already queued when the guard was stopped or re-armed is stale.
  if (!m || *m != p->notifyGeneration || p->bProvSettled)
    return;
  // The timer has run out, so its id is forgotten before the report; stopGuard will not try to
  // stop it again.
  p->notifyTimerId = 0;
  p->bProvSettled = 1;
  REPORT(p, notify_timeout);
}

void g2fsm_Ready_doSIPPublishCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipEvNotifyPublishCnf>(ctx);
  if (m)
    REPORT(p, publish_cnf, m->ids[2], p->aor);
}

void g2fsm_Ready_doSIPPublishRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipEvNotifyPublishRej>(ctx);
  if (!m)
    return;
  // 404 with "Not Found" gives "404: Not Found". The string is freed right after the report, so
  // the callback has to copy what it keeps.
  char *pText = g_strdup_printf("%d: %s", m->status, field(m->text).c_str());
  REPORT(p, publish_rej, m->ids[2], p->aor, pText);
  g_free(pText);
}

// SIP_Message_Cnf and SIP_Message_Rej.
void g2fsm_Ready_doSIPMessageCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipMessageRes>(ctx);
  if (!m)
    return;
  // One handler serves both outcomes, and the message id tells them apart. Only a refusal needs
  // the text with status and reason.
  if (ctx->msgId == SIP_Message_Cnf) {
    REPORT(p, message_cnf, m->requestId);
    return;
  }
  char *pText = g_strdup_printf("%d: %s", m->status, field(m->reason).c_str());
  REPORT(p, message_rej, m->requestId, pText);
  g_free(pText);
}

void g2fsm_Ready_doSIPMessageInd(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipMessageReq>(ctx);
  if (!m)
    return;
  std::string from = field(m->fromUri), body = bodyText(m->body);
  // The content type goes up as received, with any parameters, unlike the comparisons that use
  // mediaType.
  std::string type = field(m->body.contentType);
  REPORT(p, message_ind, from.c_str(), type.c_str(), body.c_str());
}

void g2fsm_Ready_doSIPOosessioninfoCnf(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipOosessioninfoCnf>(ctx);
  if (!m)
    return;
  // The length is checked before the text is read, for the same reason as in doSIPEventInd. An
  // invalid answer is logged and not reported.
  if (m->body.length >= SIP_BODY_MAX) {
    G2LOG("g2fsm_Ready_doSIPOosessioninfoCnf: body of %u bytes is invalid - dropped",
          unsigned(m->body.length));
    return;
  }
  std::string body = bodyText(m->body);
  REPORT(p, oosessioninfo_cnf, m->requestId, int32_t(body.size()), body.c_str());
}

void g2fsm_Ready_doSIPOosessioninfoRej(FsmContext *ctx, G2FSM_INSTANCE *p, void *)
{
  auto *m = in<SipOosessioninfoRej>(ctx);
  if (m)
    REPORT(p, oosessioninfo_rej, m->requestId);
}
