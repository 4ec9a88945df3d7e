// Shared helpers of the STUN tests.
#include "stun_testutil.h"

#include "kez_testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace stuntest
{

Bytes readVector(const std::string &name)
{
  std::string bytes = kezReadTestdata("stun/" + name);
  return Bytes(bytes.begin(), bytes.end());
}

// Bytes are grouped in fours with no trailing space, so five bytes 00 to 04 print as "00010203
// 04".
std::string hex(const uint8_t *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
    if (i % 4 == 3 && i + 1 < n)
      s += ' ';
  }
  return s;
}

// Anything that is not a hex digit is skipped, so spaces and line breaks may stand anywhere. A
// leading "0x" would still add its 0, and an odd last digit is dropped.
Bytes fromHex(const std::string &text)
{
  Bytes out;
  std::string digits;
  for (char ch : text)
    if (isxdigit((unsigned char)ch))
      digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

namespace
{
void quietSink(const char *, va_list) {}
} // namespace

// The sink belongs to the whole codec, and the destructor puts back the default, not the sink set
// before. Of two nested objects, the inner one therefore ends the quiet for both.
QuietCodec::QuietCodec()
{
  stunlib_setPrintFunc(quietSink);
}
QuietCodec::~QuietCodec()
{
  stunlib_setPrintFunc(nullptr);
}

ClientCaptureTest *ClientCaptureTest::s_running = nullptr;

ClientCaptureTest::ClientCaptureTest()
{
  // The callbacks are static and take no usable object pointer, so they find the running test
  // through this one.
  s_running = this;
}
ClientCaptureTest::~ClientCaptureTest()
{
  s_running = nullptr;
}

void ClientCaptureTest::logLine(int, const char *pText)
{
  s_running->log.push_back(pText);
}

int ClientCaptureTest::send(int connectionId, const uint8_t *pBuf, int len, const char *pDest,
                            void *)
{
  // The bytes are copied, so a record stays valid after the client reuses its buffer. sent and
  // sentAt grow together and share their indexes.
  s_running->sent.push_back({connectionId, Bytes(pBuf, pBuf + len), pDest});
  s_running->sentAt.push_back(s_running->nowMs);
  return len;
}

// A decoded DATA attribute points into bytes, which must outlive the returned record.
StunMessage decodeSent(const Bytes &bytes)
{
  StunMessage m;
  EXPECT_TRUE(stunlib_DecodeMessage(bytes.data(), (uint32_t)bytes.size(), &m, nullptr, nullptr,
                                    false, false))
      << hex(bytes);
  return m;
}

StunMessage responseTo(const StunMessage &req, uint16_t type)
{
  StunMessage m;
  // Zeroing clears the presence flags, so the encoder writes just what the test sets afterwards.
  memset(&m, 0, sizeof(m));
  m.msgHdr.msgType = type;
  m.msgHdr.id = req.msgHdr.id;
  return m;
}

void setText(StunText &t, bool &has, const char *pText)
{
  // The text must fit into STUN_MAX_STRING bytes; no terminator is stored.
  size_t len = strlen(pText);
  memcpy(t.value, pText, len);
  t.length = (uint16_t)len;
  t.padChar = ' ';
  has = true;
}

void setError(StunMessage &msg, int code, const char *pReason)
{
  msg.hasErrorCode = true;
  // 487 becomes class 4 and number 87.
  msg.errorCode.errorClass = (uint8_t)(code / 100);
  msg.errorCode.number = (uint8_t)(code % 100);
  // The reason text has no presence flag of its own; hasErrorCode covers it.
  bool unused;
  setText(msg.errorCode.reason, unused, pReason);
}

StunAddress ipv4(const char *pText, uint16_t port)
{
  StunAddress a;
  memset(&a, 0, sizeof(a));
  a.familyType = STUN_ADDR_IPv4Family;
  a.port = port;
  EXPECT_TRUE(stunlib_textToIpv4(pText, &a.addr.v4)) << pText;
  return a;
}

Bytes encode(const StunMessage &msg)
{
  Bytes out(1500);
  uint32_t len =
      stunlib_EncodeMessage(&msg, out.data(), (uint32_t)out.size(), nullptr, 0, false, false);
  EXPECT_GT(len, 0u);
  out.resize(len);
  return out;
}

} // namespace stuntest
