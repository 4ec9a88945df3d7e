// Header changes the server type makes to outgoing requests, checked on the encoded request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serverprops.h"
#include "sipframe.h"

namespace
{

// The extra text is placed directly before Content-Length, so it must be empty or whole header
// lines that each end in CRLF. The contact is a bare value and gets its CRLF here.
std::unique_ptr<SipMsg> parse(const std::string &extra, const std::string &contact)
{
  std::string text = "INVITE sip:bob@192.0.2.7 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK1\r\n"
                     "From: <sip:alice@example.com>;tag=a1\r\n"
                     "To: <sip:bob@example.com>\r\n"
                     "Call-ID: c1@192.0.2.9\r\n"
                     "CSeq: 1 INVITE\r\n"
                     "Contact: " +
                     contact + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
  auto m = std::make_unique<SipMsg>();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  EXPECT_EQ(SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem),
            SIP_PARTIAL_COMPLETE);
  return m;
}

std::string encode(const SipMsg *m)
{
  // The stream writes into this fixed 64 KiB array, and the result is cut to the stream's length,
  // so the unused zero bytes never reach the text searches.
  std::vector<char> buf(1 << 16);
  Stream s;
  Stream_initString(&s, buf.data(), int(buf.size()));
  EXPECT_TRUE(SipMsg_encode(m, &s));
  return std::string(buf.data(), size_t(Stream_getLength(&s)));
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". Text that is absent gives 0, which the cases use to prove that a header
// was not added.
size_t count(const std::string &hay, const std::string &needle)
{
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
    n++;
  return n;
}

TEST(ServerQuirks, HeaderChangesByProperty)
{
  // The epid case expects these bytes as upper-case hex without separators, leading zero kept: 00
  // 1b 21 3a 4b 5c becomes 001B213A4B5C.
  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c};
  struct Case {
    const char *name;
    std::vector<int> props;
    std::string extra, contact;
    int hold;
    bool ice;
    std::vector<std::pair<std::string, size_t>> expect; // text, times in the request
  };
  const std::string plain = "<sip:alice@192.0.2.9:5060>";
  // A change needs its property and, for hold and ICE, the matching argument too. "ice flag off"
  // sets only the property and "nothing set" passes only the arguments; both expect no change.
  // "nortel kept once" starts with the header already present and must not get a second.
  // "supported" adds two options and must keep the existing timer.
  const Case cases[] = {
      {"nortel added",
       {NORTEL_PROXY_REQUIRE},
       "",
       plain,
       0,
       false,
       {{"com.nortelnetworks.firewall", 1}}},
      {"nortel kept once",
       {NORTEL_PROXY_REQUIRE},
       "Proxy-Require: com.nortelnetworks.firewall\r\n",
       plain,
       0,
       false,
       {{"com.nortelnetworks.firewall", 1}}},
      {"epid from mac", {EPID}, "", plain, 0, false, {{";epid=001B213A4B5C", 1}}},
      {"contact proxy", {CONTACT_PROXY_REPLACES}, "", plain, 0, false, {{";proxy=replace", 1}}},
      {"no proxy on gruu",
       {CONTACT_PROXY_REPLACES},
       "",
       "<sip:alice@example.com;gr=x;gruu>",
       0,
       false,
       {{"proxy=replace", 0}}},
      {"hold",
       {BRASOLIN_RESUME_HOLD_ABSOLUTE_URI},
       "",
       plain,
       SIP_HOLD_HOLD,
       false,
       {{"urn:x-brasolin-remotecc:hold", 1}}},
      {"resume",
       {BRASOLIN_RESUME_HOLD_ABSOLUTE_URI},
       "",
       plain,
       SIP_HOLD_RESUME,
       false,
       {{"urn:x-brasolin-remotecc:resume", 1}}},
      {"no hold type",
       {BRASOLIN_RESUME_HOLD_ABSOLUTE_URI},
       "",
       plain,
       SIP_HOLD_NONE,
       false,
       {{"Call-Info", 0}}},
      {"supported",
       {MS_SERVICE_PRESENCE, MS_GRUU10},
       "Supported: timer\r\n",
       plain,
       0,
       false,
       {{"msrtc-event-categories", 1}, {"gruu-10", 1}, {"timer", 1}}},
      {"ice on", {USE_ICE}, "", plain, 0, true, {{"sip.ice=TRUE", 1}}},
      {"ice flag off", {USE_ICE}, "", plain, 0, false, {{"sip.ice", 0}}},
      {"nothing set",
       {},
       "",
       plain,
       SIP_HOLD_HOLD,
       true,
       {{"epid", 0}, {"proxy=", 0}, {"Call-Info", 0}, {"sip.ice", 0}, {"Proxy-Require", 0}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Properties start zeroed for each case, so a flag set by an earlier row cannot leak into the
    // next.
    ServerProps props{};
    for (int p : k.props)
      props.flags[p] = 1;
    auto m = parse(k.extra, k.contact);
    // The call also returns true when it has nothing to change, as in the "nothing set" row.
    ASSERT_TRUE(sipua_apply_server_quirks(m.get(), &props, k.hold, mac, k.ice));
    // Applying twice changes nothing more.
    ASSERT_TRUE(sipua_apply_server_quirks(m.get(), &props, k.hold, mac, k.ice));
    // Encoding happens after both passes, so a change that was appended again would show up here
    // as a count of 2 where 1 is expected.
    std::string out = encode(m.get());
    for (const auto &e : k.expect)
      EXPECT_EQ(count(out, e.first), e.second) << e.first << "\n" << out;
  }
}

} // namespace
