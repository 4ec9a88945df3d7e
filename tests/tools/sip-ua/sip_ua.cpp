// sip-ua: a one-call user agent over the whole SIP stack, driven through the stack's API by
// the tests' fake user. Configures the stack, registers when a registrar is given, places one
// call (or answers the first incoming one), holds it, hangs up (or takes the far end's BYE)
// and un-registers.
//
// Prints "registered", "confirmed", "ended" or "failed STATUS REASON". Exit codes: 0 all
// steps done, 2 bad arguments, 3 registration failed, 4 call failed, 5 time-out.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fakebridge.h"

namespace
{

// Plays one side of a single call by sending requests through SipStackRig and waiting for the
// stack's messages. Agent::run goes through configuration, registration, call or answer, hold and
// un-registration; each step returns 0 or the exit code to end with. The stack's messages collect
// as records in the rig, and next() pumps the loop until one with a wanted id appears, then marks
// it taken. hdr_ carries the call's identity from one step to the next, and one deadline, set when
// the Agent is made, limits all the waits together.
struct Options {
  std::string user, password, domain, registrar, transport = "udp", ca, call;
  bool bAnswer = false;
  int port = 0;
  int holdSecs = 1;
  int timeoutSecs = 20;
};

void usage()
{
  fprintf(stderr, "usage: sip-ua --user USER --password PASS --domain DOMAIN "
                  "[--registrar HOST:PORT] [--transport udp|tcp|tls] [--ca FILE] [--port N] "
                  "(--call URI | --answer) [--hold S] [--timeout S]\n");
}

// Accepts just a whole decimal number from lo to hi: "" fails on the first test and "12x" on the
// second. *pOut is left alone on failure, so a default survives.
bool toInt(const char *s, int lo, int hi, int *pOut)
{
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi)
    return false;
  *pOut = int(v);
  return true;
}

bool parseArgs(int argc, char **argv, Options *o)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // This is the one option without a value, so it is handled before the check that another
    // argument follows.
    if (a == "--answer") {
      o->bAnswer = true;
      continue;
    }
    if (i + 1 >= argc)
      return false;
    const char *v = argv[++i];
    if (a == "--user")
      o->user = v;
    else if (a == "--password")
      o->password = v;
    else if (a == "--domain")
      o->domain = v;
    else if (a == "--registrar")
      o->registrar = v;
    else if (a == "--transport")
      o->transport = v;
    else if (a == "--ca")
      o->ca = v;
    else if (a == "--call")
      o->call = v;
    else if (a == "--port") {
      if (!toInt(v, 1, 65534, &o->port))
        return false;
    } else if (a == "--hold") {
      if (!toInt(v, 0, 86400, &o->holdSecs))
        return false;
    } else if (a == "--timeout") {
      if (!toInt(v, 1, 86400, &o->timeoutSecs))
        return false;
    } else
      return false;
  }
  bool bTransport = o->transport == "udp" || o->transport == "tcp" || o->transport == "tls";
  bool bRegistrar = o->registrar.empty() || o->registrar.find(':') != std::string::npos;
  // The last test wants exactly one of --call and --answer: with --call alone it compares false
  // with true and passes; with both, or with neither, the two sides are equal and it fails.
  return !o->user.empty() && !o->domain.empty() && bTransport && bRegistrar &&
         (o->call.empty() != !o->bAnswer);
}

// A UDP port nobody uses, for the audio line of the SDP (no media is sent).
int mediaPort()
{
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 40000;
  // The kernel chooses the port, and clearing the lowest bit makes it even, as is usual for RTP:
  // 50013 becomes 50012. If a call fails, 40000 stays.
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port) & ~1;
  if (s >= 0)
    close(s);
  return port;
}

// Describes one audio stream with PCMU and PCMA, payload types 0 and 8. It serves as the offer in
// call() and as the answer in answer().
std::string audioSdp()
{
  return "v=0\r\no=sip-ua 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " +
         std::to_string(mediaPort()) +
         " RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";
}

// Sends warnings and worse to stderr and drops the rest, so stdout carries just the result lines.
void onLog(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    fprintf(stderr, "%s\n", message);
}

class Agent
{
public:
  // The deadline starts here, before the rig does, so configuration and registration use up part
  // of the same time as the call.
  explicit Agent(const Options &o) : o_(o), rig_(SipStackRig::Clock::Real)
  {
    deadline_ = g_get_monotonic_time() + gint64(o.timeoutSecs) * 1000000;
  }

  int run()
  {
    if (!rig_.start())
      return fail(4, 0, "the protocol runtime does not start");
    RigConfig rc;
    rc.user = o_.user;
    rc.password = o_.password;
    rc.registrar = o_.registrar;
    rc.transport = o_.transport;
    rc.sipPort = o_.port;
    rc.caFile = o_.ca;
    // A failed configuration counts as a failed registration (3) when a registrar was given,
    // otherwise as a failed call (4); running out of time takes precedence and gives 5.
    if (!rig_.configure(SipStackRig::config(rc), remainingMs()))
      return timedOut() ? timeout() : fail(o_.registrar.empty() ? 4 : 3, 0, "not configured");
    aor_ = "sip:" + o_.user + "@" + o_.domain;
    if (!o_.registrar.empty()) {
      int rc3 = registerAor();
      if (rc3 != 0)
        return rc3;
    }
    int rc4 = o_.bAnswer ? answer() : call();
    if (rc4 == 0)
      rc4 = hold();
    // After a failed call the registration is still removed, but the call's code is returned,
    // whatever unregister() says.
    if (rc4 != 0) {
      unregister();
      return rc4;
    }
    return unregister();
  }

private:
  // Never negative. The division drops fractions, so less than one millisecond left already counts
  // as timed out.
  int remainingMs() const
  {
    gint64 left = (deadline_ - g_get_monotonic_time()) / 1000;
    return left > 0 ? int(left) : 0;
  }
  bool timedOut() const { return remainingMs() == 0; }

  int fail(int code, long status, const std::string &reason)
  {
    printf("failed %ld %s\n", status, reason.c_str());
    return code;
  }
  int timeout() { return fail(5, 0, "time-out"); }

  // The next message of one of the ids, or nullopt at the deadline.
  std::optional<BridgeRec> next(std::initializer_list<uint32_t> ids)
  {
    // Each pass looks through all records from the start, so a message that came before the wait
    // is found too. The first untaken match in record order wins, not the order of ids; others
    // stay for a later call.
    std::optional<BridgeRec> got;
    rig_.pump(
        [&] {
          for (BridgeRec &r : SipStackRig::recs())
            for (uint32_t id : ids)
              if (!r.bTaken && r.msgId == id) {
                r.bTaken = true;
                got = r;
                return true;
              }
          return false;
        },
        remainingMs());
    return got;
  }

  int registerAor()
  {
    rig_.registerAor(aor_);
    // Records that regStatus does not accept, and states that are neither registered nor failed,
    // are passed over until a result or the deadline comes.
    for (;;) {
      auto r = next({SIP_Reg_Status_Ind});
      if (!r)
        return timeout();
      int status = 0;
      std::string cause;
      if (!rig_.regStatus(*r, &status, &cause))
        continue;
      if (status == SipStackRig::kRegistered) {
        bRegistered_ = true;
        printf("registered\n");
        return 0;
      }
      // strtol takes the leading number of the cause as the status: "403 Forbidden" gives 403, and
      // text without a number gives 0.
      if (status == SipStackRig::kRegFailed)
        return fail(3, strtol(cause.c_str(), nullptr, 10), cause);
    }
  }

  int call()
  {
    rig_.invite(1, aor_, o_.call, audioSdp());
    for (;;) {
      auto r = next({SIP_Invite_Cnf, SIP_Invite_Rej, SIP_Bye_Ind});
      if (!r)
        return timeout();
      // The header is kept before the message is examined, because the ACK or the BYE response
      // below is sent with it, and hold() needs it later.
      hdr_ = *r->as<SipApiHeader>();
      if (r->msgId == SIP_Invite_Cnf) {
        rig_.confirmAck(hdr_);
        printf("confirmed\n");
        return 0;
      }
      if (r->msgId == SIP_Invite_Rej) {
        const SipInviteRej *rej = r->as<SipInviteRej>();
        return fail(4, rej ? long(rej->reason.status) : 0, rej ? rej->reason.text : "");
      }
      // The far end hung up before the call was confirmed; its BYE still gets a response before
      // the failure is reported.
      rig_.byeRes(hdr_);
      return fail(4, 0, "ended by the far end before confirmed");
    }
  }

  int answer()
  {
    auto ind = next({SIP_Invite_Ind});
    if (!ind)
      return timeout();
    hdr_ = *ind->as<SipApiHeader>();
    // The incoming call gets the same number that call() passes to invite, before the header is
    // used to alert and answer.
    hdr_.userID = 1;
    rig_.alert(hdr_);
    rig_.answer(hdr_, aor_, audioSdp());
    // The call counts as confirmed just when the ACK for the answer arrives; a BYE that comes
    // instead is answered first.
    auto r = next({SIP_Invite_Res_Ack, SIP_Bye_Ind, SIP_Invite_Rej});
    if (!r)
      return timeout();
    if (r->msgId != SIP_Invite_Res_Ack) {
      if (r->msgId == SIP_Bye_Ind)
        rig_.byeRes(hdr_);
      return fail(4, 0, "not acknowledged");
    }
    printf("confirmed\n");
    return 0;
  }

  // Holds the call, then hangs up, unless the far end's BYE comes first.
  int hold()
  {
    // Two limits apply: the hold time and the overall deadline. With a hold of 30 seconds and a
    // time-out of 20, the deadline ends the wait and the result is a time-out.
    gint64 until = g_get_monotonic_time() + gint64(o_.holdSecs) * 1000000;
    std::optional<BridgeRec> bye;
    rig_.pump(
        [&] {
          for (BridgeRec &r : SipStackRig::recs())
            if (!r.bTaken && r.msgId == SIP_Bye_Ind) {
              r.bTaken = true;
              bye = r;
            }
          return bye || g_get_monotonic_time() >= until;
        },
        remainingMs());
    if (bye) {
      rig_.byeRes(hdr_);
      printf("ended\n");
      return 0;
    }
    if (timedOut())
      return timeout();
    rig_.bye(hdr_);
    // Both sides may hang up at the same moment, so a BYE from the far end is answered and also
    // counts as the end of the call.
    auto r = next({SIP_Bye_Cnf, SIP_Bye_Ind});
    if (!r)
      return timeout();
    if (r->msgId == SIP_Bye_Ind)
      rig_.byeRes(hdr_);
    printf("ended\n");
    return 0;
  }

  int unregister()
  {
    // Does nothing when there was no registration, so run() can call it on both of its closing
    // paths.
    if (!bRegistered_)
      return 0;
    bRegistered_ = false;
    rig_.send(SIP_UnRegister_And_UnSubscribe_Req);
    return next({SIP_UnRegister_And_UnSubscribe_Cnf}) ? 0 : timeout();
  }

  Options o_;
  SipStackRig rig_;
  gint64 deadline_;
  std::string aor_;
  // Holds placeholder values until the first message of the call is copied into it.
  SipApiHeader hdr_{-1, -1, 0};
  bool bRegistered_ = false;
};

} // namespace

int main(int argc, char **argv)
{
  Options o;
  if (!parseArgs(argc, argv, &o)) {
    usage();
    return 2;
  }
  // Each result line reaches a reading test at once, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), onLog, nullptr);
  Agent agent(o);
  return agent.run();
}
