// Datagrams received on a media socket with an active relay: STUN, TURN and Data indications.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtpturn.h"
#include "stunclient.h"
#include "stunlib.h"

namespace
{

int forward(const StunBindReqStruct *, int32_t, const NetAddr *, const uint8_t *, uint32_t)
{
  return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t size)
{
  static bool s_init = [] {
    rtpturn_init();
    StunClientInit(RTPTURN_THREAD_CTX, 10, RTPTURN_TICK_MS, nullptr, false, RTPTURN_SOFTWARE);
    rtpstun_setBindingRequestForward(forward);
    return true;
  }();
  (void)s_init;
  if (size > 65535)
    return 0;
  std::vector<uint8_t> buf(pData, pData + size);
  RtpTurnState state;
  rtpturn_resetSockState(&state);
  state.enabled = 1;
  NetAddr src;
  NetAddr_initAsIPv4(&src, 0x7f000001u, 3478, NET_PROTO_UDP);
  // The dialect is found as the socket library finds it.
  bool bMsTurn = false;
  stunlib_isStunMsg(buf.data(), uint32_t(buf.size()), &bMsTurn);
  uint32_t len = 0, off = 0;
  if (rtpstun_processIncoming(&state, &src, buf.data(), uint32_t(buf.size()), &len, &off, false,
                              bMsTurn)) {
    // What is delivered lies inside the datagram.
    if (off > buf.size() || len > buf.size() - off)
      __builtin_trap();
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; i++)
      sum = uint8_t(sum ^ buf[off + i]);
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
