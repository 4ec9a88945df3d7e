// Feeds arbitrary datagrams to the receive path of an SRTP and an SRTCP session, both with
// and without an MKI. The first input byte picks the session; a few inputs are also
// re-protected so the fuzzer can reach the code behind authentication.
#include <cstring>
#include <vector>

#include "srtplib.h"

namespace
{

void quiet(void *, const char *) {}

RuxSrtpCryptParams fuzzParams(int i)
{
  RuxSrtpCryptParams p{};
  p.packetType = i & 1;
  for (int k = 0; k < 32; k++)
    p.masterKey[k] = uint8_t(k * 3 + 1);
  for (int k = 0; k < 14; k++)
    p.masterSalt[k] = uint8_t(k * 5 + 2);
  p.keyLength = i < 2 ? 128 : 256;
  p.cipher = SRTP_CIPHER_AES_CM;
  p.tagLength = i < 2 ? 10 : 4;
  p.mkiLength = i == 1 || i == 2 ? 4 : 0;
  p.mkiValue = 7;
  return p;
}

// Receive sessions live across inputs, so replay and eviction state is exercised too.
struct Sessions {
  SRTPSession s[4];
  Sessions()
  {
    for (int i = 0; i < 4; i++) {
      RuxSrtpCryptParams p = fuzzParams(i);
      SRTPSession_init(&s[i], 3, &p);
      SRTPSession_setLogCallback(&s[i], nullptr, quiet);
    }
  }
};

uint32_t ssrcOf(const SRTPSession *s, const std::vector<uint8_t> &p)
{
  size_t at = s->params.packetType ? 4 : 8;
  if (p.size() < at + 4)
    return 0;
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

void receive(SRTPSession *s, std::vector<uint8_t> buf)
{
  const uint32_t ssrc = ssrcOf(s, buf);
  size_t size = SRTPSession_authenticate(s, ssrc, buf.data(), buf.size());
  if (size == 0 || !SRTPSession_checkReplay(s, ssrc, buf.data(), size))
    return;
  bool e = false;
  size = SRTPSession_prepareUnprotect(s, ssrc, buf.data(), size, &e);
  if (size && e)
    SRTPSession_decrypt(s, ssrc, buf.data(), size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Sessions sessions;
  if (size == 0)
    return 0;
  const int kind = data[0] & 3;
  SRTPSession *s = &sessions.s[kind];
  std::vector<uint8_t> packet(data + 1, data + size);

  // Unauthenticated input, exactly as it arrives.
  receive(s, packet);

  // The same bytes protected by a sender with the same keys, so malformed headers reach
  // the decrypt step.
  if (data[0] & 4) {
    SRTPSession tx;
    RuxSrtpCryptParams p = fuzzParams(kind);
    SRTPSession_init(&tx, 3, &p);
    SRTPSession_setLogCallback(&tx, nullptr, quiet);
    const uint32_t ssrc = ssrcOf(s, packet);
    size_t room = SRTPSession_getProtectedSize(&tx, ssrc, packet.data(), packet.size());
    std::vector<uint8_t> buf(room);
    if (!packet.empty())
      std::memcpy(buf.data(), packet.data(), packet.size());
    size_t end = SRTPSession_prepareProtect(&tx, ssrc, buf.data(), packet.size(), room);
    if (end) {
      // Unencryptable packets are tagged anyway so their headers reach the receiver.
      size_t enc = SRTPSession_encrypt(&tx, ssrc, buf.data(), end);
      end = SRTPSession_addAuth(&tx, ssrc, buf.data(), enc ? enc : end, room);
      if (end) {
        buf.resize(end);
        receive(s, buf);
      }
    }
    SRTPSession_free(&tx);
  }
  return 0;
}
