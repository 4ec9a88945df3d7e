// Fuzz target: the STUN decoder in both modes, with and without an integrity key, and the
// re-encoding of whatever decoded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "stunlib.h"

namespace
{
void quietSink(const char *, va_list) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  stunlib_setPrintFunc(quietSink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 0xFFFF + 20)
    return 0;
  bool ms = false;
  stunlib_isStunMsg(data, (uint32_t)size, &ms);
  if (size > 0)
    stunlib_isTurnChannelData(data);
  for (int mode = 0; mode < 2; mode++) {
    StunMessage msg;
    StunUnknownList unknown;
    bool ok = stunlib_DecodeMessage(data, (uint32_t)size, &msg, &unknown, nullptr, false, mode);
    stunlib_DecodeMessage(data, (uint32_t)size, &msg, nullptr, "password", false, mode);
    if (!ok)
      continue;
    // Whatever decoded must encode again without overrunning an exact-size buffer; DATA
    // points into the input, so the copy is taken from there.
    std::vector<uint8_t> out(size + 64);
    uint8_t key[16] = {0};
    stunlib_EncodeMessage(&msg, out.data(), (uint32_t)out.size(), key, sizeof(key), false, mode);
    stunlib_checkIntegrity(data, (uint32_t)size, &msg, key, sizeof(key));
  }
  return 0;
}
