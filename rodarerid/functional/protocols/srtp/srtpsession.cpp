/*
 * Routes packet calls to the cryptographic context of their SSRC, held in a list with the most
 * recently used at the head. Authentication tries an unknown SSRC on a temporary context first,
 * while the other packet calls create a missing one on the spot. Contexts borrow their HMAC and
 * AES states from session->keys, derived on first need, so they must be released before it is
 * destroyed and re-keyed when it changes. When the list outgrows maxCtx, an evicted receiver
 * leaves its index in the memo table, where a later context for that SSRC picks it up.
 */
#include "srtplib.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "srtpcontext.h"

namespace
{

#define SESSION_LOG(session, ...) SRTP_log((session)->logCb, (session)->logUserData, __VA_ARGS__)

SRTPRecvMemo *findMemo(SRTPSession *session, uint32_t ssrc)
{
  for (auto &m : session->memo)
    if (m.used && m.ssrc == ssrc)
      return &m;
  return nullptr;
}

// Keeps the receive index of an evicted context: without its ROC a returning sender
// would fail authentication for good.
void rememberContext(SRTPSession *session, uint32_t ssrc, const SRTPContext *sctx)
{
  if (!sctx->initialised)
    return;
  SRTPRecvMemo *m = findMemo(session, ssrc);
  if (!m) {
    // The slots form a ring: memoNext runs from 0 to 63 and back to 0, so the 65th new entry
    // overwrites the first one written.
    m = &session->memo[session->memoNext];
    session->memoNext = (session->memoNext + 1) % SRTP_RECV_MEMO_SLOTS;
  }
  m->used = true;
  m->ssrc = ssrc;
  std::memcpy(m->replayWindow, sctx->replayWindow, sizeof m->replayWindow);
  m->replayPos = sctx->replayPos;
  m->highestROC = sctx->highestROC;
  m->highestSEQ = sctx->highestSEQ;
}

void restoreContext(const SRTPRecvMemo *m, SRTPContext *sctx)
{
  std::memcpy(sctx->replayWindow, m->replayWindow, sizeof sctx->replayWindow);
  sctx->replayPos = m->replayPos;
  sctx->highestROC = sctx->ROC = m->highestROC;
  sctx->highestSEQ = sctx->SEQ = m->highestSEQ;
  sctx->initialised = true;
}

// The one derivation per set of parameters.
const SRTPContext *sessionKeys(SRTPSession *session)
{
  if (!session->keysReady) {
    session->keys.logCb = session->logCb;
    session->keys.logUserData = session->logUserData;
    // Set-up reuses the same structure, so contexts that borrowed from it under the previous
    // parameters must adopt it again, as SRTPSession_setParams does.
    SRTPContext_setup(&session->keys, &session->params);
    session->derivations++;
    session->keysReady = true;
  }
  return &session->keys;
}

// A context for @ssrc keyed by the session, with the index of an evicted one.
void initContext(SRTPSession *session, uint32_t ssrc, SRTPContext *sctx)
{
  // Adoption leaves index state and replay window untouched, so they have to be zeroed here; the
  // caller's memory may be an uninitialised stack object.
  std::memset(sctx, 0, sizeof *sctx);
  sctx->logCb = session->logCb;
  sctx->logUserData = session->logUserData;
  SRTPContext_adopt(sctx, sessionKeys(session));
  // The memo is read but not used up, because this context may be a trial for a forged packet.
  // addNode gives the slot up once the context is really kept.
  if (const SRTPRecvMemo *m = findMemo(session, ssrc))
    restoreContext(m, sctx);
}

SRTPCtxNode *newNode(SRTPSession *session, uint32_t ssrc)
{
  auto *node = static_cast<SRTPCtxNode *>(std::calloc(1, sizeof(SRTPCtxNode)));
  if (!node)
    return nullptr;
  node->ssrc = ssrc;
  initContext(session, ssrc, &node->ctx);
  return node;
}

void freeNode(SRTPCtxNode *node)
{
  SRTPContext_release(&node->ctx);
  std::free(node);
}

// Beyond maxCtx the least recently used receiving context goes; a sending context stays,
// because a fresh one would start its index again and repeat key stream.
void enforceLimit(SRTPSession *session, const SRTPCtxNode *keep)
{
  while (uint32_t(DList_getCount(&session->ctxList)) > session->maxCtx) {
    SRTPCtxNode *victim = nullptr;
    DList_iterStart(&session->ctxList);
    // The walk starts at the head, so the last match is the least recently used. With maxCtx 2 and
    // the list new, B, A, context A goes; if A is sending, B goes instead.
    while (auto *node = static_cast<SRTPCtxNode *>(DList_iterNext(&session->ctxList)))
      if (node != keep && !node->ctx.sending)
        victim = node;
    // If the other contexts are all sending, the list stays longer than maxCtx.
    if (!victim)
      return;
    SESSION_LOG(session, "SRTPSession : dropping old ssrc %d", int(victim->ssrc));
    DList_remove(&session->ctxList, victim);
    // This has to precede freeNode, which wipes the index being saved.
    rememberContext(session, victim->ssrc, &victim->ctx);
    freeNode(victim);
  }
}

SRTPCtxNode *findNode(SRTPSession *session, uint32_t ssrc)
{
  DList_iterStart(&session->ctxList);
  while (auto *node = static_cast<SRTPCtxNode *>(DList_iterNext(&session->ctxList))) {
    if (node->ssrc == ssrc) {
      // The list holds its own iteration cursor, so relinking the node is followed by an immediate
      // return and the walk is not resumed.
      DList_remove(&session->ctxList, node);
      DList_addHead(&session->ctxList, node);
      return node;
    }
  }
  return nullptr;
}

void addNode(SRTPSession *session, SRTPCtxNode *node)
{
  if (SRTPRecvMemo *m = findMemo(session, node->ssrc))
    m->used = false;
  DList_addHead(&session->ctxList, node);
  enforceLimit(session, node);
}

SRTPContext *getContext(SRTPSession *session, uint32_t ssrc)
{
  if (!session || session->maxCtx == 0)
    return nullptr;
  if (SRTPCtxNode *node = findNode(session, ssrc))
    return &node->ctx;
  SRTPCtxNode *node = newNode(session, ssrc);
  if (!node)
    return nullptr;
  addNode(session, node);
  return &node->ctx;
}

} // namespace

int SRTPSession_init(SRTPSession *session, uint32_t maxCtx, const RuxSrtpCryptParams *params)
{
  if (!session)
    return 0;
  std::memset(session, 0, sizeof *session);
  // On failure maxCtx stays 0, which the other functions take as the sign that the list was never
  // set up.
  if (maxCtx == 0 || !params) {
    SESSION_LOG(session, "maxCtx > 0");
    return 0;
  }
  session->maxCtx = maxCtx;
  session->params = *params;
  DLIST_INIT(&session->ctxList, SRTPCtxNode, next, prev, nullptr);
  return 1;
}

void SRTPSession_free(SRTPSession *session)
{
  if (!session)
    return;
  if (session->maxCtx != 0) {
    while (auto *node = static_cast<SRTPCtxNode *>(DList_removeHead(&session->ctxList)))
      freeNode(node);
  }
  // The keys go last, since the contexts freed above were borrowing their states.
  SRTPContext_destroy(&session->keys);
  OPENSSL_cleanse(session, sizeof *session);
}

void SRTPSession_setParams(SRTPSession *session, const RuxSrtpCryptParams *params)
{
  if (!session || !params || session->maxCtx == 0)
    return;
  session->params = *params;
  session->keysReady = false;
  if (DList_getCount(&session->ctxList) == 0)
    return;
  // Existing contexts cannot wait for the next packet: they still refer to the states of the old
  // keys. With an empty list, the derivation is left until a context needs it.
  const SRTPContext *keys = sessionKeys(session);
  DList_iterStart(&session->ctxList);
  while (auto *node = static_cast<SRTPCtxNode *>(DList_iterNext(&session->ctxList)))
    SRTPContext_adopt(&node->ctx, keys);
}

void SRTPSession_setLogCallback(SRTPSession *session, void *userData, SRTPLogCallback cb)
{
  if (!session)
    return;
  session->logCb = cb;
  session->logUserData = userData;
  // The keys and each context hold their own copy of the callback, so a change has to reach them
  // all.
  session->keys.logCb = cb;
  session->keys.logUserData = userData;
  if (session->maxCtx == 0)
    return;
  DList_iterStart(&session->ctxList);
  while (auto *node = static_cast<SRTPCtxNode *>(DList_iterNext(&session->ctxList))) {
    node->ctx.logCb = cb;
    node->ctx.logUserData = userData;
  }
}

size_t SRTPSession_getProtectedSize(SRTPSession *session, uint32_t ssrc, const uint8_t *, size_t n)
{
  SRTPContext *sctx = getContext(session, ssrc);
  if (!sctx)
    return 0;
  // SRTCP adds a 4-byte word for the E flag and index. With authHashLen 10 and no MKI, a 28-byte
  // RTCP packet needs 28 + 10 + 4 = 42 bytes, and a 172-byte RTP packet needs 182.
  return n + sctx->authHashLen + sctx->MKISize + (sctx->kind == SRTP_PACKET_RTCP ? 4 : 0);
}

size_t SRTPSession_prepareProtect(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t n,
                                  size_t roomEnd)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet ? SRTP_prepareProtect(sctx, packet, n, roomEnd) : 0;
}

size_t SRTPSession_encrypt(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t end)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet ? SRTP_encryptBuffer(sctx, packet, end) : 0;
}

size_t SRTPSession_addAuth(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t end,
                           size_t roomEnd)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet ? SRTP_addAuth(sctx, ssrc, packet, end, roomEnd) : 0;
}

size_t SRTPSession_authenticate(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t size)
{
  if (!session || session->maxCtx == 0 || !packet)
    return 0;
  if (SRTPCtxNode *node = findNode(session, ssrc))
    return SRTP_authenticate(&node->ctx, ssrc, packet, size);

  // An unknown SSRC earns a context only with a packet that authenticates; until then it
  // is tried on a context of the stack, so forged packets leave nothing behind.
  SRTPContext trial;
  initContext(session, ssrc, &trial);
  size_t result = SRTP_authenticate(&trial, ssrc, packet, size);
  if (result == 0) {
    SESSION_LOG(session, "SRTPSession_authenticate : new ssrc %x, failed to authenticate", ssrc);
    SRTPContext_release(&trial);
    return 0;
  }
  auto *node = static_cast<SRTPCtxNode *>(std::calloc(1, sizeof(SRTPCtxNode)));
  if (!node) {
    SRTPContext_release(&trial);
    return 0;
  }
  node->ssrc = ssrc;
  // The copy keeps whatever state authentication left in the trial, and shares its borrowed HMAC
  // and AES pointers. Releasing the trial wipes the stack copy without touching those states.
  node->ctx = trial;
  SRTPContext_release(&trial);
  SESSION_LOG(session, "SRTPSession_authenticate : new ssrc %x", ssrc);
  addNode(session, node);
  return result;
}

bool SRTPSession_checkReplay(SRTPSession *session, uint32_t ssrc, const uint8_t *packet,
                             size_t size)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet && SRTP_checkReplay(sctx, packet, size);
}

size_t SRTPSession_prepareUnprotect(SRTPSession *session, uint32_t ssrc, uint8_t *packet,
                                    size_t size, bool *eFlag)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet ? SRTP_prepareUnprotect(sctx, packet, size, eFlag) : 0;
}

size_t SRTPSession_decrypt(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t size)
{
  SRTPContext *sctx = getContext(session, ssrc);
  return sctx && packet ? SRTP_decryptBuffer(sctx, packet, size) : 0;
}
