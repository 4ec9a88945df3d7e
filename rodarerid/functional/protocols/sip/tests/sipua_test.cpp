// SipUa and SipReg between stand-ins of the stack, the transaction layer and the dialogs, on
// the test clock.
#include <cstring>

#include "sipreg.h"
#include "siptrnspmsgs.h"
#include "sipua.h"
#include "sipua_harness.h"

namespace
{

// Cookie that the REGISTER answers carry here: kind TU_REG, instance 0, last part 0. The PING test
// uses last part 1 instead, so the two kinds of answer to one instance stay apart.
const int32_t kReg0 = sip_tu_cookie(TU_REG, 0, 0);

// Walks the request line by line and copies the header lines a response must repeat, so Call-ID,
// CSeq and branch match whatever was really sent. Names are compared in their long form and exact
// case. The caller's extra lines must each end in a newline, because Content-Length is appended
// directly after them.
std::string okTo(const std::string &request, int status, const std::string &reason,
                 const std::string &extra)
{
  // The response echoes Via, From, To (with a tag), Call-ID and CSeq of the request.
  std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\n";
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    // An empty line (end == pos) closes the header part, so a body is never searched for headers.
    // A last line without CRLF also ends the loop.
    if (end == std::string::npos || end == pos)
      break;
    std::string line = request.substr(pos, end - pos);
    pos = end + 2;
    // rfind with position 0 can match only at the start of the line, so a header name inside
    // another value is not taken.
    for (const char *h : {"Via:", "From:", "Call-ID:", "CSeq:"})
      if (line.rfind(h, 0) == 0)
        out += line + "\n";
    // A To that already has a tag keeps it; otherwise the server's tag is added, e.g. "To:
    // <sip:a@x>" becomes "To: <sip:a@x>;tag=srv1".
    if (line.rfind("To:", 0) == 0)
      out += line + (line.find("tag=") == std::string::npos ? ";tag=srv1" : "") + "\n";
  }
  return out + extra + "Content-Length: 0\n\n";
}

// Adds registration helpers to the harness. A test normally calls startRegister() first, then
// answerRegister() or challenge() with the request last sent, and then reads the instance data or
// the recorded messages.
class SipUaTest : public SipUaHarness
{
protected:
  // Points at the live data of registration instance i, so tests also write through it, for
  // example to shorten a refresh or forbid MD5.
  SipRegPriv *reg(int i) { return static_cast<SipRegPriv *>(instData(FSMSPEC_SipReg, i)); }
  SipUaPriv *ua() { return static_cast<SipUaPriv *>(instData(FSMSPEC_SipUa, 0)); }

  // Requests of every method count here, not only REGISTER: PING and MESSAGE appear as well. The
  // count starts again after clear().
  std::vector<const UaRec *> sent() { return at(FSMSPEC_SipTrLay, SIPTrans_Req); }

  // Configured, alice registering: returns the REGISTER that went out.
  std::string startRegister(const std::function<void(SIPIntConfig &)> &edit = nullptr,
                            const char *aor = "sip:alice@example.org")
  {
    configure(edit);
    SipRegisterReq r;
    // Zeroes the fields that the test does not set, since the whole structure is sent as bytes.
    memset(&r, 0, sizeof r);
    snprintf(r.aor, sizeof r.aor, "%s", aor);
    send(FSMSPEC_SipStack, SIP_Register_Req, FSMSPEC_SipUa, 0, &r, sizeof r);
    // The clock is in milliseconds. The REGISTER is expected only after these 300 ms, not straight
    // after the request.
    advance(300);
    auto v = sent();
    EXPECT_EQ(v.size(), 1u);
    // Fatal ASSERT macros need a function returning void, so an empty result is handled here by
    // returning an empty string; back() on an empty vector would be undefined.
    return v.empty() ? std::string() : v.back()->sip;
  }

  // Parses the newest request into a message of its own, which challenge() needs beside the
  // response text. Something must have been sent since the last clear(), as the list is not
  // checked for being empty.
  std::unique_ptr<SipMsg> lastSent()
  {
    auto v = sent();
    return parseSipText(v.back()->sip);
  }

  // Answers the newest request, so after a resend the response carries the CSeq of the resent
  // REGISTER. At least one request must be on record.
  void answerRegister(int status, const std::string &reason, const std::string &extra)
  {
    fromTrLay(SIPTrans_Cnf, okTo(sent().back()->sip, status, reason, extra), kReg0);
  }
};

TEST_F(SipUaTest, ConfigurationReachesEveryProcessInOrder)
{
  configure();
  // There are 11 dialog instances, which is also why the twelfth outgoing call is refused further
  // down.
  EXPECT_EQ(at(FSMSPEC_SipDialog, SIP_Int_Config_Req).size(), 11u);
  EXPECT_EQ(at(FSMSPEC_SipTrLay, SIP_Int_Config_Req).size(), 1u);
  EXPECT_EQ(at(FSMSPEC_SipEvNotify, SIP_Int_Config_Req).size(), 1u);
  EXPECT_EQ(at(FSMSPEC_SipOoSessionInfo, SIP_Int_Config_Req).size(), 1u);
  EXPECT_EQ(at(FSMSPEC_SipService, SIP_Int_Config_Req).size(), 1u);
  ASSERT_NE(reg(0), nullptr);
  EXPECT_EQ(reg(0)->iMaxSipRegs, 1);
  EXPECT_EQ(reg(0)->bConfigured, 1);
  EXPECT_EQ(reg(1)->bConfigured, 0); // no proxy for outbound index 1
  // The transaction layer is configured only after every dialog confirmed.
  size_t lastDialog = 0, trLay = 0;
  // The records are in sending order, so indexes can be compared as times. lastDialog is
  // overwritten on each match and ends at the last of the 11 dialogs, while trLay has a single
  // match.
  for (size_t i = 0; i < recs.size(); i++) {
    if (recs[i].msgId == SIP_Int_Config_Req && recs[i].dst.specId == FSMSPEC_SipDialog)
      lastDialog = i;
    if (recs[i].msgId == SIP_Int_Config_Req && recs[i].dst.specId == FSMSPEC_SipTrLay)
      trLay = i;
  }
  EXPECT_LT(lastDialog, trLay);
}

// Follows one registration through 401, the resend with credentials, the 200 and the timed
// refresh. The refresh time is three quarters of the granted time: 3600 s gives 2700 s.
TEST_F(SipUaTest, RegisterChallengedThenAcceptedRefreshesAtThreeQuarters)
{
  std::string first = startRegister();
  EXPECT_NE(first.find("REGISTER sip:example.org SIP/2.0"), std::string::npos) << first;
  EXPECT_NE(first.find("Route: <sip:192.0.2.9:5060;lr>"), std::string::npos) << first;
  // The registration's token in the Contact URI: 16 hexadecimal digits.
  const std::string contact = "Contact: <sip:alice@192.0.2.1:5070;transport=tcp;rinstance=";
  size_t pos = first.find(contact);
  ASSERT_NE(pos, std::string::npos) << first;
  // Skips the 16 characters of the token and expects the URI to close right there. Only the length
  // of the token is checked, not its digits.
  EXPECT_EQ(first.substr(pos + contact.size() + 16, 3), ">\r\n") << first;
  EXPECT_NE(first.find("Expires: 3600"), std::string::npos) << first;
  EXPECT_NE(first.find("Via: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bK"), std::string::npos) << first;

  auto req = lastSent();
  challenge(req.get(),
            okTo(first, 401, "Unauthorized",
                 "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth\"\n"),
            kReg0);
  ASSERT_EQ(sent().size(), 2u);
  std::string second = sent().back()->sip;
  EXPECT_NE(second.find("Authorization: Digest"), std::string::npos) << second;
  EXPECT_NE(second.find("username=\"alice\""), std::string::npos) << second;

  // The granted time stands in the Contact's expires parameter here, with no Expires header. The
  // Contact has no rinstance, yet it must be recognised as our own, or the 2700 below would not
  // result.
  answerRegister(200, "OK", "Contact: <sip:alice@192.0.2.1:5070;transport=tcp>;expires=3600\n");
  auto status = at(FSMSPEC_SipStack, SIP_Reg_Status_Ind);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()->as<SipRegStatusInd>()->status, SIP_REG_STATUS_REGISTERED);
  EXPECT_EQ(reg(0)->pEntries[0].refresh, 2700);
  EXPECT_EQ(ua()->regCtl.defaultIndex, 0);

  // 2700 s: the refresh goes at the 269th tick (2700 -> 10).
  advance(268 * 10000);
  EXPECT_EQ(sent().size(), 2u);
  advance(10000 + 300);
  ASSERT_EQ(sent().size(), 3u);
  // The refresh carries credentials at once, without waiting for a new 401.
  EXPECT_NE(sent().back()->sip.find("Authorization: Digest"), std::string::npos);
}

// A proxy given as a full URI must go into Route as it stands, with no second transport or lr
// added. For the address of record only its host and port are used, not its parameters.
TEST_F(SipUaTest, ProxyConfiguredAsWholeUri)
{
  // An address of record without host takes the proxy's.
  std::string first = startRegister(
      [](SIPIntConfig &c) {
        snprintf(c.profile.outboundProxy[0], SIP_OUTBOUND_PROXY_LEN,
                 "sip:192.0.2.9:5060;transport=tcp;lr");
      },
      "sip:bob");
  EXPECT_NE(first.find("Route: <sip:192.0.2.9:5060;transport=tcp;lr>\r\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("To: <sip:bob@192.0.2.9:5060>"), std::string::npos) << first;
}

// Wrong credentials would bring a 401 for every resend, so a second challenge without stale=true
// ends the attempt. With stale=true only the nonce was too old, and the same credentials are worth
// another try.
TEST_F(SipUaTest, SecondNonStaleChallengeFailsInsteadOfLooping)
{
  std::string first = startRegister();
  auto req = lastSent();
  const std::string www =
      "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth\"\n";
  challenge(req.get(), okTo(first, 401, "Unauthorized", www), kReg0);
  ASSERT_EQ(sent().size(), 2u);
  auto req2 = lastSent();
  challenge(req2.get(), okTo(sent().back()->sip, 401, "Unauthorized", www), kReg0);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(reg(0)->pEntries[0].status, SIP_REG_STATUS_FAILED);
  // The first retry delay is 45 s plus 0 to 9 s, hence a range instead of one value.
  EXPECT_GE(reg(0)->pEntries[0].refresh, 45);
  EXPECT_LE(reg(0)->pEntries[0].refresh, 54);
  // A stale re-challenge is answered again.
  advance(60 * 1000);
  ASSERT_EQ(sent().size(), 3u);
  auto req3 = lastSent();
  challenge(req3.get(), okTo(sent().back()->sip, 401, "Unauthorized", www), kReg0);
  ASSERT_EQ(sent().size(), 4u);
  auto req4 = lastSent();
  challenge(req4.get(),
            okTo(sent().back()->sip, 401, "Unauthorized",
                 "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"def\", qop=\"auth\", "
                 "stale=true\n"),
            kReg0);
  EXPECT_EQ(sent().size(), 5u);
}

// One final answer to the REGISTER and the refresh time, in seconds, that it must lead to.
struct RefreshCase {
  int status;
  std::string extra;
  // Both bounds are inclusive. They are equal where the delay has no random part.
  int min, max;
};

TEST_F(SipUaTest, RefreshAndRetryDelays)
{
  // Expires 3600 gives 2700, but 30 gives 21, the same as an answer without any expiry.
  // Retry-After 5 is raised to 11, while 120 is kept. Failures without Retry-After, 503 and 404
  // alike, get the first retry delay of 45 to 54 s.
  const RefreshCase cases[] = {
      {200, "Expires: 3600\n", 2700, 2700},
      {200, "Expires: 30\n", 21, 21},
      {200, "", 21, 21},
      {503, "Retry-After: 5\n", 11, 11},
      {503, "Retry-After: 120\n", 120, 120},
      {503, "", 45, 54},
      {404, "", 45, 54},
  };
  std::string first = startRegister();
  for (const RefreshCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.extra);
    SipRegEntry &e = reg(0)->pEntries[0];
    // Puts the entry back into a running registration, so the next answer is handled as a first
    // one. Without clearing retries the delays would grow from case to case, since the second
    // retry already waits 90 s or more.
    e.status = SIP_REG_STATUS_REGISTERING;
    e.retries = 0;
    // The 200 carries a Contact of somebody else, so the header decides.
    answerRegister(c.status, c.status == 200 ? "OK" : "Nope",
                   c.extra + (c.status == 200 ? "Contact: <sip:bob@192.0.2.77>\n" : ""));
    EXPECT_GE(e.refresh, c.min);
    EXPECT_LE(e.refresh, c.max);
  }
}

TEST_F(SipUaTest, RetryDelaysGrowToThreeMinutes)
{
  // The base is 45 s times the number of the try, held at 180 from the fourth on: try 2 gives 90,
  // and try 5 gives 180 instead of 225. Up to 9 s are added, so the largest delay is 189 s.
  const int expected[] = {45, 90, 135, 180, 180, 180};
  for (int n = 1; n <= 6; n++) {
    int d = sipreg_retry_delay(n);
    EXPECT_GE(d, expected[n - 1]);
    EXPECT_LE(d, expected[n - 1] + 9);
  }
}

TEST_F(SipUaTest, MsKeepAliveOf300SecondsGivesTwoHundred)
{
  startRegister([](SIPIntConfig &c) {
    c.serverProps.flags[11] = 1; /* MS_KEEPALIVE */
  });
  // The server property alone starts nothing; the interval is set only by the ms-keep-alive header
  // of the 200 below.
  EXPECT_EQ(reg(0)->keepAliveInUse, 0);
  answerRegister(200, "OK", "ms-keep-alive: UAS;hop-hop=yes;timeout=300\nExpires: 3600\n");
  EXPECT_EQ(reg(0)->keepAliveInUse, 200);
  // Drops the records so far, so that the count below covers only the 200 s that follow. Exactly
  // one keep-alive is due in that time.
  clear();
  advance(200 * 1000);
  EXPECT_EQ(at(FSMSPEC_SipTrLay, SipTrnsp_White_Space_Req).size(), 1u);
}

// The flow timer is used only while the server confirms outbound with a Require header in its 200.
// Each new 200 is judged afresh, so a refresh can take the support away again.
TEST_F(SipUaTest, OutboundFlowTimerStartsPingsAndItsAbsenceStopsRegistering)
{
  auto outbound = [](SIPIntConfig &c) {
    c.bOutboundEnabled = 1;
    c.extOptions[0] = 3; // outbound and path supported
    c.extOptionCount = 1;
    c.bInstanceValid = 1;
    snprintf(c.instance, sizeof c.instance, "\"<urn:uuid:00000000-0000-0000-0000-000000000001>\"");
  };
  std::string first = startRegister(outbound);
  EXPECT_NE(first.find(";reg-id=1;+sip.instance="), std::string::npos) << first;
  answerRegister(200, "OK", "Require: outbound\nFlow-Timer: 90\nExpires: 3600\n");
  auto ka = at(FSMSPEC_SipTrLay, SipTrnsp_Configure_KeepAlive_Pings);
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0]->as<SipTrnspConfigureKeepAlivePings>()->bEnable, 1);
  // The Flow-Timer value goes to the transaction layer unchanged, in seconds.
  EXPECT_EQ(ka[0]->as<SipTrnspConfigureKeepAlivePings>()->interval, 90);
  EXPECT_EQ(reg(0)->pEntries[0].status, SIP_REG_STATUS_REGISTERED);

  // The refresh's 200 without "outbound": pings stop, the entry fails and is removed.
  reg(0)->pEntries[0].refresh = 10;
  // Also removes the message that switched the pings on, so ka[0] below can only be the one that
  // switches them off.
  clear();
  advance(10 * 1000 + 300);
  ASSERT_EQ(sent().size(), 1u);
  answerRegister(200, "OK", "Expires: 3600\n");
  ka = at(FSMSPEC_SipTrLay, SipTrnsp_Configure_KeepAlive_Pings);
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0]->as<SipTrnspConfigureKeepAlivePings>()->bEnable, 0);
  // The first request is the refresh; the second follows its answer without the clock moving and
  // takes the binding back with Expires: 0.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_NE(sent()[1]->sip.find("Expires: 0"), std::string::npos);
  EXPECT_STREQ(reg(0)->pEntries[0].cause, "Outbound not supported");
}

TEST_F(SipUaTest, PingAnswered420StopsPingForGood)
{
  startRegister([](SIPIntConfig &c) {
    c.serverProps.flags[2] = 1; /* PING_KEEPALIVE */
  });
  answerRegister(200, "OK", "Expires: 3600\n");
  size_t before = sent().size();
  // One PING is due within 30 s of the registration.
  advance(30 * 1000);
  ASSERT_EQ(sent().size(), before + 1);
  EXPECT_EQ(sent().back()->sip.rfind("PING ", 0), 0u) << sent().back()->sip;
  // Last part 1 in the cookie marks the answer to a PING. With kReg0 the 420 would count as the
  // answer to a REGISTER.
  fromTrLay(SIPTrans_Cnf, okTo(sent().back()->sip, 420, "Bad Extension", ""),
            sip_tu_cookie(TU_REG, 0, 1));
  // Waits twice the time in which the first PING went out. Neither another PING nor the
  // white-space keep-alive may take its place.
  advance(60 * 1000);
  EXPECT_EQ(sent().size(), before + 1);
  EXPECT_EQ(at(FSMSPEC_SipTrLay, SipTrnsp_White_Space_Req).size(), 0u);
}

// Without an own address no REGISTER can be built, so the entry must fail by itself, with no
// answer from the network to trigger it.
TEST_F(SipUaTest, UnusableOwnAddressFailsTheRegistration)
{
  configure([](SIPIntConfig &c) { NetAddr_clear(&c.profile.ifAddrV4); });
  // The request is written out here because startRegister() expects one REGISTER to go out, and
  // here none may.
  SipRegisterReq r;
  memset(&r, 0, sizeof r);
  snprintf(r.aor, sizeof r.aor, "sip:alice@example.org");
  send(FSMSPEC_SipStack, SIP_Register_Req, FSMSPEC_SipUa, 0, &r, sizeof r);
  advance(300);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(reg(0)->pEntries[0].status, SIP_REG_STATUS_FAILED);
  EXPECT_STREQ(reg(0)->pEntries[0].cause, "Internal error");
  // Tried again after the retry delay, not at every work step.
  EXPECT_GE(reg(0)->pEntries[0].refresh, 45);
  // 30 s is below the shortest delay of 45 s, so the count must still be 1 although many work
  // steps have passed.
  advance(30 * 1000, 300);
  EXPECT_EQ(reg(0)->pEntries[0].retries, 1);
}

// The user's request is confirmed only when the server has answered the REGISTER with Expires: 0,
// and the confirmation must not be repeated later.
TEST_F(SipUaTest, UnregisterConfirmedOnceAfterEveryInstanceAnswered)
{
  startRegister();
  answerRegister(200, "OK", "Expires: 3600\n");
  clear();
  send(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Req, FSMSPEC_SipUa, 0, nullptr, 0);
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf).size(), 0u);
  // The removal is sent at once, without the clock moving, unlike a first registration.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_NE(sent().back()->sip.find("Expires: 0"), std::string::npos);
  answerRegister(200, "OK", "");
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
  // Gives later work steps the chance to send a second confirmation; the count must stay at 1.
  advance(5000);
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
}

// A 407 leads to one resend with Proxy-Authorization. The resend is a new transaction, so its CSeq
// must be one higher than that of the refused request.
TEST_F(SipUaTest, ProxyChallengeResentOnceWithCredentials)
{
  std::string first = startRegister();
  auto req = lastSent();
  const std::string pa = "Proxy-Authenticate: Digest realm=\"example.org\", nonce=\"p1\"\n";
  challenge(req.get(), okTo(first, 407, "Proxy Authentication Required", pa), kReg0);
  ASSERT_EQ(sent().size(), 2u);
  std::string again = sent().back()->sip;
  EXPECT_NE(again.find("Proxy-Authorization: Digest"), std::string::npos) << again;
  EXPECT_NE(again.find("CSeq: "), std::string::npos);
  auto r2 = lastSent();
  EXPECT_EQ(SipMsg_constHeader(r2.get(), SIP_HDR_CSEQ)->u.cseq.seq,
            SipMsg_constHeader(req.get(), SIP_HDR_CSEQ)->u.cseq.seq + 1);
  // A second non-stale 407 reaches the registration as its final failure.
  challenge(r2.get(), okTo(again, 407, "Proxy Authentication Required", pa), kReg0);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(reg(0)->pEntries[0].status, SIP_REG_STATUS_FAILED);
}

// One INVITE and the answer expected for it.
struct InviteCase {
  const char *name;
  // Header lines to add, or "-" for an INVITE without its Contact.
  std::string extra;
  bool bToTag;
  // 0 means that the user agent answers nothing itself and hands the call to a dialog.
  int status;
  // Text that the refusal must contain, or null when only the status is checked.
  const char *unsupported;
};

TEST_F(SipUaTest, OutOfDialogRequestsAreAnswered)
{
  configure();
  const std::string base = "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKx\n"
                           "From: <sip:bob@example.org>;tag=b1\n"
                           "Call-ID: c1@192.0.2.7\nMax-Forwards: 70\n";
  struct Case {
    std::string method;
    std::string extra;
    int status;
  } cases[] = {
      {"OPTIONS", "", 200},
      {"INFO", "", 481},
      {"BYE", "", 481},
      {"SUBSCRIBE", "Event: presence\n", 405},
      {"MESSAGE", "", 200},
      {"REFER", "", 400},
      {"REFER", "Refer-To: <sip:carol@example.org>\n", 501},
      {"NOTIFY", "Event: refer\nSubscription-State: active\n", 481},
  };
  // None of the requests has a To tag, so all of them stand outside a dialog. INFO, BYE and the
  // refer NOTIFY need an existing one and get 481. REFER is first checked for its Refer-To: 400
  // without it, 501 with it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method + " " + c.extra);
    clear();
    // The cookie is -1 because an incoming request belongs to nothing we sent. The 5 is the
    // transaction number, which the answer must carry back.
    fromTrLay(SIPTrans_Ind,
              c.method + " sip:alice@192.0.2.1 SIP/2.0\n" + base + "To: <sip:alice@example.org>\n" +
                  "CSeq: 1 " + c.method + "\n" + c.extra + "Content-Length: 0\n\n",
              -1, 5);
    auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 " + std::to_string(c.status), 0), 0u) << res[0]->sip;
    EXPECT_EQ(res[0]->as<SipTransMsg>()->transId, 5);
  }
}

TEST_F(SipUaTest, IncomingMessageReachesTheUser)
{
  configure();
  // The sender keeps the name its From header gives it.
  const struct {
    const char *from, *expected;
  } cases[] = {
      {"\"Bob\" <sip:bob@example.org>", "\"Bob\" <sip:bob@example.org>"},
      {"<sip:bob@example.org>", "sip:bob@example.org"},
      {"\"Bob \\\"B\\\" Smith\" <sip:bob@example.org>",
       "\"Bob \\\"B\\\" Smith\" <sip:bob@example.org>"},
      {"Bob <sip:bob@example.org>", "\"Bob\" <sip:bob@example.org>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.from);
    clear();
    fromTrLay(SIPTrans_Ind,
              std::string("MESSAGE sip:alice@192.0.2.1 SIP/2.0\n"
                          "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKm\n"
                          "From: ") +
                  c.from +
                  ";tag=b1\nTo: <sip:alice@example.org>\n"
                  "Call-ID: m1@192.0.2.7\nMax-Forwards: 70\nCSeq: 1 MESSAGE\n"
                  "Content-Type: text/plain\nContent-Length: 5\n\nhello",
              -1, 6);
    auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 200", 0), 0u) << res[0]->sip;
    auto ind = at(FSMSPEC_SipStack, SIP_Message_Ind);
    ASSERT_EQ(ind.size(), 1u);
    const auto *m = ind[0]->as<SipMessageReq>();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->fromUri, c.expected);
    EXPECT_STREQ(m->toUri, "sip:alice@example.org");
    // The text is taken with its length, so exactly the 5 bytes of Content-Length are compared.
    EXPECT_EQ(std::string(SipBody_text(&m->body), m->body.length), "hello");
    EXPECT_STREQ(m->body.contentType, "text/plain");
  }
}

TEST_F(SipUaTest, IncomingInviteRequireAndTagRules)
{
  configure();
  // Option tags are compared without regard to case. The row with both an unknown option and a To
  // tag fixes the order of the checks: Require comes first, giving 420 and not 481.
  const InviteCase cases[] = {
      {"100rel accepted", "Require: 100rel\n", false, 0, nullptr},
      {"replaces off", "Require: replaces\n", false, 420, "Unsupported: replaces"},
      {"duo in capitals", "Require: COM.BRASOLIN.SDP.DUO.ENABLE\n", false, 0, nullptr},
      {"require before tag", "Require: foo\n", true, 420, "Unsupported: foo"},
      {"to tag", "", true, 481, nullptr},
      {"no contact", "-", false, 400, nullptr},
  };
  for (const InviteCase &c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::string contact = c.extra == "-" ? "" : "Contact: <sip:bob@192.0.2.7>\n";
    std::string extra = c.extra == "-" ? "" : c.extra;
    // The case name goes into the Call-ID, so no INVITE can be taken for a repetition of an
    // earlier one.
    fromTrLay(
        SIPTrans_Ind,
        std::string("INVITE sip:alice@192.0.2.1 SIP/2.0\n") +
            "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKx\nFrom: <sip:bob@example.org>;tag=b1\n" +
            "To: <sip:alice@example.org>" + (c.bToTag ? ";tag=zz" : "") + "\nCall-ID: " + c.name +
            "@x\nCSeq: 1 INVITE\nMax-Forwards: 70\n" + contact + extra + "Content-Length: 0\n\n",
        -1, 6);
    auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
    if (c.status == 0) {
      EXPECT_TRUE(res.empty());
      EXPECT_EQ(at(FSMSPEC_SipDialog, SIPUA_Recv_Invite_Req).size(), 1u);
      continue;
    }
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 " + std::to_string(c.status), 0), 0u) << res[0]->sip;
    if (c.unsupported) {
      EXPECT_NE(res[0]->sip.find(c.unsupported), std::string::npos) << res[0]->sip;
    }
  }
}

// Registered through 192.0.2.9:5060, a request that would open something (a call, a message,
// a subscription's notification, a transfer) is refused with 403 unless the server sent it;
// an ACK gets no answer. From the server the call reaches a dialog, and so do its ACK, CANCEL
// and BYE.
TEST_F(SipUaTest, RegisteredOnlyTheServerOpensAnything)
{
  // This local string hides the helper reg(int) for the rest of the test.
  std::string reg = startRegister();
  // The third address shares the server's host but not its port, so comparing the host alone would
  // let it through.
  NetAddr server, stranger, serverHostOtherPort;
  ASSERT_TRUE(NetAddr_initFromString(&server, "192.0.2.9", 5060, NET_PROTO_TCP));
  ASSERT_TRUE(NetAddr_initFromString(&stranger, "198.51.100.7", 5060, NET_PROTO_TCP));
  ASSERT_TRUE(NetAddr_initFromString(&serverHostOtherPort, "192.0.2.9", 43210, NET_PROTO_TCP));
  // The 200 is delivered with the server's address as its source, the address from which later
  // requests are accepted.
  fromTrLay(
      SIPTrans_Cnf,
      okTo(reg, 200, "OK", "Contact: <sip:alice@192.0.2.1:5070;transport=tcp>;expires=3600\n"),
      kReg0, 3, &server);
  ASSERT_EQ(at(FSMSPEC_SipStack, SIP_Reg_Status_Ind).back()->as<SipRegStatusInd>()->status,
            SIP_REG_STATUS_REGISTERED);

  // Via, From and Contact name the stranger even when the server delivers the request. The
  // decision must therefore rest on the source address passed to fromTrLay(), not on the headers.
  auto request = [](const std::string &method, const std::string &extra) {
    return method +
           " sip:alice@192.0.2.1:5070 SIP/2.0\n"
           "Via: SIP/2.0/TCP 198.51.100.7:43210;branch=z9hG4bKm\n"
           "From: \"Mallory\" <sip:mallory@198.51.100.7>;tag=m1\n"
           "To: <sip:alice@example.org>\nCall-ID: " +
           method + "@198.51.100.7\nCSeq: 1 " + method + "\nMax-Forwards: 70\n" +
           "Contact: <sip:mallory@198.51.100.7>\n" + extra + "Content-Length: 0\n\n";
  };
  const struct {
    std::string method, extra;
  } cases[] = {
      {"INVITE", ""},
      {"MESSAGE", "Content-Type: text/plain\n"},
      {"OPTIONS", ""},
      {"NOTIFY", "Event: presence\nSubscription-State: active\n"},
      {"REFER", "Refer-To: <sip:carol@example.org>\nRefer-Sub: false\n"},
      {"BYE", ""},
  };
  for (const NetAddr *from : {&stranger, &serverHostOtherPort}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.method);
      clear();
      fromTrLay(SIPTrans_Ind, request(c.method, c.extra), -1, 7, from);
      drain();
      auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
      ASSERT_EQ(res.size(), 1u);
      EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 403 Forbidden", 0), 0u) << res[0]->sip;
      EXPECT_EQ(res[0]->as<SipTransMsg>()->transId, 7);
      // Nothing went further than the answer.
      EXPECT_EQ(recs.size(), 1u);
    }
    clear();
    fromTrLay(SIPTrans_Ind, request("ACK", ""), -1, -1, from);
    drain();
    EXPECT_TRUE(recs.empty());
  }

  clear();
  fromTrLay(SIPTrans_Ind, request("INVITE", ""), -1, 8, &server);
  drain();
  EXPECT_TRUE(at(FSMSPEC_SipTrLay, SIPTrans_Res).empty());
  auto inv = at(FSMSPEC_SipDialog, SIPUA_Recv_Invite_Req);
  ASSERT_EQ(inv.size(), 1u);
  // Tag and dialog number are copied out because the clear() in the loop below discards the
  // records that inv points to.
  const std::string localTag = inv[0]->as<SipUaRecvInviteReq>()->localTag;
  const int32_t dialog = inv[0]->as<SipUaRecvInviteReq>()->dialogIndex;
  // Builds a later request of the same call. Its Call-ID is the one request() made for INVITE, and
  // the To tag is the one our side chose.
  auto inDialog = [&](const std::string &method, bool bToTag) {
    return method +
           " sip:alice@192.0.2.1:5070 SIP/2.0\n"
           "Via: SIP/2.0/TCP 198.51.100.7;branch=z9hG4bKn\n"
           "From: \"Mallory\" <sip:mallory@198.51.100.7>;tag=m1\n"
           "To: <sip:alice@example.org>" +
           (bToTag ? ";tag=" + localTag : std::string()) +
           "\nCall-ID: INVITE@198.51.100.7\nCSeq: 2 " + method +
           "\nMax-Forwards: 70\nContent-Length: 0\n\n";
  };
  for (const char *method : {"CANCEL", "ACK", "BYE"}) {
    SCOPED_TRACE(method);
    clear();
    // A CANCEL repeats the To of the INVITE, which had no tag yet, so the dialog must be found
    // without it. ACK and BYE carry the tag.
    fromTrLay(SIPTrans_Ind, inDialog(method, std::string(method) != "CANCEL"), -1, 9, &server);
    drain();
    EXPECT_TRUE(at(FSMSPEC_SipTrLay, SIPTrans_Res).empty());
    EXPECT_EQ(at(FSMSPEC_SipDialog, dialog, SIPTrans_Ind).size(), 1u);
  }
}

// Calls 0 to 10 take the 11 dialogs. The twelfth, i = 11, is refused to its own user, 100 + 11 =
// 111, and not by a message to any dialog.
TEST_F(SipUaTest, TwelfthOutgoingCallIsRefusedWithCause10)
{
  configure();
  for (int i = 0; i < 12; i++) {
    auto h = std::make_unique<SipUaInviteReq>();
    memset(static_cast<void *>(h.get()), 0, sizeof *h);
    h->hdr = SipApiHeader{100 + i, i, 0};
    send(FSMSPEC_SipStack, SIPUA_Invite_Req, FSMSPEC_SipUa, 0, h.get(), sizeof *h);
  }
  EXPECT_EQ(at(FSMSPEC_SipDialog, SIPUA_Invite_Req).size(), 11u);
  auto rej = at(FSMSPEC_SipStack, SIPUA_Invite_Rej);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0]->as<SipInviteRej>()->reason.cause, 10);
  EXPECT_EQ(rej[0]->as<SipInviteRej>()->reason.status, 500u);
  EXPECT_STREQ(rej[0]->as<SipInviteRej>()->reason.text, "Resource error");
  EXPECT_EQ(rej[0]->as<SipInviteRej>()->hdr.userID, 111);
  // Every dialog got its own Call-ID and tag.
  auto inv = at(FSMSPEC_SipDialog, SIPUA_Invite_Req);
  // The requests came in with empty Call-IDs, so the values seen here were filled in by the user
  // agent, ending in its own address.
  EXPECT_STRNE(inv[0]->as<SipUaInviteReq>()->callId, inv[1]->as<SipUaInviteReq>()->callId);
  EXPECT_NE(std::string(inv[0]->as<SipUaInviteReq>()->callId).find("@192.0.2.1"),
            std::string::npos);
}

// The value is meant for use inside a URI, so "@", ";" and "=" become %40, %3B and %3D, including
// those of the appended tags. The Call-ID is cut at the line end, so "rest" cannot add a header. A
// result that does not fit gives false.
TEST_F(SipUaTest, ReplacesValueEscapesCallId)
{
  char out[500];
  ASSERT_TRUE(sipua_replaces_value("a@b@c;d\r\nrest", "rt", "lt", out, sizeof out));
  EXPECT_STREQ(out, "a%40b%40c%3Bd%3Bto-tag%3Drt%3Bfrom-tag%3Dlt");
  char small[10];
  EXPECT_FALSE(sipua_replaces_value("abc", "rt", "lt", small, sizeof small));
}

TEST_F(SipUaTest, MessageTransportFailureReportsStatus42)
{
  configure();
  SipMessageReq q{};
  // The caller's own number; it must come back as requestId, so that the user can match the
  // failure to the message.
  q.hdr.cookie = 77;
  snprintf(q.fromUri, sizeof q.fromUri, "sip:alice@example.org");
  snprintf(q.toUri, sizeof q.toUri, "sip:bob@example.org");
  SIPUTILS_setBody(&q.body, "hello", 5, "text/plain", "");
  send(FSMSPEC_SipStack, SIP_Message_Req, FSMSPEC_SipUa, 0, &q, sizeof q);
  ASSERT_EQ(sent().size(), 1u);
  std::string m = sent()[0]->sip;
  EXPECT_EQ(m.rfind("MESSAGE sip:bob@example.org SIP/2.0", 0), 0u) << m;
  EXPECT_NE(m.find("hello"), std::string::npos);
  // The user agent chooses this cookie, so the test reads it from the request and does not build
  // it.
  int32_t cookie = sent()[0]->as<SipTransMsg>()->tuCookie;
  EXPECT_EQ(sip_tu_kind(cookie), TU_MESSAGE);
  transRej(cookie, 1, 77);
  auto rej = at(FSMSPEC_SipStack, SIP_Message_Rej);
  ASSERT_EQ(rej.size(), 1u);
  // 42 lies below the SIP status codes, which start at 100, so it cannot be confused with an
  // answer from the other side.
  EXPECT_EQ(rej[0]->as<SipMessageRes>()->status, 42);
  EXPECT_EQ(rej[0]->as<SipMessageRes>()->requestId, 77);
  EXPECT_STREQ(rej[0]->as<SipMessageRes>()->reason, "unknown reason");
}

TEST_F(SipUaTest, ResponsesRoutedByCookieAndVias)
{
  configure();
  // Two Vias on a REGISTER answer still reach the registration; on an INVITE answer nothing.
  const std::string twoVias = "SIP/2.0 180 Ringing\nVia: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKa\n"
                              "Via: SIP/2.0/TCP 192.0.2.2;branch=z9hG4bKb\n"
                              "From: <sip:a@x>;tag=1\nTo: <sip:b@x>;tag=2\nCall-ID: q@x\n";
  // A response with more than one Via was not meant for this user agent. The 180 must stop here
  // although its cookie names a dialog.
  fromTrLay(SIPTrans_Prov_Cnf, twoVias + "CSeq: 1 INVITE\nContent-Length: 0\n\n",
            sip_tu_cookie(TU_DIALOG, 3, 1));
  EXPECT_TRUE(at(FSMSPEC_SipDialog, SIPTrans_Prov_Cnf).empty());
  // The same two Vias do not stop an answer whose cookie names the event process.
  fromTrLay(SIPTrans_Cnf, twoVias + "CSeq: 1 SUBSCRIBE\nContent-Length: 0\n\n",
            sip_tu_cookie(TU_EVNOTIFY, 0, 9));
  EXPECT_EQ(at(FSMSPEC_SipEvNotify, SIPTrans_Cnf).size(), 1u);
  // An instance outside the species is dropped.
  fromTrLay(SIPTrans_Cnf, twoVias + "CSeq: 1 REGISTER\nContent-Length: 0\n\n",
            sip_tu_cookie(TU_REG, 9, 0));
}

TEST_F(SipUaTest, SixthOrphanedReferReleasesTheFirst)
{
  configure();
  for (int i = 0; i < 6; i++) {
    auto h = std::make_unique<SipUaInviteReq>();
    memset(static_cast<void *>(h.get()), 0, sizeof *h);
    h->hdr = SipApiHeader{i, i, 0};
    send(FSMSPEC_SipStack, SIPUA_Invite_Req, FSMSPEC_SipUa, 0, h.get(), sizeof *h);
    // With 1 in the last field the slot outlives its dialog, waiting for the NOTIFYs of a
    // transfer, and the user is not yet told of the end.
    SipUaTermInd t = {SipApiHeader{i, i, 0}, 1};
    send(FSMSPEC_SipDialog, SIPUA_Term_Ind, FSMSPEC_SipUa, 0, &t, sizeof t);
  }
  // Five such slots are kept. The sixth pushes out the oldest, user 0, who gets a Bye with cause 8
  // and then the end of the call; the other five hear nothing.
  auto bye = at(FSMSPEC_SipStack, SIPUA_Bye_Ind);
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0]->as<SipReasonMsg>()->hdr.userID, 0);
  EXPECT_EQ(bye[0]->as<SipReasonMsg>()->reason.cause, 8);
  auto term = at(FSMSPEC_SipStack, SIPUA_Term_Ind);
  ASSERT_EQ(term.size(), 1u);
  EXPECT_EQ(term[0]->as<SipUaTermInd>()->hdr.userID, 0);
}

// The configuration is left out on purpose. The request still gets an answer, a 503 asking the
// sender to come back after 10 s, so its transaction does not stay open.
TEST_F(SipUaTest, RequestBeforeConfigurationIsAnswered)
{
  fromTrLay(SIPTrans_Ind,
            "OPTIONS sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKq\n"
            "From: <sip:bob@example.org>;tag=b1\nTo: <sip:alice@example.org>\nCall-ID: q@x\n"
            "CSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n",
            -1, 4);
  auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 503", 0), 0u) << res[0]->sip;
  EXPECT_NE(res[0]->sip.find("Retry-After: 10"), std::string::npos) << res[0]->sip;
}

TEST_F(SipUaTest, AllowMd5OffFailsTheEntryWithTheRetryDelay)
{
  std::string first = startRegister();
  // Set after the REGISTER has gone out, so it acts only on the challenge. That challenge names no
  // algorithm, which in Digest means MD5, and so no second request may follow.
  reg(0)->bAllowMd5 = 0;
  auto req = lastSent();
  challenge(req.get(),
            okTo(first, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\n"),
            kReg0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(reg(0)->pEntries[0].status, SIP_REG_STATUS_FAILED);
  EXPECT_GE(reg(0)->pEntries[0].refresh, 45);
}

TEST_F(SipUaTest, OrphanedReferNotifiesReportStatusAndRelease)
{
  configure();
  auto h = std::make_unique<SipUaInviteReq>();
  memset(static_cast<void *>(h.get()), 0, sizeof *h);
  h->hdr = SipApiHeader{5, 2, 0};
  send(FSMSPEC_SipStack, SIPUA_Invite_Req, FSMSPEC_SipUa, 0, h.get(), sizeof *h);
  // The NOTIFYs below are matched by Call-ID, which the user agent made up, so it is read from
  // what the dialog received.
  std::string callId = at(FSMSPEC_SipDialog, SIPUA_Invite_Req)[0]->as<SipUaInviteReq>()->callId;
  SipUaTermInd t = {SipApiHeader{5, 2, 0}, 1};
  send(FSMSPEC_SipDialog, SIPUA_Term_Ind, FSMSPEC_SipUa, 0, &t, sizeof t);
  EXPECT_TRUE(at(FSMSPEC_SipStack, SIPUA_Term_Ind).empty());
  struct Case {
    const char *frag, *state;
    // Status of our answer to the NOTIFY itself, not the one inside its body.
    int answer;
    int reported; // status reported upward, 0 for none
    bool released;
  } cases[] = {
      {"SIP/2.0 488 Not Acceptable Here", "active", 200, 0, false},
      {"SIP/2.0 180 Ringing", "active", 200, 180, false},
      {"SIP/2.0 200 OK", "active", 200, 200, true},
      {"SIP/2.0 200 OK", "terminated", 481, 0, true}, // the slot is gone
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frag);
    clear();
    std::string frag = c.frag;
    // Gives every NOTIFY its own branch and a rising CSeq, so none looks like a repetition of the
    // one before.
    const std::string seq = std::to_string(++n);
    fromTrLay(
        SIPTrans_Ind,
        "NOTIFY sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKo" + seq +
            "\nFrom: <sip:bob@example.org>;tag=b1\nTo: <sip:alice@example.org>;tag=zz\n"
            "Call-ID: " +
            callId + "\nCSeq: " + seq + " NOTIFY\nEvent: refer\nSubscription-State: " + c.state +
            "\nContent-Type: message/sipfrag\nContent-Length: " + std::to_string(frag.size()) +
            "\n\n" + frag,
        -1, 9);
    auto res = at(FSMSPEC_SipTrLay, SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->sip.rfind("SIP/2.0 " + std::to_string(c.answer), 0), 0u) << res[0]->sip;
    auto rep = at(FSMSPEC_SipStack, SIPUA_NotifyRefer_Ind);
    ASSERT_EQ(rep.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(rep[0]->as<SipUaNotifyReferInd>()->status, c.reported);
      EXPECT_EQ(rep[0]->as<SipUaNotifyReferInd>()->hdr.userID, 5);
    }
    bool released = !at(FSMSPEC_SipStack, SIPUA_Term_Ind).empty();
    // clear() drops the earlier messages in each round. In the last one the slot is already gone
    // and the answer is 481, so no new end may be reported although the row says released.
    EXPECT_EQ(released, c.released && c.answer == 200);
  }
}

TEST_F(SipUaTest, ProxyChallengedReInviteTellsItsDialogTheNewCSeq)
{
  configure();
  // Two calls are opened so that the tested dialog is number 1; an index wrongly left at 0 would
  // then show.
  for (int i = 0; i < 2; i++) {
    auto h = std::make_unique<SipUaInviteReq>();
    memset(static_cast<void *>(h.get()), 0, sizeof *h);
    h->hdr = SipApiHeader{i, i, 0};
    send(FSMSPEC_SipStack, SIPUA_Invite_Req, FSMSPEC_SipUa, 0, h.get(), sizeof *h);
  }
  const auto *inv = at(FSMSPEC_SipDialog, 1, SIPUA_Invite_Req)[0]->as<SipUaInviteReq>();
  std::string callId = inv->callId, tag = inv->localTag;
  // The 200 of the first INVITE gives the dialog its remote tag.
  std::string dialog = "From: <sip:alice@example.org>;tag=" + tag +
                       "\nTo: <sip:bob@example.org>;tag=rt\nCall-ID: " + callId + "\n";
  fromTrLay(SIPTrans_Cnf,
            "SIP/2.0 200 OK\nVia: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKi\n" + dialog +
                "CSeq: 100 INVITE\nContact: <sip:bob@192.0.2.7>\nContent-Length: 0\n\n",
            sip_tu_cookie(TU_DIALOG, 1, 1));
  EXPECT_STREQ(ua()->dialogMap.aSipDialogs[1].szRemoteTag, "rt");
  // Only parsed, never sent by the user agent, so it does not count in sent(). From is our side
  // here, with the tag made for this call, and To is the remote side with "rt".
  auto reinvite =
      parseSipText("INVITE sip:bob@192.0.2.7 SIP/2.0\n"
                   "Via: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKr\n" +
                   dialog + "CSeq: 101 INVITE\nMax-Forwards: 70\nContent-Length: 0\n\n");
  // A cookie that names no dialog: found by Call-ID and tags, as we sent it.
  challenge(reinvite.get(),
            "SIP/2.0 407 Proxy Authentication Required\n"
            "Via: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKr\n" +
                dialog +
                "CSeq: 101 INVITE\nProxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\n"
                "Content-Length: 0\n\n",
            sip_tu_cookie(TU_DIALOG, 9, 2));
  // The resend raises the CSeq from 101 to 102 behind the dialog's back. The dialog must be told,
  // or its next request would use 102 a second time.
  auto set = at(FSMSPEC_SipDialog, 1, SIPUA_Set_CSeq);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]->as<SipUaSetCSeq>()->cseq, 102);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_NE(sent()[0]->sip.find("CSeq: 102 INVITE"), std::string::npos) << sent()[0]->sip;
  EXPECT_NE(sent()[0]->sip.find("Proxy-Authorization: Digest"), std::string::npos);
}

// One reset from the stack reaches all 11 dialogs and the transaction layer, and the stack gets a
// single confirmation, not one for each process.
TEST_F(SipUaTest, ResetWaitsForEveryDialog)
{
  configure();
  clear();
  send(FSMSPEC_SipStack, SIP_Reset_To_Idle_Req, FSMSPEC_SipUa, 0, nullptr, 0);
  EXPECT_EQ(at(FSMSPEC_SipDialog, SIP_Reset_To_Idle_Req).size(), 11u);
  EXPECT_EQ(at(FSMSPEC_SipTrLay, SIP_Reset_To_Idle_Req).size(), 1u);
  EXPECT_EQ(at(FSMSPEC_SipStack, SIP_Reset_To_Idle_Cnf).size(), 1u);
}

} // namespace
