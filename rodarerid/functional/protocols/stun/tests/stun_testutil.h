// Shared helpers of the STUN tests: test vectors, hex dumps, a quiet log sink and a small
// scripted server that builds responses to what the clients send.
#ifndef STUN_TESTUTIL_H
#define STUN_TESTUTIL_H

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stunlib.h"

namespace stuntest
{

using Bytes = std::vector<uint8_t>;

// A file of the standard STUN vectors (stun/<name> of the test data); stops the test
// program naming the file when it is missing.
Bytes readVector(const std::string &name);
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const Bytes &b)
{
  return hex(b.data(), b.size());
}
Bytes fromHex(const std::string &text);

// Keeps codec output off the test log while a test runs; restores the default sink after.
class QuietCodec
{
public:
  QuietCodec();
  ~QuietCodec();
};

// A datagram the clients handed to their send function.
struct Sent {
  int connectionId;
  Bytes bytes;
  std::string dest;
};

// Base of the client tests: captures what the clients send (with the test time it left at)
// and log, through the plain functions the clients call back.
class ClientCaptureTest : public ::testing::Test
{
protected:
  ClientCaptureTest();
  ~ClientCaptureTest() override;

  static void logLine(int category, const char *pText);
  static int send(int connectionId, const uint8_t *pBuf, int len, const char *pDest, void *);

  QuietCodec quiet;
  int nowMs = 0;
  std::vector<Sent> sent;
  std::vector<int> sentAt;
  std::vector<std::string> log;

private:
  static ClientCaptureTest *s_running;
};

// Decodes one sent datagram (no key); fails the test when it does not decode.
StunMessage decodeSent(const Bytes &bytes);

// A response to a request: same transaction id, the given type.
StunMessage responseTo(const StunMessage &req, uint16_t type);
void setError(StunMessage &msg, int code, const char *pReason);
void setText(StunText &t, bool &has, const char *pText);
StunAddress ipv4(const char *pText, uint16_t port);
Bytes encode(const StunMessage &msg);

} // namespace stuntest

#endif
