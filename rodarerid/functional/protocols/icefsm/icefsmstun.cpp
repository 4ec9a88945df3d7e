// Authentication of received connectivity checks against the agent's local credentials.
#include <cstring>

#include "icefsm.h"
#include "stunlib.h"

// There are three outcomes: true with pReq filled; false with 400 or 401, which the caller
// answers; false with code 0, which gets no answer. handleCheck keeps or drops a check on the
// strength of that 0.
bool ICEFSM_authenticateCheck(const IcelibInstance *pIce, const uint8_t *pRaw, uint32_t rawLen,
                              const NetAddr *pLocal, IcelibBindingRequest *pReq,
                              uint16_t *pErrorCode)
{
  *pErrorCode = 0;
  if (!pIce || !pRaw || !pReq || !pLocal)
    return false;
  StunMessage msg;
  if (!stunlib_DecodeMessage(pRaw, rawLen, &msg, nullptr, nullptr, false, false) ||
      msg.msgHdr.msgType != STUN_MSG_BindRequestMsg || !msg.hasUsername || !msg.hasPriority ||
      !msg.hasMessageIntegrity) {
    *pErrorCode = 400;
    return false;
  }
  // Without local credentials nothing can be checked: no answer, the peer sends again.
  int32_t s = ICELIB_findStreamByLocalAddr(pIce, pLocal);
  if (s < 0 || !pIce->localCandidatesSet)
    return false;
  const ICE_MEDIA_STREAM *local = &pIce->localIceMedia.streams[s];
  // Until the remote SDP has been set the peer's fragment is unknown and stays empty here.
  const char *remoteUfrag =
      s < pIce->remoteIceMedia.numberOfICEMediaLines && pIce->remoteCandidatesSet
          ? pIce->remoteIceMedia.streams[s].ufrag
          : "";
  size_t localLen = strlen(local->ufrag), remoteLen = strlen(remoteUfrag);
  size_t userLen = msg.username.length;
  const char *user = msg.username.value;
  // The user name is "<local>:<remote>". With "abcd" and "wxyz" it must be "abcd:wxyz", 4 + 1 + 4
  // = 9 bytes. While the remote part is unknown, only the "abcd:" prefix is compared. The length
  // test comes first, so user[localLen] is within the name.
  bool userOk = localLen > 0 && userLen > localLen && memcmp(user, local->ufrag, localLen) == 0 &&
                user[localLen] == ':' &&
                (remoteLen == 0 || (userLen == localLen + 1 + remoteLen &&
                                    memcmp(user + localLen + 1, remoteUfrag, remoteLen) == 0));
  if (!userOk || !local->passwd[0] ||
      !stunlib_checkIntegrity(pRaw, rawLen, &msg, reinterpret_cast<const uint8_t *>(local->passwd),
                              uint32_t(strlen(local->passwd)))) {
    *pErrorCode = 401;
    return false;
  }
  // Clears the addresses, user values and component too, which handleCheck fills in afterwards,
  // and leaves ufragPair terminated after the copy below.
  memset(static_cast<void *>(pReq), 0, sizeof *pReq);
  // Equal length is refused as well, to keep one byte for the NUL.
  if (userLen >= sizeof pReq->ufragPair) {
    *pErrorCode = 400;
    return false;
  }
  memcpy(pReq->ufragPair, user, userLen);
  pReq->peerPriority = msg.priority;
  pReq->useCandidate = msg.hasUseCandidate;
  pReq->iceControlling = msg.hasControlling;
  pReq->iceControlled = msg.hasControlled;
  pReq->tieBreaker = msg.hasControlling ? msg.controlling : msg.controlled;
  static_assert(sizeof pReq->transactionId.octet == sizeof msg.msgHdr.id.octet, "12 bytes");
  memcpy(pReq->transactionId.octet, msg.msgHdr.id.octet, sizeof msg.msgHdr.id.octet);
  return true;
}
