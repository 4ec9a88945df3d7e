// SipUa: configuration order, reset, dialog map, call requests and orphaned refer
// subscriptions. The traffic side (routing and outgoing requests) is in sipuaroute.cpp.
#include "sipua.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "serverprops.h"
#include "sipreg.h"
#include "siptext.h"
#include "sipua_fsmtab.h"
#include "sipuapriv.h"

namespace
{

const FsmAddr kNoAddr = {FSM_SPEC_NONE, -1};

// The number of SipDialog instances: one DialogMap entry each.
int SipMsg_numDialogs()
{
  // One map entry is kept per SipDialog instance, so a map index is also the instance number that
  // messages to that dialog are sent to.
  return fsm_getNumInd(FSMSPEC_SipDialog);
}

// Puts an entry back to free: the memset clears bUsed, both tags and the Call-ID. The index is
// written back because forwarding uses it as the instance number. The two ids become -1, since 0
// could be taken for a real id.
void clearEntry(SipDialogMapEntry *e, int index)
{
  memset(static_cast<void *>(e), 0, sizeof *e);
  e->index = index;
  e->userID = -1;
  e->stackID = -1;
  e->cookie = 0;
}

// Compares against the local and the remote tag of each used entry, so a new tag can't coincide
// with either side of a dialog in the map.
bool tagInUse(const SipUaPriv *p, const char *pTag)
{
  for (int i = 0; i < p->dialogMap.numDialogs; i++) {
    const SipDialogMapEntry &e = p->dialogMap.aSipDialogs[i];
    if (e.bUsed && (!strcmp(e.szLocalTag, pTag) || !strcmp(e.szRemoteTag, pTag)))
      return true;
  }
  return false;
}

// Sends a private copy of the data, so callers may pass stack variables or fields of the record
// that change later. If no buffer is to be had, the message is dropped without a report to the
// caller.
void sendCopy(FsmContext *ctx, uint32_t msgId, FsmAddr to, const void *pData, uint32_t size)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, size);
  if (!pBuf)
    return;
  memcpy(MsgBuf_getData(pBuf), pData, size);
  fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
}

// Builds a notice that carries the whole configuration plus the outbound index. For registration
// processes that index equals the instance number; the other receivers get 0.
void sendNotice(FsmContext *ctx, const SIPIntConfig *pCfg, FsmAddr to, int32_t outboundIndex)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipConfigNotice));
  if (!pBuf)
    return;
  auto *n = static_cast<SipConfigNotice *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(n), 0, sizeof *n);
  n->cfg = *pCfg;
  n->profileIndex = 0;
  n->outboundIndex = outboundIndex;
  fsm_sendMsg(ctx, SIP_Config_Notice_Req, to.specId, to.ind, pBuf);
}

// Steps 2 to 4 of a configuration: notices to the registration and event processes and the
// configuration of SipService.
void sendNotices(FsmContext *ctx, SipUaPriv *p)
{
  // Registration processes are notified only when the profile is set. Each notice adds one to
  // iNumNoticedLeft, which SIPUA_noticeCnf counts down again, so a notice sent without the
  // increment would let the configuration activate too early.
  if (p->pending.profile.bSet)
    for (int i = 0; i < SIPREG_INSTANCES; i++) {
      sendNotice(ctx, &p->pending, FsmAddr{FSMSPEC_SipReg, i}, i);
      p->iNumNoticedLeft++;
    }
  fsm_sendMsg(ctx, SipEvNotify_Go_Inactive, FSMSPEC_SipEvNotify, 0, nullptr);
  sendNotice(ctx, &p->pending, FsmAddr{FSMSPEC_SipEvNotify, 0}, 0);
  p->iNumNoticedLeft++;
  // This message isn't counted in iNumNoticedLeft, so activation doesn't wait for an answer to it.
  sendCopy(ctx, SIP_Int_Config_Req, p->serviceAddr, &p->pending, sizeof p->pending);
}

// Loads the credentials of the pending profile into the authentication record. It compares them
// with p->active, so it must run before sipua_activate_config overwrites active with pending;
// afterwards no change would be seen.
void updateGlobalAuth(SipUaPriv *p)
{
  const SIPConfigProfile &pr = p->pending.profile;
  SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS];
  memset(table, 0, sizeof table);
  // Only the first entry is filled; the rest stay zeroed and so unused.
  table[0].used = 1;
  sipua_copy_text(table[0].user, sizeof table[0].user, pr.registrar.loginName);
  sipua_copy_text(table[0].password, sizeof table[0].password, pr.registrar.password);
  if (!SIPAUTH_setCredentialTable(&p->authUser, table))
    yv_log_print(p->pLog, 4, "SipUa() E credentials do not fit the authentication record");
  const SIPConfigProfile &old = p->active.profile;
  bool bProxyChanged = strcmp(old.outboundProxy[0], pr.outboundProxy[0]) != 0;
  // With the same first outbound proxy, login name and password, and credentials already present,
  // the record is left as it is. A change in one of them, or a record still without credentials,
  // goes on to set them anew.
  if (!bProxyChanged && !strcmp(old.registrar.loginName, pr.registrar.loginName) &&
      !strcmp(old.registrar.password, pr.registrar.password) &&
      p->authUser.gState != SIPAUTH_GSTATE_NO_CREDENTIALS)
    return;
  char host[64];
  // An undefined (-1) or out-of-range address type ends the update here, because the own host name
  // passed to SIPAUTH_setCredentials can't be formed. The table set above stays in place.
  if (pr.addressType == -1) {
    yv_log_print(p->pLog, 4, "SipUa() F IP address type undefined (updateGlobalAuth)");
    return;
  }
  if (pr.addressType < 0 || pr.addressType > 2) {
    yv_log_print(p->pLog, 4, "SipUa() F IP address type unknown (updateGlobalAuth)");
    return;
  }
  if (!sipua_own_host(pr.addressType, &pr.ifAddrV4, &pr.ifAddrV6, host, sizeof host)) {
    yv_log_print(p->pLog, 4, "SipUa() E Cannot convert Selfaddr to hostname");
    return;
  }
  bool ok = p->pending.bSystemAuth ? SIPAUTH_setCredentials(&p->authUser, "", "", "")
                                   : SIPAUTH_setCredentials(&p->authUser, pr.registrar.loginName,
                                                            pr.registrar.password, host);
  if (!ok)
    yv_log_print(p->pLog, 4, "SipUa() E credentials do not fit the authentication record");
}

} // namespace

// Tells whether a new configuration may be activated now. A map with no entries counts as all
// free.
bool sipua_all_free(const SipUaPriv *p)
{
  for (int i = 0; i < p->dialogMap.numDialogs; i++)
    if (p->dialogMap.aSipDialogs[i].bUsed)
      return false;
  return true;
}

SipDialogMapEntry *sipua_entry_of_stack(SipUaPriv *p, int32_t stackID)
{
  // -1 is what SIPUA_byeRes writes into an entry that is still in use. Without this test a message
  // carrying -1 would be matched to such a dialog.
  if (stackID == -1)
    return nullptr;
  for (int i = 0; i < p->dialogMap.numDialogs; i++)
    if (p->dialogMap.aSipDialogs[i].bUsed && p->dialogMap.aSipDialogs[i].stackID == stackID)
      return &p->dialogMap.aSipDialogs[i];
  return nullptr;
}

// The index comes out of a received message, so it is checked against the map bounds and against
// bUsed before an entry is handed out.
SipDialogMapEntry *sipua_entry_of_index(SipUaPriv *p, int32_t index)
{
  if (index < 0 || index >= p->dialogMap.numDialogs || !p->dialogMap.aSipDialogs[index].bUsed)
    return nullptr;
  return &p->dialogMap.aSipDialogs[index];
}

// The index is recovered by pointer subtraction, so e must point into this map and not to a copy
// of an entry.
void sipua_free_entry(SipUaPriv *p, SipDialogMapEntry *e)
{
  clearEntry(e, int(e - p->dialogMap.aSipDialogs));
}

// Draws tags until one is unused in the map, at most 100 times. A false return means no usable
// tag, and SIPUA_inviteReq then rejects the call.
bool sipua_make_local_tag(const SipUaPriv *p, char *pBuf, size_t size)
{
  for (int tries = 0; tries < 100; tries++) {
    if (!SIPUTILS_makeTag(pBuf, int(size)))
      return false;
    if (!tagInUse(p, pBuf))
      return true;
  }
  return false;
}

// Makes the pending configuration the active one and starts the chain of configuration requests:
// first the dialogs, then the transport layer, then in SIPUA_trLayConfigured the registration,
// event and session info processes. A reconfiguration comes here only once all dialogs are free.
void sipua_activate_config(FsmContext *ctx, SipUaPriv *p)
{
  const SIPIntConfig &c = p->pending;
  if (c.profile.bSet) {
    // Both this call and the proxy comparison below need the old profile in p->active, so they
    // come before the assignment.
    updateGlobalAuth(p);
    // A stored GRUU is dropped when the first outbound proxy changes; a later
    // SIPUA_Common_doSIPUASetGruu can store a new one.
    if (strcmp(p->active.profile.outboundProxy[0], c.profile.outboundProxy[0]))
      p->gruu[0] = '\0';
    p->bOutboundInUse = c.bOutboundEnabled;
  }
  p->active = c;
  p->addressType = c.profile.addressType;
  if (p->addressType == 2)
    yv_log_print(p->pLog, 4,
                 "SipUa() F Dual TCP/IP stack not supported with SIP (SIP UA Activate Config)");
  p->parentAddr = c.stackAddr;
  p->trLayAddr = c.trLayAddr;
  // The service address is replaced only by a usable one. With specId 0 or FSM_SPEC_NONE the
  // present address stays, which after a reset is SipService instance 0.
  if (c.serviceAddr.specId != 0 && c.serviceAddr.specId != FSM_SPEC_NONE)
    p->serviceAddr = c.serviceAddr;

  // Each flag stands for one option number from 0 to 7. Options {1, 3, 9} set opt[1] and opt[3],
  // while 9 raises a warning and is skipped, so it can't write past the array.
  bool opt[8] = {};
  // The count is capped to the size of the option list. A negative count passes the cap but gives
  // no loop turns.
  int n = c.extOptionCount > SIP_MAX_EXT_OPTIONS ? SIP_MAX_EXT_OPTIONS : c.extOptionCount;
  for (int i = 0; i < n; i++) {
    int v = c.extOptions[i];
    if (v < 0 || v > 7) {
      SIP_WARNING();
      continue;
    }
    opt[v] = true;
    if (v == 6 && p->dialogMap.numDialogs > 0) {
      // The literal is padded with zeros to 256 bytes, so sendCopy can read the full size it is
      // given. Only dialog 0 receives this message.
      static const char kDialog[256] = "dialog";
      sendCopy(ctx, SIPUA_Set_Allow_Event, FsmAddr{FSMSPEC_SipDialog, 0}, kDialog, sizeof kDialog);
    }
  }
  const ServerProps *sp = &c.serverProps;
  SipMsg_setSupported("replaces", opt[1]);
  // The header flags are set on and off alike, so an option missing from the new configuration is
  // withdrawn. Session timers and UPDATE are on unless a server property forbids them, and gruu
  // can be turned on by either an option or a server property.
  SipMsg_setSupported("timer", !serverprops_test(sp, SESSIONTIMER_UNAWARE));
  SipMsg_setSupported("gruu", opt[2] || serverprops_test(sp, MS_GRUU10));
  // Option 3 switches outbound and path together.
  SipMsg_setSupported("outbound", opt[3]);
  SipMsg_setSupported("path", opt[3]);
  SipMsg_setSupported("com.brasolin.sdp.extensions.v1", opt[4]);
  SipMsg_setAllowed("REFER", opt[0]);
  SipMsg_setAllowed("MESSAGE", opt[5]);
  SipMsg_setAllowed("UPDATE", !serverprops_test(sp, DISALLOW_UPDATE));

  // Set to the number of requests about to be sent; SIPUA_dialogConfigured counts it down and goes
  // on to the transport layer at zero.
  p->iNumConfiguredLeft = p->dialogMap.numDialogs;
  for (int i = 0; i < p->dialogMap.numDialogs; i++)
    sendCopy(ctx, SIP_Int_Config_Req, FsmAddr{FSMSPEC_SipDialog, i}, &p->active, sizeof p->active);
  // Without dialogs no answer would ever drive SIPUA_dialogConfigured, so its two closing messages
  // are sent from here.
  if (p->dialogMap.numDialogs == 0) {
    sendCopy(ctx, SIP_Int_Config_Req, p->trLayAddr, &p->pending, sizeof p->pending);
    fsm_sendQuickSelfMsg(ctx, SIPUA_XTo_Wait_TrLay_Cfg, nullptr);
  }
}

namespace
{

// Brings the record to its starting values, at start-up and at the end of a reset. The orphan
// slots must hold either null or a kept buffer when this is called, as every non-null pTermInd is
// given back. Pointers set up by SIPUA_init, such as the map and pStored407, are reused and not
// freed.
void clearRecord(FsmContext *ctx, SipUaPriv *p)
{
  for (int i = 0; i < p->dialogMap.numDialogs; i++)
    clearEntry(&p->dialogMap.aSipDialogs[i], i);
  for (int i = 0; i < one_off; i++) {
    OrphanedReferSub &o = p->orphanedReferSubs[i];
    // The slot owns this buffer, so it must be returned before the memset wipes the pointer, or it
    // would be lost.
    if (o.pTermInd) {
      yv_log_print(p->pLog, 4, "F We forget orphaned refer sub for '%s'", o.callId);
      fsm_returnMsgBuf(ctx, o.pTermInd);
    }
    memset(&o, 0, sizeof o);
    o.index = uint8_t(i);
  }
  p->addressType = -1;
  p->iNumConfiguredLeft = 0;
  p->iNumNoticedLeft = 0;
  p->bPendingCfg = 0;
  p->bGruuInUse = 0;
  p->bInstanceValid = 0;
  p->bIceInContact = 0;
  p->bUseProxy = 0;
  p->unregisterCounter = 0;
  memset(static_cast<void *>(&p->active), 0, sizeof p->active);
  memset(static_cast<void *>(&p->pending), 0, sizeof p->pending);
  // The memset left 0, which is a valid address type (IPv4). -1 marks it as undefined again.
  p->active.profile.addressType = -1;
  SIPAUTH_initUser(&p->authUser);
  p->gruu[0] = '\0';
  p->bOutboundInUse = 0;
  regctl_reset(&p->regCtl, p->pLog);
  SipMsg_initResponse(p->pStored407);
  SIPAUTH_lctx_reset(&p->proxyCtx);
  p->bProxyChallenge = 0;
  // These defaults hold until a configuration brings its own addresses.
  p->parentAddr = FsmAddr{FSMSPEC_SipStack, 0};
  p->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  p->serviceAddr = FsmAddr{FSMSPEC_SipService, 0};
}

// Ends an orphaned subscription towards the parent: a SIPUA_Bye_Ind built from the kept header
// goes first, then the kept SIPUA_Term_Ind itself. An index out of range or an unused slot is
// logged and refused.
void releaseOrphan(FsmContext *ctx, SipUaPriv *p, int i)
{
  if (i < 0 || i >= one_off || !p->orphanedReferSubs[i].used) {
    yv_log_print(p->pLog, 4, "SipUa() F refused to release orphaned refer sub %d", i);
    return;
  }
  OrphanedReferSub &o = p->orphanedReferSubs[i];
  MsgBuf *pTerm = o.pTermInd;
  // The slot is emptied before anything is sent, so the buffer pointer passed on below is no
  // longer held here and can't be returned a second time by clearRecord.
  o.used = 0;
  o.pTermInd = nullptr;
  o.callId[0] = '\0';
  if (!pTerm)
    return;
  auto *t = static_cast<SipUaTermInd *>(MsgBuf_getData(pTerm));
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipReasonMsg));
  // If no buffer is available, only the SIPUA_Bye_Ind is left out; the termination is still passed
  // on.
  if (pBuf) {
    auto *b = static_cast<SipReasonMsg *>(MsgBuf_getData(pBuf));
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->hdr = t->hdr;
    SIPUTILS_setRejectReason(&b->reason, 8, 0, "");
    fsm_sendMsg(ctx, SIPUA_Bye_Ind, p->parentAddr.specId, p->parentAddr.ind, pBuf);
  }
  fsm_sendMsg(ctx, SIPUA_Term_Ind, p->parentAddr.specId, p->parentAddr.ind, pTerm);
}

// Keeps the indication of a dialog that ended while the far end still expects NOTIFYs.
void keepOrphan(FsmContext *ctx, SipUaPriv *p, const char *pCallId)
{
  // The first pass looks for a free slot. If there is none, slot 0 is released, whatever its age,
  // and the second pass finds it free.
  for (int attempt = 0; attempt < 2; attempt++) {
    for (int i = 0; i < one_off; i++) {
      OrphanedReferSub &o = p->orphanedReferSubs[i];
      if (o.used && o.index != i) {
        // Never abort on a broken slot: it is refused and skipped.
        yv_log_print(p->pLog, 4, "SipUa() F orphaned refer sub slot %d is inconsistent", i);
        continue;
      }
      if (o.used)
        continue;
      o.used = 1;
      o.index = uint8_t(i);
      sipua_copy_text(o.callId, sizeof o.callId, pCallId);
      // The slot keeps the message being handled instead of a copy. The buffer then stays with the
      // slot until releaseOrphan sends it on, or clearRecord or SIPUA_destruct returns it.
      fsm_keepMsgBuf(ctx);
      o.pTermInd = ctx->pMsg;
      return;
    }
    yv_log_print(p->pLog, 4, "F We have too many orphaned refer subs to take care of");
    releaseOrphan(ctx, p, 0);
  }
}

// Passes on the current message under its own id. Handlers that change the payload in place rely
// on this, since the receiver gets the changed buffer.
void forwardTo(FsmContext *ctx, FsmAddr to)
{
  fsm_sendMsg(ctx, ctx->msgId, to.specId, to.ind, ctx->pMsg);
}

void forwardToDialog(FsmContext *ctx, int index)
{
  fsm_sendMsg(ctx, ctx->msgId, FSMSPEC_SipDialog, index, ctx->pMsg);
}

void sendInviteRej(FsmContext *ctx, SipUaPriv *p, const SipApiHeader &hdr, int32_t cause,
                   uint32_t status, const char *pText, uint32_t msgId = SIPUA_Invite_Rej)
{
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipInviteRej));
  if (!pBuf)
    return;
  auto *r = static_cast<SipInviteRej *>(MsgBuf_getData(pBuf));
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->hdr = hdr;
  SIPUTILS_setRejectReason(&r->reason, cause, status, pText);
  // The zeroed message would name dialog 0 here, which is a real index, so -1 is written
  // explicitly.
  r->referringDialog = -1;
  fsm_sendMsg(ctx, msgId, p->parentAddr.specId, p->parentAddr.ind, pBuf);
}

// Gives each registration process its own copy. With bWait the copy is marked config_pending;
// otherwise that field goes out as it was received.
void forwardToSipRegs(FsmContext *ctx, const SipRegisterReq *r, bool bWait)
{
  for (int i = 0; i < SIPREG_INSTANCES; i++) {
    SipRegisterReq copy = *r;
    if (bWait)
      copy.config_pending = 1;
    sendCopy(ctx, SIP_Register_Req, FsmAddr{FSMSPEC_SipReg, i}, &copy, sizeof copy);
  }
}

} // namespace

// ---- life cycle

void SIPUA_init(FsmContext *ctx, SipUaPriv *p)
{
  p->pLog = yv_log_getModule("SipStack");
  p->pMilestones = yv_log_getModule("Milestones");
  p->dialogMap.numDialogs = SipMsg_numDialogs();
  // At least one entry is allocated even without dialogs. numDialogs stays 0 in that case, so the
  // loops over the map never touch it.
  p->dialogMap.aSipDialogs =
      new SipDialogMapEntry[p->dialogMap.numDialogs > 0 ? p->dialogMap.numDialogs : 1]();
  p->pStored407 = new SipMsg;
  SipMsg_initResponse(p->pStored407);
  SIPAUTH_lctx_init(&p->proxyCtx);
  // clearRecord walks the dialog map and resets pStored407 and proxyCtx, so all three must have
  // been set up by now.
  clearRecord(ctx, p);
  // Registers a pointer into this record for the whole stack; SIPUA_destruct withdraws it before
  // the record goes away.
  SIPAUTH_setStackUser(&p->authUser);
}

void SIPUA_destruct(FsmContext *ctx, SipUaPriv *p)
{
  // Kept indications still belong to this record and are returned here, or their buffers would be
  // lost.
  for (OrphanedReferSub &o : p->orphanedReferSubs)
    if (o.pTermInd) {
      fsm_returnMsgBuf(ctx, o.pTermInd);
      o.pTermInd = nullptr;
    }
  // The pointer is withdrawn only if it is still ours, so a user registered by another record
  // isn't disturbed.
  if (SIPAUTH_stackUser() == &p->authUser)
    SIPAUTH_setStackUser(nullptr);
  delete[] p->dialogMap.aSipDialogs;
  p->dialogMap.aSipDialogs = nullptr;
  delete p->pStored407;
  p->pStored407 = nullptr;
}

void SIPUA_nothing(FsmContext *, SipUaPriv *, void *) {}

// ---- configuration

void SIPUA_firstConfig(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (!c) {
    SIP_WARNING();
    fsm_setStateJob(ctx, SIPUA_Idle);
    return;
  }
  if (c->uaAddr.specId != ctx->specId || c->uaAddr.ind != ctx->ind)
    SIP_WARNING();
  p->pending = *c;
  if (c->bInstanceValid) {
    p->bInstanceValid = 1;
    sipua_copy_text(p->instanceId, sizeof p->instanceId, c->instance);
  }
  p->iNumNoticedLeft = 0;
  sendNotices(ctx, p);
  sipua_activate_config(ctx, p);
}

// Counts the dialogs' answers. With three dialogs the first two leave 2 and 1 and return; the
// third reaches 0 and lets the transport layer be configured.
void SIPUA_dialogConfigured(FsmContext *ctx, SipUaPriv *p, void *)
{
  if (--p->iNumConfiguredLeft > 0)
    return;
  sendCopy(ctx, SIP_Int_Config_Req, p->trLayAddr, &p->pending, sizeof p->pending);
  fsm_sendQuickSelfMsg(ctx, SIPUA_XTo_Wait_TrLay_Cfg, nullptr);
}

// Last step of the chain: the remaining processes get the configuration, and the message just
// received is passed to the parent as the answer to its request.
void SIPUA_trLayConfigured(FsmContext *ctx, SipUaPriv *p, void *)
{
  for (int i = 0; i < SIPREG_INSTANCES; i++)
    sendCopy(ctx, SIP_Int_Config_Req, FsmAddr{FSMSPEC_SipReg, i}, &p->pending, sizeof p->pending);
  sendCopy(ctx, SIP_Int_Config_Req, FsmAddr{FSMSPEC_SipEvNotify, 0}, &p->pending,
           sizeof p->pending);
  sendCopy(ctx, SIP_Int_Config_Req, FsmAddr{FSMSPEC_SipOoSessionInfo, 0}, &p->pending,
           sizeof p->pending);
  forwardTo(ctx, p->parentAddr);
}

void SIPUA_configRej(FsmContext *ctx, SipUaPriv *p, void *)
{
  forwardTo(ctx, p->parentAddr);
}

// Stores a new configuration and asks the other processes to prepare for it. Activation follows in
// SIPUA_noticeCnf, or in SIPUA_termInd if calls are still running then. The GRUU, outbound and
// proxy switches below take effect at once.
void SIPUA_reconfig(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *c = sipua_payload<SIPIntConfig>(ctx);
  if (!c) {
    SIP_WARNING();
    return;
  }
  // Counting starts afresh, and pending is overwritten below, so a newer configuration replaces
  // one that is still waiting.
  p->iNumNoticedLeft = 0;
  bool bGruu = serverprops_test(&c->serverProps, MS_GRUU10);
  int n = c->extOptionCount > SIP_MAX_EXT_OPTIONS ? SIP_MAX_EXT_OPTIONS : c->extOptionCount;
  for (int i = 0; i < n; i++)
    bGruu |= c->extOptions[i] == SIP_EXT_OPTION_GRUU;
  p->bGruuInUse = bGruu;
  if (c->profile.bSet)
    p->bOutboundInUse = c->bOutboundEnabled;
  p->bUseProxy = c->flag2;
  p->pending = *c;
  sendNotices(ctx, p);
  // The transport layer gets a notice only on reconfiguration, and it is counted like the others.
  // Without a set profile two answers are awaited: one from SipEvNotify and one from here.
  sendNotice(ctx, &p->pending, p->trLayAddr, 0);
  p->iNumNoticedLeft++;
}

void SIPUA_noticeCnf(FsmContext *ctx, SipUaPriv *p, void *)
{
  if (p->iNumNoticedLeft <= 0)
    SIP_WARNING();
  // Only the last outstanding answer gets past this point.
  if (--p->iNumNoticedLeft >= 1)
    return;
  // Activation would reconfigure the dialog processes, so it must not happen under a running call.
  // With a dialog in use, bPendingCfg is set, and SIPUA_termInd activates the configuration when
  // the last entry is freed.
  if (sipua_all_free(p)) {
    yv_log_print(p->pLog, 7, "SipUa() Cfg rcvd activated - all dialogs are free.");
    sipua_activate_config(ctx, p);
    fsm_setStateJob(ctx, SIPUA_Wait_Dialog_Cfg);
  } else {
    yv_log_print(p->pLog, 7, "SipUa() Storing pending Cfg");
    p->bPendingCfg = 1;
  }
}

void SIPUA_registerWaitCfg(FsmContext *ctx, SipUaPriv *, void *)
{
  auto *r = sipua_payload<SipRegisterReq>(ctx);
  if (r)
    forwardToSipRegs(ctx, r, true);
}

void SIPUA_registerReady(FsmContext *ctx, SipUaPriv *, void *)
{
  auto *r = sipua_payload<SipRegisterReq>(ctx);
  if (r)
    forwardToSipRegs(ctx, r, false);
}

void SIPUA_unregisterReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  p->bProxyChallenge = 0;
  for (int i = 0; i < SIPREG_INSTANCES; i++)
    fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Req, FSMSPEC_SipReg, i, nullptr);
  fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Req, FSMSPEC_SipEvNotify, 0, nullptr);
  // Every instance asked answers once (an idle one at once).
  p->unregisterCounter = SIPREG_INSTANCES + 1;
}

// Counts the answers down and confirms to the parent once, after the last. Answers arriving when
// none are expected are ignored.
void SIPUA_unregisterCnf(FsmContext *ctx, SipUaPriv *p, void *)
{
  if (p->unregisterCounter <= 0)
    return;
  if (--p->unregisterCounter == 0)
    fsm_sendMsg(ctx, SIP_UnRegister_And_UnSubscribe_Cnf, p->parentAddr.specId, p->parentAddr.ind,
                nullptr);
}

void SIPUA_optionsReq(FsmContext *ctx, SipUaPriv *, void *)
{
  fsm_sendMsg(ctx, SIP_Options_Req, FSMSPEC_SipReg, 0, nullptr);
}

// ---- reset

void SIPUA_reset(FsmContext *ctx, SipUaPriv *p, void *)
{
  // During a reset this counter runs upwards from 0 in SIPUA_dialogIdle, unlike during
  // configuration, where it runs down.
  p->iNumConfiguredLeft = 0;
  p->bProxyChallenge = 0;
  for (int i = 0; i < SIPREG_INSTANCES; i++)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipReg, i, nullptr);
  for (int i = 0; i < p->dialogMap.numDialogs; i++)
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipDialog, i, nullptr);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipEvNotify, 0, nullptr);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, FSMSPEC_SipOoSessionInfo, 0, nullptr);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, p->serviceAddr.specId, p->serviceAddr.ind, nullptr);
  // With no dialogs nobody would answer and trigger SIPUA_dialogIdle, so the transport layer is
  // reset right away.
  if (p->dialogMap.numDialogs == 0) {
    fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, p->trLayAddr.specId, p->trLayAddr.ind, nullptr);
    fsm_setStateJob(ctx, SIPUA_Wait_Trlay_Idle);
  }
}

void SIPUA_dialogIdle(FsmContext *ctx, SipUaPriv *p, void *)
{
  // With three dialogs the counts 1 and 2 return here, and 3 goes on to the transport layer.
  if (++p->iNumConfiguredLeft < p->dialogMap.numDialogs)
    return;
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Req, p->trLayAddr.specId, p->trLayAddr.ind, nullptr);
  fsm_setStateJob(ctx, SIPUA_Wait_Trlay_Idle);
}

void SIPUA_trLayIdle(FsmContext *ctx, SipUaPriv *p, void *)
{
  // clearRecord sets parentAddr back to its default, so the address to confirm to is saved first.
  FsmAddr parent = p->parentAddr;
  clearRecord(ctx, p);
  fsm_sendMsg(ctx, SIP_Reset_To_Idle_Cnf, parent.specId, parent.ind, nullptr);
}

// ---- common

void SIPUA_toDialog0(FsmContext *ctx, SipUaPriv *p, void *)
{
  if (p->dialogMap.numDialogs > 0)
    forwardToDialog(ctx, 0);
}

void SIPUA_Common_doSIPUASetGruu(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *g = sipua_payload<SipUaSetGruu>(ctx);
  if (!g)
    return;
  if (g->profileIndex != 0)
    SIP_WARNING();
  // The text comes from a message, so its end is forced before it is logged and copied.
  g->gruu[sizeof g->gruu - 1] = '\0';
  yv_log_print(p->pLog, 6, "SipUa() SIPUA_Common_doSIPUASetGruu: %d %s", g->profileIndex, g->gruu);
  sipua_copy_text(p->gruu, sizeof p->gruu, g->gruu);
}

void SIPUA_registrationReport(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaRegistrationReport>(ctx);
  if (!r)
    return;
  r->uri[sizeof r->uri - 1] = '\0';
  r->entry.proxy[sizeof r->entry.proxy - 1] = '\0';
  regctl_update(&p->regCtl, r->uri, &r->entry, p->pLog);
}

void SIPUA_toEvNotify(FsmContext *ctx, SipUaPriv *, void *)
{
  forwardTo(ctx, FsmAddr{FSMSPEC_SipEvNotify, 0});
}

void SIPUA_toTrLay(FsmContext *ctx, SipUaPriv *p, void *)
{
  forwardTo(ctx, p->trLayAddr);
}

void SIPUA_warnDrop(FsmContext *, SipUaPriv *, void *)
{
  SIP_WARNING();
}

void SIPUA_dump(FsmContext *, SipUaPriv *p, void *)
{
  for (int i = 0; i < p->dialogMap.numDialogs; i++) {
    const SipDialogMapEntry &e = p->dialogMap.aSipDialogs[i];
    printf("SipDialogmap entry %d: %s, stackID=%d userID=%d\n", i, e.bUsed ? "Used" : "Free",
           e.stackID, e.userID);
    printf("  with callid=%s, localtag=%s and remotetag=%s\n", e.callId, e.szLocalTag,
           e.szRemoteTag);
  }
  printf("bPendingCfg:        %d\n", p->bPendingCfg);
  printf("iNumNoticedLeft:    %d\n", p->iNumNoticedLeft);
  printf("iNumConfiguredLeft: %d\n", p->iNumConfiguredLeft);
  char v4[64] = "", v6[64] = "";
  NetAddr_toString(&p->active.profile.ifAddrV4, v4, sizeof v4, false);
  NetAddr_toString(&p->active.profile.ifAddrV6, v6, sizeof v6, false);
  printf(" IPv4: %s IPv6: %s\n", v4, v6);
  printf("instanceId: %s valid=%d\n", p->instanceId, p->bInstanceValid);
  printf("GRUU (profile %d): %s\n", 0, p->gruu);
}

// ---- calls

void SIPUA_inviteReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaInviteReq>(ctx);
  if (!r) {
    SIP_WARNING();
    return;
  }
  if (r->profileIndex != 0)
    SIP_WARNING();
  const SIPConfigProfile &pr = p->active.profile;
  // Type 2 (dual stack) uses the IPv4 address, type 1 the IPv6 address; any other value gives no
  // address and the call is rejected.
  const NetAddr *own = p->addressType == 0 || p->addressType == 2 ? &pr.ifAddrV4
                       : p->addressType == 1                      ? &pr.ifAddrV6
                                                                  : nullptr;
  if (!own || sipua_addr_unusable(own)) {
    yv_log_print(p->pLog, 4,
                 p->addressType == -1 ? "SipUa F IP address type undefined"
                                      : "SipUa F IP address type unknown (FIX ME!)");
    // No call goes out with a made-up own address.
    sendInviteRej(ctx, p, r->hdr, 0, 0, "");
    return;
  }
  char callId[SIPUA_TEXT_LEN];
  bool ok = false;
  // A Call-ID that a used entry already has is thrown away and a new one drawn, up to 100 times.
  // If making one fails, ok is still false and the call is rejected below.
  for (int tries = 0; tries < 100 && !ok; tries++) {
    if (!SIPUTILS_makeCallId(callId, sizeof callId, own))
      break;
    ok = true;
    for (int i = 0; i < p->dialogMap.numDialogs; i++)
      if (p->dialogMap.aSipDialogs[i].bUsed && !strcmp(p->dialogMap.aSipDialogs[i].callId, callId))
        ok = false;
  }
  char tag[SIPUA_TEXT_LEN];
  if (!ok || !sipua_make_local_tag(p, tag, sizeof tag)) {
    sendInviteRej(ctx, p, r->hdr, 10, 500, "Resource error");
    return;
  }
  // The field is cleared first, so the dialog sees only the GRUU stored here, never one the
  // request came with.
  r->gruu[0] = '\0';
  if (p->bGruuInUse && p->gruu[0])
    sipua_copy_text(r->gruu, sizeof r->gruu, p->gruu);
  SipDialogMapEntry *e = nullptr;
  for (int i = 0; i < p->dialogMap.numDialogs && !e; i++)
    if (!p->dialogMap.aSipDialogs[i].bUsed)
      e = &p->dialogMap.aSipDialogs[i];
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa E Unable to allocate dialog");
    sendInviteRej(ctx, p, r->hdr, 10, 500, "Resource error");
    return;
  }
  clearEntry(e, int(e - p->dialogMap.aSipDialogs));
  e->bUsed = 1;
  sipua_copy_text(e->callId, sizeof e->callId, callId);
  sipua_copy_text(e->szLocalTag, sizeof e->szLocalTag, tag);
  e->userID = r->hdr.userID;
  e->stackID = r->hdr.stackID;
  e->cookie = r->hdr.cookie;
  e->profileIndex = r->profileIndex;
  // The dialog must use the same Call-ID and tag as the map, as SIPUA_referReq and keepOrphan
  // later read them from the entry.
  sipua_copy_text(r->callId, sizeof r->callId, callId);
  sipua_copy_text(r->localTag, sizeof r->localTag, tag);
  forwardToDialog(ctx, e->index);
}

// Binds the parent's ids to an entry addressed by its index. From here on, messages that carry
// just the stackID find the dialog through sipua_entry_of_stack.
void SIPUA_dialogAllocated(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaDialogAllocated>(ctx);
  SipDialogMapEntry *e = r ? sipua_entry_of_index(p, r->dialogRef) : nullptr;
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 r ? r->hdr.stackID : -1);
    return;
  }
  e->userID = r->hdr.userID;
  e->stackID = r->hdr.stackID;
  e->cookie = r->hdr.cookie;
  forwardToDialog(ctx, e->index);
}

void SIPUA_inviteRes(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaInviteRes>(ctx);
  SipDialogMapEntry *e = r ? sipua_entry_of_stack(p, r->hdr.stackID) : nullptr;
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 r ? r->hdr.stackID : -1);
    return;
  }
  r->gruu[0] = '\0';
  if (p->bGruuInUse && p->gruu[0])
    sipua_copy_text(r->gruu, sizeof r->gruu, p->gruu);
  forwardToDialog(ctx, e->index);
}

void SIPUA_inviteDny(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *d = sipua_payload<SipUaInviteDny>(ctx);
  if (!d)
    return;
  SipDialogMapEntry *e = nullptr;
  // With a dialogRef the entry is found by index and takes over the ids from the message, as it
  // may not have them yet. With -1 the stackID must already be known.
  if (d->dialogRef != -1) {
    e = sipua_entry_of_index(p, d->dialogRef);
    if (e) {
      e->userID = d->hdr.userID;
      e->stackID = d->hdr.stackID;
      e->cookie = d->hdr.cookie;
    }
  } else {
    e = sipua_entry_of_stack(p, d->hdr.stackID);
  }
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 d->hdr.stackID);
    return;
  }
  forwardToDialog(ctx, e->index);
}

// Serves messages whose payload begins with the common header, as nothing beyond it is read.
void SIPUA_toDialogOfStack(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *h = sipua_payload<SipApiHeader>(ctx);
  SipDialogMapEntry *e = h ? sipua_entry_of_stack(p, h->stackID) : nullptr;
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 h ? h->stackID : -1);
    return;
  }
  forwardToDialog(ctx, e->index);
}

// Writes "callid;to-tag=..;from-tag=.." in escaped form. For Call-ID "a@b", remote tag "r1" and
// local tag "l1" the result is "a%40b%3Bto-tag%3Dr1%3Bfrom-tag%3Dl1": 35 characters, so size must
// be at least 36. If it doesn't fit, false is returned and pOut is left untouched.
bool sipua_replaces_value(const char *pCallId, const char *pRemoteTag, const char *pLocalTag,
                          char *pOut, size_t size)
{
  // Everything a URI header value may not carry is escaped ("@" too, as "%40").
  auto put = [](std::string &s, const char *p) {
    static const char kHex[] = "0123456789ABCDEF";
    // A text ends at its terminator or at the first line break, so a value can't start a new
    // header line.
    for (; *p && *p != '\r' && *p != '\n'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   strchr("-_.!~*'()[]/?:+$", c);
      if (plain) {
        s += char(c);
      } else {
        s += '%';
        // The high four bits give the first hex digit and the low four the second: "@" is 0x40 and
        // becomes "%40". The char was made unsigned above, so bytes over 127 don't yield a
        // negative index.
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
    }
  };
  std::string v;
  put(v, pCallId);
  v += "%3Bto-tag%3D";
  // The receiver of the Replaces header compares to-tag with its own tag. That receiver is the far
  // end of the replaced call, so its tag is our remote tag, and ours goes into from-tag.
  put(v, pRemoteTag);
  v += "%3Bfrom-tag%3D";
  put(v, pLocalTag);
  if (v.size() >= size)
    return false;
  memcpy(pOut, v.c_str(), v.size() + 1);
  return true;
}

// Two dialogs can be involved: the one the REFER is sent in (own) and, for an attended transfer,
// the one to be replaced (e), whose identifiers are added to the Refer-To URI.
void SIPUA_referReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *r = sipua_payload<SipUaReferReq>(ctx);
  if (!r)
    return;
  SipDialogMapEntry *own = sipua_entry_of_stack(p, r->hdr.stackID);
  if (!own) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 r->hdr.stackID);
    return;
  }
  r->referTo[sizeof r->referTo - 1] = '\0';
  // A target that doesn't decode is refused towards the parent before anything is appended or a
  // dialog is involved.
  if (!sipua_uri_decodes(r->referTo, false)) {
    yv_log_print(p->pLog, 4, "SipUa() Refer-To '%s' does not decode, refer refused", r->referTo);
    SipReasonMsg rej;
    memset(&rej, 0, sizeof rej);
    rej.hdr = r->hdr;
    SIPUTILS_setRejectReason(&rej.reason, 7, 0, "");
    sendCopy(ctx, SIPUA_Refer_Rej, p->parentAddr, &rej, sizeof rej);
    return;
  }
  if (r->bReplaces) {
    SipDialogMapEntry *e = sipua_entry_of_stack(p, r->replaced.stackID);
    if (!e) {
      yv_log_print(p->pLog, 4, "SipUa() dialog entry not found - skipping sending refer");
      return;
    }
    // Both tags are needed to name a dialog; the remote one may still be missing while the far end
    // hasn't answered.
    if (!e->szRemoteTag[0]) {
      yv_log_print(p->pLog, 4, "SipUa() remote tag missing for replaces - skipping sending refer");
      return;
    }
    if (!e->szLocalTag[0]) {
      yv_log_print(p->pLog, 4, "SipUa() local tag missing for replaces - skipping sending refer");
      return;
    }
    char value[500];
    if (!sipua_replaces_value(e->callId, e->szRemoteTag, e->szLocalTag, value, sizeof value)) {
      yv_log_print(p->pLog, 4, "SipUa() unable to send referto with replaces - out of space!");
      return;
    }
    yv_log_print(p->pLog, 7, "SipUa() pEntry->Id.szRemoteTag = %s", e->szRemoteTag);
    yv_log_print(p->pLog, 7, "SipUa() pEntry->Id.szLocalTag = %s", e->szLocalTag);
    size_t len = strlen(r->referTo);
    // Replaces becomes a URI header: "sip:x@h" gets "?Replaces=..", while a URI that already has a
    // "?" gets "&Replaces=..".
    int n = snprintf(r->referTo + len, sizeof r->referTo - len, "%sReplaces=%s",
                     strchr(r->referTo, '?') ? "&" : "?", value);
    // snprintf returns the length it would have needed, so a value not below the remaining space
    // means truncation. The URI is then cut back to its former length.
    if (n < 0 || size_t(n) >= sizeof r->referTo - len) {
      r->referTo[len] = '\0';
      yv_log_print(p->pLog, 4, "SipUa() unable to send referto with replaces - out of space!");
      return;
    }
  }
  forwardToDialog(ctx, own->index);
}

void SIPUA_byeReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *h = sipua_payload<SipApiHeader>(ctx);
  if (!h)
    return;
  SipDialogMapEntry *e = sipua_entry_of_stack(p, h->stackID);
  if (e) {
    forwardToDialog(ctx, e->index);
    return;
  }
  yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Got ByeReq for unknown dialog: %d", ctx->ind,
               h->stackID);
  // The parent gets its confirmation even when the dialog is already gone, so it isn't left
  // waiting for an answer.
  SipApiHeaderMsg c = {*h, 0};
  sendCopy(ctx, SIPUA_Bye_Cnf, p->parentAddr, &c, sizeof c);
}

void SIPUA_byeRes(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *h = sipua_payload<SipApiHeader>(ctx);
  SipDialogMapEntry *e = h ? sipua_entry_of_stack(p, h->stackID) : nullptr;
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Message for unknown dialog (stackID=%d)", ctx->ind,
                 h ? h->stackID : -1);
    return;
  }
  forwardToDialog(ctx, e->index);
  // The ids are cleared after forwarding, but the entry stays in use until SIPUA_termInd. Until
  // then it can't be found by stackID, while its index still works and its tags stay reserved.
  e->userID = -1;
  e->stackID = -1;
}

void SIPUA_sipFragReq(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *f = sipua_payload<SipUaSipFragReq>(ctx);
  SipDialogMapEntry *e = nullptr;
  if (f)
    e = f->dialogRef != -1 ? sipua_entry_of_index(p, f->dialogRef)
                           : sipua_entry_of_stack(p, f->hdr.stackID);
  if (!e) {
    yv_log_print(p->pLog, 4, "SipUa() F Got SipFragReq for NO dialog");
    return;
  }
  forwardToDialog(ctx, e->index);
}

// Ends a dialog in the map. The entry is found from the sending instance and not from ids in the
// payload, as SIPUA_byeRes may already have cleared those.
void SIPUA_termInd(FsmContext *ctx, SipUaPriv *p, void *)
{
  auto *t = sipua_payload<SipUaTermInd>(ctx);
  SipDialogMapEntry *e =
      ctx->srcSpec == FSMSPEC_SipDialog ? sipua_entry_of_index(p, ctx->srcInd) : nullptr;
  if (!t || !e) {
    yv_log_print(p->pLog, 4, "SipUa(ind=%d) F Cannot find dialog in use (proc->ProcSENDER.Ind=%d)",
                 ctx->ind, ctx->srcInd);
    return;
  }
  fsm_sendMsg(ctx, SIPUA_Term_Res, FSMSPEC_SipDialog, e->index, nullptr);
  // If the far end still reports on a REFER, the parent isn't told yet: keepOrphan holds the
  // indication and releaseOrphan delivers it later. This must precede sipua_free_entry, which
  // wipes the Call-ID.
  if (t->bReferAnswered)
    keepOrphan(ctx, p, e->callId);
  else
    forwardTo(ctx, p->parentAddr);
  sipua_free_entry(p, e);
  if (!sipua_all_free(p))
    return;
  fsm_sendMsg(ctx, SipTrnsp_Dialogs_Term_Req, p->trLayAddr.specId, p->trLayAddr.ind, nullptr);
  // The last dialog has just gone, so a configuration stored by SIPUA_noticeCnf can now be
  // activated. The flag is cleared first, so it isn't activated a second time.
  if (p->bPendingCfg) {
    yv_log_print(p->pLog, 7, "SipUa(ind=%d) Pending Cfg activated instantly", ctx->ind);
    p->bPendingCfg = 0;
    sipua_activate_config(ctx, p);
    fsm_setStateJob(ctx, SIPUA_Wait_Dialog_Cfg);
  }
}

// Takes a NOTIFY for a dialog that has already ended and matches it to a kept subscription by
// Call-ID alone. True means it belonged to one; false means no slot matched or the message has no
// usable Call-ID.
bool sipua_orphan_notify(FsmContext *ctx, SipUaPriv *p, const SipMsg *pNotify)
{
  const SipHeader *c = SipMsg_constHeader(pNotify, SIP_HDR_CALL_ID);
  const char *callId = c && (c->flags & 1) ? c->u.pText : nullptr;
  int slot = -1;
  for (int i = 0; callId && i < one_off; i++)
    if (p->orphanedReferSubs[i].used && !strcmp(p->orphanedReferSubs[i].callId, callId)) {
      slot = i;
      break;
    }
  if (slot < 0) {
    yv_log_print(p->pLog, 6, "N We do not have an orphaned refer sub on %s", callId ? callId : "");
    return false;
  }
  SipReferNotification n;
  bool bEnded = SIPUTILS_evalSipfrag(pNotify, &n);
  OrphanedReferSub &o = p->orphanedReferSubs[slot];
  // The progress report borrows its header from the kept indication, so it must be sent before
  // releaseOrphan gives that buffer away.
  if (n.bHasStatus && o.pTermInd) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipUaNotifyReferInd));
    if (pBuf) {
      auto *r = static_cast<SipUaNotifyReferInd *>(MsgBuf_getData(pBuf));
      memset(static_cast<void *>(r), 0, sizeof *r);
      r->hdr = static_cast<SipUaTermInd *>(MsgBuf_getData(o.pTermInd))->hdr;
      r->word = 0;
      r->status = int32_t(n.status);
      sipua_copy_text(r->reason, sizeof r->reason, n.reason);
      fsm_sendMsg(ctx, SIPUA_NotifyRefer_Ind, p->parentAddr.specId, p->parentAddr.ind, pBuf);
    }
  }
  // A final status or the end of the subscription closes the slot. A 180 is reported and the slot
  // stays for the next NOTIFY; a 200 is reported and then releaseOrphan sends the held
  // termination.
  if (bEnded || (n.bHasStatus && n.status >= 200))
    releaseOrphan(ctx, p, slot);
  return true;
}
