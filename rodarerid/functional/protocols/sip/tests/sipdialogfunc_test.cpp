// Capabilities, user-agent classes and the timer values of a dialog.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "serverprops.h"
#include "sipdialogfunc.h"
#include "sipframe.h"

namespace
{

// Runs the 200 answer through the real incremental decoder, so the capability tests read headers
// as parsed from wire text. The extra argument must be empty or whole header lines ending in CRLF,
// because Content-Length and the closing blank line follow it directly.
std::unique_ptr<SipMsg> response(const std::string &extra)
{
  std::string text = "SIP/2.0 200 OK\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK1\r\n"
                     "From: <sip:alice@example.com>;tag=a1\r\n"
                     "To: <sip:bob@example.com>;tag=b1\r\n"
                     "Call-ID: c1@192.0.2.9\r\n"
                     "CSeq: 1 INVITE\r\n" +
                     extra + "Content-Length: 0\r\n\r\n";
  auto m = std::make_unique<SipMsg>();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. A text that fails to decode therefore marks the test as failed but
  // still hands back the message.
  EXPECT_EQ(SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem),
            SIP_PARTIAL_COMPLETE);
  return m;
}

TEST(DialogCaps, RemoteCapabilityBits)
{
  struct Case {
    const char *headers;
    int serverType;
    SipRemoteCaps before, after;
  };
  // Starting from old, with many bits set, tells a reset from a merge: "Supported: timer" must
  // leave 0x04, whereas OR-ing it into 0x3f would leave 0x3f. INVITE has no bit of its own, so
  // "Allow: INVITE" takes 0x3e down to 0.
  const SipRemoteCaps none{0, 0, 0}, old{0x3e, 0x3f, 3};
  const Case cases[] = {
      {"Allow: INVITE, update, REFER, NOTIFY, SUBSCRIBE, INFO\r\n", 2, none, {0x3e, 0, 0}},
      // UPDATE does not count when the server type always re-INVITEs.
      {"Allow: UPDATE, REFER\r\n", 0, none, {0x04, 0, 0}},
      {"Supported: Replaces, 100rel, timer, gruu, path, outbound\r\n", 2, none, {0, 0x3f, 0}},
      {"Require: com.brasolin.sdp.duo.enable, COM.BRASOLIN.SDP.BFCP.UDP\r\n", 2, none, {0, 0, 1}},
      // A header present resets its bits; absent headers keep theirs.
      {"Allow: INVITE\r\nSupported: timer\r\n", 2, old, {0, 0x04, 3}},
      {"", 2, old, old},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.headers);
    ServerProps props;
    serverprops_for_type(&props, k.serverType, nullptr);
    SipRemoteCaps caps = k.before;
    auto m = response(k.headers);
    sipdialog_read_remote_caps(&caps, m.get(), &props);
    EXPECT_EQ(caps.bfRemoteAllow, k.after.bfRemoteAllow);
    EXPECT_EQ(caps.bfRemoteSupported, k.after.bfRemoteSupported);
    EXPECT_EQ(caps.bfRemoteRequire, k.after.bfRemoteRequire);
  }
  ServerProps props;
  serverprops_for_type(&props, 10, nullptr); // always supports Replaces
  uint8_t refer, replaces;
  // Only REFER is advertised and the Supported bits are 0, so a replaces result of 1 can come only
  // from the server type.
  SipRemoteCaps caps{SIP_REMOTE_ALLOW_REFER, 0, 0};
  sipdialog_cap_pair(&caps, &props, &refer, &replaces);
  EXPECT_EQ(refer, 1);
  EXPECT_EQ(replaces, 1);
  // With the same remote bits but server type 2, replaces drops to 0, since nothing in the
  // Supported bits backs it.
  serverprops_for_type(&props, 2, nullptr);
  sipdialog_cap_pair(&caps, &props, &refer, &replaces);
  EXPECT_EQ(replaces, 0);
}

TEST(DialogFunc, UserAgentClasses)
{
  struct Case {
    const char *text;
    SipUaClass want;
  };
  // In the row with both RTC/3.0 and OC/2.0.6362.0 the version is 20, which follows the 2.0 after
  // OC/ and not the 3.0 after RTC/. Without any such token the kind is still recognised and the
  // version stays 0.
  const Case cases[] = {
      {"BRASOLIN/769 (QOV 4.0.1.7438)", {769, 1, 0}},
      {"BRASOLIN/42 (JX 1.0)", {42, 1, 1}},
      {"Pelmar M3 MCU", {0, 2, 1}},
      {"RTC/3.0 Microsoft Office Communicator OC/2.0.6362.0", {20, 3, 0}},
      {"Microsoft Office Communicator", {0, 3, 0}},
      {"baresip v1.0.0 (x86_64/linux)", {0, 0, 0}},
      {"", {0, 0, 0}},
      {nullptr, {0, 0, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text ? k.text : "(null)");
    // The test puts nothing into c beforehand, so the classifier has to set all three fields
    // itself, for unknown, empty and null texts too.
    SipUaClass c;
    sipdialog_classify_user_agent(k.text, &c);
    EXPECT_EQ(c.version, k.want.version);
    EXPECT_EQ(c.kind, k.want.kind);
    EXPECT_EQ(c.flag, k.want.flag);
  }
}

TEST(DialogFunc, ExceptionNamesAndSdpBodies)
{
  // Codes run from -1 to 12. The values just outside, -2 and 13, share one text, which checks both
  // ends of the table lookup.
  EXPECT_STREQ(sipdialog_exception_name(-1), "Undefined exception");
  EXPECT_STREQ(sipdialog_exception_name(0), "Unknown exception");
  EXPECT_STREQ(sipdialog_exception_name(9), "Transaction timeout");
  EXPECT_STREQ(sipdialog_exception_name(12), "Message in wait queue");
  EXPECT_STREQ(sipdialog_exception_name(13), "Illegal exception code");
  EXPECT_STREQ(sipdialog_exception_name(-2), "Illegal exception code");
  // The type compares without regard to case, and parameters such as the boundary may follow it.
  EXPECT_TRUE(sipdialog_is_sdp_body("Application/SDP"));
  EXPECT_TRUE(sipdialog_is_sdp_body("multipart/alternative;boundary=x"));
  EXPECT_FALSE(sipdialog_is_sdp_body("message/sipfrag"));
  EXPECT_FALSE(sipdialog_is_sdp_body(nullptr));
}

TEST(DialogTimers, RingingAndRetransmission)
{
  EXPECT_EQ(sipdialog_ringing_ticks(0), 19000); // 190 s without Expires
  // One tick is 10 ms. An Expires of 30 s gives 30 + 10 = 40 s, or 4000 ticks; a negative value
  // counts as no Expires.
  EXPECT_EQ(sipdialog_ringing_ticks(30), 4000); // 40 s
  EXPECT_EQ(sipdialog_ringing_ticks(-5), 19000);
  // Adding the margin or converting to ticks would overflow 32 bits here, and a negative result
  // would make a useless timer.
  EXPECT_GT(sipdialog_ringing_ticks(INT32_MAX), 0);
  // 2xx retransmissions: 0.5 s, then doubling up to T2 (4 s), given up at 32 s.
  int32_t at = SIPDIALOG_RETRANS_FIRST_TICKS;
  std::vector<int32_t> sends{at};
  // The gaps are 100, 200, 400 and then 400 ticks each. The last send is at 3150, because 3150 +
  // 400 = 3550 lies beyond the give-up time of 3200.
  for (int n = 1; at + sipdialog_retrans_ticks(n) < SIPDIALOG_RETRANS_GIVEUP_TICKS; n++) {
    at += sipdialog_retrans_ticks(n);
    sends.push_back(at);
  }
  EXPECT_EQ(sends, (std::vector<int32_t>{50, 150, 350, 750, 1150, 1550, 1950, 2350, 2750, 3150}));
}

TEST(DialogTimers, GlareBackOff)
{
  for (uint32_t r : {0u, 1u, 999u, 1900u, 1901u, 1999u, 123456789u}) {
    SCOPED_TRACE(r);
    // The two ranges do not overlap: the callee waits at most 1.99 s and the caller at least 2.1
    // s, so two sides whose re-INVITEs crossed do not retry together.
    int32_t caller = sipdialog_glare_ticks(true, r), callee = sipdialog_glare_ticks(false, r);
    EXPECT_GE(caller, 210);
    EXPECT_LE(caller, 400);
    EXPECT_GE(callee, 0);
    EXPECT_LE(callee, 199);
  }
  // The upper ends must really be reached; the range checks above would also pass for a constant.
  EXPECT_EQ(sipdialog_glare_ticks(true, 1901), 400);
  EXPECT_EQ(sipdialog_glare_ticks(false, 1999), 199);
}

TEST(DialogTimers, SessionTimerRefresh)
{
  // A value of -1 stands for a missing header. The uac flag gives our own role, so "uas" names the
  // far end when it is true. If we refresh, runFor is half the interval (1800 gives 900);
  // otherwise it is the whole interval.
  struct Case {
    const char *name;
    int32_t minSE, sessionExpires;
    const char *refresher;
    bool remoteTimer, uac;
    int32_t interval, runFor;
    uint8_t local;
  };
  const Case cases[] = {
      {"far end refreshes", -1, 1800, "uas", true, true, 1800, 1800, 0},
      {"no refresher parameter", -1, 1800, nullptr, true, true, 1800, 900, 1},
      {"far end without timer", -1, 1800, "uas", false, true, 1800, 900, 1},
      {"as UAS uac refreshes", -1, 1800, "UAC", true, false, 1800, 1800, 0},
      {"below min-se", -1, 60, nullptr, true, true, 90, 45, 1},
      {"min-se raises", 1800, -1, nullptr, true, true, 1800, 900, 1},
      {"nothing", -1, -1, nullptr, true, true, 500, 250, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    SipSessionTimer t;
    sipdialog_session_timer_init(&t);
    // The far end is left to refresh only if the parameter names it and it supports the timer. An
    // interval of 60 is raised to 90, hence 45 s, and with neither header 500 applies, hence 250
    // s.
    EXPECT_EQ(sipdialog_refresh_session_timer(&t, k.minSE, k.sessionExpires, k.refresher,
                                              k.remoteTimer, k.uac),
              k.runFor);
    EXPECT_EQ(t.iSessionInterval, k.interval);
    EXPECT_EQ(t.bRefresherLocal, k.local);
  }
  // The timer fires 0 to 4 s early: 1796-1800 s and 896-900 s.
  for (uint32_t r = 0; r < 10; r++) {
    int32_t a = sipdialog_session_timer_seconds(1800, r),
            b = sipdialog_session_timer_seconds(900, r);
    EXPECT_TRUE(a >= 1796 && a <= 1800) << a;
    EXPECT_TRUE(b >= 896 && b <= 900) << b;
  }
  // Short times are not cut: 0 stays 0 instead of going negative, and 5 stays 5.
  EXPECT_EQ(sipdialog_session_timer_seconds(0, 3), 0);
  EXPECT_EQ(sipdialog_session_timer_seconds(5, 3), 5);
}

} // namespace
