// SipStack: configuration save, compare and apply; session table and routing; reset.
#include "sipstack.h"

#include <cstdio>
#include <cstring>

#include "regctl.h"
#include "serverprops.h"
#include "sipfsmpayload.h"
#include "sipevnotify.h"
#include "sipstack_fsmtab.h"
#include "siptext.h"

namespace
{

// Marks an address nobody has filled in yet. isSet rejects it on both fields, so the handlers that
// check isSet first drop a message instead of sending it to this address.
const FsmAddr kNoAddr = {FSM_SPEC_NONE, -1};

// Only bit 0 of traceFlags counts here: flags 3 switch tracing on, flags 2 leave it off.
bool trace(const FsmContext *ctx)
{
  return (ctx->traceFlags & 1) != 0;
}

// Both halves have to be valid: a known spec with index -1 counts as unset, just like kNoAddr.
bool isSet(FsmAddr a)
{
  return a.specId != FSM_SPEC_NONE && a.ind >= 0;
}

void sendTo(FsmContext *ctx, uint32_t msgId, FsmAddr to, MsgBuf *pBuf)
{
  fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
}

// Passes on the received message under its own id and in its own buffer, so whatever a handler has
// changed in the payload beforehand travels along.
void forwardTo(FsmContext *ctx, FsmAddr to)
{
  fsm_sendMsg(ctx, ctx->msgId, to.specId, to.ind, ctx->pMsg);
}

// Last range check before a session index is used as an address. The caller hands over pBuf for
// good, whether the send happens or not.
void sendToSession(FsmContext *ctx, SipStackPriv *p, uint32_t msgId, int32_t index, MsgBuf *pBuf)
{
  if (index < 0 || index >= SIPSTACK_SESSIONS) {
    yv_log_print(p->pLog, 4, "SipStack()trying to send msg to unknown Session (%d)", index);
    // A buffer made for this send has no taker now and is given back here. The received message is
    // left alone, because it belongs to the dispatch in progress and not to this call.
    if (pBuf && pBuf != ctx->pMsg)
      fsm_returnMsgBuf(ctx, pBuf);
    return;
  }
  fsm_sendMsg(ctx, msgId, FSMSPEC_SipSession, index, pBuf);
}

// Free is marked by -1 and not by 0, since 0 is the valid stackID of the first slot. The cookie
// may stay stale, as allocate overwrites it before the slot is used again.
void clearTable(SipStackPriv *p)
{
  for (int i = 0; i < SIPSTACK_SESSIONS; i++) {
    p->pSessions[i].userID = -1;
    p->pSessions[i].stackID = -1;
  }
}

// Decides whether a new configuration may go out at once or has to wait. Only stackID is looked
// at, because a used slot can still have userID -1 after an incoming INVITE.
bool allFree(const SipStackPriv *p)
{
  for (int i = 0; i < SIPSTACK_SESSIONS; i++)
    if (p->pSessions[i].stackID != -1)
      return false;
  return true;
}

// Takes the lowest free slot and returns its index, or -1 when the table is full. The rule the
// other look-ups rest on is set here: a used slot's stackID equals its own index, which is also
// the index of the SipSession instance. With slots 0 and 1 used and 2 free, the call gets stackID
// 2.
int allocate(SipStackPriv *p, int32_t userID, int32_t cookie)
{
  for (int i = 0; i < SIPSTACK_SESSIONS; i++) {
    SessionTableEntry &e = p->pSessions[i];
    if (e.stackID == -1) {
      e.stackID = i;
      e.userID = userID;
      e.cookie = cookie;
      return i;
    }
  }
  return -1;
}

// No search is needed, as stackID is the slot index. Comparing the stored value with the index
// also turns away a free slot, which holds -1, so an id left over from a finished call gives -1
// until the slot is allocated again.
int findByStackId(const SipStackPriv *p, int32_t stackID)
{
  if (stackID < 0 || stackID >= SIPSTACK_SESSIONS || p->pSessions[stackID].stackID != stackID)
    return -1;
  return stackID;
}

// A given stackID decides alone: if it is stale the result is -1, even when userID would match a
// slot. The userID search serves users that do not know their stackID yet, and returns the lowest
// slot if two calls share a userID.
int findSession(const SipStackPriv *p, const SipApiHeader *h)
{
  if (h->stackID != -1)
    return findByStackId(p, h->stackID);
  if (h->userID != -1)
    for (int i = 0; i < SIPSTACK_SESSIONS; i++)
      if (p->pSessions[i].stackID != -1 && p->pSessions[i].userID == h->userID)
        return i;
  return -1;
}

void dumpTable(const SipStackPriv *p)
{
  for (int i = 0; i < SIPSTACK_SESSIONS; i++)
    yv_log_print(p->pLog, 4, "stackID=%d: %s, userID=%d", i,
                 p->pSessions[i].stackID == -1 ? "FREE" : "USED", p->pSessions[i].userID);
}

// To the sender: before any configuration the user address is not known yet.
void inviteRej(FsmContext *ctx, int32_t userID, int32_t cause)
{
  MsgBuf *pBuf;
  auto *r = sip_newPayload<SipInviteRej>(ctx, &pBuf);
  // Without a payload there is nothing to send, so the requester gets no answer in this case.
  if (!r)
    return;
  r->hdr.userID = userID;
  SIPUTILS_setRejectReason(&r->reason, cause, 0, "");
  fsm_sendMsg(ctx, SIP_Invite_Rej, ctx->srcSpec, ctx->srcInd, pBuf);
}

// Goes to the remembered user and not to the sender of the current message, because failures are
// also reported from handlers triggered by the user agent or a session.
void configRej(FsmContext *ctx, SipStackPriv *p)
{
  if (isSet(p->userAddr))
    sendTo(ctx, SIP_Config_Rej, p->userAddr, nullptr);
}

void sendIntConfig(FsmContext *ctx, SipStackPriv *p, FsmAddr to)
{
  MsgBuf *pBuf;
  auto *c = sip_newPayload<SIPIntConfig>(ctx, &pBuf);
  if (!c)
    return;
  sipstack_build_int_config(c, &p->config, FsmAddr{ctx->specId, ctx->ind}, p->overrideOutboundProxy,
                            p->redirectProxy, p->pLog);
  sendTo(ctx, SIP_Int_Config_Req, to, pBuf);
}

// First step of applying the stored configuration. The user agent gets it first,
// SipStack_uaConfigured then hands it to the sessions, and SipStack_sessionConfigured counts their
// answers before the user is told. The counter must start at 0 here, because the reset sequence
// uses it too.
void applyToUa(FsmContext *ctx, SipStackPriv *p)
{
  p->answerCounter = 0;
  p->bConfigInProgress = 1;
  sendIntConfig(ctx, p, p->uaAddr);
  fsm_setStateJob(ctx, SipStack_Wait_Ua_Cfg);
}

bool textDiffers(const char *a, const char *b)
{
  return strcmp(a, b) != 0;
}

// Compares the settings that do not belong to a profile. Fields compared with memcmp count over
// their full size, so bytes behind a terminating NUL also make a difference, while the textDiffers
// fields stop at the NUL and must have one.
bool globalsDiffer(const SIPConfigReq *s, const SIPConfigReq *r)
{
  if (s->serverType != r->serverType || memcmp(s->reserved, r->reserved, sizeof s->reserved) ||
      s->bHasMac != r->bHasMac || memcmp(s->macAddr, r->macAddr, sizeof s->macAddr) ||
      s->bTlsMutualAuth != r->bTlsMutualAuth || s->bTlsVerify != r->bTlsVerify ||
      textDiffers(s->tlsCommonName, r->tlsCommonName) ||
      textDiffers(s->tlsCertificate, r->tlsCertificate) ||
      textDiffers(s->tlsCipherList, r->tlsCipherList) || s->bEncryption != r->bEncryption ||
      s->flag1 != r->flag1 || s->bSystemAuth != r->bSystemAuth ||
      memcmp(s->privateKeyPassword, r->privateKeyPassword, sizeof s->privateKeyPassword) ||
      memcmp(s->privateKeyFile, r->privateKeyFile, sizeof s->privateKeyFile) ||
      memcmp(s->trustedCaFile, r->trustedCaFile, sizeof s->trustedCaFile) ||
      s->bOutboundEnabled != r->bOutboundEnabled || s->flag2 != r->flag2 ||
      s->extOptionCount != r->extOptionCount)
    return true;
  // The count comes from the user and sizes the memcmp below, so it is held between 0 and
  // SIP_MAX_EXT_OPTIONS. A count of -1 compares no entries, and one above the maximum compares the
  // whole array. Both records have the same count at this point.
  int n = r->extOptionCount < 0 ? 0 : r->extOptionCount;
  if (n > SIP_MAX_EXT_OPTIONS)
    n = SIP_MAX_EXT_OPTIONS;
  // The timeout value matters only while its flag is set. Values 5 and 9 with the flag off in both
  // records are no difference.
  if (memcmp(s->extOptions, r->extOptions, size_t(n) * sizeof(int32_t)) ||
      s->bConnectTimeout != r->bConnectTimeout ||
      (r->bConnectTimeout && s->connectTimeout != r->connectTimeout) ||
      s->bCryptoSupport != r->bCryptoSupport)
    return true;
  return false;
}

bool registrarDiffers(const RegistrarCfg &a, const RegistrarCfg &b)
{
  return a.expires != b.expires || textDiffers(a.loginName, b.loginName) ||
         textDiffers(a.password, b.password);
}

// From the leading port word through the default transport.
bool ifcfgDiffers(const SIPConfigProfile &a, const SIPConfigProfile &b)
{
  // The range depends on the member order of SIPConfigProfile: a field placed between thirdPort
  // and outboundProxy is compared automatically, one moved out of it is not.
  const size_t from = offsetof(SIPConfigProfile, thirdPort);
  const size_t to = offsetof(SIPConfigProfile, outboundProxy);
  return memcmp(reinterpret_cast<const char *>(&a) + from,
                reinterpret_cast<const char *>(&b) + from, to - from) != 0;
}

void copyText(char *pDst, size_t size, const char *pSrc)
{
  // The text is passed as an argument and not as the format, so a percent sign in a proxy URI
  // stays plain text. Longer texts are cut to size - 1 characters and always end with a NUL.
  snprintf(pDst, size, "%s", pSrc);
}

void dumpConfig(const SIPConfigReq *c, const LogModule *pLog)
{
  yv_log_print(pLog, 7, "---------SIPConfigReq - Start ----------\n");
  yv_log_print(pLog, 7, "Crypto support     : %s\n", c->bCryptoSupport ? "on" : "off");
  yv_log_print(pLog, 7, "Server Type        : %d\n", c->serverType);
  // At most one profile is read, whatever count the record claims. The save and index functions
  // limit their loops the same way.
  int n = c->numProfiles > 1 ? 1 : c->numProfiles;
  for (int i = 0; i < n; i++) {
    const SIPConfigProfile &pr = c->profile[i];
    yv_log_print(pLog, 7, "---------SIPConfig PROFILE %d - Start ----------\n", i);
    yv_log_print(pLog, 7, "Registrar cfg:\n");
    yv_log_print(pLog, 7, "   Expires   : %d\n", pr.registrar.expires);
    yv_log_print(pLog, 7, "   Login name: %.64s\n", pr.registrar.loginName);
    // The password is masked on purpose, as this dump also runs from the console command and the
    // status dump. Keep it so when adding fields.
    yv_log_print(pLog, 7, "   Password  : ***************\n");
    for (int k = 0; k < SIP_MAX_OUTBOUND_PROXIES; k++)
      yv_log_print(pLog, 7, "Outbound Proxy %d    : %.255s\n", k, pr.outboundProxy[k]);
    char a[64];
    if (!NetAddr_toString(&pr.ifAddrV4, a, sizeof a, false))
      copyText(a, sizeof a, "<INVALID ADDR>");
    yv_log_print(pLog, 7, "Interface IPv4 Addr: %s\n", a);
    if (!NetAddr_toString(&pr.ifAddrV6, a, sizeof a, false))
      copyText(a, sizeof a, "<INVALID ADDR>");
    yv_log_print(pLog, 7, "Interface IPv6 Addr: %s\n", a);
    static const char *const kTrnsp[] = {" TCP", " UDP", " TLS", " Auto"};
    int t = pr.defaultTransport;
    // The range check guards the table index, so a value outside 0 to 3 prints as Undef.
    yv_log_print(pLog, 7, "Default Trnsp      :%s", t >= 0 && t <= 3 ? kTrnsp[t] : " Undef");
    yv_log_print(pLog, 7, "%s",
                 pr.addressType == 0   ? "Addr Type: IPv4"
                 : pr.addressType == 1 ? "Addr Type: IPv6"
                                       : "Addr Type: BOTH");
    yv_log_print(pLog, 7, "---------SIPConfig PROFILE %d - End ----------\n", i);
  }
  yv_log_print(pLog, 7, "---------SIPConfigReq - End ----------\n");
}

// A record this stack can hold: one profile, profile 0 set.
bool acceptable(const SIPConfigReq *c, const LogModule *pLog)
{
  // Both configuration handlers call this before they touch the stored record, so a refused
  // request leaves the old configuration in force.
  if (c->numProfiles != 1 || !c->profile[0].bSet) {
    yv_log_print(pLog, 4, "SipStack() E config with %u profiles (profile 0 %s) refused",
                 unsigned(c->numProfiles), c->profile[0].bSet ? "set" : "unset");
    return false;
  }
  return true;
}

} // namespace

// Gives the index of the set profile, or -1 when none is set. As the loop looks at one profile at
// most, the result is 0 or -1, and the warning fires exactly when it is -1.
int sipstack_set_profile_index(const SIPConfigReq *pCfg, const LogModule *pLog)
{
  int found = -1, count = 0;
  int n = pCfg->numProfiles > 1 ? 1 : pCfg->numProfiles;
  for (int i = 0; i < n; i++)
    if (pCfg->profile[i].bSet) {
      found = i;
      count++;
    }
  if (count != 1) {
    (void)pLog;
    SIP_WARNING();
  }
  return found;
}

// Copies the request into the stored record, first the general settings, then the set profile. The
// result tells whether the number of set profiles matches the announced one: with numProfiles 1
// and profile 0 set it is 1 == 1 and true. With no set profile the stored record stays untouched.
bool sipstack_save_config(SIPConfigReq *s, const SIPConfigReq *r, const LogModule *pLog,
                          bool bTrace)
{
  int idx = sipstack_set_profile_index(r, pLog);
  if (idx < 0)
    return false;
  // The general settings are taken over only together with profile 0, the same rule
  // sipstack_compare_config uses when it decides whether they matter.
  if (idx == 0) {
    s->serverType = r->serverType;
    memcpy(s->reserved, r->reserved, sizeof s->reserved);
    s->bHasMac = r->bHasMac;
    memcpy(s->macAddr, r->macAddr, sizeof s->macAddr);
    s->bTlsMutualAuth = r->bTlsMutualAuth;
    s->bTlsVerify = r->bTlsVerify;
    memcpy(s->tlsCommonName, r->tlsCommonName, sizeof s->tlsCommonName);
    memcpy(s->tlsCertificate, r->tlsCertificate, sizeof s->tlsCertificate);
    memcpy(s->tlsCipherList, r->tlsCipherList, sizeof s->tlsCipherList);
    s->bEncryption = r->bEncryption;
    s->flag1 = r->flag1;
    s->bSystemAuth = r->bSystemAuth;
    memcpy(s->privateKeyPassword, r->privateKeyPassword, sizeof s->privateKeyPassword);
    memcpy(s->privateKeyFile, r->privateKeyFile, sizeof s->privateKeyFile);
    memcpy(s->trustedCaFile, r->trustedCaFile, sizeof s->trustedCaFile);
    s->bOutboundEnabled = r->bOutboundEnabled;
    s->flag2 = r->flag2;
    // The whole array is copied whatever the count says, so an odd count does no harm here. The
    // users of the array limit the count themselves.
    memcpy(s->extOptions, r->extOptions, sizeof s->extOptions);
    s->extOptionCount = r->extOptionCount;
    s->connectTimeout = r->connectTimeout;
    s->bConnectTimeout = r->bConnectTimeout;
    s->bCryptoSupport = r->bCryptoSupport;
    s->lastFlag = r->lastFlag;
  }
  s->profile[idx] = r->profile[idx];
  s->numProfiles = r->numProfiles;
  if (bTrace) {
    yv_log_print(pLog, 7, "SipStack(): saving Config");
    dumpConfig(r, pLog);
  }
  int set = 0;
  int n = s->numProfiles > 1 ? 1 : s->numProfiles;
  for (int i = 0; i < n; i++)
    set += s->profile[i].bSet ? 1 : 0;
  yv_log_print(pLog, 7, "Stored config now has %d profiles set", set);
  return set == r->numProfiles;
}

namespace
{

// True (and logged) when the address type, registrar, interface or maximum registrations of
// two profiles differ.
bool sipstack_compare_profile(const SIPConfigProfile &sp, const SIPConfigProfile &rp, int idx,
                              const LogModule *pLog)
{
  bool bAddr = sp.addressType != rp.addressType;
  bool bReg = registrarDiffers(sp.registrar, rp.registrar);
  bool bIf = ifcfgDiffers(sp, rp);
  bool bMax = sp.maxRegistrations != rp.maxRegistrations;
  if (!(bAddr || bReg || bIf || bMax))
    return false;
  yv_log_print(pLog, 7, "Profile %d%s%s%s differs; config considered NEW\n", idx,
               bReg ? " registrar" : "", bIf ? " ifcfg" : "", bMax ? " max-regs" : "");
  return true;
}

} // namespace

// True means the new record has to be applied. Checks run from general to specific and stop at the
// first difference, which is also the one logged. It has to run before sipstack_save_config, which
// would overwrite the record it compares against.
bool sipstack_compare_config(const SIPConfigReq *s, const SIPConfigReq *r, const LogModule *pLog)
{
  int idx = sipstack_set_profile_index(r, pLog);
  if (idx < 0)
    return false;
  if (idx == 0 && globalsDiffer(s, r)) {
    yv_log_print(pLog, 7,
                 "Config considered to be NEW since profile-unspecific attribute differ, as first "
                 "profile is the holder of GLOBAL attributes\n");
    return true;
  }
  const SIPConfigProfile &sp = s->profile[idx], &rp = r->profile[idx];
  if (!sp.bSet) {
    yv_log_print(pLog, 7, "Profile %d has was unset and got set; considered NEW\n", idx);
    return true;
  }
  if (sipstack_compare_profile(sp, rp, idx, pLog))
    return true;
  // With outbound enabled the whole proxy list counts, otherwise only entry 0 does. A change in
  // entry 1 alone is therefore no reason to reconfigure while outbound is off.
  if (s->bOutboundEnabled && r->bOutboundEnabled) {
    for (int k = 0; k < SIP_MAX_OUTBOUND_PROXIES; k++) {
      // The list ends at the first slot empty in both records. If only one side is empty, the
      // strncmp below sees the difference, so an added or removed proxy is noticed.
      if (!sp.outboundProxy[k][0] && !rp.outboundProxy[k][0])
        break;
      if (strncmp(sp.outboundProxy[k], rp.outboundProxy[k], SIP_OUTBOUND_PROXY_LEN)) {
        yv_log_print(pLog, 7, "Profile %d differs due to proxy %d; config considered NEW\n", idx,
                     k);
        return true;
      }
    }
  } else if (s->bOutboundEnabled != r->bOutboundEnabled) {
    yv_log_print(pLog, 7, "Profile %d differs due to enabled outbound; config considered NEW\n",
                 idx);
    return true;
  } else if (strncmp(sp.outboundProxy[0], rp.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN)) {
    yv_log_print(pLog, 7, "Profile %d differs due to the proxy; config considered NEW\n", idx);
    return true;
  }
  return false;
}

// Builds the internal record that the user agent and every session receive, from the stored user
// configuration and the addresses of the stack's parts. The stored configuration is const here:
// the proxy override and the option filter change only the outgoing copy, so a later build can go
// without them.
void sipstack_build_int_config(SIPIntConfig *o, const SIPConfigReq *c, FsmAddr stackAddr,
                               bool bOverrideProxy, const char *pRedirectProxy,
                               const LogModule *pLog)
{
  // Besides clearing leftovers, this sets extOptionCount to 0, which the loop further down uses as
  // its write index, and leaves bInstanceValid at 0 unless a UUID is made.
  memset(static_cast<void *>(o), 0, sizeof *o);
  o->stackAddr = stackAddr;
  o->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  o->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  o->trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
  o->sockHandlerAddr = FsmAddr{fsm_getSpecIdByName("SockHandler"), 0};
  o->dnsAddr = FsmAddr{fsm_getSpecIdByName("DNS"), 0};
  o->presenceAddr = FsmAddr{fsm_getSpecIdByName("MsPresence"), 0};
  o->evNotifyAddr = FsmAddr{fsm_getSpecIdByName("SipEvNotify"), 0};
  o->serviceAddr = FsmAddr{FSMSPEC_SipService, 0};
  serverprops_for_type(&o->serverProps, c->serverType, pLog);
  memcpy(o->macAddr, c->macAddr, sizeof o->macAddr);
  if (c->bHasMac) {
    // Twelve hex digits and a NUL, then a 36-character UUID and a NUL. Each pass writes two digits
    // at 2 * i, and its NUL is overwritten by the next pass: bytes 00 1A 2B 3C 4D 5E become
    // "001A2B3C4D5E". As the UUID is derived from the MAC, the same device keeps the same instance
    // text.
    char name[13], uuid[37];
    for (int i = 0; i < 6; i++)
      snprintf(name + 2 * i, 3, "%02X", c->macAddr[i]);
    if (SIPUTILS_instanceUuid(uuid, name)) {
      // The quotes and angle brackets are part of the value, as SIP's +sip.instance parameter
      // requires them.
      snprintf(o->instance, sizeof o->instance, "\"<urn:uuid:%s>\"", uuid);
      o->bInstanceValid = 1;
    }
  }
  o->bTlsMutualAuth = c->bTlsMutualAuth;
  o->bTlsVerify = c->bTlsVerify;
  memcpy(o->tlsCertificate, c->tlsCertificate, sizeof o->tlsCertificate);
  memcpy(o->tlsCipherList, c->tlsCipherList, sizeof o->tlsCipherList);
  o->bEncryption = c->bEncryption;
  o->flag1 = c->flag1;
  o->bSystemAuth = c->bSystemAuth;
  memcpy(o->privateKeyPassword, c->privateKeyPassword, sizeof o->privateKeyPassword);
  memcpy(o->privateKeyFile, c->privateKeyFile, sizeof o->privateKeyFile);
  memcpy(o->trustedCaFile, c->trustedCaFile, sizeof o->trustedCaFile);
  memcpy(o->tlsCommonName, c->tlsCommonName, sizeof o->tlsCommonName);
  o->profile = c->profile[0];
  bool bMs = c->serverType == SIP_SERVER_TYPE_MS;
  // The redirect target replaces proxy 0 only for this server type. For others the flag and the
  // text may be set and still have no effect.
  if (bOverrideProxy && bMs) {
    copyText(o->profile.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN, pRedirectProxy);
    yv_log_print(pLog, 4, "301 REGISTER redirect received, override proxy");
  }
  o->bOutboundEnabled = c->bOutboundEnabled;
  o->flag2 = c->flag2;
  int n = c->extOptionCount < 0 ? 0 : c->extOptionCount;
  if (n > SIP_MAX_EXT_OPTIONS)
    n = SIP_MAX_EXT_OPTIONS;
  // Copies with separate read and write positions, so a skipped option leaves no gap. For the MS
  // server type, three options with GRUU in the middle arrive as two adjacent entries with
  // extOptionCount 2.
  for (int i = 0; i < n; i++) {
    if (bMs && c->extOptions[i] == SIP_EXT_OPTION_GRUU) {
      yv_log_print(pLog, 4, "GRUU turned off due to ServerType");
      continue;
    }
    o->extOptions[o->extOptionCount++] = c->extOptions[i];
  }
  o->connectTimeout = c->connectTimeout;
  o->bConnectTimeout = c->bConnectTimeout;
  o->bCryptoSupport = c->bCryptoSupport;
  o->lastFlag = c->lastFlag;
}

void SipStack_init(FsmContext *, SipStackPriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  // The table lives from here until SipStack_destruct. The parentheses zero the entries, but zero
  // would read as a used slot 0, so clearTable has to follow.
  p->pSessions = new SessionTableEntry[SIPSTACK_SESSIONS]();
  clearTable(p);
  p->evNotifyAddr = FsmAddr{FSMSPEC_SipEvNotify, 0};
  p->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  // No user is known until a message arrives: the first configuration request fills userAddr, and
  // event and out-of-session requests fill their own addresses.
  p->userAddr = p->eventUserAddr = p->presenceUserAddr = p->oosInfoUserAddr = kNoAddr;
  p->oosInfoAddr = FsmAddr{FSMSPEC_SipOoSessionInfo, 0};
  p->lastAllocated = -1;
}

void SipStack_destruct(FsmContext *, SipStackPriv *p)
{
  delete[] p->pSessions;
  p->pSessions = nullptr;
}

// ---- configuration

void SipStack_Idle_config(FsmContext *ctx, SipStackPriv *p, void *)
{
  // Recorded before the checks, because configRej answers to this address. A refused first
  // configuration therefore still reaches its sender.
  p->userAddr = FsmAddr{ctx->srcSpec, ctx->srcInd};
  auto *c = sip_payloadOf<SIPConfigReq>(ctx);
  if (!c || !acceptable(c, p->pLog)) {
    configRej(ctx, p);
    return;
  }
  if (sipstack_save_config(&p->config, c, p->pLog, trace(ctx)))
    applyToUa(ctx, p);
  else
    yv_log_print(p->pLog, 7, "Incomplete config, staying idle\n");
}

void SipStack_Ready_config(FsmContext *ctx, SipStackPriv *p, void *)
{
  p->userAddr = FsmAddr{ctx->srcSpec, ctx->srcInd};
  auto *c = sip_payloadOf<SIPConfigReq>(ctx);
  if (!c || !acceptable(c, p->pLog)) {
    configRej(ctx, p);
    return;
  }
  // An unchanged configuration is confirmed straight away, without going through the user agent
  // and sessions, so repeating it does not disturb running calls.
  if (!sipstack_compare_config(&p->config, c, p->pLog)) {
    sendTo(ctx, SIP_Config_Cnf, p->userAddr, nullptr);
    return;
  }
  // The stored record changes now, even with calls running. Only handing it out is put off: the
  // flag makes SipStack_sessionRelease apply it when the last session is free, and the user gets
  // the confirmation after that.
  sipstack_save_config(&p->config, c, p->pLog, trace(ctx));
  if (allFree(p))
    applyToUa(ctx, p);
  else
    p->bPendingSIPConfigReq = 1;
}

// Answers the sender directly and leaves userAddr alone, so the user whose configuration is still
// being applied keeps its place and gets its own answer.
void SipStack_configBusy(FsmContext *ctx, SipStackPriv *, void *)
{
  fsm_sendMsg(ctx, SIP_Config_Rej, ctx->srcSpec, ctx->srcInd, nullptr);
}

// Second step, after the user agent. Every session instance gets its own buffer with a freshly
// built record, used or not, and the counter starts at 0 because each of them is expected to
// answer.
void SipStack_uaConfigured(FsmContext *ctx, SipStackPriv *p, void *)
{
  p->answerCounter = 0;
  if (trace(ctx))
    yv_log_print(p->pLog, 7, "SipStack(): applying Config");
  for (int i = 0; i < SIPSTACK_SESSIONS; i++) {
    MsgBuf *pBuf;
    auto *c = sip_newPayload<SIPIntConfig>(ctx, &pBuf);
    if (!c)
      return;
    sipstack_build_int_config(c, &p->config, FsmAddr{ctx->specId, ctx->ind},
                              p->overrideOutboundProxy, p->redirectProxy, p->pLog);
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipSession, i, pBuf);
  }
}

void SipStack_uaConfigRej(FsmContext *ctx, SipStackPriv *p, void *)
{
  yv_log_print(p->pLog, 4, "SipStack() F SIP UA configuration failed");
  p->bConfigInProgress = 0;
  configRej(ctx, p);
}

void SipStack_sessionConfigured(FsmContext *ctx, SipStackPriv *p, void *)
{
  // Waits for all answers and does not check who sent them, so each session must answer exactly
  // once. Only the last one confirms to the user and moves the stack to Ready.
  if (++p->answerCounter < SIPSTACK_SESSIONS)
    return;
  p->answerCounter = 0;
  p->bConfigInProgress = 0;
  sendTo(ctx, SIP_Config_Cnf, p->userAddr, nullptr);
  fsm_setStateJob(ctx, SipStack_Ready);
}

void SipStack_sessionConfigRej(FsmContext *ctx, SipStackPriv *p, void *)
{
  yv_log_print(p->pLog, 4, "SipStack() F SIP Session configuration failed");
  p->bConfigInProgress = 0;
  configRej(ctx, p);
}

// ---- reset

void SipStack_reset(FsmContext *ctx, SipStackPriv *p, void *)
{
  // A configuration waiting for its answer would otherwise never get one.
  if (p->bConfigInProgress || p->bPendingSIPConfigReq)
    configRej(ctx, p);
  // The flags are cleared after the rejection above, which depends on them. The counter restarts
  // because SipStack_sessionIdle uses it next, and answers already counted for a broken-off
  // configuration would end the reset too early.
  p->bConfigInProgress = 0;
  p->bPendingSIPConfigReq = 0;
  p->answerCounter = 0;
  // The user agent goes idle first. SipStack_uaIdle passes the reset to the sessions, and
  // SipStack_sessionIdle confirms to the user once all have answered.
  sendTo(ctx, SIP_Reset_To_Idle_Req, p->uaAddr, nullptr);
}

void SipStack_resetInIdle(FsmContext *ctx, SipStackPriv *, void *)
{
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

void SipStack_uaIdle(FsmContext *ctx, SipStackPriv *, void *)
{
  for (int i = 0; i < SIPSTACK_SESSIONS; i++)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipSession, i, nullptr);
}

void SipStack_sessionIdle(FsmContext *ctx, SipStackPriv *p, void *)
{
  if (++p->answerCounter < SIPSTACK_SESSIONS)
    return;
  p->answerCounter = 0;
  // The table is emptied only after every session has reported idle, so no slot can be given out
  // while its session still holds a call.
  clearTable(p);
  p->bPendingSIPConfigReq = 0;
  sendTo(ctx, SIP_Reset_To_Idle_Cnf, p->userAddr, nullptr);
  fsm_setStateJob(ctx, SipStack_Idle);
}

void SipStack_unregisterInIdle(FsmContext *ctx, SipStackPriv *, void *)
{
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, ctx->srcSpec, ctx->srcInd, nullptr);
}

// ---- calls

void SipStack_inviteNotReady(FsmContext *ctx, SipStackPriv *, void *)
{
  // A request without a readable header is still refused, with userID -1, so the sender does not
  // wait in vain.
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  inviteRej(ctx, h ? h->userID : -1, 3);
}

// Starts an outgoing call: reserves a slot, writes its stackID into the header and passes the same
// message to the session of that index. The session and the user can name the call by stackID from
// then on. A full table ends in a rejection to the sender.
void SipStack_inviteReq(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  if (!h) {
    SIP_WARNING();
    return;
  }
  int i = allocate(p, h->userID, h->cookie);
  if (i < 0) {
    yv_log_print(p->pLog, 4, "SipStack() E (SIP_Invite_Req) Unable to allocate SipSession");
    inviteRej(ctx, h->userID, 10);
    return;
  }
  *h = SipApiHeader{p->pSessions[i].userID, i, p->pSessions[i].cookie};
  sendToSession(ctx, p, ctx->msgId, i, ctx->pMsg);
}

void SipStack_inviteInd(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  if (!h) {
    SIP_WARNING();
    return;
  }
  // The user has not seen this call yet, so the slot starts with userID -1. SipStack_inviteRes
  // enters the real one when the user responds, and until then the call can be found by stackID
  // only.
  int i = allocate(p, -1, h->cookie);
  if (i < 0) {
    yv_log_print(p->pLog, 4, "SipStack() E (SIP_Invite_Ind) Unable to allocate SipSession");
    MsgBuf *pBuf;
    // With no session to carry the call, the stack refuses it itself through the user agent. The
    // header has no ids, so the dialog reference and the cookie are what identify the call.
    auto *d = sip_newPayload<SipUaInviteDny>(ctx, &pBuf);
    if (!d)
      return;
    d->hdr = SipApiHeader{-1, -1, h->cookie};
    // The indication comes from the dialog that holds the INVITE.
    d->dialogRef = ctx->srcSpec == FSMSPEC_SipDialog ? ctx->srcInd : -1;
    SIPUTILS_setRejectReason(&d->reason, 9, 486, "Busy Here");
    sendTo(ctx, SIPUA_Invite_Dny, p->uaAddr, pBuf);
    return;
  }
  p->lastAllocated = i;
  *h = SipApiHeader{-1, i, p->pSessions[i].cookie};
  sendToSession(ctx, p, ctx->msgId, i, ctx->pMsg);
}

void SipStack_inviteRes(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  int i = h ? findByStackId(p, h->stackID) : -1;
  if (i < 0) {
    yv_log_print(p->pLog, 4, "SipStack() Unable to find session %d (uid=%d)", h ? h->stackID : -1,
                 h ? h->userID : -1);
    return;
  }
  // Ties the user's id to an incoming call. Only stackID is used for the look-up, since the slot
  // may still hold userID -1, and from here on findSession can find the call by userID as well.
  p->pSessions[i].userID = h->userID;
  if (trace(ctx))
    yv_log_print(p->pLog, 7, "SipStack() SipStack_Ready_doSIPInviteRes: userID=%d and stackID=%d",
                 h->userID, h->stackID);
  sendToSession(ctx, p, ctx->msgId, i, ctx->pMsg);
}

// Routes the user's messages for an existing call. The session is found by stackID or, failing a
// given one, by userID.
void SipStack_toSession(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  int i = h ? findSession(p, h) : -1;
  if (i >= 0) {
    // Needed when the call was found by userID: the header then arrives with stackID -1, and the
    // session should see the real one.
    h->stackID = i;
    sendToSession(ctx, p, ctx->msgId, i, ctx->pMsg);
    return;
  }
  yv_log_print(p->pLog, 4, "SipStack() Unable to find session %d (uid=%d)", h ? h->stackID : -1,
               h ? h->userID : -1);
  // A hang-up can cross with the end of the call on the other side, when the slot is already free.
  // It is confirmed with the header it came with, whereas other messages without a session are
  // only logged.
  if (ctx->msgId == SIP_Bye_Req && h) {
    // The user still finishes the call.
    MsgBuf *pBuf;
    auto *c = sip_newPayload<SipApiHeaderMsg>(ctx, &pBuf);
    if (!c)
      return;
    c->hdr = *h;
    fsm_sendMsg(ctx, SIP_Bye_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
    return;
  }
  dumpTable(p);
  SIP_WARNING();
}

void SipStack_indToSession(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  int i = h ? findByStackId(p, h->stackID) : -1;
  if (i < 0) {
    // Never another call's session.
    yv_log_print(p->pLog, 4, "SipStack() F Unable to find session %d for %s, dropped",
                 h ? h->stackID : -1, fsm_getMsgName(ctx->msgId));
    return;
  }
  sendToSession(ctx, p, ctx->msgId, i, ctx->pMsg);
}

void SipStack_sessionRelease(FsmContext *ctx, SipStackPriv *p, void *)
{
  // A slot is freed only by its own session, recognised by the sender's index, and only if still
  // in use. A repeated release therefore changes nothing in the table.
  if (ctx->srcSpec == FSMSPEC_SipSession && ctx->srcInd >= 0 && ctx->srcInd < SIPSTACK_SESSIONS &&
      p->pSessions[ctx->srcInd].stackID == ctx->srcInd) {
    p->pSessions[ctx->srcInd].stackID = -1;
    p->pSessions[ctx->srcInd].userID = -1;
  }
  // Checked on every release, so the one that empties the table starts the waiting configuration.
  // The flag is cleared first, so that it is applied once.
  if (p->bPendingSIPConfigReq && allFree(p)) {
    p->bPendingSIPConfigReq = 0;
    applyToUa(ctx, p);
  }
}

void SipStack_byeRes(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  if (!h)
    return;
  MsgBuf *pBuf;
  auto *c = sip_newPayload<SipApiHeaderMsg>(ctx, &pBuf);
  if (!c)
    return;
  c->hdr = *h;
  sendTo(ctx, SIPUA_Bye_Res, p->uaAddr, pBuf);
}

void SipStack_referNotifyReq(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *r = sip_payloadOf<SipReferNotifyReq>(ctx);
  if (!r)
    return;
  MsgBuf *pBuf;
  auto *f = sip_newPayload<SipUaSipFragReq>(ctx, &pBuf);
  if (!f)
    return;
  f->hdr = r->hdr;
  f->dialogRef = r->dialogRef;
  // Builds the status line that reports the progress of a transfer. Status 200 with reason "OK"
  // gives "SIP/2.0 200 OK", length 14. The precision limits how much of the reason is used.
  int n = snprintf(f->fragment, sizeof f->fragment, "SIP/2.0 %d %.255s", r->status, r->reason);
  f->length = n < 0 ? 0 : n;
  f->status = r->status;
  if (trace(ctx))
    yv_log_print(p->pLog, 7,
                 "SipStack() Transfer Notify originating dialog ref=%d. userID=%d and stackID=%d",
                 r->dialogRef, r->hdr.userID, r->hdr.stackID);
  sendTo(ctx, SIPUA_SipFrag_Req, p->uaAddr, pBuf);
}

void SipStack_optionsRes(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *r = sip_payloadOf<SipOptionsRes>(ctx);
  if (!r)
    return;
  MsgBuf *pBuf;
  auto *o = sip_newPayload<SipOptionsRes>(ctx, &pBuf);
  if (!o)
    return;
  o->hdr = r->hdr;
  SIPUTILS_copyBody(&o->body, &r->body);
  sendTo(ctx, SIPUA_Options_Res, p->uaAddr, pBuf);
}

void SipStack_optionsInd(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *h = sip_payloadOf<SipApiHeader>(ctx);
  if (!h)
    return;
  MsgBuf *pBuf;
  auto *o = sip_newPayload<SipApiHeaderMsg>(ctx, &pBuf);
  if (!o)
    return;
  o->hdr = *h;
  sendTo(ctx, SIP_Options_Ind, p->userAddr, pBuf);
}

// ---- registration

void SipStack_registerNotReady(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *r = sip_payloadOf<SipRegisterReq>(ctx);
  if (!r)
    return;
  r->config_pending = 1;
  forwardTo(ctx, p->uaAddr);
}

void SipStack_registerReady(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *r = sip_payloadOf<SipRegisterReq>(ctx);
  if (!r)
    return;
  // A mark the sender has already set is kept. Otherwise the user agent learns here whether a new
  // configuration is still waiting for calls to end.
  if (r->config_pending == 0)
    r->config_pending = p->bPendingSIPConfigReq;
  forwardTo(ctx, p->uaAddr);
}

void SipStack_registerRedirect(FsmContext *ctx, SipStackPriv *p, void *)
{
  auto *r = sip_payloadOf<SipRegisterRedirectInd>(ctx);
  if (!r)
    return;
  if (trace(ctx))
    yv_log_print(p->pLog, 7,
                 "Register redirect (override was=%d) registerPROFILEIndex=%d\niRegNo=%d\n "
                 "redirectUri=%.255s",
                 p->overrideOutboundProxy, r->profileIndex, r->regNo, r->redirectUri);
  // The target is remembered for any server type, but sipstack_build_int_config uses it only for
  // the MS type, so only then is it worth configuring everything again.
  p->overrideOutboundProxy = 1;
  copyText(p->redirectProxy, sizeof p->redirectProxy, r->redirectUri);
  if (p->config.serverType == SIP_SERVER_TYPE_MS)
    applyToUa(ctx, p);
  else if (trace(ctx))
    yv_log_print(p->pLog, 7, "Register redirect has no effect for this server type");
}

// ---- plain forwarding

void SipStack_toUser(FsmContext *ctx, SipStackPriv *p, void *)
{
  if (!isSet(p->userAddr)) {
    yv_log_print(p->pLog, 4, "SipStack() %s without a user, dropped", fsm_getMsgName(ctx->msgId));
    return;
  }
  forwardTo(ctx, p->userAddr);
}

void SipStack_toUa(FsmContext *ctx, SipStackPriv *p, void *)
{
  forwardTo(ctx, p->uaAddr);
}

void SipStack_toService(FsmContext *ctx, SipStackPriv *, void *)
{
  forwardTo(ctx, FsmAddr{FSMSPEC_SipService, 0});
}

void SipStack_toPresence(FsmContext *ctx, SipStackPriv *p, void *)
{
  if (!isSet(p->presenceUserAddr)) {
    yv_log_print(p->pLog, 4,
                 "SipStack() SIP throwing away signaling to un-configured presence fsm");
    return;
  }
  forwardTo(ctx, p->presenceUserAddr);
}

void SipStack_oosInfoReq(FsmContext *ctx, SipStackPriv *p, void *)
{
  // The latest requester gets the answers. With two users asking in turn, SipStack_toOosUser sends
  // everything to the second.
  p->oosInfoUserAddr = FsmAddr{ctx->srcSpec, ctx->srcInd};
  forwardTo(ctx, p->oosInfoAddr);
}

void SipStack_toOosUser(FsmContext *ctx, SipStackPriv *p, void *)
{
  if (!isSet(p->oosInfoUserAddr)) {
    yv_log_print(p->pLog, 4, "SipStack() %s without a user, dropped", fsm_getMsgName(ctx->msgId));
    return;
  }
  forwardTo(ctx, p->oosInfoUserAddr);
}

void SipStack_logCmd(FsmContext *ctx, SipStackPriv *, void *)
{
  forwardTo(ctx, FsmAddr{FSMSPEC_SipTrnsp, 0});
}

// ---- event notification: the user's SIP_ messages and SipEvNotify's carry the same payloads

namespace
{

struct EvPair {
  uint32_t user;
  uint32_t evNotify;
};

// Read in both directions by evCounterpart, so each id may appear only once. A new event message
// needs a row here, or it is sent on as FSM_MSG_NONE.
const EvPair kEvPairs[] = {
    {SIP_Subscribe_Req, SipEvNotify_Subscribe_Req},
    {SIP_Subscribe_Res, SipEvNotify_Subscribe_Res},
    {SIP_Notify_Req, SipEvNotify_Notify_Req},
    {SIP_Un_Subscribe_Req, SipEvNotify_Un_Subscribe_Req},
    {SIP_Publish_Req, SipEvNotify_Publish_Req},
    {SIP_Subscribe_Cnf, SipEvNotify_Subscribe_Cnf},
    {SIP_Un_Subscribe_Cnf, SipEvNotify_Un_Subscribe_Cnf},
    {SIP_Subscribe_Rej, SipEvNotify_Subscribe_Rej},
    {SIP_Publish_Cnf, SipEvNotify_Publish_Cnf},
    {SIP_Publish_Rej, SipEvNotify_Publish_Rej},
    {SIP_Event_Ind, SipEvNotify_Event_Ind},
    {SIP_Subscribe_Ind, SipEvNotify_Subscribe_Ind},
};

uint32_t evCounterpart(uint32_t msgId)
{
  for (const EvPair &e : kEvPairs) {
    if (e.user == msgId)
      return e.evNotify;
    if (e.evNotify == msgId)
      return e.user;
  }
  return FSM_MSG_NONE;
}

} // namespace

void SipStack_evUserReq(FsmContext *ctx, SipStackPriv *p, void *)
{
  // Remembers the latest requester as the receiver of the answers and events that
  // SipStack_evToUser hands back.
  p->eventUserAddr = FsmAddr{ctx->srcSpec, ctx->srcInd};
  fsm_sendMsg(ctx, evCounterpart(ctx->msgId), p->evNotifyAddr.specId, p->evNotifyAddr.ind,
              ctx->pMsg);
}

// The user's SUBSCRIBE; its texts may fill their fields without an ending NUL.
void SipStack_Ready_doSIPSubscribeReq(FsmContext *ctx, SipStackPriv *p, void *pMsg)
{
  // The size check comes before the payload is read, since a shorter message does not hold all the
  // fields. The strnlen precisions keep the log within each field, and the request is forwarded
  // whether or not it is traced.
  if (trace(ctx) && ctx->pMsg && ctx->pMsg->size >= sizeof(SipEvNotifySubscribeReq)) {
    const auto *r = static_cast<const SipEvNotifySubscribeReq *>(MsgBuf_getData(ctx->pMsg));
    yv_log_print(p->pLog, 7,
                 "SipStack() SipStack_Ready_doSIPSubscribeReq\n                   To-URI: "
                 "%.*s\n                   From-URI: %.*s\n                   Event: \"%.*s\"",
                 int(strnlen(r->addr.toUri, sizeof r->addr.toUri)), r->addr.toUri,
                 int(strnlen(r->addr.fromUri, sizeof r->addr.fromUri)), r->addr.fromUri,
                 int(strnlen(r->event, sizeof r->event)), r->event);
  }
  SipStack_evUserReq(ctx, p, pMsg);
}

void SipStack_evToEvNotify(FsmContext *ctx, SipStackPriv *p, void *)
{
  fsm_sendMsg(ctx, evCounterpart(ctx->msgId), p->evNotifyAddr.specId, p->evNotifyAddr.ind,
              ctx->pMsg);
}

void SipStack_evToUser(FsmContext *ctx, SipStackPriv *p, void *)
{
  // A subscription from outside answers no earlier request, so it goes to the configuring user.
  // Everything else goes to the last event requester, with the configuring user as the fallback.
  FsmAddr to = ctx->msgId == SipEvNotify_Subscribe_Ind ? p->userAddr : p->eventUserAddr;
  if (!isSet(to))
    to = p->userAddr;
  if (!isSet(to)) {
    yv_log_print(p->pLog, 4, "SipStack() %s without an event user, dropped",
                 fsm_getMsgName(ctx->msgId));
    return;
  }
  fsm_sendMsg(ctx, evCounterpart(ctx->msgId), to.specId, to.ind, ctx->pMsg);
}

void SipStack_evLogOnly(FsmContext *ctx, SipStackPriv *p, void *)
{
  yv_log_print(p->pLog, 6, "SipStack() %s", fsm_getMsgName(ctx->msgId));
}

// ---- dump and console

namespace
{

void dump(const SipStackPriv *p)
{
  yv_log_print(p->pLog, 4, "bPendingSIPConfigReq: %d\n", p->bPendingSIPConfigReq);
  yv_log_print(p->pLog, 4, "Register redirect\n  overrideOutboundProxy=%d redirectProxy=%s\n",
               p->overrideOutboundProxy, p->redirectProxy);
  yv_log_print(p->pLog, 4, "SIPMSG = %zu\n", sizeof(SipMsg));
  yv_log_print(p->pLog, 4, "Event Notification users(of %d slots total)\n", 1);
  dumpTable(p);
  dumpConfig(&p->config, p->pLog);
}

} // namespace

void SipStack_statusDump(FsmContext *, SipStackPriv *p, void *)
{
  dump(p);
}

namespace
{

void cmdList(FsmContext *, void *pInst, int, char **)
{
  dump(static_cast<SipStackPriv *>(pInst));
}

void cmdOverride(FsmContext *, void *pInst, int, char **argv)
{
  auto *p = static_cast<SipStackPriv *>(pInst);
  // argv[0] is the first argument, not the command's name. Anything but the two words prints the
  // usage and changes nothing.
  if (strcmp(argv[0], "on") && strcmp(argv[0], "off")) {
    printf("301override <on|off>\n");
    return;
  }
  // Sets only the flag. Nothing is sent, so a change shows when the next internal configuration is
  // built.
  p->overrideOutboundProxy = strcmp(argv[0], "on") == 0;
  if (p->overrideOutboundProxy)
    yv_log_print(p->pLog, 4, "Will override outbound proxy with \"%s\" when config comes along\n",
                 p->redirectProxy);
  else
    yv_log_print(p->pLog, 4, "Will not override outbound proxy when config comes along\n");
}

void cmdProxy(FsmContext *, void *pInst, int, char **argv)
{
  auto *p = static_cast<SipStackPriv *>(pInst);
  // Writes the same field as a received redirect, so the later of the two wins. It takes effect
  // only with the override flag on and the MS server type.
  copyText(p->redirectProxy, sizeof p->redirectProxy, argv[0]);
  yv_log_print(p->pLog, 4, "Setting outbound proxy to \"%s\" (override flag=%d)\n",
               p->redirectProxy, p->overrideOutboundProxy);
}

// The row of null pointers ends the list and has to stay last. Rows whose function reads argv[0]
// carry a 1 in the second column, while cmdList ignores its arguments and carries 0.
const SipCmd kCommands[] = {
    {"list", 0, cmdList, "list data"},
    {"301override", 1, cmdOverride, "301override <on|off>"},
    {"301proxy", 1, cmdProxy, "301proxy <newProxy>"},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

void SipStack_command(FsmContext *ctx, SipStackPriv *p, void *pMsg)
{
  // A command without a buffer is passed on with size 0, so ctx->pMsg is not read through a null
  // pointer.
  sipcmd_run(kCommands, ctx, p, pMsg, ctx->pMsg ? ctx->pMsg->size : 0);
}
