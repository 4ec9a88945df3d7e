// Test helpers: SIP messages written as text with bare newlines, decoded as they would come
// off the wire, and messages encoded back to text.
#ifndef SIP_TEXT_TEST_H
#define SIP_TEXT_TEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sipframe.h"
#include "sipmsg.h"

// Bare newlines become CRLF; existing CRLFs stay.
inline std::string sipCrlf(const std::string &text)
{
  std::string wire;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      wire += '\r';
    wire += text[i];
  }
  return wire;
}

// A whole message; a message the decoder does not finish fails the test.
inline std::unique_ptr<SipMsg> parseSipText(const std::string &text)
{
  const std::string wire = sipCrlf(text);
  auto m = std::make_unique<SipMsg>();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  // A body over the framing's limit never comes up from the transport, and no message record
  // can hold one either.
  const size_t head = wire.find("\r\n\r\n");
  if (head != std::string::npos && wire.size() - head - 4 > SIP_PARTIAL_DECODER_BODY_MAX) {
    int r = SipPartialDecoder_process(d.get(), wire.data(), uint32_t(head + 4), true, &rem);
    EXPECT_EQ(r, SIP_PARTIAL_MORE) << SipPartialDecoder_errorText(d.get()) << "\n" << text;
    EXPECT_EQ(SipMsg_setContent(m.get(), wire.data() + head + 4, uint32_t(wire.size() - head - 4)),
              -1);
    return m;
  }
  int r = SipPartialDecoder_process(d.get(), wire.data(), uint32_t(wire.size()), false, &rem);
  EXPECT_EQ(r, SIP_PARTIAL_COMPLETE) << SipPartialDecoder_errorText(d.get()) << "\n" << text;
  return m;
}

// Empty when the message cannot be encoded.
inline std::string encodeSipMsg(const SipMsg *pMsg)
{
  // Room for the largest body with the headers of any message.
  std::vector<char> buf(SIP_BODY_LENGTH_MAX + SIPMSG_POOL_SIZE);
  Stream s;
  Stream_initString(&s, buf.data(), int(buf.size()));
  if (!SipMsg_encode(pMsg, &s))
    return std::string();
  return std::string(buf.data(), size_t(Stream_getLength(&s)));
}

#endif
