// Arbitrary bytes as a STUN datagram received by an agent with formed check lists: decode,
// authentication, then the agent's request or response handling.
#include <cstring>
#include <memory>
#include <string>

#include "icefsm.h"
#include "stunlib.h"

namespace
{

// The credentials the seed corpus was made with.
const char kLocal[] = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                      "m=audio 5000 RTP/AVP 0\r\na=ice-ufrag:LOCL\r\n"
                      "a=ice-pwd:localpassword012345678\r\n"
                      "a=candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host\r\n"
                      "a=candidate:1 2 UDP 2130706430 10.0.0.1 5001 typ host\r\n";
// The peer's side. To get past authentication a request has to name LOCL first and be signed with
// kLocal's password, while a response has to be signed with the password here. If either text
// changes, the seed corpus no longer gets through to the agent.
const char kRemote[] = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                       "m=audio 6000 RTP/AVP 0\r\na=ice-ufrag:REMO\r\n"
                       "a=ice-pwd:remotepassword01234567\r\n"
                       "a=candidate:1 1 UDP 2130706431 10.0.0.2 6000 typ host\r\n"
                       "a=candidate:1 2 UDP 2130706430 10.0.0.2 6001 typ host\r\n";

// Takes the agent's outgoing checks and drops them, so ticks can run without a socket.
void noSend(void *, const NetAddr *, const NetAddr *, uint32_t, uint32_t, uint32_t, bool,
            const char *, const char *, uint32_t, bool, bool, uint64_t, IcelibTransactionId)
{
}

} // namespace

// Builds a new agent for each input, so that a result depends on that input alone, then follows
// either the request or the response path. Other kinds of message end early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t size)
{
  static ICE_MEDIA s_local, s_remote;
  // Runs once, on the first input; the two parsed media sets are reused by later ones.
  static bool s_init = [] {
    stunlib_setPrintFunc([](const char *, va_list) {});
    return ICEFSM_sdpToIceMedia(&s_local, kLocal, 0) && ICEFSM_sdpToIceMedia(&s_remote, kRemote, 0);
  }();
  if (!s_init || size > 65535)
    return 0;
  std::unique_ptr<IcelibInstance> ice(new IcelibInstance);
  IcelibConfig cfg{20, 15, 40, false, false, ICELIB_LOG_ERROR + 1};
  ICELIB_setup(ice.get(), &cfg);
  ICELIB_setSendCheckCallback(ice.get(), noSend, nullptr);
  ICELIB_addLocalCandidates(ice.get(), &s_local, false, true);
  ICELIB_addRemoteCandidates(ice.get(), &s_remote, false, false);
  // The response path below looks for a pair that has a transaction id, and this tick is what
  // starts one.
  ICELIB_tick(ice.get()); // one check in progress

  std::string bytes(reinterpret_cast<const char *>(pData), size);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
  StunMessage msg;
  if (!stunlib_DecodeMessage(p, uint32_t(size), &msg, nullptr, nullptr, false, false))
    return 0;
  NetAddr local, peer;
  NetAddr_initFromIPv4String(&local, "10.0.0.1", 5000, NET_PROTO_UDP);
  NetAddr_initFromIPv4String(&peer, "10.0.0.2", 6000, NET_PROTO_UDP);
  if (stunlib_isRequest(&msg)) {
    IcelibBindingRequest req;
    uint16_t code = 0;
    // Works on the raw bytes again, not on msg, because the integrity value covers the message as
    // it was sent.
    if (!ICEFSM_authenticateCheck(ice.get(), p, uint32_t(size), &local, &req, &code))
      return 0;
    // Filled in by hand because the STUN message doesn't carry them: the socket, both addresses
    // and the component. 5000 is the RTP port in kLocal.
    req.userValue1 = 5000;
    req.source = peer;
    req.destination = local;
    NetAddr_clear(&req.relayedAddr);
    req.componentId = 1;
    ICELIB_incommingBindingRequest(ice.get(), &req);
    ICELIB_tick(ice.get());
    return 0;
  }
  if (!stunlib_isResponse(&msg))
    return 0;
  // The response answers the check in progress; it counts only with the peer's password.
  uint32_t s = 0;
  IcelibPair *pair = nullptr;
  IcelibCheckList *list = &ice->streamControllers[0].checkList;
  for (uint32_t i = 0; i < list->numberOfPairs && !pair; i++)
    if (list->pairs[i].numberOfTransactionIds > 0)
      pair = &list->pairs[i];
  if (!pair)
    return 0;
  // The input can't know the id made in this run, so the pending check takes over the input's id;
  // otherwise the response would match no check.
  memcpy(pair->transactionIds[0].octet, msg.msgHdr.id.octet, ICELIB_TRANSID_SIZE);
  const char *pwd = ice->remoteIceMedia.streams[s].passwd;
  if (!stunlib_checkIntegrity(p, uint32_t(size), &msg, reinterpret_cast<const uint8_t *>(pwd),
                              uint32_t(strlen(pwd))))
    return 0;
  // Class 4 and number 87 make 487; a response without an error code counts as 200.
  uint16_t code =
      msg.hasErrorCode ? uint16_t(msg.errorCode.errorClass * 100 + msg.errorCode.number) : 200;
  NetAddr mapped;
  NetAddr_clear(&mapped);
  // Without an IPv4 mapped address, mapped stays cleared and the agent has to cope with that.
  if (msg.hasXorMappedAddress && msg.xorMappedAddress.familyType == STUN_ADDR_IPv4Family)
    NetAddr_initAsIPv4(&mapped, msg.xorMappedAddress.addr.v4, msg.xorMappedAddress.port,
                       NET_PROTO_UDP);
  IcelibTransactionId id;
  memcpy(id.octet, msg.msgHdr.id.octet, ICELIB_TRANSID_SIZE);
  // The addresses mirror the check: from the pair's remote candidate to its local one.
  ICELIB_incommingBindingResponse(ice.get(), code, id, &pair->pRemoteCandidate->addr,
                                  &pair->pLocalCandidate->addr, &mapped);
  // Gives the agent time to act on what the response changed before it is freed.
  for (int i = 0; i < 20; i++)
    ICELIB_tick(ice.get());
  return 0;
}
