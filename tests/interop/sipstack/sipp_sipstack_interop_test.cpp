// The whole stack (driven by the fake user) against sipp (sip-tester) scenarios in
// scenarios/: each scenario passes only when every message it expects arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "fakebridge.h"
#include "sipevnotify.h"
#include "kez_child_process.h"

namespace
{

// Offers PCMU alone. Also used as the answer to sipp's calls and for both directions of the
// re-INVITE test.
const char *kOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Path of a scenario file below the source tree; without KEZ_SOURCE_DIR the current directory is
// taken as its root.
std::string scenario(const std::string &name)
{
  const char *s = getenv("KEZ_SOURCE_DIR");
  return std::string(s ? s : ".") + "/tests/interop/sipstack/scenarios/" + name;
}

// Lets the kernel choose a loopback UDP port by binding to 0. The socket is closed before
// returning, so that sipp can bind the same number; 0 means that no port was found.
int freeUdpPort()
{
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A file that cannot be opened gives an empty string, so log() also works before sipp has written
// anything.
std::string readFile(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One sipp run in its own folder, on a port of its own, stopped by its pid.
class Sipp
{
public:
  // Role UAS: listens for our requests. Role UAC: sends to our SIP port.
  bool start(const std::string &file, const std::vector<std::string> &extra, int ourPort = 0)
  {
    port_ = freeUdpPort();
    // Defaults for every run: one call, and a 30 s limit in real time that counts as an error.
    // Options in extra come later on the command line, so a "-m 3" there takes the place of the
    // "-m 1" here.
    std::vector<std::string> argv = {
        "sipp", "-sf", scenario(file), "-i",         "127.0.0.1", "-p",  std::to_string(port_),
        "-m",   "1",   "-nostdin",     "-trace_err", "-timeout",  "30s", "-timeout_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Only the UAC role has a target address. With the default of 0 nothing is added and sipp
    // waits for our request.
    if (ourPort)
      argv.push_back("127.0.0.1:" + std::to_string(ourPort));
    // sipp writes its error log into the working folder: run it in ours.
    argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path()});
    // The shell gets the folder as $0 and the sipp command as "$@", which keeps each argument
    // whole. exec then replaces the shell with sipp, so the pid and exit code that proc_ handles
    // are sipp's own.
    return proc_.start(argv, dir_ / "sipp.log");
  }
  int wait(int timeoutMs) { return proc_.wait(timeoutMs); }
  bool running() { return proc_.running(); }
  int port() const { return port_; }
  // Gathers what sipp printed, its error logs and its message trace for a failure report. The *
  // stands outside the quotes so that the shell expands it, and cat's complaints about absent
  // files are dropped.
  std::string log() const
  {
    std::string out = readFile(dir_ / "sipp.log");
    std::string cmd =
        "cat '" + dir_.path() + "'/*_errors.log '" + dir_.path() + "'/messages.log 2>/dev/null";
    if (FILE *f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      // Appends by count, since fread puts no terminating null into buf.
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      pclose(f);
    }
    return out;
  }

private:
  // Declared before proc_ and therefore destroyed after it: the process object goes first, while
  // its working folder still exists.
  kez_test::TempDir dir_;
  kez_test::ChildProcess proc_;
  int port_ = 0;
};

// Runs the stack as alice on the real clock with no registrar set, so the tests call sipp directly
// by address and port. For sipp's UAC role the target is rc_.sipPort.
class SippSipStack : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (access("/usr/bin/sipp", X_OK) != 0)
      GTEST_SKIP() << "sipp not installed";
    ASSERT_TRUE(rig_.start());
    rc_.user = "alice";
    rc_.password = "secret";
    rc_.transport = "udp";
    ASSERT_TRUE(rig_.configure(SipStackRig::config(rc_))) << SipStackRig::names();
  }

  // Our call to the sipp UAS.
  void callSipp(const Sipp &sipp)
  {
    rig_.invite(1, "sip:alice@127.0.0.1", "sip:svc@127.0.0.1:" + std::to_string(sipp.port()),
                kOffer);
  }

  // Our call to the sipp UAS, confirmed and acknowledged; its header.
  SipApiHeader confirmedCall(const Sipp &sipp)
  {
    callSipp(sipp);
    auto cnf = rig_.wait(SIP_Invite_Cnf, 10000);
    // ASSERT_TRUE needs a function that returns void, so a missing confirmation is recorded with
    // EXPECT_TRUE and a placeholder header is returned instead of reading an empty result.
    EXPECT_TRUE(cnf) << SipStackRig::names();
    if (!cnf)
      return SipApiHeader{-1, -1, 0};
    SipApiHeader hdr = *cnf->as<SipApiHeader>();
    rig_.confirmAck(hdr);
    return hdr;
  }

  void hangUp(const SipApiHeader &hdr)
  {
    rig_.bye(hdr);
    EXPECT_TRUE(rig_.wait(SIP_Bye_Cnf, 10000)) << SipStackRig::names();
  }

  // Answers every incoming call and BYE until sipp ends; the calls answered.
  int answerAll(Sipp &sipp, int timeoutMs)
  {
    // Alternates between pumping the stack and answering one record. Records other than INVITE and
    // BYE indications are marked as taken and passed over.
    int answered = 0;
    // g_get_monotonic_time() counts microseconds, so 60000 ms becomes 60000000. The cast makes the
    // product 64 bits wide.
    gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (sipp.running() && g_get_monotonic_time() < end) {
      std::optional<BridgeRec> next;
      rig_.pump(
          [&] {
            for (BridgeRec &r : SipStackRig::recs())
              if (!r.bTaken) {
                // Marking the record here keeps the next pass from finding it again, so no call is
                // answered twice. The copy in next is what gets handled after pump() returns.
                r.bTaken = true;
                next = r;
                return true;
              }
            return !sipp.running();
          },
          1000);
      // Nothing was taken: either a second passed or sipp ended. The loop condition tells which.
      if (!next)
        continue;
      SipApiHeader h = *next->as<SipApiHeader>();
      if (next->msgId == SIP_Invite_Ind) {
        // Gives each call its own user number and counts it in one step: three calls get 100, 101
        // and 102, and 3 is returned.
        h.userID = 100 + answered++;
        rig_.answer(h, "sip:alice@127.0.0.1", kOffer);
      } else if (next->msgId == SIP_Bye_Ind) {
        rig_.byeRes(h);
      }
    }
    return answered;
  }

  // The stack keeps running while sipp plays its scenario out; sipp's exit code.
  int finish(Sipp &sipp, int timeoutMs)
  {
    // Waiting in sipp.wait() alone would leave the stack idle, and sipp could miss the replies its
    // scenario still expects. The wait that follows then mainly collects the exit code.
    rig_.pump([&] { return !sipp.running(); }, timeoutMs);
    return sipp.wait(1000);
  }

  RigConfig rc_;
  SipStackRig rig_{SipStackRig::Clock::Real};
};

TEST_F(SippSipStack, BusyAnswerRejectsOurCall)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_486.xml", {}));
  // start() returns before sipp is known to listen; the pause gives it time to open its port
  // before our first request. The other tests with sipp as UAS do the same.
  usleep(200000);
  callSipp(sipp);
  auto rej = rig_.wait(SIP_Invite_Rej, 10000);
  ASSERT_TRUE(rej) << SipStackRig::names();
  // The status of sipp's final response must reach the user unchanged, not just the fact of a
  // rejection.
  EXPECT_EQ(rej->as<SipInviteRej>()->reason.status, 486u);
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

TEST_F(SippSipStack, HangUpWhileRingingCancels)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_cancel.xml", {}));
  usleep(200000);
  callSipp(sipp);
  auto prov = rig_.wait(SIP_Prov_Ind, 10000);
  ASSERT_TRUE(prov) << SipStackRig::names();
  // The call has only a provisional response so far, so the user's hang-up has to go out as a
  // CANCEL, which is what the scenario waits for.
  rig_.bye(*prov->as<SipApiHeader>());
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
  // Either event may tell the user that the call is over, so the sum of both counts is tested.
  EXPECT_TRUE(
      rig_.pump([&] { return rig_.count(SIP_Bye_Cnf) + rig_.count(SIP_Invite_Rej) > 0; }, 5000))
      << SipStackRig::names();
}

TEST_F(SippSipStack, AnswerCrossingCancelIsAcknowledgedAndEnded)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_cancel_crossing_2xx.xml", {}));
  usleep(200000);
  callSipp(sipp);
  auto prov = rig_.wait(SIP_Prov_Ind, 10000);
  ASSERT_TRUE(prov) << SipStackRig::names();
  // Here sipp answers with a 2xx although we are cancelling. That 2xx sets up a call nobody wants,
  // so it has to be acknowledged and then ended with BYE; sipp's exit code is the proof.
  rig_.bye(*prov->as<SipApiHeader>());
  EXPECT_EQ(finish(sipp, 15000), 0) << sipp.log() << SipStackRig::names();
}

// Incoming calls over UDP with a fifth of sipp's packets lost: retransmissions carry them.
TEST_F(SippSipStack, IncomingCallsSurvivePacketLoss)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uac_call.xml", {"-m", "3", "-lost", "20", "-s", "alice"}, rc_.sipPort));
  // Returns as soon as sipp ends, so finish() needs only a short limit afterwards.
  int answered = answerAll(sipp, 60000);
  EXPECT_EQ(finish(sipp, 1000), 0) << sipp.log() << SipStackRig::names();
  EXPECT_EQ(answered, 3);
}

// Calls in a row over one TCP connection. An accepted INVITE keeps its transaction 32 s
// (RFC 6026) and the stack has 25: the rate stays below what that allows.
TEST_F(SippSipStack, CallsInARowOverTcp)
{
  Sipp sipp;
  // Sixteen calls at two a second start within about 8 s, well inside the 32 s. All 16 INVITE
  // transactions can thus be held at once, which still fits into 25.
  ASSERT_TRUE(sipp.start(
      "uac_call.xml", {"-m", "16", "-r", "2", "-l", "2", "-t", "t1", "-s", "alice"}, rc_.sipPort));
  int answered = answerAll(sipp, 60000);
  EXPECT_EQ(finish(sipp, 1000), 0) << sipp.log() << SipStackRig::names();
  EXPECT_EQ(answered, 16);
}

TEST_F(SippSipStack, EleventhIncomingCallIsRefusedBusy)
{
  // Ten callers are left ringing to use up the calls the stack accepts, and an eleventh from a
  // second sipp must then be refused.
  Sipp ringing;
  ASSERT_TRUE(
      ringing.start("uac_ringing.xml", {"-m", "10", "-r", "20", "-s", "alice"}, rc_.sipPort));
  // Counts invitations and marks them as taken inside the pump condition. The second caller starts
  // only after all ten are in, otherwise it could get one of the free places.
  int alerted = 0;
  ASSERT_TRUE(rig_.pump(
      [&] {
        for (BridgeRec &r : SipStackRig::recs())
          if (!r.bTaken && r.msgId == SIP_Invite_Ind) {
            r.bTaken = true;
            alerted++;
          }
        return alerted == 10;
      },
      10000))
      << alerted;
  for (const BridgeRec &r : std::vector<BridgeRec>(SipStackRig::recs()))
    if (r.msgId == SIP_Invite_Ind)
      rig_.alert(*r.as<SipApiHeader>());
  // A second process with its own port and folder, while the first still holds its ten calls.
  Sipp busy;
  ASSERT_TRUE(busy.start("uac_busy.xml", {"-s", "alice"}, rc_.sipPort));
  EXPECT_EQ(finish(busy, 10000), 0) << busy.log() << SipStackRig::names();
  // Still ten: the stack refused the eleventh call by itself and never showed it to the user.
  EXPECT_EQ(rig_.count(SIP_Invite_Ind), 10u);
}

TEST_F(SippSipStack, OutOfDialogInfoIsAnswered481)
{
  // The INFO belongs to no call, so the user has no part in this: the stack must send the 481
  // alone, and the scenario checks it.
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uac_info_ood.xml", {"-s", "alice"}, rc_.sipPort));
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

TEST_F(SippSipStack, ReInviteBothWays)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_reinvite.xml", {}));
  usleep(200000);
  // First sipp changes the session, then we do. Each round is finished, up to its ACK, before the
  // next one starts, because two open re-INVITEs would collide.
  SipApiHeader hdr = confirmedCall(sipp);
  auto upd = rig_.wait(SIP_Update_Ind, 10000);
  ASSERT_TRUE(upd) << SipStackRig::names() << sipp.log();
  EXPECT_NE(SipStackRig::body(*upd).find("sendonly"), std::string::npos);
  // Answers sipp's sendonly offer within the same call; the indication that follows shows that
  // sipp acknowledged our answer.
  rig_.updateRes(hdr, kOffer);
  EXPECT_TRUE(rig_.wait(SIP_Update_Res_Ack, 10000)) << SipStackRig::names();
  rig_.update(hdr, kOffer);
  auto cnf = rig_.wait(SIP_Update_Cnf, 10000);
  ASSERT_TRUE(cnf) << SipStackRig::names() << sipp.log();
  // Acknowledges sipp's 2xx to our re-INVITE, so it has to come before the hang-up.
  rig_.updateCnfAck(hdr);
  hangUp(hdr);
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

TEST_F(SippSipStack, ReferProgressArrivesFromTheNotifys)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_refer.xml", {}));
  usleep(200000);
  SipApiHeader hdr = confirmedCall(sipp);
  rig_.refer(hdr, "sip:carol@127.0.0.1");
  EXPECT_TRUE(rig_.wait(SIP_Refer_Cnf, 10000)) << SipStackRig::names() << sipp.log();
  // Collects the status of each NOTIFY in order of arrival. The comparison wants 100 and then 200,
  // so swapped or repeated reports fail as well.
  std::vector<int32_t> statuses;
  for (int i = 0; i < 2; i++) {
    auto n = rig_.wait(SIP_NotifyRefer_Ind, 10000);
    ASSERT_TRUE(n) << SipStackRig::names() << sipp.log();
    statuses.push_back(n->as<SipNotifyReferInd>()->status);
  }
  EXPECT_EQ(statuses, (std::vector<int32_t>{100, 200}));
  hangUp(hdr);
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

// Challenges and refusals that the stack answers by itself before the call is confirmed.
TEST_F(SippSipStack, ChallengeAndSessionIntervalRefusalAreRetried)
{
  // Both scenarios run on the same stack, and callSipp() uses user number 1 each time, so the
  // first call has to be hung up before the second begins. The user sends one invite per scenario
  // and sees only the confirmation.
  for (const char *scenarioFile : {"uas_407.xml", "uas_422.xml"}) {
    Sipp sipp;
    ASSERT_TRUE(sipp.start(scenarioFile, {}));
    usleep(200000);
    SipApiHeader hdr = confirmedCall(sipp);
    hangUp(hdr);
    EXPECT_EQ(finish(sipp, 10000), 0) << scenarioFile << sipp.log() << SipStackRig::names();
  }
}

TEST_F(SippSipStack, GlareIsRetriedAfterTheBackOff)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_491.xml", {}));
  usleep(200000);
  SipApiHeader hdr = confirmedCall(sipp);
  // Taken just before the request, so the difference covers the refused attempt, the pause and the
  // retry. The limit of 2000000 microseconds is 2 s, a little under the shortest back-off of 2.1
  // s; an immediate retry would fail it.
  gint64 t0 = g_get_monotonic_time();
  rig_.update(hdr, kOffer);
  auto cnf = rig_.wait(SIP_Update_Cnf, 10000);
  ASSERT_TRUE(cnf) << SipStackRig::names() << sipp.log();
  // We own the Call-ID: the retry waits 2.1 to 4 s.
  EXPECT_GE(g_get_monotonic_time() - t0, 2000000);
  rig_.updateCnfAck(hdr);
  hangUp(hdr);
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

TEST_F(SippSipStack, UaProfileSubscriptionGetsItsNotify)
{
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_ua_profile.xml", {}));
  usleep(200000);
  // Starts from an all-zero request, so fields not set below are zero and strings are empty.
  auto sub = std::make_unique<SipEvNotifySubscribeReq>(zeroed<SipEvNotifySubscribeReq>());
  sub->ids[0] = 1;
  rigCopy(sub->event, "ua-profile");
  sub->expires = 600;
  // Request URI and To both name sipp's own port, so the subscription goes straight to it.
  std::string target = "sip:svc@127.0.0.1:" + std::to_string(sipp.port());
  rigCopy(sub->addr.requestUri, target);
  rigCopy(sub->addr.toUri, target);
  rigCopy(sub->addr.fromUri, "sip:alice@127.0.0.1");
  rig_.send(SIP_Subscribe_Req, sub.get(), sizeof *sub);
  EXPECT_TRUE(rig_.wait(SIP_Subscribe_Cnf, 10000)) << SipStackRig::names();
  // The confirmation covers only the answer to SUBSCRIBE; this event is the NOTIFY that sipp sends
  // afterwards.
  auto ev = rig_.wait(SIP_Event_Ind, 10000);
  EXPECT_TRUE(ev) << SipStackRig::names();
  EXPECT_EQ(finish(sipp, 10000), 0) << sipp.log() << SipStackRig::names();
}

// A 90-second session timer that we refresh: on the manual clock, the user is asked to refresh
// at half the interval, and the refresh reaches sipp and is answered.
TEST(SippSipStackTimer, SessionIsRefreshedBeforeItRunsOut)
{
  if (access("/usr/bin/sipp", X_OK) != 0)
    GTEST_SKIP() << "sipp not installed";
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_session_timer.xml", {}));
  usleep(200000);
  // With the manual clock, the 45 s up to the refresh pass without real waiting. In real time sipp
  // would give up first, as its own limit is 30 s.
  SipStackRig rig(SipStackRig::Clock::Manual);
  ASSERT_TRUE(rig.start());
  RigConfig rc;
  rc.user = "alice";
  rc.password = "secret";
  ASSERT_TRUE(rig.configure(SipStackRig::config(rc))) << SipStackRig::names();
  rig.invite(1, "sip:alice@127.0.0.1", "sip:svc@127.0.0.1:" + std::to_string(sipp.port()), kOffer);
  auto cnf = rig.wait(SIP_Invite_Cnf, 10000);
  ASSERT_TRUE(cnf) << SipStackRig::names() << sipp.log();
  SipApiHeader hdr = *cnf->as<SipApiHeader>();
  rig.confirmAck(hdr);
  rig.settle(300);
  // Nothing before half the interval; then the user is asked and answers with a refresh.
  rig.advance(40000, 1000);
  // Half of 90 s is 45 s. At 40 s there must be no request yet; the next 6 s bring the clock to 46
  // s, past that point.
  EXPECT_EQ(rig.count(SIP_Update_Req_Ind), 0u);
  rig.advance(6000, 1000);
  ASSERT_TRUE(rig.wait(SIP_Update_Req_Ind, 1000)) << SipStackRig::names();
  // Refreshes with an empty SDP argument, since only the timer is to be renewed and the media stay
  // as they are.
  rig.update(hdr, "");
  ASSERT_TRUE(rig.wait(SIP_Update_Cnf, 10000)) << SipStackRig::names() << sipp.log();
  rig.updateCnfAck(hdr);
  rig.bye(hdr);
  EXPECT_TRUE(rig.wait(SIP_Bye_Cnf, 10000)) << SipStackRig::names();
  rig.pump([&] { return !sipp.running(); }, 10000);
  EXPECT_EQ(sipp.wait(1000), 0) << sipp.log() << SipStackRig::names();
}

// Registration against sipp as registrar: 401, then a stale nonce refused once more.
TEST(SippSipStackRegistrar, StaleNonceIsAnsweredWithTheNewNonce)
{
  if (access("/usr/bin/sipp", X_OK) != 0)
    GTEST_SKIP() << "sipp not installed";
  Sipp sipp;
  ASSERT_TRUE(sipp.start("uas_register_stale.xml", {}));
  usleep(200000);
  SipStackRig rig(SipStackRig::Clock::Real);
  ASSERT_TRUE(rig.start());
  RigConfig rc;
  rc.user = "alice";
  rc.password = "secret";
  // Makes sipp the registrar. Its port is known only after start(), so sipp has to be started
  // before the stack is configured.
  rc.registrar = "127.0.0.1:" + std::to_string(sipp.port());
  ASSERT_TRUE(rig.configure(SipStackRig::config(rc))) << SipStackRig::names();
  rig.registerAor("sip:alice@127.0.0.1");
  int status = 0;
  std::string cause;
  // Stops at either final status. A failed registration is reported after the loop, together with
  // its cause and sipp's log.
  while (status != SipStackRig::kRegistered && status != SipStackRig::kRegFailed) {
    auto ind = rig.wait(SIP_Reg_Status_Ind, 10000);
    ASSERT_TRUE(ind) << SipStackRig::names() << sipp.log();
    ASSERT_TRUE(SipStackRig::regStatus(*ind, &status, &cause));
  }
  EXPECT_EQ(status, SipStackRig::kRegistered) << cause << sipp.log();
  rig.pump([&] { return !sipp.running(); }, 10000);
  EXPECT_EQ(sipp.wait(1000), 0) << sipp.log();
}

} // namespace
