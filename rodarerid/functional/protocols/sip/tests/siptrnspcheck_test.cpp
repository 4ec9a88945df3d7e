// Texts of error answers and the Via annotation of received requests.
#include <gtest/gtest.h>

#include "sipframe.h"
#include "siptrnspcheck.h"

namespace
{

// Each row pairs a raw reason text with the text expected from sipTrnspSanitise: control bytes and
// bytes from 0x7f up come back as % and two hex digits, and an empty text is replaced by a default
// one.
TEST(SipTrnspCheck, ReasonTextsAreMadeSafe)
{
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Missing Call-ID header", "Missing Call-ID header"},
      {"", "Bad Request"},
      {"bad\r\nInjected: yes", "bad%0D%0AInjected: yes"},
      {"\x7f\x80", "%7F%80"},
      {std::string(200, 'a'), std::string(128, 'a')},
      // An escape that no longer fits ends the text.
      {std::string(126, 'a') + "\x01", std::string(126, 'a')},
  };
  for (const Case &c : cases) {
    // The buffer is larger than the 128 characters expected at most, so the cut in the long rows
    // comes from the function's own limit. After 126 letters a three-character escape would reach
    // 129, so it is dropped whole.
    char out[200];
    sipTrnspSanitise(c.in.c_str(), out, sizeof out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(SipTrnspCheck, ViaOfAnIpv6SenderIsAnnotated)
{
  // The sender has already written a received parameter of its own; both cases expect it to be
  // replaced by the address the message really came from.
  std::string text = "OPTIONS sip:a@[2001:db8::1] SIP/2.0\r\n"
                     "Via: SIP/2.0/TCP [2001:db8::7]:5060;branch=z9hG4bKv;received=1.1.1.1\r\n"
                     "Max-Forwards: 70\r\nFrom: <sip:b@h>;tag=f\r\nTo: <sip:a@h>\r\n"
                     "Call-ID: x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  auto m = std::make_unique<SipMsg>();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  ASSERT_EQ(SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem),
            SIP_PARTIAL_COMPLETE);
  // In the first row only the port differs from the Via (40000 against 5060), and no rport is
  // expected. In the second the address differs too, so rport must carry 40000.
  struct Case {
    const char *src;
    const char *received;
    const char *rport;
  } cases[] = {{"[2001:db8::7]:40000", "2001:db8::7", nullptr},
               {"[2001:db8::9]:40000", "2001:db8::9", "40000"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    auto copy = std::make_unique<SipMsg>();
    // Annotating changes the message, so each case starts from a fresh copy.
    SipMsg_copy(copy.get(), m.get());
    NetAddr src;
    ASSERT_TRUE(NetAddr_initFromStringWithPort(&src, c.src, NET_PROTO_TCP));
    ASSERT_TRUE(sipTrnspAnnotateVia(copy.get(), &src));
    const SipHeader *v = SipMsg_constListValue(copy.get(), SIP_HDR_VIA, 0);
    StrPool *pool = SipMsg_pool(copy.get());
    EXPECT_STREQ(SipParamList_value(&v->params, pool, "received", false), c.received);
    if (c.rport)
      EXPECT_STREQ(SipParamList_value(&v->params, pool, "rport", false), c.rport);
    else
      EXPECT_FALSE(SipParamList_has(&v->params, pool, "rport", false));
  }
}

} // namespace
