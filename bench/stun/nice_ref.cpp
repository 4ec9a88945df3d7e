// libnice's STUN codec behind a small interface for the benchmark.
#include "nice_ref.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <stun/stunagent.h>
#include <stun/stunmessage.h>

struct NiceRef {
  StunAgent agent;
  sockaddr_in peer;
};

NiceRef *niceRefNew()
{
  static const uint16_t known[] = {STUN_ATTRIBUTE_XOR_PEER_ADDRESS, STUN_ATTRIBUTE_DATA, 0};
  auto *ref = new NiceRef();
  stun_agent_init(&ref->agent, known, STUN_COMPATIBILITY_RFC5389,
                  (StunAgentUsageFlags)(STUN_AGENT_USAGE_IGNORE_CREDENTIALS |
                                        STUN_AGENT_USAGE_NO_INDICATION_AUTH));
  ref->peer.sin_family = AF_INET;
  ref->peer.sin_port = htons(5004);
  ref->peer.sin_addr.s_addr = htonl(0xC0000209);
  return ref;
}

void niceRefFree(NiceRef *ref)
{
  delete ref;
}

size_t niceRefEncodeSendInd(NiceRef *ref, uint8_t *buf, size_t bufLen, const uint8_t *data,
                            size_t dataLen)
{
  StunMessage msg;
  if (!stun_agent_init_indication(&ref->agent, &msg, buf, bufLen, STUN_IND_SEND))
    return 0;
  if (stun_message_append_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS,
                                   (const sockaddr_storage *)&ref->peer,
                                   sizeof(ref->peer)) != STUN_MESSAGE_RETURN_SUCCESS)
    return 0;
  if (stun_message_append_bytes(&msg, STUN_ATTRIBUTE_DATA, data, dataLen) !=
      STUN_MESSAGE_RETURN_SUCCESS)
    return 0;
  return stun_agent_finish_message(&ref->agent, &msg, nullptr, 0);
}

size_t niceRefDecodeSendInd(NiceRef *ref, const uint8_t *buf, size_t len, uint16_t *port)
{
  StunMessage msg;
  if (stun_agent_validate(&ref->agent, &msg, buf, len, nullptr, nullptr) != STUN_VALIDATION_SUCCESS)
    return 0;
  sockaddr_storage ss;
  socklen_t ssLen = sizeof(ss);
  if (stun_message_find_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss, &ssLen) !=
      STUN_MESSAGE_RETURN_SUCCESS)
    return 0;
  *port = ntohs(((const sockaddr_in *)&ss)->sin_port);
  uint16_t dataLen = 0;
  const void *data = stun_message_find(&msg, STUN_ATTRIBUTE_DATA, &dataLen);
  return data ? dataLen : 0;
}
