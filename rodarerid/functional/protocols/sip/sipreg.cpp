// SipReg: registration entries, their refresh and retries, REGISTER/PING/OPTIONS, answers
// and challenges, and the keep-alive of the outbound proxy's connection.
#include "sipreg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "regctl.h"
#include "serverprops.h"
#include "siptext.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"
#include "sipreg_fsmtab.h"
#include "sipua.h"

namespace
{

// The order must follow the numeric values of SIP_REG_STATUS_*, because dump() passes an entry's
// status on as the index. A new status needs a name here and a higher upper bound in statusName().
const char *const kStatusNames[] = {"inactive", "registering", "registered", "deregister",
                                    "failed"};

const char *statusName(int32_t s)
{
  return s >= 0 && s <= 4 ? kStatusNames[s] : "unknown";
}

// The parts of a URI text; false when it does not decode.
struct UriParts {
  char user[128];
  char host[128];
  // It stays -1 until a decode succeeds and then takes whatever SipUrl holds, so
  // buildRegisterShaped() tests for a port above 0 instead of comparing with -1.
  int port;
};

bool uriParts(const char *pText, UriParts *pOut)
{
  // Cleared first, so a text that does not decode leaves empty strings and port -1 instead of the
  // values of an earlier call.
  memset(pOut, 0, sizeof *pOut);
  pOut->port = -1;
  if (!sipua_uri_decodes(pText))
    return false;
  // The pool memory is kept per thread and written again by the next call. User and host are
  // therefore copied into pOut, and nothing from url may be kept after the return.
  alignas(8) static thread_local char poolBuf[4096];
  StrPool pool;
  StrPool_init(&pool, poolBuf, sizeof poolBuf);
  SipParams_reserveBlocks(&pool);
  SipUrl url;
  SipUrl_init(&url);
  if (!SipUrl_decodeFromString(&url, pText, &pool, true))
    return false;
  sipua_copy_text(pOut->user, sizeof pOut->user, url.pUser);
  sipua_copy_text(pOut->host, sizeof pOut->host, url.pHost);
  pOut->port = url.iPort;
  return true;
}

// Brings an instance back to its unconfigured state, both at start-up and on a reset to idle. It
// calls SIPAUTH_lctx_reset(), so SIPREG_init() has to initialise lctx before coming here.
void reinit(FsmContext *ctx, SipRegPriv *p)
{
  p->cseq = SIPUTILS_random16();
  // Only the count goes to 0 and pEntries stays allocated. Loops over the entries then do nothing
  // until SIPREG_size() sets a count above 0, which differs from 0 and so builds fresh entries
  // without carrying old ones over.
  p->iMaxSipRegs = 0;
  p->defaultTimeout = 0;
  p->keepAliveInterval = 30;
  p->eDefaultTrnsp = 0;
  p->proxy[0] = '\0';
  NetAddr_clear(&p->selfV4);
  NetAddr_clear(&p->selfV6);
  SIPAUTH_lctx_reset(&p->lctx);
  // -1 means that no interface is known yet: sipreg_start() returns early and ownHost() fails
  // until applyConfig() stores a real type.
  p->addressType = -1;
  p->bPendingCfg = p->bConfigNotice = p->bSecure = p->bVerified = p->bConfigured = 0;
  p->bWorkRunning = p->bUnregistering = p->bOutboundKaStarted = 0;
  p->bAllowMd5 = 1;
  p->maxKeepAlive = 120;
  p->keepAliveInUse = 0;
  memset(&p->props, 0, sizeof p->props);
  p->instanceId[0] = '\0';
  // The timers have to stop together with the clearing of bWorkRunning above. If that flag stayed
  // set with no timer running, sipreg_start_work_timer() would never start one again.
  sipua_stop_timer(ctx, &p->refreshTimer);
  sipua_stop_timer(ctx, &p->workTimer);
  sipua_stop_timer(ctx, &p->keepAliveTimer);
  sipua_stop_timer(ctx, &p->cleanupTimer);
}

// Entry 0 alone speaks for the server. Its cause is -1 while no transport failure is recorded,
// which gives 5 with a proxy and 0 without one. DNS failures give 1, a timeout 2 and a failed
// connect 3; the remaining causes end in 6.
int32_t serverStatus(const SipRegPriv *p)
{
  int32_t cause = p->iMaxSipRegs > 0 ? p->pEntries[0].serverStatusCause : -1;
  switch (cause) {
  case -1:
    return p->proxy[0] ? 5 : 0;
  case SIPTRNSP_CAUSE_CONNECT_FAILED:
    return 3;
  case SIPTRNSP_CAUSE_DNS_FAILED:
  case SIPTRNSP_CAUSE_DNS_NO_CLIENT:
    return 1;
  case SIPTRNSP_CAUSE_TIMEOUT:
    return 2;
  case 0:
  case 2:
  case 3:
  case 4:
    return 6;
  default:
    yv_log_print(p->pRegLog, 4, "SipReg F Unexpected server status: %d", cause);
    return 6;
  }
}

// pResponse may be null, as it is when sipreg_set_status() reports a changed cause. The supported
// list and the server name then stay empty from the memset.
void sendServerStatus(FsmContext *ctx, SipRegPriv *p, const SipMsg *pResponse)
{
  SipServerStatusInd s;
  memset(&s, 0, sizeof s);
  s.profileIndex = p->profileIndex;
  s.outboundIndex = p->outboundIndex;
  sipua_copy_text(s.proxy, sizeof s.proxy, p->proxy);
  s.serverStatus = serverStatus(p);
  if (p->lctx.state == SIPAUTH_STATE_ENABLED)
    s.authMode = p->lctx.mode == SIPAUTH_MODE_NTLM     ? 1
                 : p->lctx.mode == SIPAUTH_MODE_DIGEST ? 2
                                                       : 0;
  // The two connection flags are passed on only with status 5; with the others they stay 0, so a
  // failed server is not reported with the security of its last connection.
  if (s.serverStatus == 5) {
    s.bSecure = p->bSecure;
    s.bVerified = p->bVerified;
  }
  if (pResponse) {
    size_t used = 0;
    int n = SipMsg_count(pResponse, SIP_HDR_SUPPORTED);
    for (int i = 0; i < n; i++) {
      const SipHeader *h = SipMsg_constListValue(pResponse, SIP_HDR_SUPPORTED, i);
      const char *t = h && (h->flags & 1) ? h->u.pText : nullptr;
      if (!t)
        continue;
      // The names are packed back to back, each with its NUL: "path" fills bytes 0 to 4 and "gruu"
      // starts at byte 5, with supportedCount telling how many there are. The first name that
      // would take the total past 255 bytes ends the list, even if a later one were shorter.
      size_t len = strlen(t) + 1;
      if (used + len > 255)
        break;
      memcpy(s.supported + used, t, len);
      used += len;
      s.supportedCount++;
    }
    const SipHeader *srv = SipMsg_constHeader(pResponse, SIP_HDR_SERVER);
    if (srv && (srv->flags & 1))
      sipua_copy_text(s.server, sizeof s.server, srv->u.pText);
  }
  sipua_send_struct(ctx, SIP_Server_Status_Ind, p->parentAddr, s);
}

void sipreg_set_status(FsmContext *ctx, SipRegPriv *p, int regNo, int32_t status, int32_t refresh,
                       const char *pCause, int32_t serverCause = -1)
{
  // Stores the new state of an entry first and then tells the others, so the messages below are
  // filled from the new values. A null pCause keeps the earlier text. Leaving out serverCause
  // stores -1 and so wipes an earlier transport cause; callers that only start a request pass
  // e.serverStatusCause to keep it until there is an answer.
  SipRegEntry &e = p->pEntries[regNo];
  yv_log_print(p->pRegLog, 6, "Setting status for regno %d to %d, refresh=%d (cause: %s)", regNo,
               status, refresh, pCause ? pCause : "");
  int32_t old = e.status;
  int32_t oldServer = e.serverStatusCause;
  e.refresh = refresh;
  e.status = status;
  if (pCause)
    sipua_copy_text(e.cause, sizeof e.cause, pCause);
  e.serverStatusCause = serverCause;
  // Compared with the old cause so that repeated failures of the same kind send no new indication.
  // Other entries are left out because serverStatus() looks at entry 0 alone.
  if (regNo == 0 && oldServer != serverCause)
    sendServerStatus(ctx, p, nullptr);
  // A refresh also passes through REGISTERING. Reporting that would set down to 1 in the
  // registration report below and make a working registration look lost for the length of one
  // transaction.
  if (old == SIP_REG_STATUS_REGISTERED && status == SIP_REG_STATUS_REGISTERING) {
    yv_log_print(p->pRegLog, 7, "Not informing SipDialog about re-registration");
    return;
  }
  yv_log_print(p->pRegLog, 7, "Sending registration status to stack and SipUa.");
  if (regNo != 0)
    SIP_WARNING();
  SipRegStatusInd s;
  memset(&s, 0, sizeof s);
  s.profileIndex = p->profileIndex;
  s.regNo = regNo;
  s.outboundIndex = p->outboundIndex;
  sipua_copy_text(s.uri, sizeof s.uri, e.uri);
  s.status = status;
  sipua_copy_text(s.cause, sizeof s.cause, e.cause);
  sipua_send_struct(ctx, SIP_Reg_Status_Ind, p->parentAddr, s);
  SipUaRegistrationReport r;
  memset(&r, 0, sizeof r);
  r.profileIndex = p->profileIndex;
  sipua_copy_text(r.uri, sizeof r.uri, e.uri);
  sipua_copy_text(r.entry.proxy, sizeof r.entry.proxy, p->proxy);
  r.entry.outboundIndex = p->outboundIndex;
  r.entry.down = status == SIP_REG_STATUS_REGISTERED ? 0 : 1;
  sipua_send_struct(ctx, SIPUA_Registration_Report, p->uaAddr, r);
}

// The buffer can be used only after a true return. Address types 0 to 2 are handed to
// sipua_own_host(); -1, the value before any configuration, and unknown types fail here, and with
// them the building of REGISTER, PING and OPTIONS.
bool ownHost(const SipRegPriv *p, char *pBuf, size_t size)
{
  if (p->addressType == -1) {
    yv_log_print(p->pRegLog, 4, "SipReg F IP address type undefined");
    return false;
  }
  if (p->addressType < 0 || p->addressType > 2) {
    yv_log_print(p->pRegLog, 4, "SipReg F IP address type unknown (FIX ME!)");
    return false;
  }
  return sipua_own_host(p->addressType, &p->selfV4, &p->selfV6, pBuf, size);
}

// The REGISTER-shaped request (REGISTER or PING) of an entry into m; false when it cannot be
// built.
bool buildRegisterShaped(SipRegPriv *p, SipMsg *m, int regNo, int32_t expires, int methodId)
{
  SipRegEntry &e = p->pEntries[regNo];
  SipMsg_initRequest(m);
  UriParts u;
  // Larger than one URI, because a host taken from the proxy may be added to the user part below.
  char from[SIPSTACK_URI_LEN + SIP_OUTBOUND_PROXY_LEN];
  if (!uriParts(e.uri, &u)) {
    yv_log_print(p->pRegLog, 4,
                 methodId == SIP_METHOD_PING
                     ? "SipReg F Trying to PING with invalid URI: '%s'"
                     : "SipReg Trying to REGISTER/UnRegister with invalid URI: '%s'",
                 e.uri);
    return false;
  }
  sipua_copy_text(from, sizeof from, e.uri);
  if (!u.host[0]) {
    char host[SIP_OUTBOUND_PROXY_LEN];
    if (!sipua_proxy_host(p->proxy, true, host, sizeof host))
      return false;
    snprintf(from, sizeof from, "sip:%s%s%s", u.user, u.user[0] ? "@" : "", host);
    if (!uriParts(from, &u))
      return false;
  }
  char ruri[300];
  if (u.port > 0)
    snprintf(ruri, sizeof ruri, "sip:%s:%d", u.host, u.port);
  else
    snprintf(ruri, sizeof ruri, "sip:%s", u.host);
  char host[64];
  bool ok = SipMsg_setMethodId(m, methodId) && sipua_set_request_uri(m, ruri);
  // The Route sends the request through the proxy while the request URI keeps naming the domain.
  if (ok && p->proxy[0])
    ok = sipua_add_route(m, p->proxy);
  // From and To hold the same address, as the phone registers itself; only From gets a tag,
  // because To receives its tag from the answering side. The CSeq number is used up even if a
  // later step fails. A gap does no harm, but a number used twice under one Call-ID would look
  // like an old request to the registrar.
  ok = ok && sipua_set_nameaddr(m, SIP_HDR_FROM, from, e.fromTag) &&
       sipua_set_nameaddr(m, SIP_HDR_TO, from, nullptr) &&
       sipua_set_text(m, SIP_HDR_CALL_ID, p->callId) &&
       sipua_set_cseq(m, uint32_t(p->cseq++), methodId) &&
       sipua_set_number(m, SIP_HDR_EXPIRES, uint32_t(expires));
  if (ok && methodId != SIP_METHOD_PING) {
    ok = sipua_set_number(m, SIP_HDR_MAX_FORWARDS, 70);
    sipua_add_allow_supported(m);
  }
  if (!ok)
    return false;
  // The own address is needed only for the Via, so a missing interface shows up here, after the
  // other headers are in place, and makes the whole build fail.
  if (!ownHost(p, host, sizeof host))
    return false;
  return sipua_add_via(m, host, nullptr) && SipMsg_isValid(m);
}

bool sipreg_build_register(SipRegPriv *p, SipMsg *m, int regNo, int32_t expires)
{
  return buildRegisterShaped(p, m, regNo, expires, SIP_METHOD_REGISTER);
}

// A PING draws on the same Call-ID, From tag and CSeq counter as the REGISTER of its entry, so the
// two kinds of request share one rising sequence.
bool sipreg_build_ping(SipRegPriv *p, SipMsg *m, int regNo)
{
  return buildRegisterShaped(p, m, regNo, p->defaultTimeout, SIP_METHOD_PING);
}

// regNo travels inside the cookie and comes back with the answer, where regNoOf() takes it out.
// PING and OPTIONS pass iMaxSipRegs, one past the last entry, so their answers cannot be booked on
// a registration.
bool sendRequest(FsmContext *ctx, SipRegPriv *p, SipMsg *m, int regNo)
{
  return sipua_send_trans_req(ctx, p->uaAddr, -1, sip_tu_cookie(TU_REG, ctx->ind, regNo),
                              p->profileIndex, p->outboundIndex, m);
}

// Builds, signs and sends one REGISTER; expires 0 asks the registrar to drop the binding. The
// message belongs to this method and is deleted on success and failure alike. The entry's status
// is left alone, so callers set it themselves.
bool sendRegister(FsmContext *ctx, SipRegPriv *p, int regNo, int32_t expires, bool bCredentials)
{
  SipMsg *m = new SipMsg;
  bool ok = sipreg_build_register(p, m, regNo, expires);
  // Credentials have to go in after the build, because buildRegisterShaped() starts by
  // initialising the message. A header id below 0 means there are none to add, and the request
  // goes out without.
  if (ok && bCredentials && p->lctx.header.id >= 0)
    SIPAUTH_Msg_addAuth(m, &p->lctx.header);
  if (ok)
    ok = sendRequest(ctx, p, m, regNo);
  delete m;
  return ok;
}

// Starts a registration or a refresh. An entry without a URI, or an instance without a proxy, goes
// to INACTIVE, from where the work step does not retry until a new value or configuration arrives.
void SIPREG_doRegister(FsmContext *ctx, SipRegPriv *p, int regNo)
{
  SipRegEntry &e = p->pEntries[regNo];
  if (!e.uri[0]) {
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, "Empty URI");
    return;
  }
  if (!p->proxy[0]) {
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, "No proxy configured");
    return;
  }
  // The status changes before the request is sent, as the answer handlers decide by it what an
  // answer means. The old server cause is passed on so that a mere attempt does not report a
  // failed server as working again.
  sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_REGISTERING, 0, nullptr, e.serverStatusCause);
  yv_log_print(p->pRegLog, 6, "Sending register request for %s to %s.", e.uri, p->proxy);
  // A new attempt may answer one challenge again; SIPREG_challenge() sets this flag once it has
  // done so.
  e.bAuthSent = 0;
  if (!sendRegister(ctx, p, regNo, p->defaultTimeout, true)) {
    yv_log_print(p->pRegLog, 4,
                 "Unable to send scheduled register req - invalid message (probably missing "
                 "local ip address).");
    // Retried after the usual delay: with refresh 0 the work step would try again at once,
    // every 0.3 s, for as long as the message cannot be built.
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED, sipreg_retry_delay(++e.retries),
                      "Internal error");
  }
}

// Confirms an un-registration once and takes bUnregistering down with it. The answer handlers and
// the cleanup timer can therefore all call this without checking first; calls outside an
// un-registration do nothing.
void endUnregistration(FsmContext *ctx, SipRegPriv *p)
{
  if (!p->bUnregistering)
    return;
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  p->bUnregistering = 0;
  sipua_stop_timer(ctx, &p->cleanupTimer);
}

void sendDeregister(FsmContext *ctx, SipRegPriv *p, int regNo)
{
  SipRegEntry &e = p->pEntries[regNo];
  // An INACTIVE entry has no binding to remove, so no request goes out and no answer would come to
  // end a running un-registration; it is ended here instead.
  if (e.status == SIP_REG_STATUS_INACTIVE) {
    yv_log_print(p->pRegLog, 7, " no need to De-Register, since state is INACTIVE");
    endUnregistration(ctx, p);
    return;
  }
  // DEREGISTER has to be set before the answer arrives: SIPREG_transCnf() reads a 2xx in this
  // state as "removed" and in REGISTERING as "registered".
  sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_DEREGISTER, 0, nullptr, e.serverStatusCause);
  yv_log_print(p->pRegLog, 6, "Sending deregister request for %s to %s.", e.uri, p->proxy);
  e.bAuthSent = 0;
  if (!sendRegister(ctx, p, regNo, 0, true))
    yv_log_print(p->pRegLog, 4, "failed to init Register in sendDeregister");
}

void sipreg_schedule_keepalive(FsmContext *ctx, SipRegPriv *p)
{
  // 0 means that no interval is known yet, as in MS mode before the first answer, and leaves the
  // timer off.
  if (p->keepAliveInUse > 0) {
    yv_log_print(p->pRegLog, 7, "Scheduling new keep-alive for proxy %s in %d seconds.", p->proxy,
                 p->keepAliveInUse);
    // keepAliveInUse is in seconds and the timer runs in steps of 10 ms, so 30 seconds become
    // 3000.
    sipua_restart_timer(ctx, &p->keepAliveTimer, uint32_t(p->keepAliveInUse) * 100,
                        SIP_Reg_Keepalive_Timeout);
  } else {
    yv_log_print(p->pRegLog, 7, "Not scheduling keep-alive for %s.", p->proxy);
  }
}

void sipreg_start_work_timer(FsmContext *ctx, SipRegPriv *p)
{
  // A timer already running is left alone. Restarting it on each call would push the work step
  // back again and again while requests keep coming in.
  if (p->bWorkRunning) {
    yv_log_print(p->pRegLog, 7, "Assuming work timer is actually started (outboundindex: %d).",
                 p->outboundIndex);
    return;
  }
  yv_log_print(p->pRegLog, 7, "Starting work timer (outboundindex: %d).", p->outboundIndex);
  p->bWorkRunning = 1;
  // 30 steps of 10 ms: the work step runs 0.3 s later, and requests made within that time are
  // handled by the same run.
  sipua_restart_timer(ctx, &p->workTimer, 30, SIP_Reg_Work_Timeout);
}

// Puts a freshly applied configuration to work. It changes nothing while the interface is unknown;
// otherwise it reports the server status, has all entries registered anew and chooses the
// keep-alive.
void sipreg_start(FsmContext *ctx, SipRegPriv *p)
{
  if (p->addressType == -1) {
    yv_log_print(p->pRegLog, 6, "Waiting with execution as interface not set...");
    return;
  }
  sendServerStatus(ctx, p, nullptr);
  // Marking each entry as new makes the work step register it under the new proxy and settings,
  // even if its URI stayed the same.
  for (int i = 0; i < p->iMaxSipRegs; i++)
    p->pEntries[i].bHasNewValue = 1;
  sipua_stop_timer(ctx, &p->keepAliveTimer);
  p->bOutboundKaStarted = 0;
  p->maxKeepAlive = 120;
  if (serverprops_test(&p->props, PING_KEEPALIVE)) {
    yv_log_print(p->pRegLog, 6, "NORTEL-mode, starting PING keep-alive");
    p->keepAliveInUse = 30;
    sipreg_schedule_keepalive(ctx, p);
  } else if (serverprops_test(&p->props, MS_KEEPALIVE)) {
    yv_log_print(p->pRegLog, 6, "MS-mode, delaying keep-alive until recv response");
    // The interval comes from the registrar: SIPREG_transCnf() reads it from the keep-alive header
    // of an answer and starts the timer then. Until that happens 0 keeps
    // sipreg_schedule_keepalive() from starting it.
    p->keepAliveInUse = 0;
  } else {
    p->keepAliveInUse = p->keepAliveInterval;
    sipreg_schedule_keepalive(ctx, p);
    yv_log_print(p->pRegLog, 6, "Default keep-alive, %d sec interval", p->keepAliveInterval);
  }
  sipreg_start_work_timer(ctx, p);
}

void applyConfig(FsmContext *ctx, SipRegPriv *p, const SIPIntConfig *c)
{
  p->parentAddr = c->stackAddr;
  p->uaAddr = c->uaAddr;
  p->evNotifyAddr = c->evNotifyAddr;
  p->serviceAddr = c->serviceAddr;
  p->bPendingCfg = 0;
  p->bOutboundEnabled = c->bOutboundEnabled;
  const SIPConfigProfile &pr = c->profile;
  p->addressType = pr.addressType;
  // Used for the Call-ID only. Type 1 takes the IPv6 address; the other types take IPv4, the dual
  // type 2 included.
  const NetAddr *own = pr.addressType == 1 ? &pr.ifAddrV6 : &pr.ifAddrV4;
  if (pr.addressType == 2)
    yv_log_print(p->pRegLog, 4,
                 "SipReg F Dual TCP/IP stack not supported with SIP (Register Config)");
  else if (pr.addressType == -1)
    yv_log_print(p->pRegLog, 4, "SipReg F IP address type undefined (Register)");
  else if (pr.addressType < 0 || pr.addressType > 2)
    yv_log_print(p->pRegLog, 4, "SipReg F IP address type unknown (FIX ME!) (Register)");
  // An empty Call-ID marks failure, and sipreg_build_options() falls back to its tag in that case.
  // With an address type out of range the earlier Call-ID stays as it was.
  if (pr.addressType >= 0 && pr.addressType <= 2 &&
      !SIPUTILS_makeCallId(p->callId, sizeof p->callId, own))
    p->callId[0] = '\0';
  // outboundIndex selects this instance's proxy out of the profile; SIPREG_size() accepts only 0
  // to 3 for it.
  sipua_copy_text(p->proxy, sizeof p->proxy, pr.outboundProxy[p->outboundIndex]);
  p->defaultTimeout = pr.registrar.expires;
  p->bKeepAlive = pr.registrar.bKeepAlive;
  p->keepAliveInterval = pr.registrar.bKeepAlive ? pr.registrar.keepAliveInterval : 30;
  p->props = c->serverProps;
  p->eDefaultTrnsp = pr.defaultTransport;
  p->selfV4 = pr.ifAddrV4;
  p->selfV6 = pr.ifAddrV6;
  // The order counts: dump() prints index 1 as the listen port. The TLS port becomes 0 without
  // crypto support.
  p->ports[0] = pr.thirdPort;
  p->ports[1] = pr.sipPort;
  p->ports[2] = c->bCryptoSupport ? pr.tlsPort : 0;
  p->bAllowMd5 = 1;
  // Without a valid instance in the configuration the one learned earlier is kept, so
  // sipreg_match_contacts() can still recognise our Contact by it.
  if (c->bInstanceValid)
    sipua_copy_text(p->instanceId, sizeof p->instanceId, c->instance);
  // Until this is set sipreg_tick() returns at once, so a tick cannot act on entries before there
  // is a proxy and a timeout.
  p->bConfigured = 1;
  (void)ctx;
}

// The higher bit is tested first, so trace flags 6, with both bits set, give level 7 and not 6;
// with neither bit set the level is 4.
void setLogLevel(FsmContext *ctx, SipRegPriv *p)
{
  yv_log_setLevel(const_cast<LogModule *>(p->pRegLog), (ctx->traceFlags & 4)   ? 7
                                                       : (ctx->traceFlags & 2) ? 6
                                                                               : 4);
}

// First configuration of an idle instance. The peer addresses are stored before any early return,
// so an instance that stays idle still knows them.
void configure(FsmContext *ctx, SipRegPriv *p, const SIPIntConfig *c)
{
  p->parentAddr = c->stackAddr;
  p->uaAddr = c->uaAddr;
  p->evNotifyAddr = c->evNotifyAddr;
  p->serviceAddr = c->serviceAddr;
  // No entries means that SIPREG_size() has not run yet. It allocates at least one element, so a
  // null pointer cannot stand for "zero registrations".
  if (!p->pEntries) {
    yv_log_print(p->pRegLog, 6, "Leaving SipReg FSM in idle (outbound index: %d).",
                 p->outboundIndex);
    return;
  }
  p->bPendingCfg = 0;
  p->bOutboundEnabled = c->bOutboundEnabled;
  // A further outbound index without a proxy has nothing to do and stays idle. Index 0 goes on
  // even without one, and its entries then get the cause "No proxy configured".
  if (p->outboundIndex != 0 && !c->profile.outboundProxy[p->outboundIndex][0])
    return;
  applyConfig(ctx, p, c);
  sipreg_start(ctx, p);
  // 1000 steps of 10 ms make the 10 s tick. sipreg_tick() subtracts 10 from the refresh values at
  // each run, so period and step have to change together.
  sipua_restart_timer(ctx, &p->refreshTimer, 1000, SIP_Reg_Refresh_Timeout);
  sipreg_schedule_keepalive(ctx, p);
  // When sipreg_start() returned early for lack of an interface, the work timer is started only
  // here; otherwise bWorkRunning makes this call do nothing.
  sipreg_start_work_timer(ctx, p);
  yv_log_print(p->pRegLog, 6,
               "Setting SipReg FSM in active (PROFILE index: %d, outbound index: %d).",
               p->profileIndex, p->outboundIndex);
  fsm_sendQuickSelfMsg(ctx, SIP_Reg_Activate, nullptr);
  setLogLevel(ctx, p);
}

bool allInactiveOrFailed(const SipRegPriv *p)
{
  for (int i = 0; i < p->iMaxSipRegs; i++)
    if (p->pEntries[i].status != SIP_REG_STATUS_INACTIVE &&
        p->pEntries[i].status != SIP_REG_STATUS_FAILED)
      return false;
  return true;
}

// A notice of a new configuration is confirmed only when no entry is registered or waiting for an
// answer, so the old bindings are dealt with before the change. Clearing bConfigNotice keeps the
// confirmation to one, though several handlers call this. With no entries it is sent at once.
void noticeDoneCheck(FsmContext *ctx, SipRegPriv *p)
{
  if (p->bPendingCfg && p->bConfigNotice && allInactiveOrFailed(p)) {
    p->bConfigNotice = 0;
    fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  }
}

// Runs every 10 s and on a configuration notice. It sends no requests itself: it counts the
// refresh times down and starts the work timer if an entry may need something. The notice is
// checked only when there is no work left.
void sipreg_tick(FsmContext *ctx, SipRegPriv *p)
{
  if (!p->bConfigured)
    return;
  bool bWork = false;
  for (int i = 0; i < p->iMaxSipRegs; i++) {
    SipRegEntry &e = p->pEntries[i];
    if (e.bHasNewValue && !p->bPendingCfg) {
      bWork = true;
      continue;
    }
    bool countDown = false;
    switch (e.status) {
    // These three need nothing from the tick: INACTIVE waits for a new value, and the other two
    // for the answer to a request already sent.
    case SIP_REG_STATUS_INACTIVE:
    case SIP_REG_STATUS_REGISTERING:
    case SIP_REG_STATUS_DEREGISTER:
      break;
    case SIP_REG_STATUS_REGISTERED:
      // While a configuration is pending the entry still counts as work, because the work step has
      // to de-register it, but its refresh time no longer matters and is not counted down.
      bWork = true;
      countDown = !p->bPendingCfg;
      break;
    case SIP_REG_STATUS_FAILED:
      if (!p->bPendingCfg) {
        countDown = true;
        bWork = true;
      }
      break;
    default:
      SIP_WARNING();
      break;
    }
    // The value stops between 1 and 10 and never goes below: 135 falls by tens to 15 and then 5,
    // and 11 becomes 1. From 10 down the work step renews a registered entry or retries a failed
    // one.
    if (countDown && e.refresh >= 11)
      e.refresh -= 10;
  }
  if (bWork) {
    sipreg_start_work_timer(ctx, p);
    return;
  }
  noticeDoneCheck(ctx, p);
}

void SIPREG_StateActivateNewValue(FsmContext *ctx, SipRegPriv *p, int regNo)
{
  SipRegEntry &e = p->pEntries[regNo];
  switch (e.status) {
  case SIP_REG_STATUS_INACTIVE:
  case SIP_REG_STATUS_FAILED: {
    // A new value starts the retry delays from the beginning again, whatever the old one had piled
    // up.
    e.retries = 0;
    if (!strchr(e.uri, '@') && p->proxy[0] && e.uri[0]) {
      char uri[SIPSTACK_URI_LEN];
      char host[SIP_OUTBOUND_PROXY_LEN];
      int n = sipua_proxy_host(p->proxy, true, host, sizeof host)
                  ? snprintf(uri, sizeof uri, "%s@%s", e.uri, host)
                  : -1;
      if (n > 0 && size_t(n) < sizeof uri)
        sipua_copy_text(e.uri, sizeof e.uri, uri);
    }
    SIPUTILS_makeTag(e.fromTag, sizeof e.fromTag);
    // Nothing to register, so the flag is simply cleared. A FAILED entry with an empty URI goes on
    // instead, and SIPREG_doRegister() turns it INACTIVE.
    if (e.status == SIP_REG_STATUS_INACTIVE && !e.uri[0]) {
      e.bHasNewValue = 0;
      return;
    }
    yv_log_print(p->pRegLog, 7,
                 e.status == SIP_REG_STATUS_INACTIVE
                     ? "Calling SIPREG_doRegister in SIPREG_StateActivateNewValue upon "
                       "SIP_REG_STATUS_INACTIVE."
                     : "Calling SIPREG_doRegister in SIPREG_StateActivateNewValue upon "
                       "SIP_REG_STATUS_FAILED.");
    SIPREG_doRegister(ctx, p, regNo);
    e.bHasNewValue = 0;
    return;
  }
  case SIP_REG_STATUS_REGISTERED:
    yv_log_print(p->pRegLog, 7,
                 "Calling SIPREG_doRegister in SIPREG_StateActivateNewValue upon "
                 "SIP_REG_STATUS_REGISTERED.");
    // bHasNewValue stays set on purpose: once the answer has made the entry INACTIVE, a later work
    // step comes back here and registers it.
    sendDeregister(ctx, p, regNo);
    return;
  case SIP_REG_STATUS_REGISTERING:
  case SIP_REG_STATUS_DEREGISTER:
    // A request is still under way. The flag stays set, so the work step looks again until the
    // answer has moved the entry to another state.
    return;
  default:
    yv_log_print(p->pRegLog, 4, "SipReg F Unexpected reg status");
    SIP_WARNING();
    return;
  }
}

// Finds our Contacts in a 2xx, sends the GRUU on and sets *pRefresh from our Contact's
// expires; true when one with an expires was found.
bool sipreg_match_contacts(FsmContext *ctx, SipRegPriv *p, const SipMsg *m, int32_t *pRefresh)
{
  bool bExpiresFound = false;
  int n = SipMsg_count(m, SIP_HDR_CONTACT);
  char own[64] = "";
  // Our Contact is recognised by the host text; IPv6 is used when the IPv4 address is unusable or
  // cannot be printed.
  if (sipua_addr_unusable(&p->selfV4) || !NetAddr_toString(&p->selfV4, own, sizeof own, false))
    NetAddr_toString(&p->selfV6, own, sizeof own, false);
  char gruu[SIPUA_GRUU_LEN] = "";
  bool bMs = serverprops_test(&p->props, MS_GRUU10);
  StrPool *pool = const_cast<StrPool *>(&m->pool);
  for (int i = 0; i < n; i++) {
    const SipHeader *c = SipMsg_constListValue(m, SIP_HDR_CONTACT, i);
    if (!c || !(c->flags & 1))
      continue;
    if (bMs) {
      const char *inst = SipParamList_value(&c->params, pool, "+sip.instance", false);
      // The parameter value wraps the id in other characters, hence the substring search. A
      // Contact without the parameter is taken as ours as well; without an instanceId of our own,
      // only such Contacts count.
      if (!inst || (p->instanceId[0] && strstr(inst, p->instanceId))) {
        const char *g = SipParamList_value(&c->params, pool, "gruu", false);
        yv_log_print(p->pRegLog, 7, "Contact %d: Indeed our. gruu='%s' instanceId='%s'\n", i,
                     g ? g : "", p->instanceId);
        if (g)
          sipua_copy_text(gruu, sizeof gruu, g);
      } else {
        yv_log_print(p->pRegLog, 7, "Contact %d: Not our. instanceId='%s'", i, p->instanceId);
      }
      // This mode reads no expires from the Contact, so the method returns false and
      // refreshFromOk() turns to the Expires header. The loop runs on, and the last GRUU found
      // wins.
      continue;
    }
    const char *h = c->u.nameAddr.url.pHost;
    if (!h || strcmp(h, own))
      continue;
    const char *exp = SipParamList_value(&c->params, pool, "expires", false);
    yv_log_print(p->pRegLog, 7, "Found matching Contact, using expires=%s", exp ? exp : "not set");
    // The public GRUU goes first because it stays the same across registrations, while a temporary
    // one is replaced by newer ones.
    const char *g = SipParamList_value(&c->params, pool, "pub-gruu", false);
    if (!g)
      g = SipParamList_value(&c->params, pool, "temp-gruu", false);
    if (g)
      sipua_copy_text(gruu, sizeof gruu, g);
    // The refresh comes after three quarters of the granted time, so it is done before the binding
    // runs out: 3600 gives 2700. The division comes first and drops the remainder, so 50 gives 36.
    if (exp) {
      *pRefresh = (atoi(exp) / 4) * 3;
      bExpiresFound = true;
    }
    break;
  }
  if (gruu[0]) {
    SipUaSetGruu s;
    memset(&s, 0, sizeof s);
    s.profileIndex = p->profileIndex;
    // Surrounding quotes are removed, as the GRUU is passed on as a plain URI: a quoted text of 7
    // characters yields the 5 between the quotes. The length test keeps a single quote character
    // from counting as both ends.
    size_t len = strlen(gruu);
    if (len >= 2 && gruu[0] == '"' && gruu[len - 1] == '"')
      snprintf(s.gruu, sizeof s.gruu, "%.*s", int(len - 2), gruu + 1);
    else
      sipua_copy_text(s.gruu, sizeof s.gruu, gruu);
    sipua_send_struct(ctx, SIPUA_Set_Gruu, p->uaAddr, s);
    if (serverprops_test(&p->props, MS_SERVICE_PRESENCE))
      sipua_send_struct(ctx, SIPUA_Set_Gruu, p->serviceAddr, s);
  }
  return bExpiresFound;
}

// The refresh of a registration that the registrar accepted.
int32_t refreshFromOk(FsmContext *ctx, SipRegPriv *p, const SipMsg *m, bool bSecureChanged,
                      int regNo)
{
  SipRegEntry &e = p->pEntries[regNo];
  int32_t refresh = -1;
  bool bExpiresFound = false;
  if (SipMsg_count(m, SIP_HDR_CONTACT) > 0) {
    bExpiresFound = sipreg_match_contacts(ctx, p, m, &refresh);
    if (refresh < 0)
      refresh = p->defaultTimeout;
    // When the connection's security changed, the registration is repeated soon: the next tick
    // turns 11 into 1, and the work step then renews it.
    if (bSecureChanged)
      refresh = 11;
  } else {
    refresh = sipreg_retry_delay(++e.retries);
  }
  // Without an expires in our Contact the Expires header decides and replaces what was set above,
  // the 11 included: 3600 gives 2700. An Expires of 0 leaves the value alone. With no such header
  // 21 is used, which two ticks bring down to 1.
  if (!bExpiresFound) {
    const SipHeader *ex = SipMsg_constHeader(m, SIP_HDR_EXPIRES);
    if (ex) {
      if (ex->u.number > 0)
        refresh = int32_t((ex->u.number >> 2) * 3);
    } else {
      yv_log_print(p->pRegLog, 6, "SipReg 200 OK missing expires, therefore using %d by default.",
                   30);
      refresh = 21;
    }
  }
  return refresh;
}

void updateEvNotify(FsmContext *ctx, SipRegPriv *p, const SipMsg *m, int regNo)
{
  SipEventCapInd c;
  memset(&c, 0, sizeof c);
  sipua_copy_text(c.from, sizeof c.from, p->pEntries[regNo].uri);
  size_t used = 0;
  int n = SipMsg_count(m, SIP_HDR_ALLOW_EVENTS);
  for (int i = 0; i < n; i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_ALLOW_EVENTS, i);
    const char *t = h && (h->flags & 1) ? h->u.pText : nullptr;
    if (!t)
      continue;
    size_t len = strlen(t) + 1;
    // Packed like the supported list in sendServerStatus(): NUL-terminated names back to back, up
    // to 255 bytes, with count telling how many follow. The message goes out even with a count of
    // 0.
    if (used + len > 255) {
      yv_log_print(p->pRegLog, 6, "SipReg updateEvNotify: Not room for all events! (%d/%d)", i, n);
      break;
    }
    memcpy(c.names + used, t, len);
    used += len;
    c.count++;
  }
  sipua_send_struct(ctx, SipEvNotify_Event_Cap_Ind, p->evNotifyAddr, c);
}

void configureKeepAlivePings(FsmContext *ctx, SipRegPriv *p, bool bOn)
{
  SipTrnspConfigureKeepAlivePings k;
  memset(&k, 0, sizeof k);
  k.profileIndex = p->profileIndex;
  k.proxyIndex = p->outboundIndex;
  k.bEnable = bOn;
  k.bExpectPong = bOn;
  // Switching on uses maxKeepAlive, so sipreg_check_outbound() has to read the registrar's
  // Flow-Timer before calling this.
  k.interval = bOn ? p->maxKeepAlive : 0;
  sipua_send_struct(ctx, SipTrnsp_Configure_KeepAlive_Pings, p->uaAddr, k);
}

// False when outbound was asked for and the registrar does not support it.
bool sipreg_check_outbound(FsmContext *ctx, SipRegPriv *p, const SipMsg *m, int regNo)
{
  bool bRequired = false;
  int n = SipMsg_count(m, SIP_HDR_REQUIRE);
  for (int i = 0; i < n; i++) {
    const SipHeader *h = SipMsg_constListValue(m, SIP_HDR_REQUIRE, i);
    bRequired |= h && (h->flags & 1) && !strcmp(h->u.pText, "outbound");
  }
  // A registrar that applied outbound says so in the Require header of its answer.
  // bOutboundKaStarted remembers that the pings are running, so they are switched on or off only
  // when the support changes and not at each refresh.
  if (bRequired) {
    const SipHeader *ft = SipMsg_constHeader(m, SIP_HDR_FLOW_TIMER);
    if (ft) {
      p->maxKeepAlive = int32_t(ft->u.number);
      yv_log_print(p->pRegLog, 6, "Setting max keep-alive interval for proxy %s to %d.", p->proxy,
                   p->maxKeepAlive);
    }
    if (!p->bOutboundKaStarted) {
      yv_log_print(p->pRegLog, 6,
                   "Outbound Proxy %s and registrar supports outoutbound, starting keep-alive.",
                   p->proxy);
      p->bOutboundKaStarted = 1;
      configureKeepAlivePings(ctx, p, true);
    }
    return true;
  }
  if (p->bOutboundKaStarted) {
    yv_log_print(p->pRegLog, 6,
                 "Outbound Proxy %s and registrar no longer supports outoutbound, stopping "
                 "keep-alive.",
                 p->proxy);
    p->bOutboundKaStarted = 0;
    configureKeepAlivePings(ctx, p, false);
  }
  if (p->bOutboundEnabled) {
    yv_log_print(p->pRegLog, 4,
                 "Outbound is enabled, but it was not supported all the way to the registrar. "
                 "Stopping registrations.");
    // This cause text outlives the de-registration, because sendDeregister() and a 2xx to it pass
    // a null cause. The entry then ends INACTIVE and not FAILED, so the work step does not keep on
    // retrying against a registrar without outbound.
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED,
                      sipreg_retry_delay(++p->pEntries[regNo].retries), "Outbound not supported");
    sendDeregister(ctx, p, regNo);
    return false;
  }
  return true;
}

// The callers' buffer of 81 bytes fits the longest normal text: three digits, a space, 74
// characters of the phrase and the NUL make 79. A missing phrase leaves just the number and the
// space.
void failureCause(const SipMsg *m, char *pOut, size_t size)
{
  const char *reason = SipMsg_reasonPhrase(m);
  snprintf(pOut, size, "%d %.74s", SipMsg_statusCode(m), reason ? reason : "");
}

int regNoOf(int32_t cookie)
{
  return sip_tu_seq(cookie);
}

} // namespace

// Delay in seconds before the next attempt: 45 for the first, then 90, 135 and 180 from the fourth
// on, plus 0 to 9 at random so that many phones do not return in the same second. The count is
// limited to 10 before multiplying, so a counter that keeps growing cannot overflow the product.
int32_t sipreg_retry_delay(int32_t attempts)
{
  int32_t n = attempts < 10 ? attempts : 10;
  int32_t d = 45 * n;
  if (d > 180)
    d = 180;
  return d + rand() % 10;
}

// ---- life cycle

void SIPREG_init(FsmContext *ctx, SipRegPriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  p->pRegLog = yv_log_getModule("SipReg");
  // The instance number serves as outbound index until SIPREG_size() receives one in a notice.
  p->outboundIndex = ctx->ind;
  SIPAUTH_lctx_init(&p->lctx);
  reinit(ctx, p);
}

void SIPREG_destruct(FsmContext *, SipRegPriv *p)
{
  delete[] p->pEntries;
  p->pEntries = nullptr;
}

void SIPREG_nothing(FsmContext *, SipRegPriv *, void *) {}

void SIPREG_Common_doSIPResetToIdleReq(FsmContext *ctx, SipRegPriv *p, void *)
{
  yv_log_print(p->pRegLog, 7, "Running SIPREG_Common_doSIPyleReq.");
  reinit(ctx, p);
}

// Sets the number of entries while idle and confirms straight away, as there are no registrations
// to end first. The confirmation is sent even without a payload, so the sender is not left
// waiting.
void SIPREG_size(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *n = sipua_payload<SipConfigNotice>(ctx);
  if (n) {
    int32_t max = n->cfg.profile.maxRegistrations;
    // Limited to 0 to 64, as the value comes from the configuration and sets the size of the
    // allocation below.
    if (max < 0 || max > 64)
      max = max < 0 ? 0 : 64;
    if (n->profileIndex != 0 || n->outboundIndex > 3 || n->outboundIndex < 0)
      SIP_WARNING();
    p->profileIndex = n->profileIndex;
    if (n->outboundIndex >= 0 && n->outboundIndex <= 3)
      p->outboundIndex = n->outboundIndex;
    if (max != p->iMaxSipRegs || !p->pEntries) {
      // At least one element is allocated, so pEntries is not null after a notice with 0
      // registrations; configure() takes null to mean that no notice came. The parentheses zero
      // the entries.
      auto *e = new SipRegEntry[max > 0 ? max : 1]();
      // The zero from the allocation would count as a cause and give server status 6; -1 says that
      // nothing has failed.
      for (int i = 0; i < max; i++)
        e[i].serverStatusCause = -1;
      // Entries present in both sizes survive: going from 4 to 2 keeps the first two. The copy has
      // to come before the old array is deleted and while iMaxSipRegs still holds the old count.
      for (int i = 0; i < max && i < p->iMaxSipRegs && p->pEntries; i++)
        e[i] = p->pEntries[i];
      delete[] p->pEntries;
      p->pEntries = e;
      p->iMaxSipRegs = max;
    }
    p->bConfigNotice = 0;
  }
  fsm_sendMsg(ctx, SIP_Config_Notice_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void SIPREG_Idle_config(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (c)
    configure(ctx, p, c);
}

void SIPREG_Idle_work(FsmContext *, SipRegPriv *p, void *)
{
  // Only the flag is cleared, since an idle instance has nothing to send; left set, it would block
  // the first start of the timer after configuration.
  p->bWorkRunning = 0;
}

void SIPREG_Idle_unregister(FsmContext *ctx, SipRegPriv *, void *)
{
  // Nothing registered here: answered at once, so SipUa's count of answers holds.
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

// The confirmation is not sent from here directly. The tick starts the work timer for registered
// entries, which are then de-registered one after another, and noticeDoneCheck() confirms after
// the last answer. With nothing registered or under way, the tick confirms at once.
void SIPREG_Active_notice(FsmContext *ctx, SipRegPriv *p, void *)
{
  p->bPendingCfg = 1;
  p->bConfigNotice = 1;
  sipreg_tick(ctx, p);
}

void SIPREG_Active_config(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  p->bPendingCfg = 0;
  if (c) {
    applyConfig(ctx, p, c);
    sipreg_start(ctx, p);
    sipua_restart_timer(ctx, &p->refreshTimer, 1000, SIP_Reg_Refresh_Timeout);
  }
  // Credentials worked out under the old configuration are dropped. This is early enough although
  // sipreg_start() came first, because that only arms the work timer and no REGISTER goes out
  // before it fires.
  SIPAUTH_lctx_reset(&p->lctx);
}

void SIPREG_registerReq(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *r = sipua_payload<SipRegisterReq>(ctx);
  if (!r)
    return;
  // The text is terminated here before it is logged and copied as a string, whatever the sender
  // put in the last byte.
  r->aor[sizeof r->aor - 1] = '\0';
  const uint8_t bWaitForNewConfig = r->config_pending;
  if (r->word2 >= 0 && r->word2 < p->iMaxSipRegs) {
    yv_log_print(p->pRegLog, 6,
                 "SipRegisterReq: Trying to register '%s' (iRegNum=%d) on '%s' "
                 "(bWaitForNewConfig=%d).",
                 r->aor, r->word2, p->proxy, bWaitForNewConfig);
    SipRegEntry &e = p->pEntries[r->word2];
    e.bHasNewValue = 1;
    sipua_copy_text(e.uri, sizeof e.uri, r->aor);
    // With a configuration still to come the value is only stored. The work timer is then started
    // by sipreg_start() when that configuration arrives, so the URI is not registered with the old
    // proxy first.
    if (bWaitForNewConfig == 0)
      sipreg_start_work_timer(ctx, p);
  } else {
    yv_log_print(p->pRegLog, 6, "SipReg trying to register uri %d, which is above max %d", r->word2,
                 p->iMaxSipRegs);
    SIP_WARNING();
  }
}

namespace
{

// OPTIONS to the outbound proxy into m; false when it cannot be built.
bool sipreg_build_options(SipRegPriv *p, SipMsg *m, const char *host)
{
  SipMsg_initRequest(m);
  char from[100], tag[100], to[300];
  snprintf(from, sizeof from, "sip:%s", host);
  if (!sipua_proxy_uri(p->proxy, to, sizeof to))
    to[0] = '\0';
  bool ok = SIPUTILS_makeTag(tag, sizeof tag) && SipMsg_setMethodId(m, SIP_METHOD_OPTIONS) &&
            sipua_set_request_uri(m, from);
  if (!ok || !sipua_set_nameaddr(m, SIP_HDR_FROM, from, tag)) {
    yv_log_print(p->pRegLog, 4, "SipReg F Trying to ask for OPTIONS with invalid URI: '%s'", from);
    ok = false;
  }
  if (ok && !sipua_set_nameaddr(m, SIP_HDR_TO, to, nullptr)) {
    yv_log_print(p->pRegLog, 4, "dust");
    ok = false;
  }
  if (ok && p->proxy[0])
    ok = sipua_add_route(m, p->proxy);
  // The fresh tag stands in when applyConfig() could make no Call-ID, as the header may not be
  // empty.
  return ok && sipua_set_text(m, SIP_HDR_CALL_ID, p->callId[0] ? p->callId : tag) &&
         sipua_set_cseq(m, uint32_t(p->cseq++), SIP_METHOD_OPTIONS) &&
         sipua_add_via(m, host, nullptr) &&
         sipua_add_list_text(m, SIP_HDR_ACCEPT, "application/sdp");
}

} // namespace

void SIPREG_optionsReq(FsmContext *ctx, SipRegPriv *p, void *)
{
  yv_log_print(p->pRegLog, 6, "SipReg sending Options_Req");
  char host[64];
  if (!ownHost(p, host, sizeof host))
    return;
  SipMsg *m = new SipMsg;
  if (sipreg_build_options(p, m, host)) {
    yv_log_print(p->pRegLog, 6, "Sending option request to %s.", p->proxy);
    sendRequest(ctx, p, m, p->iMaxSipRegs);
  }
  delete m;
}

// ---- the tick and the work step

void SIPREG_refreshTimeout(FsmContext *ctx, SipRegPriv *p, void *)
{
  // The timer has fired, so its id is dropped before the next 10 s period is armed below.
  p->refreshTimer = 0;
  sipreg_tick(ctx, p);
  sipua_restart_timer(ctx, &p->refreshTimer, 1000, SIP_Reg_Refresh_Timeout);
}

// Does at most one thing per run: the first entry that needs something gets its request, the timer
// is started again and the next entry has its turn 0.3 s later. This spreads the requests, and the
// chain ends with a run that finds nothing to do.
void SIPREG_Active_doSIPRegWorkTimeout(FsmContext *ctx, SipRegPriv *p, void *)
{
  yv_log_print(p->pRegLog, 7, "Executing SIPREG_Active_doSIPRegWorkTimeout.");
  p->bWorkRunning = 0;
  p->workTimer = 0;
  for (int i = 0; i < p->iMaxSipRegs; i++) {
    SipRegEntry &e = p->pEntries[i];
    bool bAction = false;
    if (e.bHasNewValue && !p->bPendingCfg) {
      SIPREG_StateActivateNewValue(ctx, p, i);
      // Set even if the entry is only waiting for an answer. The timer then keeps running every
      // 0.3 s, so the new value is registered soon after the earlier request has ended.
      bAction = true;
    }
    // A pending configuration goes before any refresh: the binding is removed under the old
    // settings while these still apply.
    if (e.status == SIP_REG_STATUS_REGISTERED && p->bPendingCfg) {
      sendDeregister(ctx, p, i);
      bAction = true;
    } else if (!bAction && e.status == SIP_REG_STATUS_REGISTERED && e.refresh <= 10) {
      yv_log_print(p->pRegLog, 7, "Calling SIPREG_doRegister to refresh registration.");
      SIPREG_doRegister(ctx, p, i);
      bAction = true;
    } else if (!bAction && e.status == SIP_REG_STATUS_FAILED && !p->bPendingCfg &&
               e.refresh <= 10) {
      yv_log_print(p->pRegLog, 7, "Calling SIPREG_doRegister to get a registration.");
      SIPREG_doRegister(ctx, p, i);
      bAction = true;
    }
    if (bAction) {
      sipreg_start_work_timer(ctx, p);
      return;
    }
  }
  yv_log_print(p->pRegLog, 7, "Stopping work timer because we have nothing more to do.");
}

// ---- un-registration

void SIPREG_unregister(FsmContext *ctx, SipRegPriv *p, void *)
{
  p->bUnregistering = 1;
  for (int i = 0; i < p->iMaxSipRegs && p->bUnregistering; i++)
    sendDeregister(ctx, p, i);
  if (p->iMaxSipRegs == 0)
    endUnregistration(ctx, p);
  // Limits the wait to 0.3 s: SIPREG_cleanup() confirms after that, so a registrar that does not
  // answer cannot hold up the shutdown.
  if (p->bUnregistering)
    sipua_restart_timer(ctx, &p->cleanupTimer, 30, SIP_Reg_Cleanup_Timeout);
}

void SIPREG_cleanup(FsmContext *ctx, SipRegPriv *p, void *)
{
  p->cleanupTimer = 0;
  endUnregistration(ctx, p);
}

// ---- answers

void SIPREG_transCnf(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *t = sipua_payload<SipTransMsg>(ctx);
  if (!t)
    return;
  const SipMsg *m = &t->msg;
  // Remembered before it is overwritten, as a change between secure and insecure shortens the
  // refresh time in refreshFromOk().
  bool bWasSecure = p->bSecure;
  p->bSecure = t->bSecure;
  p->bVerified = t->bVerified;
  int regNo = regNoOf(t->tuCookie);
  int status = SipMsg_statusCode(m);
  int method = SipMsg_cseqMethodId(m);
  if (method == SIP_METHOD_PING) {
    if (regNo != p->iMaxSipRegs)
      SIP_WARNING();
    // The server refuses PING, so it is switched off for this instance. With the second flag set,
    // SIPREG_keepAlive() sends white space only if the properties ask for it.
    if (status == 420) {
      p->props.flags[PING_KEEPALIVE] = 0;
      p->props.flags[KEEPALIVE_TIMEOUT_NOOP] = 1;
    }
    return;
  }
  // This has to come before the access to pEntries: requests without an entry carry iMaxSipRegs as
  // their number, and the count may also have shrunk since the request was sent.
  if (method == SIP_METHOD_OPTIONS || regNo >= p->iMaxSipRegs) {
    if (method == SIP_METHOD_OPTIONS)
      yv_log_print(p->pRegLog, 7, "200 OK on options ?");
    else
      yv_log_print(p->pRegLog, 6, "iRegNo: %d, priv->iMaxSipRegs: %d", regNo, p->iMaxSipRegs);
    return;
  }
  SipRegEntry &e = p->pEntries[regNo];
  e.bAuthSent = 0;
  if (serverprops_test(&p->props, MS_KEEPALIVE)) {
    const SipHeader *ka = SipMsg_constHeader(m, SIP_HDR_MS_KEEP_ALIVE);
    if (ka && (ka->flags & 1) && !strcasecmp(ka->u.pText, "UAS")) {
      StrPool *pool = const_cast<StrPool *>(&m->pool);
      const char *hop = SipParamList_value(&ka->params, pool, "hop-hop", false);
      if (hop && !strcasecmp(hop, "yes")) {
        const char *to = SipParamList_value(&ka->params, pool, "timeout", false);
        if (to) {
          // Two thirds of the server's timeout leave room for a late keep-alive: 300 gives 200
          // seconds, and 100 gives 66 because the division drops the remainder.
          p->keepAliveInUse = (atoi(to) / 3) * 2;
          sipreg_schedule_keepalive(ctx, p);
        } else {
          yv_log_print(p->pRegLog, 6, "SipReg MS timeout param value is missing");
        }
      }
    }
  }
  bool bHandled = true;
  // False means that the entry has already been failed and a de-registration sent, so this answer
  // must not set another status. The checks at the end still run.
  if (e.status == SIP_REG_STATUS_REGISTERING && !sipreg_check_outbound(ctx, p, m, regNo))
    bHandled = false;
  if (bHandled && status >= 200 && status < 300) {
    e.retries = 0;
    int32_t refresh = refreshFromOk(ctx, p, m, bWasSecure != p->bSecure, regNo);
    // The same 2xx means "registered" or "removed", depending on which request the entry's status
    // says was under way.
    if (e.status == SIP_REG_STATUS_REGISTERING) {
      sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_REGISTERED, refresh, "", -1);
      updateEvNotify(ctx, p, m, regNo);
      // Sent again with the answer, since the indication from sipreg_set_status() carries neither
      // the server's name nor its supported list.
      sendServerStatus(ctx, p, m);
    } else if (e.status == SIP_REG_STATUS_DEREGISTER) {
      sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, nullptr, -1);
      sendServerStatus(ctx, p, m);
    } else {
      yv_log_print(p->pRegLog, 6, "SipReg unhandeled reg status: %d", e.status);
    }
  } else if (bHandled && status >= 300) {
    if (status >= 400) {
      yv_log_print(p->pRegLog, 6, "SipReg SIP Auth: received=%d", status);
      yv_log_print(p->pRegLog, 6,
                   "SipReg Got a 403 - if digest mode we reset internal authentication");
      SIPAUTH_lctx_403(&p->lctx);
    } else {
      yv_log_print(p->pRegLog, 6, "SipReg was %d redirected", status);
      const SipHeader *c = SipMsg_constListValue(m, SIP_HDR_CONTACT, 0);
      if (c && (c->flags & 1)) {
        SipRegisterRedirectInd r;
        memset(&r, 0, sizeof r);
        r.profileIndex = p->profileIndex;
        r.regNo = regNo;
        sipua_copy_text(r.redirectUri, sizeof r.redirectUri, c->u.nameAddr.url.pHost);
        sipua_send_struct(ctx, SIP_Register_Redirect_Ind, p->parentAddr, r);
      }
    }
    int32_t refresh = sipreg_retry_delay(++e.retries);
    const SipHeader *ra = SipMsg_constHeader(m, SIP_HDR_RETRY_AFTER);
    // The server's own wish replaces the computed delay. Values up to 10 become 11, so that a tick
    // has to pass before the retry, and more than a day is cut to 86400 seconds.
    if (ra)
      refresh = ra->u.number <= 10 ? 11 : int32_t(ra->u.number > 86400 ? 86400 : ra->u.number);
    char cause[81];
    failureCause(m, cause, sizeof cause);
    if (e.status == SIP_REG_STATUS_REGISTERING) {
      sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED, refresh, cause, -1);
      sendServerStatus(ctx, p, m);
    } else if (e.status == SIP_REG_STATUS_DEREGISTER) {
      // A refused de-registration also ends INACTIVE; staying in DEREGISTER would hold up both a
      // pending configuration and a new value.
      sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, cause, -1);
      sendServerStatus(ctx, p, m);
    } else {
      SIP_WARNING();
    }
  }
  noticeDoneCheck(ctx, p);
  endUnregistration(ctx, p);
}

// Answers a 401 or 407 style challenge by repeating the request with credentials. What is repeated
// follows from the entry's status: the full timeout when registering, 0 when de-registering. If no
// answer can be made, the attempt counts as failed.
void SIPREG_challenge(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *c = sipua_payload<SipTransAuthChallenge>(ctx);
  if (!c)
    return;
  yv_log_print(p->pRegLog, 6, "SipReg SIP Auth: received");
  if (ctx->traceFlags & 4)
    SIPAUTH_lctx_print(&p->lctx);
  int regNo = regNoOf(c->tuCookie);
  if (regNo >= p->iMaxSipRegs)
    return;
  SipRegEntry &e = p->pEntries[regNo];
  SipAuthUser *user = SIPAUTH_stackUser();
  bool bAnswered = false;
  // Credentials already refused (a second challenge that is not stale): no second try. With
  // Allow MD-5 off nothing is answered either; both fail the entry below, so it is tried again
  // after the retry delay instead of waiting for ever.
  if (p->bAllowMd5 && !(e.bAuthSent && !SIPAUTH_isStale(&c->response)) && user) {
    if (p->lctx.mode == SIPAUTH_MODE_DIGEST)
      SIPAUTH_lctx_2xx(&c->response, user, &p->lctx);
    bAnswered = SIPAUTH_lctx_401(&c->response, user, &p->lctx, nullptr, &c->request);
  }
  if (bAnswered) {
    if (e.status == SIP_REG_STATUS_REGISTERING) {
      // sendRegister() is called directly because SIPREG_doRegister() would clear bAuthSent, the
      // mark by which a second challenge is recognised as a refusal.
      if (!sendRegister(ctx, p, regNo, p->defaultTimeout, true)) {
        yv_log_print(p->pRegLog, 4,
                     "Unable to send scheduled register req - invalid message (probably missing "
                     "local ip address).");
        sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED, sipreg_retry_delay(++e.retries),
                          "Internal error");
        return;
      }
      e.bAuthSent = 1;
    } else if (e.status == SIP_REG_STATUS_DEREGISTER) {
      sendRegister(ctx, p, regNo, 0, true);
      e.bAuthSent = 1;
    } else {
      yv_log_print(p->pRegLog, 4, "SipReg AUTH Challenge UK state");
    }
    return;
  }
  e.bAuthSent = 0;
  int32_t refresh = sipreg_retry_delay(++e.retries);
  yv_log_print(p->pRegLog, 6, "SipReg Number of Attempts=%d and Refresh timer=%d", e.retries,
               refresh);
  char cause[81];
  failureCause(&c->response, cause, sizeof cause);
  if (e.status == SIP_REG_STATUS_DEREGISTER)
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, cause);
  else
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED, refresh, cause);
  noticeDoneCheck(ctx, p);
  endUnregistration(ctx, p);
}

// No answer came because the request could not be delivered. A registration fails and is retried
// after the usual delay; a de-registration ends INACTIVE. The transport cause is stored with the
// entry, so serverStatus() can tell DNS, timeout and connect failures apart.
void SIPREG_transRej(FsmContext *ctx, SipRegPriv *p, void *)
{
  auto *r = sipua_payload<SipTransRej>(ctx);
  if (!r)
    return;
  int regNo = regNoOf(r->tuCookie);
  if (regNo >= p->iMaxSipRegs)
    return;
  SipRegEntry &e = p->pEntries[regNo];
  bool bDereg = e.status == SIP_REG_STATUS_DEREGISTER;
  if (e.status != SIP_REG_STATUS_REGISTERING && !bDereg)
    SIP_WARNING();
  yv_log_print(p->pRegLog, 4, "Transport failed to send %sregistration (sipexcept: %i).",
               bDereg ? "de" : "", r->cause);
  char cause[81];
  if (r->cause == SIPTRNSP_CAUSE_CONNECT_FAILED) {
    char a[64] = "";
    NetAddr_toString(&r->addr, a, sizeof a, true);
    snprintf(cause, sizeof cause, "Unable to connect to %s", a);
  } else {
    sipua_copy_text(cause, sizeof cause, "network connection lost");
  }
  e.bAuthSent = 0;
  if (bDereg)
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_INACTIVE, 0, cause, r->cause);
  else
    sipreg_set_status(ctx, p, regNo, SIP_REG_STATUS_FAILED, sipreg_retry_delay(++e.retries), cause,
                      r->cause);
  noticeDoneCheck(ctx, p);
  endUnregistration(ctx, p);
}

void SIPREG_connectionLost(FsmContext *ctx, SipRegPriv *p, void *)
{
  yv_log_print(p->pRegLog, 6, "SipTransport indicates that connection to %s was lost.", p->proxy);
  // The pings belonged to the lost connection. With the flag cleared, the next accepted REGISTER
  // switches them on again, from the default interval unless the registrar names another.
  p->bOutboundKaStarted = 0;
  p->maxKeepAlive = 120;
  bool bDown = serverprops_test(&p->props, REPORT_PROXY_DOWN_IF_LOST_CONNECTION);
  for (int i = 0; i < p->iMaxSipRegs; i++) {
    if (p->pEntries[i].status != SIP_REG_STATUS_REGISTERED)
      continue;
    if (bDown) {
      // With 30 the next two ticks bring the value to 10, and the retry follows then, which gives
      // the proxy some time to recover.
      sipreg_set_status(ctx, p, i, SIP_REG_STATUS_FAILED, 30, "Proxy Down", 8);
    } else {
      sipreg_set_status(ctx, p, i, SIP_REG_STATUS_FAILED, 0, "Connection lost", 1);
      // 9 lies below the limit of 10, so the work timer started below registers again after 0.3 s
      // without waiting for a tick.
      p->pEntries[i].refresh = 9;
    }
  }
  if (bDown)
    SIPAUTH_lctx_reset(&p->lctx);
  else
    sipreg_start_work_timer(ctx, p);
  endUnregistration(ctx, p);
}

void SIPREG_keepAlive(FsmContext *ctx, SipRegPriv *p, void *)
{
  p->keepAliveTimer = 0;
  // With outbound enabled the transport sends its own pings, set up by configureKeepAlivePings(),
  // and without a proxy there is nobody to reach. In both cases the timer is not armed again.
  if (p->bOutboundEnabled || !p->proxy[0])
    return;
  if (serverprops_test(&p->props, PING_KEEPALIVE)) {
    // One PING goes out per registered entry, each with that entry's address in From. The cookie
    // number iMaxSipRegs keeps the answers away from the registrations.
    for (int i = 0; i < p->iMaxSipRegs; i++) {
      SipRegEntry &e = p->pEntries[i];
      if (e.status != SIP_REG_STATUS_REGISTERED || !e.uri[0])
        continue;
      SipMsg *m = new SipMsg;
      if (sipreg_build_ping(p, m, i)) {
        yv_log_print(p->pRegLog, 7, "Sending ping request for %s to %s.", e.uri, p->proxy);
        sendRequest(ctx, p, m, p->iMaxSipRegs);
      }
      delete m;
    }
  } else if (serverprops_test(&p->props, WHITESPACE_KEEPALIVE) ||
             !serverprops_test(&p->props, KEEPALIVE_TIMEOUT_NOOP)) {
    fsm_sendMsg(ctx, SipTrnsp_White_Space_Req, p->uaAddr.specId, p->uaAddr.ind, nullptr);
  }
  // Armed again even if nothing was sent this time, because the properties are tested afresh at
  // each run.
  sipreg_schedule_keepalive(ctx, p);
}

// ---- dump and console

namespace
{

void dump(const SipRegPriv *p)
{
  printf("Profile index : %d\n", p->profileIndex);
  printf("Outbound index : %d\n", p->outboundIndex);
  printf("\nActive Cfg:\n");
  printf("Outbound Proxy (%d) : %s\n", p->outboundIndex, p->proxy);
  printf("Default Timeout    : %d\n", p->defaultTimeout);
  printf("KeepAliveInterval  : %d\n", p->keepAliveInterval);
  printf("eDefaultTrnsp      : %d\n", p->eDefaultTrnsp);
  char a[64] = "";
  NetAddr_toString(&p->selfV4, a, sizeof a, false);
  printf("SelfAddr (IPv4)    : %s\n", a);
  // Emptied so that an IPv6 address that cannot be printed shows as blank and not as the IPv4 text
  // from above.
  a[0] = '\0';
  NetAddr_toString(&p->selfV6, a, sizeof a, false);
  printf("SelfAddr (IPv6)    : %s\n", a);
  printf("Listen port        : %d\n", p->ports[1]);
  char props[512];
  serverprops_print(&p->props, props, sizeof props);
  printf("Properties         : %s", props);
  for (int i = 0; i < p->iMaxSipRegs; i++)
    printf(" URI %d: '%s'\n", i, p->pEntries[i].uri);
  printf("\nbPendingCfg: %d\n", p->bPendingCfg);
  printf("bConfigNotice: %d\n", p->bConfigNotice);
  printf("\nStatus:\n");
  for (int i = 0; i < p->iMaxSipRegs; i++) {
    const SipRegEntry &e = p->pEntries[i];
    printf(" %d: URI='%s', status=%s, refresh=%d, retries=%d, bHasNewValue=%d\n", i, e.uri,
           statusName(e.status), e.refresh, e.retries, e.bHasNewValue);
  }
  printf("Local authentication status:\n");
  SIPAUTH_lctx_print(&p->lctx);
  printf("\nAllow MD-5: %s\n", p->bAllowMd5 ? "true" : "false");
  printf("\nSecure: %s\n", p->bSecure ? "true" : "false");
  printf("\nX.509 verified: %s\n", p->bVerified ? "true" : "false");
}

void cmdSetrf(FsmContext *, void *pInst, int, char **argv)
{
  auto *p = static_cast<SipRegPriv *>(pInst);
  if (!argv[0][0] || !argv[1][0])
    return;
  int regNo = atoi(argv[0]);
  if (regNo < 0 || regNo >= p->iMaxSipRegs) {
    printf("ERROR: SIPREG - setrf: <iRegNo> too big, max is %d\n", p->iMaxSipRegs - 1);
    return;
  }
  // A value of 10 or less makes the work step renew a registered entry or retry a failed one at
  // its next run: "setrf 0 5" does so for entry 0. Entries in other states do not act on it.
  p->pEntries[regNo].refresh = atoi(argv[1]);
}

void cmdList(FsmContext *, void *pInst, int, char **)
{
  dump(static_cast<SipRegPriv *>(pInst));
}

// The row of null pointers ends the table; sipcmd_run() is given no count, so it has to stay last.
const SipCmd kCommands[] = {
    {"setrf", 2, cmdSetrf, " setrf <regno> <refresh>"},
    {"list", 0, cmdList, "list data"},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

void SIPREG_dump(FsmContext *, SipRegPriv *p, void *)
{
  dump(p);
}

void SIPREG_command(FsmContext *ctx, SipRegPriv *p, void *pMsg)
{
  // Without a current message the size is given as 0, so pMsg is never passed with a length that
  // nothing backs.
  sipcmd_run(kCommands, ctx, p, pMsg, ctx->pMsg ? ctx->pMsg->size : 0);
}
