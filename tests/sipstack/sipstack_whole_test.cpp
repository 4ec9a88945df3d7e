// The whole stack on the manual clock behind a stand-in transport: session allocation, the
// eleventh call, ringing time-outs, a configuration changed during a call, CANCEL, and a
// hundred calls in a row.
#include <gtest/gtest.h>

#include <string>

#include "fakebridge.h"

namespace
{

// The line ends are already CRLF here, so this text must not go through crlf(), which would turn
// each "\r\n" into "\r\r\n".
const char *kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                   "m=audio 5004 RTP/AVP 0\r\n";

// Puts a CR before every LF, so that messages can be written with plain "\n": "a\nb" comes out as
// "a\r\nb". Text that already has CRLF must stay out of it.
std::string crlf(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// The transport named in the Via of the messages built here. It outlives the fixture, so a test
// that changes it has to put it back for the tests after it.
std::string g_via = "UDP";

// A request outside any dialog: the To has no tag. Branch, From tag and Call-ID all derive from
// callId, so two calls with different ids never share a transaction or dialog. extra has to be
// whole header lines, each ending in "\n", because Content-Type follows directly.
std::string incomingInvite(const std::string &callId, const std::string &extra = "")
{
  // The body is joined on after the conversion, so Content-Length counts exactly the bytes that
  // are sent.
  std::string body = kSdp;
  return crlf("INVITE sip:alice@127.0.0.1:5060 SIP/2.0\n"
              "Via: SIP/2.0/" +
              g_via + " 192.0.2.7:5060;branch=z9hG4bK" + callId +
              "\n"
              "From: <sip:bob@192.0.2.7>;tag=b" +
              callId +
              "\n"
              "To: <sip:alice@127.0.0.1>\n"
              "Call-ID: " +
              callId +
              "\n"
              "CSeq: 1 INVITE\n"
              "Max-Forwards: 70\n"
              "Contact: <sip:bob@192.0.2.7:5060>\n" +
              extra + "Content-Type: application/sdp\nContent-Length: " +
              std::to_string(body.size()) + "\n\n") +
         body;
}

std::string headerValue(const std::string &msg, const std::string &name)
{
  // Starting the search with CRLF matches a name only at the start of a line, not inside another
  // header's value. The first of several equal headers wins.
  size_t at = msg.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  // The 4 covers the CRLF before the name and the ": " after it; for "Via" the value starts 7
  // characters on.
  at += 4 + name.size();
  return msg.substr(at, msg.find("\r\n", at) - at);
}

// Messages sent whose first line starts with start and that carry the Call-ID (any when empty).
std::vector<std::string> sentWith(const std::string &start, const std::string &callId = "")
{
  std::vector<std::string> out;
  for (const std::string &s : SipStackRig::sent())
    if (s.rfind(start, 0) == 0 && (callId.empty() || headerValue(s, "Call-ID") == callId))
      out.push_back(s);
  return out;
}

class WholeStack : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(rig_.start());
    rc_.user = "alice";
    rc_.password = "secret";
    rc_.sipPort = 5060;
    ASSERT_TRUE(rig_.configure(SipStackRig::config(rc_))) << SipStackRig::names();
  }

  // An incoming call answered and acknowledged; its header.
  SipApiHeader answeredCall(const std::string &callId)
  {
    EXPECT_TRUE(rig_.deliver(incomingInvite(callId)));
    auto ind = rig_.wait(SIP_Invite_Ind, 1000);
    EXPECT_TRUE(ind) << SipStackRig::names();
    // EXPECT_TRUE only records the failure and goes on, so this return keeps the code below from
    // dereferencing a missing indication.
    if (!ind)
      return SipApiHeader{-1, -1, 0};
    SipApiHeader hdr = *ind->as<SipApiHeader>();
    // Our own handle for the call, handed over with the answer; the later SIP_Bye_Ind is expected
    // to carry it back.
    hdr.userID = 77;
    rig_.answer(hdr, "sip:alice@127.0.0.1", kSdp);
    rig_.drain();
    auto ok = sentWith("SIP/2.0 200", callId);
    EXPECT_EQ(ok.size(), 1u);
    if (ok.empty())
      return hdr;
    // The To of the 200 carries the tag the stack chose. The ACK below and the later BYE have to
    // repeat it to belong to this dialog.
    toHeader_ = headerValue(ok[0], "To");
    // The ACK of a 2xx is a transaction of its own, hence a new branch, but it keeps the CSeq
    // number of the INVITE.
    EXPECT_TRUE(rig_.deliver(crlf("ACK sip:alice@127.0.0.1:5060 SIP/2.0\n"
                                  "Via: SIP/2.0/" +
                                  g_via + " 192.0.2.7:5060;branch=z9hG4bKack" + callId +
                                  "\nFrom: <sip:bob@192.0.2.7>;tag=b" + callId +
                                  "\nTo: " + toHeader_ + "\nCall-ID: " + callId +
                                  "\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n")));
    EXPECT_TRUE(rig_.wait(SIP_Invite_Res_Ack, 1000)) << SipStackRig::names();
    return hdr;
  }

  // Works only for the call answeredCall() answered last, whose To it reuses. CSeq 2 follows the
  // INVITE's 1, as a new request in the dialog must count up.
  void farEndBye(const std::string &callId)
  {
    EXPECT_TRUE(rig_.deliver(crlf("BYE sip:alice@127.0.0.1:5060 SIP/2.0\n"
                                  "Via: SIP/2.0/" +
                                  g_via + " 192.0.2.7:5060;branch=z9hG4bKbye" + callId +
                                  "\nFrom: <sip:bob@192.0.2.7>;tag=b" + callId +
                                  "\nTo: " + toHeader_ + "\nCall-ID: " + callId +
                                  "\nCSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n")));
  }

  SipStackRig rig_{SipStackRig::Clock::Manual};
  // Kept after SetUp() so that a test can build the same configuration again.
  RigConfig rc_;
  std::string toHeader_;
};

TEST_F(WholeStack, TenOutgoingCallsTakeTheSessionsAndTheEleventhIsRejectedWithCause10)
{
  // None of these calls is answered or ended, so all ten still hold their sessions when the
  // eleventh is requested.
  for (int i = 0; i < 10; i++)
    rig_.invite(i + 1, "sip:alice@127.0.0.1", "sip:bob" + std::to_string(i) + "@192.0.2.7:5060",
                kSdp);
  rig_.drain();
  EXPECT_EQ(sentWith("INVITE ").size(), 10u);
  EXPECT_FALSE(rig_.wait(SIP_Invite_Rej, 100)) << SipStackRig::names();
  rig_.invite(11, "sip:alice@127.0.0.1", "sip:bob10@192.0.2.7:5060", kSdp);
  auto rej = rig_.wait(SIP_Invite_Rej, 1000);
  ASSERT_TRUE(rej) << SipStackRig::names();
  EXPECT_EQ(rej->as<SipInviteRej>()->hdr.userID, 11);
  EXPECT_EQ(rej->as<SipInviteRej>()->reason.cause, 10);
  // Still ten: the rejected call sent nothing to the far end.
  EXPECT_EQ(sentWith("INVITE ").size(), 10u);
}

TEST_F(WholeStack, EleventhIncomingInviteIsAnsweredBusy)
{
  for (int i = 0; i < 11; i++)
    ASSERT_TRUE(rig_.deliver(incomingInvite("in" + std::to_string(i))));
  rig_.drain();
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 10u) << SipStackRig::names();
  // Ids run from in0 to in10, so in10 is the eleventh. sentWith() compares the whole Call-ID, so
  // in1 does not pick up in10's answer.
  auto busy = sentWith("SIP/2.0 486 Busy Here", "in10");
  EXPECT_EQ(busy.size(), 1u);
  for (int i = 0; i < 10; i++)
    EXPECT_TRUE(sentWith("SIP/2.0 486", "in" + std::to_string(i)).empty()) << i;
}

TEST_F(WholeStack, UnansweredCallRingsUntilItsExpiresOr190Seconds)
{
  struct Case {
    const char *extra;
    uint32_t ringMs;
  } cases[] = {{"", 190000}, {"Expires: 30\n", 40000}};
  // A new Call-ID for each case keeps the first case's 408 out of the second's checks.
  int n = 0;
  for (const Case &c : cases) {
    std::string callId = "ring" + std::to_string(n++);
    ASSERT_TRUE(rig_.deliver(incomingInvite(callId, c.extra)));
    ASSERT_TRUE(rig_.wait(SIP_Invite_Ind, 1000)) << SipStackRig::names();
    // Stops half a second short of the limit, then steps half a second past it: 189.5 s and 190.5
    // s without Expires, 39.5 s and 40.5 s with Expires 30, which rings ten seconds beyond its
    // value.
    rig_.advance(c.ringMs - 500, 1000);
    EXPECT_TRUE(sentWith("SIP/2.0 408", callId).empty()) << c.extra;
    rig_.advance(1000, 500);
    // Sent, and resent over UDP until acknowledged.
    EXPECT_GE(sentWith("SIP/2.0 408 Request Timout", callId).size(), 1u) << c.extra;
    auto bye = rig_.wait(SIP_Bye_Ind, 1000);
    // The indication is optional here; when it comes, it is answered before the next case starts.
    if (bye)
      rig_.byeRes(*bye->as<SipApiHeader>());
    rig_.drain();
  }
}

TEST_F(WholeStack, ConfigurationEqualIsConfirmedAtOnceChangedWaitsForTheCallToEnd)
{
  SIPConfigReq same = SipStackRig::config(rc_);
  EXPECT_TRUE(rig_.configure(same, 1000));

  SipApiHeader hdr = answeredCall("cfg1");
  SIPConfigReq changed = same;
  changed.profile[0].registrar.expires = 600;
  // Earlier configurations were confirmed too, so only a rise above this count would mean the
  // changed one was.
  size_t confirmed = rig_.count(SIP_Config_Cnf);
  rig_.send(SIP_Config_Req, changed);
  rig_.drain();
  EXPECT_EQ(rig_.count(SIP_Config_Cnf), confirmed) << "confirmed while the call goes on";
  farEndBye("cfg1");
  auto bye = rig_.wait(SIP_Bye_Ind, 1000);
  ASSERT_TRUE(bye) << SipStackRig::names();
  EXPECT_EQ(bye->as<SipApiHeader>()->userID, hdr.userID);
  rig_.byeRes(hdr);
  // The session is freed when the call's transactions are over.
  rig_.advance(40000, 1000);
  EXPECT_TRUE(rig_.wait(SIP_Config_Cnf, 2000)) << SipStackRig::names();
}

// A hundred calls one after the other, over UDP and TCP, leave nothing behind: no call is
// refused for want of a transaction, and the sanitizer finds no leak at exit.
TEST_F(WholeStack, HundredCallsLeaveNothingBehind)
{
  for (int i = 0; i < 100; i++) {
    g_via = i < 50 ? "UDP" : "TCP";
    std::string callId = "seq" + std::to_string(i);
    SipApiHeader hdr = answeredCall(callId);
    ASSERT_GE(hdr.stackID, 0) << "call " << i;
    farEndBye(callId);
    auto bye = rig_.wait(SIP_Bye_Ind, 1000);
    ASSERT_TRUE(bye) << "call " << i << SipStackRig::names();
    rig_.byeRes(hdr);
    // Lets the finished call's transactions run out before the next call; the hundred calls could
    // not otherwise fit in ten sessions.
    rig_.advance(40000, 2000);
    // Without a Call-ID this looks through the answers to all calls so far.
    ASSERT_TRUE(sentWith("SIP/2.0 503").empty()) << "call " << i;
  }
  g_via = "UDP";
}

// A response of the far end to our INVITE (the Via, tags and CSeq of the request).
std::string responseTo(const std::string &request, const std::string &status,
                       const std::string &method = "INVITE")
{
  // Keeps the number and replaces the method, so "1 INVITE" becomes "1 CANCEL" when the method is
  // CANCEL.
  std::string cseq = headerValue(request, "CSeq");
  cseq = cseq.substr(0, cseq.find(' ')) + " " + method;
  return crlf("SIP/2.0 " + status + "\nVia: " + headerValue(request, "Via") +
              "\nFrom: " + headerValue(request, "From") + "\nTo: " + headerValue(request, "To") +
              ";tag=far1\nCall-ID: " + headerValue(request, "Call-ID") + "\nCSeq: " + cseq +
              "\nContact: <sip:bob@192.0.2.7:5060>\nContent-Length: 0\n\n");
}

TEST_F(WholeStack, HangUpWhileRingingCancelsAndAcknowledgesThe487)
{
  rig_.invite(1, "sip:alice@127.0.0.1", "sip:bob@192.0.2.7:5060", kSdp);
  rig_.drain();
  auto invites = sentWith("INVITE ");
  ASSERT_EQ(invites.size(), 1u);
  // A CANCEL may go out only after a provisional response, so the 180 has to come before the
  // hang-up.
  ASSERT_TRUE(rig_.deliver(responseTo(invites[0], "180 Ringing")));
  auto prov = rig_.wait(SIP_Prov_Ind, 1000);
  ASSERT_TRUE(prov) << SipStackRig::names();
  rig_.bye(*prov->as<SipApiHeader>());
  rig_.drain();
  auto cancels = sentWith("CANCEL ");
  ASSERT_EQ(cancels.size(), 1u) << SipStackRig::sent().back();
  // The far end finds the INVITE to cancel by its branch, so the CANCEL must repeat the same Via.
  EXPECT_EQ(headerValue(cancels[0], "Via"), headerValue(invites[0], "Via"));
  ASSERT_TRUE(rig_.deliver(responseTo(cancels[0], "200 OK", "CANCEL")));
  ASSERT_TRUE(rig_.deliver(responseTo(invites[0], "487 Request Terminated")));
  rig_.drain();
  auto acks = sentWith("ACK ");
  ASSERT_EQ(acks.size(), 1u);
  // Unlike the ACK of a 2xx, the ACK of a 487 belongs to the INVITE's transaction and shares its
  // branch.
  EXPECT_EQ(headerValue(acks[0], "Via"), headerValue(invites[0], "Via"));
  // Either message counts as the end of the call for the user.
  EXPECT_TRUE(
      rig_.pump([&] { return rig_.count(SIP_Bye_Cnf) + rig_.count(SIP_Invite_Rej) > 0; }, 1000))
      << SipStackRig::names();
}

} // namespace
