// The whole stack (driven by the fake user) and baresip, both registered to kamailio with
// Digest auth: our call to baresip and baresip's call to us reach confirmed with SDP both
// ways and end with BYE, over UDP, TCP and TLS; a MESSAGE is relayed to baresip; and the
// sip-ua tool calls baresip.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "baresip.h"
#include "fakebridge.h"
#include "kamailio.h"
#include "sipua.h"

namespace
{

// Used both as our offer and as our answer. It lists payload types 0 and 8 (PCMU and PCMA), so
// baresip needs just one of the two to agree on audio.
const char *kOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 41000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n"
                     "a=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";

// The parameter is the transport name. Each run gets a kamailio, a baresip and a stack of its own,
// so no registration or call carries over from one transport to the next.
class BaresipSipStack : public ::testing::TestWithParam<const char *>
{
protected:
  // Starts kamailio before baresip, because baresip's options need the port that kamailio listens
  // on. A skip or a fatal failure here keeps the test body from running.
  void SetUp() override
  {
    transport_ = GetParam();
    bool bTls = transport_ == "tls";
    if (!Kamailio::available(bTls) || !Baresip::available())
      GTEST_SKIP() << "kamailio or baresip not installed";
    KamailioOptions ko;
    ko.fragments = {"registrar", "proxy"};
    // Puts "tls" in front, which gives tls, registrar, proxy in that order.
    if (bTls)
      ko.fragments.insert(ko.fragments.begin(), "tls");
    // These must match the credentials given to baresip below and to our stack in startStack(), or
    // the Digest answers are refused.
    ko.users = {{"alice", "wonder"}, {"bob", "builder"}};
    ASSERT_TRUE(kam_.start(ko)) << kam_.error();
    // The port depends on TLS or not: the TCP run uses the number from udpPort() too. aor() is
    // built from this string, so the port is also part of alice's address.
    registrar_ = "127.0.0.1:" + std::to_string(bTls ? kam_.tlsPort() : kam_.udpPort());

    BaresipOptions bo;
    bo.user = "bob";
    bo.password = "builder";
    bo.registrar = registrar_;
    bo.transport = transport_;
    bo.caFile = bTls ? kam_.caFile() : "";
    ASSERT_TRUE(bob_.start(bo)) << bob_.error() << kam_.log();
  }

  // Our stack, configured and registered as alice.
  void startStack()
  {
    // Start, configure, register, in that order: the account and registrar come from configure(),
    // and registerAor() relies on them.
    ASSERT_TRUE(rig_.start());
    RigConfig rc;
    rc.user = "alice";
    rc.password = "wonder";
    rc.transport = transport_;
    rc.registrar = registrar_;
    rc.caFile = transport_ == "tls" ? kam_.caFile() : "";
    ASSERT_TRUE(rig_.configure(SipStackRig::config(rc))) << SipStackRig::names();
    rig_.registerAor(aor());
    int status = 0;
    std::string cause;
    // One registration can report several statuses. Each one is read until kRegistered ends the
    // loop; kRegFailed fails at once with its cause, and silence fails through the wait.
    while (status != SipStackRig::kRegistered) {
      auto ind = rig_.wait(SIP_Reg_Status_Ind);
      ASSERT_TRUE(ind) << SipStackRig::names() << kam_.log();
      ASSERT_TRUE(SipStackRig::regStatus(*ind, &status, &cause));
      ASSERT_NE(status, SipStackRig::kRegFailed) << cause << kam_.log();
    }
  }

  std::string aor() const { return "sip:alice@" + registrar_; }

  std::string transport_, registrar_;
  Kamailio kam_;
  Baresip bob_;
  // The real clock, since kamailio and baresip are separate processes whose timers run in real
  // time.
  SipStackRig rig_{SipStackRig::Clock::Real};
};

TEST_P(BaresipSipStack, OurCallToBaresip)
{
  startStack();
  // Our call in order: invite, baresip rings and accepts, the confirmation with baresip's SDP
  // arrives, and we acknowledge it. Only after that is CALL_ESTABLISHED expected from baresip.
  rig_.invite(1, aor(), bob_.aor(), kOffer);
  ASSERT_TRUE(bob_.waitEvent("CALL_INCOMING", 10000)) << bob_.log() << SipStackRig::names();
  ASSERT_TRUE(bob_.command("accept"));
  auto cnf = rig_.wait(SIP_Invite_Cnf, 10000);
  ASSERT_TRUE(cnf) << SipStackRig::names() << kam_.log();
  EXPECT_NE(SipStackRig::body(*cnf).find("m=audio"), std::string::npos);
  // A copy of the header that came with the confirmation. It names the call in confirmAck() and
  // bye(), and its userID is the 1 passed to invite().
  SipApiHeader hdr = *cnf->as<SipApiHeader>();
  EXPECT_EQ(hdr.userID, 1);
  rig_.confirmAck(hdr);
  ASSERT_TRUE(bob_.waitEvent("CALL_ESTABLISHED", 10000)) << bob_.log();
  // baresip took our offer and answered it.
  std::string sdp;
  EXPECT_TRUE(bob_.waitEvent("CALL_REMOTE_SDP", 1000, &sdp)) << bob_.log();
  EXPECT_NE(sdp.find("\"param\":\"offer\""), std::string::npos) << sdp;
  rig_.bye(hdr);
  // Both ends must see the call finish: our user gets the confirmation of its BYE, and baresip
  // reports the close.
  EXPECT_TRUE(rig_.wait(SIP_Bye_Cnf, 10000)) << SipStackRig::names();
  EXPECT_TRUE(bob_.waitEvent("CALL_CLOSED", 10000)) << bob_.log();
}

TEST_P(BaresipSipStack, BaresipCallsUs)
{
  startStack();
  ASSERT_TRUE(bob_.command("dial", aor())) << bob_.log();
  auto ind = rig_.wait(SIP_Invite_Ind, 10000);
  ASSERT_TRUE(ind) << SipStackRig::names() << kam_.log();
  EXPECT_NE(SipStackRig::body(*ind).find("m=audio"), std::string::npos);
  SipApiHeader hdr = *ind->as<SipApiHeader>();
  // The user's own number for the incoming call, handed to the stack with alert() and answer().
  // The later SIP_Bye_Ind must carry the same 5, which shows that the stack ties the BYE to this
  // call.
  hdr.userID = 5;
  rig_.alert(hdr);
  rig_.answer(hdr, aor(), kOffer);
  // This indication comes once baresip's ACK has reached us, so the answer made it across before
  // the events on baresip's side are checked.
  ASSERT_TRUE(rig_.wait(SIP_Invite_Res_Ack, 10000)) << SipStackRig::names();
  ASSERT_TRUE(bob_.waitEvent("CALL_ESTABLISHED", 10000)) << bob_.log();
  // baresip took our answer.
  std::string sdp;
  EXPECT_TRUE(bob_.waitEvent("CALL_REMOTE_SDP", 1000, &sdp)) << bob_.log();
  EXPECT_NE(sdp.find("\"param\":\"answer\""), std::string::npos) << sdp;
  ASSERT_TRUE(bob_.command("hangup"));
  auto bye = rig_.wait(SIP_Bye_Ind, 10000);
  ASSERT_TRUE(bye) << SipStackRig::names();
  EXPECT_EQ(bye->as<SipApiHeader>()->userID, 5);
  // baresip's BYE waits for this response from the user.
  rig_.byeRes(hdr);
  EXPECT_TRUE(bob_.waitEvent("CALL_CLOSED", 10000)) << bob_.log();
}

// A MESSAGE from us reaches baresip through kamailio, which relays it to the registered contact.
TEST_P(BaresipSipStack, MessageRelayedToBaresip)
{
  startStack();
  auto m = std::make_unique<SipMessageReq>(zeroed<SipMessageReq>());
  m->hdr = SipApiHeader{-1, -1, 9};
  rigCopy(m->fromUri, aor());
  rigCopy(m->toUri, bob_.aor());
  // 20 is the length of the text without its terminating null: 5 + 1 + 4 + 1 + 3 + 1 + 5.
  ASSERT_TRUE(SipBody_setText(&m->body, "hello from the stack", 20));
  rigCopy(m->body.contentType, "text/plain");
  rig_.send(SIP_Message_Req, m.get(), sizeof *m);
  // The proxy only relays: the 2xx comes from baresip (to an unknown user it answers 404).
  EXPECT_TRUE(rig_.wait(SIP_Message_Cnf, 10000)) << SipStackRig::names() << kam_.log();
  // Only the target changes and the rest of the request is reused, so a rejection now comes down
  // to the unregistered user.
  rigCopy(m->toUri, "sip:nobody@" + registrar_);
  rig_.send(SIP_Message_Req, m.get(), sizeof *m);
  EXPECT_TRUE(rig_.wait(SIP_Message_Rej, 10000)) << SipStackRig::names();
}

// Three transports times the three TEST_P bodies make nine runs.
INSTANTIATE_TEST_SUITE_P(Transports, BaresipSipStack, ::testing::Values("udp", "tcp", "tls"));

// The tool: registers, calls baresip (which answers by itself), holds, hangs up, un-registers.
TEST(BaresipSipUa, CallExitsZero)
{
  if (!Kamailio::available() || !Baresip::available())
    GTEST_SKIP() << "kamailio or baresip not installed";
  Kamailio kam;
  KamailioOptions ko;
  ko.fragments = {"registrar", "proxy"};
  ko.users = {{"alice", "wonder"}, {"bob", "builder"}};
  ASSERT_TRUE(kam.start(ko)) << kam.error();
  std::string registrar = "127.0.0.1:" + std::to_string(kam.udpPort());
  Baresip bob;
  BaresipOptions bo;
  bo.user = "bob";
  bo.password = "builder";
  bo.registrar = registrar;
  // No accept command is sent in this test, so baresip has to pick up by itself for the tool to
  // get beyond ringing.
  bo.bAutoAnswer = true;
  ASSERT_TRUE(bob.start(bo)) << bob.error();

  kez_test::TempDir dir;
  // Without KEZ_BIN_DIR the tool is looked for in the current directory.
  const char *bin = getenv("KEZ_BIN_DIR");
  kez_test::ChildProcess ua;
  ASSERT_TRUE(ua.start({std::string(bin ? bin : ".") + "/sip-ua", "--user", "alice", "--password",
                        "wonder", "--domain", registrar, "--registrar", registrar, "--call",
                        bob.aor(), "--hold", "1", "--timeout", "20"},
                       dir / "out.txt"));
  // 30 s is longer than the tool's own --timeout of 20 s, so a stuck call ends with the tool's
  // exit code and output instead of being cut off here.
  int rc = ua.wait(30000);
  std::string out;
  {
    std::ifstream in(dir / "out.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
  }
  EXPECT_EQ(rc, 0) << out << bob.log();
  // find() gives npos, the largest size_t, for a missing line. A missing "ended" would therefore
  // still satisfy conf < end, which is why each position is compared with npos before the order is
  // checked.
  size_t reg = out.find("registered\n"), conf = out.find("confirmed\n"), end = out.find("ended\n");
  EXPECT_TRUE(reg != std::string::npos && conf != std::string::npos && end != std::string::npos &&
              reg < conf && conf < end)
      << out;
  EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 5000)) << bob.log();
}

} // namespace
